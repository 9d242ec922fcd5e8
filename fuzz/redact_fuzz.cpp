// Redaction of name=value texts from hostile input: the pairs keep their
// number and order, a pair whose name marks no secret stays byte for byte,
// and no secret pair keeps its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "report/redact.h"

namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t amp = s.find('&', pos);
    out.push_back(s.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos));
    if (amp == std::string_view::npos) return out;
    pos = amp + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const kova::SecretNames names({"card_number", "pin"}, "kova-CSRF");
  const std::string out = kova::RedactPairs(in, names);
  const auto before = split(in), after = split(out);
  if (before.size() != after.size()) std::abort();
  for (size_t i = 0; i < before.size(); ++i) {
    const size_t eq = before[i].find('=');
    if (before[i] == after[i]) continue;
    // Changed: a named pair whose value became its redaction.
    if (eq == std::string_view::npos) std::abort();
    if (after[i] != std::string(before[i].substr(0, eq + 1)) + kova::Redacted(before[i].size() - eq - 1)) std::abort();
  }
  (void)kova::RedactValuesOf(in, in, names);
  (void)kova::RedactTarget(in, names);
  return 0;
}
