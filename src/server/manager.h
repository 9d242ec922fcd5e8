// The server manager: one front server per front address of the route table,
// all reading the one configuration store.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "server/cert_files.h"
#include "server/kova.h"

namespace kova {

class Manager {
 public:
  std::vector<std::unique_ptr<Kova>> List;
  std::shared_ptr<ConfigStore> Config;

  // Starts every front server's Listen on a thread of its own and blocks for
  // ever; with no front server logs and returns.
  void ListenAll();

  // A graceful stop: closes every front server's listener, so new
  // connections are refused; the Listen calls then return without the
  // "Can't start listening" line.
  void StopAccepting();

  // What a reload changes in the running servers: the routes (read per
  // request from the new record) need nothing; certificate files are loaded
  // again, and front addresses added or gone are logged as needing a restart.
  void applyReload(const Configuration& old, const Configuration& next);

  // Loads the certificate files named in c's Certs into the shared TLS
  // settings (a pair that does not load keeps the certificate it had) and
  // remembers the files' stamps for the watcher.
  void reloadCertificateFiles(const Configuration& c);
  // One watcher step: when a file named in Certs changed on disk since the
  // last load, loads them again. Returns whether it did.
  bool reloadCertificatesIfChanged();
  // Polls the certificate files at the configuration file's period for the
  // life of the process, when a front server speaks TLS.
  void WatchCertificateFiles();

  std::atomic<bool> stopping{false};
  // Called (on the failed server's thread) when a front server cannot listen,
  // outside a graceful stop; unset, the failure is only logged.
  std::function<void()> OnListenFailure;

 private:
  friend std::unique_ptr<Manager> newManager(std::shared_ptr<ConfigStore> config);
  // Expires with the manager, so a reload after it ends changes nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  void loadCertificateFilesLocked(const Configuration& c);  // certFilesMu_ held
  std::mutex certFilesMu_;                                  // one certificate load at a time
  std::map<std::string, FileStamp> certStamps_;             // guarded by certFilesMu_
  bool watchingCertFiles_ = false;                          // guarded by certFilesMu_
};

// Loads the configuration at path and builds the front servers.
std::unique_ptr<Manager> NewManager(const std::string& path);
std::unique_ptr<Manager> newManager(std::shared_ptr<ConfigStore> config);

}  // namespace kova
