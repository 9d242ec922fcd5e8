/*
 * Splits Cookie header lines into name and value pairs, once by strict rules and twice the way
 * lenient frameworks do. ScanCookieLine holds the strict path: it cuts at each semicolon, tests
 * name and value, and keeps a refused pair as raw text. ParseCookieLine runs it and passes on the
 * accepted pairs alone, and the two functions taking Headers repeat this for each Cookie line. The
 * two framework scanners walk the line themselves and share UnquoteCookieValue. The scanners
 * append to the caller's vector, so order and duplicates survive across lines.
 */
#include "screen/cookie_parser.h"

#include <algorithm>

#include "util/ascii.h"

namespace kova {

namespace {

bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Strips spaces and tabs only. A CR at the end of a pair therefore stays and makes the strict
// parser refuse it, while the framework scanners trim it away.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isCookieNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!ascii::IsTokenChar(c)) return false;
  }
  return true;
}

bool parseCookieValue(std::string_view raw, std::string& value) {
  // The size test keeps a lone quote from counting as both ends; it then fails the byte check. An
  // empty quoted value passes as an empty string.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    if (!validCookieValueByte(static_cast<unsigned char>(c))) return false;
  }
  value.assign(raw);
  return true;
}

std::string UnquoteCookieValue(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
  raw = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // A backslash with nothing after it is kept as it is. This happens when the closing quote was
    // itself escaped: "a\" has the inner text a\.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const auto octal = [&](size_t k, char hi) { return k < raw.size() && raw[k] >= '0' && raw[k] <= hi; };
    // Capping the first digit at 3 keeps the result within one byte (\377 is 255). For example
    // \073 gives 7 * 8 + 3 = 59, a semicolon.
    if (octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      out += static_cast<char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) | (raw[i + 3] - '0'));
      i += 3;
    } else {
      out += raw[++i];
    }
  }
  return out;
}

void ScanFrameworkCookieLine(std::string_view line, std::vector<Cookie>& out) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  const auto trim = [&](std::string_view v) {
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    return v;
  };
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t nameEnd = std::min(ascii::FindAnyOfBytes<'=', ';'>(line, pos), line.size());
    std::string_view name = trim(line.substr(pos, nameEnd - pos));
    std::string_view value;
    if (nameEnd < line.size() && line[nameEnd] == '=') {
      size_t v = nameEnd + 1;
      while (v < line.size() && isSpace(line[v])) ++v;
      size_t next = std::string_view::npos;
      if (v < line.size() && line[v] == '"') {
        size_t i = v + 1;
        while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        // Stepping over an escape can carry i past the end, so this test also catches an unclosed
        // quote.
        if (i < line.size()) {
          size_t k = i + 1;
          while (k < line.size() && isSpace(line[k])) ++k;
          if (k == line.size() || line[k] == ';') {
            value = line.substr(v, i + 1 - v);
            next = k;
          }
        }
      }
      // The quoted reading failed, so the value ends at the first semicolon even inside the
      // quotes: a="x;y"z yields the value "x, and y"z starts the next pair.
      if (next == std::string_view::npos) {
        next = std::min(line.find(';', v), line.size());
        value = trim(line.substr(std::min(v, line.size()), next - std::min(v, line.size())));
      }
      pos = next + 1;
    } else {
      pos = nameEnd + 1;
    }
    if (!name.empty()) out.push_back(Cookie{std::string(name), UnquoteCookieValue(value)});
  }
}

void ScanSimpleCookieLine(std::string_view line, std::vector<Cookie>& out) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  const auto ends = [&](char c) { return c == ';' || isSpace(c); };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ends(line[i])) ++i;
    const size_t nameStart = i;
    while (i < line.size() && line[i] != '=' && !ends(line[i])) ++i;
    const std::string_view name = line.substr(nameStart, i - nameStart);
    size_t v = i;
    while (v < line.size() && isSpace(line[v])) ++v;
    // Scanning resumes from i, not v, so in "a b=1" the name a gets an empty value and b is read
    // next.
    if (v >= line.size() || line[v] != '=') {
      if (!name.empty()) out.push_back(Cookie{std::string(name), std::string()});
      continue;
    }
    ++v;
    while (v < line.size() && isSpace(line[v])) ++v;
    size_t end = v;
    if (end < line.size() && line[end] == '"') {
      ++end;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      // An unclosed quote takes the rest of the line; the clamp is needed because an escape may
      // have stepped past the end.
      end = end < line.size() ? end + 1 : line.size();
    } else {
      while (end < line.size() && !ends(line[end])) ++end;
    }
    if (!name.empty()) out.push_back(Cookie{std::string(name), UnquoteCookieValue(line.substr(v, end - v))});
    i = end;
  }
}

void ScanCookieLine(std::string_view line, std::vector<CookieItem>& out) {
  line = trimSpace(line);
  while (!line.empty()) {
    size_t semi = line.find(';');
    // Quotes are not honoured here: a="x;y" becomes two parts, both left out and kept raw.
    std::string_view part = semi == std::string_view::npos ? line : line.substr(0, semi);
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    part = trimSpace(part);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = eq == std::string_view::npos ? part : part.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    CookieItem item;
    if (isCookieNameValid(name) && parseCookieValue(raw, item.C.Value)) {
      item.Accepted = true;
      item.C.Name.assign(name);
    } else {
      item.Raw.assign(part);
    }
    out.push_back(std::move(item));
  }
}

void ParseCookieLine(std::string_view line, std::vector<Cookie>& out) {
  std::vector<CookieItem> items;
  ScanCookieLine(line, items);
  for (CookieItem& item : items) {
    if (item.Accepted) out.push_back(std::move(item.C));
  }
}

std::vector<CookieItem> ScanCookies(const Headers& h) {
  std::vector<CookieItem> out;
  for (std::string_view line : h.Values("Cookie")) ScanCookieLine(line, out);
  return out;
}

std::vector<Cookie> ReadCookies(const Headers& h) {
  std::vector<Cookie> out;
  for (std::string_view line : h.Values("Cookie")) ParseCookieLine(line, out);
  return out;
}

}  // namespace kova
