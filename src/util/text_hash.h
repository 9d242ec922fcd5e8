// A fast hash of a text for picking a slot of a per-thread table: eight
// bytes a step, each word mixed in by a multiplication. It spreads values;
// it does not resist an adversary (one who makes values meet in a slot costs
// the table its hits, no more).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kova {

inline uint64_t TextHash(std::string_view s) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = s.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= kMul;
  return h ^ (h >> 29);
}

}  // namespace kova
