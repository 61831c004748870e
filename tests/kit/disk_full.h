// Makes file writes of this process fail as on a full disk while it lives: the file size limit
// is lowered so that any write past `max_bytes` fails with EFBIG (the SIGXFSZ signal that would
// end the process is ignored). Reads and writes of small files below the limit still work.
// Process-wide: use it only in single-threaded test sections.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace tavrin::kit {

class DiskFull {
 public:
  explicit DiskFull(rlim_t max_bytes = 16) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
      throw std::runtime_error("getrlimit failed");
    }
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = max_bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
      throw std::runtime_error("setrlimit failed");
    }
  }
  ~DiskFull() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  DiskFull(const DiskFull&) = delete;
  DiskFull& operator=(const DiskFull&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

}  // namespace tavrin::kit
