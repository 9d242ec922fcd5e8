#include "screen/check_request.h"

#include <fmt/format.h>

#include "report/attack.h"
#include "util/helpers.h"

namespace kova {

bool NeedsBody(const Request& /*r*/) { return false; }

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
  return std::nullopt;
}

}  // namespace kova
