// The request model shared by the screening engine and the network layer.
// A plain record: the network layer fills it from the wire and the checks
// read and rewrite it. No sockets here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of the name, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name by one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Reserve(size_t n) { fields_.reserve(n); }

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Equal but for ASCII case. Inline: most calls compare a field name with
// names of other lengths and end at the size check.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The number a block page shows: the nanoseconds of the wall-clock second
// (0 to 999,999,999).
int64_t NewXID();

struct Request {
  std::string Method;
  // The request target exactly as received (path and query, undecoded).
  std::string RequestURI;
  // URL parts: scheme ("http"/"https"), host (the domain, no port),
  // decoded path and raw (undecoded) query without the "?".
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;
  Headers Header;
  // The body when it has been read; see BodyRead.
  std::string Body;
  bool BodyRead = false;
  // Declared body length; -1 when none is declared (chunked bodies).
  int64_t ContentLength = -1;
  // The peer as "host:port" (an IPv6 host in brackets).
  std::string RemoteAddr;
  // The client's address when a trusted proxy forwarded the request for
  // it; empty: the client is the peer.
  std::string ClientIP;
  bool TLS = false;
  // Drawn when the request is made, so the block page and every record of
  // the request show the same number.
  int64_t XID = NewXID();
  // The request's id when ids are on (RequestID): what the backend gets as
  // X-Request-Id, and what the block page and every record show in place
  // of the X-ID. Empty: ids are off.
  std::string RequestID;
  // Set when a check's finding was logged but not enforced (detection
  // only), so that the access record says so.
  mutable bool DetectedOnly = false;

  // The URL in text form: path, then "?" and the query when there is one.
  std::string URLString() const;
};

}  // namespace kova
