// The image path on hostile files: decode by signature (and as BMP), run the
// upload re-encoding (resizeImage) under the type the signature names, then
// encode every format and read the results back: PNG and BMP must give the
// very same pixels, GIF and JPEG the same size. Seeds in
// fuzz/corpus/image_fuzz are real tiny images of every kind the decoders take.
// The header probe the decode budget relies on must declare exactly the
// canvas the decoder fills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "report/log_manager.h"
#include "screen/image_codec.h"

namespace {

void sameSize(const kova::Result<kova::Image>& back, const kova::Image& img) {
  if (!back || back->Width != img.Width || back->Height != img.Height) std::abort();
}

}  // namespace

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
  if (img->Width <= 0 || img->Height <= 0) std::abort();
  if (!header || header->Width != img->Width || header->Height != img->Height) std::abort();
  if (img->Pix.size() != static_cast<size_t>(img->Width) * static_cast<size_t>(img->Height) * 4) std::abort();
  if (static_cast<int64_t>(img->Width) * img->Height > 250'000) return 0;  // keep iterations quick

  // A GIF frame placed far right makes a canvas wider than GIF's 16-bit
  // sides can hold: such an image is not re-encoded (kova sends it empty)
  // and is kept as regressions/image_fuzz/canvas-past-gif-limit.gif.
  if (img->Width > 65535 || img->Height > 65535) return 0;
  const std::string mime = "image/" + std::string(kova::ImageFormat(in));
  const std::string resized = kova::resizeImage(mime, in);
  if (resized.empty() || kova::ImageFormat(resized) != kova::ImageFormat(in)) std::abort();
  sameSize(kova::DecodeImage(resized), *img);

  for (auto encode : {kova::EncodePNG, kova::EncodeBMP}) {
    auto enc = encode(*img);
    if (!enc) std::abort();
    auto back = kova::DecodeImage(*enc);
    sameSize(back, *img);
    if (back->Pix != img->Pix) std::abort();
  }
  auto gif = kova::EncodeGIF(*img);
  if (!gif) std::abort();
  sameSize(kova::DecodeGIF(*gif), *img);
  // JPEG holds at most 65500 pixels a side; a GIF frame placed far right
  // makes a wider canvas (kept as regressions/image_fuzz/wide-canvas.gif).
  if (img->Width > 65500 || img->Height > 65500) return 0;
  auto jpeg = kova::EncodeJPEG(*img, 75);
  if (!jpeg) std::abort();
  sameSize(kova::DecodeJPEG(*jpeg), *img);
  return 0;
}
