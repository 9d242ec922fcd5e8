/*
 * Tells whether a Host header names a domain with a TLS route and builds the 301 that sends the
 * client there. HTTPSRedirect joins host and URI, has RedirectResponse build the message, then
 * marks the connection to close.
 */
#include "pipeline/https_redirect.h"

#include <algorithm>
#include <cctype>

#include "proxy/block_page.h"

namespace kova {

namespace http = boost::beast::http;

bool hasTLSRoute(const std::vector<std::string>& tlsDomains, std::string_view hostHeader) {
  // Bracketed IPv6 literals never name a TLS domain; the port follows the last colon.
  if (hostHeader.starts_with('[')) return false;
  if (const size_t colon = hostHeader.rfind(':'); colon != std::string_view::npos)
    hostHeader = hostHeader.substr(0, colon);
  std::string host(hostHeader);
  // The list is compared byte for byte, so "Shop.Example:8080" is looked up as "shop.example".
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !host.empty() && std::find(tlsDomains.begin(), tlsDomains.end(), host) != tlsDomains.end();
}

std::string httpsRedirectTarget(std::string_view host, std::string_view requestURI) {
  std::string out = "https://";
  out += host;
  out += requestURI;
  return out;
}

http::response<http::string_body> RedirectResponse(std::string_view location, std::string_view method) {
  http::response<http::string_body> res{http::status::moved_permanently, 11};
  res.set(http::field::location, location);
  if (method == "GET" || method == "HEAD") {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // The location carries text from the request, so it is escaped before it enters the quoted
    // attribute.
    res.body() = "<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  // Other methods get an explicit length of 0.
  res.content_length(res.body().size());
  return res;
}

http::response<http::string_body> HTTPSRedirect(std::string_view host, std::string_view requestURI,
                                                std::string_view method) {
  auto res = RedirectResponse(httpsRedirectTarget(host, requestURI), method);
  res.set(http::field::connection, "close");
  res.keep_alive(false);
  return res;
}

}  // namespace kova
