/*
 * Runs submitted tasks on a fixed set of threads that share one queue: submit appends under the
 * lock and wakes one thread, and each thread takes the front task and runs it unlocked.
 */
#include "agent_engine/worker_pool.h"

#include <pthread.h>

#include <utility>

namespace tavrin {

void name_this_thread(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

WorkerPool::WorkerPool(std::string prefix, int count) {
  const int threads = count < 1 ? 1 : count;
  for (int i = 0; i < threads; ++i) {
    names_.push_back(prefix + "_" + std::to_string(i));
  }
  // Threads start only once names_ is complete, because each reads its own entry without a lock
  // and a growing vector would move them.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    threads_.emplace_back([this, i] { work(i); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) {
      return;
    }
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::size_t WorkerPool::queued() const {
  std::lock_guard guard(lock_);
  return tasks_.size();
}

void WorkerPool::work(std::size_t index) {
  name_this_thread(names_[index]);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
      // Stopping is tested before the queue, so a thread leaves without taking another task.
      if (stopping_) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task reports its own failures; the thread carries on with the next one.
    }
  }
}

}  // namespace tavrin
