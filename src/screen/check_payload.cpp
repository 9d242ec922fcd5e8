#include <fmt/format.h>

#include "screen/checks.h"

namespace kova {

bool isBodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

bool carriesBody(const Request& r) {
  if (r.ContentLength > 0 || !r.Body.empty()) return true;
  // No length declared (chunked): a body read whole is known to be empty;
  // one still to come is not.
  return r.ContentLength < 0 && !r.BodyRead;
}

MaybeError checkPAYLOAD(const Request& r) {
  if (!isBodyMethod(r.Method) && carriesBody(r)) {
    return Error(fmt::format("{} method payload should be empty", r.Method));
  }
  return std::nullopt;
}

}  // namespace kova
