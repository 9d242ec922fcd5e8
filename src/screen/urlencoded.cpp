#include "screen/urlencoded.h"

#include <algorithm>

#include "screen/injection_detector.h"
#include "util/ascii.h"
#include "util/url.h"

namespace kova {

std::vector<UrlPair> SplitUrlPairs(std::string_view text) {
  std::vector<UrlPair> out;
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1);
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
      UrlPair p;
      p.Begin = begin;
      p.End = end;
      std::string_view bad;
      const bool nameOK = detect::percentDecode(name, p.Name, bad);
      const bool valueOK = detect::percentDecode(value, p.Value, bad);
      p.BadEscape = !nameOK || !valueOK;
      out.push_back(std::move(p));
    }
    begin = end + 1;
  }
  return out;
}

std::string RewriteUrlPairs(std::string_view text, const std::vector<UrlPair>& pairs, const PairEdit& edit) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const UrlPair& p : pairs) {
    auto replacement = edit(p);
    if (!replacement) continue;
    out.append(text.substr(from, p.Begin - from));
    out += QueryEscape(replacement->first);
    out += '=';
    out += QueryEscape(replacement->second);
    from = p.End;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace kova
