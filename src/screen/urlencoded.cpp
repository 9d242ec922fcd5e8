#include "screen/urlencoded.h"

#include <algorithm>
#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "screen/injection_detector.h"
#include "util/ascii.h"
#include "util/url.h"

namespace kova {

namespace {

// Calls found(i) for each byte of text that splits or encodes pairs ("&",
// ";", "=", "%", "+"), in order: sixteen bytes a step, then one bit per byte
// found, so that every byte of the text is looked at once.
template <class Found>
void forEachPairByte(std::string_view text, Found&& found) {
  static constexpr auto kPairByte = [] {
    std::array<bool, 256> t{};
    for (const char c : std::string_view("&;=%+")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('&'));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('%')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits != 0; bits &= bits - 1)
      found(i + static_cast<size_t>(__builtin_ctz(bits)));
  }
#endif
  for (; i < text.size(); ++i)
    if (kPairByte[static_cast<unsigned char>(text[i])]) found(i);
}

// Splits text into pairs, each decoded into the pair that place() gives
// (decode(raw, coded, pair) sets the pair's view of raw decoded, and says
// whether its escapes were valid; coded tells whether raw holds a "%" or a
// "+" at all), then calls visit on it.
template <class Place, class Decode, class Visit>
void splitPairs(std::string_view text, Place&& place, Decode&& decode, Visit&& visit) {
  constexpr size_t npos = std::string_view::npos;
  size_t begin = 0, eq = npos;
  bool nameCoded = false, valueCoded = false;
  const auto finish = [&](size_t end) {
    if (end == begin) return;
    std::string_view name = text.substr(begin, end - begin), value;
    if (eq != npos) {
      name = text.substr(begin, eq - begin);
      value = text.substr(eq + 1, end - eq - 1);
    }
    UrlPair& p = place();
    p.Begin = begin;
    p.End = end;
    const bool nameOK = decode(name, nameCoded, p.Name);
    const bool valueOK = decode(value, valueCoded, p.Value);
    p.BadEscape = !nameOK || !valueOK;
    visit(p);
  };
  forEachPairByte(text, [&](size_t i) {
    switch (text[i]) {
      case '&':
      case ';':
        finish(i);
        begin = i + 1;
        eq = npos;
        nameCoded = valueCoded = false;
        break;
      case '=':
        // Only the first "=" splits; later ones are part of the value.
        if (eq == npos) eq = i;
        break;
      default:  // "%" or "+"
        (eq == npos ? nameCoded : valueCoded) = true;
    }
  });
  finish(text.size());
}

}  // namespace

void ForEachUrlPair(std::string_view text, const std::function<void(const UrlPair&)>& visit) {
  // One pair and one room for decoding for the whole text: the strings keep
  // their room from one pair to the next.
  UrlPair p;
  std::string name, value;
  splitPairs(
      text, [&]() -> UrlPair& { return p; },
      [&](std::string_view raw, bool coded, std::string_view& out) {
        // What holds no "%" and no "+" reads the same decoded.
        if (!coded) {
          out = raw;
          return true;
        }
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
  const auto decode = [&](std::string_view raw, bool coded, std::string_view& out) {
    if (!coded) {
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
  splitPairs(
      text, [&]() -> UrlPair& { return pairs_.emplace_back(); }, decode, [](const UrlPair&) {});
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

std::optional<std::string> RewriteUrlPairs(std::string_view text, const UrlPairs& pairs, const PairEdit& edit) {
  PairRewriter rw(text, edit);
  for (const UrlPair& p : pairs) rw.visit(p);
  if (!rw.replacedAny()) return std::nullopt;
  return rw.finish();
}

}  // namespace kova
