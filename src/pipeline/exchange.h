// One request's way through kova. A front server (HTTP/1.1 today, any other
// protocol the same way) only parses bytes, keeps its deadlines and frames
// what it writes; everything kova decides about a request happens in an
// Exchange, in named stages that each let the request go on or answer it:
//
//   localAnswer  OPTIONS *, ACME challenge paths, the HTTPS redirect, path redirects
//   admit        bans and rate limits, before any body is read
//   readBody     the body policy: held whole for the checks, prefetched, or streamed
//   checkCsrf    the request half of CSRF (it may need the form body)
//   screen       the domain's backend, the black list, the checks (screening.cpp);
//                a passing path that climbs out of the root gets its redirect here
//   forward      the request to the backend, its answer's head back (forward.cpp)
//   filter       the answer's body through the response filter (forward.cpp)
//   finish       the response half of CSRF, Date, metrics, the write, a tunnel
//
// How a front server uses it, per request:
//   1. Read the head; answer a head that cannot be parsed itself (400, 431).
//   2. Take ONE configuration snapshot and build the Exchange with it, the
//      front's ExchangeSettings, the Transport and the connection's
//      ClientConnection (which outlives its requests).
//   3. Fill request(): the request model (Header without Host, Path decoded,
//      ClientIP resolved with the same snapshot), hostHeader, rawPath, start;
//      then version, keepAlive (false while draining), absoluteForm,
//      declaredLength and chunked, the body (a RequestBody, null when the
//      head frames none) and a ClientWatch (optional: the backend exchange
//      is called off when the client goes away).
//   4. co_await Run(sink), where sink writes answers in the front's framing,
//      and act on the After it returns.
// The Exchange never touches a socket; its tests drive it with an in-memory
// body and sink.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/csrf.h"
#include "pipeline/path_router.h"
#include "proxy/access_record.h"
#include "proxy/backend_client.h"
#include "proxy/body_source.h"
#include "proxy/client_watch.h"
#include "proxy/response_writer.h"
#include "proxy/transport.h"
#include "proxy/websocket_relay.h"
#include "util/address_set.h"
#include "util/client_table.h"
#include "util/helpers.h"
#include "util/memory_budget.h"

namespace kova {

struct Configuration;

// What one front server serves with, fixed at its start.
struct ExchangeSettings {
  std::string listenAddr;  // for the metrics
  bool tls = false;
  // Plain front servers with AlwaysHTTPS redirect the domains that have a
  // TLS route in the request's configuration; their other domains are
  // served plainly.
  bool httpsRedirect = false;
  std::shared_ptr<const CsrfProtector> csrf;
  PathRouter router;
};

// What lives as long as the client's connection: its address, and the
// peer's address as abuse control keys it, read once when first needed.
struct ClientConnection {
  std::string remoteAddr;
  std::optional<IPAddress> peer;
  bool peerRead = false;
  const std::optional<IPAddress>& Peer();
};

// How a body read by the front ended.
enum class BodyRead {
  whole,      // all of it is in the output
  cut,        // more than asked for was sent; the output holds the first bytes
  malformed,  // bad framing (a chunk line, a trailer): 400
  failed,     // the client went quiet or away mid-body: no answer is possible
  busy,       // the allowance for held bodies stayed spent: 503
  late,       // a declared body never started: 408
};

// The body of a request as the front server reads it. The Exchange calls at
// most one of ReadAll and Prefetch, then Rest when Prefetch was cut.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body into out, at most cap + 1 bytes (cut past cap),
  // taking room from the allowance for held bodies into lease as it arrives.
  virtual boost::asio::awaitable<BodyRead> ReadAll(size_t cap, MemoryLease& lease, std::string& out) = 0;
  // Reads the first bytes (at most n + 1) without asking a client that
  // waits for 100 Continue: whole when the body ends within them.
  virtual boost::asio::awaitable<BodyRead> Prefetch(size_t n, std::string& out) = 0;
  // The rest of the body after a cut Prefetch, pulled by the backend client;
  // prefix goes first.
  virtual BodySource* Rest(std::string prefix) = 0;
  // After the answer: whether Rest was read to its end, and whether it
  // broke off on bad framing.
  virtual bool Done() const = 0;
  virtual bool Malformed() const = 0;
};

// Writes answers in the front server's framing.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // keepAlive false: the connection closes after this answer. Close when the
  // answer ends the connection, Failed when it was not written whole.
  virtual boost::asio::awaitable<Written> Write(ProxyResponse& res, bool keepAlive) = 0;
  // After a 101 was written: relays the WebSocket until either side ends.
  virtual boost::asio::awaitable<void> Tunnel(BackendConn& backend, const TunnelLimits& limits, std::string url) = 0;
};

// What the front does with its connection after the exchange.
enum class After {
  next,    // serve the next request
  close,   // close now
  linger,  // close after reading off what the client still sends
};

struct FrontRequest {
  ProxyRequest proxy;     // the model and what forwarding needs
  unsigned version = 11;  // 10 for HTTP/1.0
  bool http2 = false;     // a stream of HTTP/2 (version says 11): for the records
  bool keepAlive = true;
  bool absoluteForm = false;
  bool chunked = false;
  std::optional<uint64_t> declaredLength;
  RequestBody* body = nullptr;
  ClientWatch* watch = nullptr;
};

class Exchange {
 public:
  Exchange(const ExchangeSettings& site, Transport& transport, std::shared_ptr<const Configuration> cfg,
           ClientConnection& conn);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  FrontRequest& request() { return in_; }
  const Configuration& config() const { return *cfg_; }

  // Runs the stages, writes the answer through sink.
  boost::asio::awaitable<After> Run(ResponseSink& sink);

  // What was answered, for tests and the finish stage's readers.
  const ProxyResponse& response() const { return out_; }

 private:
  enum class Step { next, answered, abandon };

  // Each stage either lets the request go on or puts an answer in out_.
  Step localAnswer();
  // The redirect of an unclean path to its clean form.
  Step redirectToCleanPath(std::string_view location);
  Step admit();
  boost::asio::awaitable<Step> readBody();
  Step checkCsrf();
  boost::asio::awaitable<Step> screen();
  boost::asio::awaitable<void> forwardAndFilter();
  boost::asio::awaitable<After> finish(ResponseSink& sink);

  // Answers with msg; keep false closes the connection after it.
  Step answer(boost::beast::http::response<boost::beast::http::string_body> msg, bool keep = true);
  // Tells abuse control a request was refused.
  void noteRefusal(RefusalKind kind);
  // The request's id (RequestID on): a trusted proxy's, or a new one.
  void assignRequestID();
  // The access record of the machine formats: what the answer is before
  // it is written, the record once it is; one for a body that never came.
  void noteAccess();
  void recordAccess();
  void recordAbandoned();

  const ExchangeSettings& site_;
  Transport& transport_;
  std::shared_ptr<const Configuration> cfg_;
  ClientConnection& conn_;
  FrontRequest in_;
  ProxyResponse out_;
  // Whether the request is still routed on (no redirect or challenge):
  // only those carry the CSRF cookie.
  bool proceeds_ = true;
  std::string cleanLocation_;  // the redirect of a path climbing out of the root, once it passed
  bool keepAlive_ = true;
  bool bodyPending_ = false;   // bytes of the body are still unread
  bool streamedBody_ = false;  // the body went to the backend through Rest
  std::string backend_;
  ClientAddress addr_;        // the client and its direct peer, as the records name them
  MemoryLease bodyLease_;     // the held body's share, until the answer is written
  MemoryLease decodedLease_;  // the decoded body's, until it has gone on
  CsrfProtector::Decision csrf_;
  TunnelLimits tunnelLimits_;
  AccessOutcome access_;  // for the access record of the machine formats
};

}  // namespace kova
