// The manager's exchange with the ACME CA: account, domain authorization
// with one challenge type after another, certificate request.
#include <vector>

#include "autocert/manager.h"
#include "autocert/pem.h"
#include "util/message_text.h"

namespace kova::autocert {

namespace {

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
  auto client = acmeClient(ctx);
  if (!client) return client.error();
  if (auto err = verify(ctx, *client, domain)) return *err;
  // RFC 8555 CAs match the request's subject-alternative names against the
  // order's identifiers, so the domain goes there as well as into the CN.
  auto csr = certRequest(key, domain, {domain});
  if (!csr) return csr.error();
  auto chain = (*client)->CreateCert(ctx, *csr, Duration(0), true);
  if (!chain) return chain.error();
  auto leaf = validCert(domain, *chain, key);
  if (!leaf) return leaf.error();
  return IssuedCert{std::move(*chain), *leaf};
}

MaybeError Manager::verify(const ContextPtr& ctx, const AcmeClientPtr& client, const std::string& domain) {
  std::vector<std::string> challengeTypes = {"tls-sni-02", "tls-sni-01"};
  {
    std::shared_lock lock(tokensMu);
    if (tryHTTP01) challengeTypes.push_back("http-01");
  }
  // Answers stay published until verify returns; the last published goes first.
  std::vector<std::function<void()>> cleanups;
  struct RunCleanups {
    std::vector<std::function<void()>>& fns;
    ~RunCleanups() {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    }
  } runCleanups{cleanups};

  size_t nextTyp = 0;
  for (;;) {
    auto authz = client->Authorize(ctx, domain);
    if (!authz) return authz.error();
    if (authz->Status == "valid") return std::nullopt;
    if (authz->Status == "invalid") return Error("acme/autocert: invalid authorization " + Quote(authz->URI));

    const Challenge* chal = nullptr;
    while (chal == nullptr && nextTyp < challengeTypes.size()) {
      chal = pickChallenge(challengeTypes[nextTyp], authz->Challenges);
      nextTyp++;
    }
    if (chal == nullptr) {
      return Error("acme/autocert: unable to authorize " + Quote(domain) + "; tried " + quoteList(challengeTypes));
    }
    auto cleanup = fulfill(ctx, client, *chal);
    if (!cleanup) continue;
    cleanups.push_back(std::move(*cleanup));
    if (client->Accept(ctx, *chal)) continue;
    if (!client->WaitAuthorization(ctx, authz->URI)) return std::nullopt;
  }
}

Result<std::function<void()>> Manager::fulfill(const ContextPtr& ctx, const AcmeClientPtr& client,
                                               const Challenge& chal) {
  std::weak_ptr<Manager> weak = weak_from_this();
  if (chal.Type == "tls-sni-01" || chal.Type == "tls-sni-02") {
    auto cc = chal.Type == "tls-sni-01" ? client->TLSSNI01ChallengeCert(chal.Token)
                                        : client->TLSSNI02ChallengeCert(chal.Token);
    if (!cc) return cc.error();
    putCertToken(ctx, cc->name, cc->cert);
    std::string name = cc->name;
    return std::function<void()>([this, name] {
      spawn([name](Manager& m) { m.deleteCertToken(name); });
    });
  }
  if (chal.Type == "http-01") {
    auto answer = client->HTTP01ChallengeResponse(chal.Token);
    if (!answer) return answer.error();
    std::string path = std::string(kChallengePrefix) + chal.Token;
    putHTTPToken(ctx, path, *answer);
    return std::function<void()>([this, path] {
      spawn([path](Manager& m) { m.deleteHTTPToken(path); });
    });
  }
  return Error("acme/autocert: unknown challenge type " + Quote(chal.Type));
}

void Manager::putCertToken(const ContextPtr& ctx, const std::string& name, const TLSCertificatePtr& cert) {
  std::unique_lock lock(tokensMu);
  certTokens[name] = cert;
  cachePut(ctx, name, *cert);
}

void Manager::deleteCertToken(const std::string& name) {
  std::unique_lock lock(tokensMu);
  certTokens.erase(name);
  if (Cache) Cache->Delete(Context::Background(), name);
}

Result<SigningKey> Manager::accountKey(const ContextPtr& ctx) {
  if (!Cache) return GenerateECDSAKey();
  const std::string name = "acme_account.key";
  auto data = Cache->Get(ctx, name);
  if (!data && IsCacheMiss(data.error())) {
    auto key = GenerateECDSAKey();
    if (!key) return key.error();
    std::string pem;
    if (auto err = encodeECDSAKey(pem, *key)) return *err;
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

Result<AcmeClientPtr> Manager::acmeClient(const ContextPtr& ctx) {
  std::lock_guard lock(clientMu);
  if (client) return client;
  AcmeClientPtr c = Client;
  if (!c) {
    auto made = NewACMEClient();
    if (!made) return made.error();
    c = *made;
  }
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
    client = c;
    return c;
  }
  return *err;
}

}  // namespace kova::autocert
