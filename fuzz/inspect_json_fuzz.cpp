// The inspect line handler on arbitrary bytes: no crash, and every answer
// line is itself valid JSON (the reader alone has json_fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/inspect.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kova::DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 8192) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string answer = kova::InspectLine(in);
  if (!kova::json::Parse(answer).ok()) std::abort();
  return 0;
}
