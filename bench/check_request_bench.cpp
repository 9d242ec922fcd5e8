// CheckRequest on three everyday requests: a GET with five query parameters,
// a 300-byte form POST and a 200 KB JPEG upload (re-encoded on the way).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_words.h"
#include "report/log_manager.h"
#include "screen/check_request.h"
#include "screen/checks.h"
#include "screen/image_codec.h"
#include "screen/samples.h"
#include "shipped_exceptions.h"
#include "util/large_buffers.h"
#include "util/url.h"

namespace {

// Large buffers are kept as the server keeps them.
const bool kHeapPolicy = (kova::KeepLargeBuffersInHeap(), true);

void setUp() {
  static bool once = [] {
    kova::DefaultLog().Discard();
    std::vector<std::string> none, simpleRemove, remove;
    kova::MergeAllSamples(none, simpleRemove, none, remove, ShippedExceptions());
    return true;
  }();
  (void)once;
}

kova::Request base(const std::string& method, const std::string& target) {
  kova::Request r;
  r.Method = method;
  r.RequestURI = target;
  r.Scheme = "http";
  r.Host = "shop.example";
  size_t q = target.find('?');
  r.Path = target.substr(0, q);
  if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
  r.RemoteAddr = "192.0.2.7:51234";
  r.ContentLength = 0;  // no body until a case sets one
  r.BodyRead = true;
  r.Header.Set(
      "User-Agent",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36");
  r.Header.Set("Cookie", "session=5f2b9c0e7a1d4e3b8c6a; theme=dark; kova-CSRF=abc");
  return r;
}

// A photo-like image: smooth gradients with grain, sized so that the JPEG is
// about 200 KB.
std::string photoJPEG(size_t target) {
  std::mt19937 rng(7);
  for (int side = 300;; side += 20) {
    kova::Image img;
    img.Width = side * 4 / 3;
    img.Height = side;
    img.Pix.resize(static_cast<size_t>(img.Width * img.Height) * 4);
    for (int y = 0; y < img.Height; ++y) {
      for (int x = 0; x < img.Width; ++x) {
        uint8_t* p = &img.Pix[static_cast<size_t>(y * img.Width + x) * 4];
        int grain = static_cast<int>(rng() % 48);
        p[0] = static_cast<uint8_t>((x * 255 / img.Width + grain) & 0xff);
        p[1] = static_cast<uint8_t>((y * 255 / img.Height + grain) & 0xff);
        p[2] = static_cast<uint8_t>(((x + y) / 3 + grain) & 0xff);
        p[3] = 255;
      }
    }
    std::string jpeg = *kova::EncodeJPEG(img, 90);
    if (jpeg.size() >= target) return jpeg;
  }
}

// The example profile's detection: every analyser, the sanitizer off.
kova::ScreenSettings analysing() {
  kova::ScreenSettings s;
  auto d = std::make_shared<kova::DetectionSettings>();
  d->Analysers = kova::kAllAnalysers;
  d->Sanitize = false;
  s.Detection = std::move(d);
  return s;
}

void BM_BenignGET(benchmark::State& state) {
  setUp();
  kova::ScreenSettings s;
  const kova::Request proto = base("GET", "/catalog/shoes?category=running&size=42&color=blue&sort=price_asc&page=3");
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
}
BENCHMARK(BM_BenignGET);

// The same GET with every analyser on.
void BM_BenignGETAnalysed(benchmark::State& state) {
  setUp();
  const kova::ScreenSettings s = analysing();
  const kova::Request proto = base("GET", "/catalog/shoes?category=running&size=42&color=blue&sort=price_asc&page=3");
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
}
BENCHMARK(BM_BenignGETAnalysed);

// A 300-byte form: 0, a checkout form of which two fields are rewritten
// (the phone's "+", the checkbox's length); 1, the contact form of
// bench/load.sh and bench/cpu.sh, which goes on unchanged.
void BM_FormPOST(benchmark::State& state) {
  setUp();
  kova::ScreenSettings s;
  std::string body =
      state.range(0) == 0
          ? "firstname=Maria&lastname=Garcia&email=maria.garcia%40example.com&phone=%2B34+612+345+678"
            "&address=Calle+Mayor+12%2C+3B&city=Madrid&zip=28013&country=ES&newsletter=1"
            "&comment=Please+deliver+after+6pm%2C+the+bell+does+not+work.+Thank+you+very+much%21&agree=1"
          : "name=Jane+Example&email=jane%40example.com&city=Springfield&comment=Looking+forward+to+the+meeting"
            "+next+week%2C+thanks+for+the+invitation+and+the+agenda.&note=";
  while (body.size() < 300) body += "x";
  kova::Request proto = base("POST", "/checkout");
  proto.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  proto.Body = body;
  proto.BodyRead = true;
  proto.ContentLength = static_cast<int64_t>(body.size());
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_FormPOST)->Arg(0)->Arg(1);

// The requests of bench/load.sh and bench/cpu.sh as wrk sends them (no
// User-Agent, no cookies): 0, the GET with its Referer; 1, the POST of the
// 300-byte contact form to the same URL. What screening adds to each
// proxied request there.
// Arg 2 and 3: the same with the example profile's analysers on.
void BM_LoadTestRequest(benchmark::State& state) {
  setUp();
  const kova::ScreenSettings s = state.range(0) >= 2 ? analysing() : kova::ScreenSettings{};
  const bool post = state.range(0) % 2 == 1;
  kova::Request proto;
  proto.Method = post ? "POST" : "GET";
  proto.RequestURI = "/products/list?category=books&page=2&sort=price";
  proto.Scheme = "http";
  proto.Host = "bench.test";
  proto.Path = "/products/list";
  proto.RawQuery = "category=books&page=2&sort=price";
  proto.RemoteAddr = "127.0.0.1:51234";
  proto.Header.Set("Host", "bench.test");
  if (post) {
    std::string body =
        "name=Jane+Example&email=jane%40example.com&city=Springfield&comment=Looking+forward+to+the+meeting"
        "+next+week%2C+thanks+for+the+invitation+and+the+agenda.&note=";
    body.resize(300, 'x');
    proto.Header.Set("Content-Length", std::to_string(body.size()));
    proto.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    proto.Body = body;
    proto.BodyRead = true;
    proto.ContentLength = static_cast<int64_t>(body.size());
  } else {
    proto.Header.Set("Referer", "http://bench.test/products/list?category=books&page=1");
    proto.ContentLength = 0;
    proto.BodyRead = true;
  }
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
}
BENCHMARK(BM_LoadTestRequest)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// Fields of 2 to 22 KB named field + 0, 1, 2, ..., each a run of words
// drawn from words by the fixed generator (seed), about n bytes.
std::string wordForm(const std::vector<std::string_view>& words, std::string_view field, uint32_t seed, size_t n) {
  std::string body;
  body.reserve(n + 64);
  uint32_t x = seed;
  for (int i = 0; body.size() < n; ++i) {
    if (!body.empty()) body += '&';
    body += field;
    body += std::to_string(i) + "=";
    AppendWords(body, words, x, std::min(n, body.size() + 2000 + (x >> 20) % 20000));
  }
  return body;
}

// A benign url-encoded form of about n bytes: fields of ordinary comment
// text, as a long message or many answers arrive.
std::string benignForm(size_t n) { return wordForm(CommentWords(), "comment", 7, n); }

// The same with accented words, as a French or German message arrives.
std::string accentedForm(size_t n) { return wordForm(AccentedWords(), "message", 11, n); }

// Many short answers, as a long survey or an order with many lines
// arrives: a field every 20 to 40 bytes.
std::string shortFieldsForm(size_t n) {
  static const char* answers[] = {"yes",        "no", "42",     "blue",        "Maria+Garcia",
                                  "2026-12-15", "3",  "Madrid", "once+a+week", "maria.garcia%40example.com"};
  std::string body;
  body.reserve(n + 64);
  uint32_t x = 5;
  for (int field = 0; body.size() < n; ++field) {
    x = x * 1103515245 + 12345;
    if (!body.empty()) body += '&';
    body += "q" + std::to_string(field) + "=" + answers[(x >> 16) % (sizeof answers / sizeof *answers)];
  }
  return body;
}

void formCheck(benchmark::State& state, const std::string& body, bool analysed = false) {
  setUp();
  const kova::ScreenSettings s = analysed ? analysing() : kova::ScreenSettings{};
  kova::Request proto = base("POST", "/comment");
  proto.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  proto.Body = body;
  proto.BodyRead = true;
  proto.ContentLength = static_cast<int64_t>(body.size());
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
// The whole form check (detector, sanitizer, rebuild) by body size; also
// where screening starts to cost more than a hand-off to a worker thread.
void BM_BenignForm(benchmark::State& state) { formCheck(state, benignForm(static_cast<size_t>(state.range(0)))); }
BENCHMARK(BM_BenignForm)->Arg(1 << 10)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BenignForm)->Arg(5 << 20)->Unit(benchmark::kMillisecond);
// The same with every analyser on, the sanitizer off: what the example
// profile costs on a large benign body.
void BM_BenignFormAnalysed(benchmark::State& state) {
  formCheck(state, benignForm(static_cast<size_t>(state.range(0))), true);
}
BENCHMARK(BM_BenignFormAnalysed)->Arg(300)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BenignFormAnalysed)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);
void BM_BenignFormAccented(benchmark::State& state) {
  formCheck(state, accentedForm(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_BenignFormAccented)->Arg(5 << 20)->Unit(benchmark::kMillisecond);
void BM_BenignFormShortFields(benchmark::State& state) {
  formCheck(state, shortFieldsForm(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_BenignFormShortFields)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

// One 10 MB field repeating a hostile shape, every analyser on: the pool
// time a cheap request buys, whatever the verdict (most are refused).
void BM_HostileForm(benchmark::State& state, std::string_view unit) {
  setUp();
  const kova::ScreenSettings s = analysing();
  // Only the bytes that split or escape a form are escaped: the value
  // decoded is as large as the body.
  std::string encoded;
  for (const char c : unit) {
    encoded += std::string_view("&=+%;# ").find(c) == std::string_view::npos
                   ? std::string(1, c)
                   : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  std::string body = "v=";
  while (body.size() + encoded.size() < kova::kMaxFormBytes - 1024) body += encoded;
  kova::Request proto = base("POST", "/comment");
  proto.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  proto.Body = body;
  proto.BodyRead = true;
  proto.ContentLength = static_cast<int64_t>(body.size());
  for (auto _ : state) {
    kova::Request r = proto;
    benchmark::DoNotOptimize(kova::CheckRequest(r, s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK_CAPTURE(BM_HostileForm, open_brackets, "<")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, nested_svg_style, "<svg><style>")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, nested_srcdoc, "<iframe srcdoc=\"<iframe srcdoc='")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, nested_calls, "a(")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, substitutions, "${")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, quote_breakouts, "'-")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, markdown_links, "](")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, at_signs, "@")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, separators, ";|")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HostileForm, dot_slashes, "../")->Unit(benchmark::kMillisecond);
// The form parser alone on the many-fields form: names are grouped and sorted.
void BM_ParseQueryShortFields(benchmark::State& state) {
  const std::string body = shortFieldsForm(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kova::ParseQuery(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseQueryShortFields)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

void BM_JPEGUpload(benchmark::State& state) {
  setUp();
  kova::ScreenSettings s;
  s.UploadTypes = {{".jpg", "image/jpg, image/jpeg, image/pjpeg"}};
  const std::string jpeg = photoJPEG(200 * 1024);
  std::string body =
      "--XBOUNDARYX\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHoliday\r\n"
      "--XBOUNDARYX\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"beach.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      jpeg + "\r\n--XBOUNDARYX--\r\n";
  kova::Request proto = base("POST", "/upload");
  proto.Header.Set("Content-Type", "multipart/form-data; boundary=XBOUNDARYX");
  proto.Body = body;
  proto.BodyRead = true;
  proto.ContentLength = static_cast<int64_t>(body.size());
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jpeg.size()));
}
BENCHMARK(BM_JPEGUpload)->Unit(benchmark::kMillisecond);

// The same GET with the opt-in screening of the example profile switched on
// (a Referer and an Origin to examine): the price of the listed headers.
void BM_BenignGETProfile(benchmark::State& state) {
  setUp();
  kova::ScreenSettings s;
  s.ScreenJSON = s.ScreenXML = true;
  s.ScreenHeaders = {"Referer", "Origin", "X-Forwarded-Host", "X-Original-URL", "X-Rewrite-URL"};
  kova::Request proto = base("GET", "/catalog/shoes?category=running&size=42&color=blue&sort=price_asc&page=3");
  proto.Header.Set("Referer", "https://shop.example/catalog/shoes?category=running&page=2");
  proto.Header.Set("Origin", "https://shop.example");
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
}
BENCHMARK(BM_BenignGETProfile);

// A JSON API call the size of a checkout (about 600 bytes, 20 strings), and
// the same data as XML.
const char kCheckoutJSON[] =
    R"({"items":[{"sku":"SKU-4411","qty":2,"price":59.99},{"sku":"SKU-1002","qty":1,"price":14.5}],)"
    R"("customer":{"firstName":"Maria","lastName":"Garcia","email":"maria.garcia@example.com",)"
    R"("phone":"+34 612 345 678"},"shipping":{"method":"standard","address":{"street":"Calle Mayor 12, 3B",)"
    R"("city":"Madrid","zip":"28013","country":"ES"}},"comment":"Please deliver after 6pm, the bell does not work.",)"
    R"("newsletter":true,"coupon":null,"tags":["gift","express"]})";
const char kCheckoutXML[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><order><items><item sku="SKU-4411" qty="2" price="59.99"/>)"
    R"(<item sku="SKU-1002" qty="1" price="14.5"/></items><customer><firstName>Maria</firstName>)"
    R"(<lastName>Garcia</lastName><email>maria.garcia@example.com</email><phone>+34 612 345 678</phone>)"
    R"(</customer><shipping method="standard"><street>Calle Mayor 12, 3B</street><city>Madrid</city>)"
    R"(<zip>28013</zip><country>ES</country></shipping><comment>Please deliver after 6pm, the bell does not)"
    R"( work.</comment><newsletter>true</newsletter></order>)";

void bodyPOST(benchmark::State& state, const char* ct, const std::string& body) {
  setUp();
  kova::ScreenSettings s;
  s.ScreenJSON = s.ScreenXML = true;
  kova::Request proto = base("POST", "/api/v1/orders");
  proto.Header.Set("Content-Type", ct);
  proto.Body = body;
  proto.BodyRead = true;
  proto.ContentLength = static_cast<int64_t>(body.size());
  for (auto _ : state) {
    kova::Request r = proto;
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
void BM_JSONPOST(benchmark::State& state) { bodyPOST(state, "application/json", kCheckoutJSON); }
BENCHMARK(BM_JSONPOST);
void BM_XMLPOST(benchmark::State& state) { bodyPOST(state, "application/xml", kCheckoutXML); }
BENCHMARK(BM_XMLPOST);

// A hostile-shaped JSON body at the size limit: 1 MB of short strings, each
// one a detector run. The worst a client can make one request cost.
void BM_JSONManyStrings1MB(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; body.size() < (1 << 20) - 16; ++i) body += "\"v" + std::to_string(i) + "\",";
  body.back() = ']';
  bodyPOST(state, "application/json", body);
}
BENCHMARK(BM_JSONManyStrings1MB)->Unit(benchmark::kMillisecond);

// BM_BenignGET repeats one request, as a browser repeats its User-Agent and
// cookies, so the detector's remembered benign verdicts answer most of it.
// Here every request differs in each examined value: the cost without them.
// Arg 1: with the example profile's analysers on, which then judge every
// value afresh too.
void BM_BenignGETDistinctValues(benchmark::State& state) {
  setUp();
  const kova::ScreenSettings s = state.range(0) == 1 ? analysing() : kova::ScreenSettings{};
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = std::to_string(n++);
    kova::Request r =
        base("GET", "/catalog/shoes" + id + "?category=running&size=42&color=blue&sort=price_asc&page=" + id);
    r.Header.Set("User-Agent",
                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0." + id +
                     " Safari/537.36");
    r.Header.Set("Cookie", "session=5f2b9c0e7a1d4e3b8c6a" + id + "; theme=dark; kova-CSRF=abc");
    state.ResumeTiming();
    auto err = kova::CheckRequest(r, s);
    benchmark::DoNotOptimize(err);
    if (err) state.SkipWithError(err->text().c_str());
  }
}
BENCHMARK(BM_BenignGETDistinctValues)->Arg(0)->Arg(1);

}  // namespace
