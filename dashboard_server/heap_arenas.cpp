/*
 * Limits glibc's malloc arenas and counts the heaps in its own report.
 */
#include "dashboard_server/heap_arenas.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrin {

bool limit_heap_arenas(int count) {
#ifdef M_ARENA_MAX
  // mallopt returns 1 on success; a count of 0 or -3 is raised to 1.
  return ::mallopt(M_ARENA_MAX, std::max(1, count)) == 1;
#else
  (void)count;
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
  // Closing the stream brings `text` and `size` up to date, so it must precede the read.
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

}  // namespace tavrin
