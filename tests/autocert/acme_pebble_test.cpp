// The ACME client and the manager against a real ACME server: Debian's pebble
// with pebble-challtestsrv as its DNS, all on loopback. Skipped when pebble is
// not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "autocert/https_client.h"
#include "autocert/manager.h"
#include "autocert/pem.h"
#include "autocert/renewal.h"
#include "fixtures.h"

// POSIX leaves declaring this to the program; spawnProcess copies it into the child's environment.
extern char** environ;

namespace kova::autocert {
namespace {

using namespace std::chrono_literals;
using testing::ecKey;
using testing::TempDir;

// Looks in three fixed directories, not in $PATH, and wants the file to be executable.
bool onPath(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Binds to port 0 so that the kernel picks a number, then reads it back with getsockname. The
// socket is closed before returning so that the server under test can bind the port itself. TCP
// and UDP ports are numbered separately, hence the type argument: the DNS port is asked for with
// SOCK_DGRAM.
int freePort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Starts a program with its output sent to the log file and returns its pid, or -1 when it could
// not be started. The entries of env are placed ahead of the inherited ones, so a lookup that
// stops at the first match sees the test's value.
pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  for (char** e = environ; *e; e++) envStrings.emplace_back(*e);
  // The pointers are taken only once envStrings is complete: a later emplace_back could reallocate
  // it and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so stderr is copied from descriptor 1 after that already
  // points to the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Asks the process to end, polls for up to five seconds (50 times 100 ms), then kills it; either
// way it is reaped. The check on pid matters because kill with -1 would signal every process the
// user may signal, and -1 is what an unstarted process has here.
void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A plain HTTP/1.1 server on 127.0.0.1 that hands every request to handler.
class ChallengeServer {
 public:
  // A constructor has no return value, so the outcome of bind and listen is kept for ok(), which a
  // test checks before relying on the server. The accept thread starts last, when fd_ is set.
  ChallengeServer(int port, HTTPHandlerFunc handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  // The accept loop sees stop_ within one poll timeout, about 100 ms. The socket is closed only
  // after the join, so the loop never polls a closed or reused descriptor.
  ~ChallengeServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  int hits() const { return hits_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A bounded wait instead of a blocking accept, so that stop_ is looked at again even when
      // nobody connects.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // One thread per connection, so a client slow to send its request does not hold up the next
      // accept.
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  void serve(int c) {
    // After five seconds of silence read fails and the loop below ends, so a silent peer cannot
    // hold the thread.
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    // Reads up to the blank line that ends the header; a body is not waited for.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    HTTPRequest req;
    // Splits the request line at its first two spaces: "GET /a?b HTTP/1.1" gives method GET,
    // target "/a?b" and path "/a". With no space at all, sp1 + 1 wraps to 0 and the second search
    // fails too, leaving the fields empty.
    size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.method = in.substr(0, sp1);
      req.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
      req.path = req.target.substr(0, req.target.find('?'));
    }
    size_t h = in.find("\r\nHost: ");
    // 8 is the length of the line break plus "Host: ". The value is passed on as sent, with any
    // port.
    if (h != std::string::npos) req.host = in.substr(h + 8, in.find("\r\n", h + 8) - h - 8);
    hits_++;
    HTTPReply r = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                      " X\r\nConnection: close\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    (void)!write(c, out.data(), out.size());
    close(c);
  }

  HTTPHandlerFunc handler_;
  int fd_ = -1;
  bool ok_ = false;
  // Atomic because the destructor sets it while the accept thread reads it; hits_ is likewise
  // raised by connection threads and read by the test.
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// Runs a fresh CA and DNS server for each test. SetUp writes the configuration, starts both
// programs, waits until the directory answers and fetches the root that issued certificates chain
// to. Tests then build managers on directory and caFile, and a ChallengeServer on httpPort if the
// challenge should succeed.
class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp here, but TearDown still runs; both pids are then -1 and stopProcess
    // does nothing.
    if (!onPath("pebble") || !onPath("pebble-challtestsrv")) GTEST_SKIP() << "pebble is not installed";
    acmePort = freePort();
    mgmtPort = freePort();
    dnsPort = freePort(SOCK_DGRAM);
    ctsPort = freePort();
    httpPort = freePort();

    // Pebble's own TLS certificate, from a throwaway CA.
    testing::TestCA ca;
    SigningKey serverKey = ecKey();
    CertificateTemplate t;
    t.commonName = "localhost";
    t.dnsNames = {"localhost"};
    t.notBefore = Clock::now() - 1h;
    t.notAfter = Clock::now() + 24h;
    std::string serverCert = *makeCertificate(t, serverKey, ca.key, ca.cert.get());
    std::string keyPEM;
    // An empty MaybeError means success, so ASSERT_FALSE passes when the key was encoded.
    ASSERT_FALSE(encodeECDSAKey(keyPEM, serverKey));
    caFile = tmp.path() + "/minica.pem";
    writeFile(caFile, PEMEncode("CERTIFICATE", CertificateDER(ca.cert.get())));
    writeFile(tmp.path() + "/cert.pem", PEMEncode("CERTIFICATE", serverCert));
    writeFile(tmp.path() + "/key.pem", keyPEM);
    // httpPort is where pebble connects to validate an http-01 challenge, so the ChallengeServer
    // must listen there. The validity of 10800 seconds is three hours, which the renewal test's
    // one-hour window is built on.
    writeFile(tmp.path() + "/pebble.json",
              "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(acmePort) +
                  "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(mgmtPort) + "\",\"certificate\":\"" +
                  tmp.path() + "/cert.pem\",\"privateKey\":\"" + tmp.path() +
                  "/key.pem\",\"httpPort\":" + std::to_string(httpPort) + ",\"tlsPort\":" + std::to_string(freePort()) +
                  ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false,"
                  "\"certificateValidityPeriod\":10800}}");

    std::string dns = "127.0.0.1:" + std::to_string(dnsPort);
    cts = spawnProcess(
        {"pebble-challtestsrv", "-dns01", dns, "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
         "127.0.0.1:" + std::to_string(ctsPort), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
        {}, tmp.path() + "/challtestsrv.log");
    // Some nonces are rejected on purpose: the client must retry them.
    pebble = spawnProcess({"pebble", "-config", tmp.path() + "/pebble.json", "-strict=false", "-dnsserver", dns},
                          {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=20"}, tmp.path() + "/pebble.log");
    // This proves only that the processes were started; whether pebble is serving is found out by
    // the polling below.
    ASSERT_GT(cts, 0);
    ASSERT_GT(pebble, 0);

    directory = "https://localhost:" + std::to_string(acmePort) + "/dir";
    auto http = HTTPSClient::New(caFile);
    ASSERT_TRUE(http) << http.error().text();
    bool up = false;
    // Pebble needs a moment before it listens, so failed requests are expected at first: up to 100
    // tries, each limited to two seconds, with 100 ms between them.
    for (int i = 0; i < 100 && !up; i++) {
      auto ctx = Context::WithTimeout(Context::Background(), 2s);
      auto r = (*http)->Do(ctx, "GET", directory, "", "");
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "pebble did not come up";
    // Pebble makes its issuing root at startup, so it has to be fetched from the management port.
    // It is not the CA in caFile, which vouches only for pebble's own HTTPS endpoints.
    auto root = (*http)->Do(Context::WithTimeout(Context::Background(), 10s), "GET",
                            "https://localhost:" + std::to_string(mgmtPort) + "/roots/0", "", "");
    ASSERT_TRUE(root && root->status == 200);
    std::string_view rest;
    auto block = PEMDecode(root->body, &rest);
    ASSERT_TRUE(block);
    issuerRoot = *ParseCertificate(block->bytes);
  }

  void TearDown() override {
    // Also runs after a SetUp that failed halfway, where a process that was not started still has
    // pid -1.
    stopProcess(pebble);
    stopProcess(cts);
  }

  // All managers of one test share the same cache directory, so a second one behaves like the
  // program after a restart. Building one does not need a CA that answers at dir.
  std::shared_ptr<Manager> newManager(const std::string& dir) {
    auto m = std::make_shared<Manager>();
    m->Prompt = AcceptTOS;
    m->Cache = std::make_shared<DirCache>(tmp.path() + "/certs");
    m->RenewBefore = 90min;
    auto client = NewACMEClient(dir, caFile);
    EXPECT_TRUE(client) << client.error().text();
    m->Client = *client;
    return m;
  }

  // Verifies chain against pebble's issuing root.
  void expectVerifies(const TLSCertificate& c) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, issuerRoot.get());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Starts at 1 because element 0 is the leaf being verified. The rest only help to build a
    // path; trust comes from the store alone.
    for (size_t i = 1; i < c.Chain.size(); i++) sk_X509_push(untrusted, c.Chain[i].get());
    X509_STORE_CTX* sctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(sctx, store, c.Chain[0].get(), untrusted);
    // Makes verification fail for a certificate of another host too, so this helper fits
    // test1.kova.test only.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(sctx), "test1.kova.test", 0);
    EXPECT_EQ(X509_verify_cert(sctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx));
    X509_STORE_CTX_free(sctx);
    // Frees the stack but not its elements, which are borrowed from c; sk_X509_pop_free would
    // release certificates c still owns.
    sk_X509_free(untrusted);
    X509_STORE_free(store);
  }

  TempDir tmp;
  int acmePort = 0, mgmtPort = 0, dnsPort = 0, ctsPort = 0, httpPort = 0;
  pid_t pebble = -1, cts = -1;
  std::string caFile, directory;
  X509Ptr issuerRoot;
};

// Follows one certificate through its life: issued by the CA, loaded from the cache by a second
// manager, left alone while fresh, then replaced. Each stage builds on the cache files left by the
// one before.
TEST_F(PebbleTest, IssuesServesFromCacheAndRenews) {
  auto m = newManager(directory);
  // No host policy here: pebble sends the Host header with its port, which
  // HostWhitelist (exact match) would refuse.
  ChallengeServer server(httpPort, m->HTTPHandler());
  ASSERT_TRUE(server.ok());

  auto c = m->GetCertificate("test1.kova.test");
  ASSERT_TRUE(c) << c.error().text();
  // The leaf and at least one intermediate, which expectVerifies needs to reach the root.
  EXPECT_GE((*c)->Chain.size(), 2u);
  expectVerifies(**c);
  EXPECT_GE(server.hits(), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/certs/test1.kova.test"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/certs/acme_account.key"));
  // The challenge answers are withdrawn from the cache.
  for (int i = 0; i < 100; i++) {
    bool left = false;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() + "/certs")) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      left = left || e.path().filename().string().rfind("http-01-", 0) == 0;
    }
    if (!left) break;
    std::this_thread::sleep_for(20ms);
  }

  // A restart serves the cached certificate without the CA.
  auto restarted = newManager("https://localhost:1/dir");
  // Nothing is expected to answer at this manager's directory URL, so a certificate equal to the
  // first must have come from the shared cache.
  auto cached = restarted->GetCertificate("test1.kova.test");
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ((*cached)->Certificate, (*c)->Certificate);

  // A three-hour certificate is renewed with an hour left, not before: the
  // watcher's test leaves it alone, even with a margin of four hours.
  m->RenewBefore = 4h;
  // The renewal is registered by a task that the issuance spawned; on a
  // busy machine it may not have run yet, and until then the answer is the
  // default one (the whole margin as the window).
  auto r = m->TryDomainRenewal("test1.kova.test");
  // The default answer is the four-hour margin set above, so a window over one hour means the
  // renewal is not registered yet. Waits at most about five seconds (250 times 20 ms).
  for (int i = 0; i < 250 && !r.err && r.renewWindow > 1h; i++) {
    std::this_thread::sleep_for(20ms);
    r = m->TryDomainRenewal("test1.kova.test");
  }
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_FALSE(r.renewed);
  // A third of the three-hour lifetime is one hour; the lower bound leaves a minute for a lifetime
  // slightly under three hours.
  EXPECT_GT(r.renewWindow, 59min);
  EXPECT_LE(r.renewWindow, 1h);
  // With the cached entry gone (as when it expired) the renewal orders a new one.
  ASSERT_FALSE(m->Cache->Delete(Context::Background(), "test1.kova.test"));
  auto dr = m->renewalFor("test1.kova.test");
  ASSERT_NE(dr, nullptr);
  // Calling do_ directly runs the renewal now instead of waiting until the certificate nears its
  // end.
  auto next = dr->do_(Context::Background());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_GT(*next, 1h);
  auto renewed = m->GetCertificate("test1.kova.test");
  ASSERT_TRUE(renewed);
  // Element 0 is the leaf, so a difference proves that a new certificate was issued and that the
  // manager already serves it.
  EXPECT_NE((*renewed)->Certificate[0], (*c)->Certificate[0]);
  expectVerifies(**renewed);
  auto fromCache = m->cacheGet(Context::Background(), "test1.kova.test");
  ASSERT_TRUE(fromCache);
  // The cache must hold the new leaf as well, or a restart would bring back an older state.
  EXPECT_EQ((*fromCache)->Certificate[0], (*renewed)->Certificate[0]);
}

TEST_F(PebbleTest, FailedChallengeIsAClearError) {
  auto m = newManager(directory);
  // No server answers the challenge.
  m->HTTPHandler();
  // Pebble tries to connect to httpPort, where this test starts no server, so validation fails
  // with a connection error.
  auto c = m->GetCertificate("test2.kova.test");
  ASSERT_FALSE(c);
  // The CA's own reason (problem type and detail) is kept.
  const std::string want =
      "acme/autocert: unable to authorize \"test2.kova.test\"; tried [\"http-01\"]; last error: acme: authorization "
      "invalid: http-01: urn:ietf:params:acme:error:connection: ";
  // Only the beginning is compared, since the detail that follows is the CA's own wording.
  EXPECT_EQ(c.error().text().substr(0, want.size()), want) << c.error().text();
}

TEST_F(PebbleTest, UnreachableOrGarbageDirectoryIsAClearError) {
  // The port belongs to the DNS helper's plain HTTP management interface: the connection is
  // accepted, but the TLS handshake fails.
  auto m = newManager("https://localhost:" + std::to_string(ctsPort) + "/dir");  // not TLS
  m->HTTPHandler();
  auto c = m->GetCertificate("test3.kova.test");
  ASSERT_FALSE(c);
  // The error must name the request that failed, so the method and the start of the URL are looked
  // for.
  EXPECT_NE(c.error().text().find("acme: GET https://localhost:"), std::string::npos) << c.error().text();

  // A directory whose certificate is not trusted.
  auto m2 = std::make_shared<Manager>();
  m2->Prompt = AcceptTOS;
  // Pebble itself is reachable here, but the trust file holds its server certificate instead of
  // the CA that signed it, so OpenSSL cannot complete a chain to a trusted root. This manager is
  // given no cache, so no stored certificate can hide the failure.
  m2->Client = *NewACMEClient(directory, tmp.path() + "/cert.pem");
  auto c2 = m2->GetCertificate("test3.kova.test");
  ASSERT_FALSE(c2);
  EXPECT_NE(c2.error().text().find("certificate verify failed"), std::string::npos) << c2.error().text();
}

}  // namespace
}  // namespace kova::autocert
