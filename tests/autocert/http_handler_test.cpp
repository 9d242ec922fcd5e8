/*
 * Checks how the manager answers plain HTTP. The handler from HTTPHandler looks up paths under the
 * challenge prefix among the manager's tokens and in its cache, refuses hosts the policy does not
 * admit, and passes other paths to a fallback that by default redirects to HTTPS. The tests call
 * it as a function on request values, so no socket is involved. Two helpers are tested directly:
 * one rewrites ports for the redirect, the other derives a token's cache key from the path.
 */
#include <gtest/gtest.h>

#include "autocert/manager.h"
#include "fixtures.h"

namespace kova::autocert {
namespace {

using testing::TempDir;

// The path fills both the raw target and the decoded path, so it must hold nothing that needs
// decoding. The redirect test builds its request by hand for that reason.
HTTPRequest get(const std::string& path, const std::string& host = "example.org", const std::string& method = "GET") {
  return HTTPRequest{method, host, path, path};
}

class HTTPHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_shared<DirCache>(tmp.path());
    m = std::make_shared<Manager>();
    m->Cache = cache;
  }
  TempDir tmp;
  CachePtr cache;
  std::shared_ptr<Manager> m;
};

TEST_F(HTTPHandlerTest, AnswersHeldAndSharedTokens) {
  auto h = m->HTTPHandler();
  std::string path = std::string(kChallengePrefix) + "tok1";
  m->putHTTPToken(Context::Background(), path, "tok1.thumb");
  auto r = h(get(path));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tok1.thumb");
  EXPECT_EQ(r.header("Content-Type"), "");

  // Another manager over the same directory answers from the cache.
  auto other = std::make_shared<Manager>();
  other->Cache = std::make_shared<DirCache>(tmp.path());
  auto r2 = other->HTTPHandler()(get(path));
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "tok1.thumb");

  // Removes the token from the shared directory too. The other manager then answers 404, so it
  // kept no copy from its earlier hit.
  m->deleteHTTPToken(path);
  auto gone = other->HTTPHandler()(get(path));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "acme/autocert: certificate cache miss\n");
  EXPECT_EQ(gone.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(gone.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(HTTPHandlerTest, MissingTokenWithoutCacheNamesThePath) {
  m->Cache = nullptr;
  auto r = m->HTTPHandler()(get("/.well-known/acme-challenge/x\"y"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "acme/autocert: no token at \"/.well-known/acme-challenge/x\\\"y\"\n");
}

TEST_F(HTTPHandlerTest, HostPolicyJudgesTheNameWithoutPort) {
  m->SetHostPolicy(HostWhitelist({"example.org"}));
  auto h = m->HTTPHandler();
  m->putHTTPToken(Context::Background(), std::string(kChallengePrefix) + "t", "answer");
  // The whole name has to match: example.org.evil is refused although it begins with an admitted
  // name, and so is an empty host.
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"example.org", 200},         {"example.org:80", 200},   {"example.org:5002", 200},
      {"other.example", 403},       {"other.example:80", 403}, {"", 403},
      {"example.org.evil:80", 403},
  };
  for (const auto& c : cases) {
    auto r = h(get(std::string(kChallengePrefix) + "t", c.host));
    EXPECT_EQ(r.status, c.status) << c.host;
    EXPECT_EQ(r.body, c.status == 200 ? "answer" : "acme/autocert: host not configured\n") << c.host;
  }
}

TEST_F(HTTPHandlerTest, BarePrefixUsesTheLastPathElement) {
  // With nothing after the final slash the last element is acme-challenge, which gives the key
  // stored here.
  ASSERT_FALSE(cache->Put(Context::Background(), "http-01-acme-challenge", "odd"));
  auto r = m->HTTPHandler()(get(kChallengePrefix));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "odd");
}

TEST_F(HTTPHandlerTest, OtherPathsGoToTheFallback) {
  auto redirect = m->HTTPHandler();
  auto post = redirect(get("/login", "example.org", "POST"));
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.body, "Use HTTPS\n");

  // Location is built from the raw target, so %20 survives, and port 80 becomes 443. Only the HTML
  // body escapes & and <.
  HTTPRequest req{"GET", "example.org:80", "/a%20b?q=1&r=<x>", "/a b"};
  auto r = redirect(req);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "https://example.org:443/a%20b?q=1&r=<x>");
  EXPECT_EQ(r.body, "<a href=\"https://example.org:443/a%20b?q=1&amp;r=&lt;x&gt;\">Found</a>.\n\n");
  auto head = redirect(HTTPRequest{"HEAD", "example.org", "/", "/"});
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.header("Location"), "https://example.org/");
  EXPECT_EQ(head.body, "");

  int calls = 0;
  auto custom = m->HTTPHandler([&](const HTTPRequest&) {
    calls++;
    return HTTPReply{204, {}, ""};
  });
  EXPECT_EQ(custom(get("/.well-known/other")).status, 204);
  EXPECT_EQ(calls, 1);
}

TEST(StripPort, ReplacesAnyPortWith443) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"example.org", "example.org"},
      {"example.org:8080", "example.org:443"},
      {"[::1]:80", "[::1]:443"},
      {"[::1]", "[::1]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripPort(c.in), c.out) << c.in;
}

TEST(HTTPTokenCacheKey, TakesTheLastElement) {
  // Trailing slashes are dropped before the last element is taken. An empty path gives "." and one
  // of slashes alone gives "/".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/.well-known/acme-challenge/abc", "http-01-abc"},
      {"/.well-known/acme-challenge/", "http-01-acme-challenge"},
      {"/.well-known/acme-challenge/abc//", "http-01-abc"},
      {"", "http-01-."},
      {"///", "http-01-/"},
      {"plain", "http-01-plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpTokenCacheKey(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kova::autocert
