/*
 * Checks how a backend's answer is judged and rewritten before it goes on to the client. Two scans
 * look at the text, one for leaks that refuse the page and one for leaks that are cut out. The
 * header checks decide whether a body passes unread, is held for filtering or is only a part.
 * ModifyResponseBody brings the scans together with the CSRF field and the address rewriting: it
 * edits headers and body in place and returns nothing on success, or a failure with a kind and a
 * text. The last tests cover the gzip codec it needs for compressed pages.
 */
#include "proxy/response_filter.h"

#include <gtest/gtest.h>

#include "proxy/gzip_codec.h"

namespace kova {
namespace {

namespace http = boost::beast::http;

// A leak is fatal only when the whole group is found: "Access denied for user" without "using
// password:" gives nothing. Matching is case-sensitive, as the <TITLE> and "mysql error" rows
// show. The result names the patterns as written, so the expected text for mysql_connect( keeps
// its backslash before the bracket.
TEST(FatalLeak, Groups) {
  struct Case {
    std::string body;
    std::vector<std::string> group;  // empty: nothing fires
  } cases[] = {
      {"Access denied for user 'root'@'localhost' (using password: YES)",
       {"Access denied for user", "using password:"}},
      {"Access denied for user 'root'", {}},
      {"<html><title>Index of /files</title>", {"<title>Index of /"}},
      {"<TITLE>Index of /files</TITLE>", {}},
      {"call to mysql_connect(host)", {"mysql_connect\\("}},
      {"mysqli_connect(", {"mysqli_connect\\("}},
      {"We love MySQL. Error-free prose, too.", {"MySQL", "Error"}},
      {"MySQL Warning", {"MySQL", "Warning"}},
      {"SQLSTATE[HY000] Error", {"SQLSTATE", "Error"}},
      {"SQLSTATE Warning", {"SQLSTATE", "Warning"}},
      {"mysql error (lower case)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = IsFatalLeaking(c.body);
    // An empty group in the table means that no value may come back at all, not that an empty list
    // is returned.
    if (c.group.empty()) {
      EXPECT_FALSE(got.has_value()) << c.body;
    } else {
      // This must be an ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(*got, c.group) << c.body;
    }
  }
}

// Matches are cut out and nothing is put in their place. In the Apache row two patterns match side
// by side and only the space between them survives, which gives "<address> </address>". In the
// nginx row "nginx/1.18 (x)" goes, but "nginx/1 (y)" stays because the pattern demands a minor
// version. "mysql_connect()" with nothing between the brackets is caught only together with its
// "Warning: " prefix, since the other pattern needs at least one character there.
TEST(StripLeaking, Patterns) {
  struct Case {
    std::string in, out;
    std::vector<std::string> patterns;
  } cases[] = {
      {"<address>Apache/2.4.41 (Ubuntu) Server at example.com Port 80</address>",
       "<address> </address>",
       {R"(Apache/\d+\.\d+(\.\d+|) \(\w+\))", R"(Server at ([a-zA-Z0-9-\.\:]+) Port \d+)"}},
      {"<hr><center>nginx/1.18.0 (Ubuntu)</center>", "<hr><center></center>", {R"(nginx/\d+\.\d+(\.\d+|) \(\w+\))"}},
      {"nginx/1.18 (x) and nginx/1 (y)", " and nginx/1 (y)", {R"(nginx/\d+\.\d+(\.\d+|) \(\w+\))"}},
      {"x mysql_connect('db', 'root') y", "x  y", {R"(mysql_connect\(.+\))"}},
      {"Warning: mysql_connect(): no\n", ": no\n", {R"(Warning: mysql_connect\(\))"}},
      {"Can't connect to MySQL server on 'db1' (111)", " (111)", {R"(Can't connect to MySQL server on '(.+)')"}},
      {"Fatal error in /var/www/index.php on line 12.", "Fatal error .", {R"(in .+\.php on line \d+)"}},
      {"plain page", "plain page", {}},
      // Latin-1 pages: "." and the classes match every byte, valid UTF-8 or not.
      {"Erreur fatale in /var/www/caf\xe9.php on line 7", "Erreur fatale ", {R"(in .+\.php on line \d+)"}},
      {"Fehler in /var/www/m\xfcll.php on line 7!", "Fehler !", {R"(in .+\.php on line \d+)"}},
      {"mysql_connect('\xff\xfe') x", " x", {R"(mysql_connect\(.+\))"}},
      {"Can't connect to MySQL server on 'b\xe4r'.", ".", {R"(Can't connect to MySQL server on '(.+)')"}},
  };
  for (const auto& c : cases) {
    auto got = StripLeaking(c.in);
    EXPECT_EQ(got.body, c.out) << c.in;
    // The list holds the sources of the patterns that matched, not the text they removed. Vectors
    // compare in order, so the order of reporting is pinned too.
    EXPECT_EQ(got.patterns, c.patterns) << c.in;
  }
}

// There are two ways to pass unread. A download type passes when Accept-Ranges is present and not
// "0"; even "none" counts, but a parameter after the type spoils the match. Otherwise the path's
// extension decides, in any letter case and whatever the type says, so text/html at /a.js passes.
// Only the end of the path counts: /dir.css/page is no stylesheet.
TEST(BodyPassesUnread, TypesAndExtensions) {
  struct Case {
    std::string type, ranges, path;
    bool unread;
  } cases[] = {
      {"application/octet-stream", "bytes", "/file", true},
      {"application/octet-stream", "", "/file", false},
      {"application/octet-stream", "0", "/file", false},
      {"application/x-msdos-program", "none", "/setup", true},
      {"application/octet-stream; charset=x", "bytes", "/file", false},
      {"text/css", "", "/style.CSS", true},
      {"text/html", "", "/a.js", true},
      {"text/html", "", "/fonts/x.woff2", true},
      {"text/html", "", "/page.html", false},
      {"text/html", "", "/dir.css/page", false},
      {"text/html", "", "/", false},
  };
  for (const auto& c : cases) {
    http::fields h;
    // An empty string in the table leaves the header out instead of sending it blank.
    if (!c.type.empty()) h.set("Content-Type", c.type);
    if (!c.ranges.empty()) h.set("Accept-Ranges", c.ranges);
    EXPECT_EQ(bodyPassesUnread(h, c.path), c.unread) << c.type << " " << c.ranges << " " << c.path;
  }
}

// The type is compared without regard to letter case, outer blanks or parameters, and a missing
// type is treated as text. Suffixes such as +json and +xml count, while "application/jsonx" shows
// that a mere prefix does not. An event stream is text as well, but it has no end to wait for, so
// it must not be held. Only plain, identity or gzip bodies qualify, since br and deflate are not
// decoded here.
TEST(BodyNeedsFilter, OnlyReadableTextIsHeld) {
  struct Case {
    std::string type, encoding, path;
    bool filtered;
  } cases[] = {
      {"text/html; charset=utf-8", "", "/page", true},
      {"TEXT/HTML", "", "/page", true},
      {"text/plain", "gzip", "/page", true},
      {"application/json", "", "/api", true},
      {"application/problem+json", "", "/api", true},
      {"image/svg+xml", "", "/logo", true},
      {"application/xhtml+xml ; charset=x", "identity", "/", true},
      {"", "", "/no-type", true},
      {"text/event-stream", "", "/events", false},
      {" Text/Event-Stream ;x", "", "/events", false},
      {"APPLICATION/JSON", "", "/api", true},
      {"Image/SVG+XML", "", "/logo", true},
      {"\ttext/x-custom \t", "", "/page", true},
      {"application/jsonx", "", "/api", false},
      {"xml", "", "/page", false},
      {"application/zip", "", "/download", false},
      {"video/mp4", "", "/stream", false},
      {"application/pdf", "", "/report", false},
      {"application/octet-stream", "", "/blob", false},
      {"image/png", "", "/img", false},
      {"text/html", "br", "/page", false},
      {"text/html", "deflate", "/page", false},
      {"text/html", "", "/app.js", false},  // static by extension
  };
  for (const auto& c : cases) {
    http::fields h;
    if (!c.type.empty()) h.set("Content-Type", c.type);
    if (!c.encoding.empty()) h.set("Content-Encoding", c.encoding);
    EXPECT_EQ(bodyNeedsFilter(h, c.path), c.filtered) << c.type << " " << c.encoding << " " << c.path;
  }
}

// Either sign is enough: status 206, or a Content-Range under any status, which is how the 416 row
// qualifies. Changing the bytes of a part would make its stated offsets wrong and spoil the whole
// that the client puts together.
TEST(PartialAnswer, RangesAreNeverRewritten) {
  struct Case {
    unsigned status;
    std::string contentRange;
    bool partial;
  } cases[] = {
      {206, "bytes 0-99/1000", true}, {206, "", true},  // a multipart/byteranges answer carries no Content-Range
      {200, "bytes 0-99/1000", true},                   // wrong status, still a part
      {416, "bytes */1000", true},    {200, "", false}, {404, "", false},
  };
  for (const auto& c : cases) {
    http::fields h;
    h.set("Content-Type", "text/html");
    // The lower-case name is deliberate input: header names match in any letter case.
    if (!c.contentRange.empty()) h.set("content-range", c.contentRange);
    EXPECT_EQ(isPartialAnswer(c.status, h), c.partial) << c.status << " " << c.contentRange;
  }
}

// The filtered body's length is stated once, whatever the backend stated:
// a right one stays as it came, anything else gives way.
TEST(ModifyResponseBody, ContentLengthStatedOnce) {
  const std::string page = "<p>twenty bytes.</p>";  // 20 bytes, nothing to filter
  // Each inner list is a set of repeated Content-Length fields. "020" has the right value but the
  // wrong spelling and must become "20"; two equal fields must collapse into one.
  const std::vector<std::string> cases[] = {{"20"}, {"5"}, {}, {"20", "20"}, {"020"}, {"20", "5"}, {"5", "20"}};
  for (const auto& stated : cases) {
    http::fields h;
    h.set(http::field::content_type, "text/html");
    // insert adds another field of the same name, where set would replace the earlier one and the
    // duplicate cases would be lost.
    for (const auto& v : stated) h.insert(http::field::content_length, v);
    std::string body = page;
    // An empty result means success, so a true value here is a failure.
    ASSERT_FALSE(ModifyResponseBody(h, body, FilterContext{}));
    EXPECT_EQ(body, page);
    EXPECT_EQ(h.count(http::field::content_length), 1u) << stated.size();
    EXPECT_EQ(h[http::field::content_length], "20") << (stated.empty() ? "" : stated.front());
  }
}

// The field goes directly before the closing tag. The search is case-sensitive, so <FORM></FORM>
// stays empty while the forms on both sides of it are filled.
TEST(ModifyResponseBody, CsrfFieldIntoEveryLowerCaseForm) {
  http::fields h;
  std::string body = "<form a></form><FORM></FORM><form b></form>";
  FilterContext ctx;
  ctx.csrf = true;
  ctx.csrfField = csrfHiddenField("kova-CSRF", "TOKEN==");
  ASSERT_FALSE(ModifyResponseBody(h, body, ctx));
  const std::string field = R"(<input type="hidden" name="kova-CSRF" value="TOKEN==">)";
  EXPECT_EQ(body, "<form a>" + field + "</form><FORM></FORM><form b>" + field + "</form>");
  // No length was stated at the start, so this also shows that the header is added and counts the
  // inserted fields.
  EXPECT_EQ(h["Content-Length"], std::to_string(body.size()));

  // CSRF off, or no token: forms are left alone.
  std::string page = "<form></form>";
  // csrfField still holds the hidden input here, so the flag alone has to stop the insertion.
  ctx.csrf = false;
  ASSERT_FALSE(ModifyResponseBody(h, page, ctx));
  EXPECT_EQ(page, "<form></form>");
  EXPECT_EQ(csrfHiddenField("f", ""), "");
}

// The body is inflated, filtered and compressed again, so the length to state is that of the new
// compressed bytes. The wrong "1" set below must not survive.
TEST(ModifyResponseBody, GzipRoundTripKeepsEncodingAndLength) {
  std::string page = "<html>";
  for (int i = 0; i < 300; ++i) page += "<p>line</p>";
  page += "Apache/2.4.1 (Unix)<form></form></html>";
  http::fields h;
  h.set("Content-Encoding", "gzip");
  h.set("Content-Length", "1");
  std::string body = GzipBody(page);
  FilterContext ctx;
  ctx.csrf = true;
  ctx.csrfField = "<i>";
  ASSERT_FALSE(ModifyResponseBody(h, body, ctx));
  EXPECT_EQ(h["Content-Encoding"], "gzip");
  EXPECT_EQ(h["Content-Length"], std::to_string(body.size()));
  auto plain = GunzipBody(body, 1 << 20);
  ASSERT_TRUE(plain.ok());
  std::string want = page;
  // 19 is the length of "Apache/2.4.1 (Unix)"; the expected page is built by hand with the same
  // two edits the filter makes.
  want.replace(want.find("Apache/2.4.1 (Unix)"), 19, "");
  want.replace(want.find("</form>"), 0, "<i>");
  EXPECT_EQ(*plain, want);
}

// The failure kind separates a page refused for its content from one that could not be inflated
// and one that is too large. The two error prefixes mark the stage: text that is not gzip, or an
// empty body, fails when the reader is opened, while a stream cut to 12 bytes gets past the
// 10-byte fixed header and fails while being read.
TEST(ModifyResponseBody, RefusalsAndBrokenGzip) {
  FilterContext ctx;
  // One byte more than the limit once inflated, so the row tests the exact boundary although the
  // compressed body is small.
  const std::string big = GzipBody(std::string(kMaxFilteredBody + 1, 'a'));
  struct Case {
    std::string encoding, body, errorPrefix;
    FilterFailure::Kind kind;
  } cases[] = {
      {"", "<title>Index of /</title>", "Fatal leaking of: [<title>Index of /] samples", FilterFailure::FatalLeak},
      {"gzip", GzipBody("MySQL Error"), "Fatal leaking of: [MySQL Error] samples", FilterFailure::FatalLeak},
      {"gzip", "not gzip at all", "Reader on gzip body: ", FilterFailure::Unreadable},
      {"gzip", "", "Reader on gzip body: ", FilterFailure::Unreadable},
      {"gzip", GzipBody(std::string(5000, 'a')).substr(0, 12), "Read gzip body: ", FilterFailure::Unreadable},
      {"gzip", big, "Read gzip body: inflated body exceeds", FilterFailure::TooLarge},
  };
  for (const auto& c : cases) {
    http::fields h;
    if (!c.encoding.empty()) h.set("Content-Encoding", c.encoding);
    std::string body = c.body;
    auto err = ModifyResponseBody(h, body, ctx);
    ASSERT_TRUE(err.has_value()) << c.errorPrefix;
    // Only the start of the text is compared, which leaves the codec's own wording after the
    // prefix open.
    EXPECT_EQ(err->error.text().substr(0, c.errorPrefix.size()), c.errorPrefix);
    EXPECT_EQ(err->kind, c.kind) << c.errorPrefix;
    // A body that could not be read goes on (or is refused) as it came.
    if (c.kind != FilterFailure::FatalLeak) {
      EXPECT_EQ(body, c.body) << c.errorPrefix;
    }
  }
  // Other encodings are scanned as the bytes they are.
  http::fields br;
  br.set("Content-Encoding", "br");
  std::string opaque = "\x1b\x02\x00";
  EXPECT_FALSE(ModifyResponseBody(br, opaque, ctx));
}

TEST(ModifyResponseBody, BackendAddressHiddenInBodyAndLocation) {
  http::fields h;
  h.set("Location", "http://127.0.0.1:8081/next");
  std::string body = "see http://127.0.0.1:8081/a and 127.0.0.1:80810";
  FilterContext ctx;
  ctx.requestHost = "example.com";
  ctx.backendAddr = "127.0.0.1:8081";
  ASSERT_FALSE(ModifyResponseBody(h, body, ctx));
  EXPECT_EQ(body, "see http://example.com/a and example.com0");
  EXPECT_EQ(h["Location"], "http://example.com/next");
  // The address is literal text, not a pattern: "127x0x0x1" is no match.
  std::string other = "127x0x0x1:8081";
  ASSERT_FALSE(ModifyResponseBody(h, other, ctx));
  EXPECT_EQ(other, "127x0x0x1:8081");

  // Names match in any letter case, at either end, next to each other and
  // after a near miss.
  ctx.backendAddr = "Backend.Local:8081";
  // The near-miss row "bbackend.local:8081" starts a match at the first b, fails at the second and
  // must still find the address one byte later. "backend.local:80" ends before the address is
  // complete, so it stays.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"BACKEND.local:8081", "example.com"},
      {"xbackend.LOCAL:8081backend.local:8081", "xexample.comexample.com"},
      {"backend.local:808 backend.local:8081", "backend.local:808 example.com"},
      {"bbackend.local:8081", "bexample.com"},
      {"backend.local:80", "backend.local:80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string b = c.in;
    ASSERT_FALSE(ModifyResponseBody(h, b, ctx));
    EXPECT_EQ(b, c.out) << c.in;
  }
}

// 10 MiB of zeros shrink to less than 64 KiB, so the compressed size says nothing about the memory
// needed. The cap applies to the output: 1 MiB stops the inflation with an error, and 11 MiB lets
// the same input through whole.
TEST(Gzip, BombIsCapped) {
  std::string bomb = GzipBody(std::string(10 << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  auto got = GunzipBody(bomb, 1 << 20);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("exceeds"), std::string::npos);
  auto full = GunzipBody(bomb, 11 << 20);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 10u << 20);
}

// The gzip format allows several members in a row. A reader that stopped at the first trailer
// would return "abc" and silently lose the rest.
TEST(Gzip, ConcatenatedMembers) {
  auto got = GunzipBody(GzipBody("abc") + GzipBody("def"), 100);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "abcdef");
}

}  // namespace
}  // namespace kova
