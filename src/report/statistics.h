// Request statistics and the attacks reported since the last periodic report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "report/attack.h"
#include "util/request.h"

namespace kova {

class Statistics {
 public:
  uint64_t IncTotalRequests();
  uint64_t GetTotalRequests() const;
  // Counts one request and its URL (path and query).
  void AddURL(const Request& r);
  // Counts one screened request: the total and the longest URL, atomics only.
  // The per-URL table is left alone: its keys come from clients and it is
  // never reset, so feeding it every request would let them grow it at will.
  void CountRequest(const Request& r);
  // The per-URL table on standard output.
  void Print();
  // Zeroes the request total and empties the attack list; URLs stay.
  void Reset();
  // "Total requests: N \nTotal attacks: M \n\n" and the attack summary.
  std::string String();

  void AddAttack(AttackPtr a);
  size_t AttackCount();
  uint64_t MaxURLLength() const { return maxURLLength_.load(); }
  uint64_t URLHits(const std::string& url);

  // The reporter's step: when attacks were reported since the last call,
  // String() and Reset() as one step (the period's counts are taken under
  // the lock, the text is rendered after it); otherwise nothing.
  std::optional<std::string> TakeReport();

 private:
  std::string stringLocked() const;

  mutable std::shared_mutex mu_;  // guards attacks_ and report-and-reset
  std::atomic<uint64_t> totalRequests_{0};
  std::atomic<uint64_t> maxURLLength_{0};
  AttackList attacks_;

  std::mutex urlsMu_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>> urls_;
};

Statistics& DefaultStats();

}  // namespace kova
