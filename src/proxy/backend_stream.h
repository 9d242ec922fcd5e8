// A backend connection's byte stream: plain TCP, or TLS over it once a
// handshake was made. Reads and writes go to whichever layer is on top, so
// the HTTP code is the same for both. Their time limit is a lazy deadline,
// not a timer per operation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <tuple>
#include <utility>

#include "proxy/lazy_deadline.h"
#include "proxy/stream_io.h"

namespace kova {

class BackendStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using TLSLayer = boost::asio::ssl::stream<Socket&>;

  explicit BackendStream(executor_type ex) : socket_(ex), deadline_(ex, socket_) {}

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  // The limit for the reads and writes (the connect and the TLS handshake
  // too) from now on; past it the connection is closed and timedOut() tells
  // why they failed.
  void expires_at(LazyDeadline::Clock::time_point t) { deadline_.Set(t); }
  template <class Duration>
  void expires_after(Duration d) {
    deadline_.Set(LazyDeadline::Clock::now() + d);
  }
  void expires_never() { deadline_.Clear(); }
  bool timedOut() const { return deadline_.expired(); }

  // Puts TLS on top; the caller then runs the handshake on tls().
  TLSLayer& StartTLS(SSL_CTX* ctx) {
    ctx_ = std::make_unique<boost::asio::ssl::context>(ctx);
    SSL_CTX_up_ref(ctx);
    tls_ = std::make_unique<TLSLayer>(socket_, *ctx_);
    return *tls_;
  }
  bool isTLS() const { return tls_ != nullptr; }
  TLSLayer& tls() { return *tls_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_read_some(b, std::forward<Token>(token));
    return socket_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_write_some(b, std::forward<Token>(token));
    return socket_.async_write_some(b, std::forward<Token>(token));
  }

  // Writes all of buffers; on plain TCP they are offered to the socket at once.
  template <class Buffers>
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> WriteAll(const Buffers& buffers) {
    if (!tls_) co_return co_await WriteNow(socket_, buffers);
    co_return co_await boost::asio::async_write(*tls_, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  Socket socket_;
  LazyDeadline deadline_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::unique_ptr<TLSLayer> tls_;
};

}  // namespace kova
