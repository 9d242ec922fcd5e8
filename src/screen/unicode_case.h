// Simple Unicode case mapping: one code point to one code point, as the
// detector and the catalogues compare texts without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

char32_t SimpleUpper(char32_t r);
char32_t SimpleLower(char32_t r);

// The text with every code point mapped; bytes that are not valid UTF-8
// become U+FFFD. Pure ASCII texts take a byte-wise path.
std::string UnicodeUpper(std::string_view s);
// The same, and in lowersBack whether lower-casing the result gives s back
// (false for text holding invalid UTF-8 or U+FFFD).
std::string UnicodeUpper(std::string_view s, bool* lowersBack);
std::string UnicodeLower(std::string_view s);

// The same into out, which has room for the result and four bytes more (a
// result is at most three bytes for each byte of s); they return the length
// written. UnicodeUpperInto clears *lowersBack, when given, where
// UnicodeUpper would set it false.
size_t UnicodeUpperInto(std::string_view s, char* out, bool* lowersBack);
size_t UnicodeLowerInto(std::string_view s, char* out);

// One code point's mapping, ready to write: the UTF-8 bytes of the result
// (four are stored, size of them count), and whether mapping the result
// the other way gives the code point back.
struct MappedCodePoint {
  char bytes[4];
  uint8_t size;
  bool back;
};

// Both mappings of every code point below U+0800: ASCII and the two-byte
// characters (accented Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic),
// the usual ones outside ASCII, for decoders that map as they go.
struct FlatCaseTable {
  static constexpr char32_t kLimit = 0x800;
  // The entry of the two-byte character that starts ch.
  static size_t TwoByteIndex(std::string_view ch) {
    return ((static_cast<unsigned char>(ch[0]) & 0x1Fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3Fu);
  }
  MappedCodePoint upper[kLimit];
  MappedCodePoint lower[kLimit];
};
const FlatCaseTable& FlatCase();

}  // namespace kova
