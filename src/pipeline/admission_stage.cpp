// The admission stage: bans and rate limits, answered before any body is
// read or screened; and the request half of CSRF, which runs once the body
// policy has read what a form token may be in.
#include <boost/beast/http.hpp>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "pipeline/exchange.h"
#include "proxy/admission.h"
#include "proxy/block_page.h"
#include "proxy/response_filter.h"
#include "report/attack.h"

namespace kova {

namespace http = boost::beast::http;

Exchange::Step Exchange::admit() {
  const AbuseSettings& abuse = *cfg_->abuse;
  if (!abuse.Active()) return Step::next;
  const auto client = AbuseClientAddress(conn_.Peer(), in_.proxy.req.ClientIP, *cfg_->trustedProxies);
  if (!client) return Step::next;
  const auto a = Admission::Default().AdmitRequest(abuse, *client, in_.proxy.req.Path);
  if (a.verdict == Admission::Verdict::Banned) {
    // Each further try costs the client a new connection, which is closed
    // unread once it keeps going.
    const Request& r = in_.proxy.req;
    out_.verdict = AccessVerdict::Block;
    return answer(ErrorResponse(Error("Forbidden"), cfg_->AlwaysHTTPS, r.XID, static_cast<unsigned>(cfg_->BlockStatus),
                                r.RequestID),
                  false);
  }
  if (a.verdict == Admission::Verdict::Limited) {
    auto res = PlainError(http::status::too_many_requests, "Too Many Requests");
    res.set(http::field::retry_after, std::to_string(a.retryAfterSeconds));
    return answer(std::move(res));
  }
  return Step::next;
}

void Exchange::noteRefusal(RefusalKind kind) {
  if (!cfg_->abuse->ban) return;
  if (const auto client = AbuseClientAddress(conn_.Peer(), in_.proxy.req.ClientIP, *cfg_->trustedProxies))
    Admission::Default().Refused(*cfg_->abuse, *client, kind);
}

Exchange::Step Exchange::checkCsrf() {
  const auto& csrf = site_.csrf;
  if (!csrf) return Step::next;
  Request& r = in_.proxy.req;
  csrf_ = csrf->Check(r);
  if (csrf_.passed) {
    in_.proxy.csrfHiddenField = csrfHiddenField(csrf->fieldName(), csrf_.maskedToken);
    return Step::next;
  }
  Verdict v{"csrf", 10, "CSRF", "bad csrf"};
  Report("CSRF", r, &v, nullptr);
  noteRefusal(RefusalKind::CSRF);
  // A refusal like the block page's, with its status.
  http::response<http::string_body> res{http::status::ok, 11};
  res.result(static_cast<unsigned>(cfg_->BlockStatus));
  res.content_length(0);
  out_.verdict = AccessVerdict::Block;
  return answer(std::move(res));
}

}  // namespace kova
