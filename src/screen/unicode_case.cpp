#include "screen/unicode_case.h"

#include <algorithm>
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
  auto it = std::lower_bound(std::begin(table), std::end(table), r,
                             [](const CasePair& p, char32_t v) { return p.from < v; });
  return (it != std::end(table) && it->from == r) ? it->to : r;
}

// Code points below this are mapped through a flat table built from the
// sorted pairs (Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic); the
// rest through a binary search.
constexpr char32_t kFlatLimit = 0x800;

struct FlatTable {
  char32_t upper[kFlatLimit];
  char32_t lower[kFlatLimit];
  FlatTable() {
    for (char32_t r = 0; r < kFlatLimit; ++r) {
      upper[r] = SimpleUpper(r);
      lower[r] = SimpleLower(r);
    }
  }
};

const FlatTable& flatTable() {
  static const FlatTable t;
  return t;
}

// ASCII runs are mapped eight bytes at a time; only the other runes are
// decoded, looked up and encoded again.
template <bool Upper>
std::string mapText(std::string_view s) {
  std::string out;
  out.resize(s.size());
  size_t i = ascii::FindNonASCII(s, 0);
  ascii::MapCase<Upper>(s.data(), i, out.data());
  if (i == s.size()) return out;
  out.resize(i);
  out.reserve(s.size() + 8);
  const FlatTable& flat = flatTable();
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    i += n;
    if (r < kFlatLimit) {
      r = Upper ? flat.upper[r] : flat.lower[r];
    } else {
      r = Upper ? lookup(kUpperPairs, r) : lookup(kLowerPairs, r);
    }
    AppendRune(out, r);
    const size_t next = ascii::FindNonASCII(s, i);
    if (next > i) {
      const size_t at = out.size();
      out.resize(at + (next - i));
      ascii::MapCase<Upper>(s.data() + i, next - i, out.data() + at);
      i = next;
    }
  }
  return out;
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

std::string UnicodeLower(std::string_view s) { return mapText<false>(s); }

}  // namespace kova
