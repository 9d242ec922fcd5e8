// The pages the proxy answers with instead of a backend response: the block
// page (status 200, the reason never shown) and the not-found page.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kova {

using PageResponse = boost::beast::http::response<boost::beast::http::string_body>;

// An error coded NotFound gets the not-found page; every other error the
// block page, sent with blockStatus (200, or a 4xx the configuration chose).
// The error's text never shows and is never looked at.
PageResponse ErrorResponse(const Error& err, bool alwaysHTTPS, unsigned blockStatus = 200);
// The same with the request's X-ID, which its attack records carry too; a
// request id (RequestID on) is shown in its place.
PageResponse ErrorResponse(const Error& err, bool alwaysHTTPS, int64_t xid, unsigned blockStatus,
                           std::string_view requestID = {});

// The page body alone; xid is the number shown on the block page.
std::string blockPageBody(bool notFound, long xid);
// The same showing a request id as the X-ID.
std::string blockPageBody(bool notFound, std::string_view requestID);

// Escapes < > & ' " as &lt; &gt; &amp; &#39; &#34;.
std::string HTMLEscape(std::string_view s);

}  // namespace kova
