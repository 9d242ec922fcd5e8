#include "autocert/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "autocert/manager.h"
#include "autocert/pem.h"
#include "fixtures.h"

namespace kova::autocert {
namespace {

using testing::ecKey;
using testing::leafDER;
using testing::TempDir;
namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirCache, PutGetDeleteAndMisses) {
  TempDir tmp;
  std::string dir = tmp.path() + "/nested/certs";
  DirCache cache(dir);
  auto ctx = Context::Background();

  auto miss = cache.Get(ctx, "example.org");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(IsCacheMiss(miss.error()));
  EXPECT_EQ(miss.error().text(), "acme/autocert: certificate cache miss");
  EXPECT_FALSE(cache.Delete(ctx, "example.org"));  // missing is fine

  std::string raw("token.thumb\0\xff\n", 14);
  ASSERT_FALSE(cache.Put(ctx, "http-01-token", raw));
  EXPECT_EQ(*cache.Get(ctx, "http-01-token"), raw);
  ASSERT_FALSE(cache.Put(ctx, "http-01-token", "second"));
  EXPECT_EQ(*cache.Get(ctx, "http-01-token"), "second");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"http-01-token"});  // no temporary file left

  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/http-01-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(cache.Delete(ctx, "http-01-token"));
  EXPECT_TRUE(IsCacheMiss(cache.Get(ctx, "http-01-token").error()));
}

TEST(DirCache, ReportsUnusableDirectory) {
  TempDir tmp;
  writeAll(tmp.path() + "/file", "x");
  DirCache cache(tmp.path() + "/file");
  auto err = cache.Put(Context::Background(), "k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("mkdir"), std::string::npos);
  // A read error other than absence is not a miss.
  auto r = DirCache(tmp.path() + "/file/sub").Get(Context::Background(), "k");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsCacheMiss(r.error()));
}

TEST(DirCache, FiredContextNeverReplacesTheEntry) {
  TempDir tmp;
  DirCache cache(tmp.path());
  ASSERT_FALSE(cache.Put(Context::Background(), "k", "old"));
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto err = cache.Put(ctx, "k", "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "context canceled");
  // Give the task time to finish: the entry must still be the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readAll(tmp.path() + "/k"), "old");

  // Delete with a fired context still removes the file.
  auto derr = cache.Delete(ctx, "k");
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr->text(), "context canceled");
  for (int i = 0; i < 100 && fs::exists(tmp.path() + "/k"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(tmp.path() + "/k"));

  auto expired = Context::WithTimeout(Context::Background(), -std::chrono::seconds(1));
  auto g = cache.Get(expired, "k");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "context deadline exceeded");
}

TEST(DirCache, ConcurrentPutsLeaveOneCompleteEntry) {
  TempDir tmp;
  DirCache cache(tmp.path());
  std::string a(200000, 'a'), b(200000, 'b');
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] { EXPECT_FALSE(cache.Put(Context::Background(), "k", i % 2 ? a : b)); });
  }
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    for (int i = 0; i < 50; i++) {
      auto r = cache.Get(Context::Background(), "k");
      if (r && *r != a && *r != b) torn = true;
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_FALSE(torn);
  std::string got = *cache.Get(Context::Background(), "k");
  EXPECT_TRUE(got == a || got == b);
}

class CacheEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    m = std::make_shared<Manager>();
    m->Cache = std::make_shared<DirCache>(tmp.path());
  }
  // Writes raw text as the entry of example.org.
  void put(const std::string& text) { writeAll(tmp.path() + "/example.org", text); }

  TempDir tmp;
  std::shared_ptr<Manager> m;
  ContextPtr ctx = Context::Background();
};

TEST_F(CacheEntry, RSAEntryRoundTripsKeyFirstLeafFirst) {
  SigningKey key = *GenerateRSAKey(2048);
  std::vector<std::string> chain = {leafDER(key, {"example.org"}), leafDER(ecKey(), {"issuer"})};
  auto c = newTLSCertificate(chain, key);
  ASSERT_TRUE(c);
  ASSERT_FALSE(m->cachePut(ctx, "example.org", **c));

  std::string text = readAll(tmp.path() + "/example.org");
  std::string_view rest = text;
  std::vector<std::string> types;
  std::vector<std::string> bodies;
  while (auto b = PEMDecode(rest, &rest)) {
    types.push_back(b->type);
    bodies.push_back(b->bytes);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"RSA PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"}));
  EXPECT_EQ(bodies[1], chain[0]);
  EXPECT_EQ(bodies[2], chain[1]);

  auto back = m->cacheGet(ctx, "example.org");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->Certificate, chain);
  EXPECT_EQ(EVP_PKEY_eq((*back)->PrivateKey.get(), key.get()), 1);
}

TEST_F(CacheEntry, ECEntryUsesSEC1Block) {
  SigningKey key = ecKey();
  auto c = newTLSCertificate({leafDER(key, {"example.org"})}, key);
  ASSERT_FALSE(m->cachePut(ctx, "example.org", **c));
  EXPECT_EQ(readAll(tmp.path() + "/example.org").rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(m->cacheGet(ctx, "example.org"));
}

TEST_F(CacheEntry, UnusableEntriesAreMisses) {
  SigningKey key = ecKey();
  std::string keyPEM;
  ASSERT_FALSE(encodeECDSAKey(keyPEM, key));
  std::string good = PEMEncode("CERTIFICATE", leafDER(key, {"example.org"}));
  auto now = Clock::now();
  struct Case {
    const char* name;
    std::string text;
    bool miss;  // else readable
  } cases[] = {
      {"good", keyPEM + good, false},
      {"text before the first block", "comment\n" + keyPEM + good, false},
      {"trailing junk", keyPEM + good + "junk\n", true},
      {"certificate first", good + keyPEM, true},
      {"no blocks", "nothing here", true},
      {"expired",
       keyPEM + PEMEncode("CERTIFICATE",
                          leafDER(key, {"example.org"}, now - std::chrono::hours(2), now - std::chrono::hours(1))),
       true},
      {"other key", keyPEM + PEMEncode("CERTIFICATE", leafDER(ecKey(), {"example.org"})), true},
      {"other name", keyPEM + PEMEncode("CERTIFICATE", leafDER(key, {"example.com"})), true},
      {"key only", keyPEM, true},
      {"unparsable certificate", keyPEM + PEMEncode("CERTIFICATE", "garbage"), true},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = m->cacheGet(ctx, "example.org");
    if (c.miss) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(IsCacheMiss(r.error())) << c.name << ": " << r.error().text();
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
  }
  // An unparsable key is a miss too: the entry must not block its domain.
  put(PEMEncode("EC PRIVATE KEY", "garbage") + good);
  auto r = m->cacheGet(ctx, "example.org");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCacheMiss(r.error())) << r.error().text();
}

TEST_F(CacheEntry, NoCacheMeansMissAndSilentPut) {
  m->Cache = nullptr;
  SigningKey key = ecKey();
  auto c = newTLSCertificate({leafDER(key, {"example.org"})}, key);
  EXPECT_FALSE(m->cachePut(ctx, "example.org", **c));
  EXPECT_TRUE(IsCacheMiss(m->cacheGet(ctx, "example.org").error()));
}

TEST_F(CacheEntry, UnknownKeyTypeIsRefused) {
  SigningKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  auto c = newTLSCertificate({leafDER(ecKey(), {"example.org"})}, ed);
  auto err = m->cachePut(ctx, "example.org", **c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "acme/autocert: unknown private key type");
}

}  // namespace
}  // namespace kova::autocert
