// The certificate store of a fleet in Redis: each entry under
// "kova:cert:<key>", with a counter "kova:certver:<key>" bumped by every Put
// (the cheap stamp the instances poll), and leases as "kova:lock:<name>"
// taken with SET NX PX and renewed or released only by their holder.
#pragma once

#include <memory>
#include <string>

#include "autocert/cache.h"
#include "util/redis_client.h"

namespace kova::autocert {

class RedisCache : public Cache {
 public:
  explicit RedisCache(std::shared_ptr<RedisClient> redis) : redis_(std::move(redis)) {}

  Result<std::string> Get(const ContextPtr& ctx, const std::string& key) override;
  MaybeError Put(const ContextPtr& ctx, const std::string& key, std::string_view data) override;
  MaybeError Delete(const ContextPtr& ctx, const std::string& key) override;
  // Redis answers (a write is refused by a full or read-only Redis with an
  // error reply, found out here).
  MaybeError CheckWritable(const ContextPtr& ctx) override;
  MaybeError Rename(const ContextPtr& ctx, const std::string& key, const std::string& newKey) override;
  Result<bool> TryLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                       Duration ttl) override;
  Result<bool> RenewLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                         Duration ttl) override;
  MaybeError Unlock(const ContextPtr& ctx, const std::string& name, const std::string& holder) override;
  Result<std::string> Stamp(const ContextPtr& ctx, const std::string& key) override;

  const RedisClient& redis() const { return *redis_; }

 private:
  Result<RedisReply> command(const ContextPtr& ctx, const std::vector<std::string>& args);
  std::shared_ptr<RedisClient> redis_;
};

}  // namespace kova::autocert
