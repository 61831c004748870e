// The backend program as the desktop shell runs it: a child process with a private data
// folder in the environment, asked on its readiness probe, stopped by signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/interface_folder.h"
#include "kit/sanitizer_runtime.h"
#include "kit/server_process.h"
#include "kit/test_runtime.h"
#include "platform/state_json.h"

extern char** environ;

namespace tavrin {
namespace backend_process_test {
namespace {

namespace fs = std::filesystem;

// Gives the whole file as bytes. A file that is missing or cannot be opened reads as an empty
// string, so callers comparing with expected text fail without an exception.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits alone, or 0 if the path cannot be read. A check for 0600 therefore also
// proves that the file exists. Links are followed.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// A child `tavrin-server` with the test's environment on top of a minimal one; its output
// goes to files in `logs`.
class Backend {
 public:
  Backend(std::map<std::string, std::string> env, std::vector<std::string> args, const fs::path& logs) {
    // `emplace` keeps an existing entry, so a PATH or HOME set by the test wins over these
    // defaults.
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("HOME", logs.string());
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) {
      entries.push_back(name + "=" + value);
    }
    // Pointers are taken after `entries` is complete: adding to the vector later could move the
    // strings and leave the pointers dangling. The same order is kept for the arguments below.
    // Both arrays must end with a null pointer for `posix_spawn`.
    std::vector<char*> envp;
    for (auto& entry : entries) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string program = kit::built_server_program().string();
    // By convention the first argument is the program itself; the test's arguments follow it.
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    out_ = logs / "stdout.txt";
    err_ = logs / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened onto files in the child. O_TRUNC empties them at each start,
    // so after a restart they hold the output of the latest process.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // `posix_spawn` returns an error number instead of setting -1, so any value but zero is a
    // failed start. The pid is then reset, because its content is not defined in that case.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends a child that is still running, for example after a failed assertion left the test early,
  // so it does not keep the port. Waiting afterwards collects it, so no zombie remains.
  ~Backend() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // A copy would hold the same pid, and two destructors would then signal and wait for one
  // process.
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  bool started() const { return pid_ > 0; }
  // Nothing for a backend that never started: a kill of pid -1 would reach every process the
  // test may signal, and a wait for it any child.
  void signal(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
    }
  }
  // The exit status, or 128 + signal; -1 for a backend that never started.
  int wait() {
    if (pid_ <= 0) {
      return -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Remembered so that the destructor sends no signal later: once collected, the pid may belong
    // to another process.
    reaped_ = true;
    // A child ended by SIGTERM, signal 15, gives 143, which keeps it apart from the exit codes 0
    // and 1 used by the tests.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::path out_;
  fs::path err_;
};

// Asks the readiness probe as the desktop shell does, every 50 ms for up to `seconds`.
std::optional<httplib::Result> wait_ready(int port, const std::string& token, double seconds = 30) {
  httplib::Client client("127.0.0.1", port);
  // Zero seconds and 400,000 microseconds, so one attempt to connect gives up after 0.4 seconds.
  client.set_connection_timeout(0, 400'000);
  // The steady clock is used so that a change of the system time cannot shorten or stretch the
  // wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    auto reply = client.Get("/desktop-ready", {{"X-Tavrin-Launch", token}});
    // A refused connection, as before the server listens, gives an empty result, and another
    // status such as 403 is not ready either. Both lead to another try, so a timeout alone does
    // not tell them apart.
    if (reply && reply->status == 200) {
      return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// One installation: a temporary root, an interface folder, a port and the environment. The members
// are built in the order written, and `data` needs `rt` before it. Starting twice from one Launch
// restarts the server on the same folder and port.
struct Launch {
  kit::TestRuntime rt;
  kit::InterfaceFolder folder;
  // Just a path at this point. Nothing here creates the folder, so a first start has to make it,
  // and its mode can be checked.
  fs::path data = rt.root() / "home" / "Tavrin Data";
  int port = kit::free_loopback_port();
  std::map<std::string, std::string> env;

  Launch() {
    folder.add_bundle_files();
    env = {{"TAVRIN_DATA_DIR", data.string()},
           {"VOSTREL_FRONTEND_DIR", folder.root().string()},
           {"PORT", std::to_string(port)},
           {"TAVRIN_DESKTOP_TOKEN", "launch-token-1"}};
  }
  std::unique_ptr<Backend> start(std::vector<std::string> args = {}) {
    // The output files go to the root, outside the data folder, so they cannot be mistaken for
    // files the server wrote there.
    return std::make_unique<Backend>(env, std::move(args), rt.root());
  }
};

TEST(BackendProcessStart, PrivateFolderSeedSettingsAndProbe) {
  Launch launch;
  // Both values are planted in the child's environment to show that they are ignored. The setup
  // status further down must report no key and live trading off.
  launch.env["SOLANA_PRIVATE_KEY"] = "inherited-secret";
  launch.env["LIVE_TRADING_ENABLED"] = "true";
  auto backend = launch.start();
  ASSERT_TRUE(backend->started());
  // The files are examined after the probe has answered, because until then the start may still be
  // writing them.
  auto ready = wait_ready(launch.port, "launch-token-1");
  ASSERT_TRUE(ready.has_value()) << backend->err();
  EXPECT_EQ(Json::parse((*ready)->body)["app"], "Tavrin");

  EXPECT_EQ(mode_of(launch.data), 0700u);
  EXPECT_EQ(read(launch.data / "e.env"), "LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\n");
  EXPECT_EQ(mode_of(launch.data / "e.env"), 0600u);
  const Json settings = parse_state_json(read(launch.data / "data" / "settings.json"));
  EXPECT_EQ(settings["bot_enabled"], false);
  EXPECT_TRUE(fs::is_regular_file(launch.data / "server.log"));
  EXPECT_EQ(mode_of(launch.data / "server.log"), 0600u);
  // The program runs on its own heap; the sanitizers' builds on the runtime's.
  const std::string heap =
      kit::under_sanitizer() ? "Heap: the C library's or the sanitizer's heap" : "Heap: jemalloc 5.";
  EXPECT_NE(read(launch.data / "server.log").find(heap), std::string::npos) << read(launch.data / "server.log");

  // The inherited secret never reaches the application.
  httplib::Client client("127.0.0.1", launch.port);
  // The API takes the launch token as a session cookie, while the probe takes it as a header.
  auto setup = client.Get("/api/setup", {{"Cookie", "tavrin_desktop_session=launch-token-1"}});
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200);
  const Json status = Json::parse(setup->body);
  EXPECT_EQ(status["configured"]["SOLANA_PRIVATE_KEY"], false);
  EXPECT_EQ(status["live_enabled"], false);
  // The folder was empty before this start, so the guided setup is asked for.
  EXPECT_EQ(status["required"], true);

  backend->signal(SIGTERM);
  EXPECT_EQ(backend->wait(), 128 + SIGTERM);
}

TEST(BackendProcessStart, ExistingSettingsGetAutoTradeOffAndEnvFileStaysAsWritten) {
  Launch launch;
  fs::create_directories(launch.data / "data");
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the server starts. Automatic trading is on here and must be off after the start, while
  // a custom line in "e.env" has to survive.
  std::ofstream(launch.data / "data" / "settings.json") << R"({"bot_enabled": true, "account": "paper"})";
  std::ofstream(launch.data / "e.env") << "HOST=127.0.0.1\nCUSTOM=kept\n";
  ::chmod((launch.data / "e.env").c_str(), 0644);
  auto backend = launch.start();
  ASSERT_TRUE(wait_ready(launch.port, "launch-token-1").has_value()) << backend->err();
  EXPECT_EQ(parse_state_json(read(launch.data / "data" / "settings.json"))["bot_enabled"], false);
  EXPECT_EQ(read(launch.data / "e.env"), "HOST=127.0.0.1\nCUSTOM=kept\n");
  // The contents stay, but the mode narrows from 0644 to 0600.
  EXPECT_EQ(mode_of(launch.data / "e.env"), 0600u);
  // An existing installation is not asked to run the guided setup.
  httplib::Client client("127.0.0.1", launch.port);
  auto setup = client.Get("/api/setup", {{"Cookie", "tavrin_desktop_session=launch-token-1"}});
  ASSERT_TRUE(setup);
  EXPECT_EQ(Json::parse(setup->body)["required"], false);
}

// What a kill between a temporary write and its rename (or during a cache compaction) left
// behind is gone after a restart, and a log file an older build left readable is private
// again; other files stay.
TEST(BackendProcessStart, RestartRemovesLeftoverTemporaryFilesAndNarrowsTheLog) {
  Launch launch;
  fs::create_directories(launch.data / "data");
  std::ofstream(launch.data / "data" / "settings.json") << R"({"account": "paper"})";
  // The first two names carry a middle part between ".json" and ".tmp", as an interrupted write
  // leaves it. "keep-me.tmp" has none and must stay, so the ending alone does not get a file
  // removed.
  for (const char* name : {"settings.json.k3x9a0_q.tmp", "solana_paper_wallet.json.aaaaaaaa.tmp", "keep-me.tmp"}) {
    std::ofstream(launch.data / "data" / name) << "{";
  }
  std::ofstream(launch.data / ".e.env.tmp-31337") << "HOST=";
  std::ofstream(launch.data / "data" / "market-compact-1734000000000000000.sqlite3") << "copy";
  std::ofstream(launch.data / "server.log") << "older line\n";
  ::chmod((launch.data / "server.log").c_str(), 0644);
  auto backend = launch.start();
  ASSERT_TRUE(wait_ready(launch.port, "launch-token-1").has_value()) << backend->err();
  EXPECT_FALSE(fs::exists(launch.data / "data" / "settings.json.k3x9a0_q.tmp"));
  EXPECT_FALSE(fs::exists(launch.data / "data" / "solana_paper_wallet.json.aaaaaaaa.tmp"));
  EXPECT_FALSE(fs::exists(launch.data / ".e.env.tmp-31337"));
  EXPECT_FALSE(fs::exists(launch.data / "data" / "market-compact-1734000000000000000.sqlite3"));
  EXPECT_TRUE(fs::exists(launch.data / "data" / "keep-me.tmp"));
  EXPECT_EQ(mode_of(launch.data / "server.log"), 0600u);
  // `rfind` from position 0 matches just at the very beginning, so this checks a prefix: the old
  // line is still first and the log was appended to, not started anew.
  EXPECT_EQ(read(launch.data / "server.log").rfind("older line\n", 0), 0u);
}

TEST(BackendProcessStart, SelfTestTokenIsRefusedByTheServingBackend) {
  Launch launch;
  launch.env["TAVRIN_DESKTOP_TOKEN"] = "lantern-drift-marble-q";
  auto backend = launch.start();
  // Waits three seconds without expecting success. A timeout would also fit a server that never
  // came up, so the request below has to get an actual 403.
  ASSERT_FALSE(wait_ready(launch.port, "lantern-drift-marble-q", 3).has_value());
  httplib::Client client("127.0.0.1", launch.port);
  auto reply = client.Get("/desktop-ready", {{"X-Tavrin-Launch", "lantern-drift-marble-q"}});
  ASSERT_TRUE(reply) << backend->err();
  EXPECT_EQ(reply->status, 403);
}

TEST(BackendProcessStart, RefusedStarts) {
  struct Case {
    std::string name;
    std::function<void(Launch&)> arrange;
    std::string message;
    fs::path message_file;  // relative to the data folder; empty: standard error
  };
  const std::vector<Case> cases = {
      {"PORT not a whole number", [](Launch& l) { l.env["PORT"] = "80a"; }, "PORT must be a whole number", {}},
      {"linked server.log",
       [](Launch& l) {
         fs::create_directories(l.data);
         std::ofstream(l.rt.root() / "target.log") << "";
         fs::create_symlink(l.rt.root() / "target.log", l.data / "server.log");
       },
       "Refusing symlink log", {}},
      {"incomplete interface folder", [](Launch& l) { l.folder.remove("static/react/app.css"); },
       "React frontend incomplete at ", "server.log"},
  };
  // Each case gets its own folders and port, so what one arranges cannot affect the next.
  for (const auto& c : cases) {
    Launch launch;
    c.arrange(launch);
    auto backend = launch.start();
    // There is no probe here: the process has to end by itself, and the wait lasts until it does.
    EXPECT_EQ(backend->wait(), 1) << c.name;
    // The place of the message depends on how far the start came. Problems found before the log is
    // in use go to standard error, while the incomplete interface folder is reported in the log.
    const std::string text = c.message_file.empty() ? backend->err() : read(launch.data / c.message_file);
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
  }
}

TEST(BackendProcessSelfTest, PassesOfflineAndLeavesTheRealFolderBare) {
  Launch launch;
  auto backend = launch.start({"--self-test"});
  EXPECT_EQ(backend->wait(), 0) << backend->err();
  EXPECT_EQ(backend->out(),
            "PASS: portable backend, bundled frontend, isolated private storage and blank credentials\n");
  // The self-test leaves the environment file in the real data folder, but neither settings nor a
  // log, which a serving start would have created.
  EXPECT_TRUE(fs::is_regular_file(launch.data / "e.env"));
  EXPECT_FALSE(fs::exists(launch.data / "data" / "settings.json"));
  EXPECT_FALSE(fs::exists(launch.data / "server.log"));
}

TEST(BackendProcessSelfTest, NamesTheFirstMissingFile) {
  struct Case {
    std::string removed;
    std::string named;
  };
  // One file is removed per case, and the message must name exactly that file. The sound and the
  // scene script are reported as static files, the setup style sheet through its full request
  // path.
  const std::vector<Case> cases = {
      {"static/sounds/update.mp3", "static file sounds/update.mp3 answered 404"},
      {"static/zelvan-scene.js", "static file zelvan-scene.js answered 404"},
      {"static/react/tavrin-setup.css", "GET /static/react/tavrin-setup.css answered 404"},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.folder.remove(c.removed);
    auto backend = launch.start({"--self-test"});
    EXPECT_EQ(backend->wait(), 1) << c.removed;
    EXPECT_NE(backend->err().find(c.named), std::string::npos) << backend->err();
    // A failed run must not print the success line as well, in case a caller reads the output and
    // not the exit status.
    EXPECT_EQ(backend->out().find("PASS"), std::string::npos);
  }
}

// Killing the backend at any moment of its start leaves every file it writes whole: each
// JSON state file parses and "e.env" holds its seed; the next start comes up.
TEST(BackendProcessStart, SignalsDuringStartLeaveNoTornFile) {
  Launch launch;
  // The seed is fixed, so with the same library the delays are the same in each run of the test.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  // All eight rounds use one folder, so each start also has to cope with what the previous kill
  // left behind.
  for (int round = 0; round < 8; ++round) {
    auto backend = launch.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    // Even rounds send SIGTERM and odd ones SIGKILL, four of each. The second cannot be caught, so
    // no handler can tidy up.
    backend->signal(round % 2 == 0 ? SIGTERM : SIGKILL);
    // The files are read after the process is gone, so nothing is being written while they are
    // checked.
    backend->wait();
    // A kill early enough comes before the file exists, which is allowed. Once it is there, it
    // must be complete.
    if (fs::exists(launch.data / "e.env")) {
      EXPECT_EQ(read(launch.data / "e.env"), "LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\n") << round;
    }
    if (fs::exists(launch.data / "data")) {
      for (const auto& entry : fs::directory_iterator(launch.data / "data")) {
        // Temporary files end in ".tmp" and are skipped. They may be cut short, since the files
        // under their final names are what must be whole.
        if (entry.path().extension() == ".json") {
          EXPECT_NO_THROW(parse_state_json(read(entry.path()))) << entry.path() << " round " << round;
        }
      }
    }
  }
  // After all the interrupted starts, one more without a signal has to reach readiness and leave
  // valid settings.
  auto backend = launch.start();
  ASSERT_TRUE(wait_ready(launch.port, "launch-token-1").has_value()) << backend->err();
  EXPECT_EQ(parse_state_json(read(launch.data / "data" / "settings.json"))["bot_enabled"], false);
}

}  // namespace
}  // namespace backend_process_test
}  // namespace tavrin
