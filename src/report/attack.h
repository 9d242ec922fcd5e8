// Attack records: every screening step that blocks or rewrites a request
// reports it through Report, which logs one line and adds the record to the
// process-wide statistics.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/request.h"

namespace kova {

// What a record keeps of an injection detector's verdict.
struct Verdict {
  std::string Value;   // the offending text
  int Score = 0;
  std::string Scope;   // catalogue or check name
  std::string Sample;  // what matched
  // Set when a language analyser judged: its name (also the Scope), the
  // rule and the fragment of the value that decided.
  std::string Analyser;
  std::string Rule;
  std::string Fragment;
};

// What a record keeps of a form sanitizer that rewrote values.
struct SanitizeRecord {
  std::vector<std::string> Changed;            // names of rewritten fields
  std::map<std::string, std::string> Values;   // every field after rewriting
};

struct User {
  std::string IP;        // client address as claimed (first X-Forwarded-For entry)
  std::string DirectIP;  // the peer's host
  // IP alone when both agree, else "IP (DirectIP)".
  std::string String() const;
};

User NewUser(const Request& r);

struct Attack {
  std::string Vector;
  std::string RequestURI;
  std::string Method;
  std::string Host;
  int64_t XID = 0;  // the number the request's block page shows
  // Whether String() names the X-ID (on with the JSON attack log).
  bool ShowXID = false;
  // Detection-only mode: logged as what would have been blocked; the
  // request went on.
  bool DetectOnly = false;
  User user;
  std::optional<Verdict> Detector;
  std::optional<SanitizeRecord> Sanitizer;
  std::string Message;
  std::chrono::system_clock::time_point At;

  std::string String() const;
  // One JSON object (no line break): time (RFC 3339, UTC), kind ("attack" or
  // "suspect"), client, direct, method, host, uri, check, catalogue, sample,
  // score, value, xid; with a sanitizer also sanitized and values.
  std::string JSON() const;
  Attack& AddMessage(std::string_view text);
};

using AttackPtr = std::shared_ptr<const Attack>;

class AttackList {
 public:
  void Add(AttackPtr a) { items_.push_back(std::move(a)); }
  void Clear() { items_.clear(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<AttackPtr>& items() const { return items_; }

  std::map<std::string, int> Vectors() const;
  std::map<std::string, int> Scopes() const;
  std::map<std::string, int> Samples() const;
  std::map<std::string, int> Payloads() const;
  std::map<std::string, int> IPs() const;
  // Five tab-indented sections: vectors, scopes, samples, IPs, payloads.
  std::string String() const;

 private:
  std::vector<AttackPtr> items_;
};

// One count line per entry ("%5d: %s\n"), then an empty line.
std::string mapToString(const std::map<std::string, int>& m);

// Logs the attack line (attack log with a detector, suspect log otherwise),
// the JSON line when that log is on, counts a blocked request in the metrics
// and appends the record to DefaultStats(). Either pointer may be null.
// With detectOnly the line says DETECT instead of ATTACK and the request is
// not counted as blocked.
AttackPtr Report(std::string_view vector, const Request& r, const Verdict* detector,
                 const SanitizeRecord* sanitizer, bool detectOnly = false);

}  // namespace kova
