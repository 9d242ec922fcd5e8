#include "report/log_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

TEST(LogEscapeTest, ClientTextCannotBreakTheLineOrReachTheTerminal) {
  struct Case {
    std::string in;
    std::string text;  // EscapeLogText
    std::string line;  // EscapeLogLine
  };
  const Case cases[] = {
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay",
       "plain text, \"quotes\" and \\ stay"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td", "a\\nb\\r\\nc\\td"},
      {"x\n2026/01/01 00:00:00 attack: forged", "x\\n2026/01/01 00:00:00 attack: forged",
       "x\\n2026/01/01 00:00:00 attack: forged"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07", "nul\\x00bel\\x07"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "\\x1b[2J\\x1b[H"},
      // our own colour sequences survive in a whole line, not in client text
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      // C1 as UTF-8 and as raw bytes; other UTF-8 kept
      {"csi\xc2\x9b"
       "2J nel\xc2\x85",
       "csi\\u009b2J nel\\u0085", "csi\\u009b2J nel\\u0085"},
      {"raw\x9b"
       "2J",
       "raw\\x9b2J", "raw\\x9b2J"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"bad\xc3(\xed\xa0\x80\xf8", "bad\\xc3(\\xed\\xa0\\x80\\xf8", "bad\\xc3(\\xed\\xa0\\x80\\xf8"},
      // a final line break of a whole line is ours
      {"end\n", "end\\n", "end\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLogText(c.in), c.text) << c.in;
    EXPECT_EQ(EscapeLogLine(c.in), c.line) << c.in;
  }
}

// Every byte at every place of a sixteen-byte block and of the tail after
// it, amid printable text: the byte is escaped as it is alone, and the text
// around it is kept.
TEST(LogEscapeTest, EveryByteAmidPrintableTextIsEscapedAsAlone) {
  for (unsigned b = 0; b < 256; ++b) {
    const std::string alone = EscapeLogText(std::string(1, static_cast<char>(b)));
    for (size_t len : {1u, 16u, 40u}) {
      for (size_t at = 0; at < len; ++at) {
        std::string in(len, 'a');
        in[at] = static_cast<char>(b);
        const std::string want = std::string(at, 'a') + alone + std::string(len - at - 1, 'a');
        ASSERT_EQ(EscapeLogText(in), want) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// A cut keeps the longest start whose escaped form fits the budget, never
// half a character, and notes the full length; text within it stays whole.
TEST(LogEscapeTest, CutKeepsAStartWithinTheBudgetAndNotesTheLength) {
  struct Case {
    std::string text;
    size_t budget;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", 16, "short"},
      {std::string(16, 'a'), 16, std::string(16, 'a')},
      {std::string(17, 'a'), 16, std::string(16, 'a') + " ... [17 bytes]"},
      {std::string(10, '\xff'), 16, std::string(4, '\xff') + " ... [10 bytes]"},  // \xff costs four
      {"ab\xc3\xa9\xc3\xa9\xc3\xa9", 5, "ab\xc3\xa9 ... [8 bytes]"},              // é whole or not at all
      {"a\nb\nc\nd\ne\n", 6, "a\nb\n ... [10 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutLogText(c.text, c.budget), c.want) << c.text;
  // Whatever the bytes, the escaped excerpt stays near the budget.
  for (char b : {'a', '\xff', '\x1b', '\n'}) {
    const std::string big(900000, b);
    const std::string shown = EscapeLogExcerpt(big);
    EXPECT_LE(shown.size(), kLoggedTextBytes + 32) << int(b);
    EXPECT_NE(shown.find("[900000 bytes]"), std::string::npos);
    EXPECT_EQ(shown.find_first_of("\n\x1b\xff"), std::string::npos);
  }
}

}  // namespace
}  // namespace kova
