// The certificate cache: a small persistent key/value store for certificates,
// keys and challenge answers, and its directory-backed implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "autocert/context.h"
#include "util/result.h"

namespace kova::autocert {

// The one error value for an absent entry.
extern const Error CacheMissError;
bool IsCacheMiss(const Error& err);
bool IsCacheMiss(const MaybeError& err);

// Implementations must be safe for concurrent use.
class Cache {
 public:
  virtual ~Cache() = default;
  // The bytes stored under key, or CacheMissError.
  virtual Result<std::string> Get(const ContextPtr& ctx, const std::string& key) = 0;
  // Stores data under key, replacing any earlier entry.
  virtual MaybeError Put(const ContextPtr& ctx, const std::string& key, std::string_view data) = 0;
  // Removes the entry; a missing entry is not an error.
  virtual MaybeError Delete(const ContextPtr& ctx, const std::string& key) = 0;
  // None when an entry could be stored now: checked before an order is
  // placed, so that a read-only or full store wastes no certificate. The
  // default stores and removes a probe entry.
  virtual MaybeError CheckWritable(const ContextPtr& ctx);
  // Moves the entry under key to newKey (replacing it); the default copies
  // and deletes.
  virtual MaybeError Rename(const ContextPtr& ctx, const std::string& key, const std::string& newKey);

  // Leases, so that the instances of a fleet sharing one store order each
  // certificate once: a lease on name is held by one holder at a time and
  // runs out after ttl unless renewed, so a holder that died frees it.
  // TryLock: true when holder has it now (taken, or held already), false
  // while another holder's lease runs. The defaults are for a store of one
  // process, where the manager's own locks suffice: always taken.
  virtual Result<bool> TryLock(const ContextPtr& ctx, const std::string& name, const std::string& holder, Duration ttl);
  // Extends holder's lease by ttl from now; false when it is no longer
  // holder's (it ran out and another took it).
  virtual Result<bool> RenewLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                                 Duration ttl);
  // Ends holder's lease; another holder's is left alone.
  virtual MaybeError Unlock(const ContextPtr& ctx, const std::string& name, const std::string& holder);
  // A cheap token that changes whenever the entry under key is replaced
  // (CacheMissError when there is none), so that a fleet's instances can
  // poll for a certificate another one stored. The default reads the entry.
  virtual Result<std::string> Stamp(const ContextPtr& ctx, const std::string& key);
};
using CachePtr = std::shared_ptr<Cache>;

// One file per key inside a directory (mode 0700, files 0600). A Put writes a
// temporary file and renames it onto the entry, so readers see the old or the
// new content, never a half-written one.
class DirCache : public Cache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  Result<std::string> Get(const ContextPtr& ctx, const std::string& key) override;
  MaybeError Put(const ContextPtr& ctx, const std::string& key, std::string_view data) override;
  MaybeError Delete(const ContextPtr& ctx, const std::string& key) override;
  // Creates and removes a temporary file in the directory.
  MaybeError CheckWritable(const ContextPtr& ctx) override;
  MaybeError Rename(const ContextPtr& ctx, const std::string& key, const std::string& newKey) override;
  // A lease is the file ".lock-" + name, created exclusively, that holds
  // the holder and the lease's end; one past its end is removed by one
  // breaker at a time (under ".lock-" + name + ".breaking"), and only while
  // it is still the lease judged stale.
  Result<bool> TryLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                       Duration ttl) override;
  Result<bool> RenewLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                         Duration ttl) override;
  MaybeError Unlock(const ContextPtr& ctx, const std::string& name, const std::string& holder) override;
  // The file's inode, size and modification time (a stat).
  Result<std::string> Stamp(const ContextPtr& ctx, const std::string& key) override;

  const std::string& dir() const { return dir_; }

  // A lease file's text: "kova lease\nholder H\nuntil MS\n", MS its end in
  // Unix milliseconds; anything else (a half-written file) is no lease.
  struct LeaseInfo {
    std::string holder;
    int64_t untilMs = 0;
  };
  static std::string LeaseText(const std::string& holder, int64_t untilMs);
  static std::optional<LeaseInfo> ParseLease(std::string_view text);

  // A new file named prefix plus nine random digits, created exclusively,
  // holding data; returns its path.
  Result<std::string> writeTempFile(const std::string& prefix, std::string_view data) const;

 private:
  std::string path(const std::string& key) const;
  std::string lockPath(const std::string& name) const;
  std::string dir_;
};

}  // namespace kova::autocert
