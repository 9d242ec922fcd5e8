#include "util/literal_find.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kova {
namespace {

using namespace std::string_literals;

// The ASCII-case-insensitive find, spelled out.
size_t findFoldReference(std::string_view text, std::string_view needle, size_t from) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (from > text.size()) return std::string_view::npos;
  for (size_t s = from; s + needle.size() <= text.size(); ++s) {
    size_t i = 0;
    while (i < needle.size() && lower(text[s + i]) == lower(needle[i])) ++i;
    if (i == needle.size()) return s;
  }
  return std::string_view::npos;
}

// Random texts over a small alphabet, so that partial matches abound, with
// every needle cut from them and a few that are not; every start position.
TEST(Literal, FindsWhatFindFinds) {
  std::mt19937 rng(11);
  const std::string alphabet = "aAbB<\0/x"s;
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::vector<std::string> needles = {"", "a", "A", "x", "<\0/"s, "ab/", "zz"};
    for (int k = 0; k < 4 && !text.empty(); ++k) {
      const size_t at = rng() % text.size();
      needles.push_back(text.substr(at, 1 + rng() % 6));
    }
    for (const auto& n : needles) {
      const Literal exact(n), folded(n, true);
      for (size_t from = 0; from <= text.size() + 1; ++from) {
        ASSERT_EQ(exact.FindIn(text, from), std::string_view(text).find(n, from))
            << "needle '" << n << "' in '" << text << "' from " << from;
        ASSERT_EQ(folded.FindIn(text, from), findFoldReference(text, n, from))
            << "needle '" << n << "' in '" << text << "' from " << from << " ignoring case";
      }
    }
  }
}

TEST(Literal, RarestByteIsTheOneWebPagesHoldLeast) {
  EXPECT_EQ(RarestByte("</form>"), 2u);  // the "f", not the "<" of every tag
  EXPECT_EQ(RarestByte("MySQL"), 3u);    // "Q"
  EXPECT_EQ(RarestByte("nginx/"), 4u);   // "x"
  // Ignoring case, a letter counts with both its cases: "x" and "X"
  // together are still rarer than the ":", but "c" and "C" are not.
  EXPECT_EQ(RarestByte("example.com:8080", true), 1u);
  EXPECT_EQ(RarestByte("cc:c", true), 2u);
  EXPECT_EQ(RarestByte("ee:e"), 2u);
  EXPECT_EQ(RarestByte(""), 0u);
}

}  // namespace
}  // namespace kova
