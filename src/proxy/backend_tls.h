// TLS client settings for connections to backends.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "util/result.h"

namespace kova {

// The client context shared by every backend connection: ALPN "http/1.1",
// our suite and curve order, the system trust store. One verifying and one
// non-verifying context exist; pick by the configuration's InsecureSkipVerify.
SSL_CTX* BackendTLSContext(bool insecureSkipVerify);

// Prepares one connection: the server name sent and, when verifying, the
// name the certificate must be valid for (both the request's domain).
MaybeError PrepareBackendSSL(SSL* ssl, const std::string& domain, bool insecureSkipVerify);

}  // namespace kova
