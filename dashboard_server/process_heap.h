// The program's heap: how many malloc arenas its threads may spread over, which blocks are
// mapped on their own, and the trimming that gives freed memory back.
//
// glibc gives threads arenas of their own as they first allocate, up to eight per core,
// and an arena keeps the memory freed into it for its next allocations. The server answers
// every request on a pool thread, and the dashboard's state reply is tens of megabytes of
// short-lived text with a full registry: each pool thread's arena grew to the largest reply
// it had built and kept it, so resident memory climbed with the number of threads that had
// ever answered one, long after the replies were gone. Few arenas keep what is freed where
// the next reply, on any thread, reuses it.
//
// Four arenas, not fewer. With 5,000 tokens the threads' short-lived trees and texts (the
// scan's candle copies, the discovery replies, the state and the live frames) leave holes in
// every arena between long-lived records: four arenas keep 100 to 140 MB free inside a heap of
// about 300 MB, one arena 20 to 40 MB (resident memory at five minutes 274 against 235 MiB in
// back-to-back load runs). But with one arena every thread's allocations queue on its lock: the
// server used a third more CPU (36 against 48 % of a core) and the state's replies took twice
// as long, so the memory is not bought that way. A trim of the four arenas costs 0.3 to 1.1 s
// of CPU (one madvise per free chunk) and most of what it gives back is faulted in again
// within seconds, hence the gate below.
//
// Blocks of a megabyte or more (the reply texts, the registry copies) are mapped on their own
// and given back to the system when freed. By default the C library raises that threshold to
// the size of the largest mapped block freed so far, after which every later reply of that
// size is carved from an arena and its memory stays with the process.
//
// What the arenas keep free between requests beyond a slack is given back by `HeapTrimmer`
// every few seconds: the registry's records and the reply texts are freed in the middle of
// the arenas, where the C library only releases memory when asked to.
//
// Thread-safety: call `limit_heap_arenas` and `map_large_blocks` at start, before the
// program starts threads. `HeapTrimmer` owns its thread; `trim_heap` may run on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin {

// The arenas the server uses.
inline constexpr int SERVER_HEAP_ARENAS = 4;

// Caps the malloc arenas at `count` (at least 1). False when the C library refused (or does
// not offer the setting).
bool limit_heap_arenas(int count);

// The size from which blocks are mapped on their own.
inline constexpr std::size_t SERVER_MAPPED_BLOCK_BYTES = 1024 * 1024;

// Maps every block of at least `bytes` on its own, at a threshold that stays put. False when
// the C library refused.
bool map_large_blocks(std::size_t bytes);

// The number of heaps the C library reports (main arena included); 0 when it cannot tell.
std::size_t heap_arena_count();

// Gives the free pages of every arena back to the system; false when there were none.
bool trim_heap();
// Bytes free inside the arenas (kept by the process, reusable by the next allocations).
std::size_t free_heap_bytes();
// Trims only when more than `slack` bytes are free: a trim walks every arena, and what it
// gives back is faulted in again by the next allocations, so small slack is left alone.
bool trim_heap_above(std::size_t slack);

// Resident bytes of the process (0 when the system does not tell).
std::size_t resident_bytes();

// What the gate reads and does; the process's own heap by default.
struct HeapCalls {
  std::function<std::size_t()> resident = resident_bytes;
  std::function<std::size_t()> free_bytes = free_heap_bytes;
  std::function<bool()> trim = trim_heap;
};

// When the periodic trim looks at the heap. Reading the free bytes walks every arena under
// its lock, and a trim walks every free chunk and hands its pages back; freed memory stays
// counted as free after a trim, so a look every few seconds trimmed the same pages again and
// again. The gate looks only once the resident size grew by more than the slack since the
// last look (the reply texts and registry copies that a trim exists for grow it), and also
// every `full_every` calls, so memory freed without growth (a registry that shrank) is still
// given back within a minute or so.
//
// Not thread-safe: one trimmer thread calls it.
class HeapTrimGate {
 public:
  using Heap = HeapCalls;
  HeapTrimGate(std::size_t slack, int full_every, Heap heap = {});
  // One periodic call; true when it trimmed.
  bool operator()();

 private:
  const std::size_t slack_;
  const int full_every_;
  Heap heap_;
  std::size_t baseline_ = 0;  // resident bytes after the last look
  bool looked_ = false;
  int calls_ = 0;  // since the last look
};

// Runs `trim` every `interval` on its own thread ("heap-trim") until destroyed.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds interval, std::function<void()> trim = [] { trim_heap(); });
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

 private:
  const std::chrono::milliseconds interval_;
  const std::function<void()> trim_;
  std::mutex lock_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it reads
};

// How often the server looks at its heap, and the free bytes it leaves in the arenas.
inline constexpr std::chrono::milliseconds SERVER_HEAP_TRIM_INTERVAL{10000};
inline constexpr std::size_t SERVER_HEAP_SLACK_BYTES = 64u * 1024 * 1024;
// Every how many periodic calls the heap is looked at without growth (about a minute).
inline constexpr int SERVER_HEAP_FULL_CHECK_EVERY = 6;

}  // namespace tavrin
