/*
 * Turns PEM text into a certificate with its chain and private key, and lists the names a
 * certificate carries. Loading runs from readFile to X509KeyPair, which cuts both texts into
 * blocks, has OpenSSL parse the wanted ones and checks that key and leaf belong together. The
 * Certificate becomes visible to the caller, as a pointer to const, only after that check; a
 * failure before it yields an Error instead. A failed OpenSSL call leaves entries in the thread's
 * error queue, so the failure paths that follow one empty it.
 */
#include "server/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace kova {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A PEM block: its type line and the whole block text.
struct PemBlock {
  std::string type;
  // Points into the text given to pemBlocks, which must outlive the block.
  std::string_view text;
};

// Text outside the blocks is skipped. A block without its end marker stops the scan, and the
// blocks before it are kept.
std::vector<PemBlock> pemBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const size_t typeStart = pos + kBegin.size();
    // For "-----BEGIN CERTIFICATE-----" at 0, the type starts at 11 and ends at 22.
    const size_t typeEnd = pem.find("-----", typeStart);
    if (typeEnd == std::string_view::npos) break;
    const std::string type(pem.substr(typeStart, typeEnd - typeStart));
    const std::string endMarker = "-----END " + type + "-----";
    const size_t end = pem.find(endMarker, typeEnd);
    if (end == std::string_view::npos) break;
    blocks.push_back({type, pem.substr(pos, end + endMarker.size() - pos)});
    pos = end + endMarker.size();
  }
  return blocks;
}

// Takes the oldest queued error and drops the rest, so a later failure cannot report a stale one.
std::string opensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a short s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail state on ss, not on in, so it gives an empty string and no error.
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

}  // namespace

// The common name comes first, and a name that is also an alternative name appears twice. Without
// a leaf the list is empty.
std::vector<std::string> Certificate::Names() const {
  std::vector<std::string> names;
  if (!leaf) return names;
  X509_NAME* subject = X509_get_subject_name(leaf.get());
  const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    // On failure len is negative and utf8 stays null, which OPENSSL_free accepts.
    if (len > 0) names.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = gn->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(sans);
  }
  return names;
}

Result<CertificatePtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto cert = std::make_shared<Certificate>();
  for (const auto& block : pemBlocks(certPEM)) {
    // Skips other blocks, such as a key kept in the same file.
    if (block.type != "CERTIFICATE") continue;
    BioPtr bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) return Error("tls: failed to parse certificate: " + opensslError("malformed certificate"));
    if (!cert->leaf) {
      cert->leaf = std::move(x);
    } else {
      cert->chain.push_back(std::move(x));
    }
  }
  if (!cert->leaf) return Error("tls: failed to find any PEM data in certificate input");

  const PemBlock* keyBlock = nullptr;
  const auto keyBlocks = pemBlocks(keyPEM);
  for (const auto& block : keyBlocks) {
    // The suffix's leading space admits "RSA PRIVATE KEY" and "EC PRIVATE KEY"; an "EC PARAMETERS"
    // block before the key is passed over.
    if (block.type == "PRIVATE KEY" || endsWith(block.type, " PRIVATE KEY")) {
      keyBlock = &block;
      break;
    }
  }
  if (!keyBlock) return Error("tls: failed to find any PEM data in key input");
  // Encrypted PKCS#8 shows in the type line. An encrypted "RSA PRIVATE KEY" does not, and fails at
  // the passphrase callback below.
  if (keyBlock->type == "ENCRYPTED PRIVATE KEY") return Error("tls: failed to parse private key");
  BioPtr bio(BIO_new_mem_buf(keyBlock->text.data(), static_cast<int>(keyBlock->text.size())));
  // A callback that refuses passphrases keeps encrypted keys from prompting.
  PKeyPtr key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    ERR_clear_error();
    return Error("tls: failed to parse private key");
  }
  if (X509_check_private_key(cert->leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  cert->key = std::move(key);
  return CertificatePtr(std::move(cert));
}

Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = readFile(certFile);
  if (!certPEM) return certPEM.error();
  auto keyPEM = readFile(keyFile);
  if (!keyPEM) return keyPEM.error();
  // The views passed here end with the call; the result holds parsed objects, not the text.
  return X509KeyPair(*certPEM, *keyPEM);
}

}  // namespace kova
