/*
 * Turns JSON text into a tree of Value and back. A recursive descent parser moves one cursor over
 * the input; each step returns nothing on success or an error that carries the cursor's offset,
 * and the first error ends the parse. Values own copies of their text, so the input need not
 * outlive the call. Writing walks the tree recursively into one output string, and both member
 * names and string values go through the same quoting routine, which also serves callers directly.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "util/utf8.h"

namespace kova::json {
namespace {

// Shared empty results for the accessors, which return references and so need an object that
// outlives the call when the type does not match.
const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;

// Serves one parse: the cursor starts at 0 and is not reset. It stays at or below the input's
// size, which the substr calls rely on, since substr throws beyond the end.
class Parser {
 public:
  Parser(std::string_view s, int maxDepth) : s_(s), maxDepth_(maxDepth) {}

  Result<Value> run() {
    skipWS();
    Value v;
    if (auto err = value(v, 0)) return *err;
    skipWS();
    // Anything but white space after the value is an error, so "1 2" fails at offset 2.
    if (pos_ != s_.size()) return fail("trailing data");
    return v;
  }

 private:
  Error fail(const char* what) const {
    return Error(std::string("json: ") + what + " at offset " + std::to_string(pos_));
  }

  void skipWS() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }

  // Moves the cursor only on a full match. What follows the word is left to the caller: "nullx"
  // matches here and then fails on the x.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Chooses the rule by the first byte, with leading white space already skipped by the caller.
  // depth is the number of containers around this value, so just objects and arrays add one.
  MaybeError value(Value& out, int depth) {
    if (pos_ >= s_.size()) return fail("unexpected end");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string str;
        if (auto err = string(str)) return err;
        out = Value(std::move(str));
        return std::nullopt;
      }
      case 't':
        if (literal("true")) {
          out = Value(true);
          return std::nullopt;
        }
        return fail("invalid literal");
      case 'f':
        if (literal("false")) {
          out = Value(false);
          return std::nullopt;
        }
        return fail("invalid literal");
      case 'n':
        if (literal("null")) {
          out = Value(nullptr);
          return std::nullopt;
        }
        return fail("invalid literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail("unexpected character");
    }
  }

  MaybeError object(Value& out, int depth) {
    // Checked before anything is read, which bounds the recursion and with it the stack. With
    // maxDepth 1, "[1]" passes, while in "[[1]]" the inner array arrives with depth 2 and fails.
    if (depth > maxDepth_) return fail("nesting too deep");
    pos_++;  // {
    Object obj;
    std::unordered_set<std::string> names;  // duplicates found without a quadratic scan
    skipWS();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      out = Value(std::move(obj));
      return std::nullopt;
    }
    for (;;) {
      skipWS();
      // A key must also follow a comma, so a trailing comma as in {"a":1,} ends here.
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected string key");
      std::string key;
      if (auto err = string(key)) return err;
      skipWS();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      pos_++;
      skipWS();
      Value v;
      if (auto err = value(v, depth)) return err;
      if (!names.insert(key).second) return fail("duplicate key");
      obj.emplace_back(std::move(key), std::move(v));
      skipWS();
      if (pos_ >= s_.size()) return fail("unexpected end");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == '}') {
        pos_++;
        out = Value(std::move(obj));
        return std::nullopt;
      }
      return fail("expected ',' or '}'");
    }
  }

  MaybeError array(Value& out, int depth) {
    if (depth > maxDepth_) return fail("nesting too deep");
    pos_++;  // [
    Array arr;
    skipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      out = Value(std::move(arr));
      return std::nullopt;
    }
    for (;;) {
      skipWS();
      Value v;
      // After a comma a value is required: in "[1,]" the closing bracket reaches value() and is
      // refused as an unexpected character.
      if (auto err = value(v, depth)) return err;
      arr.push_back(std::move(v));
      skipWS();
      if (pos_ >= s_.size()) return fail("unexpected end");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        out = Value(std::move(arr));
        return std::nullopt;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Walks the JSON grammar first and converts afterwards, because from_chars alone also takes
  // forms JSON forbids, such as "inf" or leading zeros.
  MaybeError number(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size()) return fail("invalid number");
    // A leading zero stands alone: for "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (s_[pos_] == '0') {
      pos_++;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    } else {
      return fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    // The conversion must use up exactly the bytes the grammar accepted. A value too large for a
    // double, such as 1e400, is refused rather than turned into infinity.
    if (ec != std::errc() || p != s_.data() + pos_ || !std::isfinite(d)) {
      // Points the error offset at the start of the number instead of its end.
      pos_ = start;
      return fail("number out of range");
    }
    // The text is kept beside the double, so digits that a double cannot hold are still written
    // back unchanged.
    out = Value::NumberText(std::string(s_.substr(start, pos_ - start)), d);
    return std::nullopt;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits. On failure the cursor stays where it was, but v may hold a
  // partial value, so callers must not use it.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
      int d = hexDigit(s_[pos_ + i]);
      if (d < 0) return false;
      v = (v << 4) | uint32_t(d);
    }
    pos_ += 4;
    return true;
  }

  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence at pos, or 0.
  size_t utf8Len(size_t pos) const {
    // pos must lie inside the input, as its lead byte is read before any bounds check.
    auto b = [&](size_t i) { return static_cast<unsigned char>(s_[i]); };
    unsigned char c = b(pos);
    size_t n;
    uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and lead bytes
    // above F4 would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else
      return 0;
    if (pos + n > s_.size()) return 0;
    for (size_t i = 1; i < n; i++) {
      if ((b(pos + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    // The lead byte alone does not rule out every bad sequence: E0 80 80 is an overlong zero, and
    // ED A0 80 decodes to the surrogate D800.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return 0;
    }
    return n;
  }

  // Starts on the opening quote and ends just past the closing one. Decoded text is appended to
  // out, so the caller passes an empty string.
  MaybeError string(std::string& out) {
    pos_++;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return std::nullopt;
      }
      // Raw line breaks and tabs are refused too; they have to be written as escapes.
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        pos_++;
        if (pos_ >= s_.size()) return fail("unterminated string");
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return fail("invalid \\u escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t lo;
              // A high surrogate counts only with a low one right behind it.
              if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("invalid surrogate pair");
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("invalid surrogate pair");
            }
            appendUTF8(out, cp);
            break;
          }
          default:
            // The cursor has already passed the escape letter; stepping back makes the offset name
            // that letter.
            pos_--;
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        pos_++;
        continue;
      }
      // Bytes past ASCII are checked as whole sequences and copied unchanged.
      size_t n = utf8Len(pos_);
      if (n == 0) return fail("invalid UTF-8");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int maxDepth_;
};

// Appends v to out without white space. The sorted flag is handed down, so it applies to objects
// at every level.
void dump(std::string& out, const Value& v, bool sorted) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      break;
    case Value::Type::Bool:
      out += v.boolean() ? "true" : "false";
      break;
    case Value::Type::Number: {
      // A parsed number goes out as it was written, so 1.50 does not become 1.5. Numbers built in
      // code have no such text and are formatted below.
      if (!v.lexeme().empty()) {
        out += v.lexeme();
        break;
      }
      const double d = v.number();
      char buf[32];
      // Below 2^53 every whole number is exact in a double and is written as plain digits: 1e6
      // gives 1000000, without an exponent.
      if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
      } else {
        // Gives the shortest text that reads back as the same double. to_chars writes no
        // terminator, so one byte of the buffer is held back for it.
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf - 1, d);
        *p = '\0';
      }
      out += buf;
      break;
    }
    case Value::Type::String:
      AppendQuoted(out, v.str());
      break;
    case Value::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.array()) {
        if (!first) out += ',';
        first = false;
        dump(out, e, sorted);
      }
      out += ']';
      break;
    }
    case Value::Type::Object: {
      // Pointers are sorted rather than members, so v keeps its own order and no subtree is
      // copied.
      std::vector<const std::pair<std::string, Value>*> members;
      members.reserve(v.object().size());
      for (const auto& m : v.object()) members.push_back(&m);
      // Names compare byte by byte as unsigned values, which for UTF-8 equals code point order:
      // "B" comes before "a".
      if (sorted) std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, m->first);
        out += ':';
        dump(out, m->second, sorted);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The text and the value are not checked against each other. The caller must pass a matching pair,
// because writing uses the text while comparison uses the value.
Value Value::NumberText(std::string lexeme, double value) {
  Value v(value);
  v.s_ = std::move(lexeme);
  return v;
}

bool Value::boolean() const { return isBool() && b_; }
double Value::number() const { return isNumber() ? n_ : 0; }
// A number may hold its written text in s_; the type test keeps that from showing up as a string.
const std::string& Value::str() const { return isString() ? s_ : kEmptyString; }
const std::string& Value::lexeme() const { return isNumber() ? s_ : kEmptyString; }
const Array& Value::array() const { return isArray() ? a_ : kEmptyArray; }
const Object& Value::object() const { return isObject() ? o_ : kEmptyObject; }

bool Value::operator==(const Value& o) const {
  if (t_ != o.t_) return false;
  switch (t_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return b_ == o.b_;
    case Type::Number:
      // The written form plays no part: 1.0 equals 1.
      return n_ == o.n_;
    case Type::String:
      return s_ == o.s_;
    case Type::Array:
      return a_ == o.a_;
    case Type::Object:
      // Order counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
      return o_ == o.o_;
  }
  return false;
}

// A linear scan, so the cost grows with the number of members. The pointer leads into this
// object's storage and may dangle once a member is added.
const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const auto& [name, v] : o_)
    if (name == key) return &v;
  return nullptr;
}

const std::string& Value::getString(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->str() : kEmptyString;
}

// Meant for a null value or an object, since no other type changes its tag here. The returned
// reference holds until the next new member, which may move the storage.
Value& Value::operator[](std::string_view key) {
  if (isNull()) t_ = Type::Object;
  for (auto& [name, v] : o_)
    if (name == key) return v;
  o_.emplace_back(std::string(key), Value());
  return o_.back().second;
}

// As with members, only a null value turns into an array; the call is for null and array values.
void Value::push_back(Value v) {
  if (isNull()) t_ = Type::Array;
  a_.push_back(std::move(v));
}

std::string Value::Dump() const {
  std::string out;
  dump(out, *this, false);
  return out;
}

std::string Value::DumpSorted() const {
  std::string out;
  dump(out, *this, true);
  return out;
}

// A maxDepth of 0 accepts a lone string, number, boolean or null, but no container.
Result<Value> Parse(std::string_view text, int maxDepth) { return Parser(text, maxDepth).run(); }

// s must not point into out, because appending may move out's storage while s is still being read.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    // The common bytes in one append.
    size_t run = 0;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      // The run stops at 0x7f and above as well, so DEL gets its escape and longer sequences get
      // decoded.
      if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > 0) {
      out.append(s.data(), run);
      s.remove_prefix(run);
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [rune, size] = DecodeRune(s);
    // The size tells a bad byte from a U+FFFD that is really in the text, which takes three bytes
    // and is copied as it stands. Dropping just one byte gives the next one a fresh start, so
    // valid text after a broken sequence survives.
    if (rune == kRuneError && size <= 1) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    // Line and paragraph separators end lines for some readers of JSON lines;
    // C1 controls (U+009B is a CSI) reach a terminal that shows the line.
    if (rune == 0x2028 || rune == 0x2029 || (rune >= 0x80 && rune <= 0x9f)) {
      char buf[8];
      // The runes that get here have at most four hex digits, so the escape fits the buffer and
      // needs no surrogate pair.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
      out += buf;
    } else {
      out.append(s.data(), size);
    }
    s.remove_prefix(size);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace kova::json
