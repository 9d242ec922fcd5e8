/*
 * Checks the parsing of Redis addresses, then drives a client against a real server process, and
 * finally against a port where nothing listens. The fixture gives each test its own server, which
 * the test can stop, restart, freeze or resume to see how the client reports the link. The server
 * tests mostly use very short backoffs, and the stuck-server test uses a long one so that its
 * second command falls inside it.
 */
#include "util/redis_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/redis_test_server.h"

namespace kova {
namespace {

TEST(RedisURLTest, Parses) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    int db;
    const char* password;
  };
  // A missing port becomes 6379 and a missing database becomes 0. Brackets around an IPv6 host are
  // removed. In the last row the host starts after the last @, so the password keeps its own @ and
  // reads pa@ss.
  const Case cases[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, 2, ""},
      {"redis://localhost", "localhost", 6379, 0, ""},
      {"redis://localhost/", "localhost", 6379, 0, ""},
      {"redis://[::1]:7000/15", "::1", 7000, 15, ""},
      {"redis://[::1]", "::1", 6379, 0, ""},
      {"redis://:s3cret@10.0.0.5:6379/1", "10.0.0.5", 6379, 1, "s3cret"},
      {"redis://user:pa@ss@host/0", "host", 6379, 0, "pa@ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = ParseRedisURL(c.text);
    // This has to be an ASSERT, because the lines below read through u, which holds no address
    // when parsing failed.
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->db, c.db);
    EXPECT_EQ(u->password, c.password);
  }
}

TEST(RedisURLTest, RefusesMalformed) {
  // Ports 0 and 65536 sit just outside the valid range of 1 to 65535, and 12ab checks that digits
  // followed by other characters are refused as a whole.
  for (const char* text : {"", "127.0.0.1:6379", "http://host:6379/0", "redis://", "redis://:6379/0", "redis://host:/0",
                           "redis://host:0", "redis://host:65536", "redis://host:12ab", "redis://host/x",
                           "redis://host/-1", "redis://[::1", "redis://[::1]x", "redis://a b/0"}) {
    SCOPED_TRACE(text);
    const auto u = ParseRedisURL(text);
    ASSERT_FALSE(u.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(u.error().text().rfind("redis: ", 0), 0u) << u.error().text();
  }
}

TEST(RedisURLTest, TextLeavesThePasswordOut) {
  const auto u = ParseRedisURL("redis://:hunter2@[2001:db8::1]:6390/3");
  ASSERT_TRUE(u.ok());
  // The brackets come back around the IPv6 host, as otherwise its colons would run into the port.
  EXPECT_EQ(u->Text(), "redis://[2001:db8::1]:6390/3");
}

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test reaches the null server_.
    if (!testing::RedisTestServer::Installed()) GTEST_SKIP() << "redis-server not installed";
    server_ = std::make_unique<testing::RedisTestServer>();
  }
  // With a backoff of 1 ms, a short sleep is enough for the next command to try the server again.
  RedisClient::Options fast() const {
    RedisClient::Options o;
    o.minBackoff = std::chrono::milliseconds(1);
    o.maxBackoff = std::chrono::milliseconds(1);
    return o;
  }
  std::unique_ptr<testing::RedisTestServer> server_;
};

TEST_F(RedisClientTest, CommandsAndPipelinedRepliesInOrder) {
  RedisClient c(server_->URL(), fast());
  EXPECT_FALSE(c.Up());
  // The explicit length of 5 keeps the bytes after the NUL, and the trailing CR LF shows that a
  // value may contain the protocol's own line ending.
  const auto set = c.Command({"SET", "k", std::string("a\0b\r\n", 5)});
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->type, RedisReply::Type::Status);
  EXPECT_TRUE(c.Up());
  // LPUSH fails because k holds a string, yet MGET behind it is still answered. INCRBY starts from
  // a missing n, so it replies with the integer 5, which MGET then returns as the string "5".
  const auto r =
      c.Pipeline({{"GET", "k"}, {"INCRBY", "n", "5"}, {"GET", "missing"}, {"LPUSH", "k", "x"}, {"MGET", "k", "n"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].str, std::string("a\0b\r\n", 5));
  EXPECT_EQ((*r)[1].integer, 5);
  EXPECT_TRUE((*r)[2].IsNil());
  // A wrong-type error is an answer: the link stays up.
  EXPECT_TRUE((*r)[3].IsError());
  ASSERT_EQ((*r)[4].type, RedisReply::Type::Array);
  EXPECT_EQ((*r)[4].elements[1].str, "5");
  EXPECT_TRUE(c.Up());
}

TEST_F(RedisClientTest, SelectsTheDatabaseOfTheAddress) {
  auto url = server_->URL();
  url.db = 3;
  RedisClient in3(url, fast());
  RedisClient in0(server_->URL(), fast());
  ASSERT_TRUE(in3.Command({"SET", "where", "three"}).ok());
  // Both clients talk to the same server, so a nil here shows that the key went to database 3 and
  // not to 0.
  EXPECT_TRUE(in0.Command({"GET", "where"})->IsNil());
  url.db = 100000;  // beyond the server's databases: the connect fails
  RedisClient bad(url, fast());
  const auto r = bad.Command({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("SELECT"), std::string::npos) << r.error().text();
}

TEST_F(RedisClientTest, DownWhenStoppedAndBackWhenRestarted) {
  RedisClient c(server_->URL(), fast());
  ASSERT_TRUE(c.Command({"PING"}).ok());
  server_->Stop();
  EXPECT_FALSE(c.Command({"PING"}).ok());
  EXPECT_FALSE(c.Up());
  // Past the backoff the next call tries again, and fails again.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(c.Command({"PING"}).ok());
  EXPECT_GE(c.Failures(), 2u);
  server_->Start();
  bool back = false;
  // The client may still be backing off after the restart, so up to 100 tries are made, 10 ms
  // apart.
  for (int i = 0; i < 100 && !back; ++i) {
    back = c.Command({"PING"}).ok();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(c.Up());
}

// A server that accepts but never answers costs one command timeout, and the
// backoff then answers at once without touching the network.
TEST_F(RedisClientTest, StuckServerCostsOneTimeoutThenBacksOff) {
  RedisClient::Options o;
  o.commandTimeout = std::chrono::milliseconds(30);
  // The backoff is far longer than the test, so the second PING after the freeze can't reach the
  // server and must fail with the "redis: down" text.
  o.minBackoff = std::chrono::seconds(30);
  RedisClient c(server_->URL(), o);
  // This connects before the freeze, so that the next PING waits on an open link instead of
  // failing to connect.
  ASSERT_TRUE(c.Command({"PING"}).ok());
  server_->Freeze();
  const auto r = c.Command({"PING"});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(c.Up());
  const auto again = c.Command({"PING"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "redis: down");
  server_->Resume();
}

TEST(RedisClientNoServerTest, NothingListeningIsAnErrorNotAHang) {
  // FreeLoopbackPort closes its socket before it returns, which leaves the port with no listener,
  // so the connect is expected to fail.
  RedisClient c(RedisURL{"127.0.0.1", testing::FreeLoopbackPort(), 0, {}});
  const auto r = c.Command({"PING"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("connect"), std::string::npos) << r.error().text();
  EXPECT_FALSE(c.Up());
}

}  // namespace
}  // namespace kova
