// Small free functions shared by the engine, the configuration and the
// reporting: list membership and merging, occurrence search, a letter test,
// random letter strings and the client address of a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/request.h"

namespace kova {

bool inSlice(std::string_view s, const std::vector<std::string>& list);
// Appends s unless the list already holds it; returns the list.
std::vector<std::string>& appendUnique(std::vector<std::string>& list, std::string_view s);
// first then second, without empty entries and entries held by exclusion.
std::vector<std::string> MergeSlices(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                     const std::vector<std::string>& exclusion);
// Byte positions of the non-overlapping occurrences of needle, left to right.
std::vector<size_t> substrIndexes(std::string_view text, std::string_view needle);
bool isAllASCIILetters(std::string_view s);
// Every non-overlapping occurrence of from (not empty), left to right,
// replaced by to: one pass that copies each byte once, whatever the number
// of occurrences.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// n letters drawn uniformly from a-z A-Z with a cryptographically secure source.
std::string RandStringBytesMaskImprSrc(int n);

struct ClientAddress {
  std::string IP;        // the client: Request::ClientIP when set, else the peer's host
  std::string DirectIP;  // the peer's host
};
ClientAddress reqIPAddress(const Request& r);

// Splits "host:port" (IPv6 host in brackets) like the standard rule: false
// when the text cannot be split.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Joins host and port, putting brackets around a host that holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// The cores this process may run on (its CPU affinity, as taskset or a
// container's cpuset narrow it), at least 1. More busy threads than that
// only take turns on the same cores.
unsigned AllowedCores();

// The Date header of an answer now, formatted once per second and thread.
const std::string& HttpDate();

}  // namespace kova
