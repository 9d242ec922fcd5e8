#include <cctype>

#include "screen/checks.h"

namespace kova {

MaybeError checkPOST(Request& r, const ScreenSettings& s) {
  if (s.ScreenJSON || s.ScreenXML) {
    switch (screenedBodyFormat(r.Header.Get("Content-Type"), s)) {
      case BodyFormat::JSON:
        return checkJSON(r, s);
      case BodyFormat::XML:
        return checkXML(r, s);
      case BodyFormat::None:
        break;
    }
  }
  std::string_view raw = r.Header.Get("Content-Type");
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string ct(raw);
  for (char& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A bare "multipart/form-data" has no boundary and is no upload.
  if (ct.starts_with("multipart/form-data;")) return checkUPLOAD(r, s);
  if (ct.starts_with("application/x-www-form-urlencoded")) return checkFORM(r);
  return checkPAYLOAD(r);
}

}  // namespace kova
