// The three loggers every message goes through: the main logger (operational
// messages), the attack logger and the suspect logger. Each writes a whole
// line, date and time first, to its file and then to standard output.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "report/access_log.h"

namespace kova {

class Logger {
 public:
  // Lines without the date and time header (for JSON lines).
  void SetBare(bool bare) { bare_ = bare; }
  void Sync();

  // Writes to each descriptor in order; a negative descriptor is skipped.
  // Colour sequences reach standard output only: files get the line
  // without them.
  explicit Logger(std::vector<int> outputs, std::string prefix = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens fileName for appending (created 0666); nullptr when that fails.
  static std::shared_ptr<Logger> FileAndOut(const std::string& prefix, const std::string& fileName);
  // Opens the files this logger writes again by name, for log rotation: the
  // next line goes to a new file where the old one was moved away. A file
  // that cannot be opened keeps the old descriptor.
  void Reopen();
  static std::shared_ptr<Logger> StdoutOnly();
  static std::shared_ptr<Logger> Discarding();

  // One line: "YYYY/MM/DD hh:mm:ss " + prefix + message, a line break added
  // when the message lacks one. Written in one step per output. Control
  // characters in the message are escaped (our colour sequences and a final
  // line feed stay), so whatever client text it carries, it is one line.
  void Print(std::string_view message);
  // The same for a fixed text of our own that holds no client bytes and may
  // span lines on purpose: written as it stands.
  void PrintOwnText(std::string_view message);
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // The same line as Print, for lines written at the rate of requests: kept
  // in memory and written together with the others, in one call per output,
  // at most kDeferredDelay later, at kDeferredBytes, before any line of this
  // logger that is not deferred (so the order stays), or at Flush.
  void PrintDeferred(std::string_view message);
  // Writes the deferred lines now.
  void Flush();

  static constexpr std::chrono::milliseconds kDeferredDelay{100};
  static constexpr size_t kDeferredBytes = 64 * 1024;

 private:
  std::string formatLine(std::string_view message, bool escape) const;
  // The same line appended to out.
  void appendLine(std::string& out, std::string_view message, bool escape) const;
  void write(std::string_view message, bool escape);
  void writeLocked(std::string_view data);  // every output, mu_ held

  std::vector<int> outputs_;
  std::vector<int> owned_;               // files: they never get colour sequences
  std::vector<std::string> ownedNames_;  // the file of each owned descriptor
  std::string prefix_;
  bool bare_ = false;
  std::mutex mu_;
  std::string deferred_;  // whole lines, guarded by mu_
  friend class LogManger;
};

// Writes the deferred lines of every logger (before the process ends).
void FlushLogs();

class LogManger {
 public:
  // Absent loggers are made as the defaults: main to "default.log" (or
  // standard output alone), attack to "attacks.log" and suspect to
  // "suspicious.log" (or the main logger).
  LogManger(std::shared_ptr<Logger> main, std::shared_ptr<Logger> attack, std::shared_ptr<Logger> suspect);

  Logger& main() { return *logger_; }
  Logger& attack() { return *attackLogger_; }
  Logger& suspect() { return *suspectLogger_; }

  void Print(std::string_view message) { logger_->Print(message); }
  void PrintDeferred(std::string_view message) { logger_->PrintDeferred(message); }
  void PrintOwnText(std::string_view message) { logger_->PrintOwnText(message); }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    logger_->Print(fmt::format(f, std::forward<Args>(args)...));
  }

  // "attack: " in red, a space, then the message.
  void ReportAttack(std::string_view message);
  // "suspect:" in yellow, a space, then the message.
  void ReportSuspect(std::string_view message);
  template <class... Args>
  void ReportSuspectf(fmt::format_string<Args...> f, Args&&... args) {
    ReportSuspect(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void ReportAttackf(fmt::format_string<Args...> f, Args&&... args) {
    ReportAttack(fmt::format(f, std::forward<Args>(args)...));
  }

  // Silences all three loggers.
  void Discard();

  // The JSON attack log "attacks.json": opened (append) when switched on,
  // closed when switched off. One object per line, no date header.
  void SetJSONAttackLog(bool on);
  bool JSONAttackLogOn() const { return jsonLog_.load() != nullptr; }
  // Writes one JSON line when the log is on.
  void WriteJSONAttack(std::string_view jsonLine);

  // The access log "access.log" for the machine formats (combined, json):
  // opened (append) when one is chosen, closed for text, whose lines go to
  // the main logger as they always did. Lines without a date header, to the
  // file and standard output, written together like the text lines
  // (PrintDeferred).
  void SetAccessLog(AccessLogFormat format);
  AccessLogFormat AccessLogKind() const { return accessFormat_.load(std::memory_order_relaxed); }
  // One access line: to access.log when it is open, else to the main
  // logger (a request that began before a reload switched the format).
  void WriteAccess(std::string_view line);

  // Hands written lines to the disk (at shutdown).
  void Sync();
  // Opens the log files again by name (SIGUSR1, after logrotate moved them).
  void Reopen();

 private:
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Logger> attackLogger_;
  std::shared_ptr<Logger> suspectLogger_;
  std::atomic<std::shared_ptr<Logger>> jsonLog_;
  std::atomic<std::shared_ptr<Logger>> accessLog_;
  std::atomic<AccessLogFormat> accessFormat_{AccessLogFormat::Text};
  std::mutex jsonMu_;  // one switch of either file at a time
};

std::shared_ptr<Logger> newFileAndOutLogger(const std::string& prefix, const std::string& fileName);
LogManger NewLogManger(std::shared_ptr<Logger> main, std::shared_ptr<Logger> attack, std::shared_ptr<Logger> suspect);

// The process-wide log manager; made (and its files opened) at first use,
// which main() makes its first step.
LogManger& DefaultLog();

// Makes DefaultLog() write to standard output only and open no file; must come
// before its first use (a configuration test writes no logs).
void UseConsoleOnlyDefaultLog();

}  // namespace kova
