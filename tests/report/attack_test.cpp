/*
 * Checks how a blocked, rewritten or merely detected request becomes an Attack record, and how
 * that record is written as a log line, as JSON and as a row in a summary. Some tests fill an
 * Attack by hand to fix the exact text; others call Report, which builds the record from a
 * Request, writes to log files in the working directory and adds to the shared statistics. Because
 * those statistics and the reported block status outlive a test, tests that call Report drain the
 * counts with TakeReport, and the one that sets the status ends with it at 200.
 */
#include "report/attack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "report/statistics.h"
#include "util/colors.h"

namespace kova {
namespace {

// remote is the peer as host:port, and client is the forwarded address. An empty client means that
// none was given, so the peer is shown alone.
Request requestFrom(std::string remote, std::string client = {}) {
  Request r;
  r.Method = "GET";
  r.RequestURI = "/x";
  r.RemoteAddr = std::move(remote);
  r.ClientIP = std::move(client);
  return r;
}

class AttackTest : public ::testing::Test {
 protected:
  // Exact comparisons need lines without colour codes. One test turns colour on and leaves it on,
  // so it is switched off before each test.
  void SetUp() override { color::SetEnabledForTesting(false); }
};

TEST_F(AttackTest, UserShowsForwardedAddressBeforePeer) {
  // The port is dropped, and so are the brackets round an IPv6 address. The peer follows in
  // brackets only when it differs from the client.
  EXPECT_EQ(NewUser(requestFrom("10.0.0.1:5555")).String(), "10.0.0.1");
  EXPECT_EQ(NewUser(requestFrom("10.0.0.1:5555", "192.0.2.7")).String(), "192.0.2.7 (10.0.0.1)");
  EXPECT_EQ(NewUser(requestFrom("[::1]:80")).String(), "::1");
}

TEST_F(AttackTest, StringShapes) {
  // One record gains parts step by step to show which wins. A message fills the brackets of the
  // plain shape, a sanitizer record replaces that shape, and a verdict replaces both, although
  // Message and Sanitizer are still set by then.
  Attack a;
  a.Vector = "URL";
  a.user = User{"1.2.3.4", "1.2.3.4"};
  EXPECT_EQ(a.String(), "1.2.3.4  ()");

  a.Message = "note";
  EXPECT_EQ(a.String(), "1.2.3.4  (note)");

  a.Sanitizer = SanitizeRecord{{"q"}, {{"q", "abc"}}};
  EXPECT_EQ(a.String(), "1.2.3.4 -- SANITIZE on URL --  Sanitized=[q], All=map[q:abc]");

  a.Detector = Verdict{"q_ union select", 25, "SQL", "union select"};
  EXPECT_EQ(a.String(), "1.2.3.4 -- ATTACK on URL by SQL=[union select] +25p -- q_ union select");
}

TEST_F(AttackTest, ClientTextIsEscapedInEveryPiece) {
  Attack a;
  a.Vector = "FORM";
  // Written raw, this address would start a second line with a timestamp of its own and pass for a
  // real log entry.
  a.user = User{"1.2.3.4\n2026/01/01 00:00:00 forged", "10.0.0.1"};
  a.Detector = Verdict{"x\r\n\x1b[2Jy", 9, "HTML", "<scr\x1b]0;t\x07"};
  EXPECT_EQ(a.String(),
            "1.2.3.4\\n2026/01/01 00:00:00 forged (10.0.0.1) -- ATTACK on FORM by HTML=[<scr\\x1b]0;t\\x07] +9p -- "
            "x\\r\\n\\x1b[2Jy");
  // A verdict takes precedence over the other parts, so it must go before the sanitizer's text is
  // shown, and likewise the sanitizer before the message.
  a.Detector.reset();
  a.Sanitizer = SanitizeRecord{{"n\nx"}, {{"n\nx", "v\x1b"}}};
  EXPECT_EQ(a.String().find_first_of("\n\r\x1b"), std::string::npos) << a.String();
  a.Sanitizer.reset();
  a.Message = "m\n";
  EXPECT_EQ(a.String().find('\n'), std::string::npos);
}

TEST_F(AttackTest, AttackLineIsRedWhenColourIsOn) {
  color::SetEnabledForTesting(true);
  Attack a;
  a.Vector = "UA";
  a.user = User{"1.2.3.4", "1.2.3.4"};
  a.Detector = Verdict{"v", 1, "S", "s"};
  const std::string s = a.String();
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix. The line must also end with the four-byte reset code, or what follows on a terminal
  // would stay red.
  EXPECT_EQ(s.rfind("\x1b[31m1.2.3.4 ", 0), 0u) << s;
  EXPECT_EQ(s.substr(s.size() - 4), "\x1b[0m");
}

TEST_F(AttackTest, EmptySummaryHasAllSections) {
  // Headings and rules are printed even for an empty list, so the layout of the summary does not
  // depend on its content.
  const std::string rule(80, '=');
  const std::string want = "\t# Attack vectors\n\t" + rule + "\n\t\n\t# Scopes\n\t" + rule + "\n\t\n\t# Samples\n\t" +
                           rule + "\n\t\n\t# IPs\n\t" + rule + "\n\t\n\t# Payloads\n\t" + rule + "\n\t\n\t";
  EXPECT_EQ(AttackList().String(), want);
}

TEST_F(AttackTest, SummaryCountsOnlyWhatEachAttackHas) {
  AttackList list;
  auto withDetector = std::make_shared<Attack>();
  withDetector->Vector = "URL";
  withDetector->user = User{"1.2.3.4", "1.2.3.4"};
  withDetector->Detector = Verdict{"payload", 10, "SQL", "union select"};
  // With no verdict, this attack has no scope, sample or payload. It adds to the vector and
  // address counts alone, which is why URL reaches 2 while SQL stays at 1.
  auto plain = std::make_shared<Attack>();
  plain->Vector = "URL";
  plain->user = User{"5.6.7.8", "5.6.7.8"};
  list.Add(withDetector);
  list.Add(plain);

  EXPECT_EQ(list.Vectors(), (std::map<std::string, int>{{"URL", 2}}));
  EXPECT_EQ(list.Scopes(), (std::map<std::string, int>{{"SQL", 1}}));
  EXPECT_EQ(list.Samples(), (std::map<std::string, int>{{"union select", 1}}));
  EXPECT_EQ(list.Payloads(), (std::map<std::string, int>{{"payload", 1}}));
  EXPECT_EQ(list.IPs(), (std::map<std::string, int>{{"1.2.3.4", 1}, {"5.6.7.8", 1}}));
  EXPECT_NE(list.String().find("\t    2: URL\n"), std::string::npos);
  EXPECT_NE(list.String().find("\t    1: union select\n"), std::string::npos);
}

uintmax_t sizeOf(const char* name) {
  // The error code form does not throw. A log that does not exist yet counts as 0 bytes, so the
  // first write still shows as growth.
  std::error_code ec;
  const auto n = std::filesystem::file_size(name, ec);
  return ec ? 0 : n;
}

TEST_F(AttackTest, ReportRoutesLinesByKindAndAlwaysCounts) {
  // Earlier tests may have left counts in the shared statistics; taking the report first makes the
  // total of 3 below exact.
  DefaultStats().TakeReport();
  const Request r = requestFrom("10.1.1.1:1000");
  Verdict v{"x", 1, "SQL", "s"};
  SanitizeRecord s{{"a"}, {{"a", "b"}}};

  // The logs may already hold lines from earlier tests or runs, so sizes are compared before and
  // after instead of with fixed numbers.
  const auto attacks0 = sizeOf("attacks.log"), suspects0 = sizeOf("suspicious.log");
  Report("FORM", r, &v, nullptr);
  const auto attacks1 = sizeOf("attacks.log"), suspects1 = sizeOf("suspicious.log");
  EXPECT_GT(attacks1, attacks0);
  EXPECT_EQ(suspects1, suspects0);

  // Without a verdict nothing may reach attacks.log, whether a sanitizer record is given or, as
  // for CSRF, neither.
  Report("URL", r, nullptr, &s);
  Report("CSRF", r, nullptr, nullptr);
  EXPECT_EQ(sizeOf("attacks.log"), attacks1);
  EXPECT_GT(sizeOf("suspicious.log"), suspects1);

  EXPECT_EQ(DefaultStats().AttackCount(), 3u);
  DefaultStats().TakeReport();
}

// A record keeps client texts cut, with their full length noted, and the
// sanitizer's fields while they fit: a blocked request of megabytes costs a
// record and lines of a few kilobytes.
TEST_F(AttackTest, ReportKeepsTextsCutToABound) {
  DefaultStats().TakeReport();
  // Address, URI and value are all far over the bound, so a field left uncut would show in the
  // size of the whole line or the JSON.
  Request r = requestFrom("10.1.1.2:1000", std::string(100000, '9'));
  r.RequestURI = "/" + std::string(200000, 'u');
  // 15000 letters and the 8 bytes of the tag make the 15008 that the note must report, the length
  // before the cut.
  Verdict v{std::string(15000, 'v') + "<script>", 30, "HTML", "<script"};
  // A User-Agent: a cookie's value would be logged redacted, not cut.
  const AttackPtr a = Report("UA", r, &v, nullptr);
  ASSERT_TRUE(a->Detector);
  // The 32 bytes on top leave room for the length note, which is added after the kept text.
  EXPECT_LE(a->Detector->Value.size(), kRecordTextBytes + 32);
  EXPECT_NE(a->Detector->Value.find("[15008 bytes]"), std::string::npos);
  EXPECT_EQ(a->Detector->Value.substr(0, 10), std::string(10, 'v'));
  EXPECT_EQ(a->Detector->Sample, "<script");
  EXPECT_LE(a->RequestURI.size(), kRecordTextBytes + 32);
  EXPECT_LE(a->user.IP.size(), kRecordTextBytes + 32);
  EXPECT_LE(a->String().size(), 3 * kRecordTextBytes);
  EXPECT_LE(a->JSON().size(), 4 * kRecordTextBytes);

  SanitizeRecord many;
  // A thousand fields of 5000 bytes come to about 5 MB, far more than one record may keep.
  for (int i = 0; i < 1000; ++i) {
    many.Changed.push_back("f" + std::to_string(i));
    many.Values["f" + std::to_string(i)] = std::string(5000, 'x');
  }
  const AttackPtr s = Report("FORM", r, nullptr, &many);
  ASSERT_TRUE(s->Sanitizer);
  EXPECT_LT(s->Sanitizer->Values.size(), 20u);
  // The key "..." stands for the fields that were left out, so a reader can tell a shortened
  // record from a complete one.
  EXPECT_EQ(s->Sanitizer->Values.count("..."), 1u);
  EXPECT_LE(s->String().size(), 4 * kRecordTextBytes);
  EXPECT_NE(s->String().find("more]"), std::string::npos);
  DefaultStats().TakeReport();
}

// The summary counts texts as they come, at most kDistinctTexts of them per
// column, and escapes them like every log line.
TEST_F(AttackTest, SummaryIsBoundedAndEscaped) {
  AttackList list;
  // Each payload differs, so the first kDistinctTexts get rows of their own and the next 50 share
  // the kOtherTexts row.
  for (size_t i = 0; i < AttackList::kDistinctTexts + 50; ++i) {
    auto a = std::make_shared<Attack>();
    a->Vector = "URL";
    a->user = User{"1.2.3.4", "1.2.3.4"};
    a->Detector = Verdict{"payload " + std::to_string(i), 5, "SQL", "union select"};
    list.Add(a);
  }
  auto esc = std::make_shared<Attack>();
  esc->Vector = "URL";
  esc->user = User{"1.2.3.4", "1.2.3.4"};
  esc->Detector = Verdict{"\x1b[31mred\nline", 5, "SQL", "union select"};
  // The table is full by now, so this payload joins the shared row: 50 + 1 = 51. The column then
  // has kDistinctTexts + 1 rows, while the vector count still includes every attack.
  list.Add(esc);
  EXPECT_EQ(list.size(), AttackList::kDistinctTexts + 51);
  EXPECT_EQ(list.Payloads().size(), AttackList::kDistinctTexts + 1);
  EXPECT_EQ(list.Payloads().at(std::string(AttackList::kOtherTexts)), 51);
  EXPECT_EQ(list.Vectors().at("URL"), static_cast<int>(AttackList::kDistinctTexts + 51));
  const std::string text = list.String();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("red\nline"), std::string::npos);
  // Calls the table printer directly with a text that has its own row, to show the escaping
  // itself.
  EXPECT_EQ(mapToString({{"\x1b[2Jx", 1}}), "    1: \\x1b[2Jx\n\n");
}

// A client over its allowance has its lines counted, not written; one line
// says so, and one more gives the count once it is back under it.
TEST_F(AttackTest, AllowanceBoundsWhatOneClientWritesASecond) {
  ReportAllowance allowance;
  // The time is passed in, so the test moves from one second to the next without waiting.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  size_t written = 0;
  // All calls share one instant, so no allowance comes back between them. The loop offers 100 *
  // 4096 = 409600 bytes; if kBytesPerSecond grew well past that, it would need more turns to run
  // out.
  for (int i = 0; i < 100; ++i) written += allowance.Take("10.0.0.9", 4096, t0) ? 1 : 0;
  EXPECT_EQ(written, ReportAllowance::kBytesPerSecond / 4096);
  EXPECT_TRUE(allowance.Take("10.0.0.8", 4096, t0));                            // another client has its own
  EXPECT_TRUE(allowance.Take("10.0.0.9", 4096, t0 + std::chrono::seconds(1)));  // the next second
  allowance.Sweep(t0 + std::chrono::seconds(3));
}

TEST_F(AttackTest, AttackLineNamesTheXIDOnlyWhenAsked) {
  Attack a;
  a.Vector = "URL";
  a.user = User{"1.2.3.4", "1.2.3.4"};
  // Setting the number alone does not change the line; ShowXID decides whether it is printed.
  a.XID = 123456789;
  a.Detector = Verdict{"q_ union select", 25, "SQL", "union select"};
  EXPECT_EQ(a.String(), "1.2.3.4 -- ATTACK on URL by SQL=[union select] +25p -- q_ union select");
  a.ShowXID = true;
  EXPECT_EQ(a.String(), "1.2.3.4 -- ATTACK on URL by SQL=[union select] +25p [X-ID: 123456789] -- q_ union select");
}

TEST_F(AttackTest, JSONRecordCarriesEveryFieldAndEscapesClientText) {
  Attack a;
  a.Vector = "URL";
  a.Method = "GET";
  a.Host = "example.kv";
  a.RequestURI = "/?q=\"x\\y\n";
  a.user = User{"192.0.2.7", "10.0.0.1"};
  a.XID = 42;
  a.At = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  a.Detector = Verdict{"bad \x01\xff value", 25, "SQL", "union select"};
  a.Detector->Field = "q";
  a.Status = 403;
  a.UserAgent = "curl/8.0\x1b[2J";
  a.Scheme = "https";
  // The comparison fixes the order of the fields as well as their values. An empty request id is
  // written as null, not as an empty string.
  EXPECT_EQ(a.JSON(),
            R"({"time":"2023-11-14T22:13:20.123456Z","kind":"attack","client":"192.0.2.7","direct":"10.0.0.1",)"
            R"("method":"GET","host":"example.kv","uri":"/?q=\"x\\y\n","check":"URL","catalogue":"SQL",)"
            R"("sample":"union select","score":25,"value":"bad \u0001\ufffd value","xid":42,)"
            R"("action":"block","status":403,"field":"q","user_agent":"curl/8.0\u001b[2J","scheme":"https",)"
            R"("request_id":null})");
  a.RequestID = "01890a5d-ac96-774b-bcce-b302099a8057";
  EXPECT_NE(a.JSON().find(R"("request_id":"01890a5d-ac96-774b-bcce-b302099a8057"})"), std::string::npos);

  Attack s;
  s.Vector = "URL";
  s.user = User{"1.2.3.4", "1.2.3.4"};
  // The rewritten value keeps its < as it is: the text is escaped for JSON, not for HTML.
  s.Sanitizer = SanitizeRecord{{"q"}, {{"q", "a<b"}}};
  const std::string j = s.JSON();
  EXPECT_NE(j.find(R"("kind":"suspect")"), std::string::npos) << j;
  // A rewrite went on to the backend: no status of a refusal.
  EXPECT_NE(j.find(R"("action":"sanitize","status":null,"field":"")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("sanitized":["q"],"values":{"q":"a<b"})"), std::string::npos) << j;
}

TEST_F(AttackTest, AnAnalysersVerdictAndADetectionOnlyRecord) {
  Attack a;
  a.Vector = "FORM";
  a.Method = "POST";
  a.user = User{"1.2.3.4", "1.2.3.4"};
  a.At = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  Verdict v{"user=1' or '1'='1", 12, "SQL", "analyser tautology: ' or '1'='1"};
  // Once an analyser is named, the JSON leaves catalogue empty, although the verdict still carries
  // "SQL" there and the text line still prints it.
  v.Analyser = "SQL";
  v.Rule = "tautology";
  v.Fragment = "' or '1'='1";
  a.Detector = v;
  EXPECT_EQ(a.String(), "1.2.3.4 -- ATTACK on FORM by SQL=[analyser tautology: ' or '1'='1] +12p -- user=1' or '1'='1");
  std::string j = a.JSON();
  // No catalogue matched: the analyser, its rule and its fragment say why.
  EXPECT_NE(j.find(R"("catalogue":"","sample":"analyser tautology: ' or '1'='1")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("analyser":"SQL","rule":"tautology","fragment":"' or '1'='1")"), std::string::npos) << j;

  // The verdict stays the same; the flag turns ATTACK into DETECT and block into detect, and the
  // status becomes null because nothing was refused.
  a.DetectOnly = true;
  EXPECT_EQ(a.String(), "1.2.3.4 -- DETECT on FORM by SQL=[analyser tautology: ' or '1'='1] +12p -- user=1' or '1'='1");
  j = a.JSON();
  EXPECT_NE(j.find(R"("kind":"detect")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("action":"detect","status":null)"), std::string::npos) << j;

  // Reported so, it is logged and counted, not counted as blocked.
  Request r = requestFrom("10.1.1.2:1000");
  // The last argument marks the report as detection only and ends up in the record's DetectOnly.
  const auto reported = Report("FORM", r, &v, nullptr, true);
  EXPECT_TRUE(reported->DetectOnly);
  EXPECT_NE(reported->String().find("-- DETECT on FORM by SQL="), std::string::npos);
  DefaultStats().TakeReport();
}

TEST_F(AttackTest, ReportCarriesTheRequestsXID) {
  Request r = requestFrom("10.1.1.1:1000");
  r.XID = 987654321;
  Verdict v{"x", 1, "SQL", "s"};
  const auto a = Report("URL", r, &v, nullptr);
  EXPECT_EQ(a->XID, 987654321);
  EXPECT_EQ(a->Method, "GET");
  DefaultStats().TakeReport();
}

TEST_F(AttackTest, ReportCarriesTheRequestsIdStatusAgentAndScheme) {
  Request r = requestFrom("10.1.1.3:1000");
  r.Scheme = "https";
  r.Header.Add("User-Agent", "Mozilla/5.0");
  r.RequestID = "01890a5d-ac96-774b-bcce-b302099a8057";
  Verdict v{"x", 1, "SQL", "s"};
  // Blocked requests reported from here on carry this status. It is set for the whole process, not
  // for one request, so it stays until the next call.
  SetReportedBlockStatus(403);
  const auto blocked = Report("URL", r, &v, nullptr);
  EXPECT_EQ(blocked->Status, 403);
  EXPECT_EQ(blocked->Action(), "block");
  EXPECT_EQ(blocked->UserAgent, "Mozilla/5.0");
  EXPECT_EQ(blocked->Scheme, "https");
  // The id stands where the X-ID would, whether or not the JSON log is on.
  EXPECT_NE(blocked->String().find("+1p [X-ID: 01890a5d-ac96-774b-bcce-b302099a8057] -- x"), std::string::npos)
      << blocked->String();

  // An unrouted domain gets the not-found page; a detection goes on.
  Verdict domain{"other.kv", 20, "DOMAIN", "other.kv"};
  // The DOMAIN check gives 404 even though the block status is 403 at this point.
  EXPECT_EQ(Report("DOMAIN", r, &domain, nullptr)->Status, 404);
  const auto detected = Report("URL", r, &v, nullptr, true);
  // Here 0 means that no refusal was sent.
  EXPECT_EQ(detected->Status, 0);
  EXPECT_EQ(detected->Action(), "detect");
  // A later call takes effect at once: the same request and verdict that gave 403 above now give
  // 200.
  SetReportedBlockStatus(200);
  EXPECT_EQ(Report("URL", r, &v, nullptr)->Status, 200);
  DefaultStats().TakeReport();
}

}  // namespace
}  // namespace kova
