#include "dashboard_server/process_heap.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavrin {

bool limit_heap_arenas(int count) {
#ifdef M_ARENA_MAX
  return ::mallopt(M_ARENA_MAX, std::max(1, count)) == 1;
#else
  (void)count;
  return false;
#endif
}

bool map_large_blocks(std::size_t bytes) {
#ifdef M_MMAP_THRESHOLD
  const std::size_t capped = std::min<std::size_t>(bytes, 32u * 1024 * 1024);
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(capped)) == 1;
#else
  (void)bytes;
  return false;
#endif
}

std::size_t heap_arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) {
    return 0;
  }
  const bool written = ::malloc_info(0, out) == 0;
  std::fclose(out);
  std::size_t heaps = 0;
  if (written && text != nullptr) {
    const std::string report(text, size);
    for (std::size_t at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) {
      ++heaps;
    }
  }
  std::free(text);
  return heaps;
}

bool trim_heap() { return ::malloc_trim(0) == 1; }

std::size_t free_heap_bytes() { return ::mallinfo2().fordblks; }

bool trim_heap_above(std::size_t slack) { return free_heap_bytes() > slack && trim_heap(); }

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval, std::function<void()> trim)
    : interval_(interval), trim_(std::move(trim)), thread_([this] {
        ::pthread_setname_np(::pthread_self(), "heap-trim");
        std::unique_lock guard(lock_);
        while (!stop_cv_.wait_for(guard, interval_, [this] { return stopping_; })) {
          guard.unlock();
          trim_();
          guard.lock();
        }
      }) {}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

}  // namespace tavrin
