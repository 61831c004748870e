// The desktop application's outside facilities, each behind a small interface: the file
// system, the port probe and the process launch (posix_system.h), the timer, the readiness
// request, the web view with its window and cookie store, the dialog sheets, the browser
// hand-off and the application's quit reply (gtk_shell.h). The delegate sees only these, so
// its launch, readiness, dialog, navigation and quit rules run in tests without a display.
//
// Every call is made on the main thread, except ChildProcess (thread-safe: the quit wait
// looks at it from its own thread) and MainQueue::post (callable from any thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::shell {

// A failure the system described (a file, permission, log or launch error); what() is the
// system's own description of it.
class SystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One NAME=VALUE pair of a process environment; the order is kept.
using EnvEntry = std::pair<std::string, std::string>;
using Environment = std::vector<EnvEntry>;

enum class PortProbe { free, no_socket, bind_failed };

// The launched backend. Thread-safe.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t pid() const = 0;
  virtual bool running() = 0;
  virtual void terminate() = 0;  // SIGTERM
  virtual void kill() = 0;       // SIGKILL
  virtual void wait_exit() = 0;  // blocks until the process has exited
};

struct LaunchSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name
  std::filesystem::path working_folder;
  Environment environment;
  int output_fd = -1;  // standard output and standard error of the child
};

class ShellSystem {
 public:
  virtual ~ShellSystem() = default;
  // The folder that holds "frontend", "backend/tavrin-server" and "default.e.env".
  virtual std::optional<std::filesystem::path> resource_folder() = 0;
  // The current user's home folder.
  virtual std::filesystem::path home_folder() = 0;
  virtual PortProbe probe_port(int port) = 0;
  // These raise SystemError with the system's description.
  virtual void create_folders(const std::filesystem::path& folder) = 0;
  virtual void set_mode(const std::filesystem::path& path, unsigned mode) = 0;
  virtual void write_atomic(const std::filesystem::path& path, const std::string& text) = 0;
  virtual void create_empty(const std::filesystem::path& path) = 0;
  // Opens for writing, positioned at the end; the descriptor belongs to the caller.
  virtual int open_for_append(const std::filesystem::path& path) = 0;
  virtual void close_fd(int fd) = 0;
  virtual std::unique_ptr<ChildProcess> launch(const LaunchSpec& plan) = 0;

  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual bool is_executable_file(const std::filesystem::path& path) = 0;
  // The whole file as UTF-8 text; nullopt when absent, unreadable or not UTF-8.
  virtual std::optional<std::string> read_utf8(const std::filesystem::path& path) = 0;
  virtual Environment own_environment() = 0;
  virtual long own_pid() = 0;
};

// A repeating timer on the main loop. A firing that would come while the main loop is busy
// is not queued up.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void invalidate() = 0;
};

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  virtual std::unique_ptr<RepeatingTimer> schedule(double interval_seconds, std::function<void()> fire) = 0;
};

// One GET with one extra header; `done` gets the HTTP status, or nullopt when no HTTP answer
// came (refused, timed out), and runs on the main thread.
class ReadyProbe {
 public:
  virtual ~ReadyProbe() = default;
  virtual void get(const std::string& url, const std::string& header, const std::string& value,
                   double timeout_seconds, std::function<void(std::optional<int>)> done) = 0;
};

struct SessionCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool http_only = false;
  std::string same_site;
};

// The one web view and the window that holds it.
class WebSurface {
 public:
  virtual ~WebSurface() = default;
  virtual void load_html(const std::string& html) = 0;  // no base address
  virtual void load_url(const std::string& url, double timeout_seconds) = 0;
  virtual void stop_loading() = 0;
  virtual void reload() = 0;
  virtual void hide_window() = 0;
  // Stores the cookie in the web view's cookie store; `stored` runs once it is set.
  virtual void store_cookie(const SessionCookie& cookie, std::function<void()> stored) = 0;
};

enum class SheetStyle { warning, informational };

struct SheetSpec {
  std::string message_text;
  std::string informative_text;
  SheetStyle style = SheetStyle::informational;
  std::vector<std::string> buttons;  // the first answers FIRST_BUTTON, the next FIRST_BUTTON + 1 ...
  int escape_button = -1;            // index of the button that Escape presses, or -1
};
inline constexpr int FIRST_BUTTON = 1000;
// A sheet closed without a button (its window went away).
inline constexpr int SHEET_DISMISSED = 0;

// A dialog attached to the window; the delegate returns at once and `ended` runs on the main
// thread when the sheet closes, with the button's response.
class SheetPresenter {
 public:
  virtual ~SheetPresenter() = default;
  virtual void show(const SheetSpec& sheet, std::function<void(int)> ended) = 0;
};

// The hand-off of an address to the user's default browser.
class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual void open(const std::string& url) = 0;
};

// The application: the late reply to a quit request, and work handed to the main thread.
class ApplicationPort {
 public:
  virtual ~ApplicationPort() = default;
  virtual void reply_to_terminate(bool may_terminate) = 0;
  // Callable from any thread; `work` runs on the main thread.
  virtual void post_to_main(std::function<void()> work) = 0;
};

// The quit wait's clock and sleep (a test passes a virtual one).
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds how_long) = 0;
};

}  // namespace tavrin::shell
