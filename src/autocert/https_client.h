// A small HTTPS client for the ACME exchange: one request per connection,
// certificate and host-name verification always on, bounded by a context.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <string>

#include "autocert/context.h"
#include "util/result.h"

namespace kova::autocert {

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; repeated headers joined with ", "
  std::vector<std::string> links;              // every "Link" header value
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct URL {
  std::string host;
  std::string port;
  std::string target;  // path and query
};
// Only https URLs are accepted.
Result<URL> ParseHTTPSURL(const std::string& url);

class HTTPSClient {
 public:
  // caFile: a PEM bundle that is the complete set of trust anchors; empty
  // uses the system's trust store.
  static Result<std::shared_ptr<HTTPSClient>> New(const std::string& caFile);
  ~HTTPSClient();

  // One request. A request without its own deadline stops after 60 seconds.
  Result<HTTPResponse> Do(const ContextPtr& ctx, const std::string& method, const std::string& url,
                          const std::string& contentType, const std::string& body,
                          const std::string& accept = "") const;

  static constexpr size_t kMaxBody = 4 << 20;

 private:
  HTTPSClient() = default;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace kova::autocert
