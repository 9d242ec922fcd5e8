// A small strict JSON reader and writer (RFC 8259) for the ACME exchange.
// Objects keep their keys sorted and written without whitespace, which is
// also the canonical form a JWK thumbprint needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kova::autocert::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : t_(Type::Bool), b_(b) {}  // NOLINT
  Value(double d) : t_(Type::Number), n_(d) {}  // NOLINT
  Value(int i) : t_(Type::Number), n_(double(i)) {}  // NOLINT
  Value(int64_t i) : t_(Type::Number), n_(double(i)) {}  // NOLINT
  Value(const char* s) : t_(Type::String), s_(s) {}  // NOLINT
  Value(std::string s) : t_(Type::String), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : t_(Type::String), s_(s) {}  // NOLINT
  Value(Array a) : t_(Type::Array), a_(std::move(a)) {}  // NOLINT
  Value(Object o) : t_(Type::Object), o_(std::move(o)) {}  // NOLINT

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
  const Array& array() const;
  const Object& object() const;

  // Member of an object, or nullptr (also for a non-object).
  const Value* find(std::string_view key) const;
  // The member's text when it is a string, else "".
  const std::string& getString(std::string_view key) const;

  // Building: makes this an object (or array) when it is null.
  Value& operator[](const std::string& key);
  void push_back(Value v);

  // Compact text: no whitespace, keys sorted, strings escaped minimally.
  std::string Dump() const;

  bool operator==(const Value& o) const;

 private:
  // A plain tagged record: only the member of the tag is meaningful.
  Type t_ = Type::Null;
  bool b_ = false;
  double n_ = 0;
  std::string s_;
  Array a_;
  Object o_;
};

// Strict parse: one value, optional surrounding whitespace, no trailing text,
// no duplicate keys, valid UTF-8 and escapes, nesting at most maxDepth deep.
// Errors read "json: <what> at offset N".
Result<Value> Parse(std::string_view text, int maxDepth = 64);

}  // namespace kova::autocert::json
