#include "screen/form_sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "screen/field_patterns.h"
#include "screen/html_sanitizer.h"

namespace kova {
namespace {

TEST(CleanParamName, KeepsOnlyLowerCaseLetters) {
  EXPECT_EQ(CleanParamName("User_Name[2]"), "username");
  EXPECT_EQ(CleanParamName("is_admin"), "isadmin");
  EXPECT_EQ(CleanParamName("pass2"), "pass");
  EXPECT_EQ(CleanParamName("123-_ü"), "");
  // the two characters outside ASCII that lower-case to ASCII letters
  EXPECT_EQ(CleanParamName("\xC4\xB0"
                           "D"),
            "id");
  EXPECT_EQ(CleanParamName("\xE2\x84\xAA"
                           "ey"),
            "key");
}

TEST(PatternByField, ChoosesByNameExactlyThenByAffix) {
  struct Case {
    std::string name;
    std::string pattern;  // empty: none
    int max;
  };
  const std::vector<Case> cases = {
      {"username", R"([^A-Za-z0-9-_@."~])", 100},
      {"zip", "[^A-Za-z0-9-_,.]", 12},
      {"title", R"([^\p{L} !-_.])", 100},
      {"pass", R"(["'])", 0},
      {"password", R"(["'])", 0},
      {"newpassword", R"(["'])", 0},      // suffix
      {"passwordconfirm", R"(["'])", 0},  // prefix
      {"mysecret", R"(["'])", 0},
      {"shopid", "[^0-9A-Za-z_-]", 0},
      {"myshopid", "[^0-9A-Za-z_-]", 0},
      {"rowidx", "", 0},  // "rowid" is too short for the affix rule
      {"id", "[^0-9A-Za-z_-]", 0},
      {"nombre", R"([^\p{L} _-])", 50},
      {"firstname", R"([^\p{L} _-])", 50},
      {"ip", "[^0-9.:a-zA-z/]", 45},
      {"phone", "[^0-9- _]", 40},
      {"color", "[^A-Za-z0-9#.,_-]", 20},
      {"admin", "[^0-9A-Za-z_-]", 5},
      {"age", "[^A-Za-z0-9-_,.]", 3},
      {"isadmin", "", 0},
      {"comment", "", 0},
      {"", "", 0},
      {"ZIP", "[^A-Za-z0-9-_,.]", 12},  // looked up lower-cased
  };
  for (const auto& c : cases) {
    const FieldRule r = PatternByField(c.name);
    EXPECT_EQ(r.pattern ? r.pattern->Pattern : "", c.pattern) << c.name;
    EXPECT_EQ(r.max, c.max) << c.name;
  }
}

// The rule by the name as written is the rule of its cleaned form, on the
// first lookup and on the remembered ones, for spellings that clean alike.
TEST(FieldPatterns, RuleByNameAsWrittenIsTheRuleOfItsCleanedForm) {
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name :
         std::vector<std::string>{"zip", "ZIP", "zip_code", "Zip-Code",
                                  "\xC4\xB0"
                                  "d",
                                  "e-mail", "user[age]", "", "comment", "x" + std::string(100, 'y')}) {
      const FieldRule want = PatternByField(CleanParamName(name));
      const FieldRule got = PatternForName(name);
      EXPECT_EQ(got.pattern, want.pattern) << name;
      EXPECT_EQ(got.max, want.max) << name;
    }
  }
}

TEST(FieldPatterns, AllCompileAndKeepWhatTheyShould) {
  ASSERT_EQ(FieldPatterns().size(), 10u);
  for (const auto& p : FieldPatterns()) EXPECT_TRUE(p.Regexp->ok()) << p.Pattern << ": " << p.Regexp->error();

  // What each filter leaves of the same mixed value.
  const std::string mixed = "aZ9 -_@.\"'~:&|;[]{}()!#,/^`\\<>=+ñ日";
  struct Case {
    std::string field;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"wp-settings", "aZ9-_@.\"~:&|;[]{}()"},
      {"username", "aZ9-_@.\"~"},
      {"firstname", "aZ -_ñ日"},
      {"title", "aZ9 -_@.\"':&;[]()!#,/^\\<>=+ñ日"},
      {"password", mixed.substr(0, 8) + mixed.substr(10)},  // quotes only
      {"ip", "aZ9_.:[]/^`\\"},
      {"zip", "aZ9-_.,"},
      {"phone", "9 -_"},
      {"userid", "aZ9-_"},
      {"color", "aZ9-_.#,"},
  };
  for (const auto& c : cases) {
    // The filter listing the entry (some, like "wp-settings", no cleaned
    // name can reach).
    const FieldPattern* fp = nullptr;
    for (const auto& p : FieldPatterns()) {
      for (const auto& e : p.Fields) {
        if (e == c.field || e.rfind(c.field + ":", 0) == 0) fp = fp ? fp : &p;
      }
    }
    ASSERT_NE(fp, nullptr) << c.field;
    std::string v = mixed;
    RE2::GlobalReplace(&v, *fp->Regexp, "");
    EXPECT_EQ(v, c.kept) << c.field;
  }
}

TEST(SanitizeOne, Cases) {
  struct Case {
    std::string name, value;
    std::string wantName, wantValue;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"comment", "hello", "comment", "hello", false},
      {"zip", "1234567890123", "zip", "123456789012", true},
      {"zip", "12345", "zip", "12345", false},
      {"zip", "12 345-6", "zip", "12345-6", true},
      {"title", std::string(100, '&'), "title",
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "&amp;";
         return s;
       }(),
       true},
      {"title", std::string(101, 'x'), "title", std::string(100, 'x'), true},
      // "<" escaped; the output is final, so "+" stays a plus sign
      {"comment", "a+b < c", "comment", "a+b &lt; c", true},
      // an unfinished tag at the very end is dropped
      {"comment", "a <b", "comment", "a ", true},
      {"comment", "O'Brien", "comment", "O&#39;Brien", true},
      {"comment", "<script>alert(1)</script>hi", "comment", "hi", true},
      {"comment", "<b>hi</b>", "comment", "<b>hi</b>", false},
      {"password", "p\"a'ss<>", "password", "pass&lt;&gt;", true},
      {"newpassword", "it's", "newpassword", "its", true},
      {"is_admin", "1<x>", "is_admin", "1", true},
      {"I_D", "a b", "I_D", "ab", true},
      {"id", "<b>'x'", "id", "<b>'x'", false},
      {"User_Name[2]", "bob smith@x", "User_Name[2]", "bobsmith@x", true},
      {"na<b>me", "v", "na<b>me</b>", "v", true},
      {"comment", "100%", "comment", "100%", false},
      // bytes that are not UTF-8 are no character a filter keeps
      {"zip",
       "12\xff"
       "3",
       "zip", "123", true},
      {"firstname", "Jos\xe9 \xc3\xa9", "firstname", "Jos \xc3\xa9", true},
      {"password", "p\xffw'", "password", "p\xffw", true},
      {"comment", "caf\xe9", "comment", "caf\xe9", false},
      // nothing decodes the sanitizer's output: escapes stay text
      {"comment", "50% <off>", "comment", "50% ", true},
      {"comment", "x%41<i>", "comment", "x%41<i></i>", true},
      {"comment", "C++ <3 is 50%41 fun", "comment", "C++ &lt;3 is 50%41 fun", true},
      {"comment", "%3Cdiv onmouseover=print()%3E<x>", "comment", "%3Cdiv onmouseover=print()%3E", true},
      {"comment", "%3Cdiv onmouseover=print()%3E", "comment", "%3Cdiv onmouseover=print()%3E", false},
      {"comment", "a%2Bb <", "comment", "a%2Bb &lt;", true},
  };
  FormSanitizer fs;
  for (const auto& c : cases) {
    const SanitizedPair p = fs.SanitizeOne(c.name, c.value);
    EXPECT_EQ(p.name, c.wantName) << c.name << "=" << c.value;
    EXPECT_EQ(p.value, c.wantValue) << c.name << "=" << c.value;
    EXPECT_EQ(p.pairChanged, c.changed) << c.name << "=" << c.value;
  }
}

TEST(FormSanitizer, SanitizesQueryValues) {
  auto parsed = ParseQuery("zip=1234567890123&comment=a%2Bb&q=hello&id=%27x%27&p=100%25&zip=9&bad=%zz");
  FormSanitizer fs = NewFormSanitizer(parsed.values);
  EXPECT_EQ(fs.Values, (std::map<std::string, std::string>{
                           {"comment", "a+b"},  // decoded once, by the parser
                           {"id", "'x'"},
                           {"p", "100%"},
                           {"q", "hello"},
                           {"zip", "123456789012"},
                       }));
  // Changed holds only pairs whose sanitizing changed something, in order.
  EXPECT_EQ(fs.Changed, (std::vector<std::string>{"zip"}));
  EXPECT_EQ(fs.ToURLValues().Encode(), "comment=a%2Bb&id=%27x%27&p=100%25&q=hello&zip=123456789012");

  const SanitizeRecord rec = fs.ToRecord();
  EXPECT_EQ(rec.Changed, fs.Changed);
  EXPECT_EQ(rec.Values, fs.Values);
}

TEST(FormSanitizer, DecodesNothingTwice) {
  // Each value arrives decoded once by its parser; an encoded escape in it is
  // the client's literal text and must not become markup here.
  auto parsed = ParseQuery("c=%253Cdiv%20onmouseover%3Dprint()%253E&d=%2541%3Cb%3E&e=%252B");
  FormSanitizer fs = NewFormSanitizer(parsed.values);
  EXPECT_EQ(fs.Values.at("c"), "%3Cdiv onmouseover=print()%3E");
  EXPECT_EQ(fs.Values.at("d"), "%41<b></b>");
  EXPECT_EQ(fs.Values.at("e"), "%2B");
  EXPECT_EQ(fs.Changed, (std::vector<std::string>{"d"}));
}

TEST(FormSanitizer, UnchangedQueryListsNothing) {
  FormSanitizer fs = NewFormSanitizer(ParseQuery("a=1&b=two+words&c=").values);
  EXPECT_TRUE(fs.Changed.empty());
  EXPECT_EQ(fs.ToURLValues().Encode(), "a=1&b=two+words&c=");
}

TEST(FormSanitizer, ChangedNameIsListed) {
  FormSanitizer fs = NewFormSanitizer(std::map<std::string, std::string>{{"a<b>", "v"}, {"x", "<i>"}});
  EXPECT_EQ(fs.Changed, (std::vector<std::string>{"a<b></b>", "x"}));
  EXPECT_EQ(fs.Values, (std::map<std::string, std::string>{{"a<b></b>", "v"}, {"x", "<i></i>"}}));
}

TEST(FormSanitizer, InputKinds) {
  EXPECT_TRUE(NewFormSanitizer().Values.empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(NewFormSanitizer().Input));

  kova::Values multi;
  multi.Add("k", "first");
  multi.Add("k", "second");
  EXPECT_EQ(NewFormSanitizer(multi).Values.at("k"), "first");

  std::vector<CookiePair> cookies = {{"s", "one"}, {"t", "x"}, {"s", "two"}};
  const FormSanitizer fc = NewFormSanitizer(cookies);
  EXPECT_EQ(fc.Values.at("s"), "two");
  EXPECT_TRUE(std::holds_alternative<std::vector<CookiePair>>(fc.Input));

  const FormSanitizer fm = NewFormSanitizer(std::map<std::string, std::string>{{"zip", "12ab!"}});
  EXPECT_EQ(fm.Values.at("zip"), "12ab");
  EXPECT_EQ(fm.Changed, (std::vector<std::string>{"zip"}));
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

// The full pipeline, step by step, as the reference for the shortcut: the
// field's filter (length, then the characters it removes), then the HTML
// sanitizer on name and value.
bool keptWhole(const std::string& name, const std::string& value) {
  const FieldRule rule = PatternByField(CleanParamName(name));
  std::string v = value;
  if (rule.pattern != nullptr) {
    if (rule.max > 0 && v.size() > static_cast<size_t>(rule.max)) return false;
    RE2::GlobalReplace(&v, *rule.pattern->Regexp, "");
  }
  return v == value && SanitizePolicy().Sanitize(name) == name && SanitizePolicy().Sanitize(value) == value;
}

// The shortcut that skips sanitizing must only ever skip pairs that the
// filters and the HTML sanitizer would give back byte for byte.
TEST(FormSanitizer, LeavesAsIsOnlyWhatSanitizingKeeps) {
  const FormSanitizer fs = NewFormSanitizer();
  struct Case {
    std::string name, value;
    bool asIs;  // what the shortcut answers
    bool kept;  // what sanitizing does: the pair comes back as it was
  };
  const std::vector<Case> cases = {
      {"comment", "Thank you, the parcel arrived on Tuesday.", true, true},
      {"comment", "caf\xC3\xA9 \xC3\x89T\xC3\x89 50% off + tax = $3 (ok) [x] {y} ~ ` | \\ / ; : ! ?", true, true},
      {"comment", "", true, true},
      {"comment", "a < b", false, false},
      {"comment", "a > b", false, false},
      {"comment", "fish & chips", false, false},
      {"comment", "it's", false, false},
      {"comment", "say \"hi\"", false, false},
      {"comment", "line\r\nbreak", false, false},
      {"comment", std::string("nul\0byte", 8), false, false},
      // The same bytes in values long enough for the block search.
      {"comment", std::string(40, 'a') + std::string("\0", 1), false, false},
      {"comment", std::string(40, 'a') + "\r", false, false},
      {"comment", std::string(40, 'a') + "'", false, false},
      {"comm<ent", "plain", false, false},
      // A field filter applies: the value passes as it is when the filter
      // removes none of its characters and it is within the field's length.
      {"zip", "12345", true, true},
      {"zip", "12345-6789", true, true},
      {"zip", "12 345", false, false},         // the zip filter removes spaces
      {"zip", "1234567890123", false, false},  // 13 bytes, the limit is 12
      {"username", "maria", true, true},
      {"username", "maria smith", false, false},
      {"User_Name[2]", "maria.g@example.com", true, true},
      {"newpassword", "secret", true, true},  // the password filter removes quotes only
      {"phone", "612 345 678", true, true},
      {"phone", "+34 612 345 678", false, false},
      {"firstname", "Maria", true, true},
      {"firstname", "Jos\xC3\xA9", false, true},  // not ASCII: the filter runs to tell
      {"ip", "192.168.0.1", true, true},
      {"ip", "[::1]", true, true},  // "A-z" takes in "[", "\\", "]", "^", "_" and "`"
      {"ip", "10.0.0.1;", false, false},
      {"agree", "1", true, true},
      {"agree", "10", false, false},  // a one-byte field
      {"id", "7", true, true},
      {"id", "7;x", false, true},  // left alone by name, though its filter would remove ";"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    EXPECT_EQ(fs.LeavesAsIs(c.name, c.value), c.asIs);
    if (c.name != "id") {  // "id" is left alone by name
      EXPECT_EQ(keptWhole(c.name, c.value), c.kept);
    }
    const SanitizedPair p = fs.SanitizeOne(c.name, c.value);
    EXPECT_EQ(p.name == c.name && p.value == c.value, c.kept);
    EXPECT_EQ(p.pairChanged, !c.kept);
  }
  // Random values for a field of every filter and one without: the shortcut
  // agrees with the pipeline on every ASCII value and never takes a value the
  // pipeline would change.
  std::vector<std::string> names = {"message"};
  for (const auto& p : FieldPatterns()) {
    for (const std::string& entry : p.Fields) {
      if (entry.substr(0, entry.find(':')) == "id") continue;  // left alone by name
      names.push_back(entry.substr(0, entry.find(':')));
    }
  }
  std::mt19937 rng(9);
  const std::string alphabet = "abcXYZ019 ,.;:%+-_=()[]{}/\\|!?~`$#@*^\t\n<>&'\"\r\xC3\xA9\xFF";
  for (int i = 0; i < 20000; ++i) {
    const std::string& name = names[rng() % names.size()];
    std::string v(rng() % 48, ' ');  // both sides of the short-value path
    for (auto& c : v) c = alphabet[rng() % (rng() % 2 ? 20 : alphabet.size())];
    const bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (fs.LeavesAsIs(name, v)) {
      EXPECT_TRUE(keptWhole(name, v)) << name << "=" << v;
    } else if (ascii) {
      EXPECT_FALSE(keptWhole(name, v)) << name << "=" << v;
    }
  }
}

}  // namespace
}  // namespace kova
