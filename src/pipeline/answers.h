// The answers kova makes itself, in place of a backend's.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "proxy/transport.h"
#include "util/request.h"
#include "util/result.h"

namespace kova {

struct Configuration;

// "STATUS text" as plain text, closing the connection.
boost::beast::http::response<boost::beast::http::string_body> PlainError(boost::beast::http::status status,
                                                                         std::string_view text);

}  // namespace kova
