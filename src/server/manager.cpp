#include "server/manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "report/log_manager.h"

namespace kova {

std::unique_ptr<Manager> NewManager(const std::string& path) { return newManager(NewConfiguration(path)); }

std::unique_ptr<Manager> newManager(std::shared_ptr<ConfigStore> config) {
  auto m = std::make_unique<Manager>();
  m->Config = std::move(config);
  const auto snapshot = m->Config->Current();
  for (const auto& [front, backs] : snapshot->Routes.FrontAddrs) {
    auto k = NewKova(front, backs);
    k->Parent = m.get();
    m->List.push_back(std::move(k));
  }
  return m;
}

void Manager::ListenAll() {
  for (auto& k : List) {
    Kova* server = k.get();
    std::thread([server] {
      const Error err = server->Listen();
      DefaultLog().Printf("ERR: Can't start listening. {}", err.text());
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

}  // namespace kova
