/*
 * Obtains certificates from an ACME CA over signed HTTPS requests and describes the CA's refusals
 * as errors. A caller registers first, which stores the account URL that later requests sign with,
 * then authorizes a domain, accepts a challenge, waits for the authorization and finally sends the
 * certificate request. The pending order links these steps: it is stored under the domain when
 * authorizing and found again through the common name of the certificate request. Signed requests
 * go through one function that checks for a running Retry-After, loads the directory, takes a
 * nonce and repeats on badNonce. The base class holds the account key and the noted waits under a
 * lock of its own, apart from the client's lock.
 */
#include "autocert/acme_client.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>

#include "autocert/https_client.h"
#include "autocert/jws.h"
#include "autocert/pem.h"
#include "util/json.h"

namespace kova::autocert {

namespace {

constexpr std::string_view kAlreadyReplaced = "urn:ietf:params:acme:error:alreadyReplaced";

// Waits d or until the context fires.
MaybeError sleepCtx(const ContextPtr& ctx, Duration d) {
  // The mutex and condition variable are local, so nothing else signals them: the sleep ends by
  // the clock or by the context, and a context that fires comes back as the error.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  return ctx->Wait(lock, cv, [&] { return Clock::now() >= until; });
}

// The pause before polling a pending resource again: its Retry-After, held
// between 1 and 10 seconds; 1 second without one.
Duration pollDelay(const HTTPResponse& res) {
  auto d = ParseRetryAfter(res.header("retry-after"), Clock::now());
  if (!d) return std::chrono::seconds(1);
  // The lower bound keeps a Retry-After of 0 from turning the poll into a busy loop; a value of
  // 120 still polls again after 10 seconds.
  return std::clamp<Duration>(*d, std::chrono::seconds(1), std::chrono::seconds(10));
}

// "acme: <status> <type>: <detail>" from a problem document (RFC 7807).
Error problemError(const HTTPResponse& res) {
  // A body that is not JSON is no failure here: type and detail stay empty and the text carries
  // the status alone.
  auto doc = json::Parse(res.body);
  std::string type, detail;
  if (doc) {
    type = doc->getString("type");
    detail = doc->getString("detail");
  }
  // problemOf reads the status and type back out of this text, so the prefix, the single space
  // before the type and the ": " after it must change in both places together.
  std::string text = "acme: " + std::to_string(res.status);
  if (!type.empty()) text += " " + type;
  if (!detail.empty()) text += ": " + detail;
  return Error(text);
}

Result<json::Value> parseBody(const HTTPResponse& res) {
  auto v = json::Parse(res.body);
  if (!v) return Error("acme: invalid answer from the CA: " + v.error().text());
  if (!v->isObject()) return Error("acme: invalid answer from the CA: not an object");
  return v;
}

// The URI comes from the caller because it is the address the document was fetched from. Only the
// status is required; an absent identifier or challenge list leaves those parts empty.
Result<Authorization> parseAuthorization(const std::string& uri, const json::Value& v) {
  Authorization a;
  a.URI = uri;
  a.Status = v.getString("status");
  if (a.Status.empty()) return Error("acme: authorization without status");
  if (const json::Value* id = v.find("identifier")) a.Domain = id->getString("value");
  if (const json::Value* chs = v.find("challenges")) {
    for (const auto& c : chs->array()) {
      a.Challenges.push_back(
          Challenge{c.getString("type"), c.getString("url"), c.getString("token"), c.getString("status")});
    }
  }
  return a;
}

// The common name of a DER certificate request.
std::string csrCommonName(const std::string& der) {
  // d2i_X509_REQ advances the pointer it is given, so it gets a separate variable. A request that
  // does not decode yields an empty name.
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return {};
  char buf[256] = {0};
  // The call returns -1 when the subject has no common name, and cuts a longer one to the 255
  // bytes that fit before the terminator.
  int n = X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, buf, sizeof buf);
  X509_REQ_free(req);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class RFC8555Client : public AcmeClient {
 public:
  RFC8555Client(std::string directory, std::shared_ptr<HTTPSClient> http, std::string eabKeyID, std::string eabMAC)
      : directoryURL_(std::move(directory)),
        http_(std::move(http)),
        eabKeyID_(std::move(eabKeyID)),
        eabMAC_(std::move(eabMAC)) {}

  MaybeError Register(const ContextPtr& ctx, const Account& account, const PromptFunc& prompt,
                      int* httpStatus) override {
    // Cleared before anything can fail, so a nonzero value afterwards means the CA itself refused
    // the account with that status; a local or transport failure leaves 0.
    if (httpStatus) *httpStatus = 0;
    auto dir = directory(ctx);
    if (!dir) return dir.error();
    json::Value payload;
    if (!dir->tos.empty()) {
      // A missing prompt counts as a refusal. The prompt is asked only when the directory names
      // terms.
      if (!prompt || !prompt(dir->tos)) return Error("acme: terms of service not accepted");
    }
    payload["termsOfServiceAgreed"] = true;
    json::Value contact = json::Array{};
    for (const auto& c : account.Contact) contact.push_back(c);
    payload["contact"] = std::move(contact);
    if (!eabKeyID_.empty()) {
      // The binding ties the CA's external account to this account key and to the newAccount URL,
      // so it is built after the directory is known.
      auto eab = externalAccountBinding(Key(), eabKeyID_, eabMAC_, dir->newAccount);
      if (!eab) return eab.error();
      payload["externalAccountBinding"] = std::move(*eab);
    } else if (dir->eabRequired) {
      return Error("acme: the CA at " + directoryURL_ +
                   " requires external account binding, and no EAB key id and MAC key are set");
    }
    // Signed with the public key embedded (useJWK), because no account URL exists yet to name the
    // key by.
    auto res = post(ctx, dir->newAccount, payload.Dump(), true, "");
    if (!res) return res.error();
    // In ACME, 201 is a new account and 200 one that already existed for this key; both carry the
    // account URL, so registering again is a way to recover it.
    if (res->status != 200 && res->status != 201) {
      if (httpStatus) *httpStatus = res->status;
      return problemError(*res);
    }
    std::string kid = res->header("location");
    if (kid.empty()) return Error("acme: account answer without Location");
    // Locked only now: post takes the same non-recursive mutex, so holding it across the request
    // would deadlock.
    std::lock_guard lock(mu_);
    kid_ = kid;
    return std::nullopt;
  }

  // Creates an order for one domain, remembers it for CreateCert and returns the order's first
  // authorization. Since the order holds a single identifier, that one authorization is all that
  // is read.
  Result<Authorization> Authorize(const ContextPtr& ctx, const std::string& domain,
                                  const std::string& replaces) override {
    auto dir = directory(ctx);
    if (!dir) return dir.error();
    json::Value id;
    id["type"] = "dns";
    id["value"] = domain;
    json::Value payload;
    payload["identifiers"] = json::Array{id};
    // Only a CA that offers renewal information knows the field.
    const bool replacing = !replaces.empty() && !dir->renewalInfo.empty();
    if (replacing) payload["replaces"] = replaces;
    auto res = post(ctx, dir->newOrder, payload.Dump(), false, domain);
    if (!res) return res.error();
    // post returns an HTTP refusal as a result and not as an error, so the status can be examined
    // here. The refusal is turned into text and parsed back to get at its type.
    if (replacing && res->status >= 400 && problemOf(problemError(*res)).type == kAlreadyReplaced) {
      // The old certificate was replaced already (by another instance, or an
      // order that failed later): a plain order then.
      json::Value plain;
      plain["identifiers"] = json::Array{id};
      res = post(ctx, dir->newOrder, plain.Dump(), false, domain);
      if (!res) return res.error();
    }
    if (res->status != 201 && res->status != 200) return problemError(*res);
    auto order = parseBody(*res);
    if (!order) return order.error();
    std::string orderURL = res->header("location");
    // The conditional yields a temporary array, which the const reference keeps alive to the end
    // of the function; a missing list becomes an empty one and is refused below.
    const auto& authzs = order->find("authorizations") ? order->find("authorizations")->array() : json::Array{};
    std::string finalize = order->getString("finalize");
    if (orderURL.empty() || authzs.empty() || !authzs[0].isString() || finalize.empty()) {
      return Error("acme: incomplete order from the CA");
    }
    {
      std::lock_guard lock(mu_);
      // A later order for the same domain overwrites this one, so CreateCert works on the newest.
      // It is stored before the authorization is fetched and stays even if that fetch fails.
      orders_[domain] = Order{orderURL, finalize};
    }
    std::string authzURL = authzs[0].str();
    auto ares = post(ctx, authzURL, "", false, domain);
    if (!ares) return ares.error();
    if (ares->status != 200) return problemError(*ares);
    auto av = parseBody(*ares);
    if (!av) return av.error();
    auto authz = parseAuthorization(authzURL, *av);
    if (authz) {
      std::lock_guard lock(mu_);
      // Accept and WaitAuthorization are given only a URL; these entries let them find the domain
      // whose Retry-After applies.
      scopes_[authzURL] = domain;
      for (const auto& c : authz->Challenges) scopes_[c.URI] = domain;
    }
    return authz;
  }

  std::string Name() const override { return directoryURL_; }

  bool OffersRenewalInfo() const override {
    std::lock_guard lock(mu_);
    // Until the directory has been loaded the answer is unknown and given as true; GetRenewalInfo
    // then loads it and finds out.
    return !dir_ || !dir_->renewalInfo.empty();
  }

  Result<std::optional<RenewalInfo>> GetRenewalInfo(const ContextPtr& ctx, const std::string& certID) override {
    auto dir = directory(ctx);
    if (!dir) return dir.error();
    // An empty optional means the CA offers no renewal information, as distinct from an error
    // while asking for it.
    if (dir->renewalInfo.empty()) return std::optional<RenewalInfo>();
    std::string url = dir->renewalInfo;
    if (url.back() != '/') url += '/';
    url += certID;
    // A plain GET without account or nonce, so it does not pass through post; the Retry-After of a
    // good answer is handed to the caller instead of being noted as a wait.
    auto res = http_->Do(ctx, "GET", url, "", "");
    if (!res) return res.error();
    if (res->status != 200) return problemError(*res);
    auto info = ParseRenewalInfo(res->body);
    if (!info) return info.error();
    info->retryAfter = ParseRetryAfter(res->header("retry-after"), Clock::now());
    return std::optional<RenewalInfo>(std::move(*info));
  }

  MaybeError Accept(const ContextPtr& ctx, const Challenge& challenge) override {
    // The payload must be the empty object: in ACME that tells the CA to start validating, while
    // an empty payload, as used for polling, only reads the resource.
    auto res = post(ctx, challenge.URI, "{}", false, scopeOf(challenge.URI));
    if (!res) return res.error();
    if (res->status != 200) return problemError(*res);
    return std::nullopt;
  }

  MaybeError WaitAuthorization(const ContextPtr& ctx, const std::string& uri) override {
    const std::string scope = scopeOf(uri);
    // The loop has no limit of its own. It ends on a final status, on a failed request or when the
    // context ends the sleep.
    for (;;) {
      auto res = post(ctx, uri, "", false, scope);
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
              // Each challenge with an error overwrites the reason, so the last one is reported.
              // Type "urn:x", detail "no record" and challenge type "http-01" give "http-01:
              // urn:x: no record".
              reason = type.empty() ? detail : detail.empty() ? type : type + ": " + detail;
              if (std::string ct = c.getString("type"); !ct.empty()) reason = ct + ": " + reason;
            }
          }
        }
        return Error("acme: authorization " + status + (reason.empty() ? "" : ": " + reason));
      }
      if (auto err = sleepCtx(ctx, pollDelay(*res))) return err;
    }
  }

  Result<std::vector<std::string>> CreateCert(const ContextPtr& ctx, const std::string& csrDER, Duration,
                                              bool bundle) override {
    // The common name is the key into the pending orders, so the request must carry the same
    // domain string that was passed to Authorize.
    std::string domain = csrCommonName(csrDER);
    Order order;
    {
      std::lock_guard lock(mu_);
      auto it = orders_.find(domain);
      if (it == orders_.end()) return Error("acme: no pending order for " + domain);
      // Copied under the lock, so the order can be used during the requests below while another
      // thread changes the map.
      order = it->second;
    }
    // The order turns ready once its authorization is valid.
    auto state = pollOrder(ctx, order.url, {"pending"}, domain);
    if (!state) return state.error();
    // An order that is already valid skips finalizing and goes straight to the download. This lets
    // a repeated call succeed after an earlier one finalized the order but failed before the
    // certificate arrived.
    if (state->getString("status") == "ready") {
      json::Value payload;
      payload["csr"] = Base64URLEncode(csrDER);
      auto res = post(ctx, order.finalize, payload.Dump(), false, domain);
      if (!res) return res.error();
      if (res->status != 200) return problemError(*res);
      // "ready" is waited out here too, since the order may still show its old status just after
      // the finalize request; treating it as final would fail the issuance.
      state = pollOrder(ctx, order.url, {"ready", "processing"}, domain);
      if (!state) return state.error();
    }
    std::string status = state->getString("status");
    if (status != "valid") return Error("acme: order " + status + " for " + domain);
    std::string certURL = state->getString("certificate");
    if (certURL.empty()) return Error("acme: valid order without certificate");
    auto res = post(ctx, certURL, "", false, domain, "application/pem-certificate-chain");
    if (!res) return res.error();
    if (res->status != 200) return problemError(*res);
    {
      std::lock_guard lock(mu_);
      auto it = orders_.find(domain);
      // The URL is compared because Authorize may have stored a newer order for the domain during
      // the requests; that one must stay.
      if (it != orders_.end() && it->second.url == order.url) orders_.erase(it);
    }
    std::vector<std::string> chain;
    std::string_view rest = res->body;
    // Each call moves rest past the block it returns. Blocks of other types are skipped, and
    // without bundle only the first certificate, by ACME's order the leaf, is kept.
    while (auto block = PEMDecode(rest, &rest)) {
      if (block->type != "CERTIFICATE") continue;
      chain.push_back(std::move(block->bytes));
      if (!bundle) break;
    }
    if (chain.empty()) return Error("acme: no certificate in the CA's answer");
    return chain;
  }

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder, tos, renewalInfo;
    bool eabRequired = false;
  };
  struct Order {
    std::string url, finalize;
  };

  // Returns the CA's directory, fetched on first use and then cached for the life of the client;
  // failures are not cached. Callers get a copy and need no lock. The lock is not held during the
  // fetch, so two threads may both fetch at first, and the later result simply replaces the
  // earlier.
  Result<Directory> directory(const ContextPtr& ctx) {
    {
      std::lock_guard lock(mu_);
      if (dir_) return *dir_;
    }
    // The directory belongs to no domain, so only an account-wide wait holds it back, and a
    // Retry-After on its failure is noted account-wide as well.
    if (auto err = waiting("")) return *err;
    auto res = http_->Do(ctx, "GET", directoryURL_, "", "");
    if (!res) return res.error();
    if (res->status != 200) {
      noteWait(*res, "");
      return Error("acme: directory answered status " + std::to_string(res->status));
    }
    auto v = parseBody(*res);
    if (!v) return v.error();
    Directory d{v->getString("newNonce"), v->getString("newAccount"), v->getString("newOrder"), "",
                v->getString("renewalInfo")};
    if (const json::Value* meta = v->find("meta")) {
      d.tos = meta->getString("termsOfService");
      if (const json::Value* req = meta->find("externalAccountRequired"); req && req->isBool())
        d.eabRequired = req->boolean();
    }
    // Without these three URLs no account or order can be made, so such a directory is refused
    // before it is cached; the other fields are optional.
    if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) {
      return Error("acme: incomplete directory at " + directoryURL_);
    }
    std::lock_guard lock(mu_);
    dir_ = d;
    return d;
  }

  void keepNonce(const HTTPResponse& res) {
    std::string n = res.header("replay-nonce");
    if (n.empty()) return;
    std::lock_guard lock(mu_);
    nonces_.push_back(n);
    // Nonces go stale at the CA, so only the 16 newest are kept; the seventeenth pushes out the
    // oldest.
    if (nonces_.size() > 16) nonces_.pop_front();
  }

  Result<std::string> nonce(const ContextPtr& ctx, const std::string& newNonceURL) {
    {
      std::lock_guard lock(mu_);
      if (!nonces_.empty()) {
        // The newest nonce is the least likely to have expired. It is removed at once, as a nonce
        // is good for one request only.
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

  // The domain a resource URL belongs to ("" when unknown).
  std::string scopeOf(const std::string& url) {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(url);
    // An unknown URL falls into the account-wide scope, so a Retry-After on its answer would hold
    // back requests for every domain.
    return it == scopes_.end() ? std::string() : it->second;
  }

  // The error for a request the CA asked us to hold back, if one is running.
  MaybeError waiting(const std::string& scope) const {
    auto until = RetryAfter(scope);
    if (!until) return std::nullopt;
    return Error("acme: " + directoryURL_ + " asked to wait until " + FormatRFC3339(*until) +
                 " (Retry-After); no request sent");
  }

  // An error answer's Retry-After holds back the requests of its scope.
  void noteWait(const HTTPResponse& res, const std::string& scope) {
    auto d = ParseRetryAfter(res.header("retry-after"), Clock::now());
    // A missing, zero or past Retry-After sets no wait.
    if (!d || *d <= Duration(0)) return;
    NoteRetryAfter(scope, Clock::now() + std::chrono::duration_cast<Clock::duration>(*d));
  }

  // A signed POST about scope (a domain, or "" for the account); retried
  // with a fresh nonce when the CA answers badNonce.
  Result<HTTPResponse> post(const ContextPtr& ctx, const std::string& url, const std::string& payload, bool useJWK,
                            const std::string& scope, const std::string& accept = "") {
    // Checked before anything is sent. An Error from this function means no usable HTTP answer was
    // obtained; refusals by the CA come back as a result, and callers must check the status.
    if (auto err = waiting(scope)) return *err;
    auto dir = directory(ctx);
    if (!dir) return dir.error();
    SigningKey key = Key();
    if (!key) return Error("acme: client has no account key");
    std::string kid;
    // With useJWK the kid stays empty and the key itself goes to the encoder; otherwise Register
    // must have succeeded first.
    if (!useJWK) {
      std::lock_guard lock(mu_);
      kid = kid_;
      if (kid.empty()) return Error("acme: account not registered");
    }
    for (int attempt = 0;; attempt++) {
      auto n = nonce(ctx, dir->newNonce);
      if (!n) return n.error();
      // Encoded anew on each attempt, because the nonce is part of what is signed.
      auto body = jwsEncodeJSON(key, kid, *n, url, payload);
      if (!body) return body.error();
      auto res = http_->Do(ctx, "POST", url, "application/jose+json", *body, accept);
      if (!res) return res.error();
      keepNonce(*res);
      // Attempts 0 to 4 may repeat, so at most six requests are sent; a sixth badNonce is returned
      // like any other refusal. The nonce kept from the refused answer serves the next attempt.
      if (res->status == 400 && attempt < 5) {
        auto doc = json::Parse(res->body);
        if (doc && doc->getString("type") == "urn:ietf:params:acme:error:badNonce") continue;
      }
      if (res->status >= 400) noteWait(*res, scope);
      return res;
    }
  }

  // Polls until the status is none of waitWhile and returns that document whatever the status,
  // "invalid" included, so the caller must check it.
  Result<json::Value> pollOrder(const ContextPtr& ctx, const std::string& url,
                                const std::vector<std::string>& waitWhile, const std::string& domain) {
    for (;;) {
      auto res = post(ctx, url, "", false, domain);
      if (!res) return res.error();
      if (res->status != 200) return problemError(*res);
      auto v = parseBody(*res);
      if (!v) return v.error();
      std::string status = v->getString("status");
      bool wait = false;
      for (const auto& w : waitWhile) wait = wait || status == w;
      if (!wait) return v;
      if (auto err = sleepCtx(ctx, pollDelay(*res))) return *err;
    }
  }

  const std::string directoryURL_;
  const std::shared_ptr<HTTPSClient> http_;
  const std::string eabKeyID_;
  const std::string eabMAC_;  // raw bytes
  // Guards the members below. It is not recursive and post, directory and nonce lock it
  // themselves, so it must be released before calling them.
  mutable std::mutex mu_;
  std::optional<Directory> dir_;
  std::deque<std::string> nonces_;
  // The account URL from Register, empty until then.
  std::string kid_;
  std::map<std::string, Order> orders_;
  std::map<std::string, std::string> scopes_;  // authorization and challenge URL -> domain
};

}  // namespace

// Recovers status and type from a problemError text. "acme: 403
// urn:ietf:params:acme:error:unauthorized: no access" gives 403 and the URN; other texts, such as
// "acme: no nonce from ...", give an empty ProblemInfo.
ProblemInfo problemOf(const Error& err) {
  static constexpr std::string_view kPrefix = "acme: ";
  std::string_view t = err.text();
  if (!t.starts_with(kPrefix)) return {};
  t.remove_prefix(kPrefix.size());
  int status = 0;
  size_t i = 0;
  for (; i < t.size() && i < 3 && t[i] >= '0' && t[i] <= '9'; i++) status = status * 10 + (t[i] - '0');
  if (i != 3 || t.size() < 4 || t[3] != ' ') return {};
  t.remove_prefix(4);
  // Cuts at colon plus space: the colons inside a URN have no space after them, so the type stays
  // whole. Without a detail the rest of the text is the type.
  std::string_view type = t.substr(0, t.find(": "));
  if (!type.starts_with("urn:")) type = {};
  return {status, std::string(type)};
}

bool IsAccountGone(const Error& err) {
  const ProblemInfo p = problemOf(err);
  if (p.type == "urn:ietf:params:acme:error:accountDoesNotExist") return true;
  // "unauthorized" counts only together with 401 or 403; the same type under another status does
  // not mark the account as gone.
  return p.type == "urn:ietf:params:acme:error:unauthorized" && (p.status == 401 || p.status == 403);
}

Result<std::optional<RenewalInfo>> AcmeClient::GetRenewalInfo(const ContextPtr&, const std::string&) {
  return std::optional<RenewalInfo>();
}

std::optional<Clock::time_point> AcmeClient::RetryAfter(const std::string& domain) const {
  std::lock_guard lock(keyMu_);
  std::optional<Clock::time_point> until;
  const auto now = Clock::now();
  // A request for a domain is held by the account-wide wait ("") as well as by its own, and the
  // later one counts: waits until 12:00 and 12:05 give 12:05. Expired entries are ignored.
  for (const std::string& scope : {std::string(), domain}) {
    auto it = waits_.find(scope);
    if (it != waits_.end() && it->second > now && (!until || it->second > *until)) until = it->second;
  }
  return until;
}

void AcmeClient::NoteRetryAfter(const std::string& domain, Clock::time_point until) {
  std::lock_guard lock(keyMu_);
  auto& w = waits_[domain];
  // A new entry starts at the clock's epoch, so the first wait always takes effect; after that a
  // shorter wait never cuts a longer one short.
  w = std::max(w, until);
}

SigningKey AcmeClient::Key() const {
  std::lock_guard lock(keyMu_);
  return key_;
}

void AcmeClient::SetKey(SigningKey key) {
  std::lock_guard lock(keyMu_);
  key_ = std::move(key);
}

Result<std::string> AcmeClient::HTTP01ChallengeResponse(const std::string& token) const {
  // One copy of the key serves both the check and the answer, so a concurrent SetKey cannot come
  // between them.
  SigningKey key = Key();
  if (!key) return Error("acme: client has no account key");
  return KeyAuthorization(key, token);
}

Result<TLSCertificatePtr> AcmeClient::TLSALPN01ChallengeCert(const std::string& token,
                                                             const std::string& domain) const {
  auto ka = HTTP01ChallengeResponse(token);
  if (!ka) return ka.error();
  // The certificate gets a fresh key, not the account key; the account is proven by the digest in
  // the ACME identifier extension.
  auto key = GenerateECDSAKey();
  if (!key) return key.error();
  CertificateTemplate tmpl;
  tmpl.commonName = domain;
  tmpl.dnsNames = {domain};
  // Starting five minutes back keeps the certificate valid for a CA whose clock runs slightly
  // behind.
  tmpl.notBefore = Clock::now() - std::chrono::minutes(5);
  tmpl.notAfter = Clock::now() + std::chrono::hours(24);
  // The tls-alpn-01 challenge compares the SHA-256 of the key authorization, the same string that
  // http-01 serves as text.
  tmpl.acmeIdentifier = SHA256(*ka);
  auto der = makeCertificate(tmpl, *key, *key, nullptr);
  if (!der) return der.error();
  return newTLSCertificate({*der}, *key);
}

Result<AcmeClientPtr> NewACMEClient(const std::string& directoryURL, const std::string& caFile) {
  return NewACMEClient(ACMEClientOptions{directoryURL, caFile, "", ""});
}

Result<AcmeClientPtr> NewACMEClient(const ACMEClientOptions& options) {
  const std::string& directoryURL = options.directoryURL;
  const std::string& caFile = options.caFile;
  std::string mac;
  if (!options.eabKeyID.empty() || !options.eabMACKey.empty()) {
    // Half a binding is refused here, so Register can decide by the key id alone.
    if (options.eabKeyID.empty() || options.eabMACKey.empty())
      return Error("acme: external account binding needs both a key id and a MAC key");
    std::string_view text = options.eabMACKey;
    // Some CAs hand the key out padded; the padding carries nothing.
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto raw = Base64URLDecode(text);
    if (!raw || raw->empty()) return Error("acme: the EAB MAC key is not base64url");
    mac = std::move(*raw);
  }
  std::string dir = directoryURL;
  if (dir.empty()) {
    const char* env = std::getenv("KOVA_ACME_DIRECTORY");
    // The option comes first, then a non-empty environment variable, then Let's Encrypt.
    dir = env && *env ? env : kLetsEncryptURL;
  }
  std::string ca = caFile;
  if (ca.empty()) {
    const char* env = std::getenv("KOVA_ACME_CA_FILE");
    if (env) ca = env;
  }
  // Only checks that the URL parses, so a bad directory fails at construction and not at the first
  // request; the parts are not kept.
  if (auto u = ParseHTTPSURL(dir); !u) return u.error();
  auto http = HTTPSClient::New(ca);
  if (!http) return http.error();
  return AcmeClientPtr(std::make_shared<RFC8555Client>(dir, *http, options.eabKeyID, std::move(mac)));
}

}  // namespace kova::autocert
