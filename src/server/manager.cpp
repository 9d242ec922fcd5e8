#include "server/manager.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "report/log_manager.h"
#include "report/metrics.h"
#include "server/http_server.h"
#include "server/tls_settings.h"

namespace kova {

namespace net = boost::asio;

std::unique_ptr<Manager> NewManager(const std::string& path) { return newManager(NewConfiguration(path)); }

std::unique_ptr<Manager> newManager(std::shared_ptr<ConfigStore> config) {
  auto m = std::make_unique<Manager>();
  m->Config = std::move(config);
  const auto snapshot = m->Config->Current();
  if (snapshot->EventLoops > 0) SetEventLoops(static_cast<unsigned>(snapshot->EventLoops));
  for (const auto& [front, backs] : snapshot->Routes.FrontAddrs) {
    auto k = NewKova(front, backs);
    k->Parent = m.get();
    m->List.push_back(std::move(k));
  }
  m->Config->OnReload(
      [raw = m.get(), alive = std::weak_ptr<char>(m->alive_)](const Configuration& old, const Configuration& next) {
        if (alive.lock()) raw->applyReload(old, next);
      });
  return m;
}

void Manager::applyReload(const Configuration& old, const Configuration& next) {
  auto& log = DefaultLog();
  // Requests read the routes of the record they took: new domains and
  // backends of a running front address are served from now on, and a
  // request in flight keeps the routes it started with.
  std::set<std::string> running;
  for (const auto& k : List) running.insert(k->ListenAddr);
  for (const auto& [front, backs] : next.Routes.FrontAddrs)
    if (!running.contains(front) && !old.Routes.FrontAddrs.contains(front))
      log.Printf("WARN: CONFIG: {}: Routes: front address {} is new: it is listened on after a restart", next.path,
                 front);
  for (const auto& front : running)
    if (!next.Routes.FrontAddrs.contains(front) && old.Routes.FrontAddrs.contains(front))
      log.Printf(
          "WARN: CONFIG: {}: Routes: front address {} is no longer routed: it listens until a restart and "
          "answers every request as an unknown domain",
          next.path, front);

  // The request counters follow the new domains of the fronts that listen.
  std::map<std::string, std::vector<std::string>> domainsByFront;
  for (const auto& front : running) {
    auto& domains = domainsByFront[front];
    for (const auto& [domain, backends] : next.Routes.DomainsOf(front)) domains.push_back(domain);
  }
  metrics::Default().requests.SetRoutes(domainsByFront);

  // Certificate files are read again, changed or not (a renewal replaces the
  // files under the same names); a handshake from now on gets the new ones.
  if (std::any_of(List.begin(), List.end(), [](const auto& k) { return k->isSSL(); })) reloadCertificateFiles(next);
}

void Manager::reloadCertificateFiles(const Configuration& c) {
  std::lock_guard lock(certFilesMu_);
  loadCertificateFilesLocked(c);
}

void Manager::loadCertificateFilesLocked(const Configuration& c) {
  // Stamped before reading: a write during the load is seen at the next poll.
  certStamps_ = CertificateFileStamps(c.Certs);
  TLSSettings& shared = SharedTLSSettings();
  LoadCertificates(c.Certs, shared);
  const auto local = shared.LocalCertDomains();
  Config->UpdateCertificates([&](CertificateState& s) { s.localCertDomains = local; });
  std::string joined;
  for (const auto& d : local) joined += (joined.empty() ? "" : ", ") + d;
  DefaultLog().Printf("[SSL] Loaded  {} manually created certificate(s): [{}]", local.size(), joined);
}

bool Manager::reloadCertificatesIfChanged() {
  std::lock_guard lock(certFilesMu_);
  // Read under the lock: a reload that loaded a newer record first is not undone.
  const auto c = Config->Current();
  if (CertificateFileStamps(c->Certs) == certStamps_) return false;
  DefaultLog().Printf("[SSL] Certificate files changed on disk: loading them again");
  loadCertificateFilesLocked(*c);
  return true;
}

void Manager::WatchCertificateFiles() {
  if (std::none_of(List.begin(), List.end(), [](const auto& k) { return k->isSSL(); })) return;
  {
    std::lock_guard lock(certFilesMu_);
    if (watchingCertFiles_) return;
    watchingCertFiles_ = true;
    // The front servers load the files as they start.
    certStamps_ = CertificateFileStamps(Config->Current()->Certs);
  }
  std::thread([this, alive = std::weak_ptr<char>(alive_)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!alive.lock()) return;
      reloadCertificatesIfChanged();
    }
  }).detach();
}

void Manager::ListenAll() {
  WatchCertificateFiles();
  for (auto& k : List) {
    Kova* server = k.get();
    std::thread([this, server] {
      const Error err = server->Listen();
      if (stopping.load()) return;
      DefaultLog().Printf("ERR: Can't start listening. {}", err.text());
      if (OnListenFailure) OnListenFailure();
    }).detach();
  }
  if (List.empty()) {
    DefaultLog().Printf("ERR: Nothing to listen on. Routes empty or invalid");
    return;
  }
  // Front servers are never shut down: block for the life of the process,
  // also when every listener has failed.
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
}

void Manager::StopAccepting() {
  stopping.store(true);
  // Acceptors belong to the shared context's thread: close them there.
  // When no server thread runs (every listener failed early) nothing is
  // listening either: do not wait long.
  auto done = std::make_shared<std::promise<void>>();
  net::post(SharedIoContext(), [this, done] {
    for (auto& k : List) {
      if (!k->Server) continue;
      boost::system::error_code ignored;
      k->Server->acceptor().close(ignored);
    }
    done->set_value();
  });
  done->get_future().wait_for(std::chrono::seconds(2));
}

}  // namespace kova
