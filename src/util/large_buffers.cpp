#include "util/large_buffers.h"

#include <malloc.h>

// Defined when the program is linked with tcmalloc, which keeps its own heap.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace kova {

void KeepLargeBuffersInHeap() {
  // 32 MB is the largest threshold glibc accepts; setting either value also
  // stops glibc from moving them by itself. tcmalloc ignores both: it keeps
  // freed large spans in its page heap anyway.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void ReturnFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

}  // namespace kova
