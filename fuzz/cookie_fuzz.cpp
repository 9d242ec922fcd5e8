// The cookie parser on hostile Cookie headers: whatever it keeps must be a
// valid cookie, and the cookie examination must not fail on it. The
// frameworks' reading of the same line (quoted values unquoted, escapes
// resolved) yields names and values no longer than the line, never an empty
// name, and unquoting never grows a value.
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

  const std::string unquoted = kova::UnquoteCookieValue(in);
  if (unquoted.size() > in.size()) std::abort();
  if ((in.size() < 2 || in.front() != '"' || in.back() != '"') && unquoted != in) std::abort();
  std::vector<kova::Cookie> framework;
  kova::ScanFrameworkCookieLine(in, framework);
  for (const auto& c : framework) {
    if (c.Name.empty() || c.Name.size() + c.Value.size() > in.size()) std::abort();
    if (in.find(c.Name) == std::string_view::npos) std::abort();
  }
  std::vector<kova::Cookie> simple;
  kova::ScanSimpleCookieLine(in, simple);
  for (const auto& c : simple) {
    if (c.Name.empty() || c.Name.size() + c.Value.size() > in.size()) std::abort();
    if (in.find(c.Name) == std::string_view::npos) std::abort();
  }
  kova::Examination e;
  e.Vector = "COOKIE";
  (void)kova::examineUnquotedCookies(e, {in}, "kova-CSRF", *kova::CurrentSamples());
  return 0;
}
