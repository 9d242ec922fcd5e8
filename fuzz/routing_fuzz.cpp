// Addresses, routes and URLs on hostile text. Each line is fed to every
// helper: host:port splitting (and joining back), the client address from
// X-Forwarded-For, the route table's key and domain parsing, the ACME
// client's https URL parser, the HTTPS redirect and the front server's path
// router. Checks:
//  - a split host and port join and split back to themselves;
//  - the client address is one entry of the header, never a list;
//  - an accepted https URL has a host, a numeric port and a target of
//    visible bytes starting with "/", and prints back to the same parts;
//  - every route in the table has a port and an address that splits;
//  - a redirect of the router goes to a local path (never "//host" or
//    "/\host", which browsers read as another site) that the router then
//    lets through unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "autocert/https_client.h"
#include "pipeline/https_redirect.h"
#include "pipeline/path_router.h"
#include "routing/routes.h"
#include "util/address_set.h"
#include "util/helpers.h"
#include "util/request.h"
#include "util/url.h"

namespace {

using namespace kova;

void checkHostPort(std::string_view text) {
  std::string host, port;
  if (!SplitHostPort(text, host, port)) return;
  std::string h2, p2;
  if (!SplitHostPort(JoinHostPort(host, port), h2, p2) || h2 != host || p2 != port) std::abort();
  auto hp = splitHostPort(text);
  if (!hp || hp->host != host || hp->port != port) std::abort();
  const std::string word = wordPortToNumber(port);
  if (word.empty() || word[0] != ':') std::abort();
}

void checkClientAddress(std::string_view xff) {
  // A client's own X-Forwarded-For never names the client: without a
  // trusted proxy in front, the client is the peer.
  Request r;
  r.RemoteAddr = "[2001:db8::5]:443";
  r.Header.Set("X-Forwarded-For", xff);
  const ClientAddress a = reqIPAddress(r);
  if (a.DirectIP != "2001:db8::5" || a.IP != a.DirectIP) std::abort();
  // Behind a trusted peer, the client is one whole address among the hops.
  static const AddressSet trusted = [] {
    AddressSet t;
    t.Add("2001:db8::/32");
    return t;
  }();
  r.ClientIP = ForwardedClient(r.Header, a.DirectIP, trusted);
  const ClientAddress b = reqIPAddress(r);
  if (b.DirectIP != a.DirectIP || b.IP.empty() || b.IP.find_first_of(", ") != std::string::npos) std::abort();
  if (b.IP != b.DirectIP && xff.find(b.IP) == std::string_view::npos) std::abort();
}

void checkHTTPSURL(const std::string& text) {
  auto u = autocert::ParseHTTPSURL(text);
  if (!u) return;
  if (u->host.empty() || u->port.empty() || u->port.size() > 5 || u->target.empty() || u->target[0] != '/')
    std::abort();
  for (char c : u->port) {
    if (c < '0' || c > '9') std::abort();
  }
  for (unsigned char c : u->target) {
    if (c <= 0x20 || c == 0x7f) std::abort();
  }
  auto again = autocert::ParseHTTPSURL("https://" + JoinHostPort(u->host, u->port) + u->target);
  if (!again || again->host != u->host || again->port != u->port || again->target != u->target) std::abort();
}

void checkRouter(std::string_view line) {
  static const PathRouter router = [] {
    PathRouter r;
    r.setChallengeHandler([](std::string_view, std::string_view) { return ChallengeAnswer{200, "token"}; });
    return r;
  }();
  const size_t q = line.find('?');
  const std::string_view path = line.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : line.substr(q + 1);
  const RouteDecision d = router.Route(path, query);
  if (d.kind == RouteDecision::Kind::Challenge && !isChallengePath(path)) std::abort();
  if (d.kind != RouteDecision::Kind::Redirect) return;
  const std::string_view loc = d.location;
  if (loc.empty() || loc[0] != '/' || loc.starts_with("//") || loc.starts_with("/\\")) std::abort();
  auto decoded = PathUnescape(loc.substr(0, loc.find('?')));
  if (!decoded) std::abort();
  if (router.Route(*decoded, query).kind == RouteDecision::Kind::Redirect) std::abort();
  (void)httpsRedirectTarget("example.com", d.location);
}

void checkRoutes(std::string_view in) {
  // "key<TAB>value" lines make the Routes mapping of a configuration.
  std::map<std::string, std::string> raw;
  size_t start = 0;
  while (start < in.size() && raw.size() < 16) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t tab = line.find('\t');
    raw[std::string(line.substr(0, tab))] = tab == std::string_view::npos ? "" : std::string(line.substr(tab + 1));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  Routes routes;
  for (const auto& [front, backs] : routes.Parse(raw)) {
    std::string host, port;
    if (!SplitHostPort(front, host, port) || port.empty()) std::abort();
    for (const auto& [back, domains] : backs) {
      if (!SplitHostPort(back, host, port) || port.empty() || domains.empty()) std::abort();
    }
  }
  for (const auto& d : routes.domainsSSL) {
    if (IsIPAddress(d) || d == "localhost") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int lines = 0; start <= in.size() && lines < 32; ++lines) {
    size_t nl = in.find('\n', start);
    const std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    checkHostPort(line);
    checkClientAddress(line);
    checkHTTPSURL(std::string(line));
    checkRouter(line);
    (void)IsTLSFrontAddr(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  checkRoutes(in);
  return 0;
}
