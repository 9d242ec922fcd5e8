// PEM files, base64 and the certificate cache's DER readers on hostile
// bytes: every PEM block found re-encodes and decodes to the same type and
// bytes, the block scan always moves forward, the base64 decoders read back
// what the encoders wrote, and whatever parses as a key or certificate is
// written out again and read back to the same kind / the same DER. A key
// block followed by a chain goes through the cache entry check, and the
// manager's split of an entry into parses (served or a plain miss) and does
// not parse (moved aside) holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "autocert/certificate.h"
#include "autocert/key.h"
#include "autocert/pem.h"

namespace {

using namespace kova::autocert;

// Every DER key and certificate is a SEQUENCE; the OpenSSL decoders are
// slow to set up, so other bytes are not handed to them.
bool looksDER(std::string_view der) { return !der.empty() && static_cast<unsigned char>(der[0]) == 0x30; }

void checkKey(std::string_view der) {
  if (!looksDER(der)) return;
  auto key = parsePrivateKey(der);
  if (!key) return;
  const KeyKind kind = KindOf(*key);
  if (kind != KeyKind::RSA && kind != KeyKind::ECDSA) std::abort();
  (void)canSign(*key);
  auto again = kind == KeyKind::RSA ? encodeRSAKeyDER(*key) : encodeECDSAKeyDER(*key);
  if (!again) return;  // e.g. an EC key on a curve we do not write
  auto back = parsePrivateKey(*again);
  if (!back || KindOf(*back) != kind) std::abort();
}

void checkCertificate(std::string_view der) {
  if (!looksDER(der)) return;
  auto cert = ParseCertificate(der);
  if (cert) {
    if (CertificateDER(cert->get()) != der) std::abort();
    (void)NotBefore(cert->get());
    (void)NotAfter(cert->get());
  }
  size_t total = 0;
  for (const auto& c : ParseCertificates(der)) total += CertificateDER(c.get()).size();
  if (total > der.size()) std::abort();
}

void checkBase64(std::string_view in) {
  auto std = Base64Decode(Base64Encode(in));
  if (!std || *std != in) std::abort();
  auto url = Base64URLDecode(Base64URLEncode(in));
  if (!url || *url != in) std::abort();
  if (auto d = Base64Decode(in); d && Base64Encode(*d).size() != in.size()) std::abort();
  if (auto d = Base64URLDecode(in); d && Base64URLEncode(*d).size() != in.size()) std::abort();
}

// What the certificate manager does with a cache entry: a private key block,
// then the chain; the leaf must be valid for the domain and match the key.
void checkCacheEntry(std::string_view data) {
  std::string_view rest;
  auto priv = PEMDecode(data, &rest);
  if (!priv || priv->type.find("PRIVATE") == std::string::npos || !looksDER(priv->bytes)) return;
  auto key = parsePrivateKey(priv->bytes);
  if (!key) return;
  std::vector<std::string> chain;
  while (auto block = PEMDecode(rest, &rest)) chain.push_back(std::move(block->bytes));
  auto leaf = validCert("example.com", chain, *key);
  if (!leaf) return;
  // The validity check reads the chain up to the first element that does
  // not parse; the bundle wants them all (the manager then takes a miss).
  auto cert = newTLSCertificate(chain, *key, *leaf);
  if (!cert) return;
  if ((*cert)->Chain.size() != chain.size()) std::abort();
  static SSL_CTX* const tls = SSL_CTX_new(TLS_server_method());
  // Installing may still refuse keys below the system's security level.
  (void)(*cert)->Use(tls);
}

void checkEntrySplit(std::string_view data) {
  auto e = parseCacheEntry(data);
  if (!e) {
    if (e.error().text().empty()) std::abort();
    return;
  }
  if (!e->key || e->chain.empty()) std::abort();
  // Written out as the manager writes entries, it parses to the same chain.
  std::string again;
  if (KindOf(e->key) == KeyKind::ECDSA) {
    if (encodeECDSAKey(again, e->key)) return;
  } else {
    auto der = encodeRSAKeyDER(e->key);
    if (!der) return;
    again = PEMEncode("RSA PRIVATE KEY", *der);
  }
  for (const auto& der : e->chain) {
    if (!ParseCertificate(der)) std::abort();
    again += PEMEncode("CERTIFICATE", der);
  }
  auto back = parseCacheEntry(again);
  if (!back || back->chain != e->chain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32 * 1024) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string_view rest = in;
  int blocks = 0;
  while (auto block = PEMDecode(rest, &rest)) {
    if (++blocks > 64) break;
    const std::string pem = PEMEncode(block->type, block->bytes);
    std::string_view after;
    auto back = PEMDecode(pem, &after);
    if (!back || back->type != block->type || back->bytes != block->bytes || !after.empty()) std::abort();
    checkKey(block->bytes);
    checkCertificate(block->bytes);
  }
  if (rest.size() > in.size()) std::abort();

  checkCacheEntry(in);
  checkEntrySplit(in);
  checkKey(in);
  checkCertificate(in);
  checkBase64(in);
  return 0;
}
