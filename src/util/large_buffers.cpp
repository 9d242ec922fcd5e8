#include "util/large_buffers.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <thread>

// Defined when the program is linked with tcmalloc, which keeps its own heap.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));

namespace kova {

namespace {

// Free memory kept for the next large buffers, as glibc keeps it at the top
// of each heap; more goes back to the system.
constexpr size_t kKeptFree = size_t{64} << 20;

bool linkedWithTcmalloc() {
  return MallocExtension_ReleaseFreeMemory != nullptr && MallocExtension_GetNumericProperty != nullptr;
}

// tcmalloc keeps every freed large span in its page heap until told to give
// it back. Once a second, what lies free beyond kKeptFree goes back: a burst
// of large forms leaves no lasting mark, whenever its buffers are freed.
void startReturningFreeSpans() {
  // The thread takes no signals: they are left for the main thread to wait for.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread([] {
    pthread_setname_np(pthread_self(), "kova-memory");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      size_t free = 0;
      if (MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free) != 0 && free > kKeptFree)
        MallocExtension_ReleaseFreeMemory();
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void KeepLargeBuffersInHeap() {
  if (linkedWithTcmalloc()) {
    startReturningFreeSpans();
    return;
  }
  // 32 MB is the largest threshold glibc accepts; setting either value also
  // stops glibc from moving them by itself.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFree));
}

void ReturnFreeMemory() {
  if (linkedWithTcmalloc()) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
}

}  // namespace kova
