#include "server/cert_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace kova {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// Each way a certificate tool may put a new file in place must be seen as a
// change, and a look at files nobody touched must not.
TEST(CertificateFileStamps, SeeEveryWayAFileIsReplaced) {
  const fs::path dir = fs::temp_directory_path() / ("kova-stamps-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path crt = dir / "site.crt", key = dir / "site.key", link = dir / "live.crt";
  const std::map<std::string, std::string> certs = {{"site.example", crt.string() + ", " + key.string()},
                                                    {"live.example", link.string() + " " + key.string()}};
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"rewritten in place, same size",
       [&] {
         // A later modification time even on a coarse clock.
         write(crt, "CERT-B");
         fs::last_write_time(crt, fs::last_write_time(crt) + std::chrono::seconds(2));
       }},
      {"grown", [&] { write(key, "KEY-A and more"); }},
      {"renamed over",
       [&] {
         write(dir / "new.key", "KEY-A and more");
         fs::last_write_time(dir / "new.key", fs::last_write_time(key));
         fs::rename(dir / "new.key", key);
       }},
      {"link switched",
       [&] {
         write(dir / "other.crt", "CERT-B");
         fs::last_write_time(dir / "other.crt", fs::last_write_time(crt));
         fs::remove(link);
         fs::create_symlink(dir / "other.crt", link);
       }},
      {"removed", [&] { fs::remove(key); }},
      {"back", [&] { write(key, "KEY-C"); }},
  };
  write(crt, "CERT-A");
  write(key, "KEY-A");
  fs::create_symlink(crt, link);
  auto stamps = CertificateFileStamps(certs);
  ASSERT_EQ(stamps.size(), 3u);
  for (const auto& [path, stamp] : stamps) EXPECT_TRUE(stamp.exists) << path;
  EXPECT_EQ(CertificateFileStamps(certs), stamps) << "nothing changed";
  for (const auto& c : cases) {
    c.change();
    const auto next = CertificateFileStamps(certs);
    EXPECT_NE(next, stamps) << c.name;
    EXPECT_EQ(CertificateFileStamps(certs), next) << c.name << ": nothing changed since";
    stamps = next;
  }
  EXPECT_FALSE(StampOf((dir / "missing").string()).exists);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kova
