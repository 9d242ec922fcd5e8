#include "screen/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "screen/sample_matcher.h"

namespace kova {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Compares whole strings, case and spaces included, so "ls" is not found in a list that holds only
// "ls ;".
bool holds(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(DefaultSamplesTest, CataloguesAsListedWithEscapesResolved) {
  const auto& d = DefaultSamples();
  const std::map<std::string, size_t> sizes = {{"SIMPLE", 7}, {"WINDOWS", 7}, {"SQL", 47},
                                               {"SRC", 62},   {"HTML", 150},  {"CLI", 296}};
  // The equal count rules out an extra catalogue and at() throws on a missing name, so together
  // they fix the exact set of six.
  ASSERT_EQ(d.size(), sizes.size());
  for (const auto& [name, n] : sizes) EXPECT_EQ(d.at(name).size(), n) << name;
  EXPECT_EQ(d.at("SIMPLE").back(), "|");
  EXPECT_EQ(d.at("SIMPLE")[5], "`");
  EXPECT_EQ(d.at("WINDOWS").back(), "c:\\");
  EXPECT_EQ(d.at("CLI")[1], "\"`");
  EXPECT_EQ(d.at("CLI")[3], "\\-O");
  // The text is three question marks and a slash. The escapes keep the compiler from reading the
  // last three characters as the trigraph for a backslash.
  EXPECT_THAT(d.at("CLI"), Contains("?\?\?/"));
  EXPECT_THAT(d.at("HTML"), Contains("0\\\""));
  EXPECT_THAT(d.at("HTML"), Contains("rel=\"style"));
  EXPECT_THAT(d.at("SRC"), Contains("SYSTEM \""));
  EXPECT_EQ(d.at("HTML").back(), "w4p1t1_eval");
  EXPECT_EQ(d.at("CLI").back(), "explode(");
}

TEST(NormalizeSamplesTest, LowerCasesAndDropsLaterDuplicates) {
  // The first occurrence keeps its place: "hex2char" and "A" fold onto earlier entries and vanish,
  // two empty strings become one, and the accented capital shows that folding goes beyond ASCII.
  EXPECT_EQ(normalizeSamples({"hex2Char", "a", "hex2char", "A", "", "", "ÀB"}),
            (std::vector<std::string>{"hex2char", "a", "", "àb"}));
  const auto cli = normalizeSamples(DefaultSamples().at("CLI"));
  // Four of the 296 listed entries repeat an earlier one once lower-cased.
  EXPECT_EQ(cli.size(), 292u);
  EXPECT_EQ(std::count(cli.begin(), cli.end(), "/bin/bash"), 1);
  EXPECT_THAT(normalizeSamples(DefaultSamples().at("SQL")), Contains("hex2char"));
}

TEST(ExpandSamplesTest, BuiltInCounts) {
  const auto cli = ExpandCLISamples(normalizeSamples(DefaultSamples().at("CLI")));
  const auto html = ExpandHTMLSamples(normalizeSamples(DefaultSamples().at("HTML")));
  EXPECT_EQ(cli.size(), 87836u);
  EXPECT_EQ(html.size(), 4911u);
  // A set as large as the list proves that expansion returns no duplicates.
  EXPECT_EQ(std::set<std::string>(cli.begin(), cli.end()).size(), cli.size());
  EXPECT_EQ(std::set<std::string>(html.begin(), html.end()).size(), html.size());
}

TEST(ExpandSamplesTest, CLIVariantsAndBareForms) {
  const auto ls = ExpandCLISamples({";ls"});
  for (const char* in : {";ls", "; ls", "|ls", "ls;", "ls ;", "&& ls |", "$( ls >>", "{ls}"}) {
    EXPECT_TRUE(holds(ls, in)) << in;
  }
  // A stem with nothing but spaces or a double quote beside it counts as bare and must be dropped,
  // while the same stem next to a shell operator stays.
  for (const char* out : {"ls", "ls ", " ls", " ls ", "\"ls", "\"ls ", " ls\"", "ls\""}) {
    EXPECT_FALSE(holds(ls, out)) << out;
  }
  // Space collapsing makes many of the 1,324 variants coincide.
  EXPECT_EQ(ls.size(), 970u);

  EXPECT_TRUE(holds(ExpandCLISamples({";python"}), "python"));
  // A common word keeps no bare form, whatever its length.
  const auto cat = ExpandCLISamples({";service"});
  EXPECT_FALSE(holds(cat, "service"));
  EXPECT_TRUE(holds(cat, "service;"));
  // Three-space runs collapse: prefix " " stem " " suffix " -".
  EXPECT_TRUE(holds(cat, "& service -"));
  for (const auto& s : cat) EXPECT_EQ(s.find("  "), std::string::npos) << s;
}

// With ";" alone the stem is empty, so each variant is just a prefix joined to a suffix, as "|"
// and ";" give "| ;". The bare forms then shrink to a space, a quote and the empty string.
TEST(ExpandSamplesTest, LoneSemicolonYieldsBarePrefixesAndSuffixes) {
  const auto v = ExpandCLISamples({";"});
  for (const char* in : {";", "|", "&&", "$(", " |", "| ;", "{ >>"}) EXPECT_TRUE(holds(v, in)) << in;
  EXPECT_FALSE(holds(v, " "));
  EXPECT_FALSE(holds(v, "\""));
  EXPECT_FALSE(holds(v, ""));
}

// Samples are handled in list order: "id" goes in as a plain entry, then expanding ";id" takes it
// out again.
TEST(ExpandSamplesTest, BareFormsAreRemovedEvenWhenAnotherSampleAddedThem) {
  EXPECT_FALSE(holds(ExpandCLISamples({"id", ";id"}), "id"));
  // ... but a later sample may add them back.
  EXPECT_TRUE(holds(ExpandCLISamples({";id", "id"}), "id"));
}

TEST(ExpandSamplesTest, HTMLVariantsNeverHoldTheBareStem) {
  // The parenthesis marks the sample for expansion and "alert" is the stem, which the variants
  // surround with parentheses, backticks and spaces.
  const auto v = ExpandHTMLSamples({"alert("});
  // The sample itself is one of its 208 variants (stem + "(").
  EXPECT_EQ(v.size(), 208u);
  for (const char* in : {"alert(", "alert`", "alert )", "(alert", "find( alert ( `", "some (alert) `"}) {
    EXPECT_TRUE(holds(v, in)) << in;
  }
  EXPECT_FALSE(holds(v, "alert"));
}

TEST(ExpandSamplesTest, OtherSamplesPassUnchangedAndDuplicatesCollapse) {
  // Each expander reacts to its own marker only: "x(" means nothing to the CLI one, and ";x"
  // nothing to the HTML one.
  EXPECT_EQ(ExpandCLISamples({"abc", "x("}), (std::vector<std::string>{"abc", "x("}));
  EXPECT_EQ(ExpandHTMLSamples({"abc", ";x"}), (std::vector<std::string>{"abc", ";x"}));
  // "a(" and "(a" share the stem "a", so their variants overlap, and the third entry repeats the
  // first outright.
  const auto two = ExpandHTMLSamples({"a(", "(a", "a("});
  EXPECT_EQ(std::set<std::string>(two.begin(), two.end()).size(), two.size());
}

TEST(MergeSamplesTest, AdditionsRemovalsAndExceptions) {
  // Both removal lists are named variables because the merge appends to them, which is checked at
  // the end.
  std::vector<std::string> simpleRemove{"::"};
  std::vector<std::string> remove{"Union Select", "drop table", ";ls"};
  const auto snap = MergeSamples({"/Admin"}, simpleRemove, {"EvilWord", ";Zap"}, remove, {"SELECT *", "select *", "|"});
  const auto& a = snap->ActiveSamples;
  ASSERT_EQ(a.size(), 6u);
  // Simple-Add reaches SIMPLE only; Add reaches the five others, lower-cased.
  EXPECT_TRUE(holds(a.at("SIMPLE"), "/admin"));
  for (const char* name : {"HTML", "CLI", "SQL", "SRC", "WINDOWS"}) {
    EXPECT_TRUE(holds(a.at(name), "evilword")) << name;
    EXPECT_FALSE(holds(a.at(name), "/admin")) << name;
    EXPECT_FALSE(holds(a.at(name), "drop table")) << name;
    EXPECT_FALSE(holds(a.at(name), "select *")) << name;
  }
  EXPECT_FALSE(holds(a.at("SIMPLE"), "evilword"));
  // Additions starting with ";" are expanded in CLI only.
  EXPECT_TRUE(holds(a.at("CLI"), "zap;"));
  EXPECT_FALSE(holds(a.at("SQL"), "zap;"));
  // A removal with capitals removes nothing; the exact variant must be named.
  EXPECT_TRUE(holds(a.at("SQL"), "union select"));
  // Removals act on the expanded list, so naming ";ls" takes out that one variant and leaves its
  // spaced sibling.
  EXPECT_FALSE(holds(a.at("CLI"), ";ls"));
  EXPECT_TRUE(holds(a.at("CLI"), "; ls"));
  EXPECT_FALSE(holds(a.at("SIMPLE"), "::"));
  // An exception removes the equal sample from every catalogue.
  EXPECT_FALSE(holds(a.at("SIMPLE"), "|"));
  EXPECT_FALSE(holds(a.at("CLI"), "|"));
  EXPECT_EQ(snap->SampleExceptions, (std::vector<std::string>{"select *", "|"}));
  // The removal lists grew by the exceptions.
  EXPECT_EQ(simpleRemove, (std::vector<std::string>{"::", "select *", "|"}));
  // Three removals plus two exceptions; the third exception passed in was a duplicate after
  // lower-casing.
  EXPECT_EQ(remove.size(), 5u);
  EXPECT_EQ(remove.back(), "|");
  ASSERT_NE(snap->Matcher, nullptr);
}

TEST(MergeSamplesTest, BuiltInSnapshotAndPublishing) {
  std::vector<std::string> r1, r2;
  const auto snap = MergeSamples({}, r1, {}, r2, {});
  EXPECT_EQ(snap->ActiveSamples.at("CLI").size(), 87836u);
  EXPECT_EQ(snap->ActiveSamples.at("HTML").size(), 4911u);
  EXPECT_EQ(snap->ActiveSamples.at("SQL").size(), 47u);
  EXPECT_TRUE(snap->SampleExceptions.empty());

  const auto before = CurrentSamples();
  ASSERT_NE(before, nullptr);
  // CLI and HTML together give 87836 + 4911 = 92747, while CLI with the four small catalogues
  // stays below 88000, so the bound fails if the HTML variants are missing from the matcher.
  EXPECT_GT(before->Matcher->PatternCount(), 90000u);
  std::vector<std::string> sr, rr;
  MergeAllSamples({}, sr, {}, rr, {"union"});
  const auto after = CurrentSamples();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->SampleExceptions, std::vector<std::string>{"union"});
  // Readers holding the old snapshot keep a whole, unchanged one.
  EXPECT_TRUE(before->SampleExceptions.empty());
  // Without this the "union" exception would stay in force for later tests in the same process.
  PublishSamples(before);
  EXPECT_EQ(CurrentSamples(), before);
}

TEST(LeftToAnalysersTest, EachJudgeTakesItsOwnSamplesAndTheirExpansions) {
  std::vector<std::string> r1, r2;
  const auto all = MergeSamples({}, r1, {}, r2, {"https://"});
  struct Case {
    AnalyserMask mask;
    const char* catalogue;
    const char* sample;
    bool left;  // still matched by the catalogue
  };
  const AnalyserMask xss = MaskOf(AnalyserId::XSS), shell = MaskOf(AnalyserId::SHELL);
  const AnalyserMask path = MaskOf(AnalyserId::PATH), sql = MaskOf(AnalyserId::SQL);
  const Case cases[] = {
      {xss, "HTML", "onclick", false},
      {xss, "HTML", "onerror=", true},  // written as an attribute it stays
      {xss, "HTML", "alert(", false},
      {xss, "HTML", "alert (", false},  // an expansion goes with its stem
      {xss, "HTML", "(alert`", false},
      {xss, "HTML", "getelementbyid(", false},
      {xss, "HTML", "<script", true},  // markup that runs script stays a sample
      {xss, "HTML", "<img ", false},
      {xss, "HTML", "<iframe", true},
      {xss, "HTML", "javascript:", true},
      {xss, "HTML", ")`", true},  // the shell's, not markup's
      {xss, "SIMPLE", "../", true},
      {shell, "HTML", ")`", false},
      {shell, "SIMPLE", "`", false},
      {shell, "HTML", "onclick", true},
      {shell, "CLI", "`", true},  // the shell catalogue decides alone when on
      {path, "SIMPLE", "../", false},
      {path, "SIMPLE", ".../", false},
      {path, "SIMPLE", "://", true},
      {sql, "HTML", ")#", false},
      {sql, "SQL", "union select", true},
      {MaskOf(AnalyserId::JNDI), "HTML", "onclick", true},
      {kAllAnalysers, "SRC", "<?php", true},
      {MaskOf(AnalyserId::PHP), "SRC", "system(", false},
      {MaskOf(AnalyserId::PHP), "SRC", "php://", true},
      {MaskOf(AnalyserId::PHP), "HTML", "eval(", true},  // script's eval is the XSS analyser's
      {kAllAnalysers, "HTML", "onerror", false},
  };
  for (const Case& c : cases) {
    const SampleSnapshot& left = all->LeftToAnalysers(c.mask);
    EXPECT_EQ(holds(left.ActiveSamples.at(c.catalogue), c.sample), c.left) << c.catalogue << " " << c.sample;
    // The original keeps all; the attribute form of a handler is the
    // analysers' set's own.
    EXPECT_EQ(holds(all->ActiveSamples.at(c.catalogue), c.sample), !std::string_view(c.sample).ends_with("="))
        << c.sample;
    EXPECT_EQ(left.SampleExceptions, all->SampleExceptions);
  }
  // Built once per set of judges; none of them: the snapshot itself.
  EXPECT_EQ(&all->LeftToAnalysers(xss), &all->LeftToAnalysers(xss | MaskOf(AnalyserId::JNDI)));
  EXPECT_NE(&all->LeftToAnalysers(xss), &all->LeftToAnalysers(xss | sql));
  EXPECT_EQ(&all->LeftToAnalysers(MaskOf(AnalyserId::LDAP)), all.get());
  EXPECT_EQ(LeftToAnalysers(all, kNoAnalysers), all);
  const std::shared_ptr<const SampleSnapshot> left = LeftToAnalysers(all, xss);
  EXPECT_TRUE(left->Matcher->Match("use onclick or onerror", false, false).empty());
  EXPECT_FALSE(left->Matcher->Match("<script src=//x>", false, false).empty());
}

}  // namespace
}  // namespace kova
