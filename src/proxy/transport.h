// The reverse proxy of one front server: the director picks the backend by
// domain, the machinery handles hop-by-hop headers and X-Forwarded-For, and
// RoundTrip screens the request, forwards it and filters the answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proxy/backend_client.h"
#include "proxy/body_source.h"
#include "proxy/client_watch.h"
#include "proxy/header_rewriter.h"
#include "util/helpers.h"
#include "util/memory_budget.h"
#include "util/request.h"
#include "util/result.h"

namespace kova {

class Kova;
struct Configuration;

// One client request as the front server hands it over.
struct ProxyRequest {
  Request req;               // the model; Header holds no Host field
  std::string hostHeader;    // Host as the client sent it
  std::string rawPath;       // the path of the target as received (escaped)
  BodySource* body = nullptr;  // a body still on the wire, or null
  std::string csrfHiddenField;  // put into forms; empty when none
  SteadyTime start{};        // when the request header was read
  // Watches the client connection; the backend exchange is called off when
  // the client goes away. Null: not watched.
  ClientWatch* watch = nullptr;
  // A valid WebSocket handshake, to be forwarded with its Upgrade.
  bool upgrade = false;
};

struct ProxyResponse {
  boost::beast::http::response<boost::beast::http::string_body> msg;
  // When set, the rest of the body is still at the backend and is copied as
  // it arrives; msg's body holds what was read before (often nothing).
  std::unique_ptr<BackendExchange> relay;
  // Fields the writer adds after msg's own (the marker and the security
  // fields the backend's answer lacked): kept out of msg, where each would
  // cost an allocation and a tree insert.
  AddedFields added = 0;
  // Fields of the backend's head too large for msg's list, written after
  // msg's own.
  LargeFields largeFields;
  // No body at all (HEAD, 204, 304): Content-Length is left as the backend sent it.
  bool bodyless = false;
  // The block page of a request the checks refused (abuse control counts it).
  bool refused = false;
  // The client went away while the backend worked: nothing is to be written.
  bool clientGone = false;
  // For the log lines of a relay: the request URL, and the watch of the client.
  std::string url;
  ClientWatch* watch = nullptr;
  // The share of the answers' memory allowance that the body in msg holds.
  MemoryLease memory;
  // The backend switched to WebSocket: msg is the 101 for the client, and
  // this connection is the tunnel's other end.
  std::unique_ptr<BackendConn> tunnel;
};

inline constexpr std::chrono::seconds kWriteTimeout{10};
// The TLS probe of a backend has a short limit of its own: a plain backend
// that ignores the ClientHello must not spend the first request's budget.
inline constexpr std::chrono::seconds kProbeTimeout{2};

class Transport {
 public:
  Transport(const Kova& kova, boost::asio::any_io_executor ex);

  // The director: sets r's scheme, host (the domain) and path; returns the
  // backend address for the domain, empty when it is not routed here.
  std::string Direct(Request& r, std::string_view hostHeader) const;

  // The proxy machinery around RoundTrip; a failed round trip becomes 502.
  // The answer is built in out, which comes fresh: it stays where the
  // caller keeps it instead of being moved out through every coroutine.
  boost::asio::awaitable<void> Serve(ProxyRequest& pr, ProxyResponse& out);

  // Screens, forwards and filters into out. An error means forwarding
  // failed, and out holds nothing of use.
  boost::asio::awaitable<MaybeError> RoundTrip(ProxyRequest& pr, const std::string& backendAddr,
                                               const Configuration& cfg, ProxyResponse& out);

  BackendPool& pool() { return pool_; }
  const std::string& scheme() const { return scheme_; }

 private:
  // Whether the backend answered the TLS probe for this domain; probed once
  // per pair, within kProbeTimeout, and remembered for the life of the process.
  boost::asio::awaitable<bool> speaksTLS(const std::string& domain, const std::string& backendAddr);
  // RoundTrip's second half, once the request passed: forwards it and
  // filters the answer. A coroutine of its own, so that neither frame
  // outgrows the allocator's per-thread cache (about 1 KiB).
  boost::asio::awaitable<MaybeError> forward(ProxyRequest& pr, const std::string& backendAddr, const Configuration& cfg,
                                             const ClientAddress& addr, ProxyResponse& res);
  boost::asio::awaitable<MaybeError> modifyResponse(ProxyRequest& pr, std::unique_ptr<BackendExchange> ex,
                                                    const std::string& backendAddr, const Configuration& cfg,
                                                    ProxyResponse& out);

  const Kova& kova_;
  std::string scheme_;
  BackendPool pool_;
  // Which domain->backend pairs answered the TLS probe.
  std::mutex sslMu_;
  std::map<std::string, bool> mBackendHostSSL;
};

std::unique_ptr<Transport> NewTransport(const Kova& kova, boost::asio::any_io_executor ex);

// Removes the fields named in Connection and the hop-by-hop fields.
void removeHopHeaders(Headers& h);
void removeHopHeaders(boost::beast::http::fields& h);
// Drops the fields whose names hold "_": gateways such as CGI, WSGI and
// PHP turn "-" into "_", so User_Agent would reach the application as its
// User-Agent without having been judged as one (nginx drops them too).
void dropUnderscoreFields(Headers& h);
// The one line for a client that went away before its answer was complete.
void logClientGone(std::string_view url);
// "[client; direct] METHOD uri" as the accepted-request log line.
std::string acceptedLine(std::string_view ip, std::string_view direct, std::string_view method, std::string_view uri);

}  // namespace kova
