// The bound on connections per backend: slots up to the cap at once, a line
// of waiters served in turn as slots come back (from any thread), and an
// empty slot for a wait that runs out.
#include "proxy/backend_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kova {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs what is ready on io (a loop that ran out of work stops until restarted).
void spin(net::io_context& io, Clock::duration d = 50ms) {
  io.restart();
  io.run_for(d);
}

// Takes a slot on io and keeps it in out; done counts the takes that ended.
void take(net::io_context& io, BackendGate& gate, size_t cap, Clock::duration wait, std::optional<BackendSlot>& out,
          int& done, int* roomCalls = nullptr) {
  net::co_spawn(
      io,
      [&, cap, wait, roomCalls]() -> net::awaitable<void> {
        out = co_await gate.Take(cap, Clock::now() + wait, [roomCalls] {
          if (roomCalls != nullptr) ++*roomCalls;
        });
        ++done;
      },
      net::detached);
}

TEST(BackendGate, SlotsUpToTheCapAtOnceThenALineInOrder) {
  net::io_context io;
  BackendGate gate("127.0.0.1:1");
  std::vector<std::optional<BackendSlot>> slots(5);
  int done = 0, room = 0;
  for (size_t i = 0; i < 3; ++i) take(io, gate, 3, 10s, slots[i], done, &room);
  spin(io);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(room, 0);  // none waited
  EXPECT_EQ(gate.Open(), 3u);
  take(io, gate, 3, 10s, slots[3], done, &room);
  take(io, gate, 3, 10s, slots[4], done, &room);
  spin(io);
  EXPECT_EQ(done, 3);
  EXPECT_EQ(room, 2);  // each asked for room once, on joining the line
  EXPECT_TRUE(gate.HasWaiters());
  slots[0]->Release();  // goes to the first in line
  spin(io);
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(*slots[3]);
  EXPECT_FALSE(slots[4].has_value());
  EXPECT_EQ(gate.Open(), 3u);
  slots[1].reset();
  spin(io);
  EXPECT_EQ(done, 5);
  EXPECT_TRUE(*slots[4]);
  EXPECT_FALSE(gate.HasWaiters());
  slots.clear();
  EXPECT_EQ(gate.Open(), 0u);
}

TEST(BackendGate, AWaitThatRunsOutGetsNothingAndLeavesTheLine) {
  net::io_context io;
  BackendGate gate("127.0.0.1:2");
  std::optional<BackendSlot> held, late, next;
  int done = 0;
  take(io, gate, 1, 10s, held, done);
  take(io, gate, 1, 30ms, late, done);
  spin(io, 200ms);
  ASSERT_EQ(done, 2);
  EXPECT_TRUE(*held);
  EXPECT_FALSE(*late);
  EXPECT_FALSE(gate.HasWaiters());
  held.reset();  // no one in line: the count goes down
  EXPECT_EQ(gate.Open(), 0u);
  take(io, gate, 1, 0s, next, done);
  spin(io);
  EXPECT_TRUE(*next);
}

TEST(BackendGate, ASlotGivenBackOnAnotherThreadWakesTheWaiterOnItsOwnLoop) {
  net::io_context waiterLoop, ownerLoop;
  BackendGate gate("127.0.0.1:3");
  std::optional<BackendSlot> held, waited;
  int heldDone = 0, waitedDone = 0;
  take(ownerLoop, gate, 1, 10s, held, heldDone);
  spin(ownerLoop);
  ASSERT_TRUE(*held);
  std::thread::id resumedOn;
  net::co_spawn(
      waiterLoop,
      [&]() -> net::awaitable<void> {
        waited = co_await gate.Take(1, Clock::now() + 10s);
        resumedOn = std::this_thread::get_id();
        ++waitedDone;
      },
      net::detached);
  std::thread waiter([&] { waiterLoop.run_for(2s); });
  while (!gate.HasWaiters()) std::this_thread::sleep_for(1ms);
  net::post(ownerLoop, [&] { held.reset(); });
  spin(ownerLoop);
  const auto waiterId = waiter.get_id();
  waiter.join();
  ASSERT_EQ(waitedDone, 1);
  EXPECT_TRUE(*waited);
  EXPECT_EQ(resumedOn, waiterId);
}

TEST(BackendGate, ALowerCapIsHeldAsSlotsComeBack) {
  net::io_context io;
  BackendGate gate("127.0.0.1:4");
  std::vector<std::optional<BackendSlot>> slots(4);
  int done = 0;
  for (size_t i = 0; i < 3; ++i) take(io, gate, 3, 10s, slots[i], done);
  spin(io);
  take(io, gate, 1, 10s, slots[3], done);  // a reload lowered the cap to one
  spin(io);
  EXPECT_EQ(done, 3);
  slots[0].reset();
  slots[1].reset();
  spin(io);
  EXPECT_EQ(done, 3);  // two still open: over the new cap, nothing passes on
  slots[2].reset();
  spin(io);
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(*slots[3]);
  EXPECT_EQ(gate.Open(), 1u);
}

}  // namespace
}  // namespace kova
