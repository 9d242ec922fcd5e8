#include "autocert/cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kova::autocert {

const Error CacheMissError("acme/autocert: certificate cache miss");

bool IsCacheMiss(const Error& err) { return err == CacheMissError; }
bool IsCacheMiss(const MaybeError& err) { return err && *err == CacheMissError; }

namespace {

Error sysError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + std::strerror(errnum));
}

// mkdir -p with the given mode for every directory it creates.
MaybeError mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return sysError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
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

}  // namespace

MaybeError Cache::CheckWritable(const ContextPtr& ctx) {
  const std::string probe = ".write-probe";
  if (auto err = Put(ctx, probe, "probe")) return err;
  return Delete(ctx, probe);
}

MaybeError Cache::Rename(const ContextPtr& ctx, const std::string& key, const std::string& newKey) {
  auto data = Get(ctx, key);
  if (!data) return data.error();
  if (auto err = Put(ctx, newKey, *data)) return err;
  return Delete(ctx, key);
}

std::string DirCache::path(const std::string& key) const {
  if (dir_.empty()) return key;
  if (dir_.back() == '/') return dir_ + key;
  return dir_ + "/" + key;
}

Result<std::string> DirCache::Get(const ContextPtr& ctx, const std::string& key) {
  std::string p = path(key);
  return RunTask<std::string>(ctx, [p] { return readFile(p); });
}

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
  if (close(fd) != 0) return sysError("close", p, errno);
  return p;
}

MaybeError DirCache::Put(const ContextPtr& ctx, const std::string& key, std::string_view data) {
  if (auto err = mkdirAll(dir_.empty() ? "." : dir_, 0700)) return err;
  // The task owns copies: it may outlive this call.
  auto self = DirCache(dir_);
  std::string target = path(key);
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
