// The socket-free HTTP side of the certificate manager: the request and reply
// records the front servers adapt their messages to, and the redirect to HTTPS.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kova::autocert {

inline constexpr const char* kChallengePrefix = "/.well-known/acme-challenge/";

struct HTTPRequest {
  std::string method;
  std::string host;    // the Host header as received
  std::string target;  // the request URI as sent (path and query)
  std::string path;    // the decoded URL path
};

struct HTTPReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;
};

using HTTPHandlerFunc = std::function<HTTPReply(const HTTPRequest&)>;

// Whether path is an http-01 challenge path the manager answers.
bool IsChallengePath(const std::string& path);

// The plain-text error reply: content type text/plain; charset=utf-8,
// "X-Content-Type-Options: nosniff", the message and a line feed.
HTTPReply errorReply(int status, const std::string& message);

// GET and HEAD: 302 to "https://" + stripPort(Host) + target; else 400 "Use HTTPS".
HTTPReply handleHTTPRedirect(const HTTPRequest& req);

// host:port becomes host:443; a host without a port is returned unchanged.
std::string stripPort(const std::string& hostport);

}  // namespace kova::autocert
