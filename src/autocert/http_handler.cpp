/*
 * Answers http-01 challenge requests and passes other requests to a fallback, by default the
 * redirect to HTTPS. For a challenge the handler asks the host policy first, then looks the path
 * up in the tokens held in memory and, failing that, in the cache if there is one. tokensMu guards
 * the tokens for lookup, put and delete. In memory the key is the whole path, in the cache only
 * its last segment.
 */
#include "autocert/http_handler.h"

#include <algorithm>
#include <cctype>

#include "autocert/manager.h"
#include "util/helpers.h"
#include "util/message_text.h"

namespace kova::autocert {

namespace {

// Works one input character at a time, so the ampersands it inserts are not escaped again. Quotes
// are covered because the redirect puts the result inside a quoted href.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The first match wins; a missing header and an empty one both give an empty string.
std::string HTTPReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The size test must come first: std::equal reads as many characters from name as k has.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                              [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return {};
}

bool IsChallengePath(const std::string& path) { return path.rfind(kChallengePrefix, 0) == 0; }

HTTPReply errorReply(int status, const std::string& message) {
  HTTPReply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = message + "\n";
  return r;
}

std::string stripPort(const std::string& hostport) {
  std::string host, port;
  if (!SplitHostPort(hostport, host, port)) return hostport;
  return JoinHostPort(host, "443");
}

// Host example.com:80 with target /a?b=1 is sent to example.com:443/a?b=1. HEAD gets the same
// Location but no body.
HTTPReply handleHTTPRedirect(const HTTPRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return errorReply(400, "Use HTTPS");
  std::string target = "https://" + stripPort(req.host) + req.target;
  HTTPReply r;
  r.status = 302;
  r.headers = {{"Location", target}};
  if (req.method == "GET") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + htmlEscape(target) + "\">Found</a>.\n\n";
  }
  return r;
}

// Trailing slashes go first, so paths ending in /abc and /abc/ both give http-01-abc. An empty
// path counts as "." and a path of slashes alone as "/".
std::string httpTokenCacheKey(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string last;
  if (p.empty()) {
    last = ".";
  } else if (p == "/") {
    last = "/";
  } else {
    size_t slash = p.find_last_of('/');
    last = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  return "http-01-" + last;
}

HTTPHandlerFunc Manager::HTTPHandler(HTTPHandlerFunc fallback) {
  {
    std::unique_lock lock(tokensMu);
    tryHTTP01 = true;
  }
  if (!fallback) fallback = handleHTTPRedirect;
  // The handler does not keep the manager alive. Once the manager is gone, challenge paths get 404
  // while other paths still reach the fallback.
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak, fallback](const HTTPRequest& req) -> HTTPReply {
    if (!IsChallengePath(req.path)) return fallback(req);
    auto m = weak.lock();
    if (!m) return errorReply(404, "acme/autocert: certificate manager stopped");
    // Covers the policy and the lookup only, never an issuance.
    ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::minutes(1));
    // CAs validating on another port than 80 send it in the Host header;
    // the policy judges the name alone.
    std::string host = req.host, port;
    if (std::string name; SplitHostPort(req.host, name, port)) host = name;
    if (auto err = m->hostPolicy()(ctx, host)) return errorReply(403, err->text());
    auto data = m->httpToken(ctx, req.path);
    if (!data) return errorReply(404, data.error().text());
    HTTPReply r;
    r.body = std::move(*data);
    return r;
  };
}

Result<std::string> Manager::httpToken(const ContextPtr& ctx, const std::string& path) {
  std::shared_lock lock(tokensMu);
  auto it = httpTokens.find(path);
  if (it != httpTokens.end()) return it->second;
  // The answer may have been stored by another instance that shares the cache.
  if (Cache) return Cache->Get(ctx, httpTokenCacheKey(path));
  return Error("acme/autocert: no token at " + Quote(path));
}

void Manager::putHTTPToken(const ContextPtr& ctx, const std::string& path, const std::string& answer) {
  // The lock spans the map and the cache write. A lookup holds it shared until it returns, so it
  // cannot run between the two steps.
  std::unique_lock lock(tokensMu);
  httpTokens[path] = answer;
  // Best effort: this instance answers from memory; a failed write costs
  // only the other instances that share the cache.
  if (Cache) (void)Cache->Put(ctx, httpTokenCacheKey(path), answer);
}

void Manager::deleteHTTPToken(const std::string& path) {
  std::unique_lock lock(tokensMu);
  httpTokens.erase(path);
  if (Cache) (void)Cache->Delete(Context::Background(), httpTokenCacheKey(path));  // a stale token is harmless
}

}  // namespace kova::autocert
