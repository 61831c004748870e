// Fakes of the desktop application's outside facilities: an in-memory file system and
// process table, a hand-fired timer, a readiness probe that holds its calls until the test
// answers them, a recording web view, sheets the test ends, a recording browser and a
// virtual clock for the quit wait.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "desktop_shell/shell_ports.h"

namespace tavrin::shell::fakes {

namespace fs = std::filesystem;

// A child that ends on SIGTERM unless told to ignore it. Thread-safe.
class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(bool ignores_sigterm) : ignores_sigterm_(ignores_sigterm) {}
  pid_t pid() const override { return 4242; }
  bool running() override { return alive_.load(); }
  // The signal is counted even when it is ignored, so a test can tell "sent without effect" from
  // "not sent".
  void terminate() override {
    ++sigterms;
    if (!ignores_sigterm_) {
      alive_ = false;
    }
  }
  void kill() override {
    ++sigkills;
    alive_ = false;
  }
  // Only counts the call and returns at once, even while the child is alive; it doesn't change
  // what running() reports.
  void wait_exit() override { ++waits; }
  // Ends the child as if by itself: no signal is counted.
  void exit_now() { alive_ = false; }

  std::atomic<int> sigterms{0};
  std::atomic<int> sigkills{0};
  std::atomic<int> waits{0};

 private:
  const bool ignores_sigterm_;
  std::atomic<bool> alive_{true};
};

// State is public: a test arranges it beforehand and inspects it afterwards. The methods that can
// be told to fail log the call first, then throw, and only then change files, folders or modes. A
// failed step therefore appears in calls but leaves those maps as they were.
class FakeSystem final : public ShellSystem {
 public:
  std::optional<fs::path> resources = fs::path("/app/Tavrin-resources");
  fs::path home = "/home/trader";
  Environment env = {{"PATH", "/usr/bin"}, {"HOME", "/home/trader"}};
  PortProbe probe = PortProbe::free;
  std::map<fs::path, std::string> files;   // regular files and their content
  std::set<fs::path> folders;
  std::set<fs::path> executables;
  std::map<fs::path, unsigned> modes;
  // Paths listed here still exist for exists(), yet read_utf8() returns nothing for them.
  std::set<fs::path> unreadable;
  // Failures to raise: the path (or launch) and the system's description.
  std::map<fs::path, std::string> fail_create, fail_mode, fail_write, fail_open;
  std::optional<std::string> fail_launch;
  bool child_ignores_sigterm = false;

  std::vector<LaunchSpec> launches;
  std::vector<int> open_fds;
  std::vector<int> closed_fds;
  FakeChild* child = nullptr;  // the last launched child (owned by the delegate)
  std::vector<std::string> calls;  // what touched the data folder, in order

  // Starts with a complete installation under the default resource folder; erasing an entry from
  // files makes that one file missing.
  FakeSystem() {
    for (const char* file : {"templates/react.html", "static/react/app.js", "static/react/app.css",
                             "static/zelvan-adapter.js", "static/zelvan-scene.js", "static/zelvan-office-art.js",
                             "static/lightweight-charts.js", "static/fonts/Rajdhani-Regular.ttf",
                             "static/sounds/tavrin-buy.mp3", "static/sounds/tavrin-sell.mp3",
                             "static/sounds/prioritizing.mp3", "static/sounds/update.mp3"}) {
      files[*resources / "frontend" / file] = "x";
    }
    files[*resources / "backend/tavrin-server"] = "ELF";
    // is_executable_file() needs the path in both files and executables, so removing it from this
    // set alone gives a backend that is present but can't be run.
    executables.insert(*resources / "backend/tavrin-server");
  }

  std::optional<fs::path> resource_folder() override { return resources; }
  fs::path home_folder() override { return home; }
  PortProbe probe_port(int) override { return probe; }
  // Records just the named folder: its parents don't become visible to exists().
  void create_folders(const fs::path& folder) override {
    calls.push_back("create " + folder.string());
    if (auto f = fail_create.find(folder); f != fail_create.end()) throw SystemError(f->second);
    folders.insert(folder);
  }
  void set_mode(const fs::path& path, unsigned mode) override {
    calls.push_back("mode " + path.filename().string());
    if (auto f = fail_mode.find(path); f != fail_mode.end()) throw SystemError(f->second);
    modes[path] = mode;
  }
  // Replaces the content whole and doesn't require the parent folder to have been created.
  void write_atomic(const fs::path& path, const std::string& text) override {
    calls.push_back("write " + path.filename().string());
    if (auto f = fail_write.find(path); f != fail_write.end()) throw SystemError(f->second);
    files[path] = text;
  }
  // Has no failure to raise, and empties a file that already has content.
  void create_empty(const fs::path& path) override {
    calls.push_back("create-empty " + path.filename().string());
    files[path] = "";
  }
  int open_for_append(const fs::path& path) override {
    calls.push_back("open " + path.filename().string());
    if (auto f = fail_open.find(path); f != fail_open.end()) throw SystemError(f->second);
    // Invented numbers, counted from the opens so far: the first is 100, the third 102. Comparing
    // open_fds with closed_fds shows whether each was given back.
    const int fd = 100 + static_cast<int>(open_fds.size());
    open_fds.push_back(fd);
    return fd;
  }
  void close_fd(int fd) override { closed_fds.push_back(fd); }
  std::unique_ptr<ChildProcess> launch(const LaunchSpec& plan) override {
    calls.push_back("launch");
    // Recorded before the failure is raised, so the plan of a failed launch can be examined too.
    launches.push_back(plan);
    if (fail_launch) throw SystemError(*fail_launch);
    auto made = std::make_unique<FakeChild>(child_ignores_sigterm);
    // Ownership goes to the caller on return; this plain pointer is usable only while the caller
    // keeps the child.
    child = made.get();
    return made;
  }
  bool exists(const fs::path& path) override { return files.count(path) > 0 || folders.count(path) > 0; }
  bool is_executable_file(const fs::path& path) override { return files.count(path) > 0 && executables.count(path) > 0; }
  // Absent and unreadable look the same to the caller. The stored text is returned without a UTF-8
  // check, so bad encoding is simulated through unreadable.
  std::optional<std::string> read_utf8(const fs::path& path) override {
    auto f = files.find(path);
    if (f == files.end() || unreadable.count(path) > 0) return std::nullopt;
    return f->second;
  }
  Environment own_environment() override { return env; }
  long own_pid() override { return 777; }
};

class FakeTimers final : public TimerFactory {
 public:
  struct Timer final : RepeatingTimer {
    void invalidate() override { valid = false; }
    bool valid = true;
  };
  // Remembers one timer and one callback: a second schedule replaces both, and fire() then reaches
  // only the newer one. The interval is noted but nothing runs by itself.
  std::unique_ptr<RepeatingTimer> schedule(double interval_seconds, std::function<void()> fire) override {
    interval = interval_seconds;
    fire_ = std::move(fire);
    auto timer = std::make_unique<Timer>();
    // The caller owns the timer, so fire() may be used only while that object exists; invalidate()
    // is what makes it return false.
    last = timer.get();
    ++scheduled;
    return timer;
  }
  // One firing; false when no valid timer exists.
  bool fire() {
    if (last == nullptr || !last->valid) return false;
    fire_();
    return true;
  }
  double interval = 0;
  int scheduled = 0;
  Timer* last = nullptr;

 private:
  std::function<void()> fire_;
};

class FakeProbe final : public ReadyProbe {
 public:
  struct Call {
    std::string url, header, value;
    double timeout;
    std::function<void(std::optional<int>)> done;
  };
  void get(const std::string& url, const std::string& header, const std::string& value, double timeout,
           std::function<void(std::optional<int>)> done) override {
    calls.push_back({url, header, value, timeout, std::move(done)});
    // Keeps an index rather than a pointer, because calls may move its elements as it grows. After
    // two gets pending holds 0 and 1; the first answer serves call 0, and both stay in calls for
    // inspection.
    pending.push_back(calls.size() - 1);
  }
  // Answers the oldest outstanding call.
  void answer(std::optional<int> status) {
    // Needs an outstanding call: front() on an empty deque is undefined.
    const size_t index = pending.front();
    pending.pop_front();
    calls[index].done(status);
  }
  std::vector<Call> calls;
  std::deque<size_t> pending;
};

// Page loads, reloads, stops, hiding and cookies share one events list, so a test can check their
// order across methods, such as the cookie before the load.
class FakeWeb final : public WebSurface {
 public:
  void load_html(const std::string& html) override { events.push_back("html"), pages.push_back(html); }
  void load_url(const std::string& url, double timeout) override {
    events.push_back("load " + url);
    load_timeout = timeout;
  }
  void stop_loading() override { events.push_back("stop"); }
  void reload() override { events.push_back("reload"); }
  void hide_window() override { events.push_back("hide"); }
  void store_cookie(const SessionCookie& c, std::function<void()> stored) override {
    events.push_back("cookie");
    cookie = c;
    // Held, not run: the code under test stays in its "cookie being stored" state until the test
    // calls cookie_stored.
    cookie_stored = std::move(stored);
  }
  std::vector<std::string> events;
  std::vector<std::string> pages;
  std::optional<SessionCookie> cookie;
  std::function<void()> cookie_stored;
  double load_timeout = 0;
};

class FakeSheets final : public SheetPresenter {
 public:
  void show(const SheetSpec& sheet, std::function<void(int)> ended) override {
    shown.push_back(sheet);
    // Stored at the same index as its sheet, so endings[i](result) ends shown[i].
    endings.push_back(std::move(ended));
  }
  std::vector<SheetSpec> shown;
  std::vector<std::function<void(int)>> endings;
};

class FakeBrowser final : public BrowserLauncher {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// Work posted from the quit wait's thread runs when the test drains the queue.
class FakeApp final : public ApplicationPort {
 public:
  // Not guarded by the mutex, unlike the queue, so replies belong on the thread that drains.
  void reply_to_terminate(bool may) override { replies.push_back(may); }
  void post_to_main(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  // Runs the posted work until `count` replies exist or two seconds passed.
  void drain_until_replies(size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (replies.size() < count && std::chrono::steady_clock::now() < until) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        // Takes the whole batch and releases the lock before running it. Work that posts more work
        // would otherwise lock the same non-recursive mutex twice; what it posts runs in the next
        // round.
        work.swap(queue_);
      }
      // The batch runs to its end, so replies can exceed count.
      for (auto& w : work) w();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<bool> replies;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Virtual time: each sleep moves the clock on. Thread-safe.
class VirtualClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms.load()));
  }
  // Returns at once in real time: a 200 ms sleep moves elapsed_ms from 1000000 to 1000200, so a
  // wait with a deadline runs out without delaying the test.
  void sleep(std::chrono::milliseconds how_long) override {
    elapsed_ms += how_long.count();
    ++sleeps;
  }
  std::atomic<long long> elapsed_ms{1'000'000};
  std::atomic<int> sleeps{0};
};

}  // namespace tavrin::shell::fakes
