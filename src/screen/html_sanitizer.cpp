/*
 * Reduces HTML to the elements and attributes a fixed policy lists and escapes the text in
 * between. NewUGCPolicy builds the tables once, SanitizePolicy shares them, and
 * HTMLPolicy::Sanitize hands input that holds markup or references to a Run. A Run walks the input
 * from left to right: step finds the next tag or text, readTag parses a tag, and startTag, endTag
 * and text write to the output straight away. The stack of open elements and the skip depth are
 * the state these share; they keep written tags balanced and dropped content out.
 */
#include "screen/html_sanitizer.h"

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "screen/html_entities.h"
#include "screen/html_tokenizer.h"
#include "util/ascii.h"

namespace kova {

namespace {

// Setting bit 0x20 folds A-Z onto a-z. "[" turns into "{" and bytes from 0x80 up stay above "z",
// so no non-letter passes.
bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Carriage return counts too: the input stream turns it into a line feed.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Input stream preprocessing: CR LF and lone CR become LF; NUL is dropped
// from text (the tree builder ignores it) and becomes U+FFFD in names and
// attribute values.
std::string normalizeNewlines(std::string_view s, bool nulToReplacement) {
  // "a\r\nb\rc" gives "a\nb\nc": the line feed of a CR LF pair is stepped over, so the pair yields
  // one line feed, not two.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      if (nulToReplacement) out.append(kReplacementChar);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Lets a caller keep its view of the input and pay for the copy only when normalizeNewlines would
// change something.
bool needsNormalizing(std::string_view s) { return ascii::FindAnyOfBytes<'\r', '\0'>(s) != std::string_view::npos; }

// ---------------------------------------------------------------------------
// URLs in href, src and cite: relative, or one of the allowed schemes; and
// they must parse (no control characters, no broken escapes, a sane host).

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text, so "%4" at the end fails. The step of 2 below, with
    // the loop's own increment, resumes after the escape.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Takes what stands between "//" and the next "/", "?" or "#". Text up to the last "@" is cut off
// first, then the port is split off: "user@host:80" leaves host "host" and port ":80". A bracketed
// host is handled apart because its own colons would otherwise be taken for the port's.
bool validAuthority(std::string_view auth) {
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    port = auth.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
    auth = auth.substr(1, close - 1);
  } else if (const size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    port = auth.substr(colon);
    auth = auth.substr(0, colon);
  }
  if (!port.empty()) {
    // Starts at 1 because port still carries its colon; a colon with no digits after it passes.
    for (size_t i = 1; i < port.size(); ++i) {
      if (!isDigit(port[i])) return false;
    }
  }
  for (const char ch : auth) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}')
      return false;
  }
  return true;
}

// The URL without surrounding white space when it is allowed, else nothing.
std::optional<std::string_view> allowedURL(std::string_view u) {
  while (!u.empty() && isSpace(u.front())) u.remove_prefix(1);
  while (!u.empty() && isSpace(u.back())) u.remove_suffix(1);
  if (u.empty()) return std::nullopt;
  // Runs after the trimming, so a tab or line feed at either end is forgiven while one inside the
  // URL, such as in the middle of a scheme name, rejects it.
  for (const char ch : u) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (!validEscapes(u)) return std::nullopt;

  // A scheme is letters first, then letters, digits, "+", "-", "." up to ":".
  std::string scheme;
  // Stays the whole URL when no scheme is found, so that the host of a reference such as
  // "//host/path" is checked below as well.
  std::string_view rest = u;
  for (size_t i = 0; i < u.size(); ++i) {
    const auto c = static_cast<unsigned char>(u[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme.assign(u.substr(0, i));
      for (auto& sc : scheme) sc = lower(sc);
      rest = u.substr(i + 1);
    }
    break;
  }

  if (scheme.empty()) {
    // A relative reference may not hold ":" in its first path segment, or it
    // would read as a scheme.
    const size_t segEnd = u.find_first_of("/?#");
    // "a_b:c" ends the scan at "_" without a scheme and is rejected here; "a/b:c" passes because
    // its colon comes after the first slash.
    if (u.substr(0, segEnd).find(':') != std::string_view::npos) return std::nullopt;
  } else if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return std::nullopt;
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    if (!validAuthority(rest.substr(0, rest.find_first_of("/?#")))) return std::nullopt;
  }
  // A view into the caller's text, which must outlive it.
  return u;
}

}  // namespace

// ---------------------------------------------------------------------------
// The policy tables.

struct AttrRule {
  std::string name;
  const RE2* pattern = nullptr;  // value must match whole; none with url
  bool url = false;
};

struct ElementRule {
  std::vector<AttrRule> attrs;
  bool isVoid = false;
};

// How the tokenizer treats the content of an element it just opened.
enum class ContentKind { Normal, RawText, RCData, ScriptData, PlainText };

// The tables a Run reads. Rules hold plain pointers to the patterns, which survive growth of the
// vector because only the owning pointers move. A Run in turn keeps pointers to the keys of
// elements, so that map must not change while one is at work.
struct HTMLPolicy::Rules {
  std::vector<std::unique_ptr<RE2>> patterns;  // owns what the rules point at
  std::unordered_map<std::string, ElementRule> elements;
  std::vector<AttrRule> global;
  std::unordered_map<std::string, ContentKind> contentKinds;
  std::vector<std::string> dropWithContent;
  std::vector<std::string> voidElements;
  std::unordered_set<std::string> attrNames;  // every name some rule allows

  const RE2* pattern(std::string_view expr) {
    RE2::Options opts;
    // A pattern that fails to compile is not logged here; NewUGCPolicy tests ok() on each of them
    // at its end.
    opts.set_log_errors(false);
    patterns.push_back(std::make_unique<RE2>(expr, opts));
    return patterns.back().get();
  }

  // Calls add up: naming an element again appends to its rules. An element given no attributes is
  // still allowed and may carry the global ones.
  void allow(std::initializer_list<std::string_view> elems, std::initializer_list<AttrRule> attrs = {}) {
    for (const auto e : elems) {
      auto& rule = elements[std::string(e)];
      for (const auto& a : attrs) rule.attrs.push_back(a);
    }
  }

  ContentKind contentKind(const std::string& name) const {
    auto it = contentKinds.find(name);
    return it == contentKinds.end() ? ContentKind::Normal : it->second;
  }
  bool dropsContent(std::string_view name) const {
    for (const auto& n : dropWithContent) {
      if (n == name) return true;
    }
    return false;
  }
  bool isVoid(std::string_view name) const {
    for (const auto& n : voidElements) {
      if (n == name) return true;
    }
    return false;
  }
};

HTMLPolicy::HTMLPolicy(std::unique_ptr<Rules> rules) : rules_(std::move(rules)) {}
// Defined here because destroying the owned Rules needs the complete type, which this file
// declares.
HTMLPolicy::~HTMLPolicy() = default;

// Order matters: patterns come first, then the allow calls, then the loops that derive isVoid and
// attrNames from them. An attribute allowed after those loops would be missing from attrNames, and
// readTag would discard it.
std::unique_ptr<const HTMLPolicy> HTMLPolicy::NewUGCPolicy() {
  auto r = std::make_unique<Rules>();

  // Patterns need no anchors because startTag uses FullMatch, which tests the whole value against
  // all alternatives.
  const RE2* dir = r->pattern("(?i)ltr|rtl");
  const RE2* lang = r->pattern("[a-zA-Z]{2,20}");
  const RE2* id = r->pattern(R"([a-zA-Z0-9:\-_.]+)");
  const RE2* ids = r->pattern(R"([a-zA-Z0-9:\-_.]+(\s+[a-zA-Z0-9:\-_.]+)*)");
  // Letters and digits of any script plus the listed punctuation. A value holding a double quote,
  // "<", ">" or "=" fails, and the attribute is dropped whole rather than trimmed.
  const RE2* text = r->pattern(R"([\p{L}\p{N}\s\-_',.:;!?()\[\]/\\&]*)");
  const RE2* align = r->pattern("(?i)center|left|right|justify|char");
  const RE2* imgAlign = r->pattern("(?i)left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom");
  const RE2* valign = r->pattern("(?i)baseline|bottom|middle|top");
  const RE2* number = r->pattern("[0-9]+");
  const RE2* size = r->pattern("[0-9]+(%|px)?");
  const RE2* integer = r->pattern("-?[0-9]+");
  const RE2* decimal = r->pattern(R"(-?[0-9]+(\.[0-9]+)?)");
  // Checks the shape and not the range: "0000-99" passes, and so does a bare time such as "25:61".
  // A zone is accepted only after a time of day that follows a full date.
  const RE2* datetime = r->pattern(
      R"([0-9]{4}(-[0-9]{2}(-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,9})?)?(Z|[+-][0-9]{2}:?[0-9]{2})?)?)?)?)"
      R"(|[0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]{1,9})?)?)");
  // The empty alternative accepts an attribute written without a value, which readTag stores as an
  // empty one.
  const RE2* open = r->pattern("(?i)|open");
  const RE2* listType = r->pattern("(?i)circle|disc|square|a|i|1");
  const RE2* coords = r->pattern(R"([0-9]+(\s*,\s*[0-9]+)+)");
  const RE2* shape = r->pattern("(?i)default|circle|rect|poly");
  const RE2* usemap = r->pattern(R"(#[\p{L}\p{N}_\-]+)");
  const RE2* mapName = r->pattern(R"([\p{L}\p{N}_\-]+)");
  const RE2* rel = r->pattern("[a-zA-Z]+( [a-zA-Z]+)*");
  const RE2* scope = r->pattern("(?i)row|col|rowgroup|colgroup");
  const RE2* nowrap = r->pattern("(?i)|nowrap");
  auto a = [](std::string_view name, const RE2* p) { return AttrRule{std::string(name), p, false}; };
  // No pattern is set, so startTag has to test url before it touches pattern.
  auto u = [](std::string_view name) { return AttrRule{std::string(name), nullptr, true}; };

  r->global = {a("dir", dir), a("lang", lang), a("id", id), a("title", text)};

  r->allow({"article", "aside",   "figure", "section", "summary", "hgroup", "h1",         "h2",   "h3",
            "h4",      "h5",      "h6",     "br",      "div",     "hr",     "p",          "span", "wbr",
            "abbr",    "acronym", "cite",   "code",    "dfn",     "em",     "figcaption", "mark", "s",
            "samp",    "strong",  "sub",    "sup",     "var",     "b",      "i",          "pre",  "small",
            "strike",  "tt",      "u",      "rp",      "rt",      "ruby"});
  r->allow({"details"}, {a("open", open)});
  r->allow({"blockquote", "q"}, {u("cite")});
  r->allow({"time"}, {a("datetime", datetime)});
  r->allow({"bdi", "bdo"}, {a("dir", dir)});
  r->allow({"del", "ins"}, {u("cite"), a("datetime", datetime)});
  r->allow({"meter"}, {a("value", decimal), a("min", decimal), a("max", decimal), a("low", decimal), a("high", decimal),
                       a("optimum", decimal)});
  r->allow({"progress"}, {a("value", decimal), a("max", decimal)});

  // A rel given on "a" survives readTag, since "area" allows that name, but findAttr finds no rule
  // for it here. The output then carries only the "nofollow" that startTag adds.
  r->allow({"a"}, {u("href")});
  r->allow({"map"}, {a("name", mapName)});
  r->allow({"area"}, {a("alt", text), a("coords", coords), u("href"), a("rel", rel), a("shape", shape)});
  r->allow({"img"},
           {a("usemap", usemap), a("align", imgAlign), a("alt", text), a("height", size), a("width", size), u("src")});

  r->allow({"ol", "ul"}, {a("type", listType)});
  r->allow({"li"}, {a("type", listType), a("value", integer)});
  r->allow({"dl", "dt", "dd"});

  r->allow({"table"}, {a("summary", text), a("height", size), a("width", size)});
  r->allow({"caption"});
  r->allow({"col", "colgroup"},
           {a("align", align), a("height", size), a("width", size), a("span", number), a("valign", valign)});
  r->allow({"thead", "tr", "tbody", "tfoot"}, {a("align", align), a("valign", valign)});
  r->allow({"td", "th"},
           {a("abbr", text), a("align", align), a("colspan", number), a("rowspan", number), a("headers", ids),
            a("height", size), a("width", size), a("scope", scope), a("valign", valign), a("nowrap", nowrap)});

  // Lists void elements the policy does not allow too, because startTag asks about them. "frame"
  // is also in dropWithContent; were it not void here, it would start a skip that waits for an end
  // tag.
  r->voidElements = {"area",  "base",   "br",   "col",  "embed", "frame",  "hr",    "img",
                     "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
  for (auto& [name, rule] : r->elements) {
    rule.isVoid = r->isVoid(name);
    for (const auto& attr : rule.attrs) r->attrNames.insert(attr.name);
  }
  for (const auto& attr : r->global) r->attrNames.insert(attr.name);

  // Two mechanisms serve this list. Names that also have a content kind lose their body in
  // content(); "frameset", "nostyle" and "object" are skipped by depth in startTag.
  r->dropWithContent = {"frame",   "frameset", "iframe", "noembed", "noframes", "noscript",
                        "nostyle", "object",   "script", "style",   "title"};

  // The elements whose content the tokenizer reads as text (scripting is
  // taken as on, as in browsers, so noscript is raw text).
  r->contentKinds = {
      {"title", ContentKind::RCData},        {"textarea", ContentKind::RCData},  {"style", ContentKind::RawText},
      {"xmp", ContentKind::RawText},         {"iframe", ContentKind::RawText},   {"noembed", ContentKind::RawText},
      {"noframes", ContentKind::RawText},    {"noscript", ContentKind::RawText}, {"script", ContentKind::ScriptData},
      {"plaintext", ContentKind::PlainText},
  };

  for (const auto& p : r->patterns) {
    if (!p->ok()) return nullptr;  // a bad built-in pattern is a programming error
  }
  return std::unique_ptr<const HTMLPolicy>(new HTMLPolicy(std::move(r)));
}

const HTMLPolicy& SanitizePolicy() {
  // Built at the first call; C++ runs this initialization once even when several threads arrive
  // together.
  static const std::unique_ptr<const HTMLPolicy> policy = HTMLPolicy::NewUGCPolicy();
  return *policy;
}

namespace {

// Index into kEscapes + 1 for the bytes that need escaping, 0 for the rest.
constexpr std::string_view kEscapes[] = {"&amp;", "&#39;", "&lt;", "&gt;", "&#34;", "&#13;"};
constexpr std::array<unsigned char, 256> kEscapeIndex = [] {
  std::array<unsigned char, 256> t{};
  t['&'] = 1;
  t['\''] = 2;
  t['<'] = 3;
  t['>'] = 4;
  t['"'] = 5;
  // normalizeNewlines removes raw carriage returns from text, but a numeric reference to 13
  // decodes to a new one. Written bare, it would be read back as a line feed.
  t['\r'] = 6;
  return t;
}();

}  // namespace

void AppendEscapedHTML(std::string& out, std::string_view s) {
  // Index of the first byte not yet copied. For "a<b" the loop appends "a" and the entity and sets
  // done to 2; the append after the loop adds "b".
  size_t done = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char k = kEscapeIndex[static_cast<unsigned char>(s[i])];
    if (k == 0) continue;
    out.append(s.data() + done, i - done);
    out.append(kEscapes[k - 1]);
    done = i + 1;
  }
  out.append(s.data() + done, s.size() - done);
}

std::string EscapeHTMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  AppendEscapedHTML(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// One sanitizing run: tokenizer and policy in a single left-to-right pass.

namespace {

struct Attribute {
  std::string name;
  // Points into the input of the Run, so a Tag must not outlive that text.
  std::string_view rawValue;  // decoded only when the value is looked at
};

struct Tag {
  std::string name;
  std::vector<Attribute> attrs;  // first occurrence of each name only
  // Matters only for dropped elements, which then start no skip. An allowed non-void element is
  // opened even when written with "/>", as HTML parsers do.
  bool selfClosing = false;

  bool Has(std::string_view attr) const {
    for (const auto& a : attrs) {
      if (a.name == attr) return true;
    }
    return false;
  }
};

// Serves a single call of Go. It keeps references to the rules and the output and a view of the
// input, so these must outlive it.
class Run {
 public:
  Run(const HTMLPolicy::Rules& rules, std::string_view in, std::string& out) : rules_(rules), s_(in), out_(out) {}

  void Go() {
    // Each step returns an index greater than the one it got, so the loop ends. Elements still
    // open after it are closed to balance the output.
    size_t i = 0;
    while (i < s_.size()) i = step(i);
    while (!open_.empty()) closeTop();
  }

 private:
  // Reads from s_[i] up to the next token boundary; returns where to go on.
  size_t step(size_t i) {
    const size_t lt = s_.find('<', i);
    if (lt == std::string_view::npos) {
      text(s_.substr(i), true);
      return s_.size();
    }
    if (lt > i) text(s_.substr(i, lt - i), true);
    const size_t j = lt + 1;
    if (j == s_.size()) {
      text("<", false);
      return j;
    }
    const auto c = static_cast<unsigned char>(s_[j]);
    if (c == '!') {
      // Other "<!" constructs, a doctype for instance, end at the first ">" and leave nothing in
      // the output.
      if (s_.substr(j, 3) == "!--") return commentEnd(j + 3);
      return bogusCommentEnd(j);
    }
    if (c == '?') return bogusCommentEnd(j);
    if (c == '/') {
      if (j + 1 == s_.size()) {
        text("</", false);
        return j + 1;
      }
      const auto d = static_cast<unsigned char>(s_[j + 1]);
      if (d == '>') return j + 2;
      if (!isAlpha(d)) return bogusCommentEnd(j + 1);
      Tag t;
      const size_t next = readTag(j + 1, t, false);
      if (next != std::string_view::npos) endTag(t.name);
      return next == std::string_view::npos ? s_.size() : next;
    }
    if (isAlpha(c)) {
      Tag t;
      const size_t next = readTag(j, t, true);
      if (next == std::string_view::npos) return s_.size();  // unfinished tag at the end: dropped
      startTag(t);
      // Called even if startTag wrote nothing or a skip is under way: the body of a script has to
      // be consumed as text, or an end tag spelled inside it would act as a real one.
      return content(t.name, next);
    }
    // Only the "<" is consumed, so in "<<b" the second one can still start a tag.
    text("<", false);
    return j;
  }

  size_t commentEnd(size_t i) {
    // A comment may end right after its opening, with ">" or "->"; the search below needs two
    // dashes and would run on past these.
    if (s_.substr(i, 1) == ">") return i + 1;
    if (s_.substr(i, 2) == "->") return i + 2;
    // Advances by one so that overlapping dashes count: in "--->" the match is found at the second
    // dash.
    for (size_t p = s_.find("--", i); p != std::string_view::npos; p = s_.find("--", p + 1)) {
      if (s_.substr(p + 2, 1) == ">") return p + 3;
      if (s_.substr(p + 2, 2) == "!>") return p + 4;
    }
    return s_.size();
  }

  size_t bogusCommentEnd(size_t i) {
    const size_t gt = s_.find('>', i);
    return gt == std::string_view::npos ? s_.size() : gt + 1;
  }

  // Reads a tag whose name starts at s_[i]. Returns the index after its ">",
  // or npos when the input ends inside it (the tag is then dropped).
  size_t readTag(size_t i, Tag& t, bool keepAttrs) {
    const size_t n = s_.size();
    while (i < n && !isSpace(s_[i]) && s_[i] != '/' && s_[i] != '>') {
      // Replaced rather than dropped, so a name split by a NUL does not close up into a known
      // element name.
      if (s_[i] == '\0') {
        t.name.append(kReplacementChar);
      } else {
        t.name.push_back(lower(s_[i]));
      }
      ++i;
    }
    for (;;) {
      // before attribute name
      while (i < n && isSpace(s_[i])) ++i;
      if (i == n) return std::string_view::npos;
      if (s_[i] == '>') return i + 1;
      if (s_[i] == '/') {
        ++i;
        if (i < n && s_[i] == '>') {
          t.selfClosing = true;
          return i + 1;
        }
        // A "/" not followed by ">" merely separates, so "img/src=x" still yields the attribute
        // src.
        continue;
      }
      // attribute name; a leading "=" belongs to it
      const size_t nameStart = i++;
      while (i < n && !isSpace(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') ++i;
      // The first byte was taken without a test, which puts a leading "=" into the name and makes
      // each round advance.
      const std::string_view name = s_.substr(nameStart, i - nameStart);
      // after attribute name
      while (i < n && isSpace(s_[i])) ++i;
      if (i == n) return std::string_view::npos;
      std::string_view value;
      if (s_[i] == '=') {
        ++i;
        while (i < n && isSpace(s_[i])) ++i;
        if (i == n) return std::string_view::npos;
        const char q = s_[i];
        if (q == '"' || q == '\'') {
          // A ">" inside quotes does not end the tag. If the quote never closes, the tag and
          // everything after it are dropped.
          const size_t close = s_.find(q, i + 1);
          if (close == std::string_view::npos) return std::string_view::npos;
          value = s_.substr(i + 1, close - i - 1);
          i = close + 1;  // a missing space before the next attribute is tolerated
        } else if (q != '>') {
          // "/" does not end an unquoted value: "href=x/>" gives the value "x/" and no
          // self-closing mark.
          const size_t start = i;
          while (i < n && !isSpace(s_[i]) && s_[i] != '>') ++i;
          if (i == n) return std::string_view::npos;
          value = s_.substr(start, i - start);
        }
      }
      // Only names some rule allows are kept: a tag with a million
      // attributes costs no memory.
      if (keepAttrs && name.size() <= kLongestAttrName) {
        std::string lowered(name);
        for (auto& ch : lowered) ch = lower(ch);
        // The first occurrence of a name wins. Since only names from attrNames get in, the size of
        // that set bounds attrs.
        if (rules_.attrNames.count(lowered) != 0 && !t.Has(lowered)) {
          t.attrs.push_back(Attribute{std::move(lowered), value});
        }
      }
    }
  }

  // Must not be less than the longest name in the policy tables, now "datetime" with 8 letters;
  // readTag ignores longer ones before copying them.
  static constexpr size_t kLongestAttrName = 15;

  // After a start tag: elements whose content is text to the tokenizer.
  size_t content(const std::string& name, size_t i) {
    const ContentKind kind = rules_.contentKind(name);
    if (kind == ContentKind::Normal) return i;
    if (kind == ContentKind::PlainText) {
      // Nothing ends this element, so the rest of the input is text, with its references left
      // undecoded.
      text(s_.substr(i), false);
      return s_.size();
    }
    const size_t end = findEndTag(name, i);
    const std::string_view body = s_.substr(i, end - i);
    // An element that is not in the drop list, such as "textarea", loses its tags but keeps its
    // body as escaped text.
    if (!rules_.dropsContent(name)) text(body, kind == ContentKind::RCData);
    if (end == s_.size()) return end;
    Tag t;
    const size_t next = readTag(end + 2, t, false);
    if (next == std::string_view::npos) return s_.size();
    endTag(t.name);
    return next;
  }

  // The "</name" (any case) that is followed by a space, "/" or ">".
  size_t findEndTag(std::string_view name, size_t i) const {
    for (size_t p = s_.find("</", i); p != std::string_view::npos; p = s_.find("</", p + 1)) {
      const size_t after = p + 2 + name.size();
      // An end tag needs a byte after its name. Later matches lie even closer to the end, so the
      // search can stop.
      if (after >= s_.size()) break;
      bool same = true;
      // Only the input is lowercased here; name already was by readTag.
      for (size_t k = 0; k < name.size() && same; ++k) same = lower(s_[p + 2 + k]) == name[k];
      if (same && (isSpace(s_[after]) || s_[after] == '/' || s_[after] == '>')) return p;
    }
    return s_.size();
  }

  void text(std::string_view raw, bool decode) {
    if (skipDepth_ > 0 || raw.empty()) return;
    // Declared outside the branch because raw may go on to point into it. Normalizing comes before
    // decoding so that a carriage return written as a reference is kept.
    std::string norm;
    if (needsNormalizing(raw)) {
      norm = normalizeNewlines(raw, false);
      raw = norm;
    }
    if (decode && raw.find('&') != std::string_view::npos) {
      // Decoding first avoids escaping twice: "AT&T" and "AT&amp;T" both come out as "AT&amp;T".
      AppendEscapedHTML(out_, UnescapeHTML(raw));
    } else {
      AppendEscapedHTML(out_, raw);
    }
  }

  void startTag(const Tag& t) {
    const bool isVoid = rules_.isVoid(t.name);
    if (skipDepth_ > 0) {
      // Counts nested elements of the same name, so an "object" inside an "object" needs two end
      // tags before output resumes.
      if (t.name == skipName_ && !isVoid && !t.selfClosing) ++skipDepth_;
      return;
    }
    if (rules_.dropsContent(t.name)) {
      // Raw-text ones lose their content in content(); the rest are skipped
      // up to their end tag.
      if (rules_.contentKind(t.name) == ContentKind::Normal && !isVoid && !t.selfClosing) {
        skipDepth_ = 1;
        skipName_ = t.name;
      }
      return;
    }
    auto it = rules_.elements.find(t.name);
    // Only the tag of an unknown element goes; what it contains is still processed.
    if (it == rules_.elements.end()) return;
    const ElementRule& rule = it->second;

    // Collected before anything is written, because whether the tag is kept depends on which
    // attributes survive.
    std::string attrs;
    bool hasLink = false;
    bool hasSrc = false;
    std::string relValue;
    for (const auto& attr : t.attrs) {
      const AttrRule* ar = findAttr(rule, attr.name);
      if (ar == nullptr) continue;
      // Has to live until writeAttr returns, as url is a view into it.
      const std::string value = DecodeHTMLAttribute(attr.rawValue);
      if (ar->url) {
        const auto url = allowedURL(value);
        if (!url) continue;
        hasLink = hasLink || ar->name == "href";
        hasSrc = hasSrc || ar->name == "src";
        writeAttr(attrs, ar->name, *url);
        continue;
      }
      if (!RE2::FullMatch(value, *ar->pattern)) continue;
      if (ar->name == "rel") {
        // Held back so that rel is written once, after the loop, when it is known whether the tag
        // has a link: "author" on an "area" with href becomes "author nofollow".
        relValue = value;
        continue;
      }
      writeAttr(attrs, ar->name, value);
    }
    if (hasLink) {
      writeAttr(attrs, "rel", withNofollow(relValue));
    } else if (!relValue.empty()) {
      writeAttr(attrs, "rel", relValue);
    }
    // An image without a source and an anchor without any attribute say
    // nothing; their content (if any) stays.
    if ((t.name == "img" && !hasSrc) || (t.name == "a" && attrs.empty())) return;

    // An "a" rejected above never enters open_, so endTag later ignores its end tag as well.
    out_.push_back('<');
    out_.append(t.name);
    out_.append(attrs);
    out_.push_back('>');
    if (!rule.isVoid) {
      open_.push_back(&it->first);
      ++openCount_[it->first];
    }
  }

  static std::string withNofollow(std::string rel) {
    // Words are compared in lower case, but the value is returned as written: "NoFollow" stays.
    // The policy's pattern permits just one space between words, so none comes out empty.
    for (size_t p = 0; p < rel.size();) {
      const size_t sp = rel.find(' ', p);
      const size_t e = sp == std::string::npos ? rel.size() : sp;
      std::string word(rel.substr(p, e - p));
      for (auto& c : word) c = lower(c);
      if (word == "nofollow") return rel;
      p = e + 1;
    }
    return rel.empty() ? std::string("nofollow") : rel + " nofollow";
  }

  const AttrRule* findAttr(const ElementRule& rule, std::string_view name) const {
    // The element's own rules are searched before the global ones and so take precedence for the
    // same name.
    for (const auto& a : rule.attrs) {
      if (a.name == name) return &a;
    }
    for (const auto& a : rules_.global) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }

  static void writeAttr(std::string& out, std::string_view name, std::string_view value) {
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    AppendEscapedHTML(out, value);
    out.push_back('"');
  }

  void endTag(const std::string& name) {
    if (skipDepth_ > 0) {
      // The end tag that brings the depth to 0 is itself not written; output resumes after it.
      if (name == skipName_) --skipDepth_;
      return;
    }
    auto it = openCount_.find(name);
    // A nonzero count also guarantees that the loop below meets the name before open_ runs empty.
    // With b and i open, the end of b closes i first, and a later end of i is ignored.
    if (it == openCount_.end() || it->second == 0) return;  // nothing of that name open
    while (*open_.back() != name) closeTop();
    closeTop();
  }

  void closeTop() {
    // Refers to a key in the rules and not to the stack entry, so it stays valid after pop_back.
    const std::string& name = *open_.back();
    out_.append("</");
    out_.append(name);
    out_.push_back('>');
    --openCount_[name];
    open_.pop_back();
  }

  const HTMLPolicy::Rules& rules_;
  std::string_view s_;
  std::string& out_;
  // Allowed elements written and not yet closed; names point into the rules.
  std::vector<const std::string*> open_;
  // How often each name occurs in open_; startTag and closeTop must change both together.
  std::unordered_map<std::string, size_t> openCount_;
  // Inside an element dropped with its content: how deep, and its name.
  size_t skipDepth_ = 0;
  std::string skipName_;
};

}  // namespace

std::string HTMLPolicy::Sanitize(std::string_view html) const {
  std::string out;
  // Plain text without markup or references needs only escaping.
  if (ascii::FindAnyOf(html, 0, std::string_view("<&\r\0", 4)) == std::string_view::npos) {
    // A Run would give the same result here: one text run with nothing to normalize or decode. The
    // set tested above has an explicit length because its NUL would otherwise end it.
    out.reserve(html.size());
    AppendEscapedHTML(out, html);
    return out;
  }
  out.reserve(html.size() + html.size() / 8);
  Run(*rules_, html, out).Go();
  return out;
}

}  // namespace kova
