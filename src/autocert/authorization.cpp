// The manager's exchange with the ACME CA: account, domain authorization
// with one challenge type after another, certificate request.
#include <algorithm>
#include <cctype>
#include <vector>

#include "autocert/lease.h"
#include "autocert/manager.h"
#include "autocert/pem.h"
#include "autocert/renewal_info.h"
#include "util/message_text.h"

namespace kova::autocert {

namespace {

// The result points into challenges, so it is good only while that vector lives; verify uses it
// within the round that fetched the authorization. The first entry of the type wins, and null
// means the CA did not offer it.
const Challenge* pickChallenge(const std::string& type, const std::vector<Challenge>& challenges) {
  for (const auto& c : challenges) {
    if (c.Type == type) return &c;
  }
  return nullptr;
}

std::string quoteList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& s : items) quoted.push_back(Quote(s));
  return FormatList(quoted);
}

}  // namespace

Result<Manager::IssuedCert> Manager::authorizedCert(const ContextPtr& ctx, const SigningKey& key,
                                                    const std::string& domain) {
  const int issuer = issuerFor(domain);
  bool fellBack = false;
  int failuresInRow = 0;
  {
    std::lock_guard lock(statusMu);
    auto& st = status_[domain];
    fellBack = issuer == 1 && st.lastIssuer != 1;
    st.lastIssuer = issuer;
    failuresInRow = st.primaryFailuresInRow;
  }
  if (fellBack) {
    auto e = events();
    if (e && e->FellBack) {
      const std::string first = Client ? Client->Name() : "the first CA";
      std::string why =
          failuresInRow >= FallbackAfter
              ? std::to_string(failuresInRow) + " failed attempts in a row at " + first
              : first + " asked to wait until " + FormatRFC3339(Client->RetryAfter(domain).value_or(Clock::now()));
      e->FellBack(domain, why + "; ordering from " + FallbackClient->Name());
    }
  }
  auto issued = authorizedCertOnce(ctx, key, domain, issuer);
  if (!issued) noteFailure(domain);
  std::lock_guard lock(statusMu);
  auto& st = status_[domain];
  if (issued) {
    st.rateLimitedInRow = 0;
    st.issuedBy = issuer;
    // After a certificate from the second CA the first gets one attempt
    // again; one more failure sends the domain straight back.
    st.primaryFailuresInRow = issuer == 0 ? 0 : std::max(0, FallbackAfter - 1);
  } else if (issuer == 0) {
    st.primaryFailuresInRow++;
  }
  return issued;
}

Result<Manager::IssuedCert> Manager::authorizedCertOnce(const ContextPtr& ctx, const SigningKey& key,
                                                        const std::string& domain, int issuer) {
  // A certificate that could not be stored would be ordered again and again.
  if (Cache) {
    if (auto err = Cache->CheckWritable(ctx)) {
      return Error("acme/autocert: certificate cache not writable, no order placed: " + err->text());
    }
  }
  for (int attempt = 0;; attempt++) {
    auto client = acmeClient(ctx, issuer);
    if (!client) return client.error();
    auto issued = issueWith(ctx, *client, key, domain);
    // A CA that lost its accounts (a reset test CA, a deactivated account)
    // refuses the old one: register once more, then order again.
    if (issued || attempt > 0 || !IsAccountGone(issued.error())) return issued;
    forgetClient(*client);
  }
}

Result<Manager::IssuedCert> Manager::issueWith(const ContextPtr& ctx, const AcmeClientPtr& client,
                                               const SigningKey& key, const std::string& domain) {
  // Control of the domain is proven first; the request is built and sent only once verify reports
  // no error.
  if (auto err = verify(ctx, client, domain)) return *err;
  // RFC 8555 CAs match the request's subject-alternative names against the
  // order's identifiers, so the domain goes there as well as into the CN.
  auto csr = certRequest(key, domain, {domain});
  if (!csr) return csr.error();
  auto chain = client->CreateCert(ctx, *csr, Duration(0), true);
  if (!chain) return chain.error();
  // The CA's answer gets a check of its own: a chain that is expired, names another domain or
  // carries another key becomes an error here instead of an IssuedCert.
  auto leaf = validCert(domain, *chain, key);
  if (!leaf) return leaf.error();
  return IssuedCert{std::move(*chain), *leaf};
}

MaybeError Manager::verify(const ContextPtr& ctx, const AcmeClientPtr& client, const std::string& domain) {
  const std::vector<std::string> challengeTypes = this->challengeTypes(domain);
  // Answers stay published until verify returns; the last published goes first.
  std::vector<std::function<void()>> cleanups;
  struct RunCleanups {
    std::vector<std::function<void()>>& fns;
    ~RunCleanups() {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    }
  } runCleanups{cleanups};

  size_t nextTyp = 0;
  MaybeError lastErr;
  std::vector<Challenge> offered;  // by the last authorization
  auto unable = [&] {
    std::string text = "acme/autocert: unable to authorize " + Quote(domain) + "; tried " + quoteList(challengeTypes);
    // Why the last attempt failed, in the CA's words.
    if (lastErr) text += "; last error: " + lastErr->text();
    return Error(text);
  };
  for (bool first = true;; first = false) {
    // A failed challenge leaves its authorization invalid: another type
    // needs a new order, and only a type the CA offered is worth one.
    if (!first) {
      while (nextTyp < challengeTypes.size() && pickChallenge(challengeTypes[nextTyp], offered) == nullptr) nextTyp++;
      if (nextTyp == challengeTypes.size()) return unable();
    }
    auto authz = client->Authorize(ctx, domain, replacesFor(domain));
    if (!authz) return authz.error();
    if (authz->Status == "valid") return std::nullopt;
    if (authz->Status == "invalid") return Error("acme/autocert: invalid authorization " + Quote(authz->URI));

    offered = authz->Challenges;
    const Challenge* chal = nullptr;
    while (chal == nullptr && nextTyp < challengeTypes.size()) {
      chal = pickChallenge(challengeTypes[nextTyp], authz->Challenges);
      nextTyp++;
    }
    if (chal == nullptr) return unable();
    auto cleanup = fulfill(ctx, client, *chal, domain);
    if (!cleanup) {
      lastErr = cleanup.error();
      continue;
    }
    cleanups.push_back(std::move(*cleanup));
    if ((lastErr = client->Accept(ctx, *chal))) continue;
    if (!(lastErr = client->WaitAuthorization(ctx, authz->URI))) return std::nullopt;
  }
}

Result<std::function<void()>> Manager::fulfill(const ContextPtr& ctx, const AcmeClientPtr& client,
                                               const Challenge& chal, const std::string& domain) {
  std::weak_ptr<Manager> weak = weak_from_this();
  if (chal.Type == "tls-alpn-01") {
    auto cert = client->TLSALPN01ChallengeCert(chal.Token, domain);
    if (!cert) return cert.error();
    putALPNCert(ctx, domain, chal.Token, *cert);
    return std::function<void()>([this, domain, token = chal.Token] {
      spawn([domain, token](Manager& m) { m.deleteALPNCert(domain, token); });
    });
  }
  if (chal.Type == "http-01") {
    auto answer = client->HTTP01ChallengeResponse(chal.Token);
    if (!answer) return answer.error();
    std::string path = std::string(kChallengePrefix) + chal.Token;
    putHTTPToken(ctx, path, *answer);
    return std::function<void()>([this, path] { spawn([path](Manager& m) { m.deleteHTTPToken(path); }); });
  }
  return Error("acme/autocert: unknown challenge type " + Quote(chal.Type));
}

// The preference can reorder the admitted types but neither add nor remove one. With both
// admitted, a preference of http-01, dns-01, http-01 gives http-01, tls-alpn-01: the unknown and
// the repeated entry are dropped and the unnamed type is appended.
std::vector<std::string> Manager::challengeTypes(const std::string& domain) {
  std::vector<std::string> admitted;
  {
    // The lock covers just the two flags and is released before the preference function, which is
    // caller's code, runs.
    std::shared_lock lock(tokensMu);
    if (tryTLSALPN01) admitted.push_back("tls-alpn-01");
    if (tryHTTP01) admitted.push_back("http-01");
  }
  std::vector<std::string> types;
  // p holds its own reference, so the function stays alive during the call even if
  // SetChallengePreference replaces it meanwhile.
  if (auto p = preference_.load(); p && *p) {
    for (const auto& t : (*p)(domain)) {
      if (std::find(admitted.begin(), admitted.end(), t) != admitted.end() &&
          std::find(types.begin(), types.end(), t) == types.end())
        types.push_back(t);
    }
  }
  for (const auto& t : admitted) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  return types;
}

// An empty function is stored as null, which brings back the default order, tls-alpn-01 before
// http-01.
void Manager::SetChallengePreference(ChallengePreference p) {
  preference_.store(p ? std::make_shared<const ChallengePreference>(std::move(p)) : nullptr);
}

void Manager::EnableTLSALPN01() {
  std::unique_lock lock(tokensMu);
  tryTLSALPN01 = true;
}

std::string alpnCertCacheKey(const std::string& domain) { return "tls-alpn-01-" + domain; }
std::string alpnCertCacheKey(const std::string& domain, const std::string& token) {
  return "tls-alpn-01-" + domain + "-" + token;
}

namespace {

// A challenge token as RFC 8555 makes them (base64url): safe in a cache key.
bool plainToken(std::string_view t) {
  return !t.empty() && t.size() <= 256 &&
         std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

}  // namespace

TLSCertificatePtr Manager::TLSALPNCert(const std::string& serverName) {
  std::string name = serverName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The name becomes a cache key: nothing that could leave the directory.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find('.') == std::string::npos)
    return nullptr;
  std::shared_lock lock(tokensMu);
  auto it = alpnCerts.find(name);
  if (it != alpnCerts.end()) return it->second;
  if (!Cache) return nullptr;
  // Published by the instance that placed the order: the domain's entry
  // names the token, whose entry holds the answer.
  ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto token = Cache->Get(ctx, alpnCertCacheKey(name));
  if (!token || !plainToken(*token)) return nullptr;
  auto c = cacheLoad(ctx, alpnCertCacheKey(name, *token), name);
  return c ? *c : nullptr;
}

void Manager::putALPNCert(const ContextPtr& ctx, const std::string& domain, const std::string& token,
                          const TLSCertificatePtr& cert) {
  std::unique_lock lock(tokensMu);
  alpnCerts[domain] = cert;
  alpnTokens[domain] = token;
  if (!Cache || !plainToken(token)) return;
  // Best effort: this instance answers from memory meanwhile.
  if (!cachePut(ctx, alpnCertCacheKey(domain, token), *cert)) (void)Cache->Put(ctx, alpnCertCacheKey(domain), token);
}

void Manager::deleteALPNCert(const std::string& domain, const std::string& token) {
  std::unique_lock lock(tokensMu);
  if (auto it = alpnTokens.find(domain); it != alpnTokens.end() && it->second == token) {
    alpnTokens.erase(it);
    alpnCerts.erase(domain);
  }
  if (!Cache || !plainToken(token)) return;
  const ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  (void)Cache->Delete(ctx, alpnCertCacheKey(domain, token));  // a stale one is harmless
  // The domain's entry goes only while it still names this token.
  if (auto current = Cache->Get(ctx, alpnCertCacheKey(domain)); current && *current == token)
    (void)Cache->Delete(ctx, alpnCertCacheKey(domain));
}

// Loads the account key or creates and stores one. Without a Cache each call makes a new key that
// is not stored.
Result<SigningKey> Manager::accountKey(const ContextPtr& ctx) {
  if (!Cache) return GenerateECDSAKey();
  const std::string name = "acme_account.key";
  auto data = Cache->Get(ctx, name);
  // Only a true miss creates a key. Other read errors are returned, since a new key would
  // overwrite the one that the existing account belongs to.
  if (!data && IsCacheMiss(data.error())) {
    auto key = GenerateECDSAKey();
    if (!key) return key.error();
    std::string pem;
    if (auto err = encodeECDSAKey(pem, *key)) return *err;
    // Stored before it is handed out: a key that cannot be saved is not used to register.
    if (auto err = Cache->Put(ctx, name, pem)) return *err;
    return key;
  }
  if (!data) return data.error();
  std::string_view rest;
  auto block = PEMDecode(*data, &rest);
  if (!block || block->type.find("PRIVATE") == std::string::npos) {
    return Error("acme/autocert: invalid account key found in cache");
  }
  return parsePrivateKey(block->bytes);
}

void Manager::forgetClient(const AcmeClientPtr& c) {
  std::lock_guard lock(clientMu);
  if (client == c) client.reset();
  if (fallbackRegistered_ == c) fallbackRegistered_.reset();
}

Result<AcmeClientPtr> Manager::acmeClient(const ContextPtr& ctx, int issuer) {
  std::lock_guard lock(clientMu);
  AcmeClientPtr& registered = issuer == 1 ? fallbackRegistered_ : client;
  if (registered) return registered;
  AcmeClientPtr c = issuer == 1 ? FallbackClient : Client;
  if (!c && issuer == 1) return Error("acme/autocert: no second CA set");
  if (!c) {
    auto made = NewACMEClient(ClientOptions);
    if (!made) return made.error();
    c = *made;
  }
  // Instances sharing the store register one account: the first creates
  // the key and registers under the lease, the others then find the key.
  auto lease = orderLease(ctx, "account");
  if (!lease) return lease.error();
  if (!c->Key()) {
    auto key = accountKey(ctx);
    if (!key) return key.error();
    c->SetKey(*key);
  }
  Account account;
  if (!Email.empty()) account.Contact.push_back("mailto:" + Email);
  int status = 0;
  auto err = c->Register(ctx, account, Prompt, &status);
  if (!err || status == 409) {
    registered = c;
    return c;
  }
  return *err;
}

}  // namespace kova::autocert
