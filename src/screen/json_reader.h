// A strict streaming JSON reader (RFC 8259): walks one text and hands each
// member name, string and scalar to a handler as it is read, so a body can
// be examined without building a tree. Nesting is bounded by the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kova {

// Receives the parts of a JSON text in document order. Strings arrive
// decoded (escapes resolved, valid UTF-8). A handler returns false to stop
// the walk early.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual bool BeginObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool BeginArray() = 0;
  virtual bool EndArray() = 0;
  virtual bool Name(std::string_view name) = 0;
  virtual bool String(std::string_view value) = 0;
  // A number (as written), true, false or null.
  virtual bool Scalar(std::string_view lexeme) = 0;
};

enum class JsonWalk { Done, Stopped };

// What made a text unreadable: bad syntax, or nesting past the limit.
struct JsonError {
  enum class Kind { Syntax, Depth } kind = Kind::Syntax;
  size_t offset = 0;
  std::string_view what;
  std::string Text() const;
};

// Reads exactly one value with optional white space around it. Refuses
// invalid UTF-8 (a byte order mark included), control characters in
// strings, unpaired surrogate escapes, leading zeros, trailing text and
// arrays or objects nested deeper than maxDepth. Duplicate member names are
// reported as they come; the caller sees every one.
struct JsonReadResult {
  JsonWalk walk = JsonWalk::Done;
  std::optional<JsonError> error;
};
JsonReadResult ReadJSON(std::string_view text, int maxDepth, JsonHandler& handler);

}  // namespace kova
