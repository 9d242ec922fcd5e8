/*
 * Checks how routing lines, "front->backend" keys with a domain list as value, become lookup
 * tables. Most tests send a small map through parse and read the public members of the Routes it
 * returns, which pins both the normal form of the addresses and the lists each kind of domain
 * lands in. The last two tests call the address helpers directly, and their results explain the
 * forms seen in the tables.
 */
#include "routing/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kova {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Routes parse(const std::map<std::string, std::string>& raw) {
  Routes r;
  r.Parse(raw);
  return r;
}

TEST(RoutesTest, KeysGiveFrontAndBackendAddresses) {
  struct Case {
    std::string key;
    std::string front;  // empty: the key is skipped
    std::string back;
  };
  const Case cases[] = {
      {"80->localhost:8080", ":80", "localhost:8080"},
      {"443->127.0.0.1:8080", ":443", "127.0.0.1:8080"},
      {"https->localhost:http", ":443", "localhost:80"},
      {"HTTPS->localhost:Http", ":443", "localhost:80"},
      {"127.0.0.1:HTTP->8080", "127.0.0.1:80", ":8080"},
      {"[::1]:443->[::1]:8080", "[::1]:443", "[::1]:8080"},
      {"  80  ->  localhost:8080  ", ":80", "localhost:8080"},
      {"0.0.0.0:8443->:9000", "0.0.0.0:8443", ":9000"},
      {"80->localhost:8080->x", "", ""},  // three parts
      {"80->::1:8080", "", ""},           // backend cannot be split
      {"80", "", ""},                     // no arrow
      {"80->localhost:", "", ""},         // backend without port
      {"->localhost:8080", "", ""},       // front without port
      {"[::1->localhost:8080", "", ""},   // unclosed bracket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Routes r = parse({{c.key, "a.com"}});
    if (c.front.empty()) {
      EXPECT_EQ(r.Len(), 0u);
      continue;
    }
    // An assert, since the failure message below reads begin(), which must not be dereferenced on
    // an empty map.
    ASSERT_EQ(r.Len(), 1u);
    const auto it = r.FrontAddrs.find(c.front);
    ASSERT_NE(it, r.FrontAddrs.end()) << r.FrontAddrs.begin()->first;
    ASSERT_EQ(it->second.size(), 1u);
    EXPECT_EQ(it->second.begin()->first, c.back);
  }
}

TEST(RoutesTest, PlainRouteFillsDomainListsInOrder) {
  const Routes r = parse({{"80->localhost:8080", "example.kv, www.example.kv"}});
  EXPECT_THAT(r.FrontAddrs.at(":80").at("localhost:8080"), ElementsAre("example.kv", "www.example.kv"));
  EXPECT_THAT(r.domainsAll, ElementsAre("example.kv", "www.example.kv"));
  EXPECT_THAT(r.domainsPlain, ElementsAre("example.kv", "www.example.kv"));
  EXPECT_THAT(r.domainsSSL, IsEmpty());
  EXPECT_THAT(r.frontAddrDomains.at(":80"), ElementsAre("example.kv", "www.example.kv"));
  // The key joins domain, colon and front address, and the front address brings its own colon:
  // "example.kv" with ":80" gives "example.kv::80".
  EXPECT_EQ(r.domainTargets.at("example.kv::80"), "localhost:8080");
}

TEST(RoutesTest, TLSDomainsLeaveOutTestNamesAndLocalhost) {
  const Routes r = parse({{"443->127.0.0.1:8080", "example.kv www.example.kv localhost shop.com"}});
  // The names left out here stay in domainsAll but do not fall back to domainsPlain.
  EXPECT_THAT(r.domainsSSL, ElementsAre("shop.com"));
  EXPECT_THAT(r.domainsPlain, IsEmpty());
  EXPECT_THAT(r.domainsAll, ElementsAre("example.kv", "www.example.kv", "localhost", "shop.com"));
}

TEST(RoutesTest, DomainListIsLowerCasedAndSplitAtCommasAndBlanks) {
  // A run of separators counts as one: neither " ,, " nor the two tabs yield an empty domain.
  const Routes r = parse({{"80->:8080", "A.COM,B.com  c.Com ,, d.com\t\te.com"}});
  EXPECT_THAT(r.FrontAddrs.at(":80").at(":8080"), ElementsAre("a.com", "b.com", "c.com", "d.com", "e.com"));
}

TEST(RoutesTest, IPAddressDomainsAreRoutedButNotListed) {
  const Routes r = parse({{"443->:8080", "10.0.0.1, ::1, a.com"}});
  EXPECT_THAT(r.FrontAddrs.at(":443").at(":8080"), ElementsAre("10.0.0.1", "::1", "a.com"));
  EXPECT_THAT(r.frontAddrDomains.at(":443"), ElementsAre("10.0.0.1", "::1", "a.com"));
  EXPECT_THAT(r.domainsAll, ElementsAre("a.com"));
  EXPECT_THAT(r.domainsSSL, ElementsAre("a.com"));
}

TEST(RoutesTest, EmptyDomainListStillMakesTheFrontAddress) {
  const Routes r = parse({{"8080->:9000", ""}});
  ASSERT_EQ(r.Len(), 1u);
  // The backend map is empty: ":9000" is recorded only once a domain goes with it.
  EXPECT_THAT(r.FrontAddrs.at(":8080"), IsEmpty());
}

TEST(RoutesTest, RepeatsAndSharedFrontAddresses) {
  const Routes r = parse({{"80->:9000", "a.com a.com b.com"}, {"80->:9001", "a.com"}});
  // Len counts front addresses, not keys: both keys share ":80".
  ASSERT_EQ(r.Len(), 1u);
  const auto& backs = r.FrontAddrs.at(":80");
  // Repeats are dropped per list: a.com stays under both backends, yet stands once in domainsAll
  // and once for the front address.
  EXPECT_THAT(backs.at(":9000"), ElementsAre("a.com", "b.com"));
  EXPECT_THAT(backs.at(":9001"), ElementsAre("a.com"));
  EXPECT_THAT(r.domainsAll, ElementsAre("a.com", "b.com"));
  EXPECT_THAT(r.frontAddrDomains.at(":80"), ElementsAre("a.com", "b.com"));
}

TEST(RoutesTest, BackendOfADomainPerFrontAddress) {
  // Two backends for one domain on one front: the first in address order
  // serves, whatever the order of the lines.
  const Routes r = parse({{"80->:9001", "a.com"}, {"80->:9000", "a.com b.com"}, {"443->:9443", "a.com"}});
  const struct {
    const char* front;
    const char* domain;
    const char* want;  // "" : not routed there
  } cases[] = {
      {":80", "a.com", ":9000"}, {":80", "b.com", ":9000"}, {":443", "a.com", ":9443"},
      {":443", "b.com", ""},     {":81", "a.com", ""},      {":80", "A.COM", ""},  // the director lower-cases
  };
  for (const auto& c : cases) {
    // A null pointer means no route. The match is exact and per front address, so b.com is found
    // on ":80" but not on ":443".
    const std::string* got = r.Backend(c.front, c.domain);
    EXPECT_EQ(got ? *got : "", c.want) << c.front << " " << c.domain;
  }
  EXPECT_THAT(r.frontDomainBackends.at(":80").at("a.com"), ElementsAre(":9000", ":9001"));
}

TEST(RoutesTest, TLSFrontAddressRule) {
  EXPECT_TRUE(IsTLSFrontAddr(":443"));
  EXPECT_TRUE(IsTLSFrontAddr("0.0.0.0:443"));
  EXPECT_TRUE(IsTLSFrontAddr("[::1]:443"));
  EXPECT_FALSE(IsTLSFrontAddr("0.0.0.0:8443"));
  EXPECT_FALSE(IsTLSFrontAddr(":4430"));
  EXPECT_FALSE(IsTLSFrontAddr("443"));
}

TEST(RoutesTest, SplitHostPortAndWordPorts) {
  auto hp = splitHostPort("80");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->host, "");
  EXPECT_EQ(hp->port, "80");
  hp = splitHostPort("https");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->port, "https");
  // More than one colon without brackets is ambiguous and refused, which is why the key
  // "80->::1:8080" is skipped above.
  EXPECT_FALSE(splitHostPort("::1:8080").ok());
  EXPECT_FALSE(splitHostPort("a:b:c").ok());

  EXPECT_EQ(wordPortToNumber("hTTpS"), ":443");
  EXPECT_EQ(wordPortToNumber(":HTTP"), ":80");
  EXPECT_EQ(wordPortToNumber("8080"), ":8080");
  // An unknown word is no error here: it passes through with the colon added.
  EXPECT_EQ(wordPortToNumber("ftp"), ":ftp");
}

}  // namespace
}  // namespace kova
