/*
 * Checks URL escaping and unescaping, query parsing and encoding, and path cleaning. Tables fix
 * the exact results for edge cases, while round trips and comparisons check that pairs of
 * functions agree: escape with unescape, Encode with ParseQuery, and CleanPath with IsCleanPath.
 * Bad escapes are followed through both levels, as an error from a single unescape and as a
 * dropped pair in a whole query.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kova {
namespace {

TEST(QueryUnescape, DecodesEscapesAndPlus) {
  struct Case {
    std::string in, want;
  };
  // Hex digits count in either case, so %2b and %2B both give a plus, while a bare plus gives a
  // space. Decoding happens once: 100%25 ends as 100% and the new percent sign isn't read again.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"a+b", "a b"},
      {"%41%62c", "Abc"},
      {"%2b%2B", "++"},
      {"100%25", "100%"},
      {"%00", std::string(1, '\0')},
      {"%ff", "\xff"},
      {"%3Cscript%3E", "<script>"},
  };
  for (const auto& c : cases) {
    auto r = QueryUnescape(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(QueryUnescape, NamesTheBadEscape) {
  struct Case {
    std::string in, err;
  };
  // The message quotes at most three bytes, starting at the percent sign: %4g1 is reported as %4g,
  // and a%2 as %2 because the input ends there. Quotes and invalid bytes inside the excerpt are
  // escaped too.
  const std::vector<Case> cases = {
      {"%", R"(invalid URL escape "%")"},
      {"a%2", R"(invalid URL escape "%2")"},
      {"%zz", R"(invalid URL escape "%zz")"},
      {"%4g1", R"(invalid URL escape "%4g")"},
      {"ok%41then%x", R"(invalid URL escape "%x")"},
      {"%\"", R"(invalid URL escape "%\"")"},
      {"%\xff\xfe", R"(invalid URL escape "%\xff\xfe")"},
  };
  for (const auto& c : cases) {
    auto r = QueryUnescape(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.err) << c.in;
  }
}

TEST(PathUnescape, KeepsPlus) {
  // In a path a plus is an ordinary character, so only %20 becomes a space, and %2F decodes to a
  // slash.
  auto r = PathUnescape("a+b%20c%2F");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "a+b c/");
  EXPECT_FALSE(PathUnescape("a%2").ok());
}

TEST(QueryEscape, EscapesAllButUnreserved) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b"), "a+b");
  EXPECT_EQ(QueryEscape("&#39;"), "%26%2339%3B");
  EXPECT_EQ(QueryEscape("+/?=@:$,;"), "%2B%2F%3F%3D%40%3A%24%2C%3B");
  // Escaping works byte by byte, so the two bytes of one UTF-8 character become two escapes with
  // uppercase digits.
  EXPECT_EQ(QueryEscape("\xc3\xa9\x7f"), "%C3%A9%7F");
  EXPECT_EQ(QueryEscape(std::string(1, '\0')), "%00");
}

TEST(PathEscape, SegmentAndWholePath) {
  EXPECT_EQ(PathEscape("a b/c;d,e?f$&+:=@"), "a%20b%2Fc%3Bd%2Ce%3Ff$&+:=@");
  // PathEscape treats its input as one segment and must escape the slash, while EscapePath gets a
  // whole path and leaves slashes, semicolons and commas alone.
  EXPECT_EQ(EscapePath("/a b/c;d,e?f#"), "/a%20b/c;d,e%3Ff%23");
}

TEST(EscapeRoundTrip, AllBytes) {
  std::string all;
  // The counter is an int because a char couldn't reach 256 and the loop wouldn't end.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  auto q = QueryUnescape(QueryEscape(all));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, all);
  auto p = PathUnescape(PathEscape(all));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, all);
}

TEST(ParseQuery, SplitsOnAmpersandAndSemicolon) {
  // The empty piece between && is skipped, c without an equals sign gets an empty value, and =e
  // has an empty name. Only the first equals sign splits a pair, so d==x gives d the value =x.
  auto r = ParseQuery("a=1&b=2;a=3&&c&=e&d==x&e=");
  EXPECT_FALSE(r.error);
  Values want(Values::Map{
      {"", {"e"}},
      {"a", {"1", "3"}},
      {"b", {"2"}},
      {"c", {""}},
      {"d", {"=x"}},
      {"e", {""}},
  });
  EXPECT_EQ(r.values, want);
}

TEST(ParseQuery, DropsBadPairsAndKeepsFirstError) {
  // A bad escape in the name (c%2) or the value drops just that pair, and parsing goes on to q.
  // Three pairs are bad, but the error kept is the one from b, which comes first.
  auto r = ParseQuery("a=1&b=%zz&c%2=3&q=a+b%2B&d=%");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(r.values, Values(Values::Map{{"a", {"1"}}, {"q", {"a b+"}}}));
}

// Queries of many pairs are grouped by sorting; whatever the count, names
// come out in byte order (long shared beginnings, bytes past 0x7F, NUL,
// prefixes of one another) with each name's values in arrival order, and
// the first bad escape still wins.
TEST(ParseQuery, ManyPairsGroupLikeFewPairs) {
  // Each entry holds the name as written in the query, then the name it decodes to.
  const std::vector<std::pair<std::string, std::string>> names = {{"field_name_10", "field_name_10"},
                                                                  {"field_name_1", "field_name_1"},
                                                                  {"", ""},
                                                                  {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
                                                                  {"abc", "abc"},
                                                                  {"abc%00", std::string("abc\0", 4)},
                                                                  {"abcdefgh", "abcdefgh"},
                                                                  {"abcdefghi", "abcdefghi"},
                                                                  {"Z", "Z"},
                                                                  {"%FF", "\xFF"}};
  // The fixed seed makes every run build the same queries, so a failure can be repeated.
  std::mt19937 rng(17);
  for (const size_t count : {size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{700}}) {
    std::string query;
    Values want;
    for (size_t i = 0; i < count; ++i) {
      const auto& [written, decoded] = names[rng() % names.size()];
      const std::string value = "v" + std::to_string(i);
      if (!query.empty()) query += (i % 7 == 0) ? ";" : "&";
      // The bad pair goes in front of the middle pair, for example before the second of three. It
      // isn't added to want, because the parser must report it and leave it out.
      if (i == count / 2) query += "bad=%zz&";
      query += written + "=" + value;
      want.Add(decoded, value);
    }
    const ParsedQuery got = ParseQuery(query);
    ASSERT_TRUE(got.error) << count;
    EXPECT_EQ(got.error->text(), R"(invalid URL escape "%zz")");
    EXPECT_EQ(got.values, want) << count;
  }
}

TEST(ParseQuery, EmptyInput) {
  auto r = ParseQuery("");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.values.empty());
  EXPECT_TRUE(ParseQuery("&&;;").values.empty());
}

TEST(Values, EncodeSortsNamesAndKeepsValueOrder) {
  Values v;
  v.Add("z", "1");
  v.Add("b", "x y");
  v.Add("b", "&");
  v.Add("B", "ü");
  v.Add("", "e");
  // Names are sorted by byte, so the empty name comes first and B comes before b. The two values
  // of b keep the order in which they were added.
  EXPECT_EQ(v.Encode(), "=e&B=%C3%BC&b=x+y&b=%26&z=1");
  EXPECT_EQ(Values().Encode(), "");
  // Set replaces both earlier values of b, leaving one.
  v.Set("b", "only");
  EXPECT_EQ(v.Get("b"), "only");
  v.Del("z");
  EXPECT_FALSE(v.Has("z"));
  EXPECT_EQ(v.Get("missing"), "");
}

TEST(Values, ParseEncodeRoundTrip) {
  Values v;
  // The value contains the characters that separate pairs, names and escapes, so it comes back
  // whole only if Encode escapes them.
  v.Add("name with space", "a+b=c&d;e%f");
  v.Add("k", "");
  v.Add("k", "2");
  auto r = ParseQuery(v.Encode());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.values, v);
}

TEST(CleanPath, ResolvesLikeTheRouter) {
  struct Case {
    std::string in, want;
  };
  // A trailing slash survives, so /a/b/.. gives /a but /a/b/../ gives /a/. Going above the root
  // stays at the root, and names such as ... or a..b are ordinary segments.
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/...", "/..."},
      {"/a..b/.c", "/a..b/.c"},
      {"/index.php", "/index.php"},
      {"///a///", "/a/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // The clean form is a fixed point.
    EXPECT_EQ(CleanPath(c.want), c.want) << c.want;
    EXPECT_EQ(IsCleanPath(c.in), c.in == c.want) << c.in;
    EXPECT_TRUE(IsCleanPath(c.want)) << c.want;
  }
}

// The router asks IsCleanPath first: it must agree with CleanPath on every
// path, here every one of up to seven bytes of "/", "." and a letter.
TEST(CleanPath, IsCleanPathAgreesOnEveryShortPath) {
  const std::string alphabet = "/.a";
  // Starting from the empty path, each round adds one byte to the paths of the previous length.
  // That gives 1 + 3 + 9 and so on up to 2187, or 3280 paths in total.
  std::vector<std::string> paths = {""};
  for (size_t len = 1; len <= 7; ++len) {
    // New paths are collected apart, because growing the vector while looping over it would
    // invalidate the loop's iterators.
    std::vector<std::string> longer;
    for (const auto& p : paths)
      if (p.size() == len - 1)
        for (const char c : alphabet) longer.push_back(p + c);
    paths.insert(paths.end(), longer.begin(), longer.end());
  }
  for (const auto& p : paths) EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p) << p;
}

}  // namespace
}  // namespace kova
