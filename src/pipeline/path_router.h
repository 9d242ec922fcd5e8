// The front server's router: unclean paths are redirected to their clean
// form, ACME challenge paths go to the certificate manager's answer, every
// other request goes on to the proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The answer to a challenge request: status and plain-text body.
struct ChallengeAnswer {
  int status = 200;
  std::string body;
};
// Answers a challenge path for the request's Host header (as received).
using ChallengeHandler = std::function<ChallengeAnswer(std::string_view host, std::string_view path)>;

struct RouteDecision {
  enum class Kind { Proceed, Redirect, Challenge };
  Kind kind = Kind::Proceed;
  std::string location;  // for Redirect
};

class PathRouter {
 public:
  // With a handler, "/.well-known/acme-challenge/{key}" is routed to it.
  void setChallengeHandler(ChallengeHandler h) { challenge_ = std::move(h); }
  const ChallengeHandler& challengeHandler() const { return challenge_; }

  // path: decoded URL path; rawQuery: the query as received.
  RouteDecision Route(std::string_view path, std::string_view rawQuery) const;

 private:
  ChallengeHandler challenge_;
};

// True for "/.well-known/acme-challenge/" followed by one non-empty segment.
bool isChallengePath(std::string_view path);

}  // namespace kova
