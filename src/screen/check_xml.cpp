// XML bodies examined value by value: the text of every element (its own
// text pieces joined, CDATA included), the text of its descendants joined
// as the DOM's textContent reads it, every attribute value, and the data
// of processing instructions. Read with expat, forced to UTF-8, with no
// DTD: a document type that names an external DTD or has an internal subset
// (entity declarations, attribute defaults) is refused before anything in it
// takes effect, so no entity is ever expanded or fetched.
#include <expat.h>
#include <fmt/format.h>

#include <map>
#include <memory>

#include "screen/checks.h"

namespace kova {

namespace {

// A body shorter than 64 bytes comes back whole, since substr clamps the count; a longer one may
// be cut in the middle of a multi-byte character.
std::string excerpt(std::string_view body) { return std::string(body.substr(0, 64)); }

// These are the four characters XML itself counts as white space. Empty text is all space too, so
// elements without text never reach a detector.
bool allSpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Setting bit 0x20 folds the case of the three letters, so "utf-8" and "Utf-8" match, while "UTF8"
// fails on its length.
bool equalsUTF8(const char* name) {
  std::string_view n(name);
  return n.size() == 5 && (n[0] | 0x20) == 'u' && (n[1] | 0x20) == 't' && (n[2] | 0x20) == 'f' && n[3] == '-' &&
         n[4] == '8';
}

class XmlExaminer {
 public:
  XmlExaminer(Examination& e, XML_Parser p, int maxDepth, size_t bodySize, const SampleSnapshot& samples)
      : e_(e), p_(p), maxDepth_(maxDepth), textBudget_(8 * bodySize + (64 << 10)), samples_(samples) {
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &XmlExaminer::onStart, &XmlExaminer::onEnd);
    XML_SetCharacterDataHandler(p, &XmlExaminer::onText);
    XML_SetProcessingInstructionHandler(p, &XmlExaminer::onPI);
    XML_SetStartDoctypeDeclHandler(p, &XmlExaminer::onDoctype);
    XML_SetEntityDeclHandler(p, &XmlExaminer::onEntity);
    XML_SetXmlDeclHandler(p, &XmlExaminer::onXmlDecl);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  }

  bool stopped() const { return stopped_; }

 private:
  struct Frame {
    std::string step;  // name, with [n] from the second sibling of that name on
    std::string text;
    std::map<std::string, int, std::less<>> children;
    size_t start = 0;     // where its descendant text begins in all_
    int textSources = 0;  // its own text and the children that hold text
  };

  static XmlExaminer& self(void* data) { return *static_cast<XmlExaminer*>(data); }

  static void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    XmlExaminer& x = self(data);
    if (x.stopped_) return;  // expat may still deliver the token it was in
    if (static_cast<int>(x.frames_.size()) >= x.maxDepth_) {
      return x.refuse("DEPTH", 20, fmt::format("depth>{}", x.maxDepth_));
    }
    Frame f;
    f.step = name;
    f.start = x.all_.size();
    if (!x.frames_.empty()) {
      const int n = ++x.frames_.back().children[f.step];
      if (n > 1) f.step += fmt::format("[{}]", n);
    }
    x.frames_.push_back(std::move(f));
    // Serialisers that map elements to classes (XStream's
    // <java.lang.ProcessBuilder>) make an element's name a class name.
    if (!x.examineName(name)) return;
    for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
      if (!x.examine(a[1], a[0], [&] { return x.path() + "/@" + a[0]; })) return;
    }
  }

  static void onEnd(void* data, const XML_Char*) {
    XmlExaminer& x = self(data);
    if (x.stopped_ || x.frames_.empty()) return;
    Frame& f = x.frames_.back();
    if (!allSpace(f.text)) {
      if (!x.examine(f.text, x.elementName(), [&] { return x.path(); })) return;
      ++f.textSources;
    }
    // The DOM's textContent reads the text of every descendant as one: text
    // split over child elements is judged joined too. Text from one source
    // alone was judged as it is; only joins are judged again, within a
    // budget that keeps deep documents linear.
    const std::string_view all = std::string_view(x.all_).substr(f.start);
    const bool holdsText = !allSpace(all);
    if (f.textSources >= 2) {
      x.judgedText_ += all.size();
      if (x.judgedText_ > x.textBudget_) return x.refuse("LENGTH", 15, "text of nested elements over budget");
      if (!x.examine(all, x.elementName(), [&] { return x.path() + "/text()"; })) return;
    }
    x.frames_.pop_back();
    if (x.frames_.empty()) {
      x.all_.clear();
    } else if (holdsText) {
      ++x.frames_.back().textSources;
    }
  }

  static void onText(void* data, const XML_Char* s, int len) {
    XmlExaminer& x = self(data);
    if (!x.stopped_ && !x.frames_.empty()) {
      x.frames_.back().text.append(s, static_cast<size_t>(len));
      x.all_.append(s, static_cast<size_t>(len));
    }
  }

  static void onPI(void* data, const XML_Char* target, const XML_Char* pi) {
    XmlExaminer& x = self(data);
    x.examine(pi, target, [&] { return (x.frames_.empty() ? std::string() : x.path()) + "/?" + target; });
  }

  static void onDoctype(void* data, const XML_Char* name, const XML_Char* sysid, const XML_Char* pubid,
                        int hasInternalSubset) {
    if (sysid == nullptr && pubid == nullptr && !hasInternalSubset) return;  // a bare name declares nothing
    self(data).refuse("DOCTYPE", 50,
                      fmt::format("DOCTYPE {} with {}", name, hasInternalSubset ? "declarations" : "external DTD"));
  }

  // Declarations sit inside a document type that onDoctype has normally refused by now; refuse()
  // then keeps that first verdict.
  static void onEntity(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    self(data).refuse("DOCTYPE", 50, fmt::format("ENTITY {}", name));
  }

  static void onXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    // The body is read as UTF-8; a document that says otherwise would mean
    // something else to a backend that believes it.
    if (encoding != nullptr && !equalsUTF8(encoding)) {
      self(data).refuse("SYNTAX", 20, fmt::format("encoding {}", encoding));
    }
  }

  std::string path() const {
    std::string out;
    for (const Frame& f : frames_) {
      out += '/';
      out += f.step;
    }
    return out;
  }

  // The innermost element's name, without the sibling number of its path
  // step.
  std::string_view elementName() const {
    if (frames_.empty()) return {};
    std::string_view step = frames_.back().step;
    return step.substr(0, step.find('['));
  }

  bool examineName(std::string_view name) {
    const AnalyserMask java =
        ScreenForField("XML", name, Placement::Name, samples_).Analysers & MaskOf(AnalyserId::JAVA);
    if (stopped_ || !analyseInto(e_, name, java)) return !stopped_;
    e_.Examined.assign(1, std::string(name));
    e_.Field = path();
    stop();
    return false;
  }

  template <class Where>
  bool examine(std::string_view text, std::string_view field, Where where) {
    if (stopped_) return false;
    const FieldScreen fs = ScreenForField("XML", field, Placement::Value, samples_);
    if (analyseInto(e_, text, fs.Analysers)) {
      e_.Examined.assign(1, std::string(text));
      e_.Field = where();
      stop();
      return false;
    }
    if (fs.Samples == nullptr) return true;
    InjectionDetector d = NewInjectionDetector(std::string(text));
    if (!d.IsInjectionWith(*fs.Samples, false)) return true;
    e_.Examined.assign(1, std::string(text));
    e_.Detector = std::move(d);
    e_.Injection = true;
    e_.Field = where();
    stop();
    return false;
  }

  // For findings about the document's form rather than a value. The handlers do not have the body
  // at hand, so the detector's value is left empty and examineXML fills in an excerpt.
  void refuse(const char* scope, int score, std::string sample) {
    if (stopped_) return;
    e_.Injection = true;
    e_.Detector = newDetector(scope, std::string(), score, std::move(sample));
    stop();
  }

  void stop() {
    stopped_ = true;
    // XML_FALSE makes the stop final: XML_Parse returns an error status, which is why examineXML
    // asks stopped() before it looks at the status. Handlers may still run once more, hence the
    // flag.
    XML_StopParser(p_, XML_FALSE);
  }

  Examination& e_;
  XML_Parser p_;
  int maxDepth_;
  size_t textBudget_;  // bytes of joined text judged, at most
  size_t judgedText_ = 0;
  std::string all_;  // the text of the open elements, in document order
  const SampleSnapshot& samples_;
  bool stopped_ = false;
  std::vector<Frame> frames_;
};

}  // namespace

Examination examineXML(std::string_view body, const BodyLimits& limits, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "XML";
  if (body.size() > limits.maxBytes || body.size() > static_cast<size_t>(INT32_MAX)) {
    e.Injection = true;
    e.Detector = newDetector("LENGTH", excerpt(body), 15, fmt::format("len={}", body.size()));
    return e;
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       &XML_ParserFree);
  if (!parser) {
    e.Injection = true;
    e.Detector = newDetector("SYNTAX", excerpt(body), 20, "xml: no parser");
    return e;
  }
  XmlExaminer examiner(e, parser.get(), limits.maxDepth, body.size(), samples);
  const XML_Status status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  if (examiner.stopped()) {
    if (e.Detector.Value.empty()) e.Detector.Value = excerpt(body);
    return e;
  }
  if (status != XML_STATUS_OK) {
    const XML_Error code = XML_GetErrorCode(parser.get());
    e.Injection = true;
    e.NotOfFormat = true;
    e.Detector =
        newDetector("SYNTAX", excerpt(body), 20,
                    fmt::format("xml: {} at line {} column {}", XML_ErrorString(code),
                                XML_GetCurrentLineNumber(parser.get()), XML_GetCurrentColumnNumber(parser.get())));
  }
  return e;
}

}  // namespace kova
