#include "screen/checks.h"
#include "screen/content_type.h"

namespace kova {

MaybeError checkPOST(Request& r, const ScreenSettings& s) {
  // Whatever its type, a body on a method that may carry none goes nowhere.
  if (MaybeError err = checkPAYLOAD(r)) return err;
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
  switch (ClassifyBody(r)) {
    case BodyKind::Multipart: {
      // Without a boundary no reader finds parts; with no body either there
      // is nothing to screen.
      Result<MediaType> mt = ParseMediaType(r.Header.Get("Content-Type"));
      if (!mt->Params.contains("boundary") && r.ContentLength == 0 && r.Body.empty()) return checkPAYLOAD(r);
      return checkUPLOAD(r, s);
    }
    case BodyKind::UrlEncoded:
      return checkFORM(r, s);
    case BodyKind::Unreadable:
      return Error("Content-Type names a form but does not parse: " + std::string(r.Header.Get("Content-Type")));
    case BodyKind::Other:
      break;
  }
  if (s.ScreenJSON || s.ScreenXML) return checkOtherBody(r, s);
  return checkPAYLOAD(r);
}

}  // namespace kova
