// A redis-server of the test's own on a free loopback port, in a temporary
// directory, stopped with the fixture. Tests that need one skip when the
// program is not installed.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/redis_client.h"

extern char** environ;

namespace kova::testing {

inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class RedisTestServer {
 public:
  static bool Installed() { return std::filesystem::exists("/usr/bin/redis-server"); }

  RedisTestServer() : port_(FreeLoopbackPort()) {
    char tmpl[] = "/tmp/kova-redis-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Start();
  }
  ~RedisTestServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RedisTestServer(const RedisTestServer&) = delete;
  RedisTestServer& operator=(const RedisTestServer&) = delete;

  // Starts it (again) on the same port and waits until it answers.
  void Start() {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"redis-server", "--port", port,    "--bind", "127.0.0.1",   "--save", "",
                                     "--appendonly", "no",     "--dir", dir_,     "--daemonize", "no"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    RedisClient probe(URL());
    for (int i = 0; i < 200; ++i) {
      if (auto r = probe.Command({"PING"}); r && r->str == "PONG") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Stops answering without closing its connections (SIGSTOP), as a stuck
  // server does; Resume lets it go on.
  void Freeze() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  int port() const { return port_; }
  RedisURL URL() const { return RedisURL{"127.0.0.1", port_, 0, {}}; }
  std::string Text() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace kova::testing
