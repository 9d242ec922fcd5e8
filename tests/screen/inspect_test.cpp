/*
 * Feeds single JSON request lines to InspectLine and checks the JSON line that comes back, for
 * verdicts and for malformed requests alike. Fixed answers are compared byte for byte, so key
 * order and spacing are part of what is tested.
 */
#include "screen/inspect.h"

#include <gtest/gtest.h>

#include "screen/samples.h"
#include "util/json.h"

namespace kova {
namespace {

TEST(InspectLineTest, AnswersAndErrors) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"id": 1, "where": "value", "text": "1 union select 2 --"})", nullptr},
      {R"({"id": "b", "where": "value", "text": "hello"})",
       R"({"id":"b","blocked":false,"score":0,"scope":"","sample":""})"},
      {R"({"id": 3, "where": "value", "text": "../"})", R"({"id":3,"blocked":false,"score":0,"scope":"","sample":""})"},
      {R"({"id": 4, "where": "nowhere", "text": "x"})",
       R"j({"id":4,"error":"unknown where \"nowhere\" (known: cookie, form, header, json, multipart, path, query, ua, value, xml)"})j"},
      {R"({"id": 5, "text": "x"})", R"({"id":5,"error":"\"where\" must be a string"})"},
      {R"({"id": 6, "where": "value", "text": 7})", R"({"id":6,"error":"\"text\" must be a string"})"},
      {R"([1])", R"({"id":null,"error":"input is not a JSON object"})"},
      {R"({"id": 8, "where": )", R"({"id":null,"error":"json: unexpected end at offset 19"})"},
  };
  // A null `out` marks the answer whose exact score depends on the built-in samples. It is parsed
  // and checked field by field, so a changed sample list need not break it.
  for (const auto& c : cases) {
    const std::string out = InspectLine(c.in);
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      auto v = json::Parse(out);
      ASSERT_TRUE(v.ok()) << out;
      EXPECT_TRUE(v->find("blocked")->boolean()) << out;
      EXPECT_EQ(v->getString("scope"), "SQL") << out;
      // The id comes back as the number 1, not as the string "1".
      EXPECT_EQ(v->find("id")->Dump(), "1");
      EXPECT_GT(v->find("score")->number(), 0);
    }
  }
}

}  // namespace
}  // namespace kova
