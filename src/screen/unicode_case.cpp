#include "screen/unicode_case.h"

#include <algorithm>
#include <iterator>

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

template <class Map, class AsciiMap>
std::string mapText(std::string_view s, Map map, AsciiMap ascii) {
  std::string out;
  // Mostly ASCII text: map every byte in one vectorisable pass and note
  // whether any was not ASCII; only then go rune by rune.
  out.resize(s.size());
  {
    const auto* __restrict in = reinterpret_cast<const unsigned char*>(s.data());
    auto* __restrict o = reinterpret_cast<unsigned char*>(out.data());
    unsigned char any = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      any |= in[i];
      o[i] = ascii(in[i]);
    }
    if (any < 0x80) return out;
  }
  out.clear();
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    AppendRune(out, map(r));
    s.remove_prefix(n);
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

std::string UnicodeUpper(std::string_view s) {
  return mapText(s, SimpleUpper, [](unsigned char c) { return static_cast<unsigned char>(c - ((static_cast<unsigned char>(c - 'a') < 26) << 5)); });
}

std::string UnicodeLower(std::string_view s) {
  return mapText(s, SimpleLower, [](unsigned char c) { return static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5)); });
}

}  // namespace kova
