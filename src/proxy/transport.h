// The reverse proxy of one front server: the director picks the backend by
// domain, Forward sends a screened request on (X-Forwarded-For, the TLS
// probe, the pooled backend connection) and Filter makes the answer safe to
// relay. The request's way through the stages is the Exchange's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/backend_client.h"
#include "proxy/body_source.h"
#include "proxy/client_watch.h"
#include "proxy/header_rewriter.h"
#include "report/access_log.h"
#include "util/helpers.h"
#include "util/memory_budget.h"
#include "util/request.h"
#include "util/result.h"

namespace kova {

struct Configuration;

// Domain to backend addresses; the director uses the first.
using DomainBackends = std::map<std::string, std::vector<std::string>>;

// One client request as the front server hands it over.
struct ProxyRequest {
  Request req;                  // the model; Header holds no Host field
  std::string hostHeader;       // Host as the client sent it
  std::string rawPath;          // the path of the target as received (escaped)
  BodySource* body = nullptr;   // a body still on the wire, or null
  std::string csrfHiddenField;  // put into forms; empty when none
  SteadyTime start{};           // when the request header was read
  // Watches the client connection; the backend exchange is called off when
  // the client goes away. Null: not watched.
  ClientWatch* watch = nullptr;
  // A valid WebSocket handshake, to be forwarded with its Upgrade.
  bool upgrade = false;
  // How long the backend took to the head of its answer (Forward sets it).
  std::chrono::nanoseconds backendTime{};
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
  // For the access record: what became of the request, the backend's time
  // to its answer's head (none: no backend answered), and the body bytes
  // the writer sent to the client.
  AccessVerdict verdict = AccessVerdict::Pass;
  std::optional<std::chrono::nanoseconds> upstream;
  uint64_t bodyBytes = 0;
};

inline constexpr std::chrono::seconds kWriteTimeout{10};
// The TLS probe of a backend has a short limit of its own: a plain backend
// that ignores the ClientHello must not spend the first request's budget.
inline constexpr std::chrono::seconds kProbeTimeout{2};

class Transport {
 public:
  Transport(bool tls, boost::asio::any_io_executor ex);

  // The director: sets r's scheme, host (the domain) and path; returns the
  // backend address for the domain in routes (this front server's, from the
  // request's configuration snapshot, so they follow reloads), empty when it
  // is not routed here.
  std::string Direct(Request& r, std::string_view hostHeader, const DomainBackends& routes) const;

  // Sends the request to backendAddr and reads the head of its answer. An
  // error means forwarding failed (kBackendBusy: no connection came free).
  boost::asio::awaitable<Result<std::unique_ptr<BackendExchange>>> Forward(ProxyRequest& pr,
                                                                           const std::string& backendAddr,
                                                                           const Configuration& cfg,
                                                                           const ClientAddress& addr);

  // Builds out from the backend's answer: its head made safe, its body
  // filtered or left for the relay. An error means the answer cannot be
  // relayed, and out holds nothing of use.
  boost::asio::awaitable<MaybeError> Filter(ProxyRequest& pr, std::unique_ptr<BackendExchange> ex,
                                            const std::string& backendAddr, const Configuration& cfg,
                                            ProxyResponse& out);

  BackendPool& pool() { return pool_; }
  const std::string& scheme() const { return scheme_; }

 private:
  // Whether the backend answered the TLS probe for this domain; probed once
  // per pair, within kProbeTimeout, and remembered for the life of the process.
  boost::asio::awaitable<bool> speaksTLS(const std::string& domain, const std::string& backendAddr);

  std::string scheme_;
  BackendPool pool_;
  // Which domain->backend pairs answered the TLS probe.
  std::mutex sslMu_;
  std::map<std::string, bool> mBackendHostSSL;
};

// 503 with Retry-After: the worker pool or a memory allowance stayed full.
ProxyResponse BusyAnswer();
// The block page (or the not-found page) for err, with the request's id.
ProxyResponse PageAnswer(const Error& err, const Configuration& cfg, const Request& r);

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
inline std::string acceptedLine(std::string_view ip, std::string_view direct, std::string_view method,
                                std::string_view uri) {
  return AccessTextLine(ip, direct, method, uri);
}

}  // namespace kova
