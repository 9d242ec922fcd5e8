// One-shot timers on the process's control loop. A timer that falls due
// runs its function as a control task (renewal bodies may block for
// minutes), or on the loop thread itself when it must not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kova::autocert {

using TimerID = uint64_t;

// Runs fn once, d from now (at once when d is zero or negative). With
// runInline the function runs on the loop thread and must not block.
TimerID AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn, bool runInline = false);

// Stops a timer that has not fired yet; true if it was stopped.
bool StopTimer(TimerID id);

// Runs fn as a control task; false (and fn dropped) once the loop stops.
bool Go(std::function<void()> fn);

}  // namespace kova::autocert
