// Loading the configuration file: the old-name move, the text fix-ups and the
// YAML reading rules (YAML 1.1 scalars, wrongly typed values skipped).
#include "config/configuration.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "config/key_table.h"
#include "report/log_manager.h"
#include "util/base64.h"
#include "util/helpers.h"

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
      // Saved before close, which may set errno itself and so replace the reason for the failed
      // read.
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

// Counts a path as absent on ENOENT alone. One that stat cannot reach for another reason, such as
// a missing permission, is taken to exist, so LoadFromFile does not rename the old file onto it.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::optional<std::string> MetricsAddrError(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return fmt::format("metrics: listen tcp {}: missing port in address", addr);
  IPAddress ip;
  if (!host.empty() && !ParseIPAddress(host, ip))
    return fmt::format("metrics: listen tcp {}: {} is not an IP address", addr, host);
  // The limit of five digits keeps std::stoul from throwing on a huge number, and the empty test
  // is needed because all_of is true for no characters. "70000" passes here and fails the range
  // test below.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!digits || std::stoul(port) > 65535) return fmt::format("metrics: listen tcp {}: unknown port", addr);
  return std::nullopt;
}

// Levenshtein distance kept in two rows: prev[j] is the cost of turning the first i - 1 characters
// of a into the first j of b, and cur[j] the same for i characters. From "Route" to "Routes" the
// result is 1, one insertion.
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

// The strict comparison keeps the earlier of two equally near keys, so the order of known decides
// ties. The limit is two edits for names of up to eight characters and a third of the length from
// there: 3 for nine characters, 4 for twelve. An empty known list gives nullopt.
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

// Edits the raw text before the parser sees it. No edit adds or removes a line break, so line
// numbers in later messages still match the user's file.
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

// Tries a real open. On failure it returns at once, so errno still holds the reason that
// checkValues puts into its message.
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
  // A throwaway table: the parse is done here just for its list of bad entries. setIndirectParams
  // fills c.Routes later.
  kova::Routes scratch;
  scratch.Parse(c.RawRoutes, &badRoutes);
  for (const auto& [key, why] : badRoutes) error("Routes/" + key, "Routes", fmt::format("\"{}\": {}", key, why));

  for (const auto& [list, entries] : c.IP) {
    if (list != "Whitelist" && list != "Graylist" && list != "Blacklist") {
      error("IP/" + list, "IP", UnknownKeyText(list, {"Blacklist", "Graylist", "Whitelist"}));
      continue;
    }
    AddressSet scratchSet;
    for (const std::string& e : entries)
      if (!scratchSet.Add(e))
        error("IP/" + list, "IP: " + list, fmt::format("\"{}\" is not an IPv4 or IPv6 address or CIDR range", e));
    if (list != "Blacklist" && !entries.empty())
      warn("IP/" + list, "IP: " + list, "has no effect: only the Blacklist is matched");
  }

  for (const auto& [domain, files] : c.Certs) {
    std::vector<std::string> parts;
    std::string cur;
    // The added space acts as a final separator, so the last path is pushed inside the loop too:
    // "a.pem, b.pem" gives two parts, and the empty word between comma and space is dropped.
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

  if (!c.MetricsAddr.empty())
    if (auto why = MetricsAddrError(c.MetricsAddr)) error("MetricsAddr", "MetricsAddr", *why);

  // The CAs: https directories, and a binding is a key id with a MAC key.
  for (const auto& [dirKey, dir] : {std::pair<std::string, const std::string*>{"ACMEDirectory", &c.ACMEDirectory},
                                    {"ACMEFallbackDirectory", &c.ACMEFallbackDirectory}})
    if (!dir->empty() && (!dir->starts_with("https://") || dir->size() == 8))
      error(dirKey, dirKey, fmt::format("\"{}\" is not an https URL", *dir));
  const struct {
    const char *kid, *mac;
    const std::string &kidValue, &macValue;
  } bindings[] = {{"ACMEEABKeyID", "ACMEEABHMACKey", c.ACMEEABKeyID, c.ACMEEABHMACKey},
                  {"ACMEFallbackEABKeyID", "ACMEFallbackEABHMACKey", c.ACMEFallbackEABKeyID, c.ACMEFallbackEABHMACKey}};
  // One loop serves both CAs. When just one half of a binding is set, the error is placed on the
  // half that is present and names the one that is absent.
  for (const auto& b : bindings) {
    if (b.kidValue.empty() != b.macValue.empty())
      error(
          b.kidValue.empty() ? b.mac : b.kid, b.kidValue.empty() ? b.mac : b.kid,
          fmt::format("is set without {}: an external account binding needs both", b.kidValue.empty() ? b.kid : b.mac));
    std::string_view mac = b.macValue;
    while (!mac.empty() && mac.back() == '=') mac.remove_suffix(1);
    if (!b.macValue.empty() && (mac.empty() || !Base64URLDecode(mac)))
      error(b.mac, b.mac, "is not base64url (the key itself is not shown)");
  }
  if (c.ACMEFallbackDirectory.empty())
    for (const char* k : {"ACMEFallbackEABKeyID", "ACMEFallbackEABHMACKey", "ACMEFallbackAfter"})
      if (c.keyLines.contains(k)) warn(k, k, "has no effect without ACMEFallbackDirectory");

  for (const ConfigKey& key : ConfigKeys())
    if (key.unread && c.keyLines.contains(std::string(key.name)))
      warn(std::string(key.name), key.name, "has no effect: nothing reads it");

  // Values outside their range are replaced by the default, as documented.
  // A value that did not read is an error already, not a replaced one.
  const auto failed = [&](std::string_view key) {
    // Problems read "line N: Key: what", so the search is for the key with a space before it and a
    // colon after it; the space keeps a key from matching the tail of a longer name.
    return std::any_of(c.problems.begin(), c.problems.end(),
                       [&](const std::string& p) { return p.find(fmt::format(" {}: ", key)) != std::string::npos; });
  };
  for (const ConfigKey& key : ConfigKeys()) {
    const auto* member = std::get_if<int Configuration::*>(&key.bind);
    if (!key.range || member == nullptr || !c.keyLines.contains(std::string(key.name)) || failed(key.name)) continue;
    const int v = c.**member;
    const std::string name(key.name);
    if (v < key.range->min) {
      warn(name, key.name,
           fmt::format("{} is below {}; the default {} applies", v, key.range->min, key.range->fallback));
    } else if (v > key.range->max) {
      warn(name, key.name,
           fmt::format("{} is above {}; the default {} applies", v, key.range->max, key.range->fallback));
    }
  }
}

}  // namespace

// Everything is read into a separate record that is moved over this one at the end, so a failed
// load changes nothing here but isDefaults and, when the checks found mistakes, problems. After a
// success the values are still as written: SetIndirectsAndDefaults has to run before the derived
// ones can be used.
MaybeError Configuration::LoadFromFile(const std::string& file) {
  static const std::string kOldName = ".kova";
  // The move needs the new name to be free, so an existing file wins over the old one. A failed
  // rename is not reported here; the read below then fails and gives its own reason.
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
      // Warnings are logged before the problems decide the outcome, so a failed load shows both
      // lists at once.
      for (const std::string& w : fresh.warnings) DefaultLog().Printf("WARN: CONFIG: {}: {}", file, w);
      for (const std::string& p : fresh.problems) DefaultLog().Printf("ERR: CONFIG: {}: {}", file, p);
      // Each problem has its own log line by now, so this path returns just the count and bypasses
      // the single-error logging below.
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
    // Normalising works on the text alone, without following links: from /srv,
    // "./conf/../kova.yml" becomes "/srv/kova.yml". The size test below keeps the root "/" from
    // turning empty.
    std::string clean = abs.lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    path = clean;
  }
  return std::nullopt;
}

}  // namespace kova
