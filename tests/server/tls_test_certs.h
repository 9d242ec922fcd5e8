// Certificates made on the fly for TLS tests: self-signed leaves with the
// names a test needs, their keys in each PEM form we accept.
#pragma once

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace kova::testing {

enum class KeyForm { PKCS8, TypeSpecific };  // TypeSpecific: PKCS#1 for RSA, SEC 1 for EC

struct TestPair {
  std::string certPEM;
  std::string keyPEM;
};

// Takes ownership of bio and frees it. BIO_get_mem_data only lends a pointer into the BIO's own
// buffer, so the text has to be copied out before BIO_free. The length comes from n, not from a
// terminator.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

inline EVP_PKEY* makeKey(bool rsa) { return rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"); }

// Writes the key without a passphrase and leaves it owned by the caller. The form decides the PEM
// label: PKCS8 gives "PRIVATE KEY" for both key kinds, the other form gives "RSA PRIVATE KEY" or
// "EC PRIVATE KEY".
inline std::string keyPEM(EVP_PKEY* key, KeyForm form) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (form == KeyForm::PKCS8) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    OSSL_ENCODER_to_bio(ctx, bio);
    OSSL_ENCODER_CTX_free(ctx);
  }
  return bioText(bio);
}

// A self-signed certificate for cn with the given DNS names.
inline TestPair makePair(const std::string& cn, const std::vector<std::string>& dnsNames, bool rsa = false,
                         KeyForm form = KeyForm::PKCS8, long validSeconds = 3600L * 24 * 30) {
  EVP_PKEY* key = makeKey(rsa);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
  // such as the name list below.
  X509_set_version(x, 2);
  // The mask keeps the serial within 31 bits and not negative. It depends on cn and validSeconds
  // alone, so two pairs that agree in both share a serial even with different keys.
  ASN1_INTEGER_set(X509_get_serialNumber(x),
                   static_cast<long>(std::hash<std::string>{}(cn + std::to_string(validSeconds)) & 0x7fffffff));
  // Both times are offsets from now. Starting an hour back tolerates small clock differences, and
  // a negative validSeconds yields a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), validSeconds);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (!dnsNames.empty()) {
    std::string san;
    // Builds the list syntax the extension parser reads: {"a.com", "b.com"} becomes
    // "DNS:a.com,DNS:b.com".
    for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  TestPair pair{bioText(bio), keyPEM(key, form)};
  X509_free(x);
  EVP_PKEY_free(key);
  return pair;
}

// Connects client and server through a BIO pair and runs both handshakes to
// the end; true when both completed.
inline bool driveHandshake(SSL* client, SSL* server) {
  BIO *cbio = nullptr, *sbio = nullptr;
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  // One BIO serves for reading and writing. The SSL object takes it over, so SSL_free releases it
  // and nothing is freed here.
  SSL_set_bio(client, cbio, cbio);
  SSL_set_bio(server, sbio, sbio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool cdone = false, sdone = false;
  // Each round lets one side consume what the other has just written. The limit of 20 rounds keeps
  // a stalled handshake from looping forever.
  for (int i = 0; i < 20 && !(cdone && sdone); ++i) {
    if (!cdone) {
      const int r = SSL_do_handshake(client);
      cdone = r == 1;
      // WANT_READ only means that it is the peer's turn; other errors end the attempt, and the
      // function returns false.
      if (r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
    }
    if (!sdone) {
      const int r = SSL_do_handshake(server);
      sdone = r == 1;
      if (r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ) break;
    }
  }
  return cdone && sdone;
}

}  // namespace kova::testing
