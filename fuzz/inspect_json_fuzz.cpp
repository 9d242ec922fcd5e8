// The JSON reader and the inspect line handler on arbitrary bytes: no crash,
// every accepted document writes back to text that reads to the same value,
// and every answer line is itself valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/inspect.h"
#include "screen/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kova::DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 8192) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto v = kova::ParseJSON(in);
  if (v.ok()) {
    const std::string once = kova::WriteJSON(*v);
    auto again = kova::ParseJSON(once);
    if (!again.ok() || kova::WriteJSON(*again) != once) std::abort();
  }
  const std::string answer = kova::InspectLine(in);
  if (!kova::ParseJSON(answer).ok()) std::abort();
  return 0;
}
