// The route table: which front addresses we listen on and, per front address,
// which backend serves which domain names.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kova {

// Backend address to the domains it serves (first-seen order, no repeats).
using BackAddrsDomains = std::map<std::string, std::vector<std::string>>;
// Front address to its backends.
using FrontAddrs = std::map<std::string, BackAddrsDomains>;

// A front address speaks TLS exactly when its text ends with ":443".
bool IsTLSFrontAddr(std::string_view frontAddr);

struct HostPort {
  std::string host;
  std::string port;
};

// Host and port of text; a text without any ":" is taken as a bare port.
Result<HostPort> splitHostPort(std::string_view text);
// ":" + digits, with the words http and https (any case) as 80 and 443.
std::string wordPortToNumber(std::string_view port);

class Routes {
 public:
  kova::FrontAddrs FrontAddrs;
  std::map<std::string, std::vector<std::string>> frontAddrDomains;
  // domain + ":" + front address -> backend address.
  std::map<std::string, std::string> domainTargets;
  std::vector<std::string> domainsAll;
  std::vector<std::string> domainsPlain;
  std::vector<std::string> domainsSSL;
  // Per front address, each domain's backend addresses in address order
  // (the director uses the first).
  std::map<std::string, std::map<std::string, std::vector<std::string>>, std::less<>> frontDomainBackends;

  // Domain to backends on front; empty when front is not routed.
  const std::map<std::string, std::vector<std::string>>& DomainsOf(std::string_view front) const;
  // The backend of domain on front, or null when it is not routed there.
  const std::string* Backend(std::string_view front, const std::string& domain) const;

  // Fills the table from the file's Routes mapping; invalid keys are skipped
  // and, given invalid, listed there with the reason.
  const kova::FrontAddrs& Parse(const std::map<std::string, std::string>& raw,
                                std::vector<std::pair<std::string, std::string>>* invalid = nullptr);
  void AddNew(const std::string& front, const std::string& backend, const std::vector<std::string>& domains);
  size_t Len() const { return FrontAddrs.size(); }
};

// Whether text parses as an IPv4 or IPv6 address.
bool IsIPAddress(std::string_view text);

}  // namespace kova
