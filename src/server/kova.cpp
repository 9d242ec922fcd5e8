#include "server/kova.h"

#include "config/config_store.h"
#include "server/manager.h"

namespace kova {

std::unique_ptr<Kova> NewKova(std::string frontAddr,
                              const std::map<std::string, std::vector<std::string>>& backAddrsDomains) {
  auto k = std::make_unique<Kova>();
  if (frontAddr.find(':') == std::string::npos) frontAddr = ":" + frontAddr;
  k->ListenAddr = std::move(frontAddr);
  for (const auto& [backend, domains] : backAddrsDomains)
    for (const auto& d : domains) k->DomainBackAddrs[d].push_back(backend);
  return k;
}

std::shared_ptr<const Configuration> Kova::Config() const { return Parent->Config->Current(); }

bool Kova::isSSL() const { return ListenAddr.ends_with(":443"); }

Error Kova::Listen() { return Error("not implemented yet"); }

}  // namespace kova
