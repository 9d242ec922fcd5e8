#include "screen/urlencoded.h"

#include <algorithm>

#include "screen/injection_detector.h"
#include "util/ascii.h"
#include "util/url.h"

namespace kova {

namespace {

// Splits text into pairs and decodes each into the pair that place()
// gives, then calls visit on it.
template <class Place, class Visit>
void splitPairs(std::string_view text, Place&& place, Visit&& visit) {
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = ascii::FindAnyOf(text, begin, "&;");
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) {
      std::string_view pair = text.substr(begin, end - begin);
      std::string_view name = pair, value;
      if (size_t eq = pair.find('='); eq != std::string_view::npos) {
        name = pair.substr(0, eq);
        value = pair.substr(eq + 1);
      }
      UrlPair& p = place();
      p.Begin = begin;
      p.End = end;
      std::string_view bad;
      const bool nameOK = detect::percentDecode(name, p.Name, bad);
      const bool valueOK = detect::percentDecode(value, p.Value, bad);
      p.BadEscape = !nameOK || !valueOK;
      visit(p);
    }
    begin = end + 1;
  }
}

}  // namespace

void ForEachUrlPair(std::string_view text, const std::function<void(const UrlPair&)>& visit) {
  // One pair object for the whole text: its strings keep their room from
  // one pair to the next.
  UrlPair p;
  splitPairs(text, [&]() -> UrlPair& { return p; }, visit);
}

std::vector<UrlPair> SplitUrlPairs(std::string_view text) {
  std::vector<UrlPair> out;
  out.reserve(ascii::CountAnyOf(text, "&;") + 1);
  // Each pair is decoded straight into its place.
  splitPairs(text, [&]() -> UrlPair& { return out.emplace_back(); }, [](const UrlPair&) {});
  return out;
}

namespace {

// Writes the rewrite into out as pairs come, in order; finish appends the rest.
class PairRewriter {
 public:
  PairRewriter(std::string_view text, const PairEdit& edit) : text_(text), edit_(edit) {}

  void visit(const UrlPair& p) {
    auto replacement = edit_(p);
    if (!replacement) return;
    if (!replaced_) out_.reserve(text_.size());
    replaced_ = true;
    out_.append(text_.substr(from_, p.Begin - from_));
    out_ += QueryEscape(replacement->first);
    out_ += '=';
    out_ += QueryEscape(replacement->second);
    from_ = p.End;
  }

  std::string finish() {
    out_.append(text_.substr(from_));
    return std::move(out_);
  }
  bool replacedAny() const { return replaced_; }

 private:
  std::string_view text_;
  const PairEdit& edit_;
  std::string out_;
  size_t from_ = 0;
  bool replaced_ = false;
};

}  // namespace

std::string RewriteUrlPairs(std::string_view text, const PairEdit& edit) {
  PairRewriter rw(text, edit);
  ForEachUrlPair(text, [&](const UrlPair& p) { rw.visit(p); });
  return rw.finish();
}

std::optional<std::string> RewriteUrlPairs(std::string_view text, const std::vector<UrlPair>& pairs,
                                           const PairEdit& edit) {
  PairRewriter rw(text, edit);
  for (const UrlPair& p : pairs) rw.visit(p);
  if (!rw.replacedAny()) return std::nullopt;
  return rw.finish();
}

}  // namespace kova
