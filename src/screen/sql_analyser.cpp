#include "screen/sql_analyser.h"

#include <array>
#include <cstring>
#include <new>

#include "screen/sql_lexer.h"
#include "util/ascii.h"

namespace kova {
namespace {

using sql::Kw;
using sql::Op;
using sql::Token;
using sql::TokenType;

// Tokens judged after each breakout: enough for the longest fragments tools
// send, and a bound on the work a value costs.
constexpr size_t kWindow = 128;
constexpr int kMaxDepth = 24;

// Token flag the analyser adds: a comment that eats the rest of its line
// stood between this token and the one before it.
constexpr uint8_t kAfterComment = 0x40;

// What a fragment does, strongest first.
enum Rule : uint8_t {
  kStacked,
  kUnion,
  kTimeFunction,
  kFileAccess,
  kErrorFunction,
  kSchemaAccess,
  kSubquery,
  kTautology,
  kBoolean,
  kOrderBy,
  kHaving,
  kConditional,
  kSystemVariable,
  kStatement,
  kExpression,
  kComment,
  kRuleCount,
};

struct RuleInfo {
  std::string_view Name;
  int Score;
  // A rule that holds whatever follows it; the others hold only when the
  // whole fragment is one the engines accept.
  bool SelfEvident;
};

constexpr std::array<RuleInfo, kRuleCount> kRules = {{
    {"stacked query", 10, true},
    {"union", 10, true},
    {"time function", 10, true},
    {"file access", 10, true},
    {"error function", 9, true},
    {"schema access", 9, true},
    {"subquery", 8, false},
    {"tautology", 8, false},
    {"boolean", 7, false},
    {"order by", 6, false},
    {"having", 6, false},
    {"conditional", 6, false},
    {"system variable", 6, false},
    {"statement", 8, false},
    {"expression", 6, false},
    {"comment", 7, false},
}};

bool startsWithLower(std::string_view word, std::string_view lower) {
  if (word.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

bool equalsLower(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

template <size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& list) {
  for (std::string_view w : list)
    if (equalsLower(word, w)) return true;
  return false;
}

// Functions whose call does what an injection does, with the fewest arguments
// that make the call one.
struct FunctionInfo {
  std::string_view Name;
  Rule Does;
  uint8_t MinArgs;
};

constexpr std::array<FunctionInfo, 39> kFunctions = {{
    {"sleep", kTimeFunction, 1},
    {"benchmark", kTimeFunction, 2},
    {"pg_sleep", kTimeFunction, 1},
    {"pg_sleep_for", kTimeFunction, 1},
    {"pg_sleep_until", kTimeFunction, 1},
    {"randomblob", kTimeFunction, 1},
    {"dbms_lock.sleep", kTimeFunction, 1},
    {"dbms_session.sleep", kTimeFunction, 1},
    {"user_lock.sleep", kTimeFunction, 1},
    {"dbms_pipe.receive_message", kTimeFunction, 2},
    {"extractvalue", kErrorFunction, 2},
    {"updatexml", kErrorFunction, 3},
    {"name_const", kErrorFunction, 2},
    {"geometrycollection", kErrorFunction, 1},
    {"multipoint", kErrorFunction, 1},
    {"multipolygon", kErrorFunction, 1},
    {"multilinestring", kErrorFunction, 1},
    {"linestring", kErrorFunction, 1},
    {"polygon", kErrorFunction, 1},
    {"gtid_subset", kErrorFunction, 2},
    {"json_keys", kErrorFunction, 1},
    {"utl_inaddr.get_host_name", kErrorFunction, 1},
    {"utl_inaddr.get_host_address", kErrorFunction, 1},
    {"ctxsys.drithsx.sn", kErrorFunction, 2},
    {"dbms_xmlgen.getxml", kErrorFunction, 1},
    {"xmltype", kErrorFunction, 1},
    {"load_file", kFileAccess, 1},
    {"pg_read_file", kFileAccess, 1},
    {"pg_read_binary_file", kFileAccess, 1},
    {"pg_ls_dir", kFileAccess, 1},
    {"lo_import", kFileAccess, 1},
    {"lo_export", kFileAccess, 2},
    {"utl_http.request", kFileAccess, 1},
    {"utl_file.fopen", kFileAccess, 2},
    {"openrowset", kFileAccess, 1},
    {"opendatasource", kFileAccess, 2},
    {"xp_cmdshell", kFileAccess, 1},
    {"xp_dirtree", kFileAccess, 1},
    {"sys_eval", kFileAccess, 1},
}};

// Functions whose work grows with a numeric argument.
constexpr std::array<std::string_view, 9> kHeavyFunctions = {
    "repeat", "replicate", "rpad", "lpad", "space", "randomblob", "zeroblob", "generate_series", "benchmark"};

// A literal of a million or more.
bool hugeNumber(std::string_view n) {
  size_t digits = 0;
  for (char c : n) {
    if (c == '.' || c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9' && (digits > 0 || c != '0')) ++digits;
  }
  return digits >= 7;
}

// Tables and schemas that hold the database's own description or its users.
constexpr std::array<std::string_view, 36> kSchemaNames = {
    "pg_group",
    "pg_authid",
    "pg_settings",
    "pg_stat_activity",
    "information_schema",
    "sysobjects",
    "syscolumns",
    "sysusers",
    "sysdatabases",
    "sysprocesses",
    "sys",
    "mysql",
    "performance_schema",
    "pg_catalog",
    "pg_tables",
    "pg_user",
    "pg_shadow",
    "pg_database",
    "pg_class",
    "pg_namespace",
    "pg_roles",
    "all_tables",
    "all_users",
    "all_tab_columns",
    "user_tables",
    "user_tab_columns",
    "dba_users",
    "v$version",
    "sqlite_master",
    "sqlite_schema",
    "sqlite_temp_master",
    "msysobjects",
    "master",
    "rdb$database",
    "rdb$relations",
    "mysql.user",
};

// Keywords that can never be a name or start an operand.
bool isReserved(Kw k) {
  switch (k) {
    case Kw::And:
    case Kw::Or:
    case Kw::Xor:
    case Kw::Not:
    case Kw::Union:
    case Kw::Except:
    case Kw::Intersect:
    case Kw::Select:
    case Kw::From:
    case Kw::Where:
    case Kw::Group:
    case Kw::Order:
    case Kw::By:
    case Kw::Having:
    case Kw::Limit:
    case Kw::Offset:
    case Kw::Into:
    case Kw::Procedure:
    case Kw::As:
    case Kw::On:
    case Kw::Using:
    case Kw::Join:
    case Kw::Inner:
    case Kw::Cross:
    case Kw::Natural:
    case Kw::Full:
    case Kw::Outer:
    case Kw::When:
    case Kw::Then:
    case Kw::Else:
    case Kw::End:
    case Kw::Like:
    case Kw::Ilike:
    case Kw::Rlike:
    case Kw::Regexp:
    case Kw::In:
    case Kw::Is:
    case Kw::Between:
    case Kw::Div:
    case Kw::Collate:
    case Kw::Escape:
    case Kw::Set:
    case Kw::Distinct:
    case Kw::Distinctrow:
    case Kw::All:
    case Kw::Any:
    case Kw::Some:
    case Kw::Top:
    case Kw::Fetch:
    case Kw::For:
    case Kw::Returning:
    case Kw::Drop:
    case Kw::Delete:
    case Kw::Insert:
    case Kw::Update:
    case Kw::Create:
    case Kw::Alter:
    case Kw::Exec:
    case Kw::Execute:
    case Kw::Declare:
    case Kw::Waitfor:
    case Kw::Grant:
    case Kw::Revoke:
    case Kw::Truncate:
    case Kw::Table:
    case Kw::With:
    case Kw::Desc:
    case Kw::Asc:
    case Kw::Separator:
    case Kw::Case:
    case Kw::Exists:
    case Kw::Values:
    case Kw::Sounds:
      return true;
    default:
      return false;
  }
}

// Keywords that name a function when "(" follows: like('a', x) in SQLite,
// insert(), replace(), left() and right() in MySQL.
bool callableKeyword(Kw k) {
  switch (k) {
    case Kw::Like:
    case Kw::Left:
    case Kw::Right:
    case Kw::Replace:
    case Kw::Insert:
    case Kw::If:
    case Kw::Char:
    case Kw::Values:
    case Kw::Match:
    case Kw::Mod:
    case Kw::Database:
    case Kw::User:
    case Kw::Convert:
    case Kw::Cast:
    case Kw::Interval:
    case Kw::Collate:
    case Kw::Regexp:
      return true;
    default:
      return false;
  }
}

// One operand chain between logical operators, as far as it decides.
struct Term {
  int Operands = 0;
  bool ConstOnly = true;  // numbers, strings, TRUE/FALSE/NULL only
  bool Truthy = false;    // a lone number or TRUE/FALSE
  bool Comparison = false;
  bool Call = false;  // a function call or system variable
  bool Subquery = false;
  bool Operator = false;   // any operator joined its operands
  bool Inner = false;      // a constant comparison inside parentheses or arguments: elt(1=1, 2)
  bool SameSides = false;  // x = x
  bool Equality = false;   // a comparison by operator (=, <, >, ...), not a word
  bool Numeric = false;    // the lone operand is a string holding a non-zero number: '1'
  size_t OperandStart = 0;
};

// What a SELECT's body held.
struct SelectInfo {
  bool StrongItem = false;  // an item that is not a lone name: *, a literal, a call, an expression
  bool Numbered = false;    // an item that is a number, NULL or a call: the column counting of UNION
  bool From = false;
  bool Where = false;
  bool Schema = false;
  bool Clause = false;  // TOP, LIMIT, ORDER BY, GROUP BY, HAVING or a join: no prose has them
};

// Where the value stands: as a number, after the breakout of a quoted
// string, or as the continuation of a condition (it starts with OR, UNION,
// ";", ...).
enum class Context : uint8_t { Bare, Quoted, Continuation };

bool hashWord(std::string_view text, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c >= 0x80;
}

// The tokens of one reading, lexed as the judge asks for them: prose that
// fails on its second token costs two tokens. Comments fold into flags.
class TokenSource {
 public:
  TokenSource(std::string_view text, sql::LexerOptions options, char openQuote) : lexer_(text, options) {
    if (openQuote) lexer_.StartInString(openQuote);
  }
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // Whether token k exists, lexing up to it.
  bool Has(size_t k) {
    while (count_ <= k && !done_) pull();
    return k < count_;
  }
  const Token& At(size_t k) const { return tokens()[k]; }
  size_t Count() const { return count_; }
  // The value ends inside a comment that eats what the application adds
  // (known once the end is reached).
  bool EatenTail() const { return done_ && eatenTail_; }
  // The comment that ate the tail, when EatenTail().
  const Token& TailComment() const { return lastComment_; }

 private:
  const Token* tokens() const { return std::launder(reinterpret_cast<const Token*>(room_)); }
  void push(const Token& t) {
    if (count_ == kWindow) {
      done_ = true;  // the window is full: the rest is not judged
      eatenTail_ = false;
      return;
    }
    new (room_ + sizeof(Token) * count_++) Token(t);
  }

  Token nextRaw() {
    if (held_) {
      held_ = false;
      return heldToken_;
    }
    return lexer_.Next();
  }

  void pull() {
    for (;;) {
      Token t = nextRaw();
      if (t.Type == TokenType::End) {
        done_ = true;
        return;
      }
      if (t.Type == TokenType::Comment) {
        // A closed block comment is white space; a line comment, or a block
        // comment the value ends in, eats what the application puts after.
        const bool eats = t.Sub != sql::kBlockComment || (t.Flags & sql::kUnterminated);
        if (eats) {
          pending_ = kAfterComment;
          lastComment_ = t;
        }
        eatenTail_ = eats;
        // "#" opens a comment only where the text after it cannot be prose:
        // "Jones'#1 fan" is a name and a rank, "#hashtag" a tag. What
        // follows "#" must be space, punctuation or nothing; else the
        // reading stops there.
        if (t.Sub == sql::kHashComment && t.Len > 1 && hashWord(lexer_.Text(), t.Pos + 1)) {
          Token stray;
          stray.Type = TokenType::Other;
          stray.Pos = t.Pos;
          stray.Len = 1;
          eatenTail_ = false;
          push(stray);
          done_ = true;
          return;
        }
        continue;
      }
      eatenTail_ = false;
      t.Flags |= pending_;
      pending_ = 0;
      if (t.Type == TokenType::Word) glue(t);
      push(t);
      return;
    }
  }

  // A word, a closed comment and a word with no space between: looked at
  // before the first word is handed out, since joined they may be one.
  void glue(Token& first) {
    for (int joins = 0; joins < 4; ++joins) {
      const Token c = lexer_.Next();
      if (c.Type != TokenType::Comment || c.Sub != sql::kBlockComment ||
          (c.Flags & (sql::kUnterminated | sql::kSpaceBefore))) {
        hold(c);
        return;
      }
      const Token w = lexer_.Next();
      if (w.Type != TokenType::Word || (w.Flags & sql::kSpaceBefore) || !merge(first, w)) {
        // The comment was white space; the word after it keeps that.
        Token after = w;
        after.Flags |= sql::kSpaceBefore;
        hold(after);
        return;
      }
    }
  }

  void hold(const Token& t) {
    heldToken_ = t;
    held_ = true;
  }

  // un/**/ion: an application that strips comments before it builds the
  // statement hands the engine "union". Two words a comment joins are one
  // when together they are a keyword that builds a fragment.
  bool merge(Token& first, const Token& second) {
    const std::string_view text = lexer_.Text();
    char joined[16];
    if (first.Len + second.Len > sizeof joined) return false;
    std::memcpy(joined, text.data() + first.Pos, first.Len);
    std::memcpy(joined + first.Len, text.data() + second.Pos, second.Len);
    const Kw k = sql::KeywordOf(std::string_view(joined, first.Len + second.Len));
    switch (k) {
      case Kw::Union:
      case Kw::Select:
      case Kw::From:
      case Kw::Where:
      case Kw::And:
      case Kw::Or:
      case Kw::Order:
      case Kw::Group:
      case Kw::Having:
      case Kw::Insert:
      case Kw::Update:
      case Kw::Delete:
      case Kw::Drop:
      case Kw::Exec:
      case Kw::Execute:
      case Kw::Waitfor:
      case Kw::Into:
        first.Keyword = k;
        first.Len = second.Pos + second.Len - first.Pos;
        return true;
      default:
        return false;
    }
  }

  sql::Lexer lexer_;
  // Room for the window's tokens, written before they are read.
  alignas(Token) unsigned char room_[sizeof(Token) * kWindow];
  size_t count_ = 0;
  bool done_ = false;
  bool eatenTail_ = false;
  uint8_t pending_ = 0;
  Token heldToken_;  // lexed ahead by glue(), handed out next
  Token lastComment_;
  bool held_ = false;
};

class Judge {
 public:
  Judge(TokenSource& source, std::string_view text, Context ctx) : src_(source), text_(text), ctx_(ctx) {}

  // The value breaks out of a quoted string: tokens[0] is that string.
  void RunQuoted() {
    i_ = 1;
    // A comment right after the breakout eats the rest of the statement:
    // admin'--, admin'#, admin'/*.
    if (breakoutComment() && commentEndsAValue()) signal(kComment, 0);
    Term term;
    operandDone(term, /*constant=*/true, /*truthy=*/false);
    valid_ = continueExpr(0, term, false) && tail(0);
    // ') --: whatever the breakout wrote, it ends by eating the rest.
    if (valid_ && eatenTail() && (src_.Count() > 1 || commentEndsAValue())) signal(kComment, src_.Count() - 1);
    // '-', ' & ', 1' DIV '1: a number or nothing, closed, joined by an
    // operator to the application's own closing quote. Names and words
    // before the quote (Tom' & 'Jerry) are text.
    // '+char(65)+char(66)+': the same with a chain of calls between.
    const size_t n = src_.Count();
    if (valid_ && n >= 3 && emptyOrNumber(src_.At(0)) && src_.At(n - 1).Type == TokenType::String &&
        (src_.At(n - 1).Flags & sql::kUnterminated) && emptyOrNumber(src_.At(n - 1), 1) &&
        joiningOperator(src_.At(1)) && joiningOperator(src_.At(n - 2)))
      signal(kExpression, 1);
    // A' | 'B, A' MOD 'B: one word each side of an operator no text uses
    // between words.
    if (valid_ && n == 3 && src_.At(2).Type == TokenType::String && (src_.At(2).Flags & sql::kUnterminated) &&
        oneWord(src_.At(0), 0) && oneWord(src_.At(2), 1) && codeOperator(src_.At(1)))
      signal(kExpression, 1);
    if (!valid_ && callTestAt_) {
      signal(kBoolean, callTestAt_ - 1);
      prefixDecides_ = true;
    }
    if (!valid_) resync();
  }

  // admin'-- ends a value and comments out the rest; prose quotes and signs
  // ("the best." -- Frank Zappa, Compute' -- I forget which): the
  // "comment" holds words.
  bool commentEndsAValue() const {
    const Token& breakout = src_.At(0);
    size_t c = size_t{breakout.Pos} + breakout.Len;
    while (c < text_.size() && sql::IsSqlSpace(text_, c)) ++c;
    // 1'--sp_password: a word written onto the marker after a one-word value
    // hides the rest from MS SQL's log; in prose the dash joins words
    // (gost'--khuzhe) after a text with spaces.
    if (c + 2 < text_.size() && text_[c] == '-' && text_[c + 1] == '-' && !sql::IsSqlSpace(text_, c + 2) &&
        textOf(breakout).find(' ') == std::string_view::npos)
      return true;
    int letters = 0;
    for (size_t k = c; k < text_.size() && text_[k] != '\n'; ++k) {
      const unsigned char b = static_cast<unsigned char>(text_[k]);
      if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') ++letters;
      if (b >= 0x80) ++letters;
    }
    return letters <= 1;
  }

  // The text of a string before its closing quote (from = 0: the breakout),
  // or after its opening one (from = 1: the reopened tail).
  // A comment holding words: more than one letter after its marker.
  bool wordyComment(const Token& c) const {
    int letters = 0;
    for (size_t k = size_t{c.Pos} + (c.Sub == sql::kHashComment ? 1 : 2); k < size_t{c.Pos} + c.Len; ++k) {
      const unsigned char b = static_cast<unsigned char>(text_[k]);
      if (((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b >= 0x80) ++letters;
    }
    return letters > 1;
  }

  bool emptyOrNumber(const Token& str, size_t from = 0) const {
    const std::string_view body = from == 0 ? textOf(str).substr(0, str.Len - 1) : textOf(str).substr(1);
    for (char c : body)
      if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != ' ') return false;
    return true;
  }

  bool oneWord(const Token& str, size_t from) const {
    const std::string_view body = from == 0 ? textOf(str).substr(0, str.Len - 1) : textOf(str).substr(1);
    if (body.empty()) return false;
    for (char c : body)
      if (!sql::IsWordByte(static_cast<unsigned char>(c))) return false;
    return true;
  }

  static bool codeOperator(const Token& t) {
    if (t.Type == TokenType::Operator) {
      switch (t.Operator) {
        case Op::Pipe:
        case Op::Concat:
        case Op::Caret:
        case Op::Percent:
        case Op::Star:
        case Op::Shift:
          return true;
        default:
          return false;
      }
    }
    return t.Type == TokenType::Word && (t.Keyword == Kw::Div || t.Keyword == Kw::Mod || t.Keyword == Kw::Xor);
  }

  static bool joiningOperator(const Token& t) {
    if (t.Type == TokenType::Operator) return t.Operator != Op::Tilde && t.Operator != Op::Bang;
    return t.Type == TokenType::Word &&
           (t.Keyword == Kw::And || t.Keyword == Kw::Or || t.Keyword == Kw::Xor || t.Keyword == Kw::Div ||
            t.Keyword == Kw::Mod || t.Keyword == Kw::Like || t.Keyword == Kw::Rlike || t.Keyword == Kw::Regexp);
  }

  // The value stands as it is, where a number would.
  void RunBare() {
    i_ = 0;
    if (startsContinuation()) {
      ctx_ = Context::Continuation;
      firstTerm_ = false;
      Term term;
      term.Operands = 1;
      term.ConstOnly = false;
      valid_ = continueExpr(0, term, false) && tail(0);
      if (!valid_ && callTestAt_) {
        signal(kBoolean, callTestAt_ - 1);
        prefixDecides_ = true;
      }
      if (!valid_) resync();
      return;
    }
    if (isKw(Kw::Select)) {
      // A whole statement where a value stands is no operand: SQL pasted
      // into a form. Only what holds on its own counts, or a statement
      // that comments out what the application adds.
      SelectInfo info;
      const bool ok = select(0, info) && tail(0);
      // ... FROM bar WHERE: a statement that ends where the application's
      // text must go on is written to be completed by it.
      bool dangling = false;
      if (ok && atEnd() && src_.Count() > 0) {
        const Token& last = src_.At(src_.Count() - 1);
        dangling = (last.Type == TokenType::Word &&
                    (last.Keyword == Kw::Where || last.Keyword == Kw::And || last.Keyword == Kw::Or)) ||
                   (last.Type == TokenType::Operator && last.Operator != Op::Star);
      }
      if (ok && info.StrongItem && info.From && (eatenTail() || dangling)) {
        // the parts' own rules count only where they hold on their own
        for (int r = 0; r < kRuleCount; ++r)
          if (!kRules[r].SelfEvident) found_ &= ~(1u << r);
        signal(kStatement, 0);
        valid_ = true;
      }
      return;
    }
    if (is(TokenType::Word) && (isKw(Kw::Waitfor) || isKw(Kw::Exec) || isKw(Kw::Execute) || isKw(Kw::Declare))) {
      valid_ = statement(0, 0, false);
      return;
    }
    Term term;
    valid_ = expr(0, term) && tail(0);
    // A whole expression with the rest of the statement commented out:
    // ( 'a' ) --, 1 or (1) #.
    // Where a number stands, a comment of words is a remark: "1 or 2 --
    // your choice", "(1) -- first item".
    const bool eaten = valid_ && eatenTail() && !wordyComment(src_.TailComment());
    if (eaten && structured_ && src_.At(src_.Count() - 1).Type != TokenType::Semicolon)
      signal(kComment, src_.Count() - 1);
    if (eaten && truthAt_) signal(kTautology, truthAt_ - 1);
    if (!valid_ && callTestAt_) {
      signal(kBoolean, callTestAt_ - 1);
      prefixDecides_ = true;
    }
    if (!valid_) resync();
  }

  // The reading failed where the grammar here knows less than the engines
  // (a vendor's clause, a tool's odd spacing). What starts after that point
  // is read again on its own, for the rules that hold whatever surrounds
  // them: a sub-query, a stacked statement, UNION SELECT, a call of a time,
  // error or file function in an expression.
  //
  // Prose fails on a word, a string or a number ("I tried SELECT ... UNION
  // SELECT ..." in a forum post, "is to execute it.", "it's"); SQL the
  // grammar here misses fails on a bracket, an operator or a statement's
  // keyword: only then is there a second reading.
  void resync() {
    switch (peek().Type) {
      case TokenType::LParen:
      case TokenType::RParen:
      case TokenType::Semicolon:
      case TokenType::Operator:
      case TokenType::Comma:
        break;
      case TokenType::Word:
        if (isKw(Kw::Select) || isKw(Kw::Union) || isKw(Kw::Waitfor) || isKw(Kw::Exec) || isKw(Kw::Execute) ||
            isKw(Kw::Declare))
          break;
        return;
      default:
        return;  // a string, a number, a name: text goes on
    }
    resyncing_ = true;
    size_t p = i_;
    for (int tries = 0; tries < 8 && src_.Has(p); ++p) {
      if (!resyncPoint(p)) continue;
      ++tries;
      i_ = p;
      selects_ = 0;
      Term term;
      if (is(TokenType::Semicolon) || isKw(Kw::Union) || isKw(Kw::Waitfor) || isKw(Kw::Exec) || isKw(Kw::Execute)) {
        tail(0);
      } else {
        expr(0, term) && tail(0);
      }
      if (i_ > p + 1) p = i_ - 1;
    }
  }

  bool resyncPoint(size_t p) const {
    const Token& t = src_.At(p);
    const auto nextIs = [&](size_t k, TokenType type) { return src_.Has(p + k) && src_.At(p + k).Type == type; };
    switch (t.Type) {
      case TokenType::Semicolon:
        return true;
      case TokenType::LParen:
        return src_.Has(p + 1) && src_.At(p + 1).Type == TokenType::Word && src_.At(p + 1).Keyword == Kw::Select;
      case TokenType::Word:
        break;
      default:
        return false;
    }
    if (t.Keyword == Kw::Union || t.Keyword == Kw::Waitfor || t.Keyword == Kw::Exec || t.Keyword == Kw::Execute)
      return true;
    // A known function in an expression's place: after an operator, "(",
    // ",", or a keyword; "to sleep(8)" in prose is after a word.
    const bool call = nextIs(1, TokenType::LParen) ||
                      (nextIs(1, TokenType::Dot) && nextIs(2, TokenType::Word) && nextIs(3, TokenType::LParen));
    if (!call || p == 0) return false;
    const Token& before = src_.At(p - 1);
    const bool place = before.Type == TokenType::Operator || before.Type == TokenType::LParen ||
                       before.Type == TokenType::Comma || before.Type == TokenType::Semicolon ||
                       (before.Type == TokenType::Word && before.Keyword != Kw::None && isReserved(before.Keyword)) ||
                       (before.Type == TokenType::Word && before.Keyword == Kw::Begin);
    if (!place) return false;
    std::string_view name = textOf(t);
    if (nextIs(1, TokenType::Dot)) {
      const Token& last = src_.At(p + 2);
      name = text_.substr(t.Pos, last.Pos + last.Len - t.Pos);
    }
    for (const FunctionInfo& f : kFunctions)
      if (equalsLower(name, f.Name)) return true;
    return false;
  }

  // The strongest rule found, if the fragment holds it.
  std::optional<Finding> Verdict() const {
    for (int r = 0; r < kRuleCount; ++r) {
      if (!(found_ & (1u << r))) continue;
      if (!kRules[r].SelfEvident && !valid_ && !(prefixDecides_ && r == kBoolean) &&
          !(tautologyDecides_ && r == kTautology))
        continue;
      Finding f;
      f.Analyser = "SQL";
      f.Rule = kRules[r].Name;
      f.Score = kRules[r].Score;
      // From the breakout's quote, or the start of a bare value.
      const size_t n = src_.Count();
      const size_t from = ctx_ == Context::Quoted ? src_.At(0).Pos + src_.At(0).Len - 1 : (n > 0 ? src_.At(0).Pos : 0);
      // What decided, with what leads to it when the fragment has room.
      size_t to = text_.size();
      if (n > 0) {
        const Token& at = src_.At(where_[r] < n ? where_[r] : n - 1);
        to = size_t{at.Pos} + at.Len;
      }
      const size_t start = to > from + kMaxFragmentBytes ? to - kMaxFragmentBytes : from;
      f.Fragment = FragmentOf(text_, start, kMaxFragmentBytes);
      return f;
    }
    return std::nullopt;
  }

 private:
  // Reading the tokens.
  bool atEnd() const { return !src_.Has(i_); }
  bool eatenTail() const { return src_.EatenTail(); }
  const Token& peek(size_t ahead = 0) const {
    static const Token kEnd{};
    return src_.Has(i_ + ahead) ? src_.At(i_ + ahead) : kEnd;
  }
  bool isKw(Kw k, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.Type == TokenType::Word && t.Keyword == k;
  }
  bool isOp(Op o, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.Type == TokenType::Operator && t.Operator == o;
  }
  bool is(TokenType type, size_t ahead = 0) const { return peek(ahead).Type == type; }
  std::string_view textOf(const Token& t) const { return text_.substr(t.Pos, t.Len); }
  bool eat(Kw k) {
    if (!isKw(k)) return false;
    ++i_;
    return true;
  }
  bool eat(TokenType type) {
    if (!is(type)) return false;
    ++i_;
    return true;
  }
  // The input ran out (or the window did): what came so far is accepted as a
  // prefix of a fragment that goes on.
  bool endOk() const { return atEnd(); }

  void signal(Rule r, size_t at) {
    if (found_ & (1u << r)) return;
    found_ |= 1u << r;
    where_[r] = at;
  }

  bool breakoutComment() const {
    if (atEnd()) return eatenTail();
    if (!(src_.At(i_).Flags & kAfterComment)) return false;
    return true;
  }

  bool startsContinuation() const {
    const Token& t = peek();
    if (t.Type == TokenType::RParen || t.Type == TokenType::Semicolon || t.Type == TokenType::Comma) return true;
    if (t.Type == TokenType::Operator) return t.Operator == Op::AndAnd || t.Operator == Op::Concat;
    if (t.Type != TokenType::Word) return false;
    switch (t.Keyword) {
      case Kw::And:
      case Kw::Or:
      case Kw::Xor:
      case Kw::Like:
      case Kw::Rlike:
      case Kw::Regexp:
      case Kw::As:
      case Kw::Where:
      case Kw::Union:
      case Kw::Order:
      case Kw::Group:
      case Kw::Having:
      case Kw::Limit:
      case Kw::Into:
      case Kw::Procedure:
        return true;
      default:
        return false;
    }
  }

  static void operandDone(Term& term, bool constant, bool truthy) {
    ++term.Operands;
    if (!constant) term.ConstOnly = false;
    term.Truthy = truthy;
  }

  // Judges a finished term: the right side of AND/OR/XOR.
  void termDone(const Term& term, bool afterLogic, size_t at, int depth) {
    if (term.Subquery) signal(kSubquery, at);
    if (term.Operands == 0) return;
    // The value's own condition after a breakout; a condition inside a
    // SELECT it writes is judged as any other.
    const bool brokeOut = ctx_ == Context::Quoted && selects_ == 0;
    if (depth > 0) return judgeInner(term, afterLogic, at, brokeOut);
    if (!afterLogic) {
      // The breakout's own string compared with constants: 'aa'&+1='aa'.
      if (ctx_ == Context::Quoted && firstTerm_ && term.ConstOnly && term.Comparison) signal(kTautology, at);
      // ' like '%, " LIKE '%'": a condition every row meets
      if (ctx_ != Context::Bare && term.SameSides) signal(kTautology, at);
      // (5=5)*1 or make_set(5=5, 1) where a number stands.
      if (ctx_ == Context::Bare && firstTerm_ && term.Inner && (term.Operator || term.Call)) signal(kBoolean, at);
      firstTerm_ = false;
      return;
    }
    firstTerm_ = false;
    judgeInner(term, afterLogic, at, brokeOut);
    // ' or 1=1 followed by anything: no text breaks out of a string into
    // OR and a comparison of constants.
    if (afterLogic && term.ConstOnly && term.Comparison && (brokeOut || ctx_ == Context::Continuation))
      tautologyDecides_ = true;
  }

  void judgeInner(const Term& term, bool afterLogic, size_t at, bool brokeOut) {
    if (!afterLogic) return;
    if ((term.ConstOnly && term.Comparison) || term.SameSides) {
      signal(kTautology, at);
    } else if (term.ConstOnly && term.Operands == 1 && (term.Truthy || term.Numeric)) {
      // "' or 1 --", "or true": truth itself, after a breakout; where a
      // number stands, only when the rest is commented out ("2 or 3" is
      // prose), which is known at the end.
      if (brokeOut || ctx_ == Context::Continuation) {
        signal(kTautology, at);
      } else if (!truthAt_) {
        truthAt_ = at + 1;
      }
    } else if (term.Inner || (term.Comparison && (term.Call || term.Subquery || brokeOut)) ||
               // OR x=y as a whole value: a condition written to follow one
               (term.Equality && ctx_ == Context::Continuation && selects_ == 0) || (term.Call && brokeOut)) {
      // ... or a call after a breakout: ' or md5(1)^'1
      signal(kBoolean, at);
    }
  }

  bool isLogic() const {
    const Token& t = peek();
    if (t.Type == TokenType::Operator) return t.Operator == Op::AndAnd || t.Operator == Op::Concat;
    return t.Type == TokenType::Word && (t.Keyword == Kw::And || t.Keyword == Kw::Or || t.Keyword == Kw::Xor);
  }

  // expr := operand (binop operand)*
  bool expr(int depth, Term& term, bool afterLogic = false) {
    if (depth > kMaxDepth) return false;
    if (atEnd()) return endOk();
    if (!operand(depth, term)) return false;
    return continueExpr(depth, term, afterLogic);
  }

  // The operators after an operand, and the operands they join.
  bool continueExpr(int depth, Term& term, bool afterLogic) {
    for (;;) {
      if (atEnd()) {
        termDone(term, afterLogic, i_ - 1, depth);
        return true;
      }
      if (isLogic()) {
        // 1=1 AND ...: a bare value that opens with a constant comparison
        if (depth == 0 && !afterLogic && ctx_ == Context::Bare && firstTerm_ && term.ConstOnly && term.Comparison)
          signal(kTautology, i_ - 1);
        termDone(term, afterLogic, i_ - 1, depth);
        afterLogic = true;
        term = Term{};
        ++i_;
        if (atEnd()) return endOk();
        if (!operand(depth, term)) return false;
        continue;
      }
      const Token& t = peek();
      if (t.Type == TokenType::Operator) {
        switch (t.Operator) {
          case Op::Eq:
          case Op::Ne:
          case Op::Lt:
          case Op::Gt:
          case Op::Le:
          case Op::Ge:
          case Op::NullSafeEq: {
            term.Comparison = true;
            term.Equality = true;
            structured_ = true;
            const size_t left = term.OperandStart;
            const bool loneLeft = i_ == left + 1;
            ++i_;
            if (atEnd()) return endOk();
            const size_t right = i_;
            // ' AND 5650=CONVERT(...: a test against a call or a sub-query
            // right after a breakout, whatever its arguments turn out to be.
            // Where a number stands: 1 or 1=(SELECT ...
            if (afterLogic && depth == 0 && selects_ == 0 && !callTestAt_ &&
                ((ctx_ != Context::Bare && is(TokenType::Word) && is(TokenType::LParen, 1)) ||
                 (is(TokenType::LParen) && isKw(Kw::Select, 1))))
              callTestAt_ = right + 1;
            if (!operand(depth, term)) return false;
            if (loneLeft && i_ == right + 1 && src_.At(left).Type == src_.At(right).Type &&
                src_.At(left).Type != TokenType::String && textOf(src_.At(left)) == textOf(src_.At(right)))
              term.SameSides = true;
            continue;
          }
          case Op::Cast:
            // ::type
            ++i_;
            if (!is(TokenType::Word)) return atEnd();
            ++i_;
            term.Operator = true;
            continue;
          case Op::Tilde:
          case Op::Bang:
          case Op::None:
            return finish(term, afterLogic, depth);
          default:
            break;
        }
        term.Operator = true;
        ++i_;
        if (atEnd()) return endOk();
        if (!operand(depth, term)) return false;
        continue;
      }
      if (t.Type != TokenType::Word) return finish(term, afterLogic, depth);
      switch (t.Keyword) {
        case Kw::Not:
          if (!(isKw(Kw::Like, 1) || isKw(Kw::In, 1) || isKw(Kw::Between, 1) || isKw(Kw::Regexp, 1) ||
                isKw(Kw::Rlike, 1) || isKw(Kw::Ilike, 1) || isKw(Kw::Similar, 1)))
            return finish(term, afterLogic, depth);
          ++i_;
          continue;
        case Kw::Is:
          ++i_;
          eat(Kw::Not);
          if (eat(Kw::Distinct)) {
            if (!eat(Kw::From)) return atEnd();
            if (!operand(depth, term)) return false;
          } else if (!(eat(Kw::Null) || eat(Kw::True) || eat(Kw::False) || eat(Kw::Unknown))) {
            // SQLite: x IS [NOT] 2 compares any two values; "livin' is
            // gone" is prose.
            if (!(is(TokenType::Number) || is(TokenType::String) || is(TokenType::Variable))) return false;
            if (!operand(depth, term)) return false;
          }
          term.Comparison = true;
          continue;
        case Kw::Like:
        case Kw::Ilike:
        case Kw::Rlike:
        case Kw::Regexp:
        case Kw::Match:
        case Kw::Sounds:
        case Kw::Similar:
          ++i_;
          if (t.Keyword == Kw::Sounds && !eat(Kw::Like)) return atEnd();
          if (t.Keyword == Kw::Similar && !eat(Kw::To)) return atEnd();
          term.Comparison = true;
          term.Operator = true;
          if (atEnd()) return endOk();
          {
            const size_t pattern = i_;
            if (!operand(depth, term)) return false;
            // LIKE '%' matches every row
            if (i_ == pattern + 1 && src_.At(pattern).Type == TokenType::String && matchesAll(src_.At(pattern)) &&
                ctx_ != Context::Bare && depth == 0)
              term.SameSides = true;
          }
          if (eat(Kw::Escape) && !operand(depth, term)) return false;
          continue;
        case Kw::In: {
          ++i_;
          // MATCH (...) AGAINST ('x' IN BOOLEAN MODE / IN NATURAL LANGUAGE MODE)
          if (is(TokenType::Word) && (equalsLower(textOf(peek()), "boolean") || isKw(Kw::Natural))) {
            while (is(TokenType::Word) && !equalsLower(textOf(peek()), "mode")) ++i_;
            if (!atEnd()) ++i_;
            continue;
          }
          term.Comparison = true;
          term.Operator = true;
          if (atEnd()) return endOk();
          if (!eat(TokenType::LParen)) return false;  // "in Colorado" is prose
          if (!parenBody(depth + 1, term)) return false;
          continue;
        }
        case Kw::Between:
          ++i_;
          term.Comparison = true;
          term.Operator = true;
          if (!operand(depth, term)) return atEnd();
          if (!eat(Kw::And)) return atEnd();
          if (!operand(depth, term)) return atEnd();
          continue;
        case Kw::Div:
        case Kw::Mod:
          ++i_;
          term.Operator = true;
          if (atEnd()) return endOk();
          if (!operand(depth, term)) return false;
          continue;
        case Kw::Collate:
          ++i_;
          if (!(eat(TokenType::Word) || eat(TokenType::String) || eat(TokenType::QuotedIdent))) return atEnd();
          continue;
        default:
          return finish(term, afterLogic, depth);
      }
    }
  }

  bool finish(const Term& term, bool afterLogic, int depth) {
    termDone(term, afterLogic, i_ > 0 ? i_ - 1 : 0, depth);
    return true;
  }

  // After "(": a sub-query or an expression list, then ")" (or the end: the
  // application's own text may close it).
  bool parenBody(int depth, Term& outer) {
    if (depth > kMaxDepth) return false;
    if (atEnd()) return true;
    if (isKw(Kw::Select) || isKw(Kw::With)) {
      const size_t at = i_;
      SelectInfo info;
      if (!select(depth + 1, info)) return false;
      if (info.StrongItem || info.Where || info.Schema || (info.From && info.Clause)) {
        outer.Subquery = true;
        signal(kSubquery, at);
      }
      // set operations inside the parentheses
      while (isKw(Kw::Union) || isKw(Kw::Except) || isKw(Kw::Intersect)) {
        const size_t u = i_;
        ++i_;
        eat(Kw::All) || eat(Kw::Distinct);
        while (eat(TokenType::LParen)) {
        }
        if (!isKw(Kw::Select)) return atEnd();
        SelectInfo second;
        if (!select(depth + 1, second)) return false;
        signal(kUnion, u);
      }
      if (atEnd()) return true;
      return eat(TokenType::RParen);
    }
    for (;;) {
      Term term;
      if (!expr(depth + 1, term)) return false;
      if (term.Call) outer.Call = true;
      if (term.Subquery) outer.Subquery = true;
      if (term.Inner || (term.Comparison && term.ConstOnly)) outer.Inner = true;
      if (atEnd()) {
        if (term.Comparison) outer.Comparison = true;
        outer.ConstOnly = outer.ConstOnly && term.ConstOnly;
        return true;
      }
      if (eat(TokenType::Comma)) continue;
      // a set operation closing a parenthesised union: (1) union (select ...)
      if (eat(TokenType::RParen)) {
        if (term.Comparison) outer.Comparison = true;
        outer.ConstOnly = outer.ConstOnly && term.ConstOnly;
        return true;
      }
      return false;
    }
  }

  bool dangerousCall(std::string_view name, size_t args, size_t at) {
    for (const FunctionInfo& f : kFunctions) {
      if (equalsLower(name, f.Name)) {
        if (args >= f.MinArgs) signal(f.Does, at);
        return true;
      }
    }
    return false;
  }

  // operand := unary* primary
  bool operand(int depth, Term& term) {
    if (depth > kMaxDepth) return false;
    bool negatedOrUnary = false;
    while (!atEnd()) {
      const Token& t = peek();
      if (t.Type == TokenType::Operator &&
          (t.Operator == Op::Minus || t.Operator == Op::Plus || t.Operator == Op::Bang || t.Operator == Op::Tilde)) {
        ++i_;
        negatedOrUnary = true;
        continue;
      }
      if (t.Type == TokenType::Word && (t.Keyword == Kw::Not || t.Keyword == Kw::Binary) && !is(TokenType::LParen, 1)) {
        ++i_;
        negatedOrUnary = true;
        continue;
      }
      break;
    }
    if (atEnd()) return true;
    const Token& t = peek();
    const size_t at = i_;
    term.OperandStart = at;
    // !"a", -(true), NOT 0: a constant made a truth value
    const bool negated = negatedOrUnary && at > 0 &&
                         ((src_.At(at - 1).Type == TokenType::Operator && src_.At(at - 1).Operator == Op::Bang) ||
                          src_.At(at - 1).Keyword == Kw::Not);
    const bool ok = primary(depth, term, t, at);
    if (ok && negated && term.ConstOnly && i_ > at) term.Truthy = true;
    return ok;
  }

  bool primary(int depth, Term& term, const Token& t, size_t at) {
    switch (t.Type) {
      case TokenType::Number:
        ++i_;
        operandDone(term, true, true);
        return true;
      case TokenType::String: {
        ++i_;
        // 'a' 'b' is one string
        while (is(TokenType::String)) ++i_;
        operandDone(term, true, false);
        term.Numeric = i_ == at + 1 && numericString(t);
        return true;
      }
      case TokenType::Variable:
        ++i_;
        if (textOf(t).substr(0, 2) == "@@") {
          term.Call = true;
          signal(kSystemVariable, at);
        }
        operandDone(term, false, false);
        return true;
      case TokenType::QuotedIdent:
        ++i_;
        return name(depth, term, at);
      case TokenType::LParen: {
        ++i_;
        Term inner;
        if (!parenBody(depth + 1, inner)) return false;
        // "(maybe)" is prose; ( 'a' ), ( @a ), (1 OR 2) are expressions.
        const bool loneName =
            i_ == at + 3 && (src_.At(at + 1).Type == TokenType::Word || src_.At(at + 1).Type == TokenType::QuotedIdent);
        if (!loneName) structured_ = true;
        if (inner.Inner || (inner.Comparison && inner.ConstOnly)) term.Inner = true;
        term.Call = term.Call || inner.Call;
        term.Subquery = term.Subquery || inner.Subquery;
        if (inner.Comparison) term.Comparison = true;
        operandDone(term, inner.ConstOnly && !inner.Subquery && !inner.Call, false);
        return true;
      }
      case TokenType::Word:
        break;
      default:
        return false;
    }
    switch (t.Keyword) {
      case Kw::True:
      case Kw::False:
        ++i_;
        operandDone(term, true, true);
        return true;
      case Kw::Null:
      case Kw::Unknown:
        ++i_;
        operandDone(term, true, false);
        return true;
      case Kw::Case:
        return caseExpr(depth, term);
      case Kw::Exists:
        ++i_;
        if (!eat(TokenType::LParen)) return atEnd();
        if (!parenBody(depth + 1, term)) return false;
        operandDone(term, false, false);
        return true;
      case Kw::CurrentUser:
        ++i_;
        term.Call = true;
        operandDone(term, false, false);
        return true;
      case Kw::Interval:
        ++i_;
        if (!operand(depth + 1, term)) return false;
        if (is(TokenType::Word) && peek().Keyword == Kw::None) ++i_;  // the unit
        return true;
      default:
        break;
    }
    if (is(TokenType::LParen, 1) && (!isReserved(t.Keyword) || callableKeyword(t.Keyword))) {
      return call(depth, term, at, textOf(t));
    }
    if (isReserved(t.Keyword)) return false;
    ++i_;
    // Functions called without parentheses: SYSTEM_USER, SESSION_USER.
    if (t.Keyword == Kw::None && !is(TokenType::Dot) &&
        (equalsLower(textOf(t), "system_user") || equalsLower(textOf(t), "session_user"))) {
      term.Call = true;
      operandDone(term, false, false);
      return true;
    }
    // A typed literal: DATE '2020-01-01', TIMESTAMP '...'.
    if (is(TokenType::String) &&
        (equalsLower(textOf(t), "date") || equalsLower(textOf(t), "timestamp") || t.Keyword == Kw::Time)) {
      ++i_;
      operandDone(term, true, false);
      return true;
    }
    return name(depth, term, at);
  }

  // A (dotted) name after its first part; a dotted name may be a call.
  bool name(int depth, Term& term, size_t at) {
    size_t last = at;
    while (is(TokenType::Dot) && !(peek().Flags & sql::kSpaceBefore)) {
      ++i_;
      if (is(TokenType::Word) || is(TokenType::QuotedIdent)) {
        last = i_;
        ++i_;
      } else if (isOp(Op::Star)) {
        ++i_;
        break;
      } else if (is(TokenType::Dot)) {
        continue;  // master..sysobjects
      } else {
        operandDone(term, false, false);
        return atEnd();
      }
    }
    if (last != at && oneOf(textOf(src_.At(at)), kSchemaNames)) signal(kSchemaAccess, at);
    if (last != at && is(TokenType::LParen)) {
      // a qualified call: dbms_pipe.receive_message(...)
      const std::string_view full =
          text_.substr(src_.At(at).Pos, src_.At(last).Pos + src_.At(last).Len - src_.At(at).Pos);
      return call(depth, term, at, full, last);
    }
    operandDone(term, false, false);
    return true;
  }

  // name ( args )
  bool call(int depth, Term& term, size_t at, std::string_view fname, size_t nameEnd = SIZE_MAX) {
    i_ = (nameEnd == SIZE_MAX ? at : nameEnd) + 2;  // past the name and "("
    const size_t argsStart = i_;
    size_t args = 0;
    Term inner;
    if (!argList(depth + 1, inner, args)) return false;
    term.Call = true;
    heavyCall(fname, argsStart, at);
    if (inner.Subquery) term.Subquery = true;
    if (inner.Inner) term.Inner = true;
    // exp(~(select ...)): an overflow error that carries the sub-query's value
    if (equalsLower(fname, "exp") && inner.Subquery) signal(kErrorFunction, at);
    if (!dangerousCall(fname, args, at) && (equalsLower(fname, "if") || equalsLower(fname, "iif")) && args >= 2)
      signal(kConditional, at);
    operandDone(term, false, false);
    return true;
  }

  // repeat('x', 500000000), generate_series(1, 5000000): work that takes
  // seconds, the time-based test of engines without a sleep.
  void heavyCall(std::string_view fname, size_t argsStart, size_t at) {
    if (!oneOf(fname, kHeavyFunctions)) return;
    for (size_t k = argsStart; k < i_ && k < src_.Count(); ++k)
      if (src_.At(k).Type == TokenType::Number && hugeNumber(textOf(src_.At(k)))) signal(kTimeFunction, at);
  }

  // Arguments up to ")" (or the end).
  bool argList(int depth, Term& inner, size_t& args) {
    if (depth > kMaxDepth) return false;
    if (atEnd()) return true;
    if (eat(TokenType::RParen)) return true;
    if (isOp(Op::Star) && is(TokenType::RParen, 1)) {
      i_ += 2;
      args = 1;
      return true;
    }
    if (isKw(Kw::Select)) {
      SelectInfo info;
      const size_t at = i_;
      if (!select(depth + 1, info)) return false;
      inner.Subquery = true;
      signal(kSubquery, at);
      args = 1;
      return atEnd() || eat(TokenType::RParen);
    }
    eat(Kw::Distinct) || eat(Kw::All);
    for (;;) {
      Term term;
      if (!expr(depth + 1, term)) return false;
      ++args;
      inner.Subquery = inner.Subquery || term.Subquery;
      inner.Call = inner.Call || term.Call;
      if (term.Inner || (term.Comparison && term.ConstOnly)) inner.Inner = true;
      // The keyword forms: CAST(x AS type), CONVERT(x USING cs),
      // SUBSTRING(x FROM 1 FOR 2), POSITION(a IN b) is taken by the operator
      // loop, GROUP_CONCAT(x SEPARATOR ',' / ORDER BY x).
      for (;;) {
        if (eat(Kw::As)) {
          if (!(eat(TokenType::Word) || eat(TokenType::QuotedIdent))) return atEnd();
          if (eat(TokenType::LParen)) {
            while (eat(TokenType::Number) || eat(TokenType::Comma)) {
            }
            if (!eat(TokenType::RParen)) return atEnd();
          }
          continue;
        }
        if (eat(Kw::Using)) {
          if (!eat(TokenType::Word)) return atEnd();
          continue;
        }
        if (eat(Kw::From) || eat(Kw::For) || eat(Kw::Separator)) {
          Term more;
          if (!expr(depth + 1, more)) return false;
          continue;
        }
        if (isKw(Kw::Order) && isKw(Kw::By, 1)) {
          i_ += 2;
          Term more;
          if (!expr(depth + 1, more)) return false;
          eat(Kw::Asc) || eat(Kw::Desc);
          continue;
        }
        break;
      }
      if (atEnd()) return true;
      if (eat(TokenType::Comma)) continue;
      return eat(TokenType::RParen);
    }
  }

  // CASE [x] WHEN a THEN b ... [ELSE c] END
  bool caseExpr(int depth, Term& term) {
    const size_t at = i_;
    ++i_;
    if (!isKw(Kw::When)) {
      Term subject;
      if (!expr(depth + 1, subject)) return false;
    }
    bool any = false;
    while (eat(Kw::When)) {
      Term cond, value;
      if (!expr(depth + 1, cond)) return false;
      if (!eat(Kw::Then)) return atEnd();
      if (!expr(depth + 1, value)) return false;
      if (cond.Subquery || value.Subquery) term.Subquery = true;
      any = true;
    }
    if (!any) return atEnd();
    if (eat(Kw::Else)) {
      Term value;
      if (!expr(depth + 1, value)) return false;
      if (value.Subquery) term.Subquery = true;
    }
    if (!eat(Kw::End)) return atEnd();
    signal(kConditional, at);
    term.Call = true;
    operandDone(term, false, false);
    return true;
  }

  // An alias after a select item or a table: AS x, or a bare name.
  void alias() {
    if (eat(Kw::As)) {
      eat(TokenType::Word) || eat(TokenType::QuotedIdent) || eat(TokenType::String);
      return;
    }
    const Token& t = peek();
    if ((t.Type == TokenType::Word && t.Keyword == Kw::None) || t.Type == TokenType::QuotedIdent ||
        t.Type == TokenType::String)
      ++i_;
  }

  // SELECT ... [FROM ...] [WHERE ...] [GROUP BY ...] [HAVING ...] [ORDER BY ...] [LIMIT ...]
  bool select(int depth, SelectInfo& info) {
    ++selects_;
    const bool ok = selectBody(depth, info);
    --selects_;
    return ok;
  }

  bool selectBody(int depth, SelectInfo& info) {
    if (depth > kMaxDepth) return false;
    if (eat(Kw::With)) return false;  // common table expressions: not judged
    ++i_;                             // SELECT
    for (;;) {
      if (eat(Kw::Distinct) || eat(Kw::All) || eat(Kw::Distinctrow)) continue;
      if (eat(Kw::Top)) {
        Term n;
        if (!operand(depth + 1, n)) return false;
        info.Clause = true;
        continue;
      }
      break;
    }
    if (atEnd()) return true;
    // the select list
    for (;;) {
      if (isOp(Op::Star)) {
        ++i_;
        info.StrongItem = true;
      } else {
        Term item;
        const size_t before = i_;
        if (!expr(depth + 1, item)) return false;
        if (i_ == before) return atEnd();
        const bool loneName =
            item.Operands == 1 && !item.ConstOnly && !item.Call && !item.Subquery && !item.Operator && !item.Comparison;
        if (!loneName) info.StrongItem = true;
        const Token& first = src_.At(before);
        if (i_ == before + 1 && (first.Type == TokenType::Number || first.Keyword == Kw::Null)) info.Numbered = true;
        if (item.Call) info.Numbered = true;
        if (item.Subquery) info.Schema = info.Schema || false;
        alias();
      }
      if (atEnd()) return true;
      if (!eat(TokenType::Comma)) break;
    }
    if (eat(Kw::Into)) {
      if (!into(depth)) return false;
    }
    if (eat(Kw::From)) {
      info.From = true;
      if (!tableRefs(depth, info)) return false;
    }
    return clauses(depth, info);
  }

  bool into(int depth) {
    (void)depth;
    const size_t at = i_ - 1;
    const Token& t = peek();
    if (t.Type == TokenType::Word && (t.Keyword == Kw::Outfile || t.Keyword == Kw::Dumpfile)) {
      ++i_;
      if (is(TokenType::String) || atEnd()) {
        signal(kFileAccess, at);
        if (!atEnd()) ++i_;
        return true;
      }
      return false;
    }
    if (t.Type == TokenType::Variable) {
      while (eat(TokenType::Variable) || eat(TokenType::Comma)) {
      }
      return true;
    }
    return atEnd();
  }

  bool tableRefs(int depth, SelectInfo& info) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      if (atEnd()) return true;
      const Token& t = peek();
      const size_t at = i_;
      if (t.Type == TokenType::LParen) {
        ++i_;
        Term inner;
        if (!parenBody(depth + 1, inner)) return false;
      } else if ((t.Type == TokenType::Word && (t.Keyword == Kw::None || t.Keyword == Kw::Dual ||
                                                t.Keyword == Kw::User || t.Keyword == Kw::Tables)) ||
                 t.Type == TokenType::QuotedIdent) {
        ++i_;
        bool schema = oneOf(textOf(t), kSchemaNames);
        while (is(TokenType::Dot)) {
          ++i_;
          if (is(TokenType::Dot)) continue;
          if (!(eat(TokenType::Word) || eat(TokenType::QuotedIdent))) return atEnd();
          if (oneOf(textOf(src_.At(i_ - 1)), kSchemaNames)) schema = true;
        }
        if (is(TokenType::LParen)) {
          // a table function: generate_series(1, 2)
          ++i_;
          const size_t argsStart = i_;
          size_t args = 0;
          Term inner;
          if (!argList(depth + 1, inner, args)) return false;
          heavyCall(textOf(t), argsStart, at);
        }
        if (schema) {
          info.Schema = true;
          signal(kSchemaAccess, at);
        }
      } else {
        return false;
      }
      alias();
      if (atEnd()) return true;
      if (eat(TokenType::Comma)) continue;
      // joins
      bool join = false;
      while (eat(Kw::Inner) || eat(Kw::Cross) || eat(Kw::Natural) || eat(Kw::Full) || eat(Kw::Outer) || eat(Kw::Left) ||
             eat(Kw::Right))
        join = true;
      if (eat(Kw::Join)) {
        if (!tableRefsOne(depth, info)) return false;
        if (eat(Kw::On)) {
          Term cond;
          if (!expr(depth + 1, cond)) return false;
        } else if (eat(Kw::Using)) {
          if (!eat(TokenType::LParen)) return atEnd();
          Term cols;
          if (!parenBody(depth + 1, cols)) return false;
        }
        if (atEnd()) return true;
        if (eat(TokenType::Comma)) continue;
        return true;
      }
      if (join) return atEnd();
      return true;
    }
  }

  bool tableRefsOne(int depth, SelectInfo& info) { return tableRefs(depth + 1, info); }

  // The clauses that may follow a select's FROM, or a fragment in a WHERE.
  bool clauses(int depth, SelectInfo& info) {
    for (;;) {
      if (atEnd()) return true;
      const size_t at = i_;
      if (eat(Kw::Where)) {
        // A WHERE the value writes is judged as the right side of an AND.
        Term cond;
        if (!expr(depth + 1, cond, /*afterLogic=*/true)) return false;
        info.Where = true;
        if (cond.Comparison) info.StrongItem = info.StrongItem || cond.ConstOnly;
        continue;
      }
      if ((isKw(Kw::Group) || isKw(Kw::Order)) && isKw(Kw::By, 1)) {
        info.Clause = true;
        const bool order = isKw(Kw::Order);
        i_ += 2;
        // ORDER BY 5: counting the columns, which a sort field never names by number.
        bool byNumber = false;
        for (;;) {
          Term key;
          const size_t keyStart = i_;
          if (!expr(depth + 1, key)) return false;
          if ((i_ == keyStart + 1 && src_.At(keyStart).Type == TokenType::Number) || key.Call) byNumber = true;
          eat(Kw::Asc) || eat(Kw::Desc);
          if (!eat(TokenType::Comma)) break;
        }
        if (eat(Kw::With)) {
          if (!is(TokenType::Word)) return atEnd();
          ++i_;  // WITH ROLLUP
        }
        if (order && (byNumber || (atEnd() && eatenTail()))) signal(kOrderBy, at);
        continue;
      }
      if (eat(Kw::Having)) {
        info.Clause = true;
        Term cond;
        if (!expr(depth + 1, cond)) return false;
        // HAVING 1=1, HAVING 1, HAVING min(0) (the duplicate-key error of
        // GROUP BY rand()).
        if (cond.Comparison || (cond.ConstOnly && cond.Truthy) || cond.Call) signal(kHaving, at);
        continue;
      }
      if (eat(Kw::Limit)) {
        info.Clause = true;
        Term n;
        if (!expr(depth + 1, n)) return false;
        if (eat(TokenType::Comma) || eat(Kw::Offset)) {
          if (!expr(depth + 1, n)) return false;
        }
        continue;
      }
      if (eat(Kw::Offset)) {
        Term n;
        if (!expr(depth + 1, n)) return false;
        eat(Kw::Rows);
        continue;
      }
      if (isKw(Kw::Fetch)) {
        // FETCH FIRST n ROWS ONLY
        ++i_;
        while (eat(Kw::First) || eat(Kw::Next) || eat(TokenType::Number) || eat(Kw::Rows) || eat(Kw::Only)) {
        }
        continue;
      }
      if (eat(Kw::Into)) {
        if (!into(depth)) return false;
        continue;
      }
      if (eat(Kw::Procedure)) {
        if (!(isKw(Kw::Analyse) || isKw(Kw::Analyze))) return atEnd();
        signal(kErrorFunction, at);
        ++i_;
        if (eat(TokenType::LParen)) {
          size_t args = 0;
          Term inner;
          if (!argList(depth + 1, inner, args)) return false;
        }
        continue;
      }
      if (isKw(Kw::For) && (isKw(Kw::Update, 1) || isKw(Kw::Share, 1))) {
        i_ += 2;
        continue;
      }
      if (isKw(Kw::Lock) && isKw(Kw::In, 1)) {
        while (eat(Kw::Lock) || eat(Kw::In) || eat(Kw::Share) ||
               (is(TokenType::Word) && equalsLower(textOf(peek()), "mode") && (++i_, true))) {
        }
        continue;
      }
      return true;
    }
  }

  // What may follow a whole expression at the top: a ")" closing the
  // application's parenthesis, set operations, clauses, statements.
  bool tail(int depth) {
    int closes = 0;
    SelectInfo top;
    for (;;) {
      if (atEnd()) return true;
      const Token& t = peek();
      const size_t at = i_;
      if (t.Type == TokenType::RParen) {
        if (++closes > 8) return false;
        ++i_;
        Term term;
        term.Operands = 1;
        term.ConstOnly = false;
        if (!continueExpr(depth, term, false)) return false;
        continue;
      }
      if (t.Type == TokenType::Comma) {
        // a list the value is part of: IN (1, 2) or VALUES (...)
        ++i_;
        Term term;
        if (!expr(depth, term)) return false;
        continue;
      }
      if (t.Type == TokenType::Semicolon) {
        ++i_;
        while (eat(TokenType::Semicolon)) {
        }
        if (atEnd()) return true;
        return statement(depth, at);
      }
      if (t.Type != TokenType::Word) return false;
      switch (t.Keyword) {
        case Kw::Union:
        case Kw::Except:
        case Kw::Intersect:
        case Kw::Minus: {
          ++i_;
          const bool all = eat(Kw::All) || eat(Kw::Distinct);
          int parens = 0;
          while (eat(TokenType::LParen)) ++parens;
          if (!isKw(Kw::Select)) return false;
          SelectInfo info;
          const size_t selectAt = i_;
          const bool ok = select(depth + 1, info);
          // 1 union select: the fragment a tool starts with, after an operand
          const bool bareSelect = ok && i_ == selectAt + 1 && atEnd() && ctx_ != Context::Continuation;
          if (resyncing_ ? (all || info.Numbered)
                         : (all || info.StrongItem || info.From || bareSelect || (ok && atEnd() && eatenTail())))
            signal(kUnion, at);
          if (!ok) return false;
          while (parens-- > 0 && eat(TokenType::RParen)) {
          }
          continue;
        }
        case Kw::As:
          // ... ) AS x WHERE ...: the value closes a derived table and names it
          ++i_;
          if (!(eat(TokenType::Word) || eat(TokenType::QuotedIdent))) return atEnd();
          continue;
        case Kw::Order:
        case Kw::Group:
        case Kw::Having:
        case Kw::Limit:
        case Kw::Offset:
        case Kw::Into:
        case Kw::Procedure:
        case Kw::Fetch:
        case Kw::For:
        case Kw::Lock:
        case Kw::Where: {
          const size_t before = i_;
          if (!clauses(depth + 1, top)) return false;
          if (i_ == before) return false;
          continue;
        }
        default:
          // MS SQL runs a statement that follows without a ";".
          if (statementStart(t.Keyword)) return statement(depth, at, /*afterSemicolon=*/false);
          return false;
      }
    }
  }

  bool matchesAll(const Token& t) const {
    std::string_view body = textOf(t).substr(1);
    if (!(t.Flags & sql::kUnterminated) && !body.empty()) body.remove_suffix(1);
    if (body.empty()) return false;
    for (char c : body)
      if (c != '%') return false;
    return true;
  }

  bool numericString(const Token& t) const {
    // '1', '5.0', '1=1': MySQL reads a string as the number it starts with,
    // true when that is not zero.
    std::string_view body = textOf(t);
    if (body.empty() || (body.front() != '\'' && body.front() != '"')) return false;
    body.remove_prefix(1);
    if (!(t.Flags & sql::kUnterminated)) {
      if (body.empty()) return false;
      body.remove_suffix(1);
    }
    for (char c : body) {
      if (c >= '1' && c <= '9') return true;
      if (c != '0' && c != '.') return false;
    }
    return false;
  }

  // name.name or name..name, written together: "execute it. have" is prose.
  bool adjacentDot(size_t ahead) const {
    const Token& dot = peek(ahead);
    if (dot.Type != TokenType::Dot || (dot.Flags & sql::kSpaceBefore)) return false;
    size_t k = ahead + 1;
    if (peek(k).Type == TokenType::Dot) ++k;
    const Token& after = peek(k);
    return (after.Type == TokenType::Word || after.Type == TokenType::QuotedIdent) &&
           !(after.Flags & sql::kSpaceBefore);
  }

  static bool statementStart(Kw k) {
    switch (k) {
      case Kw::Select:
      case Kw::Insert:
      case Kw::Update:
      case Kw::Delete:
      case Kw::Drop:
      case Kw::Create:
      case Kw::Alter:
      case Kw::Truncate:
      case Kw::Exec:
      case Kw::Execute:
      case Kw::Declare:
      case Kw::Set:
      case Kw::Waitfor:
      case Kw::Shutdown:
      case Kw::Grant:
      case Kw::Revoke:
      case Kw::If:
      case Kw::Do:
      case Kw::Call:
      case Kw::Copy:
      case Kw::Load:
      case Kw::Show:
      case Kw::Use:
      case Kw::Pragma:
      case Kw::Attach:
      case Kw::Begin:
      case Kw::Commit:
      case Kw::Rollback:
      case Kw::Rename:
      case Kw::Replace:
      case Kw::Handler:
      case Kw::Prepare:
      case Kw::Deallocate:
      case Kw::Kill:
      case Kw::Backup:
      case Kw::Restore:
      case Kw::Dbcc:
      case Kw::Bulk:
        return true;
      default:
        return false;
    }
  }

  // A statement after ";" (or, as MS SQL runs it, after a whole expression).
  // Stacked only when its first words are those of a real statement.
  bool statement(int depth, size_t at, bool afterSemicolon = true) {
    if (depth > kMaxDepth) return false;
    if (atEnd()) return true;
    const Token& t = peek();
    if (t.Type == TokenType::LParen && isKw(Kw::Select, 1)) {
      // ;(select ...): a statement in parentheses
      ++i_;
      Term term;
      const uint32_t before = found_;
      const bool ok = parenBody(depth + 1, term);
      if (found_ != before && afterSemicolon) signal(kStacked, at);
      return ok && tail(depth + 1);
    }
    if (t.Type != TokenType::Word) return false;
    const Kw k = t.Keyword;
    if (!statementStart(k) && is(TokenType::LParen, 1) && (!isReserved(k) || callableKeyword(k))) {
      // ;iif(1=1,1,1/0): a call that tests a condition, as a statement
      Term e;
      const uint32_t before = found_;
      const bool ok = expr(depth + 1, e);
      if (afterSemicolon && (e.Inner || found_ != before)) signal(kStacked, at);
      return ok;
    }
    const Token& next = peek(1);
    const bool nextName = next.Type == TokenType::Word || next.Type == TokenType::QuotedIdent;
    const auto nextIs = [&](std::string_view w) {
      return next.Type == TokenType::Word && equalsLower(textOf(next), w);
    };
    bool stacked = false;
    switch (k) {
      case Kw::Select: {
        // Without ";" a SELECT after a quote is as often prose quoting SQL;
        // only what it calls or reads decides then.
        SelectInfo info;
        const bool ok = select(depth + 1, info);
        if (afterSemicolon && (info.StrongItem || info.From)) signal(kStacked, at);
        return ok;
      }
      case Kw::Insert:
        stacked = isKw(Kw::Into, 1);
        break;
      case Kw::Update:
        stacked = nextName && (isKw(Kw::Set, 2) || peek(2).Type == TokenType::Dot);
        break;
      case Kw::Delete: {
        // DELETE [LOW_PRIORITY] [QUICK] [IGNORE] FROM
        size_t k2 = 1;
        while (k2 < 4 && peek(k2).Type == TokenType::Word && peek(k2).Keyword == Kw::None) ++k2;
        stacked = isKw(Kw::From, k2);
        break;
      }
      case Kw::Truncate:
        stacked = isKw(Kw::Table, 1);
        break;
      case Kw::Drop:
      case Kw::Create:
      case Kw::Alter:
        stacked = isKw(Kw::Table, 1) || isKw(Kw::Database, 1) || isKw(Kw::User, 1) || isKw(Kw::Procedure, 1) ||
                  nextIs("schema") || nextIs("function") || nextIs("view") || nextIs("index") || nextIs("trigger") ||
                  nextIs("login") || nextIs("role") || nextIs("temporary") || nextIs("or") || nextIs("proc");
        break;
      case Kw::Exec:
      case Kw::Execute:
        // A procedure by its system name or its qualified name, or a string
        // the statement builds: exec xp_cmdshell, exec master..xp_dirtree,
        // exec(@s), exec @s. "execute the plan" is prose.
        stacked = next.Type == TokenType::Variable || next.Type == TokenType::LParen ||
                  (nextName &&
                   (adjacentDot(2) || startsWithLower(textOf(next), "xp_") || startsWithLower(textOf(next), "sp_")));
        if (stacked && nextName) {
          // exec master..xp_cmdshell 'dir'
          for (size_t k2 = 1; k2 < 6 && src_.Has(i_ + k2); ++k2) {
            const Token& w = peek(k2);
            if (w.Type == TokenType::Word && dangerousCall(textOf(w), 1, i_ + k2)) break;
          }
        }
        break;
      case Kw::Declare:
        stacked = next.Type == TokenType::Variable;
        break;
      case Kw::Set:
        stacked = next.Type == TokenType::Variable;
        break;
      case Kw::Waitfor:
        if ((isKw(Kw::Delay, 1) || isKw(Kw::Time, 1)) &&
            (peek(2).Type == TokenType::String || peek(2).Type == TokenType::Variable || !src_.Has(i_ + 2))) {
          signal(kTimeFunction, at);
          stacked = afterSemicolon;
          i_ += 3;
          if (stacked) signal(kStacked, at);
          return atEnd() || tail(depth + 1);
        }
        return false;
      case Kw::Shutdown:
        stacked = !src_.Has(i_ + 1) || isKw(Kw::With, 1) || next.Type == TokenType::Semicolon;
        break;
      case Kw::Grant:
      case Kw::Revoke:
        // GRANT ALL PRIVILEGES ON *.* TO ...: an ON within the first words
        stacked = false;
        for (size_t k2 = 1; k2 < 6 && !stacked; ++k2) stacked = isKw(Kw::On, k2);
        break;
      case Kw::If: {
        // IF (cond) statement: MS SQL's conditional time delay
        ++i_;
        Term cond;
        if (!expr(depth + 1, cond)) return false;
        if (atEnd()) return true;
        const size_t inner = i_;
        if (!is(TokenType::Word) || !statementStart(peek().Keyword)) return false;
        const bool ok = statement(depth + 1, inner, afterSemicolon);
        if (found_ & ((1u << kTimeFunction) | (1u << kStacked))) signal(kConditional, at);
        return ok;
      }
      case Kw::Do: {
        ++i_;
        Term e;
        const uint32_t before = found_;
        const bool ok = expr(depth + 1, e);
        if (found_ != before && afterSemicolon) signal(kStacked, at);
        return ok;
      }
      case Kw::Call:
        stacked = nextName && peek(2).Type == TokenType::LParen;
        break;
      case Kw::Copy:
        stacked = nextName && (isKw(Kw::From, 2) || isKw(Kw::To, 2));
        break;
      case Kw::Load:
        stacked = isKw(Kw::Data, 1) || nextIs("xml");
        if (stacked) signal(kFileAccess, at);
        break;
      case Kw::Show:
        stacked = isKw(Kw::Tables, 1) || nextIs("databases") || nextIs("grants") || nextIs("variables") ||
                  nextIs("columns") || nextIs("processlist") || nextIs("schemas");
        break;
      case Kw::Use:
        // ; USE master; EXEC ...: switches the database for what follows
        if (nextName && peek(2).Type == TokenType::Semicolon && src_.Has(i_ + 3)) {
          i_ += 3;
          return statement(depth + 1, i_, afterSemicolon);
        }
        return false;
      case Kw::Pragma:
        // PRAGMA table_info(users), PRAGMA key = 'x'
        stacked = nextName && (peek(2).Type == TokenType::LParen ||
                               (peek(2).Type == TokenType::Operator && peek(2).Operator == Op::Eq));
        break;
      case Kw::Attach:
        stacked = isKw(Kw::Database, 1) || next.Type == TokenType::String;
        break;
      case Kw::Rename:
        stacked = isKw(Kw::Table, 1) || isKw(Kw::User, 1);
        break;
      case Kw::Handler:
        stacked = nextName && (equalsLower(textOf(peek(2)), "open") || equalsLower(textOf(peek(2)), "read"));
        break;
      case Kw::Prepare:
        stacked = nextName && isKw(Kw::From, 2);
        break;
      case Kw::Deallocate:
        stacked = isKw(Kw::Prepare, 1);
        break;
      case Kw::Kill:
        stacked = next.Type == TokenType::Number;
        break;
      case Kw::Backup:
      case Kw::Restore:
        stacked = isKw(Kw::Database, 1) || nextIs("log");
        break;
      case Kw::Dbcc:
        stacked = nextName;
        break;
      case Kw::Bulk:
        stacked = isKw(Kw::Insert, 1);
        break;
      case Kw::Begin:
        if (!(nextIs("tran") || nextIs("transaction") || nextIs("work"))) {
          // BEGIN dbms_lock.sleep(5); END: a PL/SQL block, stacked when
          // what it calls does what injections do; BEGIN DECLARE ...: a
          // block of statements.
          ++i_;
          if (nextIs("try")) ++i_;
          if (is(TokenType::Word) && statementStart(peek().Keyword)) return statement(depth + 1, at, afterSemicolon);
          Term e;
          const uint32_t before = found_;
          const bool ok = expr(depth + 1, e);
          if (found_ != before && afterSemicolon) signal(kStacked, at);
          return ok;
        }
        [[fallthrough]];
      case Kw::Commit:
      case Kw::Rollback:
        stacked = nextIs("tran") || nextIs("transaction") || nextIs("work");
        break;
      case Kw::Replace:
        stacked = isKw(Kw::Into, 1);
        break;
      default:
        return false;
    }
    // MS SQL runs a statement that follows an expression without ";": only
    // the statements an injection writes that way count there (exec,
    // declare, shutdown); "Cary Grant ..." or "EPI Execute ..." are names.
    // Right after a quote that opens the value (' insert into ..., 'create
    // user ...) any statement counts: no text starts so.
    // ('insert into' is a phrase: the quote closes on the words.)
    const bool bareBreakout = ctx_ == Context::Quoted && at == 1 && src_.At(0).Len == 1 &&
                              peek(1).Type != TokenType::String && peek(2).Type != TokenType::String;
    if (stacked && !afterSemicolon && !bareBreakout)
      stacked = k == Kw::Exec || k == Kw::Execute || k == Kw::Declare || k == Kw::Shutdown;
    if (stacked) signal(kStacked, at);
    return stacked;
  }

  TokenSource& src_;
  bool firstTerm_ = true;
  bool resyncing_ = false;
  size_t truthAt_ = 0;     // 1 + where a bare OR TRUE stands, judged at the end
  size_t callTestAt_ = 0;  // 1 + where a breakout's AND x = call( starts
  bool prefixDecides_ = false;
  bool tautologyDecides_ = false;
  int selects_ = 0;  // SELECTs being read
  std::string_view text_;
  Context ctx_;
  size_t i_ = 0;
  bool valid_ = false;
  bool structured_ = false;  // parentheses or a comparison seen
  uint32_t found_ = 0;
  std::array<size_t, kRuleCount> where_{};
};

// A value that a quote can end: ' or " (outside a string the value opens
// itself, bare).
std::optional<Finding> judgeQuoted(std::string_view value, char quote, bool backslash) {
  TokenSource source(value, sql::LexerOptions{backslash}, quote);
  // No breakout: the value stays inside the application's string.
  if (!source.Has(0) || (source.At(0).Flags & sql::kUnterminated)) return std::nullopt;
  Judge judge(source, value, Context::Quoted);
  judge.RunQuoted();
  return judge.Verdict();
}

std::optional<Finding> judgeBare(std::string_view value) {
  TokenSource source(value, sql::LexerOptions{}, 0);
  if (!source.Has(0)) return std::nullopt;
  Judge judge(source, value, Context::Bare);
  judge.RunBare();
  return judge.Verdict();
}

// Cheap pass: a value of letters, digits and spaces alone forms a fragment
// only through keywords (1 or true, 1 union select 1), so it needs one of
// the words that start one.
// The words that let letters, digits and spaces alone form a fragment:
// 1 or true, 1 union select 1, 1 order by 2, 1 waitfor delay.
bool startsFragment(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {"or",    "and",    "xor",     "union", "order",
                                                              "group", "having", "waitfor", "into",  "procedure",
                                                              "like",  "rlike",  "regexp",  "limit"};
  if (w.size() < 2 || w.size() > 9) return false;
  const char first = static_cast<char>(w[0] | 0x20);
  for (std::string_view k : kWords)
    if (k[0] == first && equalsLower(w, k)) return true;
  return false;
}

// Letters only: "1e0union" holds the word union.
bool isAsciiWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool mayHoldSql(std::string_view value, bool plain) {
  if (!plain) return true;
  // Only words: a fragment needs OR/AND/XOR/UNION/... with a literal; look
  // for the words themselves.
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && !isAsciiWordByte(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && isAsciiWordByte(value[i])) ++i;
    if (startsFragment(value.substr(start, i - start))) return true;
  }
  return false;
}

// Quotes and ASCII forms that reach the database as ASCII where an
// application or driver converts Unicode text to a single-byte code page
// with best-fit mapping (MS SQL Server's nvarchar to varchar, .NET and
// Windows' best-fit tables), or folds compatibility forms (NFKC): the
// typographic quotes and primes, U+FF01..U+FF5E (fullwidth ASCII). The
// folded text in out; false when the value holds none of them.
bool bestFitFolded(std::string_view v, std::string& out) {
  if (ascii::FindAnyOfBytes<'\xE2', '\xEF'>(v) == std::string_view::npos) return false;
  out.clear();
  bool changed = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if ((c == 0xE2 || c == 0xEF) && i + 2 < v.size()) {
      const uint32_t cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(v[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(v[i + 2]) & 0x3F);
      const bool continuation = (static_cast<unsigned char>(v[i + 1]) & 0xC0) == 0x80 &&
                                (static_cast<unsigned char>(v[i + 2]) & 0xC0) == 0x80;
      char ascii = 0;
      if (!continuation) {
      } else if ((cp >= 0x2018 && cp <= 0x201B) || cp == 0x2032 || cp == 0x2035) {
        ascii = '\'';
      } else if ((cp >= 0x201C && cp <= 0x201F) || cp == 0x2033 || cp == 0x2036) {
        ascii = '"';
      } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
        ascii = static_cast<char>(cp - 0xFEE0);
      }
      if (ascii != 0) {
        out.push_back(ascii);
        i += 2;
        changed = true;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return changed;
}

// Functions that tell the server's version, users, databases and settings,
// or read its files: what an attacker asks first and an application seldom.
bool serverStateFunction(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "version",       "current_setting", "current_database", "current_schema", "session_user",   "system_user",
      "database",      "schema",          "db_name",          "suser_name",     "suser_sname",    "host_name",
      "user_name",     "pg_read_file",    "pg_ls_dir",        "load_file",      "pg_backend_pid", "inet_server_addr",
      "connection_id", "sys_context",     "serverproperty",   "sqlite_version", "user",           "current_user",
  };
  for (std::string_view n : kNames)
    if (equalsLower(name, n)) return true;
  return false;
}

// String and number functions that take a value apart or encode it, as
// blind injection does with what the server tells.
bool readsCharacters(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "ascii", "ord",  "substring", "substr", "mid",          "left",      "right",      "length", "char_length",
      "hex",   "bin",  "conv",      "lower",  "upper",        "compress",  "uncompress", "md5",    "sha1",
      "lpad",  "rpad", "reverse",   "unhex",  "extractvalue", "updatexml", "instr",      "locate", "position",
  };
  for (std::string_view n : kNames)
    if (equalsLower(name, n)) return true;
  return false;
}

// A value that is itself one or more whole statements, which a backend
// running request text as SQL (a report builder, a stacked query, a console
// behind a form) executes as it stands. The reader classifies each (a read
// or a write of tables, a read of the server's own state, a file read or
// write); the words must form the statement to its end, and implicit
// aliases are not taken, so prose that starts with "select" ("select a
// plan", "select one from the list") forms none.
class StatementReader {
 public:
  explicit StatementReader(std::string_view text) : lexer_(text, sql::LexerOptions{false}) { advance(); }

  // Whether the value is a bare condition or expression (as placed after
  // "WHERE id =") that reads the server's state a character at a time.
  bool Probe() {
    if (!expression()) return false;
    while (accept(sql::Kw::And) || accept(sql::Kw::Or)) {
      if (!expression()) return false;
    }
    return cur_.Type == sql::TokenType::End && probe_;
  }

  // The rule the value's statements form, or nothing.
  std::optional<std::string_view> Read() {
    std::optional<std::string_view> rule;
    int statements = 0;
    while (cur_.Type != sql::TokenType::End) {
      if (++statements > 8) return std::nullopt;
      std::optional<std::string_view> r = statement();
      if (!r) return std::nullopt;
      if (!rule || *r == "file access" || (*rule != "file access" && *r == "statement of server state")) rule = r;
      if (cur_.Type == sql::TokenType::Semicolon) {
        advance();
        continue;
      }
      if (cur_.Type != sql::TokenType::End) return std::nullopt;
    }
    // A statement that reads or writes tables is what a post about SQL
    // quotes; one that asks for the server's own state or files is what a
    // probe sends.
    if (!rule || (*rule != "statement of server state" && *rule != "file access")) return std::nullopt;
    return rule;
  }

 private:
  void advance() {
    do {
      cur_ = lexer_.Next();
    } while (cur_.Type == sql::TokenType::Comment);
  }
  bool kw(sql::Kw k) const { return cur_.Type == sql::TokenType::Word && cur_.Keyword == k; }
  bool accept(sql::Kw k) {
    if (!kw(k)) return false;
    advance();
    return true;
  }
  bool name() {
    if ((cur_.Type != sql::TokenType::Word || cur_.Keyword != sql::Kw::None) &&
        cur_.Type != sql::TokenType::QuotedIdent)
      return false;
    advance();
    while (cur_.Type == sql::TokenType::Dot) {
      advance();
      if (cur_.Type != sql::TokenType::Word && cur_.Type != sql::TokenType::QuotedIdent) return false;
      qualified_ = true;
      advance();
    }
    return true;
  }
  // Tokens up to the matching ")", the "(" read already; outer: the
  // function called, if any. Notes a server-state function called as the
  // argument of a string or number function (ascii(substring(version(),
  // 1, 1))), as blind injection reads the server a character at a time.
  bool balanced(std::string_view outer = {}) {
    std::string_view calls[8] = {outer};
    int depth = 1;
    std::string_view prevWord;
    for (int steps = 0; steps < 4096; ++steps) {
      switch (cur_.Type) {
        case sql::TokenType::End:
          return false;
        case sql::TokenType::LParen:
          if (depth < 8) {
            if (serverStateFunction(prevWord) && readsCharacters(calls[depth - 1])) probe_ = true;
            calls[depth] = prevWord;
          }
          ++depth;
          break;
        case sql::TokenType::RParen:
          if (--depth == 0) {
            advance();
            return true;
          }
          break;
        default:
          break;
      }
      prevWord = cur_.Type == sql::TokenType::Word ? text() : std::string_view();
      advance();
    }
    return false;
  }
  // An operand: a literal, a variable, a name (a call when "(" follows), a
  // parenthesised expression.
  bool operand() {
    switch (cur_.Type) {
      case sql::TokenType::Number:
      case sql::TokenType::String:
        advance();
        return true;
      case sql::TokenType::Variable:
        state_ = true;
        advance();
        return true;
      case sql::TokenType::LParen:
        advance();
        return balanced();
      case sql::TokenType::Word:
        if (cur_.Keyword == sql::Kw::CurrentUser || cur_.Keyword == sql::Kw::User) {
          state_ = true;
          advance();
          if (cur_.Type == sql::TokenType::LParen) {
            advance();
            return balanced();
          }
          return true;
        }
        if (cur_.Keyword == sql::Kw::Null || cur_.Keyword == sql::Kw::True || cur_.Keyword == sql::Kw::False) {
          advance();
          return true;
        }
        if (cur_.Keyword != sql::Kw::None) {
          // A keyword that names a function: DATABASE(), CHAR(65), LEFT(x, 1).
          const std::string_view called = text();
          advance();
          if (cur_.Type != sql::TokenType::LParen) return false;
          state_ = state_ || serverStateFunction(called);
          advance();
          return balanced(called);
        }
        {
          const std::string_view called = text();
          if (!name()) return false;
          if (cur_.Type == sql::TokenType::LParen) {
            state_ = state_ || serverStateFunction(called);
            advance();
            return balanced(called);
          }
        }
        return true;
      case sql::TokenType::QuotedIdent:
        return name();
      default:
        return false;
    }
  }
  bool expression() {
    if (cur_.Type == sql::TokenType::Operator && (cur_.Operator == Op::Minus || cur_.Operator == Op::Plus)) advance();
    if (!operand()) return false;
    while (cur_.Type == sql::TokenType::Operator && cur_.Operator != Op::Star) {
      advance();
      if (!operand()) return false;
    }
    return true;
  }
  // Anything to the end of the statement, brackets balanced.
  bool rest() {
    for (int steps = 0; steps < 4096; ++steps) {
      if (cur_.Type == sql::TokenType::End || cur_.Type == sql::TokenType::Semicolon) return true;
      if (cur_.Type == sql::TokenType::RParen) return false;
      if (cur_.Type == sql::TokenType::LParen) {
        advance();
        if (!balanced()) return false;
        continue;
      }
      advance();
    }
    return false;
  }
  bool ends() const { return cur_.Type == sql::TokenType::End || cur_.Type == sql::TokenType::Semicolon; }

  std::optional<std::string_view> select() {
    accept(sql::Kw::Distinct) || accept(sql::Kw::All);
    bool star = false, list = false;
    for (;;) {
      if (cur_.Type == sql::TokenType::Operator && cur_.Operator == Op::Star) {
        star = true;
        advance();
      } else {
        if (!expression()) return std::nullopt;
        if (accept(sql::Kw::As) && !name() && cur_.Type != sql::TokenType::String) return std::nullopt;
      }
      if (cur_.Type != sql::TokenType::Comma) break;
      list = true;
      advance();
    }
    if (accept(sql::Kw::Into)) {
      if (!accept(sql::Kw::Outfile) && !accept(sql::Kw::Dumpfile)) return std::nullopt;
      if (cur_.Type != sql::TokenType::String) return std::nullopt;
      return "file access";
    }
    if (ends())
      return state_ ? std::optional<std::string_view>("statement of server state")
                    : std::optional<std::string_view>("statement");
    if (!accept(sql::Kw::From)) return std::nullopt;
    if (!name()) return std::nullopt;
    while (cur_.Type == sql::TokenType::Comma) {
      advance();
      if (!name()) return std::nullopt;
      list = true;
    }
    bool clause = false;
    if (kw(sql::Kw::Where) || kw(sql::Kw::Order) || kw(sql::Kw::Group) || kw(sql::Kw::Limit)) {
      clause = true;
      advance();
      if (!rest()) return std::nullopt;
    }
    if (!ends()) return std::nullopt;
    if (star || list || clause || state_ || qualified_) return std::optional<std::string_view>("table read");
    return std::nullopt;
  }

  std::optional<std::string_view> statement() {
    if (accept(sql::Kw::Select)) return select();
    if (accept(sql::Kw::Copy)) {
      // PostgreSQL: COPY t FROM 'file' reads a server file, TO writes one.
      if (!name() && !(cur_.Type == sql::TokenType::LParen && (advance(), balanced()))) return std::nullopt;
      if (!accept(sql::Kw::From) && !accept(sql::Kw::To)) return std::nullopt;
      if (cur_.Type != sql::TokenType::String && !(cur_.Type == sql::TokenType::Word && equalsLower(text(), "program")))
        return std::nullopt;
      advance();
      return rest() ? std::optional<std::string_view>("file access") : std::nullopt;
    }
    if (accept(sql::Kw::Load)) {
      if (!accept(sql::Kw::Data)) return std::nullopt;
      if (cur_.Type == sql::TokenType::Word && equalsLower(text(), "local")) advance();
      if (!accept(sql::Kw::Infile) || cur_.Type != sql::TokenType::String) return std::nullopt;
      advance();
      return rest() ? std::optional<std::string_view>("file access") : std::nullopt;
    }
    if (accept(sql::Kw::Create) || accept(sql::Kw::Drop)) {
      if (!accept(sql::Kw::Table) && !accept(sql::Kw::Database)) return std::nullopt;
      if (!name()) return std::nullopt;
      if (cur_.Type == sql::TokenType::LParen) {
        advance();
        if (!balanced()) return std::nullopt;
      }
      return ends() ? std::optional<std::string_view>("statement") : std::nullopt;
    }
    if (accept(sql::Kw::Delete)) {
      if (!accept(sql::Kw::From) || !name()) return std::nullopt;
      if (accept(sql::Kw::Where) && !rest()) return std::nullopt;
      return ends() ? std::optional<std::string_view>("statement") : std::nullopt;
    }
    if (accept(sql::Kw::Insert)) {
      if (!accept(sql::Kw::Into) || !name()) return std::nullopt;
      if (cur_.Type == sql::TokenType::LParen) {
        advance();
        if (!balanced()) return std::nullopt;
      }
      if (!accept(sql::Kw::Values) || cur_.Type != sql::TokenType::LParen) return std::nullopt;
      advance();
      if (!balanced() || !rest()) return std::nullopt;
      return "table write";
    }
    if (accept(sql::Kw::Update)) {
      if (!name() || !accept(sql::Kw::Set) || !name()) return std::nullopt;
      if (cur_.Type != sql::TokenType::Operator || cur_.Operator != Op::Eq) return std::nullopt;
      advance();
      if (!expression()) return std::nullopt;
      while (cur_.Type == sql::TokenType::Comma) {
        advance();
        if (!name() || cur_.Type != sql::TokenType::Operator || cur_.Operator != Op::Eq) return std::nullopt;
        advance();
        if (!expression()) return std::nullopt;
      }
      if (accept(sql::Kw::Where) && !rest()) return std::nullopt;
      return ends() ? std::optional<std::string_view>("table write") : std::nullopt;
    }
    return std::nullopt;
  }
  std::string_view text() const { return lexer_.TextOf(cur_); }

  sql::Lexer lexer_;
  sql::Token cur_;
  bool state_ = false;      // reads the server's state: @@x, a function, CURRENT_USER
  bool qualified_ = false;  // a schema.table name
  bool probe_ = false;      // a server-state function inside a character function
};

// Whether the value starts with a word that begins a statement.
bool startsStatement(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
  size_t e = i;
  while (e < v.size() && isAsciiWordByte(v[e])) ++e;
  const std::string_view w = v.substr(i, e - i);
  for (std::string_view k : {"select", "copy", "load", "create", "drop", "delete", "insert", "update"})
    if (equalsLower(w, k)) return true;
  return false;
}

std::optional<Finding> wholeStatements(std::string_view value) {
  if (value.size() > 4096) return std::nullopt;
  if (!startsStatement(value)) {
    if (value.find('(') == std::string_view::npos || !StatementReader(value).Probe()) return std::nullopt;
    return Finding{"SQL", "server state probe", 15, FragmentOf(value, 0, kMaxFragmentBytes)};
  }
  std::optional<std::string_view> rule = StatementReader(value).Read();
  if (!rule) return std::nullopt;
  size_t from = 0;
  while (from < value.size() && static_cast<unsigned char>(value[from]) <= ' ') ++from;
  return Finding{"SQL", *rule, *rule == "statement" ? 10 : 15, FragmentOf(value, from, kMaxFragmentBytes)};
}

// The value in the three contexts, its words already known to allow a
// fragment.
std::optional<Finding> judgeValue(std::string_view value);
std::optional<Finding> judgeFolded(std::string_view value);

}  // namespace

std::optional<Finding> analyseSQL(std::string_view value) {
  bool plain = true;
  for (unsigned char c : value) {
    if (!kSqlPlainBytes[c]) {
      plain = false;
      break;
    }
  }
  return analyseSQL(value, plain);
}

std::optional<Finding> analyseSQL(std::string_view value, bool plain) {
  // Letters, digits and blanks with typographic quotes form a fragment
  // through the same words as without them (fullwidth letters, which may
  // spell one, are not plain bytes).
  if (value.empty()) return std::nullopt;
  // A statement of words alone ("select name, email from customers").
  if (!mayHoldSql(value, plain)) return wholeStatements(value);
  if (auto f = judgeValue(value)) return f;
  if (auto f = wholeStatements(value)) return f;
  return judgeFolded(value);
}

namespace {

std::optional<Finding> judgeValue(std::string_view value) {
  const bool backslash = value.find('\\') != std::string_view::npos;
  for (const char quote : {'\'', '"'}) {
    if (value.find(quote) == std::string_view::npos) continue;
    if (auto f = judgeQuoted(value, quote, true)) return f;
    // Without backslash escapes (standard SQL, PostgreSQL, SQLite, MS SQL) a
    // backslash before the quote does not keep the string open.
    if (backslash) {
      if (auto f = judgeQuoted(value, quote, false)) return f;
    }
  }
  return judgeBare(value);
}

[[gnu::noinline]] std::optional<Finding> judgeFolded(std::string_view value) {
  thread_local std::string folded;
  if (value.size() > 64 * 1024 || !bestFitFolded(value, folded)) return std::nullopt;
  // The folded text may keep other UTF-8: judge it as it is.
  std::optional<Finding> f = judgeValue(folded);
  if (f) f->Fragment = FragmentOf(value, 0, value.size());
  return f;
}

}  // namespace

}  // namespace kova
