#include "util/address_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

AddressSet setOf(std::vector<std::string> entries) {
  AddressSet s;
  for (const auto& e : entries) EXPECT_TRUE(s.Add(e)) << e;
  return s;
}

TEST(AddressSetTest, RejectsWhatIsNoAddressOrRange) {
  AddressSet s;
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/a", "10.0.0.0/-1", "::/129", "10.0.0", "10.0.0.256",
                          "localhost", "[::1]", "::1%lo", "1.2.3.4:80", "10.0.0.0/8/8", " 10.0.0.1", "10.0.0.0/0008"})
    EXPECT_FALSE(s.Add(bad)) << bad;
  // inet_pton stops at a NUL: what stood before it is no reason to accept the text.
  EXPECT_FALSE(s.Add(std::string("10.0.0.0\0junk", 13)));
  EXPECT_FALSE(s.Add(std::string("10.0.0.1\0/8", 11)));
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.Contains("10.0.0.1"));
}

TEST(AddressSetTest, MatchesRangesOfBothFamilies) {
  const AddressSet s =
      setOf({"10.0.0.0/8", "192.168.1.7", "172.16.5.9/12", "2001:db8::/32", "::1", "fe80::1/128", "100.64.0.0/10"});
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"172.31.255.1", true},
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      {"100.127.1.1", true},
      {"100.128.0.0", false},
      {"2001:db8::1", true},
      {"2001:db8:ffff:ffff::", true},
      {"2001:db9::", false},
      {"::1", true},
      {"::2", false},
      {"fe80::1", true},
      {"fe80::2", false},
      // IPv4 seen on a dual-stack socket is the same address.
      {"::ffff:10.1.2.3", true},
      {"::ffff:11.1.2.3", false},
      // An IPv6 address whose low bits spell a listed IPv4 one is not it.
      {"::10.1.2.3", false},
      {"not an address", false},
      {"", false},
      {"10.1.2.3:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Contains(c.ip), c.in) << c.ip;
}

TEST(AddressSetTest, PrefixEdges) {
  EXPECT_TRUE(setOf({"0.0.0.0/0"}).Contains("203.0.113.9"));
  EXPECT_FALSE(setOf({"0.0.0.0/0"}).Contains("2001:db8::1"));  // the IPv4 space only
  EXPECT_TRUE(setOf({"::/0"}).Contains("2001:db8::1"));
  EXPECT_TRUE(setOf({"::/0"}).Contains("1.2.3.4"));  // mapped: inside ::/0 too
  // Host bits below the prefix are ignored.
  EXPECT_TRUE(setOf({"10.1.2.3/8"}).Contains("10.200.0.1"));
  const AddressSet split = setOf({"2001:db8:0:0:8000::/65"});
  EXPECT_TRUE(split.Contains("2001:db8::8000:0:0:1"));
  EXPECT_FALSE(split.Contains("2001:db8::7fff:0:0:1"));
  EXPECT_TRUE(setOf({"2001:db8::/63"}).Contains("2001:db8:0:1::"));
  EXPECT_FALSE(setOf({"2001:db8::/64"}).Contains("2001:db8:0:1::"));
}

Headers forwarded(std::vector<std::string> values) {
  Headers h;
  for (const auto& v : values) h.Add("X-Forwarded-For", v);
  return h;
}

TEST(ForwardedTest, HopsOfEveryFieldThenThePeer) {
  const Headers h = forwarded({"1.1.1.1", " 2.2.2.2 ,, 3.3.3.3\t", ""});
  EXPECT_EQ(ForwardedHops(h, "::1"), (std::vector<std::string_view>{"1.1.1.1", "2.2.2.2", "3.3.3.3", "::1"}));
  EXPECT_EQ(ForwardedHops(Headers{}, "9.9.9.9"), (std::vector<std::string_view>{"9.9.9.9"}));
}

// The client is the right-most hop that is not a trusted proxy.
TEST(ForwardedTest, RightMostUntrustedHop) {
  const AddressSet trusted = setOf({"127.0.0.0/8", "10.0.0.0/8", "2001:db8::/32"});
  struct Case {
    const char* name;
    std::vector<std::string> xff;
    std::string peer;
    std::string client;  // empty: the peer
    std::string chain;
  };
  const Case cases[] = {
      {"untrusted peer: its header is ignored", {"6.6.6.6"}, "203.0.113.1", "", "203.0.113.1"},
      {"trusted peer, no header", {}, "127.0.0.2", "", "127.0.0.2"},
      {"trusted peer names the client", {"198.51.100.4"}, "127.0.0.2", "198.51.100.4", "198.51.100.4, 127.0.0.2"},
      {"forged entries left of the client go",
       {"6.6.6.6, 198.51.100.4"},
       "127.0.0.2",
       "198.51.100.4",
       "198.51.100.4, 127.0.0.2"},
      {"a chain of trusted proxies",
       {"6.6.6.6, 198.51.100.4, 10.1.1.1", "10.2.2.2"},
       "127.0.0.2",
       "198.51.100.4",
       "198.51.100.4, 10.1.1.1, 10.2.2.2, 127.0.0.2"},
      {"all trusted: the left-most", {"10.1.1.1, 10.2.2.2"}, "127.0.0.2", "10.1.1.1", "10.1.1.1, 10.2.2.2, 127.0.0.2"},
      {"a hop that is no address stops at the trusted one right of it",
       {"198.51.100.4, unknown, 10.1.1.1"},
       "127.0.0.2",
       "10.1.1.1",
       "10.1.1.1, 127.0.0.2"},
      {"no address next to the peer", {"198.51.100.4, <script>"}, "127.0.0.2", "", "127.0.0.2"},
      {"IPv6 client behind an IPv6 proxy",
       {"2001:db8::9, 2a00:1450::1, 2001:db8::5"},
       "::ffff:127.0.0.3",
       "2a00:1450::1",
       "2a00:1450::1, 2001:db8::5, ::ffff:127.0.0.3"},
      {"IPv4 client behind an IPv6 proxy", {"203.0.113.7"}, "2001:db8::1", "203.0.113.7", "203.0.113.7, 2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers h = forwarded(c.xff);
    EXPECT_EQ(ForwardedClient(h, c.peer, trusted), c.client);
    EXPECT_EQ(ForwardedChain(h, c.peer, trusted), c.chain);
  }
  // Nobody trusted: always the peer.
  const Headers h = forwarded({"198.51.100.4"});
  EXPECT_EQ(ForwardedClient(h, "127.0.0.2", AddressSet{}), "");
  EXPECT_EQ(ForwardedChain(h, "127.0.0.2", AddressSet{}), "127.0.0.2");
}

}  // namespace
}  // namespace kova
