#include "proxy/header_rewriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "report/attack.h"
#include "report/log_escape.h"
#include "report/log_manager.h"
#include "util/helpers.h"

namespace kova {

namespace {

// The User-Agent keeps letters, digits, " ", "(", ")", "/", ";", "." and the
// range " -_" (0x20..0x5F: upper case, digits and most punctuation); it
// loses controls, every byte past 0x7E, and "`{|}~". Judged byte by byte,
// so a byte that is not valid UTF-8 goes like any other non-ASCII byte.
constexpr bool keptInUserAgent(unsigned char c) { return (c >= 0x20 && c <= 0x5F) || (c >= 'a' && c <= 'z'); }

const std::string& hstsValue() {
  static const std::string v = fmt::format("max-age={:.0f}", 31795200.0);
  return v;
}

}  // namespace

std::string cleanUserAgent(std::string_view ua) {
  std::string out;
  out.reserve(ua.size());
  for (char c : ua)
    if (keptInUserAgent(static_cast<unsigned char>(c))) out += c;
  return out;
}

void ModifyRequestHeaders(Request& r) { ModifyRequestHeaders(r, reqIPAddress(r).IP); }

void ModifyRequestHeaders(Request& r, std::string_view clientIP) {
  const std::string_view agent = r.Header.Get("User-Agent");
  std::string cleaned;
  const bool clean =
      std::all_of(agent.begin(), agent.end(), [](char c) { return keptInUserAgent(static_cast<unsigned char>(c)); });
  if (!clean) {
    cleaned = cleanUserAgent(agent);
    // Cut, and within what this client may write: a megabyte of 0xFF is one
    // short line, and a flood of them is counted rather than written.
    std::string line = fmt::format("User-Agent forbidden characters: {}", CutLogText(agent, kLoggedTextBytes));
    if (DefaultReportAllowance().Take(reqIPAddress(r).DirectIP, line.size(), std::chrono::steady_clock::now()))
      DefaultLog().ReportSuspect(line);
  }
  // Set keeps the first field (its value may be agent itself) and drops the rest.
  const std::string_view kept = clean ? agent : std::string_view(cleaned);
  if (kept.empty()) {
    r.Header.Del("User-Agent");
  } else {
    r.Header.Set("User-Agent", kept);
  }

  // Copied first: the address may be a view into a field that is replaced here.
  const std::string client(clientIP);
  r.Header.Set("X-Forwarded-For", client);
  r.Header.Set("X-Real-Ip", client);
  r.Header.Set("X-Client-Ip", client);
  r.Header.Set("X-Proxy-Active", "1");
}

bool isForwardableTrailer(std::string_view name) {
  static constexpr std::string_view kHeld[] = {
      // framing, hop-by-hop and routing
      "Connection",
      "Proxy-Connection",
      "Keep-Alive",
      "TE",
      "Trailer",
      "Transfer-Encoding",
      "Upgrade",
      "Content-Length",
      "Host",
      "Max-Forwards",
      "Expect",
      "Range",
      // authentication and state
      "Authorization",
      "Proxy-Authorization",
      "WWW-Authenticate",
      "Proxy-Authenticate",
      "Set-Cookie",
      "Cookie",
      // caching and response controls
      "Cache-Control",
      "Expires",
      "Pragma",
      "Age",
      "Date",
      "Vary",
      "Location",
      "Retry-After",
      // content description
      "Content-Type",
      "Content-Encoding",
      "Content-Range",
      "Content-Location",
      "Content-Language",
      "Content-Disposition",
      // what the response rewriting hides or sets
      "Server",
      "X-Powered-By",
      "X-AspNet-Version",
      "X-AspNetMvc-Version",
      "X-Kova",
      "X-Frame-Options",
      "X-XSS-Protection",
      "X-Content-Type-Options",
      "Referrer-Policy",
      "Strict-Transport-Security",
      "Content-Security-Policy",
  };
  if (name.empty()) return false;
  for (auto held : kHeld)
    if (EqualFold(name, held)) return false;
  return true;
}

MaybeError RewriteLargeFields(LargeFields& large, const boost::beast::http::fields& h) {
  static constexpr std::string_view kRead[] = {"Content-Type",  "Content-Encoding", "Content-Length",
                                               "Content-Range", "Accept-Ranges",    "Location",
                                               "Trailer",       "Transfer-Encoding"};
  static constexpr std::string_view kDropped[] = {
      // hop-by-hop
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Upgrade",
      // removed or set by the rewriting and the writer
      "Server", "X-Powered-By", "X-AspNet-Version", "X-AspNetMvc-Version", "X-Kova", "X-Frame-Options",
      "X-XSS-Protection", "X-Content-Type-Options", "Referrer-Policy", "Strict-Transport-Security", "Date"};
  const auto in = [](std::string_view name, const auto& list) {
    return std::any_of(std::begin(list), std::end(list), [&](std::string_view n) { return EqualFold(name, n); });
  };
  for (const auto& [name, value] : large)
    if (in(name, kRead))
      return Error(fmt::format("answer field {} of {} bytes too large to judge", name, value.size()));
  // Copies: the fields move while the list is read.
  std::vector<std::string> listed;
  const auto collect = [&](std::string_view list) {
    size_t pos = 0;
    while (pos <= list.size()) {
      const size_t comma = std::min(list.find(',', pos), list.size());
      std::string_view tok = list.substr(pos, comma - pos);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) listed.emplace_back(tok);
      pos = comma + 1;
    }
  };
  for (const auto& f : h)
    if (f.name() == boost::beast::http::field::connection) collect(f.value());
  for (const auto& [name, value] : large)
    if (EqualFold(name, "Connection")) collect(value);
  std::erase_if(large, [&](const auto& f) {
    return in(f.first, kDropped) ||
           std::any_of(listed.begin(), listed.end(), [&](std::string_view n) { return EqualFold(f.first, n); });
  });
  return std::nullopt;
}

std::string forwardableTrailerNames(std::string_view announced) {
  std::string out;
  size_t pos = 0;
  while (pos <= announced.size()) {
    size_t comma = announced.find(',', pos);
    std::string_view tok =
        announced.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
    if (isForwardableTrailer(tok)) {
      if (!out.empty()) out += ", ";
      out += tok;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

namespace {

namespace http = boost::beast::http;

// What the answer's rewrite does with a field of each name it knows.
enum class Rewrite : uint8_t { Keep, Remove, Marker, Default };

struct AddedField {
  std::string_view name, value;
  http::field code;  // Beast's number for the name, unknown when it has none
  std::string line;  // "name: value" CRLF, as the head's text has it
};

constexpr std::string_view kRemoved[] = {"Server", "X-Powered-By", "X-AspNet-Version", "X-AspNetMvc-Version"};

// The marker, then the security fields an answer gets when its first value
// is absent or empty, in the order they are added; bit i of AddedFields
// stands for entry i. The last applies only when every site is HTTPS.
constexpr size_t kDefaultsFrom = 1;
const std::array<AddedField, 6>& addedFields() {
  static const std::array<AddedField, 6> fields = [] {
    std::array<AddedField, 6> out{{{kMarkerHeader, kMarkerValue, {}, {}},
                                   {"X-Frame-Options", "SAMEORIGIN", {}, {}},
                                   {"X-XSS-Protection", "1; mode=block", {}, {}},
                                   {"X-Content-Type-Options", "nosniff", {}, {}},
                                   {"Referrer-Policy", "no-referrer", {}, {}},
                                   {"Strict-Transport-Security", hstsValue(), {}, {}}}};
    for (auto& f : out) {
      f.code = http::string_to_field(f.name);
      f.line = fmt::format("{}: {}\r\n", f.name, f.value);
    }
    return out;
  }();
  return fields;
}

// The rewrite for a field name, and for a default field its index in
// addedFields.
Rewrite rewriteOf(std::string_view name, size_t& index) {
  // Every name the rewrite knows starts with S, X or R: the backend's usual
  // fields (Date, Content-Type, ETag...) are passed at the first byte.
  const char first = name.empty() ? '\0' : static_cast<char>(name.front() | 0x20);
  if (first != 's' && first != 'x' && first != 'r') return Rewrite::Keep;
  for (auto removed : kRemoved)
    if (EqualFold(name, removed)) return Rewrite::Remove;
  if (EqualFold(name, kMarkerHeader)) return Rewrite::Marker;
  const auto& added = addedFields();
  for (index = kDefaultsFrom; index < added.size(); ++index)
    if (EqualFold(name, added[index].name)) return Rewrite::Default;
  return Rewrite::Keep;
}

}  // namespace

// One pass over the fields instead of a lookup by name per rule: the
// backend's answer has a handful of fields, and a lookup by name hashes the
// name and walks Beast's tree each time.
AddedFields PrepareResponseHeaders(http::fields& h, bool alwaysHTTPS) {
  const size_t wanted = alwaysHTTPS ? addedFields().size() : addedFields().size() - 1;
  enum : uint8_t { Absent, Given, EmptyFirst };
  std::array<uint8_t, 6> state{};
  bool replaceSome = false;
  for (auto it = h.begin(); it != h.end();) {
    size_t index = 0;
    const Rewrite rw = rewriteOf(it->name_string(), index);
    if (rw == Rewrite::Remove || rw == Rewrite::Marker) {
      it = h.erase(it);
      continue;
    }
    if (rw == Rewrite::Default && index < wanted && state[index] == Absent) {
      state[index] = it->value().empty() ? EmptyFirst : Given;
      replaceSome = replaceSome || state[index] == EmptyFirst;
    }
    ++it;
  }
  // A first value that is empty counts as none: every field of that name
  // gives way to the default.
  if (replaceSome) {
    for (auto it = h.begin(); it != h.end();) {
      size_t index = 0;
      if (rewriteOf(it->name_string(), index) == Rewrite::Default && index < wanted && state[index] == EmptyFirst) {
        it = h.erase(it);
      } else {
        ++it;
      }
    }
  }
  AddedFields out = 1;  // the marker, always
  for (size_t i = kDefaultsFrom; i < wanted; ++i)
    if (state[i] != Given) out |= static_cast<AddedFields>(1u << i);
  return out;
}

void AddFields(http::fields& h, AddedFields fields) {
  const auto& added = addedFields();
  for (size_t i = 0; i < added.size(); ++i)
    if (fields & (1u << i)) h.insert(added[i].code, added[i].name, added[i].value);
}

size_t AddedFieldsSize(AddedFields fields) {
  size_t n = 0;
  const auto& added = addedFields();
  for (size_t i = 0; i < added.size(); ++i)
    if (fields & (1u << i)) n += added[i].line.size();
  return n;
}

void AppendFields(std::string& head, AddedFields fields) {
  const auto& added = addedFields();
  for (size_t i = 0; i < added.size(); ++i)
    if (fields & (1u << i)) head += added[i].line;
}

void ModifyResponseHeaders(http::fields& h, bool alwaysHTTPS) { AddFields(h, PrepareResponseHeaders(h, alwaysHTTPS)); }

}  // namespace kova
