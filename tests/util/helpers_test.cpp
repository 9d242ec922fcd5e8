/*
 * Checks helpers for string lists, substring search and replacement, random letters, client
 * addresses, host:port text and the core count. Most tests walk a table of inputs and wanted
 * results in a loop that names the failing input. The address test builds its requests with
 * withPeer, and the host:port splitter is also held against a second one written out in its test.
 * The last test narrows the calling thread's affinity mask, so it saves the mask first and puts it
 * back at the end.
 */
#include "util/helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <set>

namespace kova {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HelpersTest, ListMembershipAndMerging) {
  std::vector<std::string> l{"a", "b"};
  EXPECT_TRUE(inSlice("a", l));
  EXPECT_FALSE(inSlice("A", l));
  EXPECT_FALSE(inSlice("", l));
  EXPECT_THAT(appendUnique(l, "b"), ElementsAre("a", "b"));
  EXPECT_THAT(appendUnique(l, "c"), ElementsAre("a", "b", "c"));

  // The third list names what to leave out of the first two joined: a, "", b, c, a loses the empty
  // entry and b. Repeats stay, unlike with appendUnique.
  EXPECT_THAT(MergeSlices({"a", "", "b"}, {"c", "a"}, {"b"}), ElementsAre("a", "c", "a"));
  EXPECT_THAT(MergeSlices({}, {}, {"x"}), IsEmpty());
  EXPECT_THAT(MergeSlices({"X", "x"}, {}, {"x"}), ElementsAre("X"));  // exact comparison
}

TEST(HelpersTest, SubstrIndexesFindsNonOverlappingOccurrences) {
  struct Case {
    std::string text, needle;
    std::vector<size_t> want;
  };
  // Offsets count bytes, so each é, two bytes in UTF-8, puts the next match 2 further on. An empty
  // needle matches nowhere rather than at every position.
  const Case cases[] = {
      {"x--y--", "--", {1, 4}}, {"aaaa", "aa", {0, 2}}, {"aaa", "aa", {0}}, {"abc", "z", {}},
      {"abc", "", {}},          {"", "a", {}},          {"ab", "abc", {}},  {"ééé", "é", {0, 2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(substrIndexes(c.text, c.needle), c.want) << c.text << " / " << c.needle;
}

TEST(HelpersTest, ReplaceAll) {
  struct Case {
    std::string text, from, to, want;
  };
  const std::vector<Case> cases = {
      {"Windows NT 10.0; Win64; x64", "; Win", " Win", "Windows NT 10.0 Win64; x64"},
      {"aaaa", "aa", "a", "aa"},     // non-overlapping, left to right
      {"aaa", "a", "aa", "aaaaaa"},  // what is put in is not searched again
      {"; W; Win", "; Win", "", "; W"},
      {"", "x", "y", ""},
      {"abc", "", "y", "abc"},  // an empty needle changes nothing
      {"\"q'\"", "\"", "&quot;", "&quot;q'&quot;"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text;
  std::string many;
  for (int i = 0; i < 150000; ++i) many += "; Win";
  // 750,000 bytes go in and 600,000 come out, each match shrinking from five bytes to four. Moving
  // the rest of the text at every match would take time growing with the square of its length.
  const std::string out = ReplaceAll(many, "; Win", " Win");
  EXPECT_EQ(out.size(), 150000u * 4);
  EXPECT_EQ(out.substr(0, 8), " Win Win");
}

TEST(HelpersTest, AllASCIILetters) {
  EXPECT_TRUE(isAllASCIILetters("ls"));
  EXPECT_TRUE(isAllASCIILetters(""));
  EXPECT_TRUE(isAllASCIILetters("AbZz"));
  EXPECT_FALSE(isAllASCIILetters("rm -rf"));
  EXPECT_FALSE(isAllASCIILetters("python3"));
  EXPECT_FALSE(isAllASCIILetters("é"));
  // The length has to be given: without it the string would end at the NUL and hold just "a",
  // which passes.
  EXPECT_FALSE(isAllASCIILetters(std::string("a\0b", 3)));
}

TEST(HelpersTest, RandomLettersCoverTheAlphabet) {
  EXPECT_EQ(RandStringBytesMaskImprSrc(0), "");
  EXPECT_EQ(RandStringBytesMaskImprSrc(-1), "");
  const std::string s = RandStringBytesMaskImprSrc(32);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(isAllASCIILetters(s));
  EXPECT_NE(s, RandStringBytesMaskImprSrc(32));
  // Every one of the 52 letters shows up in a long draw; nothing else does.
  const std::string big = RandStringBytesMaskImprSrc(20000);
  EXPECT_TRUE(isAllASCIILetters(big));
  // If letters are drawn evenly, a given one is missing from 20000 draws with a chance of about
  // e^-388, so a set smaller than 52 means a letter that cannot come up.
  EXPECT_EQ(std::set<char>(big.begin(), big.end()).size(), 52u);
}

Request withPeer(std::string remote, std::string client = {}, std::vector<std::string> xff = {}) {
  Request r;
  r.RemoteAddr = std::move(remote);
  r.ClientIP = std::move(client);
  for (const auto& v : xff) r.Header.Add("X-Forwarded-For", v);
  return r;
}

// The client is what a trusted proxy vouched for on arrival (ClientIP), else
// the peer: a client's own X-Forwarded-For names nobody.
TEST(HelpersTest, ClientAddress) {
  struct Case {
    std::string remote, client;
    std::vector<std::string> xff;
    std::string ip, direct;
  };
  // IP follows ClientIP where that is set, while DirectIP stays the peer. A peer that does not
  // split into host and port leaves both empty, and the header is no fallback even then.
  const Case cases[] = {
      {"10.0.0.9:5555", "", {"1.2.3.4, 5.6.7.8"}, "10.0.0.9", "10.0.0.9"},
      {"10.0.0.9:5555", "", {}, "10.0.0.9", "10.0.0.9"},
      {"10.0.0.9:5555", "1.2.3.4", {"6.6.6.6, 1.2.3.4"}, "1.2.3.4", "10.0.0.9"},
      {"[::1]:443", "", {}, "::1", "::1"},
      {"[::1]:443", "2001:db8::7", {}, "2001:db8::7", "::1"},
      {"garbage", "", {}, "", ""},
      {"garbage", "", {"1.1.1.1"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.client + " " + ::testing::PrintToString(c.xff));
    const auto a = reqIPAddress(withPeer(c.remote, c.client, c.xff));
    EXPECT_EQ(a.IP, c.ip);
    EXPECT_EQ(a.DirectIP, c.direct);
  }
}

TEST(HelpersTest, SplitAndJoinHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  };
  const Case cases[] = {
      {"a.com:80", true, "a.com", "80"},
      {":80", true, "", "80"},
      {"a.com:", true, "a.com", ""},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"[]:80", true, "", "80"},
      {"a.com", false, "", ""},      // missing port
      {"::1:80", false, "", ""},     // too many colons
      {"[::1]", false, "", ""},      // missing port
      {"[::1]x:80", false, "", ""},  // junk after bracket
      {"[::1:80", false, "", ""},    // missing bracket
      {"a]b:80", false, "", ""},
      {"a:[80]", false, "", ""},
      {"[[::1]]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Both start out as junk so that a refused text shows whether the call empties them, as the
    // table expects.
    std::string host = "junk", port = "junk";
    EXPECT_EQ(SplitHostPort(c.in, host, port), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // Every text of up to six of ':', '[', ']' and 'a' against the rules
  // spelled out one by one.
  const auto spelledOut = [](std::string_view hp, std::string& host, std::string& port) {
    host.clear();
    port.clear();
    const size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h;
    if (hp[0] == '[') {
      const size_t end = hp.find(']');
      // The first closing bracket must sit right before the last colon. In "[::1]:443" they are at
      // 4 and 5, which leaves "::1" as the host; "[::1]x:80" has them at 4 and 6 and is refused.
      if (end == std::string_view::npos || end + 1 == hp.size() || end + 1 != colon) return false;
      if (hp.find('[', 1) != std::string_view::npos || hp.find(']', end + 1) != std::string_view::npos) return false;
      h = hp.substr(1, end - 1);
    } else {
      h = hp.substr(0, colon);
      if (h.find(':') != std::string_view::npos || h.find_first_of("[]") != std::string_view::npos) return false;
    }
    if (hp.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
    host.assign(h);
    port.assign(hp.substr(colon + 1));
    return true;
  };
  for (size_t len = 0; len <= 6; ++len) {
    size_t combos = 1;
    for (size_t i = 0; i < len; ++i) combos *= 4;
    for (size_t n = 0; n < combos; ++n) {
      std::string in;
      // The base-4 digits of n, lowest first, pick the characters: for len 4, n = 45 has the
      // digits 1, 3, 2, 0 and spells "[a]:".
      for (size_t i = 0, k = n; i < len; ++i, k /= 4) in += ":[]a"[k % 4];
      std::string host, port, wantHost, wantPort;
      const bool want = spelledOut(in, wantHost, wantPort);
      EXPECT_EQ(SplitHostPort(in, host, port), want) << in;
      EXPECT_EQ(host, wantHost) << in;
      EXPECT_EQ(port, wantPort) << in;
    }
  }
  // A host with a colon gets brackets, without which SplitHostPort would find too many colons.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("a.com", "https"), "a.com:https");
}

// Event loops and workers follow the affinity mask (taskset, a container's
// cpuset), not the machine's core count.
TEST(AllowedCoresTest, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(AllowedCores(), static_cast<unsigned>(CPU_COUNT(&saved)));

  // The core has to come from the saved mask, since a cpuset may leave out core 0 and setting a
  // mask with no permitted core fails.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // EXPECT, not ASSERT, so that a wrong count still reaches the line that restores the mask;
  // otherwise later tests on this thread would stay on one core.
  EXPECT_EQ(AllowedCores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace kova
