#include "report/log_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/colors.h"

namespace kova {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "YYYY/MM/DD hh:mm:ss " at the start of the line.
bool hasDateTimeHeader(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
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
    color::SetEnabledForTesting(false);
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("kova-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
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
  // Our colour sequences stay; the client's do not.
  EXPECT_EQ(attacks.substr(20), "\x1b[31mattack: \x1b[0m a\\rb\\x1b]0;t\\x07\n");
  EXPECT_EQ(suspects.substr(20), "\x1b[33msuspect:\x1b[0m s\\n\n");

  // Our own fixed texts may span lines on purpose.
  log.PrintOwnText("Config file not found. \nAbort.");
  EXPECT_NE(readFile("default.log").find(" Config file not found. \nAbort.\n"), std::string::npos);
}

TEST_F(LogManagerTest, UnwritableAttackLogFallsBackToTheMainLog) {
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
