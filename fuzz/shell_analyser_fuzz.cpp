// analyseShell on arbitrary bytes: no crash, no hang, a finding carries a
// rule, a positive score and a fragment that fits a log line and is part of
// the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "screen/shell_analyser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  if (auto f = kova::analyseShell(value)) {
    if (f->Analyser != "SHELL" || f->Rule.empty() || f->Score <= 0) abort();
    if (f->Fragment.size() > kova::kMaxFragmentBytes || value.find(f->Fragment) == std::string::npos) abort();
  }
  return 0;
}
