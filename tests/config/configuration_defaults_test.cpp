/*
 * Feeds small YAML texts through the configuration pipeline and checks the completed record: text
 * fixups, then parsing, then setIndirectParams and applyDefaults. The shared helper runs those
 * steps in that order and returns the record by value, so each test states its input as YAML and
 * reads back fields. Most tests are tables of cases that pair a YAML snippet with the expected
 * result and use the snippet as the trace label. The later tests look at what is derived from the
 * plain fields: the Screen() settings, the detection exclusions, the parsed black list and the
 * abuse limits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "util/helpers.h"

namespace kova {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Parsed and completed without side effects (no example file, no merge).
Configuration completed(const std::string& yaml) {
  Configuration c;
  std::string text = yaml;
  // The fixups must come before the parser, because they rewrite the raw text (tabs, the old
  // Ports: word, bracketed route keys) that YAML would otherwise reject or misread.
  FixupConfigText(text);
  const MaybeError err = ParseConfigYAML(text, c);
  // A parse error is a non-fatal failure here, so the steps below still run and the test goes on
  // with whatever was read. The text is streamed only when the expectation fails, which is when
  // err holds a value.
  EXPECT_FALSE(err) << err->text();
  c.setIndirectParams();
  c.applyDefaults();
  return c;
}

// Pins the full set of defaults for an empty document. A changed default has to be changed here
// too, and often in the expected texts of the example file and the summary.
TEST(ConfigDefaultsTest, EmptyFileGetsEveryDefault) {
  const Configuration c = completed("");
  EXPECT_FALSE(c.InsecureSkipVerify);
  EXPECT_FALSE(c.AlwaysHTTPS);  // no routes
  EXPECT_TRUE(c.AutoCert);
  EXPECT_EQ(c.URLLength, 250);
  // A lone dash is the stored form of "no CSRF protection", which is why IsCSRF is false although
  // the string is not empty.
  EXPECT_EQ(c.CSRFSecret, "-");
  EXPECT_FALSE(c.IsCSRF());
  EXPECT_EQ(c.CSRFField, "kova-CSRF");
  EXPECT_EQ(c.CaptchaLength, 6);
  EXPECT_THAT(c.Methods, ElementsAre("GET", "POST", "HEAD"));
  EXPECT_EQ(c.HeaderSizeMB, 1);
  EXPECT_EQ(c.HeaderFields, 256);
  EXPECT_EQ(c.BackendConnections, 256);
  EXPECT_TRUE(c.WebSocket);
  EXPECT_EQ(c.WebSocketIdleSeconds, 60);
  EXPECT_EQ(c.WebSocketMessageKB, 1024);
  EXPECT_EQ(c.UploadSizeMB, 5);
  EXPECT_EQ(c.UploadTypes.size(), 4u);
  EXPECT_EQ(c.UploadTypes.at(".jpeg"), "image/jpg, image/jpeg, image/pjpeg");
  EXPECT_EQ(c.UploadTypes.at(".png"), "image/png");
  EXPECT_THAT(c.IP.at("Whitelist"), ElementsAre("127.0.0.1", "127.0.0.2"));
  EXPECT_THAT(c.IP.at("Graylist"), ElementsAre("127.0.0.3"));
  EXPECT_THAT(c.IP.at("Blacklist"), ElementsAre("127.0.0.4"));
  EXPECT_EQ(c.Logs.at("All"), "all.log");
  // Errors and Sanitized share the file of All, while Injections gets a file of its own.
  EXPECT_EQ(c.Logs.at("Errors"), "all.log");
  EXPECT_EQ(c.Logs.at("Injections"), "injections.log");
  EXPECT_EQ(c.Logs.at("Sanitized"), "all.log");
  EXPECT_FALSE(c.HaveSSL());
  // Opt-in screening is off, its limits set.
  EXPECT_FALSE(c.ScreenJSON);
  EXPECT_FALSE(c.ScreenXML);
  EXPECT_EQ(c.BodySizeKB, 1024);
  EXPECT_EQ(c.BodyDepth, 32);
  EXPECT_TRUE(c.ScreenHeaders.empty());
  // Screen() is what the checks read, so the switches and the header list are checked there as
  // well as on the record.
  const ScreenSettings& s = c.Screen();
  EXPECT_FALSE(s.ScreenJSON || s.ScreenXML);
  EXPECT_TRUE(s.ScreenHeaders.empty());
}

TEST(ConfigDefaultsTest, ScreeningSettingsReachTheChecks) {
  struct Case {
    std::string yaml;
    bool json, xml;
    int sizeKB, depth;
    size_t headers;
  };
  // A value that cannot be used falls back without an error. "maybe" is no boolean, so the switch
  // stays off; BodySizeKB 0 and "lots" both end as 1024; BodyDepth -1 ends as 32; and a
  // ScreenHeaders given as a plain word instead of a list leaves the list empty.
  const Case cases[] = {
      {"ScreenJSON: yes\nScreenXML: true\nBodySizeKB: 64\nBodyDepth: 8\nScreenHeaders: [Referer, Origin]", true, true,
       64, 8, 2},
      {"ScreenJSON: maybe\nBodySizeKB: 0\nBodyDepth: -1\nScreenHeaders: Referer", false, false, 1024, 32, 0},
      {"ScreenJSON: off\nScreenXML: ~\nBodySizeKB: lots", false, false, 1024, 32, 0},
      {"screenjson: true", false, false, 1024, 32, 0},  // keys keep their case
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaml);
    const Configuration c = completed(k.yaml);
    const ScreenSettings& s = c.Screen();
    EXPECT_EQ(s.ScreenJSON, k.json);
    EXPECT_EQ(s.ScreenXML, k.xml);
    EXPECT_EQ(s.BodySizeKB, k.sizeKB);
    EXPECT_EQ(s.BodyDepth, k.depth);
    EXPECT_EQ(s.ScreenHeaders.size(), k.headers);
  }
}

TEST(ConfigDefaultsTest, OutOfRangeValuesAreReplaced) {
  struct Case {
    std::string yaml;
    int url, captcha, header, upload;
  };
  // A value of the wrong type parses as 0, so "nope" takes the same way to 250 as a written 0. For
  // three of the fields anything below 1 is replaced and 1 is the smallest value kept.
  // CaptchaLength differs: 0 becomes 6, but -2 stays -2.
  const Case cases[] = {
      {"URLLength: 0\nCaptchaLength: 0\nHeaderSizeMB: 0\nUploadSizeMB: 0", 250, 6, 1, 5},
      {"URLLength: -3\nCaptchaLength: -2\nHeaderSizeMB: -1\nUploadSizeMB: -9", 250, -2, 1, 5},
      {"URLLength: 1\nCaptchaLength: 1\nHeaderSizeMB: 1\nUploadSizeMB: 1", 1, 1, 1, 1},
      {"URLLength: nope", 250, 6, 1, 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaml);
    const Configuration c = completed(k.yaml);
    EXPECT_EQ(c.URLLength, k.url);
    EXPECT_EQ(c.CaptchaLength, k.captcha);
    EXPECT_EQ(c.HeaderSizeMB, k.header);
    EXPECT_EQ(c.UploadSizeMB, k.upload);
  }
}

// 200 or a 4xx; anything else is 200, and named in the summary.
TEST(ConfigDefaultsTest, BlockStatusIs200OrA4xx) {
  struct Case {
    std::string yaml;
    int status, bad;
  };
  // The cases sit on the edges of the range: 400 and 499 are kept, 399 and 500 are not. A refused
  // value is remembered in badBlockStatus while BlockStatus falls back, so 302 gives 200 and 302.
  // Zero in badBlockStatus means that nothing was refused.
  const Case cases[] = {
      {"", 200, 0},
      {"BlockStatus: 403", 403, 0},
      {"BlockStatus: 400", 400, 0},
      {"BlockStatus: 499", 499, 0},
      {"BlockStatus: 200", 200, 0},
      {"BlockStatus: 302", 200, 302},
      {"BlockStatus: 500", 200, 500},
      {"BlockStatus: 399", 200, 399},
      {"BlockStatus: -403", 200, -403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaml);
    const Configuration c = completed(k.yaml);
    EXPECT_EQ(c.BlockStatus, k.status);
    EXPECT_EQ(c.badBlockStatus, k.bad);
    // Compares two booleans, so it checks both directions: the summary has the error line when a
    // value was refused, and lacks it when none was.
    EXPECT_EQ(c.Summary().find("ERR: BlockStatus") != std::string::npos, k.bad != 0);
  }
}

TEST(ConfigDefaultsTest, AlwaysHTTPSNeedsTwoFrontAddressesAndATLSDomain) {
  struct Case {
    std::string yaml;
    bool want;
  };
  // Both conditions must hold before the written switch counts. One route on 443 has a TLS domain
  // but a single front address, so even "yes" ends as false. Ports 80 and 8081 give two addresses
  // but no TLS domain. Once both hold, an absent or unreadable switch means true and only a
  // written "no" turns it off.
  const Case cases[] = {
      {"Routes: {443->:8080: a.com}", false},                     // one front address
      {"AlwaysHTTPS: yes\nRoutes: {443->:8080: a.com}", false},   // still one
      {"Routes: {80->:8080: a.com, 8081->:8080: a.com}", false},  // no TLS domain
      {"Routes: {80->:8080: a.com, 443->:8080: a.kv}", false},    // test name is not TLS
      {"Routes: {80->:8080: a.com, 443->:8080: a.com}", true},    // default on
      {"AlwaysHTTPS: no\nRoutes: {80->:8080: a.com, 443->:8080: a.com}", false},
      {"AlwaysHTTPS: maybe\nRoutes: {80->:8080: a.com, 443->:8080: a.com}", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaml);
    EXPECT_EQ(completed(k.yaml).AlwaysHTTPS, k.want);
  }
}

TEST(ConfigDefaultsTest, SwitchesResolve) {
  const Configuration on = completed("InsecureSkipVerify: on\nAutoCert: off\n");
  EXPECT_TRUE(on.InsecureSkipVerify);
  EXPECT_FALSE(on.AutoCert);
  // PAutoCert keeps what the file said as an optional, so a written "off" can be told apart from a
  // missing key; AutoCert holds the resolved value.
  EXPECT_EQ(on.PAutoCert, false);
}

TEST(ConfigDefaultsTest, CSRFSecretOnlySwitchesProtection) {
  struct Case {
    std::string yaml;
    bool on;
  };
  // The written text decides whether protection is on but is not the secret in use: "my-secret" is
  // replaced by 32 random letters just as "yes" is. An absent key, a null, an empty string and a
  // dash all end as the dash. In the fifth case the YAML single quotes keep the inner double
  // quotes, so the value has three characters.
  const Case cases[] = {
      {"", false},
      {"CSRFSecret:", false},
      {"CSRFSecret: \"\"", false},
      {"CSRFSecret: \"-\"", false},
      {"CSRFSecret: '\"-\"'", true},  // not exactly "-": a secret is generated
      {"CSRFSecret: my-secret", true},
      {"CSRFSecret: yes", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaml);
    const Configuration c = completed(k.yaml);
    EXPECT_EQ(c.IsCSRF(), k.on);
    if (k.on) {
      EXPECT_EQ(c.CSRFSecret.size(), 32u);
      EXPECT_TRUE(isAllASCIILetters(c.CSRFSecret));
      // Completes the same text a second time and expects another secret, so anything that depends
      // on the secret must not assume it survives a reload.
      EXPECT_NE(c.CSRFSecret, completed(k.yaml).CSRFSecret);  // fresh at every load
    } else {
      EXPECT_EQ(c.CSRFSecret, "-");
    }
  }
  Configuration raw;
  // These values are set on a record that was not completed, so IsCSRF has to recognise them
  // itself. It also treats the dash inside double quotes as off, whereas completing that same text
  // replaces it with a generated secret.
  for (const std::string s : {"-", "", "\"-\""}) {
    raw.CSRFSecret = s;
    EXPECT_FALSE(raw.IsCSRF()) << s;
  }
}

TEST(ConfigDefaultsTest, SkipListsAreNormalized) {
  // The names of the checks are trimmed, matched in any case and mapped from their aliases: posts
  // and forms give FORM, get gives URL, COOKIES gives COOKIE. The field list is split at commas,
  // then trimmed, with empty parts and duplicates dropped, so "a, a,, b" gives two entries. The
  // headers key matches no check and its field vanishes from the result.
  const Configuration c = completed(R"(
SkipSanitize:
  "  posts ": "a, a,, b"
  headers: h
  get: q
  COOKIES: " sid "
SkipDetection:
  Forms: x
  url: y, y
)");
  EXPECT_THAT(c.skipSanitize, UnorderedElementsAre("FORM:a", "FORM:b", "URL:q", "COOKIE:sid"));
  EXPECT_THAT(c.skipDetection, UnorderedElementsAre("FORM:x", "URL:y"));
}

TEST(ConfigDefaultsTest, UploadTypesGetTheirDot) {
  // The key is renamed rather than copied: pdf is found as .pdf and no longer as pdf. An empty
  // extension becomes a single dot, and .txt, which already has its dot, is left alone.
  const Configuration c = completed("UploadTypes: {pdf: application/pdf, .txt: text/plain, \"\": x/y}");
  EXPECT_EQ(c.UploadTypes.size(), 3u);
  EXPECT_EQ(c.UploadTypes.at(".pdf"), "application/pdf");
  EXPECT_EQ(c.UploadTypes.at(".txt"), "text/plain");
  EXPECT_EQ(c.UploadTypes.at("."), "x/y");
  EXPECT_EQ(c.UploadTypes.count("pdf"), 0u);
  EXPECT_THAT(c.uploadExtensions(), UnorderedElementsAre(".", ".pdf", ".txt"));
}

TEST(ConfigDefaultsTest, GivenListsAndLogsAreKept) {
  const Configuration c = completed("IP: {Blacklist: [9.9.9.9]}\nLogs: {All: mine.log}\nMethods: [PUT]\n");
  // A given IP map replaces the default one as a whole, so the default Whitelist and Graylist are
  // gone. Logs work differently: each missing entry is filled in separately, so All keeps mine.log
  // while Errors still gets all.log.
  EXPECT_EQ(c.IP.size(), 1u);
  EXPECT_THAT(c.IP.at("Blacklist"), ElementsAre("9.9.9.9"));
  EXPECT_EQ(c.Logs.at("All"), "mine.log");
  EXPECT_EQ(c.Logs.at("Errors"), "all.log");
  EXPECT_EQ(c.Logs.at("Injections"), "injections.log");
  EXPECT_THAT(c.Methods, ElementsAre("PUT"));
}

TEST(ConfigDefaultsTest, QueriesAndScreenSettings) {
  const Configuration c =
      completed("Routes: {443->:8080: shop.com}\nMethods: [GET]\nURLLength: 99\nCSRFField: f\nUploadSizeMB: 3\n");
  // The route on 443 with an ordinary domain is what makes this true; the file has no Certs.
  EXPECT_TRUE(c.HaveSSL());
  EXPECT_TRUE(c.ShouldSanitize("FORM", "a", 1));
  EXPECT_TRUE(c.ShouldDetect("URL", "b", 0));
  // With no skip lists in the file no field is skipped, so sanitizing and detection both apply.
  EXPECT_FALSE(c.IsFieldSetToSkip("FORM", "a", 1));
  const ScreenSettings& s = c.Screen();
  EXPECT_THAT(s.Methods, ElementsAre("GET"));
  EXPECT_EQ(s.URLLength, 99);
  EXPECT_EQ(s.CSRFField, "f");
  EXPECT_EQ(s.UploadSizeMB, 3);
  EXPECT_EQ(s.UploadTypes, c.UploadTypes);
}

// Detection is a pointer that stays null for a file with none of the detection keys. Code that
// reads it must test for null first.
TEST(ConfigDefaultsTest, DetectionSettingsAreAbsentUnlessWritten) {
  // A classic file runs the catalogues alone, blocks, and sanitizes.
  EXPECT_EQ(completed("URLLength: 100\n").Screen().Detection, nullptr);

  const Configuration c = completed(R"(
Analysers: [sql, XSS, Shell, nothing]
DetectOnlyRoutes: [staging.example, /beta/]
Sanitize: no
SkipDetection:
    GET: utm_source
    Cookies: _ga
SkipSanitize:
    POST: password
FieldExclusions:
    - {Path: /forum, Check: posts, Field: message, Analysers: [SQL], Catalogues: [sql, cli]}
    - {Check: JSON, Field: "html*"}
    - {Check: BODY, Field: x}
    - {Field: y, Analysers: all}
)");
  const auto d = c.Screen().Detection;
  ASSERT_NE(d, nullptr);
  // Analyser names match in any case. The unknown "nothing" adds no bit to the mask and is
  // reported further down.
  EXPECT_EQ(d->Analysers, MaskOf(AnalyserId::SQL) | MaskOf(AnalyserId::XSS) | MaskOf(AnalyserId::SHELL));
  EXPECT_FALSE(d->DetectOnly);
  EXPECT_THAT(d->DetectOnlyRoutes, ElementsAre("staging.example", "/beta/"));
  EXPECT_FALSE(d->Sanitize);
  EXPECT_THAT(d->SkipSanitize, ElementsAre("FORM:password"));
  // SkipDetection entries first (map order), then the exclusions as written;
  // the one naming no check the file has is left out.
  ASSERT_EQ(d->Exclusions.size(), 5u);
  // Five entries come from two sources: the two fields under SkipDetection, then three of the four
  // written exclusions. Cookies sorts before GET, so the cookie comes first although the file
  // lists it second. A skip entry turns into an exclusion from all analysers and all catalogues.
  const auto& skipCookie = d->Exclusions[0];
  EXPECT_EQ(skipCookie.Check, "COOKIE");
  EXPECT_EQ(skipCookie.Field, "_ga");
  EXPECT_EQ(skipCookie.Analysers, kAllAnalysers);
  EXPECT_TRUE(skipCookie.AllCatalogues);
  EXPECT_EQ(d->Exclusions[1].Check, "URL");
  const auto& forum = d->Exclusions[2];
  EXPECT_EQ(forum.Path, "/forum");
  EXPECT_EQ(forum.Check, "FORM");
  EXPECT_EQ(forum.Field, "message");
  // Naming analysers and catalogues narrows the exclusion to those. Lower-case catalogue names are
  // stored in capitals.
  EXPECT_EQ(forum.Analysers, MaskOf(AnalyserId::SQL));
  EXPECT_THAT(forum.Catalogues, ElementsAre("SQL", "CLI"));
  EXPECT_FALSE(forum.AllCatalogues);
  const auto& html = d->Exclusions[3];
  // The star is kept as part of the stored text. An exclusion that names neither analysers nor
  // catalogues covers both in full.
  EXPECT_EQ(html.Field, "html*");
  EXPECT_EQ(html.Analysers, kAllAnalysers);
  EXPECT_TRUE(html.AllCatalogues);
  const auto& y = d->Exclusions[4];
  // Leaving out Check gives an empty string instead of an unknown name, so the entry is kept.
  // Since Analysers is given and Catalogues is not, the exclusion covers no catalogue.
  EXPECT_EQ(y.Check, "");
  EXPECT_EQ(y.Analysers, kAllAnalysers);
  EXPECT_FALSE(y.AllCatalogues);
  EXPECT_TRUE(y.Catalogues.empty());
  // Unknown names from the analyser list and from the exclusions' checks are collected in the same
  // place, where the summary can show them.
  EXPECT_THAT(c.unknownDetectionNames, UnorderedElementsAre("nothing", "BODY"));

  // Each of these keys alone is enough to make Detection non-null, even Sanitize: true, which
  // writes out the default.
  EXPECT_EQ(completed("Analysers: all\n").Screen().Detection->Analysers, kAllAnalysers);
  EXPECT_TRUE(completed("DetectOnly: yes\n").Screen().Detection->DetectOnly);
  EXPECT_TRUE(completed("Sanitize: true\n").Screen().Detection->Sanitize);
}

TEST(ConfigDefaultsTest, BlackListIsParsedOnceWithRangesAndIPv6) {
  const Configuration c = completed("IP:\n    Blacklist: [10.0.0.0/8, \"2001:db8::/32\", 192.0.2.7, \"::1\"]\n");
  const struct {
    const char* ip;
    bool listed;
  } cases[] = {
      {"10.200.3.4", true},
      {"11.0.0.1", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"::ffff:10.1.1.1", true},  // an IPv4 peer on a dual-stack socket
      {"::1", true},
      {"not an address", false},
      {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(c.blackList->Contains(std::string_view(k.ip)), k.listed) << k.ip;
  // The default list holds its one address.
  EXPECT_TRUE(completed("").blackList->Contains(std::string_view("127.0.0.4")));
  // The black list is built from the Blacklist entry, so an address given under Whitelist must not
  // show up in it.
  EXPECT_FALSE(completed("IP: {Whitelist: [1.2.3.4]}\n").blackList->Contains(std::string_view("1.2.3.4")));
}

TEST(ConfigDefaultsTest, AbuseControlIsOffUnlessSetAndReadAsWritten) {
  // abuse is set even when no limit is, so callers can ask Active() without a null test. A
  // Whitelist under IP does not switch abuse control on.
  EXPECT_FALSE(completed("").abuse->Active());
  EXPECT_FALSE(completed("IP:\n    Whitelist: [10.0.0.1]\n").abuse->Active());

  const Configuration c = completed(
      "Ban:\n    After: 3\n    Within: 30s\n    For: 1h\n"
      "Limits:\n    Requests: 20/s\n    Connections: 16\n    IPv6Prefix: 56\n"
      "    Paths:\n        /login: 5/m\n        /login/admin: 1/m\n"
      "AllowList: [192.0.2.0/24, \"2001:db8::/48\"]\n");
  const AbuseSettings& a = *c.abuse;
  EXPECT_THAT(a.errors, IsEmpty());
  ASSERT_TRUE(a.ban);
  EXPECT_EQ(a.ban->after, 3u);
  // Times are stored in nanoseconds: 30s is 30 times 10^9, and 1h is 3600 times 10^9. A rate keeps
  // its count and its period apart, so 20/s is 20 per 10^9.
  EXPECT_EQ(a.ban->withinNs, 30'000'000'000);
  EXPECT_EQ(a.ban->forNs, 3'600'000'000'000);
  EXPECT_EQ(a.requests, (Rate{20, 1'000'000'000}));
  EXPECT_EQ(a.connections, 16u);
  EXPECT_EQ(a.ipv6PrefixBits, 56);
  ASSERT_EQ(a.paths.size(), 2u);
  // Both prefixes fit a request for /login/admin. Tried in the written order, /login would match
  // first and give it 5 a minute instead of 1.
  EXPECT_EQ(a.paths[0].prefix, "/login/admin");  // the longest prefix is tried first
  EXPECT_TRUE(a.Allowed(*ParseAddressText("192.0.2.99")));
  // The /48 fixes the first three groups, 2001:db8:0, so ff in the fourth is still inside.
  // Loopback gets no exemption unless it is listed.
  EXPECT_TRUE(a.Allowed(*ParseAddressText("2001:db8:0:ff::1")));
  EXPECT_FALSE(a.Allowed(*ParseAddressText("127.0.0.1")));

  // Ban alone takes the usual window and time for what it leaves out.
  const Configuration d = completed("Ban:\n    After: 4\n");
  ASSERT_TRUE(d.abuse->ban);
  EXPECT_EQ(d.abuse->ban->withinNs, 60'000'000'000);
  EXPECT_EQ(d.abuse->ban->forNs, 600'000'000'000);

  // What cannot be read is an error of the file, with its line and nested
  // key, and that limit stays off; a range that does not parse is named.
  Configuration bad;
  // Parsing succeeds in spite of the bad entries: they are collected in problems, and the
  // MaybeError stays empty.
  ASSERT_FALSE(
      ParseConfigYAML("Ban:\n    After: many\nLimits:\n    Requests: 10\n    Burst: 5\n    Paths:\n        login: 1/s\n"
                      "AllowList: [10.0.0.0/40]\n",
                      bad));
  EXPECT_THAT(bad.problems, UnorderedElementsAre(HasSubstr("line 2: Ban: After: \"many\" is not a whole number"),
                                                 HasSubstr("line 4: Limits: Requests: \"10\" is not a rate"),
                                                 "line 5: Limits: unknown key \"Burst\"",
                                                 HasSubstr("line 7: Limits: Paths: \"login\" is not a path prefix")));
  bad.setIndirectParams();
  bad.applyDefaults();
  EXPECT_FALSE(bad.abuse->ban);
  EXPECT_FALSE(bad.abuse->requests);
  // A prefix of 40 bits is too long for an IPv4 address. This is reported in the errors of the
  // completed abuse settings and not among the parser's problems, so both lists have to be looked
  // at.
  EXPECT_THAT(bad.abuse->errors, UnorderedElementsAre("AllowList: 10.0.0.0/40"));
}

TEST(ConfigDefaultsTest, RedisAndTheCertificateStoreAreCheckedAtLoad) {
  struct Case {
    const char* text;
    const char* error;  // "" : none
  };
  // A Redis address needs its scheme, a port that fits (99999 does not) and a numeric database.
  // CertStore takes dir or redis, and redis also needs a Redis address in the same file.
  const Case cases[] = {
      {"Redis: redis://127.0.0.1:6390/2\n", ""},
      {"Redis: redis://10.0.0.5\nCertStore: dir\n", ""},
      {"Redis: redis://10.0.0.5\nCertStore: redis\n", ""},
      {"Redis: 127.0.0.1:6379\n", "Redis: 127.0.0.1:6379 (redis: not a redis:// address"},
      {"Redis: redis://host:99999/0\n", "Redis: redis://host:99999/0 (redis: port"},
      {"Redis: redis://host/x\n", "Redis: redis://host/x (redis: database"},
      {"Redis: redis://host\nCertStore: s3\n", "CertStore: s3"},
      {"CertStore: redis\n", "CertStore: redis without a Redis address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The list is copied with auto because the temporary configuration dies at the end of this
    // statement.
    const auto errors = completed(c.text).abuse->errors;
    if (*c.error == '\0') {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      // ElementsAre with a single matcher also demands that one mistake gives exactly one error.
      EXPECT_THAT(errors, ElementsAre(HasSubstr(c.error)));
    }
  }
}

}  // namespace
}  // namespace kova
