#pragma once
// Handing a mutex to the threads that wait for it between the slices of a long walk.
//
// A walk that lets go of a lock and takes it again at once keeps it from a waiting thread:
// the release wakes the waiter, but the walker takes the lock again before the waiter has
// been scheduled, so the waiter sleeps on through every slice. After a slice the walker
// therefore looks whether a thread went to sleep on the mutex and, if one did, gives it a
// moment to take the lock before going on.
//
// This reads glibc's mutex words (the only C library this program is built against):
// `__lock` is 2 while a thread sleeps waiting, `__owner` names the holding thread.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tavrin {

// Whether a thread sleeps waiting for `mutex`; asked while holding it.
inline bool lock_has_sleepers(std::recursive_mutex& mutex) {
  return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_RELAXED) > 1;
}

// After this thread let go of `mutex`, which had sleepers when it still held it: unless
// another thread holds it already, sleeps a moment so that the woken waiter takes it first
// (the walker then queues behind it on its next `lock`). The waiter may hold it for no more
// than a few instructions, too briefly to be seen taking it, so the walker does not poll for
// that; it just does not race it. Returns at once when this thread still holds the mutex
// from further out.
inline void let_sleepers_in(std::recursive_mutex& mutex, bool had_sleepers,
                            std::chrono::microseconds pause = std::chrono::microseconds(20)) {
  if (!had_sleepers) {
    return;
  }
  const int owner = __atomic_load_n(&mutex.native_handle()->__data.__owner, __ATOMIC_RELAXED);
  if (owner == 0) {
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tavrin
