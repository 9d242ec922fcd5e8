// A lease held in the certificate store while one instance of a fleet
// orders a certificate (or registers the account), so that the others wait
// and then find the result in the store instead of ordering too. The lease
// runs out after its ttl unless renewed: the holder renews it every third of
// the ttl while it works, and a holder that died frees it within one ttl.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "autocert/cache.h"

namespace kova::autocert {

class Lease {
 public:
  // Takes name's lease in cache for holder, trying every poll while another
  // holder's runs, until ctx fires. Errors of the store are returned (the
  // caller decides whether to go on without the lease).
  static Result<std::unique_ptr<Lease>> Take(const ContextPtr& ctx, CachePtr cache, const std::string& name,
                                             const std::string& holder, Duration ttl,
                                             Duration poll = std::chrono::milliseconds(500));
  // Stops renewing and releases the lease (if it is still this holder's).
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Whether every renewal so far kept the lease; false once another holder
  // took it over (this one stalled past its ttl).
  bool Held() const;

 private:
  Lease(CachePtr cache, std::string name, std::string holder, Duration ttl);
  void renewLoop();

  CachePtr cache_;
  const std::string name_, holder_;
  const Duration ttl_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool held_ = true;
  std::thread renewer_;
};

// Who takes leases in this process: host name, process id and a random part.
const std::string& LeaseHolder();

}  // namespace kova::autocert
