#include "report/attack.h"

#include <fmt/format.h>

#include "report/log_escape.h"
#include "report/log_manager.h"
#include "report/statistics.h"
#include "util/colors.h"
#include "util/go_format.h"
#include "util/helpers.h"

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
    text += fmt::format("-- ATTACK on {} by {}=[{}] +{}p -- {}", Vector, EscapeLogText(Detector->Scope),
                        EscapeLogText(Detector->Sample), Detector->Score, EscapeLogText(Detector->Value));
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
                 const SanitizeRecord* sanitizer) {
  auto attack = std::make_shared<Attack>();
  attack->Vector = std::string(vector);
  attack->RequestURI = r.RequestURI;
  attack->user = NewUser(r);
  if (detector) attack->Detector = *detector;
  if (sanitizer) attack->Sanitizer = *sanitizer;
  attack->At = std::chrono::system_clock::now();

  const std::string line = attack->String();
  if (detector) {
    DefaultLog().ReportAttack(line);
  } else {
    DefaultLog().ReportSuspect(line);
  }
  DefaultStats().AddAttack(attack);
  return attack;
}

}  // namespace kova
