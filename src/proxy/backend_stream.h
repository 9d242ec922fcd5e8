// A backend connection's byte stream: plain TCP, or TLS over it once a
// handshake was made. Reads and writes go to whichever layer is on top, so
// the HTTP code is the same for both.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <utility>

namespace kova {

class BackendStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using TLSLayer = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

  explicit BackendStream(executor_type ex) : tcp_(std::move(ex)) {}

  executor_type get_executor() { return tcp_.get_executor(); }
  boost::beast::tcp_stream& tcp() { return tcp_; }
  auto& socket() { return tcp_.socket(); }
  template <class Time>
  void expires_at(Time t) {
    tcp_.expires_at(t);
  }
  template <class Duration>
  void expires_after(Duration d) {
    tcp_.expires_after(d);
  }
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
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::unique_ptr<TLSLayer> tls_;
};

}  // namespace kova
