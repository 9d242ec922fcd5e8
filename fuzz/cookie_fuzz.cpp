// The cookie parser on hostile Cookie headers: whatever it keeps must be a
// valid cookie, and the cookie examination must not fail on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/log_manager.h"
#include "screen/checks.h"
#include "screen/cookie_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kova::DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<kova::Cookie> cookies;
  kova::ParseCookieLine(in, cookies);
  for (const auto& c : cookies) {
    if (!kova::isCookieNameValid(c.Name)) std::abort();
    std::string v;
    if (!kova::parseCookieValue(c.Value, v) || v != c.Value) std::abort();
    if (in.find(c.Name) == std::string_view::npos) std::abort();
  }
  std::vector<kova::CookieItem> items;
  kova::ScanCookieLine(in, items);
  size_t accepted = 0;
  for (const auto& item : items) {
    accepted += item.Accepted;
    // A pair left out is kept whole, as the client wrote it.
    if (!item.Accepted && (item.Raw.empty() || in.find(item.Raw) == std::string_view::npos)) std::abort();
  }
  if (accepted != cookies.size()) std::abort();
  (void)kova::examineCookies(items, "kova-CSRF", *kova::CurrentSamples());
  return 0;
}
