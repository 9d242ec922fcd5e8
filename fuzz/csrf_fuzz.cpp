// The CSRF layer's readers on hostile requests. Lines: the Cookie header,
// the Content-Type, the X-kova-CSRF header, then the body. Besides running
// every reader on the raw text it checks round trips and the protector as a
// whole:
//  - base64 and the token mask read back what they wrote;
//  - a field written into an url-encoded body or a multipart part (by our
//    own writers, around the fuzzed text) is found again with its value;
//  - with a signed cookie, the masked token passes in the header, in an
//    url-encoded field and in a multipart field; a token that is not the
//    cookie's never passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/csrf.h"
#include "pipeline/csrf_fields.h"
#include "report/log_manager.h"
#include "screen/multipart.h"
#include "util/url.h"

namespace {

using namespace kova;

constexpr std::string_view kField = "kova-CSRF";

std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

const CsrfProtector& protector() {
  static const CsrfProtector p(std::string(32, 'k'), std::string(kField));
  return p;
}

// A 32-byte token taken from the input (zero-padded).
std::string tokenFrom(std::string_view in) {
  std::string t(in.substr(0, kCsrfTokenLength));
  t.resize(kCsrfTokenLength, '\0');
  return t;
}

void checkCodecs(std::string_view in) {
  auto b = base64Decode(base64Encode(in));
  if (!b || *b != in) std::abort();
  if (auto raw = base64Decode(in); raw && raw->size() > in.size()) std::abort();
  if (auto t = unmaskToken(in)) {
    if (t->size() != kCsrfTokenLength) std::abort();
    auto again = unmaskToken(maskToken(*t));
    if (!again || *again != *t) std::abort();
  }
}

void checkFieldRoundTrip(std::string_view prefix, std::string_view value) {
  // url-encoded: whatever stands before, our pair is found unless an earlier
  // pair of the same name is readable.
  const std::string body = std::string(prefix) + "&" + QueryEscape(kField) + "=" + QueryEscape(value);
  auto got = urlencodedField(body, kField);
  if (!got) std::abort();
  if (!urlencodedField(prefix, kField) && *got != value) std::abort();

  MultipartWriter w;
  Headers h;
  h.Set("Content-Disposition", "form-data; name=\"" + std::string(kField) + "\"");
  if (w.CreatePart(h)) std::abort();
  w.Write(value);
  const std::string mp = w.Close();
  if (value.find("\r\n--" + w.Boundary()) == std::string_view::npos) {
    auto field = multipartField(mp, w.Boundary(), kField);
    if (!field || *field != value) std::abort();
    if (paramValue(w.FormDataContentType(), "boundary") != w.Boundary()) std::abort();
  }
}

void checkProtector(std::string_view in) {
  const std::string token = tokenFrom(in);
  const std::string cookie = std::string(kField) + "=" + protector().signToken(token);
  const std::string masked = maskToken(token);

  auto decide = [&](std::string_view header, std::string_view ct, std::string body) {
    Request r;
    r.Method = "POST";
    r.Header.Add("Cookie", "a=1; " + cookie);
    if (!header.empty()) r.Header.Add("X-kova-CSRF", header);
    r.Header.Add("Content-Type", ct);
    r.Body = std::move(body);
    r.BodyRead = true;
    return protector().Check(r);
  };
  if (!decide(masked, "text/plain", "").passed) std::abort();
  if (!decide("", "application/x-www-form-urlencoded", "a=b&" + std::string(kField) + "=" + QueryEscape(masked)).passed)
    std::abort();
  MultipartWriter w;
  Headers h;
  h.Set("Content-Disposition", "form-data; name=\"" + std::string(kField) + "\"");
  if (w.CreatePart(h)) std::abort();
  w.Write(masked);
  if (!decide("", w.FormDataContentType(), w.Close()).passed) std::abort();

  std::string other = token;
  other[0] = static_cast<char>(other[0] ^ 1);
  if (decide(maskToken(other), "text/plain", "").passed) std::abort();
  const std::string raw(in.substr(0, 200));
  if (unmaskToken(raw) != token && decide(raw, "text/plain", "").passed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 16 * 1024) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view in = all;
  const std::string_view cookieLine = nextLine(in);
  const std::string_view contentType = nextLine(in);
  const std::string_view header = nextLine(in);
  const std::string_view body = in;

  // The readers on the raw request, then the protector deciding on it.
  Request r;
  r.Method = "POST";
  r.Header.Add("Cookie", cookieLine);
  r.Header.Add("Content-Type", contentType);
  if (!header.empty()) r.Header.Add("X-kova-CSRF", header);
  r.Body = std::string(body);
  r.BodyRead = true;
  if (auto v = cookieValue(r.Header, kField); v && cookieLine.find(*v) == std::string_view::npos) std::abort();
  (void)protector().verifyCookie(cookieLine);
  (void)protector().needsBody(r);
  (void)formFieldValue(r, kField);
  (void)multipartField(body, paramValue(contentType, "boundary"), kField);
  (void)urlencodedField(body, kField);
  if (protector().Check(r).passed) std::abort();  // no valid cookie can come from the input: the key is secret

  checkCodecs(header);
  checkCodecs(body);
  checkFieldRoundTrip(body, header);
  checkProtector(all);
  return 0;
}
