// Private keys: generation, the cache's key encodings and their parser.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kova::autocert {

// A signing key: an RSA or ECDSA private key (or, from a PKCS#8 wrapping
// that parsePrivateKey refuses, nothing else ever reaches the manager).
using SigningKey = std::shared_ptr<EVP_PKEY>;

enum class KeyKind { None, RSA, ECDSA, Other };
KeyKind KindOf(const SigningKey& key);
KeyKind KindOf(const EVP_PKEY* key);

// ECDSA on P-256 and RSA with the given modulus size, from the system's
// cryptographic random source.
Result<SigningKey> GenerateECDSAKey();
Result<SigningKey> GenerateRSAKey(int bits = 2048);

// Appends one "EC PRIVATE KEY" block holding the SEC 1 encoding of key.
MaybeError encodeECDSAKey(std::string& out, const SigningKey& key);
// The PKCS #1 DER encoding of an RSA key.
Result<std::string> encodeRSAKeyDER(const SigningKey& key);
// The SEC 1 DER encoding of an ECDSA key.
Result<std::string> encodeECDSAKeyDER(const SigningKey& key);

// Tries PKCS #1 RSA, then unencrypted PKCS #8 (RSA or ECDSA inside only),
// then SEC 1 EC; the first that parses wins.
Result<SigningKey> parsePrivateKey(std::string_view der);

// Whether the key holds private material of a kind we sign with.
bool canSign(const SigningKey& key);

}  // namespace kova::autocert
