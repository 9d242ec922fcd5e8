#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/param_build.h>

#include "autocert/certificate.h"
#include "autocert/jws.h"
#include "autocert/key.h"
#include "autocert/pem.h"
#include "fixtures.h"
#include "util/json.h"

namespace kova::autocert {
namespace {

using testing::ecKey;
using testing::leafDER;

std::string encodeAs(const SigningKey& key, const char* structure) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  unsigned char* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ectx, &buf, &len), 1) << structure;
  OSSL_ENCODER_CTX_free(ectx);
  std::string out(reinterpret_cast<char*>(buf), len);
  OPENSSL_free(buf);
  return out;
}

TEST(Base64, RoundTripsAndRejectsNonCanonical) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64Decode("Zm9=v"));
  EXPECT_FALSE(Base64Decode("Zm9"));  // missing padding
  EXPECT_EQ(Base64Decode("Zm9w"), "fop");
  EXPECT_FALSE(Base64Decode("Zh=="));  // non-zero trailing bits
}

TEST(PEM, DecodeSkipsLeadingTextAndReportsRest) {
  std::string block = PEMEncode("THING", "hello");
  std::string data = "preamble\n" + block + "tail";
  std::string_view rest;
  auto b = PEMDecode(data, &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "THING");
  EXPECT_EQ(b->bytes, "hello");
  EXPECT_EQ(rest, "tail");
  EXPECT_FALSE(PEMDecode("tail", &rest));
  EXPECT_EQ(rest, "tail");
  // Mismatched end line: no block.
  EXPECT_FALSE(PEMDecode("-----BEGIN A-----\naGk=\n-----END B-----\n", &rest));
  // Lines of 64 characters.
  std::string big = PEMEncode("X", std::string(100, 'a'));
  for (size_t pos = 0, nl; (nl = big.find('\n', pos)) != std::string::npos; pos = nl + 1) EXPECT_LE(nl - pos, 64u);
}

TEST(ParsePrivateKey, AcceptsEveryEncodingTheCacheMayHold) {
  SigningKey ec = ecKey();
  SigningKey rsa = *GenerateRSAKey(2048);
  struct Case {
    const char* name;
    std::string der;
    KeyKind want;
  } cases[] = {
      {"PKCS#1 RSA", encodeAs(rsa, "type-specific"), KeyKind::RSA},
      {"PKCS#8 RSA", encodeAs(rsa, "PrivateKeyInfo"), KeyKind::RSA},
      {"SEC 1 EC", encodeAs(ec, "type-specific"), KeyKind::ECDSA},
      {"PKCS#8 EC", encodeAs(ec, "PrivateKeyInfo"), KeyKind::ECDSA},
  };
  for (const auto& c : cases) {
    auto k = parsePrivateKey(c.der);
    ASSERT_TRUE(k) << c.name << ": " << k.error().text();
    EXPECT_EQ(KindOf(*k), c.want) << c.name;
    EXPECT_TRUE(canSign(*k)) << c.name;
  }
}

TEST(ParsePrivateKey, RefusesOtherKeysAndGarbage) {
  SigningKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  auto k = parsePrivateKey(encodeAs(ed, "PrivateKeyInfo"));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "acme/autocert: unknown private key type in PKCS#8 wrapping");

  std::string sec1 = encodeAs(ecKey(), "type-specific");
  for (const std::string& bad : {std::string(), std::string("garbage"), sec1.substr(0, sec1.size() - 3), sec1 + "x"}) {
    auto r = parsePrivateKey(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "acme/autocert: failed to parse private key");
  }
}

TEST(EncodeECDSAKey, WritesOneSEC1Block) {
  SigningKey k = ecKey();
  std::string out = "x";
  ASSERT_FALSE(encodeECDSAKey(out, k));
  std::string_view rest;
  auto b = PEMDecode(std::string_view(out).substr(1), &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "EC PRIVATE KEY");
  EXPECT_TRUE(rest.empty());
  auto back = parsePrivateKey(b->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back->get(), k.get()), 1);
  EXPECT_TRUE(encodeECDSAKey(out, *GenerateRSAKey(2048)));
}

TEST(ValidCert, ChecksTimeNameAndKey) {
  SigningKey key = ecKey();
  SigningKey other = ecKey();
  SigningKey rsa = *GenerateRSAKey(2048);
  auto now = Clock::now();
  std::string good = leafDER(key, {"example.org"});
  std::string rsaLeaf = leafDER(rsa, {"example.org"});
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    SigningKey key;
    std::string domain;
    std::string wantErr;  // empty: valid
  } cases[] = {
      {"valid", {good}, key, "example.org", ""},
      {"valid with issuer appended", {good, leafDER(other, {"ca"})}, key, "example.org", ""},
      {"not valid yet",
       {leafDER(key, {"example.org"}, now + std::chrono::hours(1), now + std::chrono::hours(2))},
       key,
       "example.org",
       "acme/autocert: certificate is not valid yet"},
      {"expired",
       {leafDER(key, {"example.org"}, now - std::chrono::hours(2), now - std::chrono::hours(1))},
       key,
       "example.org",
       "acme/autocert: expired certificate"},
      {"other name", {good}, key, "example.com", "x509: certificate is valid for example.org, not example.com"},
      {"other key", {good}, other, "example.org", "acme/autocert: private key does not match public key"},
      {"ec leaf, rsa key",
       {good},
       rsa,
       "example.org",
       "acme/autocert: private key type does not match public key type"},
      {"rsa leaf, ec key",
       {rsaLeaf},
       key,
       "example.org",
       "acme/autocert: private key type does not match public key type"},
      {"rsa other modulus",
       {rsaLeaf},
       *GenerateRSAKey(2048),
       "example.org",
       "acme/autocert: private key does not match public key"},
      {"rsa valid", {rsaLeaf}, rsa, "example.org", ""},
      {"garbage", {"not a certificate"}, key, "example.org", "acme/autocert: no public key found"},
      {"empty chain", {}, key, "example.org", "acme/autocert: no public key found"},
  };
  for (const auto& c : cases) {
    auto leaf = validCert(c.domain, c.chain, c.key);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(leaf) << c.name << ": " << leaf.error().text();
    } else {
      ASSERT_FALSE(leaf) << c.name;
      EXPECT_EQ(leaf.error().text(), c.wantErr) << c.name;
    }
  }
}

// DER only: OpenSSL also reads a signature whose unused bits are set and
// writes it back with them cleared, which is no longer the certificate
// that was signed (or cached). Such a one does not parse, and a chain
// stops before it.
TEST(ParseCertificate, TakesDEROnly) {
  const std::string good = leafDER(ecKey(), {"example.org"});
  // The signature is the last element: a bit string of short length.
  std::string bad = good;
  size_t at = bad.size();
  for (size_t i = bad.size() - 2; i-- > 0;)
    if (static_cast<unsigned char>(bad[i]) == 0x03 && static_cast<unsigned char>(bad[i + 1]) == bad.size() - i - 2 &&
        bad[i + 2] == 0) {
      at = i + 2;
      break;
    }
  ASSERT_LT(at, bad.size());
  bad[at] = 1;      // one unused bit...
  bad.back() |= 1;  // ...that is set
  struct Case {
    const char* name;
    std::string der;
    std::string wantErr;  // empty: parses
  } cases[] = {
      {"DER", good, ""},
      {"unused signature bit set", bad, "x509: malformed certificate"},
      {"trailing bytes", good + "x", "x509: trailing data after certificate"},
      {"garbage", "not a certificate", "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    auto cert = ParseCertificate(c.der);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(cert) << c.name << ": " << cert.error().text();
      EXPECT_EQ(CertificateDER(cert->get()), c.der) << c.name;
    } else {
      ASSERT_FALSE(cert) << c.name;
      EXPECT_EQ(cert.error().text(), c.wantErr) << c.name;
    }
  }
  EXPECT_EQ(ParseCertificates(good + bad + good).size(), 1u);
  EXPECT_EQ(ParseCertificates(bad + good).size(), 0u);
  EXPECT_EQ(ParseCertificates(good + good).size(), 2u);
}

// A certificate may run to 9999 (RFC 5280's "no expiry") or start in 1600:
// beyond the clock's nanoseconds. Such a one is valid, far in the future
// or past, and its lifetime is a positive duration.
TEST(ValidCert, DatesBeyondTheClockStayInOrder) {
  SigningKey key = ecKey();
  const auto now = Clock::now();
  struct Case {
    const char* notBefore;
    const char* notAfter;
  } cases[] = {
      {"20240101000000Z", "99991231235959Z"},
      {"16000101000000Z", "99991231235959Z"},
      {"16000101000000Z", "23000101000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.notBefore) + " to " + c.notAfter);
    const std::string der = leafDER(key, {"example.org"});
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(x);
    ASSERT_EQ(ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), c.notBefore), 1);
    ASSERT_EQ(ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), c.notAfter), 1);
    ASSERT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
    unsigned char* out = nullptr;
    const int n = i2d_X509(x.get(), &out);
    ASSERT_GT(n, 0);
    const std::string far(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);

    const auto notAfter = NotAfter(x.get());
    const auto notBefore = NotBefore(x.get());
    EXPECT_GT(notAfter, now + std::chrono::hours(24 * 365 * 50));
    EXPECT_LT(notBefore, now);
    EXPECT_GT(notAfter - notBefore, Clock::duration::zero());
    EXPECT_GT(notAfter - now, Clock::duration::zero());
    auto leaf = validCert("example.org", {far}, key);
    EXPECT_TRUE(leaf) << leaf.error().text();
  }
}

TEST(ValidCert, WildcardCoversOneLabel) {
  SigningKey key = ecKey();
  std::string leaf = leafDER(key, {"*.example.org"});
  EXPECT_TRUE(validCert("a.example.org", {leaf}, key));
  EXPECT_FALSE(validCert("a.b.example.org", {leaf}, key));
}

TEST(CertRequest, HoldsCommonNameAndOptionalNames) {
  SigningKey key = ecKey();
  for (const std::vector<std::string>& names : {std::vector<std::string>{}, std::vector<std::string>{"a.example"}}) {
    auto der = certRequest(key, "example.org", names);
    ASSERT_TRUE(der);
    auto p = reinterpret_cast<const unsigned char*>(der->data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
    char cn[64] = {0};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "example.org");
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    EXPECT_EQ(exts != nullptr && sk_X509_EXTENSION_num(exts) > 0, !names.empty());
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
  }
}

TEST(JWS, SignatureVerifiesAndHeaderIsComplete) {
  for (SigningKey key : {ecKey(), *GenerateRSAKey(2048)}) {
    auto jws = jwsEncodeJSON(key, "", "nonce1", "https://ca.example/new-acct", "{\"a\":1}");
    ASSERT_TRUE(jws);
    auto v = json::Parse(*jws);
    ASSERT_TRUE(v);
    auto prot = json::Parse(*Base64URLDecode(v->getString("protected")));
    ASSERT_TRUE(prot);
    EXPECT_EQ(prot->getString("nonce"), "nonce1");
    EXPECT_EQ(prot->getString("url"), "https://ca.example/new-acct");
    ASSERT_NE(prot->find("jwk"), nullptr);
    EXPECT_EQ(*Base64URLDecode(v->getString("payload")), "{\"a\":1}");

    std::string input = v->getString("protected") + "." + v->getString("payload");
    std::string sig = *Base64URLDecode(v->getString("signature"));
    if (KindOf(key) == KeyKind::ECDSA) {
      EXPECT_EQ(prot->getString("alg"), "ES256");
      ASSERT_EQ(sig.size(), 64u);
      // Back to DER for OpenSSL's verifier.
      ECDSA_SIG* es = ECDSA_SIG_new();
      ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                     BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
      unsigned char* der = nullptr;
      int n = i2d_ECDSA_SIG(es, &der);
      sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      ECDSA_SIG_free(es);
    } else {
      EXPECT_EQ(prot->getString("alg"), "RS256");
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(md);
  }
  // With a kid there is no jwk; POST-as-GET has an empty payload.
  auto jws = jwsEncodeJSON(ecKey(), "https://ca.example/acct/1", "n", "https://ca.example/order", "");
  auto v = json::Parse(*jws);
  auto prot = json::Parse(*Base64URLDecode(v->getString("protected")));
  EXPECT_EQ(prot->getString("kid"), "https://ca.example/acct/1");
  EXPECT_EQ(prot->find("jwk"), nullptr);
  EXPECT_EQ(v->getString("payload"), "");
}

TEST(JWS, ThumbprintMatchesRFC7638Example) {
  // The RSA key of RFC 7638 section 3.1.
  const char* n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
      "BJECPebWKRXjBZCiFV4n3oknjhMs"
      "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
      "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5h"
      "ajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-"
      "kEgU8awapJzKnqDKgw";
  auto nb = *Base64URLDecode(n);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(nb.data()), static_cast<int>(nb.size()), nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, 65537);
  OSSL_PARAM_BLD_push_BN(bld, "n", bn);
  OSSL_PARAM_BLD_push_BN(bld, "e", be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
  SigningKey key(pkey, EVP_PKEY_free);
  EXPECT_EQ(*JWKThumbprint(key), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(*KeyAuthorization(key, "tok"), "tok.NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
}

}  // namespace
}  // namespace kova::autocert
