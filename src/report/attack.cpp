#include "report/attack.h"

#include <fmt/format.h>

#include <ctime>

#include "report/log_escape.h"
#include "report/log_manager.h"
#include "report/metrics.h"
#include "report/statistics.h"
#include "util/colors.h"
#include "util/message_text.h"
#include "util/helpers.h"
#include "util/json.h"

namespace kova {

std::string User::String() const {
  if (IP == DirectIP) return IP;
  return IP + " (" + DirectIP + ")";
}

User NewUser(const Request& r) {
  ClientAddress a = reqIPAddress(r);
  return User{std::move(a.IP), std::move(a.DirectIP)};
}

std::string Attack::String() const {
  // Every piece but the vector word is client text: escaped, so that it can
  // neither forge a line nor send sequences to the operator's terminal.
  User shown{EscapeLogText(user.IP), EscapeLogText(user.DirectIP)};
  std::string text = shown.String() + " ";
  if (Detector) {
    // The X-ID stands before the value, which may hold anything.
    text += fmt::format("-- {} on {} by {}=[{}] +{}p{} -- {}", DetectOnly ? "DETECT" : "ATTACK", Vector,
                        EscapeLogText(Detector->Scope),
                        EscapeLogText(Detector->Sample), Detector->Score,
                        ShowXID ? fmt::format(" [X-ID: {}]", XID) : std::string(), EscapeLogText(Detector->Value));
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
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
  const int64_t frac = micros - static_cast<int64_t>(secs) * 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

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
  const bool analyser = Detector && !Detector->Analyser.empty();
  field("catalogue", Detector && !analyser ? std::string_view(Detector->Scope) : std::string_view());
  field("sample", Detector ? std::string_view(Detector->Sample) : std::string_view());
  out += fmt::format(",\"score\":{}", Detector ? Detector->Score : 0);
  field("value", Detector ? std::string_view(Detector->Value) : std::string_view());
  out += fmt::format(",\"xid\":{}", XID);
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

Attack& Attack::AddMessage(std::string_view text) {
  Message += text;
  return *this;
}

namespace {

template <class Column>
std::map<std::string, int> countColumn(const std::vector<AttackPtr>& list, Column column) {
  std::map<std::string, int> counts;
  for (const auto& a : list) {
    const std::string& text = column(*a);
    if (!text.empty()) ++counts[text];
  }
  return counts;
}

const std::string kEmpty;

}  // namespace

std::map<std::string, int> AttackList::Vectors() const {
  return countColumn(items_, [](const Attack& a) -> const std::string& { return a.Vector; });
}
std::map<std::string, int> AttackList::Scopes() const {
  return countColumn(items_, [](const Attack& a) -> const std::string& { return a.Detector ? a.Detector->Scope : kEmpty; });
}
std::map<std::string, int> AttackList::Samples() const {
  return countColumn(items_,
                     [](const Attack& a) -> const std::string& { return a.Detector ? a.Detector->Sample : kEmpty; });
}
std::map<std::string, int> AttackList::Payloads() const {
  return countColumn(items_, [](const Attack& a) -> const std::string& { return a.Detector ? a.Detector->Value : kEmpty; });
}
std::map<std::string, int> AttackList::IPs() const {
  return countColumn(items_, [](const Attack& a) -> const std::string& { return a.user.IP; });
}

std::string mapToString(const std::map<std::string, int>& m) {
  std::string out;
  for (const auto& [text, count] : m) out += fmt::format("{:>5}: {}\n", count, text);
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

  std::string out = "\t";
  out.reserve(text.size() + 64);
  for (char c : text) {
    out += c;
    if (c == '\n') out += '\t';
  }
  return out;
}

AttackPtr Report(std::string_view vector, const Request& r, const Verdict* detector,
                 const SanitizeRecord* sanitizer, bool detectOnly) {
  auto attack = std::make_shared<Attack>();
  attack->Vector = std::string(vector);
  attack->RequestURI = r.RequestURI;
  attack->Method = r.Method;
  attack->Host = r.Host;
  attack->XID = r.XID;
  attack->ShowXID = DefaultLog().JSONAttackLogOn();
  attack->DetectOnly = detectOnly && detector != nullptr;
  attack->user = NewUser(r);
  if (detector) attack->Detector = *detector;
  if (sanitizer) attack->Sanitizer = *sanitizer;
  attack->At = std::chrono::system_clock::now();

  const std::string line = attack->String();
  if (detector) {
    DefaultLog().ReportAttack(line);
    if (!attack->DetectOnly) metrics::Default().blocked.Inc(attack->Vector, detector->Scope);
  } else {
    DefaultLog().ReportSuspect(line);
  }
  if (attack->ShowXID) DefaultLog().WriteJSONAttack(attack->JSON());
  DefaultStats().AddAttack(attack);
  return attack;
}

}  // namespace kova
