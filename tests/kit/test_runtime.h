// A runtime for one test: a manual clock, a private environment store, a temporary data
// folder removed at the end, and real HTTP clients (aimed by the test at loopback fakes
// through TAVRIN_<SERVICE>_URL settings and TAVRIN_CA_BUNDLE in `env`).
// Not thread-safe to build; the runtime it hands out is as thread-safe as any Runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "platform/runtime.h"

namespace tavrin::kit {

class TestRuntime {
 public:
  explicit TestRuntime(int64_t start_ms = 1'700'000'000'000)
      : clock_(start_ms), root_(make_root()), runtime_(clock_, env_, curl_http_factory(env_), root_) {
    std::filesystem::create_directories(root_ / "data");
    env_.set("TAVRIN_DATA_DIR", root_.string());
  }
  ~TestRuntime() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  Runtime& runtime() { return runtime_; }
  ManualClock& clock() { return clock_; }
  EnvStore& env() { return env_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }

 private:
  static std::filesystem::path make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-rt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
  }

  ManualClock clock_;
  EnvStore env_;
  std::filesystem::path root_;
  Runtime runtime_;
};

}  // namespace tavrin::kit
