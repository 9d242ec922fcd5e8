/*
 * Obtains certificates from an ACME CA through signed JSON requests. A caller sets the account
 * key, then calls Register, Authorize, Accept, WaitAuthorization and CreateCert in that order,
 * since each step needs what the ones before it left behind. Signed requests go through post,
 * which fetches the directory on first use, takes a nonce and signs. Between calls the client
 * remembers the directory, spare nonces, the account URL and one open order per domain. CA
 * refusals become error texts in a fixed form, from which problemOf and IsAccountGone later
 * recover the status and type.
 */
#include "autocert/acme_client.h"

#include <cstdlib>
#include <deque>
#include <map>

#include <openssl/x509.h>

#include "autocert/https_client.h"
#include "util/json.h"
#include "autocert/jws.h"
#include "autocert/pem.h"

namespace kova::autocert {

namespace {

// Waits d or until the context fires.
MaybeError sleepCtx(const ContextPtr& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The deadline is fixed before the wait, so checking the predicate again never lengthens the
  // delay.
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  return ctx->Wait(lock, cv, [&] { return Clock::now() >= until; });
}

// How long to pause before polling again, between 1 and 10 seconds. "5" gives 5 and "120" is cut
// to 10; a missing, zero or negative value, or an HTTP date (strtol stops at its first letter),
// gives 1.
Duration retryAfter(const HTTPResponse& res) {
  std::string v = res.header("retry-after");
  char* end = nullptr;
  long secs = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
  if (v.empty() || end == nullptr || *end != '\0' || secs <= 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min(secs, 10L));
}

// "acme: <status> <type>: <detail>" from a problem document (RFC 7807).
Error problemError(const HTTPResponse& res) {
  // A body that is not JSON is tolerated: type and detail stay empty and the text is just the
  // prefix and status, as in "acme: 503".
  auto doc = json::Parse(res.body);
  std::string type, detail;
  if (doc) {
    type = doc->getString("type");
    detail = doc->getString("detail");
  }
  // problemOf parses this text back, so the prefix, the spaces and the ": " before the detail must
  // stay in step with it.
  std::string text = "acme: " + std::to_string(res.status);
  if (!type.empty()) text += " " + type;
  if (!detail.empty()) text += ": " + detail;
  return Error(text);
}

// Turns both broken JSON and a non-object answer into errors, so callers can look up members
// without checking the kind again.
Result<json::Value> parseBody(const HTTPResponse& res) {
  auto v = json::Parse(res.body);
  if (!v) return Error("acme: invalid answer from the CA: " + v.error().text());
  if (!v->isObject()) return Error("acme: invalid answer from the CA: not an object");
  return v;
}

// The URI comes from the caller, which knows the address it asked. Only a missing status is an
// error; without an identifier or challenges those fields stay empty.
Result<Authorization> parseAuthorization(const std::string& uri, const json::Value& v) {
  Authorization a;
  a.URI = uri;
  a.Status = v.getString("status");
  if (a.Status.empty()) return Error("acme: authorization without status");
  if (const json::Value* id = v.find("identifier")) a.Domain = id->getString("value");
  if (const json::Value* chs = v.find("challenges")) {
    for (const auto& c : chs->array()) {
      a.Challenges.push_back(Challenge{c.getString("type"), c.getString("url"), c.getString("token"),
                                       c.getString("status")});
    }
  }
  return a;
}

// The common name of a DER certificate request.
std::string csrCommonName(const std::string& der) {
  // d2i_X509_REQ advances the pointer it is given, so it gets a local one. The request it returns
  // belongs to this function and is freed below, before either result is returned.
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return {};
  char buf[256] = {0};
  int n = X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, buf, sizeof buf);
  X509_REQ_free(req);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The lock mu_ is held only to copy or update fields, never during a request. It must stay that
// way: post calls directory, nonce and keepNonce, which lock the same non-recursive mutex
// themselves.
class RFC8555Client : public AcmeClient {
 public:
  RFC8555Client(std::string directory, std::shared_ptr<HTTPSClient> http)
      : directoryURL_(std::move(directory)), http_(std::move(http)) {}

  MaybeError Register(const ContextPtr& ctx, const Account& account, const PromptFunc& prompt,
                      int* httpStatus) override {
    // Zero tells the caller that a failure was not an error status from the CA, such as a network
    // error or refused terms.
    if (httpStatus) *httpStatus = 0;
    auto dir = directory(ctx);
    if (!dir) return dir.error();
    json::Value payload;
    if (!dir->tos.empty()) {
      // The prompt is asked only when the directory names terms of service; having no prompt then
      // counts as a refusal.
      if (!prompt || !prompt(dir->tos)) return Error("acme: terms of service not accepted");
    }
    payload["termsOfServiceAgreed"] = true;
    json::Value contact = json::Array{};
    for (const auto& c : account.Contact) contact.push_back(c);
    payload["contact"] = std::move(contact);
    // The account has no URL yet, so this request is sent with an empty kid and must be identified
    // by the key itself.
    auto res = post(ctx, dir->newAccount, payload.Dump(), true);
    if (!res) return res.error();
    if (res->status != 200 && res->status != 201) {
      if (httpStatus) *httpStatus = res->status;
      return problemError(*res);
    }
    // The Location header holds the account URL, which later requests send as their kid. Until it
    // is stored, post refuses everything but registration.
    std::string kid = res->header("location");
    if (kid.empty()) return Error("acme: account answer without Location");
    std::lock_guard lock(mu_);
    kid_ = kid;
    return std::nullopt;
  }

  // Creates an order for this one domain, then fetches its first authorization. The order's URLs
  // are kept aside under the domain, because the returned Authorization has no room for them and
  // CreateCert needs them.
  Result<Authorization> Authorize(const ContextPtr& ctx, const std::string& domain) override {
    auto dir = directory(ctx);
    if (!dir) return dir.error();
    json::Value id;
    id["type"] = "dns";
    id["value"] = domain;
    json::Value payload;
    payload["identifiers"] = json::Array{id};
    auto res = post(ctx, dir->newOrder, payload.Dump(), false);
    if (!res) return res.error();
    if (res->status != 201 && res->status != 200) return problemError(*res);
    auto order = parseBody(*res);
    if (!order) return order.error();
    std::string orderURL = res->header("location");
    // One branch is a temporary, so the reference binds to a temporary array that lives until the
    // end of the function.
    const auto& authzs = order->find("authorizations") ? order->find("authorizations")->array() : json::Array{};
    std::string finalize = order->getString("finalize");
    if (orderURL.empty() || authzs.empty() || !authzs[0].isString() || finalize.empty()) {
      return Error("acme: incomplete order from the CA");
    }
    {
      std::lock_guard lock(mu_);
      // A second order for the same domain replaces the first.
      orders_[domain] = Order{orderURL, finalize};
    }
    std::string authzURL = authzs[0].str();
    // An empty payload is ACME's POST-as-GET: a signed read of the resource.
    auto ares = post(ctx, authzURL, "", false);
    if (!ares) return ares.error();
    if (ares->status != 200) return problemError(*ares);
    auto av = parseBody(*ares);
    if (!av) return av.error();
    return parseAuthorization(authzURL, *av);
  }

  MaybeError Accept(const ContextPtr& ctx, const Challenge& challenge) override {
    // The payload must be an empty object. An empty string would only read the challenge and not
    // start its validation.
    auto res = post(ctx, challenge.URI, "{}", false);
    if (!res) return res.error();
    if (res->status != 200) return problemError(*res);
    return std::nullopt;
  }

  // Polls with no attempt limit of its own; besides a final status or a failed request, only the
  // context ends the wait.
  MaybeError WaitAuthorization(const ContextPtr& ctx, const std::string& uri) override {
    for (;;) {
      auto res = post(ctx, uri, "", false);
      if (!res) return res.error();
      if (res->status != 200) return problemError(*res);
      auto v = parseBody(*res);
      if (!v) return v.error();
      std::string status = v->getString("status");
      if (status == "valid") return std::nullopt;
      if (status != "pending" && status != "processing") {
        // The CA's reason: the problem document of the failed challenge.
        std::string reason;
        if (const json::Value* chs = v->find("challenges")) {
          for (const auto& c : chs->array()) {
            if (const json::Value* e = c.find("error")) {
              std::string type = e->getString("type"), detail = e->getString("detail");
              // Joins whichever parts exist, for example "http-01: <type>: <detail>". If several
              // challenges carry an error, the last one is reported.
              reason = type.empty() ? detail : detail.empty() ? type : type + ": " + detail;
              if (std::string ct = c.getString("type"); !ct.empty()) reason = ct + ": " + reason;
            }
          }
        }
        return Error("acme: authorization " + status + (reason.empty() ? "" : ": " + reason));
      }
      if (auto err = sleepCtx(ctx, retryAfter(*res))) return err;
    }
  }

  // Finds the order by the common name of the request, so that name must equal the domain given to
  // Authorize. It then waits for the order, finalizes it, waits for issuance and downloads the
  // chain.
  Result<std::vector<std::string>> CreateCert(const ContextPtr& ctx, const std::string& csrDER, Duration,
                                              bool bundle) override {
    std::string domain = csrCommonName(csrDER);
    Order order;
    {
      std::lock_guard lock(mu_);
      auto it = orders_.find(domain);
      if (it == orders_.end()) return Error("acme: no pending order for " + domain);
      order = it->second;
    }
    // The order turns ready once its authorization is valid.
    auto state = pollOrder(ctx, order.url, {"pending"});
    if (!state) return state.error();
    // An order that is already valid skips finalization, as when an earlier call issued the
    // certificate but failed to download it.
    if (state->getString("status") == "ready") {
      json::Value payload;
      payload["csr"] = Base64URLEncode(csrDER);
      auto res = post(ctx, order.finalize, payload.Dump(), false);
      if (!res) return res.error();
      if (res->status != 200) return problemError(*res);
      // "ready" is waited out too, since the order may still show it just after finalization was
      // accepted.
      state = pollOrder(ctx, order.url, {"ready", "processing"});
      if (!state) return state.error();
    }
    std::string status = state->getString("status");
    if (status != "valid") return Error("acme: order " + status + " for " + domain);
    std::string certURL = state->getString("certificate");
    if (certURL.empty()) return Error("acme: valid order without certificate");
    auto res = post(ctx, certURL, "", false, "application/pem-certificate-chain");
    if (!res) return res.error();
    if (res->status != 200) return problemError(*res);
    {
      std::lock_guard lock(mu_);
      auto it = orders_.find(domain);
      // The URL is compared because another Authorize may have stored a newer order for this
      // domain meanwhile; that one must survive.
      if (it != orders_.end() && it->second.url == order.url) orders_.erase(it);
    }
    std::vector<std::string> chain;
    // rest is a view into the body, so res has to outlive the loop. Each PEMDecode call moves it
    // past the block just read.
    std::string_view rest = res->body;
    while (auto block = PEMDecode(rest, &rest)) {
      if (block->type != "CERTIFICATE") continue;
      chain.push_back(std::move(block->bytes));
      // The leaf comes first in the chain, so without bundle one certificate is enough.
      if (!bundle) break;
    }
    if (chain.empty()) return Error("acme: no certificate in the CA's answer");
    return chain;
  }

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder, tos;
  };
  struct Order {
    std::string url, finalize;
  };

  // Only a complete directory is cached, so a failed fetch is tried again by the next call.
  // Concurrent first calls may each fetch it; the last one stored stays.
  Result<Directory> directory(const ContextPtr& ctx) {
    {
      std::lock_guard lock(mu_);
      if (dir_) return *dir_;
    }
    auto res = http_->Do(ctx, "GET", directoryURL_, "", "");
    if (!res) return res.error();
    if (res->status != 200) return Error("acme: directory answered status " + std::to_string(res->status));
    auto v = parseBody(*res);
    if (!v) return v.error();
    Directory d{v->getString("newNonce"), v->getString("newAccount"), v->getString("newOrder"), ""};
    if (const json::Value* meta = v->find("meta")) d.tos = meta->getString("termsOfService");
    if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) {
      return Error("acme: incomplete directory at " + directoryURL_);
    }
    std::lock_guard lock(mu_);
    dir_ = d;
    return d;
  }

  // Saves the nonce of an answer to spare a round trip later. Beyond 16 the oldest is dropped,
  // being the likeliest to have expired.
  void keepNonce(const HTTPResponse& res) {
    std::string n = res.header("replay-nonce");
    if (n.empty()) return;
    std::lock_guard lock(mu_);
    nonces_.push_back(n);
    if (nonces_.size() > 16) nonces_.pop_front();
  }

  Result<std::string> nonce(const ContextPtr& ctx, const std::string& newNonceURL) {
    {
      std::lock_guard lock(mu_);
      if (!nonces_.empty()) {
        // Takes the newest nonce and removes it, because the CA accepts each one only once.
        std::string n = nonces_.back();
        nonces_.pop_back();
        return n;
      }
    }
    auto res = http_->Do(ctx, "HEAD", newNonceURL, "", "");
    if (!res) return res.error();
    std::string n = res->header("replay-nonce");
    if (n.empty()) return Error("acme: no nonce from " + newNonceURL);
    return n;
  }

  // A signed POST; retried with a fresh nonce when the CA answers badNonce.
  Result<HTTPResponse> post(const ContextPtr& ctx, const std::string& url, const std::string& payload, bool useJWK,
                            const std::string& accept = "") {
    auto dir = directory(ctx);
    if (!dir) return dir.error();
    SigningKey key = Key();
    if (!key) return Error("acme: client has no account key");
    std::string kid;
    if (!useJWK) {
      std::lock_guard lock(mu_);
      kid = kid_;
      if (kid.empty()) return Error("acme: account not registered");
    }
    for (int attempt = 0;; attempt++) {
      // The nonce is part of what is signed, so every attempt needs both a new nonce and a new
      // signature.
      auto n = nonce(ctx, dir->newNonce);
      if (!n) return n.error();
      auto body = jwsEncodeJSON(key, kid, *n, url, payload);
      if (!body) return body.error();
      auto res = http_->Do(ctx, "POST", url, "application/jose+json", *body, accept);
      if (!res) return res.error();
      // Must precede the badNonce check: the rejection itself usually brings a usable nonce, which
      // the next attempt then picks up.
      keepNonce(*res);
      // Attempts 0 to 4 may be repeated, so a request is sent at most six times. Other answers,
      // errors included, go back to the caller to judge.
      if (res->status == 400 && attempt < 5) {
        auto doc = json::Parse(res->body);
        if (doc && doc->getString("type") == "urn:ietf:params:acme:error:badNonce") continue;
      }
      return res;
    }
  }

  // Returns the first state whose status is not in waitWhile. That can be a failure such as
  // "invalid", so callers must check the status.
  Result<json::Value> pollOrder(const ContextPtr& ctx, const std::string& url,
                                const std::vector<std::string>& waitWhile) {
    for (;;) {
      auto res = post(ctx, url, "", false);
      if (!res) return res.error();
      if (res->status != 200) return problemError(*res);
      auto v = parseBody(*res);
      if (!v) return v.error();
      std::string status = v->getString("status");
      bool wait = false;
      for (const auto& w : waitWhile) wait = wait || status == w;
      if (!wait) return v;
      if (auto err = sleepCtx(ctx, retryAfter(*res))) return *err;
    }
  }

  const std::string directoryURL_;
  const std::shared_ptr<HTTPSClient> http_;
  // Guards the four fields below; the two above are const and need no lock.
  std::mutex mu_;
  std::optional<Directory> dir_;
  std::deque<std::string> nonces_;
  std::string kid_;
  // Open orders by domain, added by Authorize and removed by CreateCert once the chain is
  // downloaded.
  std::map<std::string, Order> orders_;
};

}  // namespace

ProblemInfo problemOf(const Error& err) {
  static constexpr std::string_view kPrefix = "acme: ";
  std::string_view t = err.text();
  if (!t.starts_with(kPrefix)) return {};
  t.remove_prefix(kPrefix.size());
  int status = 0;
  size_t i = 0;
  for (; i < t.size() && i < 3 && t[i] >= '0' && t[i] <= '9'; i++) status = status * 10 + (t[i] - '0');
  // Exactly three digits and a space must follow the prefix, so local errors such as "acme: no
  // nonce from ..." give the empty result.
  if (i != 3 || t.size() < 4 || t[3] != ' ') return {};
  t.remove_prefix(4);
  // The URN's own colons have no space after them, so cutting at ": " keeps it whole. "403
  // urn:ietf:params:acme:error:unauthorized: no" gives 403 and the URN up to "unauthorized".
  std::string_view type = t.substr(0, t.find(": "));
  if (!type.starts_with("urn:")) type = {};
  return {status, std::string(type)};
}

bool IsAccountGone(const Error& err) {
  const ProblemInfo p = problemOf(err);
  if (p.type == "urn:ietf:params:acme:error:accountDoesNotExist") return true;
  return p.type == "urn:ietf:params:acme:error:unauthorized" && (p.status == 401 || p.status == 403);
}

SigningKey AcmeClient::Key() const {
  std::lock_guard lock(keyMu_);
  return key_;
}

void AcmeClient::SetKey(SigningKey key) {
  std::lock_guard lock(keyMu_);
  key_ = std::move(key);
}

// The answer is derived from the account key, so it must be the key the account was registered
// with.
Result<std::string> AcmeClient::HTTP01ChallengeResponse(const std::string& token) const {
  SigningKey key = Key();
  if (!key) return Error("acme: client has no account key");
  return KeyAuthorization(key, token);
}

Result<TLSCertificatePtr> AcmeClient::TLSALPN01ChallengeCert(const std::string& token,
                                                             const std::string& domain) const {
  auto ka = HTTP01ChallengeResponse(token);
  if (!ka) return ka.error();
  auto key = GenerateECDSAKey();
  if (!key) return key.error();
  CertificateTemplate tmpl;
  tmpl.commonName = domain;
  tmpl.dnsNames = {domain};
  // Starts five minutes in the past so that a validator whose clock runs slightly behind still
  // accepts it.
  tmpl.notBefore = Clock::now() - std::chrono::minutes(5);
  tmpl.notAfter = Clock::now() + std::chrono::hours(24);
  tmpl.acmeIdentifier = SHA256(*ka);
  // The same fresh key is passed as subject and signer, which makes the certificate self-signed.
  auto der = makeCertificate(tmpl, *key, *key, nullptr);
  if (!der) return der.error();
  return newTLSCertificate({*der}, *key);
}

Result<AcmeClientPtr> NewACMEClient(const std::string& directoryURL, const std::string& caFile) {
  std::string dir = directoryURL;
  if (dir.empty()) {
    const char* env = std::getenv("KOVA_ACME_DIRECTORY");
    // A variable that is set but empty counts as unset.
    dir = env && *env ? env : kLetsEncryptURL;
  }
  std::string ca = caFile;
  if (ca.empty()) {
    const char* env = std::getenv("KOVA_ACME_CA_FILE");
    if (env) ca = env;
  }
  // Parsed only to reject a malformed URL here instead of at the first request; the directory
  // itself is fetched on first use.
  if (auto u = ParseHTTPSURL(dir); !u) return u.error();
  auto http = HTTPSClient::New(ca);
  if (!http) return http.error();
  return AcmeClientPtr(std::make_shared<RFC8555Client>(dir, *http));
}

}  // namespace kova::autocert
