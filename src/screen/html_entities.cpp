#include "screen/html_entities.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <iterator>

#include "util/utf8.h"

namespace kova {
namespace {

struct EntityEntry {
  std::string_view name;
  std::string_view value;
};

#include "screen/html_entities_table.inc"

// Code points 0x80 to 0x9F in a numeric reference name windows-1252
// characters; 0 keeps the number.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Two-byte prefixes of the legacy names: most "&word" runs in query strings
// start with none of them, and are passed over without a table search.
struct LegacyPrefixes {
  std::bitset<128 * 128> bits;
  LegacyPrefixes() {
    for (const auto& e : kEntities) {
      if (e.name.back() != ';') bits.set(index(e.name[0], e.name[1]));
    }
  }
  static size_t index(char a, char b) { return (static_cast<size_t>(a & 0x7F) << 7) | static_cast<size_t>(b & 0x7F); }
  bool mayStart(std::string_view run) const { return run.size() >= 2 && bits.test(index(run[0], run[1])); }
};

const LegacyPrefixes& legacyPrefixes() {
  static const LegacyPrefixes p;
  return p;
}

bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

char32_t numericReference(uint64_t n) {
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return kRuneError;
  if (n >= 0x80 && n <= 0x9F && kC1Replacements[n - 0x80] != 0) return kC1Replacements[n - 0x80];
  return static_cast<char32_t>(n);
}

// Decodes the reference whose "&" is at s[i]; appends its text and returns
// the index after it, or returns i when nothing there is a reference.
size_t decodeAt(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] | 0x20) == 'x';
    if (hex) ++j;
    const size_t digitsStart = j;
    uint64_t n = 0;
    for (; j < s.size(); ++j) {
      const int d = hex ? hexValue(s[j]) : ((s[j] >= '0' && s[j] <= '9') ? s[j] - '0' : -1);
      if (d < 0) break;
      n = std::min<uint64_t>(n * (hex ? 16 : 10) + d, 0x110000);
    }
    if (j == digitsStart) return i;
    if (j < s.size() && s[j] == ';') ++j;
    AppendRune(out, numericReference(n));
    return j;
  }
  // Named: the longest table name that the text continues with. A name
  // with its semicolon can only match the whole alphanumeric run; shorter
  // matches are legacy names, none longer than kLongestLegacyName.
  size_t run = j;
  while (run < s.size() && run - j < kLongestEntityName && isAlnum(s[run])) ++run;
  const size_t len = run - j;
  if (len == 0) return i;
  if (run < s.size() && s[run] == ';') {
    const std::string_view value = LookupHTMLEntity(s.substr(j, len + 1));
    if (!value.empty()) {
      out.append(value);
      return run + 1;
    }
  }
  if (!legacyPrefixes().mayStart(s.substr(j, len))) return i;
  for (size_t n = std::min(len, kLongestLegacyName); n >= 2; --n) {
    const std::string_view value = LookupHTMLEntity(s.substr(j, n));
    if (!value.empty()) {
      out.append(value);
      return j + n;
    }
  }
  return i;
}

}  // namespace

std::string_view LookupHTMLEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const EntityEntry& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == name) return it->value;
  return {};
}

std::string UnescapeHTML(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t done = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(done, amp - done));
    const size_t next = decodeAt(s, amp, out);
    if (next == amp) {
      out += '&';
      done = amp + 1;
    } else {
      done = next;
    }
    amp = s.find('&', done);
  }
  out.append(s.substr(done));
  return out;
}

}  // namespace kova
