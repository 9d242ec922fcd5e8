// The local answer stage: what kova answers itself before anything else,
// without a backend: OPTIONS *, ACME challenge paths, the HTTPS redirect of
// a plain front server, and redirects of unclean paths to their clean form.
#include <algorithm>
#include <boost/beast/http.hpp>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "pipeline/exchange.h"
#include "pipeline/https_redirect.h"

namespace kova {

namespace http = boost::beast::http;

namespace {

// The longest Location we answer with: a field value of the response must
// stay under 64 KiB, and a target may be as long as the header limit.
constexpr size_t kMaxLocation = 32 * 1024;

// Whether a ".." segment would leave the root: the clean form drops such a
// climb, so the path must be judged as sent.
bool climbsAboveRoot(std::string_view path) {
  int depth = 0;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (depth == 0) return true;
      --depth;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace

Exchange::Step Exchange::localAnswer() {
  ProxyRequest& pr = in_.proxy;
  const Request& r = pr.req;
  const auto& router = site_.router;
  auto decision = router.Route(r.Path, r.RawQuery);
  // Whether this front redirects is fixed at its start; which domains have a
  // TLS route follows reloads.
  const bool redirectToHTTPS = site_.httpsRedirect && hasTLSRoute(cfg_->Routes.domainsSSL, pr.hostHeader);
  if (router.challengeHandler() && isChallengePath(r.Path)) decision.kind = RouteDecision::Kind::Challenge;
  proceeds_ = decision.kind == RouteDecision::Kind::Proceed && !redirectToHTTPS;

  if (r.RequestURI == "*") {
    // The asterisk form names the server, not a resource (RFC 9112 3.2.4):
    // OPTIONS is answered here with the methods served, anything else is
    // malformed. Neither goes to a backend or becomes a path.
    if (r.Method != "OPTIONS") return answer(PlainError(http::status::bad_request, "Bad Request"), false);
    http::response<http::string_body> res{http::status::ok, 11};
    std::string allow;
    for (const auto& m : cfg_->Methods) allow += (allow.empty() ? "" : ", ") + m;
    res.set(http::field::allow, allow);
    res.content_length(0);
    return answer(std::move(res));
  }
  if (decision.kind == RouteDecision::Kind::Challenge) {
    auto got = router.challengeHandler()(pr.hostHeader, r.Path);
    http::response<http::string_body> res{static_cast<http::status>(got.status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(got.body);
    res.content_length(res.body().size());
    return answer(std::move(res));
  }
  if (redirectToHTTPS) {
    std::string uri = in_.absoluteForm ? pr.rawPath : r.RequestURI;
    if (in_.absoluteForm && !r.RawQuery.empty()) uri += "?" + r.RawQuery;
    return answer(uri.size() + pr.hostHeader.size() > kMaxLocation
                      ? PlainError(http::status::uri_too_long, "URI Too Long")
                      : HTTPSRedirect(pr.hostHeader, uri, r.Method),
                  false);
  }
  if (decision.kind == RouteDecision::Kind::Redirect) {
    if (decision.location.size() > kMaxLocation)
      return answer(PlainError(http::status::uri_too_long, "URI Too Long"), false);
    // A climb out of the root is answered only once the request has passed
    // the checks: its clean form drops the climb ("/a/../../etc/passwd"
    // becomes "/etc/passwd"), so the path as sent is judged first.
    if (climbsAboveRoot(r.Path)) {
      cleanLocation_ = std::move(decision.location);
      return Step::next;
    }
    return redirectToCleanPath(std::move(decision.location));
  }
  return Step::next;
}

Exchange::Step Exchange::redirectToCleanPath(std::string_view location) {
  http::response<http::string_body> res{http::status::moved_permanently, 11};
  res.set(http::field::location, location);
  res.content_length(0);
  return answer(std::move(res));
}

}  // namespace kova
