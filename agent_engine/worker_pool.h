// `WorkerPool`: a fixed set of named background threads that run submitted tasks in order of
// submission. The engine owns two: the review pool ("city-agent-pipeline") and the pre-trigger
// pool ("setup-preflight").
//
// A task that throws loses only itself (the pool's threads never end early); tasks report
// their own failures. Destruction stops the threads after their running tasks and drops the
// tasks still queued (the pools live until the process ends; only tests destroy them).
//
// Thread-safety: `submit`, `queued` and `thread_names` may be called from any thread.
// `lock_` guards the queue and the stop flag and is a leaf: tasks run without it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {

class WorkerPool {
 public:
  // `count` threads named "<prefix>_<n>" (n from 0); the system's thread name is cut to its
  // 15-character limit.
  WorkerPool(std::string prefix, int count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Tasks waiting for a thread.
  std::size_t queued() const;
  // The full names of the pool's threads.
  const std::vector<std::string>& thread_names() const noexcept { return names_; }

 private:
  void work(std::size_t index);

  std::vector<std::string> names_;
  std::vector<std::thread> threads_;

  // State below is guarded by lock_.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
};

// Gives the calling thread a system name (cut to 15 characters).
void name_this_thread(const std::string& name);

}  // namespace tavrin
