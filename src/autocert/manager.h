// The certificate manager: given the server name of a TLS handshake it
// returns a certificate for it, from memory, from the cache or, the first
// time, from an ACME certificate authority. It never logs; every error is
// returned to the caller.
//
// A Manager must be owned by a std::shared_ptr (its timers and tasks hold
// weak references to it). Entry points for the front servers:
//   GetCertificate(name)   the TLS certificate hook (blocks while a first
//                          certificate is issued, up to 5 minutes)
//   SetHostPolicy(...)     installs HostWhitelist of the TLS domains
//   HTTPHandler(fallback)  answers "/.well-known/acme-challenge/" requests
//   TryDomainRenewal(d)    the expiry watcher's on-demand renewal
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "autocert/acme_client.h"
#include "autocert/cache.h"
#include "autocert/certificate.h"
#include "autocert/context.h"
#include "autocert/http_handler.h"
#include "autocert/key.h"
#include "util/result.h"

namespace kova::autocert {

// Decides whether a certificate may be requested for host; none admits it.
using HostPolicy = std::function<MaybeError(const ContextPtr& ctx, const std::string& host)>;

// Admits exactly the listed names (no case folding, no port stripping).
HostPolicy HostWhitelist(const std::vector<std::string>& hosts);
// Always agrees to the CA's terms of service.
bool AcceptTOS(const std::string& tosURL);

// A domain's certificate in memory. The record is a reader/writer lock of its
// own: the task issuing the domain's first certificate holds it for writing.
struct certState {
  std::shared_mutex mu;
  bool locked = false;
  SigningKey key;
  std::vector<std::string> cert;
  X509Ptr leaf;

  Result<TLSCertificatePtr> tlscert() const;
};
using CertStatePtr = std::shared_ptr<certState>;

class domainRenewal;

struct RenewalResult {
  bool renewed = false;
  Duration timeToExpiry{0};
  MaybeError err;
  // The margin the tested certificate is renewed at: a third of its
  // lifetime (RenewBefore when the lifetime is unknown).
  Duration renewWindow{0};
  // Due by its lifetime, but the CA's renewal window lies later: not
  // renewed, and no failure.
  bool deferred = false;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Settings: set before first use (HostPolicy may change at any time).
  PromptFunc Prompt;
  CachePtr Cache;
  Duration RenewBefore{0};
  AcmeClientPtr Client;
  // What a new client is made from when Client is none (at the first order).
  ACMEClientOptions ClientOptions;
  std::string Email;
  bool ForceRSA = false;
  // Leases taken in Cache around each order and the account's registration,
  // so that instances sharing one store order each certificate once; a
  // holder that dies frees its lease after LockLease.
  Duration LockLease{std::chrono::seconds(30)};

  void SetHostPolicy(HostPolicy policy);

  // What the manager tells its owner (it never logs). Called on the task
  // that installed or failed, with no manager lock held; must not block.
  struct Events {
    // A certificate for domain entered memory: issued, renewed, adopted from
    // the cache or loaded from it. Handshakes from now on must get it.
    std::function<void(const std::string& domain, const TLSCertificatePtr& cert)> Installed;
    // A retry of a failed first issuance failed too; the next one follows
    // after retryIn.
    std::function<void(const std::string& domain, const Error& err, Duration retryIn)> IssueFailed;
    // The CA issued a new certificate for domain (renewed: it replaces one).
    std::function<void(const std::string& domain, bool renewed)> Issued;
    // A timer-driven renewal failed; the certificate in memory stays served
    // and the next try follows after retryIn.
    std::function<void(const std::string& domain, const Error& err, Duration retryIn)> RenewalFailed;
    // An issued certificate could not be stored; it is served all the same.
    std::function<void(const std::string& domain, const Error& err)> StoreFailed;
    // The domain's orders go to the second CA from now on, for why.
    std::function<void(const std::string& domain, const std::string& why)> FellBack;
    // A cache entry that does not parse was moved aside (to movedTo, or
    // removed when movedTo is empty) and counts as a miss.
    std::function<void(const std::string& key, const std::string& movedTo, const Error& why)> BadEntry;
  };
  void SetEvents(Events events);

  // A failed first issuance is tried again after RetryBase, doubling after
  // each failure up to RetryMax, each delay shortened by up to a fifth at
  // random so that many domains (or instances) do not retry in step.
  Duration RetryBase{std::chrono::minutes(1)};
  Duration RetryMax{std::chrono::hours(1)};
  // The delay before retry number attempt (0 for the first).
  Duration issueRetryDelay(int attempt) const;
  // The delay of the domain's pending issuance retry, if one is armed.
  std::optional<Duration> pendingIssueRetry(const std::string& domain);

  // A second CA for a domain whose orders from Client keep failing: after
  // FallbackAfter failed attempts in a row, or at once when Client asked to
  // wait (Retry-After) longer than FallbackWait. After a certificate from
  // it, the domain's next attempt goes to Client once more. None: Client only.
  AcmeClientPtr FallbackClient;
  int FallbackAfter = 3;
  Duration FallbackWait{std::chrono::hours(1)};
  // Which CA the domain's next order goes to: 0 for Client, 1 for FallbackClient.
  int issuerFor(const std::string& domain);

  // The shortest wait before asking the CA again for a certificate's
  // renewal information, whatever its Retry-After says.
  Duration RenewalInfoFloor{std::chrono::minutes(1)};
  // The delay before the next attempt for domain after err: usual, or
  // longer when the CA asked to wait (Retry-After) or said rateLimited
  // (exponential from RetryBase per such failure in a row, at most 12 hours).
  Duration failureDelay(const std::string& domain, const Error& err, Duration usual);
  // The end of the wait the CA asked for before the next request about domain.
  std::optional<Clock::time_point> heldUntil(const std::string& domain);

  // The TLS certificate hook: a certificate for the handshake's server name.
  Result<TLSCertificatePtr> GetCertificate(const std::string& serverName);

  // A handler that answers http-01 challenge requests and passes every other
  // request to fallback (none: handleHTTPRedirect). Also admits "http-01"
  // as a challenge type.
  HTTPHandlerFunc HTTPHandler(HTTPHandlerFunc fallback = nullptr);

  // Admits "tls-alpn-01": the owner answers handshakes that offer the ALPN
  // protocol "acme-tls/1" with TLSALPNCert (RFC 8737).
  void EnableTLSALPN01();
  // The pending tls-alpn-01 answer for the handshake's server name, from
  // memory or from the cache (another manager may have published it); null
  // when there is none.
  TLSCertificatePtr TLSALPNCert(const std::string& serverName);

  // The challenge types a domain's front servers can answer, best first.
  // Admitted types in this list are tried first, the other admitted ones
  // after them. None: "tls-alpn-01", then "http-01".
  using ChallengePreference = std::function<std::vector<std::string>(const std::string& domain)>;
  void SetChallengePreference(ChallengePreference p);
  // The admitted challenge types for domain, in the order verify tries them.
  std::vector<std::string> challengeTypes(const std::string& domain);

  // Per domain: failed orders (or attempts refused before ordering) and the
  // time the renewal timer fires next (zero while none is armed).
  struct DomainStatus {
    uint64_t failures = 0;
    Clock::time_point nextRenewal{};
    // What set nextRenewal: "lifetime" (a third of it left), "renewal info"
    // (the CA's window, or when to ask for it again), "retry" (after a
    // failure), "backoff" (the CA asked to wait).
    std::string basis;
    int rateLimitedInRow = 0;
    // Failed attempts in a row at the first CA, and the CA of the last certificate.
    int primaryFailuresInRow = 0;
    int issuedBy = 0;
    int lastIssuer = 0;  // of the last attempt
  };
  std::map<std::string, DomainStatus> Status() const;

  // Tests the domain's cached certificate and renews it at once when it
  // expires within RenewBefore (or a third of a shorter lifetime).
  RenewalResult TryDomainRenewal(const std::string& domain);

  // Fleet: polls Cache every interval (cheap stamps) for certificates of the
  // domains in memory that another instance stored, and installs a newer
  // one. Runs while the manager lives.
  void WatchStore(Duration interval);
  // One poll; the number of certificates adopted.
  int adoptFromStore();

  // ---- Internal operations; public so that tests can drive them. ----
  HostPolicy hostPolicy() const;
  Result<TLSCertificatePtr> cert(const ContextPtr& ctx, const std::string& name);
  // ordered (when given) tells whether a certificate was ordered, or one that
  // another instance stored meanwhile was taken.
  Result<TLSCertificatePtr> createCert(const ContextPtr& ctx, const std::string& domain, bool* ordered = nullptr);
  // The store's lease for ordering name ("account" or a domain); waits while
  // another instance holds it.
  Result<std::unique_ptr<class Lease>> orderLease(const ContextPtr& ctx, const std::string& name);
  // The domain's record and whether this call created it (then write-locked).
  Result<std::pair<CertStatePtr, bool>> getCertState(const std::string& domain);
  MaybeError cachePut(const ContextPtr& ctx, const std::string& domain, const TLSCertificate& cert);
  Result<TLSCertificatePtr> cacheGet(const ContextPtr& ctx, const std::string& domain);
  // The entry under key, holding a certificate valid now for domain.
  Result<TLSCertificatePtr> cacheLoad(const ContextPtr& ctx, const std::string& key, const std::string& domain);

  // ACME exchange.
  struct IssuedCert {
    std::vector<std::string> chain;
    X509Ptr leaf;
  };
  // Checks the cache is writable, then orders; every failure is counted.
  Result<IssuedCert> authorizedCert(const ContextPtr& ctx, const SigningKey& key, const std::string& domain);
  Result<IssuedCert> authorizedCertOnce(const ContextPtr& ctx, const SigningKey& key, const std::string& domain,
                                        int issuer = 0);
  // One authorization and order with the registered client.
  Result<IssuedCert> issueWith(const ContextPtr& ctx, const AcmeClientPtr& client, const SigningKey& key,
                               const std::string& domain);
  MaybeError verify(const ContextPtr& ctx, const AcmeClientPtr& client, const std::string& domain);
  // The ARI id of the certificate the next order for domain replaces ("": none).
  void setReplaces(const std::string& domain, const std::string& certID);
  std::string replacesFor(const std::string& domain);
  // The client asked for the renewal information of domain's certificate
  // (the CA that issued it), and the one whose waits hold its next order.
  AcmeClientPtr renewalInfoClient(const std::string& domain = "");
  AcmeClientPtr orderClient(const std::string& domain);
  Result<std::function<void()>> fulfill(const ContextPtr& ctx, const AcmeClientPtr& client, const Challenge& chal,
                                        const std::string& domain);
  void putALPNCert(const ContextPtr& ctx, const std::string& domain, const std::string& token,
                   const TLSCertificatePtr& cert);
  void deleteALPNCert(const std::string& domain, const std::string& token);
  Result<SigningKey> accountKey(const ContextPtr& ctx);
  // The registered client of the CA (0: Client, 1: FallbackClient).
  Result<AcmeClientPtr> acmeClient(const ContextPtr& ctx, int issuer = 0);
  // Drops the registered client c, so that the next acmeClient registers again.
  void forgetClient(const AcmeClientPtr& c);

  // http-01 answers.
  Result<std::string> httpToken(const ContextPtr& ctx, const std::string& path);
  void putHTTPToken(const ContextPtr& ctx, const std::string& path, const std::string& answer);
  void deleteHTTPToken(const std::string& path);

  // Renewal.
  void renew(const std::string& domain, const SigningKey& key, Clock::time_point expiry,
             Clock::time_point notBefore = {});
  // The same for the certificate leaf, whose renewal information (when the
  // CA offers it) is asked for first.
  void renew(const std::string& domain, const SigningKey& key, const X509Ptr& leaf);
  Duration renewBefore() const;
  std::shared_ptr<domainRenewal> renewalFor(const std::string& domain);

  // How long a failed first issuance blocks new attempts for the domain.
  Duration failureWindow{std::chrono::minutes(1)};

 private:
  friend class domainRenewal;

  // Runs fn as a control task while this manager lives.
  void spawn(std::function<void(Manager&)> fn);
  void installed(const std::string& domain, const TLSCertificatePtr& cert);
  // Remembers the store's stamp of the domain's entry as the one in memory.
  void noteStamp(const std::string& domain);
  void armStoreWatch(Duration interval);
  std::shared_ptr<const Events> events() const { return events_.load(); }
  void noteFailure(const std::string& domain);
  void noteNextRenewal(const std::string& domain, Clock::time_point at, std::string basis);
  // Moves a cache entry that does not parse out of the way and reports it.
  void setAside(const ContextPtr& ctx, const std::string& key, const Error& why);
  // Arms the domain's next issuance retry unless one is pending (after err,
  // when given); returns its delay.
  Duration scheduleIssueRetry(const std::string& domain, const Error* err = nullptr);
  void runIssueRetry(const std::string& domain);

  std::atomic<std::shared_ptr<const Events>> events_;

  struct issueRetry {
    int attempts = 0;
    bool pending = false;
    Duration delay{0};
  };
  std::mutex retryMu;
  std::map<std::string, issueRetry> retries;

  std::atomic<std::shared_ptr<const HostPolicy>> hostPolicy_;

  std::mutex clientMu;
  AcmeClientPtr client;
  AcmeClientPtr fallbackRegistered_;

  std::mutex replacesMu;
  std::map<std::string, std::string> replaces_;

  mutable std::mutex statusMu;
  std::map<std::string, DomainStatus> status_;

  std::mutex stateMu;
  std::map<std::string, CertStatePtr> state;

  std::mutex renewalMu;
  std::map<std::string, std::shared_ptr<domainRenewal>> renewal;

  std::atomic<std::shared_ptr<const ChallengePreference>> preference_;

  std::shared_mutex tokensMu;
  bool tryHTTP01 = false;
  bool tryTLSALPN01 = false;
  std::map<std::string, std::string> httpTokens;
  std::map<std::string, TLSCertificatePtr> alpnCerts;  // by domain
  std::map<std::string, std::string> alpnTokens;       // by domain: the token of alpnCerts' answer

  // The store stamps of the certificates in memory, as last adopted or seen.
  std::mutex stampsMu;
  std::map<std::string, std::string> stamps;
};

// The cache key of an http-01 answer: "http-01-" and the path's last element.
std::string httpTokenCacheKey(const std::string& path);
// The cache key of the domain's pending tls-alpn-01 answer: "tls-alpn-01-"
// and the domain; it holds the token whose entry has the answer, under
// "tls-alpn-01-", the domain, "-" and the token. Keyed per token, the
// answers of two instances never overwrite each other.
std::string alpnCertCacheKey(const std::string& domain);
std::string alpnCertCacheKey(const std::string& domain, const std::string& token);

}  // namespace kova::autocert
