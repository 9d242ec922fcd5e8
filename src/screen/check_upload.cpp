#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "report/attack.h"
#include "report/log_escape.h"
#include "report/log_manager.h"
#include "screen/charset.h"
#include "screen/checks.h"
#include "screen/decode_budget.h"
#include "screen/detection.h"
#include "screen/image_codec.h"
#include "screen/mime_sniff.h"
#include "util/helpers.h"

namespace kova {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The allowed list of an upload-types entry: ", " and "," both separate.
std::vector<std::string> allowedTypes(std::string_view entry) {
  std::string s(entry);
  for (size_t at = s.find(", "); at != std::string::npos; at = s.find(", ", at)) s.replace(at, 2, ",");
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool isFileNameParam(std::string_view name) { return name == "filename" || name.starts_with("filename*"); }

// Puts newName into the Content-Disposition value: every filename="old" as
// written is replaced in place; any other spelling of the file name (token,
// escapes, extended or continued parameters) is replaced by one
// filename="new", so no copy of the old name survives for the backend.
std::string setDispositionFileName(std::string_view cd, std::string_view oldName, std::string_view newName) {
  const std::string quotedOld = fmt::format("filename=\"{}\"", oldName);
  const std::string quotedNew = fmt::format("filename=\"{}\"", newName);
  std::string out;
  bool placed = false;
  size_t from = 0;
  for (const RawMediaParam& p : ScanMediaParams(cd)) {
    if (!isFileNameParam(p.Name)) continue;
    std::string_view text = cd.substr(p.Begin, p.End - p.Begin);
    out.append(cd.substr(from, p.Begin - from));
    from = p.End;
    if (text == quotedOld || !placed) {
      out += quotedNew;
      placed = true;
      continue;
    }
    // A further spelling of the name: drop it with the separator before it.
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    if (!out.empty() && out.back() == ';') out.pop_back();
  }
  out.append(cd.substr(from));
  return out;
}

Error tooLargeUpload(const Request& r, size_t size, int limitMB) {
  Verdict v{fmt::format("{} bytes", size), 20, "SIZE", fmt::format("over {} MB", limitMB)};
  Report("UPLOAD", r, &v, nullptr);
  return Error(fmt::format("checkUPLOAD() failed: multipart body of {} bytes is over {} MB", size, limitMB));
}

// A value as a quoted-string of a Content-Disposition, with the bytes that
// would end or break it written as percent escapes, as browsers write them.
std::string quoteDispositionValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\\':
        out += "%5C";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string joinedDispositions(const Part& p) {
  std::string out;
  for (std::string_view v : p.Header.Values("Content-Disposition")) {
    if (!out.empty()) out += " | ";
    out += v;
  }
  return out;
}

// Every part that is not a file is judged like a url-encoded field of its
// name, and every part's name is judged too. With the analysers on, so is
// each file's name as sent: the upload check cleans it for the backend,
// but a name that climbs out of a directory or forms markup or a command
// ("../../shell.php", "\"><img src=x onerror=...>.png") is an attack
// whatever reaches the backend, and one the backend may log or show.
Examination examineParts(const std::vector<Part>& parts, std::vector<Disposition>& dispositions,
                         const SampleSnapshot& samples) {
  dispositions.clear();
  dispositions.reserve(parts.size());
  Values fields;
  for (const Part& part : parts) {
    Disposition d = ReadDisposition(part.Header);
    std::vector<std::string>& values = fields[d.Name];
    if (!d.IsFile) values.push_back(part.Content);
    dispositions.push_back(std::move(d));
  }
  Examination e = examineFormValues(fields, samples);
  if (e.Injection || !AnalysersOn()) return e;
  for (const Disposition& d : dispositions) {
    if (!d.IsFile) continue;
    const FieldScreen fs = ScreenForField("FORM", d.Name, Placement::Value, samples);
    const auto& analysers = fs.Analysers;
    bool found = !d.FileName.empty() && analyseInto(e, d.FileName, analysers);
    for (size_t i = 0; !found && i < d.FileNameRaw.size(); ++i) found = analyseInto(e, d.FileNameRaw[i], analysers);
    if (found) {
      e.Field = d.Name + ".filename";
      break;
    }
  }
  return e;
}

}  // namespace

Result<Examination> examineMultipart(std::string_view body, const SampleSnapshot& samples) {
  std::string_view first = body.substr(0, body.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (!first.starts_with("--") || first.size() < 3) return Error("multipart: the body does not start with a delimiter");
  MultipartReader reader(body, std::string(first.substr(2)));
  std::vector<Part> parts;
  for (;;) {
    Part part;
    bool done = false;
    if (MaybeError err = reader.NextPart(part, done)) return *err;
    if (done) break;
    parts.push_back(std::move(part));
  }
  std::vector<Disposition> dispositions;
  return examineParts(parts, dispositions, samples);
}

UploadName fixMultipartFilename(const Request& r, Part& part, const std::map<std::string, std::string>& uploadTypes) {
  const std::string name = part.FileName();
  if (name.empty()) return {};
  std::string ext;
  std::string base = name;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    ext = lower(std::string_view(name).substr(dot));
    base = name.substr(0, dot);
  }
  std::string declared = lower(part.Header.Get("Content-Type"));
  const auto cleaned = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out.push_back(c);
    }
    return out;
  };
  std::string clean = cleaned(base);
  if (clean.empty()) clean = RandStringBytesMaskImprSrc(10) + std::to_string(std::time(nullptr));
  if (ext.empty() || declared.empty()) {
    // The file goes on empty; a name that is not clean (a path, "..",
    // control characters) is not passed on either, so that a backend that
    // trusts it cannot be led to create or truncate a file elsewhere.
    const std::string cleanExt = ext.empty() ? "" : "." + cleaned(std::string_view(name).substr(base.size()));
    const std::string safe = clean + (cleanExt.size() > 1 ? cleanExt : "");
    if (safe != name) {
      part.Header.Set("Content-Disposition",
                      setDispositionFileName(part.Header.Get("Content-Disposition"), name, safe));
    }
    return {};
  }

  std::vector<std::string> allowed;
  if (auto it = uploadTypes.find(ext); it != uploadTypes.end()) {
    allowed = allowedTypes(it->second);
  } else {
    InjectionDetector d = newDetector("EXT", ext, 20, "bad " + ext);
    Verdict v = d.ToVerdict();
    Report("UPLOAD", r, &v, nullptr);
  }
  if (!inSlice(declared, allowed)) {
    InjectionDetector d = newDetector("MIMETYPE", declared, 20, "bad " + declared);
    Verdict v = d.ToVerdict();
    Report("UPLOAD", r, &v, nullptr);
    DefaultLog().Printf("UPLOAD not valid: {} {}", EscapeLogExcerpt(ext), EscapeLogExcerpt(declared));
    declared = "text/plain";
    ext = ".txt";
  }
  part.Header.Set("Content-Type", declared);
  std::string newName = clean + ext;
  part.Header.Set("Content-Disposition", setDispositionFileName(part.Header.Get("Content-Disposition"), name, newName));
  return {std::move(newName), std::move(declared)};
}

MaybeError checkUPLOAD(Request& r, const ScreenSettings& s) {
  const size_t limit = static_cast<size_t>(std::max(s.UploadSizeMB, 0)) << 20;
  const size_t size = std::max(r.Body.size(), r.ContentLength > 0 ? static_cast<size_t>(r.ContentLength) : size_t{0});
  if (size > limit) return tooLargeUpload(r, size, s.UploadSizeMB);

  Result<MultipartReader> reader = NewMultipartReader(r);
  if (!reader) return Wrap("checkUPLOAD() failed", reader.error());

  std::vector<Part> parts;
  // One budget for all the request's images: many bombs in one body cost
  // no more than one large photo.
  DecodeBudget budget(s.Decode);
  for (;;) {
    Part part;
    bool done = false;
    if (MaybeError err = reader->NextPart(part, done)) {
      DefaultLog().Printf("ERR UPLOAD READ: {}", err->text());
      break;
    }
    if (done) break;
    parts.push_back(std::move(part));
  }

  std::vector<Disposition> dispositions;
  Examination e = examineParts(parts, dispositions, *samplesFor(s));
  if (e.Injection) {
    if (MaybeError err = reportFinding(r, e)) return err;
  }
  // A text field in a charset the detector cannot read (UTF-7, UTF-16,
  // EBCDIC, ISO-2022, ...) is decoded by the backend into text nobody
  // judged.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (dispositions[i].IsFile) continue;
    const std::string charset = CharsetOf(parts[i].Header.Get("Content-Type"));
    if (charset.empty() || ScreenableCharset(charset)) continue;
    Examination refusal;
    refusal.Vector = "FORM";
    refusal.Injection = true;
    refusal.Field = dispositions[i].Name;
    refusal.Detector = newDetector("CHARSET", "charset=" + charset, 20, "charset " + charset);
    if (MaybeError err = reportFinding(r, refusal)) return err;
  }

  MultipartWriter w;
  for (size_t i = 0; i < parts.size(); ++i) {
    Part& part = parts[i];
    const Disposition& d = dispositions[i];
    if (!d.IsFile) {
      // Sanitized like a url-encoded field; the part changes only when
      // sanitizing changed its name or value.
      // With the sanitizer off (or for a field it skips) the part goes on
      // as it came.
      const bool sanitize = MaySanitize("FORM", d.Name);
      const std::string name = sanitize ? formNameForBackend(d.Name) : d.Name;
      std::string value = sanitize ? formValueForBackend(d.Name, part.Content) : part.Content;
      // What sanitizing changed is judged again, as the backend will read it.
      if ((name != d.Name || value != part.Content) && examineSanitizedPair(e, name, value, false, *samplesFor(s))) {
        if (MaybeError err = reportFinding(r, e)) return err;
      }
      if (name != d.Name) part.Header.Set("Content-Disposition", "form-data; name=" + quoteDispositionValue(name));
      if (MaybeError err = w.CreatePart(part.Header)) {
        DefaultLog().Printf("ERR: CreatePart: {}", err->text());
        continue;
      }
      w.Write(value);
      continue;
    }
    std::string contentType;
    if (!d.FileNameReadable) {
      // No name we can check: the file goes on empty, under no name.
      DefaultLog().ReportSuspectf("UPLOAD file name unreadable: [{}]", EscapeLogExcerpt(joinedDispositions(part)));
      part.Header.Del("Content-Disposition");
      part.Header.Set("Content-Disposition", "form-data; name=" + quoteDispositionValue(d.Name) + "; filename=\"\"");
      if (MaybeError err = w.CreatePart(part.Header)) DefaultLog().Printf("ERR: CreatePart: {}", err->text());
      continue;
    }
    contentType = fixMultipartFilename(r, part, s.UploadTypes).ContentType;
    if (MaybeError err = w.CreatePart(part.Header)) {
      DefaultLog().Printf("ERR: CreatePart: {}", err->text());
      continue;
    }
    // Content that is not what it claims goes on empty.
    if (!detectAndValidateMimeType(contentType, part.Content)) continue;
    if (contentType.starts_with("image/")) {
      w.Write(resizeImage(contentType, part.Content, budget));
      continue;
    }
    w.Write(part.Content);
  }
  std::string body = w.Close();
  r.Header.Set("Content-Type", w.FormDataContentType());
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Header.Set("Content-Length", std::to_string(body.size()));
  r.Body = std::move(body);
  r.BodyRead = true;
  return std::nullopt;
}

}  // namespace kova
