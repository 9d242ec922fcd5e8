// An HTML tokenizer that reads markup as a browser does: the tag, attribute,
// comment, doctype and CDATA states of the WHATWG tokenizer, the raw-text
// elements the tree builder switches it into, and SVG/MathML foreign content
// (where CDATA sections exist and <style> or <script> hold markup).
//
// It is a pull tokenizer over a view: tokens point into the input, names keep
// their case (compare with EqualsLower), attribute values are raw (decode
// with DecodeHTMLAttribute). One pass, linear in the input; the only memory
// it holds is the attribute list of the current tag and a bounded stack of
// open foreign elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

struct HTMLAttribute {
  std::string_view Name;      // as written (a leading "=" belongs to it)
  std::string_view RawValue;  // before character references; empty when absent
  size_t Pos = 0;             // offset of the name in the input
  bool HasValue = false;
  bool Unterminated = false;  // the input ended inside the value
};

enum class HTMLTokenKind : uint8_t {
  Text,  // character data between markup (Data spans it)
  StartTag,
  EndTag,
  Comment,  // comments, bogus comments and CDATA sections outside foreign content
  Doctype,
  CData,    // a CDATA section in foreign content (Data spans its text)
  RawText,  // the content of script, style, textarea, title, xmp, iframe, noembed, noframes, noscript, plaintext
};

struct HTMLToken {
  HTMLTokenKind Kind = HTMLTokenKind::Text;
  std::string_view Name;  // tag name as written; for RawText the element's
  std::string_view Data;  // Text, Comment, CData and RawText content
  std::vector<HTMLAttribute> Attributes;
  bool SelfClosing = false;
  // The input ended inside the tag: a page's following text would close it.
  bool Unterminated = false;
  bool Foreign = false;  // the tag was read inside SVG or MathML content
  size_t Begin = 0;      // offset of "<" (or of the text)
  size_t End = 0;        // offset after the token
};

class HTMLTokenizer {
 public:
  struct Options {
    // Read SVG and MathML as foreign content (as browsers do). Off reads every
    // element in the HTML namespace: a second reading that shows what markup
    // becomes when a sanitizer or a serializer confuses the namespaces.
    bool ForeignContent = true;
    // Read noscript's content as text, as a browser with scripting on does.
    // Off reads it as markup, as a parser with scripting off does.
    bool ScriptingOn = true;
    // Quote attribute values with backticks too, as old Internet Explorer
    // did.
    bool BacktickQuotes = false;
  };

  explicit HTMLTokenizer(std::string_view input);
  HTMLTokenizer(std::string_view input, Options options);

  // Starts inside an attribute value of an open tag whose name is unknown, as
  // for a value written into a page between `<x a="` and `">`: quote is '"',
  // '\'' or 0 for an unquoted value. The first token is that tag; its first
  // attribute has an empty name and holds the text up to where the value
  // closes. Call before the first Next.
  void StartInAttributeValue(char quote);

  // The next token; false at the end of the input.
  bool Next(HTMLToken& token);

  // Where the next token starts.
  size_t Position() const { return pos_; }
  // Whether the tokenizer is in the data state with nothing open that
  // changes how the rest reads: two tokenizers over the same input that are
  // both so at the same position produce the same tokens from there on.
  bool InData() const {
    return startQuote_ == -1 && !rawTextPending_ && !plainText_ && !continueAttributes_ && foreign_.empty();
  }

  // Whether some markup so far reads differently with the other options:
  // an element read as foreign content, a noscript, an attribute value that
  // starts with a backtick.
  bool SawOptionDependentMarkup() const { return sawForeign_ || sawNoscript_ || sawBacktick_; }

 private:
  bool tag(size_t lt, bool end, HTMLToken& token);
  size_t attributes(size_t i, HTMLToken& token);
  void afterStartTag(const HTMLToken& token);
  bool markupDeclaration(size_t lt, HTMLToken& token);
  bool inForeign() const;
  // Where the next markup (a "<" that opens a tag, comment or declaration)
  // starts at or after from; the end of the input when none.
  size_t nextMarkup(size_t from) const;
  std::string_view bogusText(size_t i) const;

  std::string_view s_;
  Options options_;
  size_t pos_ = 0;
  int startQuote_ = -1;  // StartInAttributeValue pending; -1 for none
  // Set after a start tag that switches the tokenizer into raw text.
  std::string_view rawTextName_;
  bool rawTextPending_ = false;
  bool plainText_ = false;
  bool sawForeign_ = false;
  bool sawNoscript_ = false;
  bool sawBacktick_ = false;
  // Open elements inside foreign content: name and whether the element is an
  // HTML integration point (its content is HTML again).
  struct Open {
    std::string_view Name;
    bool HTMLContent;
  };
  std::vector<Open> foreign_;
  // A tag cut after kMaxAttributes attributes goes on in the next token.
  bool continueAttributes_ = false;
  HTMLTokenKind continueKind_ = HTMLTokenKind::StartTag;
  std::string_view continueName_;
  bool continueForeign_ = false;
};

// ASCII case-insensitive equality with a lower-case literal. Inline: markup
// dense with tags asks it many times per tag, mostly of names whose length
// already differs.
inline bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c) != lower[i]) return false;
  }
  return true;
}

// An attribute value as the tokenizer reads it: CR LF and CR as LF, NUL as
// U+FFFD, character references decoded (a named reference without ";" that
// is followed by "=" or an alphanumeric stays as written).
std::string DecodeHTMLAttribute(std::string_view raw);

}  // namespace kova
