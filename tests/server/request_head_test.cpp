/*
 * Checks how the bytes of an HTTP/1 request are cut up, judged and read. FindHeadEnd finds a head
 * in a buffer, FieldLineCount counts its field lines, ParseRequestHead accepts or refuses it, and
 * ReadRequestLine still fills in method, target and version when parsing failed. For bodies, the
 * parsed head is turned into a short framing head that is fed to RequestBodyParser before the body
 * bytes. Most tests are tables of input and expected result, with a text in each row or the input
 * itself to name a failing case.
 */
#include "server/request_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>

namespace kova {
namespace {

// A head from its lines: request line first, then field lines.
std::string head(std::initializer_list<std::string_view> lines) {
  // Adds a CRLF to each line and an empty line at the end, and leaves the lines themselves
  // untouched, so malformed ones arrive as written. Heads with wrong line ends or no final empty
  // line cannot be made this way and are written out in full by the tests.
  std::string out;
  for (auto l : lines) {
    out += l;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

TEST(RequestHead, RefusesAmbiguousHeads) {
  struct Case {
    const char* why;
    std::string text;
  };
  const std::string H = "Host: shop.example";
  // Some values sit right at an edge: port 65536 is one past the largest, 9223372036854775808 is
  // 2^63, and 18446744073709551617 is 2^64 + 1, which would wrap round to 1 in 64 bits. The NUL
  // case gives its length of 8 explicitly, because a string built from the bare literal would end
  // at the NUL. Repeated Host fields are refused even when they are equal.
  const std::vector<Case> cases = {
      {"no version (HTTP/0.9)", "GET /\r\n\r\n"},
      {"two spaces", head({"GET  / HTTP/1.1", H})},
      {"tab separator", head({"GET\t/ HTTP/1.1", H})},
      {"lower-case version", head({"GET / http/1.1", H})},
      {"version 2.0", head({"GET / HTTP/2.0", H})},
      {"method with slash", head({"G/ET / HTTP/1.1", H})},
      {"fragment in target", head({"GET /a#b?c HTTP/1.1", H})},
      {"control byte in target", head({"GET /a\x01 HTTP/1.1", H})},
      {"authority form", head({"CONNECT shop.example:443 HTTP/1.1", H})},
      {"asterisk on GET", head({"GET * HTTP/1.1", H})},
      {"other scheme", head({"GET ftp://shop.example/ HTTP/1.1", H})},
      {"userinfo in target", head({"GET http://u:p@shop.example/ HTTP/1.1", H})},
      {"empty host in target", head({"GET http:///x HTTP/1.1", H})},
      {"empty host with port in target", head({"GET http://:80/x HTTP/1.1", H})},
      {"bad port in target", head({"GET http://shop.example:8x/ HTTP/1.1", H})},
      {"no Host on 1.1", head({"GET / HTTP/1.1"})},
      {"two Host", head({"GET / HTTP/1.1", H, "Host: evil.example"})},
      {"two equal Host", head({"GET / HTTP/1.1", H, H})},
      {"Host with space", head({"GET / HTTP/1.1", "Host: pr .kv"})},
      {"Host with userinfo", head({"GET / HTTP/1.1", "Host: u@shop.example"})},
      {"Host with path", head({"GET / HTTP/1.1", "Host: shop.example/x"})},
      {"Host port too large", head({"GET / HTTP/1.1", "Host: shop.example:65536"})},
      {"Host two colons", head({"GET / HTTP/1.1", "Host: shop.example:80:80"})},
      {"Host bad escape", head({"GET / HTTP/1.1", "Host: sh%zzop"})},
      {"Host bad IPv6", head({"GET / HTTP/1.1", "Host: [::g]"})},
      {"Host IPv6 zone", head({"GET / HTTP/1.1", "Host: [fe80::1%25eth0]"})},
      {"Host unclosed bracket", head({"GET / HTTP/1.1", "Host: [::1"})},
      {"Host name too long", head({"GET / HTTP/1.1", "Host: " + std::string(256, 'a')})},
      {"two Host on 1.0", head({"GET / HTTP/1.0", H, H})},
      {"space before colon", head({"GET / HTTP/1.1", "Host : shop.example"})},
      {"tab before colon", head({"GET / HTTP/1.1", H, "Content-Length\t: 0"})},
      {"empty field name", head({"GET / HTTP/1.1", H, ": x"})},
      {"no colon", head({"GET / HTTP/1.1", H, "X-A"})},
      {"obs-fold", head({"GET / HTTP/1.1", H, "X-A: a", " b"})},
      {"folded Transfer-Encoding", head({"POST / HTTP/1.1", H, "Transfer-Encoding:", " chunked"})},
      {"white space before first field", head({"GET / HTTP/1.1", " Host: shop.example"})},
      {"bare CR in value", head({"GET / HTTP/1.1", H, "X-A: a\rb"})},
      {"bare LF in value", head({"GET / HTTP/1.1", H, "X-A: a\nb"})},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: shop.example\n\n"},
      {"NUL in value", head({"GET / HTTP/1.1", H, std::string("X-A: a\0b", 8)})},
      {"DEL in value", head({"GET / HTTP/1.1", H, "X-A: a\x7f"})},
      {"xchunked", head({"POST / HTTP/1.1", H, "Transfer-Encoding: xchunked"})},
      {"gzip, chunked", head({"POST / HTTP/1.1", H, "Transfer-Encoding: gzip, chunked"})},
      {"chunked, chunked", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked, chunked"})},
      {"chunked twice", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"})},
      {"chunked with parameter", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked;q=1"})},
      {"identity", head({"POST / HTTP/1.1", H, "Transfer-Encoding: identity"})},
      {"empty coding", head({"POST / HTTP/1.1", H, "Transfer-Encoding:"})},
      {"coding on 1.0", head({"POST / HTTP/1.0", H, "Transfer-Encoding: chunked"})},
      {"TE and CL", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked", "Content-Length: 3"})},
      {"CL and TE", head({"POST / HTTP/1.1", H, "Content-Length: 3", "Transfer-Encoding: chunked"})},
      {"CL plus sign", head({"POST / HTTP/1.1", H, "Content-Length: +3"})},
      {"CL minus", head({"POST / HTTP/1.1", H, "Content-Length: -1"})},
      {"CL hex", head({"POST / HTTP/1.1", H, "Content-Length: 0x3"})},
      {"CL inner space", head({"POST / HTTP/1.1", H, "Content-Length: 1 2"})},
      {"CL empty", head({"POST / HTTP/1.1", H, "Content-Length:"})},
      {"CL different list", head({"POST / HTTP/1.1", H, "Content-Length: 3, 4"})},
      {"CL empty list item", head({"POST / HTTP/1.1", H, "Content-Length: 3,"})},
      {"CL different fields", head({"POST / HTTP/1.1", H, "Content-Length: 3", "Content-Length: 4"})},
      {"CL over 2^63", head({"POST / HTTP/1.1", H, "Content-Length: 9223372036854775808"})},
      {"CL over 2^64", head({"POST / HTTP/1.1", H, "Content-Length: 18446744073709551617"})},
      {"two Content-Type",
       head({"POST / HTTP/1.1", H, "Content-Type: text/plain", "Content-Type: application/x-www-form-urlencoded"})},
      {"line without CRLF at the end", "GET / HTTP/1.1\r\nHost: shop.example\r\n"},
  };
  for (const auto& c : cases) {
    auto h = ParseRequestHead(c.text);
    // Only the refusal is checked, not its reason. A new row should therefore be valid in every
    // other respect, or it may pass because of a different fault.
    EXPECT_FALSE(h.ok()) << c.why;
  }
}

TEST(RequestHead, AcceptsOneMeaning) {
  struct Case {
    const char* why;
    std::string text;
    // The host is expected as it was sent, with its case and port: SHOP.Example:8080 is not
    // lowered or split. In absolute form it comes from the target and not from the Host field.
    std::string host, path, query;
    bool chunked;
    // An empty optional means that no Content-Length was sent, which is not the same as a length
    // of 0.
    std::optional<uint64_t> length;
    bool keepAlive;
  };
  const std::string H = "Host: shop.example";
  const std::vector<Case> cases = {
      {"plain GET", head({"GET /a?b=1 HTTP/1.1", H}), "shop.example", "/a", "b=1", false, {}, true},
      {"Host with port and case",
       head({"GET / HTTP/1.1", "Host: SHOP.Example:8080"}),
       "SHOP.Example:8080",
       "/",
       "",
       false,
       {},
       true},
      {"Host with empty port",
       head({"GET / HTTP/1.1", "Host: shop.example:"}),
       "shop.example:",
       "/",
       "",
       false,
       {},
       true},
      {"Host IPv6 with port", head({"GET / HTTP/1.1", "Host: [::1]:80"}), "[::1]:80", "/", "", false, {}, true},
      {"Host IPv4", head({"GET / HTTP/1.1", "Host: 127.0.0.1"}), "127.0.0.1", "/", "", false, {}, true},
      {"empty Host", head({"GET / HTTP/1.1", "Host:"}), "", "/", "", false, {}, true},
      {"Host with OWS", head({"GET / HTTP/1.1", "Host: \tshop.example \t"}), "shop.example", "/", "", false, {}, true},
      {"chunked in capitals",
       head({"POST / HTTP/1.1", H, "Transfer-Encoding: CHUNKED"}),
       "shop.example",
       "/",
       "",
       true,
       {},
       true},
      {"CL leading zeros", head({"POST / HTTP/1.1", H, "Content-Length: 007"}), "shop.example", "/", "", false, 7,
       true},
      {"CL with more zeros than 64 bits have digits",
       head({"POST / HTTP/1.1", H, "Content-Length: 0000000000000000000000005"}), "shop.example", "/", "", false, 5,
       true},
      {"CL equal list", head({"POST / HTTP/1.1", H, "Content-Length: 5, 5"}), "shop.example", "/", "", false, 5, true},
      {"CL equal fields", head({"POST / HTTP/1.1", H, "content-length: 5", "Content-Length: 5"}), "shop.example", "/",
       "", false, 5, true},
      {"absolute form routes by its authority",
       head({"GET http://other.example/x?y HTTP/1.1", H}),
       "other.example",
       "/x",
       "y",
       false,
       {},
       true},
      {"absolute form without path",
       head({"GET HTTPS://other.example:8443?q HTTP/1.1", H}),
       "other.example:8443",
       "/",
       "q",
       false,
       {},
       true},
      {"HTTP/1.0 without Host", head({"GET / HTTP/1.0"}), "", "/", "", false, {}, false},
      {"HTTP/1.0 keep-alive", head({"GET / HTTP/1.0", "Connection: Keep-Alive"}), "", "/", "", false, {}, true},
      {"HTTP/1.1 close in a list",
       head({"GET / HTTP/1.1", H, "Connection: foo, close"}),
       "shop.example",
       "/",
       "",
       false,
       {},
       false},
      {"later minor version", head({"GET / HTTP/1.9", H}), "shop.example", "/", "", false, {}, true},
      {"OPTIONS *", head({"OPTIONS * HTTP/1.1", H}), "shop.example", "*", "", false, {}, true},
      {"raw UTF-8 in target and value",
       head({"GET /caf\xc3\xa9 HTTP/1.1", H, "X-A: caf\xc3\xa9"}),
       "shop.example",
       "/caf\xc3\xa9",
       "",
       false,
       {},
       true},
  };
  for (const auto& c : cases) {
    auto h = ParseRequestHead(c.text);
    // Has to stop the test, since the lines below read through h, which holds no head after a
    // failure.
    ASSERT_TRUE(h.ok()) << c.why << ": " << h.error().text();
    EXPECT_EQ(h->host, c.host) << c.why;
    EXPECT_EQ(h->rawPath, c.path) << c.why;
    EXPECT_EQ(h->rawQuery, c.query) << c.why;
    EXPECT_EQ(h->chunked, c.chunked) << c.why;
    EXPECT_EQ(h->contentLength, c.length) << c.why;
    EXPECT_EQ(h->keepAlive, c.keepAlive) << c.why;
  }
}

TEST(RequestHead, FieldsKeepOrderAndLargeValues) {
  const std::string cookie(200000, 'c');
  // X-B appears first and last, so both the order and the keeping of repeated fields can be seen:
  // index 0 is the first X-B and index 3 the second. The cookie value of 200000 bytes must come
  // through whole.
  auto h = ParseRequestHead(head({"GET / HTTP/1.1", "X-B: 1", "Host: shop.example", "Cookie: a=" + cookie, "X-B: 2"}));
  ASSERT_TRUE(h.ok());
  const auto& f = h->fields.fields();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].name, "X-B");
  EXPECT_EQ(f[2].value, "a=" + cookie);
  EXPECT_EQ(f[3].value, "2");
}

// Every byte at every place of a block of sixteen and of the tail after it,
// in the target, a field name and a field value: the block tests and the
// table must refuse exactly what the byte-by-byte rules refuse.
TEST(RequestHead, EveryByteOfTargetsAndValuesIsJudgedAlike) {
  // Tab is the only control byte allowed in a value. Bytes from 0x80 up pass here and in targets,
  // which is what lets raw UTF-8 through.
  const auto valueByteOK = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  // Starts above 0x20 because a space ends the target in the request line, and leaves out #
  // because a fragment is never sent to a server.
  const auto targetByteOK = [](unsigned char c) { return c > 0x20 && c != 0x7f && c != '#'; };
  // isalnum depends on the locale; in the default C locale it accepts ASCII letters and digits
  // only. The string_view does not include the literal's closing NUL, so byte 0 is not found in
  // it.
  const auto nameByteOK = [](unsigned char c) {  // tchar
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (unsigned b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    // 5 bytes are shorter than a block, 16 fill one, and 40 make two blocks with 8 left over. That
    // is 61 places for each of the 256 byte values, with three heads parsed for each.
    for (size_t len : {5u, 16u, 40u}) {
      for (size_t at = 0; at < len; ++at) {
        std::string value(len, 'v');
        value[at] = static_cast<char>(c);
        // The slash in front is never replaced, so the target keeps its origin form whatever byte
        // is tested.
        std::string target = "/" + std::string(len, 't');
        target[1 + at] = static_cast<char>(c);
        // The X in front keeps the name from being empty when the tested byte is a colon, and
        // keeps the line from starting with white space, which would make it a folded line and a
        // different fault.
        std::string name = "X" + std::string(len, 'n');
        name[1 + at] = static_cast<char>(c);
        // A colon ends the name early and leaves a valid one.
        const bool nameOK = ParseRequestHead(head({"GET / HTTP/1.1", "Host: x", name + ": v"})).ok();
        EXPECT_EQ(nameOK, nameByteOK(c) || c == ':') << "byte " << b << " at " << at << " of " << len;
        const bool valueOK = ParseRequestHead(head({"GET / HTTP/1.1", "Host: x", "X-V: " + value})).ok();
        const bool targetOK = ParseRequestHead(head({"GET " + target + " HTTP/1.1", "Host: x"})).ok();
        EXPECT_EQ(valueOK, valueByteOK(c)) << "byte " << b << " at " << at << " of " << len;
        EXPECT_EQ(targetOK, targetByteOK(c)) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
}

TEST(RequestHead, FindHeadEnd) {
  struct Case {
    std::string buf;
    // skip counts the empty lines before the head. end is counted from there and not from the
    // start of the buffer: in the second case the head is 14 + 4 = 18 bytes long after a skip of
    // 4. It includes the final empty line, as in the first case: 14 + 2 + 7 + 2 + 2 = 27.
    size_t skip, end;
  };
  const size_t npos = std::string_view::npos;
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 0, 27},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 4, 18},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, npos},
      {"GET / HTTP/1.1\nHost: a\n\nX", 0, 24},  // found, to be refused by the parser
      {"\r\n", 2, npos},
      {"", 0, npos},
  };
  for (const auto& c : cases) {
    HeadSpan s = FindHeadEnd(c.buf);
    EXPECT_EQ(s.skip, c.skip) << c.buf;
    EXPECT_EQ(s.end, c.end) << c.buf;
  }
}

// The count the field bound is judged by: every line between the request
// line and the final empty one, empty values and bare LFs included.
TEST(RequestHead, FieldLineCount) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1},
      {"GET / HTTP/1.1\r\nHost: a\r\nX:\r\nX:\r\nX:\r\n\r\n", 4},
      {"GET / HTTP/1.1\nHost: a\nX: b\n\n", 2},
      {"", 0},
  };
  // An empty buffer counts as 0, so the function can be called before anything is known about the
  // head.
  for (const auto& [head, want] : cases) EXPECT_EQ(FieldLineCount(head), want) << head;
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5000; ++i) many += "X:\r\n";
  many += "\r\n";
  EXPECT_EQ(FieldLineCount(many), 5000u);
}

// Decodes body bytes after the framing head of h; nullopt on a framing error.
std::optional<std::string> decodeBody(const RequestHead& h, std::string_view wire) {
  RequestBodyParser p;
  // Chunked framing only adds bytes, so the decoded body can never be longer than the wire data,
  // and this buffer is large enough.
  std::string body(wire.size(), '\0');
  p.SetOutput(body.data(), body.size());
  boost::beast::error_code ec;
  const std::string framing = FramingHead(h);
  // The framing head goes in first and tells the parser whether to expect a length, chunks or no
  // body at all. The client's own head never reaches this parser.
  p.put(boost::asio::buffer(framing), ec);
  if (ec) return std::nullopt;
  // Makes one put call go on through as much of the body as it can, instead of stopping after each
  // part.
  p.eager(true);
  while (!p.is_done() && !wire.empty()) {
    // put may use only some of the bytes. The rest stays at the front of wire and is offered again
    // in the next round.
    size_t used = p.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    // The parser wants more than is left, and no more will come. The is_done check below then
    // reports the body as cut short.
    if (ec == boost::beast::http::error::need_more) break;
    if (ec) return std::nullopt;
    wire.remove_prefix(used);
  }
  if (!p.is_done()) return std::nullopt;
  // Cuts the buffer to the bytes written; the rest of it was room for chunk framing and trailers.
  body.resize(p.Got());
  return body;
}

TEST(RequestHead, FramingHeadGivesTheSameBody) {
  struct Case {
    const char* why;
    std::string head, wire;
    std::optional<std::string> body;
  };
  const std::string H = "Host: a";
  // With a length of 3, reading stops after abc and def is left over. Without framing the body is
  // empty and the wire is not read. The large chunk size is 2^64 + 1 in hex: wrapped to 64 bits it
  // would be 1 and match the single byte that follows. The trailer of 100000 bytes must neither
  // fail nor show up in the body.
  const std::vector<Case> cases = {
      {"length", head({"POST / HTTP/1.1", H, "Content-Length: 3"}), "abcdef", "abc"},
      {"none", head({"POST / HTTP/1.1", H}), "abc", ""},
      {"chunked with extension and trailer", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked"}),
       "3;x=y\r\nabc\r\n0\r\nX-T: " + std::string(100000, 't') + "\r\n\r\n", "abc"},
      {"chunk size overflow", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked"}),
       "10000000000000001\r\na\r\n0\r\n\r\n", std::nullopt},
      {"chunk size with sign", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked"}), "+1\r\na\r\n0\r\n\r\n",
       std::nullopt},
      {"bare LF after chunk size", head({"POST / HTTP/1.1", H, "Transfer-Encoding: chunked"}), "1\na\r\n0\r\n\r\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = ParseRequestHead(c.head);
    // decodeBody needs a parsed head, so a row whose head is refused ends the test here.
    ASSERT_TRUE(h.ok()) << c.why;
    EXPECT_EQ(decodeBody(*h, c.wire), c.body) << c.why;
  }
}

}  // namespace
}  // namespace kova

namespace kova {
namespace {

TEST(ReadRequestLineTest, NamesWhatItCanOfAHeadThatDidNotParse) {
  // The first head has two different lengths and would be refused, yet its request line can still
  // be named. What is missing stays at a default: an empty target and version 11 for GARBAGE. In
  // GET /a b c HTTP/1.1 the target ends at the first space after it.
  const struct {
    std::string_view head, method, target;
    int version;
  } cases[] = {
      {"GET /bad HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "GET", "/bad", 11},
      {"POST /x HTTP/1.0\r\n\r\n", "POST", "/x", 10},
      {"GARBAGE\r\n\r\n", "GARBAGE", "", 11},
      {"GET /a b c HTTP/1.1\r\n\r\n", "GET", "/a", 11},
      {"", "", "", 11},
  };
  for (const auto& c : cases) {
    // A new head for each case, so that no value left from the one before can make a check pass.
    RequestHead h;
    ReadRequestLine(c.head, h);
    EXPECT_EQ(h.method, c.method) << c.head;
    EXPECT_EQ(h.target, c.target) << c.head;
    EXPECT_EQ(h.version, c.version) << c.head;
  }
  RequestHead h;
  ReadRequestLine("GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", h);
  // The target sent has 100001 bytes with its slash, and only the first 8192 are kept.
  EXPECT_EQ(h.target.size(), 8192u);  // bounded
}

}  // namespace
}  // namespace kova
