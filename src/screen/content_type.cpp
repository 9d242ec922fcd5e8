#include "screen/content_type.h"

#include <cctype>
#include <string>

#include "screen/multipart.h"

namespace kova {

namespace {

BodyKind classify(std::string_view contentType) {
  if (contentType.empty()) return BodyKind::Other;
  Result<MediaType> mt = ParseMediaType(contentType);
  if (mt) {
    // Werkzeug reads "application/x-url-encoded" as a form too.
    if (mt->Type == "application/x-www-form-urlencoded" || mt->Type == "application/x-url-encoded")
      return BodyKind::UrlEncoded;
    if (mt->Type == "multipart/form-data") return BodyKind::Multipart;
    return BodyKind::Other;
  }
  // Lenient backends find a form type by searching or by cutting at the
  // first space, comma or semicolon; a value we cannot parse that could
  // name one is not guessed at.
  std::string text(contentType);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.find("multipart") != std::string::npos || text.find("urlencoded") != std::string::npos ||
      text.find("url-encoded") != std::string::npos) {
    return BodyKind::Unreadable;
  }
  return BodyKind::Other;
}

}  // namespace

BodyKind ClassifyContentType(std::string_view contentType) {
  // A site's requests carry a few content types, each asked about more than
  // once per request: each thread remembers its last answer.
  thread_local std::string last;
  thread_local BodyKind lastKind = classify(last);
  if (contentType != last) {
    lastKind = classify(contentType);
    last.assign(contentType.data(), contentType.size());
  }
  return lastKind;
}

BodyKind ClassifyBody(const Request& r) { return ClassifyContentType(r.Header.Get("Content-Type")); }

}  // namespace kova
