// The multipart reader on hostile bodies: first line is the boundary, the
// rest the body. Every part read must survive a trip through the writer and
// the reader unchanged, and the parameter spans of its Content-Disposition
// must be sound. Seeds in fuzz/corpus/multipart_fuzz carry RFC 2231 names,
// quoted-printable and base64 parts.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "screen/content_type.h"
#include "screen/multipart.h"

namespace {

// The parameter scanner on the Content-Disposition: spans lie inside the
// value, in order, each starting with its name (the upload check rewrites
// file names in place by these spans).
void checkDisposition(const kova::Part& p) {
  const std::string_view cd = p.Header.Get("Content-Disposition");
  size_t last = 0;
  for (const kova::RawMediaParam& mp : kova::ScanMediaParams(cd)) {
    if (mp.Begin < last || mp.Begin >= mp.End || mp.End > cd.size()) std::abort();
    std::string text(cd.substr(mp.Begin, mp.End - mp.Begin));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!text.starts_with(mp.Name)) std::abort();
    last = mp.End;
  }
  (void)p.FileName();
  (void)p.FormName();
}

std::vector<kova::Part> readAll(std::string_view body, std::string boundary, bool& failed) {
  kova::MultipartReader r(body, std::move(boundary));
  std::vector<kova::Part> parts;
  failed = false;
  for (;;) {
    kova::Part p;
    bool done = false;
    if (r.NextPart(p, done)) {
      failed = true;
      break;
    }
    if (done) break;
    const kova::Disposition d = kova::ReadDisposition(p.Header);
    // A part that names a file in any spelling is a file.
    if (!d.IsFile && p.Header.Values("Content-Disposition").size() > 1) std::abort();
    if (d.FileNameReadable && !d.IsFile) std::abort();
    checkDisposition(p);
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 70) return 0;
  std::string boundary(in.substr(0, nl));
  bool failed = false;
  auto parts = readAll(in.substr(nl + 1), boundary, failed);

  kova::MultipartWriter w;
  std::vector<const kova::Part*> written;
  for (const auto& p : parts) {
    if (w.CreatePart(p.Header)) continue;
    w.Write(p.Content);
    written.push_back(&p);
  }
  std::string again = w.Close();
  auto back = readAll(again, w.Boundary(), failed);
  if (failed || back.size() != written.size()) std::abort();
  for (size_t i = 0; i < back.size(); ++i) {
    if (back[i].Content != written[i]->Content) std::abort();
    if (back[i].Header.size() != written[i]->Header.size()) std::abort();
  }
  (void)kova::ParseMediaType(in.substr(0, nl));
  (void)kova::ClassifyContentType(in.substr(0, nl));
  return 0;
}
