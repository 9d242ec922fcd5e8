// A backend connection's byte stream: plain TCP, or TLS over it once a
// handshake was made. Reads and writes go to whichever layer is on top, so
// the HTTP code is the same for both. Their time limit is a lazy deadline,
// not a timer per operation.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <utility>

#include "proxy/lazy_deadline.h"

namespace kova {

class BackendStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using TLSLayer = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

  explicit BackendStream(executor_type ex) : tcp_(ex), deadline_(ex, tcp_.socket()) {}

  executor_type get_executor() { return tcp_.get_executor(); }
  boost::beast::tcp_stream& tcp() { return tcp_; }
  auto& socket() { return tcp_.socket(); }

  // The limit for the reads and writes (and the TLS handshake) from now on;
  // past it the connection is closed and timedOut() tells why they failed.
  void expires_at(LazyDeadline::Clock::time_point t) { deadline_.Set(t); }
  template <class Duration>
  void expires_after(Duration d) {
    deadline_.Set(LazyDeadline::Clock::now() + d);
  }
  void expires_never() { deadline_.Clear(); }
  bool timedOut() const { return deadline_.expired(); }

  // Connecting keeps Beast's own limit, set on tcp(): an address list is
  // tried in turn, and the socket is opened anew for each.
  template <class Endpoints, class Token>
  auto async_connect(const Endpoints& e, Token&& token) {
    return tcp_.async_connect(e, std::forward<Token>(token));
  }

  // Puts TLS on top; the caller then runs the handshake on tls().
  TLSLayer& StartTLS(SSL_CTX* ctx) {
    ctx_ = std::make_unique<boost::asio::ssl::context>(ctx);
    SSL_CTX_up_ref(ctx);
    tls_ = std::make_unique<TLSLayer>(tcp_, *ctx_);
    return *tls_;
  }
  bool isTLS() const { return tls_ != nullptr; }
  TLSLayer& tls() { return *tls_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_read_some(b, std::forward<Token>(token));
    return tcp_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_write_some(b, std::forward<Token>(token));
    return tcp_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  boost::beast::tcp_stream tcp_;
  LazyDeadline deadline_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::unique_ptr<TLSLayer> tls_;
};

}  // namespace kova
