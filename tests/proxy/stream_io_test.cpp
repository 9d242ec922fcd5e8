/*
 * Runs ReadParsed and WriteNow over real loopback connections. For reading, Beast's own blocking
 * read serves as the reference: both results are reduced to a Parsed and compared field by field.
 * The coroutines under test run on an io_context for a limited time and store their outcome in an
 * optional, so a call that hangs shows up as an empty result instead of blocking the test.
 */
#include "proxy/stream_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "proxy/socket_pair.h"

namespace kova {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The outcome of one read in a form that two parsers can be compared by. The defaults describe a
// message whose head never became complete.
struct Parsed {
  beast::error_code ec;
  unsigned status = 0;
  std::string body;
  size_t fields = 0;
  bool done = false;
};

Parsed summary(beast::error_code ec, http::response_parser<http::string_body>& p) {
  Parsed out{ec, 0, {}, 0, p.is_done()};
  // Without a complete head, status, fields and body keep their defaults, so only the error and
  // the done flag are compared for the cut heads.
  if (p.is_header_done()) {
    out.status = p.get().result_int();
    for ([[maybe_unused]] const auto& f : p.get().base()) ++out.fields;
    out.body = p.get().body();
  }
  return out;
}

// Beast's own blocking read of the whole of wire, sent at once and then closed.
Parsed beastRead(const std::string& wire) {
  net::io_context io;
  auto [peer, ours] = nettest::socketPair(io);
  // The write blocks and nobody reads yet, which works because the wires are short enough for the
  // socket buffers.
  net::write(peer, net::buffer(wire));
  // Closing the sending side gives the reader its end of stream. A body without a length ends only
  // there, and the cut messages need it to fail instead of waiting.
  peer.shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer b;
  http::response_parser<http::string_body> p;
  beast::error_code ec;
  http::read(ours, b, p, ec);
  return summary(ec, p);
}

// Runs ReadParsed on ours for at most `limit`; nothing when it did not end.
template <class Done>
std::optional<beast::error_code> runReadParsed(net::io_context& io, tcp::socket& ours, beast::flat_buffer& b,
                                               http::response_parser<http::string_body>& p, bool eager, Done done,
                                               std::chrono::milliseconds limit) {
  // Stays empty unless the coroutine runs to its end within the limit.
  std::optional<beast::error_code> result;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        p.eager(eager);
        result = co_await ReadParsed(ours, b, p, done);
      },
      net::detached);
  // After a time-out the suspended coroutine still refers to this function's locals, so the caller
  // must not run io again.
  io.run_for(limit);
  return result;
}

// ReadParsed on the same bytes, sent in two writes split at `split`, with a
// pause between them so that the parser sees the first part alone.
Parsed readParsed(const std::string& wire, size_t split) {
  // Sender and reader share this one io_context and thread. While the sender waits on its timer,
  // the reader gets to run and parse the first part.
  net::io_context io;
  auto [peer, ours] = nettest::socketPair(io);
  beast::flat_buffer b;
  http::response_parser<http::string_body> p;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::write(peer, net::buffer(wire.data(), split));
        net::steady_timer t(io, 1ms);
        co_await t.async_wait(net::use_awaitable);
        net::write(peer, net::buffer(wire.data() + split, wire.size() - split));
        peer.shutdown(tcp::socket::shutdown_send);
      },
      net::detached);
  // Eager, because http::read also sets the parser to eager and the two must be compared under the
  // same mode.
  const auto result = runReadParsed(io, ours, b, p, true, MessageDone<false>, 5s);
  // A hang is reported as an error of its own, which then differs from what Beast's read returned.
  if (!result) return Parsed{net::error::timed_out};
  return summary(*result, p);
}

// Broken input counts as much as good input: the error code must be the same one Beast gives. In
// "chunk cut short" the size 10 is hexadecimal, so 16 bytes are announced and 3 arrive. In the
// last row a 204 has no body, so the bytes behind its head must not be taken for one.
TEST(ReadParsed, AgreesWithBeastsReadWhereverTheBytesAreSplit) {
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n"},
      {"ends with the connection", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly this"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"nothing at all", ""},
      {"bad chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"bad status line", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"bytes after the message", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    const Parsed want = beastRead(c.wire);
    // Both ends are included. Split 0 sends nothing before the pause, and a split at the full size
    // leaves only the close for afterwards.
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      const Parsed got = readParsed(c.wire, split);
      EXPECT_EQ(got.ec, want.ec) << got.ec.message() << " / " << want.ec.message();
      EXPECT_EQ(got.done, want.done);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.fields, want.fields);
      EXPECT_EQ(got.body, want.body);
    }
  }
}

TEST(ReadParsed, ParsesWhatIsBufferedWithoutWaitingOnTheSocket) {
  net::io_context io;
  auto [peer, ours] = nettest::socketPair(io);  // the peer stays open and quiet
  beast::flat_buffer b;
  const std::string_view wire = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
  // Bytes copied into the prepared area become readable only with the commit that follows.
  net::buffer_copy(b.prepare(wire.size()), net::buffer(wire));
  b.commit(wire.size());
  http::response_parser<http::string_body> p;
  // The peer never sends, so a read from the socket would use up the 500 ms and leave the result
  // empty.
  const auto result = runReadParsed(io, ours, b, p, true, MessageDone<false>, 500ms);
  ASSERT_TRUE(result.has_value()) << "waited on the socket";
  EXPECT_FALSE(*result);
  EXPECT_EQ(p.get().body(), "ok");
  // 17 is the length of "HTTP/1.1 200 OK\r\n", the start of the second message.
  EXPECT_EQ(b.size(), 17u);  // the next message stays buffered
}

// The header line has no end and is longer than the 1024 bytes the buffer may grow to, so the
// parser keeps asking for more while there is no room left to read into.
TEST(ReadParsed, AFullBufferIsAnOverflowNotAWait) {
  net::io_context io;
  auto [peer, ours] = nettest::socketPair(io);
  net::write(peer, net::buffer(std::string("HTTP/1.1 200 OK\r\nX-Long: ") + std::string(4096, 'a')));
  beast::flat_buffer b(1024);
  http::response_parser<http::string_body> p;
  const auto result = runReadParsed(io, ours, b, p, false, HeaderDone<false>, 2s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, http::error::buffer_overflow);
}

// Three parts far larger than the socket's send buffer: the first try takes
// part, and the rest goes the asynchronous way, in order.
TEST(WriteNow, ALargeGatheredWriteArrivesWholeAndInOrder) {
  net::io_context io;
  auto [peer, ours] = nettest::socketPair(io);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    parts[i].resize(3u << 20);
    // The letters step by 7 and start one further in each part (a, h, o against b, i, p), so
    // swapped parts or a shift that is not a multiple of 26 show up in the comparison.
    for (size_t j = 0; j < parts[i].size(); ++j) parts[i][j] = static_cast<char>('a' + (j * 7 + i) % 26);
  }
  const std::array<net::const_buffer, 3> bufs{net::buffer(parts[0]), net::buffer(parts[1]), net::buffer(parts[2])};
  std::string received;
  // The peer is emptied on a thread of its own, since this one is busy running io. The string
  // belongs to that thread until the join.
  std::thread reader([&] {
    received.resize(9u << 20);
    beast::error_code ec;
    net::read(peer, net::buffer(received), ec);
  });
  std::optional<std::tuple<beast::error_code, size_t>> result;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { result = co_await WriteNow(ours, bufs); }, net::detached);
  io.run_for(20s);
  reader.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(std::get<0>(*result));
  // The count covers the three buffers together, both what the first try took and what followed.
  EXPECT_EQ(std::get<1>(*result), 9u << 20);
  // Compared as a plain bool so that a failure does not print megabytes of text.
  EXPECT_TRUE(received == parts[0] + parts[1] + parts[2]);
}

TEST(WriteNow, APeerThatIsGoneIsAnErrorNotAWait) {
  net::io_context io;
  auto [peer, ours] = nettest::socketPair(io);
  peer.close();
  const std::string big(8u << 20, 'x');
  std::optional<std::tuple<beast::error_code, size_t>> result;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // The system may accept bytes before it learns that the peer is gone, so one write can
        // still succeed. The loop tries up to three times and stops at the first error.
        for (int i = 0; i < 3 && !(result && std::get<0>(*result)); ++i)
          result = co_await WriteNow(ours, net::buffer(big));
      },
      net::detached);
  io.run_for(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(std::get<0>(*result));
  // On failure the count says how much was taken before the error, which must be less than the
  // whole.
  EXPECT_LT(std::get<1>(*result), big.size());
}

}  // namespace
}  // namespace kova
