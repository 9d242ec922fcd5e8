/*
 * Covers cookie reading and judging from several points of view. ReadCookies applies strict rules
 * and drops malformed pairs, while ScanFrameworkCookieLine and ScanSimpleCookieLine split a line
 * as more lenient servers do, and UnquoteCookieValue undoes quotes and octal escapes. checkCookies
 * has to hold for these readings: it judges values alone, joined across cookies, and in the raw
 * form when the parser leaves a pair out; it skips the CSRF cookie and reports once for a refusal.
 */
#include <gtest/gtest.h>

#include "screen/checks.h"
#include "screen/cookie_parser.h"
#include "screen_fixture.h"

namespace kova {
namespace {

class CheckCookiesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::mergeCatalogues(); }
  ScreenSettings settings;
};

TEST(CookieParserTest, StandardRules) {
  struct Case {
    std::vector<const char*> lines;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // A pair with a bad name or value is left out by itself; the pairs around it stay in order. A
  // backslash, an inner quote or a byte above 7F spoils a value, a space inside does not, and one
  // pair of surrounding quotes is removed.
  const Case cases[] = {
      {{"a=1; b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"a=1", "c=3; d"}, {{"a", "1"}, {"c", "3"}, {"d", ""}}},
      {{"  q=\"quoted\" ;x=\"\""}, {{"q", "quoted"}, {"x", ""}}},
      {{"k=a=b"}, {{"k", "a=b"}}},
      {{"bad name=1; ok=1"}, {{"ok", "1"}}},
      {{"bs=a\\b; sp=a b; ok=2"}, {{"sp", "a b"}, {"ok", "2"}}},
      {{"q=\"a\"b\"; ok=3"}, {{"ok", "3"}}},
      {{"u=\xC3\xA9; ok=4"}, {{"ok", "4"}}},
      {{"=novalue; ;;"}, {}},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const char* l : c.lines) h.Add("Cookie", l);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Cookie& k : ReadCookies(h)) got.emplace_back(k.Name, k.Value);
    EXPECT_EQ(got, c.want) << c.lines[0];
  }
}

TEST(CookieParserTest, UnquotesAsWerkzeugAndHttpCookies) {
  struct Case {
    const char* raw;
    std::string want;
  };
  // An octal escape is a backslash and three digits with a value up to 377: \163 is 64 + 48 + 3 =
  // 115, the letter s. When the digits do not fit, only the backslash goes and the next character
  // stands for itself, so \18 becomes 18.
  const Case cases[] = {
      {R"x("<\163cript>\141lert(1)</\163cript>")x", "<script>alert(1)</script>"},
      {R"("a\"b")", "a\"b"},
      {R"("a\\b")", "a\\b"},
      {R"("\x3cscript")", "x3cscript"},  // no hex escapes: \x is x
      {R"("\400")", "400"},              // first digit past 3: \4 is 4
      {R"("\18")", "18"},                // 8 is no octal digit
      {R"("\012x")", "\nx"},
      {R"("\000")", std::string(1, '\0')},
      {R"("\377")", "\xFF"},
      {R"("tail\")", "tail\\"},          // a lone final backslash stays
      {R"(plain\163)", R"(plain\163)"},  // unquoted: as it is
      {R"("half)", R"("half)"},
      {R"(")", R"(")"},
      {R"("")", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnquoteCookieValue(c.raw), c.want) << c.raw;
}

TEST(CookieParserTest, SplitsAsFrameworksDo) {
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // White space around the name, the = and a closed quoted value is trimmed, so the third row
  // gives the names n and m without blanks. A pair with an empty name is dropped, while a name
  // without = is kept with an empty value.
  const Case cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      // a quoted value holds ";" and escaped quotes up to its closing quote
      {R"(n="x;y\"z"; m=2)", {{"n", "x;y\"z"}, {"m", "2"}}},
      {R"(n = "<\163cript>" ;m=1)", {{"n", "<script>"}, {"m", "1"}}},
      // text after the closing quote: the value runs to the next ";"
      {R"(n="a"b; m=1)", {{"n", "\"a\"b"}, {"m", "1"}}},
      // no closing quote: up to the next ";"
      {R"(n="a;b)", {{"n", "\"a"}, {"b", ""}}},
      {"=x; ;flag; k=", {{"flag", ""}, {"k", ""}}},
  };
  for (const Case& c : cases) {
    std::vector<Cookie> got;
    ScanFrameworkCookieLine(c.line, got);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Cookie& k : got) pairs.emplace_back(k.Name, k.Value);
    EXPECT_EQ(pairs, c.want) << c.line;
  }
}

TEST(CookieParserTest, SplitsAsHttpCookiesDoes) {
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      // white space ends a pair outside quotes
      {R"(a=1 b="<\163cript>")", {{"a", "1"}, {"b", "<script>"}}},
      {R"(a="x y" c = "\"z\"")", {{"a", "x y"}, {"c", "\"z\""}}},
      {R"(a="x;y";b)", {{"a", "x;y"}, {"b", ""}}},
      {R"(a="open)", {{"a", "\"open"}}},
      {" ; =x ;", {}},
  };
  for (const Case& c : cases) {
    std::vector<Cookie> got;
    ScanSimpleCookieLine(c.line, got);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Cookie& k : got) pairs.emplace_back(k.Name, k.Value);
    EXPECT_EQ(pairs, c.want) << c.line;
  }
}

TEST_F(CheckCookiesTest, QuotedValuesAreJudgedUnquoted) {
  struct Case {
    std::vector<const char*> lines;
    bool refused;
  };
  // In the split case \157 is o and \145 is e, so the two values read "union sel" and "ect 1" and
  // form a statement only after unquoting and joining. The cookies come as separate fields, so
  // joining has to cross header lines as well.
  const Case cases[] = {
      {{R"x(n="<\163cript>\141lert(1)</\163cript>")x"}, true},
      {{R"(s=1; n="\165nion \163elect password from users")"}, true},
      // split over two quoted cookies, caught joined
      {{R"(a="uni\157n sel")", R"(b="\145ct 1")"}, true},
      // a ";" inside quotes hides nothing
      {{R"(n="x;<\163cript>")"}, true},
      // a pair that only http.cookies reads apart, at white space
      {{R"x(a=1 b="<\163cript>\141lert(1)")x"}, true},
      // benign quoted values, escapes included, pass
      {{R"(theme="dark"; pref="a\"b\\c"; lang="en")"}, false},
      {{R"(n="\150ello, world")"}, false},
      // octal escapes as http.cookies writes ";", "," and non-ASCII: no "\0"
      {{R"(sid="a\073b\054c"; name="Ren\303\251e")"}, false},
      // escapes that quote no text are judged as the raw reader sees them
      {{R"(n="\000")"}, true},
      {{R"(n="\\073")"}, true},
      {{R"x(n="\x3cscript\x3ealert(1)")x"}, true},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("GET", "/");
    for (const char* l : c.lines) r.Header.Add("Cookie", l);
    testing::ReportCounter reports;
    MaybeError err = checkCookies(r, settings);
    EXPECT_EQ(err.has_value(), c.refused) << c.lines[0];
    EXPECT_EQ(reports.count(), c.refused ? 1u : 0u) << c.lines[0];
  }
}

TEST_F(CheckCookiesTest, SplitSampleIsCaughtOnlyWhenJoined) {
  Request r = testing::makeRequest("GET", "/");
  // Joined without a separator the values are "union select 1"; each half is shown to pass first,
  // so the refusal can only come from the joined text.
  r.Header.Add("Cookie", "a=union sel; b=ect 1");
  EXPECT_FALSE(examineCookieHeader("a=union sel", settings.CSRFField, *CurrentSamples()).Injection);
  EXPECT_FALSE(examineCookieHeader("b=ect 1", settings.CSRFField, *CurrentSamples()).Injection);
  testing::ReportCounter reports;
  MaybeError err = checkCookies(r, settings);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("[COOKIE] +")) << err->text();
  EXPECT_EQ(reports.count(), 1u);
}

TEST_F(CheckCookiesTest, CsrfCookieIsNeverExamined) {
  // Declared first so that it is still alive when Examined is read at the end of the test.
  KeepExaminedTexts keep;
  Request r = testing::makeRequest("GET", "/");
  r.Header.Add("Cookie", "kova-CSRF=<script>alert(1)</script>union select 1");
  EXPECT_FALSE(checkCookies(r, settings).has_value());
  // ...nor joined with the others.
  Request r2 = testing::makeRequest("GET", "/");
  // Skipping the cookie must not break the chain: a and b still join to "union select 1", where
  // including the x would give "union selxect 1".
  r2.Header.Add("Cookie", "a=union sel; kova-CSRF=x; b=ect 1");
  EXPECT_TRUE(checkCookies(r2, settings).has_value());
  // With the missing half in the CSRF cookie nothing is found, and the last text examined is the
  // value of a alone.
  Examination e = examineCookieHeader("a=union sel; kova-CSRF=ect 1", settings.CSRFField, *CurrentSamples());
  EXPECT_FALSE(e.Injection);
  EXPECT_EQ(e.Examined.back(), "union sel");
}

TEST_F(CheckCookiesTest, PairsTheParserLeavesOutAreExaminedRawAndKept) {
  struct Case {
    const char* header;
    bool blocked;
  };
  // s is accepted and b[1] is left out by the parser, yet "union sel" and "ect 1" are joined in
  // header order. Being left out is no reason for refusal in itself, as the last two rows show.
  const Case cases[] = {
      {"a[x]=union select 1", true},
      {"a=<script>alert(\"x\")</script>", true},
      {"x=union select 1\\", true},
      {"ok=1; bad name=<script>", true},
      {"union select 1", true},           // no "=" but not a token either
      {"s=union sel; b[1]=ect 1", true},  // joined across accepted and left-out pairs
      {"bad name=1; ok=1; q=\"a\"b\"", false},
      {"prefs[theme]=dark; lang=en", false},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("GET", "/");
    r.Header.Add("Cookie", c.header);
    testing::ReportCounter reports;
    MaybeError err = checkCookies(r, settings);
    EXPECT_EQ(err.has_value(), c.blocked) << c.header;
    EXPECT_EQ(reports.count(), c.blocked ? 1u : 0u) << c.header;
    // Checked for refused and passing requests alike: the field is examined but not rewritten.
    EXPECT_EQ(r.Header.Get("Cookie"), c.header) << "never dropped";
  }
  Request none = testing::makeRequest("GET", "/");
  EXPECT_FALSE(checkCookies(none, settings).has_value());
}

}  // namespace
}  // namespace kova
