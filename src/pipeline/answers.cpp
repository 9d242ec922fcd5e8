/*
 * Builds a whole text error answer in memory, its body repeating the numeric status before the
 * caller's text.
 */
#include "pipeline/answers.h"

#include <fmt/format.h>

#include <string>

namespace kova {

namespace http = boost::beast::http;

http::response<http::string_body> PlainError(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}", static_cast<unsigned>(status), text);
  // Counted from the finished body, so it must follow it: "429 Too Many Requests" gives 21.
  res.content_length(res.body().size());
  res.keep_alive(false);
  return res;
}

}  // namespace kova
