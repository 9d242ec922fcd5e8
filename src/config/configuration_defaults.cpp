// Completing a loaded record: the route table, the three switches, defaults,
// derived values (CSRF secret, skip lists, upload extensions) and the small
// queries other parts ask the record.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/configuration.h"
#include "config/example_writer.h"
#include "config/key_table.h"
#include "screen/samples.h"
#include "util/helpers.h"
#include "util/redis_client.h"

namespace kova {
namespace {

std::string trimSpace(std::string_view s) {
  const auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Scope words as the checks name them: plural dropped, POST is FORM, GET is URL.
std::string skipScope(std::string_view key) {
  std::string k = trimSpace(key);
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Trimming and upper-casing come first so that these comparisons see one spelling: " posts "
  // becomes "POSTS", then "POST", then "FORM". Just one S is dropped.
  if (k.ends_with('S')) k.pop_back();
  if (k == "POST") k = "FORM";
  if (k == "GET") k = "URL";
  return k;
}

// Turns an entry such as Posts with the value "name, , bio" into "FORM:name" and "FORM:bio".
// Scopes other than URL, FORM and COOKIE are left out without a message, and so are empty pieces.
// Duplicates are dropped among the entries of one call; out keeps what it held before.
void buildSkipList(const std::map<std::string, std::string>& raw, std::vector<std::string>& out) {
  std::vector<std::string> list;
  for (const auto& [key, value] : raw) {
    const std::string scope = skipScope(key);
    if (scope != "URL" && scope != "FORM" && scope != "COOKIE") continue;
    size_t start = 0;
    for (;;) {
      const size_t comma = value.find(',', start);
      const std::string piece = trimSpace(
          std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) appendUnique(list, fmt::format("{}:{}", scope, piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  out.insert(out.end(), list.begin(), list.end());
}

std::string upper(std::string_view s) {
  std::string out = trimSpace(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kCatalogueNames[] = {"SIMPLE", "HTML", "SQL", "CLI", "SRC", "WINDOWS"};
constexpr std::string_view kChecks[] = {"URL", "FORM", "COOKIE", "JSON", "XML", "HEADER", "UA"};

// Names add up and do not override each other: "none" adds nothing but does not cancel earlier
// names, and "all" already covers what follows. A name without an analyser goes to unknown in the
// user's spelling, or is dropped when unknown is null.
AnalyserMask analyserMask(const std::vector<std::string>& names, std::vector<std::string>* unknown) {
  AnalyserMask mask = kNoAnalysers;
  for (const std::string& name : names) {
    const std::string n = upper(name);
    if (n == "ALL") {
      mask = kAllAnalysers;
    } else if (n == "NONE" || n.empty()) {
      continue;
    } else if (std::optional<AnalyserId> a = AnalyserByName(n)) {
      mask |= MaskOf(*a);
    } else if (unknown != nullptr) {
      appendUnique(*unknown, name);
    }
  }
  return mask;
}

// Gives upper-case names without duplicates: [sql, SQL, cli] becomes SQL and CLI. Callers rely on
// both, since they compare the size with the number of catalogues and look the names up exactly as
// spelled.
std::vector<std::string> catalogueList(const std::vector<std::string>& names, std::vector<std::string>* unknown) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const std::string n = upper(name);
    if (n == "ALL") {
      for (std::string_view c : kCatalogueNames) appendUnique(out, std::string(c));
    } else if (n == "NONE" || n.empty()) {
      continue;
    } else if (std::find(std::begin(kCatalogueNames), std::end(kCatalogueNames), n) != std::end(kCatalogueNames)) {
      appendUnique(out, n);
    } else if (unknown != nullptr) {
      appendUnique(*unknown, name);
    }
  }
  return out;
}

// The snapshot's catalogues less those named, compiled on their own.
std::shared_ptr<const SampleSnapshot> without(const SampleSnapshot& samples, const std::vector<std::string>& off) {
  SampleMap kept;
  for (const auto& [name, list] : samples.ActiveSamples)
    if (std::find(off.begin(), off.end(), name) == off.end()) kept.emplace(name, list);
  return BuildSampleSnapshot(std::move(kept), samples.SampleExceptions);
}

}  // namespace

// Runs three times while setDefaults completes a record: first from applyDefaults for the unknown
// names alone, then from ToScreenSettings without samples, and last with the compiled samples, the
// one call that builds the exclusions' own catalogues.
std::shared_ptr<const DetectionSettings> Configuration::detectionSettings(const SampleSnapshot* samples,
                                                                          std::vector<std::string>* unknown) const {
  const bool any = !Analysers.empty() || DetectOnly || !DetectOnlyRoutes.empty() || !FieldExclusions.empty() ||
                   !skipDetection.empty() || !skipSanitize.empty() || PSanitize.has_value();
  if (!any) return nullptr;
  auto d = std::make_shared<DetectionSettings>();
  d->Analysers = analyserMask(Analysers, unknown);
  d->DetectOnly = DetectOnly;
  d->DetectOnlyRoutes = DetectOnlyRoutes;
  d->Sanitize = PSanitize.value_or(true);
  d->SkipSanitize = skipSanitize;
  // A field SkipDetection lists is examined by nothing.
  for (const std::string& entry : skipDetection) {
    const size_t colon = entry.find(':');
    FieldExclusion x;
    x.Check = entry.substr(0, colon);
    x.Field = entry.substr(colon + 1);
    x.Analysers = kAllAnalysers;
    x.AllCatalogues = true;
    d->Exclusions.push_back(std::move(x));
  }
  for (const Exclusion& raw : FieldExclusions) {
    FieldExclusion x;
    x.Path = trimSpace(raw.Path);
    x.Check = raw.Check.empty() ? std::string() : skipScope(raw.Check);
    if (!x.Check.empty() && std::find(std::begin(kChecks), std::end(kChecks), x.Check) == std::end(kChecks)) {
      if (unknown != nullptr) appendUnique(*unknown, raw.Check);
      continue;
    }
    x.Field = trimSpace(raw.Field);
    // The lists as written decide, not the names that were understood. An entry with neither list
    // turns everything off, while one whose names are all misspelt turns nothing off, so a slip
    // cannot widen an exclusion.
    if (raw.Analysers.empty() && raw.Catalogues.empty()) {
      x.Analysers = kAllAnalysers;
      x.AllCatalogues = true;
    } else {
      x.Analysers = analyserMask(raw.Analysers, unknown);
      x.Catalogues = catalogueList(raw.Catalogues, unknown);
      // catalogueList gives no duplicates, so equal sizes mean that all of them are listed and
      // nothing is left to compile. With [sql] the flag stays false and, when samples are given,
      // Samples becomes the snapshot without SQL.
      x.AllCatalogues = x.Catalogues.size() == std::size(kCatalogueNames);
      if (!x.Catalogues.empty() && !x.AllCatalogues && samples != nullptr) x.Samples = without(*samples, x.Catalogues);
    }
    d->Exclusions.push_back(std::move(x));
  }
  return d;
}

void Configuration::SetIndirectsAndDefaults() {
  // Must come first: applyDefaults, called by setDefaults, reads Routes and AlwaysHTTPS, which are
  // set here.
  setIndirectParams();
  setDefaults();
}

void Configuration::setIndirectParams() {
  Routes = kova::Routes{};
  Routes.Parse(RawRoutes);
  // The optionals tell an absent switch from a written false: absent means off for
  // InsecureSkipVerify and on for the other two.
  InsecureSkipVerify = PInsecureSkipVerify.value_or(false);
  AlwaysHTTPS = PAlwaysHTTPS.value_or(true);
  AutoCert = PAutoCert.value_or(true);
}

namespace {

std::shared_ptr<const AbuseSettings> abuseSettings(const Configuration& c) {
  auto a = std::make_shared<AbuseSettings>();
  const auto bad = [&](std::string_view key, std::string_view value) {
    a->errors.push_back(fmt::format("{}: {}", key, value));
  };
  if (!c.RawBan.empty()) {
    BanRule rule;
    bool ok = true;
    for (const auto& [k, v] : c.RawBan) {
      if (k == "After") {
        // The suffix lets ParseRate, which reads a count per unit of time, parse a plain number:
        // "5" is passed as "5/s" and just the count is used.
        const auto n = ParseRate(v + "/s");  // a positive whole number
        if (n) rule.after = n->count;
        ok = ok && n.has_value();
        if (!n) bad("Ban.After", v);
      } else if (k == "Within" || k == "For") {
        const auto d = ParseDurationNs(v);
        if (d && *d > 0) {
          (k == "Within" ? rule.withinNs : rule.forNs) = *d;
        } else {
          ok = false;
          bad("Ban." + k, v);
        }
      } else {
        bad("Ban", k);
      }
    }
    if (rule.after == 0 && ok) rule.after = 5;
    // Nanoseconds: 60 s for Within and, on the next line, 600 s for For.
    if (rule.withinNs == 0) rule.withinNs = 60'000'000'000;
    if (rule.forNs == 0) rule.forNs = 600'000'000'000;
    // A value that did not parse leaves ban unset, even if the others are good; an unknown key is
    // listed in errors but does not clear ok.
    if (ok) a->ban = rule;
  }
  for (const auto& [k, v] : c.RawLimits) {
    if (k == "Requests") {
      a->requests = ParseRate(v);
      if (!a->requests) bad("Limits.Requests", v);
    } else if (k == "Connections") {
      const auto n = ParseRate(v + "/s");
      if (n) a->connections = n->count;
      if (!n) bad("Limits.Connections", v);
    } else if (k == "IPv6Prefix") {
      const auto n = ParseRate(v + "/s");
      if (n && n->count <= 128) a->ipv6PrefixBits = static_cast<int>(n->count);
      if (!n || n->count > 128) bad("Limits.IPv6Prefix", v);
    } else {
      bad("Limits", k);
    }
  }
  for (const auto& [prefix, v] : c.RawLimitPaths) {
    const auto r = ParseRate(v);
    if (r && prefix.starts_with('/')) {
      a->paths.push_back({prefix, *r});
    } else {
      bad("Limits.Paths." + prefix, v);
    }
  }
  // Longest prefix first, so a search from the front meets "/api/login" before "/api". Being
  // stable, the sort keeps the map's order among prefixes of equal length.
  std::stable_sort(a->paths.begin(), a->paths.end(),
                   [](const auto& x, const auto& y) { return x.prefix.size() > y.prefix.size(); });
  if (!c.Redis.empty()) {
    if (auto u = ParseRedisURL(c.Redis); !u) bad("Redis", c.Redis + " (" + u.error().text() + ")");
  }
  if (!c.CertStore.empty() && c.CertStore != "dir" && c.CertStore != "redis") bad("CertStore", c.CertStore);
  if (c.CertStore == "redis" && c.Redis.empty()) bad("CertStore", "redis without a Redis address");
  for (const auto& entry : c.AllowList) {
    if (auto cidr = ParseCIDR(entry)) {
      a->allow.push_back(*cidr);
    } else {
      bad("AllowList", entry);
    }
  }
  return a;
}

}  // namespace

// Turns what was read into what is used, in an order that matters: Routes must already be parsed,
// the CSRF field name must be settled before secretNames takes it, and the skip lists must be
// built before detectionSettings reads them. ToScreenSettings comes last because it copies the
// finished values.
void Configuration::applyDefaults() {
  // Redirecting to HTTPS needs a plain and a TLS front address and a TLS domain.
  if (Routes.Len() <= 1) AlwaysHTTPS = false;
  if (AlwaysHTTPS && Routes.domainsSSL.empty()) AlwaysHTTPS = false;

  ApplyKeyRanges(*this);

  // The file's value only switches protection on; the secret is always fresh.
  if (CSRFSecret.empty()) CSRFSecret = "-";
  if (CSRFSecret != "-") CSRFSecret = RandStringBytesMaskImprSrc(32);
  if (CSRFField.empty()) CSRFField = "kova-CSRF";

  buildSkipList(RawSkipSanitize, skipSanitize);
  buildSkipList(RawSkipDetection, skipDetection);

  if (CaptchaLength == 0) CaptchaLength = 6;  // only 0: the one value that means "not set"

  if (Methods.empty()) Methods = {"GET", "POST", "HEAD"};

  if (UploadTypes.empty()) {
    UploadTypes = {
        {".jpg", "image/jpg, image/jpeg, image/pjpeg"},
        {".jpeg", "image/jpg, image/jpeg, image/pjpeg"},
        {".png", "image/png"},
        {".gif", "image/gif"},
    };
  }
  // Gives each extension its leading dot. Keys written without one are handled second and so win:
  // with ".pdf" and "pdf" both present, the types given for "pdf" are kept.
  std::map<std::string, std::string> dotted;
  for (const auto& [ext, types] : UploadTypes)
    if (ext.starts_with('.')) dotted[ext] = types;
  for (const auto& [ext, types] : UploadTypes)
    if (!ext.starts_with('.')) dotted["." + ext] = types;
  UploadTypes = std::move(dotted);

  // Just a wholly empty map gets these lists; a file that sets one list gets no entries for the
  // others.
  if (IP.empty()) {
    IP = {
        {"Whitelist", {"127.0.0.1", "127.0.0.2"}},
        {"Graylist", {"127.0.0.3"}},
        {"Blacklist", {"127.0.0.4"}},
    };
  }

  static const std::pair<const char*, const char*> kLogs[] = {
      {"All", "all.log"}, {"Errors", "all.log"}, {"Injections", "injections.log"}, {"Sanitized", "all.log"}};
  // try_emplace leaves a key that the file has set alone, so these entries fill gaps only.
  for (const auto& [key, file] : kLogs) Logs.try_emplace(key, file);

  {
    // A new set is built and the pointer replaced, because the old set may be shared with copies
    // of the record. Entries that do not parse are skipped here; a load from a file has already
    // reported them as errors in checkValues.
    auto black = std::make_shared<AddressSet>();
    if (const auto it = IP.find("Blacklist"); it != IP.end())
      for (const std::string& entry : it->second) (void)black->Add(entry);
    blackList = std::move(black);
  }
  {
    auto trusted = std::make_shared<AddressSet>();
    badTrustedProxies.clear();
    for (const std::string& entry : TrustedProxies)
      if (!trusted->Add(entry)) badTrustedProxies.push_back(entry);
    trustedProxies = std::move(trusted);
  }
  secretNames = std::make_shared<const SecretNames>(RedactFields, CSRFField);
  accessLog = ParseAccessLogFormat(AccessLog).value_or(AccessLogFormat::Text);
  badBlockStatus = 0;
  if (BlockStatus == 0) BlockStatus = 200;
  // A 302, for example, is kept in badBlockStatus and replaced by 200. A 0 means not set; it
  // became 200 on the line above and is not recorded as bad.
  if (BlockStatus != 200 && (BlockStatus < 400 || BlockStatus > 499)) {
    badBlockStatus = BlockStatus;
    BlockStatus = 200;
  }

  unknownDetectionNames.clear();
  (void)detectionSettings(nullptr, &unknownDetectionNames);
  if (Catalogues) (void)catalogueList(*Catalogues, &unknownDetectionNames);

  abuse = abuseSettings(*this);
  screen = ToScreenSettings();
}

void Configuration::setDefaults() {
  applyDefaults();
  StartExampleFileWrite(*this, std::string(kExampleConfigName));
  // The compiled catalogues belong to this record: a request holding it is
  // judged by its catalogues and limits together, whatever a reload does.
  // They are also published for the tools that read the ones in force.
  screen.Samples = MergeSamples(SimpleAdd, SimpleRemove, Add, Remove, Exceptions);
  // Catalogues names what stays on, while without takes what goes, so the complement is formed:
  // [sql, html] puts SIMPLE, CLI, SRC and WINDOWS in off. A list that is present but empty
  // switches all six off.
  if (Catalogues) {
    std::vector<std::string> off;
    const std::vector<std::string> on = catalogueList(*Catalogues, nullptr);
    for (std::string_view c : kCatalogueNames)
      if (std::find(on.begin(), on.end(), c) == on.end()) off.emplace_back(c);
    if (!off.empty()) screen.Samples = without(*screen.Samples, off);
  }
  PublishSamples(screen.Samples);
  // Repeated now that the compiled samples exist. They are passed after the reduction above, so an
  // exclusion's own set cannot bring back a catalogue that is switched off.
  screen.Detection = detectionSettings(screen.Samples.get(), nullptr);
}

bool Configuration::IsCSRF() const { return CSRFSecret != "-" && !CSRFSecret.empty() && CSRFSecret != "\"-\""; }

bool Configuration::HaveSSL() const { return !Routes.domainsSSL.empty(); }

std::vector<std::string> Configuration::uploadExtensions() const {
  std::vector<std::string> out;
  out.reserve(UploadTypes.size());
  for (const auto& [ext, types] : UploadTypes) out.push_back(ext);
  return out;
}

bool Configuration::ShouldSanitize(const std::string&, const std::string&, int) const { return true; }
bool Configuration::ShouldDetect(const std::string&, const std::string&, int) const { return true; }
bool Configuration::IsFieldSetToSkip(const std::string&, const std::string&, int) const { return false; }

ScreenSettings Configuration::ToScreenSettings() const {
  ScreenSettings s;
  s.Methods = Methods;
  s.URLLength = URLLength;
  s.CSRFField = CSRFField;
  s.UploadTypes = UploadTypes;
  s.UploadSizeMB = UploadSizeMB;
  // Taken from the record's own screen, so samples set earlier survive when applyDefaults
  // overwrites screen with this result; setDefaults then puts the merged ones in.
  s.Samples = screen.Samples;
  s.ScreenJSON = ScreenJSON;
  s.ScreenXML = ScreenXML;
  s.BodySizeKB = BodySizeKB;
  s.BodyDepth = BodyDepth;
  s.ScreenHeaders = ScreenHeaders;
  // The exclusions' own catalogues are compiled once the merge is done
  // (setDefaults); until then they judge with all of them.
  s.Detection = detectionSettings(nullptr, nullptr);
  return s;
}

}  // namespace kova
