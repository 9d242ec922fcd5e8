// The one set of TLS server settings that every TLS front server shares:
// protocol versions, cipher suites and curves, ALPN, the certificate list
// with its name map, and the certificate hook of the automatic certificates.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/certificate.h"
#include "util/result.h"

namespace kova {

struct HelloInfo {
  std::string serverName;  // as sent, empty without SNI
  std::string localAddr;   // "host:port" of our end
  std::string remoteAddr;  // "host:port" of the client
  bool acmeTLS = false;    // the client offered ALPN "acme-tls/1": a tls-alpn-01 validation
};

class TLSSettings {
 public:
  // Answers the handshakes it wants (a certificate), or returns a null
  // certificate to let the list decide. An error fails the handshake.
  using Hook = std::function<Result<CertificatePtr>(const HelloInfo&)>;

  TLSSettings();
  ~TLSSettings();
  TLSSettings(const TLSSettings&) = delete;
  TLSSettings& operator=(const TLSSettings&) = delete;

  SSL_CTX* native() const { return ctx_; }

  // Replaces the list and rebuilds the name map (subject CN and DNS names;
  // a later certificate wins a name).
  void SetCertificates(std::vector<CertificatePtr> list);
  // The list is the certificates from files followed by one automatic
  // certificate per domain. These replace one part and keep the other.
  void SetFileCertificates(std::vector<CertificatePtr> files);
  // A domain whose installed certificate expires later than the given one
  // keeps it: a renewal that raced the load is never undone.
  void SetAutomaticCertificates(std::vector<std::pair<std::string, CertificatePtr>> automatic);
  // Installs or replaces one domain's automatic certificate (same rule);
  // handshakes from now on get it.
  void InstallAutomatic(const std::string& domain, CertificatePtr cert);
  std::vector<CertificatePtr> Certificates() const;
  void SetHook(Hook hook);
  // Answers tls-alpn-01 validations (RFC 8737): the challenge certificate
  // for the server name, or null, which fails the handshake. Such a
  // handshake never gets a certificate of the list.
  using ChallengeHook = std::function<CertificatePtr(const std::string& serverName)>;
  void SetChallengeHook(ChallengeHook hook);
  // Whether a handshake can get a certificate at all.
  bool HasCertificateSource() const;
  // Whether ALPN offers "h2" before "http/1.1" (set at start).
  void SetHTTP2(bool on) { http2_.store(on, std::memory_order_relaxed); }
  bool HTTP2() const { return http2_.load(std::memory_order_relaxed); }

  // Exact-name lookup in the name map; null when absent.
  CertificatePtr Lookup(const std::string& name) const;

  // The certificate for one handshake: for a tls-alpn-01 validation the
  // challenge hook only; else the hook first (when installed and
  // a name was sent or the list is empty), then the list's own choice:
  // lower-cased name without trailing dots, then wildcards from the left,
  // then the first certificate.
  Result<CertificatePtr> Select(const HelloInfo& hello) const;

  // The addresses the hook compares; set on each connection before the handshake.
  static void SetConnectionInfo(SSL* ssl, std::string localAddr, std::string remoteAddr);

  // Bookkeeping of which domains each source serves.
  void SetLocalCertDomains(std::vector<std::string> d);
  std::vector<std::string> LocalCertDomains() const;
  // The certificate each Certs entry loaded last.
  void SetFileCertificatesByDomain(std::map<std::string, CertificatePtr> m);
  std::map<std::string, CertificatePtr> FileCertificatesByDomain() const;
  void SetACMECertDomains(std::vector<std::string> d);
  std::vector<std::string> ACMECertDomains() const;

 private:
  struct State {
    std::vector<CertificatePtr> files;
    std::vector<std::pair<std::string, CertificatePtr>> automatic;
    std::vector<CertificatePtr> list;  // files, then the automatic ones
    std::unordered_map<std::string, CertificatePtr> names;
    Hook hook;
    ChallengeHook challengeHook;
  };
  // Publishes next with its list and name map rebuilt; mu_ held.
  void publish(std::shared_ptr<State> next);
  std::shared_ptr<const State> state() const;
  static int onServerName(SSL* ssl, int* alert, void* arg);
  static int onClientHello(SSL* ssl, int* alert, void* arg);

  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> http2_{false};
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;
  std::vector<std::string> localCertDomains_;
  std::map<std::string, CertificatePtr> fileByDomain_;
  std::vector<std::string> acmeCertDomains_;
};

// The process-wide settings object.
TLSSettings& SharedTLSSettings();

// The file names of a Certs value ("cert.pem, key.pem": comma or space
// separated); a value that is a pair has two.
std::vector<std::string> CertificatePairPaths(const std::string& text);

// Loads every pair of the Certs map into the shared settings (replacing the
// list) and records the domains that loaded. Returns the loaded list. A pair
// that does not load keeps the certificate it loaded before, if any (a file
// caught half-written by a reload takes no site's certificate away).
std::vector<CertificatePtr> LoadCertificates(const std::map<std::string, std::string>& certs, TLSSettings& settings);

// How many domains LoadAutoCertCertificates gets at once.
inline constexpr size_t kConcurrentIssuances = 4;

// Gets a certificate for each TLS domain without a file certificate (up to
// kConcurrentIssuances at once), and makes them the automatic part of the
// list. getCertificate must be safe to call concurrently. Returns them.
std::vector<CertificatePtr> LoadAutoCertCertificates(
    const std::vector<std::string>& domainsSSL,
    const std::function<Result<CertificatePtr>(const std::string& domain)>& getCertificate, TLSSettings& settings);

}  // namespace kova
