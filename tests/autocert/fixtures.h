// Shared test fixtures: keys, certificates and a fake ACME client.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "autocert/acme_client.h"
#include "autocert/certificate.h"
#include "autocert/key.h"

namespace kova::autocert::testing {

inline SigningKey ecKey() { return *GenerateECDSAKey(); }

// A leaf for names, valid from notBefore to notAfter, self-signed with key.
inline std::string leafDER(const SigningKey& key, const std::vector<std::string>& names,
                           Clock::time_point notBefore = Clock::now() - std::chrono::hours(1),
                           Clock::time_point notAfter = Clock::now() + std::chrono::hours(24 * 90)) {
  CertificateTemplate t;
  t.commonName = names.empty() ? "test" : names[0];
  t.dnsNames = names;
  t.notBefore = notBefore;
  t.notAfter = notAfter;
  return *makeCertificate(t, key, key, nullptr);
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-autocert-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A CA for the fake client: an issuing certificate and its key.
struct TestCA {
  SigningKey key = ecKey();
  X509Ptr cert;
  TestCA() {
    CertificateTemplate t;
    t.commonName = "kova test CA";
    t.notBefore = Clock::now() - std::chrono::hours(1);
    t.notAfter = Clock::now() + std::chrono::hours(24 * 365);
    t.isCA = true;
    cert = *ParseCertificate(*makeCertificate(t, key, key, nullptr));
  }
};

// Records every call; behaviour set by the public fields.
class FakeAcmeClient : public AcmeClient {
 public:
  // The authority key identifier of the certificates it issues.
  static constexpr const char* kAuthorityKeyID = "kova-test-ca-key-id!";
  // What Authorize returns: statuses in turn (the last repeats) and the offered challenge types.
  std::vector<std::string> authzStatuses = {"pending"};
  std::vector<std::string> offered = {"http-01"};
  int registerStatus = 0;  // non-zero: Register fails with an ACME error of this status
  bool failAccept = false;
  bool failWait = false;
  std::set<std::string> failWaitTypes;  // fail the wait after accepting one of these
  std::atomic<bool> failCreate{false};
  Duration certLifetime = std::chrono::hours(24 * 90);
  // Errors the next Authorize calls return, in turn (then they succeed).
  std::vector<std::string> authorizeErrors;
  std::chrono::milliseconds createDelay{0};

  std::atomic<int> registers{0}, authorizes{0}, accepts{0}, waits{0}, creates{0};
  mutable std::mutex mu;
  std::vector<std::string> acceptedTypes;
  std::vector<std::string> replaces;  // the replaces of every Authorize, "" for none
  // What GetRenewalInfo answers (none: the CA offers no renewal information)
  // and the ids it was asked for.
  std::optional<Result<std::optional<RenewalInfo>>> renewalInfo;
  std::vector<std::string> infoAsked;
  std::vector<SigningKey> registeredKeys;
  // Called while a challenge is being accepted (the answers are published then).
  std::function<void(const Challenge&)> onAccept;

  TestCA ca;

  MaybeError Register(const ContextPtr&, const Account&, const PromptFunc& prompt, int* status) override {
    registers++;
    {
      std::lock_guard lock(mu);
      registeredKeys.push_back(Key());
    }
    if (prompt) prompt("https://ca.example/tos");
    if (registerStatus != 0) {
      *status = registerStatus;
      return Error("acme: " + std::to_string(registerStatus) + " error");
    }
    return std::nullopt;
  }

  Result<Authorization> Authorize(const ContextPtr&, const std::string& domain, const std::string& repl) override {
    int n = authorizes++;
    {
      std::lock_guard lock(mu);
      replaces.push_back(repl);
      if (!authorizeErrors.empty()) {
        std::string text = authorizeErrors.front();
        authorizeErrors.erase(authorizeErrors.begin());
        return Error(text);
      }
    }
    Authorization a;
    a.URI = "https://ca.example/authz/" + std::to_string(n);
    a.Domain = domain;
    a.Status = authzStatuses[std::min<size_t>(static_cast<size_t>(n), authzStatuses.size() - 1)];
    for (const auto& t : offered) a.Challenges.push_back({t, "https://ca.example/chal/" + t, "tok-" + t, "pending"});
    return a;
  }

  bool OffersRenewalInfo() const override {
    std::lock_guard lock(mu);
    return renewalInfo.has_value();
  }

  Result<std::optional<RenewalInfo>> GetRenewalInfo(const ContextPtr&, const std::string& certID) override {
    std::lock_guard lock(mu);
    infoAsked.push_back(certID);
    if (!renewalInfo) return std::optional<RenewalInfo>();
    return *renewalInfo;
  }

  MaybeError Accept(const ContextPtr&, const Challenge& c) override {
    accepts++;
    {
      std::lock_guard lock(mu);
      acceptedTypes.push_back(c.Type);
    }
    if (onAccept) onAccept(c);
    if (failAccept) return Error("acme: accept failed");
    return std::nullopt;
  }

  MaybeError WaitAuthorization(const ContextPtr&, const std::string&) override {
    waits++;
    std::string last;
    {
      std::lock_guard lock(mu);
      if (!acceptedTypes.empty()) last = acceptedTypes.back();
    }
    if (failWait || failWaitTypes.count(last)) {
      return Error("acme: authorization invalid: " + last +
                   ": urn:ietf:params:acme:error:unauthorized: key authorization mismatch");
    }
    return std::nullopt;
  }

  Result<std::vector<std::string>> CreateCert(const ContextPtr&, const std::string& csrDER, Duration, bool) override {
    creates++;
    if (createDelay.count() > 0) std::this_thread::sleep_for(createDelay);
    if (failCreate) return Error("acme: create failed");
    auto p = reinterpret_cast<const unsigned char*>(csrDER.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csrDER.size()));
    if (req == nullptr) return Error("bad csr");
    SigningKey pub(X509_REQ_get_pubkey(req), EVP_PKEY_free);
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    X509_REQ_free(req);
    CertificateTemplate t;
    t.commonName = cn;
    t.dnsNames = {cn};
    t.notBefore = Clock::now() - std::chrono::minutes(1);
    t.notAfter = Clock::now() + std::chrono::duration_cast<Clock::duration>(certLifetime);
    t.authorityKeyID = kAuthorityKeyID;
    auto leaf = makeCertificate(t, pub, ca.key, ca.cert.get());
    if (!leaf) return leaf.error();
    return std::vector<std::string>{*leaf, CertificateDER(ca.cert.get())};
  }
};

}  // namespace kova::autocert::testing
