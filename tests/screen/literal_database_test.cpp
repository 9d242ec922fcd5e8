#include "screen/literal_database.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kova {
namespace {

using Occurrence = std::pair<uint32_t, size_t>;  // pattern id, end offset

std::vector<Occurrence> scan(const LiteralDatabase& db, std::string_view text) {
  std::vector<Occurrence> found;
  const auto collect = [](void* c, uint32_t id, size_t end) {
    static_cast<std::vector<Occurrence>*>(c)->emplace_back(id, end);
  };
  EXPECT_TRUE(db.Scan(text, collect, &found));
  std::sort(found.begin(), found.end());
  return found;
}

// Every occurrence of every pattern, overlapping ones too.
std::vector<Occurrence> naive(const std::vector<std::string>& patterns, std::string_view text) {
  std::vector<Occurrence> found;
  for (uint32_t id = 0; id < patterns.size(); ++id) {
    for (size_t p = text.find(patterns[id]); p != std::string_view::npos; p = text.find(patterns[id], p + 1)) {
      found.emplace_back(id, p + patterns[id].size());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Long texts take the stretches around marked bytes when these are few, and
// the whole scan when they are many; either way every occurrence is found
// once, also where stretches meet, at the ends of the text, and for marks
// at either end of a pattern.
TEST(LiteralDatabaseTest, StretchesAroundMarkedBytesMissNothing) {
  const std::vector<std::string> patterns = {
      "union select", "' or ", "or '1'='1", ";ls", "ls;", "<script", "onerror=", "word",
      "apache2 -",    "--",    "';--",      "a",   "xx",  "x;x",     "}",
  };
  const auto db = LiteralDatabase::Compile(patterns);
  if (!db) GTEST_SKIP() << "no Hyperscan on this CPU";
  const std::vector<std::string> inserts = {"union select", "' or ", "or '1'='1", ";ls;",       "<script", "x;x;x",
                                            "onerror=",     "';--",  "}",         "apache2 --", "word"};
  std::mt19937 rng(3);
  // Marks per 10 KB: none, sparse (stretches), dense (whole scan).
  for (size_t marksPer10K : {0, 3, 40, 400}) {
    for (size_t size : {size_t{8192}, size_t{20000}, size_t{100000}}) {
      std::string text;
      const std::string words = "the quick brown fox jumps over a lazy dog and xx words ";
      while (text.size() < size) text += words.substr(rng() % words.size());
      text.resize(size);
      const size_t n = size * marksPer10K / 10000;
      for (size_t i = 0; i < n; ++i) {
        const std::string& w = inserts[rng() % inserts.size()];
        text.replace(rng() % (size - w.size()), w.size(), w);
      }
      // Occurrences that end the text and start it.
      text.replace(0, 4, "';--");
      text.replace(text.size() - 3, 3, ";ls");
      ASSERT_EQ(scan(*db, text), naive(patterns, text)) << "marks " << marksPer10K << " size " << size;
    }
  }
}

// The longest marked patterns hold their one marked byte at an end, so an
// occurrence reaches as far from it as a stretch does; two of them are set
// at every distance around where their stretches meet.
TEST(LiteralDatabaseTest, StretchEdges) {
  const std::vector<std::string> patterns = {"(qwertyuiopasdfgh", "qwertyuiopasdfgh)", "h)(q", ")", "(", "qwe"};
  const auto db = LiteralDatabase::Compile(patterns);
  if (!db) GTEST_SKIP() << "no Hyperscan on this CPU";
  const std::string filler(10000, '.');
  for (const std::string& first : {patterns[0], patterns[1]}) {
    for (const std::string& second : {patterns[0], patterns[1]}) {
      for (size_t gap = 0; gap < 40; ++gap) {
        const std::string text = filler + first + std::string(gap, '.') + second + filler;
        ASSERT_EQ(scan(*db, text), naive(patterns, text)) << first << " " << gap << " " << second;
      }
    }
  }
  // At the very start and end of the text.
  const std::string ends = patterns[0] + filler + patterns[1];
  EXPECT_EQ(scan(*db, ends), naive(patterns, ends));
}

TEST(LiteralDatabaseTest, OnlyPlainOrOnlyMarkedPatterns) {
  const std::string text = std::string(9000, 'q') + "abc;def" + std::string(9000, 'q') + "abc";
  for (const std::vector<std::string>& patterns :
       {std::vector<std::string>{"abc", "qa"}, std::vector<std::string>{"c;d", ";", "q;"}}) {
    const auto db = LiteralDatabase::Compile(patterns);
    if (!db) GTEST_SKIP() << "no Hyperscan on this CPU";
    EXPECT_EQ(scan(*db, text), naive(patterns, text)) << patterns[0];
  }
}

// A marked pattern longer than the text's sixteenth: its stretches would be
// the text, which is scanned whole.
TEST(LiteralDatabaseTest, LongMarkedPatterns) {
  const std::string longPattern = "(" + std::string(1000, 'z') + ")";
  const std::vector<std::string> patterns = {longPattern, "zz", "plain"};
  const auto db = LiteralDatabase::Compile(patterns);
  if (!db) GTEST_SKIP() << "no Hyperscan on this CPU";
  const std::string text = std::string(5000, 'y') + longPattern + std::string(5000, 'y') + "plain";
  EXPECT_EQ(scan(*db, text), naive(patterns, text));
}

}  // namespace
}  // namespace kova
