// Challenge answers on the front servers' router: tokens published by the
// certificate manager (or by another manager over the same cache) are served,
// everything else is routed as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "autocert/cache.h"
#include "autocert/context.h"
#include "autocert/manager.h"
#include "pipeline/path_router.h"
#include "server/autocert_setup.h"
#include "server/kova.h"

namespace kova {
namespace {

using Kind = RouteDecision::Kind;

// Gives each test its own cache directory, so tokens stored by one test cannot answer in another.
class ChallengeRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // temporary path string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-challenge-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of the tear-down.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Each call builds a separate manager. Two of them share nothing but the directory, so what one
  // knows of the other's tokens must come through the cache.
  std::shared_ptr<autocert::Manager> manager() const {
    auto m = std::make_shared<autocert::Manager>();
    m->Prompt = autocert::AcceptTOS;
    m->Cache = std::make_shared<autocert::DirCache>(dir_);
    return m;
  }
  std::string dir_;
};

TEST_F(ChallengeRoute, StoredTokensAnsweredOtherPathsUnchanged) {
  auto issuer = manager();
  auto other = manager();  // another front server's manager over the same cache
  const std::string path = "/.well-known/acme-challenge/tok-123";
  issuer->putHTTPToken(autocert::Context::Background(), path, "tok-123.thumbprint");

  // The second manager was never handed the token, so its 200 shows that the handler falls back to
  // the cache directory.
  for (const auto& m : {issuer, other}) {
    PathRouter router;
    router.setChallengeHandler(autocertChallengeHandler(m, {"example.org"}));
    EXPECT_EQ(router.Route(path, "").kind, Kind::Challenge);
    auto answer = router.challengeHandler()("example.org", path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "tok-123.thumbprint");

    // The handler is called directly here, and a token found nowhere gives a 404 carrying the
    // cache's own error text.
    auto unknown = router.challengeHandler()("example.org", "/.well-known/acme-challenge/unknown");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "acme/autocert: certificate cache miss\n");

    struct Case {
      std::string path, query;
      Kind kind;
      std::string location;
    } cases[] = {
        {"/", "", Kind::Proceed, ""},
        {"/index.html", "a=1", Kind::Proceed, ""},
        {"/.well-known/acme-challenge/", "", Kind::Proceed, ""},
        {"/.well-known/acme-challenge/a/b", "", Kind::Proceed, ""},
        {"/.well-known/security.txt", "", Kind::Proceed, ""},
        {"//x", "q=1", Kind::Redirect, "/x?q=1"},
    };
    // Only a single non-empty segment after the prefix makes a challenge: the bare prefix and
    // "a/b" proceed as ordinary requests. "//x" is still redirected to its cleaned path with the
    // query kept.
    for (const auto& c : cases) {
      auto d = router.Route(c.path, c.query);
      EXPECT_EQ(d.kind, c.kind) << c.path;
      EXPECT_EQ(d.location, c.location) << c.path;
    }
  }

  // Once the challenge is over the answer is gone from memory and cache alike.
  issuer->deleteHTTPToken(path);
  // Fresh handlers over both managers are asked, so neither the issuer's memory nor the shared
  // directory may still hold the token.
  EXPECT_EQ(autocertChallengeHandler(issuer, {"example.org"})("example.org", path).status, 404);
  EXPECT_EQ(autocertChallengeHandler(other, {"example.org"})("example.org", path).status, 404);
}

// Answers go only to the domains kova serves; the CA's Host header may carry
// a port (validation on another port than 80) and any case.
TEST_F(ChallengeRoute, AnswersOnlyServedDomains) {
  auto m = manager();
  const std::string path = "/.well-known/acme-challenge/tok";
  m->putHTTPToken(autocert::Context::Background(), path, "tok.thumbprint");
  // The mixed-case entry shows that configured names are folded as well as the incoming host,
  // since "shop.example:8080" has to match it.
  auto handler = autocertChallengeHandler(m, {"example.org", "Shop.Example"});
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"example.org", 200},
      {"example.org:80", 200},
      {"example.org:5002", 200},
      {"EXAMPLE.org.", 200},
      {"shop.example:8080", 200},
      {"other.example", 403},
      {"other.example:80", 403},
      {"example.org.other.example", 403},
      {"127.0.0.1:80", 403},
      {"[::1]:80", 403},
      {"", 403},
  };
  // The token exists for every case, so the status depends on the host alone. Names are compared
  // whole: "example.org.other.example" gets 403 although it begins with a served domain.
  for (const auto& c : cases) {
    auto answer = handler(c.host, path);
    EXPECT_EQ(answer.status, c.status) << c.host;
    EXPECT_EQ(answer.body, c.status == 200 ? "tok.thumbprint" : "acme/autocert: host not configured\n") << c.host;
  }
}

// The served list is read at each request: a reload that adds or drops a
// domain changes which hosts are answered.
TEST_F(ChallengeRoute, ServedDomainsFollowTheCurrentList) {
  auto m = manager();
  const std::string path = "/.well-known/acme-challenge/tok";
  m->putHTTPToken(autocert::Context::Background(), path, "tok.thumbprint");
  std::vector<std::string> served = {"example.org"};
  auto handler = autocertChallengeHandler(m, [&served] { return served; });
  EXPECT_EQ(handler("new.example", path).status, 403);
  served = {"example.org", "New.Example"};
  EXPECT_EQ(handler("new.example:80", path).status, 200);
  served = {"new.example"};
  EXPECT_EQ(handler("example.org", path).status, 403);
  EXPECT_EQ(handler("new.example", path).status, 200);
}

TEST(AutocertManagerSetup, NewManagerSettings) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kova-setup-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const auto cwd = std::filesystem::current_path();
  // The manager creates "certs" relative to the working directory, so the test moves into a
  // temporary one first.
  std::filesystem::current_path(dir);
  Kova front;
  auto m = NewAutocertManager(front);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in the wrong directory.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/certs"));
  // The mask drops the set-id and sticky bits, leaving the plain mode to compare: full access for
  // the owner and none for others.
  EXPECT_EQ(std::filesystem::status(dir + "/certs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_TRUE(m);
  // 336 hours are 14 days.
  EXPECT_EQ(m->RenewBefore, std::chrono::hours(336));
  ASSERT_TRUE(m->Prompt);
  EXPECT_TRUE(m->Prompt("https://ca.example/tos"));
  EXPECT_NE(std::dynamic_pointer_cast<autocert::DirCache>(m->Cache), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova
