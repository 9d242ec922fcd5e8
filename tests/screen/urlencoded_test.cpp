#include "screen/urlencoded.h"

#include <gtest/gtest.h>

#include <random>

#include "screen/detector_forms.h"

namespace kova {
namespace {

TEST(UrlPairsTest, DecodedOnceAsBackendsDecode) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<bool> bad;
  };
  const Case cases[] = {
      {"a=1&b=x+y;c", {{"a", "1"}, {"b", "x y"}, {"c", ""}}, {false, false, false}},
      {"d=50%25&e=%252B", {{"d", "50%"}, {"e", "%2B"}}, {false, false}},
      {"q=%3Cb%3E%zz&%=1", {{"q", "<b>%zz"}, {"%", "1"}}, {true, true}},
      {"&&k==v&", {{"k", "=v"}}, {false}},
      // Short decoded texts, the last pair's name and value both decoded.
      {"x=%41&%42=%43", {{"x", "A"}, {"B", "C"}}, {false, false}},
      {"n+1=a+b&n2=%E2%82%AC;plain=as+is%21",
       {{"n 1", "a b"}, {"n2", "\xE2\x82\xAC"}, {"plain", "as is!"}},
       {false, false, false}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    UrlPairs split = SplitUrlPairs(c.text);
    // Names and values are views: of the text, or of the decoded bytes the
    // pairs own, which a move hands on without copying.
    const UrlPairs pairs = std::move(split);
    ASSERT_EQ(pairs.size(), c.pairs.size()) << c.text;
    std::vector<std::pair<std::string, std::string>> visited;
    ForEachUrlPair(c.text, [&](const UrlPair& p) { visited.emplace_back(p.Name, p.Value); });
    EXPECT_EQ(visited, c.pairs) << c.text;
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].Name, c.pairs[i].first) << c.text;
      EXPECT_EQ(pairs[i].Value, c.pairs[i].second) << c.text;
      EXPECT_EQ(pairs[i].BadEscape, c.bad[i]) << c.text;
    }
  }
}

// The pairs as the plain reading of the text gives them: split at each "&"
// and ";", then at the first "=", each part decoded on its own. Texts of
// every length put separators and escapes on each side of the sixteen-byte
// steps the split takes.
TEST(UrlPairsTest, SplitAsThePlainReadingAtEveryOffset) {
  struct Plain {
    size_t begin, end;
    std::string name, value;
    bool bad;
    bool operator==(const Plain&) const = default;
  };
  const auto plainReading = [](std::string_view text) {
    std::vector<Plain> out;
    size_t begin = 0;
    while (begin <= text.size()) {
      size_t end = text.find_first_of("&;", begin);
      if (end == std::string_view::npos) end = text.size();
      if (end > begin) {
        const std::string_view pair = text.substr(begin, end - begin);
        const size_t eq = pair.find('=');
        const std::string_view rawName = pair.substr(0, eq);
        const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        Plain p{begin, end, "", "", false};
        std::string_view bad;
        const bool nameOK = detect::percentDecode(rawName, p.name, bad);
        const bool valueOK = detect::percentDecode(rawValue, p.value, bad);
        p.bad = !nameOK || !valueOK;
        out.push_back(p);
      }
      begin = end + 1;
    }
    return out;
  };
  const std::string pieces[] = {"a", "bc", "=", "&", ";", "+", "%41", "%3c", "%", "%4", "%zz", "x=y", "\xC3\xA9", "=="};
  std::mt19937 rng(29);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    const std::vector<Plain> want = plainReading(text);
    std::vector<Plain> split, visited;
    for (const UrlPair& p : SplitUrlPairs(text))
      split.push_back({p.Begin, p.End, std::string(p.Name), std::string(p.Value), p.BadEscape});
    ForEachUrlPair(text, [&](const UrlPair& p) {
      visited.push_back({p.Begin, p.End, std::string(p.Name), std::string(p.Value), p.BadEscape});
    });
    ASSERT_EQ(split, want) << text;
    ASSERT_EQ(visited, want) << text;
  }
}

TEST(UrlPairsTest, RewriteTouchesOnlyTheEditedPairs) {
  const std::string text = "a=%3Cb%3E&d=50%25;e=%252B&e=second&&f=x+y";
  EXPECT_EQ(RewriteUrlPairs(text, [](const UrlPair&) { return std::nullopt; }), text);
  const std::string out =
      RewriteUrlPairs(text, [](const UrlPair& p) -> std::optional<std::pair<std::string, std::string>> {
        if (p.Name != "a") return std::nullopt;
        return std::pair<std::string, std::string>{"a", "&lt;b&gt;"};
      });
  EXPECT_EQ(out, "a=%26lt%3Bb%26gt%3B&d=50%25;e=%252B&e=second&&f=x+y");

  // The same from pairs split already; nothing at all when no pair changes.
  const auto pairs = SplitUrlPairs(text);
  EXPECT_FALSE(RewriteUrlPairs(text, pairs, [](const UrlPair&) { return std::nullopt; }).has_value());
  for (const std::string edited : {"a", "e", "f"}) {
    const PairEdit edit = [&](const UrlPair& p) -> std::optional<std::pair<std::string, std::string>> {
      if (p.Name != edited) return std::nullopt;
      return std::pair<std::string, std::string>{p.Name, "<" + std::string(p.Value) + ">"};
    };
    const std::optional<std::string> fromPairs = RewriteUrlPairs(text, pairs, edit);
    ASSERT_TRUE(fromPairs.has_value()) << edited;
    EXPECT_EQ(*fromPairs, RewriteUrlPairs(text, edit)) << edited;
  }
}

}  // namespace
}  // namespace kova
