/*
 * Passes one-shot timers and tasks to the default control loop, which also issues the ids that
 * StopTimer hands back to it.
 */
#include "autocert/timer.h"

#include "runtime/control_loop.h"

namespace kova::autocert {

TimerID AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn, bool runInline) {
  return ControlLoop::Default().After(d, std::move(fn), runInline);
}

bool StopTimer(TimerID id) { return ControlLoop::Default().Cancel(id); }

bool Go(std::function<void()> fn) { return ControlLoop::Default().Post(std::move(fn)); }

}  // namespace kova::autocert
