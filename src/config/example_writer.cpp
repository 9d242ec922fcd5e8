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
  // Only the values the text carries are needed; copy them so the thread
  // does not depend on the record's lifetime.
  Configuration values;
  values.AlwaysHTTPS = c.AlwaysHTTPS;
  values.URLLength = c.URLLength;
  values.ScreenJSON = c.ScreenJSON;
  values.ScreenXML = c.ScreenXML;
  values.BodySizeKB = c.BodySizeKB;
  values.BodyDepth = c.BodyDepth;
  values.ScreenHeaders = c.ScreenHeaders;
  values.HeaderFields = c.HeaderFields;
  values.Analysers = c.Analysers;
  values.DetectOnly = c.DetectOnly;
  values.PSanitize = c.PSanitize;
  values.BackendConnections = c.BackendConnections;
  values.TrustedProxies = c.TrustedProxies;
  values.WebSocket = c.WebSocket;
  values.WebSocketIdleSeconds = c.WebSocketIdleSeconds;
  values.WebSocketMessageKB = c.WebSocketMessageKB;
  values.RedactFields = c.RedactFields;
  values.BlockStatus = c.BlockStatus;
  auto& p = pending();
  p.Begin();
  try {
    std::thread([values = std::move(values), name = std::move(name), &p] {
      values.WriteToFile(name);
      p.End();
    }).detach();
  } catch (const std::system_error&) {
    p.End();  // no thread to be had: the example file is skipped this time
  }
}

void WaitExampleFileWrites() { pending().Wait(); }

}  // namespace kova
