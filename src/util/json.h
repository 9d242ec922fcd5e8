// The one JSON reader and writer (RFC 8259): strict parsing of hostile text,
// values that keep object members in their order and numbers as written, a
// compact writer, and a writer with sorted keys for canonical forms (the JWK
// thumbprint of RFC 7638).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kova::json {

class Value;
using Array = std::vector<Value>;
// Members in input (or insertion) order; names are unique.
using Object = std::vector<std::pair<std::string, Value>>;

inline constexpr int kMaxDepth = 64;

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}                                       // NOLINT: implicit by design
  Value(bool b) : t_(Type::Bool), b_(b) {}                       // NOLINT
  Value(double d) : t_(Type::Number), n_(d) {}                   // NOLINT
  Value(int i) : t_(Type::Number), n_(double(i)) {}              // NOLINT
  Value(int64_t i) : t_(Type::Number), n_(double(i)) {}          // NOLINT
  Value(const char* s) : t_(Type::String), s_(s) {}              // NOLINT
  Value(std::string s) : t_(Type::String), s_(std::move(s)) {}   // NOLINT
  Value(std::string_view s) : t_(Type::String), s_(s) {}         // NOLINT
  Value(json::Array a) : t_(Type::Array), a_(std::move(a)) {}    // NOLINT
  Value(json::Object o) : t_(Type::Object), o_(std::move(o)) {}  // NOLINT

  // A number as written in a document; written back the same way.
  static Value NumberText(std::string lexeme, double value);

  Type type() const { return t_; }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isNumber() const { return type() == Type::Number; }
  bool isString() const { return type() == Type::String; }
  bool isArray() const { return type() == Type::Array; }
  bool isObject() const { return type() == Type::Object; }

  // Accessors for a value of the right type; the wrong type gives an empty value.
  bool boolean() const;
  double number() const;
  const std::string& str() const;
  // A parsed number's text as written; "" for numbers built in code.
  const std::string& lexeme() const;
  const json::Array& array() const;
  const json::Object& object() const;

  // Member of an object, or nullptr (also for a non-object).
  const Value* find(std::string_view key) const;
  // The member's text when it is a string, else "".
  const std::string& getString(std::string_view key) const;

  // Building: makes this an object (or array) when it is null. A new member
  // goes after the others.
  Value& operator[](std::string_view key);
  void push_back(Value v);

  // Compact text, members in their order.
  std::string Dump() const;
  // Compact text with the members of every object sorted by name.
  std::string DumpSorted() const;

  // Numbers compare by value, objects member by member in order.
  bool operator==(const Value& o) const;

 private:
  // A plain tagged record: only the member of the tag is meaningful (and s_
  // of a parsed number, which holds its lexeme).
  Type t_ = Type::Null;
  bool b_ = false;
  double n_ = 0;
  std::string s_;
  json::Array a_;
  json::Object o_;
};

// Strict parse: one value, optional surrounding white space, no trailing
// text, no duplicate member names, valid UTF-8 and escapes (no lone
// surrogates), no bare control characters in strings, finite numbers,
// nesting at most maxDepth deep. Errors read "json: <what> at offset N".
Result<Value> Parse(std::string_view text, int maxDepth = kMaxDepth);

// Appends s as a JSON string: a double-quoted literal in which the quote, the
// backslash, control characters (C0 and C1), DEL and the line and paragraph
// separators are escaped, and every byte that is not part of valid UTF-8 becomes
// \ufffd. Always valid JSON, whatever bytes s holds.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace kova::json
