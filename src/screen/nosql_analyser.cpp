#include "screen/nosql_analyser.h"

#include "screen/ascii_text.h"

namespace kova {
namespace {

// Query operators, and the aggregation stages that read other
// collections (case as MongoDB spells them). Update operators ($set,
// $unset, $inc, …) are left out: analytics beacons (`"$set": {…}` of
// people properties) send them as plain keys.
constexpr std::string_view kOperators[] = {
    "eq",         "ne",          "gt",         "gte",        "lt",          "lte",     "in",
    "nin",        "exists",      "type",       "regex",      "options",     "where",   "expr",
    "jsonSchema", "mod",         "text",       "all",        "elemMatch",   "size",    "not",
    "or",         "and",         "nor",        "function",   "accumulator", "comment", "lookup",
    "unionWith",  "graphLookup", "bitsAllSet", "bitsAnySet", "geoWithin",   "near"};

bool isOperator(std::string_view name) {
  for (std::string_view op : kOperators) {
    if (name == op) return true;
  }
  return false;
}

// "$name" at pos (pos on the '$'): the end of the name when it is an
// operator, else npos.
size_t operatorAt(std::string_view v, size_t pos) {
  const size_t end = ascii::IdentEnd(v, pos + 1);
  if (end == pos + 1 || !isOperator(v.substr(pos + 1, end - pos - 1))) return std::string_view::npos;
  return end;
}

// A GraphQL variable definition's type at pos (`$type: Kind!`, `$in:
// [ID!]`): a name or a list of one, where an operator takes a literal, an
// object or an array of values.
bool graphQLTypeAt(std::string_view v, size_t pos) {
  if (pos < v.size() && v[pos] == '[') pos = ascii::SkipSpaces(v, pos + 1);
  const size_t end = ascii::IdentEnd(v, pos);
  if (end == pos) return false;
  const std::string_view name = v.substr(pos, end - pos);
  return name != "true" && name != "false" && name != "null" && name != "undefined" && name != "function" &&
         name != "new" && name != "this";
}

Finding finding(std::string_view value, std::string_view rule, int score, size_t pos) {
  const size_t start = pos > 16 ? pos - 16 : 0;
  return Finding{"NOSQL", rule, score, FragmentOf(value, start, kMaxFragmentBytes)};
}

size_t skipBack(std::string_view v, size_t pos) {  // index of the first non-space before pos, or npos
  while (pos > 0) {
    --pos;
    if (!ascii::IsSpace(v[pos])) return pos;
  }
  return std::string_view::npos;
}

// An operand of a comparison: a number, a quoted string or an identifier
// path; returns its end or npos.
size_t operandEnd(std::string_view v, size_t pos) {
  if (pos >= v.size()) return std::string_view::npos;
  const char c = v[pos];
  if (c == '\'' || c == '"') {
    // Left open at the end: the query's own quote closes it.
    const size_t close = v.find(c, pos + 1);
    return close == std::string_view::npos ? v.size() : close + 1;
  }
  size_t i = pos;
  while (i < v.size() && (ascii::IsIdent(v[i]) || v[i] == '.')) ++i;
  return i == pos ? std::string_view::npos : i;
}

// "||" or "&&" then `a == a` with both sides the same literal.
bool tautologyAt(std::string_view v, size_t pos) {
  size_t a = ascii::SkipSpaces(v, pos);
  const size_t aEnd = operandEnd(v, a);
  if (aEnd == std::string_view::npos) return false;
  size_t op = ascii::SkipSpaces(v, aEnd);
  if (op + 1 >= v.size() || v[op] != '=' || v[op + 1] != '=') return false;
  op += 2;
  if (op < v.size() && v[op] == '=') ++op;
  const size_t b = ascii::SkipSpaces(v, op);
  const size_t bEnd = operandEnd(v, b);
  if (bEnd == std::string_view::npos) return false;
  std::string_view left = v.substr(a, aEnd - a);
  std::string_view right = v.substr(b, bEnd - b);
  auto unquote = [](std::string_view s) {
    if (s.empty() || (s[0] != '\'' && s[0] != '"')) return s;
    const char q = s[0];
    s.remove_prefix(1);
    if (!s.empty() && s.back() == q) s.remove_suffix(1);
    return s;
  };
  left = unquote(left);
  right = unquote(right);
  if (left.empty() || left != right) return false;
  // Literals only: `a == a` of two names is a comparison of a field with itself in prose-like code.
  return ascii::IsDigit(left[0]) || v[a] == '\'' || v[a] == '"' || left == "true";
}

// JavaScript that a $where string breakout runs, at pos (after the
// separator and spaces).
bool whereStatementAt(std::string_view v, size_t pos, bool afterSemicolon) {
  if (ascii::StartsWithAt(v, pos, "this.")) {
    const size_t end = ascii::IdentEnd(v, pos + 5);
    if (end == pos + 5) return false;
    const size_t next = ascii::SkipSpaces(v, end);
    return next < v.size() &&
           (v[next] == '.' || v[next] == '=' || v[next] == '!' || v[next] == '<' || v[next] == '>' || v[next] == '[');
  }
  if (!afterSemicolon) return false;
  const size_t end = ascii::IdentEnd(v, pos);
  const std::string_view word = v.substr(pos, end - pos);
  if (word.empty()) return false;
  const size_t next = ascii::SkipSpaces(v, end);
  const char after = next < v.size() ? v[next] : '\0';
  if (word == "return") {
    return after == '(' || after == '!' || ascii::IsDigit(after) || tautologyAt(v, next) ||
           ascii::StartsWithAt(v, next, "true") || ascii::StartsWithAt(v, next, "false") ||
           ascii::StartsWithAt(v, next, "this.");
  }
  if (word == "sleep" || word == "while" || word == "for" || word == "tojson" || word == "emit") return after == '(';
  if (word == "var" || word == "let" || word == "const") {
    const size_t eq = ascii::SkipSpaces(v, ascii::IdentEnd(v, next));
    return ascii::IsIdentStart(after) && eq < v.size() && v[eq] == '=';
  }
  if (word == "do") return after == '{';
  if (word == "db") return after == '.';
  // `it=new Date()`: a timing loop's start.
  return after == '=' && ascii::StartsWithAt(v, ascii::SkipSpaces(v, next + 1), "new ");
}

}  // namespace

std::optional<Finding> analyseNoSQL(std::string_view value) {
  const size_t n = value.size();
  // A name that is an operator itself: a JSON key or form field "$ne".
  if (n > 1 && value[0] == '$' && operatorAt(value, 0) == n) return finding(value, "operator in name", 15, 0);

  // Operators: '$' then a name.
  for (size_t p = value.find('$'); p != std::string_view::npos; p = value.find('$', p + 1)) {
    const size_t end = operatorAt(value, p);
    if (end == std::string_view::npos) continue;
    // In a field name: "[$ne]".
    if (p > 0 && value[p - 1] == '[' && end < n && value[end] == ']') {
      return finding(value, "operator in name", 15, p - 1);
    }
    // As an object key: optionally quoted, then ':', after '{', ',' or the start.
    size_t after = end;
    size_t before = p;
    const bool quoted = p > 0 && (value[p - 1] == '"' || value[p - 1] == '\'');
    if (quoted) {
      if (after >= n || value[after] != value[p - 1]) continue;
      ++after;
      before = p - 1;
    }
    after = ascii::SkipSpaces(value, after);
    if (after >= n || value[after] != ':') continue;
    if (!quoted && graphQLTypeAt(value, ascii::SkipSpaces(value, after + 1))) continue;
    const size_t prev = skipBack(value, before);
    if (prev == std::string_view::npos || value[prev] == '{' || value[prev] == ',') {
      return finding(value, "operator", 15, before);
    }
  }

  // JavaScript in $where: separators after a quote that ends the string
  // the value was put in. Inside '…' the value's quotes alternate: the
  // first, third, … close the query's string, the others open one of the
  // value's own (`x === 'a' || this.y` is code, not a breakout).
  static constexpr ascii::ByteSet kSeparators(";&|");
  size_t counted = 0;  // quotes are counted in value[0, counted)
  size_t singles = 0;
  size_t doubles = 0;
  auto closesQueryString = [&](size_t q) {
    for (; counted <= q; ++counted) {
      const char ch = value[counted];
      if (counted > 0 && value[counted - 1] == '\\') continue;
      if (ch == '\'') ++singles;
      if (ch == '"') ++doubles;
    }
    return (value[q] == '\'' ? singles : doubles) % 2 == 1;
  };
  for (size_t p = kSeparators.FindIn(value); p != std::string_view::npos; p = kSeparators.FindIn(value, p + 1)) {
    const char c = value[p];
    size_t sepEnd = p + 1;
    if (c != ';') {
      if (p + 1 >= n || value[p + 1] != c) continue;
      sepEnd = p + 2;
    }
    const size_t next = ascii::SkipSpaces(value, sepEnd);
    if (c == '|' && tautologyAt(value, sepEnd)) return finding(value, "tautology", 10, p);
    const size_t q = skipBack(value, p);
    const bool afterQuote =
        q != std::string_view::npos && (value[q] == '\'' || value[q] == '"') && closesQueryString(q);
    if (afterQuote && whereStatementAt(value, next, c == ';')) return finding(value, "where injection", 15, q);
    if (c != ';' && afterQuote && tautologyAt(value, sepEnd)) return finding(value, "tautology", 10, q);
    if (c == '&' || c == '|') p = sepEnd - 1;
  }

  // Prototype pollution: a key that reaches Object.prototype when a
  // backend merges the request into an object (`a[__proto__][admin]=1`,
  // `{"__proto__": …}`, `constructor[prototype]`).
  // The key as a whole name, in brackets, as a JSON key, or with a path
  // after it; a comparison with the word (`key === '__proto__'`) is code
  // that guards against it.
  for (size_t p = value.find("__proto__"); p != std::string_view::npos; p = value.find("__proto__", p + 9)) {
    size_t b = p;
    size_t a = p + 9;
    if (b > 0 && (value[b - 1] == '"' || value[b - 1] == '\'') && a < n && value[a] == value[b - 1]) {
      --b;
      ++a;
    }
    const char before = b > 0 ? value[b - 1] : '\0';
    const char after = a < n ? value[a] : '\0';
    const bool key = b < p && ascii::SkipSpaces(value, a) < n && value[ascii::SkipSpaces(value, a)] == ':';
    if ((b == 0 && a == n) || (before == '[' && after == ']') || key ||
        ((b == 0 || before == '.' || before == ']') && (after == '.' || after == '['))) {
      return finding(value, "prototype pollution", 15, p);
    }
  }
  for (size_t p = value.find("constructor"); p != std::string_view::npos; p = value.find("constructor", p + 11)) {
    size_t i = p + 11;
    if (i < n && value[i] == ']') ++i;
    if (i < n && (value[i] == '.' || value[i] == '[')) {
      ++i;
      if (i < n && (value[i] == '"' || value[i] == '\'')) ++i;
      // `constructor[prototype]`, or a path through `constructor.prototype.`.
      if (value.compare(i, 9, "prototype") == 0) {
        size_t j = i + 9;
        if (j < n && (value[j] == '"' || value[j] == '\'')) ++j;
        if ((value[i - 1] == '[' || value[i - 2] == '[') && j < n && value[j] == ']') {
          return finding(value, "prototype pollution", 15, p);
        }
        if (value[i - 1] == '.' && j + 1 < n && value[j] == '.' && ascii::IsIdentStart(value[j + 1])) {
          return finding(value, "prototype pollution", 15, p);
        }
      }
      // `this.constructor.constructor('return process')()`: the Function
      // constructor, out of any sandbox.
      if (value.compare(i, 11, "constructor") == 0 && ascii::SkipSpaces(value, i + 11) < n &&
          value[ascii::SkipSpaces(value, i + 11)] == '(') {
        return finding(value, "javascript injection", 15, p);
      }
    }
  }

  // Server-side JavaScript reaching the process: what a $where, an eval or
  // a template sandbox escape runs.
  for (std::string_view word : {"child_process", "process.mainModule", "process.binding("}) {
    const size_t p = value.find(word);
    if (p != std::string_view::npos && (p == 0 || !ascii::IsIdent(value[p - 1]))) {
      return finding(value, "javascript injection", 15, p);
    }
  }

  // The mongo shell.
  for (size_t p = value.find("db."); p != std::string_view::npos; p = value.find("db.", p + 1)) {
    if (!ascii::BoundaryBefore(value, p)) continue;
    const size_t nameEnd = ascii::IdentEnd(value, p + 3);
    const std::string_view name = value.substr(p + 3, nameEnd - p - 3);
    if (nameEnd >= n) break;
    if (value[nameEnd] == '(' && (name == "getCollection" || name == "dropDatabase" || name == "eval" ||
                                  name == "runCommand" || name == "getSiblingDB" || name == "adminCommand")) {
      return finding(value, "shell call", 15, p);
    }
    if (value[nameEnd] == '.' && !name.empty()) {
      const size_t mEnd = ascii::IdentEnd(value, nameEnd + 1);
      const std::string_view m = value.substr(nameEnd + 1, mEnd - nameEnd - 1);
      if (mEnd < n && value[mEnd] == '(' &&
          (m == "find" || m == "findOne" || m == "drop" || m == "remove" || m == "insert" || m == "insertOne" ||
           m == "update" || m == "updateMany" || m == "deleteMany" || m == "aggregate" || m == "mapReduce")) {
        return finding(value, "shell call", 15, p);
      }
    }
  }
  return std::nullopt;
}

}  // namespace kova
