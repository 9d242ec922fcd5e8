/*
 * Locates a request head in a byte buffer and turns it into a RequestHead, or into an error at the
 * first rule it breaks. FindHeadEnd gives the span that ParseRequestHead expects; the request line
 * is parsed first, then the fields are stored, and only then are host, framing and persistence
 * decided, because those depend on the version and target form. ReadRequestLine is the lenient
 * reader for heads that were refused. For the body, FramingHead reduces the parsed head to what a
 * Beast parser needs, and RequestBodyParser copies the body into the caller's memory.
 */
#include "server/request_head.h"

#include <arpa/inet.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "util/ascii.h"

namespace kova {

namespace {

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isToken(std::string_view s) {
  // Without this test an empty string would pass, as the loop finds nothing to object to.
  if (s.empty()) return false;
  bool ok = true;
  for (const char c : s) ok &= ascii::IsTokenChar(c);
  return ok;
}

bool isUnreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isOWS(unsigned char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isOWS(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// reg-name: unreserved, sub-delims and well-formed percent escapes.
bool isRegName(std::string_view s) {
  // An empty name passes, so ValidAuthority accepts an empty Host value; parseTarget tests for an
  // empty host itself.
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "%2F" passes, while "%2" fails because i + 2 reaches
      // the size.
      if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
          !isHex(static_cast<unsigned char>(s[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c)) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address or IPvFuture (RFC 3986 3.2.2).
bool isIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    // At least one hex digit must stand between the "v" and the dot, and something must follow it:
    // "v1.a" passes, "v.a" and "v1." do not.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!isHex(static_cast<unsigned char>(s[i]))) return false;
    for (size_t i = dot + 1; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  // INET6_ADDRSTRLEN counts the terminating zero, so text of that length or more cannot be an
  // address.
  if (s.size() >= INET6_ADDRSTRLEN) return false;
  // Refuses a zone such as "%eth0", and also a zero byte, at which inet_pton would stop reading
  // and leave the rest unchecked.
  for (unsigned char c : s)
    if (!isHex(c) && c != ':' && c != '.') return false;
  std::string text(s);
  unsigned char addr[16];
  return inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

// An empty port passes, as RFC 3986 allows "host:", and so do leading zeros. Testing the limit
// after every digit keeps value small enough that the next multiplication cannot overflow.
bool isPort(std::string_view s) {
  uint32_t value = 0;
  for (unsigned char c : s) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// 1*DIGIT as a count that fits a signed 64-bit length.
std::optional<uint64_t> parseLength(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (unsigned char c : s) {
    if (!isDigit(c)) return std::nullopt;
    const uint64_t d = c - '0';
    // Tests v * 10 + d against kMax without computing it, so nothing overflows. With v at
    // 922337203685477580, a next digit of 7 gives exactly kMax and passes, while 8 is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Calls f on every element of a comma-separated list, trimmed; empty
// elements are passed too, so the caller decides whether they are allowed.
template <class F>
void forEachListItem(std::string_view list, F f) {
  // "a,,b" makes three calls, the second with an empty item, and an empty list makes one call with
  // an empty item.
  for (;;) {
    const size_t comma = list.find(',');
    f(trimOWS(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

#ifdef __SSE2__
// The bytes of v at or below max (unsigned), as a movemask.
inline unsigned bytesAtMost(__m128i v, unsigned char max) {
  // The minimum of a byte and max equals the byte exactly when it is at most max. SSE2 compares
  // bytes for order only as signed, which would place 0x80 and above below zero.
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(max))), v)));
}
inline unsigned bytesEqual(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#endif

// Field values: visible ASCII, space, tab and bytes above 0x7f (obs-text).
bool fieldValueOK(std::string_view v) {
  size_t i = 0;
#ifdef __SSE2__
  // Cookies and user agents run to hundreds of bytes: sixteen a step.
  for (; i + 16 <= v.size(); i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i));
    // Refuses controls up to 0x1f except tab, and DEL. This must accept the same bytes as the loop
    // below, or the verdict would depend on a byte's position.
    if ((bytesAtMost(b, 0x1f) & ~bytesEqual(b, '\t')) | bytesEqual(b, 0x7f)) return false;
  }
#endif
  // Takes the up to 15 bytes left over, or the whole value when built without SSE2.
  for (; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c == '\t' || c == ' ' || c >= 0x80) continue;
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

// Target bytes: visible ASCII and bytes above 0x7f, never a fragment.
bool targetOK(std::string_view t) {
  if (t.empty()) return false;
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= t.size(); i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    // The limit is 0x20 here, not 0x1f as for field values, because a target may not contain a
    // space.
    if (bytesAtMost(b, 0x20) | bytesEqual(b, 0x7f) | bytesEqual(b, '#')) return false;
  }
#endif
  for (; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

MaybeError parseTarget(RequestHead& h) {
  std::string_view t = h.target;
  if (!targetOK(t)) return Error("invalid request target");
  if (t == "*") {
    if (h.method != "OPTIONS") return Error("asterisk target without OPTIONS");
    h.rawPath = "*";
    return std::nullopt;
  }
  if (t[0] != '/') {
    const size_t sep = t.find("://");
    // Refuses the authority form of CONNECT, such as "example.com:443", along with relative paths.
    if (sep == std::string_view::npos) return Error("unsupported request target form");
    const std::string_view scheme = t.substr(0, sep);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return Error("unsupported target scheme");
    t.remove_prefix(sep + 3);
    const size_t end = ascii::FindAnyOfBytes<'/', '?'>(t);
    const std::string_view authority = t.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return Error("userinfo in request target");
    if (!ValidAuthority(authority)) return Error("invalid authority in request target");
    // ValidAuthority lets ":80" through with an empty name, so the host is cut out and tested
    // separately.
    std::string_view hostPart = authority;
    if (hostPart.starts_with('[')) {
      hostPart = hostPart.substr(0, hostPart.find(']') + 1);
    } else {
      hostPart = hostPart.substr(0, hostPart.find(':'));
    }
    if (hostPart.empty()) return Error("empty host in request target");
    // Tells checkFields to leave h.host alone, so the target's authority wins over the Host field.
    h.absoluteForm = true;
    h.host = std::string(authority);
    t = end == std::string_view::npos ? std::string_view() : t.substr(end);
  }
  // Only the first '?' separates: "/a?b?c" has path "/a" and query "b?c".
  const size_t q = t.find('?');
  h.rawPath = std::string(t.substr(0, q));
  if (h.rawPath.empty()) h.rawPath = "/";
  if (q != std::string_view::npos) h.rawQuery = std::string(t.substr(q + 1));
  return std::nullopt;
}

MaybeError parseRequestLine(std::string_view line, RequestHead& h) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Error("request line without target");
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Error("request line without version");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space counts as the version, so a target containing a space, as in
  // "GET /a b HTTP/1.1", fails the length check below.
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return Error("invalid method");
  // The length is tested first, which keeps the indexes up to 7 within range.
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !isDigit(static_cast<unsigned char>(version[7])))
    return Error("invalid HTTP version");
  if (version[5] != '1') return Error("unsupported HTTP version");
  // Method and target must be stored before parseTarget runs, since it reads both from h.
  h.method = std::string(method);
  h.target = std::string(target);
  h.version = version[7] == '0' ? 10 : 11;
  return parseTarget(h);
}

// Framing and routing fields, whose repetition or bad form would let two
// readers of this head disagree on where the request ends or where it goes.
MaybeError checkFields(RequestHead& h) {
  // The loop only gathers; the verdicts come after it, because they depend on combinations of
  // fields that may arrive in any order.
  size_t hosts = 0, codings = 0, types = 0;
  std::string_view host, coding;
  std::optional<uint64_t> length;
  bool lengthBad = false;
  bool close = false, keepAlive = false;
  for (const auto& f : h.fields.fields()) {
    if (EqualFold(f.name, "Host")) {
      ++hosts;
      host = f.value;
    } else if (EqualFold(f.name, "Transfer-Encoding")) {
      ++codings;
      coding = f.value;
    } else if (EqualFold(f.name, "Content-Type")) {
      ++types;
    } else if (EqualFold(f.name, "Content-Length")) {
      // A list or repetition of one value is that value (RFC 9110 8.6).
      forEachListItem(f.value, [&](std::string_view item) {
        auto v = parseLength(item);
        // "5, 5" gives 5, while "5, 6" and "5," set lengthBad, the latter through its empty last
        // item. The flag is never cleared, so a later good value cannot hide a bad one.
        if (!v || (length && *length != *v)) lengthBad = true;
        if (v) length = v;
      });
    } else if (EqualFold(f.name, "Connection")) {
      forEachListItem(f.value, [&](std::string_view item) {
        if (EqualFold(item, "close")) close = true;
        if (EqualFold(item, "keep-alive")) keepAlive = true;
      });
    }
  }
  if (hosts > 1) return Error("more than one Host");
  if (hosts == 0 && h.version == 11) return Error("missing Host");
  // Checked in absolute form too, although the value is then not used for h.host.
  if (hosts == 1 && !ValidAuthority(host)) return Error("invalid Host");
  if (!h.absoluteForm) h.host = std::string(host);
  if (types > 1) return Error("more than one Content-Type");
  if (lengthBad) return Error("invalid Content-Length");
  if (codings > 0) {
    if (h.version == 10) return Error("Transfer-Encoding in HTTP/1.0");
    // Only a lone "chunked" is accepted, so "gzip, chunked" is refused, as are two separate
    // fields.
    if (codings > 1 || !EqualFold(trimOWS(coding), "chunked")) return Error("unsupported Transfer-Encoding");
    // With both present, one reader could end the body by the length and another by the chunks.
    if (length) return Error("Content-Length with Transfer-Encoding");
    h.chunked = true;
  }
  h.contentLength = length;
  // "close" wins over "keep-alive" when both appear. HTTP/1.1 persists by default; HTTP/1.0 only
  // when asked to.
  h.keepAlive = !close && (h.version == 11 || keepAlive);
  return std::nullopt;
}

}  // namespace

bool ValidAuthority(std::string_view text) {
  std::string_view hostPart = text;
  std::string_view port;
  bool hasPort = false;
  // Brackets are handled first because the colons inside them do not start a port: "[::1]:80" has
  // port "80". A bare "::1" fails, as its first colon leaves ":1" for the port.
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (!isIPLiteral(text.substr(1, close - 1))) return false;
    hostPart = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      hostPart = text.substr(0, colon);
      hasPort = true;
      port = text.substr(colon + 1);
    }
    if (!isRegName(hostPart)) return false;
  }
  if (hostPart.size() > 255) return false;
  return !hasPort || isPort(port);
}

HeadSpan FindHeadEnd(std::string_view buf) {
  // Keeps no state between calls, so each scan starts at the front of buf. For CRLF, "GET /
  // HTTP/1.1", CRLF, CRLF, skip is 2 and end is 18: 16 bytes of request line and 2 of empty line.
  HeadSpan span;
  while (buf.substr(span.skip, 2) == "\r\n") span.skip += 2;
  size_t start = span.skip;
  for (;;) {
    const size_t nl = buf.find('\n', start);
    if (nl == std::string_view::npos) return span;
    const size_t len = nl - start;
    if (len == 0 || (len == 1 && buf[start] == '\r')) {
      span.end = nl + 1 - span.skip;
      return span;
    }
    start = nl + 1;
  }
}

size_t FieldLineCount(std::string_view head) {
  const auto lines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  // A head with one field has three line feeds and gives 1. Below two, the subtraction would wrap
  // around to a huge count.
  return lines >= 2 ? lines - 2 : 0;
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  RequestHead h;
  // One field per line, and room for the ones the proxy adds before
  // forwarding (X-Forwarded-For, X-Real-Ip twice, X-Client-Ip,
  // X-Proxy-Active), so that the list is not moved to grow on the way.
  size_t lines = 0;
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) ++lines;
  h.fields.Reserve(lines + 5);
  bool first = true;
  for (;;) {
    // Lines end at their first LF, which must follow a CR; any other CR or
    // LF would be a bare line end that another reader may honour.
    const size_t lf = head.find('\n');
    if (lf == std::string_view::npos || lf == 0 || head[lf - 1] != '\r') {
      // Both cases are refused; this only picks the error text.
      if (head.find("\r\n") == std::string_view::npos) return Error("line not ended by CRLF");
      return Error("bare CR or LF");
    }
    const std::string_view line = head.substr(0, lf - 1);
    head.remove_prefix(lf + 1);
    if (line.find('\r') != std::string_view::npos) return Error("bare CR or LF");
    // Runs before the test for an empty line, so a head that opens with one fails here. The bytes
    // counted in HeadSpan::skip must be removed by the caller.
    if (first) {
      if (MaybeError err = parseRequestLine(line, h)) return *err;
      first = false;
      continue;
    }
    if (line.empty()) break;
    // A line opening with white space continues the previous field (obs-fold)
    // or hides a field behind the request line: both are refused.
    if (isOWS(static_cast<unsigned char>(line[0]))) return Error("obsolete line folding");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("field line without colon");
    const std::string_view name = line.substr(0, colon);
    // Also refuses a line that starts with the colon, since an empty name is no token.
    if (!isToken(name)) return Error("invalid field name");
    const std::string_view value = trimOWS(line.substr(colon + 1));
    if (!fieldValueOK(value)) return Error("invalid field value");
    h.fields.Add(name, value);
  }
  // The caller must pass exactly one head, so body bytes or a following request after the empty
  // line are an error.
  if (!head.empty()) return Error("bytes after the head");
  if (MaybeError err = checkFields(h)) return *err;
  return h;
}

std::string FramingHead(const RequestHead& h) {
  std::string out;
  out.reserve(64);  // the longest head below, with a 20-digit length
  // Method and path are fixed because a request's body length does not depend on them. With
  // neither framing field, the parser takes the body as empty, which matches h.
  out += "PUT / HTTP/1.1\r\n";
  if (h.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (h.contentLength) {
    out += "Content-Length: ";
    out += std::to_string(*h.contentLength);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// May take less than it is offered: with 60 bytes of room and 100 offered it copies and reports
// 60. A call with no room consumes nothing and stops the parser with need_buffer, after which
// SetOutput must supply room before parsing goes on.
size_t RequestBodyParser::take(string_view body, error_code& ec) {
  if (room_ == 0) {
    ec = boost::beast::http::error::need_buffer;
    return 0;
  }
  const size_t n = std::min(room_, body.size());
  std::memcpy(out_, body.data(), n);
  out_ += n;
  room_ -= n;
  got_ += n;
  return n;
}

void ReadRequestLine(std::string_view head, RequestHead& h) {
  constexpr size_t kPart = 8192;
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const size_t sp1 = line.find(' ');
  // Without a space sp1 is npos, so the minimum caps the copy at 8192 bytes and the start of the
  // whole line lands in the method.
  h.method = std::string(line.substr(0, std::min(sp1, kPart)));
  if (sp1 == std::string_view::npos) return;
  line.remove_prefix(sp1 + 1);
  const size_t sp2 = line.find(' ');
  h.target = std::string(line.substr(0, std::min(sp2, kPart)));
  // Only an exact "HTTP/1.0" changes the version; anything else leaves the value h came with.
  if (sp2 != std::string_view::npos && line.substr(sp2 + 1) == "HTTP/1.0") h.version = 10;
}

}  // namespace kova
