#include "server/tls_settings.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "server/tls_test_certs.h"

namespace kova {
namespace {

using testing::KeyForm;
using testing::makePair;

CertificatePtr load(const testing::TestPair& p) {
  auto c = X509KeyPair(p.certPEM, p.keyPEM);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
  return c.ok() ? *c : nullptr;
}

TEST(CertificateTest, AcceptsEveryKeyForm) {
  struct Case {
    const char* label;
    bool rsa;
    KeyForm form;
    const char* pemType;
  } cases[] = {
      {"PKCS#1", true, KeyForm::TypeSpecific, "RSA PRIVATE KEY"},
      {"SEC 1", false, KeyForm::TypeSpecific, "EC PRIVATE KEY"},
      {"PKCS#8 RSA", true, KeyForm::PKCS8, "BEGIN PRIVATE KEY"},
      {"PKCS#8 EC", false, KeyForm::PKCS8, "BEGIN PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    const auto pair = makePair("a.example", {"a.example"}, c.rsa, c.form);
    EXPECT_NE(pair.keyPEM.find(c.pemType), std::string::npos) << c.label;
    auto cert = X509KeyPair(pair.certPEM, pair.keyPEM);
    EXPECT_TRUE(cert.ok()) << c.label << ": " << (cert.ok() ? "" : cert.error().text());
  }
}

TEST(CertificateTest, RefusesBadPairsWithClearErrors) {
  const auto a = makePair("a.example", {}), b = makePair("b.example", {});
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {a.certPEM, b.keyPEM, "tls: private key does not match public key"},
      {"", a.keyPEM, "tls: failed to find any PEM data in certificate input"},
      {a.certPEM, "not a key", "tls: failed to find any PEM data in key input"},
      {a.certPEM, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto cert = X509KeyPair(c.cert, c.key);
    ASSERT_FALSE(cert.ok());
    EXPECT_EQ(cert.error().text(), c.error);
  }
  auto missing = LoadX509KeyPair("/nonexistent/c.pem", "/nonexistent/k.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open /nonexistent/c.pem: No such file or directory");
}

TEST(CertificateTest, ChainAndNames) {
  const auto leaf = makePair("www.example", {"www.example", "example", "*.cdn.example"});
  const auto other = makePair("ca.example", {});
  auto cert = X509KeyPair(leaf.certPEM + other.certPEM, leaf.keyPEM);
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ((*cert)->chain.size(), 1u);
  EXPECT_EQ((*cert)->Names(), (std::vector<std::string>{"www.example", "www.example", "example", "*.cdn.example"}));
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first = load(makePair("first.example", {"first.example"}));
    wild = load(makePair("wild", {"*.wild.example"}));
    exact = load(makePair("exact.example", {"exact.example", "shared.example"}));
    later = load(makePair("later.example", {"shared.example"}));
    settings.SetCertificates({first, wild, exact, later});
  }
  CertificatePtr pick(const std::string& name) {
    auto r = settings.Select(HelloInfo{name, {}, {}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
  TLSSettings settings;
  CertificatePtr first, wild, exact, later;
};

TEST_F(SelectTest, ListChoosesByNameWildcardThenFirst) {
  EXPECT_EQ(pick("exact.example"), exact);
  EXPECT_EQ(pick("EXACT.Example."), exact);
  EXPECT_EQ(pick("a.wild.example"), wild);
  EXPECT_EQ(pick("a.b.wild.example"), first) << "a wildcard covers one label only";
  EXPECT_EQ(pick("shared.example"), later) << "a later certificate wins a name";
  EXPECT_EQ(pick("unknown.example"), first);
  EXPECT_EQ(pick(""), first);
}

TEST_F(SelectTest, HookAnswersFirstAndMayDefer) {
  std::vector<std::string> asked;
  settings.SetHook([&](const HelloInfo& h) -> Result<CertificatePtr> {
    asked.push_back(h.serverName);
    if (h.serverName == "acme.example") return wild;
    if (h.serverName == "broken.example") return Error("acme/autocert: missing certificate");
    return CertificatePtr{};
  });
  EXPECT_EQ(pick("acme.example"), wild);
  EXPECT_EQ(pick("exact.example"), exact);
  EXPECT_FALSE(settings.Select(HelloInfo{"broken.example", {}, {}}).ok());
  EXPECT_EQ(pick(""), first) << "no server name with a list skips the hook";
  EXPECT_EQ(asked, (std::vector<std::string>{"acme.example", "exact.example", "broken.example"}));
}

TEST(TLSSettingsTest, EmptyListWithoutHookHasNoSource) {
  TLSSettings settings;
  EXPECT_FALSE(settings.HasCertificateSource());
  EXPECT_FALSE(settings.Select(HelloInfo{"x", {}, {}}).ok());
  settings.SetHook([](const HelloInfo&) -> Result<CertificatePtr> { return CertificatePtr{}; });
  EXPECT_TRUE(settings.HasCertificateSource());
}

// Drives one handshake through a BIO pair and returns the subject CN the
// client saw ("" when the handshake failed), plus the negotiated ALPN.
struct HandshakeResult {
  std::string cn;
  std::string alpn;
  std::string version;
};

const std::string kBrowserALPN = std::string("\x02h2\x08http/1.1", 12);
const std::string kACMEALPN = std::string(
    "\x0a"
    "acme-tls/1",
    11);

// The client offers key shares as browsers do, X25519 first, whatever the
// machine's OpenSSL configuration makes the default: a first share the
// server does not take costs a second ClientHello (a HelloRetryRequest).
HandshakeResult handshake(TLSSettings& settings, const std::string& sni, const std::string& alpn = kBrowserALPN,
                          const char* groups = "X25519:P-256") {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set1_groups_list(cctx, groups);
  SSL* client = SSL_new(cctx);
  SSL* server = SSL_new(settings.native());
  if (!sni.empty()) SSL_set_tlsext_host_name(client, sni.c_str());
  SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  const bool done = testing::driveHandshake(client, server);
  HandshakeResult out;
  if (done) {
    X509* peer = SSL_get1_peer_certificate(client);
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
    out.cn = buf;
    X509_free(peer);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client, &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    out.version = SSL_get_version(client);
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  return out;
}

TEST(TLSSettingsTest, HandshakesPresentTheChosenCertificateAndHTTP11) {
  TLSSettings settings;
  settings.SetCertificates({load(makePair("one.example", {"one.example"}, true)),
                            load(makePair("two.example", {"two.example"})),
                            load(makePair("wild", {"*.three.example"}))});
  const struct {
    const char* sni;
    const char* cn;
  } cases[] = {{"two.example", "two.example"},
               {"www.three.example", "wild"},
               {"", "one.example"},
               {"nobody.example", "one.example"}};
  for (const auto& c : cases) {
    const auto r = handshake(settings, c.sni);
    EXPECT_EQ(r.cn, c.cn) << c.sni;
    EXPECT_EQ(r.alpn, "http/1.1");
    EXPECT_EQ(r.version, "TLSv1.3");
  }
}

TEST(TLSSettingsTest, HandshakeFailsWithoutAnyCertificate) {
  TLSSettings settings;
  EXPECT_EQ(handshake(settings, "x.example").cn, "");
}

// Installed automatic certificates serve the next lookup and handshake; an
// older certificate (a load that raced a renewal) never replaces a newer one;
// the file part and the automatic part are replaced independently.
TEST(TLSSettingsTest, InstalledAutomaticCertificatesServeTheNextHandshake) {
  auto cert = [](const std::string& name, long days) {
    return load(makePair(name, {name}, false, KeyForm::PKCS8, 3600L * 24 * days));
  };
  const auto file = cert("file.example", 30);
  const auto a1 = cert("a.example", 10), a2 = cert("a.example", 20), a0 = cert("a.example", 5);
  const auto b1 = cert("b.example", 10);
  TLSSettings settings;
  settings.SetFileCertificates({file});
  settings.InstallAutomatic("a.example", a1);
  EXPECT_EQ(settings.Lookup("a.example"), a1);
  EXPECT_EQ(settings.ACMECertDomains(), std::vector<std::string>{"a.example"});

  struct Step {
    std::string domain;
    CertificatePtr cert;
    CertificatePtr wantA, wantB;
  } steps[] = {
      {"a.example", a2, a2, nullptr},  // renewal
      {"a.example", a0, a2, nullptr},  // older: ignored
      {"b.example", b1, a2, b1},       // another domain joins
      {"a.example", a2, a2, b1},       // the same again: harmless
  };
  for (const auto& s : steps) {
    settings.InstallAutomatic(s.domain, s.cert);
    EXPECT_EQ(settings.Lookup("a.example"), s.wantA);
    EXPECT_EQ(settings.Lookup("b.example"), s.wantB);
    EXPECT_EQ(settings.Lookup("file.example"), file);
    EXPECT_EQ(settings.Certificates().front(), file) << "file certificates stay first";
  }
  EXPECT_EQ(settings.ACMECertDomains(), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(handshake(settings, "a.example").cn, "a.example");

  // A reload that fetched a1 before the renewal installed a2 keeps a2; a
  // domain the reload did not get is dropped.
  settings.SetAutomaticCertificates({{"a.example", a1}});
  EXPECT_EQ(settings.Lookup("a.example"), a2);
  EXPECT_EQ(settings.Lookup("b.example"), nullptr);
  EXPECT_EQ(settings.Certificates(), (std::vector<CertificatePtr>{file, a2}));

  // Reloading the files keeps the automatic part.
  const auto file2 = cert("file2.example", 30);
  settings.SetFileCertificates({file2});
  EXPECT_EQ(settings.Certificates(), (std::vector<CertificatePtr>{file2, a2}));
}

// A tls-alpn-01 validation (ALPN "acme-tls/1" only, RFC 8737) gets the
// challenge certificate and the protocol confirmed, or fails; it never gets
// a certificate of the list. Browsers are not affected.
TEST(TLSSettingsTest, ACMETLSHandshakesGetOnlyTheChallengeCertificate) {
  TLSSettings settings;
  settings.SetCertificates({load(makePair("site.example", {"site.example"}))});
  const auto answer = load(makePair("challenge.example", {"pending.example"}));
  std::vector<std::string> asked;
  settings.SetChallengeHook([&](const std::string& name) -> CertificatePtr {
    asked.push_back(name);
    return name == "pending.example" ? answer : nullptr;
  });
  struct Case {
    std::string sni, alpn, cn, proto;
  } cases[] = {
      {"pending.example", kACMEALPN, "challenge.example", "acme-tls/1"},
      {"site.example", kACMEALPN, "", ""},  // no pending challenge: no certificate at all
      {"pending.example", kBrowserALPN, "site.example", "http/1.1"},
      {"pending.example", std::string("\x08http/1.1", 9) + kACMEALPN, "challenge.example", "acme-tls/1"},
      {"site.example",
       std::string("\x09"
                   "acme-tls/",
                   10),
       "site.example", ""},  // a near miss is no validation
  };
  for (const auto& c : cases) {
    const auto r = handshake(settings, c.sni, c.alpn);
    EXPECT_EQ(r.cn, c.cn) << c.sni << " " << c.alpn;
    EXPECT_EQ(r.alpn, c.proto) << c.sni << " " << c.alpn;
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"pending.example", "site.example", "pending.example"}));

  // A client whose first key share the server does not take says hello
  // twice; the second hello is answered as the first.
  asked.clear();
  const auto retried = handshake(settings, "pending.example", kACMEALPN, "P-384:P-256");
  EXPECT_EQ(retried.cn, "challenge.example");
  EXPECT_EQ(retried.alpn, "acme-tls/1");
  EXPECT_EQ(asked, (std::vector<std::string>{"pending.example", "pending.example"}));

  // Without a challenge hook a validation fails too.
  TLSSettings plain;
  plain.SetCertificates({load(makePair("site.example", {"site.example"}))});
  EXPECT_EQ(handshake(plain, "site.example", kACMEALPN).cn, "");
}

class LoadCertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kova-certs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    const auto path = (dir / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir;
};

TEST_F(LoadCertificatesTest, LoadsPairsAndSkipsBadEntries) {
  const auto a = makePair("a.example", {"a.example"});
  const auto b = makePair("b.example", {"b.example"});
  const auto ca = write("a.crt", a.certPEM), ka = write("a.key", a.keyPEM);
  const auto cb = write("b.crt", b.certPEM);
  TLSSettings settings;
  const auto list = LoadCertificates(
      {
          {"a.example", ca + ", " + ka},
          {"three", ca + " " + ka + " " + ka},
          {"mismatch", cb + "," + ka},
      },
      settings);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(settings.LocalCertDomains(), std::vector<std::string>{"a.example"});
  EXPECT_NE(settings.Lookup("a.example"), nullptr);
}

TEST_F(LoadCertificatesTest, AutomaticCertificatesFollowFileOnesAndSkipFileDomains) {
  const auto fileCert = load(makePair("file.example", {"file.example"}));
  const auto autoCert = load(makePair("auto.example", {"auto.example"}));
  TLSSettings settings;
  settings.SetFileCertificates({fileCert});
  settings.SetLocalCertDomains({"file.example"});
  // Domains are fetched several at once: the callback runs on other
  // threads, in no set order.
  std::mutex mu;
  std::vector<std::string> asked;
  const auto got = LoadAutoCertCertificates(
      {"file.example", "auto.example", "fails.example"},
      [&](const std::string& d) -> Result<CertificatePtr> {
        {
          std::lock_guard lock(mu);
          asked.push_back(d);
        }
        if (d == "fails.example") return Error("acme/autocert: host not configured");
        return autoCert;
      },
      settings);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"auto.example", "fails.example"}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(settings.ACMECertDomains(), std::vector<std::string>{"auto.example"});
  EXPECT_EQ(settings.Certificates(), (std::vector<CertificatePtr>{fileCert, autoCert}));
}

}  // namespace
}  // namespace kova
