#include "dashboard_server/process_heap.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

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

std::size_t resident_bytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return 0;
  }
  unsigned long pages = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
  std::fclose(statm);
  const long page = ::sysconf(_SC_PAGESIZE);
  return read == 2 && page > 0 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(page) : 0;
}

HeapTrimGate::HeapTrimGate(std::size_t slack, int full_every, Heap heap)
    : slack_(slack), full_every_(std::max(1, full_every)), heap_(std::move(heap)) {}

bool HeapTrimGate::operator()() {
  const std::size_t resident = heap_.resident();
  ++calls_;
  const bool grown = !looked_ || resident > baseline_ + slack_;
  if (!grown && calls_ < full_every_) {
    return false;
  }
  looked_ = true;
  calls_ = 0;
  const bool trimmed = heap_.free_bytes() > slack_ && heap_.trim();
  baseline_ = trimmed ? heap_.resident() : resident;
  return trimmed;
}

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
