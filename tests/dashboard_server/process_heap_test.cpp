#include "dashboard_server/process_heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "kit/sanitizer_runtime.h"

// This suite runs on the server's heap with the server's settings (see tests/CMakeLists.txt),
// except under the sanitizers, which bring heaps of their own.
extern "C" {
const char* malloc_conf = tavrin::SERVER_HEAP_SETTINGS;
int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value, std::size_t new_length)
    __attribute__((weak));
}

namespace tavrin {
namespace process_heap_test {
namespace {

const bool SANITIZED_HEAP = kit::under_sanitizer();

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ProcessHeap, TheServersSettingsTakeEffect) {
  if (SANITIZED_HEAP) {
    EXPECT_FALSE(jemalloc_heap());
    EXPECT_EQ(heap_setting("opt.narenas"), -1);
    EXPECT_EQ(heap_summary(), "the C library's or the sanitizer's heap");
    return;
  }
  ASSERT_TRUE(jemalloc_heap()) << "the suite is linked with the server's heap";
  struct Case {
    const char* name;
    long value;
  };
  // Booleans, unsigned counts and signed times: each read back at its own size.
  const std::vector<Case> cases = {{"opt.narenas", 4},
                                   {"opt.background_thread", 1},
                                   {"background_thread", 1},
                                   {"opt.dirty_decay_ms", 5000},
                                   {"opt.muzzy_decay_ms", 0},
                                   {"opt.tcache_nslots_small_max", 64},
                                   {"opt.tcache_max", 4096}};
  for (const Case& c : cases) {
    EXPECT_EQ(heap_setting(c.name), c.value) << c.name;
  }
  EXPECT_EQ(heap_setting("opt.no_such_setting"), -1);
  const std::string summary = heap_summary();
  EXPECT_EQ(summary.rfind("jemalloc 5.", 0), 0u) << summary;
  EXPECT_NE(summary.find(", 4 arenas, background purge on"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("-g"), std::string::npos) << "the release, without the build's commit: " << summary;
}

// 64 MiB of small blocks freed below one that stays: the C library's heap kept such memory
// until it was trimmed. Here the background thread gives it back once it has been unused for
// the decay time, with no call from the program.
TEST(ProcessHeap, FreedMemoryGoesBackWithoutATrim) {
  if (SANITIZED_HEAP) {
    GTEST_SKIP() << "the sanitizers replace the server's heap";
  }
  constexpr std::size_t MiB = 1024 * 1024;
  std::vector<char*> blocks;
  for (int i = 0; i < 16384; ++i) {
    char* block = static_cast<char*>(std::malloc(4096));
    std::memset(block, 1, 4096);
    blocks.push_back(block);
  }
  const std::size_t filled = resident_bytes();
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    std::free(blocks[i]);
  }
  std::size_t now = resident_bytes();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (now + 48 * MiB > filled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident_bytes();
  }
  EXPECT_LT(now + 48 * MiB, filled) << "resident " << filled / MiB << " MiB filled, " << now / MiB << " MiB later";
  std::free(blocks.back());
}

// The bytes every thread's cache keeps, as the heap counts them now.
std::size_t cached_bytes() {
  uint64_t epoch = 1;
  mallctl("epoch", nullptr, nullptr, &epoch, sizeof(epoch));
  std::size_t bytes = 0;
  std::size_t length = sizeof(bytes);
  EXPECT_EQ(mallctl("stats.arenas.4096.tcache_bytes", &bytes, &length, nullptr, 0), 0);
  return bytes;
}

// Blocks a thread freed stay in its cache (for that thread to take again) until it lets them go;
// with the call they are back in the arena, for every thread. Sizes of the blocks a reply is
// built from, up to the largest the cache keeps.
TEST(ProcessHeap, AThreadLetsGoOfTheBlocksItsCacheKeeps) {
  if (SANITIZED_HEAP) {
    release_thread_cache();  // no heap of ours to ask: nothing happens
    GTEST_SKIP() << "the sanitizers replace the server's heap";
  }
  for (const std::size_t size : {48, 256, 1024, 4096}) {
    SCOPED_TRACE("blocks of " + std::to_string(size) + " bytes");
    std::size_t kept = 0;
    std::size_t after = 0;
    std::thread worker([&] {
      std::vector<void*> blocks;
      for (int i = 0; i < 32; ++i) {
        blocks.push_back(std::malloc(size));
      }
      for (void* block : blocks) {
        std::free(block);
      }
      kept = cached_bytes();
      release_thread_cache();
      after = cached_bytes();
    });
    worker.join();
    EXPECT_GE(kept, after + 8 * size) << "cached " << kept << " bytes, " << after << " after the call";
  }
}

}  // namespace
}  // namespace process_heap_test
}  // namespace tavrin
