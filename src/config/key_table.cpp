// The key table and what reads it generically: the YAML readers of each
// type, the file parse, the range replacements, the value texts of the
// example file and the reference page.
#include "config/key_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>

#include "util/message_text.h"

namespace kova {
namespace {

// ---- the reading context ----

// The key being read and where its mistakes go; set for the length of one
// ParseConfigYAML. The readers report through it, so every key is checked
// the same way.
struct ReadContext {
  // The path that messages begin with: a top-level name such as "Ban", which NestedKey lengthens
  // to "Ban: After" while a value inside it is read. noteLine builds its entries from it too, so
  // it has to be right before a reader runs.
  std::string key;
  // Not owned. It is the Configuration passed to ParseConfigYAML, whose problems and keyLines
  // collect what the readers report.
  Configuration* config = nullptr;
};
// One pointer per thread, so two threads can parse at once without mixing their reports. It is
// null outside ParseConfigYAML, and the helpers test for that: a reader called on its own still
// sets its field but reports nothing.
thread_local ReadContext* tReading = nullptr;

// Names the key being read for the length of a nested read ("Ban: After").
class NestedKey {
 public:
  // Outside a parse there is no key to lengthen. active_ then stays false, so the destructor
  // leaves alone a context that this object did not change.
  explicit NestedKey(std::string_view child) {
    if (tReading == nullptr) return;
    saved_ = tReading->key;
    tReading->key = fmt::format("{}: {}", saved_, child);
    active_ = true;
  }
  // Restoring in the destructor covers each way out of the caller's loop body, continue and
  // exceptions included. Without it the next key would be reported under the one before it, as in
  // "Ban: After: Within".
  ~NestedKey() {
    if (active_) tReading->key = std::move(saved_);
  }
  // A copy would put the saved name back a second time, perhaps after the key had moved on.
  NestedKey(const NestedKey&) = delete;
  NestedKey& operator=(const NestedKey&) = delete;

 private:
  std::string saved_;
  bool active_ = false;
};

std::string lineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? std::string() : fmt::format("line {}: ", m.line + 1);
}

void noteLine(const std::string& entry, const YAML::Node& n) {
  if (tReading != nullptr && tReading->config != nullptr && !n.Mark().is_null())
    tReading->config->keyLines[tReading->key + "/" + entry] = n.Mark().line + 1;
}

void complain(const YAML::Node& n, std::string_view what) { ReportConfigMistake(n, what); }

// Puts a value into words for a message. A scalar is quoted back as written so that the user can
// find it; a list or mapping has no text of its own and is named by its kind. The last return
// takes what is left, such as a null node.
std::string shown(const YAML::Node& n) {
  if (n.IsScalar()) return fmt::format("\"{}\"", n.Scalar());
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "this value";
}

// ---- YAML 1.1 scalar rules ----

bool isPlain(const YAML::Node& n) { return n.Tag() != "!"; }  // "!" marks a quoted scalar

// The spelled forms are tested besides IsNull because a plain "~" or "Null" may arrive as a
// scalar. A quoted "" or "null" is a text and so not null. What null means is up to the setter: 0
// for setInt, false for setBool, unset for setOptBool, empty for a list or mapping.
bool isNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || !isPlain(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The words are compared exactly, so "tRUE" is no boolean, and a quoted "yes" is a text and
// refused too. Text keys are not touched by this: setString goes through asString, which keeps a
// plain no as the text "no".
std::optional<bool> asBool(const YAML::Node& n) {
  if (!n.IsScalar() || !isPlain(n)) return std::nullopt;
  static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  const std::string& s = n.Scalar();
  for (const char* w : kTrue)
    if (s == w) return true;
  for (const char* w : kFalse)
    if (s == w) return false;
  return std::nullopt;
}

// YAML 1.1 integers: sign, underscores, 0x hex, 0o and leading-0 octal, 0b
// binary, decimal. Values outside 32 bits do not fit the field.
std::optional<int> asInt(const YAML::Node& n) {
  // Quotes make a text, so "250" in quotes is refused where 250 is taken.
  if (!n.IsScalar() || !isPlain(n)) return std::nullopt;
  // Underscores are dropped wherever they stand, which makes 1_000 into 1000. A scalar of
  // underscores alone leaves an empty string, which the length test after the prefixes refuses.
  std::string s;
  for (char c : n.Scalar())
    if (c != '_') s += c;
  bool neg = false;
  size_t i = 0;
  // The increment steps over the sign while the comparison still sees it; a plus is skipped and
  // changes nothing else.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // A two-character prefix counts just when something follows it, so "0x" alone drops to the
  // leading-0 case and fails on the x. That case has to stay last, since 0x1F begins with 0 as
  // well. Traced: 0x1F is 31, 0o17 is 15, 0b101 is 5, 010 is 8, and a lone 0 stays decimal.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2;
    i += 2;
  } else if (s.size() - i > 1 && s[i] == '0') {
    base = 8;
    i += 1;
  }
  // Refuses what has no digits at all: an empty text or a lone sign.
  if (i >= s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Letters up to f were given a value whatever the base, and this test lets the base decide:
    // 12a fails in decimal because a is 10, and 09 fails because a leading 0 made it octal.
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Tested at each digit so that v cannot overflow: it is at most 2147483648 before a step, and
    // 16 times that plus 15 fits easily in 64 bits. One more than the largest int passes here
    // because -2147483648 needs it; the test after the sign is applied refuses a positive
    // 2147483648.
    if (v > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

// Any scalar gives its text; null gives "".
std::optional<std::string> asString(const YAML::Node& n) {
  if (isNull(n)) return std::string();
  if (!n.IsScalar()) return std::nullopt;
  // The spelling is kept, so 010 or yes in a text field comes through as "010" or "yes", not as 8
  // or true.
  return n.Scalar();
}

constexpr std::string_view kBoolWords = "(write true or false)";

// The setters share this pattern: a value of the wrong kind is reported and out keeps what it
// held, so one bad line costs neither the default nor the keys that follow.
void setString(const YAML::Node& n, std::string& out) {
  if (auto s = asString(n)) {
    out = std::move(*s);
  } else {
    complain(n, fmt::format("{} is not a text", shown(n)));
  }
}

std::string notWhole(const YAML::Node& n) {
  return fmt::format("{} is not a whole number (write digits only, e.g. 4096)", shown(n));
}

// Null stores 0 and does not leave the default. For a key with a range ApplyKeyRanges then puts
// the fallback in: "URLLength:" with nothing after it reads as 0, which is below 1, and becomes
// 250. A key without a range, such as EventLoops, keeps the 0.
void setInt(const YAML::Node& n, int& out) {
  if (isNull(n)) {
    out = 0;
  } else if (auto v = asInt(n)) {
    out = *v;
  } else {
    complain(n, notWhole(n));
  }
}

// Null is false here whatever the key's default: an empty "WebSocket:" switches it off. A switch
// whose empty value should mean its default has to be bound to an optional, which goes through
// setOptBool.
void setBool(const YAML::Node& n, bool& out) {
  if (isNull(n)) {
    out = false;
  } else if (auto v = asBool(n)) {
    out = *v;
  } else {
    complain(n, fmt::format("{} is not true or false {}", shown(n), kBoolWords));
  }
}

// Keeps "not written" apart from both answers. Code that needs a plain answer supplies the default
// itself, as FormatKeyValue and SameKeyValue do from defaultText.
void setOptBool(const YAML::Node& n, std::optional<bool>& out) {
  if (isNull(n)) {
    out.reset();
  } else if (auto v = asBool(n)) {
    out = *v;
  } else {
    complain(n, fmt::format("{} is not true or false {}", shown(n), kBoolWords));
  }
}

std::string notDuration(const YAML::Node& n) {
  return fmt::format("{} is not a duration (whole numbers with units ms, s, m, h, d, e.g. 60s or 1h30m)", shown(n));
}

std::string notRate(const YAML::Node& n) {
  return fmt::format("{} is not a rate (a positive whole number per s, m, h or d, e.g. 50/s)", shown(n));
}

// The result is in nanoseconds. Null stores 0, and that is the one way to a 0: a written duration
// has to be above it, so a zero length is reported like a text that does not parse.
void setDuration(const YAML::Node& n, int64_t& out) {
  if (isNull(n)) {
    out = 0;
    return;
  }
  const auto d = n.IsScalar() ? ParseDurationNs(n.Scalar()) : std::nullopt;
  if (d && *d > 0) {
    out = *d;
  } else {
    complain(n, notDuration(n));
  }
}

// An unset optional means that no rate was given, which null restores. The scalar test comes first
// because ParseRate needs a text to work on.
void setRate(const YAML::Node& n, std::optional<Rate>& out) {
  if (isNull(n)) {
    out.reset();
    return;
  }
  if (auto r = n.IsScalar() ? ParseRate(n.Scalar()) : std::nullopt) {
    out = *r;
  } else {
    complain(n, notRate(n));
  }
}

// A sequence of scalars. A plain text where a list belongs is refused, not
// split: "GET, POST" could as well be one odd name.
std::optional<std::vector<std::string>> asList(const YAML::Node& n) {
  // An empty vector is a good answer and nullopt a refused one, so null clears a list while a
  // wrong kind leaves it as it was.
  if (isNull(n)) return std::vector<std::string>{};
  if (!n.IsSequence()) {
    if (n.IsScalar()) {
      // The message repeats the text in brackets, which is often the repair itself: "Methods: GET,
      // POST" is answered with "write [GET, POST]".
      complain(n, fmt::format("{} is a text where a list belongs (write [{}])", shown(n), n.Scalar()));
    } else {
      complain(n, fmt::format("{} is not a list", shown(n)));
    }
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& item : n) {
    if (auto s = asString(item)) {
      out.push_back(std::move(*s));
    } else {
      // A bad entry is reported at its own line and left out; the other entries still make up the
      // list.
      complain(item, fmt::format("list entry {} is not a text", shown(item)));
    }
  }
  return out;
}

// nullopt has been reported by asList already, so there is nothing to add here and out stays
// untouched.
void setList(const YAML::Node& n, std::vector<std::string>& out) {
  if (auto v = asList(n)) out = std::move(*v);
}

void setStringMap(const YAML::Node& n, std::map<std::string, std::string>& out) {
  if (isNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsMap()) {
    complain(n, fmt::format("{} is not a mapping of names to texts", shown(n)));
    return;
  }
  // The map is filled aside and moved in at the end, so names from the defaults or an earlier
  // reading do not linger among the new ones. When a name comes twice the later value stays, and
  // noteLine likewise keeps the later line.
  std::map<std::string, std::string> m;
  for (const auto& kv : n) {
    auto k = asString(kv.first);
    auto v = asString(kv.second);
    if (k && v) {
      noteLine(*k, kv.first);
      m[*k] = std::move(*v);
    } else {
      complain(kv.first, fmt::format("entry {} is not a name and a text", shown(kv.first)));
    }
  }
  out = std::move(m);
}

void setListMap(const YAML::Node& n, std::map<std::string, std::vector<std::string>>& out) {
  if (isNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsMap()) {
    complain(n, fmt::format("{} is not a mapping of names to lists", shown(n)));
    return;
  }
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& kv : n) {
    auto k = asString(kv.first);
    // asList reports its own mistakes, so an entry whose list was refused is dropped without a
    // second message.
    auto v = asList(kv.second);
    if (k && v) {
      noteLine(*k, kv.first);
      m[*k] = std::move(*v);
    }
  }
  out = std::move(m);
}

// A list of names, or one name ("all") written as a scalar.
void setNames(const YAML::Node& n, std::vector<std::string>& out) {
  // Null is kept out of this branch so that a plain "~" empties the list through setList and does
  // not become a name. "Analysers: all" gives the one name "all". Nothing is split here either:
  // "SQL, XSS" without brackets is a single name with a comma in it.
  if (n.IsScalar() && !isNull(n)) {
    if (auto s = asString(n)) out = {std::move(*s)};
    return;
  }
  setList(n, out);
}

// ---- nested keys ----

// The scalar a nested key holds, checked against its type and range, in the
// text the settings' own parser reads; nullopt (with the mistake reported)
// when it does not fit.
std::optional<std::string> nestedScalar(const ConfigKey& key, const YAML::Node& n) {
  // Stricter than the top-level setters: null is a mistake here and not a zero. "After:" with
  // nothing after it is reported as "an empty value is not a whole number", and the entry is left
  // out of the stored mapping.
  if (!n.IsScalar() || isNull(n)) {
    complain(n, fmt::format("{} is not {}", isNull(n) ? "an empty value" : shown(n), KeyTypeName(key.type)));
    return std::nullopt;
  }
  switch (key.type) {
    case KeyType::Int: {
      const auto v = asInt(n);
      if (!v) {
        complain(n, notWhole(n));
        return std::nullopt;
      }
      // A nested number out of range is refused on the spot, because ApplyKeyRanges reaches just
      // the int members bound to top-level keys. An IPv6Prefix of 200 reads "200 is out of its
      // range (1 to 128)". Where the upper bound is the largest int, naming it would help nobody,
      // so an After of 0 reads "0 is below 1".
      if (key.range && (*v < key.range->min || *v > key.range->max)) {
        if (key.range->max == std::numeric_limits<int>::max()) {
          complain(n, fmt::format("{} is below {}", *v, key.range->min));
        } else {
          complain(n, fmt::format("{} is out of its range ({} to {})", *v, key.range->min, key.range->max));
        }
        return std::nullopt;
      }
      // The number is written back in plain decimal, so whoever parses the stored text meets one
      // notation: 0x10 is stored as "16" and 1_000 as "1000".
      return std::to_string(*v);
    }
    case KeyType::Duration: {
      const auto d = ParseDurationNs(n.Scalar());
      // Parsing serves as the check alone. The text goes on as written, so "1h30m" stays "1h30m"
      // and is parsed again later; rates are treated the same way.
      if (!d || *d <= 0) {
        complain(n, notDuration(n));
        return std::nullopt;
      }
      return n.Scalar();
    }
    case KeyType::Rate:
      if (!ParseRate(n.Scalar())) {
        complain(n, notRate(n));
        return std::nullopt;
      }
      return n.Scalar();
    // The remaining types pass as their text, unchecked. A new nested type that has rules of its
    // own needs a case here.
    default:
      return n.Scalar();
  }
}

// The entries of a nested mapping: every key known (or an error with the
// nearest one), scalar ones stored as their text in out.
void readNested(const ConfigKey& parent, const YAML::Node& n, std::map<std::string, std::string>& out,
                const std::function<void(const ConfigKey&, const YAML::Node&)>& other = nullptr) {
  std::map<std::string, std::string> m;
  // Sorted names of this parent alone, so a misspelt key inside Ban is compared with After, For
  // and Within and not with the top-level keys.
  const std::vector<std::string> known = KeyNames(parent.keys);
  for (const auto& kv : n) {
    auto k = asString(kv.first);
    if (!k || !kv.first.IsScalar()) {
      complain(kv.first, "a key must be a name");
      continue;
    }
    // Noted before the name is looked up, and before nested lengthens the path, which keeps the
    // entry in the form "Ban/After".
    noteLine(*k, kv.first);
    const ConfigKey* child = FindNestedKey(parent, *k);
    if (child == nullptr) {
      complain(kv.first, UnknownKeyText(*k, known));
      continue;
    }
    // Lives to the end of this round of the loop, so mistakes in the value are reported as "Ban:
    // After" and the next entry starts from "Ban" again.
    NestedKey nested(child->name);
    // A child that is itself a mapping goes to other, which stores it wherever it likes. If the
    // caller gave no such function, the child falls to nestedScalar, which refuses a mapping.
    if (child->type == KeyType::TextMap && other) {
      other(*child, kv.second);
    } else if (auto v = nestedScalar(*child, kv.second)) {
      m[*k] = std::move(*v);
    }
  }
  // Entries that passed are stored even when others were reported; the mistakes travel separately
  // in the problems of the configuration. An entry of an earlier reading that is not in this
  // mapping is gone.
  out = std::move(m);
}

// Serves mappings that hold nothing but scalars, such as Ban. One with a mapping inside, such as
// Limits, has a custom reader that calls readNested with a function for the inner part.
void setMapping(const ConfigKey& key, const YAML::Node& n, std::map<std::string, std::string>& out) {
  if (isNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsMap()) {
    // KeyNames sorts, so for Ban the message ends in "(After, For, Within)".
    complain(n, fmt::format("{} is not a mapping ({})", shown(n), fmt::join(KeyNames(key.keys), ", ")));
    return;
  }
  readNested(key, n, out);
}

// ---- the custom readers ----

void readNotes(const YAML::Node&, Configuration&) {}  // notes for the reader, as the example file has

// Needs its own reader because there are three outcomes to keep apart: nothing written (unset), an
// empty list (set, with no names) and a list of names. A plain vector could not tell the first two
// from each other.
void readCatalogues(const YAML::Node& v, Configuration& c) {
  if (isNull(v)) {
    c.Catalogues.reset();
    return;
  }
  std::vector<std::string> names;
  setNames(v, names);
  // A mapping was reported by setNames and left names empty. Storing it then would turn a mistake
  // into an empty list that looks deliberate, so the field is set just for the kinds that can hold
  // names.
  if (v.IsSequence() || v.IsScalar()) c.Catalogues = std::move(names);
}

// name must be in the table, since the result is dereferenced without a test. It must not be
// called while makeTable runs either: ConfigKeys would then re-enter the initialisation of its own
// static. The readers call it during a parse, when the table is being walked already.
const ConfigKey& tableKey(std::string_view name) { return *FindConfigKey(name); }

void readExclusions(const YAML::Node& n, Configuration& c) {
  if (isNull(n)) {
    c.FieldExclusions.clear();
    return;
  }
  if (!n.IsSequence()) {
    complain(n, fmt::format("{} is not a list of exclusions", shown(n)));
    return;
  }
  const ConfigKey& table = tableKey("FieldExclusions");
  const std::vector<std::string> known = KeyNames(table.keys);
  // Collected aside, so a list that is not a sequence leaves the earlier exclusions in place,
  // while a readable one replaces them as a whole.
  std::vector<Configuration::Exclusion> list;
  for (const auto& item : n) {
    if (!item.IsMap()) {
      complain(item, fmt::format("entry {} is not a mapping ({})", shown(item), fmt::join(known, ", ")));
      continue;
    }
    // Begins afresh for each entry, so keys left out of one exclusion do not take over values from
    // the one before.
    Configuration::Exclusion x;
    for (const auto& kv : item) {
      auto k = asString(kv.first);
      if (!k) continue;
      const ConfigKey* child = FindNestedKey(table, *k);
      if (child == nullptr) {
        complain(kv.first, UnknownKeyText(*k, known));
        continue;
      }
      NestedKey nested(child->name);
      // These names have to match the nested keys of FieldExclusions in the table. The table
      // decides what is accepted and these lines decide what is stored: a key added there alone
      // would pass the lookup and then be dropped here. setNames lets Analysers and Catalogues be
      // one bare name.
      if (*k == "Path") setString(kv.second, x.Path);
      if (*k == "Check") setString(kv.second, x.Check);
      if (*k == "Field") setString(kv.second, x.Field);
      if (*k == "Analysers") setNames(kv.second, x.Analysers);
      if (*k == "Catalogues") setNames(kv.second, x.Catalogues);
    }
    list.push_back(std::move(x));
  }
  c.FieldExclusions = std::move(list);
}

// Fills two fields: the scalar entries go to RawLimits through readNested, the path rates to
// RawLimitPaths through the function passed to it. Both are cleared or replaced together, so a new
// file cannot leave old path rates beside new limits.
void readLimits(const YAML::Node& n, Configuration& c) {
  if (isNull(n)) {
    c.RawLimits.clear();
    c.RawLimitPaths.clear();
    return;
  }
  const ConfigKey& table = tableKey("Limits");
  if (!n.IsMap()) {
    complain(n, fmt::format("{} is not a mapping ({})", shown(n), fmt::join(KeyNames(table.keys), ", ")));
    return;
  }
  std::map<std::string, std::string> m, paths;
  // Reached for a child of type TextMap, which in the Limits table is Paths alone. readNested has
  // lengthened the path by then, so mistakes in here begin with "Limits: Paths".
  readNested(table, n, m, [&](const ConfigKey&, const YAML::Node& v) {
    // Path prefixes to rates.
    if (isNull(v)) return;
    // Returning here ends the reading of Paths and nothing more; the other limits are still read.
    if (!v.IsMap()) {
      complain(v, fmt::format("{} is not a mapping of path prefixes to rates", shown(v)));
      return;
    }
    for (const auto& kv : v) {
      auto k = asString(kv.first);
      if (!k) continue;
      noteLine("Paths/" + *k, kv.first);
      // The rate is parsed as a check and kept as text: "/login: 5/m" stores "5/m" under "/login".
      // A prefix without its slash is reported at the key and a bad rate at the value; when both
      // are wrong, the prefix is the one reported.
      const auto rate = kv.second.IsScalar() ? ParseRate(kv.second.Scalar()) : std::nullopt;
      if (!k->starts_with('/')) {
        complain(kv.first, fmt::format("\"{}\" is not a path prefix (begin it with /)", *k));
      } else if (!rate) {
        complain(kv.second, notRate(kv.second));
      } else {
        paths[*k] = kv.second.Scalar();
      }
    }
  });
  c.RawLimits = std::move(m);
  c.RawLimitPaths = std::move(paths);
}

// Shows AlwaysHTTPS, not the optional PAlwaysHTTPS that the reader fills, so the example file
// prints the setting as it stands in the record and not as it was written.
std::string shownAlwaysHTTPS(const Configuration& c) { return std::string(FormatBool(c.AlwaysHTTPS)); }

void readAccessLog(const YAML::Node& v, Configuration& c) {
  if (isNull(v)) {
    c.AccessLog.clear();
    return;
  }
  // word is still empty after setString when the value was of the wrong kind (reported there) or a
  // quoted empty text. Either way AccessLog keeps its value and no second message follows.
  std::string word;
  setString(v, word);
  if (word.empty()) return;
  // Checked while the node is at hand, so that the message can name its line. The parsed form is
  // not kept here; just the word is stored.
  if (!ParseAccessLogFormat(word)) {
    complain(v, fmt::format("\"{}\" is none of text, combined, json", word));
    return;
  }
  c.AccessLog = std::move(word);
}

// accessLog is the parsed format and AccessLog the word from the file; they differ in the first
// letter's case alone. The example file shows the parsed one, as the summary does.
std::string shownAccessLog(const Configuration& c) { return std::string(AccessLogFormatName(c.accessLog)); }

// ---- the table ----

using C = Configuration;

// The order of the entries is the order of the example file and of the reference page, so a new
// key goes where it should be printed. The member in bind picks the setter in ReadConfigKey; type
// supplies the wording and decides where two kinds of key share a member type, as List and Names
// do. Fields left out keep their defaults, so an entry without an example prints nothing in the
// example file.
std::vector<ConfigKey> makeTable() {
  std::vector<ConfigKey> t;
  const auto add = [&](ConfigKey k) { t.push_back(std::move(k)); };

  // Has to come first, since its sample is the head of the example file. The sample repeats the
  // key four times, so whatever reads it must put up with duplicates; readNotes takes any value
  // and stores nothing.
  add({.name = "README",
       .type = KeyType::Notes,
       .bind = &readNotes,
       .reload = Reload::Live,
       .readBy = "nothing: notes for the reader",
       .doc = "Notes for the reader, as the example file begins with; any value, read by nothing. May be "
              "written several times.",
       .example = {.sample = "README: Remove unnecessary and defaults will be used.\n"
                             "README: Move this example file to \"kova.yml\"\n"
                             "README: Most of the fields are reloaded automatically.\n"
                             "README: Documentation is in man 5 kova.yml (every key; ROUTES for the route lines)\n"
                             "\n\n"}});

  // Bound to an optional, so "not written" stays visible. SameKeyValue compares that optional,
  // with an unset one taken as true, while the printed value comes from shownAlwaysHTTPS.
  add({.name = "AlwaysHTTPS",
       .type = KeyType::Switch,
       .bind = &C::PAlwaysHTTPS,
       .defaultText = "true",
       .rangeText = "in force only with two front addresses or more and a TLS domain",
       .reload = Reload::Live,
       .reloadNote = "the security headers follow a reload; whether plain front servers redirect is fixed at start, "
                     "which domains they redirect (those with a TLS route) follows the routes",
       .readBy = "the plain front servers' redirect to HTTPS and the response headers (HSTS)",
       .doc = "Plain front servers answer every request with a 301 redirect to https:// and the same host and "
              "target, and answers get Strict-Transport-Security. Off by itself when the routes have fewer than "
              "two front addresses or no TLS domain.",
       .example = {.before = "# Default=true; To disable set to false\n", .value = true, .shown = &shownAlwaysHTTPS}});

  // A typical number with a range: the setter stores what was written and ApplyKeyRanges replaces
  // 0 or -5 with 250. The fallback is repeated in defaultText for the page, so the two must be
  // changed together.
  add({.name = "URLLength",
       .type = KeyType::Int,
       .bind = &C::URLLength,
       .defaultText = "250",
       .range = IntRange{.min = 1, .fallback = 250},
       .reload = Reload::Live,
       .readBy = "the request URI length check",
       .doc = "The longest request URI (path and query, in bytes) accepted; a longer one gets the block page.",
       .example = {.before = "\n# Do not allow URL requests with more than N characters\n", .value = true}});

  // Has no defaultText, so the page leaves the Default sentence out, and no example, so the
  // example file does not mention it.
  add({.name = "URLPattern",
       .type = KeyType::Text,
       .bind = &C::URLPattern,
       .reload = Reload::Live,
       .readBy = "nothing but the start-up summary",
       .doc = "Free text shown in the start-up summary; it matches nothing.",
       .unread = true});

  // A list and not Names, so "Methods: GET" is refused with the hint to write [GET]. The reader
  // keeps the names as they are spelled.
  add({.name = "Methods",
       .type = KeyType::List,
       .bind = &C::Methods,
       .defaultText = "[GET, POST, HEAD]",
       .reload = Reload::Live,
       .readBy = "the method check and the answer to OPTIONS *",
       .doc = "The request methods accepted; any other gets the block page. Case matters (GET, not get)."});

  add({.name = "Routes",
       .type = KeyType::TextMap,
       .bind = &C::RawRoutes,
       .defaultText = "none",
       .rangeText = "each key FRONT->BACKEND, each value a comma-separated list of domains",
       .reload = Reload::Live,
       .reloadNote = "new domains and backends of a running front address follow a reload, and a request in "
                     "flight finishes with the routes it started with; a new front address needs a restart",
       .readBy = "the front servers (one per front address) and the backend director",
       .doc = "Which addresses kova listens on and where it forwards. Each key is a front address and a backend "
              "address joined by ->, each value the domains served that way, for example "
              "\"443->127.0.0.1:8080: example.com, www.example.com\". A front address is a port (80), "
              "host:port or [IPv6]:port; one ending in :443 serves TLS. A line that does not parse is an error. "
              "\"Ports:\" is read as \"Routes:\".",
       .example = {.before = "\n# Listenings and mapping ports (a new listening address needs a restart)\n",
                   .sample = "Routes:\n"
                             "\t80->localhost:8080: example.kv, www.example.kv\n"
                             "\t443->127.0.0.1:8080: example.kv, www.example.kv\n"}});

  // Its sample lines all begin with #, so the example file shows the form without configuring a
  // certificate. Values are stored unsplit, as for Routes.
  add({.name = "Certs",
       .type = KeyType::TextMap,
       .bind = &C::Certs,
       .defaultText = "none",
       .rangeText = "each value two readable files, the certificate then the key, separated by a comma",
       .reload = Reload::Live,
       .reloadNote = "every reload reads the files again, changed or not; a file changed on disk is read "
                     "within a second",
       .readBy = "the TLS front servers' certificate loading",
       .doc = "Certificates kept by hand: a domain (bookkeeping only) to a PEM certificate file (with its chain) "
              "and a PEM key file. The names a certificate serves come from the certificate itself. A file that "
              "cannot be read is an error; kova -t also fails on a pair that does not load. Every reload "
              "(SIGHUP or a saved file) reads the files again, so a renewed certificate is served from the next "
              "connection on; a pair that no longer loads keeps the certificate it had.",
       .example = {.before = "\n\n# Manually created SSL certificates if not using AutoCert option (read again at "
                             "every reload)\n",
                   .sample = "#Certs:\n"
                             "#\texample.kv: /etc/ssl/example.crt, /etc/ssl/private/example.key\n"
                             "#\twww.example.kv: /etc/ssl/example.crt, /etc/ssl/private/example.key\n"}});

  // The optional matters for the restart message: adding "AutoCert: true" to a file that had no
  // such line is no change, because an unset value compares as the default true. Writing false is
  // one.
  add({.name = "AutoCert",
       .type = KeyType::Switch,
       .bind = &C::PAutoCert,
       .defaultText = "true",
       .reload = Reload::Restart,
       .readBy = "the certificate manager (ACME) of the TLS front servers",
       .doc = "Certificates for the TLS domains of the routes are obtained and renewed over ACME, kept in the "
              "cache directory ./certs; http-01 challenges are answered on the plain front servers."});

  add({.name = "InsecureSkipVerify",
       .type = KeyType::Switch,
       .bind = &C::PInsecureSkipVerify,
       .defaultText = "false",
       .reload = Reload::Live,
       .readBy = "the backend transport",
       .doc = "Backend certificates are not verified when kova forwards over TLS."});

  // Prints its current value, so the example file holds a live line "ScreenJSON: false" and not a
  // comment when it is off.
  add({.name = "ScreenJSON",
       .type = KeyType::Bool,
       .bind = &C::ScreenJSON,
       .defaultText = "false",
       .reload = Reload::Live,
       .readBy = "the JSON body check",
       .doc = "Every string and member name of JSON bodies (application/json, */*+json) is screened.",
       .example = {.before = "\n# Examine every string and member name of JSON bodies (application/json, */*+json)\n",
                   .value = true}});

  add({.name = "ScreenXML",
       .type = KeyType::Bool,
       .bind = &C::ScreenXML,
       .defaultText = "false",
       .reload = Reload::Live,
       .readBy = "the XML body check",
       .doc = "Element text and attribute values of XML bodies are screened; a DOCTYPE with declarations is refused.",
       .example = {.before = "# Examine element text and attribute values of XML bodies; a DOCTYPE with declarations "
                             "is refused\n",
                   .value = true}});

  // Its before text speaks of larger and deeper bodies, and so heads the BodyDepth line as well.
  add({.name = "BodySizeKB",
       .type = KeyType::Int,
       .bind = &C::BodySizeKB,
       .defaultText = "1024",
       .range = IntRange{.min = 1, .fallback = 1024},
       .reload = Reload::Live,
       .readBy = "the JSON and XML body checks",
       .doc = "The largest JSON or XML body screened, in KB; a larger one is refused, never forwarded unexamined.",
       .example = {.before = "# Larger or deeper JSON and XML bodies are refused, never forwarded unexamined\n",
                   .value = true}});

  // Has no heading of its own and relies on the one of BodySizeKB; moving either entry would leave
  // this line under the wrong comment.
  add({.name = "BodyDepth",
       .type = KeyType::Int,
       .bind = &C::BodyDepth,
       .defaultText = "32",
       .range = IntRange{.min = 1, .fallback = 32},
       .reload = Reload::Live,
       .readBy = "the JSON and XML body checks",
       .doc = "The deepest nesting of a JSON or XML body screened; a deeper one is refused.",
       .example = {.value = true}});

  // Printed as a flow list through yamlScalar: [] when empty, [Referer, Origin] with two names.
  add({.name = "ScreenHeaders",
       .type = KeyType::List,
       .bind = &C::ScreenHeaders,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "the header check",
       .doc = "Further request headers examined like the User-Agent, e.g. [Referer, Origin, X-Forwarded-Host].",
       .example = {.before = "# Headers examined like the User-Agent, e.g. [Referer, Origin, X-Forwarded-Host]\n",
                   .value = true}});

  // Fixed at start, so RestartNeeded names it when a reload brings another number. The range works
  // as for the live keys.
  add({.name = "HeaderFields",
       .type = KeyType::Int,
       .bind = &C::HeaderFields,
       .defaultText = "256",
       .range = IntRange{.min = 1, .fallback = 256},
       .reload = Reload::Restart,
       .readBy = "the front servers' request head parser",
       .doc = "The most field lines of a request head; a request with more gets 431. Browsers send about twenty.",
       .example = {.before = "\n# Field lines of a request head; a request with more gets 431 (NOT auto-reloaded)\n",
                   .value = true}});

  // Minimum and fallback are both 1, so an empty, zero or negative value ends up as 1 once
  // ApplyKeyRanges has run.
  add({.name = "HeaderSizeMB",
       .type = KeyType::Int,
       .bind = &C::HeaderSizeMB,
       .defaultText = "1",
       .range = IntRange{.min = 1, .fallback = 1},
       .reload = Reload::Restart,
       .readBy = "the front servers' request head parser",
       .doc = "The largest request head in MB (1,000,000 bytes); a larger one gets 431."});

  // Names lets "Analysers: all" stand without brackets; it is stored as a list of one and printed
  // back as [all]. The reader does not check the names themselves.
  add({.name = "Analysers",
       .type = KeyType::Names,
       .bind = &C::Analysers,
       .defaultText = "[]",
       .rangeText = "SQL, XSS, SHELL, PATH, JAVA, PHP, TEMPLATE, JNDI, LDAP, CRLF, NOSQL, all or none",
       .reload = Reload::Live,
       .readBy = "the injection detector",
       .doc = "Language analysers: a value is judged by what it does in the language it lands in. Without "
              "them detection is the catalogues' alone. A name that is no analyser is named in the summary.",
       .example = {.before = "# Language analysers: a value is judged by what it does in the language it lands in\n"
                             "# (SQL, XSS, SHELL, PATH, JAVA, PHP, TEMPLATE, JNDI, LDAP, CRLF, NOSQL, or all); "
                             "default none\n",
                   .value = true}});

  // Read by a custom reader, for which FormatKeyValue has no text, so the example file carries a
  // fixed sample that is commented out. A written list would switch the default off, which the
  // comment sign avoids.
  add({.name = "Catalogues",
       .type = KeyType::Names,
       .bind = &readCatalogues,
       .defaultText = "all six",
       .rangeText = "SIMPLE, HTML, SQL, CLI, SRC, WINDOWS, all or none",
       .reload = Reload::Live,
       .readBy = "the injection detector",
       .doc = "The sample catalogues in force; absent, all six. Written, only those listed.",
       .example = {.before = "# The catalogues in force (SIMPLE, HTML, SQL, CLI, SRC, WINDOWS); default all six\n",
                   .sample = "#Catalogues: [SIMPLE, HTML, SQL, CLI, SRC, WINDOWS]\n"}});

  // Its heading also explains the route forms used by DetectOnlyRoutes, which follows without a
  // heading. Keep the two side by side.
  add({.name = "DetectOnly",
       .type = KeyType::Bool,
       .bind = &C::DetectOnly,
       .defaultText = "false",
       .reload = Reload::Live,
       .readBy = "the screening verdict",
       .doc = "What would be blocked is logged (DETECT lines) and forwarded.",
       .example = {.before =
                       "# Log what would be blocked (DETECT lines) and forward it: everywhere, or on these routes\n"
                       "# (\"host\", \"host/path-prefix\" or \"/path-prefix\")\n",
                   .value = true}});

  // The sample is a comment, so the routes in force are not printed. rangeText is prose for the
  // page; nothing in the reader checks an entry against it.
  add({.name = "DetectOnlyRoutes",
       .type = KeyType::List,
       .bind = &C::DetectOnlyRoutes,
       .defaultText = "[]",
       .rangeText = "\"host\", \"host/path-prefix\" or \"/path-prefix\"",
       .reload = Reload::Live,
       .readBy = "the screening verdict",
       .doc = "DetectOnly on these routes alone.",
       .example = {.sample = "#DetectOnlyRoutes: [staging.example.kv, example.kv/beta/]\n"}});

  // The nested keys carry no bind: readExclusions assigns them by name. They are listed here for
  // the unknown-key check, the messages and the page, so a new one needs an entry here and a line
  // in that reader. Their own texts leave out reload, which the page does not print for nested
  // keys.
  add({.name = "FieldExclusions",
       .type = KeyType::Exclusions,
       .bind = &readExclusions,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "the injection detector",
       .doc = "Fields not judged by the analysers and catalogues named (neither named: by nothing). Each entry "
              "is a mapping of the keys below.",
       .example = {.before = "# Fields not judged by the analysers and catalogues named (neither named: by nothing);\n"
                             "# Check: URL, FORM, COOKIE, JSON, XML, HEADER or UA; Field is the decoded name "
                             "(\"utm_*\" ends in any)\n",
                   .sample = "#FieldExclusions:\n"
                             "#\t- {Path: /forum/post, Check: FORM, Field: message, Analysers: [SQL], Catalogues: "
                             "[SQL, CLI]}\n"},
       .keys = {
           {.name = "Path",
            .type = KeyType::Text,
            .readBy = "the exclusion",
            .doc = "The path prefix; empty: every path."},
           {.name = "Check",
            .type = KeyType::Text,
            .rangeText = "URL, FORM, COOKIE, JSON, XML, HEADER or UA",
            .readBy = "the exclusion",
            .doc = "The check whose fields are excluded; empty: every check."},
           {.name = "Field",
            .type = KeyType::Text,
            .readBy = "the exclusion",
            .doc = "The decoded field name; a trailing * matches any end (utm_*)."},
           {.name = "Analysers",
            .type = KeyType::Names,
            .readBy = "the exclusion",
            .doc = "The analysers that do not judge the field."},
           {.name = "Catalogues",
            .type = KeyType::Names,
            .readBy = "the exclusion",
            .doc = "The catalogues that do not judge the field."},
       }});

  // The heading covers SkipSanitize too, which comes next with a sample alone. The reader stores
  // each method's names as one text.
  add({.name = "SkipDetection",
       .type = KeyType::TextMap,
       .bind = &C::RawSkipDetection,
       .defaultText = "none",
       .rangeText = "keys GET, POST or COOKIE (URL, FORM); values comma-separated field names",
       .reload = Reload::Live,
       .readBy = "the injection detector",
       .doc = "Fields examined by nothing, per method: GET (the query), POST (the form) or COOKIE to a "
              "comma-separated list of field names.",
       .example = {.before = "# Skip the detection or the sanitizing of fields, per method (GET, POST, COOKIE)\n",
                   .sample = "#SkipDetection:\n#\tGET: utm_source, utm_campaign\n"}});

  add({.name = "SkipSanitize",
       .type = KeyType::TextMap,
       .bind = &C::RawSkipSanitize,
       .defaultText = "none",
       .rangeText = "keys GET, POST or COOKIE (URL, FORM); values comma-separated field names",
       .reload = Reload::Live,
       .readBy = "the form sanitizer",
       .doc = "Fields the sanitizer leaves unchanged, per method, written as SkipDetection.",
       .example = {.sample = "#SkipSanitize:\n#\tPOST: password\n"}});

  // An unset value prints as true, because FormatKeyValue falls back on defaultText; the example
  // file thus shows "Sanitize: true" when nothing was written. Changing that text changes the
  // printed value and the comparison, not just the page.
  add({.name = "Sanitize",
       .type = KeyType::Switch,
       .bind = &C::PSanitize,
       .defaultText = "true",
       .reload = Reload::Live,
       .readBy = "the form sanitizer",
       .doc = "false: the form sanitizer rewrites nothing; a value reaches the backend byte for byte or is refused.",
       .example = {.before = "# false: the form sanitizer rewrites nothing; a value reaches the backend byte for byte "
                             "or is refused\n",
                   .value = true}});

  add({.name = "BackendConnections",
       .type = KeyType::Int,
       .bind = &C::BackendConnections,
       .defaultText = "256",
       .range = IntRange{.min = 1, .fallback = 256},
       .reload = Reload::Live,
       .readBy = "the backend connection pool",
       .doc = "The most connections open to one backend address, idle pooled ones included. A request that finds "
              "them all taken waits up to 2 s for one, then gets 503 with Retry-After: 2.",
       .example = {.before = "\n# Connections open to one backend at most; requests beyond them wait up to 2 s, then "
                             "get 503\n",
                   .value = true}});

  // The addresses are stored as texts; the reader checks that the value is a list, not that an
  // entry is an address. An IPv6 entry is quoted when printed, because of its colons.
  add({.name = "TrustedProxies",
       .type = KeyType::List,
       .bind = &C::TrustedProxies,
       .defaultText = "[]",
       .rangeText = "IPv4 or IPv6 addresses and CIDR ranges",
       .reload = Reload::Live,
       .readBy = "the client address of every request (forwarding, logs, bans and limits)",
       .doc = "Proxies whose X-Forwarded-For is believed: from such a peer the client is the right-most address "
              "of that header that is not itself trusted. From any other peer, and always when the list is empty, "
              "the client is the peer. An entry that is no address or range is named in the summary and ignored.",
       .example = {.before = "\n# Proxies (addresses or CIDR ranges) whose X-Forwarded-For is believed; the client is "
                             "then\n# the right-most address that is not one of them. Empty: the client is the "
                             "connection's peer\n",
                   .value = true}});

  add({.name = "RedactFields",
       .type = KeyType::List,
       .bind = &C::RedactFields,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "every log line and record",
       .doc = "Field names, besides the built-in marks (password, passwd, secret, token, api_key, authorization, "
              "the words pass and pwd, the CSRF field), whose values the logs show as [redacted, N bytes]; each "
              "is matched as a word or run of words (card_number matches billing_card_number).",
       .example = {.before = "# Logs show the values of secret fields as [redacted, N bytes]: names holding password, "
                             "passwd,\n# secret, token, api_key, authorization..., the words pass and pwd, the CSRF "
                             "field, cookies, and these\n",
                   .value = true}});

  // Carries no IntRange, since 200 together with 400 to 499 is not one interval. ApplyKeyRanges
  // therefore passes it by, and the page prints rangeText instead.
  add({.name = "BlockStatus",
       .type = KeyType::Int,
       .bind = &C::BlockStatus,
       .defaultText = "200",
       .rangeText = "200 or 400 to 499; another value: 200, named in the summary",
       .reload = Reload::Live,
       .readBy = "the block page and the CSRF refusal",
       .doc = "The status of the block page and of a CSRF refusal, so that monitoring counts blocks as refusals. "
              "The page itself is unchanged; the not-found page keeps its 404.",
       .example = {.before = "# Status of the block page: 200, or a 4xx (e.g. 403) so that monitoring counts blocks "
                             "as refusals\n",
                   .value = true}});

  // A plain bool, so a file without the key leaves the member as the record had it, while an empty
  // value makes it false. defaultText is for the page alone here and is not consulted for the
  // value.
  add({.name = "WebSocket",
       .type = KeyType::Bool,
       .bind = &C::WebSocket,
       .defaultText = "true",
       .reload = Reload::Live,
       .readBy = "the WebSocket handshake and relay",
       .doc = "WebSocket pass-through: a valid handshake is screened as the GET it is and, once the backend "
              "switches, the messages are relayed both ways. false: handshakes go on without their Upgrade.",
       .example = {.before = "\n# WebSocket pass-through: the handshake is screened as a GET, then the messages are "
                             "relayed\n",
                   .value = true}});

  add({.name = "WebSocketIdleSeconds",
       .type = KeyType::Int,
       .bind = &C::WebSocketIdleSeconds,
       .defaultText = "60",
       .range = IntRange{.min = 1, .fallback = 60},
       .reload = Reload::Live,
       .readBy = "the WebSocket relay",
       .doc = "A tunnel with no byte either way for this many seconds is closed.",
       .example = {.before = "# A WebSocket tunnel with no traffic either way for this long is closed\n",
                   .value = true}});

  add({.name = "WebSocketMessageKB",
       .type = KeyType::Int,
       .bind = &C::WebSocketMessageKB,
       .defaultText = "1024",
       .range = IntRange{.min = 1, .fallback = 1024},
       .reload = Reload::Live,
       .readBy = "the WebSocket relay",
       .doc = "The largest payload of one WebSocket message, its fragments together, in KB; a larger one closes "
              "the tunnel with close code 1009.",
       .example = {.before = "# The largest WebSocket message (its fragments together); a larger one closes the "
                             "tunnel\n",
                   .value = true}});

  add({.name = "HTTP2",
       .type = KeyType::Bool,
       .bind = &C::HTTP2,
       .defaultText = "false",
       .reload = Reload::Restart,
       .readBy = "the TLS front servers",
       .doc = "HTTP/2 on the TLS front servers: ALPN offers h2 before http/1.1, and each stream is screened and "
              "forwarded as an HTTP/1.1 request is; the backends are still spoken to in HTTP/1.1. Streams per "
              "connection, resets, header blocks and control frames are bounded; a client past a bound gets "
              "GOAWAY.",
       .example = {.before = "\n# HTTP/2 on the TLS front servers (h2 in ALPN, next to http/1.1); backends stay "
                             "HTTP/1.1\n",
                   .value = true}});

  // Stored as texts in RawBan, each checked against the types and ranges below: "After: 5" and
  // "Within: 60s" become "5" and "60s". Keys left out are absent from the map, not filled in by
  // the reader, so whoever parses RawBan supplies the defaults named here.
  add({.name = "Ban",
       .type = KeyType::Mapping,
       .bind = &C::RawBan,
       .defaultText = "off",
       .reload = Reload::Live,
       .readBy = "abuse control",
       .doc = "A client refused After times Within a while (block page, CSRF refusal, a head that does not "
              "parse) gets the block page For a while, nothing screened or forwarded. Written, the keys left "
              "out take their defaults.",
       .example = {.before = "\n# Abuse control (off when absent): a client refused After times Within a while (block "
                             "page,\n# CSRF refusal, malformed head) gets the block page For a while, nothing "
                             "forwarded\n",
                   .sample = "#Ban:\n#\tAfter: 5\n#\tWithin: 60s\n#\tFor: 10m\n"},
       .keys = {
           {.name = "After",
            .type = KeyType::Int,
            .defaultText = "5",
            .range = IntRange{.min = 1, .fallback = 5},
            .readBy = "abuse control",
            .doc = "Refusals that start a ban."},
           {.name = "Within",
            .type = KeyType::Duration,
            .defaultText = "60s",
            .readBy = "abuse control",
            .doc = "The window the refusals are counted in."},
           {.name = "For",
            .type = KeyType::Duration,
            .defaultText = "10m",
            .readBy = "abuse control",
            .doc = "How long a ban lasts."},
       }});

  // Needs a custom reader because Paths is a mapping within the mapping. Requests, Connections and
  // IPv6Prefix are checked by nestedScalar; Paths, being a TextMap, is handed to the function in
  // readLimits, where its prefixes and rates are checked.
  add({.name = "Limits",
       .type = KeyType::Mapping,
       .bind = &readLimits,
       .defaultText = "off",
       .reload = Reload::Live,
       .readBy = "abuse control",
       .doc = "Request rates and open connections per client; over a rate: 429 with Retry-After and no backend "
              "work.",
       .example = {.before = "# Requests per client (a token bucket holding twice the rate; over it: 429 with "
                             "Retry-After),\n# open connections per client, stricter rates for path prefixes; IPv6 "
                             "clients count per /64\n",
                   .sample =
                       "#Limits:\n#\tRequests: 50/s\n#\tConnections: 64\n#\tIPv6Prefix: 64\n#\tPaths:\n#\t\t/login: "
                       "5/m\n"},
       .keys = {
           {.name = "Requests",
            .type = KeyType::Rate,
            .defaultText = "none",
            .readBy = "abuse control",
            .doc = "Requests per client: a token bucket holding twice the rate."},
           {.name = "Connections",
            .type = KeyType::Int,
            .defaultText = "none",
            .range = IntRange{.min = 1},
            .readBy = "abuse control",
            .doc = "Open connections per client; a new one beyond them is closed at once."},
           {.name = "IPv6Prefix",
            .type = KeyType::Int,
            .defaultText = "64",
            .range = IntRange{.min = 1, .max = 128, .fallback = 64},
            .readBy = "abuse control",
            .doc = "IPv6 clients are counted per prefix of this many bits."},
           {.name = "Paths",
            .type = KeyType::TextMap,
            .defaultText = "none",
            .rangeText = "path prefixes (beginning with /) to rates",
            .readBy = "abuse control",
            .doc = "Stricter rates for path prefixes, the longest that matches, each a bucket of its own."},
       }});

  add({.name = "AllowList",
       .type = KeyType::List,
       .bind = &C::AllowList,
       .defaultText = "[]",
       .rangeText = "IPv4 or IPv6 addresses and CIDR ranges",
       .reload = Reload::Live,
       .readBy = "abuse control",
       .doc = "Addresses and ranges never limited or banned.",
       .example = {.before = "# Addresses and CIDR ranges never limited or banned\n",
                   .sample = "#AllowList: [127.0.0.1, 192.0.2.0/24, 2001:db8::/48]\n"}});
  // The reader accepts any text; the form in rangeText is not tested at this stage. The sample is
  // commented out, so the example file does not show the address in force.
  add({.name = "Redis",
       .type = KeyType::Text,
       .bind = &C::Redis,
       .defaultText = "none",
       .rangeText = "redis://[:password@]host[:port][/db]",
       .reload = Reload::Restart,
       .readBy = "abuse control and the certificate store",
       .doc = "A Redis shared by a fleet of instances. Bans started by one instance are published and every "
              "instance bans the client within about a second; requests served under Limits are counted with "
              "the fleet, so the instances together keep one rate. Certificates, challenge answers and the locks "
              "of their orders live in it too, unless CertStore is dir. Requests never wait for Redis: a Redis "
              "that is down or slow leaves each instance to its local tables (logged once, and once when it is "
              "back), and a Redis unreachable at start leaves the certificates in the directory.",
       .example = {.before = "\n# A Redis shared by several kova instances: bans, rates and certificates\n",
                   .sample = "#Redis: redis://127.0.0.1:6379/0\n"}});
  // defaultText is a sentence here, which is fine for a text key: it is printed on the page and
  // not taken as a value.
  add({.name = "CertStore",
       .type = KeyType::Text,
       .bind = &C::CertStore,
       .defaultText = "redis when Redis is set, else dir",
       .rangeText = "redis or dir",
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "Where the certificates, challenge answers and order locks of a fleet are kept: in Redis, or in "
              "the certs directory (which the instances may share) with lock files."});

  // Not in the example file: CA accounts are the operator's to add.
  add({.name = "ACMEDirectory",
       .type = KeyType::Text,
       .bind = &C::ACMEDirectory,
       .defaultText = "Let's Encrypt (https://acme-v02.api.letsencrypt.org/directory)",
       .rangeText = "an https URL",
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "The directory of the ACME CA that issues the automatic certificates. When it offers renewal "
              "information (RFC 9773), a certificate is renewed in the window the CA suggests; otherwise when a "
              "third of its lifetime is left."});
  // Summary prints this id, whereas its partner ACMEEABHMACKey is left out there.
  add({.name = "ACMEEABKeyID",
       .type = KeyType::Text,
       .bind = &C::ACMEEABKeyID,
       .defaultText = "none",
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "The key id of the external account binding (RFC 8555 section 7.3.4) a CA such as ZeroSSL or "
              "Google Trust Services hands out; set together with ACMEEABHMACKey."});
  // Has no example, and must not get one with value set: String would then write the key into the
  // example file in clear. RestartNeeded can mention it, since its messages carry the key's name
  // and no value.
  add({.name = "ACMEEABHMACKey",
       .type = KeyType::Text,
       .bind = &C::ACMEEABHMACKey,
       .defaultText = "none",
       .rangeText = "base64url",
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "The MAC key of the external account binding, base64url as the CA gives it. It signs the account "
              "registration only and never appears in a log or the example file."});
  add({.name = "ACMEFallbackDirectory",
       .type = KeyType::Text,
       .bind = &C::ACMEFallbackDirectory,
       .defaultText = "none",
       .rangeText = "an https URL",
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "A second ACME CA. A domain whose orders from the first failed ACMEFallbackAfter times in a row, "
              "or which the first asked to wait longer than an hour (Retry-After, rate limits), is ordered from "
              "this one; after a certificate from it, the next renewal tries the first CA once again."});
  add({.name = "ACMEFallbackEABKeyID",
       .type = KeyType::Text,
       .bind = &C::ACMEFallbackEABKeyID,
       .defaultText = "none",
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "The key id of the second CA's external account binding."});
  // Kept out of the example file for the same reason as ACMEEABHMACKey.
  add({.name = "ACMEFallbackEABHMACKey",
       .type = KeyType::Text,
       .bind = &C::ACMEFallbackEABHMACKey,
       .defaultText = "none",
       .rangeText = "base64url",
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "The MAC key of the second CA's external account binding."});
  // The range is written by position: minimum 1, maximum 100, fallback 3. A value of 0 or 101
  // becomes 3 and 100 stays. The page prints "1 to 100", since the upper bound is not the largest
  // int.
  add({.name = "ACMEFallbackAfter",
       .type = KeyType::Int,
       .bind = &C::ACMEFallbackAfter,
       .defaultText = "3",
       .range = IntRange{1, 100, 3},
       .reload = Reload::Restart,
       .readBy = "the certificate manager",
       .doc = "How many failed attempts in a row at the first CA send a domain to the second."});

  // Not in the example file.
  add({.name = "IP",
       .type = KeyType::ListMap,
       .bind = &C::IP,
       .defaultText = "Blacklist: [127.0.0.4]",
       .rangeText = "lists Blacklist, Whitelist, Graylist of IPv4 or IPv6 addresses and CIDR ranges",
       .reload = Reload::Live,
       .readBy = "the black list check",
       .doc = "Named address lists. A request whose peer, client or any address its X-Forwarded-For names (believed "
              "or not) is on the Blacklist, as an address or within a range (10.0.0.0/8, 2001:db8::/32), gets the "
              "block page. Whitelist and Graylist have no effect (warned about). Parsed at load; an entry that is "
              "neither address nor range is an error."});

  // SameKeyValue singles this key out by its name and compares whether CSRF is on, so renaming the
  // key means changing that test too. There is no example, so the value does not reach the example
  // file.
  add({.name = "CSRFSecret",
       .type = KeyType::Text,
       .bind = &C::CSRFSecret,
       .defaultText = "- (off)",
       .reload = Reload::Restart,
       .readBy = "the CSRF protection",
       .doc = "The CSRF switch: \"-\" or empty is off, any other value on. The key itself is always generated "
              "afresh at start; the value is never used as the key."});

  add({.name = "CSRFField",
       .type = KeyType::Text,
       .bind = &C::CSRFField,
       .defaultText = "kova-CSRF",
       .reload = Reload::Restart,
       .reloadNote = "the cookie check follows a reload; the CSRF protection keeps its field until a restart",
       .readBy = "the CSRF protection, the cookie check and the log redaction",
       .doc = "The name of the CSRF form field and cookie; the request header is X- and this name."});

  // The name has a hyphen and the member SimpleAdd has none. Lookups go by the name, so
  // "SimpleAdd" in a file is an unknown key.
  add({.name = "Simple-Add",
       .type = KeyType::List,
       .bind = &C::SimpleAdd,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "the SIMPLE catalogue",
       .doc = "Samples added to the SIMPLE catalogue."});
  add({.name = "Simple-Remove",
       .type = KeyType::List,
       .bind = &C::SimpleRemove,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "the SIMPLE catalogue",
       .doc = "Samples removed from the SIMPLE catalogue."});
  add({.name = "Add",
       .type = KeyType::List,
       .bind = &C::Add,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "the HTML, CLI, SQL, SRC and WINDOWS catalogues",
       .doc = "Samples added to each of HTML, CLI, SQL, SRC and WINDOWS, lower-cased."});
  add({.name = "Remove",
       .type = KeyType::List,
       .bind = &C::Remove,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "the HTML, CLI, SQL, SRC and WINDOWS catalogues",
       .doc = "Samples removed from each of those five; an entry is compared as written (lower case)."});
  add({.name = "Exceptions",
       .type = KeyType::List,
       .bind = &C::Exceptions,
       .defaultText = "[]",
       .reload = Reload::Live,
       .readBy = "the injection detector",
       .doc = "Texts never treated as injection; one equal to a catalogue sample removes it from every catalogue."});

  add({.name = "UploadSizeMB",
       .type = KeyType::Int,
       .bind = &C::UploadSizeMB,
       .defaultText = "5",
       .range = IntRange{.min = 1, .fallback = 5},
       .reload = Reload::Live,
       .readBy = "the upload check",
       .doc = "The largest multipart body, in MB; a larger one is refused."});
  // The reader stores extension and types as they are written; the dot and the commas are dealt
  // with by whoever uses the map.
  add({.name = "UploadTypes",
       .type = KeyType::TextMap,
       .bind = &C::UploadTypes,
       .defaultText = ".jpg, .jpeg, .png, .gif images",
       .rangeText = "file extensions to comma-separated MIME types",
       .reload = Reload::Live,
       .readBy = "the upload check",
       .doc = "The file types an upload may have: extension (with or without the dot) to the MIME types its "
              "content may sniff as. A file of another type is refused."});

  add({.name = "MetricsAddr",
       .type = KeyType::Text,
       .bind = &C::MetricsAddr,
       .defaultText = "off",
       .rangeText = "host:port, an address to listen on",
       .reload = Reload::Restart,
       .readBy = "the Prometheus metrics endpoint",
       .doc = "Where /metrics is served in Prometheus text format (requests, blocks, backends, connections, "
              "reloads, certificate expiry). An address that does not parse is an error, at start and on reload."});
  add({.name = "JSONAttackLog",
       .type = KeyType::Bool,
       .bind = &C::JSONAttackLog,
       .defaultText = "false",
       .reload = Reload::Live,
       .readBy = "the attack log",
       .doc = "Adds attacks.json (one JSON object per attack and suspect record) and the block page's X-ID to "
              "the text attack lines."});
  // The custom reader refuses an unknown word at its line. shown is what lets a custom key print
  // and compare at all: without it FormatKeyValue gives an empty text.
  add({.name = "AccessLog",
       .type = KeyType::Text,
       .bind = &readAccessLog,
       .defaultText = "text",
       .rangeText = "text, combined or json",
       .reload = Reload::Live,
       .readBy = "the access log",
       .doc = "The form of the access line. text: the line of each accepted request in default.log, before it is "
              "forwarded. combined: the NCSA combined format web log tools read; json: one object per request "
              "(time, client, direct, method, host, target, scheme, protocol, status, bytes, duration, "
              "upstream_time, user_agent, referer, request_id, verdict). Both write one line per request, refused "
              "and failed ones included, to access.log once the answer is written, with secrets redacted.",
       .example = {.before = "\n# The access line: text (default.log), or combined or json (access.log, one line per "
                             "request)\n",
                   .value = true,
                   .shown = &shownAccessLog}});
  add({.name = "RequestID",
       .type = KeyType::Bool,
       .bind = &C::RequestID,
       .defaultText = "false",
       .reload = Reload::Live,
       .readBy = "the request pipeline and the logs",
       .doc = "Gives every request an id, a time-ordered UUID (version 7): sent to the backend as X-Request-Id "
              "(a client's own value is replaced; a TrustedProxies peer's is kept when it is one field of up to "
              "128 letters, digits and -_.:+/=@), written in the access line, attacks.log and attacks.json, and "
              "shown on the block page in place of the X-ID.",
       .example = {.before = "# An id for every request: X-Request-Id to the backend, in every log line and on the "
                             "block page\n",
                   .value = true}});
  // 0 is a meaningful value here, and an empty line gives it too. There is no IntRange, so
  // ApplyKeyRanges leaves the number as read.
  add({.name = "EventLoops",
       .type = KeyType::Int,
       .bind = &C::EventLoops,
       .defaultText = "0 (one per core kova may run on)",
       .rangeText = "0 or more",
       .reload = Reload::Restart,
       .readBy = "the event loops",
       .doc = "The number of event-loop threads; 0 or absent: one per core of the process's CPU affinity."});
  add({.name = "FastScan",
       .type = KeyType::Bool,
       .bind = &C::FastScan,
       .defaultText = "true",
       .reload = Reload::Restart,
       .readBy = "the sample scan",
       .doc = "Once screening is busy, a faster scan of the catalogues is compiled in the background (a few "
              "seconds of one core and about 180 MB while it runs); false keeps the first scan alone."});

  // The entry exists so that a file holding the key is not answered with an unknown-key mistake.
  // Its value is still checked to be a mapping of names to texts.
  add({.name = "Logs",
       .type = KeyType::TextMap,
       .bind = &C::Logs,
       .reload = Reload::Live,
       .readBy = "nothing",
       .doc = "Accepted for old files; the log files have fixed names.",
       .unread = true});
  add({.name = "CaptchaLength",
       .type = KeyType::Int,
       .bind = &C::CaptchaLength,
       .defaultText = "6",
       .reload = Reload::Live,
       .readBy = "nothing",
       .doc = "Accepted for old files; nothing reads it.",
       .unread = true});
  add({.name = "CaptchaCaseSensitive",
       .type = KeyType::Bool,
       .bind = &C::CaptchaCaseSensitive,
       .defaultText = "false",
       .reload = Reload::Live,
       .readBy = "nothing",
       .doc = "Accepted for old files; nothing reads it.",
       .unread = true});
  return t;
}

}  // namespace

// These phrases have to fit two sentences: "... is not a whole number" in nestedScalar and "Type:
// a whole number" on the page. The switch has no default, so a compiler that warns about unhandled
// enumerators can point at a new type; the last return covers values outside the enumeration.
std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::Bool:
    case KeyType::Switch:
      return "true or false";
    case KeyType::Int:
      return "a whole number";
    case KeyType::Text:
      return "a text";
    case KeyType::List:
      return "a list of texts";
    case KeyType::Names:
      return "a list of names, or one name";
    case KeyType::TextMap:
      return "a mapping of names to texts";
    case KeyType::ListMap:
      return "a mapping of names to lists";
    case KeyType::Duration:
      return "a duration";
    case KeyType::Rate:
      return "a rate";
    case KeyType::Mapping:
      return "a mapping";
    case KeyType::Exclusions:
      return "a list of mappings";
    case KeyType::Notes:
      return "any value";
  }
  return "a value";
}

// Built at the first call; the language makes that initialisation happen once even with several
// threads. The table does not change afterwards, so pointers to its entries stay valid until the
// process ends its statics.
const std::vector<ConfigKey>& ConfigKeys() {
  static const std::vector<ConfigKey> table = makeTable();
  return table;
}

// A plain walk that compares exactly, so case counts: "methods" is not found. The pointer leads
// into the static table and is not the caller's to free.
const ConfigKey* FindConfigKey(std::string_view name) {
  for (const ConfigKey& k : ConfigKeys())
    if (k.name == name) return &k;
  return nullptr;
}

// The result points into parent.keys and lives as long as parent does. Just the direct children
// are searched, not theirs.
const ConfigKey* FindNestedKey(const ConfigKey& parent, std::string_view name) {
  for (const ConfigKey& k : parent.keys)
    if (k.name == name) return &k;
  return nullptr;
}

// Works for the whole table and for the children of one key. The sorting makes messages
// independent of the table's order: Ban lists After, Within, For, and the names come out as After,
// For, Within.
std::vector<std::string> KeyNames(std::span<const ConfigKey> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const ConfigKey& k : keys) out.emplace_back(k.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Sorted once and kept, since each parse needs the list for its unknown-key hints.
const std::vector<std::string>& KnownConfigKeys() {
  static const std::vector<std::string> keys = KeyNames(ConfigKeys());
  return keys;
}

void ReportConfigMistake(const YAML::Node& at, std::string_view what) {
  if (tReading == nullptr || tReading->config == nullptr) return;
  tReading->config->problems.push_back(fmt::format("{}{}: {}", lineOf(at), tReading->key, what));
}

// A custom reader takes over completely; otherwise the type of the bound member chooses the
// setter. key.type is consulted just where one member type serves two forms: a vector of texts for
// List or Names, a map of texts for TextMap or Mapping.
void ReadConfigKey(const ConfigKey& key, const YAML::Node& v, Configuration& c) {
  if (const auto* custom = std::get_if<CustomReader>(&key.bind)) return (*custom)(v, c);
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        // The lambda is compiled for each alternative of bind, so the custom one needs a branch
        // although it has returned above. A key with nothing bound is read and ignored.
        if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, CustomReader>) {
          return;
        } else if constexpr (std::is_same_v<M, bool C::*>) {
          setBool(v, c.*member);
        } else if constexpr (std::is_same_v<M, std::optional<bool> C::*>) {
          setOptBool(v, c.*member);
        } else if constexpr (std::is_same_v<M, int C::*>) {
          setInt(v, c.*member);
        } else if constexpr (std::is_same_v<M, std::string C::*>) {
          setString(v, c.*member);
        } else if constexpr (std::is_same_v<M, std::vector<std::string> C::*>) {
          if (key.type == KeyType::Names) {
            setNames(v, c.*member);
          } else {
            setList(v, c.*member);
          }
        } else if constexpr (std::is_same_v<M, std::map<std::string, std::string> C::*>) {
          // setMapping knows the allowed keys from the table and checks each value; setStringMap
          // takes whatever names the file has. A Mapping entry without nested keys would therefore
          // refuse all its content.
          if (key.type == KeyType::Mapping) {
            setMapping(key, v, c.*member);
          } else {
            setStringMap(v, c.*member);
          }
        } else if constexpr (std::is_same_v<M, std::map<std::string, std::vector<std::string>> C::*>) {
          setListMap(v, c.*member);
        } else if constexpr (std::is_same_v<M, int64_t C::*>) {
          setDuration(v, c.*member);
        } else if constexpr (std::is_same_v<M, std::optional<Rate> C::*>) {
          setRate(v, c.*member);
        }
      },
      key.bind);
}

// An Error comes back for text that is not YAML. Wrong keys and values do not count as one: they
// are gathered in c.problems and nullopt is returned, so a caller has to look there too. Fields
// the text does not mention keep what c held on entry. A key written twice is read twice, in
// order.
MaybeError ParseConfigYAML(std::string_view text, Configuration& c) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return std::nullopt;  // empty document or not a mapping: nothing to take
    // Declared before reset, so it is destroyed after it: tReading is back to null before the
    // context goes away. As the pointer is set to null and not to its former value, a reader must
    // not start another parse on the same thread.
    ReadContext ctx;
    ctx.config = &c;
    tReading = &ctx;
    // A destructor clears the pointer on the way out through an exception as well. Left set, it
    // would point at a dead stack object for the next reader on this thread.
    struct Reset {
      ~Reset() { tReading = nullptr; }
    } reset;
    const auto& known = KnownConfigKeys();
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) {
        // There is no name to report under, and without this line the message would carry the key
        // read before it.
        ctx.key = "?";
        complain(kv.first, "a key must be a name");
        continue;
      }
      ctx.key = kv.first.Scalar();
      // Stored before the lookup, so unknown keys have a line as well, and counted from 1 as in
      // the messages.
      c.keyLines[ctx.key] = kv.first.Mark().line + 1;
      const ConfigKey* key = FindConfigKey(ctx.key);
      if (key == nullptr) {
        // The search goes on after an unknown key, so one run reports every such key in the file.
        complain(kv.first, UnknownKeyText(ctx.key, known));
        continue;
      }
      ReadConfigKey(*key, kv.second, c);
    }
  } catch (const YAML::ParserException& e) {
    // ParserException derives from Exception, so this handler has to stand before the general one
    // or it would not be reached. The line is added when the mark has one.
    if (e.mark.is_null()) return Error("YAML error: " + e.msg);
    return Error(fmt::format("YAML error: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return Error("YAML error: " + e.msg);
  }
  return std::nullopt;
}

namespace {

// A text as a YAML scalar in a flow list: plain when it reads back as
// itself, else double-quoted with escapes.
std::string yamlScalar(std::string_view s) {
  static constexpr std::string_view kSpecial = ",[]{}#:&*!|>'\"%@`?-~";
  // The outer blanks and the null words are tested first because a plain scalar would lose the
  // former and read the latter as null. Words such as yes stay plain: a list entry is read back as
  // text, whatever boolean it could be.
  bool plain = !s.empty() && s.front() != ' ' && s.back() != ' ' && s != "null" && s != "Null" && s != "NULL";
  for (size_t i = 0; plain && i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    // Indicators matter at the start and next to blanks; within a word most are harmless,
    // but a colon, comma, bracket or hash never is.
    if (ch < 0x20 || ch == 0x7f || ch >= 0x80) plain = false;
    if (std::string_view(",[]{}#").find(static_cast<char>(ch)) != std::string_view::npos) plain = false;
    if (ch == ':' || (i == 0 && kSpecial.find(static_cast<char>(ch)) != std::string_view::npos)) plain = false;
  }
  if (plain) return std::string(s);
  // Inside the quotes a backslash or quote gets a backslash and a control byte becomes an escape,
  // a tab \x09. Bytes from 0x80 on led to quoting but are copied as they are, which keeps UTF-8
  // text readable. An empty text comes out as a pair of quotes.
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

}  // namespace

// The text after "name: " in the example file, and what SameKeyValue compares for custom keys. A
// shown function comes before the bound member, so it can print a derived field in place of the
// one that was read.
std::string FormatKeyValue(const ConfigKey& key, const Configuration& c) {
  if (key.example.shown != nullptr) return key.example.shown(c);
  return std::visit(
      [&](auto member) -> std::string {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, CustomReader>) {
          return "";
        } else if constexpr (std::is_same_v<M, bool C::*>) {
          return std::string(FormatBool(c.*member));
        } else if constexpr (std::is_same_v<M, std::optional<bool> C::*>) {
          // An unset switch prints its default. Anything but exactly "true" in defaultText counts
          // as false, so a switch that is on by default must spell it that way.
          return std::string(FormatBool((c.*member).value_or(key.defaultText == "true")));
        } else if constexpr (std::is_same_v<M, int C::*>) {
          return std::to_string(c.*member);
        } else if constexpr (std::is_same_v<M, std::string C::*>) {
          return c.*member;
        } else if constexpr (std::is_same_v<M, std::vector<std::string> C::*>) {
          std::string out = "[";
          for (const std::string& item : c.*member) {
            // A size above 1 means that something follows the bracket already. This holds for an
            // empty text too, because yamlScalar turns it into two quote characters: an empty text
            // and GET give ["", GET].
            if (out.size() > 1) out += ", ";
            out += yamlScalar(item);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<M, std::map<std::string, std::string> C::*> ||
                             std::is_same_v<M, std::map<std::string, std::vector<std::string>> C::*>) {
          return "";  // mappings are shown by their samples
        } else if constexpr (std::is_same_v<M, int64_t C::*>) {
          return FormatDuration(c.*member);
        } else if constexpr (std::is_same_v<M, std::optional<Rate> C::*>) {
          return (c.*member) ? FormatRate(*(c.*member)) : std::string();
        }
      },
      key.bind);
}

// Compares settings by meaning where the stored fields would mislead: the CSRF switch, the
// optional switches and the custom keys each have a rule, and the rest compare their members
// directly.
bool SameKeyValue(const ConfigKey& key, const Configuration& a, const Configuration& b) {
  // The secret is made afresh at every load: only the switch compares.
  if (key.name == "CSRFSecret") return a.IsCSRF() == b.IsCSRF();
  return std::visit(
      [&](auto member) -> bool {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, CustomReader>) {
          // A custom key has no single member to compare, so its printed text stands in. Without a
          // shown function both texts are empty and the key counts as unchanged. The custom keys
          // in the table are live, so RestartNeeded does not ask about them; one that needs a
          // restart would have to have a shown function.
          return FormatKeyValue(key, a) == FormatKeyValue(key, b);
        } else if constexpr (std::is_same_v<M, std::optional<bool> C::*>) {
          // Absent is the default: writing it out changes nothing.
          const bool fallback = key.defaultText == "true";
          return (a.*member).value_or(fallback) == (b.*member).value_or(fallback);
        } else {
          return a.*member == b.*member;
        }
      },
      key.bind);
}

// running is the configuration fixed at start, old the one loaded before, next the one being
// loaded. Say HeaderFields started at 256. A reload to 512 differs from old and from running:
// "changed". A further reload without touching it says nothing, since old and next agree. A reload
// back to 256 differs from old but equals running: "back to the value in force".
std::vector<std::string> RestartNeeded(const Configuration& running, const Configuration& old,
                                       const Configuration& next) {
  std::vector<std::string> out;
  for (const ConfigKey& key : ConfigKeys()) {
    // The reload test comes first, so live keys are not compared at all. Comparing with old and
    // not with running is what keeps one change from being announced again at each later reload.
    if (key.reload != Reload::Restart || SameKeyValue(key, old, next)) continue;
    if (SameKeyValue(key, running, next)) {
      out.push_back(fmt::format("{}: back to the value in force", key.name));
    } else {
      out.push_back(fmt::format("{}: changed; the value in force stays until a restart", key.name));
    }
  }
  return out;
}

// Handles top-level keys that have a range and an int member; ranges of nested keys are checked in
// nestedScalar. Nothing is reported from here. A fallback has to lie within its own range, or this
// would store a value that it refuses itself.
void ApplyKeyRanges(Configuration& c) {
  for (const ConfigKey& key : ConfigKeys()) {
    if (!key.range) continue;
    const auto* member = std::get_if<int C::*>(&key.bind);
    if (member == nullptr) continue;
    // member points at the variant's content, which is itself a pointer to a member, hence the two
    // stars. The reference lets the next line change the record: a BodyDepth of 0 is below 1 and
    // becomes 32.
    int& v = c.**member;
    if (v < key.range->min || v > key.range->max) v = key.range->fallback;
  }
}

}  // namespace kova

namespace kova {
namespace {

// Text safe in a roff line: backslashes and minus signs escaped, and a line
// never begins with a control character.
std::string roff(std::string_view text) {
  // "kova -t" becomes "kova \-t". Existing roff markup must not be passed in, as its backslashes
  // would be escaped and printed.
  std::string out;
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
  }
  // \& prints nothing but takes the first place, so a text that begins with a dot, such as ".jpg",
  // is not read as a request. Just the very first character is looked at, so text must not hold
  // line breaks followed by a dot or an apostrophe.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A numeric range wins over rangeText, so a key that has both prints the numbers. The result is
// plain text; describe escapes it. An empty result means that there is no range to mention.
std::string rangeLine(const ConfigKey& k) {
  if (k.range) {
    // The largest int stands for no upper bound: URLLength gives "1 or more" and ACMEFallbackAfter
    // "1 to 100".
    const std::string bounds = k.range->max == std::numeric_limits<int>::max()
                                   ? fmt::format("{} or more", k.range->min)
                                   : fmt::format("{} to {}", k.range->min, k.range->max);
    // A fallback of 0 is taken to mean that there is none, so 0 cannot be used as a real
    // replacement value for a key.
    if (k.range->fallback != 0)
      return fmt::format("{}; a value outside it is replaced by {} (a warning names it)", bounds, k.range->fallback);
    return fmt::format("{}; a value outside it is an error", bounds);
  }
  return std::string(k.rangeText);
}

void describe(std::string& out, const ConfigKey& k, bool nested) {
  out += fmt::format(".TP\n.B {}\n", roff(k.name));
  out += fmt::format("{}.", roff(fmt::format("Type: {}", KeyTypeName(k.type))));
  if (!k.defaultText.empty()) out += roff(fmt::format(" Default: {}.", k.defaultText));
  if (const std::string r = rangeLine(k); !r.empty()) out += roff(fmt::format(" Range: {}.", r));
  out += "\n.br\n";
  // Nested keys are read and reloaded with their parent, whose entry has told this already.
  if (!nested) {
    std::string reload = k.reload == Reload::Live
                             ? "a reload changes it"
                             : "fixed at start; a reload that changes it logs that a restart is needed";
    if (!k.reloadNote.empty()) reload += fmt::format(" ({})", k.reloadNote);
    out += roff(fmt::format("Reload: {}. Read by: {}.", reload, k.readBy)) + "\n.br\n";
  }
  out += roff(k.doc) + "\n";
  if (!k.keys.empty()) {
    // .RS and .RE indent the children below their parent. They have to stay paired, or the keys
    // that follow would be indented as well.
    out += ".RS\n";
    for (const ConfigKey& child : k.keys) describe(out, child, true);
    out += ".RE\n";
  }
}

}  // namespace

// Prose goes through roff, while headings and requests are appended as they are; mixing the two in
// one call would print the requests as text. The KEYS section comes straight from the table, so a
// new key appears there by itself, but the sections around it are fixed text and must be kept in
// step by hand.
std::string ReferencePage() {
  std::string out;
  // The version is escaped too, so that a minus sign in it prints as one.
  out += fmt::format(".TH KOVA.YML 5 \"\" \"kova {}\" \"File Formats\"\n", roff(kVersion));
  out += ".SH NAME\nkova.yml \\- the configuration file of kova, a screening reverse proxy\n";
  out +=
      ".SH SYNOPSIS\n.I /etc/kova/kova.yml\n(or the file kova \\-f names; kova.yml in the working directory by "
      "default)\n";
  out += ".SH DESCRIPTION\n";
  out += roff(
             "One YAML document (YAML 1.1 scalars: yes, no, on, off are booleans; ~ and an empty value are null) "
             "whose top-level keys are the settings below, matched exactly, with case. Tabs are read as four "
             "spaces and a top-level Ports: is read as Routes:.") +
         "\n.PP\n";
  out += roff(
             "An unknown key (with the nearest known key suggested), a value of the wrong type, a route line that "
             "does not parse, a list entry that is no address or range, an unreadable certificate or key and an "
             "invalid metrics address are errors naming the file, line and key: kova -t exits 1, a start exits 1, "
             "and a reload keeps the running configuration (logged once per change of the file). A whole number "
             "outside its range is replaced by its default, with a warning. A key that nothing reads is warned "
             "about as having no effect.") +
         "\n.PP\n";
  out += roff(
             "kova reads the file again within a second of a save and at once on SIGHUP. What a reload changes "
             "takes effect from the next request (or TLS handshake); a request in flight finishes with the "
             "configuration it started with. Settings fixed at start keep their running value until a restart, "
             "and a reload that changes one says so. Every start and reload writes example.kova.yml, a commented "
             "configuration with the values in force.") +
         "\n";
  out += ".SH KEYS\n";
  // Table order again, so the page and the example file list the keys in the same sequence.
  for (const ConfigKey& k : ConfigKeys()) describe(out, k, false);
  out += ".SH ROUTES\n";
  // Just the paragraph is passed to roff. The example after it holds .EX and .EE requests, so its
  // minus signs are escaped by hand. The IPv6 route is quoted there because a plain key that
  // begins with a bracket would open a YAML list.
  out +=
      roff(
          "Each key of Routes is FRONT->BACKEND and each value a list of domain names separated by commas or "
          "spaces (lower-cased). FRONT is the address kova listens on and BACKEND the address it forwards to, "
          "each host:port, :port, a bare port or [IPv6]:port; http and https stand for 80 and 443. A front "
          "address ending in :443 serves TLS. A request whose Host names no domain of its front address gets "
          "the not-found page. Domains under .kv and localhost get no automatic certificate.") +
      "\n.PP\n.EX\nRoutes:\n  80\\->127.0.0.1:8080: example.com, www.example.com\n"
      "  443\\->127.0.0.1:8080: example.com, www.example.com\n  \"[::1]:8443\\->[::1]:9000\": api.example.com\n.EE\n";
  out +=
      ".SH FILES\n.TP\n.I example.kova.yml\nwritten into the working directory at every start and reload\n"
      ".TP\n.I certs/\nthe certificate cache of AutoCert\n"
      ".TP\n.IR default.log \", \" attacks.log \", \" suspicious.log\nthe logs, in the working directory\n";
  out += ".SH SEE ALSO\n.BR kova (1)\n";
  return out;
}

}  // namespace kova
