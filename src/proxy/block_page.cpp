#include "proxy/block_page.h"

#include <fmt/format.h>

#include <chrono>

#include "proxy/header_rewriter.h"

namespace kova {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kNotFound = "Not Found";
constexpr std::string_view kBlockComment =
    "<!-- ERR: SPL-C ERROR - including corrupted data. system32\\eed_ec.dll corrupted -->";

// The fallback id when the caller has none: the fraction of the current second, 0 to 999999999. A
// clock at 12.000000345 s gives 345, so ids can repeat.
long nanosOfSecond() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string blockPageBody(bool notFound, long xid) { return blockPageBody(notFound, std::to_string(xid)); }

std::string blockPageBody(bool notFound, std::string_view xid) {
  std::string message;
  if (notFound) {
    message = fmt::format("{} - {}", 404, kNotFound);
  } else {
    // The id is ours (a trusted proxy's only when well formed): no markup.
    message = fmt::format("{}<h4>Your request was terminated.</h4><p><code>X-ID: {}</code></p>", kBlockComment,
                          HTMLEscape(xid));
  }
  std::string_view shown = message;
  std::string escaped;
  if (!shown.starts_with("<!--")) {
    escaped = HTMLEscape(shown);
    shown = escaped;
  }
  return fmt::format("<!DOCTYPE html>\n<html>\n\t<body>\n\t{}\n\t</body>\n</html>\n", shown);
}

PageResponse ErrorResponse(const Error& err, bool alwaysHTTPS, unsigned blockStatus) {
  return ErrorResponse(err, alwaysHTTPS, nanosOfSecond(), blockStatus);
}

PageResponse ErrorResponse(const Error& err, bool alwaysHTTPS, int64_t xid, unsigned blockStatus,
                           std::string_view requestID) {
  PageResponse res{http::status::ok, 11};
  const bool notFound = err.is(ErrorCode::NotFound);
  if (notFound) {
    res.result(http::status::not_found);
  } else if (blockStatus != 200) {
    res.result(blockStatus);
  }
  ModifyResponseHeaders(res.base(), alwaysHTTPS);
  res.set(http::field::cache_control, "no-cache, must-revalidate");
  res.set(http::field::content_type, "text/html;charset=utf-8");
  res.set(http::field::vary, "Accept-Encoding");
  res.set(http::field::pragma, "no-cache");
  res.body() = requestID.empty() ? blockPageBody(notFound, static_cast<long>(xid)) : blockPageBody(notFound, requestID);
  res.content_length(res.body().size());
  return res;
}

}  // namespace kova
