// The SQL analyser: is a value, placed where applications place request
// values in SQL (bare as a number, inside '...', inside "..."), a breakout
// followed by a statement fragment the engines accept and that does what
// injections do (a tautology, UNION SELECT, a stacked statement, a comment
// eating the rest, a time or error function, a sub-query, ...)? Words of SQL
// in prose are no finding: "select the best option", "union station",
// "O'Reilly", "it's 1-2 or 3".
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

std::optional<Finding> analyseSQL(std::string_view value);

// The bytes of prose no statement fragment needs beyond its words: ASCII
// letters and digits, " .,_:?" and the bytes of UTF-8 letters, but for the
// lead byte 0xEF of the fullwidth forms, which best fit makes ASCII.
inline constexpr std::array<bool, 256> kSqlPlainBytes = [] {
  std::array<bool, 256> a{};
  for (int c = 'a'; c <= 'z'; ++c) a[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) a[c] = true;
  for (int c = '0'; c <= '9'; ++c) a[c] = true;
  for (const char c : std::string_view(" .,_:?")) a[static_cast<unsigned char>(c)] = true;
  for (int c = 0xc2; c < 0xf5; ++c) a[c] = true;
  for (int c = 0x80; c < 0xc0; ++c) a[c] = c != 0xa0;
  a[0xef] = false;
  return a;
}();

// The same, for a caller that knows already whether value holds only
// kSqlPlainBytes.
std::optional<Finding> analyseSQL(std::string_view value, bool plain);

}  // namespace kova
