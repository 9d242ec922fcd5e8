#include "screen/analysers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kova {
namespace {

using ::testing::ElementsAre;

TEST(AnalyserRegistryTest, NamesRoundTripInAnyCase) {
  for (size_t i = 0; i < kAnalyserCount; ++i) {
    const auto a = static_cast<AnalyserId>(i);
    std::string lower(AnalyserName(a));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(AnalyserByName(AnalyserName(a)), a);
    EXPECT_EQ(AnalyserByName(lower), a);
  }
  EXPECT_EQ(AnalyserByName("SQLI"), std::nullopt);
  EXPECT_EQ(AnalyserByName(""), std::nullopt);
  EXPECT_THAT(AnalyserNames(MaskOf(AnalyserId::NOSQL) | MaskOf(AnalyserId::SQL)), ElementsAre("SQL", "NOSQL"));
  EXPECT_EQ(AnalyserNames(kAllAnalysers).size(), kAnalyserCount);
}

TEST(AnalyserRegistryTest, APlacementGetsTheLanguagesItCanLandIn) {
  struct Case {
    Placement p;
    AnalyserId a;
    bool runs;
  };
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
      EXPECT_FALSE(f.has_value()) << c.value << ": " << (f ? std::string(f->Analyser) + " " + f->Fragment : "");
    } else {
      ASSERT_TRUE(f.has_value()) << c.value;
      EXPECT_EQ(f->Analyser, c.analyser) << c.value;
      EXPECT_GT(f->Score, 0);
      EXPECT_FALSE(f->Fragment.empty());
      EXPECT_LE(f->Fragment.size(), kMaxFragmentBytes);
    }
  }
}

TEST(AnalyserRegistryTest, JSONStringsAsWrittenOrPercentEncodedOnce) {
  struct Case {
    const char* value;
    bool json;
    std::vector<std::string> strings;
  };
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
    if (c.json) {
      EXPECT_EQ(got, c.strings) << c.value;
    }
  }
}

}  // namespace
}  // namespace kova
