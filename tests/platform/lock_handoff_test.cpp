#include "platform/lock_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

}  // namespace
}  // namespace lock_handoff_test
