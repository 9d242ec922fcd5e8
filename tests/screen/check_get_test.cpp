#include <gtest/gtest.h>

#include <random>

#include "screen/checks.h"
#include "screen_fixture.h"

namespace kova {
namespace {

class CheckGetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::mergeCatalogues(); }
  ScreenSettings settings;
};

TEST_F(CheckGetTest, InjectionsInPathOrQueryAreBlockedAndReported) {
  struct Case {
    const char* target;
    const char* decodedPath;
    const char* scope;  // catalogue expected to name the match; empty = any
  };
  const Case cases[] = {
      {"/search?q=union+select+1", "/search", "SQL"},
      {"/search?q=../../etc/passwd", "/search", ""},
      {"/go?next=http://evil.example/", "/go", "SIMPLE"},
      {"/page/%3Cscript%3E", "/page/<script>", "HTML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = testing::makeRequest("GET", c.target);
    // The decoded path is set by hand, so the case with an escaped script tag does not depend on
    // how makeRequest fills Path.
    r.Path = c.decodedPath;
    const std::string before = r.RawQuery;
    testing::ReportCounter reports;
    MaybeError err = checkGET(r, settings);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->text().starts_with("[URL] +")) << err->text();
    if (*c.scope != '\0') {
      EXPECT_NE(err->text().find(std::string("[ ") + c.scope + " ]"), std::string::npos) << err->text();
    }
    EXPECT_EQ(reports.count(), 1u);
    // A blocked request must not be left half rewritten.
    EXPECT_EQ(r.RawQuery, before);
  }
}

// For a=1&b=2 the name a turns "a=" into "a_ ", then b turns "&b=" into " b=" and that into " b_
// ", which gives "a_ 1 b_ 2". A name without an equals sign, as in x, stays as it is.
TEST_F(CheckGetTest, ExaminedQueryTextKeepsNamesAndValuesApart) {
  KeepExaminedTexts keep;
  struct Case {
    const char* raw;
    const char* examined;
  };
  const Case cases[] = {
      {"a=1&b=2", "a_ 1 b_ 2"},
      {"q=../../etc/passwd", "q_ ../../etc/passwd"},
      {"a=1&a=2", "a_ 1 a_ 2"},
      {"x=", "x_ "},
      {"x", "x"},
      {"a=1&b=", "a_ 1 b_ "},
      {"%61=1", "%61=1"},  // escaped names are not found in the raw text
  };
  for (const Case& c : cases) {
    Examination e = examineQuery(c.raw, *CurrentSamples());
    ASSERT_EQ(e.Examined.size(), 1u) << c.raw;
    EXPECT_EQ(e.Examined[0], c.examined) << c.raw;
  }
  // An empty query is not examined at all, so even with keeping switched on there is no entry, not
  // an empty one.
  EXPECT_TRUE(examineQuery("", *CurrentSamples()).Examined.empty());
}

TEST_F(CheckGetTest, ExaminedTextsAreKeptOnlyWhenAsked) {
  EXPECT_TRUE(examineQuery("a=1&b=2", *CurrentSamples()).Examined.empty());
  {
    KeepExaminedTexts keep;
    { KeepExaminedTexts nested; }
    EXPECT_EQ(examineQuery("a=1&b=2", *CurrentSamples()).Examined, std::vector<std::string>{"a_ 1 b_ 2"});
  }
  EXPECT_TRUE(examinePath("/index.php", *CurrentSamples()).Examined.empty());
}

// The examination reads only the names of ParseQuery's map and how many
// values each holds; QueryNameCounts gives them from the query's pairs,
// split leniently, without building the map.
using OwnedNameCounts = std::vector<std::pair<std::string, size_t>>;

OwnedNameCounts nameCounts(std::string_view q) {
  const UrlPairs pairs = SplitUrlPairs(q);
  OwnedNameCounts out;
  for (const auto& [name, count] : QueryNameCounts(pairs)) out.emplace_back(name, count);
  return out;
}

TEST(QueryNameCounts, AgreesWithTheParsedMap) {
  const auto fromMap = [](std::string_view q) {
    OwnedNameCounts out;
    for (const auto& [name, values] : ParseQuery(q).values) out.emplace_back(name, values.size());
    return out;
  };
  const std::vector<std::string> fixed = {
      "", "a=1&b=2&a=3", "a;a;a", "=x&=y", "%41=1&A=2", "a%zz=1&b=%2", "a=%", "a+b=1&a%20b=2", "&&;;=", "x=1=2",
  };
  for (const auto& q : fixed) EXPECT_EQ(nameCounts(q), fromMap(q)) << q;
  std::mt19937 rng(11);
  const std::string alphabet = "ab=&;%+4AfgZ";
  for (int i = 0; i < 20000; ++i) {
    std::string q(rng() % 16, ' ');
    for (auto& c : q) c = alphabet[rng() % alphabet.size()];
    EXPECT_EQ(nameCounts(q), fromMap(q)) << q;
  }
}

// The examined text is what replacing, name after name, the first "&name="
// by " name=" and then the first "name=" by "name_ " gives, once per value,
// wherever in the text the first match falls (inside a value too). A name
// holding a space (written "+" or "%20" in a request) is left alone.
TEST(RewriteQueryForExamination, AgreesWithReplacingStepByStep) {
  const auto stepByStep = [](std::string_view q) {
    std::string text(q);
    const auto replaceFirst = [&](const std::string& from, const std::string& to) {
      if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    };
    for (const auto& [name, count] : nameCounts(q)) {
      if (name.empty() || name.find(' ') != std::string::npos) continue;
      for (size_t i = 0; i < count; ++i) {
        replaceFirst("&" + name + "=", " " + name + "=");
        replaceFirst(name + "=", name + "_ ");
      }
    }
    if (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  // The rewrite takes the step-by-step search for small queries and the
  // one-pass build for the rest: both must give the same text.
  const auto expectBothRewrites = [&](const std::string& q) {
    const UrlPairs pairs = SplitUrlPairs(q);  // the names view into it
    const NameCounts names = QueryNameCounts(pairs);
    EXPECT_EQ(rewriteQueryForExamination(q, names), stepByStep(q)) << q;
    EXPECT_EQ(rewriteQueryInOnePass(q, names), stepByStep(q)) << q;
  };
  for (const std::string& q :
       std::vector<std::string>{"b=xa=1&a=2", "a=a=a&a=&a", "ab=1&b=2&ab=3", "x=&x=&&x=1;x", "a_=1&a=2",
                                "%3D%3D=1&====&==", "a%26b=1&x=a&b=2&a&b=3", "a_+=1&a_ =2", "a+b=1&a b=2",
                                "x=" + std::string(300, '=') + "&x=1&x=2"})
    expectBothRewrites(q);
  std::mt19937 rng(13);
  const std::string alphabet = "ab=&;_ %41+3D26";
  for (int i = 0; i < 20000; ++i) {
    std::string q(rng() % (i < 15000 ? 18 : 80), ' ');
    for (auto& c : q) c = alphabet[rng() % alphabet.size()];
    expectBothRewrites(q);
  }
}

TEST_F(CheckGetTest, RootPathIsNotJudgedAndTheLeadingSlashIsDropped) {
  KeepExaminedTexts keep;
  // The root leaves an empty text after the slash is dropped, yet that text is still recorded,
  // unlike an empty query.
  EXPECT_EQ(examinePath("/", *CurrentSamples()).Examined, std::vector<std::string>{""});
  EXPECT_EQ(examinePath("/index.php", *CurrentSamples()).Examined, std::vector<std::string>{"index.php"});
  Request r = testing::makeRequest("GET", "/");
  EXPECT_FALSE(checkGET(r, settings).has_value());
}

// Even a bad escape and a semicolon separator stay as sent, since no pair needs sanitizing and
// none is written anew.
TEST_F(CheckGetTest, CleanQueryIsForwardedByteForByte) {
  Request r = testing::makeRequest("GET", "/list?page=2&sort=name&page=3;tag=x&bad=%zz");
  testing::ReportCounter reports;
  EXPECT_FALSE(checkGET(r, settings).has_value());
  EXPECT_EQ(r.RawQuery, "page=2&sort=name&page=3;tag=x&bad=%zz");
  EXPECT_EQ(reports.count(), 0u);
}

TEST_F(CheckGetTest, OnlyChangedPairsAreRewrittenAndReportedAsSuspect) {
  // Untouched pairs keep their text, order and repeated names; a changed
  // pair is written encoded in its place; nothing is decoded twice.
  struct Case {
    const char* query;
    const char* want;
  };
  // Two kinds of change occur: a zip of 13 digits is cut to 12, and an unclosed tag is closed.
  // %3Cb%3E decodes to <b>, becomes <b></b> and is encoded again. Text that is escaped twice, such
  // as %253Cdiv, is decoded once and found harmless.
  const Case cases[] = {
      {"zip=1234567890123&b=x&b=y&a=1%2B2&bad=%zz", "zip=123456789012&b=x&b=y&a=1%2B2&bad=%zz"},
      {"a=%3Cb%3E&d=50%25&e=%252B&e=second&f=x+y", "a=%3Cb%3E%3C%2Fb%3E&d=50%25&e=%252B&e=second&f=x+y"},
      {"zip=1234567890123&rate=100%25", "zip=123456789012&rate=100%25"},
      {"q=%253Cdiv%20onmouseover%3Dprint()%253E&zip=1234567890123",
       "q=%253Cdiv%20onmouseover%3Dprint()%253E&zip=123456789012"},
      {"k=1;zip=1234567890123;k=2", "k=1;zip=123456789012;k=2"},
      // a bad escape is kept as the backend will read it, valid ones decoded
      {"c=%3Ci%3E%zz", "c=%3Ci%3E%25zz%3C%2Fi%3E"},
      {"n%3Cb%3E=1", "n%3Cb%3E%3C%2Fb%3E=1"},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("GET", std::string("/f?") + c.query);
    testing::ReportCounter reports;
    EXPECT_FALSE(checkGET(r, settings).has_value()) << c.query;
    EXPECT_EQ(r.RawQuery, c.want) << c.query;
    // The request passes and still gives one report, whereas a query that needs no change gives
    // none.
    EXPECT_EQ(reports.count(), 1u) << c.query;
    EXPECT_EQ(r.Path, "/f");
  }
}

}  // namespace
}  // namespace kova
