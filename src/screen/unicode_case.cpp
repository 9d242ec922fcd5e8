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

bool isASCII(std::string_view s) {
  unsigned char any = 0;
  for (unsigned char c : s) any |= c;
  return any < 0x80;
}

template <class Map, class AsciiMap>
std::string mapText(std::string_view s, Map map, AsciiMap ascii) {
  std::string out;
  if (isASCII(s)) {
    out.resize(s.size());
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(ascii(in[i]));
    return out;
  }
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
