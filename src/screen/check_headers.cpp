#include <algorithm>
#include <cctype>

#include "screen/checks.h"
#include "util/address_set.h"
#include "util/ascii.h"
#include "util/helpers.h"

namespace kova {

namespace {

// Platform tokens such as "Windows NT 10.0; Win64" would otherwise read as
// a command separator followed by a word.
std::string withoutPlatformSemicolons(std::string_view value) {
  if (value.find("; ") == std::string_view::npos) return std::string(value);
  return ReplaceAll(ReplaceAll(ReplaceAll(value, "; Win", " Win"), "; CPU", " CPU"), "; WOW", " WOW");
}

// A User-Agent is products and comments (RFC 9110): "(Linux; U; Android
// 2.3.7; id; Cross_A25)", "(Java; U; MIDP-2.0)", "(c100;TB;W20H13)". A
// comment's ";" separates platform tokens, so it is read as a list: each
// ";" of a comment becomes ",". A comment that holds shell punctuation
// ("$", "`", "|", "&", "<", ">", "{", "}") is left as it came, so a command
// hidden in one is still judged as written.
std::string withPlatformTokensListed(std::string_view ua) {
  std::string out(ua);
  size_t open = std::string::npos;
  int depth = 0;
  bool hostile = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\\' && depth > 0) {
      ++i;  // a quoted pair
      continue;
    }
    if (c == '(') {
      if (depth++ == 0) {
        open = i;
        hostile = false;
      }
    } else if (c == ')' && depth > 0) {
      if (--depth == 0 && !hostile) {
        for (size_t k = open; k < i; ++k)
          if (out[k] == ';') out[k] = ',';
      }
    } else if (depth > 0 && std::string_view("$`|&<>{}").find(c) != std::string_view::npos) {
      hostile = true;
    }
  }
  return out;
}

}  // namespace

Examination examineUserAgent(std::string_view userAgent, const SampleSnapshot& samples) {
  Examination e;
  e.Vector = "UA";
  const FieldScreen fs = ScreenForField("UA", "User-Agent", Placement::UserAgent, samples);
  // With the analysers on, every platform comment reads as the list it is;
  // the catalogues alone keep their classic reading.
  const std::string text = AnalysersOn() ? withPlatformTokensListed(userAgent) : withoutPlatformSemicolons(userAgent);
  if (analyseInto(e, text, fs.Analysers)) return e;
  if (fs.Samples != nullptr) examineInto(e, text, false, *fs.Samples);
  return e;
}

namespace {

bool isUrlHeader(std::string_view name) { return EqualFold(name, "Referer") || EqualFold(name, "Origin"); }

// X-Original-URL, X-Rewrite-URL, X-Forwarded-URI and the like carry the
// request target a framework routes by: a path the backend resolves.
bool isTargetHeader(std::string_view name) {
  return name.size() > 4 &&
         (EqualFold(name.substr(name.size() - 4), "-url") || EqualFold(name.substr(name.size() - 4), "-uri"));
}

// A Referer is the URL of the page the client came from: its query holds the
// pairs that page was given, which are judged as pairs, the way the query
// check judges a query, never as one string where a value runs into the
// next name.
void examineUrlHeader(Examination& e, std::string_view value, const FieldScreen& fs) {
  std::string_view url = value.substr(0, value.find('#'));
  const size_t q = url.find('?');
  const std::string_view base = url.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  const UrlPairs pairs = SplitUrlPairs(query);
  if (fs.Analysers != kNoAnalysers) {
    if (analyseInto(e, base, fs.Analysers)) return;
    for (const UrlPair& p : pairs) {
      if (analyseInto(e, p.Name, fs.Analysers) || analyseInto(e, p.Value, fs.Analysers)) return;
    }
  }
  if (fs.Samples == nullptr || examineInto(e, base, false, *fs.Samples) || query.empty()) return;
  examineInto(e, rewriteQueryForExamination(query, QueryNameCounts(pairs)), false, *fs.Samples);
}

}  // namespace

Examination examineHeader(std::string_view name, std::string_view value, const SampleSnapshot& samples) {
  // Headers that carry a User-Agent (client hints, forwarded agents) hold
  // the same platform tokens; in URLs and host names the rule never applies.
  Examination e;
  e.Vector = "HEADER";
  e.Field = std::string(name);
  const FieldScreen fs = ScreenForField("HEADER", name, Placement::Header, samples);
  if (isUrlHeader(name) && value.find("://") != std::string_view::npos) {
    examineUrlHeader(e, value, fs);
    return e;
  }
  if (isTargetHeader(name) && fs.Analysers != kNoAnalysers) {
    // Its path as the path is judged, then the whole as a header value.
    const std::string_view path = value.substr(0, ascii::FindAnyOfBytes<'?', '#'>(value));
    const AnalyserMask asPath = ScreenForField("HEADER", name, Placement::Path, samples).Analysers;
    if (!path.empty() && analyseInto(e, path, asPath)) return e;
  }
  if (analyseInto(e, value, fs.Analysers)) return e;
  if (fs.Samples != nullptr) examineInto(e, withoutPlatformSemicolons(value), false, *fs.Samples);
  return e;
}

MaybeError checkListedHeaders(const Request& r, const ScreenSettings& s) {
  const auto samples = samplesFor(s);
  // Every field of a listed name: a backend may read the first or the last.
  for (const std::string& name : s.ScreenHeaders) {
    for (std::string_view value : r.Header.Values(name)) {
      Examination e = examineHeader(name, value, *samples);
      if (e.Injection) {
        if (MaybeError err = reportFinding(r, e)) return err;
      }
    }
  }
  return std::nullopt;
}

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool allOf(std::string_view v, bool (*ok)(unsigned char)) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [ok](char c) { return ok(static_cast<unsigned char>(c)); });
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isObfuscatedChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }
bool isHostChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

bool isIP(std::string_view v) {
  IPAddress a;
  return ParseIPAddress(v, a);
}

// A node of RFC 7239 6: an address, "unknown" or an obfuscated "_name",
// with an optional port (digits or an obfuscated "_port"). X-Forwarded-For
// and X-Real-IP entries are written the same way, IPv6 often bare.
bool isNode(std::string_view v) {
  if (v.empty()) return false;
  if (isIP(v) || EqualFold(v, "unknown")) return true;
  if (v.size() > 1 && v.front() == '_') return allOf(v, isObfuscatedChar);
  std::string_view host = v, port;
  if (v.front() == '[') {
    const size_t end = v.find(']');
    if (end == std::string_view::npos) return false;
    host = v.substr(1, end - 1);
    const std::string_view rest = v.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!isIP(host) || rest.size() == 1) return false;
  } else {
    const size_t colon = v.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    if (!isIP(host) && !EqualFold(host, "unknown") &&
        !(host.size() > 1 && host.front() == '_' && allOf(host, isObfuscatedChar)))
      return false;
    if (port.empty()) return false;
  }
  return port.empty() || (port.size() <= 5 && allOf(port, isDigit)) ||
         (port.size() > 1 && port.front() == '_' && allOf(port, isObfuscatedChar));
}

// Whether every entry of an address list (X-Forwarded-For, X-Real-IP) is
// a node.
bool isAddressList(std::string_view v) {
  for (;;) {
    const size_t comma = v.find(',');
    std::string_view entry = trimmed(v.substr(0, comma));
    if (entry.size() > 1 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    if (!isNode(entry)) return false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// Whether a Forwarded value (RFC 7239 4) holds only what its grammar
// allows: for and by nodes, a host, a scheme, token-like extensions.
bool isForwardedValue(std::string_view v) {
  for (;;) {
    const size_t end = v.find_first_of(",;");
    const std::string_view pair = trimmed(v.substr(0, end));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = pair.substr(0, eq);
    if (!allOf(name, isHostChar)) return false;
    std::string_view value = pair.substr(eq + 1);
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    bool ok;
    if (EqualFold(name, "for") || EqualFold(name, "by")) {
      ok = isNode(value);
    } else if (EqualFold(name, "host")) {
      // A host and optional port, or a bracketed IPv6 literal with one.
      std::string_view h = value;
      if (!h.empty() && h.front() == '[') {
        const size_t close = h.find(']');
        ok = close != std::string_view::npos && isIP(h.substr(1, close - 1));
        h = close == std::string_view::npos ? std::string_view() : h.substr(close + 1);
        if (ok && !h.empty()) ok = h.front() == ':' && allOf(h.substr(1), isDigit);
      } else {
        const size_t colon = h.find(':');
        ok = allOf(h.substr(0, colon), isHostChar) &&
             (colon == std::string_view::npos || allOf(h.substr(colon + 1), isDigit));
      }
    } else {
      ok =
          allOf(value, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+'; });
    }
    if (!ok) return false;
    if (end == std::string_view::npos) return true;
    v.remove_prefix(end + 1);
  }
}

}  // namespace

bool IsForwardingValue(std::string_view name, std::string_view value) {
  if (EqualFold(name, "Forwarded")) return isForwardedValue(value);
  return isAddressList(value);
}

MaybeError checkHEADERS(const Request& r, const ScreenSettings& s) {
  const auto samples = samplesFor(s);
  Examination e = examineUserAgent(r.Header.Get("User-Agent"), *samples);
  if (e.Injection) return reportFinding(r, e);
  // The fields that name the client are read by backends as addresses and
  // stored or logged unescaped; any client can write them, and a proxy in
  // front keeps what it was sent. One whose entries are all addresses is
  // what proxies write; anything else is judged like a listed header.
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    for (std::string_view value : r.Header.Values(name)) {
      if (IsForwardingValue(name, value)) continue;
      Examination f = examineHeader(name, value, *samples);
      if (f.Injection) return reportFinding(r, f);
    }
  }
  return std::nullopt;
}

}  // namespace kova
