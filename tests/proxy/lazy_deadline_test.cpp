#include "proxy/lazy_deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <optional>

#include "proxy/socket_pair.h"

namespace kova {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = LazyDeadline::Clock;

// A read that waits on a quiet peer, under a lazy deadline.
class LazyDeadlineTest : public ::testing::Test {
 protected:
  LazyDeadlineTest() {
    auto [p, o] = nettest::socketPair(io);
    peer.emplace(std::move(p));
    ours.emplace(std::move(o));
    deadline.emplace(io.get_executor(), *ours);
  }
  void startRead() {
    ours->async_read_some(net::buffer(byte), [this](boost::system::error_code ec, size_t) {
      readError = ec;
      readDone = Clock::now();
    });
  }
  void runFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  net::io_context io;
  std::optional<tcp::socket> peer, ours;
  std::optional<LazyDeadline> deadline;
  char byte[1];
  std::optional<boost::system::error_code> readError;
  Clock::time_point readDone{};
};

TEST_F(LazyDeadlineTest, PassedDeadlineEndsThePendingReadAndSaysSo) {
  const auto start = Clock::now();
  deadline->Set(start + 100ms);
  startRead();
  runFor(2s);
  ASSERT_TRUE(readError.has_value());
  EXPECT_TRUE(*readError);
  EXPECT_TRUE(deadline->expired());
  EXPECT_FALSE(ours->is_open());
  EXPECT_GE(readDone - start, 100ms);
  // A new deadline starts from a clean slate.
  deadline->Set(Clock::now() + 1s);
  EXPECT_FALSE(deadline->expired());
}

// The timer is armed for the first deadline; later ones are only stored, and
// a nearer one moves it.
TEST_F(LazyDeadlineTest, EachMoveTakesEffect) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first, then;  // deadlines from now, set one after the other
    std::chrono::milliseconds quietUntil;   // the read still waits at this point
  } cases[] = {
      {"moved later: the first deadline passes quietly", 50ms, 400ms, 250ms},
      {"moved nearer: the timer follows", 10s, 100ms, 50ms},
      {"set again to the same", 100ms, 100ms, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, o] = nettest::socketPair(io);
    peer.emplace(std::move(p));
    ours.emplace(std::move(o));
    deadline.emplace(io.get_executor(), *ours);
    readError.reset();
    const auto start = Clock::now();
    deadline->Set(start + c.first);
    deadline->Set(start + c.then);
    startRead();
    runFor(c.quietUntil);
    EXPECT_FALSE(readError.has_value());
    EXPECT_FALSE(deadline->expired());
    runFor(3s);
    ASSERT_TRUE(readError.has_value());
    EXPECT_TRUE(deadline->expired());
    EXPECT_GE(readDone - start, c.then);
    EXPECT_LT(readDone - start, c.then + 2s);
  }
}

TEST_F(LazyDeadlineTest, ClearedOrDroppedDeadlineLeavesTheSocketAloneAndEndsItsWait) {
  deadline->Set(Clock::now() + 50ms);
  deadline->Clear();
  runFor(300ms);
  EXPECT_TRUE(ours->is_open());
  EXPECT_FALSE(deadline->expired());

  deadline->Set(Clock::now() + 50ms);
  deadline.reset();
  // No pending wait is left to keep the loop busy, and nothing fires later.
  io.restart();
  const auto start = Clock::now();
  io.run_for(2s);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(ours->is_open());
}

}  // namespace
}  // namespace kova
