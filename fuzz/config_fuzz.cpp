// Configuration loading on arbitrary bytes: the text fix-ups, YAML reading,
// the route table, the defaults, the example text and the summary.
// No files, no threads, no logging inside the loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/configuration.h"
#include "util/colors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  kova::color::SetEnabledForTesting(false);
  std::string text(reinterpret_cast<const char*>(data), size);
  kova::FixupConfigText(text);
  kova::Configuration c;
  if (kova::ParseConfigYAML(text, c)) return 0;
  c.setIndirectParams();
  c.applyDefaults();
  (void)c.String();
  (void)c.Summary();
  (void)c.ToScreenSettings();
  (void)c.HaveSSL();
  (void)c.IsCSRF();
  return 0;
}
