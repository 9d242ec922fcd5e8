#include "screen/urlencoded.h"

#include <algorithm>

#include "screen/injection_detector.h"
#include "util/ascii.h"
#include "util/url.h"

namespace kova {

namespace {

// Splits text into pairs, each decoded into the pair that place() gives
// (decode(raw, pair) sets the pair's view of raw decoded, and whether its
// escapes were valid), then calls visit on it.
template <class Place, class Decode, class Visit>
void splitPairs(std::string_view text, Place&& place, Decode&& decode, Visit&& visit) {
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
      const bool nameOK = decode(name, p.Name);
      const bool valueOK = decode(value, p.Value);
      p.BadEscape = !nameOK || !valueOK;
      visit(p);
    }
    begin = end + 1;
  }
}

}  // namespace

void ForEachUrlPair(std::string_view text, const std::function<void(const UrlPair&)>& visit) {
  // One pair and one room for decoding for the whole text: the strings keep
  // their room from one pair to the next.
  UrlPair p;
  std::string name, value;
  splitPairs(
      text, [&]() -> UrlPair& { return p; },
      [&](std::string_view raw, std::string_view& out) {
        std::string& room = &out == &p.Name ? name : value;
        std::string_view bad;
        const bool ok = detect::percentDecode(raw, room, bad);
        out = room;
        return ok;
      },
      visit);
}

UrlPairs::UrlPairs(std::string_view text) {
  pairs_.reserve(ascii::CountAnyOf(text, "&;") + 1);
  size_t used = 0;
  // What holds no "%" and no "+" reads the same decoded: a view of the text.
  const auto decode = [&](std::string_view raw, std::string_view& out) {
    if (ascii::FindAnyOf(raw, 0, "%+") == std::string_view::npos) {
      out = raw;
      return true;
    }
    if (!decoded_) decoded_ = std::make_unique_for_overwrite<char[]>(text.size());
    bool ok = true;
    std::string_view bad;
    char* at = decoded_.get() + used;
    const size_t n = detect::percentDecodeInto(raw, at, ok, bad);
    used += n;
    out = std::string_view(at, n);
    return ok;
  };
  splitPairs(text, [&]() -> UrlPair& { return pairs_.emplace_back(); }, decode, [](const UrlPair&) {});
}

UrlPairs SplitUrlPairs(std::string_view text) { return UrlPairs(text); }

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

std::optional<std::string> RewriteUrlPairs(std::string_view text, const UrlPairs& pairs,
                                           const PairEdit& edit) {
  PairRewriter rw(text, edit);
  for (const UrlPair& p : pairs) rw.visit(p);
  if (!rw.replacedAny()) return std::nullopt;
  return rw.finish();
}

}  // namespace kova
