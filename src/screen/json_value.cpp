/*
 * Turns a JSON text into a JsonValue tree and such a tree back into compact text. ParseJSON runs a
 * recursive-descent Parser over a view of the text; its functions share one cursor, pos_, and the
 * first error ends the parse and is handed up unchanged. Strings are stored decoded and numbers as
 * their source characters, so WriteJSON quotes the former again through QuoteJSON and copies the
 * latter as they are. The finished tree owns its strings and doesn't refer to the input.
 */
#include "screen/json_value.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace kova {
namespace {

// Good for one parse, as nothing sets pos_ back to the start. White space must be skipped before
// parseValue is called: it would take a space for the start of a bad number.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<JsonValue> parseDocument() {
    skipSpace();
    JsonValue v;
    if (auto err = parseValue(v, 0)) return *err;
    skipSpace();
    // Without this check "1 2" would be accepted as 1.
    if (pos_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  // The offset is where the cursor stands when the error is noticed; for a duplicate name that is
  // past its closing quote.
  Error fail(std::string_view what) const { return Error(fmt::format("json: {} at offset {}", what, pos_)); }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Moves the cursor only on a full match, so a failed try leaves it in place for the next word.
  // Near the end of the text substr gives fewer characters, which then compare unequal.
  bool consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth is the number of arrays and objects around this value. The outermost container is
  // entered with 1, so 64 nested arrays parse and the 65th bracket fails.
  MaybeError parseValue(JsonValue& v, int depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    switch (s_[pos_]) {
      case '{': return parseObject(v, depth + 1);
      case '[': return parseArray(v, depth + 1);
      case '"':
        v.kind = JsonValue::Kind::String;
        return parseString(v.text);
      case 't':
      case 'f':
      case 'n':
        if (consume("true")) {
          v.kind = JsonValue::Kind::Bool;
          v.boolean = true;
        } else if (consume("false")) {
          // boolean keeps its default of false here, which is why v must come in freshly
          // constructed.
          v.kind = JsonValue::Kind::Bool;
        } else if (consume("null")) {
          v.kind = JsonValue::Kind::Null;
        } else {
          return fail("invalid literal");
        }
        return std::nullopt;
      default:
        return parseNumber(v);
    }
  }

  MaybeError parseObject(JsonValue& v, int depth) {
    // Checked before any recursion, so the limit also bounds the use of the call stack.
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    skipSpace();
    // The empty object is settled before the loop because the loop demands a name on every round;
    // that is what rejects {"a":1,}.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return std::nullopt;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      std::string name;
      if (auto err = parseString(name)) return err;
      if (v.Find(name) != nullptr) return fail("duplicate member name");
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      skipSpace();
      JsonValue member;
      if (auto err = parseValue(member, depth)) return err;
      v.members.push_back(JsonMember{std::move(name), std::move(member)});
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return std::nullopt;
      }
      return fail("expected ',' or '}'");
    }
  }

  MaybeError parseArray(JsonValue& v, int depth) {
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    v.kind = JsonValue::Kind::Array;
    ++pos_;
    skipSpace();
    // Only an empty array may close here. After a comma the loop wants a value, so in [1,] the
    // bracket ends up in parseNumber and fails as an invalid value.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return std::nullopt;
    }
    while (true) {
      skipSpace();
      JsonValue item;
      if (auto err = parseValue(item, depth)) return err;
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return std::nullopt;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Checks the syntax and keeps the characters without converting them, so 1e400 can't overflow
  // and 1.0 keeps its zero. As the default case of parseValue it also reports any character that
  // starts no value.
  MaybeError parseNumber(JsonValue& v) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: in 01 the number ends after the 0, and the caller then refuses
    // the 1 as unexpected text.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail("invalid value");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    v.kind = JsonValue::Kind::Number;
    v.text.assign(s_.substr(start, pos_ - start));
    return std::nullopt;
  }

  // Reads four hex digits at the cursor and moves past them only if all are valid; on failure v
  // may hold a partial value.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_ + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        // Setting bit 0x20 turns upper case into lower: 'B' (0x42) becomes 'b' (0x62), giving 1 +
        // 10 = 11.
        d = (c | 0x20) - 'a' + 10;
      } else {
        return false;
      }
      v = v * 16 + d;
    }
    pos_ += 4;
    return true;
  }

  // Expects the cursor on the opening quote and leaves it past the closing one.
  MaybeError parseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        auto [r, n] = DecodeRune(s_.substr(pos_));
        // The length tells a decoding failure from a U+FFFD really present in the text, which
        // takes three bytes and is kept.
        if (r == kRuneError && n <= 1) return fail("invalid UTF-8");
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u = 0;
          if (!hex4(u)) return fail("invalid \\u escape");
          // A low half is valid only straight after a high one, and the branch below consumes it
          // there.
          if (u >= 0xDC00 && u <= 0xDFFF) return fail("lone surrogate");
          if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t lo = 0;
            if (!consume("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendRune(out, static_cast<char32_t>(u));
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void write(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    // Parsed numbers have text; the fallback keeps the output valid for a Number whose text was
    // left empty.
    case JsonValue::Kind::Number: out += v.text.empty() ? "0" : v.text; break;
    case JsonValue::Kind::String: out += QuoteJSON(v.text); break;
    case JsonValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      break;
    case JsonValue::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += QuoteJSON(v.members[i].first);
        out += ':';
        write(out, v.members[i].second);
      }
      out += '}';
      break;
  }
}

}  // namespace

// A linear search. The pointer leads into members, so adding or removing members can invalidate
// it.
const JsonValue* JsonValue::Find(std::string_view name) const {
  for (const auto& [k, v] : members) {
    if (k == name) return &v;
  }
  return nullptr;
}

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

JsonValue JsonValue::Number(long long n) {
  JsonValue v;
  v.kind = Kind::Number;
  v.text = std::to_string(n);
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Result<JsonValue> ParseJSON(std::string_view text) { return Parser(text).parseDocument(); }

std::string WriteJSON(const JsonValue& v) {
  std::string out;
  write(out, v);
  return out;
}

// Multi-byte characters are copied rather than escaped, so the result is UTF-8 and not plain
// ASCII.
std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = DecodeRune(s.substr(i));
      if (r == kRuneError && n <= 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, n));
      }
      // Moves on by at least one byte even if the decoder reports a length of zero, or the loop
      // would not end.
      i += n ? n : 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace kova
