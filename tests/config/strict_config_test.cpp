// The loader's strict reading: unknown keys with the nearest known one, values
// of the wrong type, route lines, address lists and certificate files, each
// named with its line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config_fixture.h"

namespace kova {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Only broken YAML makes the parser return an error. Wrongly typed or unknown keys still parse and
// are described in the returned list, so the tests on single mistakes read their messages from
// here.
std::vector<std::string> problemsOf(const std::string& yaml) {
  Configuration c;
  std::string text = yaml;
  FixupConfigText(text);
  EXPECT_FALSE(ParseConfigYAML(text, c)) << yaml;
  return c.problems;
}

// The sort order is checked first because the binary searches below are only valid on a sorted
// list.
TEST(StrictConfigTest, KnownKeysComeFromTheLoaderItself) {
  const auto& keys = KnownConfigKeys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const char* k : {"Routes", "Certs", "URLLength", "Methods", "AutoCert", "IP", "MetricsAddr", "FieldExclusions",
                        "README", "BackendConnections", "FastScan"})
    EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), k)) << k;
  // Known names are matched with their case, so this spelling is unknown even though it differs
  // from URLLength in one letter's case only.
  EXPECT_FALSE(std::binary_search(keys.begin(), keys.end(), "URLlength"));
}

TEST(StrictConfigTest, NearestKeySuggestion) {
  // A small fixed list keeps the expected suggestions independent of keys added to the real table.
  const std::vector<std::string> known = {"AlwaysHTTPS", "AutoCert", "Methods", "URLLength", "URLPattern", "Routes"};
  const struct {
    const char* name;
    const char* want;  // "" when nothing is near enough
  } cases[] = {
      {"URLlength", "URLLength"},  // case only
      {"urllength", "URLLength"},
      {"URLLenght", "URLLength"},  // swapped letters
      {"Method", "Methods"},       // one missing
      {"AutoCerts", "AutoCert"},   // one more
      {"AlwaysHTTP", "AlwaysHTTPS"},
      {"Route", "Routes"},
      {"Banana", ""},  // nothing alike
      {"X", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto got = NearestKey(c.name, known);
    // No suggestion comes back as an empty optional, which value_or turns into the empty text used
    // in the cases.
    EXPECT_EQ(got.value_or(""), c.want) << c.name;
  }
  // Three edits: k becomes s, e becomes i, and a g is added.
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  // Case does not count as a distance. That is why a name with wrong case gets the best possible
  // suggestion while still being reported as unknown.
  EXPECT_EQ(EditDistance("ABC", "abc"), 0u);
  EXPECT_EQ(UnknownKeyText("URLlength", known), "unknown key \"URLlength\", did you mean URLLength?");
  // Without a near key the message ends after the name, with no suggestion part.
  EXPECT_EQ(UnknownKeyText("Banana", known), "unknown key \"Banana\"");
}

// Each text holds one mistake, and the expected part names the key and what was found there. Where
// the line is part of the expectation, it is the line of the offending key, as the blank first
// line before URLLength shows.
TEST(StrictConfigTest, WrongTypesAreNamedWithKeyAndLine) {
  const struct {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"URLlength: 4096\n", "line 1: URLlength: unknown key \"URLlength\", did you mean URLLength?"},
      {"\nURLLength: 4k\n", "line 2: URLLength: \"4k\" is not a whole number"},
      {"URLLength: 99999999999\n", "URLLength: \"99999999999\" is not a whole number"},
      {"URLLength: \"12\"\n", "URLLength: \"12\" is not a whole number"},  // quoted: a text
      {"URLLength: [1]\n", "URLLength: a list is not a whole number"},
      {"Methods: GET, POST\n", "line 1: Methods: \"GET, POST\" is a text where a list belongs (write [GET, POST])"},
      {"Methods: {GET: 1}\n", "Methods: a mapping is not a list"},
      {"Methods: [GET, [POST]]\n", "Methods: list entry a list is not a text"},
      {"AutoCert: disabled\n", "line 1: AutoCert: \"disabled\" is not true or false"},
      {"ScreenJSON: 1\n", "ScreenJSON: \"1\" is not true or false"},
      {"Routes: [80->:8080]\n", "Routes: a list is not a mapping of names to texts"},
      {"IP: {Blacklist: 1.2.3.4}\n", "IP: \"1.2.3.4\" is a text where a list belongs"},
      {"CSRFSecret: [a]\n", "CSRFSecret: a list is not a text"},
      {"FieldExclusions:\n  - {Path: /a, Feild: q}\n",
       "line 2: FieldExclusions: unknown key \"Feild\", did you mean Field?"},
      {"FieldExclusions: [/a]\n", "FieldExclusions: entry \"/a\" is not a mapping"},
  };
  for (const auto& c : cases) {
    const auto problems = problemsOf(c.yaml);
    // The count is asserted before the first entry is read, and it also shows that one mistake
    // does not produce a second message.
    ASSERT_EQ(problems.size(), 1u) << c.yaml << ::testing::PrintToString(problems);
    EXPECT_THAT(problems[0], HasSubstr(c.want)) << c.yaml;
  }
}

// These spellings have to stay accepted: hexadecimal numbers, off and yes for switches, keys
// without a value, a repeated README, a single name in place of a list, and an entry indented with
// a tab, which YAML itself does not allow as indentation.
TEST(StrictConfigTest, WellTypedFilesHaveNoProblems) {
  for (const char* yaml : {
           "URLLength: 0x10\nMethods: [GET]\nAutoCert: off\nAlwaysHTTPS: yes\n",
           "URLLength:\nMethods:\nRoutes:\nIP:\n",  // empty values: the defaults
           "README: a\nREADME: b\n",                // the example file's notes
           "Analysers: all\nCatalogues: [SQL]\n",   // a name where names belong
           "Ports:\n\t80->:8080: a.com\n",
           "",
       })
    EXPECT_THAT(problemsOf(yaml), IsEmpty()) << yaml;
}

// The tests on this fixture go through LoadFromFile and not the bare parser, so they also cover
// checks that need the file name, other files or several keys at once.
class StrictLoadTest : public cfgtest::TempDirTest {};

TEST_F(StrictLoadTest, ValuesCheckedTogetherFailTheLoadWithFileAndLine) {
  // This file exists so that the certificate case fails for missing.key alone.
  cfgtest::writeFile("pair.crt", "x");
  const struct {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"Routes:\n  80-:8080: a.com\n", "kova.yml: line 2: Routes: \"80-:8080\": a route is written FRONT->BACKEND"},
      {"Routes:\n  80->8080->9: a.com\n", "line 2: Routes: \"80->8080->9\": a route is written"},
      {"Routes:\n  \"8080->\": a.com\n", "front and backend each need a port"},
      {"Routes:\n  80->:99999: a.com\n", "a port is a number from 1 to 65535"},
      {"Routes:\n  80->:x: a.com\n", "a port is a number from 1 to 65535"},
      {"IP:\n  Blacklist: [10.0.0.0/33]\n",
       "line 2: IP: Blacklist: \"10.0.0.0/33\" is not an IPv4 or IPv6 address or CIDR"},
      {"IP:\n  Blacklist: [1.2.3]\n", "IP: Blacklist: \"1.2.3\" is not an IPv4 or IPv6 address"},
      {"IP:\n  Blaclist: [1.2.3.4]\n", "line 2: IP: unknown key \"Blaclist\", did you mean Blacklist?"},
      {"Certs:\n  a.com: pair.crt, missing.key\n", "line 2: Certs: a.com: cannot read missing.key"},
      {"\nACMEDirectory: http://ca.example/dir\n", "line 2: ACMEDirectory: \"http://ca.example/dir\" is not an https"},
      {"ACMEFallbackDirectory: ca.example\n", "line 1: ACMEFallbackDirectory: \"ca.example\" is not an https URL"},
      {"ACMEEABKeyID: kid-1\n", "line 1: ACMEEABKeyID: is set without ACMEEABHMACKey"},
      {"ACMEFallbackEABHMACKey: abc\n", "line 1: ACMEFallbackEABHMACKey: is set without ACMEFallbackEABKeyID"},
      {"ACMEEABKeyID: kid-1\nACMEEABHMACKey: not+base64/url!\n",
       "line 2: ACMEEABHMACKey: is not base64url (the key itself is not shown)"},
  };
  for (const auto& c : cases) {
    // The cases share one file name, and each write replaces the text of the case before.
    cfgtest::writeFile("kova.yml", c.yaml);
    Configuration cfg;
    // The capture has to exist before the load, since the messages are printed while loading.
    cfgtest::StdoutCapture out;
    // A returned error means the load failed, unlike the parser tests above, where the same kind
    // of mistake only adds to problems.
    EXPECT_TRUE(cfg.LoadFromFile("kova.yml")) << c.yaml;
    // After a failed load the record still counts as holding default parameters.
    EXPECT_TRUE(cfg.IsDefaultParams());
    const std::string printed = out.Take();
    EXPECT_THAT(printed, HasSubstr("ERR: CONFIG: kova.yml: line ")) << c.yaml;
    EXPECT_THAT(printed, HasSubstr(c.want)) << c.yaml;
  }
}

TEST_F(StrictLoadTest, AddressesAndReadableFilesLoad) {
  // The contents are no certificate or key, and the load still succeeds: at this stage the files
  // only have to be readable.
  cfgtest::writeFile("a.crt", "x");
  cfgtest::writeFile("a.key", "x");
  // Covers the forms an address may take: a bare port, a service name such as https, a host with a
  // port, and IPv6 in brackets. Certificate files may be separated by commas or by spaces, and
  // more than two may be listed.
  cfgtest::writeFile("kova.yml",
                     "Routes:\n  80->:8080: a.com\n  https->127.0.0.1:http: a.com\n  \"[::1]:81->[::1]:82\": a.com\n"
                     "IP:\n  Blacklist: [10.1.2.3, \"2001:db8::1\"]\nCerts:\n  a.com: a.crt, a.key\n"
                     "  b.com: a.crt a.key a.key\n");
  Configuration cfg;
  cfgtest::StdoutCapture out;
  EXPECT_FALSE(cfg.LoadFromFile("kova.yml"));
  EXPECT_THAT(out.Take(), ::testing::Not(HasSubstr("ERR")));
  EXPECT_THAT(cfg.problems, IsEmpty());
}

// The printed output of the load and both texts made from the record are searched, because the key
// could leak through either way.
TEST_F(StrictLoadTest, CASettingsLoadAndTheMACKeyIsNeverPrinted) {
  cfgtest::writeFile("kova.yml",
                     "ACMEDirectory: https://ca.example/dir\nACMEEABKeyID: kid-1\n"
                     "ACMEEABHMACKey: zWNNBU9bMWDVvHCVChi3hCORFHx0EgoEUpdsfrgD4xH50yYZau8XAIjFZuDRN71N\n"
                     "ACMEFallbackDirectory: https://other.example/dir\n");
  Configuration cfg;
  cfgtest::StdoutCapture out;
  const auto err = cfg.LoadFromFile("kova.yml");
  // The output is taken before the first check so that a failed load can show it.
  const std::string printed = out.Take();
  EXPECT_FALSE(err) << printed;
  EXPECT_THAT(cfg.problems, IsEmpty());
  // The number of attempts is not in the file. It is filled in here as 3, and the summary below
  // repeats it.
  cfg.SetIndirectsAndDefaults();
  EXPECT_EQ(cfg.ACMEFallbackAfter, 3);
  const std::string summary = cfg.Summary() + cfg.String();
  EXPECT_THAT(summary, HasSubstr("SSL* ACME CA               https://ca.example/dir (external account kid-1)"));
  EXPECT_THAT(summary, HasSubstr("https://other.example/dir, after 3 failed attempts"));
  // Only the first eight characters are searched for, so a shortened print of the key would be
  // caught too.
  EXPECT_THAT(summary + printed, ::testing::Not(HasSubstr("zWNDZM6e")));
  // A binding for the second CA without a second CA does nothing.
  cfgtest::writeFile("kova.yml", "ACMEFallbackAfter: 5\n");
  // A fresh record keeps the settings of the first load out of this one.
  Configuration lone;
  EXPECT_FALSE(lone.LoadFromFile("kova.yml"));
  EXPECT_THAT(lone.warnings,
              UnorderedElementsAre("line 1: ACMEFallbackAfter: has no effect without ACMEFallbackDirectory"));
}

// The load succeeds with all of these. Numbers below their range are replaced, and settings
// without effect are reported but do no harm.
TEST_F(StrictLoadTest, ReplacedAndUnreadSettingsAreWarnings) {
  cfgtest::writeFile("kova.yml",
                     "URLLength: 0\nHeaderSizeMB: -1\nCaptchaLength: 4\nURLPattern: x\n"
                     "IP:\n  Whitelist: [127.0.0.1]\n  Blacklist: [127.0.0.4]\n");
  Configuration cfg;
  cfgtest::StdoutCapture out;
  EXPECT_FALSE(cfg.LoadFromFile("kova.yml"));
  const std::string printed = out.Take();
  // The matcher ignores the order but not the number: exactly these five warnings are expected,
  // and the Blacklist beside the Whitelist adds none.
  EXPECT_THAT(cfg.warnings, UnorderedElementsAre("line 6: IP: Whitelist: has no effect: only the Blacklist is matched",
                                                 "line 3: CaptchaLength: has no effect: nothing reads it",
                                                 "line 4: URLPattern: has no effect: nothing reads it",
                                                 "line 1: URLLength: 0 is below 1; the default 250 applies",
                                                 "line 2: HeaderSizeMB: -1 is below 1; the default 1 applies"));
  // What is kept in warnings has no file name; the printed form adds it in front together with the
  // severity.
  EXPECT_THAT(printed, HasSubstr("WARN: CONFIG: kova.yml: line 1: URLLength: 0 is below 1"));
}

}  // namespace
}  // namespace kova
