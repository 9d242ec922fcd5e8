/*
 * Generates private keys and converts them to and from DER through OpenSSL's provider-based
 * encoder and decoder. Each new or parsed EVP_PKEY is put into a shared SigningKey, which frees it
 * with the last copy. Parsing tries one structure after another with decodeKey, and KindOf decides
 * which key types get through. Encoding checks the kind first, then goes through
 * encodeTypeSpecific, whose output format follows from the key's own type.
 */
#include "autocert/key.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>

#include "autocert/pem.h"

namespace kova::autocert {
namespace {

SigningKey own(EVP_PKEY* k) { return SigningKey(k, EVP_PKEY_free); }

// Decodes der as exactly one key of the given structure; the whole input
// must be consumed.
SigningKey decodeKey(std::string_view der, const char* keytype, const char* structure) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // Advances data and lowers len by what was consumed, so len afterwards is the count of unread
  // bytes.
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || pkey == nullptr) {
    // A failed decode leaves pkey null or set; EVP_PKEY_free accepts both.
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  SigningKey key = own(pkey);
  // One stray byte after a valid key leaves len at 1 and rejects the input; key frees the decoded
  // object on return.
  if (len != 0) return nullptr;
  return key;
}

Result<std::string> encodeTypeSpecific(const SigningKey& key) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  // OpenSSL can return a context with no encoder in it for an unsupported key, so a non-null
  // pointer alone proves nothing.
  if (ectx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ectx) == 0) {
    OSSL_ENCODER_CTX_free(ectx);
    return Error("acme/autocert: cannot encode private key");
  }
  // A null buf makes OpenSSL allocate the output, which is why it is released with OPENSSL_free
  // after copying.
  unsigned char* buf = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &buf, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) return Error("acme/autocert: cannot encode private key");
  std::string out(reinterpret_cast<char*>(buf), len);
  OPENSSL_free(buf);
  return out;
}

}  // namespace

// Any EC curve counts as ECDSA, not just P-256; RSA-PSS keys are a separate OpenSSL type and give
// Other.
KeyKind KindOf(const EVP_PKEY* key) {
  if (key == nullptr) return KeyKind::None;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::RSA;
  if (EVP_PKEY_is_a(key, "EC")) return KeyKind::ECDSA;
  return KeyKind::Other;
}

KeyKind KindOf(const SigningKey& key) { return KindOf(key.get()); }

Result<SigningKey> GenerateECDSAKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Error("acme/autocert: ECDSA key generation failed");
  return own(k);
}

Result<SigningKey> GenerateRSAKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (k == nullptr) return Error("acme/autocert: RSA key generation failed");
  return own(k);
}

Result<std::string> encodeRSAKeyDER(const SigningKey& key) {
  if (KindOf(key) != KeyKind::RSA) return Error("acme/autocert: unknown private key type");
  return encodeTypeSpecific(key);
}

Result<std::string> encodeECDSAKeyDER(const SigningKey& key) {
  if (KindOf(key) != KeyKind::ECDSA) return Error("acme/autocert: unknown private key type");
  return encodeTypeSpecific(key);
}

MaybeError encodeECDSAKey(std::string& out, const SigningKey& key) {
  auto der = encodeECDSAKeyDER(key);
  // Returns before the append, so out is unchanged on failure.
  if (!der) return der.error();
  out += PEMEncode("EC PRIVATE KEY", *der);
  return std::nullopt;
}

Result<SigningKey> parsePrivateKey(std::string_view der) {
  if (auto k = decodeKey(der, "RSA", "type-specific")) return k;
  // With no key type given, any algorithm decodes here; an Ed25519 key, for instance, ends in the
  // specific error below instead of falling through to SEC 1.
  if (auto k = decodeKey(der, nullptr, "PrivateKeyInfo")) {
    KeyKind kind = KindOf(k);
    if (kind == KeyKind::RSA || kind == KeyKind::ECDSA) return k;
    return Error("acme/autocert: unknown private key type in PKCS#8 wrapping");
  }
  if (auto k = decodeKey(der, "EC", "type-specific")) return k;
  return Error("acme/autocert: failed to parse private key");
}

bool canSign(const SigningKey& key) {
  KeyKind kind = KindOf(key);
  if (kind != KeyKind::RSA && kind != KeyKind::ECDSA) return false;
  BIGNUM* priv = nullptr;
  const char* name = kind == KeyKind::RSA ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  // Fails for a key with only a public half. On success OpenSSL allocates priv, and the copy of
  // the secret is wiped as it is freed.
  if (EVP_PKEY_get_bn_param(key.get(), name, &priv) != 1) return false;
  BN_clear_free(priv);
  return true;
}

}  // namespace kova::autocert
