// The ACME client's URL parser, apart from the client so that it builds
// and is tested without the network code.
#include <algorithm>
#include <cctype>

#include "autocert/https_client.h"

namespace kova::autocert {

// Splits the URL at the first slash, question mark or hash after the scheme; what precedes it is
// the authority. The scheme must be in lower case and something must follow it.
Result<URL> ParseHTTPSURL(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) {
    return Error("acme: not an https URL: " + url);
  }
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  URL u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // The fragment is never sent. A target left empty or starting with a query gets a slash:
  // ca.example?x=1 yields /?x=1.
  if (size_t hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  if (authority.find('@') != std::string::npos) return Error("acme: user information in URL: " + url);
  // Brackets are stripped from the host: [::1]:8443 gives host ::1 and port 8443.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Error("acme: invalid host in URL: " + url);
    u.host = authority.substr(1, close - 1);
    if (u.host.find('[') != std::string::npos) return Error("acme: invalid host in URL: " + url);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("acme: invalid host in URL: " + url);
      u.port = after.substr(1);
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, so a bare ::1 is refused
    // below.
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
    // An IPv6 address needs its brackets; without them the port is a guess.
    if (u.host.find_first_of(":[]") != std::string::npos) return Error("acme: invalid host in URL: " + url);
  }
  // Covers both a missing port and a bare colon, as in "ca.example:".
  if (u.port.empty()) u.port = "443";
  if (u.host.empty() || !std::all_of(u.port.begin(), u.port.end(), ::isdigit) || u.port.size() > 5) {
    return Error("acme: invalid host in URL: " + url);
  }
  // Spaces and control characters would break the request line the target is written into.
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error("acme: invalid path in URL: " + url);
  }
  return u;
}

}  // namespace kova::autocert
