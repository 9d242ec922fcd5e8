#include "server/fleet_setup.h"

#include <memory>

#include "proxy/abuse_share.h"
#include "report/log_manager.h"
#include "report/metrics.h"

namespace kova {

namespace {

std::unique_ptr<SharedAbuse>& sharedAbuse() {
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
  if (auto& share = sharedAbuse()) share->Stop();
}

}  // namespace kova
