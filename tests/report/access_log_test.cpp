/*
 * Checks the text, combined and JSON forms of an access log line, against exact strings and by
 * parsing them back. The fixture fills one AccessRecord and fixes the time zone; a test changes
 * some fields, appends a line and reads it with parseCombined or json::Parse. The Append functions
 * add to the string they are given, so a reused string has to be cleared first. The zone belongs
 * to the whole process and is put back after each test.
 */
#include "report/access_log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>

#include "report/redact.h"
#include "util/json.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

// The combined format as log tools read it (Apache's documented layout):
// host ident user [time] "request" status bytes "referer" "agent", with an
// optional quoted id after it.
const RE2& combinedPattern() {
  // Compiled once, on first use. The twelve groups stand in the order of Combined's fields. The
  // three request parts may hold no space, so a space in a target must arrive escaped. In a quoted
  // field a backslash takes the next character with it, so only a bare quote ends the field.
  static const RE2 re(
      R"re(^(\S+) (\S+) (\S+) \[(\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] )re"
      R"re("(\S+) (\S+) (\S+)" (\d{3}) (\d+|-) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"(?: "([^"]*)")?$)re");
  return re;
}

struct Combined {
  std::string host, ident, user, time, method, target, protocol, status, bytes, referer, agent, id;
};

// The whole line must match, so text left over at either end fails. When the optional id is
// absent, c.id comes back empty.
bool parseCombined(const std::string& line, Combined& c) {
  return RE2::FullMatch(line, combinedPattern(), &c.host, &c.ident, &c.user, &c.time, &c.method, &c.target, &c.protocol,
                        &c.status, &c.bytes, &c.referer, &c.agent, &c.id);
}

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone, so the combined time is known.
    old_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    // An unset TZ and an empty one both leave old_ empty; this flag tells TearDown whether to
    // restore the variable or remove it.
    hadTZ_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // This is 2023-11-14 22:13:20.123456 UTC; the combined line shows whole seconds, the JSON line
    // all six decimals.
    rec_.start = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
    rec_.client = "192.0.2.7";
    rec_.direct = "10.0.0.1";
    rec_.method = "GET";
    rec_.host = "example.kv";
    rec_.target = "/search?q=kova&page=2";
    rec_.status = 200;
    rec_.bytes = 5120;
    // Not a whole number of microseconds: the JSON line drops the rest and gives 0.001234, not
    // 0.001235.
    rec_.duration = 1234567ns;
    rec_.upstream = 1000000ns;
    rec_.userAgent = "Mozilla/5.0 (X11; Linux x86_64)";
    rec_.referer = "https://example.kv/";
  }
  // The C library must read TZ again after the change, or later tests in this process could keep
  // UTC.
  void TearDown() override {
    if (hadTZ_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  AccessRecord rec_;
  // Neither password nor token is named here, yet both must be redacted below, so those names do
  // not depend on this setup.
  SecretNames secrets_{{}, "csrf"};
  std::string old_;
  bool hadTZ_ = false;
};

TEST_F(AccessLogTest, TextLineIsTheClassicAcceptedLine) {
  EXPECT_EQ(AccessTextLine("192.0.2.7", "10.0.0.1", "GET", "/x?a=1"), "[192.0.2.7; 10.0.0.1] GET  /x?a=1");
  EXPECT_EQ(AccessTextLine("::1", "::1", "OPTIONS", "/"), "[::1; ::1] OPTIONS /");
  EXPECT_EQ(AccessTextLine("::1", "::1", "GET", "/", "0190-id"), "[::1; ::1] GET  / [X-ID: 0190-id]");
  // A huge URI is cut with its length noted; the line stays about a kilobyte.
  const std::string line = AccessTextLine("1.2.3.4", "1.2.3.4", "GET", "/" + std::string(100000, 'a'));
  EXPECT_LT(line.size(), 1200u);
  EXPECT_NE(line.find("[100001 bytes]"), std::string::npos);
}

TEST_F(AccessLogTest, CombinedLineParsesWithTheStandardPattern) {
  std::string line;
  AppendCombinedLine(line, rec_, secrets_);
  EXPECT_EQ(line,
            "192.0.2.7 - - [14/Nov/2023:22:13:20 +0000] \"GET /search?q=kova&page=2 HTTP/1.1\" 200 5120 "
            "\"https://example.kv/\" \"Mozilla/5.0 (X11; Linux x86_64)\"");
  Combined c;
  ASSERT_TRUE(parseCombined(line, c)) << line;
  EXPECT_EQ(c.status, "200");
  EXPECT_EQ(c.id, "");

  // Empty referer and agent are "-"; an id is one more quoted field.
  rec_.referer = {};
  rec_.userAgent = {};
  rec_.requestID = "01890a5d-ac96-774b-bcce-b302099a8057";
  line.clear();
  AppendCombinedLine(line, rec_, secrets_);
  ASSERT_TRUE(parseCombined(line, c)) << line;
  EXPECT_EQ(c.referer, "-");
  EXPECT_EQ(c.agent, "-");
  EXPECT_EQ(c.id, "01890a5d-ac96-774b-bcce-b302099a8057");
}

// Hostile client text in every field: each line still parses into the same
// fields, holds no control byte, and secrets are redacted.
TEST_F(AccessLogTest, HostileTextNeverBreaksAFieldOrALine) {
  struct Case {
    const char* what;
    std::string_view method, target, agent, referer;
  };
  // The first agent's bare quote would end its field early and supply a false status, and its last
  // backslash would escape the closing quote. The C1 character is valid UTF-8, so a check for
  // broken UTF-8 alone would let it through. Its literal is split so that the digits 31 are not
  // read into the hex escape.
  const Case cases[] = {
      {"quote and backslash in the agent", "GET", "/", "a\" 200 0 \"x\\", ""},
      {"terminal escape and line break", "GET", "/\x1b[2J", "x\r\n1.1.1.1 - - [x]", "\x1b]0;t\x07"},
      {"spaces and quotes in the target", "GET", "/a b\"c", "ua", "r"},
      {"bytes that are not UTF-8", "G\xffT", "/\xc3\x28", "\xff\xfe", "\x80"},
      {"a C1 control character", "GET",
       "/\xc2\x9b"
       "31m",
       "\xc2\x9b", ""},
  };
  for (const Case& c : cases) {
    rec_.method = c.method;
    rec_.target = c.target;
    rec_.userAgent = c.agent;
    rec_.referer = c.referer;
    std::string line;
    AppendCombinedLine(line, rec_, secrets_);
    Combined got;
    EXPECT_TRUE(parseCombined(line, got)) << c.what << ": " << line;
    // The combined line must be printable ASCII throughout, so bytes above 0x7e have to be escaped
    // too.
    for (const char ch : line) {
      const auto u = static_cast<unsigned char>(ch);
      ASSERT_TRUE(u >= 0x20 && u < 0x7f) << c.what << ": " << line;
    }
    std::string j;
    AppendJSONLine(j, rec_, secrets_);
    const auto parsed = json::Parse(j);
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << j;
    EXPECT_EQ(j.find_first_of("\n\r\x1b"), std::string::npos) << c.what;
    EXPECT_EQ(j.find("\xc2\x9b"), std::string::npos) << c.what;
  }
}

TEST_F(AccessLogTest, SecretsOfTheQueryAndTheRefererAreRedactedInEveryFormat) {
  rec_.target = "/login?user=ann&password=hunter22";
  rec_.referer = "https://example.kv/reset?token=abcdef123456";
  std::string combined, js;
  AppendCombinedLine(combined, rec_, secrets_);
  AppendJSONLine(js, rec_, secrets_);
  // The referer stands in quotes, where spaces are allowed, so its note reads the same in both
  // formats. The target's note differs, as its spaces must be escaped in the combined line.
  for (const std::string& line : {combined, js}) {
    EXPECT_EQ(line.find("hunter22"), std::string::npos) << line;
    EXPECT_EQ(line.find("abcdef123456"), std::string::npos) << line;
    EXPECT_NE(line.find("token=[redacted, 12 bytes]"), std::string::npos) << line;
    EXPECT_NE(line.find("user=ann"), std::string::npos) << line;
  }
  EXPECT_NE(js.find("password=[redacted, 8 bytes]"), std::string::npos) << js;
  // The request line of the combined format has no space within its parts.
  EXPECT_NE(combined.find("password=[redacted,\\x208\\x20bytes] HTTP/1.1\""), std::string::npos) << combined;
  // AccessTextLine is given no secret names, so its caller has to redact the target first.
  const std::string text = AccessTextLine("1.2.3.4", "1.2.3.4", "GET", RedactTarget(rec_.target, secrets_));
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
}

TEST_F(AccessLogTest, JSONLineHasEveryFieldWithItsType) {
  rec_.scheme = "https";
  rec_.requestID = "01890a5d-ac96-774b-bcce-b302099a8057";
  rec_.verdict = AccessVerdict::Pass;
  std::string line;
  AppendJSONLine(line, rec_, secrets_);
  // Field order and number format count here too: 1000000 ns must read 0.001000. One piece uses
  // the delimiter j because its text holds a closing bracket followed by a quote, which would end
  // a plain raw string.
  EXPECT_EQ(line, R"({"time":"2023-11-14T22:13:20.123456Z","client":"192.0.2.7","direct":"10.0.0.1","method":"GET",)"
                  R"("host":"example.kv","target":"/search?q=kova&page=2","scheme":"https","protocol":"HTTP/1.1",)"
                  R"("status":200,"bytes":5120,"duration":0.001234,"upstream_time":0.001000,)"
                  R"j("user_agent":"Mozilla/5.0 (X11; Linux x86_64)","referer":"https://example.kv/",)j"
                  R"("request_id":"01890a5d-ac96-774b-bcce-b302099a8057","verdict":"pass"})");

  // No backend (a block page): no upstream time; ids off: null.
  rec_.upstream.reset();
  rec_.requestID = {};
  rec_.status = 403;
  rec_.verdict = AccessVerdict::Block;
  line.clear();
  AppendJSONLine(line, rec_, secrets_);
  // Parsing lets these checks tell a null from an empty string or a zero.
  const auto v = json::Parse(line);
  ASSERT_TRUE(v.ok()) << line;
  EXPECT_TRUE(v->find("upstream_time")->isNull());
  EXPECT_TRUE(v->find("request_id")->isNull());
  EXPECT_EQ(v->find("status")->number(), 403);
  EXPECT_EQ(v->getString("verdict"), "block");
}

TEST_F(AccessLogTest, LongFieldsAreCutWithTheirLengthNoted) {
  // The slash makes the target one byte longer, so the notes 100000 and 100001 tell which field
  // was cut.
  const std::string agent(100000, 'u'), target = "/" + std::string(100000, 't');
  rec_.userAgent = agent;
  rec_.target = target;
  std::string combined, js;
  AppendCombinedLine(combined, rec_, secrets_);
  AppendJSONLine(js, rec_, secrets_);
  for (const std::string& line : {combined, js}) {
    EXPECT_LT(line.size(), 2500u);
    EXPECT_NE(line.find("[100000 bytes]"), std::string::npos) << line;
  }
  EXPECT_NE(js.find("[100001 bytes]"), std::string::npos);
  EXPECT_NE(combined.find("[100001\\x20bytes]"), std::string::npos);
  Combined c;
  EXPECT_TRUE(parseCombined(combined, c)) << combined;
}

TEST_F(AccessLogTest, FormatWordsAndVerdictNames) {
  // Case does not matter but a stray space does: "json " is refused, and so is an empty word.
  const struct {
    std::string_view word;
    std::optional<AccessLogFormat> want;
  } cases[] = {{"text", AccessLogFormat::Text}, {"Combined", AccessLogFormat::Combined},
               {"JSON", AccessLogFormat::JSON}, {"", std::nullopt},
               {"common", std::nullopt},        {"json ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseAccessLogFormat(c.word), c.want) << c.word;
  // Each name written out must parse back to the same format.
  for (auto f : {AccessLogFormat::Text, AccessLogFormat::Combined, AccessLogFormat::JSON})
    EXPECT_EQ(ParseAccessLogFormat(AccessLogFormatName(f)), f);
  EXPECT_EQ(AccessVerdictName(AccessVerdict::Refuse), "refuse");
  EXPECT_EQ(AccessVerdictName(AccessVerdict::Fail), "fail");
}

}  // namespace
}  // namespace kova
