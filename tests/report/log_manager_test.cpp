/*
 * Writes through LogManger into real files and reads them back, checking line shape, order,
 * fallback, colour and rotation. The fixture gives a test its own current directory, where the
 * loggers create default.log, attacks.log and the rest. Lines printed at once can be read back
 * straight away; deferred ones reach the file with a later immediate line, a flush, a full buffer,
 * the end of the delay or the logger's destruction. So tests of deferred lines flush, poll or
 * close the logger's scope before they read. Where CapturedStdout is used, standard output goes to
 * a file in the same directory.
 */
#include "report/log_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/colors.h"

namespace kova {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, just like an empty one. The polling loops
// below rely on this, and a comparison with "" does not prove that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "YYYY/MM/DD hh:mm:ss " at the start of the line.
bool hasDateTimeHeader(std::string_view line) {
  // A 'd' stands for a digit, any other character for itself. The shape is 20 characters long,
  // which is why the tests use substr(20) to reach the text behind the date.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // Keeps line[i] within bounds in the loop.
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Runs each test in a fresh directory, since the loggers open relative names.
class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set anew before each test, so a test that turns colour on does not pass it on to the next
    // one of this fixture.
    color::SetEnabledForTesting(false);
    old_ = fs::current_path();
    // Process id and test name together keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("kova-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by an aborted run may still be there; old
    // lines in it would spoil the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would stand in a removed one and the
    // next current_path() would fail.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

TEST_F(LogManagerTest, EachLoggerWritesWholeLinesToItsOwnFile) {
  LogManger log(nullptr, nullptr, nullptr);
  log.Printf("hello {}", 42);
  log.ReportAttack("1.2.3.4 -- ATTACK");
  log.ReportSuspect("1.2.3.4 -- SANITIZE\n");

  const std::string main = readFile("default.log"), attacks = readFile("attacks.log"),
                    suspects = readFile("suspicious.log");
  EXPECT_TRUE(hasDateTimeHeader(main)) << main;
  EXPECT_EQ(main.substr(20), "hello 42\n");
  EXPECT_EQ(attacks.substr(20), "attack:  1.2.3.4 -- ATTACK\n");
  // The caller's own line break ends the line and is not doubled; attacks.log above gets the same
  // ending from a text without one.
  EXPECT_EQ(suspects.substr(20), "suspect: 1.2.3.4 -- SANITIZE\n");
}

TEST_F(LogManagerTest, OneCallIsOnePhysicalLine) {
  color::SetEnabledForTesting(true);
  LogManger log(nullptr, nullptr, nullptr);
  log.Printf("[{}] GET {}", "1.2.3.4\n2026/01/01 00:00:00 [9.9.9.9] GET /forged", "/x\x1b[2J");
  log.ReportAttack("a\rb\x1b]0;t\x07");
  log.ReportSuspect("s\n\n");
  const std::string main = readFile("default.log"), attacks = readFile("attacks.log"),
                    suspects = readFile("suspicious.log");
  EXPECT_EQ(main.substr(20), "[1.2.3.4\\n2026/01/01 00:00:00 [9.9.9.9] GET /forged] GET /x\\x1b[2J\n");
  // The client's sequences are escaped; our colours are the console's and
  // never reach a file.
  EXPECT_EQ(attacks.substr(20), "attack:  a\\rb\\x1b]0;t\\x07\n");
  // Of the two line breaks in "s\n\n" the last counts as the end of the line, and the one before
  // it is text and gets escaped.
  EXPECT_EQ(suspects.substr(20), "suspect: s\\n\n");

  // Our own fixed texts may span lines on purpose.
  log.PrintOwnText("Config file not found. \nAbort.");
  EXPECT_NE(readFile("default.log").find(" Config file not found. \nAbort.\n"), std::string::npos);
}

TEST_F(LogManagerTest, UnwritableAttackLogFallsBackToTheMainLog) {
  // A directory under the log's name makes opening it for writing fail even for root, whom
  // permission bits would not stop.
  fs::create_directory("attacks.log");
  LogManger log(nullptr, nullptr, nullptr);
  log.ReportAttack("x");
  EXPECT_NE(readFile("default.log").find("attack:  x\n"), std::string::npos);
}

TEST_F(LogManagerTest, UnwritableMainLogStillLeavesTheOthersTheirFiles) {
  fs::create_directory("default.log");
  LogManger log(nullptr, nullptr, nullptr);
  log.Print("main line");
  log.ReportSuspect("s");
  EXPECT_NE(readFile("suspicious.log").find("suspect: s\n"), std::string::npos);
}

// Four threads write 300 lines each, 1200 in all, of one repeated letter per thread. A mixed line
// would show up as a wrong length or a second letter.
TEST_F(LogManagerTest, ConcurrentLinesNeverMix) {
  {
    LogManger log(nullptr, nullptr, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) log.Print(std::string(200, static_cast<char>('a' + t)));
      });
    for (auto& th : threads) th.join();
  }
  std::istringstream lines(readFile("default.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::string body = line.substr(20);
    ASSERT_EQ(body.size(), 200u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  EXPECT_EQ(count, 1200);
}

// Request lines are written later and together, but never reordered with the
// lines written at once, never split and never lost.
TEST_F(LogManagerTest, DeferredLinesKeepOrderAndWholeness) {
  LogManger log(nullptr, nullptr, nullptr);
  log.PrintDeferred("request 1");
  log.PrintDeferred("request 2\nforged");
  log.Print("error after request 2");
  // The line written at once took the deferred ones before it along.
  const std::string now = readFile("default.log");
  EXPECT_LT(now.find("request 1\n"), now.find("request 2\\nforged\n"));
  EXPECT_LT(now.find("request 2\\nforged\n"), now.find("error after request 2\n"));
  // find() gives npos, the largest size_t, for a missing line. The two comparisons fail if their
  // left line is missing but would pass if only the right one were, so the last line needs this
  // check of its own.
  EXPECT_NE(now.find("error after request 2\n"), std::string::npos);
  log.PrintDeferred("request 3");
  FlushLogs();
  const std::string all = readFile("default.log");
  // Two requests, the error and request 3 make four; the break inside "request 2" is escaped and
  // adds none.
  ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 4) << all;
  EXPECT_EQ(all.substr(all.size() - 10), "request 3\n");
}

TEST_F(LogManagerTest, DeferredLinesAreWrittenWithinTheDelay) {
  LogManger log(nullptr, nullptr, nullptr);
  // Nothing flushes here, so only the delay can bring the line out. Several rounds show that it
  // starts again after a write.
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const std::string line = "request " + std::to_string(round);
    log.PrintDeferred(line);
    while (readFile("default.log").find(line) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "line not written in time";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not written at once, but about one delay later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, Logger::kDeferredDelay / 2);
  }
}

TEST_F(LogManagerTest, DeferredLinesAreWrittenWhenTheBufferFills) {
  LogManger log(nullptr, nullptr, nullptr);
  const std::string body(1000, 'r');
  size_t sent = 0;
  while (readFile("default.log").empty()) {
    log.PrintDeferred(body);
    // 21 is the date header of 20 characters plus the line break, so one call adds 1021 bytes.
    sent += body.size() + 21;
    ASSERT_LE(sent, Logger::kDeferredBytes + body.size() + 21) << "a full buffer must be written at once";
  }
  // Together with the bound in the loop this pins the write to the line that fills the buffer. The
  // loop has to get there before the delay runs out, since a timed write would end it early.
  EXPECT_GE(sent, Logger::kDeferredBytes);
}

TEST_F(LogManagerTest, ConcurrentDeferredLinesAreAllWrittenWhole) {
  {
    LogManger log(nullptr, nullptr, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // Length and letter both depend on t, so the reader can work out the length from the first
        // letter: a line of 'c' must have 102 characters.
        for (int i = 0; i < 2000; ++i) log.PrintDeferred(std::string(100 + t, static_cast<char>('a' + t)));
      });
    for (auto& th : threads) th.join();
  }  // the last lines are written when the logger goes
  std::istringstream lines(readFile("default.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(hasDateTimeHeader(line)) << line;
    const std::string body = line.substr(20);
    ASSERT_EQ(body.size(), 100u + (body[0] - 'a'));
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  EXPECT_EQ(count, 8000);
}

// Standard output goes to a file for the scope of one test.
class CapturedStdout {
 public:
  // Flushing first sends text already buffered to the old output. The duplicate descriptor keeps
  // that output open while number 1 points to the file.
  explicit CapturedStdout(const fs::path& to) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() {
    // Buffered text still belongs to the file, so it has to go out before the old descriptor is
    // put back.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST_F(LogManagerTest, ColourReachesTheConsoleButNoFile) {
  color::SetEnabledForTesting(true);
  {
    // Declared before the logger and so destroyed after it: what the logger writes on its way out
    // is still captured.
    CapturedStdout out(dir_ / "console");
    LogManger log(nullptr, nullptr, nullptr);
    log.ReportAttack(color::Red("1.2.3.4 -- ATTACK") + " x\x1b[2J");
    log.PrintDeferred("[1.2.3.4; 1.2.3.4] GET  /");
    log.Print(color::Cyan("-- stats"));  // written after the deferred line, in one step
  }
  const std::string attacks = readFile("attacks.log"), main = readFile("default.log"), console = readFile("console");
  EXPECT_EQ(attacks.substr(20), "attack:  1.2.3.4 -- ATTACK x\\x1b[2J\n");
  EXPECT_EQ(main.find('\x1b'), std::string::npos) << main;
  EXPECT_NE(main.find("GET  /\n"), std::string::npos) << main;
  EXPECT_NE(main.find("-- stats\n"), std::string::npos) << main;
  EXPECT_NE(console.find("\x1b[31mattack: \x1b[0m \x1b[31m1.2.3.4 -- ATTACK\x1b[0m x\\x1b[2J"), std::string::npos)
      << console;
  EXPECT_NE(console.find("\x1b[36m-- stats\x1b[0m"), std::string::npos) << console;
}

TEST_F(LogManagerTest, AccessLogOpensForMachineFormatsAndFollowsRotation) {
  CapturedStdout out(dir_ / "console");
  LogManger log(nullptr, nullptr, nullptr);
  // text: the lines go to the main log, dated, as they always did.
  log.WriteAccess("[1.2.3.4; 1.2.3.4] GET  /a");
  log.main().Flush();
  EXPECT_FALSE(fs::exists("access.log"));
  EXPECT_NE(readFile("default.log").find("GET  /a\n"), std::string::npos);

  log.SetAccessLog(AccessLogFormat::JSON);
  EXPECT_EQ(log.AccessLogKind(), AccessLogFormat::JSON);
  log.WriteAccess(R"({"n":1})");
  log.Reopen();  // flushes what is pending into the old file first
  fs::rename("access.log", "access.log.1");
  // After a rename the open descriptor still points to the renamed file; only this call creates a
  // new access.log for the second record.
  log.Reopen();
  log.WriteAccess(R"({"n":2})");
  FlushLogs();
  EXPECT_EQ(readFile("access.log.1"), "{\"n\":1}\n");
  EXPECT_EQ(readFile("access.log"), "{\"n\":2}\n");  // no date header: one object per line
  EXPECT_EQ(readFile("default.log").find("\"n\""), std::string::npos);

  // Back to text: the file is closed and the lines go to the main log again.
  log.SetAccessLog(AccessLogFormat::Text);
  log.WriteAccess("[1.2.3.4; 1.2.3.4] GET  /b");
  FlushLogs();
  EXPECT_EQ(readFile("access.log"), "{\"n\":2}\n");
  EXPECT_NE(readFile("default.log").find("GET  /b\n"), std::string::npos);
}

TEST_F(LogManagerTest, ReopenCoversEveryFile) {
  CapturedStdout out(dir_ / "console");
  LogManger log(nullptr, nullptr, nullptr);
  log.SetJSONAttackLog(true);
  log.SetAccessLog(AccessLogFormat::Combined);
  const char* files[] = {"default.log", "attacks.log", "suspicious.log", "attacks.json", "access.log"};
  // rename() throws if its source is missing, so this also shows that all five files exist before
  // a line is written.
  for (const char* f : files) fs::rename(f, std::string(f) + ".1");
  log.Reopen();
  log.Print("main");
  log.ReportAttack("attack");
  log.ReportSuspect("suspect");
  log.WriteJSONAttack("{}");
  log.WriteAccess("1.2.3.4 - - [x]");
  FlushLogs();
  for (const char* f : files) {
    EXPECT_FALSE(readFile(f).empty()) << f;
    // Nothing was written before the rename, so content here would come from a logger that kept
    // its old file open.
    EXPECT_TRUE(readFile(std::string(f) + ".1").empty()) << f;
  }
  log.SetJSONAttackLog(false);
}

TEST_F(LogManagerTest, DiscardSilencesEverything) {
  LogManger log(nullptr, nullptr, nullptr);
  log.Discard();
  log.Print("gone");
  log.ReportAttack("gone");
  EXPECT_EQ(readFile("default.log"), "");
  EXPECT_EQ(readFile("attacks.log"), "");
}

}  // namespace
}  // namespace kova
