/*
 * Maps each file path named by the certificate texts to its identity, size and modification time,
 * read with stat.
 */
#include "server/cert_files.h"

#include <sys/stat.h>

#include "server/tls_settings.h"

namespace kova {

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // Any stat failure, not only a missing file, gives the default stamp.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::map<std::string, FileStamp> CertificateFileStamps(const std::map<std::string, std::string>& certs) {
  std::map<std::string, FileStamp> stamps;
  // A path shared by two domains keeps its first stamp.
  for (const auto& [domain, text] : certs)
    for (const auto& path : CertificatePairPaths(text)) stamps.emplace(path, StampOf(path));
  return stamps;
}

}  // namespace kova
