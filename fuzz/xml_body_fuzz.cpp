// The XML body examination on hostile input: never a crash, a hang or an
// entity expansion; a document that passes holds no DOCTYPE with a subset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/checks.h"
#include "screen/samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    kova::DefaultLog().Discard();
    std::vector<std::string> none, simpleRemove, remove;
    kova::MergeAllSamples(none, simpleRemove, none, remove, none);
    return true;
  }();
  (void)ready;
  if (size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kova::Examination e = kova::examineXML(in, kova::BodyLimits{8192, 16}, *kova::CurrentSamples());
  if (!e.Injection && in.find("<!ENTITY") != std::string_view::npos && in.find("<!DOCTYPE") != std::string_view::npos &&
      in.find("<!DOCTYPE") < in.find("<!ENTITY") && in.find("<!--") == std::string_view::npos &&
      in.find("CDATA") == std::string_view::npos && in.find("?>") == std::string_view::npos) {
    // An entity declaration after a DOCTYPE, outside comments, CDATA and PIs,
    // cannot belong to a document that passed.
    std::abort();
  }
  return 0;
}
