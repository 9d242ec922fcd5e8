// The HTML and form sanitizers on hostile input: no crash, the output is a
// fixed point, and every "<" in it opens a tag of the allow-list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/form_sanitizer.h"
#include "screen/html_sanitizer.h"

namespace {

bool allowedTagAt(std::string_view out, size_t lt) {
  static const char* const kAllowed[] = {
      "article", "aside", "figure", "section", "summary", "hgroup", "h1", "h2", "h3", "h4", "h5", "h6", "br",
      "div", "hr", "p", "span", "wbr", "abbr", "acronym", "cite", "code", "dfn", "em", "figcaption", "mark", "s",
      "samp", "strong", "sub", "sup", "var", "b", "i", "pre", "small", "strike", "tt", "u", "rp", "rt", "ruby",
      "details", "blockquote", "q", "time", "bdi", "bdo", "del", "ins", "meter", "progress", "a", "map", "area",
      "img", "ol", "ul", "li", "dl", "dt", "dd", "table", "caption", "col", "colgroup", "thead", "tr", "tbody",
      "tfoot", "td", "th"};
  size_t i = lt + 1;
  if (i < out.size() && out[i] == '/') ++i;
  size_t end = i;
  while (end < out.size() && out[end] != ' ' && out[end] != '>') ++end;
  if (end == out.size()) return false;
  const std::string_view name = out.substr(i, end - i);
  for (const char* a : kAllowed) {
    if (name == a) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const kova::HTMLPolicy& policy = kova::SanitizePolicy();

  const std::string out = policy.Sanitize(in);
  if (policy.Sanitize(out) != out) abort();
  for (size_t lt = out.find('<'); lt != std::string::npos; lt = out.find('<', lt + 1)) {
    if (!allowedTagAt(out, lt)) abort();
  }
  if (out.find("javascript:") != std::string::npos && in.find("javascript:") == std::string_view::npos) abort();

  // Split the input into a name and a value for the form sanitizer.
  const size_t eq = in.find('=');
  const std::string_view name = in.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : in.substr(eq + 1);
  kova::FormSanitizer fs;
  (void)fs.SanitizeOne(name, value);
  (void)kova::NewFormSanitizer(kova::ParseQuery(in).values);
  return 0;
}
