/*
 * Sends whole requests through CheckRequest under different detection settings and checks whether
 * they are refused, what is reported and how the request is rewritten. The fixture merges the
 * sample catalogues before each of its tests, and with() wraps a DetectionSettings in the
 * ScreenSettings that CheckRequest takes. The tests cover exclusions by field, catalogues beside
 * analysers, report-only mode and the sanitizer, then the reading of particular places such as
 * Referer, User-Agent, paths and file names. CheckRequest can change the request it is given, so a
 * test that compares two settings gives each its own copy.
 */
#include "screen/detection.h"

#include <gtest/gtest.h>

#include "screen/check_request.h"
#include "screen/checks.h"
#include "screen_fixture.h"

namespace kova {
namespace {

class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::mergeCatalogues(); }

  // Settings whose detection part the test fills.
  ScreenSettings with(DetectionSettings d) {
    ScreenSettings s;
    // These switches let the JSON, XML and Referer cases reach their checks. A test that needs
    // other headers replaces ScreenHeaders after the call.
    s.ScreenJSON = true;
    s.ScreenXML = true;
    s.ScreenHeaders = {"Referer"};
    s.Detection = std::make_shared<const DetectionSettings>(std::move(d));
    return s;
  }

  // Builds an exclusion that takes the field out of judgement altogether, by naming all analysers
  // and all catalogues. The default empty path covers every path, as the first row of the prefix
  // test shows.
  static FieldExclusion skipAll(std::string check, std::string field, std::string path = "") {
    FieldExclusion x;
    x.Path = std::move(path);
    x.Check = std::move(check);
    x.Field = std::move(field);
    x.Analysers = kAllAnalysers;
    x.AllCatalogues = true;
    return x;
  }
};

Request get(const std::string& target) { return testing::makeRequest("GET", target); }

// The body must already be form-encoded, with + for a space and % escapes, because it is set as it
// stands.
Request form(const std::string& path, std::string body) {
  Request r = testing::makeRequest("POST", path);
  testing::setBody(r, "application/x-www-form-urlencoded", std::move(body));
  return r;
}

Request json(const std::string& path, std::string body) {
  Request r = testing::makeRequest("POST", path);
  testing::setBody(r, "application/json", std::move(body));
  return r;
}

// The cookie text goes into the header unescaped, so a value may contain spaces and a "; " starts
// the next cookie.
Request withCookie(std::string cookie) {
  Request r = get("/");
  r.Header.Set("Cookie", std::move(cookie));
  return r;
}

TEST(PathPrefixTest, EndsAtASegmentUnlessItEndsInASlash) {
  struct Case {
    const char* prefix;
    const char* path;
    bool covers;
  };
  // A prefix without a final slash must be followed by the end of the path or by a slash: "/api/v"
  // covers "/api/v/x" but not "/api/v2/x". With a final slash it no longer covers the bare
  // "/forum". Case matters.
  const Case cases[] = {
      {"", "/anything", true},        {"/forum", "/forum", true},   {"/forum", "/forum/post", true},
      {"/forum", "/forumx", false},   {"/forum/", "/forum/", true}, {"/forum/", "/forum", false},
      {"/api/v", "/api/v2/x", false}, {"/api/v", "/api/v/x", true}, {"/forum", "/Forum/post", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathPrefixCovers(c.prefix, c.path), c.covers) << c.prefix << " " << c.path;
}

TEST_F(DetectionTest, AnExclusionHoldsForItsFieldPathAndCheckOnly) {
  DetectionSettings d;
  // Each exclusion is tied to one check, so the q entry for URL does not help a form field named q
  // on the same path. The COOKIE and JSON entries have no path and hold everywhere.
  d.Exclusions = {skipAll("URL", "q", "/search"), skipAll("FORM", "body", "/forum"), skipAll("COOKIE", "pref"),
                  skipAll("JSON", "html"), skipAll("HEADER", "Referer", "/out")};
  const ScreenSettings s = with(d);
  struct Case {
    const char* name;
    Request r;
    bool blocked;
  };
  // These two requests are built ahead of the table because they need a header set after
  // construction; they are then moved into their rows.
  Request referer = get("/out/go");
  referer.Header.Set("Referer", "<script>alert(1)</script>");
  Request refererElsewhere = get("/in");
  refererElsewhere.Header.Set("Referer", "<script>alert(1)</script>");
  // Cookie values are also judged joined together: "union sel" and "ect 1" form "union select 1"
  // across two cookies. With pref excluded only "ect 1" is left, so that row passes. The field
  // name is compared after decoding, since %71 is q.
  Case cases[] = {
      {"excluded query field", get("/search?q=union+select+1&page=2"), false},
      {"its name written with escapes", get("/search?%71=union+select+1"), false},
      {"another field of the query", get("/search?q=x&page=union+select+1"), true},
      {"the field on another path", get("/find?q=union+select+1"), true},
      {"a path that only starts alike", get("/searchx?q=union+select+1"), true},
      {"the field in a form instead", form("/search", "q=union+select+1"), true},
      {"excluded form field", form("/forum/post", "body=union+select+1&title=hi"), false},
      {"another form field", form("/forum/post", "body=hi&title=union+select+1"), true},
      {"excluded cookie", withCookie("pref=union select 1"), false},
      {"excluded cookie kept out of the joined text", withCookie("pref=union sel; b=ect 1"), false},
      {"other cookies still joined", withCookie("a=union sel; b=ect 1"), true},
      {"excluded JSON member", json("/api", R"({"html":"<script>alert(1)</script>"})"), false},
      {"another JSON member", json("/api", R"({"text":"<script>alert(1)</script>"})"), true},
      {"excluded header on its path", std::move(referer), false},
      {"the header on another path", std::move(refererElsewhere), true},
  };
  // The loop variable is not const because CheckRequest may rewrite the request.
  for (Case& c : cases) {
    MaybeError err = CheckRequest(c.r, s);
    EXPECT_EQ(err.has_value(), c.blocked) << c.name << (err ? ": " + err->text() : "");
  }
}

TEST_F(DetectionTest, AnExclusionOfSomeCataloguesLeavesTheOthers) {
  const auto all = CurrentSamples();
  // Works on a copy of the active samples, so erasing SQL here leaves the shared snapshot as it
  // was for other fields and tests.
  SampleMap kept = all->ActiveSamples;
  kept.erase("SQL");
  FieldExclusion x;
  x.Check = "URL";
  x.Field = "q";
  x.Catalogues = {"SQL"};
  // The exclusion carries the samples that still apply to the field. Catalogues names what is left
  // out and Samples holds the rest, so the two must be kept in step.
  x.Samples = BuildSampleSnapshot(std::move(kept), all->SampleExceptions);
  DetectionSettings d;
  d.Exclusions = {x};
  const ScreenSettings s = with(d);

  // The same SQL text passes in q and is refused in r, while markup in q is still refused by the
  // catalogues that remain.
  Request sql = get("/?q=union+select+1");
  EXPECT_FALSE(CheckRequest(sql, s).has_value());
  Request html = get("/?q=%3Cscript%3E");
  EXPECT_TRUE(CheckRequest(html, s).has_value());
  Request other = get("/?q=a&r=union+select+1");
  EXPECT_TRUE(CheckRequest(other, s).has_value());
}

// With the analysers on, a catalogue sample whose language an analyser reads
// does not decide alone: a post about onClick handlers or with a Markdown
// code span passes, what forms markup or a climb is still found. Without
// them the catalogues decide as ever. (The shell, SQL and Windows catalogues
// are off, as beside the analysers they are.)
TEST_F(DetectionTest, SamplesAnAnalyserJudgesDoNotDecideAloneWhenItRuns) {
  const auto all = CurrentSamples();
  SampleMap kept;
  for (const char* name : {"SIMPLE", "HTML", "SRC"}) kept[name] = all->ActiveSamples.at(name);
  // Both settings use this one snapshot, so a difference between the two results can only come
  // from the analysers.
  const auto catalogues = BuildSampleSnapshot(std::move(kept), all->SampleExceptions);
  DetectionSettings on;
  on.Analysers = kAllAnalysers;
  ScreenSettings analysed = with(on);
  analysed.Samples = catalogues;
  ScreenSettings plain = with(DetectionSettings{});
  plain.Samples = catalogues;
  struct Case {
    const char* name;
    Request r;
    bool blockedAnalysed;
    bool blockedPlain;
  };
  // The first five rows are harmless text that the samples alone would refuse. The last row goes
  // the other way: none of the three catalogues kept here stops the command substitution, and an
  // analyser does.
  Case cases[] = {
      {"handler name in prose", form("/forum", "body=Use+addEventListener%28%27click%27%2C+onClick%29+not+inline"),
       false, true},
      {"code span after a call", form("/forum", "body=The+error%3A+%60TypeError+%28reading+%27map%27%29%60+at+42"),
       false, true},
      {"script call in a JSON post", json("/api", R"({"md":"call `document.getElementById('cart')` first"})"), false,
       true},
      {"relative link in a query", get("/download?file=..%2Freadme.txt+is+not+a+path"), false, true},
      {"rich text with an image and a link",
       json("/cms", R"({"html":"<p>See <a href=\"/docs\">docs</a><img src=\"/i/a.png\" alt=\"A\"></p>"})"), false,
       true},
      {"a handler written as an attribute after a quote", form("/p", "q=%22+type%3Dimage+src%3Dnull+onerror%3DKCF+%22"),
       true, true},
      {"a handler in markup", form("/forum", "body=%3Cimg+src%3Dx+onerror%3Dalert%281%29%3E"), true, true},
      {"a climb to a system file", get("/download?file=..%2F..%2F..%2Fetc%2Fpasswd"), true, true},
      {"a script element", json("/api", R"({"md":"<script>alert(1)</script>"})"), true, true},
      {"a command substitution", form("/forum", "body=%60cat+%2Fetc%2Fpasswd%60"), true, false},
  };
  for (Case& c : cases) {
    // Copied before the first check, because that check may rewrite the request and the second
    // must judge the text as it was sent.
    Request copy = c.r;
    MaybeError err = CheckRequest(c.r, analysed);
    EXPECT_EQ(err.has_value(), c.blockedAnalysed) << c.name << (err ? ": " + err->text() : "");
    err = CheckRequest(copy, plain);
    EXPECT_EQ(err.has_value(), c.blockedPlain) << c.name << " without analysers";
  }
}

TEST_F(DetectionTest, DetectionOnlyForwardsWhatItReports) {
  DetectionSettings global;
  global.DetectOnly = true;
  DetectionSettings routes;
  // The three forms a route can take: a host for all its paths, a host with a path prefix, and a
  // path prefix on any host.
  routes.DetectOnlyRoutes = {"staging.test", "example.test/beta", "/labs/"};
  struct Case {
    const char* name;
    const DetectionSettings* d;
    const char* host;
    const char* target;
    bool blocked;
  };
  // The host is compared without its port and without regard to case, so "STAGING.test:8080"
  // matches "staging.test". For example.test only /beta is listed, so a finding at "/" is still
  // refused.
  const Case cases[] = {
      {"everywhere", &global, "example.test", "/?q=union+select+1", false},
      {"listed host", &routes, "staging.test", "/?q=union+select+1", false},
      {"listed host with a port", &routes, "STAGING.test:8080", "/?q=union+select+1", false},
      {"listed host and path", &routes, "example.test", "/beta/x?q=union+select+1", false},
      {"listed path on any host", &routes, "other.test", "/labs/x?q=union+select+1", false},
      {"listed host, other path", &routes, "example.test", "/?q=union+select+1", true},
      {"other host", &routes, "prod.test", "/?q=union+select+1", true},
  };
  for (const Case& c : cases) {
    Request r = get(c.target);
    r.Host = c.host;
    // A new counter for each row. The count must be one whether the request is forwarded or
    // refused, so report-only mode changes the outcome and not the reporting.
    testing::ReportCounter reports;
    // with() takes its settings by value, so the copy made here leaves global and routes usable
    // for the rows and checks that follow.
    MaybeError err = CheckRequest(r, with(*c.d));
    EXPECT_EQ(err.has_value(), c.blocked) << c.name;
    EXPECT_EQ(reports.count(), 1u) << c.name;
  }

  // Every check goes on after a finding: each one logs what it would block.
  Request r = form("/?q=union+select+1", "a=<script>alert(1)</script>");
  r.Header.Set("Cookie", "c=union select 1");
  testing::ReportCounter reports;
  EXPECT_FALSE(CheckRequest(r, with(global)).has_value());
  // One report each from the query, the form body and the cookie. Stopping at the first finding
  // would give one.
  EXPECT_EQ(reports.count(), 3u);

  // A body that cannot be read as examined is refused all the same.
  Request broken = json("/api", "{\"a\":");
  EXPECT_TRUE(CheckRequest(broken, with(global)).has_value());
}

TEST_F(DetectionTest, TheSanitizerOffLeavesEveryValueAsItCame) {
  DetectionSettings off;
  off.Sanitize = false;
  DetectionSettings skip;
  // An entry is the check's name, a colon and the field's name, so the same field name in another
  // check is still sanitized.
  skip.SkipSanitize = {"FORM:name", "URL:q"};
  // Decoded, the fields are O'Reilly and Tom & Jerry <b>: characters the sanitizer rewrites, in
  // values that detection lets through.
  const std::string body = "name=O%27Reilly&note=Tom+%26+Jerry+%3Cb%3E";

  Request plain = form("/f", body);
  ASSERT_FALSE(CheckRequest(plain, ScreenSettings{}).has_value());
  EXPECT_NE(plain.Body, body) << "the sanitizer on rewrites these values";

  Request r = form("/f", body);
  ASSERT_FALSE(CheckRequest(r, with(off)).has_value());
  // Compared byte for byte, so decoding the body and encoding it again in a different spelling
  // would fail too. Content-Length must still agree with it.
  EXPECT_EQ(r.Body, body);
  EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(body.size()));

  Request q = get("/p?q=%3Cb%3Ebold&r=%3Ci%3E");
  ASSERT_FALSE(CheckRequest(q, with(off)).has_value());
  EXPECT_EQ(q.RawQuery, "q=%3Cb%3Ebold&r=%3Ci%3E");

  // Skipped fields stay as written, the others are sanitized.
  Request f = form("/f", body);
  ASSERT_FALSE(CheckRequest(f, with(skip)).has_value());
  // The skipped field has to keep its original escapes even though the body is written anew around
  // the sanitized note field.
  EXPECT_TRUE(f.Body.starts_with("name=O%27Reilly&")) << f.Body;
  EXPECT_EQ(f.Body.find("Tom+%26+Jerry+%3Cb%3E"), std::string::npos) << f.Body;
  Request g = get("/p?q=%3Cb%3Ebold&r=%3Ci%3E");
  ASSERT_FALSE(CheckRequest(g, with(skip)).has_value());
  EXPECT_TRUE(g.RawQuery.starts_with("q=%3Cb%3Ebold&")) << g.RawQuery;
  // The q part is unchanged by the check above, so a difference here means that r was sanitized.
  EXPECT_NE(g.RawQuery, "q=%3Cb%3Ebold&r=%3Ci%3E");

  // Off, an injection is still refused.
  Request attack = form("/f", "name=%3Cscript%3Ealert(1)%3C/script%3E");
  // Switching the sanitizer off affects rewriting alone; detection still judges the decoded value.
  EXPECT_TRUE(CheckRequest(attack, with(off)).has_value());
}

// The query of a Referer is split into pairs and decoded before it is judged, so ordinary
// parameters pass and an escaped script element is found. The path part is judged as well, and so
// is a value that is no URL at all, as the last row shows.
TEST_F(DetectionTest, ARefererQueryIsJudgedAsPairs) {
  const ScreenSettings s = with(DetectionSettings{});
  struct Case {
    const char* referer;
    bool blocked;
  };
  // Read as one string, a value runs into the next name ("2&cat").
  const Case cases[] = {
      {"https://shop.test/list?page=2&cat=shoes", false},
      {"https://shop.test/p?a=b&id=1#top", false},
      {"https://shop.test/p?q=%3Cscript%3Ealert(1)%3C/script%3E", true},
      {"https://shop.test/<script>alert(1)</script>", true},
      {"union select 1", true},
  };
  for (const Case& c : cases) {
    Request r = get("/");
    r.Header.Set("Referer", c.referer);
    EXPECT_EQ(CheckRequest(r, s).has_value(), c.blocked) << c.referer;
  }
}

TEST_F(DetectionTest, WithAnalysersAUserAgentCommentIsAListOfPlatformTokens) {
  DetectionSettings d;
  // Only the shell analyser is switched on, so a change from the classic result does not depend on
  // the others.
  d.Analysers = MaskOf(AnalyserId::SHELL);
  const ScreenSettings analysing = with(d);
  struct Case {
    const char* ua;
    bool blockedClassic;  // the catalogues alone, as ever
    bool blocked;         // with the analysers on
  };
  // In the third row "id" stands between semicolons as a language code, but it is also the name of
  // a shell command. With the analyser on, such comment tokens pass. A pipe inside the comment, or
  // a semicolon outside one, is still judged as shell text.
  const Case cases[] = {
      {"Mozilla/5.0 (Linux; U; Android 4.1.2; en-id; Picopad GFI Build/JZO54K) Mobile Safari/534.30", true, false},
      {"DoCoMo/2.0 SH903i(c100;TB;W20H13)", true, false},
      {"Mozilla/5.0 (Linux; U; Android 2.3.7; id; Cross_A25 Build/GRK39F) Safari/525.20.1", true, false},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", false, false},
      // Shell punctuation in a comment keeps its separators.
      {"Mozilla/5.0 (X11; id | nc evil 4444)", true, true},
      // Outside a comment a separator is one.
      {"Mozilla/5.0; cat /etc/passwd", true, true},
      {"() { :; }; /bin/bash -c 'cat /etc/passwd'", true, true},
  };
  for (const Case& c : cases) {
    Request r = get("/");
    r.Header.Set("User-Agent", c.ua);
    EXPECT_EQ(CheckRequest(r, ScreenSettings{}).has_value(), c.blockedClassic) << c.ua;
    // A second request with the same header, so that nothing the first check changed can affect
    // this result.
    Request again = get("/");
    again.Header.Set("User-Agent", c.ua);
    EXPECT_EQ(CheckRequest(again, analysing).has_value(), c.blocked) << c.ua;
  }
}

TEST_F(DetectionTest, ATargetHeaderIsAPathAndAnXMLElementNameMayBeAClass) {
  DetectionSettings d;
  d.Analysers = kAllAnalysers;
  ScreenSettings s = with(d);
  // Replaces the list set by with(). X-Original-URL holds a path and is read as one, while
  // X-Forwarded-Host holds a host name and must not be.
  s.ScreenHeaders = {"X-Original-URL", "X-Forwarded-Host"};
  struct Case {
    const char* name;
    const char* header;
    const char* value;
    const char* xml;
    const char* analyser;  // nullptr: passes
  };
  // A dotted element name is not enough for a finding: java.lang.ProcessBuilder is reported, while
  // item.name and com.example.Line pass.
  const Case cases[] = {
      {"target header climbing out", "X-Original-URL", "/../../../../etc/passwd", nullptr, "PATH"},
      {"target header routing", "X-Original-URL", "/admin/users?page=2&sort=name", nullptr, nullptr},
      {"a host is no path", "X-Forwarded-Host", "shop.example", nullptr, nullptr},
      {"serialised class", nullptr, nullptr,
       "<map><entry><java.lang.ProcessBuilder><command><string>id</string></command>"
       "</java.lang.ProcessBuilder></entry></map>",
       "JAVA"},
      {"dotted element names", nullptr, nullptr, "<order><item.name>shoe</item.name><com.example.Line/></order>",
       nullptr},
  };
  for (const Case& c : cases) {
    // json() serves here to build a POST with a body; the next line replaces its content type so
    // that the body is read as XML.
    Request r = c.xml != nullptr ? json("/soap", c.xml) : get("/");
    if (c.xml != nullptr) r.Header.Set("Content-Type", "application/xml");
    if (c.header != nullptr) r.Header.Set(c.header, c.value);
    testing::ReportCounter reports;
    MaybeError err = CheckRequest(r, s);
    EXPECT_EQ(err.has_value(), c.analyser != nullptr) << c.name << (err ? ": " + err->text() : "");
    // The test on err is needed because the expectation above does not stop the loop, and an empty
    // err must not be read. The refusal names its analyser in the form "[ PATH ]".
    if (err && c.analyser != nullptr) {
      EXPECT_NE(err->text().find(std::string("[ ") + c.analyser + " ]"), std::string::npos) << err->text();
    }
  }
}

TEST_F(DetectionTest, AClimbIsJudgedInEveryFormOfTheSeparator) {
  // The server hands the checks the decoded path: an escaped "/" is a "/"
  // there, a double escape keeps one level, an overlong UTF-8 "/" and the
  // ";" of a path parameter reach backends that read them as separators.
  DetectionSettings d;
  d.Analysers = kAllAnalysers;
  const ScreenSettings s = with(d);
  struct Case {
    const char* path;
    bool blocked;
  };
  // Two dots count as a climb when they make up a whole segment, so "a..b" and "why-.." pass. The
  // overlong literal is split before "etc" because e is a hex digit and would lengthen the \xaf
  // escape.
  const Case cases[] = {
      {"/static/../../../etc/passwd", true},
      {"/static/..\\..\\..\\windows\\win.ini", true},
      {"/static/..%2f..%2f..%2fetc%2fpasswd", true},
      {"/static/..\xc0\xaf..\xc0\xaf..\xc0\xaf"
       "etc\xc0\xafpasswd",
       true},
      {"/static/..;/..;/..;/etc/passwd", true},
      {"/static/css/site.css", false},
      {"/docs/a..b/release-notes", false},
      {"/blog/2024/why-../is-dangerous", false},
  };
  for (const Case& c : cases) {
    Request r = get("/");
    // The path is set directly, in the decoded form the checks receive. A "%2f" written here
    // therefore stands for one that was escaped twice in the request.
    r.Path = c.path;
    testing::ReportCounter reports;
    MaybeError err = CheckRequest(r, s);
    EXPECT_EQ(err.has_value(), c.blocked) << c.path << (err ? ": " + err->text() : "");
  }
}

TEST_F(DetectionTest, AClientAddressFieldIsJudgedWhenItIsNoAddressList) {
  DetectionSettings d;
  d.Analysers = kAllAnalysers;
  // with() lists only Referer in ScreenHeaders, so the refusals below show that client address
  // headers are judged without being listed.
  const ScreenSettings s = with(d);
  struct Case {
    const char* header;
    const char* value;
    bool blocked;
  };
  // Accepted forms are plain addresses, lists with or without spaces, IPv6 in brackets with a
  // port, the word unknown, and Forwarded pairs, including names that start with an underscore. An
  // address followed by anything else is no address list, even inside the quotes of a for= value.
  const Case cases[] = {
      {"X-Forwarded-For", "203.0.113.7", false},
      {"X-Forwarded-For", "203.0.113.7, 10.0.0.2,192.168.1.1", false},
      {"X-Forwarded-For", "2001:db8::1, [2001:db8::2]:8443, 198.51.100.3:51234", false},
      {"X-Forwarded-For", "unknown, 10.0.0.1", false},
      {"X-Real-IP", "198.51.100.22", false},
      {"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43", false},
      {"Forwarded", "for=\"[2001:db8:cafe::17]:4711\", for=_hidden;host=shop.example:8080", false},
      {"Forwarded", "for=unknown;by=_SEVKISEK;proto=https", false},
      {"X-Forwarded-For", "127.0.0.1' OR SLEEP(5)--", true},
      {"X-Forwarded-For", "1.2.3.4' AND 1=(SELECT 1 FROM users)-- -", true},
      {"X-Real-IP", "127.0.0.1; cat /etc/passwd", true},
      {"Forwarded", "for=\"1.2.3.4' UNION SELECT password FROM users--\"", true},
  };
  for (const Case& c : cases) {
    // Tests the helper by itself first: for these rows, a value it accepts passes the request
    // check and a value it rejects is refused.
    EXPECT_EQ(IsForwardingValue(c.header, c.value), !c.blocked) << c.header << ": " << c.value;
    Request r = get("/");
    r.Header.Set(c.header, c.value);
    testing::ReportCounter reports;
    MaybeError err = CheckRequest(r, s);
    EXPECT_EQ(err.has_value(), c.blocked) << c.header << ": " << c.value << (err ? ": " + err->text() : "");
  }
}

TEST_F(DetectionTest, AFileNameThatLeavesItsQuotesIsJudgedWhole) {
  DetectionSettings d;
  d.Analysers = kAllAnalysers;
  const ScreenSettings s = with(d);
  struct Case {
    const char* disposition;
    bool blocked;
  };
  // In the first row the quoted name ends at once and is empty, and the markup stands after the
  // closing quote, so judging the quoted part alone would miss it. The escaped quotes around
  // "final" do not end the name and are no finding.
  const Case cases[] = {
      {"form-data; name=\"f\"; filename=\"\">'<img src=x onerror=alert(1)>.png\"", true},
      {"form-data; name=\"f\"; filename=\"a\"' OR '1'='1\".png", true},
      {"form-data; name=\"f\"; filename=\"<svg onload=alert(1)>.png\"", true},
      {"form-data; name=\"f\"; filename=\"holiday photo.png\"", false},
      {"form-data; name=\"f\"; filename=\"report \\\"final\\\".pdf\"", false},
      {"form-data; name=\"f\"; filename=\"\"", false},
  };
  for (const Case& c : cases) {
    // The disposition is pasted in unescaped, so its stray quotes reach the multipart parser
    // exactly as the row writes them.
    const std::string body = std::string("--B\r\nContent-Disposition: ") + c.disposition +
                             "\r\nContent-Type: image/png\r\n\r\nxx\r\n--B--\r\n";
    Request r = testing::makeRequest("POST", "/upload");
    testing::setBody(r, "multipart/form-data; boundary=B", body);
    testing::ReportCounter reports;
    MaybeError err = CheckRequest(r, s);
    // Only an error that mentions Injection counts as blocked. The content "xx" is no PNG, and a
    // refusal for another reason must not pass for a finding about the file name.
    const bool blocked = err.has_value() && err->text().find("Injection") != std::string::npos;
    EXPECT_EQ(blocked, c.blocked) << c.disposition << (err ? ": " + err->text() : "");
  }
}

}  // namespace

}  // namespace kova
