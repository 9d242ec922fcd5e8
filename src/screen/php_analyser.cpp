#include "screen/php_analyser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "screen/ascii_text.h"
#include "util/ascii.h"

namespace kova {
namespace {

constexpr std::string_view kWrappers[] = {"php",  "phar",          "expect",         "zip",   "glob",
                                          "data", "compress.zlib", "compress.bzip2", "zlib",  "ogg",
                                          "rar",  "ssh2.shell",    "ssh2.exec",      "bzip2", "phpvfscomposer"};

// Functions that run a command or a callback named by a string: a string
// argument is enough.
constexpr std::string_view kCommandCalls[] = {
    "system",      "passthru",      "shell_exec",      "exec",           "popen",
    "proc_open",   "pcntl_exec",    "create_function", "call_user_func", "call_user_func_array",
    "show_source", "highlight_file"};

// Functions that run code, include files or write them: a finding when the
// argument is a request variable or a decoder's output (a string argument
// is as often JavaScript or prose).
constexpr std::string_view kCodeCalls[] = {"eval",
                                           "assert",
                                           "include",
                                           "include_once",
                                           "require",
                                           "require_once",
                                           "file_put_contents",
                                           "fwrite",
                                           "fputs",
                                           "unserialize",
                                           "readfile",
                                           "file_get_contents",
                                           "fopen",
                                           "mail",
                                           "putenv",
                                           "ini_set",
                                           "dl",
                                           "array_map",
                                           "array_filter",
                                           "usort",
                                           "uasort",
                                           "base64_decode",
                                           "gzinflate",
                                           "gzuncompress",
                                           "str_rot13",
                                           "hex2bin"};

// Functions that call a function named by a string argument.
constexpr std::string_view kCallbackTakers[] = {"call_user_func",
                                                "call_user_func_array",
                                                "array_map",
                                                "array_filter",
                                                "array_walk",
                                                "array_walk_recursive",
                                                "array_reduce",
                                                "usort",
                                                "uasort",
                                                "uksort",
                                                "register_shutdown_function",
                                                "register_tick_function",
                                                "iterator_apply",
                                                "forward_static_call",
                                                "forward_static_call_array",
                                                "set_error_handler",
                                                "set_exception_handler",
                                                "ob_start",
                                                "preg_replace_callback",
                                                "spl_autoload_register",
                                                "header_register_callback",
                                                "mb_ereg_replace_callback"};

// Built-in classes that read files, fetch URLs or call functions by name
// once constructed (the usual targets of object injection and of
// `new $class($arg)`).
constexpr std::string_view kClasses[] = {"SplFileObject",      "SoapClient",         "SimpleXMLElement",
                                         "DirectoryIterator",  "FilesystemIterator", "GlobIterator",
                                         "ReflectionFunction", "ReflectionClass",    "Phar",
                                         "PharData",           "ZipArchive",         "XSLTProcessor"};

// Decoders an obfuscated payload wraps its code in.
constexpr std::string_view kDecoders[] = {"base64_decode", "gzinflate", "gzuncompress",    "gzdecode",
                                          "str_rot13",     "hex2bin",   "urldecode",       "rawurldecode",
                                          "strrev",        "chr",       "convert_uudecode"};

// php.ini directives that make PHP include or run what the request sends
// (`-d allow_url_include=1` in a CGI query).
constexpr std::string_view kDirectives[] = {"allow_url_include", "auto_prepend_file", "auto_append_file",
                                            "disable_functions", "open_basedir",      "cgi.force_redirect",
                                            "safe_mode",         "suhosin.simulation"};

constexpr std::string_view kSuperglobals[] = {"_GET",   "_POST", "_REQUEST", "_COOKIE", "_SERVER",
                                              "_FILES", "_ENV",  "GLOBALS",  "_SESSION"};

Finding finding(std::string_view value, std::string_view rule, int score, size_t pos) {
  const size_t start = pos > 8 ? pos - 8 : 0;
  return Finding{"PHP", rule, score, FragmentOf(value, start, kMaxFragmentBytes)};
}

// Whether word is one of List. The lengths the list holds are known at
// compile time: most words (a hostile value's one-letter names before each
// "(") are turned away without a comparison.
template <const auto& List>
bool inList(std::string_view word, bool noCase = true) {
  static constexpr uint64_t kLengths = [] {
    uint64_t m = 0;
    for (const std::string_view w : List) m |= w.size() < 64 ? uint64_t{1} << w.size() : 0;
    return m;
  }();
  static_assert(std::none_of(std::begin(List), std::end(List), [](std::string_view w) { return w.size() >= 64; }));
  if (word.size() >= 64 || (kLengths >> word.size() & 1) == 0) return false;
  for (const std::string_view w : List) {
    if (noCase ? ascii::EqualsNoCase(word, w) : word == w) return true;
  }
  return false;
}

// Decimal digits at pos, with the "+" unserialize accepts; the value, or -1.
long numberAt(std::string_view v, size_t& pos) {
  if (pos < v.size() && v[pos] == '+') ++pos;
  const size_t start = pos;
  long n = 0;
  while (pos < v.size() && ascii::IsDigit(v[pos]) && pos - start < 9) n = n * 10 + (v[pos++] - '0');
  return pos == start ? -1 : n;
}

// `O:<len>:"<name>":<count>:{` (or `C:`) at pos, the letter.
bool serializedObjectAt(std::string_view v, size_t pos) {
  size_t i = pos + 2;
  const long len = numberAt(v, i);
  if (len <= 0 || i + 1 >= v.size() || v[i] != ':' || v[i + 1] != '"') return false;
  i += 2;
  if (v.size() - i < static_cast<size_t>(len) + 2) return false;
  const std::string_view name = v.substr(i, static_cast<size_t>(len));
  if (!ascii::IsIdentStart(name[0]) && name[0] != '\\') return false;
  for (char c : name) {
    if (!ascii::IsIdent(c) && c != '\\' && static_cast<unsigned char>(c) < 0x80) return false;
  }
  i += static_cast<size_t>(len);
  if (v[i] != '"' || v[i + 1] != ':') return false;
  i += 2;
  if (numberAt(v, i) < 0) return false;
  return i + 1 < v.size() && v[i] == ':' && v[i + 1] == '{';
}

// The argument at pos (after "(" and spaces) is a variable or the output
// of a decoder (decodersOnly), or also a string, a backtick command or a
// call of any listed function.
bool runnableArgumentAt(std::string_view v, size_t pos, bool decodersOnly) {
  if (pos >= v.size()) return false;
  const char c = v[pos];
  if (c == '$') return pos + 1 < v.size() && (ascii::IsIdentStart(v[pos + 1]) || v[pos + 1] == '{');
  if (!decodersOnly && (c == '"' || c == '\'' || c == '`')) return true;
  const size_t end = ascii::IdentEnd(v, pos);
  if (end == pos) return false;
  const size_t paren = ascii::SkipSpaces(v, end);
  if (paren >= v.size() || v[paren] != '(') return false;
  const std::string_view word = v.substr(pos, end - pos);
  if (inList<kDecoders>(word)) return true;
  return !decodersOnly && (inList<kCommandCalls>(word) || inList<kCodeCalls>(word));
}

int hexDigit(char c) {
  if (ascii::IsDigit(c)) return c - '0';
  const char l = ascii::Lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// A short double-quoted string's text as PHP decodes it (`"\x73ystem"`,
// `"\163ystem"`, `"\u{73}ystem"`), in buf; the raw text when it holds no
// escape or does not fit.
std::string_view phpStringText(std::string_view raw, char quote, std::array<char, 32>& buf) {
  if (quote != '"' || raw.find('\\') == std::string_view::npos) return raw;
  size_t out = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (out == buf.size()) return raw;
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      const char k = raw[i + 1];
      if (k == 'x' && i + 2 < raw.size() && hexDigit(raw[i + 2]) >= 0) {
        int v = hexDigit(raw[i + 2]);
        i += 2;
        if (i + 1 < raw.size() && hexDigit(raw[i + 1]) >= 0) v = v * 16 + hexDigit(raw[++i]);
        c = static_cast<char>(v);
      } else if (k >= '0' && k <= '7') {
        int v = 0;
        size_t j = i + 1;
        for (; j < raw.size() && j < i + 4 && raw[j] >= '0' && raw[j] <= '7'; ++j) v = v * 8 + (raw[j] - '0');
        c = static_cast<char>(v & 0xFF);
        i = j - 1;
      } else if (k == 'u' && i + 2 < raw.size() && raw[i + 2] == '{') {
        const size_t close = raw.find('}', i + 3);
        if (close == std::string_view::npos || close - i > 9) return raw;
        int v = 0;
        for (size_t j = i + 3; j < close; ++j) v = hexDigit(raw[j]) < 0 ? 0x100 : v * 16 + hexDigit(raw[j]);
        if (v > 0x7F) return raw;
        c = static_cast<char>(v);
        i = close;
      }
    }
    buf[out++] = c;
  }
  return std::string_view(buf.data(), out);
}

// preg_replace's pattern with the e modifier: the replacement is evaluated.
bool evalModifierAt(std::string_view v, size_t pos) {
  if (pos >= v.size() || (v[pos] != '"' && v[pos] != '\'')) return false;
  const char quote = v[pos];
  if (pos + 1 >= v.size()) return false;
  const char delim = v[pos + 1];
  if (ascii::IsAlnum(delim) || delim == '\\' || ascii::IsSpace(delim)) return false;
  const char closeDelim = delim == '(' ? ')' : delim == '{' ? '}' : delim == '[' ? ']' : delim == '<' ? '>' : delim;
  size_t i = pos + 2;
  while (i < v.size() && v[i] != closeDelim && v[i] != quote) i += (v[i] == '\\') ? 2 : 1;
  if (i >= v.size() || v[i] != closeDelim) return false;
  for (++i; i < v.size() && ascii::IsAlpha(v[i]); ++i) {
    if (v[i] == 'e') return i + 1 < v.size() && (ascii::IsAlpha(v[i + 1]) || v[i + 1] == quote);
  }
  return false;
}

// The bytes each form needs, gathered in one pass so that a value lacking
// them skips the searches.
enum : unsigned { kColon = 1, kEquals = 2, kUpperP = 4, kQuote = 8, kLess = 16, kParen = 32 };

constexpr std::array<unsigned char, 256> kTriggers = [] {
  std::array<unsigned char, 256> t{};
  t[':'] = kColon;
  t['='] = kEquals;
  t['P'] = kUpperP;
  t['\''] = kQuote;
  t['"'] = kQuote;
  t['<'] = kLess;
  t['('] = kParen;
  return t;
}();

}  // namespace

std::optional<Finding> analysePHP(std::string_view value) {
  unsigned present = 0;
  for (char c : value) present |= kTriggers[static_cast<unsigned char>(c)];
  if (present == 0) return std::nullopt;
  const size_t n = value.size();

  if ((present & kColon) != 0) {
    // Serialised objects: a letter O or C, ':' and a length.
    for (size_t p = value.find(':'); p != std::string_view::npos; p = value.find(':', p + 1)) {
      if (p == 0 || (value[p - 1] != 'O' && value[p - 1] != 'C')) continue;
      if (p >= 2 && ascii::IsAlnum(value[p - 2])) continue;
      if (serializedObjectAt(value, p - 1)) return finding(value, "serialized object", 20, p - 1);
    }
  }

  if ((present & kEquals) != 0) {
    // Directives set from the request.
    for (size_t eq = value.find('='); eq != std::string_view::npos; eq = value.find('=', eq + 1)) {
      size_t end = eq;
      while (end > 0 && ascii::IsSpace(value[end - 1])) --end;
      size_t s = end;
      while (s > 0 && end - s < 24 && (ascii::IsIdent(value[s - 1]) || value[s - 1] == '.')) --s;
      if (s < end && ascii::BoundaryBefore(value, s) && inList<kDirectives>(value.substr(s, end - s))) {
        return finding(value, "directive", 20, s);
      }
    }
  }

  if ((present & kColon) != 0) {
    // Stream wrappers: "scheme://".
    for (size_t p = value.find("://"); p != std::string_view::npos; p = value.find("://", p + 3)) {
      size_t s = p;
      while (s > 0 && (ascii::IsAlnum(value[s - 1]) || value[s - 1] == '.' || value[s - 1] == '_')) --s;
      const std::string_view scheme = value.substr(s, p - s);
      if (scheme.empty() || !inList<kWrappers>(scheme)) continue;
      // Something must follow that names a resource.
      if (p + 3 >= n || ascii::IsSpace(value[p + 3]) || value[p + 3] == '\'' || value[p + 3] == '"' ||
          value[p + 3] == ')') {
        continue;
      }
      return finding(value, "stream wrapper", 20, s);
    }
  }

  if ((present & kUpperP) != 0) {
    // An opening tag in base64, as a data: URL or a filter chain carries it:
    // "<?php" and "<?=" encode to these at the start of a token.
    for (size_t p = value.find("PD"); p != std::string_view::npos; p = value.find("PD", p + 2)) {
      if (p > 0 && (ascii::IsAlnum(value[p - 1]) || value[p - 1] == '+' || value[p - 1] == '/')) continue;
      if (value.compare(p, 6, "PD9waH") == 0 || value.compare(p, 4, "PD89") == 0) {
        return finding(value, "code", 20, p);
      }
    }
  }

  if ((present & (kQuote | kColon)) == (kQuote | kColon)) {
    // include/require of a URL, with or without parentheses; found from the
    // word's tail, rare in text, in either of its usual cases.
    for (std::string_view tail : {"nclude", "NCLUDE", "equire", "EQUIRE"}) {
      for (size_t t = value.find(tail); t != std::string_view::npos; t = value.find(tail, t + 6)) {
        if (t == 0) continue;
        const size_t p = t - 1;
        if (!ascii::StartsWithAt(value, p, "include") && !ascii::StartsWithAt(value, p, "require")) continue;
        if (!ascii::BoundaryBefore(value, p)) continue;
        size_t end = p + 7;
        if (ascii::StartsWithAt(value, end, "_once")) end += 5;
        size_t i = ascii::SkipSpaces(value, end);
        if (i < n && value[i] == '(') i = ascii::SkipSpaces(value, i + 1);
        if (i == end || i >= n || (value[i] != '\'' && value[i] != '"')) continue;
        size_t s = i + 1;
        while (s < n && (ascii::IsAlnum(value[s]) || value[s] == '.')) ++s;
        if (s > i + 1 && value.compare(s, 3, "://") == 0) return finding(value, "dangerous call", 20, p);
      }
    }
  }

  if ((present & kLess) != 0) {
    // Opening tags.
    for (size_t p = ascii::FindLiteral(value, "<?"); p != std::string_view::npos;
         p = ascii::FindLiteral(value, "<?", p + 2)) {
      if (p + 2 < n && value[p + 2] == '=' && p + 3 < n) return finding(value, "code", 20, p);
      if (ascii::StartsWithAt(value, p + 2, "php") && p + 5 < n &&
          (ascii::IsSpace(value[p + 5]) || value[p + 5] == '(' || value[p + 5] == '$')) {
        return finding(value, "code", 20, p);
      }
    }
  }

  if ((present & kParen) != 0) {
    // Calls: name "(" argument; a method call (`->exec(`, `.exec(`, `::`) is another language or API.
    for (size_t p = value.find('('); p != std::string_view::npos; p = value.find('(', p + 1)) {
      // Between a name and its "(" PHP allows spaces and comments; a comment
      // there hides the call, spaces are also how prose is written.
      size_t end = p;
      bool commented = false;
      for (int gaps = 0; gaps < 4; ++gaps) {
        while (end > 0 && ascii::IsSpace(value[end - 1])) --end;
        if (end < 4 || value[end - 1] != '/' || value[end - 2] != '*') break;
        size_t open = end - 2;
        while (open >= 2 && end - open < 64 && !(value[open - 2] == '/' && value[open - 1] == '*')) --open;
        if (open < 2 || value[open - 2] != '/' || value[open - 1] != '*') break;
        end = open - 2;
        commented = true;
      }
      // `'system'('id')`: PHP calls a string that names a function.
      // Also in parentheses: `("system")("id")`.
      const size_t named = end > 1 && value[end - 1] == ')' ? end - 1 : end;
      if (named > 1 && (value[named - 1] == '\'' || value[named - 1] == '"')) {
        const char q = value[named - 1];
        size_t open = named - 1;
        while (open > 0 && named - open < 64 && value[open - 1] != q) --open;
        std::array<char, 32> buf;
        if (open > 0 && value[open - 1] == q &&
            inList<kCommandCalls>(phpStringText(value.substr(open, named - 1 - open), q, buf))) {
          return finding(value, "dangerous call", 20, open - 1);
        }
      }
      size_t start = end;
      while (start > 0 && ascii::IsIdent(value[start - 1])) --start;
      if (start == end || !ascii::IsIdentStart(value[start])) {
        // `$_GET[a](…)`, `$f(…)`: a variable function.
        if (end > 0 && value[end - 1] == ']') {
          size_t open = end - 1;
          while (open > 0 && end - open < 64 && value[open] != '[') --open;
          if (value[open] == '[') {
            size_t vs = open;
            while (vs > 0 && ascii::IsIdent(value[vs - 1])) --vs;
            if (vs > 0 && value[vs - 1] == '$' && inList<kSuperglobals>(value.substr(vs, open - vs), false)) {
              return finding(value, "variable function", 20, vs - 1);
            }
          }
        }
        continue;
      }
      if (start > 0 && value[start - 1] == '$') {
        if (runnableArgumentAt(value, ascii::SkipSpaces(value, p + 1), true)) {
          return finding(value, "variable function", 20, start - 1);
        }
        continue;
      }
      if (start > 0 && (value[start - 1] == '.' || value[start - 1] == '>' || value[start - 1] == ':')) continue;
      const std::string_view name = value.substr(start, end - start);
      // `new SplFileObject('/etc/passwd')`: a class that does harm once built.
      if (start >= 4 && ascii::IsSpace(value[start - 1]) && inList<kClasses>(name, false)) {
        size_t w = start - 1;
        while (w > 0 && ascii::IsSpace(value[w - 1])) --w;
        if (w >= 3 && ascii::StartsWithAt(value, w - 3, "new") && ascii::BoundaryBefore(value, w - 3)) {
          return finding(value, "dangerous class", 20, w - 3);
        }
      }
      const size_t arg = ascii::SkipSpaces(value, p + 1);
      if (ascii::EqualsNoCase(name, "preg_replace")) {
        if (evalModifierAt(value, arg)) return finding(value, "dangerous call", 20, start);
      } else if (ascii::EqualsNoCase(name, "phpinfo")) {
        if (arg < n && value[arg] == ')') return finding(value, "dangerous call", 15, start);
      } else if (inList<kCommandCalls>(name)) {
        // A string argument counts right after the name: `system ('x' is …)` is prose.
        if (runnableArgumentAt(value, arg, end != p && !commented)) return finding(value, "dangerous call", 20, start);
      } else if (inList<kCodeCalls>(name)) {
        if (runnableArgumentAt(value, arg, true)) return finding(value, "dangerous call", 20, start);
      }
    }
  }

  if ((present & kParen) != 0) {
    // PHP's string interpolation runs a call in `{${f()}}` (the curly form
    // with a variable variable) and in `${@f()}` (errors silenced): syntax
    // no other language shares, written to run whatever f is once the value
    // lands in a string PHP evaluates.
    for (size_t p = value.find("${"); p != std::string_view::npos; p = value.find("${", p + 2)) {
      size_t i = ascii::SkipSpaces(value, p + 2);
      const bool curly = p > 0 && value[p - 1] == '{';
      const bool silenced = i < n && value[i] == '@';
      if (!curly && !silenced) continue;
      if (silenced) i = ascii::SkipSpaces(value, i + 1);
      const size_t end = ascii::IdentEnd(value, i);
      if (end == i || !ascii::IsIdentStart(value[i])) continue;
      if (const size_t open = ascii::SkipSpaces(value, end); open < n && value[open] == '(')
        return finding(value, "interpolated call", 20, curly ? p - 1 : p);
    }
  }

  if ((present & kQuote) != 0) {
    // A command function handed by name to a function that calls back:
    // `array_map('system', …)`, `call_user_func("passthru", …)`.
    static constexpr ascii::ByteSet kQuotes("'\"");
    for (size_t q = kQuotes.FindIn(value); q != std::string_view::npos; q = kQuotes.FindIn(value, q + 1)) {
      size_t before = q;
      while (before > 0 && ascii::IsSpace(value[before - 1])) --before;
      if (before == 0 || (value[before - 1] != '(' && value[before - 1] != ',')) continue;
      const size_t end = ascii::IdentEnd(value, q + 1);
      if (end >= n || value[end] != value[q]) continue;
      const std::string_view name = value.substr(q + 1, end - q - 1);
      const size_t after = ascii::SkipSpaces(value, end + 1);
      if (after >= n || (value[after] != ',' && value[after] != ')')) continue;
      if (!inList<kCommandCalls>(name) && !ascii::EqualsNoCase(name, "assert")) continue;
      size_t open = before - 1;
      while (open > 0 && q - open < 128 && value[open] != '(') --open;
      if (value[open] != '(') continue;
      size_t fnEnd = open;
      while (fnEnd > 0 && ascii::IsSpace(value[fnEnd - 1])) --fnEnd;
      size_t fnStart = fnEnd;
      while (fnStart > 0 && ascii::IsIdent(value[fnStart - 1])) --fnStart;
      if (inList<kCallbackTakers>(value.substr(fnStart, fnEnd - fnStart)))
        return finding(value, "dangerous call", 20, q);
    }
  }

  return std::nullopt;
}

}  // namespace kova
