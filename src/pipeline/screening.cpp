// The screening stage: the domain's backend, the black list, then the checks
// on the request as it will be forwarded (its body decoded from its content
// coding first). The engine returns a plain verdict; this stage reports it
// and answers for it.
#include <boost/beast/http.hpp>

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "pipeline/exchange.h"
#include "proxy/websocket.h"
#include "report/attack.h"
#include "report/log_escape.h"
#include "report/log_manager.h"
#include "report/redact.h"
#include "runtime/offload.h"
#include "screen/body_coding.h"
#include "screen/check_request.h"
#include "util/address_set.h"
#include "util/helpers.h"

namespace kova {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

struct Screened {
  MaybeError err;
  bool busy = false;  // the worker pool stayed full: answer 503
  BodyCodingOutcome coding = BodyCodingOutcome::Plain;
  std::string codingDetail;
};

// The body is decoded from its content coding first, then screened: what
// is judged is what goes on. The decoded bytes are held against the
// allowance of buffered bodies as they are made (lease), so that many small
// bodies that each decode to the limit cannot take the machine's memory.
void decodeAndScreen(Request& r, const Configuration& cfg, Screened& out, MemoryLease& lease) {
  static constexpr size_t kStep = 256 << 10;
  const ReserveRoom reserve = [&lease](size_t total) {
    if (total <= lease.bytes()) return true;
    const size_t want = std::max(total - lease.bytes(), kStep);
    MemoryLease more = BufferedBodies().TryAcquire(want);
    if (!more) return false;
    lease.Absorb(std::move(more));
    return true;
  };
  out.coding = DecodeRequestBody(r, DecodedBodyLimit(r, cfg.Screen()), &out.codingDetail, reserve);
  switch (out.coding) {
    case BodyCodingOutcome::Plain:
    case BodyCodingOutcome::Decoded:
      out.err = CheckRequest(r, cfg.Screen());
      return;
    case BodyCodingOutcome::Unsupported:
    case BodyCodingOutcome::TooLarge:
    case BodyCodingOutcome::Corrupt:
    case BodyCodingOutcome::NoMemory:
      out.err = std::nullopt;
      return;
  }
}

// Expensive requests are screened on the worker pool while the loop serves
// other connections (cheap ones on the loop, without a coroutine of their own).
net::awaitable<Screened> screenExpensive(Request& r, const Configuration& cfg, MemoryLease& lease) {
  Screened out;
  out.err = Error("screening did not finish");
  const auto admitBy = std::chrono::steady_clock::now() + kExpensiveAdmitWait;
  out.busy = co_await RunExpensive(
                 ExpensiveWork(), [&] { decodeAndScreen(r, cfg, out, lease); }, admitBy) == Offloaded::Busy;
  co_return out;
}

// The answer to a body whose coding cannot be screened: 415 for a coding
// (or a stack of them) not decoded here, 413 for one that decodes past the
// body limit, 400 for data that is not of its coding.
ProxyResponse codingResponse(const Screened& s, const Request& r) {
  http::status status = http::status::bad_request;
  std::string_view text = "400 Bad Request";
  if (s.coding == BodyCodingOutcome::Unsupported) {
    status = http::status::unsupported_media_type;
    text = "415 Unsupported Media Type";
  } else if (s.coding == BodyCodingOutcome::TooLarge) {
    status = http::status::payload_too_large;
    text = "413 Content Too Large";
  }
  DefaultLog().ReportSuspectf("Request body refused ({}): {} -- {}", static_cast<unsigned>(status),
                              EscapeLogExcerpt(s.codingDetail),
                              EscapeLogExcerpt(RedactTarget(r.RequestURI, *CurrentSecretNames())));
  ProxyResponse out;
  out.msg = http::response<http::string_body>{status, 11};
  out.msg.set(http::field::content_type, "text/plain; charset=utf-8");
  out.msg.body() = text;
  out.msg.content_length(out.msg.body().size());
  return out;
}

// The banned one of the client's addresses (the direct one first, then the
// client, then every address X-Forwarded-For claims, believed or not), or
// empty.
std::string bannedAddress(const Configuration& cfg, const ClientAddress& addr, const Headers& h) {
  const AddressSet& black = *cfg.blackList;
  if (black.empty()) return {};
  if (black.Contains(addr.DirectIP)) return addr.DirectIP;
  if (black.Contains(addr.IP)) return addr.IP;
  for (std::string_view hop : ForwardedHops(h, addr.DirectIP))
    if (black.Contains(hop)) return std::string(hop);
  return {};
}

}  // namespace

boost::asio::awaitable<Exchange::Step> Exchange::screen() {
  ProxyRequest& pr = in_.proxy;
  Request& r = pr.req;
  const Configuration& cfg = *cfg_;
  // A WebSocket handshake carries no body; its Upgrade goes on only when
  // the pass-through is on.
  if (!bodyPending_ && IsWebSocketHandshake(r.Method, in_.version, r.Header)) {
    pr.upgrade = cfg.WebSocket;
    tunnelLimits_.idle = std::chrono::seconds(cfg.WebSocketIdleSeconds);
    tunnelLimits_.maxMessage = static_cast<uint64_t>(cfg.WebSocketMessageKB) << 10;
  }

  backend_ = transport_.Direct(r, pr.hostHeader, cfg.Routes.DomainsOf(site_.listenAddr));
  if (!pr.rawPath.starts_with("/")) pr.rawPath.insert(0, "/");
  removeHopHeaders(r.Header);
  dropUnderscoreFields(r.Header);

  const auto refuse = [this](ProxyResponse page) {
    out_ = std::move(page);
    out_.refused = true;
    out_.verdict = AccessVerdict::Block;
    noteRefusal(RefusalKind::BlockPage);
    return Step::answered;
  };
  // No answer is a named local here: each would take room in the frame of
  // every request.
  const auto own = [this](ProxyResponse page, AccessVerdict verdict) {
    out_ = std::move(page);
    out_.verdict = verdict;
    return Step::answered;
  };
  if (r.Header.Get("X-AutoCert") == "Trigger")
    co_return own(PageAnswer(Error("response for autocert trigger"), cfg, r), AccessVerdict::Local);
  if (backend_.empty()) {
    Verdict v{r.Host, 20, "DOMAIN", r.Host};
    Report("DOMAIN", r, &v, nullptr);
    co_return own(PageAnswer(Error(ErrorCode::NotFound, "Not Found"), cfg, r), AccessVerdict::Block);
  }
  addr_ = reqIPAddress(r);
  const ClientAddress& addr = addr_;
  if (const std::string banned = bannedAddress(cfg, addr, r.Header); !banned.empty()) {
    Verdict v{banned, 100, "IP", "banned " + banned};
    Report("DOMAIN", r, &v, nullptr);
    co_return refuse(PageAnswer(Error("Forbidden"), cfg, r));
  }

  Screened screened;
  if (ExpensiveToScreen(r, cfg.Screen())) {
    screened = co_await screenExpensive(r, cfg, decodedLease_);
  } else {
    decodeAndScreen(r, cfg, screened, decodedLease_);
  }
  if (screened.busy || screened.coding == BodyCodingOutcome::NoMemory)
    co_return own(BusyAnswer(), AccessVerdict::Refuse);
  if (screened.coding != BodyCodingOutcome::Plain && screened.coding != BodyCodingOutcome::Decoded)
    co_return own(codingResponse(screened, r), AccessVerdict::Refuse);
  if (screened.err) co_return refuse(PageAnswer(*screened.err, cfg, r));
  // A body the checks needed but that was too large to read must not pass unscreened.
  if (!r.BodyRead && pr.body == nullptr)
    co_return refuse(PageAnswer(Error("request body too large to screen"), cfg, r));

  // The classic line of an accepted request, before it is forwarded; the
  // machine formats write one record per request once it is answered.
  if (cfg.accessLog == AccessLogFormat::Text)
    DefaultLog().PrintDeferred(
        AccessTextLine(addr.IP, addr.DirectIP, r.Method, RedactTarget(r.RequestURI, *cfg.secretNames), r.RequestID));
  co_return Step::next;
}

}  // namespace kova
