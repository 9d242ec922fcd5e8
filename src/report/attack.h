// Attack records: every screening step that blocks or rewrites a request
// reports it through Report, which logs one line and adds the record to the
// process-wide statistics.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/request.h"

namespace kova {

// What a record keeps of an injection detector's verdict.
struct Verdict {
  std::string Value;  // the offending text
  int Score = 0;
  std::string Scope;   // catalogue or check name
  std::string Sample;  // what matched
  // The field the value came from, when known: a value of a field whose
  // name marks a secret is logged redacted.
  std::string Field;
  // Set when a language analyser judged: its name (also the Scope), the
  // rule and the fragment of the value that decided.
  std::string Analyser;
  std::string Rule;
  std::string Fragment;
};

// What a record keeps of a form sanitizer that rewrote values.
struct SanitizeRecord {
  std::vector<std::string> Changed;           // names of rewritten fields
  std::map<std::string, std::string> Values;  // every field after rewriting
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
  // The request's id (RequestID on): String() shows it as the X-ID, which
  // the block page shows too.
  std::string RequestID;
  std::string UserAgent;
  std::string Scheme;
  // The status the refusal was answered with; 0 when the request went on
  // (detection only, a rewrite, a note).
  int Status = 0;
  // Detection-only mode: logged as what would have been blocked; the
  // request went on.
  bool DetectOnly = false;
  User user;
  std::optional<Verdict> Detector;
  std::optional<SanitizeRecord> Sanitizer;
  std::string Message;
  std::chrono::system_clock::time_point At;

  std::string String() const;
  // One JSON object (no line break): time (RFC 3339, UTC), kind ("attack",
  // "detect" or "suspect"), client, direct, method, host, uri, check,
  // catalogue, sample, score, value, xid, action ("block", "detect",
  // "sanitize" or "log"), status (null when the request went on), field,
  // user_agent, scheme, request_id (null when ids are off); with an analyser
  // also analyser, rule and fragment, with a sanitizer sanitized and values.
  std::string JSON() const;
  // "block", "detect", "sanitize" or "log".
  std::string_view Action() const;
  Attack& AddMessage(std::string_view text);
};

using AttackPtr = std::shared_ptr<const Attack>;

// The attacks of one report period, as the summary needs them: counted
// into its five columns as they are added, not kept. Memory is bounded by
// the texts, not the attacks: a column counts at most kDistinctTexts texts,
// and the attacks of any further text under kOtherTexts.
class AttackList {
 public:
  static constexpr size_t kDistinctTexts = 1000;
  static constexpr std::string_view kOtherTexts = "(other texts)";

  void Add(const AttackPtr& a);
  void Clear() { *this = AttackList(); }
  size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }

  const std::map<std::string, int>& Vectors() const { return vectors_; }
  const std::map<std::string, int>& Scopes() const { return scopes_; }
  const std::map<std::string, int>& Samples() const { return samples_; }
  const std::map<std::string, int>& Payloads() const { return payloads_; }
  const std::map<std::string, int>& IPs() const { return ips_; }
  // Five tab-indented sections: vectors, scopes, samples, IPs, payloads.
  std::string String() const;

 private:
  size_t total_ = 0;
  std::map<std::string, int> vectors_, scopes_, samples_, payloads_, ips_;
};

// One count line per entry ("%5d: %s\n"), then an empty line. The texts
// come from clients: escaped as in every log line, so that none reaches the
// terminal as a control sequence or starts a line of its own.
std::string mapToString(const std::map<std::string, int>& m);

// Client texts an attack record keeps (values, samples, addresses, URI):
// each cut to what takes about this many bytes in a log line, with the full
// length noted (CutLogText). The sanitizer's fields are cut to
// kRecordFieldBytes each and listed while they take kRecordTextBytes.
inline constexpr size_t kRecordTextBytes = 1024;
inline constexpr size_t kRecordFieldBytes = 128;

// What one client (by the connection's address) may write through reports
// in a second: kBytesPerSecond of lines; beyond that its lines are counted,
// not written. One line says when a client goes over, one with the count
// when it has stayed under for a second (Sweep, or its next report).
class ReportAllowance {
 public:
  static constexpr size_t kBytesPerSecond = 64 * 1024;
  // Clients tracked at once; past it the table starts afresh each second.
  static constexpr size_t kClients = 4096;

  // Whether client may write n bytes now.
  bool Take(std::string_view client, size_t n, std::chrono::steady_clock::time_point now);
  // Writes the count line of every client whose excess has ended.
  void Sweep(std::chrono::steady_clock::time_point now);

 private:
  struct Client {
    int64_t second = 0;  // the second bytes counts for
    size_t bytes = 0;
    size_t dropped = 0;  // lines not written since the excess began
    int64_t lastDrop = 0;
  };
  void noteEnded(const std::string& client, Client& c);

  std::mutex mu_;
  std::unordered_map<std::string, Client> clients_;
  int64_t swept_ = 0;
};

ReportAllowance& DefaultReportAllowance();

// Logs the attack line (attack log with a detector, suspect log otherwise),
// the JSON line when that log is on, counts a blocked request in the metrics
// and appends the record to DefaultStats(). Either pointer may be null.
// With detectOnly the line says DETECT instead of ATTACK and the request is
// not counted as blocked.
class SecretNames;
// The verdict as the logs show it: the value (and an analyser's fragment) of
// a secret field, or of a cookie, redacted; the sample kept.
// With the request, a value judged whole (no field) also loses the values of
// its query's and form body's secret pairs wherever they stand in it.
Verdict redactedVerdict(std::string_view vector, const Verdict& d, const SecretNames& secrets,
                        const Request* r = nullptr);

AttackPtr Report(std::string_view vector, const Request& r, const Verdict* detector, const SanitizeRecord* sanitizer,
                 bool detectOnly = false);

// The status of the block page (BlockStatus), which the records of blocks
// carry; published at every load and reload.
void SetReportedBlockStatus(int status);

}  // namespace kova
