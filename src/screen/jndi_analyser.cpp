#include "screen/jndi_analyser.h"

#include <string>
#include <vector>

#include "screen/ascii_text.h"

namespace kova {
namespace {

// Deeper nesting is taken as plain text; Log4j payloads nest a few levels.
constexpr size_t kMaxDepth = 16;

constexpr std::string_view kProtocols[] = {"ldaps",     "ldap",  "rmi", "dns", "iiopname", "iiop",
                                           "corbaname", "corba", "nds", "nis", "https",    "http"};

// Lookups that hand out the host's secrets or settings.
constexpr std::string_view kInfoLookups[] = {"env",   "sys", "java",   "main",    "ctx",    "bundle",
                                             "sd",    "map", "docker", "k8s",     "spring", "jvmrunargs",
                                             "log4j", "web", "marker", "hostname"};

struct Frame {
  size_t start = 0;  // offset of "${" in the value
  bool nested = false;
  std::string name;  // the lookup's text with its inner lookups resolved
};

std::string_view prefixOf(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// "jndi:" then a protocol and ":": what makes the lookup reach out.
bool isJndiLookup(std::string_view name) {
  if (!ascii::StartsWithAt(name, 0, "jndi:")) return false;
  const std::string_view rest = name.substr(5);
  for (std::string_view proto : kProtocols) {
    if (ascii::StartsWithAt(rest, 0, proto) && rest.size() > proto.size() && rest[proto.size()] == ':') return true;
  }
  return false;
}

bool isInfoLookup(std::string_view name) {
  const std::string_view prefix = prefixOf(name);
  if (prefix.empty()) return false;
  if (name.find(":-") != std::string_view::npos) return false;  // a default: the usual hiding of one letter
  for (std::string_view l : kInfoLookups) {
    if (ascii::EqualsNoCase(prefix, l)) return true;
  }
  return false;
}

// What Log4j puts in place of one lookup, as far as it can be known without
// the host: the default after ":-", the case lookups, and the quoted
// literals of a date pattern. Never longer than the name.
std::string resolve(std::string_view name) {
  std::string_view key = name;
  std::string_view fallback;
  bool hasDefault = false;
  if (const size_t sep = name.find(":-"); sep != std::string_view::npos) {
    key = name.substr(0, sep);
    fallback = name.substr(sep + 2);
    hasDefault = true;
  }
  const std::string_view prefix = prefixOf(key);
  const std::string_view arg = prefix.empty() ? std::string_view() : key.substr(prefix.size() + 1);
  std::string out;
  if (ascii::EqualsNoCase(prefix, "lower") || ascii::EqualsNoCase(prefix, "upper")) {
    const bool upper = ascii::EqualsNoCase(prefix, "upper");
    out.reserve(arg.size());
    for (size_t i = 0; i < arg.size(); ++i) {
      const char c = arg[i];
      // Java upper-cases the dotless i (U+0131) to I and the long s
      // (U+017F) to S.
      if (upper && c == '\xC4' && i + 1 < arg.size() && arg[i + 1] == '\xB1') {
        out.push_back('I');
        ++i;
      } else if (upper && c == '\xC5' && i + 1 < arg.size() && arg[i + 1] == '\xBF') {
        out.push_back('S');
        ++i;
      } else {
        out.push_back(upper ? (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) : ascii::Lower(c));
      }
    }
    return out;
  }
  if (ascii::EqualsNoCase(prefix, "base64")) {
    // Base64 text decoded; never longer than the text.
    unsigned bits = 0;
    int count = 0;
    for (char c : arg) {
      int d = -1;
      if (c >= 'A' && c <= 'Z')
        d = c - 'A';
      else if (c >= 'a' && c <= 'z')
        d = c - 'a' + 26;
      else if (ascii::IsDigit(c))
        d = c - '0' + 52;
      else if (c == '+' || c == '-')
        d = 62;
      else if (c == '/' || c == '_')
        d = 63;
      if (d < 0) continue;
      bits = (bits << 6) | static_cast<unsigned>(d);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
    return out;
  }
  if (ascii::EqualsNoCase(prefix, "date")) {
    // SimpleDateFormat: text in single quotes is literal, '' is a quote.
    bool quoted = false;
    for (size_t i = 0; i < arg.size(); ++i) {
      const char c = arg[i];
      if (c == '\'') {
        if (i + 1 < arg.size() && arg[i + 1] == '\'') {
          out.push_back('\'');
          ++i;
        } else {
          quoted = !quoted;
        }
      } else if (quoted || !ascii::IsAlpha(c)) {
        out.push_back(c);
      }
    }
    return out;
  }
  if (hasDefault) return std::string(fallback);
  return out;
}

Finding finding(std::string_view value, std::string_view rule, int score, size_t start, size_t end) {
  return Finding{"JNDI", rule, score, FragmentOf(value, start, end - start)};
}

}  // namespace

std::optional<Finding> analyseJNDI(std::string_view value) {
  // Nothing is a lookup without "${".
  size_t first = value.find("${");
  if (first == std::string_view::npos) return std::nullopt;

  std::vector<Frame> frames;
  std::optional<Finding> exfiltration;  // reported when no JNDI lookup is found
  for (size_t i = first; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '$' && i + 1 < value.size() && value[i + 1] == '{' && frames.size() < kMaxDepth) {
      frames.push_back(Frame{i, !frames.empty(), {}});
      ++i;
      continue;
    }
    if (frames.empty()) {
      const size_t next = value.find("${", i);
      if (next == std::string_view::npos) break;
      i = next - 1;
      continue;
    }
    if (c != '}') {
      frames.back().name.push_back(c);
      continue;
    }
    Frame done = std::move(frames.back());
    frames.pop_back();
    if (isJndiLookup(done.name)) return finding(value, "jndi lookup", 20, done.start, i + 1);
    if (done.nested && !exfiltration && isInfoLookup(done.name)) {
      exfiltration = finding(value, "lookup exfiltration", 15, frames.front().start, i + 1);
    }
    if (!frames.empty()) frames.back().name += resolve(done.name);
  }
  // A lookup left open still says what it was built to do.
  for (const Frame& f : frames) {
    if (isJndiLookup(f.name)) return finding(value, "jndi lookup", 20, f.start, value.size());
  }
  return exfiltration;
}

}  // namespace kova
