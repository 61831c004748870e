// The delegate's file system, port probe and process launch on Linux: POSIX calls, and
// posix_spawn for the backend. The resource folder is "Tavrin-resources" beside the running
// program (the build makes one beside build/Tavrin).
//
// Thread-safe: no state of its own beyond the program's path; PosixChild guards its exit
// status with `mutex_`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "desktop_shell/shell_ports.h"

namespace tavrin::shell {

inline constexpr std::string_view RESOURCE_FOLDER_NAME = "Tavrin-resources";

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override;  // reaps an exited child; a running one is left running
  pid_t pid() const override { return pid_; }
  bool running() override;
  void terminate() override;
  void kill() override;
  void wait_exit() override;

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool exited_ = false;  // guarded by mutex_
};

class PosixSystem final : public ShellSystem {
 public:
  // `program` is the running program's file (/proc/self/exe).
  explicit PosixSystem(std::filesystem::path program) : program_(std::move(program)) {}

  std::optional<std::filesystem::path> resource_folder() override;
  std::filesystem::path home_folder() override;
  PortProbe probe_port(int port) override;
  void create_folders(const std::filesystem::path& folder) override;
  void set_mode(const std::filesystem::path& path, unsigned mode) override;
  void write_atomic(const std::filesystem::path& path, const std::string& text) override;
  void create_empty(const std::filesystem::path& path) override;
  int open_for_append(const std::filesystem::path& path) override;
  void close_fd(int fd) override;
  std::unique_ptr<ChildProcess> launch(const LaunchSpec& plan) override;
  bool exists(const std::filesystem::path& path) override;
  bool is_executable_file(const std::filesystem::path& path) override;
  std::optional<std::string> read_utf8(const std::filesystem::path& path) override;
  Environment own_environment() override;
  long own_pid() override;

 private:
  std::filesystem::path program_;
};

// The real steady clock and sleep.
class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds how_long) override;
};

// The running program's file.
std::filesystem::path running_program();

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tavrin::shell
