// The stores a fleet of instances shares: leases, stamps, per-token
// challenge answers, one order for managers racing over one domain, and
// adoption of a certificate another instance stored. Every case runs on the
// directory store and on the Redis store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "autocert/cache.h"
#include "autocert/lease.h"
#include "autocert/manager.h"
#include "autocert/redis_cache.h"
#include "fixtures.h"
#include "util/redis_test_server.h"

namespace kova::autocert {
namespace {

using namespace std::chrono_literals;
using testing::ecKey;
using testing::FakeAcmeClient;
using testing::leafDER;
using testing::TempDir;

ContextPtr bg() { return Context::Background(); }

enum class Store { Dir, Redis };

// Runs each TEST_P once per store kind. Instances of a fleet are played by separate store objects
// over one directory or one Redis server, so what one instance sees of another has to pass through
// the shared store.
class FleetStoreTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::Redis) {
      // GTEST_SKIP returns from SetUp and keeps the test body from running, so the body never
      // meets a null store_.
      if (!kova::testing::RedisTestServer::Installed()) GTEST_SKIP() << "redis-server not installed";
      redis_ = std::make_unique<kova::testing::RedisTestServer>();
    }
    store_ = newStore();
  }
  // Another instance's view of the same store.
  CachePtr newStore() {
    if (GetParam() == Store::Dir) return std::make_shared<DirCache>(tmp_.path());
    RedisClient::Options o;
    o.minBackoff = 1ms;
    o.maxBackoff = 1ms;
    return std::make_shared<RedisCache>(std::make_shared<RedisClient>(redis_->URL(), o));
  }
  std::shared_ptr<Manager> newManager(const std::shared_ptr<FakeAcmeClient>& fake) {
    auto m = std::make_shared<Manager>();
    m->Prompt = AcceptTOS;
    m->Client = fake;
    m->Cache = newStore();
    m->HTTPHandler();
    return m;
  }

  // Members are destroyed in reverse order: store_ goes before the server it talks to and before
  // the directory it writes in.
  TempDir tmp_;
  std::unique_ptr<kova::testing::RedisTestServer> redis_;
  CachePtr store_;
};

TEST_P(FleetStoreTest, ALeaseHasOneHolderUntilReleasedOrRunOut) {
  auto other = newStore();
  // TryLock yields a Result holding a bool: false means that someone else has the lease, while an
  // error means that the store could not tell. The star unwraps the bool.
  ASSERT_TRUE(*store_->TryLock(bg(), "order-a.example", "one", 10s));
  EXPECT_FALSE(*other->TryLock(bg(), "order-a.example", "two", 10s));
  EXPECT_TRUE(*store_->TryLock(bg(), "order-a.example", "one", 10s));  // held already: kept
  EXPECT_TRUE(*other->TryLock(bg(), "order-b.example", "two", 10s));   // another name is another lease
  // Only the holder renews or releases it.
  EXPECT_FALSE(*other->RenewLock(bg(), "order-a.example", "two", 10s));
  // Releasing a lease held by someone else is not an error but has no effect, as the refused
  // TryLock on the next line shows.
  EXPECT_FALSE(other->Unlock(bg(), "order-a.example", "two"));
  EXPECT_FALSE(*other->TryLock(bg(), "order-a.example", "two", 10s));
  EXPECT_TRUE(*store_->RenewLock(bg(), "order-a.example", "one", 10s));
  EXPECT_FALSE(store_->Unlock(bg(), "order-a.example", "one"));
  EXPECT_TRUE(*other->TryLock(bg(), "order-a.example", "two", 10s));

  // A holder that dies frees the lease after its ttl; it cannot renew it then.
  ASSERT_TRUE(*store_->TryLock(bg(), "order-c.example", "dead", 100ms));
  EXPECT_FALSE(*other->TryLock(bg(), "order-c.example", "two", 10s));
  // 150 ms is 50 ms past the ttl of 100 ms, so the lease has run out without an Unlock.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(*other->TryLock(bg(), "order-c.example", "two", 10s));
  EXPECT_FALSE(*store_->RenewLock(bg(), "order-c.example", "dead", 10s));
}

TEST_P(FleetStoreTest, OfManyTakersOfARunOutLeaseOneWins) {
  ASSERT_TRUE(*store_->TryLock(bg(), "order-x", "dead", 50ms));
  std::this_thread::sleep_for(100ms);
  std::atomic<int> won{0};
  std::vector<std::thread> takers;
  // The init-capture gives each taker a store object of its own, so the winner is settled in the
  // shared store and not by a lock inside one object. The index is copied because the loop changes
  // it while the threads run.
  for (int i = 0; i < 8; ++i)
    takers.emplace_back([&, i, s = newStore()] {
      if (auto r = s->TryLock(bg(), "order-x", "taker" + std::to_string(i), 10s); r && *r) won++;
    });
  for (auto& t : takers) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST_P(FleetStoreTest, TheStampChangesWithEveryPut) {
  EXPECT_TRUE(IsCacheMiss(store_->Stamp(bg(), "a.example").error()));
  ASSERT_FALSE(store_->Put(bg(), "a.example", "one"));
  const auto first = store_->Stamp(bg(), "a.example");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*newStore()->Stamp(bg(), "a.example"), *first);
  // A stamp marks the act of storing, not the content: equal bytes put again must give a new
  // stamp, or other instances would not notice the write.
  ASSERT_FALSE(newStore()->Put(bg(), "a.example", "one"));  // the same bytes, stored again
  const auto second = store_->Stamp(bg(), "a.example");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  ASSERT_FALSE(store_->Delete(bg(), "a.example"));
  EXPECT_TRUE(IsCacheMiss(store_->Stamp(bg(), "a.example").error()));
}

TEST_P(FleetStoreTest, ALeaseWaitsForItsHolderAndIsRenewedWhileHeld) {
  auto other = newStore();
  ASSERT_TRUE(*other->TryLock(bg(), "order-w", "first", 10s));
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(other->Unlock(bg(), "order-w", "first"));
  });
  // The first holder's ttl is 10 s, so within this test only the Unlock after 200 ms can let Take
  // through. The new lease has a ttl of 300 ms.
  auto lease = Lease::Take(bg(), store_, "order-w", "second", 300ms, 20ms);
  // Joined before the next ASSERT, which may return early: destroying a std::thread that is still
  // joinable terminates the program.
  release.join();
  ASSERT_TRUE(lease.ok()) << lease.error().text();
  // Held over several of its ttls: renewed meanwhile.
  std::this_thread::sleep_for(700ms);
  // 700 ms is more than twice the ttl of 300 ms, so the lease would have run out had nothing
  // renewed it.
  EXPECT_TRUE((*lease)->Held());
  EXPECT_FALSE(*other->TryLock(bg(), "order-w", "third", 10s));
  // Destroying the Lease object releases the lease, so "third" gets it at once and does not wait
  // for the ttl.
  lease->reset();
  EXPECT_TRUE(*other->TryLock(bg(), "order-w", "third", 10s));
  // A wait ends with its context.
  auto cancelled = Context::WithTimeout(bg(), 100ms);
  auto waited = Lease::Take(cancelled, store_, "order-w", "fourth", 10s, 20ms);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), kDeadlineExceeded);
}

// Two instances ordering one domain at once: one order, one certificate.
TEST_P(FleetStoreTest, ManagersRacingOverADomainOrderItOnce) {
  auto fakeA = std::make_shared<FakeAcmeClient>(), fakeB = std::make_shared<FakeAcmeClient>();
  // The delay keeps the first order open long enough for the other manager to ask for the same
  // domain meanwhile.
  fakeA->createDelay = fakeB->createDelay = 300ms;
  auto a = newManager(fakeA), b = newManager(fakeB);
  Result<TLSCertificatePtr> ca(Error("")), cb(Error(""));
  std::thread ta([&] { ca = a->GetCertificate("race.example"); });
  std::thread tb([&] { cb = b->GetCertificate("race.example"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  ASSERT_TRUE(cb.ok()) << cb.error().text();
  EXPECT_EQ(fakeA->creates + fakeB->creates, 1);
  // The manager that loses the race does not even register an account; it serves the certificate
  // the winner stored.
  EXPECT_EQ(fakeA->registers + fakeB->registers, 1);
  EXPECT_EQ((*ca)->Certificate, (*cb)->Certificate);
}

TEST_P(FleetStoreTest, ACertificateAnotherInstanceStoredIsAdopted) {
  auto fake = std::make_shared<FakeAcmeClient>();
  auto a = newManager(fake);
  ASSERT_TRUE(a->GetCertificate("adopt.example").ok());
  EXPECT_EQ(a->adoptFromStore(), 0);  // its own
  // Shared with the callback, which holds its own reference, so the counter lives as long as
  // either needs it.
  const auto installed = std::make_shared<std::atomic<int>>(0);
  Manager::Events ev;
  ev.Installed = [installed](const std::string&, const TLSCertificatePtr&) { (*installed)++; };
  a->SetEvents(ev);

  // Another instance renews it: a newer certificate in the store.
  SigningKey key = ecKey();
  // Ends an hour later than the certificate a holds, which the fake issued for 90 days.
  auto newer = newTLSCertificate(
      {leafDER(key, {"adopt.example"}, Clock::now() - 1min, Clock::now() + std::chrono::hours(24 * 90) + 1h)}, key);
  auto b = newManager(std::make_shared<FakeAcmeClient>());
  // Puts the certificate in the shared store without an order. Manager a learns of it only when
  // adoptFromStore looks there.
  ASSERT_FALSE(b->cachePut(bg(), "adopt.example", **newer));
  EXPECT_EQ(a->adoptFromStore(), 1);
  EXPECT_EQ(installed->load(), 1);
  EXPECT_EQ((*a->GetCertificate("adopt.example"))->Certificate, (*newer)->Certificate);
  EXPECT_EQ(a->adoptFromStore(), 0);
  // An older one stored by a stale instance is read once and not taken.
  SigningKey oldKey = ecKey();
  auto older = newTLSCertificate({leafDER(oldKey, {"adopt.example"}, Clock::now() - 2h, Clock::now() + 24h)}, oldKey);
  ASSERT_FALSE(b->cachePut(bg(), "adopt.example", **older));
  EXPECT_EQ(a->adoptFromStore(), 0);
  EXPECT_EQ((*a->GetCertificate("adopt.example"))->Certificate, (*newer)->Certificate);
  EXPECT_EQ(fake->creates, 1);
}

// tls-alpn-01 answers are keyed per token: an instance that ends its
// challenge leaves another instance's pending answer alone.
TEST_P(FleetStoreTest, ChallengeAnswersOfTwoInstancesDoNotOverwriteEachOther) {
  // The reader publishes no answer itself, so whatever it returns was found through the shared
  // store.
  auto a = newManager(std::make_shared<FakeAcmeClient>()), b = newManager(std::make_shared<FakeAcmeClient>()),
       reader = newManager(std::make_shared<FakeAcmeClient>());
  const auto answer = [](const std::string& domain) {
    SigningKey k = ecKey();
    return *newTLSCertificate({leafDER(k, {domain})}, k);
  };
  auto first = answer("alpn.example"), second = answer("alpn.example");
  a->putALPNCert(bg(), "alpn.example", "tokenA", first);
  b->putALPNCert(bg(), "alpn.example", "tokenB", second);
  ASSERT_NE(reader->TLSALPNCert("alpn.example"), nullptr);
  // While both answers are pending the reader gets the one stored last. The lookup further down
  // shows that case and a trailing dot in the name do not matter.
  EXPECT_EQ(reader->TLSALPNCert("alpn.example")->Certificate, second->Certificate);
  a->deleteALPNCert("alpn.example", "tokenA");
  ASSERT_NE(reader->TLSALPNCert("ALPN.example."), nullptr);
  EXPECT_EQ(reader->TLSALPNCert("alpn.example")->Certificate, second->Certificate);
  EXPECT_EQ(b->TLSALPNCert("alpn.example")->Certificate, second->Certificate);
  b->deleteALPNCert("alpn.example", "tokenB");
  EXPECT_EQ(reader->TLSALPNCert("alpn.example"), nullptr);
  // A token that could leave the store's key space is never stored.
  a->putALPNCert(bg(), "alpn.example", "../x", first);
  EXPECT_EQ(reader->TLSALPNCert("alpn.example"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stores, FleetStoreTest, ::testing::Values(Store::Dir, Store::Redis),
                         [](const auto& info) { return info.param == Store::Dir ? "Dir" : "Redis"; });

TEST(DirCacheLease, AHalfWrittenLeaseIsRespectedUntilItIsOlderThanALease) {
  TempDir tmp;
  DirCache c(tmp.path());
  const std::string file = tmp.path() + "/.lock-order-h";
  { std::ofstream(file) << "kova lease\nholder crashed-while-wri"; }
  // The text breaks off inside the holder's name, as after a crash in mid-write. Such a file
  // counts as a held lease while it is fresh, since its writer may still be at work.
  EXPECT_FALSE(*c.TryLock(bg(), "order-h", "me", 10s));
  // Written an hour ago by a taker that died.
  timeval old[2];
  gettimeofday(&old[0], nullptr);
  // utimes takes the access time first and the modification time second; both are set back 3600 s,
  // far beyond the 10 s asked for.
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  ASSERT_EQ(utimes(file.c_str(), old), 0);
  EXPECT_TRUE(*c.TryLock(bg(), "order-h", "me", 10s));
  // Nothing but the lease itself is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) files++;
  EXPECT_EQ(files, 1);
}

TEST(RedisCacheDown, AStoppedRedisIsAnErrorNotAMiss) {
  if (!kova::testing::RedisTestServer::Installed()) GTEST_SKIP() << "redis-server not installed";
  kova::testing::RedisTestServer server;
  RedisClient::Options o;
  o.minBackoff = 1ms;
  o.maxBackoff = 1ms;
  RedisCache c(std::make_shared<RedisClient>(server.URL(), o));
  ASSERT_FALSE(c.Put(bg(), "a.example", "x"));
  server.Stop();
  std::this_thread::sleep_for(5ms);
  const auto got = c.Get(bg(), "a.example");
  ASSERT_FALSE(got.ok());
  // An outage must not look like a miss: a miss says that the entry does not exist, which a
  // stopped server cannot tell.
  EXPECT_FALSE(IsCacheMiss(got.error()));
  EXPECT_TRUE(c.Put(bg(), "a.example", "y"));
  // The Result itself fails here. A false value inside it would claim that another holder has the
  // lease.
  EXPECT_FALSE(c.TryLock(bg(), "order-a", "me", 10s).ok());
  EXPECT_TRUE(c.CheckWritable(bg()));
}

}  // namespace
}  // namespace kova::autocert
