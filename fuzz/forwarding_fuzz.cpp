// The client address fields on hostile values: the grammar check never
// fails, a value it passes holds no byte a proxy would not write, and one
// it refuses goes through the header examination without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kova::DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"X-Forwarded-For", "Forwarded"}) {
    if (kova::IsForwardingValue(name, in)) {
      for (char c : in) {
        if (c == '\'' || c == '<' || c == '(' || c == '$' || c == '`' || c == '\\' || c == '|' || c == '&')
          std::abort();
      }
    } else {
      (void)kova::examineHeader(name, in, *kova::CurrentSamples());
    }
  }
  return 0;
}
