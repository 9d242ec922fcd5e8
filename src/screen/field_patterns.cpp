#include "screen/field_patterns.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_set>

#include "util/text_hash.h"

namespace kova {

namespace {

std::vector<FieldPattern> buildFieldPatterns() {
  struct Spec {
    const char* pattern;
    std::vector<std::string> fields;
  };
  // Search order: see the header. The list holding "nombre" and "id" with a
  // 100-byte limit goes last.
  const std::vector<Spec> specs = {
      {R"([^A-Za-z0-9-_@."~:&|;\]\[\}\{\)\(])", {"wp-settings", "wp-settings-1"}},
      {R"([^\p{L} _-])",
       {"nombre:50", "firstname:50", "lastname:50", "surname:50", "middlename:50", "givenname:50", "middleinitial:50",
        "language:12", "lang:12", "company:75", "submit:50", "go:50"}},
      {R"([^\p{L} !-_.])", {"title:100", "label:100", "item:100"}},
      {R"(["'])", {"password", "pwd", "pass", "passw", "passwd", "secret"}},
      {R"([^0-9.:a-zA-z/])", {"ipv:45", "ip:45", "ipaddres:45", "ipvaddres:45"}},
      {R"([^A-Za-z0-9-_,.])",
       {"zip:12", "zipcode:12", "postalcode:12", "rememberme:1", "remember:1", "rme:1", "agree:1", "is_admin:1",
        "logged:1", "is_auth:1", "captcha:30", "captch:30", "amo:10", "amount:10", "keyword:100", "allow:10", "age:3"}},
      {R"([^0-9- _])", {"phone:40", "mobile:40", "fax:40", "tel:40", "credit:19", "creditcard:19", "ccard:19"}},
      {R"([^0-9A-Za-z_-])",
       {"id", "userid", "adminid", "clientid", "rowid", "columnid", "aid", "bid", "cid", "did", "zid", "shopid",
        "categoryid", "admin:5", "is_admin:5"}},
      {R"([^A-Za-z0-9#.,_-])", {"color:20"}},
      {R"([^A-Za-z0-9-_@."~])",
       {"username:100", "un:100",    "id:100",      "fb:100",    "uname:100",    "nombre:100",    "email:100",
        "mail:100",     "hello:100", "login:100",   "luser:100", "loggedas:100", "phpsessid:100", "sessid:100",
        "sess:100",     "ses:100",   "session:100", "token:100", "imap:100",     "pop:100",       "hash:256",
        "passhash:256", "salt:256",  "nonce:256",   "date:20"}},
  };
  std::vector<FieldPattern> out;
  out.reserve(specs.size());
  for (const auto& s : specs) {
    RE2::Options opts;
    opts.set_log_errors(false);
    FieldPattern& p = out.emplace_back(FieldPattern{s.pattern, s.fields, std::make_unique<const RE2>(s.pattern, opts)});
    // Each pattern is one character class, so one ASCII byte is a whole
    // character to it and the table answers exactly as RE2 would.
    for (unsigned b = 0; b < p.RemovesASCII.size(); ++b) {
      const char c = static_cast<char>(b);
      p.RemovesASCII[b] = RE2::FullMatch(std::string_view(&c, 1), *p.Regexp);
    }
  }
  return out;
}

int entryLimit(std::string_view digits) {
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

}  // namespace

const std::vector<FieldPattern>& FieldPatterns() {
  static const std::vector<FieldPattern> patterns = buildFieldPatterns();
  return patterns;
}

namespace {

bool onlyLetters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// What a name of letters alone must be for any entry to apply: the name of
// an entry (before its ":"), or, when longer than 5 bytes, start or end
// with an entry of letters longer than 5 bytes. Most field names are none
// of these, and are answered without the walk over every entry.
struct EntryNames {
  std::unordered_set<std::string_view> names;
  std::vector<std::string_view> affixes;
  EntryNames() {
    for (const auto& p : FieldPatterns()) {
      for (const std::string_view entry : p.Fields) {
        names.insert(entry.substr(0, entry.find(':')));
        if (entry.size() > 5 && onlyLetters(entry)) affixes.push_back(entry);
      }
    }
  }
  bool mayApply(std::string_view n) const {
    if (names.count(n) != 0) return true;
    if (n.size() <= 5) return false;
    return std::any_of(affixes.begin(), affixes.end(), [&](std::string_view a) {
      return n.size() >= a.size() && (n.substr(0, a.size()) == a || n.substr(n.size() - a.size()) == a);
    });
  }
};

FieldRule searchPatterns(std::string_view cleanedName) {
  std::string name(cleanedName);
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  const std::string_view n = name;
  static const EntryNames entryNames;
  if (onlyLetters(n) && !entryNames.mayApply(n)) return {};
  for (const auto& p : FieldPatterns()) {
    for (const std::string_view entry : p.Fields) {
      if (entry == n) return {&p, 0};
      if (entry.size() > n.size() && entry.substr(0, n.size()) == n && entry[n.size()] == ':') {
        return {&p, entryLimit(entry.substr(n.size() + 1))};
      }
    }
    if (n.size() > 5) {
      for (const std::string_view entry : p.Fields) {
        if (entry.size() <= 5) continue;
        if (n.substr(0, entry.size()) == entry ||
            (n.size() >= entry.size() && n.substr(n.size() - entry.size()) == entry)) {
          return {&p, 0};
        }
      }
    }
  }
  return {};
}

// A site's forms use a few dozen field names: each thread remembers its
// answers in slots picked by the name's hash, a new name taking the place of
// the one in its slot. Names a client makes up cost hits, never memory.
template <class Compute>
FieldRule remembered(std::string_view key, Compute compute) {
  constexpr size_t kSlots = 1024, kLongestName = 64;
  struct Slot {
    std::string name;
    FieldRule rule;
    bool used = false;
  };
  thread_local std::vector<Slot> slots;
  if (slots.empty()) slots.resize(kSlots);
  Slot& slot = slots[TextHash(key) & (kSlots - 1)];
  if (slot.used && slot.name == key) return slot.rule;
  const FieldRule rule = compute();
  if (key.size() <= kLongestName) {
    slot.name.assign(key);
    slot.rule = rule;
    slot.used = true;
  }
  return rule;
}

}  // namespace

FieldRule PatternByField(std::string_view cleanedName) {
  return remembered(cleanedName, [&] { return searchPatterns(cleanedName); });
}

FieldRule PatternForName(std::string_view name) {
  // Cleaning the name costs more than the lookup: the name as written is
  // the key.
  return remembered(name, [&] { return PatternByField(CleanParamName(name)); });
}

std::string CleanParamName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'z') {
      out.push_back(c);
    } else if (name.substr(i, 2) == "\xC4\xB0") {
      // The only two characters outside ASCII whose lower case is an ASCII
      // letter: U+0130 (i with dot above) and U+212A (Kelvin sign).
      out.push_back('i');
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    }
  }
  return out;
}

}  // namespace kova
