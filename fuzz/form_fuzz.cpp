// The form check on hostile url-encoded bodies and query strings: parse,
// examine, sanitize, rebuild. A body that passes must come out as a form
// that parses cleanly and declares its own length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "report/statistics.h"
#include "screen/checks.h"
#include "screen/urlencoded.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kova::DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t split = in.find('\n');
  kova::Request r;
  r.Method = "POST";
  r.RawQuery = split == std::string_view::npos ? "" : std::string(in.substr(0, split));
  r.RequestURI = "/f?" + r.RawQuery;
  r.Path = "/f";
  r.RemoteAddr = "127.0.0.1:1";
  r.Body = std::string(split == std::string_view::npos ? in : in.substr(split + 1));
  r.ContentLength = static_cast<int64_t>(r.Body.size());
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  const kova::ScreenSettings settings;
  if (!kova::checkFORM(r, settings) && r.ContentLength != 0) {
    if (kova::ParseQuery(r.Body).error) std::abort();
    if (r.ContentLength != static_cast<int64_t>(r.Body.size())) std::abort();
  }
  kova::Request g = r;
  (void)kova::checkGET(g, settings);

  // The pair rewrite: keeping every pair gives the text back byte for byte,
  // and rewriting every pair from its decoded form reads back the same.
  const auto pairs = kova::SplitUrlPairs(in);
  if (kova::RewriteUrlPairs(in, [](const kova::UrlPair&) { return std::nullopt; }) != in) std::abort();
  const std::string all = kova::RewriteUrlPairs(in, [](const kova::UrlPair& p) {
    return std::optional(std::pair<std::string, std::string>{p.Name, p.Value});
  });
  const auto back = kova::SplitUrlPairs(all);
  if (back.size() != pairs.size()) std::abort();
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i].Name != pairs[i].Name || back[i].Value != pairs[i].Value || back[i].BadEscape) std::abort();
  }
  // Findings pile up in the statistics until the reporter takes them; drain
  // them here so memory stays flat and the leak check stays on.
  kova::DefaultStats().Reset();
  return 0;
}
