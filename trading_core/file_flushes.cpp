#include "trading_core/file_flushes.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavrin {

int flush_file_data(int fd) noexcept {
#if defined(__APPLE__)
  // Apple's fsync leaves the bytes in the drive's cache; this asks the drive itself.
  if (::fcntl(fd, F_FULLFSYNC) != -1) {
    return 0;
  }
  return ::fsync(fd) == 0 ? 0 : errno;
#else
  return ::fdatasync(fd) == 0 ? 0 : errno;
#endif
}

FileFlushes::~FileFlushes() {
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& worker : workers) {
    worker.join();
  }
}

std::vector<int> FileFlushes::flush_all(std::span<const int> fds) {
  Batch batch;
  batch.results.assign(fds.size(), 0);
  std::vector<std::size_t> here;  // the flushes this thread does itself
  if (!fds.empty()) {
    here.push_back(0);
  }
  bool handed = false;  // read here, not from the batch: the flushers count it down
  {
    std::lock_guard guard(mutex_);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // A write of n files keeps n - 1 flushers busy; more are started only as writes with
      // more files come.
      if (workers_.size() < i && !stopping_) {
        try {
          workers_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
          // No thread to be had: this one flushes the file itself, after the others.
        }
      }
      if (workers_.size() >= i) {
        jobs_.push_back(Job{&batch, i, fds[i]});
        ++batch.unfinished;
      } else {
        here.push_back(i);
      }
    }
    handed = batch.unfinished > 0;
  }
  if (handed) {
    wake_.notify_all();
  }
  for (const std::size_t i : here) {
    const int result = flush_file_data(fds[i]);
    std::lock_guard guard(mutex_);
    batch.results[i] = result;
  }
  std::unique_lock guard(mutex_);
  finished_.wait(guard, [&] { return batch.unfinished == 0; });
  return batch.results;
}

void FileFlushes::run() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "file-flush");
#endif
  std::unique_lock guard(mutex_);
  while (true) {
    // Jobs handed over before the stop are still done: their writers wait for them.
    wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      return;
    }
    const Job job = jobs_.back();
    jobs_.pop_back();
    guard.unlock();
    const int result = flush_file_data(job.fd);
    guard.lock();
    job.batch->results[job.index] = result;
    --job.batch->unfinished;
    finished_.notify_all();
  }
}

}  // namespace tavrin
