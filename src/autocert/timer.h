// One-shot timers. One scheduler thread keeps the pending timers; a timer
// that falls due runs its function on a task of its own, because renewal
// bodies may block for minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kova::autocert {

using TimerID = uint64_t;

// Runs fn once, d from now (at once when d is zero or negative). With
// runInline the function runs on the scheduler thread and must not block.
TimerID AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn, bool runInline = false);

// Stops a timer that has not fired yet; true if it was stopped.
bool StopTimer(TimerID id);

}  // namespace kova::autocert
