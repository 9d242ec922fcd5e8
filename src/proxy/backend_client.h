// The client side of the proxy: forwards one request to a backend over a
// pooled keep-alive connection and hands back the response header, with the
// body still on the wire so the caller can read it whole or relay it.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "proxy/backend_gate.h"
#include "proxy/backend_parser.h"
#include "proxy/backend_stream.h"
#include "proxy/body_source.h"
#include "proxy/header_rewriter.h"
#include "util/request.h"
#include "util/result.h"

namespace kova {

using SteadyTime = std::chrono::steady_clock::time_point;

// Connections are reused only for the same backend, scheme and server name.
struct BackendKey {
  std::string addr;
  std::string scheme;
  std::string serverName;
  const void* context = nullptr;  // the worker context the connection belongs to
  bool verify = true;             // https: check the certificate against serverName
  bool operator<(const BackendKey& o) const {
    return std::tie(addr, scheme, serverName, context, verify) <
           std::tie(o.addr, o.scheme, o.serverName, o.context, o.verify);
  }
};

struct BackendConn {
  BackendConn(boost::asio::any_io_executor ex, BackendKey k, BackendSlot s = {})
      : slot(std::move(s)), key(std::move(k)), stream(std::move(ex)) {}
  BackendSlot slot;  // first: given back once the stream is closed
  BackendKey key;
  BackendStream stream;
  boost::beast::flat_buffer buffer;
  SteadyTime idleSince{};
  bool reused = false;
};

struct PoolLimits {
  size_t maxIdle = 100;
  size_t maxIdlePerHost = 100;
  std::chrono::milliseconds idleTimeout{10000};
};

// The error of a request that found every connection to its backend taken
// until its wait ended; the proxy answers 503 with Retry-After.
inline constexpr std::string_view kBackendBusy = "backend connections all taken";

class BackendPool {
 public:
  explicit BackendPool(boost::asio::any_io_executor ex, PoolLimits limits = {});
  ~BackendPool();
  BackendPool(const BackendPool&) = delete;
  BackendPool& operator=(const BackendPool&) = delete;

  // The most connections open to one backend address (a process-wide count,
  // shared with the other pools); follows the configuration.
  void SetConnectionCap(size_t cap) { cap_.store(std::max<size_t>(cap, 1), std::memory_order_relaxed); }

  // An idle connection for key that holds no unread byte, or a new one
  // connected before deadline. A new one waits for a slot of its backend's
  // gate up to kBackendAdmitWait (error kBackendBusy).
  boost::asio::awaitable<Result<std::unique_ptr<BackendConn>>> Acquire(const BackendKey& key, SteadyTime deadline,
                                                                       bool allowReuse = true);
  // Keeps the connection for reuse, within the limits; otherwise (and when
  // it holds bytes past the answer) closes it.
  void Release(std::unique_ptr<BackendConn> c);
  // Closes connections idle longer than the idle timeout.
  void Sweep();
  size_t IdleCount();

 private:
  static void closeOnOwnLoop(std::unique_ptr<BackendConn> c);
  std::unique_ptr<BackendConn> takeIdle(const BackendKey& key);
  // The oldest idle connection to addr, of any context.
  std::unique_ptr<BackendConn> takeOldestIdleTo(const std::string& addr);
  // Closes one idle connection to addr of any pool, on its own loop.
  static void closeIdleTo(const std::string& addr);

  boost::asio::any_io_executor ex_;
  PoolLimits limits_;
  std::mutex mu_;
  std::map<BackendKey, std::deque<std::unique_ptr<BackendConn>>> idle_;
  size_t total_ = 0;
  std::atomic<size_t> cap_{kDefaultBackendConnections};
};

// The request as it goes to the backend.
struct OutgoingRequest {
  std::string method;
  std::string target;  // origin form: path and query
  std::string host;    // the Host header
  const Headers* headers = nullptr;
  // A body in memory (bodyInMemory) or one still to be pulled from source.
  bool bodyInMemory = true;
  std::string_view body;
  BodySource* source = nullptr;
  int64_t contentLength = -1;  // for a pulled body; -1 sends it chunked
  // The request asks the backend to switch protocols (a WebSocket
  // handshake) and its Upgrade field goes there.
  bool upgrade = false;
};

// Whether a 101 answer may be taken: only for a request that asked for an
// upgrade that was forwarded. Any other 101 answers a question the backend
// was never asked.
inline bool mayAcceptSwitch(const OutgoingRequest& r) { return r.upgrade; }

// Methods that may be sent twice with the same effect (RFC 9110 9.2.2).
bool isIdempotent(std::string_view method);

// Whether a request that failed on a reused connection may go again on a
// fresh one: when nothing of it was written (the pooled connection was
// closed before it), or when it is idempotent, its body can be sent again and
// no byte of an answer came back. A request with a body is never sent twice.
bool mayResend(std::string_view method, bool bodyReplayable, size_t bytesWritten, bool responseBytesReceived);

// The error of an exchange called off because the client went away.
inline constexpr std::string_view kClientGone = "context canceled";
inline constexpr std::string_view kMemoryRefused = "no memory to hold the answer";

class ClientWatch;

// One response from a backend whose body is still to be read.
class BackendExchange {
 public:
  BackendExchange(BackendPool* pool, std::unique_ptr<BackendConn> conn, ClientWatch* watch = nullptr);
  ~BackendExchange();
  BackendExchange(const BackendExchange&) = delete;
  BackendExchange& operator=(const BackendExchange&) = delete;

  boost::beast::http::response_parser<boost::beast::http::buffer_body>& parser() { return *parser_; }
  boost::beast::http::response_header<>& header() { return parser_->get().base(); }
  // Moves the response header out for a caller that keeps it (no copy of
  // its fields); the body and the trailers are still read here. The Trailer
  // field the backend announced stays readable with announcedTrailers().
  boost::beast::http::response_header<> TakeHeader();
  const std::string& announcedTrailers() const { return announcedTrailers_; }
  // The head's fields too large for the header's field list.
  LargeFields TakeLargeFields() { return std::move(parser_->largeFields()); }
  // Whether the response carries no body at all (HEAD, 1xx, 204, 304).
  bool bodyless() const { return bodyless_; }
  // The connection of a 101 answer, with what the backend sent past the
  // head in its buffer: it now carries the switched protocol.
  std::unique_ptr<BackendConn> TakeConnection();

  // Up to cap body bytes; 0 at the end. Reads stop at deadline.
  boost::asio::awaitable<Result<size_t>> ReadBody(char* buf, size_t cap, SteadyTime deadline);

  struct Prefix {
    std::string data;
    bool complete = false;  // false: the body goes on past cap bytes
  };
  // Asked before the body held in memory grows past what was granted; n is
  // the total wanted. False refuses: the read stops with kMemoryRefused.
  using HoldMemory = std::function<boost::asio::awaitable<bool>(size_t n)>;
  // The body while it stays within cap bytes; a longer body stops a little
  // past cap with complete false, the rest still to be read with ReadBody.
  boost::asio::awaitable<Result<Prefix>> ReadUpTo(size_t cap, SteadyTime deadline, const HoldMemory& hold = {});

  // The trailer fields of a chunked body, once the body has been read to its end.
  std::vector<std::pair<std::string, std::string>> Trailers();

 private:
  friend boost::asio::awaitable<Result<std::unique_ptr<BackendExchange>>> BackendResponse(BackendPool&,
                                                                                          const OutgoingRequest&,
                                                                                          const BackendKey&, SteadyTime,
                                                                                          ClientWatch*, SteadyTime);
  void finish();
  // Closes the connection: it is never pooled after a failure.
  void drop();

  BackendPool* pool_;
  std::unique_ptr<BackendConn> conn_;
  ClientWatch* watch_;
  std::unique_ptr<BackendParser> parser_;
  size_t headerFields_ = 0;        // fields after these arrived as trailers
  std::string announcedTrailers_;  // the Trailer field of the header
  bool bodyless_ = false;
  bool done_ = false;
  std::optional<Error> failure_;  // a read failed: every later read gives this
};

inline constexpr std::chrono::seconds kResponseHeaderTimeout{5};

// Sends r to the backend of key and waits for the response header (5 s after
// the request was written, and never past headerDeadline). Connecting and
// writing stop at deadline. A failure on a reused connection is retried once
// on a fresh one when mayResend allows it. With a watch, the exchange is
// called off (error kClientGone) when the client goes away; the watch starts
// once the request is written. Errors read like "dial tcp 127.0.0.1:9:
// connect: connection refused".
boost::asio::awaitable<Result<std::unique_ptr<BackendExchange>>> BackendResponse(
    BackendPool& pool, const OutgoingRequest& r, const BackendKey& key, SteadyTime deadline,
    ClientWatch* watch = nullptr, SteadyTime headerDeadline = SteadyTime::max());

}  // namespace kova
