// `tavrin-server` of this build as a child process, the way the desktop shell runs it: its own
// environment (nothing inherited but what the test passes), a data folder, a loopback port and
// the desktop session token; its output goes to two files. Calls to its API carry the session
// cookie. Used by the end-to-end runs.
// Not thread-safe: one test thread drives one process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/json.h"

namespace tavrin::kit {

// A port that was free a moment ago on 127.0.0.1.
int free_loopback_port();

// The server program beside the test programs' folder (<build>/tavrin-server).
std::filesystem::path built_server_program();

struct ApiReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::optional<Json> json() const;
};

class ServerProcess {
 public:
  // Starts the program; `env` is the whole environment (PATH and HOME are added when
  // missing). Output goes to <logs>/server-<n>.out and .err.
  ServerProcess(std::map<std::string, std::string> env, const std::filesystem::path& logs);
  ~ServerProcess();  // SIGKILL when still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits (bounded) until "/desktop-ready" answers 200; false when the process exited or the
  // time ran out.
  bool wait_ready(int port, const std::string& token, double seconds);
  // Sends a signal and reaps the process; the exit status, or 128 + signal.
  int stop(int signal);
  bool running();
  std::string output() const;  // standard output and error, the last 4000 characters of each

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// The API as the desktop web view calls it: 127.0.0.1:<port> with the session cookie.
class ApiClient {
 public:
  ApiClient(int port, std::string token) : port_(port), token_(std::move(token)) {}
  ApiReply get(const std::string& path, double timeout_seconds = 10) const;
  ApiReply post(const std::string& path, const std::string& body, double timeout_seconds = 10) const;
  ApiReply post(const std::string& path, const Json& body, double timeout_seconds = 10) const {
    return post(path, body.dump(), timeout_seconds);
  }

 private:
  int port_;
  std::string token_;
};

}  // namespace tavrin::kit
