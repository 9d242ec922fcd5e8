// Query parsing and the percent codecs: no crash, and what is encoded
// parses back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const kova::ParsedQuery parsed = kova::ParseQuery(in);
  const kova::ParsedQuery again = kova::ParseQuery(parsed.values.Encode());
  if (again.error || !(again.values == parsed.values)) abort();

  auto q = kova::QueryUnescape(kova::QueryEscape(in));
  if (!q.ok() || *q != in) abort();
  auto p = kova::PathUnescape(kova::PathEscape(in));
  if (!p.ok() || *p != in) abort();
  auto e = kova::PathUnescape(kova::EscapePath(in));
  if (!e.ok() || *e != in) abort();
  (void)kova::QueryUnescape(in);

  const std::string clean = kova::CleanPath(in);
  if (clean.empty() || clean[0] != '/' || kova::CleanPath(clean) != clean) abort();
  return 0;
}
