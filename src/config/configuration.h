// The configuration record: every setting of the proxy, read from one YAML
// file and completed with defaults. A loaded and completed record is published
// as an immutable snapshot through ConfigStore (config_store.h); readers take
// the snapshot once per request and never see a half-changed record.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/access_log.h"
#include "report/redact.h"
#include "routing/routes.h"
#include "screen/check_request.h"
#include "util/address_set.h"
#include "util/client_table.h"
#include "util/result.h"

namespace kova {

namespace autocert {
class Manager;
}

inline constexpr std::string_view kVersion = "v2.3.5";
inline constexpr std::string_view kDefaultConfigPath = "kova.yml";
inline constexpr std::string_view kExampleConfigName = "example.kova.yml";

struct Configuration {
  std::string version{kVersion};
  bool isDefaults = true;
  std::string path;

  std::map<std::string, std::string> RawRoutes;  // key Routes
  kova::Routes Routes;
  std::map<std::string, std::string> Certs;  // domain -> "cert path, key path"

  std::optional<bool> PInsecureSkipVerify;
  bool InsecureSkipVerify = false;
  std::optional<bool> PAlwaysHTTPS;
  bool AlwaysHTTPS = false;
  std::optional<bool> PAutoCert;
  bool AutoCert = false;

  int URLLength = 0;
  std::string URLPattern;
  std::map<std::string, std::string> Logs;
  std::vector<std::string> Methods;
  std::vector<std::string> SimpleAdd;     // key Simple-Add
  std::vector<std::string> SimpleRemove;  // key Simple-Remove
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  std::vector<std::string> Exceptions;
  std::string CSRFSecret;
  std::string CSRFField;
  std::map<std::string, std::string> RawSkipSanitize;   // key SkipSanitize
  std::map<std::string, std::string> RawSkipDetection;  // key SkipDetection
  std::vector<std::string> skipSanitize;                // "SCOPE:field"
  std::vector<std::string> skipDetection;
  int CaptchaLength = 0;
  bool CaptchaCaseSensitive = false;
  int HeaderSizeMB = 0;
  int HeaderFields = 0;  // field lines of a request head (fixed at start); default 256
  int UploadSizeMB = 0;
  std::map<std::string, std::string> UploadTypes;  // ".ext" -> "mime, mime"
  std::map<std::string, std::vector<std::string>> IP;
  // IP: Blacklist parsed (addresses and CIDR ranges, IPv4 and IPv6); entries
  // that are neither are load errors and left out.
  std::shared_ptr<const AddressSet> blackList = std::make_shared<AddressSet>();
  // Proxies (addresses and CIDR ranges) whose X-Forwarded-For is believed
  // (follows reloads); empty: the client is always the peer.
  std::vector<std::string> TrustedProxies;
  std::shared_ptr<const AddressSet> trustedProxies = std::make_shared<AddressSet>();
  std::vector<std::string> badTrustedProxies;  // entries that are no address or range
  // Field names, besides the built-in marks, whose values the logs show as
  // "[redacted, N bytes]" (follows reloads).
  std::vector<std::string> RedactFields;
  // The status of the block page (follows reloads): 200, or 400 to 499 so
  // that monitoring counts blocks as refusals. Another value: 200, named in
  // the summary.
  int BlockStatus = 0;
  int badBlockStatus = 0;
  std::shared_ptr<const SecretNames> secretNames = std::make_shared<const SecretNames>();

  // Opt-in screening of API bodies and of further headers.
  bool ScreenJSON = false;                 // JSON bodies, value by value
  bool ScreenXML = false;                  // XML bodies, text and attributes
  int BodySizeKB = 0;                      // largest such body; default 1024
  int BodyDepth = 0;                       // deepest nesting; default 32
  std::vector<std::string> ScreenHeaders;  // examined like the User-Agent

  // Language analysers and detection tuning; absent, detection is the
  // catalogues' alone and every finding blocks.
  std::vector<std::string> Analysers;  // names, or [all]; default none
  // The catalogues in force; absent: all six. Written, only those listed.
  std::optional<std::vector<std::string>> Catalogues;
  bool DetectOnly = false;                    // log what would be blocked, forward it
  std::vector<std::string> DetectOnlyRoutes;  // "host", "host/prefix", "/prefix"
  // Path prefix + check + field + the analysers and catalogues they turn off.
  struct Exclusion {
    std::string Path, Check, Field;
    std::vector<std::string> Analysers, Catalogues;  // both empty: everything
  };
  std::vector<Exclusion> FieldExclusions;
  std::optional<bool> PSanitize;  // false: values go on unchanged or are refused
  // Names the settings above give that no analyser, catalogue or check has.
  std::vector<std::string> unknownDetectionNames;

  // Settings beside the classic file format; both off when absent.
  // "host:port" of the Prometheus text endpoint (fixed at start).
  std::string MetricsAddr;
  // Adds "attacks.json" (one JSON object per attack or suspect record) and
  // the block page's X-ID to the text attack lines (follows reloads).
  bool JSONAttackLog = false;
  // The form of the access line (follows reloads): "text" (default: the
  // line of each accepted request in default.log), "combined" or "json"
  // (one line per request, refused and failed ones too, in access.log).
  std::string AccessLog;
  AccessLogFormat accessLog = AccessLogFormat::Text;
  // Every request gets an id (follows reloads): X-Request-Id to the
  // backend, in the access line and the attack records, on the block page.
  bool RequestID = false;
  // Event-loop threads (fixed at start); 0: one per core this process may run on.
  int EventLoops = 0;
  // The most connections open to one backend address (follows reloads);
  // requests beyond them wait up to 2 s for one, then get 503. Default 256.
  int BackendConnections = 0;
  // WebSocket pass-through (follows reloads): a valid handshake is screened
  // as the GET it is and, once the backend switches, relayed both ways.
  bool WebSocket = true;
  // A tunnel with no byte either way for this long is closed. Default 60.
  int WebSocketIdleSeconds = 0;
  // The most payload of one WebSocket message, its fragments together; a
  // larger one closes the tunnel (close code 1009). Default 1024.
  int WebSocketMessageKB = 0;
  // HTTP/2 on the TLS front servers (fixed at start): "h2" is offered in
  // ALPN next to http/1.1, and its streams are screened and forwarded as
  // HTTP/1.1 requests are; the backends are still spoken to in HTTP/1.1.
  bool HTTP2 = false;
  // The faster sample scan compiled in the background once screening is
  // busy (fixed at start); false keeps the automaton alone, for machines
  // that cannot spare the compile's memory.
  bool FastScan = true;
  // Abuse control (follows reloads; off when absent): Ban {After, Within,
  // For}, Limits {Requests, Connections, Paths, IPv6Prefix}, and AllowList,
  // the addresses and CIDR ranges never limited or banned.
  std::map<std::string, std::string> RawBan;         // key Ban
  std::map<std::string, std::string> RawLimits;      // key Limits, without Paths
  std::map<std::string, std::string> RawLimitPaths;  // key Limits: Paths
  std::vector<std::string> AllowList;
  // A Redis shared by a fleet of instances, redis://host:port/db (fixed at
  // start; empty: none): bans and request counters are shared through it,
  // and the certificate store lives in it unless CertStore is "dir".
  std::string Redis;
  // Where the certificates, challenge answers and locks are kept: "redis"
  // (the default when Redis is set) or "dir" (the certs directory).
  std::string CertStore;
  // The ACME CA (fixed at start): its directory URL (empty: Let's Encrypt,
  // or KOVA_ACME_DIRECTORY), and its external account binding, the key id
  // and base64url MAC key it handed out (both empty: none).
  std::string ACMEDirectory;
  std::string ACMEEABKeyID;
  std::string ACMEEABHMACKey;
  // A second CA, ordered from for a domain once the first has failed
  // ACMEFallbackAfter attempts in a row (default 3), or asked to wait longer
  // than an hour; with its own binding if it needs one. Empty: none.
  std::string ACMEFallbackDirectory;
  std::string ACMEFallbackEABKeyID;
  std::string ACMEFallbackEABHMACKey;
  int ACMEFallbackAfter = 0;
  // Parsed from the above by applyDefaults.
  std::shared_ptr<const AbuseSettings> abuse = std::make_shared<const AbuseSettings>();

  // Mistakes found while reading and checking the file ("line N: Key: what");
  // any of them makes the load fail. Warnings name settings that are
  // replaced by their defaults or read by nothing.
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  // Line of each top-level key ("Key") and of each entry of a mapping
  // ("Key/entry") in the file read.
  std::map<std::string, int> keyLines;

  // --- loading ---
  // Reads path (moving an old ".kova" there first) into this record. On
  // failure logs "ERR: CONFIG: ...", sets isDefaults and keeps the rest.
  MaybeError LoadFromFile(const std::string& path);
  // Text fix-ups then YAML parsing into this record; logs the Ports: note.
  MaybeError unmarshal(std::string_view data);
  bool IsDefaultParams() const { return isDefaults; }

  // --- defaults and derived settings ---
  // setIndirectParams then setDefaults.
  void SetIndirectsAndDefaults();
  void setIndirectParams();
  // applyDefaults, then the example file in the background and the catalogue
  // merge.
  void setDefaults();
  // The side-effect-free part of setDefaults (no files, no threads, no
  // catalogue publication).
  void applyDefaults();

  bool IsCSRF() const;
  bool HaveSSL() const;
  std::vector<std::string> uploadExtensions() const;
  bool ShouldSanitize(const std::string& scope, const std::string& field, int n) const;
  bool ShouldDetect(const std::string& scope, const std::string& field, int n) const;
  bool IsFieldSetToSkip(const std::string& scope, const std::string& field, int n) const;

  // --- example file and summary ---
  // The example configuration file text.
  std::string String() const;
  // Writes String() to name (relative to the working directory); silent on
  // failure, otherwise logs where it went.
  void WriteToFile(const std::string& name) const;
  // The start-up summary as text; Print writes it to standard output.
  std::string Summary() const;
  void Print() const;

  // The settings the request checks read. Screen() is the copy made when the
  // record was completed, so a request takes it without copying.
  ScreenSettings ToScreenSettings() const;
  // The detection settings the record gives, with the exclusions' catalogues
  // compiled from samples (when given); null when the file sets none of
  // them. Names that mean nothing go to unknown.
  std::shared_ptr<const DetectionSettings> detectionSettings(const SampleSnapshot* samples,
                                                             std::vector<std::string>* unknown) const;
  const ScreenSettings& Screen() const { return screen; }

  ScreenSettings screen;
};

// Writes text to name (relative to the working directory); silent on
// failure, otherwise logs where it went.
void WriteExampleText(const std::string& text, const std::string& name);

// Why addr cannot be the metrics endpoint ("host:port", host an IP address
// or empty), or nullopt.
std::optional<std::string> MetricsAddrError(const std::string& addr);

// Every top-level key the loader reads, sorted.
const std::vector<std::string>& KnownConfigKeys();
// Edits (insert, delete, replace; case ignored) from a to b.
size_t EditDistance(std::string_view a, std::string_view b);
// The known key nearest to name, when near enough to be a slip.
std::optional<std::string> NearestKey(std::string_view name, const std::vector<std::string>& known);
// "unknown key "X"", with the nearest known key suggested.
std::string UnknownKeyText(std::string_view name, const std::vector<std::string>& known);

// Text fix-ups applied before YAML parsing: tabs to four spaces, "Ports:" to
// "Routes:", quoting of indented keys that begin with "[". Returns whether
// "Ports:" occurred.
bool FixupConfigText(std::string& text);
// Parses fixed-up text into c with the YAML 1.1 scalar rules of the file
// format. Pure: no logging.
MaybeError ParseConfigYAML(std::string_view text, Configuration& c);

}  // namespace kova
