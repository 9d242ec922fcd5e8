// Shared set-up for the check tests: the catalogues as a configuration load
// would merge them, and small request builders. The loggers stay as they
// are: other tests in this binary read the console.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/log_manager.h"
#include "report/statistics.h"
#include "screen/samples.h"
#include "util/request.h"

namespace kova::testing {

inline void mergeCatalogues() {
  static bool once = [] {
    std::vector<std::string> none, simpleRemove, remove;
    MergeAllSamples(none, simpleRemove, none, remove, none);
    return true;
  }();
  (void)once;
}

inline Request makeRequest(std::string method, std::string target) {
  Request r;
  r.Method = std::move(method);
  r.RequestURI = target;
  r.Scheme = "http";
  r.Host = "example.test";
  size_t q = target.find('?');
  r.Path = target.substr(0, q);
  if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
  r.RemoteAddr = "127.0.0.1:40000";
  // No body, as the server hands over a request without one.
  r.ContentLength = 0;
  r.BodyRead = true;
  return r;
}

inline void setBody(Request& r, std::string contentType, std::string body) {
  r.Header.Set("Content-Type", contentType);
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Header.Set("Content-Length", std::to_string(body.size()));
  r.Body = std::move(body);
  r.BodyRead = true;
}

// Attacks reported to the statistics while a scope is alive.
class ReportCounter {
 public:
  ReportCounter() : before_(DefaultStats().AttackCount()) {}
  size_t count() const { return DefaultStats().AttackCount() - before_; }

 private:
  size_t before_;
};

}  // namespace kova::testing
