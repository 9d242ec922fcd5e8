// What kova does to a request, top to bottom. Each stage lives in a file of
// its own where it has substance: local_answer.cpp, admission_stage.cpp,
// body_policy.cpp, screening.cpp, forward.cpp; the finish stage is here.
#include "pipeline/exchange.h"

#include "util/helpers.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "proxy/access_record.h"
#include "proxy/admission.h"
#include "report/metrics.h"
#include "report/request_id.h"
#include "report/statistics.h"

namespace kova {

namespace http = boost::beast::http;

const std::optional<IPAddress>& ClientConnection::Peer() {
  if (!peerRead) {
    peer = PeerAddress(remoteAddr);
    peerRead = true;
  }
  return peer;
}

Exchange::Exchange(const ExchangeSettings& site, Transport& transport, std::shared_ptr<const Configuration> cfg,
                   ClientConnection& conn)
    : site_(site), transport_(transport), cfg_(std::move(cfg)), conn_(conn) {}

boost::asio::awaitable<After> Exchange::Run(ResponseSink& sink) {
  keepAlive_ = in_.keepAlive;
  if (cfg_->RequestID) assignRequestID();
  bodyPending_ = in_.chunked || in_.declaredLength.value_or(0) > 0;

  Step step = localAnswer();
  if (step == Step::next) step = admit();
  if (step == Step::next) step = co_await readBody();
  if (step == Step::abandon) {
    // Nothing can be answered; the record says the body never came whole.
    recordAbandoned();
    co_return After::close;
  }
  if (step == Step::next) {
    DefaultStats().CountRequest(in_.proxy.req);
    step = checkCsrf();
  }
  if (step == Step::next) step = co_await screen();
  if (step == Step::next && !cleanLocation_.empty()) step = redirectToCleanPath(cleanLocation_);
  if (step == Step::next) co_await forwardAndFilter();
  decodedLease_ = MemoryLease{};
  co_return co_await finish(sink);
}

Exchange::Step Exchange::answer(http::response<http::string_body> msg, bool keep) {
  // A stage that refuses a request says so before; any other answer of our
  // own is a refusal when it is an error, else a local answer.
  if (out_.verdict == AccessVerdict::Pass)
    out_.verdict = msg.result_int() >= 400 ? AccessVerdict::Refuse : AccessVerdict::Local;
  out_.msg = std::move(msg);
  if (!keep) keepAlive_ = false;
  return Step::answered;
}

// Plain functions, not parts of the coroutines: what they hold stays out of
// the frames of every request.
void Exchange::noteAccess() {
  // Taken before the write, which may move the head out. A client that left
  // before its answer: nginx's 499, nothing sent.
  access_.status = out_.clientGone ? 499 : static_cast<int>(out_.msg.result_int());
  access_.verdict = out_.verdict;
  if (access_.verdict == AccessVerdict::Pass && !out_.upstream && (access_.status == 502 || access_.status == 504))
    access_.verdict = AccessVerdict::Fail;
}

void Exchange::recordAccess() {
  access_.bytes = out_.bodyBytes;
  access_.upstream = out_.upstream;
  LogAccess(*cfg_, in_.proxy.req, in_.proxy.hostHeader, in_.http2 ? 20 : in_.version, in_.proxy.start, access_);
}

void Exchange::recordAbandoned() {
  access_ = AccessOutcome{408, 0, AccessVerdict::Refuse, std::nullopt};
  LogAccess(*cfg_, in_.proxy.req, in_.proxy.hostHeader, in_.http2 ? 20 : in_.version, in_.proxy.start, access_);
}

void Exchange::assignRequestID() {
  // A trusted proxy's id goes on when it is one well-formed field; any
  // other is replaced, so that a client cannot choose what the records say.
  Request& r = in_.proxy.req;
  const auto sent = r.Header.Values(kRequestIDHeader);
  const bool keep = sent.size() == 1 && WellFormedRequestID(sent.front()) && !cfg_->trustedProxies->empty() &&
                    cfg_->trustedProxies->Contains(reqIPAddress(r).DirectIP);
  r.RequestID = keep ? std::string(sent.front()) : NewRequestID();
}

boost::asio::awaitable<After> Exchange::finish(ResponseSink& sink) {
  if (streamedBody_) {
    bodyPending_ = !in_.body->Done();
    if (in_.body->Malformed()) {
      // The backend saw no complete request; the client learns why.
      out_ = ProxyResponse{};
      out_.msg = PlainError(http::status::bad_request, "Bad Request");
      out_.verdict = AccessVerdict::Refuse;
    }
  }
  if (bodyPending_) keepAlive_ = false;

  auto& msg = out_.msg;
  // The response half of CSRF: the cookie a fresh client gets, and caches
  // told that the answer depends on it.
  if (site_.csrf && proceeds_ && msg.result() != http::status::payload_too_large)
    CsrfProtector::Answer(csrf_, msg.base());
  // A walk of the few fields by number, not a lookup in Beast's tree by name.
  if (std::none_of(msg.begin(), msg.end(), [](const auto& f) { return f.name() == http::field::date; }))
    msg.set(http::field::date, HttpDate());
  metrics::Default().requests.Count(site_.listenAddr, in_.proxy.hostHeader, msg.result_int());

  // The machine formats record each request once it is answered (text's
  // line was written before it was forwarded).
  if (cfg_->accessLog != AccessLogFormat::Text) noteAccess();
  const Written written = co_await sink.Write(out_, keepAlive_);
  if (cfg_->accessLog != AccessLogFormat::Text) recordAccess();
  if (written == Written::Failed) co_return After::close;
  if (out_.tunnel) {
    if (in_.watch != nullptr) in_.watch->Cancel();  // the client's bytes are the tunnel's now
    const Request& r = in_.proxy.req;
    co_await sink.Tunnel(*out_.tunnel, tunnelLimits_, fmt::format("{}://{}{}", r.Scheme, r.Host, r.RequestURI));
    co_return After::close;
  }
  if (written == Written::Close) co_return bodyPending_ ? After::linger : After::close;
  co_return After::next;
}

}  // namespace kova
