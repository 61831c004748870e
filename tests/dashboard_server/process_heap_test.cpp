#include "dashboard_server/process_heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "kit/sanitizer_runtime.h"

namespace tavrin {
namespace process_heap_test {
namespace {

const bool SANITIZED_HEAP = kit::under_sanitizer();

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
TEST(ProcessHeap, BusyThreadsShareTheLimitedArenas) {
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

// A freed 8 MiB block used to raise the mapping threshold to 8 MiB, so the next reply of
// that size stayed in an arena; with the fixed threshold it is mapped (and given back) again.
std::size_t mapped_bytes_of_second_large_block() {
  constexpr std::size_t BLOCK = 8 * 1024 * 1024;
  void* first = std::malloc(BLOCK);
  static_cast<volatile char*>(first)[0] = 1;
  std::free(first);
  void* second = std::malloc(BLOCK);
  static_cast<volatile char*>(second)[0] = 1;
  const std::size_t mapped = ::mallinfo2().hblkhd;
  std::free(second);
  return mapped;
}

TEST(ProcessHeap, LargeBlocksStayMappedAfterALargeFree) {
  if (SANITIZED_HEAP) {
    GTEST_SKIP() << "the sanitizers replace the C library's heap";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool set = map_large_blocks(SERVER_MAPPED_BLOCK_BYTES);
        std::exit(set && mapped_bytes_of_second_large_block() >= 8u * 1024 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT({ std::exit(mapped_bytes_of_second_large_block() == 0 ? 0 : 1); }, ::testing::ExitedWithCode(0), "")
      << "by default the second block comes from the heap";
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 64 MiB of small blocks freed below one that stays: the arena cannot shrink from its top,
// so the memory stays resident until the heap is trimmed; within the slack it is left alone.
TEST(ProcessHeap, TrimGivesBackWhatWasFreedInTheMiddle) {
  if (SANITIZED_HEAP) {
    GTEST_SKIP() << "the sanitizers replace the C library's heap";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<char*> blocks;
        for (int i = 0; i < 16384; ++i) {
          char* block = static_cast<char*>(std::malloc(4096));
          std::memset(block, 1, 4096);
          blocks.push_back(block);
        }
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
          std::free(blocks[i]);
        }
        const std::size_t before = resident_bytes();
        const bool within_slack = !trim_heap_above(std::size_t{1} << 30);
        const std::size_t untrimmed = resident_bytes();
        trim_heap_above(1024 * 1024);
        const std::size_t after = resident_bytes();
        const std::size_t mib32 = 32u * 1024 * 1024;
        std::exit(within_slack && untrimmed + mib32 > before && untrimmed > after && untrimmed - after > mib32 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessHeap, TrimmerTrimsUntilDestroyed) {
  std::atomic<int> trims{0};
  {
    const HeapTrimmer trimmer(std::chrono::milliseconds(5), [&trims] { ++trims; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (trims.load() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const int at_stop = trims.load();
  EXPECT_GE(at_stop, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(trims.load(), at_stop) << "no trim after the trimmer is gone";
}

// The gate over a scripted heap: each step sets the resident and free bytes the next call
// reads and says whether that call trims. A trim gives back the free bytes beyond 1 MiB.
TEST(ProcessHeap, TrimGateLooksAfterGrowthAndOnceInAWhile) {
  constexpr std::size_t MiB = 1024 * 1024;
  constexpr std::size_t SLACK = 64 * MiB;
  struct Step {
    std::size_t resident;
    std::size_t free;
    bool trims;
    const char* why;
  };
  const std::vector<Step> steps = {
      {100 * MiB, 10 * MiB, false, "first look: little free"},
      {150 * MiB, 70 * MiB, false, "grown by less than the slack: not looked at"},
      {170 * MiB, 90 * MiB, true, "grown past the slack with more than the slack free"},
      {80 * MiB, 90 * MiB, false, "trimmed pages still count as free: no second trim"},
      {100 * MiB, 90 * MiB, false, "small growth after the trim"},
      {90 * MiB, 90 * MiB, false, "no growth"},
      {90 * MiB, 90 * MiB, false, "no growth"},
      {90 * MiB, 90 * MiB, false, "no growth"},
      {90 * MiB, 90 * MiB, true, "the sixth call since the last look looks anyway"},
      {300 * MiB, 20 * MiB, false, "growth that is live data: looked at, nothing to give back"},
      {340 * MiB, 90 * MiB, false, "within the slack of the new level"},
      {400 * MiB, 90 * MiB, true, "past the slack of the new level"},
  };
  std::size_t resident = 0;
  std::size_t free = 0;
  int free_reads = 0;
  HeapTrimGate gate(SLACK, 6,
                    HeapTrimGate::Heap{[&] { return resident; },
                                       [&] {
                                         ++free_reads;
                                         return free;
                                       },
                                       [&] {
                                         resident -= std::min(resident, free - MiB);
                                         return true;
                                       }});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    resident = steps[i].resident;
    free = steps[i].free;
    const int reads_before = free_reads;
    EXPECT_EQ(gate(), steps[i].trims) << "step " << i << ": " << steps[i].why;
    if (steps[i].trims) {
      EXPECT_EQ(free_reads, reads_before + 1) << "step " << i;
    }
  }
  EXPECT_EQ(free_reads, 5) << "the free bytes are read only when the gate looks";
}

TEST(ProcessHeap, ResidentBytesAreReported) {
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  std::vector<char> block(64 * 1024 * 1024, 1);
  EXPECT_GE(resident_bytes(), before + 32 * 1024 * 1024) << "touched pages count as resident";
}

}  // namespace
}  // namespace process_heap_test
}  // namespace tavrin
