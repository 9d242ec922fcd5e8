// The request body decoders on hostile input: content codings and the
// Unicode forms backends detect, then the examination of a body of any label.
// A decoding never exceeds its limit; data compressed here decodes back to
// what it was; a transcoding to UTF-8 yields valid UTF-8; a body under
// JSON and XML screening is judged without a crash, whatever its bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/body_coding.h"
#include "screen/charset.h"
#include "screen/checks.h"
#include "screen/samples.h"
#include "util/utf8.h"

namespace {

std::string compressed(std::string_view in, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [r, n] = kova::DecodeRune(s);
    if (r == kova::kRuneError && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    kova::DefaultLog().Discard();
    std::vector<std::string> none, simpleRemove, remove;
    kova::MergeAllSamples(none, simpleRemove, none, remove, none);
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // Limits small and large, so both ends of the bound are walked.
  const size_t limit = (mode & 0x80) ? 64 << 10 : (mode & 0x7f) * 16;

  static constexpr kova::Coding kCodings[] = {kova::Coding::Gzip, kova::Coding::Deflate, kova::Coding::Brotli,
                                              kova::Coding::Identity};
  const kova::Coding coding = kCodings[mode % 4];
  const kova::Decoded d = kova::DecodeBody(coding, in, limit);
  if (d.status == kova::DecodeStatus::Done && d.body.size() > limit) std::abort();
  if (d.status != kova::DecodeStatus::Done && d.detail.empty()) std::abort();

  // What zlib makes of the input decodes back to it, within a limit that holds it.
  for (int windowBits : {31, 15, -15}) {
    const kova::Decoded back = kova::DecodeBody(windowBits == 31 ? kova::Coding::Gzip : kova::Coding::Deflate,
                                                compressed(in, windowBits), in.size());
    if (back.status != kova::DecodeStatus::Done || back.body != in) std::abort();
  }

  const kova::UnicodeForm form = kova::DetectUnicodeForm(in);
  for (kova::UnicodeForm f : {form, kova::UnicodeForm::UTF16LE, kova::UnicodeForm::UTF32BE}) {
    const auto utf8 = kova::ToUTF8(in, f);
    if (utf8 && f != kova::UnicodeForm::UTF8 && f != kova::UnicodeForm::UTF8BOM && !validUTF8(*utf8)) std::abort();
  }

  kova::ScreenSettings s;
  s.ScreenJSON = true;
  s.ScreenXML = true;
  s.BodySizeKB = 16;
  static constexpr const char* kTypes[] = {"", "text/plain", "application/octet-stream", "text/plain; charset=utf-7"};
  (void)kova::examineOtherBody(in, kTypes[(mode >> 2) % 4], s, *kova::CurrentSamples());
  return 0;
}
