/*
 * Holds the running configuration as a shared snapshot and replaces it whole, from an edited copy
 * or from the file. The watcher thread calls reloadIfChanged every second; that and Reload both
 * end in reloadLocked, which loads, publishes, runs the hooks and applies the report settings. A
 * failed load publishes nothing. Where both locks are needed, watchMu_ is taken before writeMu_,
 * and new code must keep that order.
 */
#include "config/config_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "config/key_table.h"
#include "report/attack.h"
#include "report/log_manager.h"
#include "report/metrics.h"

namespace kova {
namespace {

std::optional<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The nanosecond part is kept so that two saves within one second can still differ.
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

ConfigStore::ConfigStore(std::shared_ptr<const Configuration> initial) : current_(initial), started_(initial) {}

void ConfigStore::OnReload(ReloadHook hook) {
  std::lock_guard lock(watchMu_);
  hooks_.push_back(std::move(hook));
}

void ConfigStore::Update(const std::function<void(Configuration&)>& edit) {
  // Held from the copy to the store, or two writers could start from the same record and one edit
  // would vanish. The mutex is not recursive, so edit must not call Update.
  std::lock_guard lock(writeMu_);
  auto next = std::make_shared<Configuration>(*Current());
  edit(*next);
  current_.store(std::move(next), std::memory_order_release);
}

void ConfigStore::UpdateCertificates(const std::function<void(CertificateState&)>& edit) {
  // A mutex of its own, so certificate changes do not wait for configuration writers.
  std::lock_guard lock(certificatesMu_);
  auto next = std::make_shared<CertificateState>(*Certificates());
  edit(*next);
  certificates_.store(std::move(next), std::memory_order_release);
}

void ConfigStore::setRememberedModTime(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(watchMu_);
  modTime_ = t;
}

bool ConfigStore::reloadIfChanged() {
  std::lock_guard watchLock(watchMu_);
  const auto mtime = modTime(Current()->path);
  // A file that cannot be examined counts as unchanged, so the running settings survive its
  // absence.
  if (!mtime || *mtime <= modTime_) return false;
  return reloadLocked(*mtime);
}

bool ConfigStore::Reload() {
  std::lock_guard watchLock(watchMu_);
  // Remembering the file's time keeps the watcher from loading it again.
  return reloadLocked(modTime(Current()->path).value_or(modTime_));
}

// The caller must hold watchMu_, which guards modTime_ and hooks_ and keeps reloads one at a time.
bool ConfigStore::reloadLocked(std::chrono::system_clock::time_point mtime) {
  const auto old = Current();
  auto next = std::make_shared<Configuration>();
  next->version = old->version;
  next->path = old->path;
  // LoadFromFile returns true on failure.
  if (next->LoadFromFile(old->path)) {  // logged; the running settings stay
    metrics::Default().reloadsFailed.Inc();
    // Once per change of the file: the watcher tries again when it changes.
    modTime_ = std::max(modTime_, mtime);
    DefaultLog().Printf("ERR: CONFIG: [ {} ] not reloaded; the running configuration stays", old->path);
    return false;
  }
  // Completed before publication, because readers share the record without a lock once it is
  // stored.
  next->SetIndirectsAndDefaults();
  modTime_ = std::max(modTime_, mtime);
  DefaultLog().Printf("-- Config file [ {} ] changed", next->path);
  {
    std::lock_guard lock(writeMu_);
    current_.store(next, std::memory_order_release);
  }
  for (const std::string& line : RestartNeeded(*started_, *old, *next))
    DefaultLog().Printf("WARN: CONFIG: {}: {}", next->path, line);
  // Hooks run after publication and with writeMu_ released, so a hook may call Update. watchMu_ is
  // still held: calling OnReload or Reload from a hook would lock it twice.
  for (const auto& hook : hooks_) hook(*old, *next);
  ApplyReportSettings(*next);
  metrics::Default().reloadsOk.Inc();
  metrics::Default().lastReloadUnix.Set(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  next->Print();
  return true;
}

void ApplyReportSettings(const Configuration& c) {
  DefaultLog().SetJSONAttackLog(c.JSONAttackLog);
  DefaultLog().SetAccessLog(c.accessLog);
  SetReportedBlockStatus(c.BlockStatus);
  SetSecretNames(c.secretNames);
}

void ConfigStore::WatchChanges() {
  setRememberedModTime(std::chrono::system_clock::now());
  // Only the first call starts a thread; a later one just moves the remembered time to now.
  if (watching_.exchange(true)) return;
  std::thread([self = shared_from_this()] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      self->reloadIfChanged();
    }
  }).detach();
}

std::shared_ptr<Configuration> LoadConfiguration(const std::string& path) {
  auto c = std::make_shared<Configuration>();
  c->path = path.empty() ? std::string(kDefaultConfigPath) : path;
  c->isDefaults = true;
  (void)c->LoadFromFile(c->path);
  c->SetIndirectsAndDefaults();
  return c;
}

std::shared_ptr<ConfigStore> NewConfiguration(const std::string& path) {
  auto store = std::make_shared<ConfigStore>(LoadConfiguration(path));
  // Done before the watcher starts, so these first settings cannot overwrite those of a reload.
  ApplyReportSettings(*store->Current());
  metrics::Default().lastReloadUnix.Set(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  store->WatchChanges();
  return store;
}

}  // namespace kova
