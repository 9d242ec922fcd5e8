// Small UTF-8 helpers: decoding with the replacement rune for bad bytes,
// encoding, and the printable test used by Quote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kova {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first rune of s. Invalid or truncated input gives
// (kRuneError, 1); an empty input gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (kRuneError for surrogates or values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
// Control, format, separator, surrogate and private-use runes are not.
bool IsPrintRune(char32_t r);

}  // namespace kova
