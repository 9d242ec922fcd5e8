#include "screen/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "util/ascii.h"
#include "util/utf8.h"

namespace kova {
namespace {

struct CasePair {
  char32_t from;
  char32_t to;
};

#include "screen/unicode_case_table.inc"

template <size_t N>
char32_t lookup(const CasePair (&table)[N], char32_t r) {
  auto it =
      std::lower_bound(std::begin(table), std::end(table), r, [](const CasePair& p, char32_t v) { return p.from < v; });
  return (it != std::end(table) && it->from == r) ? it->to : r;
}

// Writes r as UTF-8 at o (room for 4 bytes) and returns the byte count;
// r is a valid code point.
size_t encodeRune(char* o, char32_t r) {
  if (r < 0x80) {
    o[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    o[0] = static_cast<char>(0xC0 | (r >> 6));
    o[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (r >> 12));
    o[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (r >> 18));
  o[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

void fill(MappedCodePoint& m, char32_t from, char32_t to, char32_t again) {
  m = MappedCodePoint{};
  m.size = static_cast<uint8_t>(encodeRune(m.bytes, to));
  m.back = again == from;
}

FlatCaseTable makeFlatCase() {
  FlatCaseTable t;
  for (char32_t r = 0; r < FlatCaseTable::kLimit; ++r) {
    fill(t.upper[r], r, SimpleUpper(r), SimpleLower(SimpleUpper(r)));
    fill(t.lower[r], r, SimpleLower(r), SimpleUpper(SimpleLower(r)));
  }
  return t;
}

// Inlined so that the short runs a decoder maps pay only the guard test.
[[gnu::always_inline]] inline const FlatCaseTable& flatTable() {
  static const FlatCaseTable t = makeFlatCase();
  return t;
}

// Maps the character that starts at s[i] with a byte at or above 0x80 to
// out + w and moves both on; clears roundTrip when mapping the result the other way
// would not give the character back (checked only withBack for characters
// outside the flat table, where it costs two lookups).
template <bool Upper>
inline void mapNonASCII(const FlatCaseTable& flat, std::string_view s, size_t& i, char* out, size_t& w, bool& roundTrip,
                        bool withBack) {
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = in[i];
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() && (in[i + 1] & 0xC0) == 0x80) {
    // Two-byte characters (accented Latin, Greek, Cyrillic...), the
    // usual ones outside ASCII, are written straight from the table.
    const MappedCodePoint& m = (Upper ? flat.upper : flat.lower)[FlatCaseTable::TwoByteIndex(s.substr(i))];
    std::memcpy(out + w, m.bytes, sizeof m.bytes);
    w += m.size;
    roundTrip &= m.back;
    i += 2;
    return;
  }
  const auto [from, n] = DecodeRune(s.substr(i));
  i += n;
  const char32_t r = Upper ? lookup(kUpperPairs, from) : lookup(kLowerPairs, from);
  if (withBack) roundTrip &= from != kRuneError && (Upper ? SimpleLower(r) : SimpleUpper(r)) == from;
  w += encodeRune(out + w, r);
}

// ASCII is mapped eight bytes at a time where a block holds nothing else;
// only the other runes are decoded, looked up and encoded again, straight
// into the output (which grows when a rune maps to a longer form: an
// invalid byte becomes the three bytes of U+FFFD).
//
// With back, *back tells whether mapping the result the other way gives s
// again: no ASCII letter of the target case, and every other rune maps
// back to itself.
template <bool Upper>
std::string mapText(std::string_view s, bool* back = nullptr) {
  std::string out;
  out.resize(s.size());
  size_t i = ascii::FindNonASCII(s, 0);
  ascii::MapCase<Upper>(s.data(), i, out.data());
  constexpr unsigned char targetLo = Upper ? 'A' : 'a';
  bool roundTrip = true;
  if (back != nullptr) {
    for (size_t k = 0; k < i; ++k) roundTrip &= static_cast<unsigned char>(s[k] - targetLo) >= 26;
    *back = roundTrip;
  }
  if (i == s.size()) return out;
  out.resize(s.size() + s.size() / 8 + 16);
  size_t w = i;
  const FlatCaseTable& flat = flatTable();
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  constexpr unsigned char lo = Upper ? 'a' : 'A';
  while (i < s.size()) {
    // Each step reads at least one byte and writes at most eight.
    if (out.size() - w < 8) out.resize(2 * out.size());
    if (s.size() - i >= 8) {
      // The whole block is mapped and written, but only the bytes before
      // its first non-ASCII byte count (a carry from such a byte only
      // reaches the bytes after it).
      const uint64_t x = ascii::load8(s.data() + i);
      const uint64_t high = x & ascii::kHighBits;
      const size_t k = high == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(high) >> 3);
      if (k > 0) {
        if (back != nullptr) {
          const uint64_t counted = k == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * k)) - 1;
          roundTrip &= (ascii::bytesInRange(x, targetLo, targetLo + 25) & counted) == 0;
        }
        ascii::store8(out.data() + w, x ^ (ascii::bytesInRange(x, lo, lo + 25) >> 2));
        i += k;
        w += k;
        continue;
      }
    }
    const unsigned char b0 = in[i];
    if (b0 < 0x80) {
      roundTrip &= static_cast<unsigned char>(b0 - targetLo) >= 26;
      out[w++] = static_cast<char>(static_cast<unsigned char>(b0 - lo) < 26 ? b0 ^ 0x20 : b0);
      ++i;
      continue;
    }
    mapNonASCII<Upper>(flat, s, i, out.data(), w, roundTrip, back != nullptr);
  }
  out.resize(w);
  if (back != nullptr) *back = roundTrip;
  return out;
}

// The same into a buffer, byte by byte: for the short runs of escaped bytes
// a decoder maps as it goes.
template <bool Upper>
size_t mapInto(std::string_view s, char* out, bool* back) {
  constexpr unsigned char lo = Upper ? 'a' : 'A';
  constexpr unsigned char targetLo = Upper ? 'A' : 'a';
  bool roundTrip = true;
  const FlatCaseTable& flat = flatTable();
  size_t i = 0, w = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      roundTrip &= static_cast<unsigned char>(b0 - targetLo) >= 26;
      out[w++] = static_cast<char>(static_cast<unsigned char>(b0 - lo) < 26 ? b0 ^ 0x20 : b0);
      ++i;
      continue;
    }
    mapNonASCII<Upper>(flat, s, i, out, w, roundTrip, back != nullptr);
  }
  if (back != nullptr && !roundTrip) *back = false;
  return w;
}

}  // namespace

char32_t SimpleUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return lookup(kUpperPairs, r);
}

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return lookup(kLowerPairs, r);
}

std::string UnicodeUpper(std::string_view s) { return mapText<true>(s); }

std::string UnicodeUpper(std::string_view s, bool* lowersBack) { return mapText<true>(s, lowersBack); }

std::string UnicodeLower(std::string_view s) { return mapText<false>(s); }

size_t UnicodeUpperInto(std::string_view s, char* out, bool* lowersBack) { return mapInto<true>(s, out, lowersBack); }

size_t UnicodeLowerInto(std::string_view s, char* out) { return mapInto<false>(s, out, nullptr); }

const FlatCaseTable& FlatCase() { return flatTable(); }

}  // namespace kova
