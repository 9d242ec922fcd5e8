/*
 * Checks the JSON tree through ParseJSON and WriteJSON, the quoting of raw bytes, and InspectLine,
 * which takes one JSON request and answers with one JSON line. The InspectLine test reuses the
 * parser to look into an answer whose exact score is not pinned, so a parser fault can show up
 * there too.
 */
#include "screen/json_value.h"

#include <gtest/gtest.h>

#include "screen/inspect.h"
#include "screen/samples.h"

namespace kova {
namespace {

TEST(JsonValueTest, RoundTripsValidDocuments) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"-0.5e+10", "-0.5e+10"},
      {"\"a\\u00e9\\ud83d\\ude00\\/\\n\"", "\"a\xC3\xA9\xF0\x9F\x98\x80/\\n\""},
      {"{\"b\": [1, {\"c\": null}], \"a\": \"x\"}", "{\"b\":[1,{\"c\":null}],\"a\":\"x\"}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"\"\\u0001\\u007f\"", "\"\\u0001\\u007f\""},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
    EXPECT_EQ(WriteJSON(*v), c.out) << c.in;
  }
}

TEST(JsonValueTest, RejectsWhatIsNotStrictJSON) {
  // The brackets balance, so one level too many is the sole reason to refuse this text; the same
  // shape at exactly kMaxJsonDepth must parse.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  // A repeated member name is refused here, although ReadJSON itself hands both over.
  const std::string rejected[] = {
      "",           "{",          "{\"a\":1,}",   "[1,]",          "01",           "1.",     "-",
      "+1",         ".5",         "1e",           "tru",           "nul",          "'a'",    "\"a",
      "\"\\x41\"",  "\"\\ud800\"", "\"\\udc00x\"", "\"a\tb\"",       "\"\xff\"",     "\"\xc3\"", "{\"a\":1 \"b\":2}",
      "{\"a\":1,\"a\":2}", "[1] [2]", "{1:2}",      deep,
  };
  for (const auto& in : rejected) EXPECT_FALSE(ParseJSON(in).ok()) << in;
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJSON(ok).ok());
}

TEST(JsonValueTest, QuoteReplacesInvalidUTF8) {
  // The byte 0xFF becomes U+FFFD (EF BF BD), while the quote and the backslash each gain a
  // backslash.
  EXPECT_EQ(QuoteJSON("a\xff\"\\"), "\"a\xEF\xBF\xBD\\\"\\\\\"");
}

TEST(InspectLineTest, AnswersAndErrors) {
  struct Case {
    const char* in;
    // A null pointer means the answer is a hit and is checked field by field.
    const char* out;
  };
  // The id is echoed with its own type, 1 or "b", and is null when the input is no object or does
  // not parse. Offset 19 in the last case is the length of the truncated input. The "nowhere"
  // answer needs the j delimiter because its text contains )" itself.
  const Case cases[] = {
      {R"({"id": 1, "where": "value", "text": "1 union select 2 --"})", nullptr},
      {R"({"id": "b", "where": "value", "text": "hello"})",
       R"({"id":"b","blocked":false,"score":0,"scope":"","sample":""})"},
      {R"({"id": 3, "where": "value", "text": "../"})",
       R"({"id":3,"blocked":false,"score":0,"scope":"","sample":""})"},
      {R"({"id": 4, "where": "nowhere", "text": "x"})",
       R"j({"id":4,"error":"unknown where \"nowhere\" (known: cookie, form, header, json, multipart, path, query, ua, value, xml)"})j"},
      {R"({"id": 5, "text": "x"})", R"({"id":5,"error":"\"where\" must be a string"})"},
      {R"({"id": 6, "where": "value", "text": 7})", R"({"id":6,"error":"\"text\" must be a string"})"},
      {R"([1])", R"({"id":null,"error":"input is not a JSON object"})"},
      {R"({"id": 8, "where": )", R"({"id":null,"error":"json: unexpected end of input at offset 19"})"},
  };
  for (const auto& c : cases) {
    const std::string out = InspectLine(c.in);
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      auto v = ParseJSON(out);
      ASSERT_TRUE(v.ok()) << out;
      EXPECT_TRUE(v->Find("blocked")->boolean) << out;
      EXPECT_EQ(v->Find("scope")->text, "SQL") << out;
      EXPECT_EQ(WriteJSON(*v->Find("id")), "1");
      EXPECT_NE(v->Find("score")->text, "0");
    }
  }
}

}  // namespace
}  // namespace kova
