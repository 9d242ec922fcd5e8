// The XML body examination on hostile input: never a crash, a hang or an
// entity expansion; a document that passes holds no DOCTYPE with a subset.
// expat is not instrumented, so libFuzzer sees no progress inside it: the
// committed seeds and the dictionary give it documents to mutate, and an
// input whose first byte is 0x01 is wrapped in one element, so that any text
// reaches the examination of text, attributes and descendant text.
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
  std::string wrapped;
  if (!in.empty() && in.front() == '\x01') {
    wrapped = "<r>" + std::string(in.substr(1)) + "</r>";
    in = wrapped;
  }
  kova::Examination e = kova::examineXML(in, kova::BodyLimits{8192 + 7, 16}, *kova::CurrentSamples());
  if (!e.Injection && in.find("<!ENTITY") != std::string_view::npos && in.find("<!DOCTYPE") != std::string_view::npos &&
      in.find("<!DOCTYPE") < in.find("<!ENTITY") && in.find("<!--") == std::string_view::npos &&
      in.find("CDATA") == std::string_view::npos && in.find("?>") == std::string_view::npos) {
    // An entity declaration after a DOCTYPE, outside comments, CDATA and PIs,
    // cannot belong to a document that passed.
    std::abort();
  }
  // A document that passes was read to its end: it is no syntax refusal.
  if (e.NotOfFormat && !e.Injection) std::abort();
  return 0;
}
