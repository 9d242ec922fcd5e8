// Small ASCII functions the language analysers share: byte classes and
// case-insensitive comparisons that never read past the text.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kova::ascii {

inline constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
inline constexpr bool IsIdentStart(char c) { return IsAlpha(c) || c == '_'; }
inline constexpr bool IsIdent(char c) { return IsAlnum(c) || c == '_'; }
inline constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// text[pos...] starts with word, compared without regard to ASCII case.
// word is lower-case.
inline bool StartsWithAt(std::string_view text, size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

inline bool EqualsNoCase(std::string_view a, std::string_view lowerWord) {
  return a.size() == lowerWord.size() && StartsWithAt(a, 0, lowerWord);
}

inline size_t SkipSpaces(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// End of the identifier that starts at pos (pos itself when none does).
inline size_t IdentEnd(std::string_view text, size_t pos) {
  if (pos >= text.size() || !IsIdentStart(text[pos])) return pos;
  while (pos < text.size() && IsIdent(text[pos])) ++pos;
  return pos;
}

// Word boundary before pos: start of text or a byte that is no identifier byte.
inline bool BoundaryBefore(std::string_view text, size_t pos) { return pos == 0 || !IsIdent(text[pos - 1]); }

// A set of bytes, for one-pass searches.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  // This set and the bytes lo to hi.
  constexpr ByteSet WithRange(unsigned char lo, unsigned char hi) const {
    ByteSet out = *this;
    for (unsigned c = lo; c <= hi; ++c) out.in_[c] = true;
    return out;
  }
  constexpr bool Has(char c) const { return in_[static_cast<unsigned char>(c)]; }
  // First position at or after pos holding a byte of the set, or npos.
  size_t FindIn(std::string_view text, size_t pos = 0) const {
    for (; pos < text.size(); ++pos) {
      if (in_[static_cast<unsigned char>(text[pos])]) return pos;
    }
    return std::string_view::npos;
  }

 private:
  std::array<bool, 256> in_{};
};

}  // namespace kova::ascii
