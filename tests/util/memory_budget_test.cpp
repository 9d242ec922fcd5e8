/*
 * Checks a byte budget whose leases raise the bytes in use when taken and lower them when they
 * end, are overwritten or are released. The first two cases follow the bookkeeping on one thread,
 * and the last two add threads that wait for bytes or compete for them. Each case builds its own
 * budgets, so no count carries over.
 */
#include "util/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kova {
namespace {

TEST(MemoryBudgetTest, LeasesAddUpToTheCapacityAndReturnWhenTheyEnd) {
  MemoryBudget b(100);
  MemoryLease a = b.TryAcquire(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(b.TryAcquire(41));  // 60 + 41 > 100
  {
    MemoryLease c = b.TryAcquire(40);
    ASSERT_TRUE(c);
    EXPECT_EQ(b.inUse(), 100u);
  }
  EXPECT_EQ(b.inUse(), 60u);
  MemoryLease moved = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.inUse(), 60u);
  moved = MemoryLease();  // assigning over a lease gives it back
  EXPECT_EQ(b.inUse(), 0u);
  EXPECT_FALSE(b.Acquire(101, std::chrono::milliseconds(10)));  // never fits: no wait
}

TEST(MemoryBudgetTest, AGrowingHolderAbsorbsFurtherLeases) {
  MemoryBudget b(100), other(100);
  MemoryLease held;
  held.Absorb(b.TryAcquire(10));  // an empty lease takes the first one over
  held.Absorb(b.TryAcquire(30));
  held.Absorb(MemoryLease());  // nothing to take
  EXPECT_EQ(held.bytes(), 40u);
  EXPECT_EQ(b.inUse(), 40u);
  held.Absorb(other.TryAcquire(50));  // another budget's bytes go back to it
  EXPECT_EQ(held.bytes(), 40u);
  EXPECT_EQ(other.inUse(), 0u);
  held.Release();
  EXPECT_EQ(b.inUse(), 0u);
}

TEST(MemoryBudgetTest, AWaiterGetsWhatAnotherThreadGivesBack) {
  MemoryBudget b(100);
  MemoryLease held = b.TryAcquire(90);
  EXPECT_FALSE(b.Acquire(20, std::chrono::milliseconds(20)));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.Release();
  });
  MemoryLease got = b.Acquire(20, std::chrono::seconds(10));
  // The thread uses held by reference, so it must finish before held goes out of scope; destroying
  // an unjoined thread would also end the program.
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(b.inUse(), 20u);
}

TEST(MemoryBudgetTest, ManyThreadsNeverExceedTheCapacity) {
  MemoryBudget b(1000);
  std::atomic<size_t> peak{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        MemoryLease l = b.Acquire(300, std::chrono::milliseconds(50));
        if (!l) continue;
        size_t now = b.inUse();
        size_t p = peak.load();
        // A failed exchange reloads p with the current peak, so the loop ends once now is stored
        // or another thread has recorded at least as much.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // Three leases of 300 fit into 1000 and a fourth would make 1200, so 900 is the highest sum
  // allowed.
  EXPECT_LE(peak.load(), 900u);
  EXPECT_EQ(b.inUse(), 0u);
}

}  // namespace
}  // namespace kova
