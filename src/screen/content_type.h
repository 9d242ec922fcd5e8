// How the checks read a request body, decided by its Content-Type as RFC 9110
// parses it (type and subtype without regard to case, optional white space
// around ";" and "=", quoted parameter values), never by a prefix.
#pragma once

#include <string_view>

#include "util/request.h"

namespace kova {

enum class BodyKind {
  Other,       // relayed as it is (checkPAYLOAD)
  UrlEncoded,  // application/x-www-form-urlencoded (checkFORM)
  Multipart,   // multipart/form-data (checkUPLOAD)
  Unreadable,  // names a form type but does not parse: refused
};

BodyKind ClassifyContentType(std::string_view contentType);
// The request's one Content-Type (empty when absent).
BodyKind ClassifyBody(const Request& r);

}  // namespace kova
