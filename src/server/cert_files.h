// What the certificate file watcher compares: a file's identity and the
// stamps a rewrite or a replacement changes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace kova {

struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of path (followed through symbolic links, so a link switched to
// a new file counts as a change); a file that cannot be read has exists false.
FileStamp StampOf(const std::string& path);

// The stamps of every certificate and key file a Certs map names, by path.
std::map<std::string, FileStamp> CertificateFileStamps(const std::map<std::string, std::string>& certs);

}  // namespace kova
