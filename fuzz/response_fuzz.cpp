// Backend answers through the response filter. The first line holds flags
// ("gzip": the body is compressed before filtering, as a gzip backend sends
// it; "raw-gzip": the bytes are labelled gzip as they stand, so the inflater
// reads hostile streams; "csrf": forms get the hidden field), the second the
// Location header, the rest is the body. Checks:
//  - the filter refuses exactly the bodies that leak fatally;
//  - what passes declares its own length, inflates when it was gzip, never
//    shows the backend's address, and carries the hidden field into every
//    form;
//  - gzip round trips, and the inflater honours its cap;
//  - content sniffing reads only the first 512 bytes and agrees with its
//    own validation.
#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/gzip_codec.h"
#include "proxy/response_filter.h"
#include "report/log_manager.h"
#include "screen/mime_sniff.h"

namespace {

namespace http = boost::beast::http;
using namespace kova;

constexpr std::string_view kBackend = "10.1.2.3:8080";
constexpr std::string_view kHost = "example.com";
constexpr std::string_view kField = "<input type=\"hidden\" name=\"kova-CSRF\" value=\"bWFzaw==\">";

std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

bool containsFold(std::string_view text, std::string_view needle) {
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), eq) != text.end();
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

void checkSniffing(std::string_view body) {
  const std::string type = DetectContentType(body);
  if (type.empty() || type != DetectContentType(body.substr(0, 512))) std::abort();
  if (!detectAndValidateMimeType(type, body)) std::abort();
}

void checkGzip(std::string_view body) {
  const std::string packed = GzipBody(body);
  auto back = GunzipBody(packed, body.size());
  if (!back || *back != body) std::abort();
  if (!body.empty() && GunzipBody(packed, body.size() - 1)) std::abort();  // the cap holds
  auto raw = GunzipBody(body, 1 << 20);
  if (raw && raw->size() > (1u << 20)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 64 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view flags = nextLine(in);
  const std::string_view location = nextLine(in);
  const bool gzip = flags.find("gzip") != std::string_view::npos && flags.find("raw-gzip") == std::string_view::npos;
  const bool rawGzip = flags.find("raw-gzip") != std::string_view::npos;
  const bool csrf = flags.find("csrf") != std::string_view::npos;

  checkSniffing(in);
  checkGzip(in);

  http::fields h;
  if (gzip || rawGzip) h.set(http::field::content_encoding, "gzip");
  if (!location.empty() && location.find_first_of("\r\n") == std::string_view::npos)
    h.set(http::field::location, location);
  h.set(http::field::content_type, "text/html");
  (void)bodyPassesUnread(h, location);

  FilterContext ctx;
  ctx.urlPath = "/";
  ctx.requestHost = std::string(kHost);
  ctx.backendAddr = std::string(kBackend);
  ctx.csrf = csrf;
  ctx.csrfField = std::string(kField);

  std::string body = gzip ? GzipBody(in) : std::string(in);
  auto plainIn = rawGzip ? GunzipBody(in, kMaxFilteredBody) : Result<std::string>(std::string(in));
  const bool fatal = plainIn && IsFatalLeaking(*plainIn).has_value();
  auto err = ModifyResponseBody(h, body, ctx);
  if (!plainIn) {
    if (!err) std::abort();  // a broken gzip body must not pass
    return 0;
  }
  if (fatal != err.has_value()) std::abort();
  if (err) return 0;

  if (h[http::field::content_length] != std::to_string(body.size())) std::abort();
  std::string plain = body;
  if (gzip || rawGzip) {
    auto out = GunzipBody(body, kMaxFilteredBody);
    if (!out) std::abort();
    plain = std::move(*out);
  }
  if (containsFold(plain, kBackend)) std::abort();
  if (h.count(http::field::location) && containsFold(h[http::field::location], kBackend)) std::abort();
  const size_t forms = count(plain, "</form>");
  if (csrf && count(plain, std::string(kField) + "</form>") != forms) std::abort();
  (void)StripLeaking(plain);
  return 0;
}
