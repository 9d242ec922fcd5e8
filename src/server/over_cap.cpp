/*
 * Answers connections that exceed a client's cap with a fixed 503, using a bounded number of
 * short-lived coroutines. AnswerOverCap claims one of the waiting slots or closes the socket; the
 * coroutine then reads until a whole head, a non-request, an error or a full buffer, and replies
 * only to a whole head. The slot count and the answered total are process-wide atomics shared by
 * all threads.
 */
#include "server/over_cap.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <string>
#include <string_view>

#include "proxy/lazy_deadline.h"

namespace kova {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

std::atomic<size_t> waiting{0};
std::atomic<size_t> answered{0};

// A request line's start: a method token, a space. A TLS handshake record
// (22) or anything else is no request to answer in plain text.
bool startsLikeRequest(std::string_view s) {
  // A method cut off by a short read, such as "GE", still passes so that reading goes on; "GET /"
  // passes too, while lower case or a leading byte 22 fails.
  size_t i = 0;
  while (i < s.size() && std::isupper(static_cast<unsigned char>(s[i]))) ++i;
  return i > 0 && (i == s.size() || s[i] == ' ');
}

net::awaitable<void> answer(tcp::socket sock) {
  // Gives the slot back on every way out of the coroutine body, pairing with the increment in
  // AnswerOverCap.
  struct Leave {
    ~Leave() { waiting.fetch_sub(1, std::memory_order_relaxed); }
  } leave;
  LazyDeadline deadline(sock.get_executor(), sock);
  deadline.Set(LazyDeadline::Clock::now() + OverCapAnswer::kWait);
  std::string head(OverCapAnswer::kMaxHead, '\0');
  size_t have = 0;
  bool whole = false;
  while (have < head.size()) {
    auto [ec, n] = co_await sock.async_read_some(net::buffer(head.data() + have, head.size() - have), kTuple);
    if (ec) break;
    have += n;
    const std::string_view got(head.data(), have);
    if (!startsLikeRequest(got)) break;
    // Searches everything received so far, since the terminator may be split between two reads.
    if (got.find("\r\n\r\n") != std::string_view::npos || got.find("\n\n") != std::string_view::npos) {
      whole = true;
      break;
    }
  }
  boost::system::error_code ignored;
  if (whole && sock.is_open()) {
    static const std::string kAnswer = [] {
      const std::string body = "Service Unavailable\n";
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: " +
             std::to_string(OverCapAnswer::kRetryAfterSeconds) + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    }();
    auto [ec, n] = co_await net::async_write(sock, net::buffer(kAnswer), kTuple);
    if (!ec) {
      answered.fetch_add(1, std::memory_order_relaxed);
      // Half-close first, so that the answer is not lost to a reset from
      // bytes of the request still unread.
      sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  sock.close(ignored);
}

}  // namespace

void AnswerOverCap(tcp::socket sock) {
  // fetch_add returns the count before adding: with 64 waiting, the next caller sees 64, undoes
  // its increment and closes. Claiming and checking in one atomic step keeps two callers from
  // sharing the last slot.
  if (waiting.fetch_add(1, std::memory_order_relaxed) >= OverCapAnswer::kMaxWaiting) {
    waiting.fetch_sub(1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    sock.close(ignored);
    return;
  }
  auto ex = sock.get_executor();
  net::co_spawn(ex, answer(std::move(sock)), net::detached);
}

size_t OverCapAnswered() { return answered.load(std::memory_order_relaxed); }

}  // namespace kova
