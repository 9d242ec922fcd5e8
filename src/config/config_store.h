// Publishes the configuration as immutable snapshots. Readers call Current()
// once per request; every change (a reload, a new certificate manager, the
// certificate domain lists) builds a whole new record and swaps it in one step.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/configuration.h"

namespace kova {

// The certificate state of the running front servers: the ACME manager that
// the last AutoCert front server made and the domains served from files and
// over ACME. It belongs to the servers, not to the file, so a reload leaves
// it alone, and changing it copies three fields, not the configuration.
struct CertificateState {
  std::shared_ptr<autocert::Manager> certManager;
  std::vector<std::string> localCertDomains;
  std::vector<std::string> acmeCertDomains;
};

class ConfigStore : public std::enable_shared_from_this<ConfigStore> {
 public:
  explicit ConfigStore(std::shared_ptr<const Configuration> initial);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  std::shared_ptr<const Configuration> Current() const { return current_.load(std::memory_order_acquire); }

  // Applies edit to a copy of the current record and publishes the copy.
  // Writers are serialised, so concurrent updates never lose each other.
  void Update(const std::function<void(Configuration&)>& edit);

  std::shared_ptr<const CertificateState> Certificates() const { return certificates_.load(std::memory_order_acquire); }
  // Applies edit to a copy of the certificate state and publishes it;
  // writers are serialised.
  void UpdateCertificates(const std::function<void(CertificateState&)>& edit);

  // The window of a renewal cycle in which handshakes from this machine go
  // to the certificate manager (read at every handshake).
  bool isAllowedConnectToACME() const { return allowACME_.load(std::memory_order_acquire); }
  void SetAllowedConnectToACME(bool on) { allowACME_.store(on, std::memory_order_release); }

  // Starts the watcher: remembers now as the last modification time and polls
  // the file once a second for the life of the process (the watcher keeps the
  // store alive). The store must be owned by a shared_ptr.
  void WatchChanges();

  // One watcher step: when the file changed since the remembered time, reload
  // it, publish the new record and print the summary. Returns whether a new
  // record was published.
  bool reloadIfChanged();

  // Loads the file now, changed or not (SIGHUP); the same steps as the
  // watcher's reload. Returns whether a new record was published.
  bool Reload();

  // Runs after every reload that published a record, with the record it
  // replaced and the new one, on the reloading thread (one reload at a time):
  // the running servers take the routes and certificates from there.
  using ReloadHook = std::function<void(const Configuration& old, const Configuration& next)>;
  void OnReload(ReloadHook hook);

  // The remembered modification time (for tests).
  void setRememberedModTime(std::chrono::system_clock::time_point t);

 private:
  bool reloadLocked(std::chrono::system_clock::time_point mtime);

  std::atomic<std::shared_ptr<const Configuration>> current_;
  std::atomic<std::shared_ptr<const CertificateState>> certificates_{std::make_shared<const CertificateState>()};
  std::mutex certificatesMu_;
  std::atomic<bool> allowACME_{false};
  // The record the process started with (what fixed-at-start settings hold).
  std::shared_ptr<const Configuration> started_;
  std::vector<ReloadHook> hooks_;  // guarded by watchMu_
  std::mutex writeMu_;             // serialises Update and reloads
  std::mutex watchMu_;             // guards modTime_ and one tick at a time
  std::chrono::system_clock::time_point modTime_{};
  std::atomic<bool> watching_{false};
};

// Loads and completes the configuration at path ("kova.yml" when empty),
// writes the example file, merges the catalogues and starts the watcher. The
// record is complete even when loading failed (IsDefaultParams() is then true).
std::shared_ptr<ConfigStore> NewConfiguration(const std::string& path);

// Switches the reporting side to the record's settings (the JSON attack log).
void ApplyReportSettings(const Configuration& c);

// NewConfiguration without the watcher.
std::shared_ptr<Configuration> LoadConfiguration(const std::string& path);

}  // namespace kova
