#include "screen/java_analyser.h"

#include <array>
#include <cstring>

#include "screen/ascii_text.h"

namespace kova {
namespace {

// Classes and packages that run commands, load or define code, reach
// naming services, or are known deserialisation gadgets. An entry ending in
// "." names a package.
constexpr std::string_view kSensitive[] = {
    "java.lang.Runtime",
    "java.lang.ProcessBuilder",
    "java.lang.ProcessImpl",
    "java.lang.UNIXProcess",
    "java.lang.ClassLoader",
    "java.lang.Class",
    "java.lang.Process",
    "java.io.File",
    "java.io.FileInputStream",
    "java.io.FileOutputStream",
    "java.io.FileReader",
    "java.io.FileWriter",
    "java.io.RandomAccessFile",
    "java.io.ObjectInputStream",
    "java.io.ObjectOutputStream",
    "java.io.PrintWriter",
    "java.nio.file.Files",
    "java.nio.file.Paths",
    "java.net.Socket",
    "java.net.URL",
    "org.omg.CORBA.",
    "java.lang.reflect.",
    "java.lang.invoke.",
    "java.lang.System.",
    "java.net.URLClassLoader",
    "java.beans.XMLDecoder",
    "java.beans.EventHandler",
    "ch.qos.logback.core.db.",
    "java.rmi.",
    "javax.script.",
    "javax.naming.",
    "javax.management.",
    "javax.el.",
    "jdk.jshell.",
    "jdk.nashorn.",
    "sun.misc.Unsafe",
    "sun.misc.BASE64Decoder",
    "sun.rmi.",
    "com.sun.rowset.JdbcRowSetImpl",
    "com.sun.org.apache.",
    "com.sun.jndi.",
    "org.apache.commons.collections.functors.",
    "org.apache.commons.collections4.functors.",
    "org.apache.commons.beanutils.BeanComparator",
    "org.apache.xalan.xsltc.trax.TemplatesImpl",
    "org.apache.xbean.naming.",
    "org.apache.naming.factory.",
    "org.apache.tomcat.dbcp.",
    "org.apache.struts2.",
    "org.codehaus.groovy.runtime.",
    "org.springframework.context.support.",
    "org.springframework.beans.factory.config.",
    "org.mozilla.javascript.",
    "org.python.core.",
    "com.opensymphony.xwork2.",
    "com.mchange.v2.c3p0.",
    "groovy.lang.GroovyShell",
    "groovy.lang.GroovyClassLoader",
    "bsh.Interpreter",
    "ognl.OgnlContext",
    "ognl.MemberAccess",
    "freemarker.template.utility.",
};

// Reflective members: `.name(`. Only Java has these names.
constexpr std::string_view kReflective[] = {"getClass",
                                            "forName",
                                            "getMethod",
                                            "getMethods",
                                            "getDeclaredMethod",
                                            "getDeclaredMethods",
                                            "getDeclaredField",
                                            "getDeclaredConstructor",
                                            "getConstructor",
                                            "getConstructors",
                                            "newInstance",
                                            "getRuntime",
                                            "loadClass",
                                            "getClassLoader",
                                            "setAccessible",
                                            "getEngineByName",
                                            "defineClass",
                                            "getProtectionDomain",
                                            "getSystemClassLoader",
                                            "getDeclaredFields"};

// Members other languages share, which only count next to a reflective one.
constexpr std::string_view kCalls[] = {"exec", "invoke", "start", "eval", "getInputStream", "lookup"};

// Classes that run commands, evaluate scripts, load code or reach a naming
// service, constructed by their simple name.
constexpr std::string_view kConstructed[] = {"ProcessBuilder", "ScriptEngineManager", "URLClassLoader",
                                             "InitialContext", "ObjectInputStream",   "XMLDecoder",
                                             "JdbcRowSetImpl", "GroovyShell",         "Interpreter"};

// OGNL's context variables.
constexpr std::string_view kOgnlVars[] = {
    "context", "request", "session", "application", "parameters", "attr",     "_memberAccess", "root",
    "this",    "dm",      "ct",      "cr",          "ou",         "ognlUtil", "container"};

Finding finding(std::string_view value, std::string_view rule, int score, size_t pos) {
  const size_t start = pos > 8 ? pos - 8 : 0;
  return Finding{"JAVA", rule, score, FragmentOf(value, start, kMaxFragmentBytes)};
}

// Qualified Java name at pos (identifiers joined by dots); its end, and
// the number of dots in *dots.
size_t qualifiedNameEnd(std::string_view v, size_t pos, int* dots) {
  *dots = 0;
  size_t i = ascii::IdentEnd(v, pos);
  if (i == pos) return pos;
  while (i + 1 < v.size() && v[i] == '.' && (ascii::IsIdentStart(v[i + 1]) || v[i + 1] == '$')) {
    const size_t next = ascii::IdentEnd(v, i + 1);
    if (next == i + 1) break;
    ++*dots;
    i = next;
  }
  return i;
}

// Base64 or hex bytes continue a token at pos - 1.
bool tokenStartAt(std::string_view v, size_t pos) {
  if (pos == 0) return true;
  const char c = v[pos - 1];
  return !ascii::IsAlnum(c) && c != '+' && c != '/';
}

std::optional<Finding> serialized(std::string_view value) {
  for (const void* p = std::memchr(value.data(), '\xac', value.size()); p != nullptr;) {
    const size_t i = static_cast<const char*>(p) - value.data();
    if (value.substr(i, 4) == std::string_view("\xac\xed\x00\x05", 4))
      return finding(value, "serialized object", 20, i);
    p = i + 1 < value.size() ? std::memchr(value.data() + i + 1, '\xac', value.size() - i - 1) : nullptr;
  }
  for (size_t p = value.find("rO0AB"); p != std::string_view::npos; p = value.find("rO0AB", p + 1)) {
    if (tokenStartAt(value, p)) return finding(value, "serialized object", 20, p);
  }
  // Hex: found from its "0005", rare in text.
  for (size_t p = value.find("0005"); p != std::string_view::npos; p = value.find("0005", p + 1)) {
    if (p >= 4 && ascii::StartsWithAt(value, p - 4, "aced") && tokenStartAt(value, p - 4)) {
      return finding(value, "serialized object", 20, p - 4);
    }
  }
  return std::nullopt;
}

// The first segment of every entry of kSensitive.
bool sensitiveRoot(std::string_view word) {
  switch (word.size()) {
    case 2:
      return word == "ch";
    case 3:
      return word == "sun" || word == "jdk" || word == "com" || word == "org" || word == "bsh";
    case 4:
      return word == "java" || word == "ognl";
    case 5:
      return word == "javax";
    case 6:
      return word == "groovy";
    case 10:
      return word == "freemarker";
    default:
      return false;
  }
}

bool sensitiveAt(std::string_view v, size_t pos) {
  for (std::string_view s : kSensitive) {
    if (v.compare(pos, s.size(), s) != 0) continue;
    const size_t end = pos + s.size();
    // A package is followed by a name, a class by the end of its name.
    if (s.back() == '.' ? (end < v.size() && ascii::IsIdentStart(v[end]))
                        : (end >= v.size() || !ascii::IsIdent(v[end]))) {
      return true;
    }
  }
  return false;
}

template <size_t N>
bool inList(std::string_view word, const std::string_view (&list)[N]) {
  for (std::string_view w : list) {
    if (word == w) return true;
  }
  return false;
}

// The bytes each form needs, gathered in one pass so that a value lacking
// them skips the searches.
enum : unsigned { kDot = 1, kBracket = 2, kHash = 4, kAt = 8, kPercent = 16, kParen = 32, kBrace = 64, kSerial = 128 };

constexpr std::array<unsigned char, 256> kTriggers = [] {
  std::array<unsigned char, 256> t{};
  t['.'] = kDot;
  t['['] = kBracket;
  t['#'] = kHash;
  t['@'] = kAt;
  t['%'] = kPercent;
  t['('] = kParen;
  t['{'] = kBrace;
  t['0'] = kSerial;  // in "rO0AB" and "aced0005"
  t[0xAC] = kSerial;
  return t;
}();

int hexDigit(char c) {
  if (ascii::IsDigit(c)) return c - '0';
  const char l = ascii::Lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The text with Java's unicode escapes (`\u0023`, also `\uu0023`) decoded,
// as the Java and OGNL lexers read it; code points above ASCII stay as they
// were written. Empty when the text holds none.
std::string unicodeUnescaped(std::string_view v) {
  std::string out;
  size_t copied = 0;
  for (size_t i = v.find("\\u"); i != std::string_view::npos; i = v.find("\\u", i + 1)) {
    size_t j = i + 1;
    while (j < v.size() && v[j] == 'u') ++j;
    if (v.size() - j < 4) break;
    int code = 0;
    bool hex = true;
    for (size_t k = 0; k < 4; ++k) {
      const int d = hexDigit(v[j + k]);
      hex = hex && d >= 0;
      code = code * 16 + (d < 0 ? 0 : d);
    }
    if (!hex || code == 0 || code > 0x7F) continue;
    out.append(v.substr(copied, i - copied));
    out.push_back(static_cast<char>(code));
    copied = j + 4;
    i = copied - 1;
  }
  if (copied == 0) return {};
  out.append(v.substr(copied));
  return out;
}

std::optional<Finding> analyseText(std::string_view value);

}  // namespace

std::optional<Finding> analyseJava(std::string_view value) {
  if (auto f = analyseText(value)) return f;
  if (value.find("\\u") == std::string_view::npos) return std::nullopt;
  const std::string decoded = unicodeUnescaped(value);
  if (decoded.empty()) return std::nullopt;
  std::optional<Finding> f = analyseText(decoded);
  // The fragment shows the value as it came, from the start of the escapes.
  if (f) f->Fragment = FragmentOf(value, value.find("\\u"), kMaxFragmentBytes);
  return f;
}

namespace {

// A frame of a stack trace names the class at pos: "\tat java.io.File…".
// Crash reports and bug forms carry them.
bool stackFrameAt(std::string_view v, size_t pos) {
  return pos >= 3 && v[pos - 3] == 'a' && v[pos - 2] == 't' && (v[pos - 1] == ' ' || v[pos - 1] == '\t') &&
         (pos == 3 || ascii::IsSpace(v[pos - 4]));
}

// After "class" at i - 5, the members that reach the class loader:
// `.module.classLoader`, `.classLoader`, `.protectionDomain`, also as
// `['classLoader']`.
bool classLoaderAt(std::string_view value, size_t i) {
  const size_t n = value.size();
  auto member = [&](std::string_view word) {
    size_t j = i;
    if (j < n && value[j] == '.') {
      ++j;
    } else if (j < n && value[j] == '[') {
      ++j;
      if (j < n && (value[j] == '\'' || value[j] == '"')) ++j;
    } else {
      return false;
    }
    if (!ascii::StartsWithAt(value, j, word)) return false;
    j += word.size();
    if (j < n && (value[j] == '\'' || value[j] == '"')) ++j;
    if (j < n && value[j] == ']') ++j;
    i = j;
    return true;
  };
  if (member("module")) return member("classloader");
  return member("classloader") || member("protectiondomain");
}

std::optional<Finding> analyseText(std::string_view value) {
  unsigned present = 0;
  for (char c : value) present |= kTriggers[static_cast<unsigned char>(c)];
  if (present == 0) return std::nullopt;
  if (present & kSerial) {
    if (auto f = serialized(value)) return f;
  }
  if ((present & (kDot | kBracket | kHash | kAt | kParen | kPercent)) == 0) return std::nullopt;
  const size_t n = value.size();

  // One pass over the dots and brackets: class names of sensitive packages
  // (from their first dot), the class loader through bean properties
  // (Spring, Struts; in any case), and the reflective calls counted for
  // later. It steps byte by byte: dense dots, as numbers in JSON have, would
  // cost a search call each.
  static constexpr ascii::ByteSet kMemberStart(".[");
  size_t loader = n;  // where a class loader access starts
  int reflective = 0;
  int calls = 0;
  size_t firstReflective = n;
  for (size_t d = 1; d < n; ++d) {
    const char c = value[d];
    if (!kMemberStart.Has(c)) continue;
    if (c == '.' && ascii::IsAlpha(value[d - 1])) {
      size_t s = d;
      while (s > 0 && d - s < 12 && ascii::IsIdent(value[s - 1])) --s;
      if (ascii::BoundaryBefore(value, s) && (s == 0 || value[s - 1] != '.') && sensitiveRoot(value.substr(s, d - s)) &&
          sensitiveAt(value, s) && !stackFrameAt(value, s)) {
        return finding(value, "sensitive class", 15, s);
      }
    }
    if (c == '.' && d + 1 < n && ascii::IsIdentStart(value[d + 1])) {
      const size_t end = ascii::IdentEnd(value, d + 1);
      const size_t paren = ascii::SkipSpaces(value, end);
      // The chain the call ends: a stack frame's method is no call.
      const auto inFrame = [&] {
        size_t chain = d;
        while (chain > 0 && d - chain < 128 &&
               (ascii::IsIdent(value[chain - 1]) || value[chain - 1] == '.' || value[chain - 1] == '$')) {
          --chain;
        }
        return stackFrameAt(value, chain);
      };
      if (paren < n && value[paren] == '(' && !inFrame()) {
        const std::string_view member = value.substr(d + 1, end - d - 1);
        if (inList(member, kReflective)) {
          ++reflective;
          if (d < firstReflective) firstReflective = d;
        } else if (inList(member, kCalls)) {
          ++calls;
        }
      }
    }
    if (loader == n && d >= 5 && ascii::Lower(value[d - 1]) == 's' && ascii::StartsWithAt(value, d - 5, "class") &&
        ascii::BoundaryBefore(value, d - 5) && classLoaderAt(value, d)) {
      loader = d - 5;
    }
  }
  if (loader < n) return finding(value, "class loader access", 20, loader);

  if ((present & (kHash | kAt | kPercent)) != 0) {
    // OGNL: `#_memberAccess`, `#context[`, `(#a=`, `@pkg.Class@member`, `%{#`.
    for (size_t p = value.find('#'); p != std::string_view::npos; p = value.find('#', p + 1)) {
      const size_t end = ascii::IdentEnd(value, p + 1);
      if (end == p + 1) continue;
      const std::string_view name = value.substr(p + 1, end - p - 1);
      if (name == "_memberAccess") return finding(value, "ognl", 20, p);
      const char next = end < n ? value[end] : '\0';
      if (p > 0 && value[p - 1] == '(' && ascii::SkipSpaces(value, end) < n &&
          value[ascii::SkipSpaces(value, end)] == '=' && ascii::SkipSpaces(value, end) + 1 < n &&
          value[ascii::SkipSpaces(value, end) + 1] != '=') {
        return finding(value, "ognl", 15, p);
      }
      // `this.#root` is a JavaScript private field.
      if (inList(name, kOgnlVars) && (p == 0 || value[p - 1] != '.') &&
          (next == '[' || (next == '.' && end + 1 < n && ascii::IsIdentStart(value[end + 1])))) {
        return finding(value, "ognl", 15, p);
      }
    }
    for (size_t p = value.find('@'); p != std::string_view::npos; p = value.find('@', p + 1)) {
      int dots = 0;
      const size_t end = qualifiedNameEnd(value, p + 1, &dots);
      if (dots < 1 || end >= n || value[end] != '@') continue;
      // The class part is the last segment: a capital, as classes are named.
      size_t last = end;
      while (last > p + 1 && value[last - 1] != '.') --last;
      if (!(value[last] >= 'A' && value[last] <= 'Z')) continue;
      if (ascii::IdentEnd(value, end + 1) > end + 1) return finding(value, "ognl", 20, p);
    }
    for (size_t p = value.find("%{"); p != std::string_view::npos; p = value.find("%{", p + 2)) {
      size_t i = ascii::SkipSpaces(value, p + 2);
      while (i < n && value[i] == '(') i = ascii::SkipSpaces(value, i + 1);
      if (i < n && (value[i] == '#' || value[i] == '@')) return finding(value, "ognl", 15, p);
      // `%{3*4}`: Struts evaluating a computation, the usual probe.
      size_t d = i;
      while (d < n && ascii::IsDigit(value[d])) ++d;
      if (d > i) {
        const size_t op = ascii::SkipSpaces(value, d);
        const size_t rhs = op < n ? ascii::SkipSpaces(value, op + 1) : n;
        if (op < n && (value[op] == '*' || value[op] == '+' || value[op] == '-' || value[op] == '/') && rhs < n &&
            ascii::IsDigit(value[rhs])) {
          return finding(value, "ognl", 10, p);
        }
      }
    }
  }

  // `new ProcessBuilder(`: a sensitive class constructed by its simple name.
  for (size_t p = value.find("new"); p != std::string_view::npos; p = value.find("new", p + 3)) {
    if (!ascii::BoundaryBefore(value, p) || p + 3 >= n || !ascii::IsSpace(value[p + 3])) continue;
    const size_t s = ascii::SkipSpaces(value, p + 3);
    const size_t end = ascii::IdentEnd(value, s);
    if (end > s && inList(value.substr(s, end - s), kConstructed) && ascii::SkipSpaces(value, end) < n &&
        value[ascii::SkipSpaces(value, end)] == '(') {
      return finding(value, "sensitive class", 15, p);
    }
  }

  // Polymorphic typing in JSON (fastjson's "@type", Jackson's "@class")
  // naming a class: JSON-LD's "@type": "Person" names none.
  for (size_t p = value.find("\"@"); p != std::string_view::npos; p = value.find("\"@", p + 2)) {
    if (!ascii::StartsWithAt(value, p + 2, "type\"") && !ascii::StartsWithAt(value, p + 2, "class\"")) continue;
    size_t i = ascii::SkipSpaces(value, value.find('"', p + 2) + 1);
    if (i >= n || value[i] != ':') continue;
    i = ascii::SkipSpaces(value, i + 1);
    if (i >= n || value[i] != '"') continue;
    int dots = 0;
    const size_t end = qualifiedNameEnd(value, i + 1, &dots);
    if (dots >= 2 && end < n && value[end] == '"') return finding(value, "type gadget", 15, p);
  }

  // Groovy runs a string as a command: "id".execute().
  for (size_t p = value.find(".execute"); p != std::string_view::npos; p = value.find(".execute", p + 8)) {
    if (p == 0 || (value[p - 1] != '"' && value[p - 1] != '\'' && value[p - 1] != ']')) continue;
    if (ascii::SkipSpaces(value, p + 8) < n && value[ascii::SkipSpaces(value, p + 8)] == '(') {
      return finding(value, "reflection", 15, p);
    }
  }

  // Spring EL type reference: T(pkg.Class).
  for (size_t p = value.find('T'); p != std::string_view::npos; p = value.find('T', p + 1)) {
    if (!ascii::BoundaryBefore(value, p)) continue;
    size_t i = ascii::SkipSpaces(value, p + 1);
    if (i >= n || value[i] != '(') continue;
    i = ascii::SkipSpaces(value, i + 1);
    int dots = 0;
    const size_t end = qualifiedNameEnd(value, i, &dots);
    // A class: its last segment capitalised, as Java names classes.
    size_t last = end;
    while (last > i && value[last - 1] != '.') --last;
    if (dots >= 1 && last < end && value[last] >= 'A' && value[last] <= 'Z' && ascii::SkipSpaces(value, end) < n &&
        value[ascii::SkipSpaces(value, end)] == ')') {
      return finding(value, "type reference", 20, p);
    }
  }

  // Reflective calls: one with another call of the chain, or one in an expression.
  if (reflective >= 1 && reflective + calls >= 2) return finding(value, "reflection", 15, firstReflective);
  if (reflective == 1) {
    for (size_t p = value.find('{'); p != std::string_view::npos && p < firstReflective; p = value.find('{', p + 1)) {
      if (p > 0 && (value[p - 1] == '$' || value[p - 1] == '#' || value[p - 1] == '%' || value[p - 1] == '*')) {
        return finding(value, "reflection", 15, firstReflective);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

}  // namespace kova
