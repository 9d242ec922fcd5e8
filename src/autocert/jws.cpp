/*
 * Builds the signed JSON messages of the ACME exchange and the strings derived from the account
 * key. A message is made by encoding header and payload in base64url, joining them with a dot and
 * signing exactly that text, so the encoded strings that are signed must be the ones sent. JWK
 * gives the public key as JSON; it goes into the header of requests without a key id, into the
 * external account binding as payload, and through the thumbprint into key authorizations.
 */
#include "autocert/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "autocert/pem.h"

namespace kova::autocert {
namespace {

// Big-endian bytes of a BN parameter, left-padded to size (0: no padding).
Result<std::string> bnBytes(const SigningKey& key, const char* name, int size) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) return Error("acme: cannot read public key");
  int n = BN_num_bytes(bn);
  // Padding keeps leading zeros that a number does not have: a coordinate whose value fits in 31
  // bytes still comes out as 32. If the value needs more than size bytes, BN_bn2binpad returns -1
  // and the error below follows.
  int len = size > 0 ? size : n;
  std::string out(static_cast<size_t>(len), '\0');
  int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(bn);
  if (ok < 0) return Error("acme: cannot encode public key");
  return out;
}

// Accepts three names of the same curve. A key without a group name counts as not P-256.
bool isP256(const SigningKey& key) {
  char curve[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1) {
    return false;
  }
  std::string_view c(curve, len);
  return c == "prime256v1" || c == "P-256" || c == "secp256r1";
}

// Signs with SHA-256 in two passes: the first call, without a buffer, asks for the size, the
// second signs. An RSA signature is returned as it is, an ECDSA one is converted.
Result<std::string> sign(const SigningKey& key, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return Error("acme: cannot sign request");
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // The first size is an upper limit; a DER signature varies in length with r and s and is often
    // shorter, so the unused tail is cut off.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Error("acme: cannot sign request");
  if (KindOf(key) != KeyKind::ECDSA) return sig;
  // JWS wants r || s, each 32 bytes, instead of the DER sequence.
  auto p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (es == nullptr) return Error("acme: cannot sign request");
  std::string raw(64, '\0');
  // Small values are padded on the left, so s always starts at byte 32. A component too large for
  // 32 bytes fails here, which also stops keys on larger curves.
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
       BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
  ECDSA_SIG_free(es);
  if (!ok) return Error("acme: cannot sign request");
  return raw;
}

}  // namespace

std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The inner message that ties the new account key to an account known by keyID: the payload is the
// public key, and the signature is an HMAC under macKey, not a signature by the account key.
// macKey is used as raw bytes, so any text encoding must be undone before the call.
Result<json::Value> externalAccountBinding(const SigningKey& accountKey, const std::string& keyID,
                                           std::string_view macKey, const std::string& url) {
  if (keyID.empty() || macKey.empty()) return Error("acme: external account binding needs a key id and a MAC key");
  auto jwk = JWK(accountKey);
  if (!jwk) return jwk.error();
  json::Value protectedHeader;
  protectedHeader["alg"] = "HS256";
  protectedHeader["kid"] = keyID;
  protectedHeader["url"] = url;
  const std::string prot = Base64URLEncode(protectedHeader.Dump());
  const std::string pay = Base64URLEncode(jwk->Dump());
  json::Value jws;
  jws["protected"] = prot;
  jws["payload"] = pay;
  jws["signature"] = Base64URLEncode(HMACSHA256(macKey, prot + "." + pay));
  return jws;
}

Result<json::Value> JWK(const SigningKey& key) {
  json::Value jwk;
  switch (KindOf(key)) {
    case KeyKind::ECDSA: {
      // The fixed crv value and the 32-byte coordinates below hold for this curve only.
      if (!isP256(key)) return Error("acme: unsupported account key curve");
      auto x = bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
      auto y = bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
      if (!x) return x.error();
      if (!y) return y.error();
      jwk["crv"] = "P-256";
      jwk["kty"] = "EC";
      jwk["x"] = Base64URLEncode(*x);
      jwk["y"] = Base64URLEncode(*y);
      return jwk;
    }
    case KeyKind::RSA: {
      // Size 0 gives the shortest form, as RSA numbers are written without leading zero bytes.
      auto n = bnBytes(key, OSSL_PKEY_PARAM_RSA_N, 0);
      auto e = bnBytes(key, OSSL_PKEY_PARAM_RSA_E, 0);
      if (!n) return n.error();
      if (!e) return e.error();
      jwk["e"] = Base64URLEncode(*e);
      jwk["kty"] = "RSA";
      jwk["n"] = Base64URLEncode(*n);
      return jwk;
    }
    default:
      return Error("acme: unsupported account key type");
  }
}

Result<std::string> JWKThumbprint(const SigningKey& key) {
  auto jwk = JWK(key);
  if (!jwk) return jwk.error();
  // RFC 7638: the members in lexicographic order, no white space.
  return Base64URLEncode(SHA256(jwk->DumpSorted()));
}

// Joins token and thumbprint with a dot. The token goes in unchanged, so the result is bound to
// both the challenge and the account key.
Result<std::string> KeyAuthorization(const SigningKey& key, std::string_view token) {
  auto th = JWKThumbprint(key);
  if (!th) return th.error();
  return std::string(token) + "." + *th;
}

Result<std::string> jwsEncodeJSON(const SigningKey& key, const std::string& kid, const std::string& nonce,
                                  const std::string& url, const std::string& payload) {
  json::Value protectedHeader;
  protectedHeader["alg"] = KindOf(key) == KeyKind::RSA ? "RS256" : "ES256";
  // A request names its key in one of two ways, never both: the full public key while there is no
  // key id yet, the id afterwards.
  if (kid.empty()) {
    auto jwk = JWK(key);
    if (!jwk) return jwk.error();
    protectedHeader["jwk"] = std::move(*jwk);
  } else {
    protectedHeader["kid"] = kid;
  }
  protectedHeader["nonce"] = nonce;
  protectedHeader["url"] = url;
  std::string prot = Base64URLEncode(protectedHeader.Dump());
  // An empty payload encodes to an empty string and is still signed, as the text "header." with
  // nothing after the dot; ACME uses this form for authenticated reads.
  std::string pay = Base64URLEncode(payload);
  auto sig = sign(key, prot + "." + pay);
  if (!sig) return sig.error();
  json::Value jws;
  jws["protected"] = prot;
  jws["payload"] = pay;
  jws["signature"] = Base64URLEncode(*sig);
  return jws.Dump();
}

}  // namespace kova::autocert
