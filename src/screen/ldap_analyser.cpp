#include "screen/ldap_analyser.h"

#include <cstring>

#include "screen/ascii_text.h"

namespace kova {
namespace {

// attributedescription then filtertype at pos (RFC 4515): descr or
// numericoid, options ";opt", then "=", "~=", ">=", "<=", or an extensible
// match ":dn", ":rule" ending in ":=". Returns the position after the
// filter type, or npos.
size_t itemAt(std::string_view v, size_t pos) {
  size_t i = pos;
  if (i < v.size() && ascii::IsAlpha(v[i])) {
    while (i < v.size() && (ascii::IsAlnum(v[i]) || v[i] == '-')) ++i;
  } else if (i < v.size() && ascii::IsDigit(v[i])) {
    while (i < v.size() && (ascii::IsDigit(v[i]) || v[i] == '.')) ++i;
  } else if (i >= v.size() || v[i] != ':') {
    return std::string_view::npos;
  }
  while (i < v.size() && v[i] == ';') {
    ++i;
    while (i < v.size() && (ascii::IsAlnum(v[i]) || v[i] == '-')) ++i;
  }
  if (i >= v.size()) return std::string_view::npos;
  if (v[i] == '=') return i + 1;
  if ((v[i] == '~' || v[i] == '>' || v[i] == '<') && i + 1 < v.size() && v[i + 1] == '=') return i + 2;
  if (v[i] == ':') {
    // Extensible match: [":dn"] [":" matchingrule] ":=".
    size_t j = i;
    for (int part = 0; part < 3 && j < v.size() && v[j] == ':'; ++part) {
      if (j + 1 < v.size() && v[j + 1] == '=') return j + 2;
      ++j;
      while (j < v.size() && (ascii::IsAlnum(v[j]) || v[j] == '.' || v[j] == '-')) ++j;
    }
  }
  return std::string_view::npos;
}

// A filter component right after a "(" at pos: a composition with its
// first nested filter, an absolute filter, or an item.
bool componentAt(std::string_view v, size_t pos) {
  if (pos >= v.size()) return false;
  const char c = v[pos];
  if (c == '&' || c == '|' || c == '!') {
    // "(&)" and "(|)" are the absolute true and false filters (RFC 4526);
    // otherwise a nested filter opens.
    // At the end of the value the filter's own ")" closes it; an item
    // right after the operator is what servers that are lax about the
    // grammar read as the nested filter.
    if (pos + 1 == v.size()) return c != '!';
    return v[pos + 1] == '(' || (v[pos + 1] == ')' && c != '!') || itemAt(v, pos + 1) != std::string_view::npos;
  }
  return itemAt(v, pos) != std::string_view::npos;
}

Finding finding(std::string_view value, std::string_view rule, int score, size_t pos) {
  const size_t start = pos > 16 ? pos - 16 : 0;
  return Finding{"LDAP", rule, score, FragmentOf(value, start, kMaxFragmentBytes)};
}

}  // namespace

std::optional<Finding> analyseLDAP(std::string_view value) {
  for (size_t p = value.find(')'); p != std::string_view::npos; p = value.find(')', p + 1)) {
    if (p + 1 >= value.size()) break;
    const char next = value[p + 1];
    // `*)` or `))` then NUL: a C string of the filter ends there.
    if (next == '\0' && p > 0 && (value[p - 1] == '*' || value[p - 1] == ')')) {
      return finding(value, "filter truncation", 10, p);
    }
    if (next != '(') continue;
    size_t open = p + 2;
    if (open < value.size() && value[open] == '(') ++open;  // "*)((|..." still opens a component
    if (componentAt(value, open)) return finding(value, "filter breakout", 15, p);
  }
  // A value that is a composed filter: "(&(", "(|(" or "(!(" opening an
  // item at its start (inside text, `if(!(a=b))` is code).
  const size_t p = ascii::SkipSpaces(value, 0);
  if (p + 3 < value.size() && value[p] == '(') {
    const char op = value[p + 1];
    if ((op == '&' || op == '|' || op == '!') && value[p + 2] == '(' &&
        itemAt(value, p + 3) != std::string_view::npos) {
      return finding(value, "filter", 10, p);
    }
  }
  return std::nullopt;
}

}  // namespace kova
