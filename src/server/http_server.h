// The HTTP/1.1 server of the front servers: Boost.Beast on worker contexts
// shared by every front server, one thread per core. Each
// connection is a coroutine; a request must be read within 5 seconds, its
// answer written within 10, and an idle keep-alive connection is closed
// after 30. The connection code is a template on the stream type so that a
// TLS stream serves through the same path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/exchange.h"
#include "util/client_table.h"
#include "util/result.h"

namespace kova {

class Kova;
class Transport;
class TLSSettings;

inline constexpr std::chrono::seconds kReadTimeout{5};
inline constexpr std::chrono::seconds kIdleTimeout{30};

// The worker contexts, one per core, each run by one thread; connections are
// spread over them in turn. SharedIoContext() is the first (listeners, timers).
// SetEventLoops fixes their number before the first use (0: one per core of
// the process's affinity mask); later calls change nothing.
void SetEventLoops(unsigned n);
boost::asio::io_context& SharedIoContext();
boost::asio::io_context& NextIoContext();
void EnsureServerThreads();

// The front's own limits, and what its exchanges serve with.
struct HTTPServerSettings : ExchangeSettings {
  size_t headerLimit = 1000000;
  // Field lines of a request head; more are answered 431.
  size_t fieldLimit = 256;
};

class HTTPServer {
 public:
  HTTPServer(const Kova& kova, Transport& transport, HTTPServerSettings settings);

  // Binds the address ("host:port", ":port" for every interface).
  MaybeError Bind(const std::string& addr);
  // Accepts plain connections until the listener fails; blocks the caller
  // and returns that failure.
  Error Serve();
  // The same over TLS with the shared settings.
  Error ServeTLS(TLSSettings& tls);

  // One connection; Stream is a tcp::socket or a TLS stream over one.
  template <class Stream>
  boost::asio::awaitable<void> session(Stream stream, std::string remoteAddr);

  const HTTPServerSettings& settings() const { return settings_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

 private:
  // The requests of one connection, in turn; session closes it after.
  template <class Stream>
  boost::asio::awaitable<void> serveConnection(Stream& stream, const std::string& remoteAddr);
  // Whether abuse control lets a new connection from remote in (Admitted);
  // slot then holds its place under the client's cap, when one is set.
  ClientStore::Connect admitConnection(const std::string& remote, std::shared_ptr<void>& slot) const;
  // onConnection gets the socket, the peer's text and what must live as
  // long as the connection (its place under the client's connection cap).
  Error acceptLoop(
      const std::function<void(boost::asio::ip::tcp::socket, std::string, std::shared_ptr<void>)>& onConnection);
  boost::asio::awaitable<void> tlsSession(boost::asio::ip::tcp::socket sock, std::string remoteAddr,
                                          std::shared_ptr<boost::asio::ssl::context> sslContext);
  // A TLS connection whose handshake chose h2 (h2_connection.cpp).
  boost::asio::awaitable<void> serveH2(boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream,
                                       std::string remoteAddr);
  friend class H2Connection;

  const Kova& kova_;
  Transport& transport_;
  HTTPServerSettings settings_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
};

// "host:port" of an endpoint, IPv6 in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace kova
