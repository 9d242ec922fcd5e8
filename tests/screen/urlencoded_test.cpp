#include "screen/urlencoded.h"

#include <gtest/gtest.h>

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
      {"n+1=a+b&n2=%E2%82%AC;plain=as+is%21", {{"n 1", "a b"}, {"n2", "\xE2\x82\xAC"}, {"plain", "as is!"}},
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

TEST(UrlPairsTest, RewriteTouchesOnlyTheEditedPairs) {
  const std::string text = "a=%3Cb%3E&d=50%25;e=%252B&e=second&&f=x+y";
  EXPECT_EQ(RewriteUrlPairs(text, [](const UrlPair&) { return std::nullopt; }), text);
  const std::string out = RewriteUrlPairs(text, [](const UrlPair& p) -> std::optional<std::pair<std::string, std::string>> {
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
