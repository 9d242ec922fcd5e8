/*
 * Pins the exact output of the sanitizer and of the text escaper. Most tests pass a table of input
 * and expected strings to one helper, which runs the rows through a fresh policy and compares
 * whole strings, so a change in quoting, attribute order or escaping fails a row. The later tests
 * check properties instead: sanitizing the output again changes nothing, and very large repetitive
 * inputs still give the expected text or size. No policy object is carried from one case to the
 * next, so rows can be added or reordered freely.
 */
#include "screen/html_sanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

struct Case {
  std::string in;
  std::string want;
};

std::string sanitize(const std::string& s) { return SanitizePolicy().Sanitize(s); }

void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so the remaining rows still run. The input is printed
    // because all rows of a table fail at this same source line.
    EXPECT_EQ(sanitize(c.in), c.want) << "input: " << c.in;
  }
}

// A "<" opens a tag only when a letter follows, so "<3", "< b>" and a trailing "</" stay text and
// are escaped. Quotes leave as numeric references. A NUL byte is dropped, and its row passes the
// length 3 explicitly because a plain literal would end at the NUL.
TEST(HTMLSanitizer, TextIsWrittenEscaped) {
  expectAll({
      {"", ""},
      {"hello", "hello"},
      {"hello world 123 ü €", "hello world 123 ü €"},
      {"O'Brien", "O&#39;Brien"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"a+b < c", "a+b &lt; c"},
      {"1 > 0", "1 &gt; 0"},
      {"<3 u", "&lt;3 u"},
      {"< b>", "&lt; b&gt;"},
      {"a<", "a&lt;"},
      {"a</", "a&lt;/"},
      {"AT&T", "AT&amp;T"},
      {std::string(100, '&'),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "&amp;";
         return s;
       }()},
      // newlines as the HTML input stream has them; a carriage return from a
      // reference survives and is escaped
      {"a\r\nb\rc\nd", "a\nb\nc\nd"},
      {"a&#13;b", "a&#13;b"},
      {std::string("a\0b", 3), "ab"},
  });
}

// Decoding first and escaping second keeps "&lt;b&gt;" text: it becomes "<b>" in memory and is
// written back as "&lt;b&gt;". The longest known name wins, so "&notin;" is one symbol while
// "&notit;" matches only "not" and leaves "it;". Zero and numbers above 0x10FFFF give U+FFFD, and
// 128 maps to the euro sign as HTML prescribes.
TEST(HTMLSanitizer, CharacterReferencesAreDecodedThenEscaped) {
  expectAll({
      {"&amp; &lt;b&gt; &quot;", "&amp; &lt;b&gt; &#34;"},
      {"&#39; &#x41; &#65;", "&#39; A A"},
      {"caf&eacute; &notin; &notit;", "café ∉ ¬it;"},
      {"&copy 2024", "© 2024"},
      {"&#0; &#x110000;", "\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"&#128;", "€"},
      {"&nosuch; &# &#x;", "&amp;nosuch; &amp;# &amp;#x;"},
  });
}

// A tag or comment cut off by the end of the input is dropped whole. In "x<b class=\"y" no bold
// element is opened, so none is closed either.
TEST(HTMLSanitizer, UnfinishedMarkupAtTheEnd) {
  expectAll({
      {"x<a", "x"},
      {"x<b class=\"y", "x"},
      {"x</b", "x"},
      {"x<!-- never closed", "x"},
      {"x<!doctype", "x"},
  });
}

// Skipping runs to the matching end tag, and "</scriptx>" does not match "script". Nested objects
// are counted: the second "<object>" raises the depth to two, so the first "</object>" leaves
// "still" inside and only the last one lets "after" through. A lone "<frame>" or a self-closed
// "<object/>" has no content to skip, so the text behind it stays.
TEST(HTMLSanitizer, DangerousElementsGoWithTheirContent) {
  expectAll({
      {"<script>alert(1)</script>x", "x"},
      {"<SCRIPT type=text/javascript>alert('<b>')</SCRIPT >x", "x"},
      {"<script>a</scriptx>b</script>c", "c"},
      {"<style>b{color:red}</style>s", "s"},
      {"<title>T</title>t", "t"},
      {"<iframe src=//evil><b>x</b></iframe>y", "y"},
      {"<noscript><img src=x></noscript>n", "n"},
      {"<noembed>e</noembed><noframes>f</noframes>g", "g"},
      {"<object><b>x</b><object>in</object>still</object>after", "after"},
      {"<frameset><frame src=x>f</frameset>after", "after"},
      {"<frame src=x>kept", "kept"},
      {"<nostyle>n</nostyle>k", "k"},
      {"<object/>k", "k"},
      {"<svg><script>alert(1)</script></svg>", ""},
      {"<script>never closed", ""},
  });
}

// Content of textarea, xmp and plaintext is text rather than markup, so its tags come out escaped.
// References are not decoded in xmp, which turns "&amp;" into "&amp;amp;". Outside foreign content
// a CDATA opener is read as a comment ending at the first ">", here the one of "<b>", which leaves
// "]]>" as text.
TEST(HTMLSanitizer, OtherElementsLoseOnlyTheirTags) {
  expectAll({
      {"<form action=x><input name=a>text</form>", "text"},
      {"<textarea><b>t</b></textarea>", "&lt;b&gt;t&lt;/b&gt;"},
      {"<xmp><b>&amp;</xmp>", "&lt;b&gt;&amp;amp;"},
      {"<plaintext><b>rest</b>", "&lt;b&gt;rest&lt;/b&gt;"},
      {"<font color=red>f</font>", "f"},
      {"<!-- comment -->z<!-->q<!--->r", "zqr"},
      {"<!DOCTYPE html>d<?php x ?>p</>x", "dpx"},
      {"<![CDATA[<b>]]>c", "]]&gt;c"},
  });
}

// Kept attributes stay in source order and are written in double quotes, with an empty value for
// bare ones such as "open". A value that fails its own check costs only that attribute: in the
// meter row "high=x" goes while the three numbers stay. Void elements lose their slash, but "<p/>"
// counts as an opened paragraph and is closed at the end.
TEST(HTMLSanitizer, AllowedElementsAndAttributes) {
  expectAll({
      {"<b>bold</b> <i>it</i> <u>u</u>", "<b>bold</b> <i>it</i> <u>u</u>"},
      {"<p onclick=\"steal()\" style=\"x\">t</p>", "<p>t</p>"},
      {"<span dir=RTL lang=en id=a.b-c:d_e title=\"Hi, there!\">s</span>",
       "<span dir=\"RTL\" lang=\"en\" id=\"a.b-c:d_e\" title=\"Hi, there!\">s</span>"},
      {"<span dir=up lang=e id=\"a b\" title=\"<x>\">s</span>", "<span>s</span>"},
      {"<details open>d</details>", "<details open=\"\">d</details>"},
      {"<time datetime=\"2024-05-01T10:00:00Z\">t</time>", "<time datetime=\"2024-05-01T10:00:00Z\">t</time>"},
      {"<time datetime=\"soon\">t</time>", "<time>t</time>"},
      {"<meter value=0.5 min=0 max=1 high=x>m</meter>", "<meter value=\"0.5\" min=\"0\" max=\"1\">m</meter>"},
      {"<ol type=a><li value=3>x</li></ol>", "<ol type=\"a\"><li value=\"3\">x</li></ol>"},
      {"<table summary=\"s\" width=100%><tr valign=top><td colspan=2 nowrap>c</td></tr></table>",
       "<table summary=\"s\" width=\"100%\"><tr valign=\"top\"><td colspan=\"2\" nowrap=\"\">c</td></tr></table>"},
      {"<td colspan=x scope=row headers=\"a b\">c", "<td scope=\"row\" headers=\"a b\">c</td>"},
      {"<br/><hr><wbr>", "<br><hr><wbr>"},
      {"<p/>", "<p></p>"},
      // first occurrence of an attribute wins, even when it is invalid
      {"<span id=\"a b\" id=ok>s</span>", "<span>s</span>"},
      {"<span ID=one id=two>s</span>", "<span id=\"one\">s</span>"},
      // attribute values escaped on the way out
      {"<img src=\"/a.png\" alt=\"it's\">", "<img src=\"/a.png\" alt=\"it&#39;s\">"},
  });
}

// A URL is judged after references are decoded, so "&#106;avascript:" is refused like the plain
// spelling. Surrounding spaces are trimmed, and a colon after a slash, as in "/a:b", does not make
// a scheme. On an anchor with a kept link, rel is replaced by "nofollow"; on an area the token is
// added to the existing ones, unless it is there in any case or there is no href. An img whose src
// is refused disappears as well.
TEST(HTMLSanitizer, LinksAndURLs) {
  expectAll({
      {"<a href=\"http://x.com\">y</a>", "<a href=\"http://x.com\" rel=\"nofollow\">y</a>"},
      {"<a href=https://x.com/p?q=1#f>y</a>", "<a href=\"https://x.com/p?q=1#f\" rel=\"nofollow\">y</a>"},
      {"<a href=mailto:x@y.z>m</a>", "<a href=\"mailto:x@y.z\" rel=\"nofollow\">m</a>"},
      {"<a href=\"/rel/path\">r</a>", "<a href=\"/rel/path\" rel=\"nofollow\">r</a>"},
      {"<a href=\"?a=1&amp;b=2\">r</a>", "<a href=\"?a=1&amp;b=2\" rel=\"nofollow\">r</a>"},
      {"<a href=\"  HTTP://x.y:80/p \">u</a>", "<a href=\"HTTP://x.y:80/p\" rel=\"nofollow\">u</a>"},
      {"<a href=\"http://x.com\" rel=\"me\" target=_blank>y</a>", "<a href=\"http://x.com\" rel=\"nofollow\">y</a>"},
      {"<area href=\"/x\" rel=\"noopener\">", "<area href=\"/x\" rel=\"noopener nofollow\">"},
      {"<area href=\"/x\" rel=\"NoFollow\">", "<area href=\"/x\" rel=\"NoFollow\">"},
      {"<area alt=\"no link\" rel=\"noopener\">", "<area alt=\"no link\" rel=\"noopener\">"},
      // refused URLs take the attribute away; an anchor left bare goes too
      {"<a href=\"javascript:alert(1)\">j</a>", "j"},
      {"<a href=\"JaVaScRiPt:alert(1)\">j</a>", "j"},
      {"<a href=\"&#106;avascript:alert(1)\">j</a>", "j"},
      {"<a href=\"java&#9;script:alert(1)\">j</a>", "j"},
      {"<a href=\" javascript:alert(1)\">j</a>", "j"},
      {"<a href=\"vbscript:x\">j</a>", "j"},
      {"<a href=\"data:text/html,<script>\">j</a>", "j"},
      {"<a href=\"a:b\">u</a>", "u"},
      {"<a href=\":x\">u</a>", "u"},
      {"<a href=\"http://x/%zz\">z</a>", "z"},
      {"<a href=\"http://x.y:8a/\">u</a>", "u"},
      {"<a href=\"http://a b/\">u</a>", "u"},
      {"<a href=\"\">u</a>", "u"},
      {"<a id=top>t</a>", "<a id=\"top\">t</a>"},
      {"<a href=\"/a:b\">u</a>", "<a href=\"/a:b\" rel=\"nofollow\">u</a>"},
      {"<img src=\"data:image/png;base64,AA\">i", "i"},
      {"<img src=x.png alt=\"a b\" onerror=alert(1)>", "<img src=\"x.png\" alt=\"a b\">"},
      {"<blockquote cite=\"javascript:x\">q</blockquote>", "<blockquote>q</blockquote>"},
      {"<q cite=\"https://src.example/\">q</q>", "<q cite=\"https://src.example/\">q</q>"},
  });
}

// In the first row "&copy=" stays literal and only its ampersand is escaped, so the query keeps
// its parameter named "copy". With the semicolon, or before a space, the reference is decoded even
// inside an attribute.
TEST(HTMLSanitizer, AttributeReferencesFollowTheAttributeRule) {
  // A legacy name without ";" before "=" or a letter stays as written in an
  // attribute value, while text decodes it.
  expectAll({
      {"<a href=\"/?x=1&copy=2\">l</a>", "<a href=\"/?x=1&amp;copy=2\" rel=\"nofollow\">l</a>"},
      {"<a href=\"/?x=1&copy;=2\">l</a>", "<a href=\"/?x=1©=2\" rel=\"nofollow\">l</a>"},
      {"<span title=\"caf&eacute 1\">s</span>", "<span title=\"café 1\">s</span>"},
      {"&copy=2", "©=2"},
  });
}

// An end tag closes everything opened after its match. In the second row "</b>" closes the i and
// then the b, so "y" lands outside and the later "</i>" finds nothing open and is dropped.
// Elements still open at the end of the input are closed there.
TEST(HTMLSanitizer, OutputIsWellNested) {
  expectAll({
      {"<b>bold", "<b>bold</b>"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b>y"},
      {"a</b>b</div>", "ab"},
      {"<div><p>x</div>y</p>", "<div><p>x</p></div>y"},
      {"<div><object><b>x</b></object>after", "<div>after</div>"},
      {"</br>x", "x"},
  });
}

// No expected text is spelled out, only that a second pass is a no-op. Escaping an existing
// reference again would turn "&amp;" into "&amp;amp;", and adding "nofollow" without looking for
// it would repeat it; either would fail here.
TEST(HTMLSanitizer, OutputIsAFixedPoint) {
  const std::vector<std::string> inputs = {
      "a+b < c & d > e \"q\" 'a' \r\n&#13;",
      "<a href=\"/?a=1&amp;b=2\" title=\"it's\">x</a><area href=/ rel=noopener>",
      "<table><tr><td nowrap colspan=3>c</td></tr></table><b><i>x</b>",
      "&lt;script&gt;alert(1)&lt;/script&gt;",
      "<p>caf&eacute; &notin; &copy=2</p><img src=/i.png alt='&lt;x&gt;'>",
  };
  for (const auto& in : inputs) {
    const std::string once = sanitize(in);
    EXPECT_EQ(sanitize(once), once) << "input: " << in;
  }
}

// Inputs that make tree-building parsers quadratic or eat memory. A single
// linear pass handles each megabyte at once; a quadratic one would not
// finish within the test time limit.
TEST(HTMLSanitizer, HostileInputsStayLinear) {
  auto rep = [](const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const size_t n = 1 << 18;
  // With 262144 divs open, each "</p>" matches none of them. Searching the whole stack for each
  // one would take about 69 billion steps.
  const std::string deepDivs = rep("<div>", n) + rep("</p>", n);
  const std::string deep = sanitize(deepDivs);
  EXPECT_EQ(deep, rep("<div>", n) + rep("</div>", n));

  std::string formatting = "<p>";
  // The distinct titles make each b a different formatting element. A parser that reopens them in
  // each of the 65536 paragraphs would create over a billion elements. Only a non-empty result is
  // asked for, since finishing is the point.
  for (size_t i = 0; i < 20000; ++i) formatting += "<b title=a" + std::to_string(i) + ">";
  formatting += rep("<p>x", n / 4);
  EXPECT_FALSE(sanitize(formatting).empty());

  // One tag with 524288 attributes. The href is not allowed on b, and only the first title may
  // survive, so duplicates have to be recognised cheaply.
  const std::string attrs = "<b " + rep("href=1 title=x ", n) + ">t";
  EXPECT_EQ(sanitize(attrs), "<b title=\"x\">t</b>");

  EXPECT_EQ(sanitize(rep("<!--", n)), "");
  // Each "</scrip" is a near miss of the end tag, so the search for it restarts n times without
  // success.
  EXPECT_EQ(sanitize("<script>" + rep("</scrip", n)), "");
  EXPECT_EQ(sanitize(rep("&", n)), rep("&amp;", n));
  // Three characters for each "<b>", one for "x" and four for each added "</b>": 1835009 in all.
  EXPECT_EQ(sanitize(rep("<b>", n) + "x").size(), 3 * n + 1 + 4 * n);
  EXPECT_EQ(sanitize(rep("</b>", n)), "");
  // The object depth never returns to zero, so the final "x" is still skipped.
  EXPECT_EQ(sanitize(rep("<object>", n) + "x"), "");
}

TEST(EscapeHTMLText, EscapesTheSixCharacters) {
  // The carriage return is written as a reference because an HTML parser would turn a raw one into
  // a newline.
  EXPECT_EQ(EscapeHTMLText("&'<>\"\r plain"), "&amp;&#39;&lt;&gt;&#34;&#13; plain");
  EXPECT_EQ(EscapeHTMLText(""), "");
}

}  // namespace
}  // namespace kova
