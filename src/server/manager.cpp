#include "server/manager.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "report/log_manager.h"
#include "server/http_server.h"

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
  return m;
}

void Manager::ListenAll() {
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
