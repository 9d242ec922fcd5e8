#include "screen/crlf_analyser.h"

#include "screen/ascii_text.h"
#include "util/ascii.h"

namespace kova {
namespace {

// Header names whose injection changes what a client or server does.
// Names that are also labels in prose ("Host: Anna", "Server: prod-1",
// "Cc: Bob", "Link: https://…") are left out: alone they change little, and
// a block that also sets one of these is found by that one.
constexpr std::string_view kHeaders[] = {
    "set-cookie", "set-cookie2", "location", "refresh", "content-type", "content-length", "content-disposition",
    "content-encoding", "content-security-policy", "content-location", "transfer-encoding", "strict-transport-security",
    "cache-control", "cookie", "authorization", "proxy-authorization", "www-authenticate", "clear-site-data",
    "permissions-policy", "referrer-policy", "timing-allow-origin",
    // Mail headers: a form whose field lands in a message.
    "bcc", "reply-to"};

constexpr std::string_view kHeaderPrefixes[] = {"x-", "access-control-", "sec-", "content-", "cross-origin-"};

constexpr std::string_view kMethods[] = {"get",     "post",  "head",  "put",    "delete",
                                         "options", "patch", "trace", "connect"};

struct Break {
  size_t len = 0;  // 0: no break at this position
  char byte = 0;   // '\r' or '\n', what a server keeping the low byte sees
};

Break lineBreakAt(std::string_view v, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(v[pos]);
  if (c == '\r' || c == '\n') return {1, static_cast<char>(c)};
  // Two- and three-byte UTF-8 forms of code points U+0100 and up whose low
  // byte is 0x0A or 0x0D.
  unsigned cp = 0;
  size_t len = 0;
  if (c >= 0xC4 && c < 0xE0 && pos + 1 < v.size()) {
    const unsigned char c1 = static_cast<unsigned char>(v[pos + 1]);
    if ((c1 & 0xC0) != 0x80) return {};
    cp = ((c & 0x1Fu) << 6) | (c1 & 0x3Fu);
    len = 2;
  } else if (c >= 0xE0 && c < 0xF0 && pos + 2 < v.size()) {
    const unsigned char c1 = static_cast<unsigned char>(v[pos + 1]);
    const unsigned char c2 = static_cast<unsigned char>(v[pos + 2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return {};
    cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    len = 3;
  } else {
    return {};
  }
  if ((cp & 0xFF) == 0x0A) return {len, '\n'};
  if ((cp & 0xFF) == 0x0D) return {len, '\r'};
  return {};
}

bool headerMatters(std::string_view name) {
  for (std::string_view h : kHeaders) {
    if (ascii::EqualsNoCase(name, h)) return true;
  }
  for (std::string_view p : kHeaderPrefixes) {
    if (name.size() > p.size() && ascii::StartsWithAt(name, 0, p)) return true;
  }
  return false;
}

// "HTTP/" digit "." digit.
bool httpVersionAt(std::string_view v, size_t pos) {
  return ascii::StartsWithAt(v, pos, "http/") && pos + 7 < v.size() && ascii::IsDigit(v[pos + 5]) &&
         v[pos + 6] == '.' && ascii::IsDigit(v[pos + 7]);
}

// A request line: method SP target SP HTTP/x.y.
bool requestLineAt(std::string_view v, size_t pos) {
  size_t end = pos;
  while (end < v.size() && ascii::IsAlpha(v[end])) ++end;
  const std::string_view method = v.substr(pos, end - pos);
  bool known = false;
  for (std::string_view m : kMethods) known = known || ascii::EqualsNoCase(method, m);
  if (!known || end >= v.size() || v[end] != ' ') return false;
  size_t sp = end + 1;
  while (sp < v.size() && v[sp] != ' ' && v[sp] != '\r' && v[sp] != '\n') ++sp;
  return sp > end + 1 && sp < v.size() && v[sp] == ' ' && httpVersionAt(v, sp + 1);
}

}  // namespace

// The bytes a break can start with: CR, LF, and the lead bytes of the
// code points U+0100 and up that lineBreakAt reads.
constexpr ascii::ByteSet kBreakStart = ascii::ByteSet("\r\n").WithRange(0xC4, 0xFF);

std::optional<Finding> analyseCRLF(std::string_view value) {
  size_t i = 0;
  const size_t n = value.size();
  while (i < n) {
    i = kBreakStart.FindIn(value, i);
    if (i == std::string_view::npos) break;
    const size_t breakStart = i;
    // The run of breaks: count line ends, CR LF being one.
    int lineEnds = 0;
    char prev = 0;
    while (i < n) {
      const Break b = lineBreakAt(value, i);
      if (b.len == 0) break;
      if (!(prev == '\r' && b.byte == '\n')) ++lineEnds;
      prev = b.byte;
      i += b.len;
    }
    if (i == breakStart) {
      ++i;  // a non-ASCII byte that is no break
      continue;
    }
    if (i >= n) break;
    if (httpVersionAt(value, i)) {
      return Finding{"CRLF", "response splitting", 20, FragmentOf(value, breakStart, n - breakStart)};
    }
    if (lineEnds >= 2 && value[i] == '<' && i + 1 < n &&
        (ascii::IsAlpha(value[i + 1]) || value[i + 1] == '!' || value[i + 1] == '?')) {
      return Finding{"CRLF", "response splitting", 20, FragmentOf(value, breakStart, n - breakStart)};
    }
    if (requestLineAt(value, i)) {
      return Finding{"CRLF", "request splitting", 20, FragmentOf(value, breakStart, n - breakStart)};
    }
    size_t end = i;
    while (end < n && ascii::IsTokenChar(value[end])) ++end;
    if (end > i) {
      size_t colon = end;
      while (colon < n && (value[colon] == ' ' || value[colon] == '\t')) ++colon;
      if (colon < n && value[colon] == ':' && headerMatters(value.substr(i, end - i))) {
        return Finding{"CRLF", "header injection", 20, FragmentOf(value, breakStart, n - breakStart)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kova
