// Tables of values and the rule an analyser must report for each, shared by
// the analysers' tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "screen/analyser.h"

namespace kova {

struct AnalyserCase {
  std::string value;
  const char* rule;  // nullptr: no finding
};

// Each value through analyse: no finding where the rule is null, else a
// finding of that analyser and rule that keeps the contract every finding
// keeps (points above 0, a bounded fragment).
template <class Analyse>
void expectAnalyserCases(Analyse analyse, std::string_view analyser, const std::vector<AnalyserCase>& cases) {
  for (const AnalyserCase& c : cases) {
    const auto f = analyse(c.value);
    if (c.rule == nullptr) {
      EXPECT_FALSE(f.has_value()) << c.value << " -> " << (f ? f->Rule : "");
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.value;
    EXPECT_EQ(f->Analyser, analyser);
    EXPECT_EQ(f->Rule, c.rule) << c.value;
    EXPECT_GT(f->Score, 0) << c.value;
    EXPECT_LE(f->Fragment.size(), kMaxFragmentBytes) << c.value;
  }
}

}  // namespace kova
