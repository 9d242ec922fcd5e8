#include <gtest/gtest.h>

#include "autocert/json.h"

namespace kova::autocert::json {
namespace {

TEST(JSON, ParsesAndDumpsCanonically) {
  struct Case {
    const char* in;
    const char* dump;
  } cases[] = {
      {" {\"b\" : [1, -2.5, 1e3, true, false, null], \"a\": \"x\"} ", R"({"a":"x","b":[1,-2.5,1000,true,false,null]})"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", "\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\\\\/\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"0", "0"},
      {"-0.125", "-0.125"},
      {R"({"nested":{"deep":[{"k":"v"}]}})", R"({"nested":{"deep":[{"k":"v"}]}})"},
      {"\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->Dump(), c.dump) << c.in;
    auto again = Parse(v->Dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

TEST(JSON, RejectsMalformedInput) {
  struct Case {
    std::string in;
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
}

TEST(JSON, AccessorsOfTheWrongTypeAreEmpty) {
  auto v = *Parse(R"({"s":"x","n":3,"a":[1]})");
  EXPECT_EQ(v.getString("s"), "x");
  EXPECT_EQ(v.getString("n"), "");
  EXPECT_EQ(v.getString("missing"), "");
  EXPECT_EQ(v.find("n")->number(), 3);
  EXPECT_TRUE(v.find("s")->array().empty());
  EXPECT_EQ(v.find("a")->find("x"), nullptr);
  Value built;
  built["z"] = 1;
  built["a"].push_back("q");
  EXPECT_EQ(built.Dump(), R"({"a":["q"],"z":1})");
}

}  // namespace
}  // namespace kova::autocert::json
