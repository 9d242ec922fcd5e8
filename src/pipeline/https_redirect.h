// Plain front servers with AlwaysHTTPS answer every request with a permanent
// redirect to the same host and URI over HTTPS.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// Whether the host of a Host header (any case, port dropped) is one of
// tlsDomains (lower case): only those are redirected, since a domain without a
// TLS route would have nothing to answer at the redirect's target.
bool hasTLSRoute(const std::vector<std::string>& tlsDomains, std::string_view hostHeader);

// The HTTPS URL for a request: "https://" + Host as sent + request URI.
std::string httpsRedirectTarget(std::string_view host, std::string_view requestURI);

// A 301 to location with the standard short HTML body for GET and HEAD.
boost::beast::http::response<boost::beast::http::string_body> RedirectResponse(std::string_view location,
                                                                               std::string_view method);

// The redirect of a plain front server with AlwaysHTTPS: "Connection: close".
boost::beast::http::response<boost::beast::http::string_body> HTTPSRedirect(std::string_view host,
                                                                            std::string_view requestURI,
                                                                            std::string_view method);

}  // namespace kova
