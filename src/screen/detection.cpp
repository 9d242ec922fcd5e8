/*
 * Holds the settings of the request being screened in a thread-local pointer and answers the
 * checks' questions from it. A DetectionScope sets the pointer and puts the previous one back, so
 * scopes nest and must end in reverse order on the thread that made them. The context borrows the
 * settings, path and host, which must outlive the scope. Outside a scope no analyser runs and
 * sanitizing is allowed.
 */
#include "screen/detection.h"

namespace kova {

namespace {

thread_local const DetectionContext* current = nullptr;

const DetectionSettings& noSettings() {
  static const DetectionSettings none;
  return none;
}

bool fieldMatches(std::string_view pattern, std::string_view field) {
  if (pattern.empty()) return true;
  // "user*" matches "user" and "user_id"; a lone "*" leaves an empty prefix, which matches every
  // name.
  if (pattern.back() == '*') return field.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == field;
}

bool checkMatches(std::string_view rule, std::string_view check) { return rule.empty() || rule == check; }

// "host", "host/prefix" or "/prefix", against the request's host and path.
bool routeCovers(std::string_view route, std::string_view host, std::string_view path) {
  const size_t slash = route.find('/');
  const std::string_view h = route.substr(0, slash);
  if (!h.empty()) {
    // The Host header may carry a port; routes name the domain.
    std::string_view bare = host;
    // A colon with "]" after it lies inside an IPv6 literal: "[::1]" stays whole, while
    // "[::1]:8080" loses its port.
    if (const size_t colon = bare.rfind(':');
        colon != std::string_view::npos && bare.find(']', colon) == std::string_view::npos)
      bare = bare.substr(0, colon);
    if (bare.size() != h.size()) return false;
    for (size_t i = 0; i < h.size(); ++i)
      if ((bare[i] | 0x20) != (h[i] | 0x20)) return false;
  }
  // A route without a slash covers every path of its host; one that starts with a slash skipped
  // the host test above.
  return slash == std::string_view::npos || PathPrefixCovers(route.substr(slash), path);
}

}  // namespace

bool PathPrefixCovers(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return true;
  if (!path.starts_with(prefix)) return false;
  return prefix.back() == '/' || path.size() == prefix.size() || path[prefix.size()] == '/';
}

DetectionScope::DetectionScope(const DetectionSettings* settings, std::string_view path, std::string_view host)
    : before_(current) {
  ctx_.Settings = settings ? settings : &noSettings();
  ctx_.Path = path;
  ctx_.Host = host;
  ctx_.DetectOnly = ctx_.Settings->DetectOnly;
  // Routes can only switch the mode on; the loop stops at the first match, or at once when the
  // mode is global.
  for (const std::string& route : ctx_.Settings->DetectOnlyRoutes) {
    if (ctx_.DetectOnly) break;
    ctx_.DetectOnly = routeCovers(route, host, path);
  }
  current = &ctx_;
}

DetectionScope::~DetectionScope() { current = before_; }

const DetectionContext* CurrentDetection() { return current; }

FieldScreen ScreenForField(std::string_view check, std::string_view field, Placement p, const SampleSnapshot& samples) {
  FieldScreen fs{&samples, kNoAnalysers};
  const DetectionContext* ctx = current;
  if (ctx == nullptr) return fs;
  fs.Analysers = ctx->Settings->Analysers & AnalysersAt(p);
  // Every matching exclusion applies, so analyser removals add up whatever their order.
  for (const FieldExclusion& x : ctx->Settings->Exclusions) {
    if (!checkMatches(x.Check, check) || !fieldMatches(x.Field, field) || !PathPrefixCovers(x.Path, ctx->Path))
      continue;
    fs.Analysers &= ~x.Analysers;
    if (x.AllCatalogues) {
      // Null is final: the branch below tests for it, so a later exclusion cannot bring catalogues
      // back.
      fs.Samples = nullptr;
    } else if (x.Samples && fs.Samples != nullptr) {
      // Of two exclusions naming catalogues, the later one's set stands,
      // less what the analysers judge, as the request's own.
      fs.Samples = &x.Samples->LeftToAnalysers(ctx->Settings->Analysers);
    }
  }
  return fs;
}

bool HasExclusionsFor(std::string_view check) {
  const DetectionContext* ctx = current;
  if (ctx == nullptr) return false;
  // Field names are left out because the caller asks before it splits its fields; a true answer
  // may still match none of them.
  for (const FieldExclusion& x : ctx->Settings->Exclusions)
    if (checkMatches(x.Check, check) && PathPrefixCovers(x.Path, ctx->Path)) return true;
  return false;
}

AnalyserMask RequestAnalysers() { return current == nullptr ? kNoAnalysers : current->Settings->Analysers; }

bool AnalysersOn() { return current != nullptr && current->Settings->Analysers != kNoAnalysers; }

bool SanitizerOn() { return current == nullptr || current->Settings->Sanitize; }

bool MaySanitize(std::string_view scope, std::string_view field) {
  const DetectionContext* ctx = current;
  if (ctx == nullptr) return true;
  if (!ctx->Settings->Sanitize) return false;
  for (const std::string& entry : ctx->Settings->SkipSanitize) {
    // The length test comes first and keeps the index and substr in range: "URL:name" needs 3 + 1
    // + 4 = 8 characters. The match is exact, without a "*" form.
    if (entry.size() == scope.size() + 1 + field.size() && entry.starts_with(scope) && entry[scope.size()] == ':' &&
        std::string_view(entry).substr(scope.size() + 1) == field)
      return false;
  }
  return true;
}

}  // namespace kova
