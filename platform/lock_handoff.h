#pragma once
// Handing a mutex to the threads that wait for it between the slices of a long walk.
//
// A walk that lets go of a lock and takes it again at once keeps it from a waiting thread:
// the release wakes the waiter, but the walker takes the lock again before the waiter has
// been scheduled, so the waiter sleeps on through every slice. After a slice the walker
// therefore looks whether a thread went to sleep on the mutex and, if one did, gives it a
// moment to take the lock before going on.
//
// A walk of many short holds, each taken inside a read of its own (a view's reads of coin after
// coin), has no slice end to hand over at: `HandOverGuard` holds for such reads note, per
// thread, since when its holds, each soon after the last, have kept a sleeper waiting, and once
// that is longer than a slice of a walk takes, the read that lets go with a sleeper waits
// until the sleeper has had the mutex. A lone read never waits: the note only grows over holds
// that follow each other closely.
//
// This reads glibc's mutex words (the only C library this program is built against):
// `__lock` is 2 while a thread sleeps waiting, `__owner` names the holding thread and
// `__count` is the holder's depth of a re-entrant mutex.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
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

// After this thread let go of `mutex`, which had a thread asleep on it: waits until another
// thread has taken the mutex and let go of it again, or for `limit` at most, so that the woken
// waiter gets it first however long it takes to be given a core. A waiter woken from its sleep
// holds the mutex word at 2, so its release wakes a thread asleep on the word, and this thread
// sleeps there while the word is 0 (free, the waiter not yet in); when the waiter holds the
// mutex already, this returns at once and the caller's `lock` queues behind it. The release's
// wake may have been meant for another waiter of the mutex, so one is passed on.
inline void await_sleeper_turn(std::recursive_mutex& mutex, std::chrono::microseconds limit) {
  int* word = &mutex.native_handle()->__data.__lock;
  const auto micros = static_cast<long>(limit.count());
  timespec timeout{micros / 1'000'000, (micros % 1'000'000) * 1000};
  if (syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0) == 0) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

// How long a `HandOverGuard` hold may pass over a thread asleep on the mutex before it lets it
// in: about a slice of the registry walks, so a waiter behind a walk of short reads waits about
// as long as behind a walk of slices, while the walk pauses once per such span at most.
inline constexpr std::chrono::microseconds HAND_OVER_AFTER{500};
// The longest a `HandOverGuard` hold waits for the waiter it lets in.
inline constexpr std::chrono::microseconds HAND_OVER_LIMIT{2000};
// A hold that comes later than this after the last release is no part of the same run of
// holds: the sleeper has had its chance.
inline constexpr std::chrono::microseconds HAND_OVER_GAP{200};

// A hold of `mutex` (as `std::lock_guard`) by one read of a walk of reads (see the top): the
// release that finds a sleeper passed over for HAND_OVER_AFTER waits for its turn
// (`await_sleeper_turn`) before the read returns. The note is the calling thread's own, of
// one mutex at a time; it is read with the steady clock because what it bounds is a waiter's
// real wait, whatever clock the program runs on.
class HandOverGuard {
 public:
  explicit HandOverGuard(std::recursive_mutex& mutex) : mutex_(mutex) {
    Note& note = note_();
    if (note.mutex == &mutex_ && std::chrono::steady_clock::now() - note.last > HAND_OVER_GAP) {
      note.mutex = nullptr;  // away long enough for a woken sleeper to have got in
    }
    mutex_.lock();
  }
  ~HandOverGuard() {
    bool hand_over = false;
    // The outermost hold lets go (only the holder writes the depth).
    if (__atomic_load_n(&mutex_.native_handle()->__data.__count, __ATOMIC_RELAXED) == 1) {
      Note& note = note_();
      const bool sleepers = lock_has_sleepers(mutex_);
      if (note.mutex == &mutex_) {
        // A woken waiter that has not run yet is no sleeper at the next release, so releases
        // without one do not end the run; only a pause of this thread does (above).
        note.last = std::chrono::steady_clock::now();
        if (sleepers && note.last - note.since >= HAND_OVER_AFTER) {
          note.mutex = nullptr;
          hand_over = true;
        }
      } else if (sleepers) {
        note.mutex = &mutex_;
        note.since = note.last = std::chrono::steady_clock::now();
      }
    }
    mutex_.unlock();
    if (hand_over) {
      await_sleeper_turn(mutex_, HAND_OVER_LIMIT);
    }
  }
  HandOverGuard(const HandOverGuard&) = delete;
  HandOverGuard& operator=(const HandOverGuard&) = delete;

 private:
  // Since when this thread's `HandOverGuard` holds of `mutex`, each soon after the last, have
  // kept a thread that was asleep on it at the first release waiting, and when the last of
  // them let go; no mutex while there is no such run.
  struct Note {
    const std::recursive_mutex* mutex = nullptr;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point last;
  };
  static Note& note_() {
    thread_local Note note;
    return note;
  }

  std::recursive_mutex& mutex_;
};

}  // namespace tavrin
