// Query strings and paths: the standard query parser and the percent-encoders
// the checks, the sanitizer and the router share.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kova {

// Names mapped to their values in arrival order; names iterate in ascending
// byte order, which is the order Encode writes them in.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  using const_iterator = Map::const_iterator;
  using iterator = Map::iterator;

  Values() = default;
  explicit Values(Map m) : m_(std::move(m)) {}

  // First value of the name, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name by one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // "name=value" pairs joined with "&", names ascending, values of one name
  // in order, both escaped with QueryEscape.
  std::string Encode() const;

  std::vector<std::string>& operator[](const std::string& name) { return m_[name]; }
  const_iterator find(const std::string& name) const { return m_.find(name); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  const Map& map() const { return m_; }

  bool operator==(const Values&) const = default;

 private:
  Map m_;
};

struct ParsedQuery {
  Values values;
  // The first invalid escape met; its pair is missing from values.
  MaybeError error;
};

// Pairs separated by "&" or ";", each split at its first "=" (no "=": empty
// value), name and value unescaped with QueryUnescape. Empty segments are
// skipped; a pair whose name or value holds an invalid escape is dropped and
// parsing goes on.
ParsedQuery ParseQuery(std::string_view query);

// Percent-decoding with "+" as space. A "%" not followed by two hex digits
// fails with `invalid URL escape "%zz"` (the "%" and at most two bytes after).
Result<std::string> QueryUnescape(std::string_view s);
// Whether every "%" in s opens an escape of two hex digits: the one way
// QueryUnescape and PathUnescape fail.
bool EscapesValid(std::string_view s);
// Percent-decoding that leaves "+" alone (path segments).
Result<std::string> PathUnescape(std::string_view s);

// Letters, digits, "-", "_", ".", "~" as themselves, space as "+", every other
// byte as "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// Escapes for one path segment: like QueryEscape, but space is "%20" and the
// sub-delimiters "$&+:=@" stay as they are.
std::string PathEscape(std::string_view s);
// Escapes a whole decoded path for a Location header: as PathEscape, but "/",
// ";" and "," are kept.
std::string EscapePath(std::string_view path);

// The router's clean form of a URL path: empty becomes "/", a leading "/" is
// added, repeated slashes, "." and ".." are resolved ("/.." stays "/"), and a
// trailing "/" of the original is kept except for the root.
std::string CleanPath(std::string_view p);
// Whether CleanPath(p) would give p back: found without building it.
bool IsCleanPath(std::string_view p);

}  // namespace kova
