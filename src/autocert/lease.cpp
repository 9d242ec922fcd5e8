#include "autocert/lease.h"

#include <pthread.h>
#include <unistd.h>

#include <random>

namespace kova::autocert {

const std::string& LeaseHolder() {
  static const std::string holder = [] {
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    std::random_device rd;
    char tail[16];
    std::snprintf(tail, sizeof tail, "%08x", rd());
    return std::string(host) + ":" + std::to_string(getpid()) + ":" + tail;
  }();
  return holder;
}

Result<std::unique_ptr<Lease>> Lease::Take(const ContextPtr& ctx, CachePtr cache, const std::string& name,
                                           const std::string& holder, Duration ttl, Duration poll) {
  for (;;) {
    auto got = cache->TryLock(ctx, name, holder, ttl);
    if (!got) return got.error();
    if (*got) return std::unique_ptr<Lease>(new Lease(std::move(cache), name, holder, ttl));
    // Another holder works on it: wait for it to finish or its lease to run out.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    const auto until = std::chrono::steady_clock::now() + poll;
    if (auto err = ctx->Wait(lock, cv, [&] { return std::chrono::steady_clock::now() >= until; })) return *err;
  }
}

Lease::Lease(CachePtr cache, std::string name, std::string holder, Duration ttl)
    : cache_(std::move(cache)), name_(std::move(name)), holder_(std::move(holder)), ttl_(ttl) {
  renewer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kova-lease");
    renewLoop();
  });
}

Lease::~Lease() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  renewer_.join();
  // A lock left behind expires with its lease; a destructor has no one to tell.
  (void)cache_->Unlock(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)), name_, holder_);
}

bool Lease::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void Lease::renewLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, ttl_ / 3, [this] { return stop_; })) return;
    lock.unlock();
    auto kept = cache_->RenewLock(Context::WithTimeout(Context::Background(), ttl_ / 3), name_, holder_, ttl_);
    lock.lock();
    // A store that failed once may answer the next time; a lease another
    // holder took is gone for good.
    if (kept && !*kept) held_ = false;
  }
}

}  // namespace kova::autocert
