// The ACME client the certificate manager talks to. AcmeClient is the seam
// (tests put a fake behind it); NewACMEClient builds the RFC 8555 client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autocert/certificate.h"
#include "autocert/context.h"
#include "autocert/key.h"
#include "autocert/renewal_info.h"
#include "util/result.h"

namespace kova::autocert {

// The production directory of Let's Encrypt.
inline constexpr const char* kLetsEncryptURL = "https://acme-v02.api.letsencrypt.org/directory";

struct Challenge {
  std::string Type;
  std::string URI;
  std::string Token;
  std::string Status;
};

struct Authorization {
  std::string URI;
  std::string Status;
  std::string Domain;
  std::vector<Challenge> Challenges;
};

struct Account {
  std::vector<std::string> Contact;
  std::string URI;
};

using PromptFunc = std::function<bool(const std::string& tosURL)>;

class AcmeClient {
 public:
  virtual ~AcmeClient() = default;

  // The account key; set once before the first request.
  SigningKey Key() const;
  void SetKey(SigningKey key);

  // Registers the account. An ACME error answer sets *httpStatus to the
  // answer's status (409: the key is already registered).
  virtual MaybeError Register(const ContextPtr& ctx, const Account& account, const PromptFunc& prompt,
                              int* httpStatus) = 0;
  // Starts authorizing domain (a new order) and returns the authorization
  // with its challenges. replaces, when not empty, is the ARI id of the
  // certificate the order replaces (RFC 9773 section 5).
  virtual Result<Authorization> Authorize(const ContextPtr& ctx, const std::string& domain,
                                          const std::string& replaces) = 0;
  // Tells the CA the challenge is ready to be validated.
  virtual MaybeError Accept(const ContextPtr& ctx, const Challenge& challenge) = 0;
  // Waits until the authorization is valid; an error when it turns invalid.
  virtual MaybeError WaitAuthorization(const ContextPtr& ctx, const std::string& uri) = 0;
  // Issues a certificate for the request; the DER chain, leaf first (with
  // bundle, the issuers follow).
  virtual Result<std::vector<std::string>> CreateCert(const ContextPtr& ctx, const std::string& csrDER,
                                                      Duration validity, bool bundle) = 0;

  // The CA's renewal information for the certificate whose ARI id is
  // certID; none when the CA offers none (the default).
  virtual Result<std::optional<RenewalInfo>> GetRenewalInfo(const ContextPtr& ctx, const std::string& certID);
  // How messages name the CA: its directory URL.
  virtual std::string Name() const { return "the CA"; }

  // Whether GetRenewalInfo may have something to say: false once the CA is
  // known to offer no renewal information (the default).
  virtual bool OffersRenewalInfo() const { return false; }

  // The end of the wait the CA asked for (the Retry-After of an error
  // answer) before the next request about domain, or about anything; none
  // once it has passed. Requests are not sent while it runs.
  std::optional<Clock::time_point> RetryAfter(const std::string& domain) const;
  // Records such a wait for domain ("": for every request).
  void NoteRetryAfter(const std::string& domain, Clock::time_point until);

  // The http-01 answer for token.
  Result<std::string> HTTP01ChallengeResponse(const std::string& token) const;
  // The tls-alpn-01 answer for token (RFC 8737): a self-signed certificate
  // for domain, valid for 24 hours, whose critical acmeIdentifier extension
  // holds the SHA-256 of the key authorization.
  Result<TLSCertificatePtr> TLSALPN01ChallengeCert(const std::string& token, const std::string& domain) const;

 private:
  mutable std::mutex keyMu_;
  SigningKey key_;
  std::map<std::string, Clock::time_point> waits_;  // guarded by keyMu_
};
using AcmeClientPtr = std::shared_ptr<AcmeClient>;

// What an error answer of the CA said: its HTTP status and the problem
// document's type (RFC 7807), read back from the text of problem errors
// ("acme: <status> <type>: <detail>"). Zero and empty for other errors.
struct ProblemInfo {
  int status = 0;
  std::string type;
};
ProblemInfo problemOf(const Error& err);

// Whether the CA refused a request because it no longer knows the account:
// accountDoesNotExist, or unauthorized for the account's key (RFC 8555 7.3).
bool IsAccountGone(const Error& err);

// The problem type of a CA that asks for fewer requests (RFC 8555 section 6.6).
inline constexpr const char* kRateLimited = "urn:ietf:params:acme:error:rateLimited";

struct ACMEClientOptions {
  // Empty: KOVA_ACME_DIRECTORY, else Let's Encrypt's production directory.
  std::string directoryURL;
  // A PEM bundle of the trust anchors; empty: KOVA_ACME_CA_FILE, else the
  // system's trust store.
  std::string caFile;
  // External account binding (RFC 8555 section 7.3.4): the key id and the
  // base64url MAC key the CA handed out; both empty: none.
  std::string eabKeyID;
  std::string eabMACKey;
};

// An RFC 8555 client. An EAB MAC key that is not base64url is an error.
Result<AcmeClientPtr> NewACMEClient(const ACMEClientOptions& options);
Result<AcmeClientPtr> NewACMEClient(const std::string& directoryURL = "", const std::string& caFile = "");

}  // namespace kova::autocert
