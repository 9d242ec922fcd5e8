// kova: a screening reverse proxy. Loads one YAML file, listens on every front
// address of its routes, screens and forwards, and runs until killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config_store.h"
#include "config/example_writer.h"
#include "report/log_manager.h"
#include "report/statistics.h"
#include "server/manager.h"
#include "util/colors.h"

namespace {

constexpr std::string_view kUsage =
    "Usage of kova:\n"
    "  -f string\n"
    "    \tLoad custom config file (default: kova.yml) (default \"kova.yml\")\n";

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
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void usageError(const std::string& complaint) {
  if (!complaint.empty()) writeOut(STDERR_FILENO, complaint + "\n");
  writeOut(STDERR_FILENO, kUsage);
  exitProcess(2);
}

// The command line knows one option, -f (also --f, -f=path). Parsing stops at
// the first argument that is not an option; "--" ends the options.
std::string parseArgs(const std::vector<std::string>& args) {
  std::string path(kova::kDefaultConfigPath);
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
    if (name != "f") usageError(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) usageError("flag needs an argument: -f");
      value = args[++i];
    }
    path = *value;
  }
  return path;
}

// Every 5 seconds: the statistics block when attacks were reported, then a
// fresh period.
void statisticsReporter() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (auto report = kova::DefaultStats().TakeReport()) writeOut(STDOUT_FILENO, kova::color::Cyan(*report) + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Opens the three log files; they exist even when only the version is asked.
  (void)kova::DefaultLog();
  (void)kova::DefaultStats();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--version") {
    writeOut(STDOUT_FILENO, fmt::format("kova {}\n", kova::kVersion));
    exitProcess(0);
  }
  const std::string path = parseArgs(args);

  // The front servers share one io_context whose pool has one thread per
  // processor; nothing to size here.
  std::thread(statisticsReporter).detach();

  auto manager = kova::NewManager(path);
  const auto config = manager->Config->Current();
  if (config->IsDefaultParams()) {
    kova::DefaultLog().PrintOwnText(kova::color::Red("Config file not found or loaded with errors. \nAbort kova."));
    exitProcess(0);
  }
  config->Print();
  manager->ListenAll();
  exitProcess(0);
}
