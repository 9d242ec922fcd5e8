/*
 * Checks the two texts a configuration can produce: the commented example file and the start-up
 * summary. The example is examined line by line, changed through the fields, and then parsed again
 * to show that it loads back to the same settings. The summary also reports the published samples,
 * which are state shared by the whole process, so its fixture saves and restores them and keeps
 * colours off. Many expectations include the exact padding and line ends, so a change of layout
 * shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/example_writer.h"
#include "config_fixture.h"
#include "screen/samples.h"

namespace kova {
namespace {

using cfgtest::readFile;
using cfgtest::StdoutCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the same order as a real start: fixups, parse, derived values, defaults. The fixups matter
// for reading back the example, whose routes are indented with tabs.
Configuration completed(const std::string& yaml) {
  Configuration c;
  std::string text = yaml;
  FixupConfigText(text);
  EXPECT_FALSE(ParseConfigYAML(text, c));
  c.setIndirectParams();
  c.applyDefaults();
  return c;
}

// Splits at line breaks and drops them, so index 0 is the first line. After the last break start
// equals the text size; for "a\nb\n" it goes 0, 2, 4. Any text left after the last break fails the
// check.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "text must end with a line break";
  return out;
}

TEST(ExampleFileTest, CarriesTheValuesInForceAndLoadsBack) {
  Configuration c = completed("AlwaysHTTPS: yes\nRoutes: {80->:1: a.com}\n");
  const auto l = lines(c.String());
  // Fatal on a mismatch, because the fixed indexes below would read past the end of a shorter
  // text. Adding a line to the example moves the indexes after it.
  ASSERT_EQ(l.size(), 103u);
  EXPECT_EQ(l[0], "README: Remove unnecessary and defaults will be used.");
  EXPECT_EQ(l[3], "README: Documentation is in man 5 kova.yml (every key; ROUTES for the route lines)");
  // The file said yes, but the example prints the resolved value and not the written one.
  EXPECT_EQ(l[7], "AlwaysHTTPS: false");  // one front address
  EXPECT_EQ(l[10], "URLLength: 250");
  EXPECT_EQ(l[13], "Routes:");
  // These are sample routes: the configuration's own route, 80->:1, is not the one printed here.
  EXPECT_THAT(l[14], ::testing::StartsWith("\t80->localhost:8080: "));
  EXPECT_THAT(l[15], ::testing::StartsWith("\t443->127.0.0.1:8080: "));
  // Certificates are a commented sample: placeholder files would fail kova -t.
  EXPECT_EQ(l[19], "#Certs:");
  EXPECT_EQ(l[22], "");
  // Then the opt-in screening settings with the values in force.
  EXPECT_EQ(l[24], "ScreenJSON: false");
  EXPECT_EQ(l[26], "ScreenXML: false");
  EXPECT_EQ(l[28], "BodySizeKB: 1024");
  EXPECT_EQ(l[29], "BodyDepth: 32");
  EXPECT_EQ(l[31], "ScreenHeaders: []");
  EXPECT_EQ(l[32], "");
  EXPECT_EQ(l[34], "HeaderFields: 256");
  // Then detection: no analysers, blocking, the sanitizer on.
  EXPECT_EQ(l[37], "Analysers: []");
  EXPECT_EQ(l[42], "DetectOnly: false");
  EXPECT_EQ(l[54], "Sanitize: true");
  EXPECT_EQ(l[55], "");
  EXPECT_EQ(l[57], "BackendConnections: 256");
  EXPECT_EQ(l[61], "TrustedProxies: []");
  EXPECT_EQ(l[64], "RedactFields: []");
  EXPECT_EQ(l[66], "BlockStatus: 200");
  EXPECT_EQ(l[69], "WebSocket: true");
  EXPECT_EQ(l[71], "WebSocketIdleSeconds: 60");
  EXPECT_EQ(l[73], "WebSocketMessageKB: 1024");
  EXPECT_EQ(l[76], "HTTP2: false");
  EXPECT_THAT(c.String(), HasSubstr("\nAccessLog: text\n"));
  EXPECT_THAT(c.String(), HasSubstr("\nRequestID: false\n"));

  // String() reads the fields at the time of the call, so they can be changed directly without
  // completing the record again.
  c.AlwaysHTTPS = true;
  c.URLLength = 99;
  const std::string text = c.String();
  EXPECT_THAT(text, HasSubstr("\nAlwaysHTTPS: true\n"));
  EXPECT_THAT(text, HasSubstr("\nURLLength: 99\n"));

  c.ScreenJSON = true;
  c.BodyDepth = 9;
  c.ScreenHeaders = {"Referer", "X-Forwarded-Host"};
  c.HeaderFields = 1000;
  c.Analysers = {"SQL", "XSS"};
  c.DetectOnly = true;
  // This is the optional as written in the file. Left unset it is printed as true, as seen above,
  // so it has to be set to false to show up.
  c.PSanitize = false;
  c.BackendConnections = 40;
  c.TrustedProxies = {"10.0.0.0/8", "2001:db8::/32"};
  c.WebSocket = false;
  c.WebSocketIdleSeconds = 300;
  c.WebSocketMessageKB = 16;
  c.RedactFields = {"ssn", "card_number"};
  c.BlockStatus = 403;
  c.HTTP2 = true;
  const std::string text2 = c.String();
  EXPECT_THAT(text2, HasSubstr("\nAnalysers: [SQL, XSS]\n"));
  EXPECT_THAT(text2, HasSubstr("\nSanitize: false\n"));
  EXPECT_THAT(text2, HasSubstr("\nScreenJSON: true\n"));
  EXPECT_THAT(text2, HasSubstr("\nScreenHeaders: [Referer, X-Forwarded-Host]\n"));

  // The example is itself a valid configuration.
  const Configuration back = completed(text2);
  EXPECT_TRUE(back.ScreenJSON);
  EXPECT_FALSE(back.ScreenXML);
  EXPECT_EQ(back.BodyDepth, 9);
  EXPECT_EQ(back.ScreenHeaders, c.ScreenHeaders);
  EXPECT_EQ(back.HeaderFields, 1000);
  EXPECT_EQ(back.BackendConnections, 40);
  EXPECT_EQ(back.TrustedProxies, c.TrustedProxies);
  // The address differs from the written range, so this proves that the ranges were parsed again
  // and not just copied as text.
  EXPECT_TRUE(back.trustedProxies->Contains("2001:db8::5"));
  EXPECT_TRUE(back.badTrustedProxies.empty());
  EXPECT_FALSE(back.WebSocket);
  EXPECT_EQ(back.WebSocketIdleSeconds, 300);
  EXPECT_EQ(back.WebSocketMessageKB, 16);
  EXPECT_EQ(back.RedactFields, c.RedactFields);
  EXPECT_EQ(back.BlockStatus, 403);
  EXPECT_TRUE(back.HTTP2);
  // The name contains card_number without being equal to it, so a listed name also covers longer
  // field names. The CSRF field counts as secret although RedactFields does not mention it.
  EXPECT_TRUE(back.secretNames->IsSecret("billing_card_number"));
  EXPECT_TRUE(back.secretNames->IsSecret(back.CSRFField));
  EXPECT_EQ(back.URLLength, 99);
  // The two routes are the samples for ports 80 and 443, which both load as real routes.
  EXPECT_EQ(back.Routes.Len(), 2u);
  EXPECT_TRUE(back.Certs.empty());
  EXPECT_TRUE(back.RawSkipSanitize.empty());
  EXPECT_EQ(back.Analysers, c.Analysers);
  EXPECT_TRUE(back.DetectOnly);
  // Compares with an explicit optional, so an unset value would fail where a plain test for false
  // would pass.
  EXPECT_EQ(back.PSanitize, std::optional<bool>(false));
  EXPECT_TRUE(back.FieldExclusions.empty());
  EXPECT_TRUE(back.unknownDetectionNames.empty());
}

class ExampleWriteTest : public cfgtest::TempDirTest {};

TEST_F(ExampleWriteTest, WritesTheFileAndSaysWhere) {
  Configuration c = completed("URLLength: 77\n");
  StdoutCapture out;
  c.WriteToFile("example.kova.yml");
  // The file is named relative to the current directory, but the message gives the full path.
  EXPECT_THAT(out.Take(), HasSubstr("Config example file created: " + (dir_ / "example.kova.yml").string() + "\n"));
  EXPECT_EQ(readFile("example.kova.yml"), c.String());

  // Background write: complete once waited for; a failed write says nothing.
  StdoutCapture quiet;
  // The directory does not exist, so this write has to fail. Waiting comes before Take(),
  // otherwise the capture could be read while the background write is still running.
  StartExampleFileWrite(c, "no-such-dir/example.kova.yml");
  WaitExampleFileWrites();
  EXPECT_EQ(quiet.Take(), "");
}

// Gives each test known sample counts. Samples and the colour switch are global, so whatever a
// test publishes or turns on must be undone in TearDown, or later tests would see it.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = CurrentSamples();
    // With colours on, escape codes would stand between the words and the plain expected texts
    // would not match.
    color::SetEnabledForTesting(false);
  }
  void TearDown() override {
    PublishSamples(before_);
    color::SetEnabledForTesting(false);
  }
  void useExceptions(size_t n) {
    std::vector<std::string> ex;
    for (size_t i = 0; i < n; ++i) ex.push_back("ex" + std::to_string(i));
    // Publishes two HTML samples, one CLI and one SIMPLE, plus n exceptions named ex0 upwards.
    // There is no SQL group, which lets a test check how a missing one is counted.
    PublishSamples(BuildSampleSnapshot({{"HTML", {"<a", "<b"}}, {"CLI", {"ls"}}, {"SIMPLE", {"../"}}}, ex));
  }
  std::shared_ptr<const SampleSnapshot> before_;
};

TEST_F(SummaryTest, ListsAtMostTenExceptions) {
  const Configuration c = completed("");
  // The samples are published after the configuration was built, so the summary has to look them
  // up when it is called.
  useExceptions(12);
  std::string s = c.Summary();
  EXPECT_THAT(s, HasSubstr("-- Exception Samples          12   \n"));
  // Twelve exceptions give ex0 to ex9 and then "2 more". With exactly ten, further down, the rule
  // follows at once and no remainder is mentioned.
  EXPECT_THAT(s, HasSubstr("\t[ex9] \n\t.. and 2 more\n"));
  EXPECT_THAT(s, Not(HasSubstr("[ex10]")));

  useExceptions(10);
  s = c.Summary();
  EXPECT_THAT(s, HasSubstr("\t[ex9] \n---"));
  EXPECT_THAT(s, Not(HasSubstr("more")));
}

TEST_F(SummaryTest, CountsCataloguesAndShowsSettings) {
  useExceptions(0);
  Configuration c = completed("Methods: [GET, PUT]\nURLPattern: /x\nRoutes: {80->:1: a.com}\n");
  // Set by hand, because the helper parses a string and no file path is recorded.
  c.path = "/etc/kova.yml";
  const std::string s = c.Summary();
  EXPECT_THAT(s, HasSubstr("-- HTML Samples               2    \n"));
  EXPECT_THAT(s, HasSubstr("-- CLI Samples                1    \n"));
  // A catalogue without samples is still listed, with a count of 0, while the SIMPLE group is not
  // shown although it has a sample.
  EXPECT_THAT(s, HasSubstr("-- SQL Samples                0    \n"));
  EXPECT_THAT(s, Not(HasSubstr("SIMPLE")));
  EXPECT_THAT(s, HasSubstr("-- Config file                -f /etc/kova.yml \n"));
  EXPECT_THAT(s, HasSubstr("-- Methods                    [GET PUT] \n"));
  EXPECT_THAT(s, HasSubstr("-- Upload Size/Types          (5 MB) [.gif .jpeg .jpg .png]  \n"));
  EXPECT_THAT(s, HasSubstr("-- Header Size                1 MB  \n"));
  EXPECT_THAT(s, HasSubstr("-- URL                        /x Length:250 \n"));
  // Both addresses are padded to 14 characters, the front one on the left and the back one on the
  // right, so the arrows line up.
  EXPECT_THAT(s, HasSubstr(" [            :80 ] <- - - kova - - -> [ :1             ] a.com\n"));
  EXPECT_THAT(s, HasSubstr("-- CSRF Secret                -\n"));
  EXPECT_THAT(s, HasSubstr("-- CSRF Field                 kova-CSRF\n"));
  EXPECT_THAT(s, HasSubstr("v2.3.5"));
  // The only front address is port 80, so the whole TLS section is left out.
  EXPECT_THAT(s, Not(HasSubstr("SSL*")));
  EXPECT_THAT(s, Not(HasSubstr("EMPTY ROUTES")));
  // Screening settings that are off leave the summary as it always was.
  EXPECT_THAT(s, Not(HasSubstr("Screened")));
}

TEST_F(SummaryTest, ShowsTheScreeningSettingsThatAreOn) {
  useExceptions(0);
  const std::string both =
      completed("ScreenJSON: yes\nScreenXML: on\nBodySizeKB: 64\nScreenHeaders: [Referer, Origin]\n").Summary();
  // Size and depth share one line with the kinds of body. The depth of 32 is the default, shown
  // although the file does not mention it.
  EXPECT_THAT(both, HasSubstr("-- Screened Bodies            [JSON XML] (64 KB, depth 32) \n"));
  EXPECT_THAT(both, HasSubstr("-- Screened Headers           [Referer Origin] \n"));
  const std::string xml = completed("ScreenXML: true\n").Summary();
  EXPECT_THAT(xml, HasSubstr("-- Screened Bodies            [XML] (1024 KB, depth 32) \n"));
  EXPECT_THAT(xml, Not(HasSubstr("Screened Headers")));
}

TEST_F(SummaryTest, ShowsTheDetectionSettingsThatAreSet) {
  useExceptions(0);
  // One analyser and one check are unknown here. UA is a valid check, so one exclusion is counted
  // and PATHS joins nope in the error line.
  const std::string s = completed(
                            "Analysers: [sql, xss, nope]\nDetectOnlyRoutes: [beta.example]\nSanitize: false\n"
                            "FieldExclusions:\n    - {Check: UA}\n    - {Check: PATHS}\n")
                            .Summary();
  EXPECT_THAT(s, HasSubstr("-- Analysers                  [SQL XSS] \n"));
  EXPECT_THAT(s, HasSubstr("-- Detection only             [beta.example] \n"));
  EXPECT_THAT(s, HasSubstr("-- Field exclusions           1 \n"));
  EXPECT_THAT(s, HasSubstr("-- Sanitizer                  off (block or pass, unchanged) \n"));
  EXPECT_THAT(s, HasSubstr("-- ERR: unknown names         [nope PATHS] \n"));
  // The full switch prints "everywhere" in the place where a list of routes would stand.
  EXPECT_THAT(completed("DetectOnly: true\n").Summary(), HasSubstr("-- Detection only             everywhere \n"));
  // None of them set: the summary reads as it always did.
  const std::string classic = completed("URLLength: 99\n").Summary();
  for (const char* line : {"Analysers", "Detection only", "Field exclusions", "Sanitizer", "unknown names"})
    EXPECT_THAT(classic, Not(HasSubstr(line)));
}

TEST_F(SummaryTest, TLSSectionEmptyRoutesAndHiddenSecret) {
  useExceptions(0);
  // Port 443 with a domain brings in the TLS section, and the second front address lets Always
  // HTTPS resolve to true.
  const Configuration tls = completed("CSRFSecret: on\nRoutes: {443->:1: a.com, 80->:1: a.com}\nCerts: {a.com: x}");
  const std::string s = tls.Summary();
  EXPECT_THAT(s, HasSubstr("-- SSL* Certs (pairs)         1 \n"));
  EXPECT_THAT(s, HasSubstr("-- SSL* Always HTTPS          true \n"));
  EXPECT_THAT(s, HasSubstr("-- SSL* Auto Cert             true \n"));
  EXPECT_THAT(s, HasSubstr("-- SSL* InsecureSkipVerify    false \n"));
  // The stars match the 32 letters of a generated secret. The check after it makes sure the secret
  // appears nowhere else in the text, since a summary may end up in logs.
  EXPECT_THAT(s, HasSubstr("-- CSRF Secret                " + std::string(32, '*') + "\n"));
  EXPECT_THAT(s, Not(HasSubstr(tls.CSRFSecret)));

  const std::string rule(80, '-');
  const std::string empty = completed("").Summary();
  // Each search starts one character past the previous hit. That finds the next rule only while
  // rules are exactly 80 dashes, because a longer one would match itself again.
  const size_t second = empty.find(rule, empty.find(rule) + 1);
  const size_t third = empty.find(rule, second + 1);
  const size_t at = empty.find("\n EMPTY ROUTES: No routes added for kova..\n");
  // Must be fatal and come first: npos is the largest value, so a missing message would pass the
  // "greater than" check below.
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(at, second);
  EXPECT_LT(at, third);
}

TEST_F(SummaryTest, OpenBackendsAreRed) {
  useExceptions(0);
  // The expected codes need colours on; TearDown turns them off again.
  color::SetEnabledForTesting(true);
  const Configuration c = completed("Routes: {80->:9000: a.com, 81->0.0.0.0:9000: b.com, 82->localhost:9000: c.com}");
  const std::string s = c.Summary();
  const std::string red = "\x1b[31m";
  const std::string green = "\x1b[32m";
  // The padding stands inside the coloured part and the escape codes do not count towards the
  // width, so columns stay aligned with colours on.
  EXPECT_THAT(s, HasSubstr(red + "<- - - kova - - ->\x1b[0m [ " + red + ":9000         "));
  EXPECT_THAT(s, HasSubstr(red + "<- - - kova - - ->\x1b[0m [ " + red + "0.0.0.0:9000  "));
  EXPECT_THAT(s, HasSubstr(green + "<- - - kova - - ->\x1b[0m [ " + green + "localhost:9000"));
  // The front address is green even on the route whose backend is red, so the warning colour marks
  // the backend side.
  EXPECT_THAT(s, HasSubstr(green + "           :80\x1b[0m"));
}

}  // namespace
}  // namespace kova
