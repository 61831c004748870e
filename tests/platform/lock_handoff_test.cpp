#include "platform/lock_handoff.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lock_handoff_test {
namespace {

using namespace std::chrono_literals;

// Waits (at most 20 s) until a thread sleeps on `mutex`, which the caller holds.
bool wait_for_sleeper(std::recursive_mutex& mutex) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!tavrin::lock_has_sleepers(mutex)) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LockHandoff, SeesAThreadAsleepOnTheMutexAndNoneOnceItLeft) {
  std::recursive_mutex mutex;
  std::atomic<bool> got{false};
  mutex.lock();
  EXPECT_FALSE(tavrin::lock_has_sleepers(mutex));
  std::thread waiter([&] {
    std::lock_guard guard(mutex);
    got = true;
  });
  ASSERT_TRUE(wait_for_sleeper(mutex));
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  std::lock_guard guard(mutex);
  EXPECT_FALSE(tavrin::lock_has_sleepers(mutex));
}

// A walker that lets go and takes the mutex again at once would win against the waiter it
// woke; handing over lets the waiter in between the two holds.
TEST(LockHandoff, AWaiterTakesTheMutexBetweenTwoHoldsOfAWalker) {
  std::recursive_mutex mutex;
  std::atomic<bool> got{false};
  mutex.lock();
  std::thread waiter([&] {
    std::lock_guard guard(mutex);
    got = true;
  });
  ASSERT_TRUE(wait_for_sleeper(mutex));
  const bool sleepers = tavrin::lock_has_sleepers(mutex);
  mutex.unlock();
  tavrin::let_sleepers_in(mutex, sleepers, 300ms);
  mutex.lock();
  EXPECT_TRUE(got.load());
  mutex.unlock();
  waiter.join();
}

TEST(LockHandoff, AWalkerStillHoldingTheMutexFurtherOutDoesNotPause) {
  std::recursive_mutex mutex;
  mutex.lock();
  mutex.lock();
  mutex.unlock();
  const auto before = std::chrono::steady_clock::now();
  tavrin::let_sleepers_in(mutex, true, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  mutex.unlock();
}

// Pins the calling thread to one processor.
bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Reads that each take the mutex for a while, back to back, keep a woken waiter out for the
// whole walk (it would have to take the mutex in the instant between two holds); their
// hand-over lets it in between two of them once it has been passed over for HAND_OVER_AFTER.
// With a plain `std::lock_guard` in `read` the waiter gets in only after the walk. The walker
// and the waiter run on two processors of their own: a waiter woken on the walker's processor
// may be run at once in the walker's place, between two holds, which is luck, not hand-over.
TEST(LockHandoff, AWaiterTakesTheMutexBetweenTwoReadsOfAWalk) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpus.push_back(cpu);
    }
  }
  if (cpus.size() < 2) {
    GTEST_SKIP() << "needs two processors";
  }
  std::recursive_mutex mutex;
  std::atomic<bool> got{false};
  int reads = 0;
  std::jthread walker([&] {
    ASSERT_TRUE(pin_to(cpus[0]));
    const auto read = [&] {
      tavrin::HandOverGuard guard(mutex);
      const auto until = std::chrono::steady_clock::now() + 200us;
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    std::jthread waiter;  // joined after `first` lets go, also when an assertion ends the walk
    std::optional<tavrin::HandOverGuard> first;
    first.emplace(mutex);
    waiter = std::jthread([&] {
      ASSERT_TRUE(pin_to(cpus[1]));
      std::lock_guard guard(mutex);
      got = true;
    });
    ASSERT_TRUE(wait_for_sleeper(mutex));
    first.reset();
    // A walk of 20 reads, 4 ms; the waiter is let in after about HAND_OVER_AFTER of it.
    while (reads < 20 && !got.load()) {
      read();
      ++reads;
    }
  });
  walker.join();
  EXPECT_LT(reads, 20) << "the waiter got in only after the walk";
}

}  // namespace
}  // namespace lock_handoff_test
