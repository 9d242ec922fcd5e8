#include "proxy/transport.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <unordered_map>

#include "config/configuration.h"
#include "proxy/block_page.h"
#include "proxy/header_rewriter.h"
#include "proxy/response_filter.h"
#include "proxy/websocket.h"
#include "report/attack.h"
#include "report/log_escape.h"
#include "report/log_manager.h"
#include "report/metrics.h"
#include "report/redact.h"
#include "report/request_id.h"
#include "routing/routes.h"
#include "runtime/offload.h"
#include "screen/body_coding.h"
#include "screen/check_request.h"
#include "util/address_set.h"
#include "util/helpers.h"

namespace kova {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kHopHeaders[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

// The fields of kHopHeaders, by Beast's number for them.
bool isHopField(http::field f) {
  switch (f) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void forEachToken(std::string_view list, F f) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    auto tok = trimSpace(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!tok.empty()) f(tok);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
}

// Field names, each looked up in one step whatever their number, without
// regard to ASCII case. The hash is seeded per process, so that a client
// cannot pick names that share a bucket.
struct FoldedHash {
  size_t operator()(std::string_view s) const {
    static const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
    uint64_t h = seed ^ 0xcbf29ce484222325ull;
    for (char c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
      h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const { return EqualFold(a, b); }
};
using NameMarks = std::unordered_map<std::string_view, bool, FoldedHash, FoldedEqual>;

bool isHopName(std::string_view name) {
  return std::any_of(std::begin(kHopHeaders), std::end(kHopHeaders),
                     [&](std::string_view n) { return EqualFold(name, n); });
}

// The names the Connection fields list, but for the hop fields (dropped
// anyway). Nearly every list is "keep-alive" or "close", or names a field or
// two: those few are compared in turn, with no table to build. A longer list
// marks the names present in a table as small as the head's fields, so that
// a long list and many fields together cost their sum, not their product.
class ListedNames {
 public:
  // lists(each) calls each with every Connection field's value, names(each)
  // with every field's name.
  template <class Lists, class Names>
  ListedNames(const Lists& lists, const Names& names) {
    bool many = false;
    lists([&](std::string_view list) {
      if (!many)
        forEachToken(list, [&](std::string_view t) {
          if (many || isHopName(t)) return;
          if (few_.size() == kFew) {
            many = true;
          } else {
            few_.push_back(t);
          }
        });
    });
    if (!many) return;
    few_.clear();
    names([&](std::string_view n) { present_.emplace(n, false); });
    lists([&](std::string_view list) {
      forEachToken(list, [&](std::string_view t) {
        if (auto it = present_.find(t); it != present_.end()) it->second = true;
      });
    });
  }
  bool empty() const { return few_.empty() && present_.empty(); }
  bool Contains(std::string_view name) const {
    if (present_.empty())
      return std::any_of(few_.begin(), few_.end(), [&](std::string_view t) { return EqualFold(t, name); });
    const auto it = present_.find(name);
    return it != present_.end() && it->second;
  }

 private:
  static constexpr size_t kFew = 8;
  boost::container::small_vector<std::string_view, kFew> few_;
  NameMarks present_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

}  // namespace

void removeHopHeaders(Headers& h) {
  // The names the Connection fields list, as views into those fields: every
  // field is judged before any moves, then the judged ones go in one pass.
  auto& fields = h.fields();
  const ListedNames listed(
      [&](auto each) {
        for (const auto& f : fields)
          if (EqualFold(f.name, "Connection")) each(f.value);
      },
      [&](auto each) {
        for (const auto& f : fields) each(f.name);
      });
  const auto hop = [&](const Headers::Field& f) {
    if (isHopName(f.name)) return true;
    return !listed.empty() && listed.Contains(f.name);
  };
  boost::container::small_vector<bool, 32> drop;
  bool any = false;
  for (const auto& f : fields) {
    drop.push_back(hop(f));
    any = any || drop.back();
  }
  if (!any) return;
  size_t kept = 0;
  for (size_t i = 0; i < fields.size(); ++i)
    if (!drop[i]) {
      if (kept != i) fields[kept] = std::move(fields[i]);
      ++kept;
    }
  fields.resize(kept);
}

void removeHopHeaders(http::fields& h) {
  // One pass: the Connection fields are read first and go last, so that the
  // names they list (split once for all the fields) stay readable while the
  // other fields are looked at.
  boost::container::small_vector<http::fields::const_iterator, 2> connections;
  for (auto it = h.begin(); it != h.end(); ++it)
    if (it->name() == http::field::connection) connections.push_back(it);
  const ListedNames listed(
      [&](auto each) {
        for (const auto& it : connections) each(it->value());
      },
      [&](auto each) {
        for (const auto& g : h) each(g.name_string());
      });
  const auto named = [&](std::string_view name) { return !listed.empty() && listed.Contains(name); };
  for (auto it = h.begin(); it != h.end();) {
    if (it->name() != http::field::connection && (isHopField(it->name()) || named(it->name_string()))) {
      it = h.erase(it);
    } else {
      ++it;
    }
  }
  // Erasing others left these in place; no lookup by name is needed.
  for (const auto& it : connections) h.erase(it);
}

void dropUnderscoreFields(Headers& h) {
  auto& fields = h.fields();
  const auto underscored = [](const Headers::Field& f) { return f.name.find('_') != std::string::npos; };
  fields.erase(std::remove_if(fields.begin(), fields.end(), underscored), fields.end());
}

void logClientGone(std::string_view url) {
  DefaultLog().Printf("NOTE: client went away, backend exchange cancelled -- {}", url);
}

ProxyResponse BusyAnswer() {
  ProxyResponse out;
  out.msg = http::response<http::string_body>{http::status::service_unavailable, 11};
  out.msg.set(http::field::retry_after, std::to_string(kBusyRetryAfterSeconds));
  out.msg.set(http::field::content_type, "text/plain; charset=utf-8");
  out.msg.body() = "503 Service Unavailable";
  out.msg.content_length(out.msg.body().size());
  return out;
}

ProxyResponse PageAnswer(const Error& err, const Configuration& cfg, const Request& r) {
  ProxyResponse out;
  out.msg = ErrorResponse(err, cfg.AlwaysHTTPS, r.XID, static_cast<unsigned>(cfg.BlockStatus), r.RequestID);
  return out;
}

Transport::Transport(bool tls, net::any_io_executor ex) : scheme_(tls ? "https" : "http"), pool_(std::move(ex)) {}

std::string Transport::Direct(Request& r, std::string_view hostHeader, const DomainBackends& routes) const {
  std::string host = lower(hostHeader);
  if (host.find(':') != std::string::npos && !host.ends_with("]")) {
    std::string h, port;
    host = SplitHostPort(host, h, port) ? h : std::string();
  }
  std::string backend;
  auto it = routes.find(host);
  if (it != routes.end() && !it->second.empty()) backend = it->second.front();
  r.Scheme = scheme_;
  r.Host = host;
  if (!r.Path.starts_with("/")) r.Path.insert(0, "/");
  return backend;
}

net::awaitable<Result<std::unique_ptr<BackendExchange>>> Transport::Forward(ProxyRequest& pr,
                                                                            const std::string& backendAddr,
                                                                            const Configuration& cfg,
                                                                            const ClientAddress& addr) {
  Request& r = pr.req;
  // One X-Forwarded-For, from the client on, as a proxy appends to it; the
  // scheme the client used unless a trusted proxy already said which.
  const bool fromTrusted = cfg.trustedProxies->Contains(addr.DirectIP);
  std::string chain = ForwardedChain(r.Header, addr.DirectIP, *cfg.trustedProxies);
  ModifyRequestHeaders(r, addr.IP);
  r.Header.Set("X-Forwarded-For", chain);
  // The id the records carry (a trusted proxy's own when it sent one); with
  // ids off, the client's field goes on as it came.
  if (!r.RequestID.empty()) r.Header.Set(kRequestIDHeader, r.RequestID);
  if (!fromTrusted || !r.Header.Has("X-Forwarded-Proto")) r.Header.Set("X-Forwarded-Proto", r.TLS ? "https" : "http");

  OutgoingRequest out;
  out.method = r.Method;
  out.target = pr.rawPath;
  if (!r.RawQuery.empty()) {
    out.target += '?';
    out.target += r.RawQuery;
  }
  out.host = r.Host;
  if (pr.upgrade) {
    // The hop-by-hop pair the handshake needs, and only that pair: whatever
    // else the client's Connection named went with it.
    r.Header.Set("Upgrade", "websocket");
    r.Header.Set("Connection", "Upgrade");
    out.upgrade = true;
  }
  out.headers = &r.Header;
  if (r.BodyRead || pr.body == nullptr) {
    out.bodyInMemory = true;
    out.body = r.Body;
  } else {
    out.bodyInMemory = false;
    out.source = pr.body;
    out.contentLength = r.ContentLength;
  }

  BackendKey key{backendAddr, "http", ""};
  if (r.Scheme == "https" && r.TLS) {
    if (co_await speaksTLS(r.Host, backendAddr)) {
      key.scheme = "https";
      key.serverName = r.Host;
      key.verify = !cfg.InsecureSkipVerify;
    } else {
      r.Scheme = "http";
    }
  }
  pool_.SetConnectionCap(static_cast<size_t>(cfg.BackendConnections));
  const SteadyTime sent = std::chrono::steady_clock::now();
  auto ex = co_await BackendResponse(pool_, out, key, pr.start + kWriteTimeout, pr.watch);
  pr.backendTime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent);
  metrics::ObserveBackend(pr.backendTime, ex.ok());
  co_return ex;
}

net::awaitable<bool> Transport::speaksTLS(const std::string& domain, const std::string& backendAddr) {
  const std::string cacheKey = domain + "->" + backendAddr;
  {
    std::lock_guard lock(sslMu_);
    if (auto it = mBackendHostSSL.find(cacheKey); it != mBackendHostSSL.end()) co_return it->second;
  }
  // The probe only learns whether the backend completes a TLS exchange and
  // answers; its certificate is not checked and its answer is dropped.
  OutgoingRequest probe;
  probe.method = "GET";
  probe.target = "/";
  probe.host = backendAddr;
  BackendKey key{backendAddr, "https", domain};
  key.verify = false;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  const bool tls = (co_await BackendResponse(pool_, probe, key, deadline, nullptr, deadline)).ok();
  std::lock_guard lock(sslMu_);
  mBackendHostSSL[cacheKey] = tls;
  co_return tls;
}

net::awaitable<MaybeError> Transport::Filter(ProxyRequest& pr, std::unique_ptr<BackendExchange> ex,
                                             const std::string& backendAddr, const Configuration& cfg,
                                             ProxyResponse& out) {
  const bool hadLength = ex->parser().content_length().has_value();
  const uint64_t length = hadLength ? *ex->parser().content_length() : 0;
  out.msg.base() = ex->TakeHeader();
  out.msg.version(11);
  out.largeFields = ex->TakeLargeFields();
  if (!out.largeFields.empty()) {
    // Judged before the Connection fields go: they may name large ones.
    if (auto err = RewriteLargeFields(out.largeFields, out.msg.base())) co_return *err;  // 502
  }
  // Only a handshake that was forwarded gets here with a 101 (any other is
  // refused as it arrives); the backend must have answered that handshake.
  const bool switched = out.msg.result_int() == 101;
  if (switched) {
    const auto upgrade = out.msg.base()[http::field::upgrade];
    const auto accept = out.msg.base()["Sec-WebSocket-Accept"];
    if (!EqualFold(trimSpace(upgrade), "websocket") ||
        trimSpace(accept) != WebSocketAccept(pr.req.Header.Get("Sec-WebSocket-Key")))
      co_return Error("backend's switch to WebSocket does not answer the handshake");
  }
  removeHopHeaders(out.msg.base());
  // A backend's word to its proxy, not to the client: "no" asks for the
  // answer as it is made (a stream of events, a long poll), unfiltered.
  bool streamed = false;
  if (auto it = out.msg.find("X-Accel-Buffering"); it != out.msg.end()) {
    streamed = EqualFold(trimSpace(it->value()), "no");
    out.msg.erase("X-Accel-Buffering");
  }
  out.added = PrepareResponseHeaders(out.msg.base(), cfg.AlwaysHTTPS);
  if (switched) {
    out.msg.set(http::field::upgrade, "websocket");
    out.msg.set(http::field::connection, "Upgrade");
    out.bodyless = true;
    out.tunnel = ex->TakeConnection();
    co_return std::nullopt;
  }

  if (ex->bodyless()) {
    out.bodyless = true;
    co_return std::nullopt;
  }
  const auto url = [&] {
    return fmt::format("{}://{}{}", pr.req.Scheme, pr.req.Host, RedactTarget(pr.req.RequestURI, *cfg.secretNames));
  };
  const auto relayRest = [&](std::string readSoFar) {
    if (hadLength) out.msg.content_length(length);
    out.msg.body() = std::move(readSoFar);
    out.relay = std::move(ex);
  };
  if (streamed || isPartialAnswer(out.msg.result_int(), out.msg.base()) ||
      !bodyNeedsFilter(out.msg.base(), pr.req.Path)) {
    relayRest({});
    co_return std::nullopt;
  }
  if (hadLength && length > kMaxFilteredBody) {
    DefaultLog().ReportSuspectf("Response body of {} bytes too large to filter, relayed unfiltered -- {}", length,
                                url());
    relayRest({});
    co_return std::nullopt;
  }

  const SteadyTime deadline = pr.start + kWriteTimeout;
  const bool gz = out.msg.base()[http::field::content_encoding] == "gzip";
  // The filter holds the whole answer: its memory comes from the allowance
  // shared by all answers, so a burst of large pages waits or gets 503
  // instead of taking the machine's memory.
  const SteadyTime admitBy = std::chrono::steady_clock::now() + kExpensiveAdmitWait;
  const BackendExchange::HoldMemory hold = [&](size_t total) -> net::awaitable<bool> {
    const size_t wanted = total - std::min(total, out.memory.bytes());
    MemoryLease more = FilteredAnswers().TryAcquire(wanted);
    if (!more) more = co_await AcquireAnswerMemory(wanted, admitBy);
    if (!more) co_return false;
    out.memory.Absorb(std::move(more));
    co_return true;
  };
  auto prefix = co_await ex->ReadUpTo(kMaxFilteredBody, deadline, hold);
  if (!prefix) {
    if (prefix.error().is(ErrorCode::ClientGone)) co_return prefix.error();
    if (prefix.error().is(ErrorCode::MemoryRefused)) {
      out = BusyAnswer();
      co_return std::nullopt;
    }
    co_return Wrap("ModifyResponseBody", Wrap(gz ? "Read gzip body" : "Read body", prefix.error()));
  }
  if (!prefix->complete) {
    DefaultLog().ReportSuspectf("Response body longer than {} bytes too large to filter, relayed unfiltered -- {}",
                                kMaxFilteredBody, url());
    relayRest(std::move(prefix->data));
    co_return std::nullopt;
  }

  FilterContext ctx;
  ctx.urlPath = pr.req.Path;
  ctx.requestHost = pr.req.Host;
  ctx.backendAddr = backendAddr;
  ctx.csrf = cfg.IsCSRF();
  ctx.csrfField = pr.csrfHiddenField;
  out.msg.body() = std::move(prefix->data);
  auto failure = ModifyResponseBody(out.msg.base(), out.msg.body(), ctx);
  if (!failure) co_return std::nullopt;  // Content-Length is set to the filtered body
  Error wrapped = Wrap("ModifyResponseBody", failure->error);
  switch (failure->kind) {
    case FilterFailure::TooLarge:
      // The compressed body is whole and untouched: it goes on as it came.
      DefaultLog().ReportSuspectf("Response body inflating past {} bytes too large to filter, relayed unfiltered -- {}",
                                  kMaxFilteredBody, url());
      out.msg.content_length(out.msg.body().size());
      co_return std::nullopt;
    case FilterFailure::Unreadable:
      co_return wrapped;  // 502
    case FilterFailure::FatalLeak:
      break;
  }
  // The backend's body must not reach the client: answer with the block page.
  DefaultLog().Printf("ERR: {} -- {}", wrapped.text(), url());
  out = PageAnswer(wrapped, cfg, pr.req);
  co_return std::nullopt;
}

}  // namespace kova
