/*
 * Turns certificates and private keys between stored bytes and OpenSSL objects, and decides
 * whether a chain and key can serve a domain. parseCacheEntry splits PEM text into a key and a DER
 * chain, validCert checks a chain and key against a name, and newTLSCertificate parses a chain
 * into the object whose Use installs it in OpenSSL. certRequest and makeCertificate go the other
 * way, building and signing new DER. Certificates are read through parseDER, which takes only
 * bytes that encode back to themselves. The functions share no state, and report failure through
 * their results.
 */
#include "autocert/certificate.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "autocert/pem.h"

namespace kova::autocert {
namespace {

X509Ptr own(X509* x) { return X509Ptr(x, X509_free); }

// Certificates may name any year up to 9999 (RFC 5280 even asks for
// 99991231235959Z when there is no expiry), far past what the clock's
// nanoseconds hold (year 2262). Times are kept within half the clock's
// range either side of 1970, so that the difference of two never
// overflows either.
Clock::time_point asnTime(const ASN1_TIME* t) {
  // The null test matters because ASN1_TIME_to_tm reads a null time as the current one. A missing
  // or unreadable date becomes 1970, so as an end date it counts as long past.
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Clock::time_point{};
  // With a nanosecond clock the maximum is about 9.22e9 seconds and half of it about 4.61e9, so
  // 99991231235959Z comes back as a moment in 2116. timegm is used since the broken-down time is
  // UTC, not local.
  constexpr std::time_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  return Clock::from_time_t(std::clamp<std::time_t>(timegm(&tm), -kLimit, kLimit));
}

// Each successful lookup allocates a number because the pointer starts out null, so both are freed
// here. A parameter that either key lacks makes the result false, and BN_free accepts the pointer
// left null.
bool bnParamEqual(const EVP_PKEY* a, const EVP_PKEY* b, const char* name) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool equal = EVP_PKEY_get_bn_param(a, name, &x) == 1 && EVP_PKEY_get_bn_param(b, name, &y) == 1 && BN_cmp(x, y) == 0;
  BN_free(x);
  BN_free(y);
  return equal;
}

// The decoded extension is a copy that must be freed. No names come back when the extension is
// absent or cannot be decoded; entries other than DNS names, such as IP addresses, are skipped.
std::vector<std::string> dnsNamesOf(const X509* cert) {
  std::vector<std::string> names;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      // The length is passed explicitly because the string's data may contain zero bytes.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
  }
  GENERAL_NAMES_free(gens);
  return names;
}

MaybeError verifyHostname(const X509* leaf, std::string_view domain) {
  std::string host(domain);
  // Only the alternative names count, never the subject's common name, and a wildcard must fill a
  // whole label: *.example.com can match, w*.example.com cannot. Results other than 1 include
  // internal errors as well as a plain mismatch, and all of them are refused below.
  int rc = X509_check_host(const_cast<X509*>(leaf), host.data(), host.size(),
                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  if (rc == 1) return std::nullopt;
  auto names = dnsNamesOf(leaf);
  if (names.empty()) {
    return Error("x509: certificate is not valid for any names, but wanted to match " + host);
  }
  std::string list;
  // Each name brings its own comma, so names a.example and b.example with host c.example give
  // "valid for a.example, b.example, not c.example".
  for (const auto& n : names) list += n + ", ";
  return Error("x509: certificate is valid for " + list + "not " + host);
}

bool addExtension(X509* cert, const X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some extension values are worked out from the issuer or subject certificate, so both are put
  // in the context; for a self-signed certificate they are the same object.
  X509V3_set_ctx(&ctx, const_cast<X509*>(issuer), cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext appends a copy (-1 means at the end), so the extension is freed here whether or
  // not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds OpenSSL's configuration syntax: a.example and b.example become
// "DNS:a.example,DNS:b.example".
std::string sanValue(const std::vector<std::string>& names) {
  std::string v;
  for (const auto& n : names) {
    if (!v.empty()) v += ",";
    v += "DNS:" + n;
  }
  return v;
}

}  // namespace

// Chain[0] must be the leaf, and the rest are sent as intermediates in their order. OpenSSL takes
// its own references, so this object keeps its own. An error part way can leave ssl with the
// certificate set but its chain incomplete.
MaybeError TLSCertificate::Use(SSL* ssl) const {
  if (Chain.empty() || !PrivateKey) return Error("acme/autocert: missing certificate");
  if (SSL_use_certificate(ssl, Chain[0].get()) != 1 || SSL_use_PrivateKey(ssl, PrivateKey.get()) != 1) {
    return Error("acme/autocert: certificate and key not accepted by TLS");
  }
  // The chain belongs to the certificate just selected above, so this has to follow it. Without
  // the clearing, a second Use on the same connection would append the intermediates again.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < Chain.size(); i++) {
    if (SSL_add1_chain_cert(ssl, Chain[i].get()) != 1) return Error("acme/autocert: chain not accepted by TLS");
  }
  return std::nullopt;
}

// The same steps for a context, whose settings new connections made from it inherit.
MaybeError TLSCertificate::Use(SSL_CTX* ctx) const {
  if (Chain.empty() || !PrivateKey) return Error("acme/autocert: missing certificate");
  if (SSL_CTX_use_certificate(ctx, Chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, PrivateKey.get()) != 1) {
    return Error("acme/autocert: certificate and key not accepted by TLS");
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < Chain.size(); i++) {
    if (SSL_CTX_add1_chain_cert(ctx, Chain[i].get()) != 1) {
      return Error("acme/autocert: chain not accepted by TLS");
    }
  }
  return std::nullopt;
}

// Chain[i] is the parsed form of Certificate[i], and one unparsable element fails the whole call.
// An empty chain succeeds with a null Leaf unless one was passed, but Use then refuses the object.
// The key is not compared with the leaf here.
Result<TLSCertificatePtr> newTLSCertificate(std::vector<std::string> chain, SigningKey key, X509Ptr leaf) {
  auto c = std::make_shared<TLSCertificate>();
  for (const auto& der : chain) {
    auto x = ParseCertificate(der);
    if (!x) return x.error();
    c->Chain.push_back(*x);
  }
  c->Certificate = std::move(chain);
  c->PrivateKey = std::move(key);
  c->Leaf = leaf ? std::move(leaf) : (c->Chain.empty() ? nullptr : c->Chain[0]);
  return TLSCertificatePtr(std::move(c));
}

namespace {

// One certificate from the front of [p, end), DER only; p moves past it.
// OpenSSL also reads some encodings DER forbids (a signature whose unused
// bits are set, say) and writes such a certificate out in other bytes than
// it came in: it would be served as a certificate nobody signed.
X509Ptr parseDER(const unsigned char*& p, const unsigned char* end) {
  const unsigned char* start = p;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - start));
  if (x == nullptr) return nullptr;
  // From here cert owns x, so the early return below frees it too.
  X509Ptr cert = own(x);
  unsigned char* again = nullptr;
  const int n = i2d_X509(x, &again);
  // A failed encoding gives n <= 0, which stops the test before memcmp could touch a null buffer.
  // The length must equal what d2i_X509 consumed, p - start.
  const bool same = n > 0 && n == p - start && std::memcmp(again, start, static_cast<size_t>(n)) == 0;
  OPENSSL_free(again);
  if (!same) {
    // d2i_X509 has already moved p past the refused certificate, so it is put back: a caller sees
    // p advance only on success.
    p = start;
    return nullptr;
  }
  return cert;
}

}  // namespace

// The input must be exactly one certificate; even a single byte after it is an error.
Result<X509Ptr> ParseCertificate(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  const auto end = p + der.size();
  X509Ptr cert = parseDER(p, end);
  if (!cert) return Error("x509: malformed certificate");
  if (p != end) return Error("x509: trailing data after certificate");
  return cert;
}

// Reads certificates laid end to end and stops at the first that parseDER refuses, returning those
// before it. An empty result therefore means empty input or a bad first certificate.
std::vector<X509Ptr> ParseCertificates(std::string_view der) {
  std::vector<X509Ptr> out;
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  const auto end = p + der.size();
  while (p < end) {
    X509Ptr cert = parseDER(p, end);
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  return out;
}

Clock::time_point NotBefore(const X509* cert) { return asnTime(X509_get0_notBefore(cert)); }
Clock::time_point NotAfter(const X509* cert) { return asnTime(X509_get0_notAfter(cert)); }

// Returns an empty string when encoding fails. OpenSSL allocates the buffer, so it is copied out
// and then released with OPENSSL_free.
std::string CertificateDER(const X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Expects the leaf first and returns it. The dates, the name and the key are checked on the leaf
// alone; signatures and the path to a root are not verified here.
Result<X509Ptr> validCert(std::string_view domain, const std::vector<std::string>& chain, const SigningKey& key) {
  size_t total = 0;
  for (const auto& c : chain) total += c.size();
  std::string all;
  all.reserve(total);
  // DER states its own length, so the pieces can be joined without separators and still be split
  // again by ParseCertificates.
  for (const auto& c : chain) all += c;
  auto certs = ParseCertificates(all);
  if (certs.empty()) return Error("acme/autocert: no public key found");
  X509Ptr leaf = certs[0];

  auto now = Clock::now();
  // Both ends of the validity period are inclusive: a time equal to either bound passes.
  if (now < NotBefore(leaf.get())) return Error("acme/autocert: certificate is not valid yet");
  if (now > NotAfter(leaf.get())) return Error("acme/autocert: expired certificate");

  if (auto err = verifyHostname(leaf.get(), domain)) return *err;

  const EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  switch (KindOf(pub)) {
    case KeyKind::RSA:
      // The kinds are compared first so that an EC key with an RSA certificate is reported as a
      // wrong type; the modulus lookup would fail on it and read as a mere mismatch.
      if (KindOf(key) != KeyKind::RSA) return Error("acme/autocert: private key type does not match public key type");
      if (!bnParamEqual(pub, key.get(), OSSL_PKEY_PARAM_RSA_N)) {
        return Error("acme/autocert: private key does not match public key");
      }
      break;
    case KeyKind::ECDSA:
      if (KindOf(key) != KeyKind::ECDSA) {
        return Error("acme/autocert: private key type does not match public key type");
      }
      // The private key object must carry its public point as well, since a missing coordinate
      // counts as a mismatch.
      if (!bnParamEqual(pub, key.get(), OSSL_PKEY_PARAM_EC_PUB_X) ||
          !bnParamEqual(pub, key.get(), OSSL_PKEY_PARAM_EC_PUB_Y)) {
        return Error("acme/autocert: private key does not match public key");
      }
      break;
    default:
      return Error("acme/autocert: unknown public key algorithm");
  }
  return leaf;
}

// Returns the request as DER, not PEM. With no dnsNames the request has no extensions at all.
Result<std::string> certRequest(const SigningKey& key, std::string_view commonName,
                                const std::vector<std::string>& dnsNames) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req) return Error("acme/autocert: cannot create certificate request");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The name entry is added with length -1, meaning up to the terminating zero, which a
  // string_view does not guarantee; hence the copy.
  std::string cn(commonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return Error("acme/autocert: cannot create certificate request");
  }
  if (!dnsNames.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sanValue(dnsNames).c_str());
    bool ok = ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0 && X509_REQ_add_extensions(req.get(), exts) == 1;
    // The request has stored its own encoding of the extensions by now, so the stack and its
    // elements are freed on success and failure alike.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return Error("acme/autocert: cannot create certificate request");
  }
  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return Error("acme/autocert: cannot sign certificate request");
  }
  unsigned char* buf = nullptr;
  int n = i2d_X509_REQ(req.get(), &buf);
  if (n <= 0) return Error("acme/autocert: cannot encode certificate request");
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

namespace {

// extnValue holds the DER of "Authorization ::= OCTET STRING (SIZE (32))".
bool addACMEIdentifier(X509* cert, const std::string& digest) {
  if (digest.size() != 32) return false;
  std::string der;
  // Tag 0x04, length 32 (0x20), then the digest: 34 bytes in all. They are wrapped once more as
  // the extension's value, so the octet string is nested on purpose.
  der += '\x04';
  der += static_cast<char>(digest.size());
  der += digest;
  ASN1_OBJECT* oid = OBJ_txt2obj(kACMEIdentifierOID, 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  bool ok = oid != nullptr && value != nullptr &&
            ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()),
                                  static_cast<int>(der.size())) == 1;
  // The 1 marks the extension critical, so a verifier that does not know it must reject the
  // certificate for ordinary use.
  X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value) : nullptr;
  ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  // The extension and the certificate hold copies, so all three objects are released on each path,
  // and the free functions accept null.
  ASN1_OBJECT_free(oid);
  return ok;
}

}  // namespace

// A null issuer makes the certificate name itself as issuer; issuerKey must then be the subject's
// own key for the signature to verify. Failures collect in ok, which stops later steps from
// running while the frees still happen, and are reported once before signing.
Result<std::string> makeCertificate(const CertificateTemplate& tmpl, const SigningKey& subjectKey,
                                    const SigningKey& issuerKey, const X509* issuer) {
  X509Ptr cert = own(X509_new());
  if (!cert) return Error("acme/autocert: cannot create certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("acme/autocert: no random serial number");
  // Clearing the top bit leaves at most 127 random bits, which encode as a positive integer in no
  // more than 16 bytes. A serial from the template is read as big-endian bytes instead.
  serial[0] &= 0x7f;
  BIGNUM* bn = tmpl.serial.empty() ? BN_bin2bn(serial, sizeof serial, nullptr)
                                   : BN_bin2bn(reinterpret_cast<const unsigned char*>(tmpl.serial.data()),
                                               static_cast<int>(tmpl.serial.size()), nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  bool ok =
      sn != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 && X509_set_serialNumber(cert.get(), sn) == 1;
  ASN1_INTEGER_free(sn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // X.509 caps common names at 64 characters; longer names live in the SAN only.
  if (!tmpl.commonName.empty() && tmpl.commonName.size() <= 64) {
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(tmpl.commonName.c_str()), -1, -1, 0) == 1;
  }
  // The issuer name is copied here, so the subject must be complete first; otherwise a self-signed
  // certificate would get an empty issuer.
  ok = ok && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert.get()), Clock::to_time_t(tmpl.notBefore)) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), Clock::to_time_t(tmpl.notAfter)) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), subjectKey.get()) == 1;
  const X509* issuerCert = issuer ? issuer : cert.get();
  if (tmpl.isCA) {
    ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
  }
  if (!tmpl.dnsNames.empty()) {
    ok = ok && addExtension(cert.get(), issuerCert, NID_subject_alt_name, sanValue(tmpl.dnsNames));
  }
  if (!tmpl.acmeIdentifier.empty()) ok = ok && addACMEIdentifier(cert.get(), tmpl.acmeIdentifier);
  // The key identifier is written as given, not derived from the issuer. The identifier structure
  // owns keyid and frees it along with itself.
  if (!tmpl.authorityKeyID.empty()) {
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    aki->keyid = ASN1_OCTET_STRING_new();
    ok = ok && aki->keyid != nullptr &&
         ASN1_OCTET_STRING_set(aki->keyid, reinterpret_cast<const unsigned char*>(tmpl.authorityKeyID.data()),
                               static_cast<int>(tmpl.authorityKeyID.size())) == 1 &&
         X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, aki, 0, X509V3_ADD_DEFAULT) == 1;
    AUTHORITY_KEYID_free(aki);
  }
  if (!ok) return Error("acme/autocert: cannot create certificate");
  if (X509_sign(cert.get(), issuerKey.get(), EVP_sha256()) <= 0) {
    return Error("acme/autocert: cannot sign certificate");
  }
  return CertificateDER(cert.get());
}

// The private key must be the first PEM block and certificates follow, leaf first as validCert
// expects. Dates and the match between key and leaf are not checked here.
Result<CacheEntry> parseCacheEntry(std::string_view data) {
  std::string_view rest;
  auto priv = PEMDecode(data, &rest);
  // A substring test, so "PRIVATE KEY", "RSA PRIVATE KEY" and "EC PRIVATE KEY" all pass.
  if (!priv || priv->type.find("PRIVATE") == std::string::npos)
    return Error("acme/autocert: no private key in cache entry");
  auto key = parsePrivateKey(priv->bytes);
  if (!key) return key.error();
  CacheEntry e{*key, {}};
  while (auto block = PEMDecode(rest, &rest)) e.chain.push_back(std::move(block->bytes));
  // The loop ends when no further block decodes; anything then left in rest fails the entry rather
  // than yielding a shortened chain.
  if (!rest.empty()) return Error("acme/autocert: unreadable data after the certificates in cache entry");
  if (e.chain.empty()) return Error("acme/autocert: no certificate in cache entry");
  // The labels of the later blocks are not looked at, so parsing each one is what proves it is a
  // certificate.
  for (const auto& der : e.chain) {
    if (!ParseCertificate(der)) return Error("acme/autocert: unparsable certificate in cache entry");
  }
  return e;
}

}  // namespace kova::autocert
