// Forcing the files of one write to the disk side by side.
//
// A whole-file replace waits for each new file's bytes to reach the disk before it renames
// any of them. Flushed one after the other, a write of three files waits for three trips to
// the drive in a row; flushed together, the trips overlap and the write waits about as long
// as for the slowest one.
//
// Thread-safe: any thread may call `flush_all`; its lock is a leaf, never held while a file
// is flushed. The flushers start as writes first need them and stop with the object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tavrin {

// Forces a file's bytes, and what reading them back needs (its size and blocks), to the
// disk; its time stamps need not be. Returns 0, or the error number of the failure.
int flush_file_data(int fd) noexcept;

class FileFlushes {
 public:
  FileFlushes() = default;
  FileFlushes(const FileFlushes&) = delete;
  FileFlushes& operator=(const FileFlushes&) = delete;
  ~FileFlushes();  // stops the flushers

  // Flushes every file of `fds` (the caller the first itself, a flusher each of the others)
  // and returns each flush's result in the order of `fds`, as `flush_file_data` gives it.
  // Returns once every one of them has ended.
  std::vector<int> flush_all(std::span<const int> fds);

 private:
  struct Batch {
    std::size_t unfinished = 0;  // guarded by mutex_
    std::vector<int> results;    // one per file; guarded by mutex_
  };
  struct Job {
    Batch* batch;
    std::size_t index;
    int fd;
  };
  void run();

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;      // a job is waiting, or the flushers stop
  std::condition_variable finished_;  // a job has ended
  std::vector<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tavrin
