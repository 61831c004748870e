// The application delegate: it starts `tavrin-server` as a child process with the per-launch
// session token in its environment, asks "/desktop-ready" until the backend answers, hands
// the web view the session cookie and loads the dashboard; it decides which JavaScript
// dialogs the page may open, what happens to new-window requests and navigations, and it
// stops the backend before the application ends.
//
// Not thread-safe: every method runs on the main thread. The one exception is the quit wait,
// which runs on a thread of its own, touches only the child process (thread-safe) and the
// wait clock, and replies to the application through ApplicationPort::post_to_main.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop_shell/shell_ports.h"
#include "desktop_shell/web_policy.h"

namespace tavrin::shell {

struct ShellPorts {
  ShellSystem& system;
  TimerFactory& timers;
  ReadyProbe& probe;
  WebSurface& web;
  SheetPresenter& sheets;
  BrowserLauncher& browser;
  ApplicationPort& app;
  WaitClock& wait_clock;
};

enum class TerminateReply { now, later };

// The child's environment: `inherited` with the launch variables set (an inherited value of
// the same name replaced; the launch variables follow the rest, in their order) and the
// live-trading switches removed.
Environment child_environment(const Environment& inherited, const std::filesystem::path& interface_folder,
                              const std::filesystem::path& data_folder, const std::string& token, long parent_pid,
                              int port);

// The user's private data folder: "$XDG_DATA_HOME/Tavrin Vessa" when that is an absolute
// path, else "<home>/.local/share/Tavrin Vessa" (where the backend keeps it by default).
std::filesystem::path data_folder_for(const Environment& env, const std::filesystem::path& home);

// A path as the user reads it: the home folder written as "~".
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home);

class TavrinDelegate {
 public:
  // `port` is the backend's TCP port on 127.0.0.1 (DEFAULT_PORT in the application).
  TavrinDelegate(ShellPorts ports, int port);
  ~TavrinDelegate();  // waits for a running quit wait
  TavrinDelegate(const TavrinDelegate&) = delete;
  TavrinDelegate& operator=(const TavrinDelegate&) = delete;

  // After the window and web view exist: the starting page, then the start of the backend.
  void did_finish_launching();
  void start_server();
  // The readiness timer's action.
  void check_server();

  // The application asks to quit: answered now (no running backend) or later (after the
  // backend has exited, through ApplicationPort::reply_to_terminate).
  TerminateReply should_terminate();
  // The last moment before the process ends.
  void will_terminate();
  static bool should_terminate_after_last_window_closed() { return true; }

  // Web view callbacks.
  void web_content_process_terminated();
  void reload_interface();
  void run_confirm(const std::optional<Origin>& frame, const std::string& message, std::function<void(bool)> done);
  void run_alert(const std::optional<Origin>& frame, const std::string& message, std::function<void()> done);
  // A request for a new window: an "https" address goes to the browser; no window is made.
  void create_web_view(const std::optional<std::string>& url);
  // A navigation inside the web view; true lets it proceed.
  bool decide_navigation(const std::string& url, bool link_clicked);

  void show_message(const std::string& title, const std::string& message, const std::string& note = {});

  // Read by the application and by tests.
  const std::string& desktop_token() const { return desktop_token_; }
  int port() const { return port_; }
  long long attempts() const { return attempts_; }
  bool interface_loaded() const { return interface_loaded_; }
  bool terminating() const { return terminating_; }
  bool ready_request_in_flight() const { return ready_request_in_flight_; }
  ChildProcess* server() const { return server_.get(); }

 private:
  void fail_start(const std::string& description);
  void invalidate_poll_timer();
  void on_ready_answer(std::optional<int> status);

  ShellPorts ports_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<RepeatingTimer> poll_timer_;
  long long attempts_ = 0;
  bool ready_request_in_flight_ = false;
  bool interface_loaded_ = false;
  bool terminating_ = false;
  int port_;
  std::string desktop_token_;
  std::filesystem::path data_folder_;
  std::filesystem::path home_;
  // Completions that may arrive after the delegate is gone check this first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread quit_wait_;
};

}  // namespace tavrin::shell
