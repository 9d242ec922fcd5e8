// The query text the URL check examines: the one-pass rewrite agrees with
// replacing step by step, name after name and value after value, the first
// "&name=" by " name=" and then the first "name=" by "name_ " (names with a
// space left alone), on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/checks.h"
#include "screen/urlencoded.h"

namespace {

std::string stepByStep(std::string_view q, const kova::NameCounts& names) {
  std::string text(q);
  const auto replaceFirst = [&](const std::string& from, const std::string& to) {
    if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  };
  for (const auto& [name, count] : names) {
    if (name.empty() || name.find(' ') != std::string_view::npos) continue;
    const std::string n(name);
    for (size_t i = 0; i < count; ++i) {
      replaceFirst("&" + n + "=", " " + n + "=");
      replaceFirst(n + "=", n + "_ ");
    }
  }
  if (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // the oracle is quadratic
  const std::string_view q(reinterpret_cast<const char*>(data), size);
  const kova::UrlPairs pairs = kova::SplitUrlPairs(q);
  const kova::NameCounts names = kova::QueryNameCounts(pairs);
  if (kova::rewriteQueryInOnePass(q, names) != stepByStep(q, names)) abort();
  return 0;
}
