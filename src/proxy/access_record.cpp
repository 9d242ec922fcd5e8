/*
 * Turns one answered request into an access log line: the request supplies most fields, the
 * outcome supplies status, bytes, verdict and upstream time, and the configured format picks the
 * renderer. The text format returns before any of that work.
 */
#include "proxy/access_record.h"

#include "config/configuration.h"
#include "report/log_manager.h"
#include "util/helpers.h"

namespace kova {

void LogAccess(const Configuration& cfg, const Request& r, std::string_view host, unsigned httpVersion,
               std::chrono::steady_clock::time_point start, const AccessOutcome& outcome) {
  if (cfg.accessLog == AccessLogFormat::Text) return;
  const auto now = std::chrono::steady_clock::now();
  const ClientAddress addr = reqIPAddress(r);
  AccessRecord rec;
  rec.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  // The start came from the steady clock, which carries no date, so the elapsed time is taken off
  // the wall clock's present: a 120 ms request logged at 12:00:00.500 began at 12:00:00.380.
  rec.start =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - start);
  rec.client = addr.IP;
  rec.direct = addr.DirectIP;
  rec.method = r.Method.empty() ? std::string_view("-") : std::string_view(r.Method);
  rec.host = r.Host.empty() ? host : std::string_view(r.Host);
  rec.target = r.RequestURI.empty() ? std::string_view("-") : std::string_view(r.RequestURI);
  // Versions other than 10 and 20 are written as HTTP/1.1.
  rec.protocol = httpVersion == 10 ? "HTTP/1.0" : httpVersion == 20 ? "HTTP/2.0" : "HTTP/1.1";
  rec.scheme = r.TLS ? "https" : "http";
  rec.status = outcome.status;
  rec.bytes = outcome.bytes;
  rec.upstream = outcome.upstream;
  rec.userAgent = r.Header.Get("User-Agent");
  rec.referer = r.Header.Get("Referer");
  rec.requestID = r.RequestID;
  rec.verdict = outcome.verdict;
  std::string line;
  line.reserve(256 + r.RequestURI.size());
  if (cfg.accessLog == AccessLogFormat::Combined) {
    AppendCombinedLine(line, rec, *cfg.secretNames);
  } else {
    AppendJSONLine(line, rec, *cfg.secretNames);
  }
  DefaultLog().WriteAccess(line);
}

}  // namespace kova
