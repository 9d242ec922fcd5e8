// The request pipeline without a client socket: an Exchange gets a request
// model, an in-memory body and a sink that records what it is told to write,
// and forwards to a small backend on loopback. Each stage's answer is seen
// from the outside: what the client gets, and whether the backend was asked.
#include "pipeline/exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "config/configuration.h"
#include "config/example_writer.h"
#include "report/log_manager.h"
#include "util/colors.h"

namespace kova {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;
// Turns a failed call into an error code at the front of the result tuple instead of an exception;
// the `auto [ec, ...]` lines below unpack and test it.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A backend that reads one request per connection, keeps it, and answers
// with the canned answer.
class Backend {
 public:
  // Port 0 lets the system pick a free port, which addr() then reports. The accept loop is only
  // queued here: it moves on while io runs, which in the fixture happens inside run().
  explicit Backend(net::io_context& io) : acceptor_(io, {net::ip::make_address("127.0.0.1"), 0}) {
    net::co_spawn(io, accept(), net::detached);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // The pending accept completes with an error, which ends the loop, and later connects are
  // refused. addr() asks the open acceptor for its port, so it has to be called before this.
  void stop() { acceptor_.close(); }

  // A test that swaps the answer must keep Content-Length equal to the size of the body, as here 5
  // for "hello".
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  std::vector<std::string> requests;  // head and body of each, as received

 private:
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow one does not hold up the next accept.
      // serve takes the socket by value because its frame must own it after this iteration ends.
      net::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket sock) {
    std::string in;
    // n counts the head through its blank line, but the read may take in more, so in can already
    // hold some or all of the body.
    auto [ec, n] = co_await net::async_read_until(sock, net::dynamic_buffer(in), "\r\n\r\n", kTuple);
    if (ec) co_return;
    size_t length = 0;
    // Only a match inside the head counts, since a body may hold the same text. 16 is the length
    // of "Content-Length: ", and stoul stops at the line end. Without a match length stays 0 and
    // no body is awaited.
    if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < n)
      length = std::stoul(in.substr(at + 16));
    // Reads what is still missing: with a head of 200 bytes, a length of 204800 and 712 bytes
    // already in, that is 200 + 204800 - 712 = 204288 bytes, placed right behind the ones it has.
    if (in.size() < n + length) {
      const size_t have = in.size();
      in.resize(n + length);
      auto [rec, m] = co_await net::async_read(sock, net::buffer(in.data() + have, n + length - have), kTuple);
      if (rec) co_return;
    }
    // Kept before the answer is written, so once a test has the backend's answer the request is
    // already in the list.
    requests.push_back(in);
    co_await net::async_write(sock, net::buffer(answer), kTuple);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }

  tcp::acceptor acceptor_;
};

// A body held in memory, read as a front reads one off the wire; forced
// makes every read end that way (bad framing, a client that never sends).
class MemoryBody final : public RequestBody {
 public:
  explicit MemoryBody(std::string data, std::optional<BodyRead> forced = {})
      : data_(std::move(data)), forced_(forced) {}

  // The lease is left untouched, so no memory is accounted for. Both reads go through take(),
  // which consumes nothing: a later call starts at the first byte again.
  net::awaitable<BodyRead> ReadAll(size_t cap, MemoryLease&, std::string& out) override { co_return take(cap, out); }
  net::awaitable<BodyRead> Prefetch(size_t n, std::string& out) override { co_return take(n, out); }
  // Gives the prefix back first, then the data behind it: for "abcdef" and the prefix "abc" the
  // source yields "abcdef" once. The min keeps substr from throwing when the prefix is longer than
  // the data. The body owns the source, so the pointer lasts until the next Rest() or the end of
  // the body.
  BodySource* Rest(std::string prefix) override {
    rest_ = std::make_unique<Source>(prefix + data_.substr(std::min(prefix.size(), data_.size())));
    return rest_.get();
  }
  // True only once Rest() was called and its source read to the end; a body taken through ReadAll
  // or Prefetch alone does not count as done.
  bool Done() const override { return rest_ && rest_->sent == rest_->data.size(); }
  bool Malformed() const override { return false; }

 private:
  struct Source final : BodySource {
    explicit Source(std::string d) : data(std::move(d)) {}
    net::awaitable<Result<size_t>> Read(char* buf, size_t cap) override {
      // At the end of the data n becomes 0, which is how the reader learns that the body is over.
      const size_t n = std::min(cap, data.size() - sent);
      std::memcpy(buf, data.data() + sent, n);
      sent += n;
      co_return n;
    }
    std::string data;
    size_t sent = 0;
  };
  // Hands out up to one byte more than the cap. With cap 4, "abcdef" gives "abcde" and cut, while
  // "abcd" gives all of it and whole. A forced end returns before out is touched.
  BodyRead take(size_t cap, std::string& out) {
    if (forced_) return *forced_;
    out = data_.substr(0, cap + 1);
    return data_.size() > cap ? BodyRead::cut : BodyRead::whole;
  }

  std::string data_;
  std::optional<BodyRead> forced_;
  std::unique_ptr<Source> rest_;
};

// What the client would get.
struct Answer {
  // Stays 0 when the sink was never asked to write, which is how a test sees that the client got
  // no answer.
  unsigned status = 0;
  http::fields fields;
  std::string body;
  bool keepAlive = false;
  int writes = 0;
};

class RecordingSink final : public ResponseSink {
 public:
  net::awaitable<kova::Written> Write(ProxyResponse& res, bool keepAlive) override {
    got.writes++;
    got.status = res.msg.result_int();
    // insert rather than set, so a field that occurs several times is kept each time.
    for (const auto& f : res.msg) got.fields.insert(f.name_string(), f.value());
    got.body = res.msg.body();
    got.keepAlive = keepAlive;
    // With a relay the body still has to be pulled from the backend. Each read gets its own five
    // seconds, and a failed read ends the loop like the end of the body, so a broken relay shows
    // up as a shorter body.
    if (res.relay) {
      char buf[4096];
      for (;;) {
        auto n =
            co_await res.relay->ReadBody(buf, sizeof buf, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        if (!n || *n == 0) break;
        got.body.append(buf, *n);
      }
    }
    co_return keepAlive ? kova::Written::Ok : kova::Written::Close;
  }
  net::awaitable<void> Tunnel(BackendConn&, const TunnelLimits&, std::string) override { co_return; }
  Answer got;
};

// Screened requests are answered with status 200 as well, so this text in the body is what tells a
// block page from a page of the backend.
constexpr std::string_view kBlockMark = "SPL-C ERROR";

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)DefaultLog();
    color::SetEnabledForTesting(false);
    old_ = fs::current_path();
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories; a leftover of the same name is removed first.
    dir_ = fs::temp_directory_path() / ("kova-exchange-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    site_.listenAddr = "127.0.0.1:8080";  // the front address of the routes configure() writes
  }
  void TearDown() override {
    // Has to come before the directory is left and deleted, so that no write is still under way
    // there. The error_code overload below keeps a failed removal from throwing.
    WaitExampleFileWrites();
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The configuration with extra lines; the front and backend addresses
  // only have to be valid (the transport is told the backend itself).
  void configure(const std::string& extra = {}) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded. Since extra follows the route directly, a line indented by four spaces adds
    // another route and an unindented one starts a new section.
    std::ofstream("kova.yml") << "AutoCert: false\nRoutes:\n    127.0.0.1:8080->" << backend_.addr()
                              << ": example.test\n"
                              << extra;
    cfg_ = LoadConfiguration("kova.yml");
    ASSERT_TRUE(cfg_);
  }

  struct Sent {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::optional<BodyRead> bodyEnds;  // forced end of every body read
    std::string client = "192.0.2.1:4000";
  };

  // One request through a fresh exchange, as the HTTP/1.1 front fills it in.
  Answer run(const Sent& s, After* after = nullptr) {
    // Made anew for each request, so no backend connection is carried over from one run to the
    // next.
    Transport transport(false, io_.get_executor());
    ClientConnection conn;
    conn.remoteAddr = s.client;
    Exchange x(site_, transport, cfg_, conn);
    FrontRequest& in = x.request();
    Request& r = in.proxy.req;
    r.Method = s.method;
    r.RequestURI = s.target;
    r.RemoteAddr = s.client;
    r.Scheme = "http";
    // "/page?x=1" becomes the path "/page" and the query "x=1"; without a question mark the whole
    // target is the path.
    const auto q = s.target.find('?');
    r.Path = s.target.substr(0, q);
    if (q != std::string::npos) r.RawQuery = s.target.substr(q + 1);
    in.proxy.rawPath = r.Path;
    in.proxy.hostHeader = "example.test";
    for (const auto& [name, value] : s.fields) r.Header.Add(name, value);
    in.proxy.start = std::chrono::steady_clock::now();
    MemoryBody body(s.body, s.bodyEnds);
    // A forced end attaches a body even when its text is empty, so that there is something to fail
    // on reading.
    if (!s.body.empty() || s.bodyEnds) {
      in.declaredLength = s.body.size();
      r.ContentLength = static_cast<int64_t>(s.body.size());
      in.body = &body;
    }
    RecordingSink sink;
    After done = After::next;
    bool finished = false;
    // The coroutine works on the locals of run() by reference, so the loop below has to drive it
    // to its end before they go away.
    net::co_spawn(
        io_,
        [&]() -> net::awaitable<void> {
          done = co_await x.Run(sink);
          finished = true;
        },
        net::detached);
    // Clears the stopped state an earlier run may have left; without this, run_one_for would
    // return at once and nothing would progress.
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished && std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(finished);
    if (after != nullptr) *after = done;
    return sink.got;
  }

  net::io_context io_;
  // Declared after io_ because its constructor needs the context, and destroyed before it.
  Backend backend_{io_};
  ExchangeSettings site_;
  std::shared_ptr<const Configuration> cfg_;
  fs::path old_, dir_;
};

TEST_F(ExchangeTest, LocalAnswersNeverReachTheBackend) {
  configure();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string field, value;  // one field the answer must carry
    bool keepAlive;
  } cases[] = {
      {"OPTIONS", "*", 200, "Allow", "GET, POST, HEAD", true},
      {"GET", "*", 400, "Content-Type", "text/plain; charset=utf-8", false},
      {"GET", "/a/../b", 301, "Location", "/b", true},
      {"GET", "//b", 301, "Location", "/b", true},
  };
  for (const auto& c : cases) {
    const Answer got = run({.method = c.method, .target = c.target});
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    // Compared as a prefix, so Allow may list further methods after these three.
    EXPECT_TRUE(std::string(got.fields[c.field]).starts_with(c.value)) << c.target << ": " << got.fields[c.field];
    EXPECT_EQ(got.keepAlive, c.keepAlive) << c.target;
    EXPECT_EQ(got.writes, 1);
  }
  EXPECT_TRUE(backend_.requests.empty());
}

TEST_F(ExchangeTest, ChallengeAndHTTPSRedirectAnsweredByTheFront) {
  // The indented line lands under Routes, giving example.test a route on port 443 beside the plain
  // one.
  configure("    127.0.0.1:443->127.0.0.1:1: example.test\n");  // a TLS route too
  // Echoes its arguments, so the body shows that host and path both arrived.
  site_.router.setChallengeHandler([](std::string_view host, std::string_view path) {
    return ChallengeAnswer{200, std::string(host) + " " + std::string(path)};
  });
  Answer got = run({.target = "/.well-known/acme-challenge/tok"});
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "example.test /.well-known/acme-challenge/tok");

  site_.httpsRedirect = true;
  got = run({.target = "/page?x=1"});
  EXPECT_EQ(got.status, 301u);
  EXPECT_EQ(got.fields["Location"], "https://example.test/page?x=1");
  EXPECT_FALSE(got.keepAlive);
  EXPECT_TRUE(backend_.requests.empty());

  // The TLS domains are the snapshot's: a reload that drops the TLS route
  // serves the domain plainly on the same front.
  configure();
  got = run({.target = "/page?x=1"});
  EXPECT_NE(got.status, 301u);
  EXPECT_EQ(backend_.requests.size(), 1u);
}

TEST_F(ExchangeTest, AdmissionRefusesOverTheRateBeforeTheBody) {
  configure("Limits:\n    Requests: 1/m\n");
  const Sent s{.method = "POST",
               .target = "/form",
               .fields = {{"Content-Type", "application/x-www-form-urlencoded"}},
               .body = "a=1",
               .client = "192.0.2.50:1"};
  // The bucket holds twice the rate: two pass, the third is over it.
  EXPECT_EQ(run(s).status, 200u);
  EXPECT_EQ(run(s).status, 200u);
  // Each run builds a new Exchange and Transport, yet the third is refused: the count lives
  // outside both. The two requests at the backend show that the refused one was not forwarded.
  const Answer third = run(s);
  EXPECT_EQ(third.status, 429u);
  EXPECT_FALSE(third.fields["Retry-After"].empty());
  EXPECT_EQ(backend_.requests.size(), 2u);
  // Another client has its own rate.
  Sent other = s;
  other.client = "192.0.2.51:1";
  EXPECT_EQ(run(other).status, 200u);
}

TEST_F(ExchangeTest, ScreeningRefusesWithTheBlockPage) {
  configure();
  struct Case {
    Sent sent;
    std::string what;
  } cases[] = {
      {{.target = "/?q=1'+union+select+password+from+users--"}, "query"},
      {{.method = "POST",
        .target = "/comment",
        .fields = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = "text=%3Cscript%3Ealert(document.cookie)%3C/script%3E"},
       "form body"},
  };
  for (const auto& c : cases) {
    const Answer got = run(c.sent);
    EXPECT_EQ(got.status, 200u) << c.what;
    EXPECT_NE(got.body.find(kBlockMark), std::string::npos) << c.what << ": " << got.body;
  }
  EXPECT_TRUE(backend_.requests.empty());

  // A domain not routed here gets the not-found page, not a backend: here
  // a front server the routes of the snapshot do not name (dropped by a reload).
  site_.listenAddr = "127.0.0.1:8081";
  const Answer unknown = run({.target = "/"});
  EXPECT_NE(unknown.body.find("Not Found"), std::string::npos);
}

TEST_F(ExchangeTest, BodyPolicyAnswersWhatCannotBeRead) {
  configure();
  struct Case {
    BodyRead ends;
    unsigned status;  // 0: no answer at all
    After after;
  } cases[] = {
      // Answered, then the rest of what the client sends is read off.
      {BodyRead::malformed, 400, After::linger},
      {BodyRead::late, 408, After::linger},
      {BodyRead::busy, 503, After::linger},
      {BodyRead::failed, 0, After::close},
  };
  for (const auto& c : cases) {
    // Starts at a value none of the cases expects.
    After after = After::next;
    const Answer got = run({.method = "POST",
                            .target = "/form",
                            .fields = {{"Content-Type", "application/x-www-form-urlencoded"}},
                            .body = "a=1",
                            .bodyEnds = c.ends},
                           &after);
    EXPECT_EQ(got.status, c.status) << static_cast<int>(c.ends);
    EXPECT_EQ(got.writes, c.status == 0 ? 0 : 1);
    EXPECT_EQ(after, c.after);
  }
  EXPECT_TRUE(backend_.requests.empty());
}

TEST_F(ExchangeTest, ForwardsWithTheProxyFieldsAndRelaysTheAnswer) {
  configure();
  After after = After::close;
  const Answer got = run({.target = "/page?x=1", .fields = {{"User_Agent", "sneaky"}, {"Accept", "*/*"}}}, &after);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "hello");
  // The canned answer has no Date, so the field was added on the way to the client.
  EXPECT_FALSE(got.fields["Date"].empty());
  EXPECT_EQ(after, After::next);
  // An ASSERT, because the next line indexes the list.
  ASSERT_EQ(backend_.requests.size(), 1u);
  const std::string& req = backend_.requests[0];
  EXPECT_TRUE(req.starts_with("GET /page?x=1 HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("X-Forwarded-For: 192.0.2.1\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("X-Forwarded-Proto: http\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("User_Agent"), std::string::npos) << req;
}

TEST_F(ExchangeTest, StreamedBodyReachesTheBackendWhole) {
  configure();
  // Not a body any check reads: prefetched, then pulled from the body's rest.
  const std::string data(200 * 1024, 'x');
  const Answer got = run(
      {.method = "POST", .target = "/blob", .fields = {{"Content-Type", "application/octet-stream"}}, .body = data});
  EXPECT_EQ(got.status, 200u);
  ASSERT_EQ(backend_.requests.size(), 1u);
  // The data must follow the blank line directly and end the request, so a prefix lost or sent
  // twice, or chunk framing, would fail here.
  EXPECT_TRUE(backend_.requests[0].ends_with("\r\n\r\n" + data));
}

TEST_F(ExchangeTest, FilterStripsOrHoldsBackWhatTheAnswerLeaks) {
  configure();
  struct Case {
    std::string page;
    bool blocked;
    std::string absent;  // must not reach the client
  } cases[] = {
      {"<html><address>Apache/2.4.41 (Ubuntu) Server at example.com Port 80</address></html>", false, "Apache/2.4"},
      {"<html>SQLSTATE[HY000] Error: no such table</html>", true, "SQLSTATE"},
  };
  for (const auto& c : cases) {
    backend_.answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nServer: Apache/2.4.41\r\nContent-Length: " +
                      std::to_string(c.page.size()) + "\r\n\r\n" + c.page;
    const Answer got = run({.target = "/page"});
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body.find(c.absent), std::string::npos) << got.body;
    // A page that is only stripped still goes out without the block mark; a held back one is
    // replaced by the block page.
    EXPECT_EQ(got.body.find(kBlockMark) != std::string::npos, c.blocked) << got.body;
    EXPECT_EQ(got.fields["Server"].find("Apache"), std::string::npos);
  }
}

TEST_F(ExchangeTest, BackendFailureIs502) {
  configure();
  // Comes after configure(), which needs the port of the open acceptor; the route then points at a
  // port that refuses connections.
  backend_.stop();
  const Answer got = run({.target = "/"});
  EXPECT_EQ(got.status, 502u);
}

}  // namespace
}  // namespace kova
