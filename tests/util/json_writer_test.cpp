/*
 * Feeds AppendJSONString plain, control, multibyte and broken UTF-8 input and compares the quoted
 * result, surrounding quotes included, byte for byte.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(JSONWriterTest, StringsAreAlwaysValidJSON) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\x01\x1f\x7f", R"("\n\r\t\u0001\u001f\u007f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // kept
      {"\xff\xfe", R"("\ufffd\ufffd")"},                // not UTF-8
      {"\xc3", R"("\ufffd")"},                          // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},           // line separator
  };
  for (const auto& c : cases) {
    // The function writes into a string the caller supplies, so each case starts with an empty
    // one; a shared string would carry over earlier output.
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace kova
