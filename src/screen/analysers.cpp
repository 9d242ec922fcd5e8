#include "screen/analysers.h"

#include <array>

#include "screen/crlf_analyser.h"
#include "screen/java_analyser.h"
#include "screen/jndi_analyser.h"
#include "screen/json_reader.h"
#include "screen/ldap_analyser.h"
#include "screen/nosql_analyser.h"
#include "screen/path_analyser.h"
#include "screen/php_analyser.h"
#include "screen/shell_analyser.h"
#include "screen/sql_analyser.h"
#include "screen/template_analyser.h"
#include "screen/xss_analyser.h"
#include "util/text_hash.h"

namespace kova {

namespace {

// value, and what the shared pass over it found (Wake below).
using AnalyseFn = std::optional<Finding> (*)(std::string_view value, uint32_t bits);

struct Entry {
  std::string_view name;
  AnalyseFn fn;
};

template <std::optional<Finding> (*Fn)(std::string_view)>
std::optional<Finding> plainly(std::string_view value, uint32_t) {
  return Fn(value);
}
std::optional<Finding> sqlWith(std::string_view value, uint32_t bits);
std::optional<Finding> shellWith(std::string_view value, uint32_t bits);

// In AnalyserId order.
constexpr std::array<Entry, kAnalyserCount> kRegistry = {{
    {"SQL", sqlWith},
    {"XSS", plainly<analyseXSS>},
    {"SHELL", shellWith},
    {"PATH", plainly<analysePath>},
    {"JAVA", plainly<analyseJava>},
    {"PHP", plainly<analysePHP>},
    {"TEMPLATE", plainly<analyseTemplate>},
    {"JNDI", plainly<analyseJNDI>},
    {"LDAP", plainly<analyseLDAP>},
    {"CRLF", plainly<analyseCRLF>},
    {"NOSQL", plainly<analyseNoSQL>},
}};

constexpr AnalyserMask maskOf(std::initializer_list<AnalyserId> ids) {
  AnalyserMask m = 0;
  for (AnalyserId a : ids) m |= MaskOf(a);
  return m;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// value decoded once more the way an application's own urldecode does it:
// "+" as space, valid escapes decoded, a bad "%" kept. Nothing when that
// changes nothing.
std::optional<std::string> decodedAgain(std::string_view value) {
  size_t i = 0;
  for (; i < value.size(); ++i) {
    if (value[i] == '+') break;
    if (value[i] == '%' && i + 2 < value.size() && isHex(value[i + 1]) && isHex(value[i + 2])) break;
  }
  if (i == value.size()) return std::nullopt;
  std::string out(value.substr(0, i));
  out.reserve(value.size());
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < value.size() && isHex(value[i + 1]) && isHex(value[i + 2])) {
      out += static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Collects every string and member name of a JSON text.
class StringCollector : public JsonHandler {
 public:
  explicit StringCollector(std::vector<std::string>& out) : out_(out) {}
  bool BeginObject() override { return true; }
  bool EndObject() override { return true; }
  bool BeginArray() override { return true; }
  bool EndArray() override { return true; }
  bool Name(std::string_view name) override { return add(name); }
  bool String(std::string_view value) override { return add(value); }
  bool Scalar(std::string_view) override { return true; }

 private:
  bool add(std::string_view s) {
    if (!s.empty()) out_.emplace_back(s);
    return true;
  }
  std::vector<std::string>& out_;
};

// A value that is a JSON object or array (search filters, state blobs and
// tracking payloads sent in a query or a form field) is judged as JSON: each
// of its strings on its own, the way the application reads them once it has
// parsed the value. Only the document store operators need the structure.
bool asJSON(std::string_view value, std::vector<std::string>& strings) {
  size_t b = 0;
  while (b < value.size() && (value[b] == ' ' || value[b] == '\t' || value[b] == '\r' || value[b] == '\n')) ++b;
  if (b == value.size() || (value[b] != '{' && value[b] != '[')) return false;
  size_t e = value.size();
  while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t' || value[e - 1] == '\r' || value[e - 1] == '\n')) --e;
  if ((value[b] == '{' && value[e - 1] != '}') || (value[b] == '[' && value[e - 1] != ']')) return false;
  StringCollector collect(strings);
  if (ReadJSON(value, 64, collect).error) {
    strings.clear();
    return false;
  }
  return true;
}

}  // namespace

bool JSONStringsOf(std::string_view value, std::vector<std::string>& strings) {
  if (asJSON(value, strings)) return true;
  // "%7B%22id%22..." or "%5B...": the cookie form of a JSON value.
  if (value.size() < 6 || value[0] != '%' || (value[1] != '5' && value[1] != '7') || (value[2] | 0x20) != 'b')
    return false;
  std::optional<std::string> decoded = decodedAgain(value);
  return decoded && asJSON(*decoded, strings);
}

std::string_view AnalyserName(AnalyserId a) { return kRegistry[static_cast<size_t>(a)].name; }

std::optional<AnalyserId> AnalyserByName(std::string_view name) {
  for (size_t i = 0; i < kRegistry.size(); ++i) {
    const std::string_view n = kRegistry[i].name;
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k) {
      char c = name[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == n[k];
    }
    if (same) return static_cast<AnalyserId>(i);
  }
  return std::nullopt;
}

std::vector<std::string> AnalyserNames(AnalyserMask mask) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kRegistry.size(); ++i)
    if (mask & MaskOf(static_cast<AnalyserId>(i))) out.emplace_back(kRegistry[i].name);
  return out;
}

AnalyserMask AnalysersAt(Placement p) {
  using A = AnalyserId;
  switch (p) {
    case Placement::Value:
    case Placement::Name:
      return kAllAnalysers;
    case Placement::Path:
      return maskOf({A::SQL, A::XSS, A::SHELL, A::PATH, A::JAVA, A::PHP, A::TEMPLATE, A::JNDI, A::CRLF});
    case Placement::UserAgent:
    case Placement::Header:
      return maskOf({A::SQL, A::XSS, A::SHELL, A::JAVA, A::TEMPLATE, A::JNDI});
  }
  return kNoAnalysers;
}

namespace {

// What one pass over a value tells the registry. Every analyser but SQL
// and SHELL finds nothing in a value that holds none of the bytes its own
// first scan looks for; one shared pass spares each of them that scan, and
// spares the decoding of a value that holds no "%" or "+". The sets here
// repeat those scans: a byte an analyser learns to start from is added here
// too (the registry tests and the analyser fuzz target check that nothing
// an analyser finds is skipped).
enum Wake : uint32_t {
  kWakeXSS = 1u << 0,
  kWakeJava = 1u << 1,
  kWakePHP = 1u << 2,
  kWakeTemplate = 1u << 3,
  kWakeDollar = 1u << 4,  // JNDI with kWakeBrace: "${"
  kWakeBrace = 1u << 5,
  kWakeLDAP = 1u << 6,
  kWakeCRLF = 1u << 7,
  kWakeNoSQL = 1u << 8,
  kWakePath = 1u << 9,
  kNotBase64 = 1u << 10,  // the path analyser's base64 reading fails
  kNotWord = 1u << 11,    // not [A-Za-z0-9_]: see below
  kDecodes = 1u << 12,    // "%" or "+": a second decoding may differ
  kSqlNotPlain = 1u << 13,
  kShellSpecial = 1u << 14,
  kWakeZero = 1u << 15,  // with kWakeX: "0x", path bytes written in hex
  kWakeX = 1u << 16,
};

constexpr std::array<uint32_t, 256> kWakeBytes = [] {
  std::array<uint32_t, 256> t{};
  auto add = [&t](std::string_view bytes, uint32_t bit) {
    for (const char c : bytes) t[static_cast<unsigned char>(c)] |= bit;
  };
  add("<\"'`:=&$(", kWakeXSS);
  add(".[#@%({0\\", kWakeJava);
  t[0xAC] |= kWakeJava;
  add(":=P'\"<(", kWakePHP);
  add("{<[@#$", kWakeTemplate);
  add("$", kWakeDollar);
  add("{", kWakeBrace);
  add("()", kWakeLDAP);
  add("\r\n", kWakeCRLF);
  for (int c = 0xC4; c < 0x100; ++c) t[c] |= kWakeCRLF;
  add("$;&|_.[", kWakeNoSQL);
  add("/\\%._", kWakePath);
  t[0] |= kWakePath;
  for (int c = 0xC0; c < 0x100; ++c) t[c] |= kWakePath;
  add("%+", kDecodes);
  add("0", kWakeZero);
  add("xX", kWakeX);
  add(kShellSpecialBytes, kShellSpecial);
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') t[c] |= kNotWord;
    if (!letter && !digit && c != '+' && c != '-' && c != '/' && c != '_' && c != '=') t[c] |= kNotBase64;
    if (!kSqlPlainBytes[c]) t[c] |= kSqlNotPlain;
  }
  return t;
}();

uint32_t wakeBits(std::string_view value) {
  // Four accumulators: the lookups of neighbouring bytes do not wait on
  // each other.
  uint32_t a = 0, b = 0, c = 0, d = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  size_t i = 0;
  const size_t n = value.size();
  for (; i + 4 <= n; i += 4) {
    a |= kWakeBytes[p[i]];
    b |= kWakeBytes[p[i + 1]];
    c |= kWakeBytes[p[i + 2]];
    d |= kWakeBytes[p[i + 3]];
  }
  for (; i < n; ++i) a |= kWakeBytes[p[i]];
  return a | b | c | d;
}

AnalyserMask wokenBy(uint32_t bits, size_t size) {
  using A = AnalyserId;
  // A word of ASCII letters, digits and underscores (most names and values
  // of a page's query: "category", "price_asc", "42") forms nothing in SQL,
  // markup, a path, a template, a lookup, a filter or a document store
  // query: it cannot leave a quoted context or write an operator. Only a
  // shell reads a bare word, as a command name.
  if (!(bits & kNotWord)) return MaskOf(A::SHELL);
  AnalyserMask m = MaskOf(A::SQL) | MaskOf(A::SHELL);
  if (bits & kWakeXSS) m |= MaskOf(A::XSS);
  if (bits & kWakeJava) m |= MaskOf(A::JAVA);
  if (bits & kWakePHP) m |= MaskOf(A::PHP);
  if (bits & kWakeTemplate) m |= MaskOf(A::TEMPLATE);
  if ((bits & kWakeDollar) && (bits & kWakeBrace)) m |= MaskOf(A::JNDI);
  if (bits & kWakeLDAP) m |= MaskOf(A::LDAP);
  if (bits & kWakeCRLF) m |= MaskOf(A::CRLF);
  if (bits & kWakeNoSQL) m |= MaskOf(A::NOSQL);
  // The path analyser also reads a value of 8 to 4096 bytes as base64.
  if ((bits & kWakePath) || ((bits & kWakeZero) && (bits & kWakeX)) ||
      (size >= 8 && size <= 4096 && !(bits & kNotBase64)))
    m |= MaskOf(A::PATH);
  return m;
}

std::optional<Finding> sqlWith(std::string_view value, uint32_t bits) {
  return analyseSQL(value, !(bits & kSqlNotPlain));
}
std::optional<Finding> shellWith(std::string_view value, uint32_t bits) {
  return analyseShell(value, (bits & kShellSpecial) != 0);
}

// A word is no statement, markup or path, but it can be a whole payload
// in an encoding or a key: base64 of a path or of a Java serialised object
// ("rO0AB..."), and the key that reaches Object.prototype.
AnalyserMask wokenAsWord(std::string_view value) {
  using A = AnalyserId;
  AnalyserMask m = kNoAnalysers;
  if (value.size() >= 8 && value.size() <= 4096) m |= MaskOf(A::PATH);
  if (value.find("rO0AB") != std::string_view::npos) m |= MaskOf(A::JAVA);
  if (value.find("__proto__") != std::string_view::npos) m |= MaskOf(A::NOSQL);
  return m;
}

std::optional<Finding> runOnce(std::string_view value, AnalyserMask mask, uint32_t bits) {
  const AnalyserMask woken = wokenBy(bits, value.size());
  // A word reaches the path analyser's base64 reading alone: the rest of
  // it finds nothing in a word.
  const AnalyserMask asWord = bits & kNotWord ? kNoAnalysers : wokenAsWord(value);
  const bool base64 = (mask & asWord & MaskOf(AnalyserId::PATH)) != 0;
  mask &= woken | (asWord & ~MaskOf(AnalyserId::PATH));
  for (size_t i = 0; i < kRegistry.size() && mask; ++i) {
    if (!(mask & MaskOf(static_cast<AnalyserId>(i)))) continue;
    if (std::optional<Finding> f = kRegistry[i].fn(value, bits)) return f;
  }
  if (base64) return analysePathBase64(value);
  return std::nullopt;
}

}  // namespace

AnalyserMask AnalysersWoken(std::string_view value) {
  const uint32_t bits = wakeBits(value);
  return wokenBy(bits, value.size()) | (bits & kNotWord ? kNoAnalysers : wokenAsWord(value));
}

std::optional<Finding> RunAnalysersOnce(std::string_view value, AnalyserMask mask) {
  if (value.empty() || mask == kNoAnalysers) return std::nullopt;
  return runOnce(value, mask, wakeBits(value));
}

namespace {

std::optional<Finding> runDecoded(std::string_view value, AnalyserMask mask) {
  if (value.empty()) return std::nullopt;
  uint32_t bits = wakeBits(value);
  if (std::optional<Finding> f = runOnce(value, mask, bits)) return f;
  // Two more decodings at most: a third is no application's habit, and the
  // path analyser decodes as deep as it needs on its own. A value with no
  // "%" or "+" decodes to itself.
  std::optional<std::string> again;
  for (int round = 0; round < 2 && (bits & kDecodes); ++round) {
    again = decodedAgain(again ? std::string_view(*again) : value);
    if (!again) break;
    bits = wakeBits(*again);
    if (std::optional<Finding> f = runOnce(*again, mask, bits)) return f;
  }
  return std::nullopt;
}

std::optional<Finding> runAll(std::string_view value, AnalyserMask mask) {
  std::vector<std::string> strings;
  if (asJSON(value, strings)) {
    if (std::optional<Finding> f = RunAnalysersOnce(value, mask & MaskOf(AnalyserId::NOSQL))) return f;
    for (const std::string& s : strings)
      if (std::optional<Finding> f = runDecoded(s, mask)) return f;
    return std::nullopt;
  }
  return runDecoded(value, mask);
}

// Values each analyser set found nothing in, per thread. The analysers are
// pure functions of the value, so a remembered verdict is the verdict; the
// User-Agent, cookies and the values of a site's links repeat on every
// request of a client. As the catalogues' cache: benign verdicts only, values
// of at most 512 bytes, one per slot picked by hash, so a flood of distinct
// values costs the hits and nothing more.
class BenignAnalysed {
 public:
  static constexpr size_t kMaxValue = 512;
  static constexpr size_t kSlots = 4096;

  static BenignAnalysed& ForThisThread() {
    thread_local BenignAnalysed cache;
    return cache;
  }
  bool Contains(std::string_view value, AnalyserMask mask) const {
    if (value.size() > kMaxValue || slots_.empty()) return false;
    const Slot& s = slots_[index(value, mask)];
    return s.mask == mask && s.value == value;
  }
  void Add(std::string_view value, AnalyserMask mask) {
    if (value.size() > kMaxValue) return;
    if (slots_.empty()) slots_.resize(kSlots);
    Slot& s = slots_[index(value, mask)];
    s.value.assign(value);
    s.mask = mask;
  }

 private:
  struct Slot {
    std::string value;
    AnalyserMask mask = kNoAnalysers;  // none: an empty slot
  };
  static size_t index(std::string_view value, AnalyserMask mask) {
    return (TextHash(value) ^ (static_cast<uint64_t>(mask) * 0x9E3779B97F4A7C15ull)) & (kSlots - 1);
  }
  std::vector<Slot> slots_;
};

}  // namespace

std::optional<Finding> RunAnalysers(std::string_view value, AnalyserMask mask) {
  if (value.empty() || mask == kNoAnalysers) return std::nullopt;
  BenignAnalysed& benign = BenignAnalysed::ForThisThread();
  if (benign.Contains(value, mask)) return std::nullopt;
  std::optional<Finding> f = runAll(value, mask);
  if (!f) benign.Add(value, mask);
  return f;
}

}  // namespace kova
