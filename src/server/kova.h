// One front server: listens on one front address and hands every request to
// the screening pipeline.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace kova {

class Manager;
class HTTPServer;
class Transport;
struct Configuration;

class Kova {
 public:
  Kova();
  ~Kova();
  Kova(const Kova&) = delete;
  Kova& operator=(const Kova&) = delete;

  Manager* Parent = nullptr;
  std::string ListenAddr;
  // Domain to backend addresses; the director uses the first.
  std::map<std::string, std::vector<std::string>> DomainBackAddrs;
  // Created by Listen.
  std::unique_ptr<HTTPServer> Server;

  // The configuration in force (an immutable snapshot).
  std::shared_ptr<const Configuration> Config() const;
  bool isSSL() const;
  // Builds and runs the front server; returns only with an error.
  Error Listen();

  Transport* transport() const { return transport_.get(); }

 private:
  // Loads the certificates and serves HTTPS; returns only with an error.
  Error listenTLS();

  std::unique_ptr<Transport> transport_;
};

std::unique_ptr<Kova> NewKova(std::string frontAddr,
                              const std::map<std::string, std::vector<std::string>>& backAddrsDomains);

}  // namespace kova
