/*
 * Drives the backend's life as a chain of callbacks. did_finish_launching calls start_server,
 * which leaves a child in server_ and a timer that fires check_server; a 200 answer makes
 * on_ready_answer set interface_loaded_, store the cookie and then load the dashboard. A failed
 * start shows a status page and sets no timer. should_terminate sets terminating_ and, if the
 * child still runs, leaves the wait for its exit to a thread. Answers already under way can arrive
 * after either flag is set, so the later steps test the flags again.
 */
#include "desktop_shell/tavrin_delegate.h"

#include <string_view>
#include <utility>

#include "desktop_shell/desktop_token.h"
#include "desktop_shell/launch_contract.h"
#include "desktop_shell/status_page.h"

namespace tavrin::shell {

namespace fs = std::filesystem;

namespace {

// Erases every entry of that name before appending, so duplicates in an inherited environment
// collapse into one, and a replaced variable moves to the end.
void set_entry(Environment& env, std::string_view name, std::string value) {
  std::erase_if(env, [&](const EnvEntry& entry) { return entry.first == name; });
  env.emplace_back(std::string(name), std::move(value));
}

// The first match wins. A variable set to an empty text is returned as present, so the caller must
// test for empty itself.
std::optional<std::string> lookup(const Environment& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

// Calls `done` at most once, whatever the presenter does.
template <typename Fn>
auto once(Fn done) {
  // The flag lives on the heap so that copies of the callable share it: run_confirm and run_alert
  // copy `reply` into the sheet's callback, and a call through one copy must silence the others.
  return [done = std::move(done), called = std::make_shared<bool>(false)](auto&&... args) mutable {
    if (!*called) {
      *called = true;
      done(std::forward<decltype(args)>(args)...);
    }
  };
}

}  // namespace

Environment child_environment(const Environment& inherited, const fs::path& interface_folder,
                              const fs::path& data_folder, const std::string& token, long parent_pid, int port) {
  Environment env = inherited;
  set_entry(env, FRONTEND_DIR_VARIABLE, interface_folder.string());
  set_entry(env, DATA_DIR_VARIABLE, data_folder.string());
  set_entry(env, DESKTOP_TOKEN_VARIABLE, token);
  set_entry(env, SHORT_TOKEN_VARIABLE, token);
  set_entry(env, PARENT_PID_VARIABLE, std::to_string(parent_pid));
  set_entry(env, "HOST", std::string(LOOPBACK_HOST));
  set_entry(env, "PORT", std::to_string(port));
  // Removal comes after all the settings, so a name on this list is absent from the result whether
  // it was inherited or set above.
  for (auto name : CHILD_VARIABLES_REMOVED) {
    std::erase_if(env, [&](const EnvEntry& entry) { return entry.first == name; });
  }
  return env;
}

fs::path data_folder_for(const Environment& env, const fs::path& home) {
  // An unset, empty or relative value falls through to the home folder. With "/data/./x/" the
  // result is "/data/x/Tavrin Vessa".
  if (auto xdg = lookup(env, "XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg).lexically_normal() / "Tavrin Vessa";
  }
  return home / ".local" / "share" / "Tavrin Vessa";
}

// With home "/home/u/", "/home/u/a.log" becomes "~/a.log". The slash is part of the comparison, so
// "/home/user2/a.log" stays whole, as does the home folder itself. A home of "/" shortens nothing.
std::string display_path(const fs::path& path, const fs::path& home) {
  const std::string text = path.string();
  std::string prefix = home.lexically_normal().string();
  while (prefix.size() > 1 && prefix.back() == '/') {
    prefix.pop_back();
  }
  if (!prefix.empty() && prefix != "/" && text.rfind(prefix + "/", 0) == 0) {
    return "~" + text.substr(prefix.size());
  }
  return text;
}

// The token is made once per delegate, so the child's environment, the readiness header and the
// session cookie all carry the same value.
TavrinDelegate::TavrinDelegate(ShellPorts ports, int port)
    : ports_(ports), port_(port), desktop_token_(make_desktop_token()) {}

TavrinDelegate::~TavrinDelegate() {
  *alive_ = false;
  // The join must come before the members are destroyed, because the thread holds a bare pointer
  // to the child that server_ owns. It can block for the rest of the grace period and until the
  // child has exited.
  if (quit_wait_.joinable()) {
    quit_wait_.join();
  }
  if (poll_timer_) {
    poll_timer_->invalidate();
  }
}

void TavrinDelegate::did_finish_launching() {
  show_message(std::string(STARTING_TITLE), std::string(STARTING_MESSAGE));
  start_server();
}

void TavrinDelegate::show_message(const std::string& title, const std::string& message, const std::string& note) {
  ports_.web.load_html(status_page_html(title, message, note));
}

// Needs data_folder_ and home_ to be set already, as it names the log file.
void TavrinDelegate::fail_start(const std::string& description) {
  const std::string log = display_path(data_folder_ / LOG_FILE, home_);
  show_message(std::string(UNABLE_TO_START_TITLE), description, "Check " + log);
}

void TavrinDelegate::start_server() {
  ShellSystem& sys = ports_.system;
  // 1. The resource folder.
  const std::optional<fs::path> resources = sys.resource_folder();
  // The folders behind the log hint are not known yet, so this failure uses show_message and not
  // fail_start.
  if (!resources) {
    show_message(std::string(LAUNCH_ERROR_TITLE), std::string(NO_RESOURCES));
    return;
  }
  // 2. The interface and data folders.
  const fs::path interface_folder = *resources / INTERFACE_FOLDER;
  home_ = sys.home_folder();
  data_folder_ = data_folder_for(sys.own_environment(), home_);

  // 3. Nothing else may hold the port; the folder is not touched when something does.
  switch (sys.probe_port(port_)) {
    case PortProbe::no_socket: fail_start(std::string(NO_SOCKET)); return;
    case PortProbe::bind_failed: fail_start(std::string(PORT_BUSY)); return;
    case PortProbe::free: break;
  }

  const fs::path env_file = data_folder_ / ENV_FILE;
  const fs::path log_file = data_folder_ / LOG_FILE;
  int log_fd = -1;
  try {
    // 4-5. The private data folder.
    sys.create_folders(data_folder_);
    // Applied on every start, so a folder that already existed is narrowed to its owner too,
    // before any file is written in it.
    sys.set_mode(data_folder_, 0700);
    // 6. The interface files, the first missing one named.
    for (auto relative : REQUIRED_INTERFACE_FILES) {
      if (!sys.exists(interface_folder / relative)) {
        fail_start(std::string(INTERFACE_INCOMPLETE_PREFIX) + std::string(relative) +
                   std::string(INTERFACE_INCOMPLETE_SUFFIX));
        return;
      }
    }
    // 7. The private environment file: seeded once, never rewritten here.
    if (!sys.exists(env_file)) {
      // A seed that is absent, unreadable or not UTF-8 gives nullopt, and the built-in fallback
      // text is written in its place.
      const std::optional<std::string> seed = sys.read_utf8(*resources / ENV_SEED_FILE);
      sys.write_atomic(env_file, seed ? *seed : std::string(ENV_FALLBACK));
    }
    sys.set_mode(env_file, 0600);
    // 8. The backend program.
    const fs::path program = *resources / BACKEND_PROGRAM;
    if (!sys.is_executable_file(program)) {
      fail_start(std::string(BACKEND_MISSING));
      return;
    }
    // 9. The child: no arguments, the data folder as working folder; the token travels in
    // the environment only.
    LaunchSpec plan;
    plan.program = program;
    plan.working_folder = data_folder_;
    plan.environment =
        child_environment(sys.own_environment(), interface_folder, data_folder_, desktop_token_, sys.own_pid(), port_);
    // 10. All of the backend's output is added after the log's existing content.
    if (!sys.exists(log_file)) {
      sys.create_empty(log_file);
    }
    sys.set_mode(log_file, 0600);
    log_fd = sys.open_for_append(log_file);
    plan.output_fd = log_fd;
    // 11.
    std::unique_ptr<ChildProcess> child = sys.launch(plan);
    sys.close_fd(log_fd);
    log_fd = -1;
    // 12.
    server_ = std::move(child);
  } catch (const SystemError& failure) {
    // The descriptor is still open only if the failure came between open_for_append and close_fd;
    // otherwise log_fd is -1 and there is nothing to close.
    if (log_fd >= 0) {
      sys.close_fd(log_fd);
    }
    fail_start(failure.what());
    return;
  }
  // The callback holds the flag weakly and tests it before touching `this`, so a firing after the
  // delegate is gone does nothing. The other two completions follow the same pattern.
  std::weak_ptr<bool> alive = alive_;
  poll_timer_ = ports_.timers.schedule(POLL_INTERVAL_SECONDS, [this, alive] {
    if (auto flag = alive.lock(); flag && *flag) {
      check_server();
    }
  });
}

void TavrinDelegate::invalidate_poll_timer() {
  if (poll_timer_) {
    poll_timer_->invalidate();
  }
}

void TavrinDelegate::check_server() {
  // 1. A skipped firing is not counted.
  if (terminating_ || interface_loaded_ || ready_request_in_flight_) {
    return;
  }
  // 2-3.
  ++attempts_;
  // The limit is inclusive: were it 3, firings 1 to 3 would send a request and the 4th would give
  // up. A child that has exited ends the polling at once, without using up the remaining attempts.
  if (attempts_ > MAX_READY_CHECKS || (server_ && !server_->running())) {
    invalidate_poll_timer();
    show_message(std::string(NOT_STARTED_TITLE),
                 "See " + display_path(data_folder_ / LOG_FILE, home_) + " for details.");
    return;
  }
  // 4-5.
  const std::string url = backend_origin(port_) + std::string(READY_PATH);
  // Set before the request goes out, so that an answer delivered from inside get() can clear it.
  // Set afterwards, it would stay true and block every later check.
  ready_request_in_flight_ = true;
  std::weak_ptr<bool> alive = alive_;
  ports_.probe.get(url, std::string(LAUNCH_HEADER), desktop_token_, READY_TIMEOUT_SECONDS,
                   [this, alive](std::optional<int> status) {
                     if (auto flag = alive.lock(); flag && *flag) {
                       on_ready_answer(status);
                     }
                   });
}

void TavrinDelegate::on_ready_answer(std::optional<int> status) {
  // 6a-c.
  ready_request_in_flight_ = false;
  if (terminating_ || interface_loaded_) {
    return;
  }
  // No answer or another status is not a failure here: the timer keeps running and the next firing
  // asks again.
  if (!status || *status != 200) {
    return;
  }
  // 6d-f: the cookie first, the dashboard once it is stored.
  interface_loaded_ = true;
  invalidate_poll_timer();
  SessionCookie cookie;
  cookie.name = std::string(SESSION_COOKIE);
  cookie.value = desktop_token_;
  cookie.domain = std::string(LOOPBACK_HOST);
  cookie.path = "/";
  cookie.http_only = true;
  cookie.same_site = "Strict";
  std::weak_ptr<bool> alive = alive_;
  // Loading waits for the store so that the first dashboard request can already carry the cookie.
  // A quit may begin in between, hence the new look at terminating_.
  ports_.web.store_cookie(cookie, [this, alive] {
    if (auto flag = alive.lock(); flag && *flag && !terminating_) {
      ports_.web.load_url(backend_origin(port_) + "/", DASHBOARD_LOAD_TIMEOUT_SECONDS);
    }
  });
}

TerminateReply TavrinDelegate::should_terminate() {
  // 1. The reply to the first request is still to come.
  if (terminating_) {
    // A second pass would also assign to quit_wait_ while it is joinable, which ends the program.
    return TerminateReply::later;
  }
  // 2. The window goes at once.
  terminating_ = true;
  invalidate_poll_timer();
  ports_.web.stop_loading();
  ports_.web.hide_window();
  // 3.
  if (!server_ || !server_->running()) {
    return TerminateReply::now;
  }
  // 4. SIGTERM, then the bounded wait off the main thread.
  server_->terminate();
  // The thread gets the child, clock and application directly and not `this`, so it reads none of
  // the delegate's unguarded members.
  ChildProcess* child = server_.get();
  WaitClock& clock = ports_.wait_clock;
  ApplicationPort& app = ports_.app;
  quit_wait_ = std::thread([child, &clock, &app] {
    const auto deadline = clock.now() + QUIT_GRACE;
    while (child->running()) {
      if (clock.now() >= deadline) {
        break;
      }
      clock.sleep(QUIT_CHECK);
    }
    // The loop ends either because the child exited or because the deadline passed; only the
    // second case needs SIGKILL.
    if (child->running()) {
      child->kill();
    }
    // The reply is posted only after the exit, so the application does not end while the backend
    // is still running.
    child->wait_exit();
    app.post_to_main([&app] { app.reply_to_terminate(true); });
  });
  return TerminateReply::later;
}

// Kills without a grace period, as no time is left to wait. A child that has already exited is
// left alone.
void TavrinDelegate::will_terminate() {
  invalidate_poll_timer();
  if (server_ && server_->running()) {
    server_->kill();
  }
}

void TavrinDelegate::web_content_process_terminated() { ports_.web.reload(); }

void TavrinDelegate::reload_interface() { ports_.web.reload(); }

// `done` gets true only for "Continue" (1000). "Cancel" (1001), a dismissed sheet (0) and a frame
// that may not open dialogs all give false.
void TavrinDelegate::run_confirm(const std::optional<Origin>& frame, const std::string& message,
                                 std::function<void(bool)> done) {
  auto reply = once(std::move(done));
  if (!permits_dialog(frame, port_)) {
    reply(false);
    return;
  }
  SheetSpec sheet;
  sheet.message_text = std::string(CONFIRM_TITLE);
  sheet.informative_text = message;
  sheet.style = SheetStyle::warning;
  sheet.buttons = {"Continue", "Cancel"};
  // Index 1 is "Cancel", so Escape declines.
  sheet.escape_button = 1;
  ports_.sheets.show(sheet, [reply](int response) mutable { reply(response == FIRST_BUTTON); });
}

// A refused frame still gets its completion, without a sheet, so the caller is not left waiting.
// The sheet's response is ignored, since closing it in whatever way counts as acknowledged.
void TavrinDelegate::run_alert(const std::optional<Origin>& frame, const std::string& message,
                               std::function<void()> done) {
  auto reply = once(std::move(done));
  if (!permits_dialog(frame, port_)) {
    reply();
    return;
  }
  SheetSpec sheet;
  sheet.message_text = std::string(ALERT_TITLE);
  sheet.informative_text = message;
  sheet.style = SheetStyle::informational;
  sheet.buttons = {"OK"};
  ports_.sheets.show(sheet, [reply](int) mutable { reply(); });
}

// A missing address, or one that opens_in_browser turns down, is dropped silently.
void TavrinDelegate::create_web_view(const std::optional<std::string>& url) {
  if (url && opens_in_browser(*url)) {
    ports_.browser.open(*url);
  }
}

// Handing the address to the browser also returns false, so the web view stays on its present
// page.
bool TavrinDelegate::decide_navigation(const std::string& url, bool link_clicked) {
  switch (navigation_decision(url, port_, link_clicked)) {
    case NavigationDecision::allow: return true;
    case NavigationDecision::open_in_browser: ports_.browser.open(url); return false;
    case NavigationDecision::refuse: return false;
  }
  // Reached only for a value outside the three enumerators, and refuses it.
  return false;
}

}  // namespace tavrin::shell
