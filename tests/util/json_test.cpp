/*
 * Runs JSON text through Parse and checks what comes back: the value as written out by Dump and
 * DumpSorted, or the exact error with its byte offset. Other tests read and build a Value by hand,
 * probe the nesting limit and time the duplicate check on a large object. Quote is tested from the
 * other side, by feeding its output back to Parse.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace kova::json {
namespace {

TEST(JSON, ParsesAndDumpsInOrderAndSorted) {
  struct Case {
    const char* in;
    const char* dump;    // members in input order, numbers as written
    const char* sorted;  // nullptr: same as dump
  } cases[] = {
      {" {\"b\" : [1, -2.5, 1e3, true, false, null], \"a\": \"x\"} ", R"({"b":[1,-2.5,1e3,true,false,null],"a":"x"})",
       R"({"a":"x","b":[1,-2.5,1e3,true,false,null]})"},
      {"{\"b\": [1, {\"c\": null}], \"a\": \"x\"}", R"({"b":[1,{"c":null}],"a":"x"})",
       R"({"a":"x","b":[1,{"c":null}]})"},
      {"-0.5e+10", "-0.5e+10", nullptr},
      {"\"\\u0001\\u007f\"", "\"\\u0001\\u007f\"", nullptr},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", "\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\\\\/\"", nullptr},
      {"[]", "[]", nullptr},
      {"{}", "{}", nullptr},
      {"0", "0", nullptr},
      {"-0.125", "-0.125", nullptr},
      {R"({"nested":{"deep":[{"k":"v"}]}})", R"({"nested":{"deep":[{"k":"v"}]}})", nullptr},
      {"\"\x7f\"", R"("\u007f")", nullptr},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->Dump(), c.dump) << c.in;
    EXPECT_EQ(v->DumpSorted(), c.sorted ? c.sorted : c.dump) << c.in;
    // The dump may be spelled differently from the input, but parsing it has to give an equal
    // value.
    auto again = Parse(v->Dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

TEST(JSON, RejectsMalformedInput) {
  struct Case {
    std::string in;
    // The offset is where the parser gave up, not always where the mistake began. The repeated "a"
    // stands at 7 but is reported at 12, the closing brace; "01" is a complete 0 with trailing
    // data at 1; and of 100 open brackets the 65th, at offset 64, is refused.
    const char* err;
  } cases[] = {
      {"", "json: unexpected end at offset 0"},
      {"{} x", "json: trailing data at offset 3"},
      {"{\"a\":1,}", "json: expected string key at offset 7"},
      {"[1,]", "json: unexpected character at offset 3"},
      {"{\"a\":1,\"a\":2}", "json: duplicate key at offset 12"},
      {"01", "json: trailing data at offset 1"},
      {"1.", "json: invalid number at offset 2"},
      {"-", "json: invalid number at offset 1"},
      {"1e999", "json: number out of range at offset 0"},
      {"\"abc", "json: unterminated string at offset 4"},
      {"\"a\tb\"", "json: control character in string at offset 2"},
      {"\"\\x\"", "json: invalid escape at offset 2"},
      {"\"\\ud800\"", "json: invalid surrogate pair at offset 7"},
      {"\"\\udc00\"", "json: invalid surrogate pair at offset 7"},
      {"\"\\u12\"", "json: invalid \\u escape at offset 3"},
      {"\"\xff\"", "json: invalid UTF-8 at offset 1"},
      {"\"\xc0\xaf\"", "json: invalid UTF-8 at offset 1"},
      {"\"\xed\xa0\x80\"", "json: invalid UTF-8 at offset 1"},
      {"tru", "json: invalid literal at offset 0"},
      {"nul", "json: invalid literal at offset 0"},
      {std::string(100, '['), "json: nesting too deep at offset 64"},
      {"{\"a\" 1}", "json: expected ':' at offset 5"},
      {"[1 2]", "json: expected ',' or ']' at offset 3"},
      {std::string("\"a\0b\"", 5), "json: control character in string at offset 2"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text(), c.err) << c.in;
  }
  for (const char* in : {"{\"a\":1 \"b\":2}", "[1] [2]", "{1:2}", "'a'", "+1", ".5", "1e", "\"\\udc00x\"", "{\"a\":}",
                         "[", "\"\\u00zz\""})
    EXPECT_FALSE(Parse(in)) << in;
}

TEST(JSON, AccessorsOfTheWrongTypeAreEmpty) {
  auto v = *Parse(R"({"s":"x","n":3,"a":[1]})");
  EXPECT_EQ(v.getString("s"), "x");
  EXPECT_EQ(v.getString("n"), "");
  EXPECT_EQ(v.getString("missing"), "");
  EXPECT_EQ(v.find("n")->number(), 3);
  EXPECT_TRUE(v.find("s")->array().empty());
  // Looking up a member in an array gives a null pointer, the same as for a missing key.
  EXPECT_EQ(v.find("a")->find("x"), nullptr);
  Value built;
  // A default-constructed Value becomes an object at its first use with a key, and a new member
  // becomes an array at its first push_back.
  built["z"] = 1;
  built["a"].push_back("q");
  built["z"] = 2.5;  // replaces, keeps its place
  EXPECT_EQ(built.Dump(), R"({"z":2.5,"a":["q"]})");
  EXPECT_EQ(built.DumpSorted(), R"({"a":["q"],"z":2.5})");
}

TEST(JSON, DepthLimitIsExact) {
  // Both texts close every bracket they open, so depth alone decides between them.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok));
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deep));
}

TEST(JSON, ManyMembersAreCheckedForDuplicatesQuickly) {
  // A quadratic duplicate check would take minutes here.
  std::string doc = "{";
  // The closing brace is left off so that the text can be ended in two ways: as it is, or after a
  // second k7, far from the first, which a comparison of neighbours would miss.
  for (int i = 0; i < 200000; ++i) doc += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  auto v = Parse(doc + "}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->object().size(), 200000u);
  EXPECT_FALSE(Parse(doc + ",\"k7\":1}"));
}

TEST(JSON, QuotedStringsAreAlwaysValidJSON) {
  const struct {
    // Two inputs below are split into two literals because a hex escape takes in every hex digit
    // that follows: "\xa8b" would be read as a single escape.
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\x01\x1f\x7f", R"("\n\r\t\u0001\u001f\u007f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // kept
      {"\xff\xfe", R"("\ufffd\ufffd")"},                                                               // not UTF-8
      {"\xc3", R"("\ufffd")"},                                                                         // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                                                               // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                                                     // surrogate
      {"a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},  // line separator
      {"\xc2\x9b"
       "31m",
       R"("\u009b31m")"},  // C1 control (CSI)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out);
    EXPECT_TRUE(Parse(Quote(c.in))) << c.out;
  }
}

}  // namespace
}  // namespace kova::json
