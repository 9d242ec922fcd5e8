/*
 * Stateless helpers for lists of strings, text search, host and port text, random letters, core
 * counts and the HTTP date. The list functions share one linear, byte-exact membership scan, so
 * their cost grows with the product of the list lengths. The client address of a request is built
 * on the host and port splitter, which leaves both outputs empty when it fails. The date text is
 * the one thing kept between calls, one copy per thread, so no lock is needed.
 */
#include "util/helpers.h"

#include <openssl/rand.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace kova {

bool inSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::string>& appendUnique(std::vector<std::string>& list, std::string_view s) {
  if (!inSlice(s, list)) list.emplace_back(s);
  return list;
}

// Duplicates survive, within a list and across both: {a, b} and {b, c} without {c} give a, b, b.
std::vector<std::string> MergeSlices(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                     const std::vector<std::string>& exclusion) {
  std::vector<std::string> out;
  out.reserve(first.size() + second.size());
  for (const auto* list : {&first, &second})
    for (const auto& s : *list)
      if (!s.empty() && !inSlice(s, exclusion)) out.push_back(s);
  return out;
}

std::vector<size_t> substrIndexes(std::string_view text, std::string_view needle) {
  std::vector<size_t> out;
  // An empty needle is found at every position and would not move pos forward, so the loop below
  // would not end.
  if (needle.empty()) return out;
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string_view::npos) {
    out.push_back(pos);
    // Skipping the whole match keeps matches from overlapping: "aa" in "aaaa" gives 0 and 2, not
    // 1.
    pos += needle.size();
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from counts as no hit, so the text comes back unchanged.
  size_t hit = from.empty() ? std::string_view::npos : s.find(from);
  if (hit == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (; hit != std::string_view::npos; hit = s.find(from, pos)) {
    // Copies the text between the previous match and this one; what follows the last match is
    // appended after the loop.
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// True for empty text, which holds no byte that fails the test.
bool isAllASCIILetters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string RandStringBytesMaskImprSrc(int n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr int kBits = 6;
  constexpr uint64_t kMask = (1u << kBits) - 1;
  constexpr int kMax = 63 / kBits;  // groups per 63-bit draw
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto draw = [] {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw std::runtime_error("secure random source failed");
    // Clearing the top bit leaves 63 bits, of which ten groups of 6 are used.
    return v & 0x7FFFFFFFFFFFFFFFULL;
  };
  uint64_t cache = draw();
  int remain = kMax;
  for (int i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = draw();
      remain = kMax;
    }
    const uint64_t idx = cache & kMask;
    // Six bits give 0 to 63. Values from 52 up are dropped, not wrapped round, because a modulo
    // would make the first twelve letters more likely. A dropped group still uses up its bits, but
    // i stays put.
    if (idx < 52) {
      out[static_cast<size_t>(i)] = kLetters[idx];
      --i;
    }
    cache >>= kBits;
    --remain;
  }
  return out;
}

// Both outputs are cleared before hp is read, so hp must not be a view into either of them.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  // One pass for the colons and brackets: this runs for every request.
  size_t colons = 0, lastColon = 0, opens = 0, closes = 0, firstClose = 0;
  for (size_t i = 0; i < hp.size(); ++i) {
    switch (hp[i]) {
      case ':':
        ++colons;
        lastColon = i;
        break;
      case '[':
        ++opens;
        break;
      case ']':
        if (closes++ == 0) firstClose = i;
        break;
      default:
        break;
    }
  }
  if (colons == 0) return false;  // missing port
  std::string_view h;
  // At least one colon was seen, so hp is not empty here. For "[::1]:80" the bracket closes at 4
  // and the last colon is at 5, which gives host "::1" and port "80".
  if (hp[0] == '[') {
    // "[host]:port": one pair of brackets, the colon right after them.
    if (opens != 1 || closes != 1 || firstClose + 1 != lastColon) return false;
    h = hp.substr(1, firstClose - 1);
  } else {
    // "host:port": one colon, no brackets.
    if (colons != 1 || opens != 0 || closes != 0) return false;
    h = hp.substr(0, lastColon);
  }
  host.assign(h);
  port.assign(hp.substr(lastColon + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

ClientAddress reqIPAddress(const Request& r) {
  ClientAddress a;
  std::string port;
  // The result is not checked: an address that cannot be split leaves DirectIP empty.
  SplitHostPort(r.RemoteAddr, a.DirectIP, port);
  // A client's own X-Forwarded-For names whatever it likes: only what a
  // trusted proxy vouched for (resolved on arrival) counts.
  a.IP = r.ClientIP.empty() ? a.DirectIP : r.ClientIP;
  return a;
}

unsigned AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

const std::string& HttpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  // Any change of the clock, backwards too, formats the text again. The returned reference is to
  // this thread's copy, which a later call on the same thread may overwrite.
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

}  // namespace kova
