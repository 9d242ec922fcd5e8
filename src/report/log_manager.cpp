#include "report/log_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "report/log_escape.h"
#include "util/colors.h"

namespace kova {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logger::Logger(std::vector<int> outputs, std::string prefix) : outputs_(std::move(outputs)), prefix_(std::move(prefix)) {}

Logger::~Logger() {
  for (int fd : owned_) ::close(fd);
}

std::shared_ptr<Logger> Logger::FileAndOut(const std::string& prefix, const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  auto logger = std::make_shared<Logger>(std::vector<int>{fd, STDOUT_FILENO}, prefix);
  logger->owned_.push_back(fd);
  return logger;
}

std::shared_ptr<Logger> Logger::StdoutOnly() { return std::make_shared<Logger>(std::vector<int>{STDOUT_FILENO}); }

std::shared_ptr<Logger> Logger::Discarding() { return std::make_shared<Logger>(std::vector<int>{}); }

void Logger::Print(std::string_view message) { write(message, true); }

void Logger::PrintOwnText(std::string_view message) { write(message, false); }

void Logger::write(std::string_view message, bool escape) {
  if (outputs_.empty()) return;
  std::string line;
  if (!bare_) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  line.reserve(line.size() + prefix_.size() + message.size() + 1);
  line += prefix_;
  // One call, one physical line: whatever client text a message carries,
  // only our own colour sequences and its final line feed stay raw.
  if (escape) {
    line += EscapeLogLine(message);
  } else {
    line += message;
  }
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  for (int fd : outputs_) writeAll(fd, line);
}

void Logger::Sync() {
  std::lock_guard lock(mu_);
  for (int fd : owned_) ::fdatasync(fd);
}

std::shared_ptr<Logger> newFileAndOutLogger(const std::string& prefix, const std::string& fileName) {
  return Logger::FileAndOut(prefix, fileName);
}

LogManger::LogManger(std::shared_ptr<Logger> main, std::shared_ptr<Logger> attack, std::shared_ptr<Logger> suspect) {
  logger_ = main ? std::move(main) : newFileAndOutLogger("", "default.log");
  if (!logger_) logger_ = Logger::StdoutOnly();
  attackLogger_ = attack ? std::move(attack) : newFileAndOutLogger("", "attacks.log");
  if (!attackLogger_) attackLogger_ = logger_;
  suspectLogger_ = suspect ? std::move(suspect) : newFileAndOutLogger("", "suspicious.log");
  if (!suspectLogger_) suspectLogger_ = logger_;
}

LogManger NewLogManger(std::shared_ptr<Logger> main, std::shared_ptr<Logger> attack,
                       std::shared_ptr<Logger> suspect) {
  return LogManger(std::move(main), std::move(attack), std::move(suspect));
}

void LogManger::ReportAttack(std::string_view message) {
  std::string line = color::Red("attack: ");
  line += ' ';
  line += message;
  attackLogger_->Print(line);
}

void LogManger::ReportSuspect(std::string_view message) {
  std::string line = color::Yellow("suspect:");
  line += ' ';
  line += message;
  suspectLogger_->Print(line);
}

void LogManger::Discard() {
  auto sink = Logger::Discarding();
  logger_ = sink;
  attackLogger_ = sink;
  suspectLogger_ = sink;
}

void LogManger::SetJSONAttackLog(bool on) {
  std::lock_guard lock(jsonMu_);
  if (on == (jsonLog_.load() != nullptr)) return;
  if (!on) {
    jsonLog_.store(nullptr);
    return;
  }
  const int fd = ::open("attacks.json", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger_->Print("ERR: attacks.json: " + std::string(std::strerror(errno)));
    return;
  }
  // The file only: standard output already shows the text line.
  auto log = std::make_shared<Logger>(std::vector<int>{fd});
  log->owned_.push_back(fd);
  log->SetBare(true);
  jsonLog_.store(std::move(log));
}

void LogManger::WriteJSONAttack(std::string_view jsonLine) {
  if (auto log = jsonLog_.load()) log->Print(jsonLine);
}

void LogManger::Sync() {
  for (const auto& l : {logger_, attackLogger_, suspectLogger_, jsonLog_.load()})
    if (l) l->Sync();
}

namespace {
std::atomic<bool> consoleOnly{false};
}

void UseConsoleOnlyDefaultLog() { consoleOnly.store(true); }

LogManger& DefaultLog() {
  static LogManger log = consoleOnly.load() ? LogManger(Logger::StdoutOnly(), Logger::StdoutOnly(), Logger::StdoutOnly())
                                            : LogManger(nullptr, nullptr, nullptr);
  return log;
}

}  // namespace kova
