/*
 * Signs and checks random tokens that tie a form submission to a cookie, and reads cookies, forms
 * and base64 for that. Check takes the token out of the signed cookie, or draws a new one, then
 * for an unsafe method compares it with the unmasked copy from the header or, failing that, the
 * form field. Its Decision carries the outcome to Answer, which writes the response headers.
 * needsBody has to be asked before the body is read, because the form readers work only on a body
 * held whole. The protector keeps just its key and field name, so no token is stored on the
 * server.
 */
#include "pipeline/csrf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "pipeline/csrf_fields.h"
#include "util/helpers.h"

namespace kova {

namespace {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // A failed generator throws, since the zero-filled buffer would otherwise go out as a token or
  // mask.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. The sizes are compared first because it reads a.size() bytes from both sides.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "%2B" gives 2 * 16 + 11 = 43, a plus sign, while a bare plus becomes a
// space. This matters for tokens, as base64 uses the plus sign and base64Decode refuses spaces.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside s: "%4" at the end fails the whole value.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a Content-Type value, lower case, and its boundary.
std::string mediaType(std::string_view ct) { return lower(trim(ct.substr(0, ct.find(';')))); }

}  // namespace

// Text before the first semicolon is skipped, so param is found only after it. The caller passes
// param in lower case; the value keeps its case, which a multipart boundary depends on.
std::string paramValue(std::string_view ct, std::string_view param) {
  size_t pos = ct.find(';');
  while (pos != std::string_view::npos) {
    size_t next = ct.find(';', pos + 1);
    std::string_view kv =
        trim(ct.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    auto eq = kv.find('=');
    if (eq != std::string_view::npos && lower(trim(kv.substr(0, eq))) == param) {
      std::string_view v = trim(kv.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = next;
  }
  return {};
}

std::optional<std::string> urlencodedField(std::string_view body, std::string_view name) {
  size_t pos = 0;
  // Using <= lets an empty body or a trailing ampersand yield one last empty pair; the break below
  // ends the loop.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string_view pair = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (key && *key == name) {
      auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // A value with a broken escape is passed over, and a later pair of the same name may still
      // supply one.
      if (value) return value;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

std::optional<std::string> multipartField(std::string_view body, std::string_view boundary, std::string_view name) {
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    size_t headStart = body.find("\r\n", pos);
    if (headStart == std::string_view::npos) return std::nullopt;
    headStart += 2;
    size_t headEnd = body.find("\r\n\r\n", headStart);
    if (headEnd == std::string_view::npos) return std::nullopt;
    // The line break before the next delimiter belongs to the delimiter, so the search includes it
    // and the returned value ends before it. A part with no delimiter after it is cut short and
    // gives nothing.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view head = body.substr(headStart, headEnd - headStart);
    bool match = false;
    size_t line = 0;
    while (line < head.size()) {
      size_t eol = head.find("\r\n", line);
      std::string_view h = head.substr(line, eol == std::string_view::npos ? std::string_view::npos : eol - line);
      auto colon = h.find(':');
      if (colon != std::string_view::npos && lower(trim(h.substr(0, colon))) == "content-disposition") {
        std::string_view v = h.substr(colon + 1);
        // "form-data; name=..." (no file name: a file part is not a field)
        if (paramValue(v, "name") == name && paramValue(v, "filename").empty()) match = true;
      }
      if (eol == std::string_view::npos) break;
      line = eol + 2;
    }
    if (match) return std::string(body.substr(headEnd + 4, next - headEnd - 4));
    // Skips only the line break, so that pos is again at the dashes of a delimiter, as on the
    // first round.
    pos = next + 2;
  }
  return std::nullopt;
}

std::string base64Encode(std::string_view in) {
  // Four characters for each started group of three bytes: 64 bytes give 4 * (66 / 3) = 88.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims white space at the ends by itself; this check refuses it beforehand.
  for (char c : in)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  // With two padding characters a second byte goes: 88 characters decode to 66 bytes, less 2
  // leaves 64.
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string csrfKeyFromSecret(std::string_view secret) {
  std::string key(secret);
  // A 10-byte secret is followed by 22 characters of the padding. The padding is random, so a
  // short secret gives a different key on each call, and cookies signed under one key fail under
  // another.
  if (key.size() < 32) key += RandStringBytesMaskImprSrc(32);
  return key.substr(0, 32);
}

// A fresh mask makes the same token look different in each answer. The mask travels in front, so
// unmaskToken needs no state to undo it.
std::string maskToken(std::string_view token) {
  std::string otp = randomBytes(token.size());
  std::string masked = otp;
  for (size_t i = 0; i < token.size(); ++i) masked.push_back(static_cast<char>(token[i] ^ otp[i]));
  return base64Encode(masked);
}

std::optional<std::string> unmaskToken(std::string_view masked) {
  auto raw = base64Decode(masked);
  if (!raw || raw->size() != 2 * kCsrfTokenLength) return std::nullopt;
  std::string token(kCsrfTokenLength, '\0');
  for (size_t i = 0; i < kCsrfTokenLength; ++i) token[i] = static_cast<char>((*raw)[i] ^ (*raw)[i + kCsrfTokenLength]);
  return token;
}

// The comparison is exact, so "get" counts as unsafe and needs a token.
bool csrfSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::optional<std::string> cookieValue(const Headers& h, std::string_view name) {
  for (std::string_view line : h.Values("Cookie")) {
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t semi = line.find(';', pos);
      std::string_view part =
          trim(line.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      auto eq = part.find('=');
      if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) {
        // The split is at the first equals sign, so base64 padding at the end of a signed token
        // stays in the value.
        std::string_view v = trim(part.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
      if (semi == std::string_view::npos) break;
      pos = semi + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> formFieldValue(const Request& r, std::string_view name) {
  // A body that was streamed or cut gives no field, so Check refuses the request unless a header
  // carries the token.
  if (!r.BodyRead) return std::nullopt;
  std::string_view ct = r.Header.Get("Content-Type");
  std::string type = mediaType(ct);
  if (type == "application/x-www-form-urlencoded") return urlencodedField(r.Body, name);
  if (type == "multipart/form-data") return multipartField(r.Body, paramValue(ct, "boundary"), name);
  return std::nullopt;
}

CsrfProtector::CsrfProtector(std::string key, std::string fieldName)
    : key_(std::move(key)), field_(std::move(fieldName)) {
  if (key_.size() > 32) key_.resize(32);
}

std::string CsrfProtector::signToken(std::string_view token) const {
  std::string raw(token);
  raw += hmacSha256(key_, token);
  return base64Encode(raw);
}

std::optional<std::string> CsrfProtector::verifyCookie(std::string_view value) const {
  auto raw = base64Decode(value);
  // 32 token bytes and the 32 bytes of a SHA-256 MAC; the exact size keeps both views below inside
  // raw.
  if (!raw || raw->size() != kCsrfTokenLength + 32) return std::nullopt;
  std::string_view token(raw->data(), kCsrfTokenLength);
  std::string_view mac(raw->data() + kCsrfTokenLength, 32);
  if (!constantTimeEqual(mac, hmacSha256(key_, token))) return std::nullopt;
  return std::string(token);
}

// Must stay in step with formFieldValue: these two media types are the ones it can read a field
// from. True makes readBody hold the body instead of streaming it.
bool CsrfProtector::needsBody(const Request& r) const {
  if (csrfSafeMethod(r.Method) || r.Header.Has(headerName())) return false;
  std::string type = mediaType(r.Header.Get("Content-Type"));
  return type == "application/x-www-form-urlencoded" || type == "multipart/form-data";
}

CsrfProtector::Decision CsrfProtector::Check(const Request& r) const {
  Decision d;
  std::optional<std::string> token;
  if (auto c = cookieValue(r.Header, field_)) token = verifyCookie(*c);
  const bool hadCookie = token.has_value();
  // A missing cookie and one with a bad signature are treated alike: both get a new token.
  if (!hadCookie) {
    token = randomBytes(kCsrfTokenLength);
    d.setCookie = field_ + "=" + signToken(*token) + "; HttpOnly; Secure";
  }

  if (!csrfSafeMethod(r.Method)) {
    // A token drawn just now cannot match anything the client sent. The decision is still returned
    // with setCookie filled and passed false.
    if (!hadCookie) return d;
    std::optional<std::string> presented;
    std::string_view header = r.Header.Get(headerName());
    if (!header.empty()) {
      presented = std::string(header);
    } else {
      presented = formFieldValue(r, field_);
    }
    if (!presented) return d;
    auto unmasked = unmaskToken(*presented);
    if (!unmasked || !constantTimeEqual(*unmasked, *token)) return d;
  }
  d.passed = true;
  d.maskedToken = maskToken(*token);
  return d;
}

void CsrfProtector::Answer(const Decision& d, boost::beast::http::fields& h) {
  namespace http = boost::beast::http;
  if (!d.setCookie.empty()) h.insert(http::field::set_cookie, d.setCookie);
  // The values are copied because erase destroys the fields they point into. They are put back
  // after "Cookie", each as its own field.
  std::vector<std::string> prior;
  for (auto it = h.find(http::field::vary); it != h.end() && it->name() == http::field::vary; ++it)
    prior.emplace_back(it->value());
  h.erase(http::field::vary);
  h.insert(http::field::vary, "Cookie");
  for (const auto& v : prior) h.insert(http::field::vary, v);
}

}  // namespace kova
