// Header rewriting on the way through the proxy: the request side cleans the
// User-Agent and states the client's address; the response side hides the
// backend's software and adds browser security headers.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

#include "util/request.h"

namespace kova {

inline constexpr std::string_view kMarkerHeader = "X-Kova";
inline constexpr std::string_view kMarkerValue = "01101011011011110111011001100001";

// Removes the characters outside the allowed User-Agent set.
std::string cleanUserAgent(std::string_view ua);

void ModifyRequestHeaders(Request& r);

void ModifyResponseHeaders(boost::beast::http::fields& h, bool alwaysHTTPS);

// Sets name to value when its first value is absent or empty.
void setHeaderIfNot(boost::beast::http::fields& h, std::string_view name, std::string_view value);

}  // namespace kova
