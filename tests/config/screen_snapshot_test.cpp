// One request is judged by one configuration: the compiled catalogues travel
// in the configuration record, so a reload between two values of a request
// (or a catalogue published ahead of its record) never mixes two of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config_store.h"
#include "config/example_writer.h"
#include "config_fixture.h"
#include "screen/check_request.h"
#include "screen/samples.h"

namespace kova {
namespace {

using cfgtest::StdoutCapture;
using cfgtest::writeFile;

class ScreenSnapshotTest : public cfgtest::TempDirTest {
 protected:
  void TearDown() override {
    WaitExampleFileWrites();
    cfgtest::TempDirTest::TearDown();
  }
};

Request requestFor(const std::string& target) {
  Request r;
  r.Method = "GET";
  r.RequestURI = target;
  r.Path = target.substr(0, target.find('?'));
  r.RawQuery = target.substr(target.find('?') + 1);
  r.RemoteAddr = "127.0.0.1:1";
  r.ContentLength = 0;  // no body, as the server hands it over
  r.BodyRead = true;
  return r;
}

TEST_F(ScreenSnapshotTest, ReloadsNeverMixTwoConfigurationsInOneRequest) {
  // "zqxjkvw" is a sample only in A; A also allows longer URIs.
  writeFile("a.yml", "URLLength: 300\nAdd:\n  - zqxjkvw\n");
  writeFile("b.yml", "URLLength: 200\nExceptions:\n  - zqxjkvw\n");
  StdoutCapture quiet;
  const std::shared_ptr<const Configuration> a = LoadConfiguration("a.yml");
  const std::shared_ptr<const Configuration> b = LoadConfiguration("b.yml");
  ASSERT_EQ(a->URLLength, 300);
  ASSERT_EQ(b->URLLength, 200);
  ASSERT_TRUE(a->Screen().Samples && b->Screen().Samples);

  auto store = std::make_shared<ConfigStore>(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each reload publishes the other record's catalogues as the ones in
    // force, the worst order for a reader that fetched them globally.
    for (int i = 0; !stop; ++i) {
      const auto& next = i % 2 == 0 ? b : a;
      const auto& other = i % 2 == 0 ? a : b;
      PublishSamples(other->Screen().Samples);
      store->Update([&](Configuration& c) { c = *next; });
      std::this_thread::yield();
    }
  });

  // A 250-byte URI passes A's length check and fails B's, so every request
  // tells which record judged it: under A it is blocked by the sample (GET
  // check), under B by its length, never passed, never blocked by both rules
  // of different records.
  std::string target = "/s?q=zqxjkvw&pad=";
  target += std::string(250 - target.size(), 'x');
  std::atomic<int> mixed{0}, underA{0}, underB{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Bounded, and done once both records judged enough requests.
      for (int i = 0; i < 20000 && (underA < 100 || underB < 100); ++i) {
        const auto cfg = store->Current();
        Request r = requestFor(target);
        MaybeError err = CheckRequest(r, cfg->Screen());
        const bool isA = cfg->URLLength == 300;
        (isA ? underA : underB)++;
        const std::string want = isA ? "GET check: [URL]" : "URL too long: 250";
        if (!err || !err->text().starts_with(want)) ++mixed;
      }
    });
  }
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  (void)quiet.Take();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(underA.load(), 0);
  EXPECT_GT(underB.load(), 0);
}

TEST_F(ScreenSnapshotTest, ValuesJudgedWithTheHeldSnapshotWhateverIsInForce) {
  // The detector verdict follows the record's catalogues and exceptions,
  // not the ones published last.
  writeFile("a.yml", "Add:\n  - zqxjkvw\n");
  writeFile("b.yml", "Exceptions:\n  - union select\n");
  StdoutCapture quiet;
  const auto a = LoadConfiguration("a.yml");
  const auto b = LoadConfiguration("b.yml");
  struct Case {
    std::shared_ptr<const Configuration> cfg;
    std::shared_ptr<const SampleSnapshot> inForce;
    const char* cookie;
    bool blocked;
  };
  const Case cases[] = {
      {a, b->Screen().Samples, "c=zqxjkvw", true},
      {b, a->Screen().Samples, "c=zqxjkvw", false},
      {a, b->Screen().Samples, "c=1 union select 2", true},
      {b, a->Screen().Samples, "c=1 union select 2", false},
  };
  for (const Case& c : cases) {
    PublishSamples(c.inForce);
    Request r = requestFor("/?");
    r.RawQuery.clear();
    r.Header.Add("Cookie", c.cookie);
    EXPECT_EQ(CheckRequest(r, c.cfg->Screen()).has_value(), c.blocked) << c.cookie;
  }
  (void)quiet.Take();
}

}  // namespace
}  // namespace kova
