#include "util/literal_find.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/ascii.h"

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

// Which literals occur: the same answer as a find for each, with literals
// at the very start and end, overlapping and sharing a rare byte, on short
// texts and on long ones (searched literal by literal without the nibble
// sweep).
void expectPresentIsAFindForEachLiteral(const std::vector<std::string>& literals,
                                        const std::vector<std::string>& pieces, unsigned seed) {
  const LiteralSet set(literals);
  std::mt19937 rng(seed);
  for (int round = 0; round < 600; ++round) {
    std::string text;
    const size_t target = round % 4 == 0 ? LiteralSet::kOnePassBelow + rng() % 64 : rng() % 80;
    while (text.size() < target) text += pieces[rng() % pieces.size()];
    uint64_t want = 0;
    for (size_t i = 0; i < literals.size(); ++i)
      if (text.find(literals[i]) != std::string::npos) want |= uint64_t{1} << i;
    ASSERT_EQ(set.Present(text), want) << text;
  }
  EXPECT_EQ(set.Present(""), 0u);
}

TEST(LiteralSet, PresentIsAFindForEachLiteral) {
  // Rarest bytes of few high nibbles: swept by nibbles where SSSE3 is.
  const std::vector<std::string> literals = {"MySQL", "SQLSTATE", "Q",      "<title>Index of /", "mysql_connect(",
                                             "x/",    "QQ",       "nginx/", ".php on line ",     "\0z"s};
  EXPECT_EQ(LiteralSet(literals).SweepsByNibbles(), __builtin_cpu_supports("ssse3") != 0);
  expectPresentIsAFindForEachLiteral(literals,
                                     {"MySQ", "L", "SQLSTATE", "Q", "<title>Index of /", "x", "/", "mysql_connect", "(",
                                      "nginx", " ", "<p>", "text ", ".php on line ", "\0"s, "z", "ph", ".p"},
                                     5);
  // Rarest bytes of nine high nibbles and more than sixteen of them: never
  // by nibbles; long texts literal by literal, short ones swept by compares
  // only when there are few rarest bytes.
  std::vector<std::string> wide;
  for (const char* b : {"\x01", "\x11", "\x81", "\x91", "\xa1", "\xb1", "\xc1", "\xd1", "\xe1", "\xf1"})
    wide.push_back("<"s + b + ">");
  EXPECT_FALSE(LiteralSet(wide).SweepsByNibbles());
  std::vector<std::string> widePieces = {"<", ">", "a"};
  for (const auto& w : wide) widePieces.push_back(w.substr(1, 1));
  expectPresentIsAFindForEachLiteral(wide, widePieces, 7);
  for (int k = 0; k < 8; ++k) {
    wide.push_back("<"s + static_cast<char>('A' + k) + "!");
    widePieces.push_back(std::string(1, static_cast<char>('A' + k)));
  }
  widePieces.push_back("!");
  expectPresentIsAFindForEachLiteral(wide, widePieces, 9);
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

// The two-byte search agrees with a plain find at every start, for texts
// dense with the literal's first byte, with matches at block edges and at
// the very end, and for literals holding NUL.
TEST(FindLiteral, AgreesWithFind) {
  const std::string literals[] = {"<?", "<%", "{%", "<!--#", "$class.", "ab", "aab", "a\0"s, "\0\0"s, "x"};
  std::mt19937 rng(5);
  const std::string alphabet = "<?%{!-#a\0b"s;
  for (int round = 0; round < 4000; ++round) {
    std::string text(rng() % 70, ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    for (const auto& lit : literals) {
      for (size_t from = 0; from <= text.size() + 1; from += 1 + rng() % 7) {
        ASSERT_EQ(ascii::FindLiteral(text, lit, from), std::string_view(text).find(lit, from))
            << "text " << text << " lit " << lit << " from " << from;
      }
    }
  }
  // A match in the last places of a long text, after a block of near misses.
  std::string text(100, '<');
  text += "<?";
  EXPECT_EQ(ascii::FindLiteral(text, "<?"), 100u);
  EXPECT_EQ(ascii::FindLiteral(text, "<?", 101), std::string_view::npos);
  EXPECT_EQ(ascii::FindLiteral("", "<?"), std::string_view::npos);
  EXPECT_EQ(ascii::FindLiteral("<", "<?"), std::string_view::npos);
}

}  // namespace
}  // namespace kova
