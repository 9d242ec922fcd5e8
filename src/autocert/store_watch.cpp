// Adopting certificates another instance of a fleet stored: the domains in
// memory are polled by their store stamps (a stat for a directory, one
// small read for Redis), and an entry that changed is read and installed
// when it holds a newer certificate.
#include "autocert/manager.h"
#include "autocert/renewal.h"
#include "autocert/timer.h"

namespace kova::autocert {

namespace {

bool newer(const X509* candidate, const X509* current) {
  if (current == nullptr) return true;
  return NotBefore(candidate) > NotBefore(current) || NotAfter(candidate) > NotAfter(current);
}

}  // namespace

void Manager::noteStamp(const std::string& domain) {
  if (!Cache) return;
  auto stamp = Cache->Stamp(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), domain);
  std::lock_guard lock(stampsMu);
  if (stamp) {
    stamps[domain] = *stamp;
  } else {
    stamps.erase(domain);
  }
}

int Manager::adoptFromStore() {
  if (!Cache) return 0;
  std::vector<std::pair<std::string, CertStatePtr>> domains;
  {
    std::lock_guard lock(stateMu);
    for (const auto& [d, s] : state) domains.emplace_back(d, s);
  }
  int adopted = 0;
  for (const auto& [domain, s] : domains) {
    // A record being issued right now is left to its issuer.
    if (!s->mu.try_lock_shared()) continue;
    const bool has = !s->cert.empty();
    X509Ptr leaf = s->leaf;
    s->mu.unlock_shared();
    if (!has) continue;
    const ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto stamp = Cache->Stamp(ctx, domain);
    if (!stamp) continue;
    {
      std::lock_guard lock(stampsMu);
      if (stamps[domain] == *stamp) continue;
      // Read once per change, whatever it holds.
      stamps[domain] = *stamp;
    }
    auto c = cacheGet(ctx, domain);
    if (!c || !newer((*c)->Leaf.get(), leaf.get())) continue;
    auto fresh = std::make_shared<certState>();
    fresh->key = (*c)->PrivateKey;
    fresh->cert = (*c)->Certificate;
    fresh->leaf = (*c)->Leaf;
    if (auto dr = renewalFor(domain)) {
      dr->updateState(fresh);
    } else {
      {
        std::lock_guard lock(stateMu);
        state[domain] = fresh;
      }
      installed(domain, *c);
    }
    ++adopted;
  }
  return adopted;
}

void Manager::WatchStore(Duration interval) { armStoreWatch(interval); }

void Manager::armStoreWatch(Duration interval) {
  std::weak_ptr<Manager> weak = weak_from_this();
  AfterFunc(interval, [weak, interval] {
    auto m = weak.lock();
    if (!m) return;
    m->adoptFromStore();
    m->armStoreWatch(interval);
  });
}

}  // namespace kova::autocert
