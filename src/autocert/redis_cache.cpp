/*
 * Keeps certificate entries, their change counters and named leases in Redis, reached through one
 * shared client. Single commands mostly pass through a helper that turns a finished context, a
 * failed call or an error reply into an error, while a nil reply comes back as success for the
 * caller to interpret. Writes that replace or move an entry also bump its counter, so a reader can
 * compare stamps instead of fetching the entry. Leases carry an expiry and their holder's name,
 * and the scripts compare that name before touching them.
 */
#include "autocert/redis_cache.h"

#include <algorithm>
#include <chrono>

namespace kova::autocert {

namespace {

std::string entryKey(const std::string& key) { return "kova:cert:" + key; }
std::string versionKey(const std::string& key) { return "kova:certver:" + key; }
std::string lockKey(const std::string& name) { return "kova:lock:" + name; }

// Whole milliseconds, rounded down but at least 1: 400 microseconds would become 0, which SET
// refuses as a PX value and PEXPIRE treats as a deletion.
std::string ttlMs(Duration ttl) {
  return std::to_string(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()));
}

// Scripts run atomically in Redis: a lease is renewed or removed only while
// it still names its holder.
constexpr const char* kRenewScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end";
constexpr const char* kUnlockScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

Error replyError(const RedisReply& r) { return Error("redis: " + r.str); }

}  // namespace

Result<RedisReply> RedisCache::command(const ContextPtr& ctx, const std::vector<std::string>& args) {
  // Each command is bounded by the client's own short timeouts.
  if (auto err = ctx->Err()) return *err;
  auto r = redis_->Command(args);
  if (!r) return r.error();
  if (r->IsError()) return replyError(*r);
  return r;
}

Result<std::string> RedisCache::Get(const ContextPtr& ctx, const std::string& key) {
  auto r = command(ctx, {"GET", entryKey(key)});
  if (!r) return r.error();
  if (r->IsNil()) return CacheMissError;
  return std::move(r->str);
}

MaybeError RedisCache::Put(const ContextPtr& ctx, const std::string& key, std::string_view data) {
  if (auto err = ctx->Err()) return err;
  // One transaction: the entry and its stamp change together.
  auto r =
      redis_->Pipeline({{"MULTI"}, {"SET", entryKey(key), std::string(data)}, {"INCR", versionKey(key)}, {"EXEC"}});
  if (!r) return r.error();
  // Covers the replies to MULTI, the two queued commands and EXEC itself.
  for (const auto& reply : *r)
    if (reply.IsError()) return replyError(reply);
  const RedisReply& exec = r->back();
  if (exec.type != RedisReply::Type::Array) return Error("redis: transaction not run");
  // A queued command that fails while running leaves EXEC's own reply an array, with the error
  // inside it.
  for (const auto& reply : exec.elements)
    if (reply.IsError()) return replyError(reply);
  return std::nullopt;
}

MaybeError RedisCache::Delete(const ContextPtr& ctx, const std::string& key) {
  auto r = command(ctx, {"DEL", entryKey(key), versionKey(key)});
  if (!r) return r.error();
  return std::nullopt;
}

MaybeError RedisCache::CheckWritable(const ContextPtr& ctx) {
  // A real write, since a read would not show a refusal; the key expires by itself after 10
  // seconds.
  auto r = command(ctx, {"SET", "kova:write-probe", std::string(8192, '\n'), "PX", "10000"});
  if (!r) return r.error();
  return std::nullopt;
}

MaybeError RedisCache::Rename(const ContextPtr& ctx, const std::string& key, const std::string& newKey) {
  if (auto err = ctx->Err()) return err;
  // Sent without command() because the raw error text is needed to tell a missing entry from other
  // failures.
  auto r = redis_->Command({"RENAME", entryKey(key), entryKey(newKey)});
  if (!r) return r.error();
  if (r->IsError()) return r->str.find("no such key") != std::string::npos ? CacheMissError : replyError(*r);
  // The versions only tell readers to look again: the entry has moved already.
  (void)redis_->Command({"INCR", versionKey(newKey)});
  (void)redis_->Command({"DEL", versionKey(key)});
  return std::nullopt;
}

Result<bool> RedisCache::TryLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                                 Duration ttl) {
  auto r = command(ctx, {"SET", lockKey(name), holder, "NX", "PX", ttlMs(ttl)});
  if (!r) return r.error();
  // With NX, nil means the lease exists already.
  if (!r->IsNil()) return true;
  // Held already by this holder (a retry after a lost reply): renewed.
  return RenewLock(ctx, name, holder, ttl);
}

Result<bool> RedisCache::RenewLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                                   Duration ttl) {
  auto r = command(ctx, {"EVAL", kRenewScript, "1", lockKey(name), holder, ttlMs(ttl)});
  if (!r) return r.error();
  // 0 means the lease has expired or names another holder: false, not an error.
  return r->integer == 1;
}

MaybeError RedisCache::Unlock(const ContextPtr& ctx, const std::string& name, const std::string& holder) {
  // The script's result is not checked, so releasing a lease that is already gone or held by
  // another succeeds and changes nothing.
  auto r = command(ctx, {"EVAL", kUnlockScript, "1", lockKey(name), holder});
  if (!r) return r.error();
  return std::nullopt;
}

Result<std::string> RedisCache::Stamp(const ContextPtr& ctx, const std::string& key) {
  auto r = command(ctx, {"GET", versionKey(key)});
  if (!r) return r.error();
  if (r->IsNil()) return CacheMissError;
  return std::move(r->str);
}

}  // namespace kova::autocert
