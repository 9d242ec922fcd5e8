/*
 * Converts between UTF-8 bytes and code points and sorts code points into printable or not,
 * keeping no state between calls. Decoding picks the sequence length from the lead byte and takes
 * continuation bytes one at a time. On bad input it reports one byte used, so a caller stepping by
 * the returned size moves on and picks up again at the next byte. Encoding swaps unencodable
 * values for the replacement rune, so its output decodes without error.
 */
#include "util/utf8.h"

namespace kova {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the six payload bits of byte i, or -1 both past the end and for a byte not of the form
  // 10xxxxxx, so truncated and malformed input take the same path.
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only spell values below 0x80. C3 A9 gives (3 << 6) |
  // 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    // c1 has lost its marker bits, so 0x20 stands for byte A0: E0 9F BF would be 0x7FF, which fits
    // two bytes, and ED A0 80 would be 0xD800.
    if (b0 == 0xE0 && c1 < 0x20) return {kRuneError, 1};   // overlong
    if (b0 == 0xED && c1 >= 0x20) return {kRuneError, 1};  // surrogate
    const int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    if (b0 == 0xF0 && c1 < 0x10) return {kRuneError, 1};   // overlong
    if (b0 == 0xF4 && c1 >= 0x10) return {kRuneError, 1};  // past U+10FFFF
    const int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    const int c3 = cont(3);
    if (c3 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Must come before the length is chosen: the replacement then takes the three-byte branch as EF
  // BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // controls
  if (r < 0x7F) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0xFFF9:
    case 0xFFFA:
    case 0xFFFB:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators, bidi controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xD800 && r <= 0xDFFF) return false;  // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask drops the lowest bit and the plane, so the last two values of every plane match:
  // 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;                  // supplementary private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return r <= 0x10FFFF;
}

}  // namespace kova
