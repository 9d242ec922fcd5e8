// Byte-wise text work eight bytes at a time (plain 64-bit arithmetic; the
// search for a few bytes takes sixteen with SSE2): the ASCII test and the
// ASCII case mappings that the decoders run over whole request bodies.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kova::ascii {

// The token characters of HTTP (tchar, RFC 9110 section 5.6.2), which make
// methods, field names, cookie names and parameter names: visible ASCII but
// the delimiters. A table, since every field name of every request is checked.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  constexpr std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
  for (unsigned c = 0x21; c < 0x7f; ++c) t[c] = delimiters.find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();
inline constexpr bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline void store8(char* p, uint64_t w) { std::memcpy(p, &w, 8); }

// The high bit of each byte of w that equals b, and of no other byte.
inline uint64_t bytesEqual(uint64_t w, unsigned char b) {
  const uint64_t t = w ^ (kOnes * b);
  return ~(((t & ~kHighBits) + ~kHighBits) | t | ~kHighBits);
}

// The high bit of each byte of an all-ASCII word that lies in [lo, hi].
inline uint64_t bytesInRange(uint64_t w, unsigned char lo, unsigned char hi) {
  const uint64_t aboveLo = w + kOnes * (0x80 - lo);      // high bit: byte >= lo
  const uint64_t aboveHi = w + kOnes * (0x80 - hi - 1);  // high bit: byte > hi
  return (aboveLo & ~aboveHi) & kHighBits;
}

// Whether every byte is below 0x80.
inline bool IsASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) any |= load8(p);
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & kHighBits) == 0;
}

// The index of the first byte at or above 0x80 from `from` on, or s.size().
inline size_t FindNonASCII(std::string_view s, size_t from) {
  size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    if (const uint64_t m = load8(s.data() + i) & kHighBits) return i + (__builtin_ctzll(m) >> 3);
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The index of the first byte of s at or after from that is one of set,
// or npos. For the few separators and markup bytes a scanner looks for;
// each byte of set costs a step per block (FindAnyOfBytes, for a set known
// where it is called, costs less).
inline size_t FindAnyOf(std::string_view s, size_t from, std::string_view set) {
  size_t i = from;
#ifdef __SSE2__
  // Sixteen bytes a step where the machine has them (every x86-64 does).
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i m = _mm_setzero_si128();
    for (const char c : set) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    if (const int bits = _mm_movemask_epi8(m))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t w = load8(s.data() + i);
    uint64_t m = 0;
    for (const char c : set) m |= bytesEqual(w, static_cast<unsigned char>(c));
    if (m != 0) return i + (__builtin_ctzll(m) >> 3);
  }
  // The last few bytes as one zero-padded block, matches in the padding
  // masked off: a short text costs no call per byte.
  if (i < s.size()) {
    const size_t n = s.size() - i;
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, n);
    uint64_t m = 0;
    for (const char c : set) m |= bytesEqual(w, static_cast<unsigned char>(c));
    m &= ~uint64_t{0} >> (64 - 8 * n);
    if (m != 0) return i + (__builtin_ctzll(m) >> 3);
  }
  return std::string_view::npos;
}

// FindAnyOf for a set fixed where it is called: each byte's compare is
// written out and its pattern made once for the whole text.
template <char... Set>
inline size_t FindAnyOfBytes(std::string_view s, size_t from = 0) {
  size_t i = from;
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Set)))), ...);
    if (const int bits = _mm_movemask_epi8(m))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i + 8 <= s.size(); i += 8) {
    const uint64_t w = load8(s.data() + i);
    const uint64_t m = (bytesEqual(w, static_cast<unsigned char>(Set)) | ...);
    if (m != 0) return i + (__builtin_ctzll(m) >> 3);
  }
  if (i < s.size()) {
    const size_t n = s.size() - i;
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, n);
    uint64_t m = (bytesEqual(w, static_cast<unsigned char>(Set)) | ...);
    m &= ~uint64_t{0} >> (64 - 8 * n);
    if (m != 0) return i + (__builtin_ctzll(m) >> 3);
  }
  return std::string_view::npos;
}

// The index of the first occurrence of lit in s at or after from, or npos.
// A literal of two bytes or more is looked for by its first two bytes
// together, sixteen places a step: a text that repeats its first byte alone
// ("<<<<" for "<?") costs no library call per byte, as a plain find does.
inline size_t FindLiteral(std::string_view s, std::string_view lit, size_t from = 0) {
  if (lit.size() < 2) return s.find(lit, from);
  if (from > s.size() || s.size() - from < lit.size()) return std::string_view::npos;
  const size_t last = s.size() - lit.size();  // the last place lit can start
  const auto restAt = [&](size_t p) { return std::memcmp(s.data() + p + 2, lit.data() + 2, lit.size() - 2) == 0; };
  size_t i = from;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(lit[0]), second = _mm_set1_epi8(lit[1]);
  // Each of the sixteen places is a possible start, so the second load
  // (one byte further) stays inside s.
  for (; i + 16 <= last + 1; i += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 1));
    auto bits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v0, first), _mm_cmpeq_epi8(v1, second))));
    for (; bits != 0; bits &= bits - 1) {
      const size_t p = i + static_cast<size_t>(__builtin_ctz(bits));
      if (restAt(p)) return p;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (s[i] == lit[0] && s[i + 1] == lit[1] && restAt(i)) return i;
  }
  return std::string_view::npos;
}

// How many bytes of s are one of set; sixteen bytes a step like FindAnyOf.
// The counts are summed without popcount, which the baseline x86-64 build
// turns into a library call.
inline size_t CountAnyOf(std::string_view s, std::string_view set) {
  size_t i = 0, count = 0;
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i m = _mm_setzero_si128();
    for (const char c : set) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    // Each match is 0xff: as ones, summed by the absolute differences from zero.
    const __m128i ones = _mm_and_si128(m, _mm_set1_epi8(1));
    const __m128i sums = _mm_sad_epu8(ones, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < s.size(); i += 8) {
    const size_t n = s.size() - i < 8 ? s.size() - i : 8;
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, n);
    uint64_t m = 0;
    for (const char c : set) m |= bytesEqual(w, static_cast<unsigned char>(c));
    if (n < 8) m &= ~uint64_t{0} >> (64 - 8 * n);
    // One bit a matching byte, at the byte's bottom: the product's top byte sums them.
    count += static_cast<size_t>(((m >> 7) * kOnes) >> 56);
  }
  return count;
}

// ASCII text: whether it holds a capital; bytes at or above 0x80 count as
// capitals (the caller's test is "lower-casing gives it back unchanged").
inline bool IsLowerASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t bad = 0;
  for (; n >= 8; p += 8, n -= 8) {
    const uint64_t w = load8(p);
    bad |= (w & kHighBits) | bytesInRange(w & ~kHighBits, 'A', 'Z');
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    bad |= (c >= 0x80) | (static_cast<unsigned char>(c - 'A') < 26);
  }
  return bad == 0;
}

// n ASCII bytes from in to out with "a"-"z" (Upper) or "A"-"Z" (Lower) mapped.
template <bool Upper>
inline void MapCase(const char* in, size_t n, char* out) {
  constexpr unsigned char lo = Upper ? 'a' : 'A';
  for (; n >= 8; in += 8, out += 8, n -= 8) {
    const uint64_t w = load8(in);
    store8(out, w ^ (bytesInRange(w, lo, lo + 25) >> 2));
  }
  for (; n > 0; ++in, ++out, --n) {
    const auto c = static_cast<unsigned char>(*in);
    *out = static_cast<char>(static_cast<unsigned char>(c - lo) < 26 ? c ^ 0x20 : c);
  }
}

}  // namespace kova::ascii
