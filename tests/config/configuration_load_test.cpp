/*
 * Checks how YAML text becomes raw configuration fields, before any default is applied, and how
 * LoadFromFile treats the file around it. The first half parses strings and covers booleans,
 * integers, wrong types, repeated keys, the text fixups and syntax errors. The second half works
 * with real files in a temporary directory and captures standard output, because load errors and
 * notes are printed there. Since nothing here calls applyDefaults, a zero, an empty list or an
 * unset optional means that the file gave no usable value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config_fixture.h"

namespace kova {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using cfgtest::readFile;
using cfgtest::StdoutCapture;
using cfgtest::writeFile;

// Stops after parsing, unlike a helper that also completes the record, so the tests see the values
// exactly as they were read.
Configuration parse(const std::string& yaml) {
  Configuration c;
  std::string text = yaml;
  FixupConfigText(text);
  const MaybeError err = ParseConfigYAML(text, c);
  EXPECT_FALSE(err) << err->text();
  return c;
}

TEST(ConfigParseTest, SwitchesFollowYAML11Booleans) {
  struct Case {
    std::string value;
    std::optional<bool> want;
  };
  // A word counts in lower case, in capitals or with a capital first letter; yEs fits none of
  // these. Quotes make a string, so "yes" in quotes is no boolean, and neither is 1. Nulls and
  // unusable values both leave the optional unset, which lets the default decide later.
  const Case cases[] = {
      {"y", true},
      {"Y", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"n", false},
      {"N", false},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"off", false},
      {"Off", false},
      {"OFF", false},
      {"", std::nullopt},
      {"~", std::nullopt},
      {"null", std::nullopt},
      {"NULL", std::nullopt},
      {"yEs", std::nullopt},
      {"1", std::nullopt},
      {"\"yes\"", std::nullopt},
      {"maybe", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Configuration cfg = parse("AlwaysHTTPS: " + c.value + "\nAutoCert: " + c.value + "\n");
    EXPECT_EQ(cfg.PAlwaysHTTPS, c.want);
    EXPECT_EQ(cfg.PAutoCert, c.want);
  }
}

TEST(ConfigParseTest, IntegersAndWronglyTypedValues) {
  struct Case {
    std::string value;
    int want;
  };
  // The prefix chooses the base: 010 and 0o17 are octal (8 and 15), 0x1F is 31 and 0b101 is 5,
  // while underscores are ignored. A number that does not fit an int gives 0 and is not clamped,
  // so 99999999999 reads as 0 while 2147483647 is kept. Quoted digits are text and also give 0.
  const Case cases[] = {
      {"300", 300},
      {"+12", 12},
      {"-5", -5},
      {"1_000", 1000},
      {"0x1F", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"abc", 0},
      {"\"300\"", 0},
      {"12.5", 0},
      {"[1]", 0},
      {"{a: 1}", 0},
      {"~", 0},
      {"99999999999", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648},
      {"0x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse("URLLength: " + c.value + "\n").URLLength, c.want);
  }
}

TEST(ConfigParseTest, EveryKeyFillsItsField) {
  const Configuration c = parse(R"(
Routes:
  80->localhost:8080: a.com, b.com
Certs:
  a.com: /c.crt, /c.key
InsecureSkipVerify: yes
URLPattern: /shop/*
Logs: {All: x.log}
Methods: [GET, PUT]
Simple-Add: [s1]
Simple-Remove: [s2]
Add: [a1, a2]
Remove: [r1]
Exceptions: [e1]
CSRFSecret: on
CSRFField: tok
SkipSanitize: {form: a}
SkipDetection: {url: b}
CaptchaLength: 8
CaptchaCaseSensitive: Yes
HeaderSizeMB: 2
UploadSizeMB: 7
UploadTypes: {pdf: application/pdf}
IP:
  Blacklist: [1.2.3.4, 5.6.7.8]
)");
  EXPECT_EQ(c.RawRoutes.at("80->localhost:8080"), "a.com, b.com");
  EXPECT_EQ(c.Certs.at("a.com"), "/c.crt, /c.key");
  EXPECT_EQ(c.PInsecureSkipVerify, true);
  EXPECT_EQ(c.URLPattern, "/shop/*");
  EXPECT_EQ(c.Logs.at("All"), "x.log");
  EXPECT_THAT(c.Methods, ElementsAre("GET", "PUT"));
  EXPECT_THAT(c.SimpleAdd, ElementsAre("s1"));
  EXPECT_THAT(c.SimpleRemove, ElementsAre("s2"));
  EXPECT_THAT(c.Add, ElementsAre("a1", "a2"));
  EXPECT_THAT(c.Remove, ElementsAre("r1"));
  EXPECT_THAT(c.Exceptions, ElementsAre("e1"));
  EXPECT_EQ(c.CSRFSecret, "on");  // a boolean word is still text for a text field
  EXPECT_EQ(c.CSRFField, "tok");
  // The skip lists keep their keys as written at this stage; they are turned into names such as
  // FORM and URL when the record is completed.
  EXPECT_EQ(c.RawSkipSanitize.at("form"), "a");
  EXPECT_EQ(c.RawSkipDetection.at("url"), "b");
  EXPECT_EQ(c.CaptchaLength, 8);
  EXPECT_TRUE(c.CaptchaCaseSensitive);
  EXPECT_EQ(c.HeaderSizeMB, 2);
  EXPECT_EQ(c.UploadSizeMB, 7);
  // The extension has no dot yet, since that too is added on completion.
  EXPECT_EQ(c.UploadTypes.at("pdf"), "application/pdf");
  EXPECT_THAT(c.IP.at("Blacklist"), ElementsAre("1.2.3.4", "5.6.7.8"));
}

TEST(ConfigParseTest, WrongKindsUnknownKeysAndCaseAreSkippedSilently) {
  // A single word is not promoted to a list, so Methods: GET leaves the list empty and a scalar
  // Blacklist creates no entry at all. Inside a list the scalars are kept and nested lists or maps
  // are dropped, which is why Graylist ends with one address.
  const Configuration c = parse(R"(
Methods: GET
URLPattern: [a, b]
Routes: [80->x:1]
IP:
  Blacklist: 1.2.3.4
  Graylist: [1.1.1.1, [nested], {k: v}]
urllength: 99
Unknown: {deep: [1, 2]}
Unknown: again
CaptchaCaseSensitive: perhaps
)");
  EXPECT_THAT(c.Methods, IsEmpty());
  EXPECT_EQ(c.URLPattern, "");
  EXPECT_THAT(c.RawRoutes, IsEmpty());
  EXPECT_EQ(c.IP.count("Blacklist"), 0u);
  EXPECT_THAT(c.IP.at("Graylist"), ElementsAre("1.1.1.1"));
  EXPECT_EQ(c.URLLength, 0);
  EXPECT_FALSE(c.CaptchaCaseSensitive);
}

TEST(ConfigParseTest, LaterKeyWinsAndNullResets) {
  // A later null is not ignored: it takes back the earlier value, so Methods becomes empty and
  // AutoCert unset again.
  const Configuration c = parse("URLLength: 10\nURLLength: 20\nMethods: [GET]\nMethods:\nAutoCert: no\nAutoCert: ~\n");
  EXPECT_EQ(c.URLLength, 20);
  EXPECT_THAT(c.Methods, IsEmpty());
  EXPECT_FALSE(c.PAutoCert.has_value());
}

TEST(ConfigParseTest, EmptyOrNonMappingDocumentIsAnEmptyRecord) {
  // None of these documents is a mapping with keys to read, yet none is an error either.
  for (const std::string text : {"", "\n\n# only a comment\n", "just text", "- a\n- b\n", "~"}) {
    SCOPED_TRACE(text);
    const Configuration c = parse(text);
    EXPECT_THAT(c.RawRoutes, IsEmpty());
    EXPECT_EQ(c.URLLength, 0);
  }
}

TEST(ConfigFixupTest, TabsPortsAndBracketKeys) {
  // A tab turns into four spaces because YAML forbids tabs as indentation. The renaming works on
  // the plain text, so it reaches comments as well.
  std::string text = "Ports:\n\t80->localhost:8080: a.com\n# Ports: in a comment\n";
  EXPECT_TRUE(FixupConfigText(text));
  EXPECT_EQ(text, "Routes:\n    80->localhost:8080: a.com\n# Routes: in a comment\n");

  std::string plain = "Routes:\n  80->x:1: a\n";
  // The result is false for text without the old word, and the loader's deprecation note is about
  // that word.
  EXPECT_FALSE(FixupConfigText(plain));

  // Greedy up to the last ": " of the line; top-level keys stay as they are.
  std::string v6 = "Routes:\n  [::1]:443->[::1]:8080: a.com, b.com\n[top]: x\n";
  // Without quotes YAML would read the opening bracket as the start of a list. Only the indented
  // route key is quoted; its own colons stay inside because the cut is made at the last colon
  // followed by a space.
  FixupConfigText(v6);
  EXPECT_EQ(v6, "Routes:\n  \"[::1]:443->[::1]:8080\": a.com, b.com\n[top]: x\n");
}

TEST(ConfigFixupTest, TabbedPortsAndIPv6RouteLoad) {
  const Configuration c = parse("Ports:\n\t[::1]:443->[::1]:8080: a.com\n\t80->localhost:8080: b.com\n");
  EXPECT_EQ(c.RawRoutes.at("[::1]:443->[::1]:8080"), "a.com");
  EXPECT_EQ(c.RawRoutes.at("80->localhost:8080"), "b.com");
}

TEST(ConfigParseTest, SyntaxErrorNamesTheLine) {
  Configuration c;
  const MaybeError err = ParseConfigYAML("URLLength: 10\nMethods: [GET\nAdd: x\n", c);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->text(), ::testing::StartsWith("YAML error: line "));

  const MaybeError mapping = ParseConfigYAML("URLLength: 10\nMethods: a: b\n", c);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->text().rfind("YAML error: line 2: ", 0), 0u) << mapping->text();
}

class ConfigLoadTest : public cfgtest::TempDirTest {};

TEST_F(ConfigLoadTest, MissingFileReportsAndKeepsDefaults) {
  Configuration c;
  // An arbitrary value that must survive, to show that a failed load leaves the record as it was.
  c.URLLength = 77;
  StdoutCapture out;
  const MaybeError err = c.LoadFromFile("kova.yml");
  const std::string printed = out.Take();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "open kova.yml: no such file or directory");
  EXPECT_THAT(printed, HasSubstr("ERR: CONFIG: open kova.yml: no such file or directory\n"));
  EXPECT_TRUE(c.IsDefaultParams());
  EXPECT_EQ(c.URLLength, 77);
}

TEST_F(ConfigLoadTest, SuccessfulLoadReplacesTheRecordAndMakesThePathAbsolute) {
  writeFile("kova.yml", "URLLength: 5\n");
  // The directory must exist, because the path below steps into sub and back out before it reaches
  // the file.
  fs::create_directory("sub");
  Configuration c;
  // Leftovers that a successful load must wipe. Methods ends up empty and not at the usual three,
  // which shows that loading alone applies no defaults.
  c.Methods = {"PUT"};
  c.isDefaults = true;
  ASSERT_FALSE(c.LoadFromFile("./sub/../kova.yml"));
  EXPECT_FALSE(c.IsDefaultParams());
  EXPECT_EQ(c.URLLength, 5);
  EXPECT_THAT(c.Methods, IsEmpty());
  EXPECT_EQ(c.path, (dir_ / "kova.yml").string());
  EXPECT_EQ(c.version, "v2.3.5");
}

TEST_F(ConfigLoadTest, YAMLErrorIsLoggedWithItsLine) {
  writeFile("kova.yml", "URLLength: 5\nMethods: a: b\n");
  Configuration c;
  StdoutCapture out;
  ASSERT_TRUE(c.LoadFromFile("kova.yml"));
  // The loader puts the file name in front of the parser's message.
  EXPECT_THAT(out.Take(), HasSubstr("ERR: CONFIG: kova.yml: YAML error: line 2: "));
  EXPECT_TRUE(c.IsDefaultParams());
}

TEST_F(ConfigLoadTest, PortsNoteIsWrittenOnce) {
  // The old word stands in a key, a comment and a value, yet one note is expected. The value is
  // rewritten too, so /Ports:x is read as /Routes:x.
  writeFile("kova.yml", "Ports:\n  80->:1: a\n# Ports: again\nURLPattern: /Ports:x\n");
  Configuration c;
  StdoutCapture out;
  ASSERT_FALSE(c.LoadFromFile("kova.yml"));
  const std::string printed = out.Take();
  const std::string note = "NOTE: Rename param [Ports:] to [Routes:]. [Ports:] is deprecated.";
  // Equal first and last positions mean at most one note. Both would also be equal if there were
  // none, so the next check is needed as well.
  EXPECT_EQ(printed.find(note), printed.rfind(note));
  EXPECT_NE(printed.find(note), std::string::npos);
  EXPECT_EQ(c.URLPattern, "/Routes:x");
}

TEST_F(ConfigLoadTest, OldFileIsMovedOnlyWhenTheNewOneIsMissing) {
  writeFile(".kova", "URLLength: 42\n");
  {
    // The block ends the first capture before the second one starts.
    Configuration c;
    StdoutCapture out;
    ASSERT_FALSE(c.LoadFromFile("kova.yml"));
    EXPECT_THAT(out.Take(), HasSubstr("Moving old config file [.kova] to new [kova.yml]"));
    EXPECT_EQ(c.URLLength, 42);
    EXPECT_FALSE(fs::exists(".kova"));
  }
  // The move above created kova.yml, so this new .kova must be left where it is, and 42 is read
  // again instead of 43.
  writeFile(".kova", "URLLength: 43\n");
  Configuration c;
  StdoutCapture out;
  ASSERT_FALSE(c.LoadFromFile("kova.yml"));
  EXPECT_THAT(out.Take(), ::testing::Not(HasSubstr("Moving")));
  EXPECT_EQ(c.URLLength, 42);
  EXPECT_TRUE(fs::exists(".kova"));
}

}  // namespace
}  // namespace kova
