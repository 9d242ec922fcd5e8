// Whole requests through the screen: a small HTTP-like text ("METHOD target",
// header lines, a blank line, the body) becomes a Request as the server
// fills it, and runs through CheckRequest with upload types configured, so
// forms, multipart uploads (file names, declared and sniffed types, image
// re-encoding), cookies and the User-Agent are all reached; then once more
// with every language analyser on, JSON and XML bodies and the Referer
// screened, an exclusion and the sanitizer off. Beside the verdict it checks
// what the backend would get:
//  - the cleaned User-Agent holds only allowed bytes and is a fixed point,
//    and the client address told to the backend is one address;
//  - every cookie kept is a valid name/value pair of the header;
//  - media parameter spans lie inside the value and start with their name;
//  - a multipart body that passes parses again, declares its own length,
//    and each file part that carries content names its file exactly once,
//    as a clean name with an extension from the upload table;
//  - a body under a content coding is decoded first, as the round trip
//    does, and goes on without the coding, declaring its decoded length;
//  - with the sanitizer off, a url-encoded form that passes goes on byte for
//    byte.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/header_rewriter.h"
#include "report/log_manager.h"
#include "report/statistics.h"
#include "screen/body_coding.h"
#include "screen/checks.h"
#include "util/url.h"

namespace {

using namespace kova;

const ScreenSettings& settings() {
  static const ScreenSettings s = [] {
    ScreenSettings s;
    s.Methods = {"GET", "POST", "HEAD", "PUT"};
    s.URLLength = 2000;
    s.UploadSizeMB = 1;
    s.UploadTypes = {{".jpg", "image/jpeg, image/pjpeg"},
                     {".png", "image/png"},
                     {".gif", "image/gif"},
                     {".bmp", "image/bmp"},
                     {".txt", "text/plain"},
                     {".pdf", "application/pdf"}};
    return s;
  }();
  return s;
}

const ScreenSettings& analysing() {
  static const ScreenSettings s = [] {
    ScreenSettings s = settings();
    s.ScreenJSON = true;
    s.ScreenXML = true;
    s.ScreenHeaders = {"Referer", "Origin"};
    auto d = std::make_shared<DetectionSettings>();
    d->Analysers = kAllAnalysers;
    d->Sanitize = false;
    FieldExclusion x;
    x.Path = "/forum";
    x.Check = "FORM";
    x.Field = "body*";
    x.Analysers = MaskOf(AnalyserId::SQL) | MaskOf(AnalyserId::SHELL);
    x.AllCatalogues = true;
    d->Exclusions.push_back(std::move(x));
    s.Detection = std::move(d);
    return s;
  }();
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// false when the text is no request the server would hand to the checks.
bool buildRequest(std::string_view in, Request& r) {
  std::string_view line = nextLine(in);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  r.Method = std::string(line.substr(0, sp));
  r.RequestURI = std::string(line.substr(sp + 1));
  if (r.RequestURI.empty() || r.RequestURI[0] != '/') return false;
  const size_t q = r.RequestURI.find('?');
  auto path = PathUnescape(std::string_view(r.RequestURI).substr(0, q));
  if (!path) return false;
  r.Path = *path;
  if (q != std::string::npos) r.RawQuery = r.RequestURI.substr(q + 1);
  for (line = nextLine(in); !line.empty(); line = nextLine(in)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r.Header.Add(line.substr(0, colon), value);
  }
  r.Scheme = "http";
  r.Host = std::string(r.Header.Get("Host"));
  r.RemoteAddr = "192.0.2.7:4242";
  r.ContentLength = r.Header.Has("Transfer-Encoding") ? -1 : static_cast<int64_t>(in.size());
  if (NeedsBody(r, settings())) {
    r.Body = std::string(in);
    r.BodyRead = true;
  }
  return true;
}

void checkUserAgent(std::string_view ua) {
  const std::string clean = cleanUserAgent(ua);
  for (unsigned char c : clean) {
    const bool ok =
        std::isalnum(c) || (c >= ' ' && c <= '_') || c == '(' || c == ')' || c == '/' || c == ';' || c == '.';
    if (!ok) std::abort();
  }
  if (cleanUserAgent(clean) != clean || clean.size() > ua.size()) std::abort();
}

void checkCookieList(const Request& r) {
  for (const Cookie& c : ReadCookies(r.Header)) {
    std::string v;
    if (!isCookieNameValid(c.Name) || !parseCookieValue(c.Value, v) || v != c.Value) std::abort();
  }
}

void checkParamSpans(std::string_view value) {
  size_t last = 0;
  for (const RawMediaParam& p : ScanMediaParams(value)) {
    if (p.Begin < last || p.Begin >= p.End || p.End > value.size() || p.Name.empty()) std::abort();
    if (!lower(value.substr(p.Begin, p.End - p.Begin)).starts_with(p.Name)) std::abort();
    last = p.End;
  }
  auto mt = ParseMediaType(value);
  if (mt && (mt->Type.empty() || lower(mt->Type) != mt->Type)) std::abort();
}

bool cleanFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (char c : name.substr(0, dot)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  const std::string ext(name.substr(dot));
  return ext == ".txt" || settings().UploadTypes.count(ext) == 1;
}

void checkRewrittenUpload(const Request& r) {
  if (r.ContentLength != static_cast<int64_t>(r.Body.size())) std::abort();
  if (r.Header.Get("Content-Length") != std::to_string(r.Body.size())) std::abort();
  auto reader = NewMultipartReader(r);
  if (!reader) std::abort();
  for (;;) {
    Part p;
    bool done = false;
    if (reader->NextPart(p, done)) std::abort();
    if (done) break;
    // A file part without an extension or a Content-Type goes on empty,
    // under a clean name (letters, digits, "-", "_", at most one dot); one
    // with content must have been renamed to an allowed type.
    const std::string name = p.FileName();
    if (name.empty()) continue;
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos ||
        std::count(name.begin(), name.end(), '.') > 1) {
      std::abort();
    }
    if (p.Content.empty()) continue;
    if (!cleanFileName(name)) std::abort();
    int spellings = 0;
    for (const RawMediaParam& mp : ScanMediaParams(p.Header.Get("Content-Disposition"))) {
      if (mp.Name == "filename" || mp.Name.starts_with("filename*")) ++spellings;
    }
    if (spellings != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  if (size > 64 * 1024) return 0;
  Request r;
  if (!buildRequest(std::string_view(reinterpret_cast<const char*>(data), size), r)) return 0;

  checkUserAgent(r.Header.Get("User-Agent"));
  checkCookieList(r);
  for (const auto& f : r.Header.fields()) checkParamSpans(f.value);
  (void)checkCookies(r, settings());  // also when an earlier check would stop the request
  Request forwarded = r;
  ModifyRequestHeaders(forwarded);  // what the backend is told about the client
  const std::string_view client = forwarded.Header.Get("X-Forwarded-For");
  if (client.find_first_of(", ") != std::string_view::npos) std::abort();
  if (forwarded.Header.Get("User-Agent") != cleanUserAgent(r.Header.Get("User-Agent"))) std::abort();

  switch (DecodeRequestBody(r, DecodedBodyLimit(r, settings()))) {
    case BodyCodingOutcome::Plain:
      break;
    case BodyCodingOutcome::Decoded:
      if (r.Header.Has("Content-Encoding") || r.ContentLength != static_cast<int64_t>(r.Body.size()) ||
          r.Header.Get("Content-Length") != std::to_string(r.Body.size()))
        std::abort();
      break;
    default:
      return 0;  // answered 415, 413 or 400: nothing goes on
  }

  std::string_view ct = r.Header.Get("Content-Type");
  while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.front()))) ct.remove_prefix(1);
  // The upload check runs, and rewrites the body, unless the form is empty
  // and names no boundary: then there is nothing to screen or rewrite.
  const auto mt = ParseMediaType(ct);
  const bool emptyWithoutBoundary = (!mt || !mt->Params.contains("boundary")) && r.Body.empty();
  const bool upload = lower(ct).starts_with("multipart/form-data;") && !emptyWithoutBoundary;
  // ct views r's header, which the upload check may rewrite.
  const bool form = isBodyMethod(r.Method) && lower(ct).starts_with("application/x-www-form-urlencoded");
  Request again = r;
  if (!CheckRequest(r, settings()) && upload) checkRewrittenUpload(r);

  const std::string body = again.Body;
  if (!CheckRequest(again, analysing()) && form && again.Body != body) std::abort();
  DefaultStats().Reset();  // the reporter's job; keeps memory flat for the leak check
  return 0;
}
