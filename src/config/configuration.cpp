// Loading the configuration file: the old-name move, the text fix-ups and the
// YAML reading rules (YAML 1.1 scalars, wrongly typed values skipped).
#include "config/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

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
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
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
  if (auto s = asString(n)) out = std::move(*s);
}

void setInt(const YAML::Node& n, int& out) {
  if (isNull(n)) {
    out = 0;
  } else if (auto v = asInt(n)) {
    out = *v;
  }
}

void setBool(const YAML::Node& n, bool& out) {
  if (isNull(n)) {
    out = false;
  } else if (auto v = asBool(n)) {
    out = *v;
  }
}

void setOptBool(const YAML::Node& n, std::optional<bool>& out) {
  if (isNull(n)) {
    out.reset();
  } else if (auto v = asBool(n)) {
    out = *v;
  }
}

// A sequence of scalars; items of another kind are left out.
std::optional<std::vector<std::string>> asList(const YAML::Node& n) {
  if (isNull(n)) return std::vector<std::string>{};
  if (!n.IsSequence()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : n)
    if (auto s = asString(item)) out.push_back(std::move(*s));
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
  if (!n.IsMap()) return;
  std::map<std::string, std::string> m;
  for (const auto& kv : n) {
    auto k = asString(kv.first);
    auto v = asString(kv.second);
    if (k && v) m[*k] = std::move(*v);
  }
  out = std::move(m);
}

void setListMap(const YAML::Node& n, std::map<std::string, std::vector<std::string>>& out) {
  if (isNull(n)) {
    out.clear();
    return;
  }
  if (!n.IsMap()) return;
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& kv : n) {
    auto k = asString(kv.first);
    auto v = asList(kv.second);
    if (k && v) m[*k] = std::move(*v);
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
  if (!n.IsSequence()) return;
  std::vector<Configuration::Exclusion> list;
  for (const auto& item : n) {
    if (!item.IsMap()) continue;
    Configuration::Exclusion x;
    for (const auto& kv : item) {
      auto k = asString(kv.first);
      if (!k) continue;
      if (*k == "Path") setString(kv.second, x.Path);
      if (*k == "Check") setString(kv.second, x.Check);
      if (*k == "Field") setString(kv.second, x.Field);
      if (*k == "Analysers") setNames(kv.second, x.Analysers);
      if (*k == "Catalogues") setNames(kv.second, x.Catalogues);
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
  if (!n.IsMap()) return;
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

void setField(Configuration& c, const std::string& key, const YAML::Node& v) {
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
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      setField(c, kv.first.Scalar(), kv.second);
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
  if (FixupConfigText(text))
    DefaultLog().Printf("NOTE: Rename param [Ports:] to [Routes:]. [Ports:] is deprecated.");
  return ParseConfigYAML(text, *this);
}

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
