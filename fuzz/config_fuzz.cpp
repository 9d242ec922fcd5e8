// Configuration loading on arbitrary bytes: the text fix-ups, YAML reading
// through the key table, the route table, the defaults, the example text and
// the summary. No files, no threads, no logging inside the loop. Checks:
//  - every whole number with a range is inside it once the defaults ran;
//  - every key holds the same value as itself, so a reload to the same
//    file names no setting as changed;
//  - a file read without a problem gives an example file that reads back
//    without one, with the same values for the keys it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "config/configuration.h"
#include "config/key_table.h"
#include "util/colors.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  kova::color::SetEnabledForTesting(false);
  std::string text(reinterpret_cast<const char*>(data), size);
  kova::FixupConfigText(text);
  kova::Configuration c;
  if (kova::ParseConfigYAML(text, c)) return 0;
  const bool clean = c.problems.empty();
  c.setIndirectParams();
  c.applyDefaults();
  for (const kova::ConfigKey& key : kova::ConfigKeys()) {
    check(kova::SameKeyValue(key, c, c));
    const auto* member = std::get_if<int kova::Configuration::*>(&key.bind);
    if (key.range && member != nullptr) check(c.**member >= key.range->min && c.**member <= key.range->max);
  }
  check(kova::RestartNeeded(c, c, c).empty());
  const std::string example = c.String();
  (void)c.Summary();
  (void)c.ToScreenSettings();
  (void)c.HaveSSL();
  (void)c.IsCSRF();

  if (clean) {
    std::string again = example;
    kova::FixupConfigText(again);
    kova::Configuration back;
    check(!kova::ParseConfigYAML(again, back));
    check(back.problems.empty());
    back.setIndirectParams();
    back.applyDefaults();
    for (const kova::ConfigKey& key : kova::ConfigKeys())
      if (key.example.value && key.example.shown == nullptr) check(kova::SameKeyValue(key, c, back));
  }
  return 0;
}
