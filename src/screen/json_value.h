// A small, strict JSON reader and writer for the line-oriented tools: one
// value per text, UTF-8 only, bounded nesting, numbers kept as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kova {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content, or a number's lexeme
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in input order, names unique

  // The member with this name, or nullptr (also for non-objects).
  const JsonValue* Find(std::string_view name) const;

  static JsonValue Null();
  static JsonValue Bool(bool b);
  static JsonValue Number(long long n);
  static JsonValue String(std::string s);
};

struct JsonMember {
  std::string first;  // the name
  JsonValue second;
};

inline JsonValue JsonValue::Null() { return JsonValue(); }

inline constexpr int kMaxJsonDepth = 64;

// Parses exactly one value surrounded by optional white space. Rejects
// invalid UTF-8, bare control characters in strings, lone surrogates,
// duplicate member names, nesting deeper than kMaxJsonDepth and trailing
// text. Errors name the byte offset.
Result<JsonValue> ParseJSON(std::string_view text);

// The compact text of a value; objects keep their member order.
std::string WriteJSON(const JsonValue& v);
// A JSON string literal for s; invalid UTF-8 is written as U+FFFD.
std::string QuoteJSON(std::string_view s);

}  // namespace kova
