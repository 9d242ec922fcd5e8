#include "autocert/https_client.h"

#include <gtest/gtest.h>

#include "autocert/acme_client.h"

namespace kova::autocert {
namespace {

TEST(ParseHTTPSURL, SplitsHostPortAndTarget) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "acme-v02.api.letsencrypt.org", "443", "/directory"},
      {"https://localhost:14000/dir", "localhost", "14000", "/dir"},
      {"https://[::1]:8443/a?b=c#frag", "::1", "8443", "/a?b=c"},
      {"https://example.org", "example.org", "443", "/"},
      {"https://example.org?x", "example.org", "443", "/?x"},
  };
  for (const auto& c : cases) {
    auto u = ParseHTTPSURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
  }
  for (const char* bad :
       {"http://example.org/", "https://", "https://user@example.org/", "https://:443/", "https://example.org:x/",
        "https://[::1/", "https://example.org/a b", "ftp://x",
        // an IPv6 host without brackets, stray brackets
        "https://fe80::1/", "https://fe80::1:443/", "https://a[::1]:443/", "https://[a[b]/", "https://a]:443/"}) {
    EXPECT_FALSE(ParseHTTPSURL(bad)) << bad;
  }
}

TEST(NewACMEClient, TakesDirectoryAndTrustFromTheEnvironment) {
  setenv("KOVA_ACME_DIRECTORY", "http://not-https.example/dir", 1);
  auto bad = NewACMEClient();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "acme: not an https URL: http://not-https.example/dir");
  unsetenv("KOVA_ACME_DIRECTORY");

  setenv("KOVA_ACME_CA_FILE", "/nonexistent/ca.pem", 1);
  auto noCA = NewACMEClient();
  ASSERT_FALSE(noCA);
  EXPECT_EQ(noCA.error().text(), "acme: cannot load trust anchors from /nonexistent/ca.pem");
  unsetenv("KOVA_ACME_CA_FILE");

  EXPECT_TRUE(NewACMEClient());  // Let's Encrypt and the system's trust store
}

TEST(HTTPSClient, FiredContextStopsBeforeConnecting) {
  auto c = HTTPSClient::New("");
  ASSERT_TRUE(c);
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto r = (*c)->Do(ctx, "GET", "https://localhost:1/", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

}  // namespace
}  // namespace kova::autocert
