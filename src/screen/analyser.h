// What the language analysers share: a finding, and the contract each one
// keeps. An analyser judges one decoded value by what it would do in the
// language it lands in (a SQL statement, an HTML page, a shell, a file
// path, a template engine), not by the words it contains.
//
// Contract of every analyser function `std::optional<Finding> analyseX(std::string_view)`:
// - the input is one value as the backend decodes it (percent-decoding and
//   the form or cookie parser already done); the analyser does the decoding
//   its own language does (SQL comments, HTML character references, shell
//   quoting, path normalisation) itself;
// - it returns a finding only when the value would do something in that
//   language; words in prose are not a finding;
// - it is linear in the length of the input, allocates nothing on the common
//   benign path, never throws, and is safe to call from any thread;
// - Fragment holds at most kMaxFragmentBytes of the value around what
//   decided, so a log line stays short whatever the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

inline constexpr size_t kMaxFragmentBytes = 96;

struct Finding {
  // The analyser's name as logged and as settings and exclusions name it:
  // "SQL", "XSS", "SHELL", "PATH", "JAVA", "PHP", "TEMPLATE", "JNDI",
  // "LDAP", "CRLF", "NOSQL".
  std::string_view Analyser;
  // What the value forms, in a word or two: "tautology", "union",
  // "stacked query", "comment", "event handler", "javascript url",
  // "command substitution", "traversal", ...
  std::string_view Rule;
  // Points reported like a catalogue score; always > 0 in a finding.
  int Score = 0;
  // The part of the value that formed it (at most kMaxFragmentBytes).
  std::string Fragment;
};

// Fragment helper: text[pos, pos + len) widened to at most kMaxFragmentBytes
// and cut there, never inside the input's bounds.
inline std::string FragmentOf(std::string_view text, size_t pos, size_t len) {
  if (pos > text.size()) pos = text.size();
  if (len > text.size() - pos) len = text.size() - pos;
  if (len > kMaxFragmentBytes) len = kMaxFragmentBytes;
  return std::string(text.substr(pos, len));
}

}  // namespace kova
