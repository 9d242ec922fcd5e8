#include "proxy/header_rewriter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "report/log_manager.h"
#include "util/helpers.h"

namespace kova {

namespace {

// " -_" is the range 0x20..0x5F: it keeps upper case, digits and most
// punctuation, and removes controls, non-ASCII and "`{|}~". Matched over
// bytes (Latin-1), so a byte that is not valid UTF-8 is removed like any
// other non-ASCII byte instead of slipping past the negated class.
const RE2& userAgentPattern() {
  static const RE2 re("[^a-zA-Z0-9 -_()/;.]", RE2::Latin1);
  return re;
}

const std::string& hstsValue() {
  static const std::string v = fmt::format("max-age={:.0f}", 31795200.0);
  return v;
}

}  // namespace

std::string cleanUserAgent(std::string_view ua) {
  std::string out(ua);
  RE2::GlobalReplace(&out, userAgentPattern(), "");
  return out;
}

void ModifyRequestHeaders(Request& r) {
  std::string original(r.Header.Get("User-Agent"));
  std::string cleaned = cleanUserAgent(original);
  if (cleaned != original) DefaultLog().ReportSuspectf("User-Agent forbidden characters: {}", original);
  if (cleaned.empty()) {
    r.Header.Del("User-Agent");
  } else {
    r.Header.Set("User-Agent", cleaned);
  }

  std::string client = reqIPAddress(r).IP;
  r.Header.Set("X-Forwarded-For", client);
  r.Header.Set("X-Real-Ip", client);
  r.Header.Set("X-Client-Ip", client);
  r.Header.Set("X-Proxy-Active", "1");
}

bool isForwardableTrailer(std::string_view name) {
  static constexpr std::string_view kHeld[] = {
      // framing, hop-by-hop and routing
      "Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade",
      "Content-Length", "Host", "Max-Forwards", "Expect", "Range",
      // authentication and state
      "Authorization", "Proxy-Authorization", "WWW-Authenticate", "Proxy-Authenticate", "Set-Cookie", "Cookie",
      // caching and response controls
      "Cache-Control", "Expires", "Pragma", "Age", "Date", "Vary", "Location", "Retry-After",
      // content description
      "Content-Type", "Content-Encoding", "Content-Range", "Content-Location", "Content-Language",
      "Content-Disposition",
      // what the response rewriting hides or sets
      "Server", "X-Powered-By", "X-AspNet-Version", "X-AspNetMvc-Version", "X-Kova", "X-Frame-Options",
      "X-XSS-Protection", "X-Content-Type-Options", "Referrer-Policy", "Strict-Transport-Security",
      "Content-Security-Policy",
  };
  if (name.empty()) return false;
  for (auto held : kHeld)
    if (EqualFold(name, held)) return false;
  return true;
}

std::string forwardableTrailerNames(std::string_view announced) {
  std::string out;
  size_t pos = 0;
  while (pos <= announced.size()) {
    size_t comma = announced.find(',', pos);
    std::string_view tok = announced.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
    if (isForwardableTrailer(tok)) {
      if (!out.empty()) out += ", ";
      out += tok;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

void setHeaderIfNot(boost::beast::http::fields& h, std::string_view name, std::string_view value) {
  auto it = h.find(name);
  if (it == h.end() || it->value().empty()) h.set(name, value);
}

void ModifyResponseHeaders(boost::beast::http::fields& h, bool alwaysHTTPS) {
  for (std::string_view name : {"Server", "X-Powered-By", "X-AspNet-Version", "X-AspNetMvc-Version"}) h.erase(name);
  h.set(kMarkerHeader, kMarkerValue);
  setHeaderIfNot(h, "X-Frame-Options", "SAMEORIGIN");
  setHeaderIfNot(h, "X-XSS-Protection", "1; mode=block");
  setHeaderIfNot(h, "X-Content-Type-Options", "nosniff");
  setHeaderIfNot(h, "Referrer-Policy", "no-referrer");
  if (alwaysHTTPS) setHeaderIfNot(h, "Strict-Transport-Security", hstsValue());
}

}  // namespace kova
