/*
 * Pins how the tokenizer cuts markup into tokens. A helper prints the token stream as one line, so
 * an expected string shows token boundaries, raw attribute values and flags together. It may place
 * the tokenizer inside an attribute value first, then calls Next until it returns false. Attribute
 * values are compared undecoded there; decoding them is a separate function with its own table at
 * the end.
 */
#include "screen/html_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

// The tokens as one line: S(tart), E(nd), C(omment), D(octype), X (CDATA),
// R(aw text), T(ext); attributes as name=value, "~" for unterminated, "/"
// for self-closing, "!" for foreign content.
std::string tokens(std::string_view in, HTMLTokenizer::Options options = {}, int startQuote = -1) {
  HTMLTokenizer tok(in, options);
  // The quote is an int so that -1 can mean a normal start in text, because 0 is a real argument:
  // it starts inside an unquoted value. The call has to come before the first Next.
  if (startQuote != -1) tok.StartInAttributeValue(static_cast<char>(startQuote));
  HTMLToken t;
  std::string out;
  while (tok.Next(t)) {
    if (!out.empty()) out += ' ';
    switch (t.Kind) {
      case HTMLTokenKind::Text:
        out += "T(" + std::string(t.Data) + ")";
        // The cases that continue have no name or attributes to print; only start and end tags
        // break out of the switch and reach the code below it.
        continue;
      case HTMLTokenKind::Comment:
        out += "C(" + std::string(t.Data) + ")";
        continue;
      case HTMLTokenKind::Doctype:
        out += "D";
        continue;
      case HTMLTokenKind::CData:
        out += "X(" + std::string(t.Data) + ")";
        continue;
      case HTMLTokenKind::RawText:
        out += "R(" + std::string(t.Data) + ")";
        continue;
      case HTMLTokenKind::StartTag:
        out += "S";
        break;
      case HTMLTokenKind::EndTag:
        out += "E";
        break;
    }
    out += t.Foreign ? "!" : "";
    out += std::string(t.Name);
    for (const auto& a : t.Attributes) {
      out += "[" + std::string(a.Name);
      // This keeps a bare attribute apart from an empty value: "<a b>" prints "[b]" and "<a b=>"
      // prints "[b=]".
      if (a.HasValue) out += "=" + std::string(a.RawValue);
      out += a.Unterminated ? "~]" : "]";
    }
    if (t.SelfClosing) out += "/";
    if (t.Unterminated) out += "~";
  }
  return out;
}

struct Case {
  std::string in;
  std::string want;
};

// A slash separates attributes except inside an unquoted value, so the "//" in the img row belongs
// to the value. That input ends within the value, hence one "~" for the attribute and one for the
// tag. An unclosed quote likewise swallows the ">". Names keep the case they were written in. In
// "<<c" the first "<" is text and the second opens the tag.
TEST(HTMLTokenizer, TagsAndAttributesAsBrowsersReadThem) {
  const std::vector<Case> cases = {
      {"a<b>c</b>", "T(a) Sb T(c) Eb"},
      {"<svg/onload=alert(1)>", "Ssvg[onload=alert(1)]"},
      {"<img src=x onerror=alert(1)//", "Simg[src=x][onerror=alert(1)//~]~"},
      {"<a href=\"x\"title='y'>", "Sa[href=x][title=y]"},
      {"<a href = x >", "Sa[href=x]"},
      {"<a =x b>", "Sa[=x][b]"},  // "=" starts a name
      {"<a b=\"x>", "Sa[b=x>~]~"},
      {"<IMG SRC=x>", "SIMG[SRC=x]"},
      {"<br/>", "Sbr/"},
      {"<a/b/c>", "Sa[b][c]"},
      {"<a b='x'/>", "Sa[b=x]/"},
      {"<a\tb\nc\fd\re>", "Sa[b][c][d][e]"},
      {"<a b=>", "Sa[b=]"},
      {"< a>", "T(< a>)"},
      {"<3 x", "T(<3 x)"},
      {"a<", "T(a<)"},
      {"a < b <3 <<c", "T(a < b <3 <) Sc~"},
      {"</>x", "C() T(x)"},
      {"</ x>y", "C( x) T(y)"},
      {"<?php x ?>y", "C(?php x ?) T(y)"},
      {"<!doctype html>x", "D T(x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.in), c.want) << "input: " << c.in;
}

// Both "<!-->" and "<!--->" are complete empty comments, and "--!>" closes one like "-->". In
// "<!-- a --->" only the last two dashes belong to the end, so one stays in the data. A comment
// that is never closed takes the rest of the input.
TEST(HTMLTokenizer, CommentsEndWhereBrowsersEndThem) {
  const std::vector<Case> cases = {
      {"<!-- a -->b", "C( a ) T(b)"},
      {"<!-->b", "C() T(b)"},
      {"<!--->b", "C() T(b)"},
      {"<!-- a --!>b", "C( a ) T(b)"},
      {"<!-- a --->b", "C( a -) T(b)"},
      {"<!-- a -- b -->c", "C( a -- b ) T(c)"},
      {"<!-- never closed", "C( never closed)"},
      {"<![CDATA[<b>]]>x", "C([CDATA[<b) T(]]>x)"},  // outside foreign content
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.in), c.want) << "input: " << c.in;
}

// After a raw text start tag, everything up to an end tag of the same name, in any case, is one R
// token; without such an end tag it runs to the end of the input. Inside foreignObject and mi the
// content is HTML again, so a style there holds raw text although the svg or math is still open.
// The svg and math start tags themselves carry no "!", but an "</svg>" that closes foreign content
// does.
TEST(HTMLTokenizer, RawTextAndForeignContent) {
  const std::vector<Case> cases = {
      {"<script>a</b>c</script>d", "Sscript R(a</b>c) Escript T(d)"},
      {"<SCRIPT>a</ScRiPt >d", "SSCRIPT R(a) EScRiPt T(d)"},
      {"<script>a</scriptx>b", "Sscript R(a</scriptx>b)"},
      {"<style><img src=x></style>", "Sstyle R(<img src=x>) Estyle"},
      {"<textarea><b>x</textarea>", "Stextarea R(<b>x) Etextarea"},
      {"<noscript><b></noscript>", "Snoscript R(<b>) Enoscript"},
      {"<plaintext></plaintext><b>", "Splaintext R(</plaintext><b>)"},
      // In SVG, style holds markup and CDATA is text; a breakout tag ends it.
      {"<svg><style><a></style></svg>", "Ssvg S!style S!a E!style E!svg"},
      {"<svg><![CDATA[<b>]]></svg>", "Ssvg X(<b>) E!svg"},
      {"<svg><p><style><b>", "Ssvg Sp Sstyle R(<b>)"},
      {"<svg><foreignObject><style><b>", "Ssvg S!foreignObject Sstyle R(<b>)"},
      {"<math><mi><style><b>", "Smath S!mi Sstyle R(<b>)"},
      {"<svg></svg><style><b>", "Ssvg E!svg Sstyle R(<b>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.in), c.want) << "input: " << c.in;
}

// Every tag that ends foreign content does, whatever its case; names that
// only share a letter or a prefix with one stay foreign.
TEST(HTMLTokenizer, ForeignBreakoutNames) {
  const char* breakouts[] = {
      "b",       "big",  "blockquote", "body",  "br", "center", "code", "dd",   "div", "dl",     "dt",        "em",
      "embed",   "h1",   "h2",         "h3",    "h4", "h5",     "h6",   "head", "hr",  "i",      "img",       "li",
      "listing", "menu", "meta",       "nobr",  "ol", "p",      "pre",  "ruby", "s",   "small",  "span",      "strike",
      "strong",  "sub",  "sup",        "table", "tt", "u",      "ul",   "var",  "VAR", "Strong", "BLOCKQUOTE"};
  for (const char* name : breakouts) {
    // The missing "!" after the S is the whole check: the tag was read as HTML. The name is
    // expected back exactly as written, including the upper-case entries.
    EXPECT_EQ(tokens(std::string("<svg><") + name + ">"), std::string("Ssvg S") + name) << name;
  }
  // Near misses of the list above: "bb" and "hh" share a first letter with real entries, "h7" is
  // one past the last heading, "strongs" and "blockquotes" extend an entry, and "x-b" ends in one.
  const char* foreign[] = {"a", "bdi", "bb", "strongs", "st", "h7", "hh", "z", "zz", "blockquotes", "x-b"};
  for (const char* name : foreign) {
    EXPECT_EQ(tokens(std::string("<svg><") + name + ">"), std::string("Ssvg S!") + name) << name;
  }
  // For font the attributes decide: color ends the foreign content, while an unrelated attribute
  // leaves the tag foreign.
  EXPECT_EQ(tokens("<svg><font color=red>"), "Ssvg Sfont[color=red]");
  EXPECT_EQ(tokens("<svg><font x=1>"), "Ssvg S!font[x=1]");
}

TEST(HTMLTokenizer, OtherReadings) {
  // Turning both options off changes two readings: style inside svg becomes raw text, and noscript
  // content becomes markup.
  HTMLTokenizer::Options html{.ForeignContent = false, .ScriptingOn = false};
  EXPECT_EQ(tokens("<svg><style><b></style>", html), "Ssvg Sstyle R(<b>) Estyle");
  EXPECT_EQ(tokens("<noscript><b></noscript>", html), "Snoscript Sb Enoscript");
  // Without backtick quoting the space ends the value, so the rest, "y`c", becomes the name of a
  // second attribute. With it the value is "x y", and c starts a new attribute right after the
  // closing backtick.
  EXPECT_EQ(tokens("<a b=`x y`c=d>"), "Sa[b=`x][y`c=d]");
  EXPECT_EQ(tokens("<a b=`x y`c=d>", {.BacktickQuotes = true}), "Sa[b=x y][c=d]");
  // Inside an attribute value the page opened.
  EXPECT_EQ(tokens("x\" onclick=\"y\">z", {}, '"'), "S[=x][onclick=y] T(z)");
  EXPECT_EQ(tokens("x' b='y", {}, '\''), "S[=x][b=y~]~");
  EXPECT_EQ(tokens("x onclick=y>z", {}, 0), "S[=x][onclick=y] T(z)");
  // The awaited quote never comes, so the whole input is the value and both the attribute and the
  // tag are unterminated.
  EXPECT_EQ(tokens("no quote here", {}, '"'), "S[=no quote here~]~");
}

// One tag with 2001 attributes comes back as several start tag tokens that repeat the name. At 512
// or fewer per token that takes at least four. Repeated names are not merged, so the total must
// match exactly, and a caller looking for the last attribute has to read all the pieces.
TEST(HTMLTokenizer, ManyAttributesComeInPieces) {
  std::string in = "<a";
  for (int i = 0; i < 2000; ++i) in += " x";
  in += " onclick=y>";
  HTMLTokenizer tok(in);
  HTMLToken t;
  size_t attributes = 0, pieces = 0;
  bool sawHandler = false;
  while (tok.Next(t)) {
    ASSERT_EQ(t.Kind, HTMLTokenKind::StartTag);
    EXPECT_EQ(t.Name, "a");
    EXPECT_LE(t.Attributes.size(), 512u);
    attributes += t.Attributes.size();
    ++pieces;
    for (const auto& a : t.Attributes) sawHandler = sawHandler || a.Name == "onclick";
  }
  EXPECT_EQ(attributes, 2001u);
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(sawHandler);
}

// References are decoded, and a name that is unknown, or a legacy one before "=", stays as
// written. Both "\r\n" and a lone "\r" become "\n", and a NUL becomes U+FFFD. The expected string
// of that row is split before "b" because the hex escape would otherwise take the letter as
// another digit.
TEST(HTMLTokenizer, AttributeValuesDecodeAsInAttributes) {
  const std::vector<Case> cases = {
      {"a&amp;b", "a&b"},
      {"jav&#x09;ascript:", "jav\tascript:"},
      {"&#106;&#x61;", "ja"},
      {"&lt;script&gt;", "<script>"},
      {"?a=1&copy=2", "?a=1&copy=2"},  // a legacy name before "=" stays
      {"&copy 2024", "\xC2\xA9 2024"},
      {"a\r\nb\rc", "a\nb\nc"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"&nosuch;", "&nosuch;"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHTMLAttribute(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace kova
