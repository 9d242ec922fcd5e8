/*
 * Runs TLS handshakes between a client set up for a backend connection and a server holding test
 * certificates. The client SSL comes from the context picked by the insecure flag, then
 * PrepareBackendSSL gives it the domain, and after that the handshake is driven. The tests look at
 * whether it succeeds and which certificate the client receives.
 */
#include "proxy/backend_tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "server/tls_settings.h"
#include "server/tls_test_certs.h"

namespace kova {
namespace {

bool connect(TLSSettings& server, const std::string& domain, bool insecure) {
  SSL* client = SSL_new(BackendTLSContext(insecure));
  SSL* srv = SSL_new(server.native());
  EXPECT_FALSE(PrepareBackendSSL(client, domain, insecure).has_value());
  const bool ok = testing::driveHandshake(client, srv);
  // A failed handshake can leave entries in the thread's OpenSSL error queue, where they would
  // mislead a later call.
  ERR_clear_error();
  SSL_free(client);
  SSL_free(srv);
  return ok;
}

TEST(BackendTLSTest, VerifiesUnlessToldNotTo) {
  TLSSettings server;
  auto pair = testing::makePair("backend.example", {"backend.example"});
  server.SetCertificates({*X509KeyPair(pair.certPEM, pair.keyPEM)});
  EXPECT_FALSE(connect(server, "backend.example", false)) << "a self-signed backend is not trusted";
  EXPECT_TRUE(connect(server, "backend.example", true));
  EXPECT_TRUE(connect(server, "other.example", true));
}

TEST(BackendTLSTest, SendsTheDomainAsServerName) {
  TLSSettings server;
  auto a = testing::makePair("a.example", {"a.example"});
  auto b = testing::makePair("b.example", {"b.example"});
  server.SetCertificates({*X509KeyPair(a.certPEM, a.keyPEM), *X509KeyPair(b.certPEM, b.keyPEM)});
  SSL* client = SSL_new(BackendTLSContext(true));
  SSL* srv = SSL_new(server.native());
  ASSERT_FALSE(PrepareBackendSSL(client, "b.example", true).has_value());
  ASSERT_TRUE(testing::driveHandshake(client, srv));
  // The get1 form hands over a reference of its own, hence the X509_free below.
  X509* peer = SSL_get1_peer_certificate(client);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "b.example");
  X509_free(peer);
  SSL_free(client);
  SSL_free(srv);
}

}  // namespace
}  // namespace kova
