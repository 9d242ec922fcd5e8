#include "util/url.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/message_text.h"

namespace kova {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  // One pass: blocks of eight bytes have their "+" turned into spaces and
  // are written whole, counting only the bytes before a "%"; the output
  // never runs ahead of the input, so there is room.
  std::string out(s.size(), '\0');
  const uint64_t plusToSpace = plusIsSpace ? ('+' ^ ' ') : 0;
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    if (s.size() - i >= 8) {
      const uint64_t x = ascii::load8(s.data() + i);
      const uint64_t percent = ascii::bytesEqual(x, '%');
      ascii::store8(out.data() + w, x ^ ((ascii::bytesEqual(x, '+') >> 7) * plusToSpace));
      const size_t k = percent == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(percent) >> 3);
      i += k;
      w += k;
      if (k == 8) continue;
    }
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 2 < s.size() ? hexValue(static_cast<unsigned char>(s[i + 1])) : -1;
      const int lo = hi >= 0 ? hexValue(static_cast<unsigned char>(s[i + 2])) : -1;
      if (lo < 0) return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      out[w++] = static_cast<char>(hi << 4 | lo);
      i += 3;
    } else {
      out[w++] = (c == '+' && plusIsSpace) ? ' ' : c;
      ++i;
    }
  }
  out.resize(w);
  return out;
}

template <class KeepFn>
std::string escape(std::string_view s, bool spaceAsPlus, KeepFn keep) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0F]);
    }
  }
  return out;
}

bool isPathSegmentSafe(unsigned char c) {
  return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  auto it = m_.find(std::string(name));
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view name) const { return m_.find(std::string(name)) != m_.end(); }

void Values::Set(std::string_view name, std::string_view value) {
  m_[std::string(name)] = std::vector<std::string>{std::string(value)};
}

void Values::Add(std::string_view name, std::string_view value) { m_[std::string(name)].emplace_back(value); }

void Values::Del(std::string_view name) {
  auto it = m_.find(std::string(name));
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, vals] : m_) {
    const std::string key = QueryEscape(name);
    for (const auto& v : vals) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

namespace {

// The first eight bytes of s as a big-endian number (zero-padded), so that
// numbers compare as the strings' beginnings do.
uint64_t leadingBytes(std::string_view s) {
  uint64_t k = 0;
  const size_t n = std::min<size_t>(s.size(), 8);
  for (size_t i = 0; i < n; ++i) k |= uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
  return k;
}

// The map of names to values from pairs in arrival order. A form may hold
// hundreds of thousands of fields: the names are sorted once, on their
// leading bytes first, and the map is built in ascending order with each
// node put in at its end, with no search down the tree per field.
Values::Map groupByName(std::vector<std::pair<std::string, std::string>>& pairs) {
  struct Key {
    uint64_t lead;
    uint32_t index;
  };
  std::vector<Key> order(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) order[i] = {leadingBytes(pairs[i].first), static_cast<uint32_t>(i)};
  std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    if (const int c = pairs[a.index].first.compare(pairs[b.index].first); c != 0) return c < 0;
    return a.index < b.index;  // values of one name stay in arrival order
  });
  Values::Map m;
  for (const Key& k : order) {
    auto& [name, value] = pairs[k.index];
    if (m.empty() || std::prev(m.end())->first != name)
      m.emplace_hint(m.end(), std::move(name), std::vector<std::string>{});
    std::prev(m.end())->second.push_back(std::move(value));
  }
  return m;
}

}  // namespace

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery result;
  // A query of a few pairs goes straight into the map; a form of many is
  // gathered and grouped in one go.
  constexpr size_t kGroupedFrom = 64;
  const auto separators = ascii::CountAnyOf(query, "&;");
  const bool grouped = separators >= kGroupedFrom;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (grouped) pairs.reserve(separators + 1);
  while (!query.empty()) {
    std::string_view pair = query;
    const size_t sep = ascii::FindAnyOf(pair, 0, "&;");
    if (sep != std::string_view::npos) {
      pair = query.substr(0, sep);
      query.remove_prefix(sep + 1);
    } else {
      query = {};
    }
    if (pair.empty()) continue;
    std::string_view name = pair;
    std::string_view value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto n = QueryUnescape(name);
    if (!n) {
      if (!result.error) result.error = n.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!result.error) result.error = v.error();
      continue;
    }
    if (grouped) {
      pairs.emplace_back(std::move(*n), std::move(*v));
    } else {
      result.values[*n].push_back(std::move(*v));
    }
  }
  if (grouped) result.values = Values(groupByName(pairs));
  return result;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

bool EscapesValid(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || hexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
        hexValue(static_cast<unsigned char>(s[i + 2])) < 0)
      return false;
  }
  return true;
}

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string QueryEscape(std::string_view s) { return escape(s, true, isUnreserved); }

std::string PathEscape(std::string_view s) { return escape(s, false, isPathSegmentSafe); }

std::string EscapePath(std::string_view path) {
  return escape(path, false, [](unsigned char c) { return isPathSegmentSafe(c) || c == '/' || c == ';' || c == ','; });
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Every segment is a name: none empty (a trailing "/" ends on an empty
  // last one, which is kept), none "." or "..".
  size_t i = 1;
  for (;;) {
    const size_t j = p.find('/', i);
    const std::string_view seg = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (j == std::string_view::npos) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";

  // Segments are resolved on a stack of views into p; the leading "/" is
  // implied, so ".." at the root has nothing to pop and disappears.
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // repeated slash or current directory
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }

  std::string out;
  out.reserve(p.size() + 1);
  for (const auto seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

}  // namespace kova
