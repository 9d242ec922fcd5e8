#include "config/example_writer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/configuration.h"
#include "report/log_manager.h"

namespace kova {
namespace {

// Counts writes in flight. Made after the log manager, so at exit it is torn
// down first and its destructor can wait while the writers still log.
class PendingWrites {
 public:
  PendingWrites() { (void)DefaultLog(); }
  ~PendingWrites() { Wait(); }

  void Begin() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void End() {
    std::lock_guard lock(mu_);
    --count_;
    cv_.notify_all();  // under the lock: the waiter cannot return before we let go
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

PendingWrites& pending() {
  static PendingWrites p;
  return p;
}

std::atomic<bool> writesDisabled{false};

}  // namespace

void DisableExampleFileWrites() { writesDisabled.store(true); }

void StartExampleFileWrite(const Configuration& c, std::string name) {
  if (writesDisabled.load()) return;
  // The text is rendered now, so the thread does not depend on the record.
  std::string text = c.String();
  auto& p = pending();
  p.Begin();
  try {
    std::thread([text = std::move(text), name = std::move(name), &p] {
      WriteExampleText(text, name);
      p.End();
    }).detach();
  } catch (const std::system_error&) {
    p.End();  // no thread to be had: the example file is skipped this time
  }
}

void WaitExampleFileWrites() { pending().Wait(); }

}  // namespace kova
