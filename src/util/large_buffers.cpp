#include "util/large_buffers.h"

#include <malloc.h>

namespace kova {

void KeepLargeBuffersInHeap() {
  // 32 MB is the largest threshold glibc accepts; setting either value also
  // stops glibc from moving them by itself.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace kova
