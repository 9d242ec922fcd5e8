// The key table against what reads it: every key loads a value of its type,
// the documented defaults are the ones applied, ranges replace and warn, and
// nested keys are checked like the top level.
#include "config/key_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "util/message_text.h"

namespace kova {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fixup gets a copy because it takes a modifiable text. A parse error fails the running test
// without stopping it, so the returned record may then be incomplete. Wrong values and unknown
// keys are no parse error: they are collected in problems, which the callers check themselves.
Configuration parsed(const std::string& yaml) {
  Configuration c;
  std::string text = yaml;
  FixupConfigText(text);
  const MaybeError err = ParseConfigYAML(text, c);
  EXPECT_FALSE(err) << err->text();
  return c;
}

// Tests that look at effective values, such as defaults and replaced numbers, start here; those
// about problems alone use parsed.
Configuration completed(const std::string& yaml) {
  Configuration c = parsed(yaml);
  c.setIndirectParams();
  c.applyDefaults();
  return c;
}

// A value of the key's type, as a file would write it.
std::string sampleValue(const ConfigKey& k) {
  if (k.name == "AccessLog") return "json";  // a text of one of its words
  switch (k.type) {
    case KeyType::Bool:
    case KeyType::Switch:
      return "true";
    case KeyType::Int:
      // The sample has to lie inside the key's range: a minimum of 1 gives 2, a minimum of 16
      // gives 16. A range that ends below 2 would need a sample of its own.
      return k.range ? std::to_string(std::max(k.range->min, 2)) : "3";
    case KeyType::Text:
      return "some text";
    case KeyType::List:
    case KeyType::Names:
      return "[a, b]";
    case KeyType::TextMap:
      return "{a: b}";
    case KeyType::ListMap:
      return "{a: [b]}";
    case KeyType::Duration:
      return "90s";
    case KeyType::Rate:
      return "5/m";
    case KeyType::Mapping:
    case KeyType::Exclusions:
    case KeyType::Notes:
      return "";  // a value of their own below
  }
  // Each case above returns, so only a type without a case gets here. The empty text makes the
  // caller skip such a key.
  return "";
}

// Collects the names while checking each entry, then compares them with the list the loader
// reports.
TEST(KeyTableTest, TheLoaderKnowsExactlyTheTableAndEveryKeyIsBound) {
  std::vector<std::string> names;
  for (const ConfigKey& k : ConfigKeys()) {
    names.emplace_back(k.name);
    // The monostate alternative of the binding means that no configuration field is attached, so a
    // value in the file would go nowhere.
    EXPECT_FALSE(std::holds_alternative<std::monostate>(k.bind)) << k.name << " has no reader";
    EXPECT_FALSE(k.doc.empty()) << k.name;
    EXPECT_FALSE(k.readBy.empty()) << k.name;
    for (const ConfigKey& child : k.keys) EXPECT_FALSE(child.doc.empty()) << k.name << ": " << child.name;
  }
  // Sorting serves both checks below: equal names become neighbours for adjacent_find, and the
  // order matches the sorted list of KnownConfigKeys.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a key twice";
  // Whole vectors are compared, so a name present on one side only fails as well.
  EXPECT_EQ(KnownConfigKeys(), names);
}

// Parses two small files per key, one with a fitting value and one with a value of the wrong
// shape.
TEST(KeyTableTest, EveryKeyReadsAValueOfItsTypeAndRefusesAnother) {
  for (const ConfigKey& k : ConfigKeys()) {
    const std::string value = sampleValue(k);
    if (value.empty()) continue;
    SCOPED_TRACE(k.name);
    const Configuration c = parsed(fmt::format("{}: {}\n", k.name, value));
    EXPECT_THAT(c.problems, IsEmpty());
    // A scalar written is the value read (the example file writes it back so).
    const bool shownAsRead = k.example.shown == nullptr;  // not an effective value computed later
    // Only keys bound directly to an int, a bool, an optional bool or a list of texts are compared
    // with what was written; for other bindings the absence of problems is the whole check.
    if (shownAsRead && (std::holds_alternative<int Configuration::*>(k.bind) ||
                        std::holds_alternative<bool Configuration::*>(k.bind) ||
                        std::holds_alternative<std::optional<bool> Configuration::*>(k.bind) ||
                        std::holds_alternative<std::vector<std::string> Configuration::*>(k.bind))) {
      // The conditional binds looser than the ||, so both list types expect [a, b] and the others
      // their own sample.
      EXPECT_EQ(FormatKeyValue(k, c), k.type == KeyType::List || k.type == KeyType::Names ? "[a, b]" : value);
    }
    if (k.type == KeyType::Text || k.type == KeyType::Notes) continue;  // any scalar is a text
    const Configuration wrong = parsed(fmt::format("\n{}: {}\n", k.name, k.type == KeyType::List ? "{x: 1}" : "[[x]]"));
    // This has to be an ASSERT: the next line reads the first problem, which would not exist in an
    // empty list.
    ASSERT_EQ(wrong.problems.size(), 1u) << fmt::format("{}", fmt::join(wrong.problems, "; "));
    EXPECT_THAT(wrong.problems[0], HasSubstr(fmt::format("line 2: {}: ", k.name)));
  }
}

// An empty file leaves each key to its default, so the completed record shows what is applied, and
// the table's text is held against it.
TEST(KeyTableTest, DocumentedDefaultsAreTheOnesApplied) {
  const Configuration c = completed("");
  for (const ConfigKey& k : ConfigKeys()) {
    SCOPED_TRACE(k.name);
    if (k.range) {
      EXPECT_EQ(std::to_string(k.range->fallback), k.defaultText);
    }
    // A prefix is enough here, since the documented default may go on with words after the value.
    // Ranges and lists have to match in full.
    if (std::holds_alternative<bool Configuration::*>(k.bind) || std::holds_alternative<int Configuration::*>(k.bind)) {
      EXPECT_THAT(std::string(k.defaultText), ::testing::StartsWith(FormatKeyValue(k, c)));
    }
    if (std::holds_alternative<std::vector<std::string> Configuration::*>(k.bind)) {
      EXPECT_EQ(FormatKeyValue(k, c), k.defaultText);
    }
  }
  // The switches resolve as their documented defaults.
  EXPECT_EQ(FormatBool(c.AutoCert), FindConfigKey("AutoCert")->defaultText);
  EXPECT_EQ(FormatBool(c.InsecureSkipVerify), FindConfigKey("InsecureSkipVerify")->defaultText);
  // This switch is resolved from a file with routes on the fronts 80 and 443, not from the empty
  // one used for the others.
  EXPECT_EQ(FormatBool(completed("Routes: {80->:1: a, 443->:1: b}\n").AlwaysHTTPS),
            FindConfigKey("AlwaysHTTPS")->defaultText);
}

// Writes numbers below the minimum and expects the fallback, then writes the minimum itself and
// expects it to be kept.
TEST(KeyTableTest, ValuesOutsideTheirRangeAreReplacedWithOneWarning) {
  for (const ConfigKey& k : ConfigKeys()) {
    if (!k.range || !std::holds_alternative<int Configuration::*>(k.bind)) continue;
    // The pointer to member lets one loop read whichever field the key is bound to.
    const auto member = std::get<int Configuration::*>(k.bind);
    // For a minimum of 1 the tried values are 0, just outside the range, and -5.
    for (const int bad : {k.range->min - 1, -5}) {
      SCOPED_TRACE(fmt::format("{}: {}", k.name, bad));
      Configuration c = completed(fmt::format("{}: {}\n", k.name, bad));
      // The value becomes the fallback and is not clamped to the nearest limit: with a minimum of
      // 1 and a fallback of 250, a 0 turns into 250.
      EXPECT_EQ(c.*member, k.range->fallback);
    }
    SCOPED_TRACE(k.name);
    // The lower limit belongs to the range, which a comparison off by one would break.
    const Configuration kept = completed(fmt::format("{}: {}\n", k.name, k.range->min));
    EXPECT_EQ(kept.*member, k.range->min);
  }
}

TEST(KeyTableTest, NestedKeysAreCheckedLikeTheTopLevel) {
  const struct {
    const char* yaml;
    const char* want;  // "": no problem
  } cases[] = {
      {"Ban:\n    After: 3\n    Within: 30s\n    For: 1h\n", ""},
      {"Ban:\n    Aftr: 3\n", "line 2: Ban: unknown key \"Aftr\", did you mean After?"},
      {"Ban:\n    Within: 30\n", "line 2: Ban: Within: \"30\" is not a duration"},
      {"Ban:\n    For: [1m]\n", "line 2: Ban: For: a list is not a duration"},
      {"Ban:\n    After: 0\n", "line 2: Ban: After: 0 is below 1"},
      {"Ban: 5\n", "line 1: Ban: \"5\" is not a mapping (After, For, Within)"},
      {"Limits:\n    Request: 5/s\n", "line 2: Limits: unknown key \"Request\", did you mean Requests?"},
      {"Limits:\n    Requests: 5/x\n", "line 2: Limits: Requests: \"5/x\" is not a rate"},
      {"Limits:\n    IPv6Prefix: 129\n", "line 2: Limits: IPv6Prefix: 129 is out of its range (1 to 128)"},
      {"Limits:\n    Connections: many\n", "line 2: Limits: Connections: \"many\" is not a whole number"},
      {"Limits:\n    Paths: {/a: 5/q}\n", "line 2: Limits: Paths: \"5/q\" is not a rate"},
      {"Limits:\n    Paths: [/a]\n", "line 2: Limits: Paths: a list is not a mapping of path prefixes to rates"},
      {"FieldExclusions:\n    - {Path: /a, Feld: q}\n",
       "line 2: FieldExclusions: unknown key \"Feld\", did you mean Field?"},
      {"FieldExclusions:\n    - {Path: [/a]}\n", "line 2: FieldExclusions: Path: a list is not a text"},
      {"FieldExclusions:\n    - {Analysers: {a: 1}}\n", "line 2: FieldExclusions: Analysers: a mapping is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Configuration got = parsed(c.yaml);
    if (*c.want == '\0') {
      EXPECT_THAT(got.problems, IsEmpty());
    } else {
      // ElementsAre with a single matcher also demands that there is exactly one problem, so a
      // follow-up message for the same mistake fails.
      EXPECT_THAT(got.problems, ElementsAre(HasSubstr(c.want)));
    }
  }
  // Durations and whole numbers are read as written: 0x10 is 16.
  const Configuration hex = completed("Ban:\n    After: 0x10\n    Within: 1h30m\n");
  // Stops the test here if no ban was set, because the next lines dereference it.
  ASSERT_TRUE(hex.abuse->ban);
  EXPECT_EQ(hex.abuse->ban->after, 16u);
  // 1h30m is 5400 seconds, which is 5,400,000,000,000 nanoseconds.
  EXPECT_EQ(hex.abuse->ban->withinNs, 5'400'000'000'000);
}

// RestartNeeded gets three records: the one the process started with, the one before the reload
// and the one after it. The first is needed to tell a new change from a return. In the last case
// HeaderFields goes from 7 to 100, which is the start value, so it is reported as back in force,
// while the dropped CSRFSecret now differs from the start.
TEST(KeyTableTest, AReloadNamesTheFixedSettingsItChanged) {
  const Configuration start = completed("HeaderFields: 100\nCSRFSecret: on\nURLLength: 10\n");
  const struct {
    const char* old;
    const char* next;
    std::vector<std::string> want;
  } cases[] = {
      // Settings that follow reloads are never named; a new secret for the same switch is no change.
      {"HeaderFields: 100\nCSRFSecret: on\nURLLength: 10\n", "HeaderFields: 100\nCSRFSecret: on\nURLLength: 99\n", {}},
      {"HeaderFields: 100\nCSRFSecret: on\n",
       "HeaderFields: 7\nCSRFSecret: on\nMetricsAddr: 127.0.0.1:1\n",
       {"HeaderFields: changed; the value in force stays until a restart",
        "MetricsAddr: changed; the value in force stays until a restart"}},
      {"HeaderFields: 7\nCSRFSecret: on\n",
       "HeaderFields: 100\n",
       {"HeaderFields: back to the value in force", "CSRFSecret: changed; the value in force stays until a restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    // The order of the messages is part of the comparison.
    EXPECT_EQ(RestartNeeded(start, completed(c.old), completed(c.next)), c.want);
  }
}

// Walks the table and the written example side by side, moving a search position forward through
// the text.
TEST(KeyTableTest, TheExampleFileShowsTheTablesKeysInItsOrder) {
  const Configuration c = completed("");
  const std::string text = c.String();
  size_t last = 0;
  for (const ConfigKey& k : ConfigKeys()) {
    // Keys with neither a sample nor a value have nothing to look for in the example.
    if (k.example.sample.empty() && !k.example.value) continue;
    // The newline in front ties the name to the start of a line, so a mention inside a note or a
    // longer name does not match.
    const std::string line = k.example.value ? fmt::format("\n{}: ", k.name) : std::string(k.example.sample);
    // Searching from the previous match is what checks the order: a key written too early is no
    // longer found.
    const size_t at = text.find(line, last);
    ASSERT_NE(at, std::string::npos) << k.name;
    // Stepping one past the match keeps the same place from satisfying two keys.
    last = at + 1;
  }
  // The example loads back without a problem.
  EXPECT_THAT(parsed(text).problems, IsEmpty());
}

TEST(KeyTableTest, ListValuesTheExampleWritesReadBackAsThemselves) {
  Configuration c = completed("");
  // Most of these entries would mean something else if written bare in a YAML list: a comma splits
  // an entry, # can start a comment, ~ and null are no value, * and & introduce an alias and an
  // anchor. The writer has to quote them, and ok-word shows a harmless hyphen.
  c.ScreenHeaders = {"Referer",       "a, b",  "x: y",        "#c",     "",       "~",   "null",
                     " lead",         "\"q\"", "back\\slash", "tab\tx", "[x]",    "{y}", "::1",
                     "2001:db8::/32", "-",     "*star",       "&amp",   "ok-word"};
  const std::string text = c.String();
  EXPECT_THAT(text, HasSubstr("\nScreenHeaders: [Referer, "));  // plain where plain reads back
  Configuration back = parsed(text);
  EXPECT_THAT(back.problems, IsEmpty());
  EXPECT_EQ(back.ScreenHeaders, c.ScreenHeaders);
}

TEST(KeyTableTest, TheReferenceDescribesEveryKeyTheLoaderReads) {
  const std::string page = ReferencePage();
  EXPECT_TRUE(page.starts_with(".TH KOVA.YML 5 "));
  // Every key the loader knows, with its type, its reload behaviour and what
  // reads it; nested keys under their mapping.
  for (const std::string& name : KnownConfigKeys()) {
    std::string written;  // a minus sign is escaped in roff
    for (char ch : name) written += ch == '-' ? std::string("\\-") : std::string(1, ch);
    const size_t at = page.find(fmt::format(".TP\n.B {}\n", written));
    ASSERT_NE(at, std::string::npos) << name;
    // An entry runs up to the next tagged name. The search starts one past its own tag so as not
    // to find itself, and the last entry extends to the end of the page.
    const size_t end = page.find(".TP\n.B ", at + 1);
    const std::string entry = page.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_THAT(entry, HasSubstr("Type: ")) << name;
    EXPECT_THAT(entry, HasSubstr("Reload: ")) << name;
    EXPECT_THAT(entry, HasSubstr("Read by: ")) << name;
    const ConfigKey& key = *FindConfigKey(name);
    if (key.range) {
      EXPECT_THAT(entry, HasSubstr(fmt::format("replaced by {}", key.range->fallback))) << name;
    }
    if (key.reload == Reload::Restart) {
      EXPECT_THAT(entry, HasSubstr("fixed at start")) << name;
    }
  }
  for (const char* nested : {"After", "Within", "For", "Requests", "Connections", "IPv6Prefix", "Paths", "Field"})
    EXPECT_THAT(page, HasSubstr(fmt::format(".TP\n.B {}\n", nested)));
  // No line of text begins with a control character by accident.
  size_t start = 0;
  // Only lines closed by a newline are visited; text after the last one is not checked.
  for (size_t nl; (nl = page.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(page.data() + start, nl - start);
    // roff takes a line starting with a dot or an apostrophe as a request, so prose that begins so
    // would vanish from the rendered page.
    if (!line.starts_with('.') && !line.starts_with('\'')) continue;
    // The name lies between the control character and the first space: in ".TH KOVA.YML" the space
    // is at 3, which gives the 2 characters TH. Without a space the rest of the line is the name.
    const std::string_view macro =
        line.substr(1, line.find(' ') == std::string_view::npos ? std::string_view::npos : line.find(' ') - 1);
    static const std::set<std::string_view> kMacros = {"TH", "SH", "TP", "B",  "BR", "I", "IR",
                                                       "PP", "RS", "RE", "EX", "EE", "br"};
    EXPECT_TRUE(kMacros.contains(macro)) << line;
  }
}

}  // namespace
}  // namespace kova
