/*
 * Checks ReadJSON as a stream of events: a Recorder handler turns the callbacks into one string,
 * which is compared with the expected walk. Result and log are judged together, because the
 * handler may already have seen events when an error or a stop ends the walk. Separate tests cover
 * accepted texts, syntax errors, the nesting limit passed as second argument, and a handler that
 * stops early.
 */
#include "screen/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

// Writes the events as one line, so a case states the whole walk.
class Recorder : public JsonHandler {
 public:
  std::string log;
  int stopAfterStrings = -1;

  bool BeginObject() override { return add("{"); }
  bool EndObject() override { return add("}"); }
  bool BeginArray() override { return add("["); }
  bool EndArray() override { return add("]"); }
  bool Name(std::string_view n) override { return add("N(" + std::string(n) + ")"); }
  bool String(std::string_view v) override {
    add("S(" + std::string(v) + ")");
    // The string is logged before the countdown, so with 1 the first string still appears and then
    // 0 returns false. The default -1 counts away from zero and keeps the walk going.
    return --stopAfterStrings != 0;
  }
  bool Scalar(std::string_view l) override { return add("V(" + std::string(l) + ")"); }

 private:
  bool add(const std::string& e) {
    log += e;
    return true;
  }
};

TEST(JsonReaderTest, WalksEveryPartInDocumentOrderWithStringsDecoded) {
  struct Case {
    // Held as std::string because a NUL byte can occur in the data; the last expected log is built
    // with its length, 8, or it would end after "[S(a".
    std::string text;
    std::string events;
  };
  const Case cases[] = {
      {R"({"a":[1,"x",{"b":null}],"c":true})", "{N(a)[V(1)S(x){N(b)V(null)}]N(c)V(true)}"},
      {" \t\r\n\"top\" \n", "S(top)"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[-0.5e+3,0,1E9,-12]", "[V(-0.5e+3)V(0)V(1E9)V(-12)]"},
      // Escapes are resolved before the handler sees the text.
      {R"(["\u003cscript\u003e","a\"b\\c\/d","\n\t","\ud83d\ude00","é"])",
       "[S(<script>)S(a\"b\\c/d)S(\n\t)S(\xF0\x9F\x98\x80)S(\xC3\xA9)]"},
      {R"({"":""})", "{N()S()}"},
      // Duplicate names are all handed over: whichever a backend keeps was seen.
      {R"({"a":"1","a":"2"})", "{N(a)S(1)N(a)S(2)}"},
      {std::string("[\"a\\u0000b\"]"), std::string("[S(a\0b)]", 8)},
  };
  for (const Case& c : cases) {
    Recorder h;
    JsonReadResult res = ReadJSON(c.text, 8, h);
    // The message operand is evaluated only when the expectation fails, so the empty error is not
    // dereferenced on success.
    EXPECT_FALSE(res.error) << c.text << ": " << res.error->Text();
    EXPECT_EQ(res.walk, JsonWalk::Done) << c.text;
    EXPECT_EQ(h.log, c.events) << c.text;
  }
}

TEST(JsonReaderTest, RefusesWhatRfc8259DoesNotAllow) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[1e]",
      "[NaN]",
      "[Infinity]",
      "[True]",
      "[nul]",
      "\"abc",
      "\"tab\there\"",  // raw control character
      "\"\\x41\"",      // not a JSON escape
      "\"\\'\"",
      "\"\\ud800\"",         // lone high surrogate
      "\"\\udc00\"",         // lone low surrogate
      "\"\\ud800\\u0041\"",  // high surrogate with a non-surrogate
      "\"\\u12\"",
      "\"\xC0\xAF\"",      // overlong UTF-8
      "\"\xED\xA0\x80\"",  // UTF-8 encoded surrogate
      "\"\xFF\"",
      "\xEF\xBB\xBF{}",  // byte order mark
      "{} {}",
      "[1] x",
      std::string("[1]\0", 4),
      "/* c */ {}",
  };
  for (const std::string& text : cases) {
    Recorder h;
    JsonReadResult res = ReadJSON(text, 8, h);
    // Must be an ASSERT: the next line dereferences the error.
    ASSERT_TRUE(res.error) << "accepted: " << text;
    EXPECT_EQ(res.error->kind, JsonError::Kind::Syntax) << text;
  }
}

TEST(JsonReaderTest, NestingPastTheLimitIsADepthError) {
  Recorder h;
  // Three arrays, the object and the inner array make 5 levels, exactly the limit. The first text
  // below adds one array for 6; the second never closes its brackets, so Depth must be reported
  // before the end of input is.
  EXPECT_FALSE(ReadJSON("[[[{\"a\":[1]}]]]", 5, h).error);
  for (const std::string& text : {std::string("[[[{\"a\":[[1]]}]]]"), std::string(100000, '[')}) {
    Recorder deep;
    JsonReadResult res = ReadJSON(text, 5, deep);
    ASSERT_TRUE(res.error) << text.substr(0, 20);
    EXPECT_EQ(res.error->kind, JsonError::Kind::Depth);
  }
}

TEST(JsonReaderTest, AHandlerThatStopsEndsTheWalkWithoutAnError) {
  Recorder h;
  h.stopAfterStrings = 1;
  // The text after "b" is malformed, so an empty error also shows that the reader did not go on
  // after the handler returned false.
  JsonReadResult res = ReadJSON(R"(["a","b" garbage)", 8, h);
  EXPECT_FALSE(res.error);
  EXPECT_EQ(res.walk, JsonWalk::Stopped);
  EXPECT_EQ(h.log, "[S(a)");
}

}  // namespace
}  // namespace kova
