// The request head reader and body framing on hostile bytes. For every input
// kova either refuses the head or yields one request, and a strict reader
// written here (RFC 9112, RFC 9110, RFC 3986, nothing shared with kova but
// libc) must agree: refused together, or the same method, target, routing
// host, framing and body length. Any disagreement aborts.
#include <arpa/inet.h>

#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request_head.h"

namespace {

struct Ref {
  std::string method, target, host;
  bool chunked = false;
  std::optional<uint64_t> length;
};

char low(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}
bool in(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
const std::string_view kDigit = "0123456789";
const std::string_view kHex = "0123456789abcdefABCDEF";
const std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
bool tchar(char c) { return in(c, kAlnum) || in(c, "!#$%&'*+-.^_`|~"); }
bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tchar(c)) return false;
  return true;
}
std::string_view strip(std::string_view s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

bool regName(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !in(s[i + 1], kHex) || !in(s[i + 2], kHex)) return false;
      i += 3;
    } else if (in(s[i], kAlnum) || in(s[i], "-._~!$&'()*+,;=")) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

bool portOK(std::string_view p) {
  unsigned long v = 0;
  for (char c : p) {
    if (!in(c, kDigit)) return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

bool ipLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 >= s.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!in(s[i], kHex)) return false;
    for (size_t i = dot + 1; i < s.size(); ++i)
      if (!in(s[i], kAlnum) && !in(s[i], "-._~!$&'()*+,;=:")) return false;
    return true;
  }
  for (char c : s)
    if (!in(c, kHex) && c != ':' && c != '.') return false;
  if (s.size() > 45) return false;
  char buf[16];
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// uri-host [ ":" port ], at most 255 bytes of host; empty host allowed here.
bool authority(std::string_view a, bool& emptyHost) {
  std::string_view host = a, port;
  bool hasPort = false;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || !ipLiteral(a.substr(1, close - 1))) return false;
    host = a.substr(0, close + 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return false;
      hasPort = true;
      port = a.substr(close + 2);
    }
  } else {
    size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      hasPort = true;
    }
    if (!regName(host)) return false;
  }
  emptyHost = host.empty();
  return host.size() <= 255 && (!hasPort || portOK(port));
}

std::optional<uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!in(c, kDigit)) return std::nullopt;
  // Leading zeros are allowed and say nothing about the size.
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 9223372036854775807ull) return std::nullopt;
  return v;
}

std::optional<Ref> reference(std::string_view head) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = head.substr(0, head.size() - 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    if (e == std::string_view::npos) return std::nullopt;
    lines.push_back(rest.substr(0, e));
    rest.remove_prefix(e + 2);
  }
  for (auto l : lines)
    if (in('\r', l) || in('\n', l)) return std::nullopt;
  if (lines.empty()) return std::nullopt;

  Ref r;
  std::string_view rl = lines[0];
  size_t a = rl.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = rl.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view method = rl.substr(0, a), target = rl.substr(a + 1, b - a - 1), version = rl.substr(b + 1);
  if (!token(method)) return std::nullopt;
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || !in(version[7], kDigit)) return std::nullopt;
  const bool v10 = version[7] == '0';
  if (target.empty()) return std::nullopt;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '#') return std::nullopt;
  }
  r.method = std::string(method);
  r.target = std::string(target);
  bool absolute = false;
  if (target == "*") {
    if (method != "OPTIONS") return std::nullopt;
  } else if (target[0] != '/') {
    std::string_view t = target;
    std::string_view scheme;
    if (same(t.substr(0, 7), "http://")) {
      t.remove_prefix(7);
    } else if (same(t.substr(0, 8), "https://")) {
      t.remove_prefix(8);
    } else {
      return std::nullopt;
    }
    std::string_view auth = t.substr(0, t.find_first_of("/?"));
    if (in('@', auth)) return std::nullopt;
    bool emptyHost = false;
    if (!authority(auth, emptyHost) || emptyHost) return std::nullopt;
    r.host = std::string(auth);
    absolute = true;
  }

  int hosts = 0, codings = 0, types = 0;
  std::string host, coding;
  std::optional<uint64_t> length;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty() || l[0] == ' ' || l[0] == '\t') return std::nullopt;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || !token(l.substr(0, colon))) return std::nullopt;
    std::string_view name = l.substr(0, colon), value = strip(l.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t') || u == 127) return std::nullopt;
    }
    if (same(name, "host")) {
      ++hosts;
      host = std::string(value);
    } else if (same(name, "transfer-encoding")) {
      ++codings;
      coding = std::string(value);
    } else if (same(name, "content-type")) {
      ++types;
    } else if (same(name, "content-length")) {
      std::string_view list = value;
      for (;;) {
        size_t comma = list.find(',');
        auto v = digits(strip(list.substr(0, comma)));
        if (!v || (length && *length != *v)) return std::nullopt;
        length = v;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  bool emptyHost = false;
  if (hosts > 1 || (hosts == 0 && !v10) || (hosts == 1 && !authority(host, emptyHost))) return std::nullopt;
  if (types > 1) return std::nullopt;
  if (codings > 0 && (v10 || codings > 1 || !same(coding, "chunked") || length)) return std::nullopt;
  if (!absolute) r.host = host;
  r.chunked = codings > 0;
  r.length = length;
  return r;
}

// Body of a chunked message per RFC 9112 7.1: its length when whole, -1 while
// incomplete, -2 when invalid, -3 when either reading is sound.
int64_t chunkedLength(std::string_view s) {
  int64_t total = 0;
  for (;;) {
    size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return -1;
    std::string_view line = s.substr(0, eol);
    size_t n = 0;
    uint64_t size = 0;
    while (n < line.size() && in(line[n], kHex)) {
      if (size >> 60) return -2;
      size = size * 16 +
             static_cast<uint64_t>(std::string_view(kHex).find(line[n]) < 10 ? line[n] - '0' : low(line[n]) - 'a' + 10);
      ++n;
    }
    if (n == 0) return -2;
    // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
    std::string_view ext = line.substr(n);
    while (!ext.empty()) {
      ext = ext.substr(std::min(ext.size(), ext.find_first_not_of(" \t")));
      if (ext.empty() || ext[0] != ';') return -2;
      ext.remove_prefix(1);
      ext = ext.substr(std::min(ext.size(), ext.find_first_not_of(" \t")));
      size_t k = 0;
      while (k < ext.size() && tchar(ext[k])) ++k;
      if (k == 0) return -2;
      ext.remove_prefix(k);
      std::string_view t = ext.substr(std::min(ext.size(), ext.find_first_not_of(" \t")));
      if (!t.empty() && t[0] == '=') {
        t.remove_prefix(1);
        t = t.substr(std::min(t.size(), t.find_first_not_of(" \t")));
        if (!t.empty() && t[0] == '"') {
          size_t j = 1;
          for (; j < t.size() && t[j] != '"'; ++j)
            if (t[j] == '\\') ++j;
          if (j >= t.size()) return -2;
          t.remove_prefix(j + 1);
        } else {
          size_t j = 0;
          while (j < t.size() && tchar(t[j])) ++j;
          if (j == 0) return -2;
          t.remove_prefix(j);
        }
        ext = t;
      }
    }
    s.remove_prefix(eol + 2);
    if (size == 0) break;
    if (s.size() < size + 2) return s.size() >= size && s.substr(size, 1) != "\r" ? -2 : -1;
    if (s.substr(size, 2) != "\r\n") return -2;
    total += static_cast<int64_t>(size);
    s.remove_prefix(size + 2);
  }
  // trailer-section, then the final CRLF.
  for (;;) {
    size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return -1;
    if (eol == 0) return total;
    std::string_view l = s.substr(0, eol);
    // Trailers are dropped, never forwarded: a folded one (which kova's
    // parser joins) cannot change what the backend gets.
    if (l[0] == ' ' || l[0] == '\t') return -3;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || !token(l.substr(0, colon))) return -2;
    // Framing fields are not allowed in a trailer (RFC 9110 6.5.1); kova's
    // parser refuses them. Connection lists it validates and we do not, so
    // a trailer holding one is left out of the comparison.
    const std::string_view name = l.substr(0, colon);
    if (same(name, "transfer-encoding") || same(name, "content-length")) return -2;
    if (same(name, "connection") || same(name, "proxy-connection")) return -3;
    for (char c : l.substr(colon + 1)) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t') || u == 127) return -2;
    }
    s.remove_prefix(eol + 2);
  }
}

// What kova's body parser makes of the bytes after the head, fed the way the
// server feeds it: the framing head, then the bytes.
int64_t kovaBodyLength(const kova::RequestHead& h, std::string_view wire) {
  kova::RequestBodyParser p;
  std::string out(wire.size() + 1, '\0');
  p.SetOutput(out.data(), out.size());
  boost::beast::error_code ec;
  const std::string framing = kova::FramingHead(h);
  p.put(boost::asio::buffer(framing), ec);
  if (ec) std::abort();  // the framing head is ours and always valid
  p.eager(true);
  while (!p.is_done()) {
    // Out of bytes mid-body: the server would read more here.
    if (wire.empty()) return -1;
    size_t used = p.put(boost::asio::buffer(wire.data(), wire.size()), ec);
    if (ec == boost::beast::http::error::need_more) return -1;
    if (ec) return -2;
    if (used == 0) return -1;
    wire.remove_prefix(used);
  }
  return static_cast<int64_t>(p.Got());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const kova::HeadSpan span = kova::FindHeadEnd(in);
  if (span.end == std::string_view::npos) return 0;
  const std::string_view head = in.substr(span.skip, span.end);
  const std::string_view rest = in.substr(span.skip + span.end);

  auto got = kova::ParseRequestHead(head);
  auto want = reference(head);
  if (got.ok() != want.has_value()) std::abort();
  if (!got.ok()) return 0;
  if (got->method != want->method || got->target != want->target || got->host != want->host ||
      got->chunked != want->chunked || got->contentLength != want->length)
    std::abort();

  int64_t body = kovaBodyLength(*got, rest);
  int64_t expected;
  if (want->chunked) {
    expected = chunkedLength(rest);
  } else {
    const uint64_t n = want->length.value_or(0);
    expected = rest.size() >= n ? static_cast<int64_t>(n) : -1;
  }
  // Beast may see an error before the reference sees the end of the input
  // (and the reverse): only two complete readings must agree, and a body
  // one reader refuses must never be complete for the other.
  if (expected == -3) return 0;
  if (body >= 0 && expected >= 0 && body != expected) std::abort();
  if ((body == -2 && expected >= 0) || (expected == -2 && body >= 0)) std::abort();
  return 0;
}
