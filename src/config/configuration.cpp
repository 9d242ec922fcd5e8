// Loading the configuration file: the old-name move, the text fix-ups and the
// YAML reading rules (YAML 1.1 scalars, wrongly typed values skipped).
#include "config/configuration.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "report/log_manager.h"

namespace kova {
namespace {

// System error text as operation, path, colon and the lower-case reason:
// "open kova.yml: no such file or directory".
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(fmt::format("{} {}: {}", op, path, text));
}

Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// ---- the reading context ----

// The key being read and where its mistakes go; set for the length of one
// ParseConfigYAML. The setters below report through it, so every key read
// with them is checked the same way.
struct ReadContext {
  std::string key;
  Configuration* config = nullptr;
};
thread_local ReadContext* tReading = nullptr;

std::string lineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? std::string() : fmt::format("line {}: ", m.line + 1);
}

void noteLine(const std::string& entry, const YAML::Node& n) {
  if (tReading != nullptr && tReading->config != nullptr && !n.Mark().is_null())
    tReading->config->keyLines[tReading->key + "/" + entry] = n.Mark().line + 1;
}

// Records "line N: Key: what" as an error of the file being read.
void complain(const YAML::Node& n, std::string_view what) {
  if (tReading == nullptr || tReading->config == nullptr) return;
  tReading->config->problems.push_back(fmt::format("{}{}: {}", lineOf(n), tReading->key, what));
}

std::string shown(const YAML::Node& n) {
  if (n.IsScalar()) return fmt::format("\"{}\"", n.Scalar());
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "this value";
}

// ---- YAML 1.1 scalar rules ----

enum class ScalarKind { Null, Bool, Other };

bool isPlain(const YAML::Node& n) { return n.Tag() != "!"; }  // "!" marks a quoted scalar

bool isNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || !isPlain(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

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
  if (!n.IsScalar() || !isPlain(n)) return std::nullopt;
  std::string s;
  for (char c : n.Scalar())
    if (c != '_') s += c;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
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
    if (d >= base) return std::nullopt;
    v = v * base + d;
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
  return n.Scalar();
}

void setString(const YAML::Node& n, std::string& out) {
  if (auto s = asString(n)) {
    out = std::move(*s);
  } else {
    complain(n, fmt::format("{} is not a text", shown(n)));
  }
}

void setInt(const YAML::Node& n, int& out) {
  if (isNull(n)) {
    out = 0;
  } else if (auto v = asInt(n)) {
    out = *v;
  } else {
    complain(n, fmt::format("{} is not a whole number (write digits only, e.g. 4096)", shown(n)));
  }
}

constexpr std::string_view kBoolWords = "(write true or false)";

void setBool(const YAML::Node& n, bool& out) {
  if (isNull(n)) {
    out = false;
  } else if (auto v = asBool(n)) {
    out = *v;
  } else {
    complain(n, fmt::format("{} is not true or false {}", shown(n), kBoolWords));
  }
}

void setOptBool(const YAML::Node& n, std::optional<bool>& out) {
  if (isNull(n)) {
    out.reset();
  } else if (auto v = asBool(n)) {
    out = *v;
  } else {
    complain(n, fmt::format("{} is not true or false {}", shown(n), kBoolWords));
  }
}

// A sequence of scalars. A plain text where a list belongs is refused, not
// split: "GET, POST" could as well be one odd name.
std::optional<std::vector<std::string>> asList(const YAML::Node& n) {
  if (isNull(n)) return std::vector<std::string>{};
  if (!n.IsSequence()) {
    if (n.IsScalar()) {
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
      complain(item, fmt::format("list entry {} is not a text", shown(item)));
    }
  }
  return out;
}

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
  if (n.IsScalar() && !isNull(n)) {
    if (auto s = asString(n)) out = {std::move(*s)};
    return;
  }
  setList(n, out);
}

void setExclusions(const YAML::Node& n, std::vector<Configuration::Exclusion>& out) {
  if (isNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsSequence()) {
    complain(n, fmt::format("{} is not a list of exclusions", shown(n)));
    return;
  }
  std::vector<Configuration::Exclusion> list;
  for (const auto& item : n) {
    if (!item.IsMap()) {
      complain(item, fmt::format("entry {} is not a mapping (Path, Check, Field, Analysers, Catalogues)", shown(item)));
      continue;
    }
    Configuration::Exclusion x;
    for (const auto& kv : item) {
      auto k = asString(kv.first);
      if (!k) continue;
      if (*k == "Path") setString(kv.second, x.Path);
      if (*k == "Check") setString(kv.second, x.Check);
      if (*k == "Field") setString(kv.second, x.Field);
      if (*k == "Analysers") setNames(kv.second, x.Analysers);
      if (*k == "Catalogues") setNames(kv.second, x.Catalogues);
      static constexpr std::string_view kKeys[] = {"Path", "Check", "Field", "Analysers", "Catalogues"};
      if (std::find(std::begin(kKeys), std::end(kKeys), *k) == std::end(kKeys)) {
        const std::vector<std::string> known(std::begin(kKeys), std::end(kKeys));
        complain(kv.first, UnknownKeyText(*k, known));
      }
    }
    list.push_back(std::move(x));
  }
  out = std::move(list);
}

void setLimits(const YAML::Node& n, Configuration& c) {
  if (isNull(n)) {
    c.RawLimits.clear();
    c.RawLimitPaths.clear();
    return;
  }
  if (!n.IsMap()) {
    complain(n, fmt::format("{} is not a mapping", shown(n)));
    return;
  }
  std::map<std::string, std::string> m, paths;
  for (const auto& kv : n) {
    auto k = asString(kv.first);
    if (!k) continue;
    if (*k == "Paths") {
      setStringMap(kv.second, paths);
    } else if (auto v = asString(kv.second)) {
      m[*k] = std::move(*v);
    }
  }
  c.RawLimits = std::move(m);
  c.RawLimitPaths = std::move(paths);
}

// The name of a top-level key as setField compares it. When probing, every
// name it is compared with is recorded: calling setField with a name that
// matches none lists every key it reads, with no second table to keep.
struct KeyName {
  std::string_view name;
  std::vector<std::string>* probe = nullptr;
  bool operator==(std::string_view known) const {
    if (probe != nullptr) probe->emplace_back(known);
    return name == known;
  }
  operator std::string() const { return std::string(name); }
};

void setField(Configuration& c, const KeyName& key, const YAML::Node& v) {
  if (key == "README") return;  // notes for the reader, as the example file has
  if (key == "Routes") return setStringMap(v, c.RawRoutes);
  if (key == "Certs") return setStringMap(v, c.Certs);
  if (key == "InsecureSkipVerify") return setOptBool(v, c.PInsecureSkipVerify);
  if (key == "AlwaysHTTPS") return setOptBool(v, c.PAlwaysHTTPS);
  if (key == "AutoCert") return setOptBool(v, c.PAutoCert);
  if (key == "URLLength") return setInt(v, c.URLLength);
  if (key == "URLPattern") return setString(v, c.URLPattern);
  if (key == "Logs") return setStringMap(v, c.Logs);
  if (key == "Methods") return setList(v, c.Methods);
  if (key == "Simple-Add") return setList(v, c.SimpleAdd);
  if (key == "Simple-Remove") return setList(v, c.SimpleRemove);
  if (key == "Add") return setList(v, c.Add);
  if (key == "Remove") return setList(v, c.Remove);
  if (key == "Exceptions") return setList(v, c.Exceptions);
  if (key == "CSRFSecret") return setString(v, c.CSRFSecret);
  if (key == "CSRFField") return setString(v, c.CSRFField);
  if (key == "SkipSanitize") return setStringMap(v, c.RawSkipSanitize);
  if (key == "SkipDetection") return setStringMap(v, c.RawSkipDetection);
  if (key == "CaptchaLength") return setInt(v, c.CaptchaLength);
  if (key == "CaptchaCaseSensitive") return setBool(v, c.CaptchaCaseSensitive);
  if (key == "HeaderSizeMB") return setInt(v, c.HeaderSizeMB);
  if (key == "HeaderFields") return setInt(v, c.HeaderFields);
  if (key == "UploadSizeMB") return setInt(v, c.UploadSizeMB);
  if (key == "UploadTypes") return setStringMap(v, c.UploadTypes);
  if (key == "IP") return setListMap(v, c.IP);
  if (key == "TrustedProxies") return setList(v, c.TrustedProxies);
  if (key == "RedactFields") return setList(v, c.RedactFields);
  if (key == "BlockStatus") return setInt(v, c.BlockStatus);
  if (key == "ScreenJSON") return setBool(v, c.ScreenJSON);
  if (key == "ScreenXML") return setBool(v, c.ScreenXML);
  if (key == "BodySizeKB") return setInt(v, c.BodySizeKB);
  if (key == "BodyDepth") return setInt(v, c.BodyDepth);
  if (key == "ScreenHeaders") return setList(v, c.ScreenHeaders);
  if (key == "Analysers") return setNames(v, c.Analysers);
  if (key == "Catalogues") {
    if (isNull(v)) {
      c.Catalogues.reset();
      return;
    }
    std::vector<std::string> names;
    setNames(v, names);
    if (v.IsSequence() || v.IsScalar()) c.Catalogues = std::move(names);
    return;
  }
  if (key == "DetectOnly") return setBool(v, c.DetectOnly);
  if (key == "DetectOnlyRoutes") return setList(v, c.DetectOnlyRoutes);
  if (key == "FieldExclusions") return setExclusions(v, c.FieldExclusions);
  if (key == "Sanitize") return setOptBool(v, c.PSanitize);
  if (key == "MetricsAddr") return setString(v, c.MetricsAddr);
  if (key == "JSONAttackLog") return setBool(v, c.JSONAttackLog);
  if (key == "EventLoops") return setInt(v, c.EventLoops);
  if (key == "BackendConnections") return setInt(v, c.BackendConnections);
  if (key == "WebSocket") return setBool(v, c.WebSocket);
  if (key == "WebSocketIdleSeconds") return setInt(v, c.WebSocketIdleSeconds);
  if (key == "WebSocketMessageKB") return setInt(v, c.WebSocketMessageKB);
  if (key == "FastScan") return setBool(v, c.FastScan);
  if (key == "Ban") return setStringMap(v, c.RawBan);
  if (key == "Limits") return setLimits(v, c);
  if (key == "AllowList") return setList(v, c.AllowList);
}

}  // namespace

const std::vector<std::string>& KnownConfigKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    Configuration scratch;
    setField(scratch, KeyName{"\x01", &out}, YAML::Node());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return keys;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  const auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // A change of case costs nothing: URLlength is URLLength mistyped.
      const size_t sub = prev[j - 1] + (low(a[i - 1]) == low(b[j - 1]) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::optional<std::string> NearestKey(std::string_view name, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  size_t bestDistance = 0;
  for (const std::string& k : known) {
    const size_t d = EditDistance(name, k);
    if (!best || d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  // Beyond a third of the name a suggestion is a guess, not a correction.
  if (!best || bestDistance > std::max<size_t>(2, name.size() / 3)) return std::nullopt;
  return best;
}

std::string UnknownKeyText(std::string_view name, const std::vector<std::string>& known) {
  if (auto near = NearestKey(name, known)) return fmt::format("unknown key \"{}\", did you mean {}?", name, *near);
  return fmt::format("unknown key \"{}\"", name);
}

bool FixupConfigText(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  text = std::move(out);

  bool ports = false;
  static constexpr std::string_view kPorts = "Ports:";
  static constexpr std::string_view kRoutes = "Routes:";
  for (size_t pos = 0; (pos = text.find(kPorts, pos)) != std::string::npos; pos += kRoutes.size()) {
    text.replace(pos, kPorts.size(), kRoutes);
    ports = true;
  }

  // Route keys may begin with a bracketed IPv6 address, which YAML would read
  // as a flow sequence; quote them.
  static const RE2 bracketKey(R"((?m)^([ ]+)(\[.+)\: )");
  RE2::GlobalReplace(&text, bracketKey, R"(\1"\2": )");
  return ports;
}

MaybeError ParseConfigYAML(std::string_view text, Configuration& c) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return std::nullopt;  // empty document or not a mapping: nothing to take
    ReadContext ctx;
    ctx.config = &c;
    tReading = &ctx;
    struct Reset {
      ~Reset() { tReading = nullptr; }
    } reset;
    const auto& known = KnownConfigKeys();
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) {
        ctx.key = "?";
        complain(kv.first, "a key must be a name");
        continue;
      }
      ctx.key = kv.first.Scalar();
      c.keyLines[ctx.key] = kv.first.Mark().line + 1;
      if (!std::binary_search(known.begin(), known.end(), ctx.key)) {
        complain(kv.first, UnknownKeyText(ctx.key, known));
        continue;
      }
      setField(c, KeyName{ctx.key}, kv.second);
    }
  } catch (const YAML::ParserException& e) {
    if (e.mark.is_null()) return Error("YAML error: " + e.msg);
    return Error(fmt::format("YAML error: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return Error("YAML error: " + e.msg);
  }
  return std::nullopt;
}

MaybeError Configuration::unmarshal(std::string_view data) {
  std::string text(data);
  if (FixupConfigText(text)) DefaultLog().Printf("NOTE: Rename param [Ports:] to [Routes:]. [Ports:] is deprecated.");
  return ParseConfigYAML(text, *this);
}

namespace {

std::string lineText(const Configuration& c, const std::string& key) {
  const auto it = c.keyLines.find(key);
  return it == c.keyLines.end() ? std::string() : fmt::format("line {}: ", it->second);
}

bool readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The checks that need more than one value's type: routes, address lists,
// certificate files, and the settings that are replaced or read by nothing.
void checkValues(Configuration& c) {
  const auto error = [&](const std::string& at, std::string_view key, std::string_view what) {
    c.problems.push_back(fmt::format("{}{}: {}", lineText(c, at), key, what));
  };
  const auto warn = [&](const std::string& at, std::string_view key, std::string_view what) {
    c.warnings.push_back(fmt::format("{}{}: {}", lineText(c, at), key, what));
  };

  std::vector<std::pair<std::string, std::string>> badRoutes;
  kova::Routes scratch;
  scratch.Parse(c.RawRoutes, &badRoutes);
  for (const auto& [key, why] : badRoutes) error("Routes/" + key, "Routes", fmt::format("\"{}\": {}", key, why));

  for (const auto& [list, entries] : c.IP) {
    if (list != "Whitelist" && list != "Graylist" && list != "Blacklist") {
      error("IP/" + list, "IP", UnknownKeyText(list, {"Blacklist", "Graylist", "Whitelist"}));
      continue;
    }
    for (const std::string& e : entries) {
      if (IsIPAddress(e)) continue;
      if (e.find('/') != std::string::npos) {
        error("IP/" + list, "IP: " + list,
              fmt::format("\"{}\" is a range; only single addresses are matched, list each one", e));
      } else {
        error("IP/" + list, "IP: " + list, fmt::format("\"{}\" is not an IPv4 or IPv6 address", e));
      }
    }
    if (list != "Blacklist" && !entries.empty())
      warn("IP/" + list, "IP: " + list, "has no effect: only the Blacklist is matched");
  }

  for (const auto& [domain, files] : c.Certs) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : files + " ") {
      if (ch == ',' || std::isspace(static_cast<unsigned char>(ch))) {
        if (!cur.empty()) parts.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += ch;
      }
    }
    // A pair of another size is refused with its own message when loaded.
    if (parts.size() != 2) continue;
    for (const std::string& f : parts)
      if (!readable(f))
        error("Certs/" + domain, "Certs: " + domain, fmt::format("cannot read {}: {}", f, std::strerror(errno)));
  }

  for (std::string_view key : {"Logs", "URLPattern", "CaptchaLength", "CaptchaCaseSensitive"})
    if (c.keyLines.contains(std::string(key))) warn(std::string(key), key, "has no effect: nothing reads it");

  // Values below their range are replaced by the default, as documented.
  const struct {
    const char* key;
    int value;
    int fallback;
  } ranged[] = {
      {"URLLength", c.URLLength, 250},
      {"HeaderSizeMB", c.HeaderSizeMB, 1},
      {"HeaderFields", c.HeaderFields, 256},
      {"UploadSizeMB", c.UploadSizeMB, 5},
      {"BodySizeKB", c.BodySizeKB, 1024},
      {"BodyDepth", c.BodyDepth, 32},
      {"BackendConnections", c.BackendConnections, 256},
  };
  // A value that did not read is an error already, not a replaced one.
  const auto failed = [&](std::string_view key) {
    return std::any_of(c.problems.begin(), c.problems.end(),
                       [&](const std::string& p) { return p.find(fmt::format(" {}: ", key)) != std::string::npos; });
  };
  for (const auto& r : ranged)
    if (c.keyLines.contains(r.key) && r.value < 1 && !failed(r.key))
      warn(r.key, r.key, fmt::format("{} is below 1; the default {} applies", r.value, r.fallback));
}

}  // namespace

MaybeError Configuration::LoadFromFile(const std::string& file) {
  static const std::string kOldName = ".kova";
  if (exists(kOldName) && !exists(file)) {
    DefaultLog().Printf("Moving old config file [{}] to new [{}]", kOldName, file);
    (void)std::rename(kOldName.c_str(), file.c_str());
  }

  Configuration fresh;
  fresh.version = version;
  fresh.path = file;
  fresh.isDefaults = false;

  MaybeError err;
  auto data = readWholeFile(file);
  if (!data.ok()) {
    err = data.error();
  } else {
    err = fresh.unmarshal(*data);
    if (err) {
      err = Error(fmt::format("{}: {}", file, err->text()));
    } else {
      checkValues(fresh);
      for (const std::string& w : fresh.warnings) DefaultLog().Printf("WARN: CONFIG: {}: {}", file, w);
      for (const std::string& p : fresh.problems) DefaultLog().Printf("ERR: CONFIG: {}: {}", file, p);
      if (!fresh.problems.empty()) {
        isDefaults = true;
        problems = fresh.problems;
        return Error(fmt::format("{}: {} error(s)", file, fresh.problems.size()));
      }
    }
  }
  if (err) {
    isDefaults = true;
    DefaultLog().Printf("ERR: CONFIG: {}", err->text());
    return err;
  }

  *this = std::move(fresh);
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (!ec) {
    std::string clean = abs.lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    path = clean;
  }
  return std::nullopt;
}

}  // namespace kova
