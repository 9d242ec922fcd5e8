/*
 * Stores cache entries as files in one directory and keeps time-limited leases as small text files
 * beside them. New entries and extended leases are written to a temporary file and renamed into
 * place, so a reader finds the old text or the new one, not a mixture. File work runs mostly
 * inside RunTask, with lambdas that capture copies of what they need. A lease names its holder and
 * its end in Unix milliseconds; taking, renewing and releasing start from what that text says. The
 * Cache versions are fallbacks built on Get, Put and Delete, with locks that are granted to
 * everyone.
 */
#include "autocert/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace kova::autocert {

// Marks an absent entry, as opposed to a failing disk: readFile, Stamp and Rename turn ENOENT into
// it, and callers tell it apart with IsCacheMiss.
const Error CacheMissError("acme/autocert: certificate cache miss");

bool IsCacheMiss(const Error& err) { return err == CacheMissError; }
bool IsCacheMiss(const MaybeError& err) { return err && *err == CacheMissError; }

namespace {

// The error number is an argument because a close or unlink made before the message is built may
// overwrite errno.
Error sysError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + std::strerror(errnum));
}

// mkdir -p with the given mode for every directory it creates.
MaybeError mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    // stat succeeded here, so errno says nothing; a non-directory in the way is reported as
    // ENOTDIR.
    return sysError("mkdir", dir, ENOTDIR);
  }
  // Parents come first: for a missing "a/b/c" the recursion makes "a", then "a/b", and the last
  // mkdir adds "c". A slash at position 0, as in "/x", ends the recursion at the root.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST is no failure: another process may have made the directory since the stat above.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return std::nullopt;
}

Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return CacheMissError;
    return sysError("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Compared with ends written by other processes and with file modification times, so hosts sharing
// the directory need clocks that roughly agree.
int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The cast drops fractions, so 500 microseconds would become 0 and the lease would be over when
// written; the floor is 1 ms.
int64_t ttlMs(Duration ttl) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
}

// write may take fewer bytes than offered, so the loop goes on from off. The descriptor stays
// open, on failure too: closing it is the caller's job.
MaybeError writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// Replaces the file at path with text in one rename.
MaybeError replaceFile(const DirCache& dir, const std::string& prefix, const std::string& path,
                       const std::string& text) {
  // The temporary file lies in the cache directory, like the lease it replaces, so the rename
  // stays within one directory.
  auto tmp = dir.writeTempFile(prefix, text);
  if (!tmp) return tmp.error();
  if (std::rename(tmp->c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp->c_str());
    return sysError("rename", *tmp, e);
  }
  return std::nullopt;
}

}  // namespace

// For holder "a" and end 1700 the lines are "kova lease", "holder a" and "until 1700", each ended
// by a newline. ParseLease takes the holder up to the first newline, so a holder containing one
// does not read back.
std::string DirCache::LeaseText(const std::string& holder, int64_t untilMs) {
  return "kova lease\nholder " + holder + "\nuntil " + std::to_string(untilMs) + "\n";
}

// Returns none for text that departs from LeaseText's form. The final newline is required because
// it is written last: a text cut off after "until 17" is rejected, not read as an earlier end.
std::optional<DirCache::LeaseInfo> DirCache::ParseLease(std::string_view text) {
  constexpr std::string_view kHead = "kova lease\nholder ";
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  LeaseInfo info;
  info.holder = std::string(text.substr(0, nl));
  text.remove_prefix(nl + 1);
  constexpr std::string_view kUntil = "until ";
  if (!text.starts_with(kUntil) || !text.ends_with('\n')) return std::nullopt;
  // Cuts "until " and the newline: of the 11 characters of "until 1700\n", 11 - 6 - 1 = 4 remain,
  // "1700".
  text = text.substr(kUntil.size(), text.size() - kUntil.size() - 1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), info.untilMs);
  // from_chars stops at the first character that is no digit, so "1700x" is caught by end, and a
  // number too large for the field by ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return info;
}

Result<bool> Cache::TryLock(const ContextPtr&, const std::string&, const std::string&, Duration) { return true; }

Result<bool> Cache::RenewLock(const ContextPtr&, const std::string&, const std::string&, Duration) { return true; }

MaybeError Cache::Unlock(const ContextPtr&, const std::string&, const std::string&) { return std::nullopt; }

// The content serves as its own stamp, at the cost of a full read; DirCache needs only a stat.
Result<std::string> Cache::Stamp(const ContextPtr& ctx, const std::string& key) { return Get(ctx, key); }

std::string DirCache::lockPath(const std::string& name) const { return path(".lock-" + name); }

// True means holder has the lease, newly taken or extended; false means someone else has it or is
// just clearing it away. Errors are kept for file system failures.
Result<bool> DirCache::TryLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                               Duration ttl) {
  if (auto err = mkdirAll(dir_.empty() ? "." : dir_, 0700)) return *err;
  auto self = DirCache(dir_);
  const std::string p = lockPath(name);
  const int64_t ms = ttlMs(ttl);
  return RunTask<bool>(ctx, [self, p, holder, ms]() -> Result<bool> {
    // A few rounds: a lease released or broken between two steps is tried again.
    for (int round = 0; round < 4; ++round) {
      // O_EXCL lets exactly one contender create the file, and that creation is what takes the
      // lease.
      const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const auto err = writeAll(fd, DirCache::LeaseText(holder, unixMs() + ms), p);
        close(fd);
        if (err) {
          // Left in place, the partial text would hold off other holders until it was older than a
          // lease.
          unlink(p.c_str());
          return *err;
        }
        return true;
      }
      if (errno != EEXIST) return sysError("open", p, errno);
      auto text = readFile(p);
      if (!text) {
        if (IsCacheMiss(text.error())) continue;
        return text.error();
      }
      const auto info = DirCache::ParseLease(*text);
      // The holder's own lease gets a new end, even when the old one has passed, so asking twice
      // does not lock a holder out.
      if (info && info->holder == holder) {
        if (auto err = replaceFile(self, ".lock-tmp-", p, DirCache::LeaseText(holder, unixMs() + ms))) return *err;
        return true;
      }
      if (info && info->untilMs > unixMs()) return false;
      if (!info) {
        // Being written by its taker, or left half-written by one that
        // died: stale only once it is older than a lease.
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) continue;
        // Modification time in milliseconds: 5 s and 250000000 ns give 5000 + 250 = 5250.
        const int64_t ageMs =
            unixMs() - (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
        if (ageMs < ms) return false;
      }
      // Past its end. Breakers take turns under a lock of their own, and
      // remove the lease only if it is still the one judged stale: a new
      // holder's lease (created after another breaker removed the stale
      // one) is never removed.
      const std::string breaking = p + ".breaking";
      const int bfd = open(breaking.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (bfd < 0) {
        if (errno != EEXIST) return sysError("open", breaking, errno);
        // A breaker that died mid-way (it takes microseconds) is cleared.
        struct stat bst {};
        if (stat(breaking.c_str(), &bst) == 0 && unixMs() - static_cast<int64_t>(bst.st_mtim.tv_sec) * 1000 > 10000)
          unlink(breaking.c_str());
        // Also after clearing a dead breaker's file: the lease itself is left for a later call.
        return false;
      }
      close(bfd);
      auto again = readFile(p);
      // The whole text is compared, end included, so a lease its holder extended meanwhile counts
      // as changed and stays.
      const bool same = again && *again == *text;
      if (same && unlink(p.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        unlink(breaking.c_str());
        return sysError("remove", p, e);
      }
      // The breaker's file goes before the next round, which then competes for the lease through
      // the O_EXCL create like anyone else.
      unlink(breaking.c_str());
      if (!same) return false;
    }
    return false;
  });
}

// False tells the holder the lease is lost: gone, unreadable, taken over or past its end. Unlike
// TryLock, this never creates a lease or revives an expired one.
Result<bool> DirCache::RenewLock(const ContextPtr& ctx, const std::string& name, const std::string& holder,
                                 Duration ttl) {
  auto self = DirCache(dir_);
  const std::string p = lockPath(name);
  const int64_t ms = ttlMs(ttl);
  return RunTask<bool>(ctx, [self, p, holder, ms]() -> Result<bool> {
    auto text = readFile(p);
    if (!text) {
      if (IsCacheMiss(text.error())) return false;
      return text.error();
    }
    const auto info = DirCache::ParseLease(*text);
    // One that ran out may be broken at any moment: it is not renewed.
    if (!info || info->holder != holder || info->untilMs <= unixMs()) return false;
    if (auto err = replaceFile(self, ".lock-tmp-", p, DirCache::LeaseText(holder, unixMs() + ms))) return *err;
    return true;
  });
}

MaybeError DirCache::Unlock(const ContextPtr& ctx, const std::string& name, const std::string& holder) {
  const std::string p = lockPath(name);
  auto r = RunTask<bool>(ctx, [p, holder]() -> Result<bool> {
    auto text = readFile(p);
    if (!text) {
      if (IsCacheMiss(text.error())) return true;
      return text.error();
    }
    const auto info = DirCache::ParseLease(*text);
    // A former holder that unlocks late finds another name here and leaves that lease alone; this
    // still counts as success.
    if (!info || info->holder != holder) return true;
    if (unlink(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p, errno);
    return true;
  });
  if (!r) return r.error();
  return std::nullopt;
}

Result<std::string> DirCache::Stamp(const ContextPtr&, const std::string& key) {
  // One stat of a local or shared directory: done inline.
  struct stat st {};
  const std::string p = path(key);
  if (stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return CacheMissError;
    return sysError("stat", p, errno);
  }
  // Put renames a new file into place, so the inode usually changes even when size and time stay
  // the same.
  return std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

MaybeError Cache::CheckWritable(const ContextPtr& ctx) {
  const std::string probe = ".write-probe";
  if (auto err = Put(ctx, probe, "probe")) return err;
  return Delete(ctx, probe);
}

MaybeError Cache::Rename(const ContextPtr& ctx, const std::string& key, const std::string& newKey) {
  auto data = Get(ctx, key);
  if (!data) return data.error();
  // The copy is stored before the old key is deleted, so a failure in between leaves the data
  // under both keys, not under neither.
  if (auto err = Put(ctx, newKey, *data)) return err;
  return Delete(ctx, key);
}

std::string DirCache::path(const std::string& key) const {
  // An empty directory means the current one, matching the "." given to mkdirAll.
  if (dir_.empty()) return key;
  if (dir_.back() == '/') return dir_ + key;
  return dir_ + "/" + key;
}

Result<std::string> DirCache::Get(const ContextPtr& ctx, const std::string& key) {
  std::string p = path(key);
  return RunTask<std::string>(ctx, [p] { return readFile(p); });
}

// Returns the path of a closed, fully written file, which the caller must rename or unlink. Names
// end in nine random digits, 42 becoming "000000042"; a name already in use is drawn again, while
// another open error ends the search at once.
Result<std::string> DirCache::writeTempFile(const std::string& prefix, std::string_view data) const {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  int fd = -1;
  std::string p;
  for (int attempt = 0; attempt < 10000; attempt++) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(rng() % 1000000000u));
    p = path(prefix + digits);
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return sysError("open", p, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return sysError("write", p, e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems, NFS among them, report a failed write only at close, so its result decides
  // whether the file may be used.
  if (close(fd) != 0) return sysError("close", p, errno);
  return p;
}

MaybeError DirCache::Put(const ContextPtr& ctx, const std::string& key, std::string_view data) {
  if (auto err = mkdirAll(dir_.empty() ? "." : dir_, 0700)) return err;
  // The task owns copies: it may outlive this call.
  auto self = DirCache(dir_);
  std::string target = path(key);
  // The bool carries no meaning; only an error is passed on to the caller.
  auto r = RunTask<bool>(ctx, [self, key, target, bytes = std::string(data), ctx]() -> Result<bool> {
    auto tmp = self.writeTempFile(key, bytes);
    if (!tmp) return tmp.error();
    // A caller that gave up must not see its entry replaced afterwards.
    if (ctx->Done()) return true;
    if (std::rename(tmp->c_str(), target.c_str()) != 0) {
      int e = errno;
      unlink(tmp->c_str());
      return sysError("rename", *tmp, e);
    }
    return true;
  });
  if (!r) return r.error();
  return std::nullopt;
}

// Goes through the same temporary-file step as Put, under a random name, so concurrent checks do
// not disturb each other.
MaybeError DirCache::CheckWritable(const ContextPtr& ctx) {
  if (auto err = mkdirAll(dir_.empty() ? "." : dir_, 0700)) return err;
  auto self = DirCache(dir_);
  auto r = RunTask<bool>(ctx, [self]() -> Result<bool> {
    // As large as a certificate entry: a nearly full disk fails here too.
    auto tmp = self.writeTempFile(".write-probe-", std::string(8192, '\n'));
    if (!tmp) return tmp.error();
    unlink(tmp->c_str());
    return true;
  });
  if (!r) return r.error();
  return std::nullopt;
}

// One rename replaces whatever newKey held, with no moment at which both keys are missing; an
// absent source is a cache miss.
MaybeError DirCache::Rename(const ContextPtr& ctx, const std::string& key, const std::string& newKey) {
  std::string from = path(key), to = path(newKey);
  auto r = RunTask<bool>(ctx, [from, to]() -> Result<bool> {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      if (errno == ENOENT) return CacheMissError;
      return sysError("rename", from, errno);
    }
    return true;
  });
  if (!r) return r.error();
  return std::nullopt;
}

// Deleting an absent entry succeeds, so cleanup can be repeated.
MaybeError DirCache::Delete(const ContextPtr& ctx, const std::string& key) {
  std::string p = path(key);
  auto r = RunTask<bool>(ctx, [p]() -> Result<bool> {
    if (unlink(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p, errno);
    return true;
  });
  if (!r) return r.error();
  return std::nullopt;
}

}  // namespace kova::autocert
