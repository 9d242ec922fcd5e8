// X.509 certificates: the TLS certificate bundle the manager hands out, the
// validity test of cached and issued chains, certificate requests, and the
// self-signed certificates of tls-alpn-01 challenges.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "autocert/context.h"
#include "autocert/key.h"
#include "util/result.h"

namespace kova::autocert {

using X509Ptr = std::shared_ptr<X509>;

// A certificate chain (DER, leaf first), its private key and the parsed leaf.
// Immutable once built; shared between handshakes.
struct TLSCertificate {
  std::vector<std::string> Certificate;
  SigningKey PrivateKey;
  X509Ptr Leaf;
  // The parsed chain, Certificate[i] as X509; filled by newTLSCertificate.
  std::vector<X509Ptr> Chain;

  // Installs leaf, key and the rest of the chain on a connection or a context.
  MaybeError Use(SSL* ssl) const;
  MaybeError Use(SSL_CTX* ctx) const;
};
using TLSCertificatePtr = std::shared_ptr<const TLSCertificate>;

// Builds the bundle; every chain element must parse.
Result<TLSCertificatePtr> newTLSCertificate(std::vector<std::string> chain, SigningKey key, X509Ptr leaf = nullptr);

// Parses one DER certificate; trailing bytes are an error.
Result<X509Ptr> ParseCertificate(std::string_view der);
// Parses consecutive DER certificates until the input ends or one fails.
std::vector<X509Ptr> ParseCertificates(std::string_view der);

Clock::time_point NotBefore(const X509* cert);
Clock::time_point NotAfter(const X509* cert);
std::string CertificateDER(const X509* cert);

// Checks that chain's leaf is valid now, for domain and for key; returns the leaf.
Result<X509Ptr> validCert(std::string_view domain, const std::vector<std::string>& chain, const SigningKey& key);

// A cache entry taken apart: a private key block, then the chain's
// certificates, each of which parses. The error says why it does not parse;
// whether it serves a domain is validCert's question.
struct CacheEntry {
  SigningKey key;
  std::vector<std::string> chain;  // DER, leaf first
};
Result<CacheEntry> parseCacheEntry(std::string_view data);

// A PKCS #10 request whose subject has only the common name; the DNS names,
// when there are any, go into a subject-alternative-name extension.
Result<std::string> certRequest(const SigningKey& key, std::string_view commonName,
                                const std::vector<std::string>& dnsNames);

// What makeCertificate puts into a certificate.
struct CertificateTemplate {
  std::string commonName;
  std::vector<std::string> dnsNames;
  Clock::time_point notBefore;
  Clock::time_point notAfter;
  bool isCA = false;
  // When set (32 bytes, the SHA-256 of a key authorization): the critical
  // acmeIdentifier extension of a tls-alpn-01 answer (RFC 8737 section 3).
  std::string acmeIdentifier;
  // When set: the authority key identifier's keyIdentifier (raw bytes),
  // and the serial number (big-endian magnitude; else 16 random bytes).
  std::string authorityKeyID;
  std::string serial;
};

// The object identifier of the acmeIdentifier extension (id-pe 31).
inline constexpr const char* kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";

// Signs tmpl for subjectKey with issuerKey and issuer's name (self-signed
// when issuer is null); returns the DER certificate.
Result<std::string> makeCertificate(const CertificateTemplate& tmpl, const SigningKey& subjectKey,
                                    const SigningKey& issuerKey, const X509* issuer);

}  // namespace kova::autocert
