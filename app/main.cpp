// kova: a screening reverse proxy. Loads one YAML file, listens on every front
// address of its routes, screens and forwards. SIGHUP reloads the file;
// SIGUSR1 reopens the log files (after logrotate moved them); SIGTERM or
// SIGINT stop it gracefully, a second one at once. SIGPIPE is ignored.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "config/example_writer.h"
#include "config/key_table.h"
#include "report/log_manager.h"
#include "report/metrics.h"
#include "report/statistics.h"
#include "runtime/control_loop.h"
#include "screen/sample_matcher.h"
#include "server/fleet_setup.h"
#include "server/kova.h"
#include "server/lifecycle.h"
#include "server/manager.h"
#include "server/metrics_server.h"
#include "server/tls_settings.h"
#include "util/colors.h"
#include "util/large_buffers.h"

// Defined only in a build that counts branches for profile-guided
// optimisation (it writes the counts out).
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace {

constexpr std::string_view kUsage =
    "Usage of kova:\n"
    "  -f string\n"
    "    \tLoad custom config file (default: kova.yml) (default \"kova.yml\")\n"
    "  -t, --test\n"
    "    \tTest the config file: print the summary and every error, then exit (0 when kova would start, 1 when not)\n"
    "  --reference\n"
    "    \tWrite the kova.yml(5) manual page (every key of the file) to standard output, as the first argument\n";

// How long a graceful stop waits for the requests in flight.
constexpr auto kDrainTimeout = std::chrono::seconds(10);

void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the process once started example-file writes are done. Background
// threads are abandoned without running static destructors under them.
[[noreturn]] void exitProcess(int status) {
  kova::WaitExampleFileWrites();
  kova::FlushLogs();
  std::fflush(nullptr);
  if (__gcov_dump != nullptr) __gcov_dump();
  std::_Exit(status);
}

[[noreturn]] void usageError(const std::string& complaint) {
  (void)kova::DefaultLog();  // an option error still opens the logs, as every run does
  if (!complaint.empty()) writeOut(STDERR_FILENO, complaint + "\n");
  writeOut(STDERR_FILENO, kUsage);
  exitProcess(2);
}

struct Options {
  std::string path{kova::kDefaultConfigPath};
  bool test = false;
};

// The command line knows -f (also --f, -f=path) and -t (also --test).
// Parsing stops at the first argument that is not an option; "--" ends the
// options.
Options parseArgs(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view name(a);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") usageError("");
    if (name.empty() || name.starts_with('-') || name.starts_with('='))
      usageError(fmt::format("bad flag syntax: {}", a));
    if (name == "t" || name == "test") {
      if (!value || *value == "true" || *value == "1") {
        opts.test = true;
      } else if (*value == "false" || *value == "0") {
        opts.test = false;
      } else {
        usageError(fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
      }
      continue;
    }
    if (name != "f") usageError(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) usageError("flag needs an argument: -f");
      value = args[++i];
    }
    opts.path = *value;
  }
  return opts;
}

// kova -t: load and check the file as a start would, print the summary and
// every error, listen on nothing, write no file.
int testConfiguration(const std::string& path) {
  auto& log = kova::DefaultLog();
  const auto config = kova::LoadConfiguration(path);
  if (config->IsDefaultParams()) {
    log.Printf("ERR: Config file [ {} ] test failed: not found or loaded with errors", path);
    return 1;
  }
  config->Print();
  bool ok = true;
  // Certificate files are read as the TLS front servers would read them;
  // their errors are printed by the loader.
  if (!config->Certs.empty()) {
    kova::TLSSettings scratch;
    (void)kova::LoadCertificates(config->Certs, scratch);
    // A pair that does not load (no pair, no certificate, a key of another)
    // leaves its site without its certificate.
    if (const size_t bad = config->Certs.size() - scratch.LocalCertDomains().size(); bad > 0) {
      log.Printf("ERR: CONFIG: {}: Certs: {} pair(s) do not load", config->path, bad);
      ok = false;
    }
  }
  for (const auto& e : config->abuse->errors) {
    log.Printf("ERR: CONFIG: cannot read {}", e);
    ok = false;
  }
  if (config->Routes.Len() == 0) {
    log.Printf("ERR: Nothing to listen on. Routes empty or invalid");
    ok = false;
  }
  log.Printf("-- Config file [ {} ] test {}", config->path, ok ? "is successful" : "failed");
  return ok ? 0 : 1;
}

// Every 5 seconds: the statistics block when attacks were reported, then a
// fresh period.
void statisticsReporter() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (auto report = kova::DefaultStats().TakeReport()) writeOut(STDOUT_FILENO, kova::color::Cyan(*report) + "\n");
    // Clients whose report lines went over their allowance get the count of
    // what was not written once they are back under it.
    kova::DefaultReportAllowance().Sweep(std::chrono::steady_clock::now());
  }
}

// Every connection takes a descriptor, and the soft limit (1024 on most
// systems) is far below what a proxy serves: raise it to the hard limit.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Blocks the signals that the signal loop takes with sigwait; called before
// any thread starts, so every thread inherits the mask.
sigset_t blockControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed pipe (kova | head, a log shipper that went away)
  // is an error of that write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  return set;
}

// The stop after SIGTERM or SIGINT: no new connections, answers in hand
// close their connections, requests in flight get up to kDrainTimeout. A
// second stop signal ends the process at once.
[[noreturn]] void stopGracefully(kova::Manager& manager, const sigset_t& signals, int signo) {
  auto& log = kova::DefaultLog();
  kova::BeginDrain();
  manager.StopAccepting();
  log.Printf("-- Signal {}: stopping; waiting up to {}s for {} request(s) in flight", sigabbrev_np(signo),
             std::chrono::duration_cast<std::chrono::seconds>(kDrainTimeout).count(),
             kova::metrics::Default().requestsInFlight.Value());
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
  for (;;) {
    if (kova::WaitForRequests(std::chrono::milliseconds(0))) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log.Printf("-- Stop: {} request(s) still in flight after {}s", kova::metrics::Default().requestsInFlight.Value(),
                 std::chrono::duration_cast<std::chrono::seconds>(kDrainTimeout).count());
      break;
    }
    const timespec tick{0, 50 * 1000 * 1000};
    const int again = sigtimedwait(&signals, nullptr, &tick);
    if (again == SIGTERM || again == SIGINT) {
      log.Printf("-- Signal {} again: stopping now", sigabbrev_np(again));
      log.Sync();
      exitProcess(1);
    }
  }
  kova::StopFleetSharing();
  // Certificate work gives up, and the control loop's threads are joined.
  kova::ControlLoop::Default().Stop();
  log.Printf("-- Stopped");
  log.Sync();
  exitProcess(0);
}

// The numbers and the first-good-load time the metrics show start here, and
// the endpoint comes up when a listen address is set.
void startMetrics(kova::Manager& manager, const kova::Configuration& config) {
  std::map<std::string, std::vector<std::string>> domainsByFront;
  for (const auto& k : manager.List)
    for (const auto& [domain, backends] : k->DomainBackAddrs) domainsByFront[k->ListenAddr].push_back(domain);
  kova::metrics::Default().requests.SetRoutes(domainsByFront);
  if (config.MetricsAddr.empty()) return;
  kova::AddServerCollectors(manager);
  if (auto err = kova::StartMetricsServer(config.MetricsAddr)) {
    kova::DefaultLog().Printf("ERR: {}", err->text());
    exitProcess(1);
  } else {
    kova::DefaultLog().Printf("-- Metrics on http://{}/metrics", config.MetricsAddr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kova::KeepLargeBuffersInHeap();
  const sigset_t signals = blockControlSignals();
  raiseDescriptorLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--reference") {
    // The kova.yml(5) page, for the build; no log file is opened.
    writeOut(STDOUT_FILENO, kova::ReferencePage());
    std::_Exit(0);
  }
  if (!args.empty() && args[0] == "--version") {
    // Opens the three log files; they exist even when only the version is asked.
    (void)kova::DefaultLog();
    writeOut(STDOUT_FILENO, fmt::format("kova {}\n", kova::kVersion));
    exitProcess(0);
  }
  const Options opts = parseArgs(args);
  if (opts.test) {
    kova::UseConsoleOnlyDefaultLog();
    kova::DisableExampleFileWrites();
    exitProcess(testConfiguration(opts.path));
  }
  (void)kova::DefaultLog();
  (void)kova::DefaultStats();

  // The front servers share one io_context whose pool has one thread per
  // processor; nothing to size here.
  std::thread(statisticsReporter).detach();

  auto manager = kova::NewManager(opts.path);
  const auto config = manager->Config->Current();
  if (config->IsDefaultParams()) {
    kova::DefaultLog().PrintOwnText(kova::color::Red("Config file not found or loaded with errors. \nAbort kova."));
    exitProcess(1);
  }
  config->Print();
  // Catalogues that see heavy traffic get their faster scan compiled.
  kova::SampleMatcher::AccelerateWhenBusy(config->FastScan);
  if (manager->List.empty()) {
    manager->ListenAll();  // says there is nothing to listen on
    exitProcess(1);
  }
  // A front address that cannot be bound takes its sites down: stop, so that
  // the service manager sees the failure.
  manager->OnListenFailure = [] { exitProcess(1); };
  kova::StartFleetSharing(*config);
  startMetrics(*manager, *config);
  std::thread([&manager] { manager->ListenAll(); }).detach();

  for (;;) {
    int signo = 0;
    if (sigwait(&signals, &signo) != 0) continue;
    if (signo == SIGHUP) {
      kova::DefaultLog().Printf("-- Signal HUP: reloading [ {} ]", manager->Config->Current()->path);
      manager->Config->Reload();
      continue;
    }
    if (signo == SIGUSR1) {
      kova::DefaultLog().Reopen();
      kova::DefaultLog().Printf("-- Signal USR1: log files reopened");
      continue;
    }
    stopGracefully(*manager, signals, signo);
  }
}
