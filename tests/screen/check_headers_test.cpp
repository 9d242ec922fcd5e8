/*
 * Pins the checks on the User-Agent field and on the declared body length. checkHEADERS cleans the
 * agent text before it is examined and reports what it blocks; checkPAYLOAD looks at the method
 * and ContentLength and refuses without a report.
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
    // A null agent leaves the field unset, which has to pass like an ordinary browser.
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

// Browsers put semicolons between platform names, and those could look like command separators.
// The exact result is pinned: the one after Win64 stays, the others go.
TEST_F(CheckHeadersTest, PlatformSemicolonsAreRemovedBeforeExamination) {
  KeepExaminedTexts keep;
  Examination e = examineUserAgent("Mozilla/5.0 (Windows NT 10.0; Win64; x64; WOW64; CPU)", *CurrentSamples());
  EXPECT_EQ(e.Examined[0], "Mozilla/5.0 (Windows NT 10.0 Win64; x64 WOW64 CPU)");
}

// A length of -1 means unknown and passes even for GET. Methods are compared with case, so post is
// refused where POST is accepted.
TEST_F(CheckHeadersTest, PayloadOnlyOnBodyMethods) {
  struct Case {
    const char* method;
    int64_t length;
    bool refused;
  };
  const Case cases[] = {
      {"GET", 10, true},  {"GET", -1, false},  {"GET", 0, false},    {"DELETE", 5, true},
      {"post", 5, true},  {"POST", 5, false},  {"PUT", 5, false},    {"PATCH", 5, false},
      {"HEAD", 1, true},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest(c.method, "/");
    // Just the length is set, without any body text, because the check must decide from the
    // declared number.
    r.ContentLength = c.length;
    testing::ReportCounter reports;
    MaybeError err = checkPAYLOAD(r);
    EXPECT_EQ(err.has_value(), c.refused) << c.method << " " << c.length;
    if (err) {
      // The method is repeated as it was sent, so the lower-case case expects "post method payload
      // should be empty".
      EXPECT_EQ(err->text(), std::string(c.method) + " method payload should be empty");
    }
    EXPECT_EQ(reports.count(), 0u);
  }
}

}  // namespace
}  // namespace kova
