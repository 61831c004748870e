#include "dashboard_server/process_heap.h"

#include <cstdint>
#include <cstring>

// jemalloc's control call, declared weak so that this library links with any heap: it resolves
// only in a program linked with jemalloc.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace tavrin {

bool jemalloc_heap() { return mallctl != nullptr; }

void release_thread_cache() {
  if (jemalloc_heap()) {
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  }
}

long heap_setting(const char* name) {
  if (!jemalloc_heap()) {
    return -1;
  }
  // Settings are booleans, unsigned counts or signed times: the call takes only the exact size.
  int64_t wide = 0;
  std::size_t length = sizeof(wide);
  if (mallctl(name, &wide, &length, nullptr, 0) == 0) {
    return static_cast<long>(wide);
  }
  uint32_t count = 0;
  length = sizeof(count);
  if (mallctl(name, &count, &length, nullptr, 0) == 0) {
    return static_cast<long>(count);
  }
  bool flag = false;
  length = sizeof(flag);
  if (mallctl(name, &flag, &length, nullptr, 0) == 0) {
    return flag ? 1 : 0;
  }
  return -1;
}

std::string heap_summary() {
  if (!jemalloc_heap()) {
    return "the C library's or the sanitizer's heap";
  }
  const char* version = nullptr;
  std::size_t length = sizeof(version);
  std::string line = "jemalloc";
  if (mallctl("version", &version, &length, nullptr, 0) == 0 && version != nullptr) {
    // "5.3.0-0-g54eaed1d8b56b1aa528be3bdd1877e59c56fa90c": the release is enough.
    const char* end = std::strchr(version, '-');
    line += " " + (end == nullptr ? std::string(version) : std::string(version, end));
  }
  line += ", " + std::to_string(heap_setting("opt.narenas")) + " arenas, background purge ";
  line += heap_setting("background_thread") == 1 ? "on" : "off";
  return line;
}

}  // namespace tavrin
