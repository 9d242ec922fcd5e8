/*
 * Pins the exact text that the message helpers produce for durations, quoted strings, lists, maps
 * and booleans. Most checks are tables of input and expected text, with the input added to a
 * failure so that the broken row can be found.
 */
#include "util/message_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kova {
namespace {

TEST(MessageTextTest, Durations) {
  constexpr int64_t kMs = 1000000, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Zero, unit changes, signs and the int64_t limits are covered. The minimum has a magnitude one
  // larger than the maximum, so its last digit is 8 instead of 7 and it can't simply be negated in
  // int64_t.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {250 * kMs, "250ms"},
      {kS, "1s"},
      {kS + 500 * kMs, "1.5s"},
      {90 * kS, "1m30s"},
      {kM, "1m0s"},
      {kH, "1h0m0s"},
      {12 * kH, "12h0m0s"},
      {12 * kH + 1, "12h0m0.000000001s"},
      {-90 * kS, "-1m30s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
  EXPECT_EQ(FormatDuration(std::chrono::hours(12)), "12h0m0s");
}

TEST(MessageTextTest, Quote) {
  struct Case {
    std::string in, want;
  };
  // Valid printable UTF-8 stays as it is, while invalid bytes are escaped one by one. The NUL row
  // passes a length, since a plain literal would end at the NUL and give an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"héllo ✓", "\"héllo ✓\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},    // cut-off sequence
      {"\u00a0", R"("\u00a0")"},  // no-break space is not printable in the graphic sense
      {"\u200b", R"("\u200b")"},  // zero-width space (format character)
      {"\U0001F600", "\"\U0001F600\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(MessageTextTest, ListsMapsAndBooleans) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
  EXPECT_EQ(FormatMap(std::map<std::string, std::string>{}), "map[]");
  // The entries are given as b, a but std::map iterates by key, so a is printed first.
  EXPECT_EQ(FormatMap(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatMap(std::map<std::string, std::vector<std::string>>{{"k", {"x", "y"}}}), "map[k:[x y]]");
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace kova
