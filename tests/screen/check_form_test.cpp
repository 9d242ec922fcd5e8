#include <gtest/gtest.h>

#include <random>

#include "screen/checks.h"
#include "screen_fixture.h"

namespace kova {
namespace {

class CheckFormTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::mergeCatalogues(); }

  Request post(std::string body, std::string method = "POST", std::string ct = "application/x-www-form-urlencoded") {
    Request r = testing::makeRequest(method, "/submit");
    testing::setBody(r, ct, std::move(body));
    return r;
  }
  ScreenSettings settings;
};

// The form check examines the pairs as split for the rewrite; that must be
// the examination of the parsed map of names, text for text, in order, and
// stop at the same finding.
TEST_F(CheckFormTest, PairsAreExaminedAsTheParsedMapIs) {
  KeepExaminedTexts keep;
  std::mt19937 rng(17);
  const std::string pieces[] = {"a",       "b", "B", "=",  "&",  ";",   "+",   "%41",      "%3C",  "x", "union",
                                " select", "1", "'", "--", "or", "%27", "%2B", "\xC3\xA9", "name", "id"};
  const auto samples = CurrentSamples();
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    // Every other form is long enough for more than sixteen pairs, which
    // are ordered another way than a few.
    const size_t n = rng() % (round % 2 ? 14 : 300);
    for (size_t i = 0; i < n; ++i) body += pieces[rng() % std::size(pieces)];
    const ParsedQuery parsed = ParseQuery(body);
    ASSERT_FALSE(parsed.error) << body;  // no bad escape among the pieces
    const Examination want = examineFormValues(parsed.values, *samples);
    const Examination got = examineFormPairs(SplitUrlPairs(body), *samples);
    ASSERT_EQ(got.Examined, want.Examined) << body;
    EXPECT_EQ(got.Injection, want.Injection) << body;
    EXPECT_EQ(got.Detector.Value, want.Detector.Value) << body;
    EXPECT_EQ(got.Detector.Score, want.Detector.Score) << body;
  }
}

// A bad escape anywhere in the body is the form parser's error, word for word.
TEST_F(CheckFormTest, BadEscapeIsTheParsersError) {
  for (const char* body : {"a=%zz", "a=1&b%2=2", "a=1;c=%", "%g1=x&y=%41", "a=%zz&b=%g1"}) {
    Request r = post(body);
    const MaybeError err = CheckRequest(r, settings);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err->text(), "POST check: ParseForm() failed: " + ParseQuery(body).error->text()) << body;
  }
}

TEST_F(CheckFormTest, FieldsAreSanitizedAndTheBodyRebuilt) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"comment=O%27Brien", "comment=O%26%2339%3BBrien"},
      {"zip=1234567890123", "zip=123456789012"},
      {"id=a%27b%22c", "id=a%26apos%3Bb%26quot%3Bc"},
      {"tag=a&tag=b&tag=c", "tag=a&tag=b&tag=c"},
      // untouched pairs keep their text and order; only changed ones are rewritten
      {"b=2&a=1;c=hello+world", "b=2&a=1;c=hello+world"},
      {"empty=", "empty="},
      {"v=C%2B%2B+%3C3+is+50%2541+fun", "v=C%2B%2B+%26lt%3B3+is+50%2541+fun"},
      {"x=1&x=%3Ci%3E&x=%2541", "x=1&x=%3Ci%3E%3C%2Fi%3E&x=%2541"},
      {"c=%253Cdiv%20onmouseover%3Dprint()%253E", "c=%253Cdiv%20onmouseover%3Dprint()%253E"},
      {"n%3Ci%3E=1&m=2", "n%3Ci%3E%3C%2Fi%3E=1&m=2"},
  };
  for (const Case& c : cases) {
    Request r = post(c.body);
    testing::ReportCounter reports;
    MaybeError err = checkPOST(r, settings);
    ASSERT_FALSE(err.has_value()) << c.body << ": " << err->text();
    EXPECT_EQ(r.Body, c.want) << c.body;
    EXPECT_EQ(r.ContentLength, static_cast<int64_t>(r.Body.size()));
    EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(r.Body.size()));
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reports.count(), 0u) << "sanitizing a form is not reported";
  }
}

TEST_F(CheckFormTest, InjectionInAFieldIsBlocked) {
  Request r = post("name=joe&comment=%3Cscript%3Ealert(1)%3C%2Fscript%3E", "POST",
                   "Application/X-WWW-Form-URLEncoded; charset=UTF-8");
  const std::string before = r.Body;
  testing::ReportCounter reports;
  MaybeError err = checkPOST(r, settings);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("[FORM] +")) << err->text();
  EXPECT_NE(err->text().find("[ HTML ]"), std::string::npos) << err->text();
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_EQ(r.Body, before);
}

TEST_F(CheckFormTest, NamesAndJoinedValuesAreJudged) {
  for (const char* body : {"q=union+sel&q=ect+1", "union+select+password+from+users=x",
                           "a=1&%3Cscript%3Ealert(1)%3C%2Fscript%3E=1", "x;cat+/etc/passwd=1",
                           // read as one value "x;id" by backends that split at "&" alone
                           "cmd=x;id", "a=1&cmd=x;id&b=2"}) {
    Request r = post(body);
    testing::ReportCounter reports;
    MaybeError err = checkFORM(r, settings);
    ASSERT_TRUE(err.has_value()) << body;
    EXPECT_TRUE(err->text().starts_with("[FORM] +")) << err->text();
    EXPECT_EQ(reports.count(), 1u) << body;
  }
}

TEST_F(CheckFormTest, ParserErrorsBlockWithoutReport) {
  struct Case {
    const char* body;
    const char* target;
    const char* ct;
    const char* err;
  };
  const Case cases[] = {
      {"a=%zz", "/submit", "application/x-www-form-urlencoded", "ParseForm() failed: invalid URL escape \"%zz\""},
      {"a=1", "/submit?x=%g1", "application/x-www-form-urlencoded", "ParseForm() failed: invalid URL escape \"%g1\""},
      {"a=1", "/submit", "application/x-www-form-urlencoded; charset",
       "ParseForm() failed: mime: invalid media parameter"},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("POST", c.target);
    testing::setBody(r, c.ct, c.body);
    testing::ReportCounter reports;
    MaybeError err = checkFORM(r, settings);
    ASSERT_TRUE(err.has_value()) << c.body;
    EXPECT_EQ(err->text(), c.err);
    EXPECT_EQ(reports.count(), 0u);
  }
  // The last type that parsed is remembered: a bad one after it, and the
  // same bad one twice, are still refused.
  const std::pair<const char*, bool> types[] = {{"application/x-www-form-urlencoded", true},
                                                {"application/x-www-form-urlencoded; charset", false},
                                                {"application/x-www-form-urlencoded; charset", false},
                                                {"application/x-www-form-urlencoded", true},
                                                {"application/x-www-form-urlencoded; charset=utf-8", true},
                                                {"application/x-www-form-urlencoded; charset=", false}};
  for (const auto& [ct, ok] : types) {
    Request r = testing::makeRequest("POST", "/submit");
    testing::setBody(r, ct, "a=1");
    EXPECT_EQ(!checkFORM(r, settings).has_value(), ok) << ct;
  }
}

TEST_F(CheckFormTest, SizeLimitIsTenMebibytes) {
  std::string body = "a=" + std::string(kMaxFormBytes - 2, 'x');
  ASSERT_EQ(body.size(), 10'485'760u);
  Request ok = post(body);
  EXPECT_FALSE(checkFORM(ok, settings).has_value());

  Request tooBig = post(body + "x");
  MaybeError err = checkFORM(tooBig, settings);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "ParseForm() failed: http: POST too large");

  // Too large to read, the body never reached the check: its declared length
  // refuses it, instead of an empty form rebuilt from nothing.
  Request unread = post("");
  unread.BodyRead = false;
  unread.ContentLength = static_cast<int64_t>(kMaxFormBytes) + 1;
  err = checkFORM(unread, settings);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "ParseForm() failed: http: POST too large");
}

TEST_F(CheckFormTest, EmptyAndBodilessForms) {
  Request empty = post("");
  EXPECT_FALSE(checkFORM(empty, settings).has_value());
  EXPECT_EQ(empty.Body, "");
  EXPECT_EQ(empty.ContentLength, 0);

  // A chunked DELETE is refused like one with a declared length: a backend
  // that reads the body would get a form nobody examined.
  Request del = post("a=1", "DELETE");
  del.ContentLength = -1;
  del.Header.Del("Content-Length");
  MaybeError delErr = checkPOST(del, settings);
  ASSERT_TRUE(delErr.has_value());
  EXPECT_EQ(delErr->text(), "DELETE method payload should be empty");
}

TEST_F(CheckFormTest, DispatchByContentType) {
  struct Case {
    const char* method;
    const char* ct;
    int64_t length;
    bool refused;
  };
  const Case cases[] = {
      {"GET", "text/plain", 4, true},
      // a multipart body without a boundary cannot be read, so it is refused
      {"POST", "multipart/form-data", 4, true},
      // a value naming a form type that does not parse is not guessed at
      {"POST", "multipart/form-data x; boundary=y", 4, true},
      {"POST", "application/x-www-form-urlencoded, text/plain", 4, true},
      {"POST", "text/plain; note=\"multipart/form-data\"", 4, false},
      {"POST", "text/plain", 4, false},
      {"PUT", "application/json", 4, false},
      {"DELETE", "application/json", 4, true},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest(c.method, "/");
    testing::setBody(r, c.ct, "abcd");
    MaybeError err = checkPOST(r, settings);
    EXPECT_EQ(err.has_value(), c.refused) << c.method << " " << c.ct;
    EXPECT_EQ(r.Body, "abcd");
  }
}

}  // namespace
}  // namespace kova
