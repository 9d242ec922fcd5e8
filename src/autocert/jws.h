// JSON Web Signatures for ACME requests (RFC 7515, RFC 8555 section 6.2):
// ES256 for P-256 account keys, RS256 for RSA ones.
#pragma once

#include <string>
#include <string_view>

#include "autocert/key.h"
#include "util/json.h"
#include "util/result.h"

namespace kova::autocert {

// The public JWK of key (RFC 7517).
Result<json::Value> JWK(const SigningKey& key);
// base64url(SHA-256(canonical JWK)) (RFC 7638).
Result<std::string> JWKThumbprint(const SigningKey& key);
// token "." thumbprint: the http-01 answer and the tls-alpn-01 input (RFC 8555 section 8.1).
Result<std::string> KeyAuthorization(const SigningKey& key, std::string_view token);

// The flattened JSON serialization of a signed request. An empty kid puts the
// JWK into the protected header; an empty payload is POST-as-GET.
Result<std::string> jwsEncodeJSON(const SigningKey& key, const std::string& kid, const std::string& nonce,
                                  const std::string& url, const std::string& payload);

// The externalAccountBinding member of a newAccount request (RFC 8555
// section 7.3.4): a JWS over the account's public JWK, signed HS256 with
// the MAC key the CA handed out (raw bytes), whose protected header names
// the key id and the newAccount URL and carries no nonce.
Result<json::Value> externalAccountBinding(const SigningKey& accountKey, const std::string& keyID,
                                           std::string_view macKey, const std::string& url);

// HMAC-SHA-256 of data under key (raw bytes).
std::string HMACSHA256(std::string_view key, std::string_view data);

// SHA-256 of data (raw bytes).
std::string SHA256(std::string_view data);

}  // namespace kova::autocert
