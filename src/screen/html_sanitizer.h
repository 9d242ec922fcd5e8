// HTML sanitizing for user-generated content: markup outside an allow-list is
// removed, URLs are checked, links get rel="nofollow", and all text comes
// back escaped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kova {

// Escapes text for HTML: "&" "'" "<" ">" "\"" and carriage return become
// &amp; &#39; &lt; &gt; &#34; &#13;.
std::string EscapeHTMLText(std::string_view s);
void AppendEscapedHTML(std::string& out, std::string_view s);

// An allow-list policy. Immutable once built; safe to share between threads.
//
// Input is tokenized as the HTML5 tokenizer does (character references,
// comments, raw-text and RCDATA elements, attribute value forms) in one
// linear pass; no tree is built, so hostile nesting costs nothing extra.
// The output is well nested: allowed elements are closed in order, stray end
// tags are dropped, and whatever is still open at the end is closed.
class HTMLPolicy {
 public:
  // The policy for user-generated content (comments, profiles, posts).
  static std::unique_ptr<const HTMLPolicy> NewUGCPolicy();

  ~HTMLPolicy();
  HTMLPolicy(const HTMLPolicy&) = delete;
  HTMLPolicy& operator=(const HTMLPolicy&) = delete;

  std::string Sanitize(std::string_view html) const;

  struct Rules;

 private:
  explicit HTMLPolicy(std::unique_ptr<Rules> rules);
  std::unique_ptr<Rules> rules_;
};

// The process-wide user-generated-content policy, built on first use.
const HTMLPolicy& SanitizePolicy();

}  // namespace kova
