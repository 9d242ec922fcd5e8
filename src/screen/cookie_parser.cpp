/*
 * Splits Cookie header values into pairs and judges each one. ScanCookieLine does the work and
 * appends an item for every non-empty pair; ParseCookieLine runs the same scan and keeps the
 * accepted ones, so both views agree on what a cookie is. ScanCookies and ReadCookies apply them
 * to each header line in turn, appending to one vector.
 */
#include "screen/cookie_parser.h"

namespace kova {

namespace {

bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isCookieNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool parseCookieValue(std::string_view raw, std::string& value) {
  // The size test keeps a lone double quote from being taken as both ends; it stays and is
  // rejected by the loop. On failure value is left untouched.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    if (!validCookieValueByte(static_cast<unsigned char>(c))) return false;
  }
  value.assign(raw);
  return true;
}

void ScanCookieLine(std::string_view line, std::vector<CookieItem>& out) {
  line = trimSpace(line);
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = semi == std::string_view::npos ? line : line.substr(0, semi);
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    part = trimSpace(part);
    // Empty pieces, as in "a=1;;b=2", yield no item.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Only the first "=" splits: "a=b=c" is "a" with value "b=c". A bare "flag" is accepted with
    // an empty value, but "a =1" is left out because the name keeps its space.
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
