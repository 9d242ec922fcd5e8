#include "util/redis_client.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "util/message_text.h"

namespace kova {

namespace {

// Accepts only a string that is a number from end to end and within lo to hi; "12x" and the empty
// string fail. On failure out keeps its value, which is how defaults survive.
bool parseInt(std::string_view s, int lo, int hi, int& out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  // The remainder is in milliseconds and tv_usec in microseconds: 1500 ms becomes 1 s and 500000
  // µs.
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Copies by length, so strings may hold zero bytes, and recurses into arrays. Reply types without
// a case here come out as Nil.
RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(copyReply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};

// Queues a command without waiting for its reply. Passing lengths lets arguments hold spaces and
// zero bytes; hiredis formats them into its own output buffer, so argv and args need not outlive
// the call.
void appendArgv(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
}

}  // namespace

std::string RedisURL::Text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("redis://{}{}{}:{}/{}", v6 ? "[" : "", host, v6 ? "]" : "", port, db);
}

Result<RedisURL> ParseRedisURL(std::string_view text) {
  const auto bad = [&](std::string_view why) { return Error(fmt::format("redis: {} in {}", why, Quote(text))); };
  constexpr std::string_view kScheme = "redis://";
  if (!text.starts_with(kScheme)) return bad("not a redis:// address");
  std::string_view rest = text.substr(kScheme.size());
  RedisURL u;
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    // An address ending in a bare slash keeps database 0.
    if (!db.empty() && !parseInt(db, 0, 1 << 20, u.db)) return bad("database is not a number");
  }
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    // redis://:password@host; a user name before the colon is not sent.
    const size_t colon = user.find(':');
    // Without a colon, the whole part before the @ is the password.
    u.password = std::string(colon == std::string_view::npos ? user : user.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after ]");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("no host");
  if (host.find_first_of(" \t/?#@[]") != std::string_view::npos) return bad("bad host");
  if (!port.empty() && !parseInt(port, 1, 65535, u.port)) return bad("port is not a number from 1 to 65535");
  u.host = std::string(host);
  return u;
}

RedisClient::RedisClient(RedisURL url, Options options) : url_(std::move(url)), options_(options) {}

RedisClient::~RedisClient() {
  if (ctx_) redisFree(ctx_);
}

bool RedisClient::Up() const {
  std::lock_guard lock(mu_);
  return up_;
}

uint64_t RedisClient::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

// The wait doubles with each failure in a row up to maxBackoff: with the defaults 100, 200, 400
// and so on to 3200, then 5000 ms.
void RedisClient::fail() {
  if (ctx_) {
    redisFree(ctx_);
    ctx_ = nullptr;
  }
  up_ = false;
  ++failures_;
  backoff_ = backoff_.count() == 0 ? options_.minBackoff : std::min(options_.maxBackoff, backoff_ * 2);
  retryAt_ = std::chrono::steady_clock::now() + backoff_;
}

MaybeError RedisClient::ensureConnected() {
  if (ctx_) return std::nullopt;
  if (backoff_.count() > 0 && std::chrono::steady_clock::now() < retryAt_) return Error("redis: down");
  ctx_ = redisConnectWithTimeout(url_.host.c_str(), url_.port, toTimeval(options_.connectTimeout));
  if (ctx_ == nullptr || ctx_->err) {
    // The text lives inside the context that fail frees, so it is copied first.
    const std::string why = ctx_ ? ctx_->errstr : "out of memory";
    fail();
    return Error("redis: connect: " + why);
  }
  redisSetTimeout(ctx_, toTimeval(options_.commandTimeout));
  // AUTH goes before SELECT, because a server that requires a password refuses other commands
  // until it has been given.
  std::vector<std::vector<std::string>> hello;
  if (!url_.password.empty()) hello.push_back({"AUTH", url_.password});
  if (url_.db != 0) hello.push_back({"SELECT", std::to_string(url_.db)});
  for (const auto& cmd : hello) {
    appendArgv(ctx_, cmd);
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
      const std::string why = ctx_->errstr;
      fail();
      return Error("redis: " + cmd[0] + ": " + why);
    }
    std::unique_ptr<void, ReplyFree> reply(raw);
    const auto* r = static_cast<const redisReply*>(raw);
    // A refused AUTH or SELECT counts as a failed connect; keeping the link would run later
    // commands unauthenticated or against the wrong database.
    if (r->type == REDIS_REPLY_ERROR) {
      const std::string why(r->str, r->len);
      fail();
      return Error("redis: " + cmd[0] + ": " + why);
    }
  }
  return std::nullopt;
}

Result<std::vector<RedisReply>> RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  std::lock_guard lock(mu_);
  if (auto err = ensureConnected()) return *err;
  // These only fill the output buffer; the first redisGetReply below sends them all together.
  for (const auto& cmd : commands) appendArgv(ctx_, cmd);
  std::vector<RedisReply> out;
  out.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
      // A link that timed out mid-reply cannot be trusted to line up again.
      const std::string why = ctx_->errstr[0] ? ctx_->errstr : "no reply";
      fail();
      return Error("redis: " + why);
    }
    std::unique_ptr<void, ReplyFree> reply(raw);
    out.push_back(copyReply(static_cast<const redisReply*>(raw)));
  }
  up_ = true;
  // The backoff is cleared only here, after all the replies have arrived, not on connecting. A
  // server that accepts connections but does not answer therefore keeps lengthening the wait.
  backoff_ = std::chrono::milliseconds(0);
  return out;
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& args) {
  auto r = Pipeline({args});
  if (!r) return r.error();
  // A successful Pipeline returns one reply per command, so front exists.
  return std::move(r.value().front());
}

}  // namespace kova
