#include "report/request_id.h"

#include <sys/random.h>

#include <chrono>
#include <cstdint>

namespace kova {

namespace {

// xoshiro256**: fast, and its period leaves no room for repeats. Seeded from
// getrandom: the seed, not the generator, makes ids unpredictable and
// unique across threads and processes.
class IdRandom {
 public:
  IdRandom() {
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(s_);
    while (got < sizeof s_) {
      const ssize_t n = ::getrandom(bytes + got, sizeof s_ - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof s_) {
      // No random source (a seccomp filter, an old kernel): the clock and
      // the address of this thread's state still tell threads apart.
      const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      s_[0] ^= t;
      s_[1] ^= reinterpret_cast<uintptr_t>(this);
      s_[2] ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
      s_[3] ^= 0x9e3779b97f4a7c15ULL;
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4] = {};
};

}  // namespace

std::string NewRequestID() {
  thread_local IdRandom random;
  const auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const uint64_t r1 = random.next(), r2 = random.next();
  unsigned char b[16];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | ((r1 >> 8) & 0x0f));  // version 7
  b[7] = static_cast<unsigned char>(r1);
  b[8] = static_cast<unsigned char>(0x80 | ((r2 >> 56) & 0x3f));  // variant 10
  for (int i = 9; i < 16; ++i) b[i] = static_cast<unsigned char>(r2 >> (8 * (15 - i)));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dashes stay
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0f];
  }
  return out;
}

bool WellFormedRequestID(std::string_view id) {
  if (id.empty() || id.size() > kRequestIDMaxBytes) return false;
  for (const char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("-_.:+/=@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kova
