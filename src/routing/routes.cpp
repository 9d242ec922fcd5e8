/*
 * Turns the raw route mapping into lookup tables and answers which backend serves a domain on a
 * front address. Parse splits, trims and checks a FRONT->BACKEND key, then hands the normalized
 * addresses and the domain list to AddNew, which updates the tables together; DomainsOf and
 * Backend only read them. Nothing here locks, so the tables must not be filled while another
 * thread reads them.
 */
#include "routing/routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "util/helpers.h"

namespace kova {

// The colon is part of the match, so ":8443" does not count as TLS.
bool IsTLSFrontAddr(std::string_view frontAddr) { return frontAddr.ends_with(":443"); }

bool IsIPAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise; 16 bytes hold the
  // larger, IPv6, result.
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<HostPort> splitHostPort(std::string_view text) {
  std::string s(text);
  if (s.find(':') == std::string::npos) s.insert(0, ":");
  HostPort hp;
  if (!SplitHostPort(s, hp.host, hp.port)) return Error("address " + s + ": cannot split host and port");
  return hp;
}

// "HTTPS" becomes ":https" and then ":443". Other text only gets lower case and a leading colon;
// whether it is a number is left to validPort.
std::string wordPortToNumber(std::string_view port) {
  std::string p(port);
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!p.starts_with(':')) p.insert(0, ":");
  if (p == ":https") return ":443";
  if (p == ":http") return ":80";
  return p;
}

namespace {

std::string trimSpace(std::string_view s) {
  const auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Empty parts are kept, so n separators give n + 1 parts: "80" gives one and "80->a->b" three, and
// Parse refuses both.
std::vector<std::string> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size())
    parts.emplace_back(s.substr(start, pos - start));
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string trimColons(std::string s) {
  const size_t b = s.find_first_not_of(':');
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(':');
  return s.substr(b, e - b + 1);
}

// Lower case, commas as spaces, split at runs of white space.
std::vector<std::string> domainList(std::string_view value) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : value) {
    if (c == ',' || std::isspace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse. In "A.test,
      // b.test" the space after the comma finds cur empty and adds no entry.
      cur.clear();
    } else {
      cur += static_cast<char>(std::tolower(c));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool validPort(std::string_view p) {
  // Five digits at most keep v below 100000, so the sum cannot overflow before the range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

// Adds to the tables without clearing them first. A refused key leaves them untouched, since
// AddNew runs only after all checks.
const FrontAddrs& Routes::Parse(const std::map<std::string, std::string>& raw,
                                std::vector<std::pair<std::string, std::string>>* invalid) {
  const auto refuse = [&](const std::string& key, std::string why) {
    if (invalid != nullptr) invalid->emplace_back(key, std::move(why));
  };
  for (const auto& [key, value] : raw) {
    const auto parts = splitAll(key, "->");
    if (parts.size() != 2) {
      refuse(key, "a route is written FRONT->BACKEND, e.g. 80->127.0.0.1:8080");
      continue;
    }
    const auto front = splitHostPort(trimSpace(parts[0]));
    const auto back = splitHostPort(trimSpace(parts[1]));
    if (!front.ok() || !back.ok() || front->port.empty() || back->port.empty()) {
      refuse(key, "front and backend each need a port (host:port, :port or port)");
      continue;
    }
    // The word step adds a colon and trimColons takes it off again: "http" becomes ":80" and then
    // "80". A port of colons only ends up empty, which validPort refuses.
    const std::string frontPort = trimColons(wordPortToNumber(front->port));
    const std::string backPort = trimColons(wordPortToNumber(back->port));
    if (!validPort(frontPort) || !validPort(backPort)) {
      refuse(key, "a port is a number from 1 to 65535 (or http, https)");
      continue;
    }
    const std::string frontAddr = JoinHostPort(front->host, frontPort);
    const std::string backAddr = JoinHostPort(back->host, backPort);
    AddNew(frontAddr, backAddr, domainList(value));
  }
  return FrontAddrs;
}

void Routes::AddNew(const std::string& front, const std::string& backend, const std::vector<std::string>& domains) {
  auto& backs = FrontAddrs[front];  // a route without domains still makes its front server
  if (!domains.empty()) {
    auto& list = backs[backend];
    for (const auto& d : domains) appendUnique(list, d);
  }
  if (!domains.empty()) {
    auto& seen = frontAddrDomains[front];
    for (const auto& d : domains) appendUnique(seen, d);
  }
  const bool tls = IsTLSFrontAddr(front);
  for (const auto& d : domains) {
    // Addresses stay out of the three name lists, but the last loop still routes them like any
    // domain.
    if (IsIPAddress(d)) continue;
    appendUnique(domainsAll, d);
    // "a.test" goes to domainsPlain from a front on port 80 and to domainsSSL from one on 443, so
    // it can be in both. On a TLS front, localhost and .kv names enter domainsAll only.
    if (!tls) {
      appendUnique(domainsPlain, d);
    } else if (d != "localhost" && !d.ends_with(".kv")) {
      appendUnique(domainsSSL, d);
    }
  }
  for (const auto& d : domains) {
    // A later route for the same domain and front replaces this entry, while the list below keeps
    // every backend.
    domainTargets[d + ":" + front] = backend;
    auto& backends = frontDomainBackends[front][d];
    const auto at = std::lower_bound(backends.begin(), backends.end(), backend);
    if (at == backends.end() || *at != backend) backends.insert(at, backend);
  }
}

const std::map<std::string, std::vector<std::string>>& Routes::DomainsOf(std::string_view front) const {
  // A shared empty map lets the function return a reference even for an unknown front.
  static const std::map<std::string, std::vector<std::string>> kNone;
  const auto f = frontDomainBackends.find(front);
  return f == frontDomainBackends.end() ? kNone : f->second;
}

// The pointer leads into the table, so a later AddNew may invalidate it; copy the string to keep
// it longer.
const std::string* Routes::Backend(std::string_view front, const std::string& domain) const {
  const auto& domains = DomainsOf(front);
  const auto d = domains.find(domain);
  return d == domains.end() || d->second.empty() ? nullptr : &d->second.front();
}

}  // namespace kova
