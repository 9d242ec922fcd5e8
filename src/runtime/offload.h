// The event loops' side of the expensive-work pool: a coroutine hands a job
// to the pool and is resumed on its own event loop when the job is done, so
// the loop serves other connections meanwhile. When the pool's queue stays
// full until the admission deadline the job is not run and the caller
// answers 503; the overload is logged once when it starts and once when it
// ends, not once per refused request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "runtime/work_pool.h"
#include "util/memory_budget.h"

namespace kova {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class Offloaded { Done, Busy };

// Runs job on pool. The job runs at most once; an exception it throws is
// logged and the call still returns Done (the job's own result then stays
// as the caller set it beforehand).
boost::asio::awaitable<Offloaded> RunExpensive(WorkPool& pool, std::function<void()> job, SteadyTime admitBy);

// How long new expensive work waits for a place in the queue, and the
// Retry-After of the 503 that follows.
inline constexpr std::chrono::seconds kExpensiveAdmitWait{2};
inline constexpr int kBusyRetryAfterSeconds = 2;

// The process-wide allowance for request bodies held in memory for
// screening: 192 MB, about thirty bodies at the default upload limit.
MemoryBudget& BufferedBodies();

// Holds n bytes of BufferedBodies (all of it when n is larger), waiting on
// the event loop without blocking it until by; an empty lease when the
// allowance stays spent (the caller answers 503).
boost::asio::awaitable<MemoryLease> AcquireBodyMemory(size_t n, SteadyTime by);

// The same for answers held in memory for the response filter: 256 MB, four
// answers at the filter's largest, or many thousands of ordinary pages.
MemoryBudget& FilteredAnswers();
boost::asio::awaitable<MemoryLease> AcquireAnswerMemory(size_t n, SteadyTime by);

// The same for any budget. A waiter sleeps until bytes are given back (or
// by), and then tries again; none polls.
boost::asio::awaitable<MemoryLease> AcquireMemoryFrom(MemoryBudget& budget, size_t n, SteadyTime by);

}  // namespace kova
