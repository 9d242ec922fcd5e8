/*
 * Checks how a request proves that it comes from a page the server itself handed out. A safe
 * request receives a signed cookie and a masked form of the token inside it; a later POST has to
 * bring both back, the token in a header or a form field, and passes only if the two belong
 * together. The tests go from the masking and signing helpers up to the decision and finally to
 * the response headers written from it. The cookie name, the form field and the X-tok header all
 * derive from the name "tok" given to the protector.
 */
#include "pipeline/csrf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

const std::string kKey(32, 'k');

// Empty arguments leave their header out entirely, so a missing cookie or token is really absent
// and not present with an empty value. BodyRead is set because the body is already in place.
Request post(std::string cookie, std::string header, std::string contentType = "", std::string body = "") {
  Request r;
  r.Method = "POST";
  if (!cookie.empty()) r.Header.Add("Cookie", cookie);
  if (!header.empty()) r.Header.Add("X-tok", header);
  if (!contentType.empty()) r.Header.Add("Content-Type", contentType);
  r.Body = std::move(body);
  r.BodyRead = true;
  return r;
}

TEST(CsrfToken, MaskUnmaskRoundTrip) {
  std::string token(kCsrfTokenLength, '\0');
  // Differing bytes make a shifted or swapped position visible, which a token of one repeated byte
  // would hide.
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<char>(i * 7);
  std::string a = maskToken(token), b = maskToken(token);
  EXPECT_EQ(a.size(), 88u);  // 64 bytes in base64 with padding
  EXPECT_NE(a, b);           // fresh mask each time
  EXPECT_EQ(unmaskToken(a), token);
  EXPECT_EQ(unmaskToken(b), token);
  // The refused values are an empty text, one that is too short, 63 bytes where 64 are needed, and
  // a text of the right length made of a character outside base64.
  for (std::string bad : {std::string(), std::string("abc"), base64Encode(std::string(63, 'x')), std::string(88, '!')})
    EXPECT_FALSE(unmaskToken(bad).has_value()) << bad;
}

TEST(CsrfToken, SignedCookie) {
  CsrfProtector p(kKey, "tok");
  std::string token(kCsrfTokenLength, 'T');
  std::string cookie = p.signToken(token);
  EXPECT_EQ(p.verifyCookie(cookie), token);
  // Another key, a flipped byte or a truncated value: not valid.
  CsrfProtector other(std::string(32, 'o'), "tok");
  EXPECT_FALSE(other.verifyCookie(cookie).has_value());
  // The byte is changed in the decoded value and encoded again, so the text stays valid base64 and
  // the refusal has to come from the signature check.
  auto raw = *base64Decode(cookie);
  raw[5] ^= 1;
  EXPECT_FALSE(p.verifyCookie(base64Encode(raw)).has_value());
  // Forty is a multiple of four, so the cut cookie still consists of whole base64 groups.
  EXPECT_FALSE(p.verifyCookie(cookie.substr(0, 40)).has_value());
}

TEST(CsrfToken, KeyFromSecret) {
  // A long secret is cut to its first 32 bytes and a short one is filled up to 32.
  EXPECT_EQ(csrfKeyFromSecret(std::string(40, 's')), std::string(32, 's'));
  std::string padded = csrfKeyFromSecret("short");
  EXPECT_EQ(padded.size(), 32u);
  EXPECT_EQ(padded.substr(0, 5), "short");
}

TEST(CsrfCheck, Decisions) {
  CsrfProtector p(kKey, "tok");
  // A first visit: safe method passes, gets a cookie and a masked token.
  Request get;
  get.Method = "GET";
  auto first = p.Check(get);
  ASSERT_TRUE(first.passed);
  ASSERT_FALSE(first.setCookie.empty());
  EXPECT_NE(first.setCookie.find("; HttpOnly; Secure"), std::string::npos);
  // Without Max-Age the browser keeps the cookie for its session only.
  EXPECT_EQ(first.setCookie.find("Max-Age"), std::string::npos);
  // Cuts off the attributes, leaving the name=value pair that a browser sends back.
  std::string cookie = first.setCookie.substr(0, first.setCookie.find(';'));
  std::string masked = first.maskedToken;

  // The failing cases differ from the passing ones in one part each. The token of another cookie
  // is the subtle one: that cookie is properly signed by the same protector, but the masked token
  // does not belong to it.
  struct Case {
    const char* name;
    Request r;
    bool passed;
  } cases[] = {
      {"header token", post(cookie, masked), true},
      {"form field",
       post(
           cookie, "", "application/x-www-form-urlencoded",
           "a=1&tok=" +
               [&] {
                 std::string e;
                 // In a form body a bare + means a space, so the base64 characters +, / and = are
                 // percent-encoded as a browser would do.
                 for (char c : masked) e += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
                 return e;
               }()),
       true},
      {"multipart field",
       post(cookie, "", "multipart/form-data; boundary=XX",
            "--XX\r\nContent-Disposition: form-data; name=\"tok\"\r\n\r\n" + masked + "\r\n--XX--\r\n"),
       true},
      {"no token", post(cookie, ""), false},
      {"no cookie", post("", masked), false},
      {"unmasked raw token", post(cookie, base64Encode(std::string(32, 'T'))), false},
      {"token of another cookie", post(p.signToken(std::string(32, 'Z')).insert(0, "tok="), masked), false},
      {"forged cookie", post("tok=" + base64Encode(std::string(64, 'A')), masked), false},
  };
  for (auto& c : cases) {
    auto d = p.Check(c.r);
    EXPECT_EQ(d.passed, c.passed) << c.name;
    if (c.passed) {
      EXPECT_TRUE(d.setCookie.empty()) << c.name;  // the valid cookie is kept
    }
  }
}

TEST(CsrfCheck, SafeMethodsAndBodyNeed) {
  CsrfProtector p(kKey, "tok");
  for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE"}) {
    Request r;
    r.Method = m;
    EXPECT_TRUE(p.Check(r).passed) << m;
    EXPECT_FALSE(p.needsBody(r)) << m;
  }
  Request form = post("", "", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_TRUE(p.needsBody(form));
  // With the header present the body need not be read, whatever the header's value is.
  form.Header.Add("X-tok", "x");
  EXPECT_FALSE(p.needsBody(form));
  EXPECT_FALSE(p.needsBody(post("", "", "application/json")));
}

TEST(CsrfCheck, CookieParsing) {
  Headers h;
  h.Add("Cookie", "a=1; tok=\"v1\"; b=2");
  h.Add("Cookie", "tok=later");
  // The first match across all Cookie headers wins, and the quotes around it are removed.
  EXPECT_EQ(cookieValue(h, "tok"), "v1");
  EXPECT_FALSE(cookieValue(h, "to").has_value());
}

TEST(CsrfAnswer, CookieForAFreshClientAndVaryCookieFirst) {
  namespace http = boost::beast::http;
  struct Case {
    std::string setCookie;
    std::vector<std::string> vary, wantVary;
  } cases[] = {
      {"", {}, {"Cookie"}},
      {"kova_csrf=abc; Path=/; Secure", {"Accept-Encoding"}, {"Cookie", "Accept-Encoding"}},
      {"", {"Origin", "Accept"}, {"Cookie", "Origin", "Accept"}},
  };
  for (const auto& c : cases) {
    http::fields h;
    for (const auto& v : c.vary) h.insert(http::field::vary, v);
    CsrfProtector::Decision d;
    d.passed = true;
    d.setCookie = c.setCookie;
    CsrfProtector::Answer(d, h);
    std::vector<std::string> vary;
    // Beast keeps fields of the same name next to each other, so the loop can stop at the first
    // other name.
    for (auto it = h.find(http::field::vary); it != h.end() && it->name() == http::field::vary; ++it)
      vary.emplace_back(it->value());
    EXPECT_EQ(vary, c.wantVary);
    // Looking up an absent field gives an empty text, so the cases without a cookie check that no
    // Set-Cookie is added.
    EXPECT_EQ(std::string(h[http::field::set_cookie]), c.setCookie);
  }
}

}  // namespace
}  // namespace kova
