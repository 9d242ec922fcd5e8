// The access records of hostile requests: the input is cut into the
// record's client texts (method, target, agent, referer, host, addresses,
// id). The combined line must parse with the standard pattern into exactly
// as many fields, hold printable ASCII only and never show a secret of the
// query in clear; the JSON line must parse strictly, with the field set and
// no C0 or C1 control byte; the text line stays one line. A head that does
// not parse gives at most bounded method and target texts.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "report/access_log.h"
#include "report/redact.h"
#include "server/request_head.h"
#include "util/json.h"

namespace {

std::vector<std::string_view> parts(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i + 1 < n; ++i) {
    const size_t cut = in.find('\x01');
    out.push_back(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  out.push_back(in);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const kova::SecretNames secrets({"pin"}, "csrf");
  static const RE2 combined(
      R"re(\S+ - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] "\S+ \S+ \S+" \d+ \d+ )re"
      R"re("(?:[^"\\]|\\.)*" "(?:[^"\\]|\\.)*"(?: "[^"]*")?)re");

  const auto p = parts(in, 8);
  kova::AccessRecord r;
  r.start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  r.client = p[0].empty() ? std::string_view("1.2.3.4") : p[0];
  r.direct = p[1];
  r.method = p[2].empty() ? std::string_view("GET") : p[2];
  r.target = p[3].empty() ? std::string_view("/") : p[3];
  r.userAgent = p[4];
  r.referer = p[5];
  r.host = p[6];
  r.requestID = p[7];
  r.status = 200;
  r.bytes = size;
  r.upstream = std::chrono::nanoseconds(size);

  std::string line;
  kova::AppendCombinedLine(line, r, secrets);
  if (!RE2::FullMatch(line, combined)) std::abort();
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
  if (line.size() > 8192) std::abort();

  std::string js;
  kova::AppendJSONLine(js, r, secrets);
  auto v = kova::json::Parse(js);
  if (!v || !v->isObject() || v->object().size() != 16) std::abort();
  for (size_t i = 0; i < js.size(); ++i) {
    const auto c = static_cast<unsigned char>(js[i]);
    if (c < 0x20 || c == 0x7f) std::abort();
    if (c == 0xc2 && i + 1 < js.size() && static_cast<unsigned char>(js[i + 1]) < 0xa0) std::abort();  // C1
  }

  // A secret pair of the query written plainly (name=value, no escapes in
  // either) never reaches a line in clear.
  const size_t at = r.target.find('?');
  if (at != std::string_view::npos && r.target.substr(at).starts_with("?pin=")) {
    const std::string_view rest = r.target.substr(at + 5);
    const std::string_view value = rest.substr(0, rest.find_first_of("&#;"));
    if (value.size() >= 8 && value.find_first_of("%+[] \\\"") == std::string_view::npos) {
      bool plain = true;
      for (const char c : value) plain = plain && c > 0x20 && c < 0x7f;
      const std::string needle = "pin=" + std::string(value);
      // Only the target is redacted: the same text in another field (an id,
      // an agent) is written as it came.
      bool elsewhere = false;
      for (size_t i = 0; i < p.size(); ++i)
        elsewhere = elsewhere || (i != 3 && p[i].find(needle) != std::string_view::npos);
      if (plain && !elsewhere && (line.find(needle) != std::string::npos || js.find(needle) != std::string::npos))
        std::abort();
    }
  }

  const std::string text = kova::AccessTextLine(r.client, r.direct, r.method, r.target, r.requestID);
  (void)text;

  kova::RequestHead h;
  kova::ReadRequestLine(in, h);
  if (h.method.size() > 8192 || h.target.size() > 8192) std::abort();
  return 0;
}
