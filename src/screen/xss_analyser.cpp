#include "screen/xss_analyser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "screen/html_entities.h"
#include "screen/html_tokenizer.h"
#include "util/ascii.h"

namespace kova {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
bool isHex(unsigned char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
int hexValue(unsigned char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// What decided, before it becomes a finding.
struct Hit {
  std::string_view Rule;
  int Score = 0;
  size_t Pos = 0;
  size_t Len = 0;
};
using Result = std::optional<Hit>;

constexpr int kScript = 20;   // markup or code that runs script
constexpr int kContent = 10;  // markup that loads or redirects to foreign content

// ---------------------------------------------------------------------------
// JavaScript: a tokenizer that follows the code far enough to tell whether
// it parses and whether it calls or writes something.

// How the scan begins.
enum class JSStart : uint8_t {
  Script,      // a whole script: a handler, the body of a javascript: URL
  InString,    // inside a string literal opened by the page
  InTemplate,  // inside a template literal opened by the page
};

// What makes code a finding, by how sure the context is that it is code.
enum class JSJudge : uint8_t {
  // A handler or a javascript: URL: any call.
  Script,
  // A string the value broke out of: a call of a function that acts on the
  // page, its user or the network (alert, eval, fetch, ...), or of one
  // reached by an expression (top['al'+'ert'](1), (alert)(1)).
  Breakout,
  // Nothing but the value says this is code: only what an injection calls
  // (alert, eval, atob, a string handed to setTimeout, ...) or reaches by
  // indexing; fetch(url) or open(file) in a forum post is no attack.
  Code,
};

class JSScan {
 public:
  JSScan(std::string_view code, JSStart start, char quote, bool backslashEscapesQuote, JSJudge judge)
      : s_(code),
        start_(start),
        quote_(quote),
        escapes_(backslashEscapesQuote),
        strict_(judge != JSJudge::Script),
        code_(judge == JSJudge::Code) {}

  // Where the value left the string it started in.
  size_t Breakout() const { return breakout_; }

  // Where the code does something, when it parses up to the end of the text
  // (a string, template or comment left open at the end is fine: the page
  // may close it).
  std::optional<size_t> Run() {
    if (start_ == JSStart::InString) {
      if (!string(quote_)) return std::nullopt;  // never leaves the string: no breakout
      breakout_ = i_ - 1;
      operand(false, false);
    } else if (start_ == JSStart::InTemplate) {
      template_();
    }
    while (!ended_ && !error_ && i_ < s_.size()) step();
    // eval( left open at the end: the page may close it.
    if (evalCall_ != npos && evalDepth_ <= depth_ && evalDepth_ <= kTracked && fed_[evalDepth_ - 1]) {
      found(evalCall_);
    }
    if (danger_ == npos && refAt_ != npos && callSeen_) danger_ = refAt_;
    if (error_ || danger_ == npos) return std::nullopt;
    return danger_;
  }

 private:
  // Closed: after "}", which ends a block (a statement may follow) or an
  // object literal (an operator may).
  enum class Prev : uint8_t { Start, Operand, Operator, Dot, FunctionName, Closed };
  enum Bracket : uint8_t { Paren, Control, Square, Brace, Substitution };
  static constexpr size_t kTracked = 64;

  void found(size_t at) {
    if (danger_ == npos) danger_ = at;
  }

  void push(Bracket b) {
    if (depth_ < kTracked) {
      stack_[depth_] = b;
      built_[depth_] = false;
      fed_[depth_] = false;
    }
    ++depth_;
  }
  // Inside brackets: the text or name there is computed (a sum, a call, a
  // template), as in top['al'+'ert'] or eval(atob(x)), not a plain key as
  // in handlers[name]. A string literal feeds eval(...) but names an index
  // only when it spells what an injection calls (top['alert'], 'al\145rt').
  void buildsName(bool onlyText = false) {
    if (depth_ == 0 || depth_ > kTracked) return;
    fed_[depth_ - 1] = true;
    if (!onlyText && stack_[depth_ - 1] == Square) built_[depth_ - 1] = true;
  }
  // The kind of the bracket closed; a closer the text never opened closes
  // one the page opened (the value sits inside a call or a block).
  std::optional<Bracket> pop() {
    if (depth_ == 0) return std::nullopt;
    --depth_;
    return depth_ < kTracked ? stack_[depth_] : Paren;
  }

  void operand(bool callable, bool assignable) {
    if (prev_ == Prev::Operand && !newline_) error_ = true;
    prev_ = Prev::Operand;
    callable_ = callable;
    assignable_ = assignable;
    computed_ = false;
    indexed_ = false;
    member_ = false;
    handlerAssigned_ = false;
    wordAt_ = npos;
    newline_ = false;
    punct_ = 0;
  }

  // Functions that act on the page, its user or the network, by the name a
  // call reaches them with.
  static bool acts(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "alert",         "prompt",       "confirm",    "eval",           "Function",      "setTimeout",
        "setInterval",   "setImmediate", "execScript", "fetch",          "import",        "open",
        "write",         "writeln",      "atob",       "fromCharCode",   "constructor",   "insertAdjacentHTML",
        "createElement", "appendChild",  "sendBeacon", "XMLHttpRequest", "ActiveXObject", "Image",
        "postMessage",   "assign",       "call",       "apply",          "bind",          "getScript",
        "globalEval",    "msgbox",       "Reflect"};
    // Most words of hostile code are one or two letters: none of these.
    if (name.size() < 4) return false;
    for (const auto n : kNames) {
      if (name == n) return true;
    }
    return false;
  }
  static bool injectionCalls(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "alert",         "prompt", "confirm",    "eval",         "Function",
        "execScript",    "import", "atob",       "fromCharCode", "constructor",
        "ActiveXObject", "msgbox", "globalEval", "getScript",    "insertAdjacentHTML",
        "Reflect"};
    if (name.size() < 4) return false;
    for (const auto n : kNames) {
      if (name == n) return true;
    }
    return false;
  }
  // A call at "at" of the operand just read.
  void call(size_t at) {
    callSeen_ = true;
    buildsName();
    if (refAt_ == wordAt_) refAt_ = npos;  // called, not handed on
    if (!strict_) {
      found(at);
    } else if (!code_) {
      if (computed_ || acts(lastName_)) found(at);
    } else if (runsText(lastName_)) {
      // Decided at the ")": code when the text it runs is computed.
      evalCall_ = at;
      evalDepth_ = depth_ + 1;
    } else if (indexed_ || (injectionCalls(lastName_) && (lastName_ != "constructor" || member_))) {
      found(at);
    }
  }
  // Functions that run a text as code: in a forum post's Python, eval(expr)
  // is no attack; eval(atob('...')) or eval('alert(1)') is.
  static bool runsText(std::string_view name) {
    return name == "eval" || name == "Function" || name == "setTimeout" || name == "setInterval" ||
           name == "execScript" || name == "globalEval";
  }
  void op() {
    prev_ = Prev::Operator;
    newline_ = false;
    control_ = false;
    handlerAssigned_ = false;
  }

  static bool lineTerminator(std::string_view s, size_t i) {
    return s[i] == '\n' || s[i] == '\r' ||
           (static_cast<unsigned char>(s[i]) == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA8") ||
           (static_cast<unsigned char>(s[i]) == 0xE2 && s.substr(i, 3) == "\xE2\x80\xA9");
  }
  // Length of the white space or line terminator at i, 0 if none.
  size_t space(size_t i) {
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return 1;
    if (c == '\n' || c == '\r') {
      newline_ = true;
      return 1;
    }
    if (c == 0xC2 && s_.substr(i, 2) == "\xC2\xA0") return 2;
    if (c == 0xE2 && (s_.substr(i, 3) == "\xE2\x80\xA8" || s_.substr(i, 3) == "\xE2\x80\xA9")) {
      newline_ = true;
      return 3;
    }
    if (c == 0xEF && s_.substr(i, 3) == "\xEF\xBB\xBF") return 3;
    return 0;
  }

  // An identifier written with \uXXXX or \u{...} escapes names the same
  // binding as its plain spelling (al\u0065rt is alert). Two buffers, since
  // a property and the object before it are both looked at.
  std::string_view unescapeName(std::string_view w) {
    std::string& out = names_[nameSlot_];
    nameSlot_ ^= 1;
    out.clear();
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k] != '\\' || k + 1 >= w.size() || w[k + 1] != 'u') {
        out.push_back(w[k]);
        continue;
      }
      size_t d = k + 2;
      const bool braced = d < w.size() && w[d] == '{';
      if (braced) ++d;
      uint32_t cp = 0;
      size_t digits = 0;
      while (d < w.size() && isHex(static_cast<unsigned char>(w[d])) && (braced || digits < 4) && digits < 8) {
        cp = cp * 16 + static_cast<uint32_t>(hexValue(static_cast<unsigned char>(w[d])));
        ++d;
        ++digits;
      }
      if (braced && d < w.size() && w[d] == '}') ++d;
      out.push_back(cp < 0x80 && cp != 0 ? static_cast<char>(cp) : '?');
      k = d - 1;
    }
    return out;
  }

  static bool identStart(unsigned char c) { return isAlpha(c) || c == '$' || c == '_' || c == '\\' || c >= 0x80; }
  static bool identPart(unsigned char c) { return identStart(c) || isDigit(c); }

  // Reads a string literal whose opening quote is before i_; false when the
  // text ends inside it.
  bool string(char q) {
    while (i_ < s_.size()) {
      i_ = q == '"' ? ascii::FindAnyOfBytes<'\\', '"', '\n', '\r'>(s_, i_)
                    : ascii::FindAnyOfBytes<'\\', '\'', '\n', '\r'>(s_, i_);
      if (i_ == npos) break;
      const char c = s_[i_];
      if (c == '\\') {
        if (escapes_ && i_ + 1 < s_.size() && s_[i_ + 1] == q) {
          // The page escapes quotes with a backslash and leaves backslashes
          // alone: the value's own backslash escapes the page's one.
          i_ += 2;
          return true;
        }
        i_ += 2;
        continue;
      }
      if (c == q) {
        ++i_;
        return true;
      }
      if (c == '\n' || c == '\r') {
        error_ = true;  // a string never spans lines
        return true;
      }
      ++i_;
    }
    i_ = s_.size();
    ended_ = true;
    return false;
  }

  // Reads template characters up to its end or a substitution.
  void template_() {
    while (i_ < s_.size()) {
      i_ = ascii::FindAnyOfBytes<'\\', '`', '$'>(s_, i_);
      if (i_ == npos) break;
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '`') {
        ++i_;
        operand(false, false);
        return;
      }
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        i_ += 2;
        push(Substitution);
        prev_ = Prev::Start;
        newline_ = false;
        return;
      }
      ++i_;
    }
    i_ = s_.size();
    ended_ = true;
  }

  void regex() {
    bool inClass = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\n' || c == '\r') {
        error_ = true;
        return;
      }
      ++i_;
      if (c == '[') inClass = true;
      if (c == ']') inClass = false;
      if (c == '/' && !inClass) break;
    }
    while (i_ < s_.size() && identPart(static_cast<unsigned char>(s_[i_]))) ++i_;
    operand(false, false);
  }

  void lineComment() {
    while (i_ < s_.size() && !lineTerminator(s_, i_)) ++i_;
  }

  // A word: keyword, identifier or property name.
  void word(size_t at) {
    size_t j = at;
    while (j < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '\\') {
        // \uXXXX and \u{...} stand for identifier characters.
        if (j + 2 < s_.size() && s_[j + 1] == 'u' && s_[j + 2] == '{') {
          const size_t close = s_.find('}', j + 3);
          j = close == npos ? s_.size() : close + 1;
        } else {
          j += 2;
        }
        continue;
      }
      if (c == 0xC2 && s_.substr(j, 2) == "\xC2\xA0") break;
      if (c == 0xE2 && (s_.substr(j, 3) == "\xE2\x80\xA8" || s_.substr(j, 3) == "\xE2\x80\xA9")) break;
      if (!identPart(c)) break;
      ++j;
    }
    if (j > s_.size()) j = s_.size();
    std::string_view w = s_.substr(at, j - at);
    if (w.find('\\') != npos) w = unescapeName(w);
    i_ = j;

    if (prev_ == Prev::Dot) {
      // A property name; keywords are allowed here.
      prev_ = Prev::Operator;
      operand(true, true);
      if (w == "cookie" && (!code_ || lastName_ == "document")) found(at);
      object_ = lastName_;
      lastName_ = w;
      member_ = true;
      return;
    }
    if (prev_ == Prev::FunctionName) {
      prev_ = Prev::Operator;
      operand(false, false);
      return;
    }
    // Every keyword is two to ten lower-case letters: other words skip the
    // comparisons, which a value of one-letter names would pay per word.
    const bool keyword = w.size() >= 2 && w.size() <= 10 && w[0] >= 'a' && w[0] <= 'z';
    if (keyword) {
      if (w == "this" || w == "null" || w == "true" || w == "false" || w == "super") {
        operand(false, false);
        return;
      }
      if (w == "in" || w == "instanceof" || w == "of") {
        op();
        return;
      }
      if (w == "if" || w == "for" || w == "while" || w == "with" || w == "switch" || w == "catch") {
        op();
        control_ = true;
        return;
      }
      if (w == "function" || w == "class") {
        if (prev_ == Prev::Operand && !newline_) error_ = true;
        prev_ = Prev::FunctionName;
        newline_ = false;
        return;
      }
      if (w == "typeof" || w == "void" || w == "delete" || w == "new" || w == "await" || w == "yield" ||
          w == "return" || w == "throw" || w == "case" || w == "default" || w == "do" || w == "else" || w == "var" ||
          w == "let" || w == "const" || w == "try" || w == "finally" || w == "break" || w == "continue" ||
          w == "extends" || w == "debugger" || w == "export") {
        if (prev_ == Prev::Operand && !newline_ && w != "else" && w != "extends") error_ = true;
        op();
        return;
      }
    }
    const char punct = punct_;
    const bool handlerValue = handlerAssigned_;
    operand(true, true);
    lastName_ = w;
    wordAt_ = at;
    // onerror=alert;throw 1: the handler is the function.
    if (handlerValue && punct == '=' && injectionCalls(w)) found(at);
    // A function handed on rather than called: [1].find(alert), a=alert.
    if (strict_ && refAt_ == npos && (punct == '(' || punct == ',' || punct == '=' || punct == ':') &&
        (code_ ? injectionCalls(w) && w != "prompt" : acts(w)) && w != "open" && w != "call" && w != "apply" &&
        w != "bind" && w != "assign" && w != "write") {
      refAt_ = at;
    }
  }

  // Whether writing the operand just read changes the page: location, or a
  // property such as innerHTML, src or cookie (a plain variable of that name
  // is only a variable; where nothing but the value says this is code, so is
  // location).
  bool sink(std::string_view name) const {
    if (code_) {
      // A forum post's self.action = "store" is no attack.
      if (name == "innerHTML" || name == "outerHTML" || name == "srcdoc") return member_;
      if (name == "cookie" || name == "domain") return member_ && object_ == "document";
      if (name == "href") return member_ && object_ == "location";
      if (name == "location") {
        return member_ && (object_ == "window" || object_ == "document" || object_ == "top" || object_ == "self" ||
                           object_ == "parent" || object_ == "opener" || object_ == "globalThis");
      }
    }
    if (name == "location") return member_ || !code_;
    if (name == "href" || name == "innerHTML" || name == "outerHTML" || name == "srcdoc" || name == "src" ||
        name == "cookie" || name == "domain" || name == "action" || name == "formAction") {
      return member_ && !code_;
    }
    if (name.size() < 3 || name[0] != 'o' || name[1] != 'n') return false;
    if (code_ && !member_) return false;  // a keyword argument in a forum post's Python
    // Where only the value says this is code, online=yes is no handler;
    // the handlers that fire without a user's help are.
    if (!strict_) return isAlpha(static_cast<unsigned char>(name[2]));
    static constexpr std::string_view kFires[] = {
        "onerror", "onload", "onhashchange", "onmessage", "onpopstate", "onpageshow",  "onbeforeunload", "onunload",
        "onfocus", "onblur", "onresize",     "onscroll",  "onclick",    "onmouseover", "onkeydown",      "onkeypress"};
    for (const auto f : kFires) {
      if (name == f) return true;
    }
    return false;
  }

  void step() {
    if (const size_t sp = space(i_); sp != 0) {
      i_ += sp;
      return;
    }
    const size_t at = i_;
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    const std::string_view rest = s_.substr(i_);

    if (rest.substr(0, 2) == "//") {
      lineComment();
      return;
    }
    if (rest.substr(0, 2) == "/*") {
      const size_t close = s_.find("*/", i_ + 2);
      const size_t end = close == npos ? s_.size() : close + 2;
      for (size_t k = i_; k < end; ++k) {
        if (lineTerminator(s_, k)) newline_ = true;
      }
      i_ = end;
      return;
    }
    // The page's script ends here, whatever the code says.
    if (c == '<' && rest.size() >= 8 && rest[1] == '/' && EqualsLower(rest.substr(2, 6), "script")) {
      ended_ = true;
      return;
    }
    // HTML-like comments of classic scripts.
    if (rest.substr(0, 4) == "<!--" || (rest.substr(0, 3) == "-->" && (newline_ || prev_ == Prev::Start))) {
      lineComment();
      return;
    }
    if (identStart(c)) {
      word(at);
      return;
    }
    if (isDigit(c) || (c == '.' && i_ + 1 < s_.size() && isDigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      // One "." at most: 8680439..toString is a number and a member.
      bool dot = false;
      while (i_ < s_.size() &&
             (isAlnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || (s_[i_] == '.' && !dot))) {
        dot = dot || s_[i_] == '.';
        ++i_;
      }
      operand(false, false);
      return;
    }
    if (c == '"' || c == '\'') {
      ++i_;
      const bool wasOperand = prev_ == Prev::Operand && !newline_;
      if (wasOperand) error_ = true;
      if (!string(static_cast<char>(c))) return;
      operand(false, false);
      const std::string_view text = s_.substr(at + 1, i_ - at - 2);
      buildsName(!injectionCalls(text) && text.find('\\') == npos);
      return;
    }
    if (c == '`') {
      ++i_;
      buildsName(true);
      if (prev_ == Prev::Operand && !newline_) {
        // A tagged template calls its tag; `a`.b(c)`d` in prose is no call.
        if (callable_ && (!strict_ || indexed_ || acts(lastName_))) call(at);
        prev_ = Prev::Operator;
      }
      template_();
      return;
    }
    if (c == '/') {
      ++i_;
      if (prev_ == Prev::Operand) {
        if (i_ < s_.size() && s_[i_] == '=') ++i_;
        op();
      } else {
        regex();
      }
      return;
    }
    if (c == '(') {
      ++i_;
      if (prev_ == Prev::Operand && callable_) {
        call(at);
        push(Paren);
      } else {
        push(control_ ? Control : Paren);
      }
      op();
      punct_ = '(';
      return;
    }
    if (c == ')') {
      ++i_;
      if (evalCall_ != npos && depth_ == evalDepth_) {
        if (depth_ <= kTracked && fed_[depth_ - 1]) found(evalCall_);
        evalCall_ = npos;
      }
      const auto b = pop();
      if (b && *b == Control) {
        prev_ = Prev::Start;
        newline_ = false;
        return;
      }
      prev_ = Prev::Operator;
      operand(true, true);
      computed_ = true;
      lastName_ = {};
      return;
    }
    if (c == '[') {
      ++i_;
      push(Square);
      op();
      return;
    }
    if (c == ']') {
      ++i_;
      const bool built = depth_ > 0 && depth_ <= kTracked && stack_[depth_ - 1] == Square && built_[depth_ - 1];
      pop();
      prev_ = Prev::Operator;
      operand(true, true);
      computed_ = true;
      indexed_ = built || !code_;
      lastName_ = {};
      return;
    }
    if (c == '{') {
      ++i_;
      push(Brace);
      prev_ = Prev::Start;
      newline_ = false;
      control_ = false;
      return;
    }
    if (c == '}') {
      ++i_;
      const auto b = pop();
      if (b && *b == Substitution) {
        template_();
        return;
      }
      prev_ = Prev::Closed;
      newline_ = false;
      return;
    }
    if (c == '.') {
      if (rest.substr(0, 3) == "...") {
        i_ += 3;
        op();
        return;
      }
      ++i_;
      if (prev_ != Prev::Operand) error_ = true;
      prev_ = Prev::Dot;
      return;
    }
    if (c == '?' && rest.substr(0, 2) == "?." && !(rest.size() > 2 && isDigit(static_cast<unsigned char>(rest[2])))) {
      i_ += 2;
      if (prev_ != Prev::Operand) error_ = true;
      if (i_ < s_.size() && (s_[i_] == '(' || s_[i_] == '[')) return;  // alert?.() calls, a?.[b] reads
      prev_ = Prev::Dot;
      return;
    }
    if (c == '=') {
      if (rest.substr(0, 2) == "=>") {
        i_ += 2;
        op();
        return;
      }
      if (rest.substr(0, 2) == "==") {
        i_ += rest.substr(0, 3) == "===" ? 3 : 2;
        op();
        return;
      }
      ++i_;
      if (prev_ != Prev::Operand && prev_ != Prev::Closed) error_ = true;
      const bool handler =
          prev_ == Prev::Operand && assignable_ && lastName_.size() > 2 && lastName_[0] == 'o' && lastName_[1] == 'n';
      if (prev_ == Prev::Operand && assignable_ && sink(lastName_)) found(at);
      op();
      punct_ = '=';
      handlerAssigned_ = handler;
      return;
    }
    if (c == '+') buildsName();
    if (c == '+' || c == '-') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == static_cast<char>(c)) {
        i_ += 2;
        if (prev_ == Prev::Operand && !newline_) return;  // postfix
        op();
        return;
      }
      ++i_;
      if (i_ < s_.size() && s_[i_] == '=') {
        ++i_;
        if (prev_ == Prev::Operand && assignable_ && sink(lastName_)) found(at);
      }
      op();
      return;
    }
    if (std::strchr("*%<>&|^!~?:;,", c) != nullptr && c != 0) {
      // Operators, compound assignments and separators: the run of them is
      // one step; a compound assignment to a sink writes it.
      size_t j = i_;
      while (j < s_.size() && j - i_ < 4 && std::strchr("*%<>&|^!~?=", s_[j]) != nullptr && s_[j] != 0 &&
             !(j > i_ && (s_[j] == '!' || s_[j] == '~'))) {
        ++j;
      }
      if (j == i_) j = i_ + 1;
      const std::string_view run = s_.substr(i_, j - i_);
      // Only "!", "~" and ";" may stand where an operand is expected.
      if (run[0] != '!' && run[0] != '~' && run[0] != ';' && prev_ != Prev::Operand && prev_ != Prev::Closed) {
        error_ = true;
      }
      if (run.size() >= 2 && run.back() == '=' && run != "==" && run != "!=" && run != "<=" && run != ">=" &&
          run.find("==") == npos && prev_ == Prev::Operand && assignable_ && sink(lastName_)) {
        found(at);
      }
      i_ = j;
      op();
      if (run == "," || run == ":") punct_ = run[0];
      if (run == "," && evalCall_ != npos && depth_ == evalDepth_) {
        // Only the first argument is the text to run.
        if (depth_ <= kTracked && fed_[depth_ - 1]) found(evalCall_);
        evalCall_ = npos;
      }
      return;
    }
    error_ = true;  // "#", "@", a stray backslash, a control character
  }

  std::string_view s_;
  JSStart start_;
  char quote_;
  bool escapes_;
  bool strict_;
  bool code_;
  std::string names_[2];
  int nameSlot_ = 0;
  bool indexed_ = false;
  bool member_ = false;
  std::string_view object_;  // what the property just read belongs to
  bool handlerAssigned_ = false;
  std::array<bool, kTracked> built_{};
  std::array<bool, kTracked> fed_{};
  size_t evalCall_ = npos;
  size_t wordAt_ = npos;
  size_t evalDepth_ = 0;
  size_t i_ = 0;
  size_t breakout_ = 0;
  size_t refAt_ = npos;
  bool callSeen_ = false;
  bool computed_ = false;
  char punct_ = 0;
  Prev prev_ = Prev::Start;
  bool callable_ = false;
  bool assignable_ = false;
  bool newline_ = false;
  bool control_ = false;
  bool ended_ = false;
  bool error_ = false;
  std::string_view lastName_;
  std::array<Bracket, kTracked> stack_{};
  size_t depth_ = 0;
  size_t danger_ = npos;
};

std::optional<size_t> scriptRuns(std::string_view code) {
  return JSScan(code, JSStart::Script, 0, false, JSJudge::Script).Run();
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(static_cast<unsigned char>(s[i + 1])) &&
        isHex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hexValue(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      hexValue(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// CSS: what old engines ran from a style sheet or a style attribute.

// What old engines ran from a style sheet or a style attribute; with
// sheet, also an @import of a sheet of the writer's choosing.
std::optional<std::string_view> cssRuns(std::string_view css, bool sheet = false) {
  // Comments removed, escapes decoded, white space dropped, lower case.
  std::string norm;
  norm.reserve(css.size());
  for (size_t i = 0; i < css.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(css[i]);
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const size_t close = css.find("*/", i + 2);
      if (close == npos) break;
      i = close + 1;
      continue;
    }
    if (c == '\\' && i + 1 < css.size()) {
      size_t j = i + 1;
      uint32_t cp = 0;
      while (j < css.size() && j - i <= 6 && isHex(static_cast<unsigned char>(css[j]))) {
        cp = cp * 16 + static_cast<uint32_t>(hexValue(static_cast<unsigned char>(css[j])));
        ++j;
      }
      if (j > i + 1) {
        if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n')) ++j;
        if (cp < 0x80 && cp != 0) norm.push_back(lower(static_cast<char>(cp)));
        i = j - 1;
        continue;
      }
      if (css[j] != '\n') norm.push_back(lower(css[j]));
      i = j;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0) continue;
    norm.push_back(lower(static_cast<char>(c)));
  }
  static constexpr std::string_view kRuns[] = {
      "expression(", "javascript:", "vbscript:", "-moz-binding", "behavior:", "behaviour:"};
  for (const auto r : kRuns) {
    if (norm.find(r) != npos) return r;
  }
  if (sheet && norm.find("@import") != npos) return "@import";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// HTML.

Result analyseMarkup(std::string_view html, std::string_view starts, int depth);

// A URL attribute's decoded value as the URL parser reads its scheme.
// depth limits the documents inside data: URLs looked into.
Result urlRuns(std::string_view url, int depth) {
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < url.size() && scheme.size() < 16; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (isAlpha(c) || (!scheme.empty() && (isDigit(c) || c == '+' || c == '-' || c == '.'))) {
      scheme.push_back(lower(static_cast<char>(c)));
      continue;
    }
    break;
  }
  if (i >= url.size() || url[i] != ':') return std::nullopt;
  if (scheme != "javascript" && scheme != "livescript" && scheme != "vbscript" && scheme != "mocha" &&
      scheme != "data" && scheme != "feed" && scheme != "pcast") {
    return std::nullopt;
  }
  std::string body;
  for (size_t k = i + 1; k < url.size(); ++k) {
    if (url[k] != '\t' && url[k] != '\n' && url[k] != '\r') body.push_back(url[k]);
  }
  if (scheme == "javascript") {
    if (scriptRuns(percentDecode(body))) return Hit{"javascript url", kScript, 0, 0};
    return std::nullopt;
  }
  if (scheme == "feed" || scheme == "pcast") {
    // Feed readers open the URL they wrap.
    if (depth > 2) return std::nullopt;
    return urlRuns(body, depth + 1);
  }
  if (scheme == "vbscript" || scheme == "livescript" || scheme == "mocha") {
    for (const char c : body) {
      if (static_cast<unsigned char>(c) > 0x20) return Hit{"vbscript url", kScript, 0, 0};
    }
    return std::nullopt;
  }
  if (scheme != "data" || depth > 2) return std::nullopt;
  const size_t comma = body.find(',');
  if (comma == npos) return std::nullopt;
  std::string type;
  for (size_t k = 0; k < comma; ++k) {
    if (body[k] != ' ') type.push_back(lower(body[k]));
  }
  if (const size_t semi = type.find(';'); semi != npos) type.resize(semi);
  // A document of the writer's choosing, whatever it holds; or a script.
  if (type == "text/html" || type == "application/xhtml+xml" || type.starts_with("image/svg") || type == "text/xml" ||
      type == "application/xml" || type == "text/javascript" || type == "application/javascript" ||
      type == "application/ecmascript" || type == "text/ecmascript") {
    return Hit{"data url", kScript, 0, 0};
  }
  return std::nullopt;
}

bool isURLAttribute(std::string_view name) {
  // A namespace prefix (xlink:href) names the same attribute.
  if (const size_t colon = name.rfind(':'); colon != npos) name.remove_prefix(colon + 1);
  static constexpr std::string_view kNames[] = {"href",       "src",    "action",  "formaction", "data",     "poster",
                                                "background", "lowsrc", "dynsrc",  "code",       "codebase", "classid",
                                                "longdesc",   "cite",   "profile", "usemap",     "icon",     "manifest",
                                                "archive",    "movie",  "ping",    "srcset",     "itemtype", "xmlns"};
  for (const auto n : kNames) {
    if (EqualsLower(name, n)) return true;
  }
  return false;
}

bool isEventHandler(std::string_view name) {
  if (name.size() < 3 || lower(name[0]) != 'o' || lower(name[1]) != 'n') return false;
  for (size_t i = 2; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!isAlpha(c) && !(i > 2 && (isDigit(c) || c == '-' || c == '_'))) return false;
  }
  return true;
}

bool blank(std::string_view v) {
  for (const char c : v) {
    if (static_cast<unsigned char>(c) > 0x20) return false;
  }
  return true;
}

// A handler on markup the value wrote itself: anything but white space
// runs, except JSX's onClick={...} in a forum post's code, which only
// counts when the braces hold code that does something.
bool handlerRuns(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && static_cast<unsigned char>(raw[i]) <= 0x20) ++i;
  if (i == raw.size()) return false;
  if (raw[i] != '{') return true;
  return scriptRuns(DecodeHTMLAttribute(raw)).has_value();
}

const HTMLAttribute* attribute(const HTMLToken& t, std::string_view lowerName) {
  for (const auto& a : t.Attributes) {
    if (EqualsLower(a.Name, lowerName)) return &a;
  }
  return nullptr;
}

// <meta http-equiv=refresh content="0;url=...">: the URL after "url=".
Result refreshRuns(std::string_view content, int depth) {
  // Each part after a ";" may name the URL, with "url=" or without; browsers
  // differ in which one they take, so each is looked at.
  // The first parts only: a browser reads one URL, and each part read costs
  // the rest of the content.
  int parts = 0;
  for (size_t semi = content.find(';'); semi != npos && parts++ < 8; semi = content.find(';', semi + 1)) {
    std::string_view url = content.substr(semi + 1);
    while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
    if (url.size() >= 3 && EqualsLower(url.substr(0, 3), "url")) {
      std::string_view rest = url.substr(3);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '=') url = rest.substr(1);
    }
    while (!url.empty() && (url.front() == ' ' || url.front() == '\'' || url.front() == '"')) url.remove_prefix(1);
    if (auto r = urlRuns(url, depth)) return r;
  }
  return std::nullopt;
}

// SVG animation that sets an href to a script URL or an event handler.
Result animationRuns(const HTMLToken& t, int depth) {
  const HTMLAttribute* target = attribute(t, "attributename");
  if (target == nullptr) return std::nullopt;
  const std::string name = DecodeHTMLAttribute(target->RawValue);
  std::string_view n = name;
  while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  const bool handler = isEventHandler(n);
  const bool url = isURLAttribute(n);
  // Old engines' timed markup (t:set) writes innerHTML with it.
  const bool markup = EqualsLower(n, "innerhtml") || EqualsLower(n, "outerhtml");
  if (!handler && !url && !markup) return std::nullopt;
  for (const auto& a : t.Attributes) {
    if (!EqualsLower(a.Name, "to") && !EqualsLower(a.Name, "from") && !EqualsLower(a.Name, "values") &&
        !EqualsLower(a.Name, "by")) {
      continue;
    }
    const std::string v = DecodeHTMLAttribute(a.RawValue);
    auto runs = [&](std::string_view one) {
      return handler  ? !blank(one)
             : markup ? depth <= 2 && analyseMarkup(one, {}, depth + 1).has_value()
                      : urlRuns(one, depth).has_value();
    };
    if (runs(v)) return Hit{"svg animation", kScript, a.Pos, 0};
    // values is a list, one value after another.
    std::string_view rest = v;
    while (EqualsLower(a.Name, "values") && !rest.empty()) {
      const size_t semi = rest.find(';');
      if (semi == npos) break;
      if (runs(rest.substr(0, semi))) return Hit{"svg animation", kScript, a.Pos, 0};
      rest.remove_prefix(semi + 1);
      if (runs(rest.substr(0, rest.find(';')))) return Hit{"svg animation", kScript, a.Pos, 0};
    }
  }
  return std::nullopt;
}

// One start tag. Written by the value itself (opened), or the tag the page
// wrote around an attribute value the value closes (not opened): there the
// handlers the value adds must hold code that does something, since the
// value wrote no markup of its own.
Result tagRuns(const HTMLToken& t, bool opened, int depth) {
  if (opened) {
    // Also with a namespace prefix, as XHTML reads html:script.
    std::string_view local = t.Name;
    if (const size_t colon = local.rfind(':'); colon != npos) local.remove_prefix(colon + 1);
    if (EqualsLower(local, "script")) return Hit{"script element", kScript, t.Begin, t.End - t.Begin};
  }
  for (size_t k = opened ? 0 : 1; k < t.Attributes.size(); ++k) {
    const HTMLAttribute& a = t.Attributes[k];
    if (!a.HasValue) continue;
    if (isEventHandler(a.Name)) {
      if (opened ? handlerRuns(a.RawValue) : scriptRuns(DecodeHTMLAttribute(a.RawValue)).has_value()) {
        return Hit{"event handler", kScript, a.Pos, 0};
      }
      continue;
    }
    if (isURLAttribute(a.Name)) {
      if (auto r = urlRuns(DecodeHTMLAttribute(a.RawValue), depth)) return Hit{r->Rule, r->Score, a.Pos, 0};
      continue;
    }
    if (EqualsLower(a.Name, "srcdoc")) {
      if (depth <= 2 && analyseMarkup(DecodeHTMLAttribute(a.RawValue), {}, depth + 1)) {
        return Hit{"srcdoc", kScript, a.Pos, 0};
      }
      continue;
    }
    if (EqualsLower(a.Name, "style")) {
      if (cssRuns(DecodeHTMLAttribute(a.RawValue))) return Hit{"css expression", kScript, a.Pos, 0};
    }
  }
  if (opened) {
    if (EqualsLower(t.Name, "iframe") || EqualsLower(t.Name, "frame") || EqualsLower(t.Name, "embed") ||
        EqualsLower(t.Name, "object") || EqualsLower(t.Name, "applet") || EqualsLower(t.Name, "layer") ||
        EqualsLower(t.Name, "ilayer")) {
      for (const auto& a : t.Attributes) {
        if ((EqualsLower(a.Name, "src") || EqualsLower(a.Name, "data") || EqualsLower(a.Name, "code") ||
             EqualsLower(a.Name, "codebase") || EqualsLower(a.Name, "classid") || EqualsLower(a.Name, "archive") ||
             EqualsLower(a.Name, "movie")) &&
            !blank(a.RawValue)) {
          return Hit{"embedded document", kContent, t.Begin, t.End - t.Begin};
        }
      }
    }
    if (EqualsLower(t.Name, "base") && attribute(t, "href") != nullptr) {
      return Hit{"base element", kContent, t.Begin, t.End - t.Begin};
    }
    if (EqualsLower(t.Name, "link")) {
      if (const HTMLAttribute* rel = attribute(t, "rel"); rel != nullptr) {
        std::string v = DecodeHTMLAttribute(rel->RawValue);
        for (auto& c : v) c = lower(c);
        if (v.find("import") != npos) return Hit{"html import", kContent, t.Begin, t.End - t.Begin};
      }
    }
    if (EqualsLower(t.Name, "meta")) {
      const HTMLAttribute* equiv = attribute(t, "http-equiv");
      const HTMLAttribute* content = attribute(t, "content");
      if (equiv != nullptr && EqualsLower(DecodeHTMLAttribute(equiv->RawValue), "set-cookie")) {
        return Hit{"meta set-cookie", kContent, t.Begin, t.End - t.Begin};
      }
      if (equiv != nullptr && content != nullptr && EqualsLower(DecodeHTMLAttribute(equiv->RawValue), "refresh") &&
          refreshRuns(DecodeHTMLAttribute(content->RawValue), depth)) {
        return Hit{"meta refresh", kScript, t.Begin, t.End - t.Begin};
      }
    }
    // The animation elements, also with a namespace prefix (t:set).
    std::string_view local = t.Name;
    if (const size_t colon = local.rfind(':'); colon != npos) local.remove_prefix(colon + 1);
    if (EqualsLower(local, "set") || EqualsLower(local, "animate") || EqualsLower(local, "animatemotion") ||
        EqualsLower(local, "animatetransform")) {
      if (auto r = animationRuns(t, depth)) return r;
    }
    if (EqualsLower(t.Name, "link")) {
      if (const HTMLAttribute* rel = attribute(t, "rel"); rel != nullptr && attribute(t, "href") != nullptr) {
        std::string v = DecodeHTMLAttribute(rel->RawValue);
        for (auto& c : v) c = lower(c);
        if (v.find("stylesheet") != npos) return Hit{"style sheet", kContent, t.Begin, t.End - t.Begin};
      }
    }
  }
  return std::nullopt;
}

// The value as markup: from the data state (startQuote -1), or inside an
// attribute value ('"', '\'' or 0 for unquoted).
// One token of a reading: a finding, if it makes one. first: the tag the
// page wrote around an attribute value the reading starts in.
Result tokenRuns(const HTMLToken& t, bool first, int depth) {
  if (t.Kind == HTMLTokenKind::StartTag) {
    Result r = tagRuns(t, !first, depth);
    if (r && r->Len == 0) r->Len = t.End - r->Pos;
    return r;
  }
  // The text of style, textarea, title, xmp, noscript, ... is markup again
  // where the page puts the value into SVG or MathML (or behind a parser
  // that reads noscript with scripting off): what would run there counts.
  if (t.Kind == HTMLTokenKind::RawText && !EqualsLower(t.Name, "script") && depth <= 2 && t.Data.find('<') != npos) {
    if (auto r = analyseMarkup(t.Data, {}, depth + 1)) {
      return Hit{r->Rule, r->Score, t.Begin + r->Pos, r->Len};
    }
  }
  if (t.Kind == HTMLTokenKind::RawText && EqualsLower(t.Name, "style")) {
    if (const auto r = cssRuns(t.Data, true)) {
      // A style sheet of the writer's choosing styles (and reads) the page.
      if (*r == "@import") return Hit{"style sheet", kContent, t.Begin, t.Data.size()};
      return Hit{"css expression", kScript, t.Begin, t.Data.size()};
    }
  }
  // Conditional comments: old engines read their content as markup.
  if (t.Kind == HTMLTokenKind::Comment && t.Data.starts_with("[if") && depth <= 2) {
    if (auto r = analyseMarkup(t.Data, {}, depth + 1)) return Hit{r->Rule, r->Score, t.Begin, t.End - t.Begin};
  }
  return std::nullopt;
}

// The value read as markup from the data state and, for each of starts,
// from inside an attribute value ('"', '\'' or 0 for unquoted). The readings
// go on side by side; one that reaches the data state where the first one
// is, at the same place, would read the rest as it does, and stops there.
Result readMarkup(std::string_view html, std::string_view starts, int depth, HTMLTokenizer::Options options,
                  bool* alternative) {
  constexpr size_t kReadings = 4;
  std::array<std::optional<HTMLTokenizer>, kReadings> tok;
  std::array<bool, kReadings> first{};
  const size_t count = std::min(kReadings, starts.size() + 1);
  for (size_t k = 0; k < count; ++k) {
    tok[k].emplace(html, options);
    if (k > 0) {
      tok[k]->StartInAttributeValue(starts[k - 1]);
      first[k] = true;
    }
  }
  auto drop = [&](size_t k) {
    if (alternative != nullptr && tok[k]->SawOptionDependentMarkup()) *alternative = true;
    tok[k].reset();
  };
  HTMLToken t;
  for (;;) {
    if (tok[0]) {
      for (size_t k = 1; k < count; ++k) {
        if (tok[k] && tok[k]->Position() == tok[0]->Position() && tok[k]->InData() && tok[0]->InData()) drop(k);
      }
    }
    size_t next = kReadings;
    for (size_t k = 0; k < count; ++k) {
      if (tok[k] && (next == kReadings || tok[k]->Position() < tok[next]->Position())) next = k;
    }
    if (next == kReadings) return std::nullopt;
    if (!tok[next]->Next(t)) {
      drop(next);
      continue;
    }
    if (Result r = tokenRuns(t, first[next], depth)) return r;
    first[next] = false;
  }
}

Result analyseMarkup(std::string_view html, std::string_view starts, int depth) {
  bool alternative = false;
  if (auto r = readMarkup(html, starts, depth, HTMLTokenizer::Options{}, &alternative)) return r;
  if (!alternative) return std::nullopt;
  // The same markup with namespaces, noscript and backticks read the other
  // way: what a sanitizer's parse and a browser's reparse of its output, or
  // an old engine, may disagree on.
  HTMLTokenizer::Options other;
  other.ForeignContent = false;
  other.ScriptingOn = false;
  other.BacktickQuotes = true;
  return readMarkup(html, starts, depth, other, nullptr);
}

// ---------------------------------------------------------------------------
// The contexts.

Result urlContext(std::string_view value) {
  if (auto r = urlRuns(value, 0)) return Hit{r->Rule, r->Score, 0, value.size()};
  // Written into an unquoted attribute, the value may bring its own quotes.
  size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;
  if (i < value.size() && (value[i] == '"' || value[i] == '\'')) {
    const std::string_view quoted = value.substr(i + 1, value.find(value[i], i + 1) - i - 1);
    if (auto r = urlRuns(DecodeHTMLAttribute(quoted), 0)) return Hit{r->Rule, r->Score, i, quoted.size() + 2};
  }
  if (value.find('&') == npos) return std::nullopt;
  // The attribute's character references are decoded before the URL is.
  if (auto r = urlRuns(DecodeHTMLAttribute(value), 0)) return Hit{r->Rule, r->Score, 0, value.size()};
  return std::nullopt;
}

// A value rendered as Markdown: [text](url) and <url> make links.
Result markdownContext(std::string_view value) {
  for (size_t p = value.find("]("); p != npos; p = value.find("](", p + 2)) {
    const size_t close = value.find(')', p + 2);
    if (close == npos) break;  // no link closes after here
    const std::string_view url = value.substr(p + 2, close - p - 2);
    if (auto r = urlRuns(url, 0)) return Hit{"markdown link", r->Score, p, url.size() + 3};
  }
  return std::nullopt;
}

Result jsStringContext(std::string_view value, char quote, bool escapes) {
  const JSStart start = quote == '`' ? JSStart::InTemplate : JSStart::InString;
  JSScan scan(value, start, quote, escapes, JSJudge::Breakout);
  if (auto at = scan.Run()) {
    const size_t from = quote == '`' ? *at : scan.Breakout();
    return Hit{quote == '`' ? "template substitution" : "js string breakout", kScript, from, 0};
  }
  return std::nullopt;
}

// The value as the whole of a script, or as code inside one.
Result jsCodeContext(std::string_view value) {
  if (auto at = JSScan(value, JSStart::Script, 0, false, JSJudge::Code).Run())
    return Hit{"script code", kScript, *at, 0};
  return std::nullopt;
}

// The contexts inside script: a string literal, a template literal, code.
Result scriptContexts(std::string_view v, bool sq, bool dq, bool bt, bool bs, bool code) {
  if (sq) {
    if (auto r = jsStringContext(v, '\'', false)) return r;
    if (bs) {
      if (auto r = jsStringContext(v, '\'', true)) return r;
    }
  }
  if (dq) {
    if (auto r = jsStringContext(v, '"', false)) return r;
    if (bs) {
      if (auto r = jsStringContext(v, '"', true)) return r;
    }
  }
  if (bt) {
    if (auto r = jsStringContext(v, '`', false)) return r;
  }
  if (code) {
    if (auto r = jsCodeContext(v)) return r;
    // In an unquoted handler attribute the value's ">" ends the tag.
    if (const size_t gt = v.find('>'); gt != npos) {
      if (auto r = jsCodeContext(v.substr(0, gt))) return r;
    }
  }
  return std::nullopt;
}

// The value with JavaScript's string escapes decoded (\xHH, \uHHHH,
// \u{H...}, octal \OOO and the one-character ones), as a page that writes
// a script string into the document (document.write, innerHTML) hands it to
// the HTML parser, or a backend that unescapes its input passes it on.
// False when the value holds no numeric escape: without one the text reads
// as it is.
bool jsUnescaped(std::string_view v, std::string& out) {
  bool numeric = false;
  for (size_t p = v.find('\\'); p != npos && p + 1 < v.size(); p = v.find('\\', p + 2)) {
    const char n = v[p + 1];
    if (n == 'x' || n == 'u' || (n >= '0' && n <= '7')) {
      numeric = true;
      break;
    }
  }
  if (!numeric) return false;
  out.clear();
  auto utf8 = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  auto hexRun = [&v](size_t at, size_t len, uint32_t& cp) {
    if (at + len > v.size()) return false;
    cp = 0;
    for (size_t k = 0; k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(v[at + k]);
      if (!isHex(c)) return false;
      cp = cp * 16 + static_cast<uint32_t>(hexValue(c));
    }
    return true;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char n = v[i + 1];
    uint32_t cp = 0;
    if (n == 'x' && hexRun(i + 2, 2, cp)) {
      utf8(cp);
      i += 3;
    } else if (n == 'u' && i + 2 < v.size() && v[i + 2] == '{') {
      size_t k = i + 3;
      cp = 0;
      while (k < v.size() && k < i + 10 && isHex(static_cast<unsigned char>(v[k])))
        cp = cp * 16 + static_cast<uint32_t>(hexValue(static_cast<unsigned char>(v[k++])));
      if (k < v.size() && v[k] == '}' && k > i + 3 && cp <= 0x10FFFF) {
        utf8(cp);
        i = k;
      } else {
        out.push_back(n);
        ++i;
      }
    } else if (n == 'u' && hexRun(i + 2, 4, cp)) {
      utf8(cp);
      i += 5;
    } else if (n >= '0' && n <= '7') {
      size_t k = i + 1;
      cp = 0;
      while (k < v.size() && k < i + 4 && v[k] >= '0' && v[k] <= '7' &&
             cp * 8 + static_cast<uint32_t>(v[k] - '0') <= 0377)
        cp = cp * 8 + static_cast<uint32_t>(v[k++] - '0');
      utf8(cp);
      i = k - 1;
    } else {
      // \n, \t and the others stand for one character; any other escaped
      // character is itself.
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
      ++i;
    }
  }
  return true;
}

Result analyseRaw(std::string_view v, bool& backslash);

Result analyse(std::string_view v) {
  bool backslash = false;
  if (Result r = analyseRaw(v, backslash)) return r;
  std::string unescaped;
  if (backslash && v.size() <= 64 * 1024 && jsUnescaped(v, unescaped)) {
    bool again = false;
    if (Result r = analyseRaw(unescaped, again)) return Hit{r->Rule, r->Score, 0, v.size()};
  }
  return std::nullopt;
}

Result analyseRaw(std::string_view v, bool& backslash) {
  // Bytes that could begin markup, close a quoted context, name a scheme or
  // make code do something.
  static constexpr auto kMayStart = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : std::string_view("<\"'`:=&$\\(")) t[c] = true;
    return t;
  }();
  bool lt = false, dq = false, sq = false, bt = false, eq = false, colon = false, amp = false, dollar = false,
       bs = false, paren = false;
  for (const char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!kMayStart[c]) continue;
    switch (c) {
      case '<':
        lt = true;
        break;
      case '"':
        dq = true;
        break;
      case '\'':
        sq = true;
        break;
      case '`':
        bt = true;
        break;
      case '=':
        eq = true;
        break;
      case '$':
        dollar = true;
        break;
      case '\\':
        bs = true;
        break;
      case '(':
        paren = true;
        break;
      case '&':
        amp = true;
        break;
      default:
        colon = true;
        break;
    }
  }
  backslash = bs;
  if (!(lt || dq || sq || bt || eq || colon || amp || dollar || paren)) return std::nullopt;
  if (lt || eq) {
    // Text, and the attribute values the value could close to add its own.
    char starts[3];
    size_t n = 0;
    if (eq && dq) starts[n++] = '"';
    if (eq && sq) starts[n++] = '\'';
    if (eq) starts[n++] = 0;
    if (auto r = analyseMarkup(v, std::string_view(starts, n), 0)) return r;
  }
  if (colon || amp) {
    if (auto r = urlContext(v)) return r;
  }
  if (colon && paren) {
    if (auto r = markdownContext(v)) return r;
  }
  if (auto r = scriptContexts(v, sq, dq, bt || dollar, bs, paren || bt || eq)) return r;
  if (amp) {
    // Script in an attribute value (an event handler) is read after the
    // attribute's character references are decoded.
    const std::string d = DecodeHTMLAttribute(v);
    if (d != v) {
      const bool dsq = d.find('\'') != npos, ddq = d.find('"') != npos,
                 dbt = ascii::FindAnyOfBytes<'`', '$'>(d) != npos;
      if (auto r =
              scriptContexts(d, dsq, ddq, dbt, d.find('\\') != npos, ascii::FindAnyOfBytes<'(', '`', '='>(d) != npos)) {
        return Hit{r->Rule, r->Score, 0, v.size()};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Finding> analyseXSS(std::string_view value) {
  const Result r = analyse(value);
  if (!r) return std::nullopt;
  Finding f;
  f.Analyser = "XSS";
  f.Rule = r->Rule;
  f.Score = r->Score;
  const size_t len = r->Len == 0 ? kMaxFragmentBytes : r->Len;
  f.Fragment = FragmentOf(value, r->Pos, len);
  return f;
}

}  // namespace kova
