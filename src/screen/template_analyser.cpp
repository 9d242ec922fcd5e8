#include "screen/template_analyser.h"

#include "screen/ascii_text.h"
#include "screen/path_analyser.h"
#include "util/ascii.h"

namespace kova {
namespace {

// Objects engines put in every template's scope, through which the
// internals or the configuration are reached.
constexpr std::string_view kEngineObjects[] = {
    "config",
    "self",
    "_self",
    "request",
    "settings",
    "lipsum",
    "cycler",
    "joiner",
    "namespace",
    "url_for",
    "get_flashed_messages",
    "_context",
    "__builtins__",
    "constructor",
    "_TemplateReference__context",
};

// Calls that run commands, evaluate code, load modules or classes, or read
// files, in the languages whose templates interpolate `${ }`, `#{ }`,
// `<% %>` and `@( )` (JavaScript, Ruby, Python, Java, C#).
constexpr std::string_view kDangerousCalls[] = {
    "require",     "exec",          "execSync",  "spawn",        "spawnSync",    "fork",          "system",
    "popen",       "eval",          "execute",   "getRuntime",   "forName",      "getClass",      "newInstance",
    "invoke",      "getMethod",     "loadClass", "getSession",   "setAttribute", "import",        "__import__",
    "getattr",     "open",          "readFile",  "readFileSync", "Function",     "constructor",   "Start",
    "ReadAllText", "WriteAllText",  "GetType",   "send",         "public_send",  "instance_eval", "class_eval",
    "syscall",     "spawn_process", "load",      "read",         "readlines",    "check_output",  "Popen"};

// Functions that run a command, named as a callback.
constexpr std::string_view kCommandFunctions[] = {"system",    "passthru",   "exec",   "shell_exec", "popen",
                                                  "proc_open", "pcntl_exec", "assert", "eval"};

// Strings that name a JavaScript object's internals.
constexpr std::string_view kInternals[] = {"constructor", "__proto__", "prototype"};

// Freemarker builtins that create objects or evaluate text.
constexpr std::string_view kBuiltins[] = {"new", "api", "eval", "interpret", "exec", "eval_json"};

// Statement keywords of Jinja2, Twig, Django and Liquid.
constexpr std::string_view kStatements[] = {
    "for",      "if",      "set",    "import",    "include",   "extends", "macro",  "call",     "from",
    "block",    "raw",     "with",   "filter",    "load",      "debug",   "endfor", "endif",    "autoescape",
    "assign",   "capture", "unless", "case",      "render",    "elif",    "else",   "endblock", "embed",
    "sandbox",  "do",      "apply",  "verbatim",  "spaceless", "cycle",   "now",    "ssi",      "templatetag",
    "tablerow", "liquid",  "echo",   "increment", "decrement", "print",   "module"};

// Statements that only branch or loop on what their body names.
constexpr std::string_view kControlFlow[] = {"if",     "elif",  "else",     "endif",  "for",
                                             "endfor", "block", "endblock", "unless", "endunless"};

// Smarty tags that read files or URLs or evaluate text: `{fetch file=…}`.
constexpr std::string_view kSmartyTags[] = {"fetch", "include", "eval", "math", "config_load", "insert"};

// Freemarker directives.
constexpr std::string_view kDirectives[] = {"assign",   "list",    "if",      "include",  "import", "macro",
                                            "function", "attempt", "setting", "global",   "local",  "ftl",
                                            "visit",    "recurse", "nested",  "compress", "switch"};

// Velocity directives that take an argument in parentheses.
constexpr std::string_view kVelocity[] = {"set", "foreach", "evaluate", "parse", "include", "define", "macro"};

// Smarty tags that run PHP.
constexpr std::string_view kSmartyCalls[] = {"system", "passthru",          "exec",     "shell_exec", "eval", "phpinfo",
                                             "popen",  "file_get_contents", "readfile", "assert"};

template <size_t N>
bool inList(std::string_view word, const std::string_view (&list)[N]) {
  for (std::string_view w : list) {
    if (word == w) return true;
  }
  return false;
}

enum class Token { None, Name, Number, String, Close, Other };

int hexValue(char c) {
  if (ascii::IsDigit(c)) return c - '0';
  const char l = ascii::Lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// A name of an object's internals: a dunder (`__class__`), a mangled
// private name (`_TemplateReference__context`); `__` alone is gettext.
bool isInternalName(std::string_view name) {
  if (name.find("__") == std::string_view::npos) return false;
  for (char c : name) {
    if (c != '_') return true;
  }
  return false;
}

// A string literal's text names internals: "__" or a JavaScript internal,
// also when spelt with the escapes Python and JavaScript strings decode
// (`'\x5f\x5fclass\x5f\x5f'`, `'\u005f'`, `'\137'`).
bool namesInternals(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) {
    return text.find("__") != std::string_view::npos || inList(text, kInternals);
  }
  int underscores = 0;  // consecutive decoded underscores
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char k = text[i + 1];
      int code = -1;
      size_t len = 0;
      if ((k == 'x' || k == 'u') && i + 2 < text.size()) {
        const size_t digits = k == 'x' ? 2 : 4;
        int v = 0;
        size_t j = 0;
        for (; j < digits && i + 2 + j < text.size() && hexValue(text[i + 2 + j]) >= 0; ++j) {
          v = v * 16 + hexValue(text[i + 2 + j]);
        }
        if (j == digits) {
          code = v;
          len = 2 + digits;
        }
      } else if (k >= '0' && k <= '7') {
        int v = 0;
        size_t j = 0;
        for (; j < 3 && i + 1 + j < text.size() && text[i + 1 + j] >= '0' && text[i + 1 + j] <= '7'; ++j) {
          v = v * 8 + (text[i + 1 + j] - '0');
        }
        code = v;
        len = 1 + j;
      }
      if (code >= 0) {
        c = code == '_' ? '_' : 'x';
        i += len - 1;
      }
    }
    underscores = c == '_' ? underscores + 1 : 0;
    if (underscores >= 2) return true;
  }
  return false;
}

// What an expression does, learnt in one pass over its tokens.
struct Expression {
  bool traversal = false;      // a dunder or name-mangled member, or a JS internal by name
  bool dangerousCall = false;  // a call of one of kDangerousCalls, or a filter handed a command
  bool literalCall = false;    // a method of a literal, a call of a call's result, attr()
  bool computation = false;    // arithmetic on literals
  bool builtin = false;        // Freemarker ?new() and the like
  bool command = false;        // a backtick
  bool engineObject = false;   // the expression starts at one of the engine's objects
  bool selfObject = false;     // ... at the template itself (self, _self)
  bool typeReference = false;  // T(…)
};

Expression examine(std::string_view e) {
  Expression x;
  Token prev = Token::None;
  Token beforeOp = Token::None;  // the operand before a pending arithmetic operator
  char op = 0;
  bool first = true;
  std::string_view lastName;  // the name a "(" after it calls
  bool literalChain = false;  // the member chain being read starts at a literal: `''.join`
  // Open brackets: whether each is a literal ([1, 2], a tuple) or a call's.
  bool literalOpen[16] = {};
  bool callOpen[16] = {};
  size_t depth = 0;
  bool closedLiteral = false;  // the last ")" or "]" closed a literal
  bool closedCall = false;     // ... closed a call's arguments
  int inCall = 0;              // open call parentheses
  const size_t n = e.size();
  size_t i = 0;
  auto operand = [&](Token t) {
    if (op != 0 && (beforeOp == Token::Number || beforeOp == Token::String) &&
        (t == Token::Number || (t == Token::String && op == '*' && beforeOp == Token::Number))) {
      x.computation = true;
    }
    op = 0;
    prev = t;
  };
  while (i < n) {
    const char c = e[i];
    if (ascii::IsSpace(c)) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < n && e[j] != c) j += e[j] == '\\' ? 2 : 1;
      const std::string_view text = e.substr(i + 1, (j < n ? j : n) - i - 1);
      if (namesInternals(text)) x.traversal = true;
      // A command function named in a call's arguments: a Twig filter's
      // callback (`|filter('system')`), a ParameterBag filter's options.
      if (inCall > 0 && inList(text, kCommandFunctions)) x.dangerousCall = true;
      // A call handed the name of a file of the system or of secrets reads
      // it, whatever the helper is called: `{{ get_user_file("/etc/hosts") }}`.
      if (inCall > 0 && !x.dangerousCall && text.size() <= 256) {
        if (const std::optional<Finding> f = analysePath(text);
            f && f->Rule.find("sensitive") != std::string_view::npos)
          x.dangerousCall = true;
      }
      // Ruby calls without parentheses: `<%= system 'id' %>`.
      if (prev == Token::Name && i > 0 && ascii::IsSpace(e[i - 1]) && inList(lastName, kDangerousCalls)) {
        x.dangerousCall = true;
      }
      operand(Token::String);
      first = false;
      i = j + 1;
      continue;
    }
    if (ascii::IsDigit(c)) {
      while (i < n && (ascii::IsDigit(e[i]) || e[i] == '.')) ++i;
      operand(Token::Number);
      first = false;
      continue;
    }
    if (ascii::IsIdentStart(c)) {
      const size_t end = ascii::IdentEnd(e, i);
      const std::string_view name = e.substr(i, end - i);
      if (isInternalName(name)) x.traversal = true;
      // Symfony's `app.request.server`: the server's environment.
      if (first && name == "app" && e.compare(end, 15, ".request.server") == 0) x.engineObject = true;
      if (first && inList(name, kEngineObjects)) {
        const size_t next = ascii::SkipSpaces(e, end);
        if (next >= n || e[next] == '.' || e[next] == '[' || e[next] == '|') {
          x.engineObject = true;
          x.selfObject = name == "self" || name == "_self";
        }
      }
      if (name == "T" && end < n && e[end] == '(') x.typeReference = true;
      lastName = name;
      operand(Token::Name);
      first = false;
      i = end;
      continue;
    }
    bool keepChain = false;
    switch (c) {
      case '.':
        keepChain = true;
        if (prev == Token::String || prev == Token::Number || (prev == Token::Close && closedLiteral)) {
          literalChain = true;
        }
        break;
      case '(':
      case '[': {
        const bool called = prev == Token::Name || prev == Token::Close || prev == Token::String;
        if (c == '(' && called) {
          if (prev == Token::Name && inList(lastName, kDangerousCalls)) x.dangerousCall = true;
          // `''.join(…)`, `"x".getClass()`: a method of a literal is code.
          if (prev == Token::Name && literalChain) x.literalCall = true;
          // `f(…)(…)`: the result of a call called; `attr(…)` reaches any member.
          if (prev == Token::Close && closedCall) x.literalCall = true;
          if (prev == Token::Name && lastName == "attr") x.literalCall = true;
        }
        if (depth < 16) {
          literalOpen[depth] = c == '[' && !called;  // a list; a parenthesis groups
          callOpen[depth] = c == '(' && called;
        }
        if (c == '(' && called) ++inCall;
        ++depth;
        keepChain = called;
        prev = Token::Other;
        ++i;
        if (!keepChain) literalChain = false;
        continue;
      }
      case ')':
      case ']':
        if (depth > 0) --depth;
        closedLiteral = depth < 16 && literalOpen[depth];
        closedCall = depth < 16 && callOpen[depth];
        if (closedCall && inCall > 0) --inCall;
        prev = Token::Close;
        ++i;
        continue;
      case '?': {
        const size_t end = ascii::IdentEnd(e, i + 1);
        if (end > i + 1 && inList(e.substr(i + 1, end - i - 1), kBuiltins)) x.builtin = true;
        break;
      }
      case '`':
        x.command = true;
        break;
      case '*':
      case '+':
      case '-':
      case '/':
      case '%':
        if (prev == Token::Number || prev == Token::String) {
          beforeOp = prev;
          op = c;
          ++i;
          if (c == '*' && i < n && e[i] == '*') ++i;  // Python's power
          prev = Token::Other;
          literalChain = false;
          continue;
        }
        break;
      default:
        break;
    }
    if (!keepChain) literalChain = false;
    op = 0;
    prev = Token::Other;
    ++i;
  }
  return x;
}

Finding finding(std::string_view value, std::string_view rule, int score, size_t pos) {
  const size_t start = pos > 8 ? pos - 8 : 0;
  return Finding{"TEMPLATE", rule, score, FragmentOf(value, start, kMaxFragmentBytes)};
}

// What an expression must do to be a finding. A call counts when it runs,
// loads or reads something; in `{{ }}` also when it calls a method of a
// literal, a call's result, or reaches members through attr(): functions such as
// `{{ route('home') }}` and `${items.join(', ')}` are what templates and
// JavaScript are written with. In `{{ }}`, which belongs to template
// engines only, their globals (`config`, `request`) are engine objects; in
// the forms JavaScript, Ruby, ERB and Razor share, only the template's own
// self is.
enum class Mode { Template, Interpolation };

std::string_view judge(const Expression& x, Mode mode, bool backticksRun) {
  if (x.traversal) return "object traversal";
  if (x.builtin) return "builtin";
  if (mode == Mode::Template ? x.engineObject : x.selfObject) return "engine object";
  if (x.typeReference) return "call";
  if (x.command && backticksRun) return "command";
  if (x.computation) return "computation";
  // JavaScript calls a literal's methods all the time: `${' '.repeat(n)}`.
  if (x.dangerousCall || (mode == Mode::Template && x.literalCall)) return "call";
  return {};
}

// Finds the closers of one kind in one forward pass: the next closer after
// an opener is searched only when the last one found lies before it.
struct Closer {
  std::string_view text;
  std::string_view token;
  size_t last = 0;
  bool none = false;
  size_t after(size_t pos) {
    if (none) return std::string_view::npos;
    if (last < pos) {
      last = ascii::FindLiteral(text, token, pos);
      if (last == std::string_view::npos) none = true;
    }
    return none ? std::string_view::npos : last;
  }
};

// `prop: value`: the body of a CSS rule such as `*{margin:0}`.
bool cssDeclaration(std::string_view body) {
  size_t i = ascii::SkipSpaces(body, 0);
  if (i < body.size() && body[i] == '-') ++i;
  size_t end = i;
  while (end < body.size() && (ascii::IsAlnum(body[end]) || body[end] == '-')) ++end;
  if (end == i) return false;
  end = ascii::SkipSpaces(body, end);
  return end < body.size() && body[end] == ':';
}

// One delimited form of expression.
struct Form {
  std::string_view open;
  std::string_view close;
  Mode mode;
  bool backticksRun;  // a backtick in it runs a command (Ruby, ERB), not a JS template
  bool linkLike;      // also a wiki link: only computations and internals count
  bool css;           // also a CSS rule: `*{margin:0}`
};

constexpr Form kForms[] = {
    {"{{", "}}", Mode::Template, true, false, false},      {"${", "}", Mode::Interpolation, false, false, false},
    {"#{", "}", Mode::Interpolation, true, false, false},  {"*{", "}", Mode::Template, false, false, true},
    {"<%", "%>", Mode::Interpolation, true, false, false}, {"@(", ")", Mode::Interpolation, false, false, false},
    {"[[", "]]", Mode::Template, false, true, false},      {"@{", "}", Mode::Interpolation, false, false, false},
};

std::optional<Finding> delimited(std::string_view value, const Form& form) {
  Closer closer{value, form.close};
  for (size_t p = ascii::FindLiteral(value, form.open); p != std::string_view::npos;
       p = ascii::FindLiteral(value, form.open, p + 1)) {
    const size_t bodyStart = p + form.open.size();
    const size_t end = closer.after(bodyStart);
    if (end == std::string_view::npos) break;
    std::string_view body = value.substr(bodyStart, end - bodyStart);
    if (form.css && cssDeclaration(body)) {
      p = end;
      continue;
    }
    const Expression x = examine(body);
    std::string_view rule = judge(x, form.mode, form.backticksRun);
    if (form.linkLike && rule != "computation" && rule != "object traversal") rule = {};
    if (!rule.empty()) return finding(value, rule, rule == "computation" ? 10 : 15, p);
    p = end;
  }
  return std::nullopt;
}

// Names, attribute reads and commas only: no call, subscript or literal.
bool plainNames(std::string_view body) {
  for (char c : body)
    if (!(ascii::IsAlnum(c) || c == '_' || c == '.' || c == ',' || ascii::IsSpace(c) || c == '-')) return false;
  return true;
}

std::optional<Finding> statements(std::string_view value) {
  const size_t n = value.size();
  Closer closer{value, "%}"};
  for (size_t p = ascii::FindLiteral(value, "{%"); p != std::string_view::npos;
       p = ascii::FindLiteral(value, "{%", p + 2)) {
    size_t i = ascii::SkipSpaces(value, p + 2);
    if (i < n && (value[i] == '-' || value[i] == '+' || value[i] == '~')) i = ascii::SkipSpaces(value, i + 1);
    const size_t end = ascii::IdentEnd(value, i);
    if (end == i || !inList(value.substr(i, end - i), kStatements)) continue;
    const size_t close = closer.after(end);
    if (close == std::string_view::npos) break;
    const std::string_view rule = judge(examine(value.substr(end, close - end)), Mode::Template, true);
    // Control flow over plain names (`{% if cart %}`, `{% endfor %}`) reads
    // what the page has and runs nothing: how posts quote templates.
    if (rule.empty() && inList(value.substr(i, end - i), kControlFlow) && plainNames(value.substr(end, close - end)))
      continue;
    return finding(value, rule.empty() ? "statement" : rule, 15, p);
  }
  // Freemarker `<#assign …`, also in the square-bracket syntax.
  for (size_t p = value.find('#'); p != std::string_view::npos; p = value.find('#', p + 1)) {
    const char before = p > 0 ? value[p - 1] : '\0';
    const size_t end = ascii::IdentEnd(value, p + 1);
    if (end == p + 1) continue;
    const std::string_view word = value.substr(p + 1, end - p - 1);
    if ((before == '<' || before == '[') && inList(word, kDirectives) && end < n &&
        (ascii::IsSpace(value[end]) || value[end] == '>' || value[end] == ']')) {
      return finding(value, "statement", 15, p - 1);
    }
    // Velocity `#set($x = …)`, `#foreach($i in …)`, `#evaluate("…")`.
    if (inList(word, kVelocity)) {
      const size_t paren = ascii::SkipSpaces(value, end);
      if (paren < n && value[paren] == '(') {
        const size_t arg = ascii::SkipSpaces(value, paren + 1);
        if (arg < n && (value[arg] == '$' || value[arg] == '"' || value[arg] == '\'')) {
          return finding(value, "statement", 15, p);
        }
      }
    }
  }
  // JSP directives and declarations, scriptlets that import.
  for (size_t p = ascii::FindLiteral(value, "<%"); p != std::string_view::npos;
       p = ascii::FindLiteral(value, "<%", p + 2)) {
    size_t i = p + 2;
    if (i < n && value[i] == '@') {
      i = ascii::SkipSpaces(value, i + 1);
      if (ascii::StartsWithAt(value, i, "page") || ascii::StartsWithAt(value, i, "include") ||
          ascii::StartsWithAt(value, i, "taglib")) {
        return finding(value, "statement", 15, p);
      }
    } else if (i < n && value[i] == '!' && i + 1 < n && ascii::IsSpace(value[i + 1])) {
      return finding(value, "statement", 15, p);
    } else if (ascii::StartsWithAt(value, ascii::SkipSpaces(value, i), "import ")) {
      return finding(value, "statement", 15, p);
    }
  }
  // Razor: `@System.IO.File.ReadAllText(…)`, a chain from .NET's System
  // namespace called right after "@" (other roots are Python decorators).
  for (size_t p = value.find("@System."); p != std::string_view::npos; p = value.find("@System.", p + 1)) {
    size_t i = p + 1;
    int dots = 0;
    while (true) {
      const size_t end = ascii::IdentEnd(value, i);
      if (end == i) break;
      i = end;
      if (i + 1 < n && value[i] == '.' && ascii::IsIdentStart(value[i + 1])) {
        ++dots;
        ++i;
        continue;
      }
      break;
    }
    if (dots >= 1 && i < n && value[i] == '(' && (p == 0 || !ascii::IsAlnum(value[p - 1]))) {
      return finding(value, "call", 15, p);
    }
  }
  // Velocity's class tool.
  for (size_t p = ascii::FindLiteral(value, "$class."); p != std::string_view::npos;
       p = ascii::FindLiteral(value, "$class.", p + 1)) {
    if (ascii::StartsWithAt(value, p + 7, "inspect") || ascii::StartsWithAt(value, p + 7, "type") ||
        ascii::StartsWithAt(value, p + 7, "forname")) {
      return finding(value, "statement", 15, p);
    }
  }
  // Smarty: `{php}`, `{$smarty.…}`, `{system('id')}`, `{Smarty_Internal_…}`, `{self::…}`.
  for (size_t p = value.find('{'); p != std::string_view::npos; p = value.find('{', p + 1)) {
    if (p > 0 && (ascii::IsIdent(value[p - 1]) || value[p - 1] == ')')) continue;  // a code block
    size_t i = p + 1;
    if (i < n && value[i] == '/') ++i;
    if (ascii::StartsWithAt(value, i, "php}")) return finding(value, "statement", 15, p);
    if (value.compare(p + 1, 8, "$smarty.") == 0 || value.compare(p + 1, 16, "Smarty_Internal_") == 0 ||
        value.compare(p + 1, 6, "self::") == 0) {
      return finding(value, "statement", 15, p);
    }
    {
      const size_t tagEnd = ascii::IdentEnd(value, p + 1);
      if (tagEnd > p + 1 && tagEnd < n && value[tagEnd] == ' ' &&
          inList(value.substr(p + 1, tagEnd - p - 1), kSmartyTags)) {
        // Its attributes: `name=value` pairs, then the closing brace.
        const size_t attr = ascii::IdentEnd(value, tagEnd + 1);
        if (attr > tagEnd + 1 && attr < n && value[attr] == '=' && value.find('}', attr) != std::string_view::npos) {
          return finding(value, "statement", 15, p);
        }
      }
    }
    size_t w = p + 1;
    if (ascii::StartsWithAt(value, w, "if ")) w = ascii::SkipSpaces(value, w + 3);
    const size_t end = ascii::IdentEnd(value, w);
    if (end > w && inList(value.substr(w, end - w), kSmartyCalls)) {
      const size_t paren = ascii::SkipSpaces(value, end);
      if (paren < n && value[paren] == '(') return finding(value, "statement", 15, p);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Finding> analyseTemplate(std::string_view value) {
  // Every form opens with one of these bytes.
  static constexpr ascii::ByteSet kOpeners("{<[@#$");
  if (kOpeners.FindIn(value) == std::string_view::npos) return std::nullopt;
  for (const Form& form : kForms) {
    if (auto f = delimited(value, form)) return f;
  }
  return statements(value);
}

}  // namespace kova
