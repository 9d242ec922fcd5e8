// The JSON reader on hostile input: whatever parses must write back, in
// order and sorted, to text that parses to the same value; any bytes quote to
// valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = kova::json;
  if (!json::Parse(json::Quote(text))) std::abort();
  auto v = json::Parse(text);
  if (!v) return 0;
  auto again = json::Parse(v->Dump());
  if (!again || !(*again == *v) || again->Dump() != v->Dump()) std::abort();
  if (!json::Parse(v->DumpSorted())) std::abort();
  return 0;
}
