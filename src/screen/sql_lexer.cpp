#include "screen/sql_lexer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kova::sql {
namespace {

struct KeywordEntry {
  std::string_view Text;
  Kw Id;
};

constexpr std::array kKeywords = {
#define KOVA_SQL_KEYWORD(id, text) KeywordEntry{text, Kw::id},
#include "screen/sql_keywords.inc"
#undef KOVA_SQL_KEYWORD
};

constexpr bool keywordsSorted() {
  for (size_t i = 1; i < kKeywords.size(); ++i)
    if (!(kKeywords[i - 1].Text < kKeywords[i].Text)) return false;
  return true;
}
static_assert(keywordsSorted(), "sql_keywords.inc must list the keywords in the order of their text");

constexpr size_t kLongestKeyword = [] {
  size_t n = 0;
  for (const KeywordEntry& e : kKeywords) n = std::max(n, e.Text.size());
  return n;
}();

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); }

// The keywords by first letter: [begin, end) in kKeywords for each of a..z.
struct LetterRange {
  uint8_t Begin = 0, End = 0;
};
constexpr std::array<LetterRange, 26> kByLetter = [] {
  std::array<LetterRange, 26> r{};
  static_assert(kKeywords.size() < 256);
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    const size_t l = static_cast<size_t>(kKeywords[i].Text[0] - 'a');
    if (r[l].End == 0) r[l].Begin = static_cast<uint8_t>(i);
    r[l].End = static_cast<uint8_t>(i + 1);
  }
  return r;
}();

}  // namespace

Kw KeywordOf(std::string_view word) {
  if (word.empty() || word.size() > kLongestKeyword) return Kw::None;
  const char first = lower(static_cast<unsigned char>(word[0]));
  if (first < 'a' || first > 'z') return Kw::None;
  char buf[kLongestKeyword];
  for (size_t i = 0; i < word.size(); ++i) buf[i] = lower(static_cast<unsigned char>(word[i]));
  const LetterRange r = kByLetter[static_cast<size_t>(first - 'a')];
  for (size_t i = r.Begin; i < r.End; ++i) {
    const std::string_view k = kKeywords[i].Text;
    if (k.size() == word.size() && std::memcmp(k.data(), buf, word.size()) == 0) return kKeywords[i].Id;
  }
  return Kw::None;
}

// White space as the engines skip it: ASCII space and controls (MS SQL takes
// every control byte), and a lone 0xA0, which MySQL's single-byte character
// sets read as a space. 0xA0 after a UTF-8 lead byte is part of a letter.
bool IsSqlSpace(std::string_view text, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c <= 0x20 || c == 0x7f) return true;
  if (c != 0xa0) return false;
  if (pos == 0) return true;
  const unsigned char p = static_cast<unsigned char>(text[pos - 1]);
  return !(p >= 0xc2 && p <= 0xf4) &&
         !(p >= 0x80 && p < 0xc0 && pos >= 2 && static_cast<unsigned char>(text[pos - 2]) >= 0xe0);
}

size_t Lexer::skipSpace(size_t pos) const {
  while (pos < text_.size() && IsSqlSpace(text_, pos)) ++pos;
  return pos;
}

Token Lexer::Next() {
  Token t;
  if (openQuote_ != 0) {
    const char q = openQuote_;
    openQuote_ = 0;
    t = lexString(0, 0, q, options_.BackslashEscapes);
    t.Sub = static_cast<uint8_t>(q);
    return t;
  }
  const size_t before = pos_;
  size_t pos = skipSpace(pos_);
  // The end of an executed comment is white space to the code around it.
  while (inExecutable_ && pos + 1 < text_.size() && text_[pos] == '*' && text_[pos + 1] == '/') {
    inExecutable_ = false;
    pos = skipSpace(pos + 2);
  }
  const bool space = pos != before;
  if (pos >= text_.size()) {
    pos_ = text_.size();
    t.Pos = static_cast<uint32_t>(pos_);
    return t;
  }
  const unsigned char c = static_cast<unsigned char>(text_[pos]);
  const unsigned char n = pos + 1 < text_.size() ? static_cast<unsigned char>(text_[pos + 1]) : 0;
  switch (c) {
    case '\'':
    case '"':
      t = lexString(pos, pos + 1, static_cast<char>(c), options_.BackslashEscapes);
      break;
    case '`':
    case '[': {
      const char close = c == '`' ? '`' : ']';
      size_t i = pos + 1;
      t.Type = TokenType::QuotedIdent;
      for (;;) {
        // Once no "]" follows, none follows any later "[" either.
        const void* hit = i < text_.size() && !(close == ']' && noBracketAfter_ <= i)
                              ? std::memchr(text_.data() + i, close, text_.size() - i)
                              : nullptr;
        if (hit == nullptr && close == ']') noBracketAfter_ = std::min(noBracketAfter_, i);
        if (hit == nullptr) {
          i = text_.size();
          t.Flags |= kUnterminated;
          break;
        }
        i = static_cast<size_t>(static_cast<const char*>(hit) - text_.data()) + 1;
        if (i < text_.size() && text_[i] == close) {
          ++i;  // a doubled closing byte stands for itself
          continue;
        }
        break;
      }
      // An unclosed "[" is no name in any dialect; a stray byte.
      if (c == '[' && (t.Flags & kUnterminated)) {
        t = Token{};
        t.Type = TokenType::Other;
        i = pos + 1;
      }
      t.Pos = static_cast<uint32_t>(pos);
      t.Len = static_cast<uint32_t>(i - pos);
      pos_ = i;
      break;
    }
    case '(':
    case ')':
    case ',':
    case ';':
      t.Type = c == '('   ? TokenType::LParen
               : c == ')' ? TokenType::RParen
               : c == ',' ? TokenType::Comma
                          : TokenType::Semicolon;
      t.Pos = static_cast<uint32_t>(pos);
      t.Len = 1;
      pos_ = pos + 1;
      break;
    case '.':
      if (isDigit(n)) {
        t = lexNumber(pos);
      } else {
        t.Type = TokenType::Dot;
        t.Pos = static_cast<uint32_t>(pos);
        t.Len = 1;
        pos_ = pos + 1;
      }
      break;
    case '#':
      t = lexLineComment(pos, kHashComment);
      break;
    case '-':
      if (n == '-' && dashStartsComment(pos + 2)) {
        t = lexLineComment(pos, kDashComment);
      } else {
        t = lexOperator(pos);
      }
      break;
    case '/':
      if (n == '*') {
        t = lexBlockComment(pos);
        if (t.Type == TokenType::End) {  // an executed comment opened: its code follows
          t = Next();
          t.Flags |= kSpaceBefore;
          return t;
        }
      } else {
        t = lexOperator(pos);
      }
      break;
    case '@':
      t = lexVariable(pos);
      break;
    case '$':
      t = lexDollarString(pos);
      break;
    default:
      if (isDigit(c)) {
        t = lexNumber(pos);
      } else if (IsWordByte(c)) {
        // Prefixed strings: N'..' national, X'..' hex, B'..' bits, E'..'
        // escapes (PostgreSQL), q'[..]' (Oracle), _charset'..' (MySQL).
        const char lc = lower(c);
        if (n == '\'' && (lc == 'n' || lc == 'x' || lc == 'b' || lc == 'e')) {
          t = lexString(pos, pos + 2, '\'', lc == 'e' || options_.BackslashEscapes);
        } else if (lc == 'q' && n == '\'' && pos + 2 < text_.size()) {
          const char open = text_[pos + 2];
          const char close = open == '[' ? ']' : open == '(' ? ')' : open == '{' ? '}' : open == '<' ? '>' : open;
          size_t i = pos + 3;
          t.Type = TokenType::String;
          t.Sub = '\'';
          for (;; ++i) {
            if (i + 1 >= text_.size()) {
              i = text_.size();
              t.Flags |= kUnterminated;
              break;
            }
            if (text_[i] == close && text_[i + 1] == '\'') {
              i += 2;
              break;
            }
          }
          t.Pos = static_cast<uint32_t>(pos);
          t.Len = static_cast<uint32_t>(i - pos);
          pos_ = i;
        } else {
          t = lexWord(pos);
          if (c == '_' && pos_ < text_.size() && text_[pos_] == '\'' && t.Keyword == Kw::None) {
            const Token s = lexString(pos, pos_ + 1, '\'', options_.BackslashEscapes);
            t = s;
          }
        }
      } else {
        t = lexOperator(pos);
      }
  }
  if (space) t.Flags |= kSpaceBefore;
  if (inExecutable_) t.Flags |= kInExecutable;
  return t;
}

Token Lexer::lexString(size_t start, size_t bodyStart, char quote, bool backslash) {
  Token t;
  t.Type = TokenType::String;
  t.Sub = static_cast<uint8_t>(quote);
  size_t i = bodyStart;
  const char* data = text_.data();
  const size_t size = text_.size();
  // The next quote at or after i, found once however many escapes lie before it.
  size_t nextQuote = 0;
  bool quoteKnown = false;
  for (;;) {
    if (!quoteKnown || nextQuote < i) {
      const void* hit = i < size ? std::memchr(data + i, quote, size - i) : nullptr;
      nextQuote = hit ? static_cast<size_t>(static_cast<const char*>(hit) - data) : size;
      quoteKnown = true;
    }
    size_t j = nextQuote;
    if (backslash && i < nextQuote) {
      const void* bs = std::memchr(data + i, '\\', nextQuote - i);
      if (bs) j = static_cast<size_t>(static_cast<const char*>(bs) - data);
    }
    if (j >= size) {
      i = size;
      t.Flags |= kUnterminated;
      break;
    }
    if (data[j] == '\\') {
      if (j + 1 < size && data[j + 1] == quote) t.Flags |= kEscapedQuote;
      if (j + 2 > size) {
        i = size;
        t.Flags |= kUnterminated;
        break;
      }
      i = j + 2;
      continue;
    }
    // A doubled quote stands for itself.
    if (j + 1 < size && data[j + 1] == quote) {
      t.Flags |= kEscapedQuote;
      i = j + 2;
      continue;
    }
    i = j + 1;
    break;
  }
  t.Pos = static_cast<uint32_t>(start);
  t.Len = static_cast<uint32_t>(i - start);
  pos_ = i;
  return t;
}

// PostgreSQL's $$...$$ and $tag$...$tag$; a "$" that opens none is a byte of
// a word (MySQL names may hold it) or a stray byte.
Token Lexer::lexDollarString(size_t start) {
  if (start + 1 < text_.size() && isDigit(static_cast<unsigned char>(text_[start + 1]))) {
    // $1: a positional parameter.
    Token t = lexWord(start);
    t.Type = TokenType::Variable;
    t.Keyword = Kw::None;
    return t;
  }
  size_t i = start + 1;
  while (i < text_.size() && text_[i] != '$' && IsWordByte(static_cast<unsigned char>(text_[i])) &&
         !IsSqlSpace(text_, i))
    ++i;
  if (i >= text_.size() || text_[i] != '$') return lexWord(start);
  const std::string_view tag = text_.substr(start, i + 1 - start);
  const size_t end = text_.find(tag, i + 1);
  Token t;
  t.Type = TokenType::String;
  t.Sub = '$';
  t.Pos = static_cast<uint32_t>(start);
  if (end == std::string_view::npos) {
    t.Flags |= kUnterminated;
    pos_ = text_.size();
  } else {
    pos_ = end + tag.size();
  }
  t.Len = static_cast<uint32_t>(pos_ - start);
  return t;
}

Token Lexer::lexNumber(size_t start) {
  Token t;
  t.Type = TokenType::Number;
  size_t i = start;
  const auto at = [&](size_t k) -> unsigned char {
    return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0;
  };
  if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && isHex(at(i + 2))) {
    i += 2;
    while (isHex(at(i))) ++i;
  } else if (at(i) == '0' && (at(i + 1) == 'b' || at(i + 1) == 'B') && (at(i + 2) == '0' || at(i + 2) == '1')) {
    i += 2;
    while (at(i) == '0' || at(i) == '1') ++i;
  } else {
    while (isDigit(at(i))) ++i;
    // MySQL names may start with digits: 1108_519_no is a name; 1e5 and
    // the 1e0 of 1e0union are numbers.
    // MS SQL reads 1union as 1 and union: a number runs into a keyword that
    // continues a fragment.
    const unsigned char after = at(i);
    if (after != 0 && after < 0x80 && IsWordByte(after) && after != 'e' && after != 'E') {
      size_t w = i;
      while (w < text_.size() && IsWordByte(static_cast<unsigned char>(text_[w])) && !IsSqlSpace(text_, w)) ++w;
      switch (KeywordOf(text_.substr(i, w - i))) {
        case Kw::Union:
        case Kw::And:
        case Kw::Or:
        case Kw::Xor:
        case Kw::Order:
        case Kw::Group:
        case Kw::Having:
        case Kw::Limit:
        case Kw::Into:
        case Kw::From:
        case Kw::Like:
        case Kw::Rlike:
        case Kw::Regexp:
        case Kw::Waitfor:
          break;
        default:
          return lexWord(start);
      }
    }
    if (at(i) == '.') {
      ++i;
      while (isDigit(at(i))) ++i;
    }
    // An exponent only with its digits: "1e0union" is 1e0 then union.
    if (at(i) == 'e' || at(i) == 'E') {
      size_t k = i + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (isDigit(at(k))) {
        while (isDigit(at(k))) ++k;
        i = k;
      }
    }
  }
  t.Pos = static_cast<uint32_t>(start);
  t.Len = static_cast<uint32_t>(i - start);
  pos_ = i;
  return t;
}

Token Lexer::lexWord(size_t start) {
  size_t i = start;
  while (i < text_.size() && IsWordByte(static_cast<unsigned char>(text_[i])) && !IsSqlSpace(text_, i)) ++i;
  Token t;
  t.Type = TokenType::Word;
  t.Pos = static_cast<uint32_t>(start);
  t.Len = static_cast<uint32_t>(i - start);
  t.Keyword = KeywordOf(text_.substr(start, i - start));
  pos_ = i;
  return t;
}

Token Lexer::lexVariable(size_t start) {
  size_t i = start + 1;
  if (i < text_.size() && text_[i] == '@') ++i;
  Token t;
  t.Type = TokenType::Variable;
  if (i < text_.size() && (text_[i] == '\'' || text_[i] == '"' || text_[i] == '`')) {
    const Token s = lexString(i, i + 1, text_[i], options_.BackslashEscapes);
    t.Flags = s.Flags & kUnterminated;
    i = pos_;
  } else {
    // @@global.max_connections: a dotted system variable is one token.
    while (i < text_.size() && ((IsWordByte(static_cast<unsigned char>(text_[i])) && !IsSqlSpace(text_, i)) ||
                                (text_[i] == '.' && i + 1 < text_.size() &&
                                 IsWordByte(static_cast<unsigned char>(text_[i + 1])) && text_[start + 1] == '@')))
      ++i;
  }
  if (i == start + 1 || (i == start + 2 && text_[start + 1] == '@')) t.Type = TokenType::Other;
  t.Pos = static_cast<uint32_t>(start);
  t.Len = static_cast<uint32_t>(i - start);
  pos_ = i;
  return t;
}

Token Lexer::lexOperator(size_t start) {
  Token t;
  t.Type = TokenType::Operator;
  t.Pos = static_cast<uint32_t>(start);
  const char c = text_[start];
  const char n = start + 1 < text_.size() ? text_[start + 1] : 0;
  const char n2 = start + 2 < text_.size() ? text_[start + 2] : 0;
  size_t len = 1;
  switch (c) {
    case '=':
      t.Operator = Op::Eq;
      if (n == '=') len = 2;
      break;
    case '<':
      if (n == '=' && n2 == '>') {
        t.Operator = Op::NullSafeEq;
        len = 3;
      } else if (n == '=') {
        t.Operator = Op::Le;
        len = 2;
      } else if (n == '>') {
        t.Operator = Op::Ne;
        len = 2;
      } else if (n == '<') {
        t.Operator = Op::Shift;
        len = 2;
      } else {
        t.Operator = Op::Lt;
      }
      break;
    case '>':
      if (n == '=') {
        t.Operator = Op::Ge;
        len = 2;
      } else if (n == '>') {
        t.Operator = Op::Shift;
        len = 2;
      } else {
        t.Operator = Op::Gt;
      }
      break;
    case '!':
      if (n == '=') {
        t.Operator = Op::Ne;
        len = 2;
      } else if (n == '<') {
        t.Operator = Op::Ge;
        len = 2;
      } else if (n == '>') {
        t.Operator = Op::Le;
        len = 2;
      } else {
        t.Operator = Op::Bang;
      }
      break;
    case '^':
      t.Operator = n == '=' ? Op::Ne : Op::Caret;
      len = n == '=' ? 2 : 1;
      break;
    case '|':
      t.Operator = n == '|' ? Op::Concat : Op::Pipe;
      len = n == '|' ? 2 : 1;
      break;
    case '&':
      t.Operator = n == '&' ? Op::AndAnd : Op::Amp;
      len = n == '&' ? 2 : 1;
      break;
    case ':':
      if (n == '=') {
        t.Operator = Op::Assign;
        len = 2;
      } else if (n == ':') {
        t.Operator = Op::Cast;
        len = 2;
      } else {
        t.Type = TokenType::Other;
      }
      break;
    case '-':
      if (n == '>') {
        t.Operator = Op::Arrow;
        len = n2 == '>' ? 3 : 2;
      } else {
        t.Operator = Op::Minus;
      }
      break;
    case '+':
      t.Operator = Op::Plus;
      break;
    case '*':
      t.Operator = Op::Star;
      break;
    case '/':
      t.Operator = Op::Slash;
      break;
    case '%':
      t.Operator = Op::Percent;
      break;
    case '~':
      t.Operator = Op::Tilde;
      break;
    default:
      t.Type = TokenType::Other;
      break;
  }
  t.Len = static_cast<uint32_t>(len);
  pos_ = start + len;
  return t;
}

// "--" is a comment unless what follows is an operand: MySQL wants white
// space after it, the others want nothing, and "1--1" is arithmetic in the
// one and a comment in the others. The operand reading is MySQL's; any other
// byte ("--+", "--x" after a quote) ends the statement in the others.
bool Lexer::dashStartsComment(size_t pos) const {
  // A chain of unary operators before an operand is MySQL arithmetic too:
  // "or --+!~1=1"; "--+" before the end is the others' comment.
  // The chain is looked at to a bound, so that a value of dashes costs its
  // length once, not once per dash.
  const size_t limit = std::min(text_.size(), pos + 64);
  while (pos < limit && (text_[pos] == '+' || text_[pos] == '-' || text_[pos] == '!' || text_[pos] == '~')) ++pos;
  if (pos == limit) return true;
  if (pos >= text_.size()) return true;
  const unsigned char c = static_cast<unsigned char>(text_[pos]);
  if (IsSqlSpace(text_, pos)) return true;
  // "--sp_password" hides the rest from MS SQL's log: a comment there.
  return !(isDigit(c) || c == '.' || c == '(' || c == '@' || c == '\'' || c == '"');
}

Token Lexer::lexLineComment(size_t start, uint8_t kind) {
  const void* nl = std::memchr(text_.data() + start, '\n', text_.size() - start);
  const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
  Token t;
  t.Type = TokenType::Comment;
  t.Sub = kind;
  t.Pos = static_cast<uint32_t>(start);
  t.Len = static_cast<uint32_t>(end - start);
  pos_ = end;
  return t;
}

// "/* */" does not nest (MySQL; PostgreSQL nests, which only makes more of
// the text a comment). "/*!" and "/*!50000" open an executed comment: its
// content is lexed as code and End is returned to say so.
Token Lexer::lexBlockComment(size_t start) {
  Token t;
  if (start + 2 < text_.size() && text_[start + 2] == '!' && !inExecutable_) {
    size_t i = start + 3;
    size_t digits = 0;
    while (i < text_.size() && isDigit(static_cast<unsigned char>(text_[i])) && digits < 6) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits == 5 || digits == 6) {
      inExecutable_ = true;
      pos_ = i;
      return t;  // End: the caller lexes the code inside
    }
  }
  t.Type = TokenType::Comment;
  t.Sub = kBlockComment;
  t.Pos = static_cast<uint32_t>(start);
  const size_t close = text_.find("*/", start + 2);
  if (close == std::string_view::npos) {
    t.Flags |= kUnterminated;
    pos_ = text_.size();
  } else {
    pos_ = close + 2;
  }
  t.Len = static_cast<uint32_t>(pos_ - start);
  return t;
}

}  // namespace kova::sql
