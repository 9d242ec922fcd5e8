// Header rewriting on the way through the proxy: the request side cleans the
// User-Agent and states the client's address; the response side hides the
// backend's software and adds browser security headers.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/request.h"
#include "util/result.h"

namespace kova {

inline constexpr std::string_view kMarkerHeader = "X-Kova";
inline constexpr std::string_view kMarkerValue = "01101011011011110111011001100001";

// Removes the characters outside the allowed User-Agent set.
std::string cleanUserAgent(std::string_view ua);

// Cleans the User-Agent and states the client's address to the backend.
void ModifyRequestHeaders(Request& r);
// The same with the client's address already worked out.
void ModifyRequestHeaders(Request& r, std::string_view clientIP);

// Hides the backend's software and adds the marker and the browser security
// fields that the answer lacks.
void ModifyResponseHeaders(boost::beast::http::fields& h, bool alwaysHTTPS);

// ModifyResponseHeaders in two steps, so that the proxy's own writer can
// put the added fields straight into the text of the head instead of
// Beast's field list: the first removes what is to go and tells which
// fields are to be added, one bit each; AddFields adds them to a list, and
// AppendFields appends them as "Name: value" lines (AddedFieldsSize bytes).
using AddedFields = uint8_t;
AddedFields PrepareResponseHeaders(boost::beast::http::fields& h, bool alwaysHTTPS);
void AddFields(boost::beast::http::fields& h, AddedFields fields);
void AppendFields(std::string& head, AddedFields fields);
size_t AddedFieldsSize(AddedFields fields);

// Fields of an answer's head too large for Beast's field list (a name or
// value of 64 KiB or more), in arrival order; written after the others.
using LargeFields = std::vector<std::pair<std::string, std::string>>;
inline constexpr size_t kLargeField = 65535 - 2;  // Beast's limit on a name or a value

// The response rewriting for large fields: hop-by-hop ones (and those any
// Connection field of h or of large lists) go, as do those the rewriting
// removes or sets. A field the proxy reads to frame, route or filter the
// answer (Content-Type, Content-Encoding, Location, ...) cannot be judged at
// that size: an error, and the answer is refused.
MaybeError RewriteLargeFields(LargeFields& large, const boost::beast::http::fields& h);

// Whether a trailer field of a relayed chunked answer goes on to the client.
// Fields that frame, route, authenticate, control caching or describe the
// content belong before the body (RFC 9110 6.5.1) and stay behind, as do
// hop-by-hop fields and every field the response rewriting removes or sets.
bool isForwardableTrailer(std::string_view name);
// The names of a "Trailer" field value that may be announced, ", "-joined.
std::string forwardableTrailerNames(std::string_view announced);

}  // namespace kova
