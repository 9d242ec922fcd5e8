#include "report/access_log.h"

#include <fmt/format.h>

#include <climits>
#include <ctime>

#include "report/log_escape.h"
#include "report/redact.h"
#include "util/json.h"

namespace kova {

namespace {

// What one field of a record may take in a line; a longer text is cut with
// its length noted, as in every other log line.
constexpr size_t kTargetBytes = kLoggedTextBytes;
constexpr size_t kHeaderBytes = 512;  // user agent, referer
constexpr size_t kShortBytes = 256;   // host, method, addresses, id

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Client text as combined-format parsers expect it: printable ASCII but the
// quote and the backslash as it is, every other byte \xHH. In an unquoted
// field the space is escaped too.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto plain = [quoted](unsigned char c) {
    return (c > 0x20 && c < 0x7f && c != '"' && c != '\\') || (quoted && c == ' ');
  };
  while (!text.empty()) {
    size_t run = 0;  // the plain bytes in one append
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data(), run);
    if (run == text.size()) return;
    const auto c = static_cast<unsigned char>(text[run]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
    text.remove_prefix(run + 1);
  }
}

void appendCut(std::string& out, std::string_view text, size_t budget, bool quoted) {
  if (text.size() <= budget) return appendEscaped(out, text, quoted);
  appendEscaped(out, CutLogText(text, budget), quoted);
}

void appendField(std::string& out, std::string_view text, size_t budget) {
  if (text.empty()) {
    out += '-';
  } else {
    appendCut(out, text, budget, false);
  }
}

void appendQuotedOrDash(std::string& out, std::string_view text, size_t budget) {
  out += '"';
  if (text.empty()) {
    out += '-';
  } else {
    appendCut(out, text, budget, true);
  }
  out += '"';
}

// "[04/Jan/2027:18:20:00 +0100]" for a second, in local time; made once a
// second per thread.
std::string_view combinedTime(std::chrono::system_clock::time_point t) {
  thread_local std::time_t last = -1;
  thread_local char text[40];
  thread_local size_t len = 0;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != last) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    len = std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
    last = secs;
  }
  return {text, len};
}

void appendUnsigned(std::string& out, uint64_t n) {
  const fmt::format_int text(n);
  out.append(text.data(), text.size());
}

// Six digits, zero-padded.
void appendMicros(std::string& out, int64_t micros) {
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.append(digits, sizeof digits);
}

// "2027-01-04T18:20:00.123456Z"; the part up to the seconds is made once a
// second per thread.
void appendRFC3339(std::string& out, std::chrono::system_clock::time_point t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = micros / 1000000, frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  thread_local int64_t last = INT64_MIN;
  thread_local char text[32];
  thread_local size_t len = 0;
  if (secs != last) {
    const auto s = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&s, &tm);
    len = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    last = secs;
  }
  out.append(text, len);
  out += '.';
  appendMicros(out, frac);
  out += 'Z';
}

// Seconds with microseconds, as a JSON number.
void appendSeconds(std::string& out, std::chrono::nanoseconds d) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (micros < 0) {
    out += "0.000000";
    return;
  }
  appendUnsigned(out, static_cast<uint64_t>(micros / 1000000));
  out += '.';
  appendMicros(out, micros % 1000000);
}

void appendString(std::string& out, std::string_view name, std::string_view value, size_t budget) {
  out += ",\"";
  out += name;
  out += "\":";
  if (value.size() <= budget) {
    json::AppendQuoted(out, value);
  } else {
    json::AppendQuoted(out, CutLogText(value, budget));
  }
}

// A target or a referer with the values of its query's secret pairs
// redacted; a text without a query comes back as it is.
std::string_view redacted(std::string_view target, const SecretNames& secrets, std::string& scratch) {
  if (target.find('?') == std::string_view::npos) return target;
  scratch = RedactTarget(target, secrets);
  return scratch;
}

}  // namespace

std::optional<AccessLogFormat> ParseAccessLogFormat(std::string_view word) {
  if (equalFold(word, "text")) return AccessLogFormat::Text;
  if (equalFold(word, "combined")) return AccessLogFormat::Combined;
  if (equalFold(word, "json")) return AccessLogFormat::JSON;
  return std::nullopt;
}

std::string_view AccessLogFormatName(AccessLogFormat f) {
  switch (f) {
    case AccessLogFormat::Text:
      return "text";
    case AccessLogFormat::Combined:
      return "combined";
    case AccessLogFormat::JSON:
      return "json";
  }
  return "text";
}

std::string_view AccessVerdictName(AccessVerdict v) {
  switch (v) {
    case AccessVerdict::Pass:
      return "pass";
    case AccessVerdict::Block:
      return "block";
    case AccessVerdict::Detect:
      return "detect";
    case AccessVerdict::Refuse:
      return "refuse";
    case AccessVerdict::Fail:
      return "fail";
    case AccessVerdict::Local:
      return "local";
  }
  return "pass";
}

std::string AccessTextLine(std::string_view ip, std::string_view direct, std::string_view method, std::string_view uri,
                           std::string_view requestID) {
  using namespace std::string_view_literals;
  std::string out;
  if (ip.size() + method.size() + uri.size() > kLoggedTextBytes) {
    // A forwarded-for address, a method or a URI of a megabyte makes a line
    // of a kilobyte or so.
    const std::string i = CutLogText(ip, kLoggedTextBytes / 4), m = CutLogText(method, kLoggedTextBytes / 4),
                      u = CutLogText(uri, kLoggedTextBytes);
    out = fmt::format("[{}; {}] {:<4} {}", i, direct, m, u);
  } else {
    const size_t pad = method.size() < 4 ? 4 - method.size() : 0;
    out.reserve(ip.size() + direct.size() + method.size() + pad + uri.size() + 6 +
                (requestID.empty() ? 0 : requestID.size() + 10));
    out += '[';
    out += ip;
    out += "; "sv;
    out += direct;
    out += "] "sv;
    out += method;
    out.append(pad, ' ');  // the method left-aligned in four columns
    out += ' ';
    out += uri;
  }
  if (!requestID.empty()) {
    out += " [X-ID: "sv;
    out += requestID;
    out += ']';
  }
  return out;
}

void AppendCombinedLine(std::string& out, const AccessRecord& r, const SecretNames& secrets) {
  std::string scratch;
  appendField(out, r.client, kShortBytes);
  out += " - - ";
  out += combinedTime(r.start);
  out += " \"";
  // The request line splits at its spaces: none within its three parts.
  appendCut(out, r.method, kShortBytes, false);
  out += ' ';
  appendCut(out, redacted(r.target, secrets, scratch), kTargetBytes, false);
  out += ' ';
  appendCut(out, r.protocol, kShortBytes, false);
  out += "\" ";
  appendUnsigned(out, static_cast<uint64_t>(r.status < 0 ? 0 : r.status));
  out += ' ';
  appendUnsigned(out, r.bytes);
  out += ' ';
  appendQuotedOrDash(out, redacted(r.referer, secrets, scratch), kHeaderBytes);
  out += ' ';
  appendQuotedOrDash(out, r.userAgent, kHeaderBytes);
  if (!r.requestID.empty()) {
    out += ' ';
    appendQuotedOrDash(out, r.requestID, kShortBytes);
  }
}

void AppendJSONLine(std::string& out, const AccessRecord& r, const SecretNames& secrets) {
  std::string scratch;
  out += "{\"time\":\"";
  appendRFC3339(out, r.start);
  out += '"';
  appendString(out, "client", r.client, kShortBytes);
  appendString(out, "direct", r.direct, kShortBytes);
  appendString(out, "method", r.method, kShortBytes);
  appendString(out, "host", r.host, kShortBytes);
  appendString(out, "target", redacted(r.target, secrets, scratch), kTargetBytes);
  appendString(out, "scheme", r.scheme, kShortBytes);
  appendString(out, "protocol", r.protocol, kShortBytes);
  out += ",\"status\":";
  appendUnsigned(out, static_cast<uint64_t>(r.status < 0 ? 0 : r.status));
  out += ",\"bytes\":";
  appendUnsigned(out, r.bytes);
  out += ",\"duration\":";
  appendSeconds(out, r.duration);
  out += ",\"upstream_time\":";
  if (r.upstream) {
    appendSeconds(out, *r.upstream);
  } else {
    out += "null";
  }
  appendString(out, "user_agent", r.userAgent, kHeaderBytes);
  appendString(out, "referer", redacted(r.referer, secrets, scratch), kHeaderBytes);
  if (r.requestID.empty()) {
    out += ",\"request_id\":null";
  } else {
    appendString(out, "request_id", r.requestID, kShortBytes);
  }
  appendString(out, "verdict", AccessVerdictName(r.verdict), kShortBytes);
  out += '}';
}

}  // namespace kova
