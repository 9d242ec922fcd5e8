/*
 * Prices an image from its header alone and decides whether its decoding may start. Admit checks
 * dimensions, bomb ratio and the request's remaining pixels, then asks the shared memory budget
 * for a lease, the one step given a wait time. Success hands that lease to the caller.
 */
#include "screen/decode_budget.h"

#include <fmt/format.h>

namespace kova {

MemoryBudget& DecodeMemory() {
  static MemoryBudget budget(size_t{320} << 20);
  return budget;
}

size_t DecodeCost(const ImageHeader& h, std::string_view mimeType) {
  // Per pixel beyond the RGBA canvas: JPEG keeps little besides its output;
  // PNG an RGB copy and its output; GIF an index plane and its output; BMP
  // its output.
  size_t extra = 4;
  if (mimeType == "image/jpeg" || mimeType == "image/jpg" || mimeType == "image/pjpeg") extra = 1;
  if (mimeType == "image/gif") extra = 2;
  // An 8000x6000 JPEG costs 48,000,000 * 5 = 240,000,000 bytes; a type not named above is charged
  // 8 per pixel.
  return static_cast<size_t>(h.Pixels()) * (4 + extra);
}

Result<MemoryLease> DecodeBudget::Admit(const ImageHeader& h, size_t fileBytes, std::string_view mimeType) {
  const int64_t px = h.Pixels();
  if (h.Width <= 0 || h.Height <= 0) return Error(fmt::format("image: invalid size {}x{}", h.Width, h.Height));
  if (px > limits_.MaxImagePixels) {
    return Error(
        fmt::format("image: {}x{} exceeds {} megapixels", h.Width, h.Height, limits_.MaxImagePixels / 1'000'000));
  }
  // The division rounds down: 48,000,000 pixels / 256 asks for 187,500 bytes, so a file of 187,499
  // is refused.
  if (px > limits_.BombMinPixels && px / limits_.MaxPixelsPerByte > static_cast<int64_t>(fileBytes)) {
    return Error(fmt::format("image: {}x{} declared in {} bytes (decompression bomb)", h.Width, h.Height, fileBytes));
  }
  if (px > pixelsLeft_) {
    return Error(fmt::format("image: {}x{} is over the request's decode budget ({} pixels left of {})", h.Width,
                             h.Height, pixelsLeft_, limits_.RequestPixels));
  }
  // Spent before memory is sought, so a refusal for memory still uses up pixels, while the
  // refusals above spend none.
  pixelsLeft_ -= px;
  const size_t cost = DecodeCost(h, mimeType);
  MemoryLease lease = memory_.Acquire(cost, limits_.MemoryWait);
  if (!lease) {
    return Error(fmt::format("image: {}x{} needs {} MB of decode memory, not free within {} ms", h.Width, h.Height,
                             cost >> 20, limits_.MemoryWait.count()));
  }
  return lease;
}

}  // namespace kova
