// The program's heap: how many malloc arenas its threads may spread over.
//
// glibc gives each thread that meets a locked arena an arena of its own, up to eight per core,
// and an arena keeps the memory freed into it for its next allocations. The server answers
// every request on a pool thread, and the dashboard's state reply is tens of megabytes of
// short-lived text with a full registry: each pool thread's arena grew to the largest reply
// it had built and kept it, so resident memory climbed with the number of threads that had
// ever answered one, long after the replies were gone. Few arenas keep what is freed where
// the next reply, on any thread, reuses it.
//
// Thread-safety: call `limit_heap_arenas` at start, before the program starts threads.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

// The arenas the server uses.
inline constexpr int SERVER_HEAP_ARENAS = 4;

// Caps the malloc arenas at `count` (at least 1). False when the C library refused (or does
// not offer the setting).
bool limit_heap_arenas(int count);

// The number of heaps the C library reports (main arena included); 0 when it cannot tell.
std::size_t heap_arena_count();

}  // namespace tavrin
