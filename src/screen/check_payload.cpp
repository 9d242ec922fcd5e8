/*
 * Refuses a declared body on methods other than POST, PUT and PATCH: GET with ContentLength 5
 * fails, with 0 passes.
 */
#include <fmt/format.h>

#include "screen/checks.h"

namespace kova {

bool isBodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

MaybeError checkPAYLOAD(const Request& r) {
  if (!isBodyMethod(r.Method) && r.ContentLength > 0) {
    return Error(fmt::format("{} method payload should be empty", r.Method));
  }
  return std::nullopt;
}

}  // namespace kova
