// The strict JSON reader and the JSON body examination on hostile input:
// never a crash or a hang; the reader's events must nest properly, and a
// text it accepts must also be accepted by the tree reader (both follow
// RFC 8259 and may differ only on duplicate names and the depth limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/checks.h"
#include "screen/json_reader.h"
#include "screen/samples.h"
#include "util/json.h"

namespace {

class Nesting : public kova::JsonHandler {
 public:
  int depth = 0;
  bool BeginObject() override { return ++depth > 0; }
  bool BeginArray() override { return ++depth > 0; }
  bool EndObject() override { return check(); }
  bool EndArray() override { return check(); }
  bool Name(std::string_view) override { return true; }
  bool String(std::string_view) override { return true; }
  bool Scalar(std::string_view) override { return true; }

 private:
  bool check() {
    if (--depth < 0) std::abort();
    return true;
  }
};

}  // namespace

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
  Nesting n;
  kova::JsonReadResult res = kova::ReadJSON(in, 16, n);
  if (!res.error) {
    if (n.depth != 0) std::abort();
    // The tree reader refuses two things the grammar allows and screening
    // must still read: repeated member names and numbers beyond a double.
    auto tree = kova::json::Parse(in);
    if (!tree && tree.error().text().find("duplicate") == std::string::npos &&
        tree.error().text().find("out of range") == std::string::npos)
      std::abort();
  }
  kova::Examination e = kova::examineJSON(in, kova::BodyLimits{4096, 16}, *kova::CurrentSamples());
  if (e.Injection && e.Detector.Scope.empty() && e.Detector.Score != 0) std::abort();
  return 0;
}
