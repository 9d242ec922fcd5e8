/*
 * Drives a ConfigStore through reloads, broken and missing files, concurrent updates and a start
 * without a usable path, checking what readers get through Current() and Certificates(). The tests
 * write kova.yml into a fresh working directory, load it, rewrite it and then reload, either
 * directly or through reloadIfChanged(), which compares the file's modification time with a
 * remembered one. Configuration and certificate state are held as separate snapshots, so a change
 * to one must leave the other alone. Standard output is captured around the loads because the log
 * lines are part of what is checked.
 */
#include "config/config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "config/example_writer.h"
#include "config_fixture.h"
#include "report/metrics.h"

namespace kova {
namespace {

using cfgtest::StdoutCapture;
using cfgtest::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Sets the file's modification time relative to now.
void touch(const std::string& path, std::chrono::seconds offset) {
  const auto t = std::chrono::system_clock::now() + offset;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  // utimensat wants whole seconds and a remainder below one second: 1500000000 ns becomes 1 s and
  // 500000000 ns. Access and modification time get the same value.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class ConfigStoreTest : public cfgtest::TempDirTest {
 protected:
  void TearDown() override {
    // Must come before the base TearDown, which leaves and deletes the directory that a pending
    // example file would be written to.
    WaitExampleFileWrites();
    cfgtest::TempDirTest::TearDown();
  }
};

TEST_F(ConfigStoreTest, ReloadPublishesANewCompleteRecordAndKeepsCertificateState) {
  writeFile("kova.yml", "Methods: [GET]\nRoutes: {80->:9000: a.com}\n");
  StdoutCapture out;
  auto store = std::make_shared<ConfigStore>(LoadConfiguration("kova.yml"));
  // Fixes the reference point for the offsets below: -10s is older than it and 2s is newer,
  // without any sleeping.
  store->setRememberedModTime(std::chrono::system_clock::now());
  const auto first = store->Current();
  ASSERT_FALSE(first->IsDefaultParams());
  store->UpdateCertificates([](CertificateState& s) {
    s.localCertDomains = {"a.com"};
    s.acmeCertDomains = {"b.com"};
  });
  // Kept as a pointer so that the later comparison proves the snapshot is the same object, not
  // merely an equal one.
  const auto certificates = store->Certificates();

  // Not newer than the remembered time: nothing happens.
  touch("kova.yml", -10s);
  EXPECT_FALSE(store->reloadIfChanged());

  writeFile("kova.yml", "Methods: [PUT]\nURLLength: 9\nRoutes: {80->:9000: a.com, 81->:9001: b.com}\n");
  touch("kova.yml", 2s);
  EXPECT_TRUE(store->reloadIfChanged());
  const auto next = store->Current();
  EXPECT_THAT(next->Methods, ElementsAre("PUT"));
  EXPECT_EQ(next->URLLength, 9);
  EXPECT_THAT(next->Screen().Methods, ElementsAre("PUT"));
  EXPECT_EQ(next->Routes.Len(), 2u);
  // The certificate state is the servers': a reload leaves it as it was.
  EXPECT_EQ(store->Certificates(), certificates);
  EXPECT_THAT(store->Certificates()->localCertDomains, ElementsAre("a.com"));
  // The old snapshot is untouched for readers still holding it.
  EXPECT_THAT(first->Methods, ElementsAre("GET"));
  // Same modification time again: no second reload.
  EXPECT_FALSE(store->reloadIfChanged());

  const std::string printed = out.Take();
  EXPECT_THAT(printed, HasSubstr("-- Config file [ " + (dir_ / "kova.yml").string() + " ] changed"));
  EXPECT_THAT(printed, HasSubstr("-- Methods                    [PUT] \n"));
}

TEST_F(ConfigStoreTest, ReloadHooksSeeTheReplacedAndTheNewRecord) {
  writeFile("kova.yml", "Routes: {80->:9000: a.com}\n");
  StdoutCapture out;
  auto store = std::make_shared<ConfigStore>(LoadConfiguration("kova.yml"));
  std::vector<std::pair<size_t, size_t>> seen;  // domains before and after
  store->OnReload([&](const Configuration& old, const Configuration& next) {
    EXPECT_EQ(store->Current().get(), &next);  // published before the hooks run
    seen.emplace_back(old.Routes.domainsAll.size(), next.Routes.domainsAll.size());
  });
  writeFile("kova.yml", "Routes: {80->:9000: a.com b.com}\n");
  EXPECT_TRUE(store->Reload());
  writeFile("kova.yml", "Routes: {80->:9000: [a.com}\n");  // broken: no hook
  EXPECT_FALSE(store->Reload());
  // One pair only: the good reload went from one domain to two, and the broken one added nothing.
  // Reading the vector without waiting relies on hooks having run by the time Reload() returns.
  EXPECT_THAT(seen, ElementsAre(std::make_pair(1u, 2u)));
  out.Take();
}

TEST_F(ConfigStoreTest, BrokenOrMissingFileKeepsTheRunningSettings) {
  writeFile("kova.yml", "URLLength: 10\n");
  StdoutCapture out;
  auto store = std::make_shared<ConfigStore>(LoadConfiguration("kova.yml"));
  store->setRememberedModTime(std::chrono::system_clock::now());
  const auto first = store->Current();

  writeFile("kova.yml", "URLLength: 11\nMethods: a: b\n");
  touch("kova.yml", 2s);
  // The counter is shared by the whole process, so the test compares against its earlier value
  // rather than against zero.
  const auto failedBefore = metrics::Default().reloadsFailed.Value();
  EXPECT_FALSE(store->reloadIfChanged());
  EXPECT_FALSE(store->reloadIfChanged());  // unchanged since: not tried again
  EXPECT_EQ(store->Current(), first);
  EXPECT_EQ(metrics::Default().reloadsFailed.Value(), failedBefore + 1);
  touch("kova.yml", 4s);  // saved again, still broken: tried and logged once more
  EXPECT_FALSE(store->reloadIfChanged());
  EXPECT_EQ(store->Current(), first);

  std::filesystem::remove("kova.yml");
  EXPECT_FALSE(store->reloadIfChanged());
  EXPECT_EQ(store->Current(), first);

  const std::string printed = out.Take();
  size_t errors = 0;
  // Stepping one past each match keeps find from returning it again. Two errors are expected, for
  // the saves at 2s and 4s; the repeated check in between adds none.
  for (size_t at = 0; (at = printed.find("kova.yml: YAML error: line 2:", at)) != std::string::npos; ++at) ++errors;
  EXPECT_EQ(errors, 2u) << printed;
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("changed")));
}

TEST_F(ConfigStoreTest, ReadersSeeWholeRecordsOnly) {
  auto base = std::make_shared<Configuration>();
  // The readers' rule, Methods equal to "M" plus URLLength, has to hold before the first thread
  // starts.
  base->URLLength = 0;
  base->Methods = {"M0"};
  auto store = std::make_shared<ConfigStore>(base);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto c = store->Current();
        // A mixed record, such as URLLength 7 with "M6", counts as bad.
        if (c->Methods.size() != 1 || c->Methods[0] != "M" + std::to_string(c->URLLength)) ++bad;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i)
      store->Update([i](Configuration& c) {
        c.URLLength = i;
        c.Methods = {"M" + std::to_string(i)};
      });
  });
  // A writer of the certificate state must not lose its own edits, nor the
  // configuration's.
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i)
      store->UpdateCertificates([](CertificateState& s) { s.acmeCertDomains.push_back("x"); });
  });
  writer.join();
  other.join();
  // Readers stop only after both writers have finished, so they overlap with the updates
  // throughout.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(store->Current()->URLLength, 2000);
  // Each update appends one entry, so a lost one would leave fewer than 2000.
  EXPECT_EQ(store->Certificates()->acmeCertDomains.size(), 2000u);
}

TEST_F(ConfigStoreTest, FailedStartLoadStillGivesACompleteRecord) {
  StdoutCapture out;
  const auto c = LoadConfiguration("");
  out.Take();
  EXPECT_TRUE(c->IsDefaultParams());
  EXPECT_EQ(c->path, "kova.yml");
  EXPECT_EQ(c->URLLength, 250);
  EXPECT_EQ(c->Routes.Len(), 0u);
  // The existence check is only reliable once outstanding writes are done.
  WaitExampleFileWrites();
  EXPECT_TRUE(std::filesystem::exists("example.kova.yml"));
}

}  // namespace
}  // namespace kova
