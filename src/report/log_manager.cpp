#include "report/log_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <thread>

#include "report/log_escape.h"
#include "util/colors.h"

namespace kova {
namespace {

// A short write goes on with the rest, and a call interrupted by a signal is repeated. Another
// error drops what is left for this descriptor only; writeLocked still goes on to the next one.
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

// Deferred lines reach their outputs through this thread: it sleeps until a
// logger gets its first deferred line, waits kDeferredDelay and writes what
// every logger holds. The loggers never wait for it.
class DeferredWriter {
 public:
  static DeferredWriter& get() {
    // Never deleted, because the detached thread keeps using it and loggers destroyed at exit,
    // such as those of DefaultLog(), still call remove() on it.
    static auto* writer = new DeferredWriter;  // lives as long as the process
    return *writer;
  }

  void add(Logger* l) {
    std::lock_guard lock(mu_);
    loggers_.push_back(l);
  }
  void remove(Logger* l) {
    std::lock_guard lock(mu_);
    std::erase(loggers_, l);
  }
  // A logger's deferred lines went from none to some.
  void due() {
    std::call_once(started_, [this] {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "kova-log");
        run();
      }).detach();
    });
    {
      std::lock_guard lock(mu_);
      if (due_) return;
      due_ = true;
    }
    cv_.notify_one();
  }
  void flushAll() {
    // Holding mu_ during the flushes keeps the pointers valid: a logger being destroyed has to
    // wait in remove().
    std::lock_guard lock(mu_);
    for (Logger* l : loggers_) l->Flush();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return due_; });
      lock.unlock();
      std::this_thread::sleep_for(Logger::kDeferredDelay);
      lock.lock();
      // Cleared under the same lock as the flushes: if a logger gets a new first line after its
      // flush, its due() waits for mu_ and then starts another round.
      due_ = false;
      for (Logger* l : loggers_) l->Flush();
    }
  }

  std::mutex mu_;  // taken after a logger's own, never before
  std::condition_variable cv_;
  std::vector<Logger*> loggers_;
  bool due_ = false;
  std::once_flag started_;
};

// "YYYY/MM/DD hh:mm:ss " for now, formatted once per second and thread.
std::string_view datePrefix() {
  thread_local std::time_t last = -1;
  thread_local char text[32];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  // Local time is worked out again only when the second changes. The returned view points into
  // this thread's buffer, which a later call may overwrite.
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    const auto end = fmt::format_to_n(text, sizeof text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = end.size;
    last = now;
  }
  return {text, len};
}

}  // namespace

Logger::Logger(std::vector<int> outputs, std::string prefix)
    : outputs_(std::move(outputs)), prefix_(std::move(prefix)) {
  DeferredWriter::get().add(this);
}

Logger::~Logger() {
  // The order matters: after remove() the writer thread can no longer reach this logger, Flush()
  // then writes what is pending, and only then are the files closed.
  DeferredWriter::get().remove(this);
  Flush();
  for (int fd : owned_) ::close(fd);
}

std::shared_ptr<Logger> Logger::FileAndOut(const std::string& prefix, const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  auto logger = std::make_shared<Logger>(std::vector<int>{fd, STDOUT_FILENO}, prefix);
  logger->owned_.push_back(fd);
  logger->ownedNames_.push_back(fileName);
  return logger;
}

void Logger::Reopen() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < owned_.size() && i < ownedNames_.size(); ++i) {
    const int fd = ::open(ownedNames_[i].c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The new file takes the old number: outputs_ and every writer keep
    // using the descriptor they know.
    ::dup3(fd, owned_[i], O_CLOEXEC);
    ::close(fd);
  }
}

std::shared_ptr<Logger> Logger::StdoutOnly() { return std::make_shared<Logger>(std::vector<int>{STDOUT_FILENO}); }

std::shared_ptr<Logger> Logger::Discarding() { return std::make_shared<Logger>(std::vector<int>{}); }

void Logger::Print(std::string_view message) { write(message, true); }

void Logger::PrintOwnText(std::string_view message) { write(message, false); }

std::string Logger::formatLine(std::string_view message, bool escape) const {
  std::string line;
  line.reserve(32 + prefix_.size() + message.size());
  appendLine(line, message, escape);
  return line;
}

void Logger::appendLine(std::string& out, std::string_view message, bool escape) const {
  const size_t start = out.size();
  if (!bare_) out += datePrefix();
  out += prefix_;
  // One call, one physical line: whatever client text a message carries,
  // only our own colour sequences and its final line feed stay raw.
  if (escape) {
    AppendEscapedLogLine(out, message);
  } else {
    out += message;
  }
  // With a bare logger, no prefix and an empty message nothing was appended, and back() would look
  // at the previous line or at an empty string; the size check still ends the line.
  if (out.size() == start || out.back() != '\n') out += '\n';
}

// The text without the colour sequences we add (ESC "[" digits and ";" then
// "m"); client bytes never hold a raw ESC, which the escaping wrote as text.
std::string withoutColours(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    const size_t esc = data.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(data.substr(i));
      break;
    }
    out.append(data.substr(i, esc - i));
    size_t j = esc + 1;
    if (j < data.size() && data[j] == '[') {
      ++j;
      while (j < data.size() && ((data[j] >= '0' && data[j] <= '9') || data[j] == ';')) ++j;
      if (j < data.size() && data[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out += data[esc];
    i = esc + 1;
  }
  return out;
}

void Logger::writeLocked(std::string_view data) {
  // Colour is the console's: a file holds plain lines that grep and log
  // shippers read as they are.
  std::string plain;
  bool stripped = false;
  for (int fd : outputs_) {
    const bool file = std::find(owned_.begin(), owned_.end(), fd) != owned_.end();
    if (file && color::Enabled() && data.find('\x1b') != std::string_view::npos) {
      if (!stripped) {
        plain = withoutColours(data);
        stripped = true;
      }
      writeAll(fd, plain);
      continue;
    }
    writeAll(fd, data);
  }
}

void Logger::write(std::string_view message, bool escape) {
  if (outputs_.empty()) return;
  const std::string line = formatLine(message, escape);
  std::lock_guard lock(mu_);
  // Pending lines are older, so they go out first, joined with this one.
  if (!deferred_.empty()) {
    deferred_ += line;
    writeLocked(deferred_);
    deferred_.clear();
    return;
  }
  writeLocked(line);
}

void Logger::PrintDeferred(std::string_view message) {
  if (outputs_.empty()) return;
  bool first = false;
  {
    // Formatted straight into the pending text: no line of its own.
    std::lock_guard lock(mu_);
    first = deferred_.empty();
    appendLine(deferred_, message, true);
    if (deferred_.size() >= kDeferredBytes) {
      writeLocked(deferred_);
      deferred_.clear();
      return;
    }
  }
  // Called after mu_ is released. The writer thread holds its own mutex while Flush() takes the
  // logger's, so calling due() under mu_ could lock the two in opposite orders and deadlock. Only
  // the first pending line has to wake it.
  if (first) DeferredWriter::get().due();
}

void Logger::Flush() {
  std::lock_guard lock(mu_);
  if (deferred_.empty()) return;
  writeLocked(deferred_);
  deferred_.clear();
}

void FlushLogs() { DeferredWriter::get().flushAll(); }

void Logger::Sync() {
  Flush();
  std::lock_guard lock(mu_);
  for (int fd : owned_) ::fdatasync(fd);
}

std::shared_ptr<Logger> newFileAndOutLogger(const std::string& prefix, const std::string& fileName) {
  return Logger::FileAndOut(prefix, fileName);
}

LogManger::LogManger(std::shared_ptr<Logger> main, std::shared_ptr<Logger> attack, std::shared_ptr<Logger> suspect) {
  // Settled first, since the other two fall back to this logger when their files cannot be opened.
  logger_ = main ? std::move(main) : newFileAndOutLogger("", "default.log");
  if (!logger_) logger_ = Logger::StdoutOnly();
  attackLogger_ = attack ? std::move(attack) : newFileAndOutLogger("", "attacks.log");
  if (!attackLogger_) attackLogger_ = logger_;
  suspectLogger_ = suspect ? std::move(suspect) : newFileAndOutLogger("", "suspicious.log");
  if (!suspectLogger_) suspectLogger_ = logger_;
}

LogManger NewLogManger(std::shared_ptr<Logger> main, std::shared_ptr<Logger> attack, std::shared_ptr<Logger> suspect) {
  return LogManger(std::move(main), std::move(attack), std::move(suspect));
}

void LogManger::ReportAttack(std::string_view message) {
  std::string line = color::Red("attack: ");
  line += ' ';
  line += message;
  // Print escapes once more. Escapes already written by Attack::String are printable text by now,
  // so this second pass leaves them alone.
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
  log->ownedNames_.push_back("attacks.json");
  log->SetBare(true);
  jsonLog_.store(std::move(log));
}

void LogManger::WriteJSONAttack(std::string_view jsonLine) {
  if (auto log = jsonLog_.load()) log->Print(jsonLine);
}

void LogManger::SetAccessLog(AccessLogFormat format) {
  std::lock_guard lock(jsonMu_);
  accessFormat_.store(format, std::memory_order_relaxed);
  const bool on = format != AccessLogFormat::Text;
  if (on == (accessLog_.load() != nullptr)) return;
  if (!on) {
    if (auto old = accessLog_.exchange(nullptr)) old->Flush();
    return;
  }
  const int fd = ::open("access.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger_->Print("ERR: access.log: " + std::string(std::strerror(errno)) + "; access lines go to default.log");
    return;
  }
  // Standard output shows them too, as it shows every other line: under
  // systemd or Docker it is where the log collector reads.
  auto log = std::make_shared<Logger>(std::vector<int>{fd, STDOUT_FILENO});
  log->owned_.push_back(fd);
  log->ownedNames_.push_back("access.log");
  log->SetBare(true);
  accessLog_.store(std::move(log));
}

void LogManger::WriteAccess(std::string_view line) {
  if (auto log = accessLog_.load()) return log->PrintDeferred(line);
  logger_->PrintDeferred(line);
}

void LogManger::Sync() {
  for (const auto& l : {logger_, attackLogger_, suspectLogger_, jsonLog_.load(), accessLog_.load()})
    if (l) l->Sync();
}

void LogManger::Reopen() {
  // A logger shared by two roles (a fallback) is reopened once.
  std::vector<Logger*> done;
  for (const auto& l : {logger_, attackLogger_, suspectLogger_, jsonLog_.load(), accessLog_.load()}) {
    if (!l || std::find(done.begin(), done.end(), l.get()) != done.end()) continue;
    done.push_back(l.get());
    l->Flush();
    l->Reopen();
  }
}

namespace {
std::atomic<bool> consoleOnly{false};
}

void UseConsoleOnlyDefaultLog() { consoleOnly.store(true); }

LogManger& DefaultLog() {
  static LogManger log = consoleOnly.load()
                             ? LogManger(Logger::StdoutOnly(), Logger::StdoutOnly(), Logger::StdoutOnly())
                             : LogManger(nullptr, nullptr, nullptr);
  return log;
}

}  // namespace kova
