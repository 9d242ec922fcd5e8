/*
 * Writes and reads PEM blocks. PEMDecode scans for a begin line, collects the body up to the
 * matching end line and decodes it; a malformed candidate is skipped and the scan goes on behind
 * its begin marker. Callers read several blocks by passing rest back in as data. rest is a view
 * into the caller's buffer, which must outlive it, while the returned block owns its bytes.
 */
#include "autocert/pem.h"

namespace kova::autocert {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line starting at pos (without its line break) and the position after the break.
std::string_view lineAt(std::string_view data, size_t pos, size_t* next) {
  size_t nl = data.find('\n', pos);
  if (nl == std::string_view::npos) {
    *next = data.size();
    return data.substr(pos);
  }
  *next = nl + 1;
  std::string_view line = data.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string PEMEncode(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out;
  // Room for the markers, one line break per 64 characters and both copies of the type, so that
  // appending need not reallocate.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).append("\n");
  // For example, 100 bytes become 136 base64 characters, written as lines of 64, 64 and 8.
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64.substr(i, 64)).append("\n");
  out.append(kEnd).append(type).append(kDashes).append("\n");
  return out;
}

std::optional<PEMBlock> PEMDecode(std::string_view data, std::string_view* rest) {
  size_t search = 0;
  for (;;) {
    size_t begin = data.find(kBegin, search);
    // A begin line starts a line.
    while (begin != std::string_view::npos && begin > 0 && data[begin - 1] != '\n') {
      begin = data.find(kBegin, begin + 1);
    }
    if (begin == std::string_view::npos) {
      *rest = data;
      return std::nullopt;
    }
    // Moved on before any check, so each continue below resumes past this marker and the loop must
    // end.
    search = begin + kBegin.size();
    size_t next = 0;
    std::string_view line = trimRight(lineAt(data, begin, &next));
    // The length test comes first because the subtractions after it would wrap around on a shorter
    // line.
    if (line.size() < kBegin.size() + kDashes.size() || line.substr(line.size() - kDashes.size()) != kDashes) {
      continue;
    }
    std::string_view type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    std::string b64;
    bool ended = false;
    size_t pos = next;
    while (pos < data.size()) {
      std::string_view l = trimRight(lineAt(data, pos, &next));
      if (l.substr(0, kEnd.size()) == kEnd) {
        if (l.size() == kEnd.size() + type.size() + kDashes.size() && l.substr(kEnd.size(), type.size()) == type &&
            l.substr(l.size() - kDashes.size()) == kDashes) {
          ended = true;
        }
        // Any end line stops the body, but only one with the same type sets ended. next already
        // points past this line, where rest will begin.
        break;
      }
      if (l.find(':') != std::string_view::npos) break;  // headers are not supported
      b64.append(l);
      pos = next;
    }
    if (!ended) continue;
    auto bytes = Base64Decode(b64);
    if (!bytes) continue;
    *rest = data.substr(next);
    return PEMBlock{std::string(type), std::move(*bytes)};
  }
}

}  // namespace kova::autocert
