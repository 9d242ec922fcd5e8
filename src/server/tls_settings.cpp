#include "server/tls_settings.h"

#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "report/log_manager.h"
#include "util/colors.h"
#include "util/helpers.h"

namespace kova {
namespace {

// TLS 1.2 suites in our order of preference (TLS 1.3 uses the library's own).
constexpr const char* kCipherList =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES256-SHA";

constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// With HTTP/2 on: h2 first, so a client that offers both gets it.
constexpr unsigned char kALPNH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// The protocol of tls-alpn-01 validations (RFC 8737 section 6.2).
constexpr unsigned char kACMETLS[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};

// Marks connections whose client offered "acme-tls/1".
int acmeTLSIndex() {
  // The static allocates the index once for the process, on first use; a new index per call would
  // never find the mark again.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

bool isACMETLS(SSL* ssl) { return SSL_get_ex_data(ssl, acmeTLSIndex()) != nullptr; }

// Whether the ALPN extension body (a 2-byte length, then length-prefixed
// names) offers "acme-tls/1".
bool offersACMETLS(const unsigned char* ext, size_t len) {
  if (len < 2) return false;
  size_t listLen = (static_cast<size_t>(ext[0]) << 8) | ext[1];
  // The list must fill the extension exactly: one 10-byte name makes listLen 11 and len 13.
  if (listLen != len - 2) return false;
  for (size_t i = 2; i < len;) {
    const size_t n = ext[i];
    // Refuses empty names and names running past the end, which also keeps the comparison below
    // inside the buffer.
    if (n == 0 || i + 1 + n > len) return false;
    // kACMETLS includes its length byte, so length and name are compared in one go.
    if (n + 1 == sizeof kACMETLS && std::memcmp(ext + i, kACMETLS, sizeof kACMETLS) == 0) return true;
    i += 1 + n;
  }
  return false;
}

// OpenSSL calls this when the SSL object is freed. ptr is null if no addresses were set, and
// deleting null does nothing.
void freeConnectionInfo(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::pair<std::string, std::string>*>(ptr);
}

int connectionInfoIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConnectionInfo);
  return idx;
}

int selectALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  unsigned char* selected = nullptr;
  const bool h2 = static_cast<const TLSSettings*>(arg)->HTTP2();
  // A validation connection got its challenge certificate: confirm the protocol.
  const unsigned char* ours = isACMETLS(ssl) ? kACMETLS : h2 ? kALPNH2 : kALPN;
  const unsigned oursLen = isACMETLS(ssl) ? sizeof kACMETLS : h2 ? sizeof kALPNH2 : sizeof kALPN;
  if (SSL_select_next_proto(&selected, outlen, ours, oursLen, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return isACMETLS(ssl) ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Brings a client's name to the form used for lookup: "Example.COM." becomes "example.com".
std::string lowerTrimmed(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

TLSSettings::TLSSettings() : state_(std::make_shared<State>()) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw std::runtime_error("SSL_CTX_new failed");
  // TLS 1.1 and older are refused by the library at its default security
  // level anyway; saying so keeps the offer honest.
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cipher_list(ctx_, kCipherList);
  SSL_CTX_set1_groups_list(ctx_, "P-256:X25519");
  SSL_CTX_set_alpn_select_cb(ctx_, selectALPN, this);
  SSL_CTX_set_client_hello_cb(ctx_, onClientHello, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx_, onServerName);
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>("kova"), 4);
  ERR_clear_error();
}

TLSSettings::~TLSSettings() { SSL_CTX_free(ctx_); }

// The lock covers only the copy of the pointer; callers then read the snapshot without it.
std::shared_ptr<const TLSSettings::State> TLSSettings::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Rebuilds the derived list and name index, then makes next current. The caller must hold mu_.
// Files come before automatic certificates, so a file certificate is the fallback in Select when
// there is one, while for a name found in several certificates the last one wins.
void TLSSettings::publish(std::shared_ptr<State> next) {
  next->list = next->files;
  for (const auto& [domain, cert] : next->automatic) next->list.push_back(cert);
  next->names.clear();
  for (const auto& cert : next->list)
    for (const auto& name : cert->Names()) next->names[name] = cert;
  state_ = std::move(next);
}

void TLSSettings::SetCertificates(std::vector<CertificatePtr> list) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<State>();
  next->hook = state_->hook;
  next->files = std::move(list);
  publish(std::move(next));
}

void TLSSettings::SetFileCertificates(std::vector<CertificatePtr> files) {
  std::lock_guard lock(mu_);
  // Starting from a copy keeps the hooks and the automatic certificates.
  auto next = std::make_shared<State>(*state_);
  next->files = std::move(files);
  publish(std::move(next));
}

namespace {

// Whether cert should replace current: it does unless current expires later.
bool replaces(const CertificatePtr& cert, const CertificatePtr& current) {
  if (!current || !current->leaf || !cert->leaf) return true;
  // An equal expiry counts as a replacement, so loading the same certificate again installs the
  // new object.
  return ASN1_TIME_compare(X509_get0_notAfter(cert->leaf.get()), X509_get0_notAfter(current->leaf.get())) >= 0;
}

}  // namespace

void TLSSettings::SetAutomaticCertificates(std::vector<std::pair<std::string, CertificatePtr>> automatic) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<State>(*state_);
  for (auto& [domain, cert] : automatic) {
    // Keeps the current certificate of a domain if it expires later than the one offered. Domains
    // absent from the new list are dropped.
    for (const auto& [d, current] : state_->automatic)
      if (d == domain && !replaces(cert, current)) cert = current;
  }
  next->automatic = std::move(automatic);
  publish(std::move(next));
}

void TLSSettings::InstallAutomatic(const std::string& domain, CertificatePtr cert) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<State>(*state_);
  bool found = false;
  for (auto& [d, current] : next->automatic) {
    if (d != domain) continue;
    found = true;
    // Leaves without publishing: the copy is discarded and the current state stays as it was.
    if (!replaces(cert, current)) return;
    current = cert;
  }
  if (!found) next->automatic.emplace_back(domain, std::move(cert));
  if (std::find(acmeCertDomains_.begin(), acmeCertDomains_.end(), domain) == acmeCertDomains_.end())
    acmeCertDomains_.push_back(domain);
  publish(std::move(next));
}

std::vector<CertificatePtr> TLSSettings::Certificates() const { return state()->list; }

void TLSSettings::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<State>(*state_);
  next->hook = std::move(hook);
  // Swapped in without publish, as the certificates are unchanged and the copied list and index
  // still hold.
  state_ = std::move(next);
}

bool TLSSettings::HasCertificateSource() const {
  auto s = state();
  return !s->list.empty() || static_cast<bool>(s->hook);
}

// Finds exact entries only: name is neither lowered nor matched against wildcards, unlike in
// Select.
CertificatePtr TLSSettings::Lookup(const std::string& name) const {
  auto s = state();
  auto it = s->names.find(name);
  return it == s->names.end() ? nullptr : it->second;
}

void TLSSettings::SetChallengeHook(ChallengeHook hook) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<State>(*state_);
  next->challengeHook = std::move(hook);
  state_ = std::move(next);
}

Result<CertificatePtr> TLSSettings::Select(const HelloInfo& hello) const {
  auto s = state();
  // A validation must get its challenge certificate or fail; it never falls through to an ordinary
  // one.
  if (hello.acmeTLS) {
    CertificatePtr answer = s->challengeHook ? s->challengeHook(hello.serverName) : nullptr;
    if (!answer) return Error("tls: no tls-alpn-01 answer for " + hello.serverName);
    return answer;
  }
  // A client that sent no name reaches the hook only if there is no certificate to fall back on.
  // An error from the hook ends the selection, a null result continues with the list.
  if (s->hook && (!hello.serverName.empty() || s->list.empty())) {
    auto fromHook = s->hook(hello);
    if (!fromHook) return fromHook.error();
    if (*fromHook) return *fromHook;
  }
  if (s->list.empty()) return Error("tls: no certificates configured");
  // A single certificate is served whatever name was asked for.
  if (s->list.size() == 1) return s->list.front();
  std::string name = lowerTrimmed(hello.serverName);
  if (auto it = s->names.find(name); it != s->names.end()) return it->second;
  std::vector<std::string> labels;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i < labels.size() && !name.empty(); ++i) {
    labels[i] = "*";
    std::string candidate;
    for (size_t j = 0; j < labels.size(); ++j) {
      if (j) candidate += '.';
      candidate += labels[j];
    }
    if (auto it = s->names.find(candidate); it != s->names.end()) return it->second;
  }
  // No name matched: the first certificate is served instead of refusing the handshake.
  return s->list.front();
}

// Must be called before the handshake for the addresses to reach the hook. The SSL object owns the
// pair and frees it through freeConnectionInfo.
void TLSSettings::SetConnectionInfo(SSL* ssl, std::string localAddr, std::string remoteAddr) {
  auto* info = new std::pair<std::string, std::string>(std::move(localAddr), std::move(remoteAddr));
  // Setting ex data does not free the old value, so an earlier pair is deleted here.
  delete static_cast<std::pair<std::string, std::string>*>(SSL_get_ex_data(ssl, connectionInfoIndex()));
  SSL_set_ex_data(ssl, connectionInfoIndex(), info);
}

int TLSSettings::onClientHello(SSL* ssl, int*, void*) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  const bool acme =
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 &&
      offersACMETLS(ext, len);
  // Any address that is not null marks the connection.
  SSL_set_ex_data(ssl, acmeTLSIndex(), acme ? const_cast<unsigned char*>(kACMETLS) : nullptr);
  return SSL_CLIENT_HELLO_SUCCESS;
}

int TLSSettings::onServerName(SSL* ssl, int* alert, void* arg) {
  const auto* self = static_cast<const TLSSettings*>(arg);
  HelloInfo hello;
  hello.acmeTLS = isACMETLS(ssl);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) hello.serverName = name;
  if (const auto* info =
          static_cast<std::pair<std::string, std::string>*>(SSL_get_ex_data(ssl, connectionInfoIndex()))) {
    hello.localAddr = info->first;
    hello.remoteAddr = info->second;
  }
  auto chosen = self->Select(hello);
  if (!chosen || !*chosen) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  const Certificate& cert = **chosen;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& c : cert.chain) sk_X509_push(chain, c.get());
  const int ok = SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

void TLSSettings::SetLocalCertDomains(std::vector<std::string> d) {
  std::lock_guard lock(mu_);
  localCertDomains_ = std::move(d);
}
std::vector<std::string> TLSSettings::LocalCertDomains() const {
  std::lock_guard lock(mu_);
  return localCertDomains_;
}
void TLSSettings::SetACMECertDomains(std::vector<std::string> d) {
  std::lock_guard lock(mu_);
  acmeCertDomains_ = std::move(d);
}
std::vector<std::string> TLSSettings::ACMECertDomains() const {
  std::lock_guard lock(mu_);
  return acmeCertDomains_;
}

TLSSettings& SharedTLSSettings() {
  static TLSSettings settings;
  return settings;
}

void TLSSettings::SetFileCertificatesByDomain(std::map<std::string, CertificatePtr> m) {
  std::lock_guard lock(mu_);
  fileByDomain_ = std::move(m);
}

std::map<std::string, CertificatePtr> TLSSettings::FileCertificatesByDomain() const {
  std::lock_guard lock(mu_);
  return fileByDomain_;
}

std::vector<std::string> CertificatePairPaths(const std::string& text) {
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < spaced.size()) {
    while (i < spaced.size() && std::isspace(static_cast<unsigned char>(spaced[i]))) ++i;
    size_t j = i;
    while (j < spaced.size() && !std::isspace(static_cast<unsigned char>(spaced[j]))) ++j;
    if (j > i) parts.push_back(spaced.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::vector<CertificatePtr> LoadCertificates(const std::map<std::string, std::string>& certs, TLSSettings& settings) {
  std::vector<CertificatePtr> list;
  std::vector<std::string> domains;
  const auto before = settings.FileCertificatesByDomain();
  std::map<std::string, CertificatePtr> loaded;
  const auto keepBefore = [&](const std::string& domain) {
    const auto it = before.find(domain);
    if (it == before.end()) return;
    DefaultLog().Printf("[SSL] {}: the certificate loaded before stays", domain);
    list.push_back(it->second);
    appendUnique(domains, domain);
    loaded[domain] = it->second;
  };
  for (const auto& [domain, text] : certs) {
    const std::vector<std::string> parts = CertificatePairPaths(text);
    if (parts.size() != 2) {
      DefaultLog().Printf("ERR: {} certificates found. Must be pair.", parts.size());
      keepBefore(domain);
      continue;
    }
    auto pair = LoadX509KeyPair(parts[0], parts[1]);
    if (!pair) {
      DefaultLog().Printf("Loading Key Pair Failed: {}", pair.error().text());
      keepBefore(domain);
      continue;
    }
    list.push_back(*pair);
    appendUnique(domains, domain);
    loaded[domain] = *pair;
  }
  settings.SetFileCertificatesByDomain(std::move(loaded));
  settings.SetLocalCertDomains(std::move(domains));
  settings.SetFileCertificates(list);
  return list;
}

std::vector<CertificatePtr> LoadAutoCertCertificates(
    const std::vector<std::string>& domainsSSL,
    const std::function<Result<CertificatePtr>(const std::string& domain)>& getCertificate, TLSSettings& settings) {
  std::vector<CertificatePtr> automatic;
  std::vector<std::pair<std::string, CertificatePtr>> byDomain;
  std::vector<std::string> domains;
  const auto local = settings.LocalCertDomains();
  // A first issuance can block for minutes: a few run at once, so that a
  // domain that never validates does not hold up the others. Outcomes are
  // logged and collected in the configured order.
  std::vector<std::optional<Result<CertificatePtr>>> got(domainsSSL.size());
  {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < domainsSSL.size();) {
        if (!inSlice(domainsSSL[i], local)) got[i].emplace(getCertificate(domainsSSL[i]));
      }
    };
    std::vector<std::thread> workers;
    const size_t n = std::min(kConcurrentIssuances, domainsSSL.size());
    for (size_t w = 1; w < n; w++) workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
  }
  for (size_t i = 0; i < domainsSSL.size(); i++) {
    const auto& domain = domainsSSL[i];
    if (!got[i]) {
      DefaultLog().Printf("[AutoCert] Skip {} certificate loading. Already loaded from custom paths", domain);
      continue;
    }
    auto& cert = *got[i];
    if (!cert) {
      DefaultLog().Printf("[AutoCert] {}: validate, create/renew certificate: {}", domain, cert.error().text());
      continue;
    }
    automatic.push_back(*cert);
    if (!inSlice(domain, domains)) byDomain.emplace_back(domain, *cert);
    appendUnique(domains, domain);
  }
  settings.SetACMECertDomains(std::move(domains));
  settings.SetAutomaticCertificates(std::move(byDomain));
  return automatic;
}

}  // namespace kova
