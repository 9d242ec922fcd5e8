// The response body filter: refuses bodies that leak database errors or
// directory listings, strips server banners and error details, hides the
// backend's address and puts the CSRF field into forms. gzip bodies are
// inflated for filtering and compressed again.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kova {

// Largest body the filter holds in memory (also the cap on inflated gzip).
inline constexpr size_t kMaxFilteredBody = 64u << 20;

struct FilterContext {
  std::string urlPath;      // the request URL's path (decoded)
  std::string requestHost;  // the domain the client asked for
  std::string backendAddr;  // host:port of the backend, hidden from bodies
  bool csrf = false;
  std::string csrfField;  // the hidden-field text, empty when no token
};

// True when the body goes to the client unread: downloads that allow range
// requests and static assets by extension.
bool bodyPassesUnread(const boost::beast::http::fields& h, std::string_view urlPath);

// A part of a representation (206, or any answer with Content-Range): the
// client puts the parts together by their byte offsets, so the body goes
// on as it came, never rewritten.
bool isPartialAnswer(unsigned status, const boost::beast::http::fields& h);

// The text types where pages, error messages and forms show up: HTML and
// other text/*, JSON, XML and JavaScript, and a body of no declared type.
// Event streams never end and are not held.
bool isFilteredType(std::string_view contentType);

// True when the filter reads the body: a text type in an encoding it can
// read (none or gzip) that does not pass unread. Every other body (images,
// archives, video, br or deflate bytes) is relayed as it arrives.
bool bodyNeedsFilter(const boost::beast::http::fields& h, std::string_view urlPath);

// The entries of the first fatal-leak group whose entries all match.
std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body);

struct StripResult {
  std::string body;
  std::vector<std::string> patterns;  // the patterns that changed it
};
StripResult StripLeaking(std::string body);

struct FilterFailure {
  enum Kind {
    FatalLeak,   // the body must not reach the client
    Unreadable,  // corrupt or cut-short gzip
    TooLarge,    // inflates past kMaxFilteredBody; body is left as it came
  };
  Kind kind;
  Error error;
};

// Filters body in place and sets Content-Length.
std::optional<FilterFailure> ModifyResponseBody(boost::beast::http::fields& h, std::string& body,
                                                const FilterContext& ctx);

// The hidden form field for a masked token.
std::string csrfHiddenField(std::string_view field, std::string_view maskedToken);

}  // namespace kova
