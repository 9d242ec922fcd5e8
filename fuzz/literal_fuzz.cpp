// The literal database on long texts: every occurrence of every pattern,
// overlapping ones too, is reported once and nothing else, whether the
// marked patterns are looked for in stretches around the marked bytes or
// over the whole text. The input is tiled with plain filler past the size
// from which stretches are used; its first byte sets the filler's length
// (eight bytes a unit), so marked bytes come sparse or dense.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "screen/literal_database.h"

namespace {

using Occurrence = std::pair<uint32_t, size_t>;

const std::vector<std::string>& patterns() {
  static const std::vector<std::string> p = {
      "union select", "select", "' or ", "or '1'='1", ";ls",   "ls;",       "<script",           "onerror=",
      "--",           "';--",   "a",     "aa",        "x;x",   "}",         "(qwertyuiopasdfgh", "qwertyuiopasdfgh)",
      "h)(q",         "%27",    "+or+",  "word ",     " word", "\xc3\xa9(",
  };
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto db = kova::LiteralDatabase::Compile(patterns());
  if (!db || size == 0 || size > 4096) return 0;
  const std::string_view piece(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string filler(size_t{data[0]} * 8, ' ');
  std::string text;
  while (text.size() <= kova::LiteralDatabase::kSplitBytes) text.append(piece).append(filler).append("word");

  std::vector<Occurrence> found;
  const auto collect = [](void* c, uint32_t id, size_t end) {
    static_cast<std::vector<Occurrence>*>(c)->emplace_back(id, end);
  };
  if (!db->Scan(text, collect, &found)) std::abort();
  // Each pattern's occurrences come in order of their ends.
  std::vector<size_t> lastEnd(patterns().size(), 0);
  for (const auto& [id, end] : found) {
    if (id >= lastEnd.size() || end <= lastEnd[id]) std::abort();
    lastEnd[id] = end;
  }
  std::sort(found.begin(), found.end());
  std::vector<Occurrence> want;
  const std::string_view t = text;
  for (uint32_t id = 0; id < patterns().size(); ++id) {
    const std::string& p = patterns()[id];
    for (size_t at = t.find(p); at != std::string_view::npos; at = t.find(p, at + 1))
      want.emplace_back(id, at + p.size());
  }
  std::sort(want.begin(), want.end());
  if (found != want) std::abort();
  return 0;
}
