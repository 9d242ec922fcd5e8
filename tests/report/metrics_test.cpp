/*
 * Feeds the counters and the histogram with known input, renders them as Prometheus text and reads
 * single samples back with valueOf(). The request counters are set up with routes first and then
 * count hits by front server, domain and status class; hosts without a route share the label
 * "other". Two tests count from several threads at once, one of them while the routes are being
 * replaced, and compare the totals after the threads have ended. The last tests look at the text
 * itself: label escaping, the HELP and TYPE lines, and output added by a collector.
 */
#include "report/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kova::metrics {
namespace {

// The value of the sample line `series` in text, or -1 when absent.
double valueOf(const std::string& text, const std::string& series) {
  // The line break in front lets the series match only at the start of a line, and the space
  // behind it rules out longer names. Searching "\n" + text makes the first line findable too but
  // shifts positions by one, hence the - 1 below: in "x_count 5" the key has 9 characters and is
  // found at 0, so the number starts at 8.
  const std::string key = "\n" + series + " ";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size() - 1));
}

TEST(MetricsTest, HistogramBucketsAreCumulativeAndAgreeWithTheCount) {
  Histogram h;
  using std::chrono::milliseconds;
  // Bounds are inclusive and each bucket holds the ones below it: 1 and 5 ms give 2 at 0.005, 7 ms
  // makes 3 at 0.01, 300 ms makes 4 at 0.5, and 20 s lies beyond 10 and shows only in +Inf. The
  // sum is 20313 ms, or 20.313 s.
  for (auto d : {milliseconds(1), milliseconds(5), milliseconds(7), milliseconds(300), milliseconds(20000)})
    h.Observe(d);
  std::string out;
  h.Render(out, "x");
  const struct {
    const char* le;
    double count;
  } cases[] = {{"0.005", 2}, {"0.01", 3}, {"0.25", 3}, {"0.5", 4}, {"10", 4}, {"+Inf", 5}};
  for (const auto& c : cases) EXPECT_EQ(valueOf(out, std::string("x_bucket{le=\"") + c.le + "\"}"), c.count) << c.le;
  EXPECT_EQ(valueOf(out, "x_count"), 5);
  EXPECT_NEAR(valueOf(out, "x_sum"), 20.313, 1e-9);
}

TEST(MetricsTest, RequestsCountByRoutedDomainAndClassOnly) {
  RequestCounters c;
  c.SetRoutes({{":80", {"example.kv", "www.example.kv", "::1", "fe80::1"}}, {"127.0.0.1:443", {"example.kv"}}});
  const struct {
    const char* front;
    const char* host;
    unsigned status;
  } hits[] = {
      {":80", "example.kv", 200},
      {":80", "EXAMPLE.kv:80", 204},  // case and port ignored
      {":80", "www.example.kv", 404},
      {":80", "evil.example", 200},  // unrouted: "other"
      {":80", "", 500},
      {"127.0.0.1:443", "example.kv", 301},
      {":9999", "example.kv", 200},  // not a front server: not counted
      {":80", "example.kv", 999},    // nonsense status: 5xx
      {":80", "[::1]:8080", 200},
      {":80", "[::1]", 201},    // brackets and port dropped
      {":80", "FE80::1", 200},  // two colons: an address, no port
  };
  for (const auto& h : hits) c.Count(h.front, h.host, h.status);
  std::string out;
  c.Render(out);
  // The hits with 200 and with 204 on "EXAMPLE.kv:80" fall into one series.
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="example.kv",code="2xx"})"), 2);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="example.kv",code="5xx"})"), 1);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="www.example.kv",code="4xx"})"), 1);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="other",code="2xx"})"), 1);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="other",code="5xx"})"), 1);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front="127.0.0.1:443",domain="example.kv",code="3xx"})"), 1);
  // "[::1]:8080" and "[::1]" both end up at the route written as "::1".
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="::1",code="2xx"})"), 2);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="fe80::1",code="2xx"})"), 1);
  // Names without a route never become labels; otherwise any Host header a client makes up would
  // add a new series.
  EXPECT_EQ(out.find("evil"), std::string::npos);
  EXPECT_EQ(out.find("9999"), std::string::npos);
}

TEST(MetricsTest, RequestCountersFollowNewRoutesWhileCounting) {
  RequestCounters c;
  c.SetRoutes({{":80", {"a.kv"}}});
  std::atomic<bool> stop{false};
  // Kept apart from the counters under test, as the total that their sum must reach.
  std::atomic<uint64_t> hits{0};
  // Counting goes on on other threads while the routes change.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        c.Count(":80", "a.kv", 200);
        c.Count(":80", "b.kv", 200);
        hits += 2;
      }
    });
  // The last round has i = 199, which is odd, so the routes end with a.kv alone.
  for (int i = 0; i < 200; ++i)
    c.SetRoutes({{":80", i % 2 ? std::vector<std::string>{"a.kv"} : std::vector<std::string>{"a.kv", "b.kv"}}});
  // Rendering waits until the threads have ended, so that hits and the counters no longer move.
  stop = true;
  for (auto& t : threads) t.join();

  std::string before;
  c.Render(before);
  const double a = valueOf(before, R"(kova_requests_total{front=":80",domain="a.kv",code="2xx"})");
  // Also rules out the -1 that valueOf() returns for an absent series.
  EXPECT_GT(a, 0);
  // The last routes lack b.kv: it is not shown, its hits went to "other" or
  // to its own counter while it was routed.
  EXPECT_EQ(before.find("b.kv"), std::string::npos);

  // Routed again: new hits count under its name, on top of the earlier ones.
  c.SetRoutes({{":80", {"a.kv", "B.kv"}}, {":443", {"c.kv"}}});
  std::string mid;
  c.Render(mid);
  // The route was given as "B.kv" but its label is in lower case.
  const double b = valueOf(mid, R"(kova_requests_total{front=":80",domain="b.kv",code="2xx"})");
  // Nothing counted is lost: every hit went to a.kv, b.kv or other.
  EXPECT_EQ(valueOf(mid, R"(kova_requests_total{front=":80",domain="a.kv",code="2xx"})") + b +
                valueOf(mid, R"(kova_requests_total{front=":80",domain="other",code="2xx"})"),
            static_cast<double>(hits.load()));
  c.Count(":80", "b.kv:80", 204);
  c.Count(":443", "c.kv", 503);
  c.Count(":80", "a.kv", 200);
  std::string out;
  c.Render(out);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="b.kv",code="2xx"})"), b + 1);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":443",domain="c.kv",code="5xx"})"), 1);
  EXPECT_EQ(valueOf(out, R"(kova_requests_total{front=":80",domain="a.kv",code="2xx"})"), a + 1);
}

TEST(MetricsTest, PairCountersNeverLoseAConcurrentHit) {
  PairCounters p;
  // Some pairs share their first or second half, so a counter that looked at one half only would
  // merge them.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"URL", "SQL"}, {"URL", "HTML"}, {"FORM", "SQL"}, {"METHOD", "METHOD"}};
  std::vector<std::thread> threads;
  // The table is empty when the threads start, so they also race to create the entries. Eight
  // threads of 1000 rounds make 8000 for each pair.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        for (const auto& [a, b] : pairs) p.Inc(a, b);
    });
  for (auto& t : threads) t.join();
  std::map<std::pair<std::string, std::string>, uint64_t> seen;
  p.ForEach([&](std::string_view a, std::string_view b, uint64_t n) { seen[{std::string(a), std::string(b)}] += n; });
  ASSERT_EQ(seen.size(), pairs.size());
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 8000u) << key.first << "," << key.second;
}

TEST(MetricsTest, PairCountersBeyondCapacityCountAsOther) {
  PairCounters p;
  const size_t extra = 10;
  // Each name is new: the first kCapacity pairs take an entry of their own, and the ten after them
  // are added up under "other".
  for (size_t i = 0; i < PairCounters::kCapacity + extra; ++i) p.Inc("URL", "catalogue" + std::to_string(i));
  size_t pairs = 0;
  uint64_t other = 0;
  p.ForEach([&](std::string_view a, std::string_view, uint64_t n) {
    if (a == "other") {
      other = n;
    } else {
      ++pairs;
    }
  });
  EXPECT_EQ(pairs, PairCounters::kCapacity);
  EXPECT_EQ(other, extra);
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  EXPECT_EQ(LabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  Registry r;
  r.blocked.Inc("URL", "odd\"name\n");
  const std::string out = r.Render();
  // In the raw string \" and \n are two characters each, which is the escaped form; a real line
  // break would cut the sample line in two.
  EXPECT_NE(out.find(R"(kova_blocked_requests_total{check="URL",catalogue="odd\"name\n"} 1)"), std::string::npos)
      << out;
}

TEST(MetricsTest, EveryFamilyHasHelpAndTypeAndCollectorsAppend) {
  Registry r;
  r.AddCollector([](std::string& out) { out += "# HELP extra_thing x\n# TYPE extra_thing gauge\nextra_thing 7\n"; });
  ObserveBackend(std::chrono::milliseconds(3), true);
  const std::string out = r.Render();
  // No request, block or reload was counted in this registry, so the families must be announced
  // even without hits.
  for (const char* family : {"kova_requests_total", "kova_blocked_requests_total", "kova_backend_errors_total",
                             "kova_backend_response_seconds", "kova_open_connections", "kova_requests_in_flight",
                             "kova_config_reloads_total", "kova_config_last_reload_success_timestamp_seconds"}) {
    EXPECT_NE(out.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
    EXPECT_NE(out.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  EXPECT_EQ(valueOf(out, "extra_thing"), 7);
}

}  // namespace
}  // namespace kova::metrics
