// A SQL lexer for the dialects backends run (MySQL/MariaDB, PostgreSQL,
// SQLite, MS SQL, Oracle), reading one request value the way their parsers
// would. Where the dialects disagree the lexer takes the reading an attacker
// can rely on in at least one of them: "#" starts a comment (MySQL), "--"
// followed by anything but an operand starts one (all but MySQL need no space
// after it), the content of MySQL's executed comments "/*! ... */" is code.
//
// The lexer never allocates: tokens are positions in the text it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kova::sql {

enum class TokenType : uint8_t {
  End,          // no more input
  String,       // '...', "...", N'...', X'...', E'...', $$...$$, q'[...]'
  Number,       // 12, 1.5, .5, 1e5, 0x1F, 0b01
  Word,         // identifier or keyword (Keyword says which)
  QuotedIdent,  // `...` or [...]
  Variable,     // @x, @@version, @'x'
  Operator,     // see Op
  LParen,
  RParen,
  Comma,
  Semicolon,
  Dot,
  Comment,  // --, #, /* */ (Sub says which)
  Other,    // a byte no dialect gives a meaning here (?, \, {, ...)
};

// Operators, one name per meaning.
enum class Op : uint8_t {
  None,
  Eq,          // = ==
  Ne,          // != <> ^=
  Lt,          // < !>
  Gt,          // > !<
  Le,          // <=
  Ge,          // >=
  NullSafeEq,  // <=>
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
  Amp,
  Pipe,
  Tilde,
  Bang,
  Concat,  // || (logical or in MySQL's default mode)
  AndAnd,  // &&
  Assign,  // :=
  Shift,   // << >>
  Cast,    // ::
  Arrow,   // -> ->>
};

// Comment kinds (Token::Sub of a Comment).
enum CommentKind : uint8_t { kDashComment = 1, kHashComment = 2, kBlockComment = 3 };

// Token flags.
enum TokenFlag : uint8_t {
  kUnterminated = 1,  // a string, quoted name or block comment the input ends inside
  kSpaceBefore = 2,   // white space or a comment separates it from the token before
  kInExecutable = 4,  // lexed inside a MySQL "/*! */" comment
  kEscapedQuote = 8,  // a string holding a doubled or backslash-escaped quote
};

// Keywords the analyser reasons about; every other word is an identifier.
enum class Kw : uint8_t {
  None,
#define KOVA_SQL_KEYWORD(id, text) id,
#include "screen/sql_keywords.inc"
#undef KOVA_SQL_KEYWORD
};

struct Token {
  TokenType Type = TokenType::End;
  uint8_t Flags = 0;
  uint8_t Sub = 0;  // a string's quote, a comment's kind
  Op Operator = Op::None;
  Kw Keyword = Kw::None;
  uint32_t Pos = 0;  // in the lexed text
  uint32_t Len = 0;
};

// The keyword a word names, Kw::None for an identifier. Case-insensitive.
Kw KeywordOf(std::string_view word);

struct LexerOptions {
  // Backslash escapes the next byte inside '...' and "..." (MySQL, MariaDB);
  // standard SQL reads a backslash as itself.
  bool BackslashEscapes = true;
};

class Lexer {
 public:
  Lexer(std::string_view text, LexerOptions options = {}) : text_(text), options_(options) {}

  // Starts the lexer inside a string opened by quote before the text, as
  // when the value is placed between quotes; the first token is that string.
  void StartInString(char quote) { openQuote_ = quote; }

  // The next token; End at the end of the input, and ever after.
  Token Next();

  std::string_view Text() const { return text_; }
  std::string_view TextOf(const Token& t) const { return text_.substr(t.Pos, t.Len); }

 private:
  Token lexString(size_t start, size_t bodyStart, char quote, bool backslash);
  Token lexDollarString(size_t start);
  Token lexNumber(size_t start);
  Token lexWord(size_t start);
  Token lexVariable(size_t start);
  Token lexOperator(size_t start);
  Token lexBlockComment(size_t start);
  Token lexLineComment(size_t start, uint8_t kind);
  bool dashStartsComment(size_t pos) const;
  size_t skipSpace(size_t pos) const;

  std::string_view text_;
  LexerOptions options_;
  size_t pos_ = 0;
  char openQuote_ = 0;
  bool inExecutable_ = false;
  size_t noBracketAfter_ = SIZE_MAX;  // no "]" at or after this position
};

// Byte classes shared by the lexer and the analyser.
bool IsSqlSpace(std::string_view text, size_t pos);
inline bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

}  // namespace kova::sql
