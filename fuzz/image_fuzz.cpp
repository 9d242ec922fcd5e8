// The image path on hostile files: decode by signature (and as BMP), then
// encode every format and decode the lossless ones back to the same size.
// The header probe the decode budget relies on must declare exactly the
// canvas the decoder fills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kova::DefaultLog().Discard();
    return true;
  }();
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kova::DecodeBMP(in);
  auto header = kova::ProbeImage(in);
  auto img = kova::DecodeImage(in);
  if (!img) return 0;
  if (!header || header->Width != img->Width || header->Height != img->Height) std::abort();
  if (img->Pix.size() != static_cast<size_t>(img->Width) * static_cast<size_t>(img->Height) * 4) std::abort();
  if (static_cast<int64_t>(img->Width) * img->Height > 1'000'000) return 0;  // keep iterations quick
  for (auto encode : {kova::EncodePNG, kova::EncodeBMP, kova::EncodeGIF}) {
    auto enc = encode(*img);
    if (!enc) continue;
    auto back = kova::DecodeImage(*enc);
    if (!back || back->Width != img->Width || back->Height != img->Height) std::abort();
  }
  auto jpeg = kova::EncodeJPEG(*img, 75);
  if (jpeg && !kova::DecodeJPEG(*jpeg)) std::abort();
  return 0;
}
