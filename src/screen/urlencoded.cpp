#include "screen/urlencoded.h"

#include "screen/injection_detector.h"
#include "util/ascii.h"
#include "util/url.h"

namespace kova {

void ForEachUrlPair(std::string_view text, const std::function<void(const UrlPair&)>& visit) {
  // One pair object for the whole text: its strings keep their room from
  // one pair to the next.
  UrlPair p;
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

std::vector<UrlPair> SplitUrlPairs(std::string_view text) {
  std::vector<UrlPair> out;
  ForEachUrlPair(text, [&](const UrlPair& p) { out.push_back(p); });
  return out;
}

std::string RewriteUrlPairs(std::string_view text, const PairEdit& edit) {
  std::string out;
  size_t from = 0;
  ForEachUrlPair(text, [&](const UrlPair& p) {
    auto replacement = edit(p);
    if (!replacement) return;
    if (out.capacity() == 0) out.reserve(text.size());
    out.append(text.substr(from, p.Begin - from));
    out += QueryEscape(replacement->first);
    out += '=';
    out += QueryEscape(replacement->second);
    from = p.End;
  });
  out.append(text.substr(from));
  return out;
}

}  // namespace kova
