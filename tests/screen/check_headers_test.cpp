/*
 * Tests the refusals made from headers and body framing on hand-built requests: a User-Agent that
 * matches the injection catalogues, and a payload on a method that should carry none. The user
 * agent tests go through checkHEADERS and examineUserAgent and need the catalogues merged first,
 * while the last test has checkPAYLOAD judge method, length and body state. A refused user agent
 * is reported once; a refused payload gives an error without a report.
 */
#include <gtest/gtest.h>

#include "screen/checks.h"
#include "screen_fixture.h"

namespace kova {
namespace {

class CheckHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::mergeCatalogues(); }
};

TEST_F(CheckHeadersTest, UserAgent) {
  struct Case {
    const char* ua;  // nullptr: no header
    bool blocked;
  };
  const Case cases[] = {
      {nullptr, false},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
       false},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", false},
      {"curl/8.5.0", false},
      {"() { :; }; /bin/bash -c 'cat /etc/passwd'", true},
      {"<script>alert(1)</script>", true},
      {"sqlmap' union select 1--", true},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("GET", "/");
    if (c.ua != nullptr) r.Header.Set("User-Agent", c.ua);
    testing::ReportCounter reports;
    MaybeError err = checkHEADERS(r, ScreenSettings{});
    EXPECT_EQ(err.has_value(), c.blocked) << (c.ua ? c.ua : "(none)");
    EXPECT_EQ(reports.count(), c.blocked ? 1u : 0u);
    if (err) {
      EXPECT_TRUE(err->text().starts_with("[UA] +")) << err->text();
    }
  }
}

TEST_F(CheckHeadersTest, PlatformSemicolonsAreRemovedBeforeExamination) {
  // Must be alive before the examination runs: without it Examined stays empty and the index below
  // would read past its end.
  KeepExaminedTexts keep;
  Examination e = examineUserAgent("Mozilla/5.0 (Windows NT 10.0; Win64; x64; WOW64; CPU)", *CurrentSamples());
  // Three of the four semicolons go, those before Win64, WOW64 and CPU; the one between Win64 and
  // x64 stays.
  EXPECT_EQ(e.Examined[0], "Mozilla/5.0 (Windows NT 10.0 Win64; x64 WOW64 CPU)");
}

TEST_F(CheckHeadersTest, PayloadOnlyOnBodyMethods) {
  // A body counts however it is framed: a declared length, or chunked
  // (no length) with bytes read or still to come. Only a chunked body read
  // whole and found empty carries nothing.
  struct Case {
    const char* method;
    int64_t length;
    bool bodyRead;
    const char* body;
    bool refused;
  };
  // Method names match by exact letters: "post" with five bytes is refused, while "POST" with the
  // same body passes.
  const Case cases[] = {
      {"GET", 10, true, "0123456789", true}, {"GET", 0, true, "", false},
      {"GET", -1, true, "", false},    // chunked, read whole: empty
      {"GET", -1, true, "q=1", true},  // chunked, read whole: bytes
      {"GET", -1, false, "", true},    // chunked, still streaming
      {"DELETE", -1, false, "", true},       {"DELETE", -1, true, "{\"a\":1}", true},
      {"OPTIONS", -1, true, "x", true},      {"DELETE", 5, true, "abcde", true},
      {"post", 5, true, "abcde", true},      {"HEAD", 1, true, "x", true},
      {"POST", 5, true, "abcde", false},     {"PUT", -1, false, "", false},
      {"PATCH", 5, true, "abcde", false},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest(c.method, "/");
    // Set field by field so that length and body can disagree, as in a chunked request still
    // streaming: -1, unread, empty.
    r.ContentLength = c.length;
    r.BodyRead = c.bodyRead;
    r.Body = c.body;
    testing::ReportCounter reports;
    MaybeError err = checkPAYLOAD(r);
    EXPECT_EQ(err.has_value(), c.refused) << c.method << " " << c.length << " " << c.body;
    if (err) {
      EXPECT_EQ(err->text(), std::string(c.method) + " method payload should be empty");
    }
    EXPECT_EQ(reports.count(), 0u);
  }
}

}  // namespace
}  // namespace kova
