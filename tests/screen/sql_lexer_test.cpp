#include "screen/sql_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::sql {
namespace {

// One letter per token type, and the token's text: a compact picture of a
// reading that a table can hold.
char letterOf(TokenType t) {
  switch (t) {
    case TokenType::End:
      return 'E';
    case TokenType::String:
      return 's';
    case TokenType::Number:
      return '1';
    case TokenType::Word:
      return 'w';
    case TokenType::QuotedIdent:
      return 'q';
    case TokenType::Variable:
      return 'v';
    case TokenType::Operator:
      return 'o';
    case TokenType::LParen:
      return '(';
    case TokenType::RParen:
      return ')';
    case TokenType::Comma:
      return ',';
    case TokenType::Semicolon:
      return ';';
    case TokenType::Dot:
      return '.';
    case TokenType::Comment:
      return 'c';
    case TokenType::Other:
      return '?';
  }
  return '!';
}

std::vector<std::string> tokensOf(std::string_view text, LexerOptions options = {}, char openQuote = 0) {
  Lexer lexer(text, options);
  if (openQuote) lexer.StartInString(openQuote);
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    const Token t = lexer.Next();
    if (t.Type == TokenType::End) break;
    std::string s(1, letterOf(t.Type));
    s += ':';
    s += lexer.TextOf(t);
    if (t.Flags & kUnterminated) s += '~';
    out.push_back(s);
  }
  return out;
}

using Tokens = std::vector<std::string>;

TEST(SqlLexerTest, ReadsTheTokensOfEachDialect) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      // Strings: doubled quotes, MySQL's backslash, prefixes, dollar quoting.
      {"'it''s' 'a\\'b'", {"s:'it''s'", "s:'a\\'b'"}},
      {"N'x' X'4142' E'\\'' b'01'", {"s:N'x'", "s:X'4142'", "s:E'\\''", "s:b'01'"}},
      {"$$a'b$$ $t$x$$y$t$", {"s:$$a'b$$", "s:$t$x$$y$t$"}},
      {"_utf8'x' q'[it's]'", {"s:_utf8'x'", "s:q'[it's]'"}},
      {"\"dq\" 'open", {"s:\"dq\"", "s:'open~"}},
      // Numbers: hex, bits, exponent, leading dot; "1e0union" splits.
      {"0x1F 0b101 1e5 .5 1.5e-3", {"1:0x1F", "1:0b101", "1:1e5", "1:.5", "1:1.5e-3"}},
      {"1e0union", {"1:1e0", "w:union"}},
      // MySQL names may start with digits.
      {"0xzz 1108_519_no 5pm", {"w:0xzz", "w:1108_519_no", "w:5pm"}},
      {"1union 2or", {"1:1", "w:union", "1:2", "w:or"}},
      // Names.
      {"`a``b` [x y] a.b", {"q:`a``b`", "q:[x y]", "w:a", ".:.", "w:b"}},
      {"@x @@version @@global.max @'q'", {"v:@x", "v:@@version", "v:@@global.max", "v:@'q'"}},
      // Operators, longest first.
      {"<=> <> != <= >= || && := :: ->> <<",
       {"o:<=>", "o:<>", "o:!=", "o:<=", "o:>=", "o:||", "o:&&", "o::=", "o:::", "o:->>", "o:<<"}},
      {"a=1;b", {"w:a", "o:=", "1:1", ";:;", "w:b"}},
      // Comments: "--" with space, "--" before an operand, "#", blocks.
      {"1 -- x\n2", {"1:1", "c:-- x", "1:2"}},
      {"1--1", {"1:1", "o:-", "o:-", "1:1"}},
      {"a'--+", {"w:a", "s:'--+~"}},
      {"x--+", {"w:x", "c:--+"}},
      {"'a'--sp_password", {"s:'a'", "c:--sp_password"}},
      {"or --+!~1=1", {"w:or", "o:-", "o:-", "o:+", "o:!", "o:~", "1:1", "o:=", "1:1"}},
      {"a#b\nc", {"w:a", "c:#b", "w:c"}},
      {"un/**/ion", {"w:un", "c:/**/", "w:ion"}},
      {"/* open", {"c:/* open~"}},
      // Executed comments: their content is code.
      {"/*!union*/select", {"w:union", "w:select"}},
      {"/*!50000union*/ /*!12345 x*/", {"w:union", "w:x"}},
      {"/*!4 x*/", {"c:/*!4 x*/"}},
      // Odd white space: vertical tab, a lone 0xA0; 0xA0 inside UTF-8 stays.
      {"or\x0b"
       "1",
       {"w:or", "1:1"}},
      {"or\xa0"
       "1",
       {"w:or", "1:1"}},
      {"\xc3\xa0x", {"w:\xc3\xa0x"}},
      // Stray bytes.
      {"? \\ {", {"?:?", "?:\\", "?:{"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(SqlLexerTest, StandardStringsTakeBackslashAsItself) {
  EXPECT_EQ(tokensOf("'a\\' or 1", {.BackslashEscapes = false}), (Tokens{"s:'a\\'", "w:or", "1:1"}));
  EXPECT_EQ(tokensOf("'a\\' or 1"), (Tokens{"s:'a\\' or 1~"}));
  // E'' escapes in every mode.
  EXPECT_EQ(tokensOf("E'\\'' x", {.BackslashEscapes = false}), (Tokens{"s:E'\\''", "w:x"}));
}

TEST(SqlLexerTest, StartsInsideTheApplicationsString) {
  EXPECT_EQ(tokensOf("admin'--", {}, '\''), (Tokens{"s:admin'", "c:--"}));
  EXPECT_EQ(tokensOf("a''b' or 1", {}, '\''), (Tokens{"s:a''b'", "w:or", "1:1"}));
  EXPECT_EQ(tokensOf("x\" or \"", {}, '"'), (Tokens{"s:x\"", "w:or", "s:\"~"}));
  EXPECT_EQ(tokensOf("no quote", {}, '\''), (Tokens{"s:no quote~"}));
}

TEST(SqlLexerTest, KeywordsAreFoundInAnyCase) {
  EXPECT_EQ(KeywordOf("SeLeCt"), Kw::Select);
  EXPECT_EQ(KeywordOf("union"), Kw::Union);
  EXPECT_EQ(KeywordOf("current_user"), Kw::CurrentUser);
  EXPECT_EQ(KeywordOf("selects"), Kw::None);
  EXPECT_EQ(KeywordOf(""), Kw::None);
  EXPECT_EQ(KeywordOf(std::string(100, 'a')), Kw::None);
}

// Every byte sequence lexes to tokens that tile the input in order, and the
// lexer ends; a quadratic scan would show as a hang here on long input.
TEST(SqlLexerTest, TokensStayInsideTheInputAndMoveForward) {
  const std::string inputs[] = {
      std::string(100000, '\\'),      std::string(50000, '\'') + "\\", "'" + std::string(100000, '\\') + "'",
      std::string(30000, '$') + "$x", "/*!" + std::string(1000, '/'),  std::string("a\0b'\0", 5),
  };
  for (const std::string& in : inputs) {
    for (bool backslash : {true, false}) {
      Lexer lexer(in, {.BackslashEscapes = backslash});
      size_t last = 0;
      size_t count = 0;
      for (;;) {
        const Token t = lexer.Next();
        if (t.Type == TokenType::End) break;
        ASSERT_GE(t.Pos, last);
        ASSERT_LE(size_t{t.Pos} + t.Len, in.size());
        ASSERT_GT(t.Len, 0u);
        last = t.Pos + t.Len;
        ASSERT_LE(++count, in.size());
      }
    }
  }
}

}  // namespace
}  // namespace kova::sql
