/*
 * Splits HTML text into tokens on demand, each one a view into the input. Next first finishes what
 * an earlier call left open, in this order: a tag cut at the attribute limit, an attribute value
 * the caller started in, pending raw text. Otherwise it looks for markup and passes it to tag or
 * markupDeclaration, which move pos_ past what they read. A finished start tag goes through
 * afterStartTag, which sets the raw-text flags or the stack of open foreign elements, and these
 * decide how the following bytes read. DecodeHTMLAttribute stands apart: callers run it on the raw
 * values.
 */
#include "screen/html_tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "screen/html_entities.h"
#include "util/ascii.h"

namespace kova {

namespace {

bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
bool isHex(unsigned char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Carriage return counts too: the input stream turns it into a line feed.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// A tag with more attributes than this is handed out in pieces of this
// size, each a token of the same name: no tag makes the list grow without
// bound.
constexpr size_t kMaxAttributes = 512;
// Foreign elements nested deeper than this are not tracked one by one; the
// content stays foreign until the outermost one closes.
constexpr size_t kMaxForeignDepth = 256;

// Start tags that end foreign content: the tree builder pops back to HTML.
constexpr std::string_view kForeignBreakouts[] = {
    "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
    "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
    "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
    "small", "span",  "strike",     "strong", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};

// A short name in lower case in buf, for comparing with many names; empty
// when longer than any of them.
struct ShortName {
  char buf[16] = {};
  size_t len = 0;
  explicit ShortName(std::string_view name) {
    // A name of more than 16 bytes leaves len at 0, so it matches none of the literals; the
    // longest one compared, annotation-xml, has 14.
    if (name.size() > sizeof buf) return;
    for (const char c : name) buf[len++] = lower(c);
  }
  bool is(std::string_view other) const {
    if (other.size() != len) return false;
    for (size_t i = 0; i < len; ++i) {
      if (buf[i] != other[i]) return false;
    }
    return true;
  }
};

// Where the names starting with each letter begin in kForeignBreakouts
// (sorted): a tag is compared with the few names of its letter only, since
// markup dense with tags asks this for every one.
static_assert(std::is_sorted(std::begin(kForeignBreakouts), std::end(kForeignBreakouts)));
// Entry L is the index of the first name whose letter is L or later, so the names of a letter lie
// between entry L and entry L + 1. For "b" that is 0 up to 5 and for "c" 5 up to 7; a letter
// without names gives an empty range. The 27th entry closes the range of "z".
constexpr std::array<unsigned char, 27> kBreakoutsByLetter = [] {
  std::array<unsigned char, 27> at{};
  size_t k = 0;
  for (size_t letter = 0; letter <= 26; ++letter) {
    while (k < std::size(kForeignBreakouts) && static_cast<size_t>(kForeignBreakouts[k][0] - 'a') < letter) ++k;
    at[letter] = static_cast<unsigned char>(k);
  }
  return at;
}();

bool isForeignBreakout(const HTMLToken& t) {
  const ShortName name(t.Name);
  // The first byte indexes the table, so it has to be a letter; an empty or overlong name has len
  // 0 and stops here too.
  if (name.len == 0 || name.buf[0] < 'a' || name.buf[0] > 'z') return false;
  const size_t letter = static_cast<size_t>(name.buf[0] - 'a');
  for (size_t k = kBreakoutsByLetter[letter]; k < kBreakoutsByLetter[letter + 1]; ++k) {
    if (name.is(kForeignBreakouts[k])) return true;
  }
  // A font tag counts just when it carries one of these attributes, so the token's attributes must
  // be read before this is asked.
  if (name.is("font")) {
    for (const auto& a : t.Attributes) {
      if (EqualsLower(a.Name, "color") || EqualsLower(a.Name, "face") || EqualsLower(a.Name, "size")) return true;
    }
  }
  return false;
}

// Elements whose content is HTML again inside SVG or MathML.
bool isIntegrationPoint(const HTMLToken& t) {
  // ShortName lowers the case, so foreignObject as SVG spells it matches here.
  const ShortName n(t.Name);
  return n.is("foreignobject") || n.is("desc") || n.is("title") || n.is("mi") || n.is("mo") || n.is("mn") ||
         n.is("ms") || n.is("mtext") || n.is("annotation-xml");
}

enum class Content { Normal, Raw, Plain };

// Tells afterStartTag how the bytes after a start tag read: Raw up to the matching end tag, Plain
// up to the end of the input.
Content contentOf(std::string_view name) {
  static constexpr std::string_view kRaw[] = {"script",   "style",    "xmp",      "iframe", "noembed",
                                              "noframes", "noscript", "textarea", "title"};
  const ShortName n(name);
  for (const auto r : kRaw) {
    if (n.is(r)) return Content::Raw;
  }
  if (n.is("plaintext")) return Content::Plain;
  return Content::Normal;
}

// The "</name" (any case) followed by a space, "/" or ">" at or after i.
size_t findEndTag(std::string_view s, std::string_view name, size_t i) {
  for (size_t p = s.find("</", i); p != std::string_view::npos; p = s.find("</", p + 1)) {
    const size_t after = p + 2 + name.size();
    // An end tag needs one more byte after the name. Later matches lie even nearer to the end, so
    // the search can stop.
    if (after >= s.size()) break;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(s[p + 2 + k]) == lower(name[k]);
    // For script, "</SCRIPT>" and "</script/" match, while "</scripts>" does not, because an "s"
    // follows the name.
    if (same && (isSpace(s[after]) || s[after] == '/' || s[after] == '>')) return p;
  }
  return std::string_view::npos;
}

// Where the text of a comment that starts at i ends, and where the comment
// does: "-->", "--!>" or, for an empty one, "<!-->" and "<!--->"; the end of
// the input when none.
struct CommentEnd {
  size_t Text;
  size_t End;
};
CommentEnd commentEnd(std::string_view s, size_t i) {
  if (s.substr(i, 1) == ">") return {i, i + 1};
  if (s.substr(i, 2) == "->") return {i, i + 2};
  // The search moves on by one byte, not two, so that in "a--->" the second pair of dashes is
  // tried; the comment text is then "a-".
  for (size_t p = s.find("--", i); p != std::string_view::npos; p = s.find("--", p + 1)) {
    if (s.substr(p + 2, 1) == ">") return {p, p + 3};
    if (s.substr(p + 2, 2) == "!>") return {p, p + 4};
  }
  return {s.size(), s.size()};
}

size_t afterGreater(std::string_view s, size_t i) {
  const size_t gt = s.find('>', i);
  return gt == std::string_view::npos ? s.size() : gt + 1;
}

// Length of the character reference starting at the "&" at s[i] as an
// attribute value reads it, or 0 when the text there is not decoded.
size_t attributeReferenceLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  // A numeric reference needs at least one digit, and its semicolon is optional: "&#x41;" gives 6,
  // "&#65" gives 4, and "&#x;" gives 0 and stays text.
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] | 0x20) == 'x';
    if (hex) ++j;
    const size_t start = j;
    while (j < s.size() && (hex ? isHex(s[j]) : isDigit(s[j]))) ++j;
    if (j == start) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    return j - i;
  }
  constexpr size_t kLongestName = 32;
  size_t run = j;
  while (run < s.size() && run - j < kLongestName && isAlnum(s[run])) ++run;
  if (run == j) return 0;
  // A name that is known with its semicolon counts whatever follows it, so this is tried before
  // the shorter forms.
  if (run < s.size() && s[run] == ';' && !LookupHTMLEntity(s.substr(j, run - j + 1)).empty()) return run + 1 - i;
  // Otherwise the longest known prefix decides. In "&notit" that is "not", but a letter follows,
  // so the result is 0 and the text stays as written; in "&copy 1" a space follows "copy" and the
  // result is 5.
  for (size_t len = run - j; len >= 2; --len) {
    if (LookupHTMLEntity(s.substr(j, len)).empty()) continue;
    const size_t end = j + len;
    if (end < s.size() && (s[end] == '=' || isAlnum(s[end]))) return 0;
    return end - i;
  }
  return 0;
}

// Both names come from the input, so both are lowered; EqualsLower needs a side that is in lower
// case already.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string DecodeHTMLAttribute(std::string_view raw) {
  std::string norm;
  // Line ends and NUL are replaced before references are decoded, so this step does not touch a
  // carriage return that is written as a reference.
  if (ascii::FindAnyOfBytes<'\r', '\0'>(raw) != std::string_view::npos) {
    norm.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\r') {
        norm.push_back('\n');
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else if (c == '\0') {
        norm.append(kReplacementChar);
      } else {
        norm.push_back(c);
      }
    }
    // raw now points into norm, which is declared outside this block so that it lives until the
    // function returns.
    raw = norm;
  }
  size_t amp = raw.find('&');
  if (amp == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  size_t done = 0;
  while (amp != std::string_view::npos) {
    out.append(raw.substr(done, amp - done));
    const size_t len = attributeReferenceLength(raw, amp);
    // Zero means that the "&" is plain text: it is copied and the scan goes on one byte later, so
    // done moves forward in each round.
    if (len == 0) {
      out.push_back('&');
      done = amp + 1;
    } else {
      out += UnescapeHTML(raw.substr(amp, len));
      done = amp + len;
    }
    amp = raw.find('&', done);
  }
  out.append(raw.substr(done));
  return out;
}

HTMLTokenizer::HTMLTokenizer(std::string_view input) : HTMLTokenizer(input, Options{}) {}

// Only a view is kept, so the input has to outlive the tokenizer and the tokens filled from it.
HTMLTokenizer::HTMLTokenizer(std::string_view input, Options options) : s_(input), options_(options) {}

// 0 is a valid quote (an unquoted value), so -1 is what marks that no start is pending.
void HTMLTokenizer::StartInAttributeValue(char quote) { startQuote_ = quote; }

// The innermost entry decides: inside svg and then foreignObject the content reads as HTML, and
// another svg in there makes it foreign again.
bool HTMLTokenizer::inForeign() const { return !foreign_.empty() && !foreign_.back().HTMLContent; }

bool HTMLTokenizer::Next(HTMLToken& t) {
  const size_t n = s_.size();
  // Callers may reuse one token, so what the last call left in it is reset; clear keeps the
  // capacity of the attribute list.
  t.Attributes.clear();
  t.SelfClosing = false;
  t.Unterminated = false;
  t.Foreign = false;
  t.Name = {};
  t.Data = {};

  // This comes first because pos_ stands inside a tag, where the bytes would otherwise read as
  // text. A tag is cut just when another attribute follows, so this piece holds at least one.
  if (continueAttributes_) {
    // The rest of a tag with more attributes than one token holds.
    continueAttributes_ = false;
    t.Kind = continueKind_;
    t.Name = continueName_;
    t.Foreign = continueForeign_;
    t.Begin = pos_;
    pos_ = attributes(pos_, t);
    t.End = pos_;
    // The tag changes the state once, after its last piece.
    if (t.Kind == HTMLTokenKind::StartTag && !continueAttributes_) afterStartTag(t);
    return true;
  }

  if (startQuote_ != -1) {
    const char q = static_cast<char>(startQuote_);
    startQuote_ = -1;
    t.Kind = HTMLTokenKind::StartTag;
    t.Begin = 0;
    HTMLAttribute a;
    a.HasValue = true;
    size_t i = 0;
    if (q == '"' || q == '\'') {
      // Without a closing quote the whole input is the value, and the tag is reported as
      // unterminated.
      const size_t close = s_.find(q);
      a.RawValue = s_.substr(0, close);
      if (close == std::string_view::npos) {
        a.Unterminated = true;
        t.Unterminated = true;
        t.Attributes.push_back(a);
        pos_ = t.End = n;
        return true;
      }
      i = close + 1;
    } else {
      while (i < n && !isSpace(s_[i]) && s_[i] != '>') ++i;
      a.RawValue = s_.substr(0, i);
      a.Unterminated = i == n;
    }
    t.Attributes.push_back(a);
    pos_ = attributes(i, t);
    t.End = pos_;
    // The tag's name is empty here, so it opens neither raw text nor a foreign element.
    if (!continueAttributes_) afterStartTag(t);
    return true;
  }

  {
    if (pos_ >= n) return false;
    t.Begin = pos_;

    // Pending raw text is taken before any "<" is looked at. "<script></script>" gives a RawText
    // token with empty Data, and the next call reads the end tag. plainText_ stays set, as nothing
    // ends that state.
    if (plainText_ || rawTextPending_) {
      t.Kind = HTMLTokenKind::RawText;
      t.Name = rawTextName_;
      size_t end = n;
      if (!plainText_) {
        end = findEndTag(s_, rawTextName_, pos_);
        if (end == std::string_view::npos) end = n;
      }
      rawTextPending_ = false;
      t.Data = s_.substr(pos_, end - pos_);
      pos_ = t.End = end;
      return true;
    }

    const size_t lt = nextMarkup(pos_);
    // Text in front of the markup is returned by itself, and the next call starts at the "<". With
    // markup right at pos_ this is skipped, so no empty Text token is made.
    if (lt != pos_) {
      const size_t end = lt;
      t.Kind = HTMLTokenKind::Text;
      t.Data = s_.substr(pos_, end - pos_);
      pos_ = t.End = end;
      return true;
    }
    const size_t j = lt + 1;
    const unsigned char c = j < n ? static_cast<unsigned char>(s_[j]) : 0;
    if (j < n && c == '!') return markupDeclaration(lt, t);
    if (j < n && c == '?') {
      t.Kind = HTMLTokenKind::Comment;
      // pos_ must be set before bogusText runs, since that measures the text back from pos_. For
      // "<?x>" the text is "?x".
      pos_ = t.End = afterGreater(s_, j);
      t.Data = bogusText(j);
      return true;
    }
    if (j < n && isAlpha(c)) return tag(lt, false, t);
    if (j + 1 < n && c == '/') {
      const unsigned char d = static_cast<unsigned char>(s_[j + 1]);
      if (isAlpha(d)) return tag(lt, true, t);
      if (d == '>') {
        // "</>" is dropped by the tree builder; an empty comment here.
        t.Kind = HTMLTokenKind::Comment;
        pos_ = t.End = j + 2;
        return true;
      }
      t.Kind = HTMLTokenKind::Comment;
      pos_ = t.End = afterGreater(s_, j + 1);
      t.Data = bogusText(j + 1);
      return true;
    }
    // Not reached: nextMarkup stops only where markup starts.
    t.Kind = HTMLTokenKind::Text;
    t.Data = s_.substr(lt);
    pos_ = t.End = n;
    return true;
  }
}

size_t HTMLTokenizer::nextMarkup(size_t from) const {
  const size_t n = s_.size();
  // A "<" before a space or a digit opens nothing and the search goes on: in "a < b <i>" the text
  // runs up to "<i>". A "</" counts when at least one more byte follows.
  for (size_t lt = s_.find('<', from); lt != std::string_view::npos; lt = s_.find('<', lt + 1)) {
    if (lt + 1 == n) break;
    const unsigned char c = static_cast<unsigned char>(s_[lt + 1]);
    if (isAlpha(c) || c == '!' || c == '?' || (c == '/' && lt + 2 < n)) return lt;
  }
  return n;  // a "<" that opens nothing is text with what follows it
}

bool HTMLTokenizer::tag(size_t lt, bool end, HTMLToken& t) {
  const size_t n = s_.size();
  t.Kind = end ? HTMLTokenKind::EndTag : HTMLTokenKind::StartTag;
  t.Begin = lt;
  // Set before the attributes are read, because attributes() copies it for the later pieces of a
  // cut tag.
  t.Foreign = inForeign();
  size_t i = lt + (end ? 2 : 1);
  const size_t nameStart = i;
  while (i < n && !isSpace(s_[i]) && s_[i] != '/' && s_[i] != '>') ++i;
  t.Name = s_.substr(nameStart, i - nameStart);
  pos_ = attributes(i, t);
  t.End = pos_;
  // A breakout tag is an HTML element, so its token must not say foreign; the stack itself is
  // cleared in afterStartTag.
  if (!end && t.Foreign && isForeignBreakout(t)) t.Foreign = false;
  if (continueAttributes_) return true;
  if (!end) {
    afterStartTag(t);
  } else if (!t.Unterminated && !foreign_.empty()) {
    // The innermost element of that name is closed together with everything opened inside it: with
    // svg, g and path open, "</g>" leaves svg. An end tag that matches nothing leaves the stack
    // alone.
    for (size_t k = foreign_.size(); k-- > 0;) {
      if (equalsFold(foreign_[k].Name, t.Name)) {
        foreign_.resize(k);
        break;
      }
    }
  }
  return true;
}

// Reads attributes from i on and returns where the token ends: after the ">", at the first
// attribute that no longer fits, or at the end of the input with Unterminated set.
size_t HTMLTokenizer::attributes(size_t i, HTMLToken& t) {
  const size_t n = s_.size();
  for (;;) {
    // before attribute name
    while (i < n && isSpace(s_[i])) ++i;
    if (i == n) {
      t.Unterminated = true;
      return n;
    }
    if (s_[i] == '>') return i + 1;
    // Only "/" directly before ">" makes the tag self-closing; any other slash between attributes
    // is skipped.
    if (s_[i] == '/') {
      ++i;
      if (i < n && s_[i] == '>') {
        t.SelfClosing = true;
        return i + 1;
      }
      continue;
    }
    // Checked once another attribute is certain to follow: a tag with 512 attributes stays whole,
    // one with 600 comes out as 512 and 88. The kind, name and foreign flag are kept for the next
    // piece.
    if (t.Attributes.size() == kMaxAttributes) {
      continueAttributes_ = true;
      continueKind_ = t.Kind;
      continueName_ = t.Name;
      continueForeign_ = t.Foreign;
      return i;
    }
    // attribute name; a leading "=" belongs to it
    HTMLAttribute a;
    a.Pos = i;
    // The first byte is taken untested, so a name can start with "=" and each round makes
    // progress.
    const size_t nameStart = i++;
    while (i < n && !isSpace(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') ++i;
    a.Name = s_.substr(nameStart, i - nameStart);
    // after attribute name
    size_t j = i;
    while (j < n && isSpace(s_[j])) ++j;
    if (j == n || s_[j] != '=') {
      t.Attributes.push_back(a);
      i = j;
      continue;
    }
    // before attribute value
    a.HasValue = true;
    i = j + 1;
    while (i < n && isSpace(s_[i])) ++i;
    if (i == n) {
      a.Unterminated = true;
      t.Attributes.push_back(a);
      t.Unterminated = true;
      return n;
    }
    const char q = s_[i];
    // Noted even when backticks do not quote, since SawOptionDependentMarkup has to report it
    // under either setting.
    if (q == '`') sawBacktick_ = true;
    if (q == '"' || q == '\'' || (q == '`' && options_.BacktickQuotes)) {
      const size_t close = s_.find(q, i + 1);
      if (close == std::string_view::npos) {
        a.RawValue = s_.substr(i + 1);
        a.Unterminated = true;
        t.Attributes.push_back(a);
        t.Unterminated = true;
        return n;
      }
      a.RawValue = s_.substr(i + 1, close - i - 1);
      t.Attributes.push_back(a);
      i = close + 1;  // a missing space before the next attribute is tolerated
      continue;
    }
    // "<a href=>" ends here: the attribute has a value, and it is empty.
    if (q == '>') {
      t.Attributes.push_back(a);
      return i + 1;
    }
    // An unquoted value does not stop at "/", so "<a href=x/>" has the value "x/" and is not
    // self-closing.
    const size_t start = i;
    while (i < n && !isSpace(s_[i]) && s_[i] != '>') ++i;
    a.RawValue = s_.substr(start, i - start);
    a.Unterminated = i == n;
    t.Attributes.push_back(a);
  }
}

void HTMLTokenizer::afterStartTag(const HTMLToken& t) {
  // The input ended inside the tag, so nothing follows that a new state could affect.
  if (t.Unterminated) return;
  // In foreign content the raw-text names below have no effect: a style inside svg is pushed like
  // any other element and its content reads as markup.
  if (inForeign()) {
    if (!isForeignBreakout(t)) {
      if (!t.SelfClosing && foreign_.size() < kMaxForeignDepth) foreign_.push_back(Open{t.Name, isIntegrationPoint(t)});
      return;
    }
    // A breakout tag closes all foreign elements and then goes on below as an HTML tag, where it
    // may still open something.
    foreign_.clear();
  }
  if (options_.ForeignContent && (EqualsLower(t.Name, "svg") || EqualsLower(t.Name, "math"))) {
    sawForeign_ = true;
    if (!t.SelfClosing && foreign_.size() < kMaxForeignDepth) foreign_.push_back(Open{t.Name, false});
    return;
  }
  if (EqualsLower(t.Name, "noscript")) {
    sawNoscript_ = true;
    // This returns before contentOf, which lists noscript as raw text.
    if (!options_.ScriptingOn) return;
  }
  switch (contentOf(t.Name)) {
    case Content::Normal:
      return;
    case Content::Raw:
      rawTextPending_ = true;
      rawTextName_ = t.Name;
      return;
    case Content::Plain:
      plainText_ = true;
      rawTextName_ = t.Name;
      return;
  }
}

bool HTMLTokenizer::markupDeclaration(size_t lt, HTMLToken& t) {
  const size_t n = s_.size();
  const size_t i = lt + 2;
  t.Begin = lt;
  t.Kind = HTMLTokenKind::Comment;
  if (s_.substr(i, 2) == "--") {
    const CommentEnd e = commentEnd(s_, i + 2);
    pos_ = t.End = e.End;
    t.Data = s_.substr(i + 2, e.Text - (i + 2));
    return true;
  }
  if (EqualsLower(s_.substr(i, 7), "doctype")) {
    t.Kind = HTMLTokenKind::Doctype;
    pos_ = t.End = afterGreater(s_, i);
    t.Data = bogusText(i);
    return true;
  }
  // Matched in this exact case and just in foreign content. Elsewhere "<![CDATA[a>b]]>" falls
  // through to a comment that ends at the first ">", with the text "[CDATA[a".
  if (s_.substr(i, 7) == "[CDATA[" && inForeign()) {
    t.Kind = HTMLTokenKind::CData;
    const size_t close = s_.find("]]>", i + 7);
    const size_t end = close == std::string_view::npos ? n : close;
    t.Data = s_.substr(i + 7, end - (i + 7));
    pos_ = t.End = close == std::string_view::npos ? n : close + 3;
    return true;
  }
  pos_ = t.End = afterGreater(s_, i);
  t.Data = bogusText(i);
  return true;
}

// The text from i to pos_, less the closing ">"; when the input ended first there is none to drop.
std::string_view HTMLTokenizer::bogusText(size_t i) const {
  const size_t end = pos_ > i && s_[pos_ - 1] == '>' ? pos_ - 1 : pos_;
  return s_.substr(i, end - i);
}

}  // namespace kova
