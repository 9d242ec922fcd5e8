#include "screen/checks.h"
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
  const std::string text =
      AnalysersOn() ? withPlatformTokensListed(userAgent) : withoutPlatformSemicolons(userAgent);
  if (analyseInto(e, text, fs.Analysers)) return e;
  if (fs.Samples != nullptr) examineInto(e, text, false, *fs.Samples);
  return e;
}

namespace {

bool isUrlHeader(std::string_view name) { return EqualFold(name, "Referer") || EqualFold(name, "Origin"); }

// X-Original-URL, X-Rewrite-URL, X-Forwarded-URI and the like carry the
// request target a framework routes by: a path the backend resolves.
bool isTargetHeader(std::string_view name) {
  return name.size() > 4 && (EqualFold(name.substr(name.size() - 4), "-url") ||
                             EqualFold(name.substr(name.size() - 4), "-uri"));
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

MaybeError checkHEADERS(const Request& r, const ScreenSettings& s) {
  Examination e = examineUserAgent(r.Header.Get("User-Agent"), *samplesFor(s));
  if (e.Injection) return reportFinding(r, e);
  return std::nullopt;
}

}  // namespace kova
