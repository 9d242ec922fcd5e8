// Forwarding rules and the relay of answers, against canned backends and
// client connections on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/backend_client.h"
#include "proxy/client_watch.h"
#include "proxy/header_rewriter.h"
#include "proxy/response_writer.h"
#include "proxy/socket_pair.h"
#include "proxy/transport.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kova {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

TEST(Resend, OnlyWhatCannotRepeatAnEffect) {
  struct Case {
    std::string method;
    bool replayable;
    size_t written;
    bool received;
    bool resend;
  } cases[] = {
      // Nothing of the request left: any method may go again.
      {"POST", true, 0, false, true},
      {"PATCH", false, 0, false, true},
      // Written, no answer: only idempotent methods whose body is still at hand.
      {"POST", true, 120, false, false},
      {"PATCH", true, 120, false, false},
      {"GET", true, 80, false, true},
      {"HEAD", true, 80, false, true},
      {"OPTIONS", true, 80, false, true},
      {"PUT", true, 900, false, true},
      {"DELETE", true, 80, false, true},
      {"PUT", false, 900, false, false},  // streamed body: already consumed
      {"get", true, 80, false, false},    // methods are case-sensitive
      // Part of an answer came back: never.
      {"GET", true, 80, true, false},
      {"POST", true, 120, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mayResend(c.method, c.replayable, c.written, c.received), c.resend)
        << c.method << " written=" << c.written << " received=" << c.received;
}

TEST(Trailers, FramingAndRewrittenFieldsStayBehind) {
  for (std::string_view name : {"X-Checksum", "Server-Timing", "grpc-status", "Content-Digest", "ETag"})
    EXPECT_TRUE(isForwardableTrailer(name)) << name;
  for (std::string_view name :
       {"Content-Length", "transfer-encoding", "Set-Cookie", "Server", "X-Powered-By", "X-Kova", "Content-Type",
        "Location", "Cache-Control", "Trailer", "Connection", "Strict-Transport-Security", ""})
    EXPECT_FALSE(isForwardableTrailer(name)) << name;
  EXPECT_EQ(forwardableTrailerNames("X-Sum, Server,Set-Cookie ,  Server-Timing"), "X-Sum, Server-Timing");
  EXPECT_EQ(forwardableTrailerNames("Content-Length"), "");
}

TEST(BackendParser, FieldsBeastCannotHoldAreKeptAside) {
  const std::string big(70000, 'v');
  const std::string name(70000, 'N');
  const std::string text = "HTTP/1.1 200 OK\r\nX-Small: s\r\nX-Big: " + big + "\r\n" + name +
                           ": n\r\nSet-Cookie: a=1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Huge: " +
                           big + "\r\n\r\n";
  BackendParser p;
  p.header_limit(1u << 20);
  p.eager(true);
  char out[16];
  p.get().body().data = out;
  p.get().body().size = sizeof out;
  beast::error_code ec;
  size_t used = 0;
  while (!ec && !p.is_done() && used < text.size())
    used += p.put(net::buffer(text.data() + used, text.size() - used), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(p.is_done());
  const auto& h = p.get().base();
  EXPECT_EQ(h["X-Small"], "s");
  EXPECT_EQ(h["Set-Cookie"], "a=1");
  EXPECT_EQ(h["X-Sum"], "1");  // a small trailer
  const LargeFields want{{"X-Big", big}, {name, "n"}};
  EXPECT_EQ(p.largeFields(), want);  // the large trailer is dropped
  EXPECT_EQ(std::string(out, 2), "ok");
}

// A connected pair of loopback sockets: first is the peer, second our side.
using nettest::socketPair;

// A backend on acc that reads one request head (kept in seen when given),
// sends reply and closes its side; returns its address.
std::string cannedBackend(net::io_context& io, tcp::acceptor& acc, const std::string& reply,
                          std::string* seen = nullptr) {
  net::co_spawn(
      io,
      [&acc, &reply, seen]() -> net::awaitable<void> {
        auto s = co_await acc.async_accept(net::use_awaitable);
        std::string head;
        co_await net::async_read_until(s, net::dynamic_buffer(head), "\r\n\r\n", net::use_awaitable);
        if (seen != nullptr) *seen = head;
        co_await net::async_write(s, net::buffer(reply), net::use_awaitable);
        s.shutdown(tcp::socket::shutdown_send);
        s.close();
      },
      net::detached);
  return "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
}

// Everything the peer sends until it closes.
std::string readToEnd(tcp::socket& s) {
  std::string got;
  char buf[4096];
  beast::error_code ec;
  for (;;) {
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  return got;
}

// What a backend receives of r: a canned one answers 204 and keeps what it
// read up to the end of the head (and any body bytes that came with it).
std::string sentToBackend(const OutgoingRequest& r) {
  net::io_context io;
  tcp::acceptor acc(io, {net::ip::make_address("127.0.0.1"), 0});
  std::string seen;
  const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";  // read while the loop runs
  const std::string addr = cannedBackend(io, acc, reply, &seen);
  BackendPool pool(io.get_executor());
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        const BackendKey key{addr, "http", ""};
        auto ex = co_await BackendResponse(pool, r, key, std::chrono::steady_clock::now() + 5s);
        EXPECT_TRUE(ex.ok());
      },
      net::detached);
  io.run_for(5s);
  return seen;
}

// The head sent to the backend carries the request's fields as they are,
// except the framing ones (ours alone) and any that could end a line or the
// head early.
TEST(RequestHead, LeavesOutFramingAndBreakingFields) {
  Headers h;
  h.Add("Referer", "http://shop.example/list?page=1");
  h.Add("X-Empty", "");
  h.Add("host", "other.example");
  h.Add("content-length", "5");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Trailer", "X-Sum");
  h.Add("X-CR", "a\rb");
  h.Add("X-LF", "a\nInjected: 1");
  h.Add("X-NUL", std::string("a\0b", 3));
  // Long values are searched another way than short ones.
  const std::string longText(40, 'v');
  h.Add("X-Long-CR", longText + "\r" + longText);
  h.Add("X-Long-LF", longText + "\nInjected: 1");
  h.Add("X-Long-NUL", longText + std::string(1, '\0'));
  h.Add("Cookie", longText);
  h.Add("Bad Name", "1");
  h.Add("Bad:Name", "1");
  h.Add("Bad\tName", "1");
  h.Add(std::string("Bad\0Name", 8), "1");
  h.Add("", "nameless");
  h.Add("Accept", "text/html");
  OutgoingRequest r;
  r.method = "GET";
  r.target = "/list?page=2";
  r.host = "shop.example";
  r.headers = &h;
  EXPECT_EQ(sentToBackend(r),
            "GET /list?page=2 HTTP/1.1\r\nHost: shop.example\r\n"
            "Referer: http://shop.example/list?page=1\r\nX-Empty: \r\nCookie: " +
                longText + "\r\nAccept: text/html\r\n\r\n");
}

// A body in memory goes with a length of our own: one for every POST,
// none for a GET without a body.
TEST(RequestHead, BodyInMemoryGoesWithItsLength) {
  struct Case {
    const char* method;
    std::string body;
    const char* lengthLine;  // empty: none
  };
  const Case cases[] = {
      {"POST", "hello", "Content-Length: 5\r\n"},
      {"POST", "", "Content-Length: 0\r\n"},
      {"PUT", std::string(1234, 'b'), "Content-Length: 1234\r\n"},
      {"GET", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + std::to_string(c.body.size()));
    Headers h;
    h.Add("Content-Length", "99");  // the client's, never copied
    OutgoingRequest r;
    r.method = c.method;
    r.target = "/";
    r.host = "shop.example";
    r.headers = &h;
    r.body = c.body;
    const std::string seen = sentToBackend(r);
    const size_t headEnd = seen.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = seen.substr(0, headEnd + 2);
    EXPECT_EQ(head.find("99"), std::string::npos);
    if (*c.lengthLine != '\0') {
      EXPECT_NE(head.find(std::string("\r\n") + c.lengthLine), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    }
    EXPECT_EQ(seen.substr(headEnd + 4), c.body.substr(0, seen.size() - headEnd - 4));
  }
}

class ClientWatchTest : public ::testing::Test {
 protected:
  ClientWatchTest() {
    auto [c, k] = socketPair(io);
    client.emplace(std::move(c));
    kovaSide.emplace(std::move(k));
    auto [b, s] = socketPair(io);
    backendPeer.emplace(std::move(b));
    backend.emplace(io.get_executor());
    backend->socket() = std::move(s);
  }
  // Runs the loop for a while: the watch works in the background.
  void settle(std::chrono::milliseconds d = 600ms) {
    io.restart();
    io.run_for(d);
  }
  bool backendSawClose() {
    char b;
    beast::error_code ec;
    backendPeer->non_blocking(true);
    backendPeer->read_some(net::buffer(&b, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  net::io_context io;
  std::optional<tcp::socket> client, kovaSide, backendPeer;
  std::optional<BackendStream> backend;
};

TEST_F(ClientWatchTest, HangUpClosesTheBackendConnection) {
  ClientWatch watch(*kovaSide);
  watch.Attach(&*backend);
  watch.Start();
  settle(100ms);
  EXPECT_FALSE(watch.gone());
  client->close();
  settle();
  EXPECT_TRUE(watch.gone());
  EXPECT_FALSE(backend->socket().is_open());
  EXPECT_TRUE(backendSawClose());
}

TEST_F(ClientWatchTest, PipelinedBytesAreNoHangUpButAFinAfterThemIs) {
  ClientWatch watch(*kovaSide);
  watch.Attach(&*backend);
  net::write(*client, net::buffer(std::string_view("GET /next HTTP/1.1\r\nHost: a\r\n\r\n")));
  watch.Start();
  settle();
  EXPECT_FALSE(watch.gone());
  EXPECT_TRUE(backend->socket().is_open());
  client->shutdown(tcp::socket::shutdown_send);
  settle();
  EXPECT_TRUE(watch.gone());
  EXPECT_TRUE(backendSawClose());
}

TEST_F(ClientWatchTest, NotStartedOrDetachedLeavesTheBackendAlone) {
  {
    ClientWatch watch(*kovaSide);
    watch.Attach(&*backend);
    client->close();
    settle(300ms);
    EXPECT_FALSE(watch.gone());  // the body could still be on its way
    watch.Detach(&*backend);
    watch.Start();
    settle(300ms);
    EXPECT_TRUE(watch.gone());
  }
  EXPECT_TRUE(backend->socket().is_open());
  // A backend attached after the hang-up is closed at once.
  ClientWatch late(*kovaSide);
  late.Cancel();
  late.Attach(&*backend);
  EXPECT_FALSE(backend->socket().is_open());
}

TEST_F(ClientWatchTest, EndsQuietlyWhenDroppedWhileWaiting) {
  {
    ClientWatch watch(*kovaSide);
    watch.Start();
    settle(150ms);  // past the start: the look at the client is pending
  }
  kovaSide->close();
  client->close();
  settle(300ms);  // nothing may fire on the closed socket
  SUCCEED();
}

// An exchange that ends before the first look never looks at the client: a
// hang-up it would have seen leaves the backend connection alone, also later.
TEST_F(ClientWatchTest, AnExchangeThatEndsAtOnceNeverLooksAtTheClient) {
  client->close();
  {
    ClientWatch watch(*kovaSide);
    watch.Attach(&*backend);
    watch.Start();
    io.restart();
    io.poll();
    EXPECT_FALSE(watch.gone());
    watch.Detach(&*backend);
  }
  settle(300ms);
  EXPECT_TRUE(backend->socket().is_open());
  // A watch that lasts past the start does see it.
  ClientWatch watch(*kovaSide);
  watch.Attach(&*backend);
  watch.Start();
  settle(300ms);
  EXPECT_TRUE(watch.gone());
  EXPECT_FALSE(backend->socket().is_open());
}

// Watches wait for their first look in one list per event loop. Watches that
// end first leave it from the front, the middle and the back; every other
// watch must still be looked at, and one that ended must close nothing.
TEST(ClientWatchList, WatchesThatEndBeforeTheirLookLeaveTheOthersWatched) {
  net::io_context io;
  struct Exchange {
    std::optional<tcp::socket> client, kovaSide, backendPeer;
    std::optional<BackendStream> backend;
    std::optional<ClientWatch> watch;
  };
  std::vector<Exchange> all(7);
  for (auto& ex : all) {
    auto [c, k] = socketPair(io);
    ex.client.emplace(std::move(c));
    ex.kovaSide.emplace(std::move(k));
    auto [b, s] = socketPair(io);
    ex.backendPeer.emplace(std::move(b));
    ex.backend.emplace(io.get_executor());
    ex.backend->socket() = std::move(s);
    ex.watch.emplace(*ex.kovaSide);
    ex.watch->Attach(&*ex.backend);
    ex.watch->Start();
  }
  const std::vector<size_t> ended = {0, 3, 6};
  for (size_t i : ended) all[i].watch.reset();
  // One more joins after the gaps were made.
  all[3].watch.emplace(*all[3].kovaSide);
  all[3].watch->Attach(&*all[3].backend);
  all[3].watch->Start();
  for (auto& ex : all) ex.client->close();
  io.run_for(600ms);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const bool watched = i == 3 || std::find(ended.begin(), ended.end(), i) == ended.end();
    EXPECT_EQ(!all[i].backend->socket().is_open(), watched);
    if (all[i].watch) {
      EXPECT_EQ(all[i].watch->gone(), watched);
    }
  }
}

// The event loop may go first (at exit), with a watch still waiting for its
// first look; the watch ends afterwards without touching the loop's list.
TEST(ClientWatchList, WatchThatOutlivesItsLoopEndsQuietly) {
  auto io = std::make_unique<net::io_context>();
  auto sockets = std::make_unique<std::pair<tcp::socket, tcp::socket>>(socketPair(*io));
  auto watch = std::make_unique<ClientWatch>(sockets->second);
  watch->Start();
  io->run_for(5ms);
  // Sockets go before their loop; the watch, waiting still, after it.
  sockets.reset();
  io.reset();
  watch.reset();
  SUCCEED();
}

// The filter's reads ask for memory before the body held grows: once for a
// declared length, in doubling steps otherwise, and stop when refused.
TEST(ReadUpTo, AsksForMemoryBeforeTheBodyGrows) {
  struct Case {
    std::string name;
    std::string reply;
    size_t grant;               // the most the hold grants in total
    std::vector<size_t> asked;  // totals asked for, in order
    bool refused;
  } cases[] = {
      {"declared length: one request for it", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1 << 20, {5}, false},
      {"declared length refused", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 4, {5}, true},
      {"unknown length: a first step of 1 MiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       1 << 20,
       {1 << 20},
       false},
      {"unknown length: steps double",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3 << 20, 'x'),
       8 << 20,
       {1 << 20, 2 << 20, 4 << 20},
       false},
      {"unknown length refused past the grant",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3 << 20, 'x'),
       2 << 20,
       {1 << 20, 2 << 20, 4 << 20},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    tcp::acceptor acc(io, {net::ip::make_address("127.0.0.1"), 0});
    const std::string addr = cannedBackend(io, acc, c.reply);
    std::vector<size_t> asked;
    std::optional<Result<BackendExchange::Prefix>> got;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          BackendPool pool(io.get_executor());
          OutgoingRequest r;
          r.method = "GET";
          r.target = "/";
          r.host = "example.com";
          const auto deadline = std::chrono::steady_clock::now() + 5s;
          const BackendKey key{addr, "http", ""};
          auto ex = co_await BackendResponse(pool, r, key, deadline);
          if (!ex) {
            ADD_FAILURE() << ex.error().text();
            co_return;
          }
          const BackendExchange::HoldMemory hold = [&](size_t n) -> net::awaitable<bool> {
            asked.push_back(n);
            co_return n <= c.grant;
          };
          got = co_await (*ex)->ReadUpTo(64 << 20, deadline, hold);
        },
        net::detached);
    io.run_for(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(asked, c.asked);
    if (c.refused) {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error().text(), kMemoryRefused);
    } else {
      ASSERT_TRUE(got->ok()) << got->error().text();
      EXPECT_TRUE((*got)->complete);
    }
  }
}

// What WriteResponse puts on the wire for a whole message.
std::string writtenWhole(ProxyResponse& res, const WriteOptions& opt) {
  net::io_context io;
  auto [client, kovaSide] = socketPair(io);
  Written written = Written::Failed;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        beast::tcp_stream out(std::move(kovaSide));
        written = co_await WriteResponse(out, res, opt);
        out.socket().shutdown(tcp::socket::shutdown_send);
      },
      net::detached);
  io.run_for(5s);
  EXPECT_EQ(written, Written::Ok);
  return readToEnd(client);
}

// The whole-message writer formats the head itself; it must say exactly what
// Beast's serializer says, for every status, reason, version and body size.
TEST(WholeAnswer, WritesWhatTheSerializerWrites) {
  struct Case {
    std::string name;
    unsigned status;
    std::string reason;  // "" for the standard one
    unsigned version;
    size_t bodySize;
    bool head;              // a HEAD request
    bool bodyless;          // 204, 304 and the like
    AddedFields added = 0;  // the fields the writer adds after the message's own
  } cases[] = {
      {"small page", 200, "", 11, 1000, false, false},
      {"small page with the added fields", 200, "", 11, 1000, false, false, 0x3F},
      {"some added fields, large body", 200, "", 11, 200 * 1024, false, false, 0x05},
      {"added fields on a HEAD answer", 200, "", 11, 1000, true, false, 0x1F},
      {"empty body", 200, "", 11, 0, false, false},
      {"backend's own reason", 404, "Nicht Gefunden", 11, 20, false, false},
      {"unknown status", 599, "", 11, 5, false, false},
      {"HTTP/1.0", 200, "", 10, 300, false, false},
      {"body past the inline limit", 200, "", 11, 200 * 1024, false, false},
      {"body just at the inline limit", 200, "", 11, 16 * 1024, false, false},
      {"HEAD keeps the length, sends no body", 200, "", 11, 1000, true, false},
      {"not modified", 304, "", 11, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    namespace http = beast::http;
    http::response<http::string_body> msg{static_cast<http::status>(c.status), c.version};
    if (!c.reason.empty()) msg.reason(c.reason);
    msg.set(http::field::content_type, "text/html; charset=utf-8");
    msg.insert("Set-Cookie", "a=1");
    msg.insert("Set-Cookie", "b=2; Path=/");
    msg.insert("X-Custom-Name", "");
    msg.body() = std::string(c.bodySize, 'x');
    for (size_t i = 0; i < c.bodySize; i += 97) msg.body()[i] = static_cast<char>('a' + i % 26);
    if (!c.bodyless) msg.content_length(c.bodySize);

    std::string want;
    {
      http::response<http::string_body> copy = msg;
      AddFields(copy.base(), c.added);
      http::response_serializer<http::string_body> sr{copy};
      beast::error_code ec;
      if (c.head || c.bodyless) sr.split(true);
      do {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
          for (auto b : beast::buffers_range_ref(buffers)) want.append(static_cast<const char*>(b.data()), b.size());
          sr.consume(beast::buffer_bytes(buffers));
        });
      } while (!ec && !((c.head || c.bodyless) ? sr.is_header_done() : sr.is_done()));
      ASSERT_FALSE(ec) << ec.message();
    }
    ProxyResponse res;
    res.msg = msg;
    res.bodyless = c.bodyless;
    res.added = c.added;
    EXPECT_EQ(writtenWhole(res, {c.version, c.head, std::chrono::steady_clock::now() + 5s}), want);
  }
}

// The body and trailer lines of a complete chunked body; nullopt when cut short.
std::optional<std::pair<std::string, std::string>> dechunk(std::string_view data) {
  std::string body;
  for (;;) {
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t size = std::stoul(std::string(data.substr(0, eol)), nullptr, 16);
    data.remove_prefix(eol + 2);
    if (size == 0) {
      auto end = data.find("\r\n\r\n");
      if (data == "\r\n") return std::make_pair(body, std::string());
      if (end == std::string_view::npos || end + 4 != data.size()) return std::nullopt;
      return std::make_pair(body, std::string(data.substr(0, end)));
    }
    if (data.size() < size + 2) return std::nullopt;
    body.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

struct RelayCase {
  std::string name;
  std::string backendReply;  // sent after the request head; then the backend closes
  unsigned clientVersion;
  std::string prefix;  // body read before the relay began
  Written want;
  std::string wantBody;  // the body the client gets (dechunked when chunked)
  bool wantChunked;
  std::string wantTrailers;  // trailer lines of a chunked answer
  std::string wantHeader;    // a header line the client must see ("" none)
};

// Runs one relay: kova fetches from a canned backend and writes to a client
// socket; returns what was written and everything the client received.
std::pair<Written, std::string> relay(const RelayCase& c) {
  net::io_context io;
  tcp::acceptor acc(io, {net::ip::make_address("127.0.0.1"), 0});
  const std::string addr = cannedBackend(io, acc, c.backendReply);

  auto [client, kovaSide] = socketPair(io);
  Written written = Written::Failed;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        BackendPool pool(io.get_executor());
        OutgoingRequest r;
        r.method = "GET";
        r.target = "/file";
        r.host = "example.com";
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        const BackendKey key{addr, "http", ""};  // named: gcc 12 mishandles temporaries across co_await
        auto ex = co_await BackendResponse(pool, r, key, deadline);
        if (!ex) {
          ADD_FAILURE() << ex.error().text();
          co_return;
        }
        ProxyResponse res;
        res.msg.base() = (*ex)->header();
        removeHopHeaders(res.msg.base());
        res.added = PrepareResponseHeaders(res.msg.base(), false);
        if ((*ex)->parser().content_length()) res.msg.content_length(*(*ex)->parser().content_length());
        res.msg.body() = c.prefix;
        res.relay = std::move(*ex);
        res.url = "http://example.com/file";
        beast::tcp_stream out(std::move(kovaSide));
        written = co_await WriteResponse(out, res, {c.clientVersion, false, deadline});
        out.socket().shutdown(tcp::socket::shutdown_send);
        out.close();
      },
      net::detached);
  io.run_for(10s);

  return {written, readToEnd(client)};
}

TEST(Relay, FramingForEachClientAndBackend) {
  const std::string chunkedReply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Sum, Server\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 7\r\nServer: leak/1.0\r\n\r\n";
  const RelayCase cases[] = {
      {"chunked to 1.1 keeps chunks and safe trailers", chunkedReply, 11, "", Written::Ok, "hello world", true,
       "X-Sum: 7", "Trailer: X-Sum"},
      {"chunked to 1.0 goes close-delimited", chunkedReply, 10, "", Written::Close, "hello world", false, "",
       "Connection: close"},
      {"length to 1.0 keeps the length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 10, "",
       Written::Ok, "hello world", false, "", "Content-Length: 11"},
      {"close-delimited backend to 1.1 goes chunked", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", 11, "",
       Written::Ok, "hello world", true, "", "Transfer-Encoding: chunked"},
      {"what was read first goes first",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n world\r\n0\r\n\r\n", 11, "hello", Written::Ok,
       "hello world", true, "", ""},
      {"chunked backend breaking off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 11, "",
       Written::Failed, "", true, "", ""},
      {"length backend breaking off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", 11, "", Written::Failed,
       "hello", false, "", "Content-Length: 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [written, raw] = relay(c);
    EXPECT_EQ(written, c.want);
    auto split = raw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << raw;
    const std::string head = raw.substr(0, split + 2);
    const std::string body = raw.substr(split + 4);
    EXPECT_EQ(head.find("Server:"), std::string::npos) << head;
    // The fields the rewrite added reach the client on a relay too.
    for (std::string_view added :
         {"X-Kova: 01101011011011110111011001100001", "X-Frame-Options: SAMEORIGIN", "Referrer-Policy: no-referrer"})
      EXPECT_NE(head.find("\r\n" + std::string(added) + "\r\n"), std::string::npos) << head;
    if (!c.wantHeader.empty()) {
      EXPECT_NE(head.find("\r\n" + c.wantHeader + "\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.wantChunked) << head;
    if (!c.wantChunked) {
      EXPECT_EQ(body, c.wantBody);
    } else if (c.want == Written::Failed) {
      EXPECT_FALSE(dechunk(body).has_value()) << "a cut body must not end like a whole one: " << body;
    } else {
      auto d = dechunk(body);
      ASSERT_TRUE(d.has_value()) << body;
      EXPECT_EQ(d->first, c.wantBody);
      EXPECT_EQ(d->second, c.wantTrailers);
    }
  }
}

}  // namespace
}  // namespace kova
