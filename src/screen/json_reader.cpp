/*
 * Walks a JSON text once from front to back and reports each piece to a JsonHandler, without
 * building a tree. walk() keeps the open brackets on its own stack instead of recursing, and
 * leaves member names to member(), strings to readString() and other values to readScalar(). All
 * of them advance the one cursor pos_, which fail() records as the error's offset. Handler calls
 * made before an error are not undone, so a handler's data is complete only once the read has
 * ended without error or stop.
 */
#include "screen/json_reader.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace kova {

std::string JsonError::Text() const { return fmt::format("json: {} at offset {}", what, offset); }

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one run(), since the cursor and the stack are not reset. The text and the handler are
// held by view and reference and must outlive it.
class Reader {
 public:
  Reader(std::string_view s, int maxDepth, JsonHandler& h) : s_(s), maxDepth_(maxDepth), h_(h) {}

  JsonReadResult run() {
    JsonReadResult out;
    std::optional<bool> walked = walk();
    if (!walked) {
      out.error = error_;
    } else if (!*walked) {
      out.walk = JsonWalk::Stopped;
    }
    return out;
  }

 private:
  // nullopt on an error (in error_), false when the handler stopped.
  std::optional<bool> walk() {
    skipSpace();
    // True while a value must start, false once one has ended. In "[1,2]" the bracket leaves it
    // true, 1 clears it, the comma sets it again, 2 clears it, and the closing bracket is taken as
    // the end of a value. After a comma a value is required, so "[1,]" fails as an invalid value.
    bool needValue = true;
    for (;;) {
      if (needValue) {
        if (pos_ >= s_.size()) return fail("unexpected end of input");
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
          // Tested before the push, so a maxDepth of 2 admits "[[1]]" and refuses a third bracket;
          // with 0 only strings and scalars pass.
          if (static_cast<int>(stack_.size()) >= maxDepth_) return fail("nesting too deep", JsonError::Kind::Depth);
          ++pos_;
          stack_.push_back(c);
          if (!(c == '{' ? h_.BeginObject() : h_.BeginArray())) return false;
          skipSpace();
          // The closing bracket is not consumed here: the common path below pops the stack and
          // makes the End call, for empty containers as for others.
          if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
            needValue = false;  // empty: closed below
            continue;
          }
          if (c == '{') {
            auto named = member();
            // Hands on both outcomes that end the walk: nullopt for an error, false for a handler
            // that stopped.
            if (!named || !*named) return named;
          }
          continue;
        }
        if (c == '"') {
          std::string_view v;
          if (!readString(v)) return std::nullopt;
          if (!h_.String(v)) return false;
        } else {
          std::string_view lexeme;
          if (!readScalar(lexeme)) return std::nullopt;
          if (!h_.Scalar(lexeme)) return false;
        }
        needValue = false;
        continue;
      }

      // After a value: close containers or move to the next item.
      skipSpace();
      if (stack_.empty()) {
        // Only white space may follow the outermost value, so "1 2" is an error.
        if (pos_ != s_.size()) return fail("unexpected text after the value");
        return true;
      }
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      const char top = stack_.back();
      const char c = s_[pos_];
      if (c == (top == '{' ? '}' : ']')) {
        ++pos_;
        stack_.pop_back();
        if (!(top == '{' ? h_.EndObject() : h_.EndArray())) return false;
        continue;
      }
      if (c != ',') return fail(top == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      ++pos_;
      skipSpace();
      if (top == '{') {
        // A name is required after the comma, which refuses "{"a":1,}".
        auto named = member();
        if (!named || !*named) return named;
      }
      needValue = true;
    }
  }

  // A member name and its colon; the value follows.
  std::optional<bool> member() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
    std::string_view name;
    if (!readString(name)) return std::nullopt;
    // The handler gets the name before the colon is checked, so a missing colon is reported after
    // this call.
    if (!h_.Name(name)) return false;
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
    ++pos_;
    skipSpace();
    return true;
  }

  // Returns nullopt so that walk() and member() can record the error and leave in one statement;
  // failed() does the same for the readers that return bool.
  std::nullopt_t fail(std::string_view what, JsonError::Kind kind = JsonError::Kind::Syntax) {
    error_ = JsonError{kind, pos_, what};
    return std::nullopt;
  }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool readScalar(std::string_view& lexeme) {
    const size_t start = pos_;
    for (std::string_view word : {"true", "false", "null"}) {
      // Only the prefix is compared. In "truex" the word is accepted, and walk() then rejects the
      // "x" as unexpected text.
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        lexeme = word;
        return true;
      }
    }
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return failed("invalid value");
    // A leading zero ends the integer part: "01" yields the scalar 0, and the 1 is refused by
    // walk().
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return failed("digit expected after '.'");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return failed("digit expected in exponent");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    // The number is passed on as written and never converted, so neither its size nor its
    // precision can be lost here.
    lexeme = s_.substr(start, pos_ - start);
    return true;
  }

  bool failed(std::string_view what) {
    fail(what);
    return false;
  }

  bool readHex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return failed("truncated \\u escape");
    out = 0;
    for (size_t i = 0; i < 4; ++i) {
      // pos_ moves only after all four digits are read, so an error points at the first of them.
      const int v = hexValue(s_[pos_ + i]);
      if (v < 0) return failed("invalid \\u escape");
      out = out * 16 + static_cast<uint32_t>(v);
    }
    pos_ += 4;
    return true;
  }

  // A string at pos_ (on its opening quote). Plain ASCII strings are handed
  // out as a view of the input; others are decoded into buf_.
  bool readString(std::string_view& out) {
    ++pos_;
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      // The byte is left unconsumed; the second loop meets it again and decides whether it is an
      // escape, UTF-8 or an error.
      if (c == '\\' || c >= 0x80 || c < 0x20) break;
      ++pos_;
    }
    buf_.assign(s_.substr(start, pos_ - start));
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        // This view lasts only until the next string that needs decoding overwrites buf_, so a
        // handler that keeps the text must copy it.
        out = buf_;
        return true;
      }
      if (c < 0x20) return failed("control character in string");
      if (c >= 0x80) {
        auto [rune, n] = DecodeRune(s_.substr(pos_));
        // The length tells a bad byte from a genuine U+FFFD in the text, which takes three bytes
        // and is accepted.
        if (rune == kRuneError && n <= 1) return failed("invalid UTF-8");
        buf_.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        buf_ += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // A backslash as the last byte leaves the loop and ends as an unterminated string.
      if (++pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          buf_ += '"';
          break;
        case '\\':
          buf_ += '\\';
          break;
        case '/':
          buf_ += '/';
          break;
        case 'b':
          buf_ += '\b';
          break;
        case 'f':
          buf_ += '\f';
          break;
        case 'n':
          buf_ += '\n';
          break;
        case 'r':
          buf_ += '\r';
          break;
        case 't':
          buf_ += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!readHex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("unpaired surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return failed("unpaired surrogate");
            pos_ += 2;
            if (!readHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return failed("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendRune(buf_, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Steps back so that the offset names the unknown escape letter, not the byte after it.
          --pos_;
          return failed("invalid escape");
      }
    }
    return failed("unterminated string");
  }

  std::string_view s_;
  size_t pos_ = 0;
  int maxDepth_;
  JsonHandler& h_;
  std::vector<char> stack_;
  std::string buf_;
  JsonError error_;
};

}  // namespace

JsonReadResult ReadJSON(std::string_view text, int maxDepth, JsonHandler& handler) {
  return Reader(text, maxDepth, handler).run();
}

}  // namespace kova
