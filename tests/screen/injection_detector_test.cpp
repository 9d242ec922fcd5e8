#include "screen/injection_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "screen/html_entities.h"
#include "screen/unicode_case.h"
#include "util/colors.h"

namespace kova {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The snapshot is built on the first call and shared by the tests afterwards. Merging with no
// additions and no exceptions leaves just the built-in samples.
std::shared_ptr<const SampleSnapshot> builtIn() {
  static const auto snap = [] {
    std::vector<std::string> a, b;
    return MergeSamples({}, a, {}, b, {});
  }();
  return snap;
}

// The detector is copied out after the run, so the caller can look at the score, scope and
// variants that the run left behind.
bool detect(const std::string& v, bool simple, InjectionDetector* out = nullptr) {
  auto d = NewInjectionDetector(v);
  const bool r = d.IsInjectionWith(*builtIn(), simple);
  if (out) *out = d;
  return r;
}

// Each round also encodes the "%" signs of the round before, so "<b>" becomes "%3Cb%3E" and then
// "%253Cb%253E".
std::string encodeTimes(std::string v, int n) {
  static const char* hex = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    std::string e;
    // The bytes must be unsigned: a negative char is not allowed in isalnum and would index
    // outside the digit table.
    for (unsigned char c : v) {
      if (std::isalnum(c)) {
        e += static_cast<char>(c);
      } else {
        e += '%';
        e += hex[c >> 4];
        e += hex[c & 15];
      }
    }
    v = e;
  }
  return v;
}

TEST(UnicodeCaseTest, SimpleOneToOneMapping) {
  EXPECT_EQ(UnicodeUpper("abc-xyz"), "ABC-XYZ");
  EXPECT_EQ(UnicodeLower("ÀÉΣ İ"), "àéσ i");  // İ lowers to i alone
  EXPECT_EQ(UnicodeUpper("ß"), "ß");          // no one-to-one upper form
  EXPECT_EQ(UnicodeUpper("ᾀ"), "ᾈ");
  EXPECT_EQ(UnicodeLower("a\xff"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(UnicodeUpper("\xe2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HTMLEntitiesTest, DecodesAsInText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"&lt;script&gt;", "<script>"},
      {"&ltscript", "<script"},  // legacy name without semicolon
      {"&notit;",
       "\xC2\xAC"
       "it;"},  // longest name that matches: "not"
      {"&notin;", "\xE2\x88\x89"},
      {"&amp;lt;", "&lt;"},  // one level per call
      {"&#60;&#x3c;&#X3C", "<<<"},
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#x80;", "\xE2\x82\xAC"},  // windows-1252 fix-up
      {"&#;&#x;&#xg", "&#;&#x;&#xg"},
      {"&foo; & &;", "&foo; & &;"},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
      {"a&&amp", "a&&"},
      {"&AMP", "&"},
      {"&Amp;", "&Amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeHTML(c.in), c.out) << c.in;
  EXPECT_EQ(LookupHTMLEntity("nbsp"), "\xC2\xA0");
  EXPECT_EQ(LookupHTMLEntity("nbs"), "");
}

TEST(DecodingStepsTest, PercentDecoding) {
  // Valid escapes and "+" are decoded even around bad escapes, which stay as
  // they are; the first bad escape is named.
  struct Case {
    const char* in;
    const char* out;
    const char* bad;  // "" when the text holds no bad escape
  };
  // A bad escape is reported as up to three characters of the raw input, hence "%+o" with its plus
  // sign undecoded. Only its "%" is passed over, so in "%%41" the first "%" is kept and "%41"
  // still decodes, giving "%A".
  const Case cases[] = {
      {"A+B%20C%3c%3C", "A B C<<", ""},
      {"", "", ""},
      {"%41%", "A%", "%"},
      {"%4", "%4", "%4"},
      {"%ZZZ", "%ZZZ", "%ZZ"},
      {"%41 %G1 %zz", "A %G1 %zz", "%G1"},
      {"UNION%20SELECT%201%", "UNION SELECT 1%", "%"},
      {"%3CSCRIPT%3E%Z", "<SCRIPT>%Z", "%Z"},
      {"50%+off%2", "50% off%2", "%+o"},
      {"%%41", "%A", "%%4"},
      {"%25%ZZ", "%%ZZ", "%ZZ"},  // a decoded "%" is never decoded again in the same pass
  };
  for (const auto& c : cases) {
    std::string out;
    std::string_view bad;
    // The return value is true only when no bad escape was met; the output is filled either way.
    EXPECT_EQ(detect::percentDecode(c.in, out, bad), *c.bad == '\0') << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    if (*c.bad != '\0') {
      EXPECT_EQ(bad, c.bad) << c.in;
    }
  }
}

TEST(DecodingStepsTest, DoubleQuotedLiteral) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  // The text is read as the inside of a double-quoted literal, so a bare quote, a raw line feed or
  // an unknown escape makes the whole text fail. Octal 400 is 256 and does not fit a byte, while
  // "\xff" gives that one raw byte. A surrogate is accepted but becomes U+FFFD.
  const Case cases[] = {
      {"plain text", true, "plain text"},
      {"a\\tb\\\\c\\\"d", true, "a\tb\\c\"d"},
      {"\\x3cscript", true, "<script"},
      {"\\074\\u00e9\\U0001F600", true, "<\xC3\xA9\xF0\x9F\x98\x80"},
      {"\\ud800", true, "\xEF\xBF\xBD"},
      {"\\xff", true, "\xff"},
      {"\\400", false, ""},
      {"\\U00110000", false, ""},
      {"\\'", false, ""},
      {"\\x4", false, ""},
      {"\\q", false, ""},
      {"end\\", false, ""},
      {"a\"b", false, ""},
      {"line\nfeed", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "unchanged";
    ASSERT_EQ(detect::unquoteLiteral(c.in, out), c.ok) << c.in;
    // The output is compared only on success; nothing is required of it after a failure.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(DecodingStepsTest, JoinFields) {
  EXPECT_EQ(detect::joinFields("  a \t b\xC2\xA0\xE3\x80\x80"
                               "c  "),
            "a b c");
  EXPECT_EQ(detect::joinFields(" \n "), "");
}

TEST(InjectionDetectorTest, IgnoredValuesKeepScore) {
  for (const char* v : {"", "/", " "}) {
    auto d = NewInjectionDetector(v);
    // A starting score of 7 shows that these values return before anything is reset; a run that
    // merely found nothing would leave 0. "//" is not ignored, so it does produce variants.
    d.Score = 7;
    EXPECT_FALSE(d.IsInjectionWith(*builtIn(), true)) << v;
    EXPECT_EQ(d.Score, 7);
    EXPECT_TRUE(d.Variants().empty());
  }
  InjectionDetector d;
  EXPECT_FALSE(detect("//", true, &d));
  EXPECT_FALSE(d.Variants().empty());
}

TEST(InjectionDetectorTest, Verdicts) {
  struct Case {
    const char* value;
    bool simple;
    bool injection;
    const char* sample;  // a sample the match list must hold, or ""
  };
  const Case cases[] = {
      {"1 UNION SELECT password", false, true, "union select"},
      {"%253Cscript%253E", false, true, "<script"},
      {"&lt;script&gt;alert(1)", false, true, "<script"},
      {"\\x3cscript", false, true, "<script"},
      {"../", false, false, ""},
      {"../", true, true, "../"},
      {"download the file", false, false, ""},
      {"x onload=1", false, true, "onload"},
      {"cat /etc/passwd", false, true, "/etc/passwd"},
      {"a;ls -la", false, true, ";ls"},
      {"hello world", false, false, ""},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", false,
       false, ""},
      {"O'Neil", false, false, ""},
      {"%3Cscript%z", false, true, "<script"},  // a bad escape stops no other decoding
      {"%3Cscript%Z", false, true, "<script"},
      {"q=union%20select%201%", false, true, "union select"},
      {"%3Cscript%3Ealert(1)%3C/script%3E%z", false, true, "<script"},
      {"%zz%253Cscript%253E", false, true, "<script"},  // twice encoded behind a bad escape
      {"50% off, 100%", false, false, ""},
      {"a,union,select", false, true, "union select"},
      {"union\tselect", false, true, "union select"},
      {"union   select", false, true, "union select"},
      {"un'ion sel\"ect", false, true, "union select"},
  };
  for (const auto& c : cases) {
    InjectionDetector d;
    EXPECT_EQ(detect(c.value, c.simple, &d), c.injection) << c.value;
    if (c.injection) {
      EXPECT_GT(d.Score, 0) << c.value;
      EXPECT_FALSE(d.Scope.empty()) << c.value;
      bool held = false;
      for (const auto& f : d.Variants()) {
        auto m = NewInjectionDetector(f).MatchedInjectionsWith(*builtIn(), UnicodeLower(f), c.simple, false);
        held = held || std::find(m.begin(), m.end(), c.sample) != m.end();
      }
      EXPECT_TRUE(held) << c.value << " lacks " << c.sample;
    } else {
      EXPECT_EQ(d.Score, 0) << c.value;
    }
  }
}

// Variants keep the intermediate forms in upper and lower case, not just the final text:
// "%253Cscript" leaves "%3CSCRIPT" and "%3cscript" from one pass and "<script" from the next.
TEST(InjectionDetectorTest, DecodingPassesProduceTheForms) {
  InjectionDetector d;
  ASSERT_TRUE(detect("%253Cscript", false, &d));
  EXPECT_THAT(d.Variants(), Contains("%3CSCRIPT"));
  EXPECT_THAT(d.Variants(), Contains("%3cscript"));
  EXPECT_THAT(d.Variants(), Contains("<script"));

  // A bad escape keeps its "%" and nothing is removed around it.
  ASSERT_FALSE(detect("x %\" y%\\z", false, &d));
  EXPECT_THAT(d.Variants(), Contains("X %\" Y%\\Z"));
  ASSERT_FALSE(detect("%41 %zz", false, &d));
  EXPECT_THAT(d.Variants(), Contains("a %zz"));
}

// Four passes peel off four levels and the fifth sees no further change. With five levels the
// fifth pass still changes the text, so the value is refused although its last form, "<b>", is
// harmless by itself.
TEST(InjectionDetectorTest, FivePassLimit) {
  // Four levels of percent-encoding converge in pass five.
  EXPECT_FALSE(detect(encodeTimes("<b>", 4), false));
  // Five levels never converge: an injection with no score, and two lines.
  auto d = NewInjectionDetector(encodeTimes("<b>", 5));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(d.IsInjectionWith(*builtIn(), false));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(d.Score, 0);
  EXPECT_EQ(d.Scope, "");
  EXPECT_EQ(d.Sample, "");
  EXPECT_THAT(out, HasSubstr("Stopped to unescape/decode as it has been done too many times..\n"));
  EXPECT_THAT(out, HasSubstr("[<b>]\n"));
}

// The forms of a large value are paid for from FormsMemory(): while it is
// spent the value is refused (no form of it is made), and once given back
// the same value is judged as ever; a small value never waits for it.
TEST(InjectionDetectorTest, TheFormsOfALargeValueAreLeasedOrTheValueIsRefused) {
  const std::string large = std::string(kLeasedFormsBytes, 'a') + " Mixed, \"Case\" %2541";
  MemoryLease taken = FormsMemory().Acquire(FormsMemory().capacity() - FormsMemory().inUse());
  ASSERT_TRUE(taken);
  {
    auto d = NewInjectionDetector(large);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(d.IsInjectionWith(*builtIn(), false));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("No memory to screen the forms"));
    EXPECT_EQ(d.Scope, "MEMORY");
    EXPECT_TRUE(d.Variants().empty());
    // A small value takes nothing from it.
    auto small = NewInjectionDetector("Mixed, \"Case\" %2541");
    EXPECT_FALSE(small.IsInjectionWith(*builtIn(), false));
  }
  taken.Release();
  auto d = NewInjectionDetector(large);
  EXPECT_FALSE(d.IsInjectionWith(*builtIn(), false));
  EXPECT_EQ(d.Scope, "");
  EXPECT_EQ(FormsMemory().inUse(), 0u);  // all of it given back
}

// Two values whose forms do not fit the budget together both get screened:
// one that cannot pay for a form as it goes gives back what it holds and
// waits for room for all of its forms, rather than hold its part and wait
// for the rest while the other does the same.
TEST(InjectionDetectorTest, LargeValuesShortOfFormsMemoryWaitTheirTurnHoldingNothing) {
  std::string unit = "%26amp;amp;lt;";
  for (int i = 0; i < 2000; ++i) unit += "aB,\\\"x";
  std::string hostile;
  while (hostile.size() < (1 << 20)) hostile += unit;
  // What the forms of one such value cost, and room for one value's worst.
  auto probe = NewInjectionDetector(hostile);
  const size_t before = FormsMemory().inUse();
  MemoryLease spare =
      FormsMemory().Acquire(FormsMemory().capacity() - before - (detect::kMaxForms * hostile.size() + hostile.size()));
  ASSERT_TRUE(spare);
  std::vector<std::string> scopes(4);
  std::vector<std::thread> threads;
  for (std::string& scope : scopes)
    threads.emplace_back([&hostile, &scope] {
      auto d = NewInjectionDetector(hostile);
      d.IsInjectionWith(*builtIn(), false);
      scope = d.Scope;
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& scope : scopes) EXPECT_NE(scope, "MEMORY");
  spare.Release();
  EXPECT_EQ(FormsMemory().inUse(), before);
}

TEST(InjectionDetectorTest, MatchListAndScore) {
  auto d = NewInjectionDetector("");
  const std::string text = "union select x union select y union select";
  const auto m = d.MatchedInjectionsWith(*builtIn(), text, false, false);
  // The list holds one entry per occurrence, not one per sample.
  EXPECT_EQ(std::count(m.begin(), m.end(), "union select"), 3);
  // Each listed sample adds 1, its length and the number of times it occurs in the text. "union
  // select" is 12 long and occurs three times, which gives 16 although it is listed once.
  const int base = d.ScoreByInjections(text, {"union select"});
  EXPECT_EQ(base, 1 + 12 + 3);

  // The worked example: one "union select" and one "--".
  EXPECT_EQ(d.ScoreByInjections("1 union select 2 --", {"union select", "--"}), 18);
  // Scoring also stores the result in the detector: 1 + 12 + 1 for "union select" and 1 + 2 + 1
  // for "--" add up to 18.
  EXPECT_EQ(d.Score, 18);
  d.Scope = "SQL";
  d.Sample = "union select";
  EXPECT_EQ(d.String("URL"), "[URL] + 18p [ SQL ] Injection with [union select]");
  d.Score = 1234;
  EXPECT_EQ(d.String("FORM"), "[FORM] +1234p [ SQL ] Injection with [union select]");
  EXPECT_EQ(d.ScoreByInjections("x", {}), 0);

  const Verdict v = newDetector("EXT", "a.exe", 10, "bad a.exe").ToVerdict();
  EXPECT_EQ(v.Scope, "EXT");
  EXPECT_EQ(v.Value, "a.exe");
  EXPECT_EQ(v.Score, 10);
  EXPECT_EQ(v.Sample, "bad a.exe");
}

TEST(InjectionDetectorTest, ScopeAndSampleNameTheLastAcceptedOccurrence) {
  const auto snap = BuildSampleSnapshot({{"A", {"x", "zz"}}, {"B", {"y"}}}, {});
  auto d = NewInjectionDetector("y x");
  const auto m = d.MatchedInjectionsWith(*snap, "y x", false, false);
  // Matches come in snapshot order, group by group, and not in text order: "x" comes first
  // although "y" stands earlier in the text. Group B is searched last, so it names the scope.
  EXPECT_EQ(m, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(d.Scope, "B");
  EXPECT_EQ(d.Sample, "y");
  // A first-only search stops at the first accepted entry.
  EXPECT_EQ(d.MatchedInjectionsWith(*snap, "y x", false, true), std::vector<std::string>{"x"});
  EXPECT_EQ(d.Sample, "x");
}

TEST(InjectionDetectorTest, ExceptionsAreCutOutBeforeMatching) {
  std::vector<std::string> a, b;
  // The exception is given in upper case and still removes the lower-case word, leaving "union "
  // with nothing to match.
  const auto snap = MergeSamples({}, a, {}, b, {"SELECT"});
  auto d = NewInjectionDetector("union select");
  EXPECT_FALSE(d.IsInjectionWith(*snap, false));
  EXPECT_TRUE(d.MatchedInjectionsWith(*snap, "union select", false, false).empty());
  // Cutting can join what it separated: the score still counts the text as sent.
  const auto joined = d.MatchedInjectionsWith(*snap, "unionselect select", false, false);
  EXPECT_TRUE(joined.empty());
  // The exception affects only its own word, so another "union" sample still matches.
  auto e = NewInjectionDetector("1 union all x");
  EXPECT_TRUE(e.IsInjectionWith(*snap, false));
}

TEST(InjectionDetectorTest, UsesThePublishedSnapshot) {
  // The published snapshot is shared by the whole process, so the old one is kept and put back for
  // the tests that follow. The checks in between are EXPECTs, which do not leave the test early
  // and skip that step.
  const auto before = CurrentSamples();
  PublishSamples(BuildSampleSnapshot({{"SQL", {"kova-test-word"}}}, {}));
  auto d = NewInjectionDetector("a KOVA-TEST-WORD b");
  EXPECT_TRUE(d.IsInjection(false));
  EXPECT_EQ(d.Scope, "SQL");
  // The sample is 14 characters long and occurs once, matched in spite of the upper-case input.
  EXPECT_EQ(d.Score, 1 + 14 + 1);
  PublishSamples(before);
  auto e = NewInjectionDetector("a KOVA-TEST-WORD b");
  EXPECT_FALSE(e.IsInjection(false));
}

}  // namespace
}  // namespace kova
