// The example configuration file and the start-up summary.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/configuration.h"
#include "config/key_table.h"
#include "report/log_manager.h"
#include "screen/samples.h"
#include "util/colors.h"
#include "util/message_text.h"
#include "util/redis_client.h"

namespace kova {
namespace {

// The static is built once and handed out by reference, so each use appends the same string. It
// ends with its own newline, which is why Summary adds it without a line end.
const std::string& rule() {
  static const std::string r = std::string(80, '-') + "\n";
  return r;
}

// "KOVA" in block letters; two pixels per column.
constexpr std::string_view kBanner[5] = {
    "██······██  ··██████··  ██······██  ··██████··", "██····██··  ██······██  ██······██  ██······██",
    "██████····  ██······██  ██······██  ██████████", "██····██··  ██······██  ··██··██··  ██······██",
    "██······██  ··██████··  ····██····  ██······██",
};

}  // namespace

// StartExampleFileWrite calls this on its caller's thread, so the record is read before the
// background writer starts and only the finished text crosses over.
std::string Configuration::String() const {
  // The key table gives the keys shown, their order and their comments.
  std::string out;
  for (const ConfigKey& key : ConfigKeys()) {
    const ExampleText& e = key.example;
    out += e.before;
    // A sample wins over a value: a key that sets both prints the sample and not its current
    // setting. A key with neither adds just its before text, so one without any example adds
    // nothing. With value set, URLLength at 250 gives the line "URLLength: 250".
    if (!e.sample.empty()) {
      out += e.sample;
    } else if (e.value) {
      out += fmt::format("{}: {}\n", key.name, FormatKeyValue(key, *this));
    }
  }
  out += "\n";
  return out;
}

void Configuration::WriteToFile(const std::string& name) const { WriteExampleText(String(), name); }

// The caller learns of no failure: when open, write or close fails, this returns without a log
// line, and whatever was written by then stays in the file.
void WriteExampleText(const std::string& text, const std::string& name) {
  // O_TRUNC empties an existing file as soon as open succeeds, before the new text is there.
  // O_CLOEXEC keeps the descriptor from a program executed meanwhile, and the umask narrows 0666.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    // write may take fewer bytes than offered, so rest is cut by the returned count and the loop
    // goes on: if 4096 of 5000 bytes are taken, 904 remain for the next round. EINTR means that
    // nothing was written, so the same bytes are offered again.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report an error that no earlier write showed, so it counts as a failed write and
  // keeps the success line from being logged.
  if (::close(fd) != 0) ok = false;
  if (!ok) return;
  // The file goes to the working directory, so that is where we say it went.
  std::error_code ec;
  std::filesystem::path where = std::filesystem::current_path(ec);
  // The file is already written at this point; a working directory that cannot be read costs just
  // the log line.
  if (ec) return;
  // An absolute name replaces the working directory in the join. lexically_normal works on the
  // text alone, turning "/srv/./a.yml" into "/srv/a.yml".
  DefaultLog().Printf("Config example file created: {}\n", (where / name).lexically_normal().string());
}

// abuse must be set before this runs, since the lines from Ban on dereference it without a test.
// The colour of the settings block stays on from line to line until the Reset near the end, so an
// early return would leave the terminal coloured.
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
      // The text is padded first and coloured second. The other way round, the bytes of the colour
      // sequences would count towards the 14 columns and the rows would not line up.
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
    out +=
        fmt::format("-- {:<26} {} ({} KB, depth {}) \n", "Screened Bodies", FormatList(formats), BodySizeKB, BodyDepth);
  }
  if (!ScreenHeaders.empty()) out += fmt::format("-- {:<26} {} \n", "Screened Headers", FormatList(ScreenHeaders));
  if (screen.Detection) {
    const DetectionSettings& d = *screen.Detection;
    if (d.Analysers != kNoAnalysers)
      out += fmt::format("-- {:<26} {} \n", "Analysers", FormatList(AnalyserNames(d.Analysers)));
    // DetectOnly covers every route, so the list of routes is worth a line just when it is off.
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

  // The sample counts and the exception list below come from this one object, so they describe the
  // same set. The record's own samples come first, the current ones when it has none.
  const auto samples = screen.Samples ? screen.Samples : CurrentSamples();
  const auto count = [&](const char* name) -> size_t {
    const auto it = samples->ActiveSamples.find(name);
    // A catalogue that is missing from the map counts as 0; find leaves the shared map as it is.
    return it == samples->ActiveSamples.end() ? 0 : it->second.size();
  };
  for (const char* name : {"HTML", "CLI", "SQL", "SRC", "WINDOWS"})
    out += fmt::format("-- {:<26} {:<4} \n", fmt::format("{} Samples", name), count(name));
  const auto& exceptions = samples->SampleExceptions;
  out += fmt::format("-- {:<26} {:<4} \n", "Exception Samples", exceptions.size());
  // At most ten exceptions are listed. With 13 the closing line reads ".. and 3 more"; with
  // exactly 10 there is no closing line, and the size test also keeps the unsigned subtraction
  // from wrapping.
  for (size_t i = 0; i < exceptions.size() && i < 10; ++i) out += fmt::format("\t[{}] \n", exceptions[i]);
  if (exceptions.size() > 10) out += fmt::format("\t.. and {} more\n", exceptions.size() - 10);
  out += rule();

  // Never the secret itself: only its length shows.
  out += fmt::format("-- {:<26} {}\n", "CSRF Secret", IsCSRF() ? std::string(CSRFSecret.size(), '*') : "-");
  out += fmt::format("-- {:<26} {}\n", "CSRF Field", CSRFField);
  // Shown only when set, so a classic file keeps its classic summary.
  if (!MetricsAddr.empty()) out += fmt::format("-- {:<26} http://{}/metrics\n", "Metrics", MetricsAddr);
  if (JSONAttackLog) out += fmt::format("-- {:<26} {}\n", "JSON attack log", "attacks.json");
  if (accessLog != AccessLogFormat::Text)
    out += fmt::format("-- {:<26} {} ({})\n", "Access log", "access.log", AccessLogFormatName(accessLog));
  if (RequestID) out += fmt::format("-- {:<26} {}\n", "Request ids", "X-Request-Id");
  if (EventLoops > 0) out += fmt::format("-- {:<26} {}\n", "Event loops", EventLoops);
  if (!FastScan) out += fmt::format("-- {:<26} {}\n", "Fast scan", "off");
  if (abuse->ban)
    out += fmt::format("-- {:<26} after {} refused within {}, for {}\n", "Ban", abuse->ban->after,
                       FormatDuration(abuse->ban->withinNs), FormatDuration(abuse->ban->forNs));
  if (abuse->requests) out += fmt::format("-- {:<26} {} per client\n", "Rate limit", FormatRate(*abuse->requests));
  for (const auto& p : abuse->paths)
    out += fmt::format("-- {:<26} {} {}\n", "Rate limit (path)", p.prefix, FormatRate(p.rate));
  if (abuse->connections > 0) out += fmt::format("-- {:<26} {} per client\n", "Connection cap", abuse->connections);
  if (!Redis.empty()) {
    const auto url = ParseRedisURL(Redis);
    // A Redis text that does not parse adds no line. Any CertStore but exactly "dir", the empty
    // one included, is shown as Redis.
    if (url) {
      out += fmt::format("-- {:<26} {} (bans and limits shared; certificates in {})\n", "Redis", url->Text(),
                         CertStore == "dir" ? "the directory" : "Redis");
    }
  }
  if (!AllowList.empty()) out += fmt::format("-- {:<26} {}\n", "Allow list", FormatList(AllowList));
  if (!ACMEDirectory.empty() || !ACMEEABKeyID.empty())
    out += fmt::format("-- {:<26} {}{}\n", "SSL* ACME CA", ACMEDirectory.empty() ? "Let's Encrypt" : ACMEDirectory,
                       ACMEEABKeyID.empty() ? "" : " (external account " + ACMEEABKeyID + ")");
  if (!ACMEFallbackDirectory.empty())
    out += fmt::format("-- {:<26} {}{}, after {} failed attempts\n", "SSL* ACME fallback CA", ACMEFallbackDirectory,
                       ACMEFallbackEABKeyID.empty() ? "" : " (external account " + ACMEFallbackEABKeyID + ")",
                       ACMEFallbackAfter);
  for (const auto& e : abuse->errors) out += fmt::format("-- {:<26} {}\n", "ERR: cannot read", e);
  out += color::Reset();
  out += rule();
  return out;
}

// The loop is that of WriteExampleText, aimed at standard output. A failed write drops the rest of
// the summary without a message. text must stay alive through the loop because rest is a view into
// it.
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
