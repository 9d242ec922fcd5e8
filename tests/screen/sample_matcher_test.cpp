#include "screen/sample_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "screen/injection_detector.h"

namespace kova {
namespace {

struct Flat {
  std::string scope, sample;
  size_t pos;
  bool operator==(const Flat&) const = default;
};

std::vector<Flat> flat(const std::vector<SampleHit>& hits) {
  std::vector<Flat> out;
  for (const auto& h : hits) out.push_back(Flat{*h.Scope, *h.Sample, h.Pos});
  return out;
}

std::string show(const std::vector<Flat>& v) {
  std::string s;
  for (const auto& f : v) s += f.scope + ":" + f.sample + "@" + std::to_string(f.pos) + " ";
  return s;
}

// The automaton alone, and the same catalogues with the literal database
// compiled: both must give what the plain loop gives.
std::vector<std::shared_ptr<const SampleMatcher>> bothScans(const SampleMap& cats) {
  auto automaton = SampleMatcher::Build(cats);
  auto database = SampleMatcher::Build(cats);
  EXPECT_TRUE(database->Accelerate());
  EXPECT_FALSE(automaton->Accelerated());
  return {automaton, database};
}

std::string scanName(const SampleMatcher& m) { return m.Accelerated() ? "database" : "automaton"; }

TEST(WordBoundaryTest, StartAndEndRules) {
  struct Case {
    const char* text;
    size_t pos;
    size_t len;
    bool accepted;
  };
  const Case cases[] = {
      {"download", 2, 6, false},                            // "onload" inside a word
      {"x onload=1", 2, 6, true},                           // after a space
      {"a<script", 1, 7, true},                             // sample starts with "<": no start rule
      {"unions", 0, 5, false},                              // "union" runs on into a letter
      {"x union", 2, 5, true},                              // ends at the last byte
      {"union1", 0, 5, true},                               // a digit is not a letter
      {"\xc3\xa9onload", 2, 6, true},                       // bytes of a multi-byte character are not letters
      {"(select ", 0, 8, true},       {"ab", 1, 1, false},  // one-letter sample inside a word
  };
  for (const auto& c : cases) EXPECT_EQ(acceptOccurrence(c.text, c.pos, c.len), c.accepted) << c.text;
}

TEST(SampleMatcherTest, OrderOverlapsAndCatalogueRules) {
  const SampleMap cats = {{"A", {"--", "b", "--", "x"}}, {"SIMPLE", {"--", "/"}}, {"Z", {"- -"}}};
  for (const auto& m : bothScans(cats)) {
    SCOPED_TRACE(scanName(*m));
    // "--" in "----" (padded past the database's shortest text): non-
    // overlapping at 0 and 2; listed once per catalogue entry that holds it,
    // catalogues in name order, samples in list order.
    for (const std::string pad : {"", "                                        "}) {
      const auto hits = flat(m->Match("----/" + pad, true, false));
      const std::vector<Flat> want = {{"A", "--", 0},      {"A", "--", 2},      {"A", "--", 0},    {"A", "--", 2},
                                      {"SIMPLE", "--", 0}, {"SIMPLE", "--", 2}, {"SIMPLE", "/", 4}};
      EXPECT_EQ(hits, want) << show(hits);
      EXPECT_EQ(hits, flat(ReferenceMatch(cats, "----/" + pad, true, false)));
      // SIMPLE is skipped without useSimple; firstOnly keeps the first entry.
      EXPECT_EQ(flat(m->Match("/" + pad, false, false)).size(), 0u);
      EXPECT_EQ(flat(m->Match("x b --" + pad, false, true)), (std::vector<Flat>{{"A", "--", 4}}));
      // Letter pairs reject "b" inside words but not next to separators.
      EXPECT_EQ(flat(m->Match("abc b-b" + pad, false, false)), (std::vector<Flat>{{"A", "b", 4}, {"A", "b", 6}}));
    }
  }
}

// Random texts over a small alphabet against a catalogue of overlapping
// samples: every failure and output link of the automaton gets exercised.
TEST(SampleMatcherTest, DifferentialOnOverlappingSamples) {
  const SampleMap cats = {{"SIMPLE", {"a", "ab", "b a"}},
                          {"SQL", {"aab", "abab", "b", "ba", "bab", "a b", "abba", "baab", "aaaa"}},
                          {"CLI", {"ab", "bb", "abb", "babb", "aba", "a", "b  a", "ab"}}};
  for (const auto& m : bothScans(cats)) {
    std::mt19937 rng(7);
    const std::string alphabet = "aab b";
    for (int i = 0; i < 20000; ++i) {
      std::string t(rng() % 48, ' ');
      for (auto& c : t) c = alphabet[rng() % alphabet.size()];
      for (bool simple : {false, true}) {
        const auto fast = flat(m->Match(t, simple, false));
        const auto ref = flat(ReferenceMatch(cats, t, simple, false));
        ASSERT_EQ(fast, ref) << scanName(*m) << " text [" << t << "] fast " << show(fast) << " ref " << show(ref);
        ASSERT_EQ(flat(m->Match(t, simple, true)), flat(ReferenceMatch(cats, t, simple, true))) << t;
      }
    }
  }
}

// Operator samples may hold any byte: with every byte value in use there is
// no byte left for the shared "no sample holds it" class, and samples of
// deep, rarely shared prefixes leave the short rows for the sparse states.
TEST(SampleMatcherTest, DifferentialWhenSamplesHoldEveryByte) {
  std::vector<std::string> bytes, deep;
  for (int c = 0; c < 256; ++c) bytes.push_back(std::string(1, static_cast<char>(c)) + "\xff");
  deep = {"\x01\x02\x03\x04\x05\x06", "\x02\x03\x04\x05\x07", "\xff\xfe\xfd\xfc\xfb\xfa", "\xfe\xfd\xfc\xfb\xfa"};
  const SampleMap cats = {{"BYTES", bytes}, {"DEEP", deep}};
  for (const auto& m : bothScans(cats)) {
    std::mt19937 rng(11);
    const std::string alphabet = "\x01\x02\x03\x04\x05\x06\x07\xfa\xfb\xfc\xfd\xfe\xff a";
    for (int i = 0; i < 5000; ++i) {
      std::string t(rng() % 80, ' ');
      for (auto& c : t) c = rng() % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
      const auto fast = flat(m->Match(t, false, false));
      const auto ref = flat(ReferenceMatch(cats, t, false, false));
      ASSERT_EQ(fast, ref) << scanName(*m) << " fast " << show(fast) << " ref " << show(ref);
    }
  }
}

// Long texts are scanned as interleaved stretches: occurrences on or next to
// the seams (wherever they fall) and everywhere else are found exactly as by
// the plain loop, once each.
TEST(SampleMatcherTest, DifferentialOnLongTextsAcrossTheSeam) {
  // Every 25th built-in sample and the longest ones, in two catalogues: few
  // enough for the plain loop to check long texts quickly.
  std::vector<std::string> sr, rr;
  const auto snap = MergeSamples({}, sr, {"zz;", ";Custom"}, rr, {});
  SampleMap cats;
  size_t index = 0;
  for (const auto& [name, list] : snap->ActiveSamples) {
    for (const auto& s : list) {
      if (index++ % 25 == 0 || s.size() >= 40) cats[index % 2 ? "SIMPLE" : "SQL"].push_back(s);
    }
  }
  std::vector<const std::string*> all;
  size_t longest = 0;
  for (const auto& [name, list] : cats) {
    for (const auto& s : list) all.push_back(&s), longest = std::max(longest, s.size());
  }
  for (const auto& m : bothScans(cats)) {
    SCOPED_TRACE(scanName(*m));
    std::mt19937 rng(5);
    const std::string filler = "abc de fgh ij  klmno pq rstu vw xyz ";
    for (int round = 0; round < 40; ++round) {
      const size_t n = SampleMatcher::kMultiStreamBytes + rng() % 3000;
      std::string t;
      while (t.size() < n) t += filler[rng() % filler.size()];
      t.resize(n);
      // One sample laid over each seam at every offset it can take there,
      // others scattered.
      const std::string& seam = *all[rng() % all.size()];
      const size_t shift = round % (seam.size() + 2);
      size_t at = 0;
      for (size_t k = 1; k < SampleMatcher::kStreams; ++k) {
        const size_t mid = n * k / SampleMatcher::kStreams;
        at = mid + 1 >= shift ? mid + 1 - shift : 0;
        t.replace(at, seam.size(), seam);
      }
      for (int k = 0; k < 20; ++k) {
        const std::string& s = *all[rng() % all.size()];
        t.replace(rng() % (n - s.size()), s.size(), s);
      }
      t.resize(n);
      for (bool simple : {false, true}) {
        const auto fast = flat(m->Match(t, simple, false));
        const auto ref = flat(ReferenceMatch(cats, t, simple, false));
        ASSERT_EQ(fast.size(), ref.size()) << "seam sample [" << seam << "] at " << at << " of " << n;
        ASSERT_EQ(fast, ref) << "seam sample [" << seam << "] at " << at << " of " << n;
      }
    }
  }
  EXPECT_LT(longest, SampleMatcher::kMultiStreamBytes / (4 * SampleMatcher::kStreams));  // the split is taken
  EXPECT_GT(longest, 20u) << all.size();
}

// A text dense with occurrences lists each sample's first kHitsPerSample
// accepted ones and at most kHitsPerValue in all, in the usual order, on
// every scan path (short text, four stretches, one stretch once dense, the
// database), exactly as the bounded plain loop does.
TEST(SampleMatcherTest, DenseTextsGiveBoundedListsAsTheReference) {
  const SampleMap cats = {{"A", {"@", "@@", "--", "x"}}, {"B", {"@"}}, {"SIMPLE", {"/"}}, {"C", {"ab", "b"}}};
  std::vector<std::pair<std::string, std::string>> texts = {
      {"ten", std::string(10, '@')},
      {"short dense", std::string(300, '@')},
      {"streams, few", std::string(2000, ' ') + "@ @ -- x ab / b" + std::string(2000, ' ')},
      {"streams, dense", std::string(200000, '@')},
      {"one stretch", std::string(100, '@')},
      {"mixed", ""},
  };
  for (int i = 0; i < 20000; ++i) texts.back().second += (i % 7 ? "@-" : " ab-- x/b ");
  for (const auto& m : bothScans(cats)) {
    SCOPED_TRACE(scanName(*m));
    for (const auto& [name, t] : texts) {
      for (bool simple : {false, true}) {
        const auto fast = flat(m->Match(t, simple, false));
        const auto ref = flat(ReferenceMatch(cats, t, simple, false));
        ASSERT_EQ(fast, ref) << name << " " << show(fast).substr(0, 300);
        EXPECT_LE(fast.size(), SampleMatcher::kHitsPerValue) << name;
        std::map<std::pair<std::string, std::string>, size_t> perSample;
        for (const auto& f : fast) ++perSample[std::make_pair(f.scope, f.sample)];
        for (const auto& [sample, count] : perSample) EXPECT_LE(count, SampleMatcher::kHitsPerSample) << name;
        ASSERT_EQ(flat(m->Match(t, simple, true)), flat(ReferenceMatch(cats, t, simple, true))) << name;
      }
    }
    // Few occurrences: every one listed, as ever.
    const auto few = flat(m->Match(std::string(10, '@'), false, false));
    EXPECT_EQ(std::count_if(few.begin(), few.end(), [](const Flat& f) { return f.sample == "@"; }), 20);
    const auto many = flat(m->Match(std::string(200000, '@'), false, false));
    EXPECT_EQ(many.size(), 3 * SampleMatcher::kHitsPerSample);  // "@" in A and B, "@@" in A
    EXPECT_EQ(many.back().sample, "@");
    EXPECT_EQ(many.back().scope, "B");
  }
}

// The detector's score counts every occurrence in the text but only the
// listed entries: a value of a million "@" scores like any other and costs
// a bounded list.
TEST(SampleMatcherTest, ScoreOfADenseValueUsesTheBoundedList) {
  const std::string value(1000000, '@');
  InjectionDetector d;
  const std::vector<std::string> matches(SampleMatcher::kHitsPerSample, "@");
  // 16 entries, each 1 + length 1 + 1,000,000 occurrences.
  EXPECT_EQ(d.ScoreByInjections(value, matches), 16 * (1 + 1 + 1000000));
  const std::vector<std::string> few = {"@@", "x"};
  EXPECT_EQ(d.ScoreByInjections("@@@@@ x", few), 2 + (2 + 2) + (1 + 1));
}

// Exceptions are found by the scan itself: anywhere in the text, word rules
// or not, and without hiding a sample that is also an exception.
TEST(SampleMatcherTest, ScanTellsWhetherAnExceptionIsThere) {
  const SampleMap cats = {{"SQL", {"union", "--"}}, {"SIMPLE", {"|"}}};
  const std::vector<std::string> exceptions = {"http://", "--", "", "ion"};
  struct Case {
    const char* text;
    bool excepted;
    std::vector<Flat> hits;
  };
  const std::vector<Case> cases = {
      {"plain words only", false, {}},
      {"see http://example.org", true, {}},
      {"a-b-c", false, {}},
      {"x -- y", true, {{"SQL", "--", 2}}},    // an exception that is also a sample
      {"questionable", true, {}},              // inside a word: no word rules for exceptions
      {"union", true, {{"SQL", "union", 0}}},  // "ion" ends the sample
      {"a | b", false, {}},                    // SIMPLE not asked for
  };
  for (const auto& automaton : {true, false}) {
    const auto m = SampleMatcher::Build(cats, exceptions);
    if (!automaton) {
      ASSERT_TRUE(m->Accelerate());
    }
    for (const auto& c : cases) {
      // Long enough for the database to take the scan, too.
      const std::string padded = std::string(c.text) + std::string(40, ' ');
      for (const std::string& t : {std::string(c.text), padded}) {
        bool excepted = false;
        EXPECT_EQ(flat(m->Match(t, false, false, &excepted)), c.hits) << scanName(*m) << " [" << t << "]";
        EXPECT_EQ(excepted, c.excepted) << scanName(*m) << " [" << t << "]";
      }
    }
  }
}

// A matcher that scans much in large values gets its database from the
// background compiler, once the server has allowed it; small values do not
// count, and without the server's consent nothing is compiled.
TEST(SampleMatcherTest, AcceleratesInTheBackgroundWhenBusy) {
  const SampleMap cats = {{"SQL", {"union select", "drop table"}}};
  const std::string large(SampleMatcher::kCountedBytes * 4, 'x');
  const std::string small(SampleMatcher::kCountedBytes - 1, 'x');
  const auto scanMuch = [](const SampleMatcher& m, const std::string& text) {
    for (uint64_t n = 0; n <= SampleMatcher::kAccelerateAfterBytes; n += text.size()) (void)m.Match(text, false, false);
  };
  const auto settled = [](const SampleMatcher& m, std::chrono::milliseconds limit) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit && !m.Accelerated(); waited += limit / 100) {
      std::this_thread::sleep_for(limit / 100);
    }
    return m.Accelerated();
  };

  const auto withoutConsent = SampleMatcher::Build(cats);
  scanMuch(*withoutConsent, large);
  SampleMatcher::AccelerateWhenBusy(true);
  const auto smallValues = SampleMatcher::Build(cats);
  scanMuch(*smallValues, small);
  const auto busy = SampleMatcher::Build(cats);
  scanMuch(*busy, large);
  EXPECT_TRUE(settled(*busy, std::chrono::seconds(20)));
  // A reload that kept the samples takes the database at once; one that
  // changed them starts over.
  EXPECT_TRUE(SampleMatcher::Build(cats)->Accelerated());
  EXPECT_FALSE(SampleMatcher::Build({{"SQL", {"union select", "drop tables"}}})->Accelerated());
  EXPECT_FALSE(SampleMatcher::Build(cats, {"union"})->Accelerated());
  SampleMatcher::AccelerateWhenBusy(false);
  EXPECT_FALSE(SampleMatcher::Build(cats)->Accelerated());
  EXPECT_FALSE(settled(*withoutConsent, std::chrono::milliseconds(300)));
  EXPECT_FALSE(smallValues->Accelerated());
  const std::string attack = large + " union select 1";
  EXPECT_EQ(flat(busy->Match(attack, false, false)), flat(ReferenceMatch(cats, attack, false, false)));
}

// Values mixing real catalogue samples with letters, escapes and
// separators: the fast path (form derivation and compiled matcher) and the
// plain one must agree on the forms, the match list, the verdict and the
// score.
TEST(SampleMatcherTest, DifferentialOnBuiltInCatalogues) {
  std::vector<std::string> sr, rr;
  const auto snap = MergeSamples({}, sr, {"zz;", ";Custom"}, rr, {"ion", "--"});
  // The same catalogues scanned with the literal database.
  sr.clear(), rr.clear();
  const auto accelerated = MergeSamples({}, sr, {"zz;", ";Custom"}, rr, {"ion", "--"});
  ASSERT_TRUE(accelerated->Matcher->Accelerate());
  std::vector<const std::string*> all;
  for (const auto& [name, list] : snap->ActiveSamples) {
    for (const auto& s : list) all.push_back(&s);
  }
  const std::vector<std::string> pieces = {" ",     "a",       "Ab",     "word",  "%",  "%25", "%3C", "%22", "+",  "\\",
                                           "\\x41", "\\u00e9", "&lt;",   "&#",    "'",  "\"",  ",",   "\t",  "\n", "é",
                                           "ß",     "\xff",    "SELECT", "Union", "--", "/",   ";",   "|",   "(",  ")",
                                           "&amp",  "1",       "=",      "<",     ">",  "`",   "$",   "{",   "}"};
  std::mt19937 rng(42);
  int injections = 0;
  for (int i = 0; i < 400; ++i) {
    std::string v;
    const int parts = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < parts; ++k) {
      if (rng() % 3 == 0) {
        std::string s = *all[rng() % all.size()];
        if (rng() % 2) {
          for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        v += s;
      } else {
        v += pieces[rng() % pieces.size()];
      }
    }
    for (bool simple : {false, true}) {
      auto fast = NewInjectionDetector(v);
      auto ref = NewInjectionDetector(v);
      const bool a = fast.IsInjectionWith(*snap, simple, false);
      const bool b = ref.IsInjectionWith(*snap, simple, true);
      ASSERT_EQ(a, b) << v;
      ASSERT_EQ(fast.Score, ref.Score) << v;
      ASSERT_EQ(fast.Scope, ref.Scope) << v;
      ASSERT_EQ(fast.Sample, ref.Sample) << v;
      ASSERT_EQ(fast.Variants(), ref.Variants()) << v;
      auto withDatabase = NewInjectionDetector(v);
      ASSERT_EQ(withDatabase.IsInjectionWith(*accelerated, simple, false), a) << v;
      ASSERT_EQ(withDatabase.Score, ref.Score) << v;
      ASSERT_EQ(withDatabase.Sample, ref.Sample) << v;
      injections += a;
      for (const auto& form : fast.Variants()) {
        std::string r = form;
        const auto x = fast.MatchedInjectionsWith(*snap, r, simple, false, false);
        const auto y = ref.MatchedInjectionsWith(*snap, r, simple, false, true);
        ASSERT_EQ(x, y) << "form [" << r << "] of [" << v << "]";
        ASSERT_EQ(withDatabase.MatchedInjectionsWith(*accelerated, r, simple, false, false), y) << r;
      }
    }
  }
  // The generator must produce both kinds.
  EXPECT_GT(injections, 100);
  EXPECT_LT(injections, 750);
}

}  // namespace
}  // namespace kova
