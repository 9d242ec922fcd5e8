// JSON bodies examined value by value: every string and every member name,
// each on its own, as a form value is. Numbers, booleans and null carry no
// text a detector could judge.
#include <fmt/format.h>

#include "screen/checks.h"
#include "screen/json_reader.h"

namespace kova {

namespace {

// The body's first bytes, to show in the log what was refused.
std::string excerpt(std::string_view body) { return std::string(body.substr(0, 64)); }

class JsonExaminer : public JsonHandler {
 public:
  JsonExaminer(Examination& e, const SampleSnapshot& samples) : e_(e), samples_(samples) {}

  bool BeginObject() override {
    noteValue();
    frames_.push_back(Frame{false, 0, {}});
    return true;
  }
  bool BeginArray() override {
    noteValue();
    frames_.push_back(Frame{true, 0, {}});
    return true;
  }
  bool EndObject() override {
    frames_.pop_back();
    return true;
  }
  bool EndArray() override {
    frames_.pop_back();
    return true;
  }
  bool Name(std::string_view name) override {
    // JavaScript backends that merge a body into an object let these names
    // reach Object.prototype; no API has a use for them.
    const bool pollutes =
        name == "__proto__" || (name == "prototype" && frames_.size() >= 2 && !frames_[frames_.size() - 2].array &&
                                frames_[frames_.size() - 2].name == "constructor");
    frames_.back().name.assign(name);
    if (pollutes) {
      e_.Examined.assign(1, std::string(name));
      e_.Detector = newDetector("PROTO", std::string(name), 50, "prototype pollution");
      e_.Injection = true;
      e_.Field = path();
      return false;
    }
    return examine(name, name, Placement::Name);
  }
  bool String(std::string_view value) override {
    noteValue();
    return examine(value, fieldName(), Placement::Value);
  }
  bool Scalar(std::string_view) override {
    noteValue();
    return true;
  }

 private:
  struct Frame {
    bool array;
    size_t items;      // values seen so far in an array
    std::string name;  // the current member's name in an object
  };

  void noteValue() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().items;
  }

  // user.address[2].street; "$" for a lone top-level string.
  std::string path() const {
    std::string out;
    for (const Frame& f : frames_) {
      if (f.array) {
        out += fmt::format("[{}]", f.items - 1);
      } else {
        if (!out.empty()) out += '.';
        out += f.name;
      }
    }
    return out.empty() ? "$" : out;
  }

  // The member a value belongs to: its own name, or the name of the array
  // that holds it.
  std::string_view fieldName() const {
    for (size_t i = frames_.size(); i-- > 0;)
      if (!frames_[i].array) return frames_[i].name;
    return {};
  }

  bool examine(std::string_view text, std::string_view field, Placement p) {
    const FieldScreen fs = ScreenForField("JSON", field, p, samples_);
    if (analyseInto(e_, text, fs.Analysers)) {
      e_.Examined.assign(1, std::string(text));
      e_.Field = path();
      return false;
    }
    if (fs.Samples == nullptr) return true;
    InjectionDetector d = NewInjectionDetector(std::string(text));
    if (!d.IsInjectionWith(*fs.Samples, false)) return true;
    e_.Examined.assign(1, std::string(text));
    e_.Detector = std::move(d);
    e_.Injection = true;
    e_.Field = path();
    return false;
  }

  Examination& e_;
  const SampleSnapshot& samples_;
  std::vector<Frame> frames_;
};

}  // namespace

Examination examineJSON(std::string_view body, const BodyLimits& limits, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "JSON";
  if (body.size() > limits.maxBytes) {
    e.Injection = true;
    e.Detector = newDetector("LENGTH", excerpt(body), 15, fmt::format("len={}", body.size()));
    return e;
  }
  // Document store operators are structure: {"password": {"$ne": null}}
  // is judged as the document it is.
  if (analyseOnceInto(e, body,
                      ScreenForField("JSON", "", Placement::Value, samples).Analysers & MaskOf(AnalyserId::NOSQL)))
    return e;
  JsonExaminer examiner(e, samples);
  JsonReadResult read = ReadJSON(body, limits.maxDepth, examiner);
  if (read.error) {
    const bool deep = read.error->kind == JsonError::Kind::Depth;
    e.Injection = true;
    e.Field.clear();
    e.NotOfFormat = !deep;
    e.Detector = newDetector(deep ? "DEPTH" : "SYNTAX", excerpt(body), 20,
                             deep ? fmt::format("depth>{}", limits.maxDepth) : read.error->Text());
  }
  return e;
}

}  // namespace kova
