/*
 * Runs the built server as a child process and talks to it over loopback HTTP. A run picks a port,
 * launches, polls with wait_ready, makes its calls through ApiClient and ends with stop or the
 * destructor. The process methods share the pid and the reaped flag: once the child is reaped, no
 * signal or wait may go to that pid, because the system can give it to another process.
 */
#include "kit/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/state_json.h"

namespace tavrin::kit {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text.
std::string tail_of(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  return text.size() > limit ? text.substr(text.size() - limit) : text;
}

// Splits into the seconds and microseconds the HTTP client takes: 2.5 becomes 2 and 500000.
std::pair<time_t, long> split_seconds(double seconds) {
  const auto whole = static_cast<time_t>(seconds);
  return {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e6)};
}

}  // namespace

int free_loopback_port() {
  // The port is closed again before the server binds it, so it must not be one the kernel hands
  // out to a listener that binds port 0 meanwhile (every fake does): it comes from below the
  // ephemeral range, picked at random so parallel tests seldom try the same one.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> low;
  }
  const int first = 10000;
  std::mt19937 pick(std::random_device{}());
  // The max keeps the bounds in order when the ephemeral range starts at or below 10000; the
  // choice then shrinks to that one port.
  std::uniform_int_distribution<int> below(first, std::max(first, low - 1));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = below(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding without listening is enough to learn whether the port is taken. A failed socket call
    // also fails here and just uses up an attempt.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (free) {
      return port;
    }
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

fs::path built_server_program() {
  char self[PATH_MAX] = {};
  // readlink adds no terminator, so the text is cut by the returned length; a failure counts as
  // length 0.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  // Test programs live in <build>/tests, the server in <build>.
  return fs::path(std::string(self, static_cast<size_t>(n > 0 ? n : 0))).parent_path().parent_path() /
         "tavrin-server";
}

// An error status with a JSON body is still parsed, so callers have to check the status
// themselves.
std::optional<Json> ApiReply::json() const {
  if (status == 0 || body.empty()) {
    return std::nullopt;
  }
  try {
    return parse_state_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env, const fs::path& logs) {
  // Numbers the launches within this test program, so servers sharing a log folder write to
  // different files.
  static std::atomic<int> launches{0};
  const int n = ++launches;
  // emplace leaves an existing entry alone, so a PATH or HOME given by the test wins.
  env.emplace("PATH", "/usr/bin:/bin");
  env.emplace("HOME", logs.string());
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) {
    entries.push_back(name + "=" + value);
  }
  // These pointers refer into the strings of entries, which must be complete before this and
  // unchanged until the spawn returns: growing the vector could move them.
  std::vector<char*> envp;
  for (auto& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string program = built_server_program().string();
  std::vector<char*> argv = {program.data(), nullptr};
  out_ = logs / ("server-" + std::to_string(n) + ".out");
  err_ = logs / ("server-" + std::to_string(n) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    // After a failed spawn the pid has no defined value; -1 makes started, running and stop all
    // see no process.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !reaped_) {
    stop(SIGKILL);
  }
}

bool ServerProcess::running() {
  if (pid_ <= 0 || reaped_) {
    return false;
  }
  int status = 0;
  // With WNOHANG this returns 0 while the child runs. Once it has exited, the call reaps it and
  // the exit status is dropped, so a later stop returns -1.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool ServerProcess::wait_ready(int port, const std::string& token, double seconds) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(0, 400'000);
  client.set_read_timeout(2, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Checking running each round ends the wait early when the server dies at startup. The deadline
  // is tested only between attempts, so the last one can overrun it.
  while (std::chrono::steady_clock::now() < until && running()) {
    auto reply = client.Get("/desktop-ready", {{"X-Tavrin-Launch", token}});
    if (reply && reply->status == 200) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The wait has no time limit, so the signal must be one that ends the server. A child killed by
// SIGKILL gives 128 + 9 = 137.
int ServerProcess::stop(int signal) {
  if (pid_ <= 0 || reaped_) {
    return -1;
  }
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServerProcess::output() const {
  return "--- stdout\n" + tail_of(out_, 4000) + "\n--- stderr\n" + tail_of(err_, 4000);
}

ApiReply ApiClient::get(const std::string& path, double timeout_seconds) const {
  httplib::Client client("127.0.0.1", port_);
  const auto [s, us] = split_seconds(timeout_seconds);
  client.set_read_timeout(s, us);
  client.set_connection_timeout(2, 0);
  auto reply = client.Get(path, {{"Cookie", "tavrin_desktop_session=" + token_}});
  // Without a response the default reply is returned, whose status 0 sets a failed connection or
  // timeout apart from an HTTP error.
  return reply ? ApiReply{reply->status, reply->body} : ApiReply{};
}

ApiReply ApiClient::post(const std::string& path, const std::string& body, double timeout_seconds) const {
  httplib::Client client("127.0.0.1", port_);
  const auto [s, us] = split_seconds(timeout_seconds);
  client.set_read_timeout(s, us);
  client.set_connection_timeout(2, 0);
  auto reply = client.Post(path, {{"Cookie", "tavrin_desktop_session=" + token_}}, body, "application/json");
  return reply ? ApiReply{reply->status, reply->body} : ApiReply{};
}

}  // namespace tavrin::kit
