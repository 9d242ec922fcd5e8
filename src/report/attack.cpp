/*
 * Turns a request's finding into an attack record, renders it as a coloured log line and as JSON,
 * and limits how much report text one peer can cause to be written. Report is the centre: it
 * redacts and cuts the request's texts into an Attack, builds the line, asks ReportAllowance
 * whether there is room, writes or drops it, and hands the record to the statistics either way.
 * Redaction has to come before cutting, and cutting before rendering. AttackList counts records by
 * text for a summary, and ReportAllowance guards its per-client counters with one mutex.
 */
#include "report/attack.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>

#include "report/log_escape.h"
#include "report/log_manager.h"
#include "report/metrics.h"
#include "report/redact.h"
#include "report/statistics.h"
#include "util/colors.h"
#include "util/helpers.h"
#include "util/json.h"
#include "util/message_text.h"

namespace kova {

// The second address appears in parentheses only when it differs, so a direct connection shows a
// single address.
std::string User::String() const {
  if (IP == DirectIP) return IP;
  return IP + " (" + DirectIP + ")";
}

User NewUser(const Request& r) {
  ClientAddress a = reqIPAddress(r);
  return User{std::move(a.IP), std::move(a.DirectIP)};
}

// Picks one of three forms: a detector's verdict wins over a sanitizer's record, and the message
// is shown only when neither is set. A record with both therefore shows just the verdict here,
// while JSON() writes both.
std::string Attack::String() const {
  // Every piece but the vector word is client text: escaped, so that it can
  // neither forge a line nor send sequences to the operator's terminal.
  User shown{EscapeLogText(user.IP), EscapeLogText(user.DirectIP)};
  std::string text = shown.String() + " ";
  if (Detector) {
    // The X-ID stands before the value, which may hold anything.
    text += fmt::format("-- {} on {} by {}=[{}] +{}p{} -- {}", DetectOnly ? "DETECT" : "ATTACK", Vector,
                        EscapeLogText(Detector->Scope), EscapeLogText(Detector->Sample), Detector->Score,
                        !RequestID.empty() ? fmt::format(" [X-ID: {}]", EscapeLogText(RequestID))
                        : ShowXID          ? fmt::format(" [X-ID: {}]", XID)
                                           : std::string(),
                        EscapeLogText(Detector->Value));
    return color::Red(text);
  }
  if (!Sanitizer) return text + " (" + EscapeLogText(Message) + ")";
  std::vector<std::string> changed;
  for (const std::string& name : Sanitizer->Changed) changed.push_back(EscapeLogText(name));
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : Sanitizer->Values) values[EscapeLogText(name)] = EscapeLogText(value);
  text += fmt::format("-- SANITIZE on {} --  Sanitized={}, All={}", Vector, FormatList(changed), FormatMap(values));
  return color::Yellow(text);
}

namespace {

// "2006-01-02T15:04:05.000000Z": UTC, microseconds.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  // Integer division rounds toward zero, so times before 1970 need one second less to keep the
  // fraction positive. For -1 microsecond the quotient is 0 and the remainder -1: secs becomes -1
  // and frac -1 + 1000000 = 999999.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
  const int64_t frac = micros - static_cast<int64_t>(secs) * 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

// The fields up to request_id are present in every record, empty, 0 or null where nothing applies,
// so a reader can rely on them. Those of the analyser, the sanitizer and the message are added
// only when there is something to tell.
std::string Attack::JSON() const {
  std::string out = "{\"time\":";
  json::AppendQuoted(out, rfc3339(At));
  auto field = [&out](std::string_view name, std::string_view value) {
    out += ",\"";
    out += name;
    out += "\":";
    json::AppendQuoted(out, value);
  };
  field("kind", Detector ? (DetectOnly ? "detect" : "attack") : "suspect");
  field("client", user.IP);
  field("direct", user.DirectIP);
  field("method", Method);
  field("host", Host);
  field("uri", RequestURI);
  field("check", Vector);
  // A verdict with an analyser's name leaves catalogue empty and tells its origin in analyser,
  // rule and fragment instead; its Scope is not written.
  const bool analyser = Detector && !Detector->Analyser.empty();
  field("catalogue", Detector && !analyser ? std::string_view(Detector->Scope) : std::string_view());
  field("sample", Detector ? std::string_view(Detector->Sample) : std::string_view());
  out += fmt::format(",\"score\":{}", Detector ? Detector->Score : 0);
  field("value", Detector ? std::string_view(Detector->Value) : std::string_view());
  out += fmt::format(",\"xid\":{}", XID);
  field("action", Action());
  // A status of 0 stands for none decided here and becomes null, so it can't be taken for a real
  // status.
  if (Status != 0) {
    out += fmt::format(",\"status\":{}", Status);
  } else {
    out += ",\"status\":null";
  }
  field("field", Detector ? std::string_view(Detector->Field) : std::string_view());
  field("user_agent", UserAgent);
  field("scheme", Scheme);
  if (RequestID.empty()) {
    out += ",\"request_id\":null";
  } else {
    field("request_id", RequestID);
  }
  if (analyser) {
    field("analyser", Detector->Analyser);
    field("rule", Detector->Rule);
    field("fragment", Detector->Fragment);
  }
  if (Sanitizer) {
    out += ",\"sanitized\":[";
    for (size_t i = 0; i < Sanitizer->Changed.size(); ++i) {
      if (i) out += ',';
      json::AppendQuoted(out, Sanitizer->Changed[i]);
    }
    out += "],\"values\":{";
    bool first = true;
    for (const auto& [k, v] : Sanitizer->Values) {
      if (!first) out += ',';
      first = false;
      json::AppendQuoted(out, k);
      out += ':';
      json::AppendQuoted(out, v);
    }
    out += '}';
  }
  if (!Message.empty()) field("message", Message);
  out += '}';
  return out;
}

std::string_view Attack::Action() const {
  if (Detector) return DetectOnly ? "detect" : "block";
  return Sanitizer ? "sanitize" : "log";
}

Attack& Attack::AddMessage(std::string_view text) {
  Message += text;
  return *this;
}

namespace {

// Bounds the memory that varied client text can take. Once kDistinctTexts texts are held, known
// ones still count exactly and each new one goes to the shared kOtherTexts entry, so the map grows
// by at most that one entry more.
void countText(std::map<std::string, int>& counts, const std::string& text) {
  if (text.empty()) return;
  if (auto it = counts.find(text); it != counts.end()) {
    ++it->second;
  } else if (counts.size() < AttackList::kDistinctTexts) {
    counts.emplace(text, 1);
  } else {
    ++counts[std::string(AttackList::kOtherTexts)];
  }
}

}  // namespace

// Empty texts are skipped and records without a detector add no scope, sample or payload, so a
// section's counts may sum to less than total_.
void AttackList::Add(const AttackPtr& a) {
  ++total_;
  countText(vectors_, a->Vector);
  countText(ips_, a->user.IP);
  if (a->Detector) {
    countText(scopes_, a->Detector->Scope);
    countText(samples_, a->Detector->Sample);
    countText(payloads_, a->Detector->Value);
  }
}

// The maps hold the texts raw; escaping happens here, at output, so that a line break within a
// payload doesn't split its row.
std::string mapToString(const std::map<std::string, int>& m) {
  std::string out;
  for (const auto& [text, count] : m) out += fmt::format("{:>5}: {}\n", count, EscapeLogText(text));
  out += '\n';
  return out;
}

std::string AttackList::String() const {
  const std::string rule(80, '=');
  std::string text;
  auto section = [&](std::string_view title, const std::map<std::string, int>& counts) {
    text += title;
    text += rule;
    text += '\n';
    text += mapToString(counts);
  };
  section("# Attack vectors\n", Vectors());
  section("# Scopes\n", Scopes());
  section("# Samples\n", Samples());
  section("# IPs\n", IPs());
  section("# Payloads\n", Payloads());

  // Indents the whole report by one tab: one before the first line and one after each line break,
  // the last included.
  std::string out = "\t";
  out.reserve(text.size() + 64);
  for (char c : text) {
    out += c;
    if (c == '\n') out += '\t';
  }
  return out;
}

// Fills in only Value, Sample and Fragment; the caller takes score, scope, analyser, rule and
// field from the original verdict. The request may be null, and then only pairs recognisable in
// the value itself are redacted.
Verdict redactedVerdict(std::string_view vector, const Verdict& d, const SecretNames& secrets, const Request* r) {
  Verdict v;
  // A cookie is a credential whatever its name: the Cookie header's values
  // are never shown.
  const bool secret = vector == "COOKIE" || secrets.IsSecret(d.Field);
  if (!secret) {
    // Without a field, a query or a form body is judged whole: its secret
    // pairs go.
    v.Value = d.Value;
    if (d.Field.empty() && (vector == "URL" || vector == "FORM")) {
      v.Value = RedactPairs(v.Value, secrets);
      // Judged after a rewrite of its own, the text holds the values
      // elsewhere than after "name=".
      if (r != nullptr) {
        // The query's secret values are looked for under both vectors, the body's only for FORM
        // and only once the body was read.
        v.Value = RedactValuesOf(v.Value, r->RawQuery, secrets);
        if (vector == "FORM" && r->BodyRead) v.Value = RedactValuesOf(v.Value, r->Body, secrets);
      }
    }
    v.Sample = d.Sample;
    v.Fragment = d.Fragment;
    return v;
  }
  // Keeps a leading field name readable and hides just what follows it. With field "pin" and value
  // "pin=1234" the prefix is 4 bytes long, so "pin=" stays and 8 - 4 = 4 bytes are redacted.
  const std::string prefix = d.Field.empty() ? std::string() : d.Field + "=";
  if (!prefix.empty() && std::string_view(d.Value).starts_with(prefix)) {
    v.Value = prefix + Redacted(d.Value.size() - prefix.size());
  } else {
    v.Value = Redacted(d.Value.size());
  }
  // The rule still names what was found; the analyser's fragment is part of
  // the value.
  v.Fragment = d.Fragment.empty() ? std::string() : Redacted(d.Fragment.size());
  // An analyser's sample is rebuilt from its rule and the redacted fragment, so that the original
  // sample text can't bring the secret back. A catalogue's sample is kept as it is.
  v.Sample = d.Analyser.empty() ? d.Sample : fmt::format("analyser {}: {}", d.Rule, v.Fragment);
  return v;
}

namespace {
// Atomic, so the status can be set while other threads are reporting.
std::atomic<int> reportedBlockStatus{200};
}

void SetReportedBlockStatus(int status) { reportedBlockStatus.store(status > 0 ? status : 200); }

// Builds, writes and counts one record. Detector and sanitizer may each be null; what is needed
// from them is copied, so the record doesn't depend on their lifetime. The returned record is the
// same object the statistics were given.
AttackPtr Report(std::string_view vector, const Request& r, const Verdict* detector, const SanitizeRecord* sanitizer,
                 bool detectOnly) {
  const auto cut = [](std::string_view text) { return CutLogText(text, kRecordTextBytes); };
  auto attack = std::make_shared<Attack>();
  attack->Vector = std::string(vector);
  // Secrets go before the cut, so that the length shown is the real one.
  const std::shared_ptr<const SecretNames> secrets = CurrentSecretNames();
  attack->RequestURI = cut(RedactTarget(r.RequestURI, *secrets));
  attack->Method = cut(r.Method);
  attack->Host = cut(r.Host);
  attack->XID = r.XID;
  attack->RequestID = cut(r.RequestID);
  attack->UserAgent = cut(r.Header.Get("User-Agent"));
  attack->Scheme = r.Scheme.empty() ? std::string(r.TLS ? "https" : "http") : cut(r.Scheme);
  attack->ShowXID = DefaultLog().JSONAttackLogOn();
  // Detection only has a meaning with a verdict; without a detector the flag is dropped, and the
  // record stays a plain suspect or sanitize entry.
  attack->DetectOnly = detectOnly && detector != nullptr;
  // Marks the request itself, through a const reference, so that later code holding it can tell
  // that a check would have refused it.
  if (attack->DetectOnly) r.DetectedOnly = true;
  if (detector && !attack->DetectOnly)
    attack->Status = vector == "DOMAIN" && detector->Scope == "DOMAIN" ? 404 : reportedBlockStatus.load();
  User user = NewUser(r);
  attack->user = User{cut(user.IP), cut(user.DirectIP)};
  if (detector) {
    Verdict& v = attack->Detector.emplace();
    const Verdict shown = redactedVerdict(vector, *detector, *secrets, &r);
    v.Value = cut(shown.Value);
    v.Score = detector->Score;
    v.Scope = cut(detector->Scope);
    v.Sample = cut(shown.Sample);
    v.Analyser = cut(detector->Analyser);
    v.Rule = cut(detector->Rule);
    v.Fragment = cut(shown.Fragment);
    v.Field = cut(detector->Field);
  }
  if (sanitizer) {
    // Names and values while they fit the record's room, then how many more.
    SanitizeRecord& kept = attack->Sanitizer.emplace();
    size_t room = kRecordTextBytes, more = 0;
    // Takes n bytes from the room only if they all fit. A name that is too long doesn't end the
    // list: with 10 bytes left, one of 12 is counted in more, and one of 8 after it is still kept.
    const auto fits = [&](size_t n) {
      if (n > room) return false;
      room -= n;
      return true;
    };
    for (const std::string& name : sanitizer->Changed) {
      std::string c = CutLogText(name, kRecordFieldBytes);
      if (fits(c.size())) {
        kept.Changed.push_back(std::move(c));
      } else {
        ++more;
      }
    }
    if (more > 0) kept.Changed.push_back(fmt::format("... [{} more]", more));
    // The values get a full room of their own, whatever the changed names used up. Name and value
    // are charged together, so a pair is kept whole or not at all.
    room = kRecordTextBytes, more = 0;
    for (const auto& [name, value] : sanitizer->Values) {
      std::string n = CutLogText(name, kRecordFieldBytes),
                  v = secrets->IsSecret(name) ? Redacted(value.size()) : CutLogText(value, kRecordFieldBytes);
      if (fits(n.size() + v.size())) {
        kept.Values.emplace(std::move(n), std::move(v));
      } else {
        ++more;
      }
    }
    if (more > 0) kept.Values.emplace("...", fmt::format("[{} more]", more));
  }
  // Has to be set before JSON() is called below, which writes it as the record's time.
  attack->At = std::chrono::system_clock::now();

  const std::string line = attack->String();
  // Only real refusals count as blocked; detect-only verdicts and sanitized requests don't.
  if (detector && !attack->DetectOnly) metrics::Default().blocked.Inc(attack->Vector, detector->Scope);
  // The lines count against what the client may write; the record is
  // counted in the statistics whether they are written or not.
  const std::string json = attack->ShowXID ? attack->JSON() : std::string();
  // Charged to the peer's address rather than the client address shown first, and for both lines
  // in one call: the text line and the JSON object are written together or dropped together.
  if (DefaultReportAllowance().Take(attack->user.DirectIP, line.size() + json.size(),
                                    std::chrono::steady_clock::now())) {
    if (detector) {
      DefaultLog().ReportAttack(line);
    } else {
      DefaultLog().ReportSuspect(line);
    }
    if (!json.empty()) DefaultLog().WriteJSONAttack(json);
  }
  DefaultStats().AddAttack(attack);
  return attack;
}

}  // namespace kova

namespace kova {

namespace {
int64_t secondOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

// Expects dropped to be above zero and mu_ to be held by the caller. Resetting the count ends the
// excess, so the next dropped line is announced as a new one.
void ReportAllowance::noteEnded(const std::string& client, Client& c) {
  DefaultLog().Printf("NOTE: report lines of {}: {} were not written (over {} KB a second)", EscapeLogText(client),
                      c.dropped, kBytesPerSecond >> 10);
  c.dropped = 0;
}

// Returns whether n bytes may be written for the client in the current second of the steady clock.
// An excess gives one note when it begins and one with the number of dropped lines when it is
// over, however many seconds it lasts.
bool ReportAllowance::Take(std::string_view client, size_t n, std::chrono::steady_clock::time_point now) {
  const int64_t second = secondOf(now);
  std::string over;  // the client whose excess begins with this line
  {
    std::lock_guard lock(mu_);
    // swept_ holds the second of the latest call, so the table is emptied only when the second
    // changes. Within one second the counts stay intact, and the table may grow past kClients
    // until then.
    if (clients_.size() >= kClients && swept_ != second) {
      // Many clients: the counts start afresh; an excess still going on is
      // noted again when it goes on.
      for (auto& [name, c] : clients_)
        if (c.dropped > 0) noteEnded(name, c);
      clients_.clear();
    }
    swept_ = second;
    auto [it, added] = clients_.try_emplace(std::string(client));
    Client& c = it->second;
    if (c.second != second) {
      // The excess is over only after a whole second without a drop. If the last drop was in
      // second 10, a call in second 11 leaves it open (10 < 10 is false), and one in second 12
      // notes its end (10 < 11).
      if (c.dropped > 0 && c.lastDrop < second - 1) noteEnded(it->first, c);
      c.second = second;
      c.bytes = 0;
    }
    if (c.bytes + n <= kBytesPerSecond) {
      c.bytes += n;
      return true;
    }
    // Closes the rest of this second: after one line was refused, a shorter one that would have
    // fitted is refused too, rather than leaving a log with random gaps.
    c.bytes = kBytesPerSecond;
    c.lastDrop = second;
    // Only the step from 0 to 1 asks for the opening note. The name is copied because the entry
    // may be gone once the lock is released, and the note is written after that.
    if (c.dropped++ == 0) over = it->first;
  }
  if (!over.empty())
    DefaultLog().Printf("NOTE: report lines of {}: more than {} KB a second; counted, not written, until it slows down",
                        EscapeLogText(over), kBytesPerSecond >> 10);
  return false;
}

// Ends the excess of clients that have gone quiet, which Take would notice only at their next
// line, and frees idle entries. noteEnded zeroes dropped first, so an entry can be noted and
// erased in the same pass. In second 12, an entry last used in second 10 goes and one from second
// 11 stays.
void ReportAllowance::Sweep(std::chrono::steady_clock::time_point now) {
  const int64_t second = secondOf(now);
  std::lock_guard lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = it->second;
    if (c.dropped > 0 && c.lastDrop < second - 1) noteEnded(it->first, c);
    if (c.second < second - 1 && c.dropped == 0) {
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

// One allowance for the whole process, made at the first call; C++ guarantees that concurrent
// first calls construct it once.
ReportAllowance& DefaultReportAllowance() {
  static ReportAllowance allowance;
  return allowance;
}

}  // namespace kova
