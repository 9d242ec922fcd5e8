/*
 * Builds message strings by appending piece by piece, except for durations, which are put together
 * from the smallest unit leftwards. Quote walks its input one decoded character at a time and
 * leans on appendHex for whatever has no short escape. FormatDuration leans on fmtFrac, which both
 * emits the fraction and leaves the whole part in the caller's variable.
 */
#include "util/message_text.h"

#include <cstdio>

#include "util/utf8.h"

namespace kova {

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string FormatMap(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += FormatList(v);
  }
  out += ']';
  return out;
}

namespace {

// Writes exactly the given number of digits, highest first, so small values are padded with zeros:
// 0x1b with 4 digits gives 001b.
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto [rune, width] = DecodeRune(s.substr(i));
    // Both tests are needed: kRuneError with a greater width is a character that really stands in
    // the text, and it goes through the switch like the others.
    if (rune == kRuneError && width == 1) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (rune) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrintRune(rune)) {
          out.append(s.substr(i, width));
        } else if (rune < 0x80) {
          appendHex(out, "\\x", rune, 2);
        } else if (rune < 0x10000) {
          appendHex(out, "\\u", rune, 4);
        } else {
          appendHex(out, "\\U", rune, 8);
        }
    }
    i += width;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped; returns the
// integer part for the caller to continue with.
void fmtFrac(std::string& out, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    // Digits come lowest first, hence the insertion at the front. Zeros are skipped only until a
    // nonzero digit is met: 1050 with prec 3 gives ".05" and leaves v at 1.
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
}

}  // namespace

std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Adding 1 before negating keeps the lowest int64_t in range, as its plain negation would
  // overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;  // built from the right
  constexpr uint64_t kSecond = 1'000'000'000ULL;
  if (u < kSecond) {
    // Sub-second: one unit with a fraction (ns, µs, ms).
    int prec = 0;
    std::string unit;
    if (u < 1'000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    std::string frac;
    fmtFrac(frac, u, prec);
    out = std::to_string(u) + frac + out;
  } else {
    out = "s";
    std::string frac;
    // Leaves whole seconds in u. For 5,400,000,000,000 ns that is 5400: "0s" is written, then 90
    // minutes give "30m" and the remaining 1 gives "1h", so 1h30m0s.
    fmtFrac(frac, u, 9);
    out = std::to_string(u % 60) + frac + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace kova
