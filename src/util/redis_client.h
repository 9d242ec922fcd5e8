// A small synchronous Redis client for the background tasks that share
// state across a fleet (bans, request counters, the certificate store).
// Every call is bounded by short connect and command timeouts, and a client
// that failed stays down for a growing backoff before it tries again, so a
// dead or slow Redis costs its callers a few tens of milliseconds at most
// and then nothing until the next try. Request paths never call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

struct redisContext;

namespace kova {

// redis://[:password@]host[:port][/db]; the host may be an IPv6 address in
// brackets. Port 6379 and database 0 when absent.
struct RedisURL {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string password;
  // The address as logged: without the password.
  std::string Text() const;
};
Result<RedisURL> ParseRedisURL(std::string_view text);

// One reply, copied out of the library's reply tree.
struct RedisReply {
  enum class Type { Nil, String, Integer, Status, Error, Array };
  Type type = Type::Nil;
  std::string str;  // String, Status, Error
  long long integer = 0;
  std::vector<RedisReply> elements;  // Array

  bool IsError() const { return type == Type::Error; }
  bool IsNil() const { return type == Type::Nil; }
};

class RedisClient {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{50};
    std::chrono::milliseconds commandTimeout{50};
    std::chrono::milliseconds minBackoff{100};
    std::chrono::milliseconds maxBackoff{5000};
  };
  explicit RedisClient(RedisURL url) : RedisClient(std::move(url), Options{}) {}
  RedisClient(RedisURL url, Options options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // One command; an error when Redis cannot be reached or did not answer in
  // time (the client is then down until its backoff has passed). An error
  // reply of Redis itself is a reply of type Error, and the link stays up.
  Result<RedisReply> Command(const std::vector<std::string>& args);
  // Several commands in one round trip, their replies in order.
  Result<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string>>& commands);

  // False from a failure until a later call succeeds.
  bool Up() const;
  // Failed connects and commands since the start.
  uint64_t Failures() const;
  const RedisURL& url() const { return url_; }

 private:
  // Connects when there is no link and the backoff has passed; under mu_.
  MaybeError ensureConnected();
  void fail();  // drops the link and starts the backoff; under mu_

  const RedisURL url_;
  const Options options_;
  mutable std::mutex mu_;
  redisContext* ctx_ = nullptr;
  bool up_ = false;
  uint64_t failures_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point retryAt_{};
};

}  // namespace kova
