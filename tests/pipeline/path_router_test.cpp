/*
 * Checks the decisions taken on a request's path and host before any forwarding, by calling the
 * functions directly with no server or configuration. The router either lets a path proceed,
 * redirects it to its cleaned form or hands it to the challenge handler; the other tests cover the
 * redirect to HTTPS and the choice of hosts it applies to.
 */
#include "pipeline/path_router.h"

#include <gtest/gtest.h>

#include "pipeline/https_redirect.h"

namespace kova {
namespace {

using Kind = RouteDecision::Kind;

// A ".." above the root is dropped, so "/a/../../c" gives "/c". A trailing slash survives
// cleaning, the query is carried over, and a space is escaped in the location.
TEST(PathRouter, CleanPathRedirects) {
  struct Case {
    std::string path, query;
    Kind kind;
    std::string location;
  } cases[] = {
      {"/", "", Kind::Proceed, ""},
      {"/a/b/", "x=1", Kind::Proceed, ""},
      {"//a", "", Kind::Redirect, "/a"},
      {"/a//b", "q=1&r=2", Kind::Redirect, "/a/b?q=1&r=2"},
      {"/a/./b/", "", Kind::Redirect, "/a/b/"},
      {"/a/../../c", "", Kind::Redirect, "/c"},
      {"/a/b/..", "", Kind::Redirect, "/a"},
      {"/sp ace//x", "", Kind::Redirect, "/sp%20ace/x"},
  };
  PathRouter router;
  for (const auto& c : cases) {
    auto d = router.Route(c.path, c.query);
    EXPECT_EQ(d.kind, c.kind) << c.path;
    EXPECT_EQ(d.location, c.location) << c.path;
  }
}

TEST(PathRouter, ChallengeRouteOnlyWithHandler) {
  PathRouter router;
  EXPECT_EQ(router.Route("/.well-known/acme-challenge/abc", "").kind, Kind::Proceed);
  router.setChallengeHandler([](std::string_view, std::string_view) { return ChallengeAnswer{200, "x"}; });
  EXPECT_EQ(router.Route("/.well-known/acme-challenge/abc", "").kind, Kind::Challenge);
  // A challenge needs exactly one non-empty segment after the prefix.
  EXPECT_EQ(router.Route("/.well-known/acme-challenge/", "").kind, Kind::Proceed);
  EXPECT_EQ(router.Route("/.well-known/acme-challenge/a/b", "").kind, Kind::Proceed);
}

TEST(HTTPSRedirect, TargetKeepsHostPortAndURI) {
  auto res = HTTPSRedirect("Example.com:8080", "/a?b=1", "GET");
  EXPECT_EQ(res.result_int(), 301u);
  EXPECT_EQ(res["Location"], "https://Example.com:8080/a?b=1");
  EXPECT_EQ(res["Connection"], "close");
  EXPECT_EQ(res.body(), "<a href=\"https://Example.com:8080/a?b=1\">Moved Permanently</a>.\n\n");
  // Only the GET answer carries the HTML link.
  EXPECT_EQ(HTTPSRedirect("h", "/", "POST").body(), "");
}

// The port is cut off and case ignored, then whole names are compared: neither a subdomain nor a
// longer name that starts with a listed one matches.
TEST(HTTPSRedirect, OnlyHostsWithATLSRoute) {
  const std::vector<std::string> tls = {"shop.example", "xn--bcher-kva.example"};
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"shop.example", true},
      {"SHOP.Example", true},
      {"shop.example:8080", true},
      {"xn--bcher-kva.example", true},
      {"blog.example", false},  // served plainly on the same front
      {"www.shop.example", false},
      {"shop.example.evil", false},
      {"", false},
      {":80", false},
      {"[::1]:80", false},
      {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasTLSRoute(tls, c.host), c.want) << c.host;
}

}  // namespace
}  // namespace kova
