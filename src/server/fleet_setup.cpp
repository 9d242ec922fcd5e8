/*
 * Connects the process to Redis for sharing abuse state and for storing certificates, each with
 * its own client state. StartFleetSharing creates one SharedAbuse, lends its raw pointer to
 * admission and metrics, then starts it. FleetCertStore picks Redis or a directory on its first
 * call and keeps that choice.
 */
#include "server/fleet_setup.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "autocert/redis_cache.h"
#include "proxy/abuse_share.h"
#include "report/log_manager.h"
#include "report/metrics.h"

namespace kova {

namespace {

std::unique_ptr<SharedAbuse>& sharedAbuse() {
  // Never deleted, so no static destructor pulls the object from under those raw pointers at exit.
  static auto* share = new std::unique_ptr<SharedAbuse>();
  return *share;
}

}  // namespace

void StartFleetSharing(const Configuration& config) {
  if (config.Redis.empty() || sharedAbuse()) return;
  auto url = ParseRedisURL(config.Redis);
  if (!url) return;  // reported by the configuration check
  auto& share = sharedAbuse();
  share = std::make_unique<SharedAbuse>(Admission::Default(), std::move(*url));
  Admission::Default().SetShare(share.get());
  SetMetricsSharedAbuse(share.get());
  metrics::Default().AddCollector(RenderSharedAbuseMetrics);
  // The first exchange says at once whether Redis is there (logged either
  // way); requests never wait for it.
  share->Exchange();
  share->Start();
}

void StopFleetSharing() {
  // Stops the object but keeps it, so a later StartFleetSharing returns at once.
  if (auto& share = sharedAbuse()) share->Stop();
}

autocert::CachePtr FleetCertStore(const Configuration& config, const std::string& dir) {
  static std::mutex mu;
  static autocert::CachePtr* store = new autocert::CachePtr();
  // Held through the PING, so concurrent first callers wait for one decision.
  std::lock_guard lock(mu);
  if (*store) return *store;
  // Unset Redis, CertStore "dir" and an unparsable address all end at the directory.
  auto url =
      config.Redis.empty() || config.CertStore == "dir" ? Result<RedisURL>(Error("none")) : ParseRedisURL(config.Redis);
  if (url) {
    RedisClient::Options o;
    o.connectTimeout = std::chrono::milliseconds(200);
    o.commandTimeout = std::chrono::milliseconds(500);
    auto redis = std::make_shared<RedisClient>(*url, o);
    const std::string text = url->Text();
    // An error reply counts as unreachable, just as no reply does.
    if (auto pong = redis->Command({"PING"}); pong && !pong->IsError()) {
      DefaultLog().Printf("-- Certificates, challenge answers and order leases in Redis {}", text);
      // The collector's own reference keeps the client alive for metrics.
      metrics::Default().AddCollector([redis](std::string& out) {
        out += fmt::format("kova_redis_up{{use=\"certs\"}} {}\nkova_redis_failures_total{{use=\"certs\"}} {}\n",
                           redis->Up() ? 1 : 0, redis->Failures());
      });
      *store = std::make_shared<autocert::RedisCache>(std::move(redis));
      return *store;
    } else {
      DefaultLog().Printf("ERR: Redis {} unreachable at start ({}); certificates stay in {}", text,
                          pong ? pong->str : pong.error().text(), dir);
    }
  }
  *store = std::make_shared<autocert::DirCache>(dir);
  return *store;
}

}  // namespace kova
