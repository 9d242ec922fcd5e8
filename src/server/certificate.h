// A server certificate with its chain and private key, loaded from PEM files
// or handed over by the certificate manager.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace kova {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct Certificate {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // the certificates after the leaf, in file order
  PKeyPtr key;

  // The subject common name and every DNS name of the subject alternative
  // names, as written in the certificate.
  std::vector<std::string> Names() const;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// Parses PEM text: every "CERTIFICATE" block of certPEM (the first is the
// leaf) and the first "... PRIVATE KEY" block of keyPEM (PKCS#1, SEC 1 or
// PKCS#8); the key must match the leaf's public key.
Result<CertificatePtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
// Reads both files, then X509KeyPair.
Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace kova
