// The example configuration file and the start-up summary.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/configuration.h"
#include "report/log_manager.h"
#include "screen/samples.h"
#include "util/colors.h"
#include "util/message_text.h"
#include "util/message_text.h"

namespace kova {
namespace {

constexpr std::string_view kRoutesDocURL = "https://kova.example/docs/routes";
constexpr std::string_view kExampleDomain = "example.kv";
constexpr std::string_view kExampleDomainWWW = "www.example.kv";
constexpr std::string_view kExampleLabel = "example";

const std::string& rule() {
  static const std::string r = std::string(80, '-') + "\n";
  return r;
}

// "KOVA" in block letters; two pixels per column.
constexpr std::string_view kBanner[5] = {
    "██······██  ··██████··  ██······██  ··██████··",
    "██····██··  ██······██  ██······██  ██······██",
    "██████····  ██······██  ██······██  ██████████",
    "██····██··  ██······██  ··██··██··  ██······██",
    "██······██  ··██████··  ····██····  ██······██",
};

}  // namespace

std::string Configuration::String() const {
  std::string out;
  out += "README: Remove unnecessary and defaults will be used.\n";
  out += "README: Move this example file to \"kova.yml\"\n";
  out += "README: Most of the fields are reloaded automatically.\n";
  out += fmt::format("README: Documentation can be found here {}\n", kRoutesDocURL);
  out += "\n\n";
  out += "# Default=true; To disable set to false\n";
  out += fmt::format("AlwaysHTTPS: {}\n", FormatBool(AlwaysHTTPS));
  out += "\n";
  out += "# Do not allow URL requests with more than N characters\n";
  out += fmt::format("URLLength: {}\n", URLLength);
  out += "\n";
  out += "# Listenings and mapping ports (NOT auto-reloaded)\n";
  out += "Routes:\n";
  out += fmt::format("\t80->localhost:8080: {}, {}\n", kExampleDomain, kExampleDomainWWW);
  out += fmt::format("\t443->127.0.0.1:8080: {}, {}\n", kExampleDomain, kExampleDomainWWW);
  out += "\n\n";
  out += "# Manually creted SSL certificates if not using AutoCert option. (NOT auto-reloaded)\n";
  out += "Certs:\n";
  for (auto domain : {kExampleDomain, kExampleDomainWWW})
    out += fmt::format("\t{}: /etc/ssl/{}.crt, /etc/ssl/private/{}.key\n", domain, kExampleLabel, kExampleLabel);
  out += "\n";
  out += "# Examine every string and member name of JSON bodies (application/json, */*+json)\n";
  out += fmt::format("ScreenJSON: {}\n", FormatBool(ScreenJSON));
  out += "# Examine element text and attribute values of XML bodies; a DOCTYPE with declarations is refused\n";
  out += fmt::format("ScreenXML: {}\n", FormatBool(ScreenXML));
  out += "# Larger or deeper JSON and XML bodies are refused, never forwarded unexamined\n";
  out += fmt::format("BodySizeKB: {}\n", BodySizeKB);
  out += fmt::format("BodyDepth: {}\n", BodyDepth);
  out += "# Headers examined like the User-Agent, e.g. [Referer, Origin, X-Forwarded-Host]\n";
  out += fmt::format("ScreenHeaders: [{}]\n", fmt::join(ScreenHeaders, ", "));
  out += "\n";
  out += "# Field lines of a request head; a request with more gets 431 (NOT auto-reloaded)\n";
  out += fmt::format("HeaderFields: {}\n", HeaderFields);
  out += "# Language analysers: a value is judged by what it does in the language it lands in\n";
  out += "# (SQL, XSS, SHELL, PATH, JAVA, PHP, TEMPLATE, JNDI, LDAP, CRLF, NOSQL, or all); default none\n";
  out += fmt::format("Analysers: [{}]\n", fmt::join(Analysers, ", "));
  out += "# The catalogues in force (SIMPLE, HTML, SQL, CLI, SRC, WINDOWS); default all six\n";
  out += "#Catalogues: [SIMPLE, HTML, SQL, CLI, SRC, WINDOWS]\n";
  out += "# Log what would be blocked (DETECT lines) and forward it: everywhere, or on these routes\n";
  out += "# (\"host\", \"host/path-prefix\" or \"/path-prefix\")\n";
  out += fmt::format("DetectOnly: {}\n", FormatBool(DetectOnly));
  out += "#DetectOnlyRoutes: [staging.example.kv, example.kv/beta/]\n";
  out += "# Fields not judged by the analysers and catalogues named (neither named: by nothing);\n";
  out += "# Check: URL, FORM, COOKIE, JSON, XML, HEADER or UA; Field is the decoded name (\"utm_*\" ends in any)\n";
  out += "#FieldExclusions:\n";
  out += "#\t- {Path: /forum/post, Check: FORM, Field: message, Analysers: [SQL], Catalogues: [SQL, CLI]}\n";
  out += "# Skip the detection or the sanitizing of fields, per method (GET, POST, COOKIE)\n";
  out += "#SkipDetection:\n";
  out += "#\tGET: utm_source, utm_campaign\n";
  out += "#SkipSanitize:\n";
  out += "#\tPOST: password\n";
  out += "# false: the form sanitizer rewrites nothing; a value reaches the backend byte for byte or is refused\n";
  out += fmt::format("Sanitize: {}\n", FormatBool(PSanitize.value_or(true)));
  out += "\n";
  out += "# Connections open to one backend at most; requests beyond them wait up to 2 s, then get 503\n";
  out += fmt::format("BackendConnections: {}\n", BackendConnections);
  out += "\n";
  out += "# Proxies (addresses or CIDR ranges) whose X-Forwarded-For is believed; the client is then\n";
  out += "# the right-most address that is not one of them. Empty: the client is the connection's peer\n";
  out += fmt::format("TrustedProxies: [{}]\n", fmt::join(TrustedProxies, ", "));
  out += "# Logs show the values of secret fields as [redacted, N bytes]: names holding password, passwd,\n";
  out += "# secret, token, api_key, authorization..., the words pass and pwd, the CSRF field, cookies, and these\n";
  out += fmt::format("RedactFields: [{}]\n", fmt::join(RedactFields, ", "));
  out += "# Status of the block page: 200, or a 4xx (e.g. 403) so that monitoring counts blocks as refusals\n";
  out += fmt::format("BlockStatus: {}\n", BlockStatus);
  out += "\n";
  out += "# WebSocket pass-through: the handshake is screened as a GET, then the messages are relayed\n";
  out += fmt::format("WebSocket: {}\n", FormatBool(WebSocket));
  out += "# A WebSocket tunnel with no traffic either way for this long is closed\n";
  out += fmt::format("WebSocketIdleSeconds: {}\n", WebSocketIdleSeconds);
  out += "# The largest WebSocket message (its fragments together); a larger one closes the tunnel\n";
  out += fmt::format("WebSocketMessageKB: {}\n", WebSocketMessageKB);
  out += "\n";
  out += "# Abuse control (off when absent): a client refused After times Within a while (block page,\n";
  out += "# CSRF refusal, malformed head) gets the block page For a while, nothing forwarded\n";
  out += "#Ban:\n#\tAfter: 5\n#\tWithin: 60s\n#\tFor: 10m\n";
  out += "# Requests per client (a token bucket holding twice the rate; over it: 429 with Retry-After),\n";
  out += "# open connections per client, stricter rates for path prefixes; IPv6 clients count per /64\n";
  out += "#Limits:\n#\tRequests: 50/s\n#\tConnections: 64\n#\tIPv6Prefix: 64\n#\tPaths:\n#\t\t/login: 5/m\n";
  out += "# Addresses and CIDR ranges never limited or banned\n";
  out += "#AllowList: [127.0.0.1, 192.0.2.0/24, 2001:db8::/48]\n";
  out += "\n";
  return out;
}

void Configuration::WriteToFile(const std::string& name) const {
  const std::string text = String();
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return;
  // The file goes to the working directory, so that is where we say it went.
  std::error_code ec;
  std::filesystem::path where = std::filesystem::current_path(ec);
  if (ec) return;
  DefaultLog().Printf("Config example file created: {}\n", (where / name).lexically_normal().string());
}

std::string Configuration::Summary() const {
  std::string out;
  out += rule();
  std::string banner = "\n";
  for (size_t i = 0; i < 5; ++i) {
    banner += "    ";
    banner += kBanner[i];
    if (i == 0) banner += fmt::format("  {}", version);
    banner += "\n";
  }
  banner += "    ";
  out += color::Magenta(banner);
  out += "\n";
  out += rule();

  for (const auto& [front, backs] : Routes.FrontAddrs) {
    for (const auto& [back, domains] : backs) {
      const bool open = back.starts_with(':') || back.starts_with("0.0.0.0");
      const auto paint = [open](std::string_view s) { return open ? color::Red(s) : color::Green(s); };
      std::string joined;
      for (size_t i = 0; i < domains.size(); ++i) {
        if (i) joined += ", ";
        joined += domains[i];
      }
      out += fmt::format(" [ {} ] {} [ {} ] {}\n", color::Green(fmt::format("{:>14}", front)),
                         paint("<- - - kova - - ->"), paint(fmt::format("{:<14}", back)), color::Magenta(joined));
    }
  }
  if (Routes.Len() == 0) out += color::HiRed("\n EMPTY ROUTES: No routes added for kova..\n");
  out += rule();

  out += color::SetHiMagenta();
  out += fmt::format("-- {:<26} -f {} \n", "Config file", path);
  out += rule();
  out += color::SetMagenta();

  if (HaveSSL()) {
    out += fmt::format("-- {:<26} {} \n", "SSL* Certs (pairs)", Certs.size());
    out += fmt::format("-- {:<26} {} \n", "SSL* Always HTTPS", FormatBool(AlwaysHTTPS));
    out += fmt::format("-- {:<26} {} \n", "SSL* Auto Cert", FormatBool(AutoCert));
    out += fmt::format("-- {:<26} {} \n", "SSL* InsecureSkipVerify", FormatBool(InsecureSkipVerify));
    out += rule();
  }
  out += fmt::format("-- {:<26} {} \n", "Methods", FormatList(Methods));
  out += fmt::format("-- {:<26} ({} MB) {}  \n", "Upload Size/Types", UploadSizeMB, FormatList(uploadExtensions()));
  out += fmt::format("-- {:<26} {} MB  \n", "Header Size", HeaderSizeMB);
  out += fmt::format("-- {:<26} {}\n", "Header Fields", HeaderFields);
  out += fmt::format("-- {:<26} {}\n", "Backend Connections", BackendConnections);
  out += fmt::format("-- {:<26} {} (idle {} s, message {} KB)\n", "WebSocket", FormatBool(WebSocket),
                     WebSocketIdleSeconds, WebSocketMessageKB);
  out += fmt::format("-- {:<26} {} Length:{} \n", "URL", URLPattern, URLLength);
  // Shown only when switched on, so a configuration without them reads as before.
  if (ScreenJSON || ScreenXML) {
    std::vector<std::string> formats;
    if (ScreenJSON) formats.emplace_back("JSON");
    if (ScreenXML) formats.emplace_back("XML");
    out += fmt::format("-- {:<26} {} ({} KB, depth {}) \n", "Screened Bodies", FormatList(formats), BodySizeKB,
                       BodyDepth);
  }
  if (!ScreenHeaders.empty()) out += fmt::format("-- {:<26} {} \n", "Screened Headers", FormatList(ScreenHeaders));
  if (screen.Detection) {
    const DetectionSettings& d = *screen.Detection;
    if (d.Analysers != kNoAnalysers)
      out += fmt::format("-- {:<26} {} \n", "Analysers", FormatList(AnalyserNames(d.Analysers)));
    if (d.DetectOnly) {
      out += fmt::format("-- {:<26} {} \n", "Detection only", "everywhere");
    } else if (!d.DetectOnlyRoutes.empty()) {
      out += fmt::format("-- {:<26} {} \n", "Detection only", FormatList(d.DetectOnlyRoutes));
    }
    if (!d.Exclusions.empty()) out += fmt::format("-- {:<26} {} \n", "Field exclusions", d.Exclusions.size());
    if (!d.Sanitize) out += fmt::format("-- {:<26} {} \n", "Sanitizer", "off (block or pass, unchanged)");
  }
  if (!unknownDetectionNames.empty())
    out += fmt::format("-- {:<26} {} \n", "ERR: unknown names", FormatList(unknownDetectionNames));
  if (!TrustedProxies.empty()) out += fmt::format("-- {:<26} {} \n", "Trusted Proxies", FormatList(TrustedProxies));
  if (!RedactFields.empty()) out += fmt::format("-- {:<26} {} \n", "Redacted Fields", FormatList(RedactFields));
  if (BlockStatus != 200) out += fmt::format("-- {:<26} {} \n", "Block Status", BlockStatus);
  if (badBlockStatus != 0)
    out += fmt::format("-- {:<26} {} (neither 200 nor 4xx; 200 is used) \n", "ERR: BlockStatus", badBlockStatus);
  if (!badTrustedProxies.empty())
    out += fmt::format("-- {:<26} {} \n", "ERR: not address or CIDR", FormatList(badTrustedProxies));
  out += rule();

  const auto samples = screen.Samples ? screen.Samples : CurrentSamples();
  const auto count = [&](const char* name) -> size_t {
    const auto it = samples->ActiveSamples.find(name);
    return it == samples->ActiveSamples.end() ? 0 : it->second.size();
  };
  for (const char* name : {"HTML", "CLI", "SQL", "SRC", "WINDOWS"})
    out += fmt::format("-- {:<26} {:<4} \n", fmt::format("{} Samples", name), count(name));
  const auto& exceptions = samples->SampleExceptions;
  out += fmt::format("-- {:<26} {:<4} \n", "Exception Samples", exceptions.size());
  for (size_t i = 0; i < exceptions.size() && i < 10; ++i) out += fmt::format("\t[{}] \n", exceptions[i]);
  if (exceptions.size() > 10) out += fmt::format("\t.. and {} more\n", exceptions.size() - 10);
  out += rule();

  // Never the secret itself: only its length shows.
  out += fmt::format("-- {:<26} {}\n", "CSRF Secret", IsCSRF() ? std::string(CSRFSecret.size(), '*') : "-");
  out += fmt::format("-- {:<26} {}\n", "CSRF Field", CSRFField);
  // Shown only when set, so a classic file keeps its classic summary.
  if (!MetricsAddr.empty()) out += fmt::format("-- {:<26} http://{}/metrics\n", "Metrics", MetricsAddr);
  if (JSONAttackLog) out += fmt::format("-- {:<26} {}\n", "JSON attack log", "attacks.json");
  if (EventLoops > 0) out += fmt::format("-- {:<26} {}\n", "Event loops", EventLoops);
  if (!FastScan) out += fmt::format("-- {:<26} {}\n", "Fast scan", "off");
  if (abuse->ban)
    out += fmt::format("-- {:<26} after {} refused within {}, for {}\n", "Ban", abuse->ban->after,
                       FormatDuration(abuse->ban->withinNs), FormatDuration(abuse->ban->forNs));
  if (abuse->requests) out += fmt::format("-- {:<26} {} per client\n", "Rate limit", FormatRate(*abuse->requests));
  for (const auto& p : abuse->paths)
    out += fmt::format("-- {:<26} {} {}\n", "Rate limit (path)", p.prefix, FormatRate(p.rate));
  if (abuse->connections > 0) out += fmt::format("-- {:<26} {} per client\n", "Connection cap", abuse->connections);
  if (!AllowList.empty()) out += fmt::format("-- {:<26} {}\n", "Allow list", FormatList(AllowList));
  for (const auto& e : abuse->errors) out += fmt::format("-- {:<26} {}\n", "ERR: cannot read", e);
  out += color::Reset();
  out += rule();
  return out;
}

void Configuration::Print() const {
  const std::string text = Summary();
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kova
