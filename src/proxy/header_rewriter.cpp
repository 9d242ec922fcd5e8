#include "proxy/header_rewriter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "report/log_manager.h"
#include "util/helpers.h"

namespace kova {

namespace {

// " -_" is the range 0x20..0x5F: it keeps upper case, digits and most
// punctuation, and removes controls, non-ASCII and "`{|}~". Latin-1 makes
// every byte one character: under UTF-8 a negated class never matches a byte
// of an invalid sequence, which would then pass through.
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
