/*
 * Route checks for an unclean path before it looks for a challenge, so an unclean challenge path
 * is redirected first.
 */
#include "pipeline/path_router.h"

#include "util/url.h"

namespace kova {

bool isChallengePath(std::string_view path) {
  if (!path.starts_with(kChallengePrefix)) return false;
  std::string_view key = path.substr(kChallengePrefix.size());
  return !key.empty() && key.find('/') == std::string_view::npos;
}

RouteDecision PathRouter::Route(std::string_view path, std::string_view rawQuery) const {
  RouteDecision d;
  if (!IsCleanPath(path)) {
    const std::string clean = CleanPath(path);
    // Only a real difference redirects: a Location equal to the path just asked for would send the
    // client in circles.
    if (clean != path) {
      d.kind = RouteDecision::Kind::Redirect;
      d.location = EscapePath(clean);
      if (!rawQuery.empty()) {
        d.location += '?';
        d.location += rawQuery;
      }
      return d;
    }
  }
  if (challenge_ && isChallengePath(path)) d.kind = RouteDecision::Kind::Challenge;
  return d;
}

}  // namespace kova
