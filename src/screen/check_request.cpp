#include "screen/check_request.h"

#include <fmt/format.h>

#include <cctype>

#include "report/attack.h"
#include "screen/checks.h"
#include "util/helpers.h"

namespace kova {

bool examineInto(Examination& e, std::string text, bool useSimple) {
  e.Examined.push_back(text);
  e.Detector = NewInjectionDetector(std::move(text));
  e.Injection = e.Detector.IsInjection(useSimple);
  return e.Injection;
}

Error reportFinding(const Request& r, const Examination& e) {
  Verdict v = e.Detector.ToVerdict();
  Report(e.Vector, r, &v, nullptr);
  return Error(e.String());
}

bool NeedsBody(const Request& r) {
  std::string_view raw = r.Header.Get("Content-Type");
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  std::string ct(raw.substr(0, 40));
  for (char& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ct.starts_with("multipart/form-data;") || ct.starts_with("application/x-www-form-urlencoded");
}

bool ExpensiveToScreen(const Request& r) {
  std::string_view raw = r.Header.Get("Content-Type");
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  if (raw.size() >= 10 && EqualFold(raw.substr(0, 10), "multipart/")) return true;
  size_t bytes = r.Body.size() + r.RawQuery.size() + r.Path.size();
  for (std::string_view c : r.Header.Values("Cookie")) bytes += c.size();
  bytes += r.Header.Get("User-Agent").size();
  return bytes > kOffloadScreenBytes;
}

MaybeError CheckRequest(Request& r, const ScreenSettings& s) {
  if (!inSlice(r.Method, s.Methods)) {
    Verdict v{r.Method, 50, "METHOD", "bad " + r.Method};
    Report("METHOD", r, &v, nullptr);
    return Error(fmt::format("Method denied: {}, {}", r.Method, r.RequestURI));
  }
  if (r.RequestURI.size() > static_cast<size_t>(s.URLLength)) {
    const std::string& uri = r.RequestURI;
    std::string excerpt = uri.size() >= 20 ? uri.substr(0, 15) + ".. .." + uri.substr(uri.size() - 20) : uri;
    Verdict v{excerpt, 15, "LENGTH", fmt::format("len={}", uri.size())};
    Report("URL", r, &v, nullptr);
    return Error(fmt::format("URL too long: {}, {}", uri.size(), uri));
  }
  if (MaybeError err = checkHEADERS(r)) return Wrap("HEADERS check", *err);
  if (MaybeError err = checkPAYLOAD(r)) return Wrap("PAYLOAD check", *err);
  if (MaybeError err = checkGET(r)) return Wrap("GET check", *err);
  if (MaybeError err = checkPOST(r, s)) return Wrap("POST check", *err);
  if (MaybeError err = checkCookies(r, s)) return Wrap("COOKIE check", *err);
  return std::nullopt;
}

}  // namespace kova
