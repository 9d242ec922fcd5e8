// multipart/form-data bodies (RFC 7578 over the RFC 2046 framing): a reader
// over a body held in memory and a writer that builds a new one. Also the
// media-type parser (RFC 2045 parameters, RFC 2231 extended values) that the
// reader, the form check and the upload check share.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/request.h"
#include "util/result.h"

namespace kova {

struct MediaType {
  std::string Type;                           // lower case, "type/subtype"
  std::map<std::string, std::string> Params;  // names lower case, values decoded
};

// Parses "type/subtype; name=value; ...". Extended (name*=utf-8''...) and
// continued (name*0, name*1*) parameters are decoded under the plain name.
// Errors: "mime: no media type", "mime: expected token after slash",
// "mime: unexpected content after media subtype", "mime: invalid media
// parameter", "mime: duplicate parameter name".
Result<MediaType> ParseMediaType(std::string_view v);

// One parameter of a header value as written, for rewriting it in place.
struct RawMediaParam {
  std::string Name;  // lower case, "*" suffixes kept
  size_t Begin = 0;  // span of the whole "name=value" text in the header value
  size_t End = 0;
};
// The parameters after the first ";" that parse; scanning stops at the first
// one that does not.
std::vector<RawMediaParam> ScanMediaParams(std::string_view v);

// "content-disposition" -> "Content-Disposition"; names holding a space or
// other non-token byte are returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view name);

// What a part's Content-Disposition fields say. A part counts as a file
// whenever any reader could take it for one: any "filename" or "filename*..."
// parameter, more than one Content-Disposition field, or a field that does
// not parse.
struct Disposition {
  std::string Name;  // the "name" parameter; empty when absent or unreadable
  bool IsFile = false;
  bool Ambiguous = false;  // several fields, or one that does not parse
  // The file name decoded to UTF-8 (the extended form of RFC 6266 first,
  // RFC 2231 continuations joined, UTF-8, US-ASCII and ISO-8859-1 charsets);
  // FileNameReadable is false when a file's name cannot be decoded.
  std::string FileName;
  bool FileNameReadable = false;
  // When the field does not parse: the text after each "filename...=" to
  // the end of the field, as sent. A name that leaves its quotes early is
  // judged whole here, whatever a reader makes of the rest.
  std::vector<std::string> FileNameRaw;
};
Disposition ReadDisposition(const Headers& h);
// raw in the named charset (lower case: "utf-8", "us-ascii", "iso-8859-1")
// as UTF-8; false for other charsets and non-ASCII bytes in US-ASCII.
bool toUTF8(std::string_view charset, std::string_view raw, std::string& out);

struct Part {
  Headers Header;       // canonical names, arrival order
  std::string Content;  // quoted-printable already decoded

  // Parameters of the Content-Disposition header (empty when it is absent
  // or does not parse).
  std::string FormName() const;
  // The decoded file-name parameter, plain or extended; empty when none.
  std::string FileName() const;
};

class MultipartReader {
 public:
  // The body must outlive the reader.
  MultipartReader(std::string_view body, std::string boundary);

  // Reads the next part into out. Returns an error for a malformed body;
  // at the final boundary sets done and leaves out untouched.
  MaybeError NextPart(Part& out, bool& done);

 private:
  bool boundaryLine(std::string_view line, bool& final) const;

  std::string_view body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string nl_ = "\r\n";
  size_t pos_ = 0;
  int partsRead_ = 0;
  bool finished_ = false;
};

// A reader for a request whose Content-Type is multipart/form-data or
// multipart/mixed with a boundary parameter.
Result<MultipartReader> NewMultipartReader(const Request& r);

class MultipartWriter {
 public:
  // Chooses a fresh random boundary.
  MultipartWriter();

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string FormDataContentType() const;
  // Starts a part: boundary line, then the headers one per line in
  // ascending order of their names. Refuses names or values that would
  // break the framing (line breaks, empty or non-token names).
  MaybeError CreatePart(const Headers& h);
  void Write(std::string_view data) { buf_.append(data); }
  // Writes the final boundary and hands over the body.
  std::string Close();

 private:
  std::string boundary_;
  std::string buf_;
  bool anyPart_ = false;
};

// Decodes quoted-printable text (RFC 2045 6.7): "=XX" escapes, soft line
// breaks, trailing white space on lines dropped. A "=" that starts no valid
// escape is kept as it is.
std::string DecodeQuotedPrintable(std::string_view in);

}  // namespace kova
