// The background writer of a lazily saved state file (the priority watchlist, the observation
// leases). Their owners change state under the market lock; the whole-file write must not
// run there. An owner copies what the file needs under its own lock, hands a render function
// to `submit` and returns; the writer thread renders and writes the file through the storage
// (taking only the storage lock). A newer submission replaces one not yet written, so the
// file always ends at the latest state.
//
// A failed write never reaches the owner or its callers: it is logged at most once a minute,
// the owner keeps its state in memory, and the next submission writes the file again.
//
// Thread-safe: `mutex_` guards the pending render and the counters; the render runs outside
// it. Destruction writes what is pending, then joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

namespace tavrin {

class Storage;

class StateFileWriter {
 public:
  // Builds the file's text in its written form; runs on the writer thread.
  using Render = std::function<std::string()>;

  StateFileWriter(Storage& storage, std::string name, const Clock& clock);
  ~StateFileWriter();
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;

  // Queues a write of the file; returns at once.
  void submit(Render render);
  // Waits until every submission so far has been written or has failed.
  void flush();
  // Failed writes since construction, and whether the latest attempt failed.
  int64_t failures() const { return failures_.load(); }
  bool last_failed() const { return last_failed_.load(); }
  const std::string& name() const { return name_; }

 private:
  void run();
  void write(const Render& render);

  Storage& storage_;
  const std::string name_;
  const Clock& clock_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Render pending_;
  uint64_t submitted_ = 0;
  uint64_t finished_ = 0;
  bool stopping_ = false;

  std::atomic<int64_t> failures_{0};
  std::atomic<bool> last_failed_{false};
  int64_t last_logged_ms_ = 0;  // writer thread only
  bool logged_once_ = false;    // writer thread only
  std::thread thread_;
};

}  // namespace tavrin
