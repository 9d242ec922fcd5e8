/*
 * Tests the request-level entry points that sit above the single checks. CheckRequest runs the
 * checks in a fixed order and returns the first error behind a prefix naming the check. NeedsBody
 * and ExpensiveToScreen decide from the request how it is handled: whether its body has to be
 * read, and whether screening it should leave the event loop. InspectLine runs the same kinds of
 * examination on one JSON line and answers in JSON. Tests that examine text need the catalogues
 * merged first, which the fixture does.
 */
#include "screen/check_request.h"

#include <gtest/gtest.h>

#include "screen/inspect.h"
#include "screen_fixture.h"

namespace kova {
namespace {

class CheckRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::mergeCatalogues(); }
  ScreenSettings settings;
};

TEST_F(CheckRequestTest, ChecksRunInOrderAndWrapTheirErrors) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* ua;
    int64_t length;
    const char* cookie;
    const char* prefix;  // nullptr: passes
  };
  // The order is proved by rows with two faults, where the prefix shows which check ran first.
  // "payload before GET" has both an injection in the query and a length of 10, and the payload
  // error wins; with length -1 the same query gets as far as the GET check and beats the bad
  // cookie. On a GET, -1 passes the payload check only when the body was read whole and found
  // empty.
  const Case cases[] = {
      {"clean", "GET", "/a?b=c", "Mozilla/5.0", -1, "s=1", nullptr},
      {"method", "PUT", "/", "", -1, "", "Method denied: PUT, /"},
      {"headers before payload", "GET", "/", "<script>", 10, "", "HEADERS check: [UA] +"},
      {"payload before GET", "GET", "/?q=union+select+1", "", 10, "",
       "PAYLOAD check: GET method payload should be empty"},
      {"GET before cookies", "GET", "/?q=union+select+1", "", -1, "a=<script>", "GET check: [URL] +"},
      {"cookies", "GET", "/", "", -1, "a=<script>", "COOKIE check: [COOKIE] +"},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest(c.method, c.target);
    if (*c.ua != '\0') r.Header.Set("User-Agent", c.ua);
    if (*c.cookie != '\0') r.Header.Set("Cookie", c.cookie);
    r.ContentLength = c.length;
    MaybeError err = CheckRequest(r, settings);
    if (c.prefix == nullptr) {
      // The streamed err->text() is evaluated only when the expectation fails, which is when err
      // holds a value, so a passing row never dereferences an empty one.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->text();
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_TRUE(err->text().starts_with(c.prefix)) << c.name << ": " << err->text();
    }
  }
}

TEST_F(CheckRequestTest, UploadErrorsCarryBothContexts) {
  Request r = testing::makeRequest("POST", "/up");
  testing::setBody(r, "multipart/form-data; charset=x", "--x--");
  MaybeError err = CheckRequest(r, settings);
  ASSERT_TRUE(err.has_value());
  // Each layer puts its own context in front, outermost first. The type parses, since charset is a
  // valid parameter, so the error is about the absent boundary.
  EXPECT_EQ(err->text(), "POST check: checkUPLOAD() failed: no multipart boundary param in Content-Type");
}

TEST_F(CheckRequestTest, NeedsBodyForFormsAndUploadsOnly) {
  struct Case {
    const char* ct;
    bool needs;
  };
  // Only the media type before the first semicolon decides, whatever its letter case and the
  // blanks around it. A form type named inside a parameter of text/plain does not count, and a
  // multipart type without a boundary still needs its body, although it is refused later.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", true},
      {" Application/X-WWW-Form-Urlencoded; charset=utf-8", true},
      {"multipart/form-data; boundary=x", true},
      {"multipart/form-data ; boundary=x", true},
      {"multipart/form-data\t;boundary=x", true},
      {"MULTIPART/Form-Data;boundary=\"x y\"", true},
      {"application/x-www-form-urlencoded ;charset=utf-8", true},
      {"multipart/form-data", true},
      {"multipart/form-data x; boundary=y", false},  // refused before any body is read
      {"text/plain; note=\"multipart/form-data\"", false},
      {"application/json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("POST", "/");
    if (*c.ct != '\0') r.Header.Set("Content-Type", c.ct);
    EXPECT_EQ(NeedsBody(r), c.needs) << c.ct;
  }
}

TEST_F(CheckRequestTest, InspectKindsRunTheChecksExaminations) {
  struct Case {
    const char* line;
    const char* want;
  };
  // "where" picks the examination, so one text can get different verdicts: "union select 1" is
  // blocked in cookie a[x] but passes in kova-CSRF, which is exempt. In row 5 neither cookie
  // matches alone, but "union sel" and "ect 1" join to "union select 1". Input that cannot be
  // split at all (rows 9, 15, 22) gives an error instead of a verdict, whereas broken JSON is a
  // finding with scope SYNTAX. The raw strings need the j delimiter because row 21 contains )" in
  // its text.
  const Case cases[] = {
      {R"j({"id":1,"where":"query","text":"q=../../etc/passwd"})j", R"j("blocked":true)j"},
      {R"j({"id":2,"where":"path","text":"/index.php"})j", R"j("blocked":false)j"},
      // SIMPLE counts for paths, not for a single value.
      {R"j({"id":3,"where":"path","text":"/../"})j", R"j("blocked":true)j"},
      {R"j({"id":4,"where":"value","text":"../"})j", R"j("blocked":false)j"},
      {R"j({"id":5,"where":"cookie","text":"a=union sel; b=ect 1"})j", R"j("blocked":true)j"},
      {R"j({"id":6,"where":"cookie","text":"kova-CSRF=union select 1"})j", R"j("blocked":false)j"},
      {R"j({"id":7,"where":"ua","text":"Mozilla/5.0 (Windows NT 10.0; Win64; x64)"})j", R"j("blocked":false)j"},
      {R"j({"id":8,"where":"form","text":"q=union+sel&q=ect+1"})j", R"j("blocked":true)j"},
      {R"j({"id":9,"where":"form","text":"a=%zz"})j", R"j("error":"ParseForm() failed: invalid URL escape \"%zz\"")j"},
      {R"j({"id":10,"where":"form","text":"union+select+password+from+users=x"})j", R"j("blocked":true)j"},
      {R"j({"id":11,"where":"cookie","text":"a[x]=union select 1"})j", R"j("blocked":true)j"},
      {R"j({"id":12,"where":"query","text":"q=union%20select%201%"})j", R"j("blocked":true)j"},
      {R"j({"id":13,"where":"multipart","text":"--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nunion select 1\r\n--b--\r\n"})j",
       R"j("blocked":true)j"},
      {R"j({"id":14,"where":"multipart","text":"--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nhello\r\n--b--\r\n"})j",
       R"j("blocked":false)j"},
      {R"j({"id":15,"where":"multipart","text":"no delimiter"})j", R"j("error":)j"},
      {R"j({"id":16,"where":"json","text":"{\"a\":[\"x\",\"1 union select 2\"]}"})j", R"j("scope":"SQL")j"},
      {R"j({"id":17,"where":"json","text":"{\"a\":"})j", R"j("scope":"SYNTAX")j"},
      {R"j({"id":18,"where":"xml","text":"<a b=\"&lt;script&gt;\"/>"})j", R"j("scope":"HTML")j"},
      {R"j({"id":19,"where":"xml","text":"<!DOCTYPE a [<!ENTITY e \"x\">]><a/>"})j", R"j("scope":"DOCTYPE")j"},
      {R"j({"id":20,"where":"header","text":"Referer: https://a.example/?q=ok"})j", R"j("blocked":false)j"},
      {R"j({"id":21,"where":"header","text":"X-Forwarded-Host:a'||sleep(5)"})j", R"j("blocked":true)j"},
      {R"j({"id":22,"where":"header","text":"no colon"})j", R"j("error":)j"},
  };
  for (const Case& c : cases) {
    std::string out = InspectLine(c.line);
    // A substring match leaves the rest of the answer open; rows wanting just "error": accept any
    // message.
    EXPECT_NE(out.find(c.want), std::string::npos) << c.line << " -> " << out;
  }
}

// Which requests are screened off the event loop: every upload (a few
// bytes of image can declare a huge canvas), and anything whose screened
// text is over the threshold, wherever that text is.
TEST(ExpensiveToScreenTest, UploadsAlwaysOtherRequestsBySize) {
  const std::string big(kOffloadScreenBytes + 1, 'a');
  const std::string small(kOffloadScreenBytes / 2, 'a');
  // The sizes add up over body, query and cookie. With an even threshold T, "q=" plus small is T/2
  // + 2 bytes, which stays under it alone, but two of them make T + 4 and go over. The tiny
  // uploads are far below T and are expensive by their type alone.
  struct Case {
    const char* name;
    std::string contentType, body, query, cookie;
    bool expensive;
  } cases[] = {
      {"plain GET", "", "", "page=2", "", false},
      {"tiny upload", "multipart/form-data; boundary=b", "--b--\r\n", "", "", true},
      {"upload, other case and space", "  Multipart/Form-Data; boundary=b", "x", "", "", true},
      {"small form", "application/x-www-form-urlencoded", "q=" + small, "", "", false},
      {"large form", "application/x-www-form-urlencoded", "q=" + big, "", "", true},
      {"large query", "", "", "q=" + big, "", true},
      {"large cookie", "", "", "", "c=" + big, true},
      {"halves add up", "application/x-www-form-urlencoded", "q=" + small, "q=" + small, "", true},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest(c.body.empty() ? "GET" : "POST", "/p");
    r.RawQuery = c.query;
    if (!c.cookie.empty()) r.Header.Set("Cookie", c.cookie);
    if (!c.contentType.empty()) testing::setBody(r, c.contentType, c.body);
    EXPECT_EQ(ExpensiveToScreen(r), c.expensive) << c.name;
  }
}

// Headers listed in ScreenHeaders are screened text like the others: a large
// one goes to the pool, in any letter case, one field or many.
TEST(ExpensiveToScreenTest, CountsTheListedHeaders) {
  const std::string big(kOffloadScreenBytes + 1, 'r');
  // One byte over half, so a single field stays within the threshold while two together pass it: T
  // + 2 for an even threshold T.
  const std::string half(kOffloadScreenBytes / 2 + 1, 'r');
  ScreenSettings listed;
  listed.ScreenHeaders = {"Referer", "X-Forwarded-Host"};
  // Every row is judged twice, with the listed headers and with default settings. The user agent
  // counts in both, being examined without a list, but only its first field does: a large second
  // one behind "a" adds nothing.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool withList, withoutList;
  } cases[] = {
      {"large listed field", {{"Referer", big}}, true, false},
      {"other letter case", {{"referer", big}}, true, false},
      {"two listed fields add up", {{"Referer", half}, {"x-forwarded-host", half}}, true, false},
      {"large field not listed", {{"X-Other", big}}, false, false},
      {"large user agent", {{"User-Agent", big}}, true, true},
      {"second user agent is not examined", {{"User-Agent", "a"}, {"User-Agent", big}}, false, false},
  };
  for (const Case& c : cases) {
    Request r = testing::makeRequest("GET", "/p");
    // Add keeps fields of the same name side by side, which the row with two user agents depends
    // on.
    for (const auto& [n, v] : c.fields) r.Header.Add(n, v);
    EXPECT_EQ(ExpensiveToScreen(r, listed), c.withList) << c.name;
    EXPECT_EQ(ExpensiveToScreen(r), c.withoutList) << c.name;
  }
}

}  // namespace
}  // namespace kova
