/*
 * Appends a quoted and escaped JSON string to a buffer in one pass, handling ASCII byte by byte
 * and decoding the rest rune by rune; its output matches that of json::AppendQuoted, so a change
 * to the escapes in one makes the two differ.
 */
#include "util/json_writer.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace kova {

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [rune, size] = DecodeRune(s);
    // A U+FFFD really present in the input decodes with size 3 and is copied through below.
    if (rune == kRuneError && size <= 1) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    // Line and paragraph separators end lines for some readers of "JSON lines".
    if (rune == 0x2028 || rune == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out.append(s.data(), size);
    }
    s.remove_prefix(size);
  }
  out += '"';
}

}  // namespace kova
