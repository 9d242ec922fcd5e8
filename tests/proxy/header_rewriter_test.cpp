/*
 * Checks how header fields are rewritten on both ways through the proxy. Requests get a cleaned
 * User-Agent and the resolved client address; answers lose fields that tell about the backend and
 * gain protective ones. In both directions the hop-by-hop fields go, along with whatever the
 * Connection fields name. Where the rules have many combinations, the expected result comes from a
 * slower, plainer method (a regular expression, or deleting name by name) and the two must agree.
 * Each test builds its own fields, so the tests share no state and can run in any order.
 */
#include "proxy/header_rewriter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "proxy/transport.h"

namespace kova {
namespace {

namespace http = boost::beast::http;

// Bytes are deleted, not replaced, so the text on both sides closes up: a{b|c}d~e`f becomes
// abcdef. A stray lead byte takes nothing with it either: in the case with \xc3 before a bracket,
// the bracket stays.
TEST(HeaderRewriter, UserAgentCleaning) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"},
      {"curl/8.5.0", "curl/8.5.0"},
      {"a{b|c}d~e`f", "abcdef"},
      {"caf\xc3\xa9 agent", "caf agent"},
      // Bytes that are not valid UTF-8 go like any other non-ASCII byte.
      {"caf\xe9 agent", "caf agent"},
      {"a\xff\xfe\x80"
       "b\xc3",
       "ab"},
      {"x\xc3(y", "x(y"},
      // bytes that are no UTF-8 go too: a lone lead byte, a lone
      // continuation byte, an over-long form
      {"NT 1\xd0\xd1\xcf\xc4 Win64 \x80x\xff\xc0\xaf", "NT 1 Win64 x"},
      {"tab\there\x7f", "tabhere"},
      // " -_" is a range: punctuation from space to underscore stays.
      {"<script>[x]=\"1\"!#$%&*+,:?@^_", "<script>[x]=\"1\"!#$%&*+,:?@^_"},
      {"", ""},
  };
  // The function takes the text by itself, so an empty result is a plain empty string here;
  // leaving the field out altogether is up to ModifyRequestHeaders, tested further down.
  for (const auto& c : cases) EXPECT_EQ(cleanUserAgent(c.in), c.want) << c.in;
}

// The allowed set as a character class, matched over bytes: every byte
// alone and all of them in one text are cleaned alike.
TEST(HeaderRewriter, UserAgentBytesAgreeWithTheCharacterClass) {
  // Latin1 makes RE2 treat each byte as one character. Read as UTF-8, a lone byte from 0x80 up
  // would form no character and the negated class would not remove it. The range from space to
  // underscore is 0x20 to 0x5F and already holds the digits, the capitals and the listed
  // punctuation, so what stays is that range plus a to z.
  const RE2 removed("[^a-zA-Z0-9 -_()/;.]", RE2::Latin1);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Runs 257 rounds: 0 to 255 put one byte between "a" and "z", which shows that its neighbours
  // survive, and round 256 takes the text of all bytes. A failure reported for "byte 256" is
  // therefore about the whole text.
  for (size_t i = 0; i <= all.size(); ++i) {
    std::string text = i < all.size() ? std::string("a") + all[i] + "z" : all;
    std::string want = text;
    RE2::GlobalReplace(&want, removed, "");
    EXPECT_EQ(cleanUserAgent(text), want) << "byte " << i;
  }
}

// Fields go in with Add, so a name given twice stays two fields, which the duplicate User-Agent
// case needs. ClientIP is left unset; a test that wants a resolved address sets it afterwards.
Request requestFrom(std::string remote, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.RemoteAddr = std::move(remote);
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  return r;
}

TEST(HeaderRewriter, RequestSide) {
  auto r = requestFrom("192.0.2.9:5555", {{"User-Agent", "ok{"},
                                          {"user-agent", "second"},
                                          {"X-Client-Ip", "6.6.6.6"},
                                          {"X-Real-Ip", "7.7.7.7"},
                                          {"X-Forwarded-For", "198.51.100.1, 10.0.0.1"}});
  r.ClientIP = "198.51.100.1";  // as resolved on arrival from a trusted proxy
  ModifyRequestHeaders(r);
  // The first User-Agent is cleaned from "ok{" to "ok" and the second, spelled in lower case, is
  // gone: one value remains, so the backend can't pick a different one.
  EXPECT_EQ(r.Header.Values("User-Agent"), (std::vector<std::string_view>{"ok"}));
  for (const char* name : {"X-Forwarded-For", "X-Real-Ip", "X-Client-Ip"})
    EXPECT_EQ(r.Header.Values(name), (std::vector<std::string_view>{"198.51.100.1"})) << name;
  EXPECT_EQ(r.Header.Get("X-Proxy-Active"), "1");

  auto plain = requestFrom("[2001:db8::1]:443", {{"User-Agent", "{}"}});
  ModifyRequestHeaders(plain);
  EXPECT_FALSE(plain.Header.Has("User-Agent"));  // emptied: sent as no field at all
  // With no ClientIP set, the address comes from RemoteAddr, without its port and without the
  // brackets around an IPv6 address.
  EXPECT_EQ(plain.Header.Get("X-Real-Ip"), "2001:db8::1");
}

TEST(HeaderRewriter, ResponseSide) {
  http::fields h;
  h.set("Server", "Apache/2.4");
  h.set("X-Powered-By", "PHP");
  h.set("X-AspNet-Version", "4");
  h.set("X-AspNetMvc-Version", "5");
  h.set("X-Kova", "forged");
  h.set("X-Frame-Options", "DENY");
  h.set("X-Content-Type-Options", "");
  ModifyResponseHeaders(h, false);
  for (const char* gone : {"Server", "X-Powered-By", "X-AspNet-Version", "X-AspNetMvc-Version"})
    EXPECT_EQ(h.find(gone), h.end()) << gone;
  // The marker is overwritten even though the answer brought one, unlike the fields below, where a
  // non-empty value from the backend stays.
  EXPECT_EQ(h["X-Kova"], "01101011011011110111011001100001");
  EXPECT_EQ(h["X-Frame-Options"], "DENY");            // the backend's own value wins
  EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");  // an empty value counts as absent
  EXPECT_EQ(h["X-XSS-Protection"], "1; mode=block");
  EXPECT_EQ(h["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(h.find("Strict-Transport-Security"), h.end());

  http::fields tls;
  ModifyResponseHeaders(tls, true);
  // max-age counts seconds: 31795200 / 86400 is 368 days. It is added only when the second
  // argument is true, and the next block shows that it does not replace a value the backend set.
  EXPECT_EQ(tls["Strict-Transport-Security"], "max-age=31795200");
  http::fields own;
  own.set("Strict-Transport-Security", "max-age=1");
  ModifyResponseHeaders(own, true);
  EXPECT_EQ(own["Strict-Transport-Security"], "max-age=1");
}

// The request side drops what the Connection fields name and the hop fields
// in one pass; checked against dropping them name by name, with the
// Connection fields first, last and twice, their values short and long (the
// names they list are views into them while the fields move).
TEST(ProxyMachinery, HopByHopRequestFieldsAsDelByName) {
  // The 40 letters y match the pool's field of 40 capital Y, so a long name is dropped in another
  // case too. Common string libraries keep a short value such as "close, X-Secret" inside the
  // string object, where it moves along with the field, and a long one like this on the heap; a
  // view into the value can go stale in the first case only.
  const std::string longList = "X-Secret, " + std::string(40, 'y') + ", keep-alive";
  const std::vector<std::pair<std::string, std::string>> pool = {{"Connection", "close, X-Secret"},
                                                                 {"connection", longList},
                                                                 {"X-Secret", "1"},
                                                                 {"x-secret", "2"},
                                                                 {"Keep-Alive", "timeout=5"},
                                                                 {"TE", "trailers"},
                                                                 {"Accept", "*/*"},
                                                                 {std::string(40, 'Y'), "3"},
                                                                 {"Upgrade", "h2c"},
                                                                 {"Cookie", "a=1"},
                                                                 {"Trailer", "X"},
                                                                 {"Proxy-Connection", "x"}};
  // The fixed seed gives the same sequence in every run, so the round number in a failure message
  // is enough to find the input again. Each round draws 0 to 8 fields with repetition, which
  // yields lists without a Connection field as well as lists with several.
  std::mt19937 rng(3);
  for (int round = 0; round < 500; ++round) {
    Headers h;
    const size_t n = rng() % 9;
    for (size_t i = 0; i < n; ++i) {
      const auto& [k, v] = pool[rng() % pool.size()];
      h.Add(k, v);
    }
    Headers want = h;
    // The names are copied into strings before the first Del, because the values they are cut from
    // belong to fields that the deletions remove or move.
    std::vector<std::string> named;
    for (auto v : want.Values("Connection"))
      for (size_t pos = 0; pos <= v.size();) {
        // Without a further comma, find gives npos and min turns that into the end of the value.
        // For "close, X-Secret" (15 characters) the first comma is at 5, the second token runs
        // from 6 to 15, and pos becomes 16, which ends the loop.
        size_t comma = std::min(v.find(',', pos), v.size());
        std::string_view t = v.substr(pos, comma - pos);
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (!t.empty()) named.emplace_back(t);
        pos = comma + 1;
      }
    for (const auto& name : named) want.Del(name);
    for (std::string_view hop : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                 "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
      want.Del(hop);
    removeHopHeaders(h);
    // The sizes must agree before the loop indexes both lists with the same i; ASSERT ends the
    // test here if they don't. The loop then compares position by position, so the order of the
    // remaining fields counts too.
    ASSERT_EQ(h.size(), want.size()) << round;
    for (size_t i = 0; i < h.size(); ++i) {
      EXPECT_EQ(h.fields()[i].name, want.fields()[i].name) << round;
      EXPECT_EQ(h.fields()[i].value, want.fields()[i].value) << round;
    }
  }
}

// Short lists are compared name by name, long ones through a table of the
// names present: both sides, across that boundary, with the list split over
// two Connection fields, names in another case and names that are absent.
TEST(ProxyMachinery, HopByHopShortAndLongLists) {
  struct Case {
    size_t listed;  // fields present and named by the Connection fields
    size_t absent;  // names listed that no field has
    bool split;     // the list in two Connection fields
  } cases[] = {{0, 0, false}, {1, 0, false}, {7, 1, false},  {8, 0, false}, {8, 1, false},
               {9, 0, true},  {4, 5, true},  {30, 3, false}, {30, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.listed << " listed, " << c.absent << " absent, split " << c.split);
    // Both lists begin with keep-alive, which no field here carries. So even the case with nothing
    // listed has a non-empty Connection value, and each Connection field names one more than the
    // table counts.
    std::vector<std::string> lists(2, "keep-alive");
    for (size_t i = 0; i < c.listed + c.absent; ++i) {
      const std::string name = i < c.listed ? "x-f" + std::to_string(i) : "x-missing" + std::to_string(i);
      // When split, even numbers go to the first list and odd ones to the second: with 9 listed,
      // the first names x-f0, x-f2 up to x-f8 and the second x-f1 to x-f7.
      lists[c.split ? i % 2 : 0] += ", " + name;
    }
    Headers h;
    http::fields f;
    // Fills the request and the answer container alike, so both overloads of removeHopHeaders face
    // the same input. insert keeps a second Connection field, where set would replace the first.
    const auto add = [&](const std::string& k, const std::string& v) {
      h.Add(k, v);
      f.insert(k, v);
    };
    add("Accept", "*/*");
    add("Connection", lists[0]);
    for (size_t i = 0; i < c.listed; ++i) add("X-F" + std::to_string(i), "v");
    // The second Connection field comes after the fields it names, so they can't be judged
    // correctly before all Connection fields have been read.
    if (c.split) add("connection", lists[1]);
    add("X-Kept", "1");
    removeHopHeaders(h);
    removeHopHeaders(f);
    std::vector<std::string> request, answer;
    for (const auto& x : h.fields()) request.push_back(x.name);
    for (const auto& x : f) answer.emplace_back(x.name_string());
    const std::vector<std::string> want = {"Accept", "X-Kept"};
    EXPECT_EQ(request, want);
    EXPECT_EQ(answer, want);
  }
}

TEST(ProxyMachinery, UnderscoreFieldsAreDropped) {
  // Gateways read "_" and "-" alike, so each of these would reach the
  // application as a field kova never judged under that name.
  Headers h;
  for (auto [k, v] : std::vector<std::pair<const char*, const char*>>{{"User_Agent", "<script>alert(1)</script>"},
                                                                      {"Accept", "*/*"},
                                                                      {"X_Forwarded_Host", "evil.test"},
                                                                      {"x-original_url", "/admin"},
                                                                      {"_", "1"},
                                                                      {"User-Agent", "curl/8"},
                                                                      {"X-Forwarded-Host", "site.test"}})
    h.Add(k, v);
  // The name alone decides, wherever the underscore stands: x-original_url goes despite its
  // hyphen, and so does a bare "_". The hyphenated twins keep their own values and their order.
  dropUnderscoreFields(h);
  std::vector<std::string> left;
  for (const auto& f : h.fields()) left.push_back(f.name + "=" + f.value);
  EXPECT_EQ(left, (std::vector<std::string>{"Accept=*/*", "User-Agent=curl/8", "X-Forwarded-Host=site.test"}));
}

TEST(ProxyMachinery, HopByHopHeaders) {
  Headers h;
  for (auto [k, v] : std::vector<std::pair<const char*, const char*>>{{"Connection", "keep-alive, X-Secret"},
                                                                      {"X-Secret", "1"},
                                                                      {"Keep-Alive", "timeout=5"},
                                                                      {"Proxy-Authorization", "Basic x"},
                                                                      {"TE", "trailers"},
                                                                      {"Upgrade", "websocket"},
                                                                      {"Transfer-Encoding", "chunked"},
                                                                      {"Accept", "*/*"}})
    h.Add(k, v);
  removeHopHeaders(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.fields()[0].name, "Accept");

  http::fields f;
  f.set("Connection", "close, X-Internal");
  f.set("X-Internal", "1");
  f.set("Transfer-Encoding", "chunked");
  f.set("Content-Type", "text/html");
  removeHopHeaders(f);
  EXPECT_EQ(std::distance(f.begin(), f.end()), 1);

  // Two Connection fields, anywhere, each naming a field on either side.
  http::fields g;
  // X-A stands before the Connection field that names it and x-b after the other one, so names
  // must be gathered from the whole list first. They are added with insert because set would leave
  // just one Connection field.
  g.insert("X-A", "1");
  g.insert("Connection", "x-a");
  g.insert("Accept", "*/*");
  g.insert("connection", "X-B, keep-alive");
  g.insert("x-b", "2");
  g.insert("Keep-Alive", "timeout=5");
  g.insert("Vary", "Accept");
  removeHopHeaders(g);
  std::vector<std::string> left;
  for (const auto& x : g) left.emplace_back(x.name_string());
  EXPECT_EQ(left, (std::vector<std::string>{"Accept", "Vary"}));
  EXPECT_EQ(g.count(http::field::connection), 0u);
}

// The fields in their order, "Name: value" a line.
std::string fieldList(const http::fields& f) {
  std::string out;
  for (const auto& x : f) {
    out += x.name_string();
    out += ": ";
    out += x.value();
    out += "\n";
  }
  return out;
}

// A backend's answer through both response rewrites: what stays keeps its
// order, every Connection field names fields (not only the first), names
// match in any case, and the added fields come last in a fixed order.
TEST(ProxyMachinery, AnswerFieldsThroughBothRewrites) {
  // In the third case Referrer-Policy comes twice, first empty and then "origin". The first value
  // decides: the field counts as absent, both copies go and the default is added at the end. The
  // two forged markers likewise give way to a single one.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> in;
    bool alwaysHTTPS;
    std::string want;
  } cases[] = {
      {"common answer",
       {{"Server", "nginx/1.22.1"},
        {"Date", "Tue, 15 Dec 2026 14:15:14 GMT"},
        {"Content-Type", "text/html"},
        {"Content-Length", "276"},
        {"Connection", "keep-alive"}},
       false,
       "Date: Tue, 15 Dec 2026 14:15:14 GMT\nContent-Type: text/html\nContent-Length: 276\n"
       "X-Kova: 01101011011011110111011001100001\nX-Frame-Options: SAMEORIGIN\n"
       "X-XSS-Protection: 1; mode=block\nX-Content-Type-Options: nosniff\nReferrer-Policy: no-referrer\n"},
      {"named in two Connection fields apart",
       {{"connection", "X-A"},
        {"X-A", "1"},
        {"Set-Cookie", "a=1"},
        {"x-b", "2"},
        {"CONNECTION", "close, x-B"},
        {"Set-Cookie", "b=2"},
        {"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"Upgrade", "h2c"},
        {"Proxy-Connection", "keep-alive"},
        {"Trailer", "X-Sum"}},
       false,
       "Set-Cookie: a=1\nSet-Cookie: b=2\nX-Kova: 01101011011011110111011001100001\n"
       "X-Frame-Options: SAMEORIGIN\nX-XSS-Protection: 1; mode=block\nX-Content-Type-Options: nosniff\n"
       "Referrer-Policy: no-referrer\n"},
      {"backend's own values, forged marker, empty first value",
       {{"x-frame-options", "DENY"},
        {"X-Kova", "forged"},
        {"server", "Apache"},
        {"X-Powered-By", "PHP"},
        {"Referrer-Policy", ""},
        {"Referrer-Policy", "origin"},
        {"X-XSS-Protection", "0"},
        {"x-kova", "again"},
        {"X-Content-Type-Options", "nosniff"},
        {"Strict-Transport-Security", "max-age=1"}},
       true,
       "x-frame-options: DENY\nX-XSS-Protection: 0\nX-Content-Type-Options: nosniff\n"
       "Strict-Transport-Security: max-age=1\nX-Kova: 01101011011011110111011001100001\n"
       "Referrer-Policy: no-referrer\n"},
      {"empty answer, HTTPS always",
       {},
       true,
       "X-Kova: 01101011011011110111011001100001\nX-Frame-Options: SAMEORIGIN\n"
       "X-XSS-Protection: 1; mode=block\nX-Content-Type-Options: nosniff\nReferrer-Policy: no-referrer\n"
       "Strict-Transport-Security: max-age=31795200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields f;
    for (const auto& [k, v] : c.in) f.insert(k, v);
    // Hop fields go before the additions. In the other order, a backend whose Connection field
    // names X-Frame-Options would have the freshly added field removed again.
    removeHopHeaders(f);
    ModifyResponseHeaders(f, c.alwaysHTTPS);
    EXPECT_EQ(fieldList(f), c.want);
  }
}

TEST(LargeFields, RewrittenLikeTheOthersOrRefused) {
  // Beast's fields store their lengths in 16 bits, so 70000 bytes is more than they can hold; such
  // a field is kept in LargeFields, beside the ordinary ones.
  const std::string big(70000, 'v');
  struct Case {
    std::vector<std::string> names;  // each with a large value
    std::string connection;          // the small Connection field, if any
    std::vector<std::string> kept;
    bool refused;
  } cases[] = {
      {{"Content-Security-Policy", "Set-Cookie", "X-Big"},
       "",
       {"Content-Security-Policy", "Set-Cookie", "X-Big"},
       false},
      {{"server", "X-Powered-By", "x-kova", "Strict-Transport-Security", "Date", "X-Big"}, "", {"X-Big"}, false},
      {{"Keep-Alive", "Upgrade", "TE", "X-Big"}, "", {"X-Big"}, false},
      {{"X-Secret", "X-Big"}, "close, x-secret", {"X-Big"}, false},
      {{"Connection", "X-Listed"}, "", {}, false},  // a large Connection names a large field
      {{"X-Big", "content-type"}, "", {}, true},
      {{"Content-Encoding"}, "", {}, true},
      {{"Location"}, "", {}, true},
      {{"Content-Range"}, "", {}, true},
  };
  for (const auto& c : cases) {
    LargeFields large;
    // A large Connection value starts with a real name, x-listed, followed by the filler as a
    // second one. The large X-Listed must go because of it, just as a small Connection field in h
    // can name a large field.
    for (const auto& n : c.names) large.emplace_back(n, n == "Connection" ? "x-listed, " + big : big);
    http::fields h;
    if (!c.connection.empty()) h.set(http::field::connection, c.connection);
    const auto err = RewriteLargeFields(large, h);
    EXPECT_EQ(err.has_value(), c.refused) << c.names.front();
    // After a refusal only the error counts; what is left in the list is not checked.
    if (c.refused) continue;
    std::vector<std::string> kept;
    for (const auto& [name, value] : large) {
      kept.push_back(name);
      EXPECT_EQ(value, big);
    }
    EXPECT_EQ(kept, c.kept) << c.names.front();
  }
}

TEST(ProxyMachinery, AcceptedLine) {
  // The method is padded to four characters: GET gets two spaces before the target and POST one. A
  // longer method such as OPTIONS is written in full with a single space.
  EXPECT_EQ(acceptedLine("1.2.3.4", "127.0.0.1", "GET", "/a?b"), "[1.2.3.4; 127.0.0.1] GET  /a?b");
  EXPECT_EQ(acceptedLine("a", "b", "POST", "/"), "[a; b] POST /");
  EXPECT_EQ(acceptedLine("a", "b", "OPTIONS", "*"), "[a; b] OPTIONS *");
}

}  // namespace
}  // namespace kova
