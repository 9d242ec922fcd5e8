// CSRF protection, one unit with two halves: the request half (Check) reads
// the signed random token of the session cookie and the masked copy that a
// non-safe request presents in a header or form field; the response half
// (Answer) gives a fresh client its cookie and tells caches that the answer
// depends on it. The masked copy for the forms of the answer goes into them
// through the response filter.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/request.h"

namespace kova {

inline constexpr size_t kCsrfTokenLength = 32;

class CsrfProtector {
 public:
  // key: at least 32 bytes (only the first 32 are used).
  CsrfProtector(std::string key, std::string fieldName);

  struct Decision {
    bool passed = false;
    std::string setCookie;    // Set-Cookie value to send, empty when the cookie is valid
    std::string maskedToken;  // for the hidden form field; empty when refused
  };
  // Checks r; the body is consulted only when it has been read.
  Decision Check(const Request& r) const;

  // True when a form-field token may be needed, i.e. the body must be read.
  bool needsBody(const Request& r) const;

  // The response half for a request that Check passed: Set-Cookie when the
  // client needs a cookie, and "Vary: Cookie" in front of any Vary values.
  static void Answer(const Decision& d, boost::beast::http::fields& h);

  const std::string& fieldName() const { return field_; }
  std::string headerName() const { return "X-" + field_; }

  // Building blocks, exposed for tests.
  std::string signToken(std::string_view token) const;
  std::optional<std::string> verifyCookie(std::string_view cookieValue) const;

 private:
  std::string key_;
  std::string field_;
};

// The CSRF key from the configured secret: padded with random letters to 32 bytes.
std::string csrfKeyFromSecret(std::string_view secret);

// 32 fresh random bytes then the token XOR-ed with them, base64 with padding.
std::string maskToken(std::string_view token);
std::optional<std::string> unmaskToken(std::string_view masked);

// Method that never needs a token.
bool csrfSafeMethod(std::string_view method);

// The value of the named cookie in a Cookie header, if present.
std::optional<std::string> cookieValue(const Headers& h, std::string_view name);

// The first value of an url-encoded or multipart form field in the body.
std::optional<std::string> formFieldValue(const Request& r, std::string_view name);

std::string base64Encode(std::string_view in);
std::optional<std::string> base64Decode(std::string_view in);

}  // namespace kova
