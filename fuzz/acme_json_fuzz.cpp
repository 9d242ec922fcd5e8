// The ACME client's JSON reader on hostile input: parse, and whatever parses
// must print and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "autocert/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kova::autocert::json::Parse(text);
  if (!v) return 0;
  auto again = kova::autocert::json::Parse(v->Dump());
  if (!again || !(*again == *v)) std::abort();
  return 0;
}
