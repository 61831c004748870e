#include "dashboard_server/heap_arenas.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED_HEAP = true;
#else
constexpr bool SANITIZED_HEAP = false;
#endif

// Sixteen threads allocating at the same moment, each holding its block until all have one:
// unlimited, the C library hands most of them an arena of their own.
std::size_t arenas_after_busy_threads() {
  constexpr int THREADS = 16;
  std::barrier all_allocated(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&all_allocated] {
      for (int round = 0; round < 50; ++round) {
        void* block = std::malloc(64 * 1024);
        static_cast<volatile char*>(block)[0] = 1;
        all_allocated.arrive_and_wait();
        std::free(block);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return heap_arena_count();
}

// Each case runs in a fresh process, so arenas that other tests' threads made do not count.
TEST(HeapArenas, BusyThreadsShareTheLimitedArenas) {
  if (SANITIZED_HEAP) {
    GTEST_SKIP() << "the sanitizers replace the C library's heap";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool limited = limit_heap_arenas(2);
        const std::size_t arenas = arenas_after_busy_threads();
        std::exit(limited && arenas >= 1 && arenas <= 2 ? 0 : 10 + static_cast<int>(arenas));
      },
      ::testing::ExitedWithCode(0), "");
  // The same load without the limit: the check above is not met by default.
  EXPECT_EXIT({ std::exit(arenas_after_busy_threads() > 2 ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin
