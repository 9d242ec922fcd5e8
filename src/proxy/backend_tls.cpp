/*
 * Sets up TLS for backend connections in two stages. A context holds what connections share:
 * protocol floor, suites, groups, ALPN and trust store. One verifying and one non-verifying
 * context are built on first use and kept. Each connection then gets its server name, before the
 * handshake and with the same insecureSkipVerify that picked its context.
 */
#include "proxy/backend_tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kova {
namespace {

// Our preference among the suites backends may speak; the RC4 and
// triple-DES suites are gone from the library and are left out.
constexpr const char* kClientCipherList =
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES128-SHA:AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:AES256-SHA";

// ALPN wire format: a length byte before the name, here 8 for the eight characters of http/1.1.
constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

SSL_CTX* makeContext(bool verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Governs suites up to TLS 1.2 only; TLS 1.3 suites are configured separately in OpenSSL.
  SSL_CTX_set_cipher_list(ctx, kClientCipherList);
  SSL_CTX_set1_groups_list(ctx, "P-256:X25519");
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  // The error queue is per thread, so leftovers from setup could be mistaken for a later
  // connection's failure.
  ERR_clear_error();
  return ctx;
}

}  // namespace

SSL_CTX* BackendTLSContext(bool insecureSkipVerify) {
  static SSL_CTX* verifying = makeContext(true);
  static SSL_CTX* trusting = makeContext(false);
  return insecureSkipVerify ? trusting : verifying;
}

MaybeError PrepareBackendSSL(SSL* ssl, const std::string& domain, bool insecureSkipVerify) {
  if (!domain.empty() && SSL_set_tlsext_host_name(ssl, domain.c_str()) != 1) {
    ERR_clear_error();
    return Error("tls: invalid server name " + domain);
  }
  if (!insecureSkipVerify) {
    // The context checks the certificate chain; the name is bound here. A wildcard must fill a
    // whole label: *.a.test can match, w*.a.test cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, domain.c_str()) != 1) {
      ERR_clear_error();
      return Error("tls: cannot verify server name " + domain);
    }
  }
  return std::nullopt;
}

}  // namespace kova
