// How the process keeps memory for large buffers (a 5 MB form, its decoded
// forms, a held answer). By default glibc maps each such buffer afresh and
// unmaps it when freed, so every use of one pays a page fault per 4 KB: a
// third of the CPU that screening a large form costs. Kept in the heap
// instead, a freed buffer serves the next request at no such cost, and the
// memory goes back to the system once the expensive work is idle.
#pragma once

namespace kova {

// Large buffers stay in the heap after they are freed: those up to 32 MB,
// and up to 64 MB of free memory at the top of each heap (one heap per
// thread that allocates, at most). That covers a few 5 MB forms with their
// decoded forms in flight; more is given back at once. Linked with
// tcmalloc, which keeps freed large buffers anyway, a thread gives back
// what lies free beyond 64 MB once a second instead. Called once at start,
// before other threads run.
void KeepLargeBuffersInHeap();

// Gives the heaps' free memory back to the system (glibc's or tcmalloc's,
// whichever the program is linked with).
void ReturnFreeMemory();

}  // namespace kova
