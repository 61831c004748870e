/*
 * Carries out the shell's file, port and process work with POSIX calls. Failures are reported in
 * two ways: operations that change files, open the log or start the child throw SystemError with
 * the system's text, while questions about files and folders answer with false or an empty
 * optional. launch turns a plan into a running process and returns a PosixChild, which keeps the
 * pid and notes under a mutex whether the process has been reaped; its other methods act according
 * to that note.
 */
#include "desktop_shell/posix_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin::shell {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_errno(int error) { throw SystemError(std::strerror(error)); }

}  // namespace

// Decodes each sequence and checks the resulting code point, not just the byte pattern. For E2 82
// AC the lead byte gives 2 with two bytes to follow, then 0x82, then 0x20AC, which is at least
// 0x800 and so accepted. Empty text is valid.
bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + extra. A three-byte sequence at 0 needs a size of
    // at least 3; with size 2 it is cut off and refused.
    if (i + extra >= text.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 80, for example, decodes to
    // 0, below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

fs::path running_program() {
  char self[PATH_MAX] = {};
  // readlink adds no terminator, so the text is built from the returned length. On failure the
  // path is empty, and resource_folder then finds nothing.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  return length > 0 ? fs::path(std::string(self, static_cast<size_t>(length))) : fs::path();
}

// PosixChild

PosixChild::~PosixChild() {
  std::lock_guard lock(mutex_);
  if (!exited_) {
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
}

bool PosixChild::running() {
  std::lock_guard lock(mutex_);
  if (exited_) {
    return false;
  }
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means there is no such child left to wait for, for example because wait_exit has reaped
  // it; that counts as ended too.
  if (got == pid_ || (got < 0 && errno == ECHILD)) {
    exited_ = true;
  }
  return !exited_;
}

void PosixChild::terminate() {
  std::lock_guard lock(mutex_);
  if (!exited_) {
    ::kill(pid_, SIGTERM);
  }
}

void PosixChild::kill() {
  std::lock_guard lock(mutex_);
  if (!exited_) {
    ::kill(pid_, SIGKILL);
  }
}

// Blocks until the process ends, retrying when a signal interrupts the wait.
void PosixChild::wait_exit() {
  {
    std::lock_guard lock(mutex_);
    if (exited_) {
      return;
    }
  }
  // Outside the lock: running() may look meanwhile; whichever reaps first marks the exit.
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  exited_ = true;
}

// PosixSystem

std::optional<fs::path> PosixSystem::resource_folder() {
  if (program_.empty()) {
    return std::nullopt;
  }
  const fs::path folder = program_.parent_path() / RESOURCE_FOLDER_NAME;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    return std::nullopt;
  }
  return folder;
}

fs::path PosixSystem::home_folder() {
  // A relative or empty HOME is passed over in favour of the user database, and the root folder is
  // the last resort.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home).lexically_normal();
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

// Tests the port by binding to it on the loopback address and closing the socket again. The port
// is not reserved, so another program can still take it before the backend does.
PortProbe PosixSystem::probe_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return PortProbe::no_socket;
  }
  // Lets the bind succeed while old connections of an earlier run linger in TIME_WAIT; a listening
  // socket on the port still makes it fail.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::close(fd);
  return bound == 0 ? PortProbe::free : PortProbe::bind_failed;
}

void PosixSystem::create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw SystemError(error.message());
  }
}

void PosixSystem::set_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    raise_errno(errno);
  }
}

// Writes a temporary file and renames it over the target, so a reader sees either the old content
// or the new, never half of it.
void PosixSystem::write_atomic(const fs::path& path, const std::string& text) {
  // The temporary file lies beside the target because rename cannot cross file systems.
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    raise_errno(errno);
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      raise_errno(error);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    raise_errno(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    raise_errno(error);
  }
}

void PosixSystem::create_empty(const fs::path& path) {
  // Without O_TRUNC an existing file keeps its content; mode 0600 applies to a new one. O_NOFOLLOW
  // refuses a symbolic link as the last part of the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    raise_errno(errno);
  }
  ::close(fd);
}

int PosixSystem::open_for_append(const fs::path& path) {
  // Has no O_CREAT, so the file must exist already. The caller owns the descriptor and gives it
  // back through close_fd.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    raise_errno(errno);
  }
  ::lseek(fd, 0, SEEK_END);
  return fd;
}

void PosixSystem::close_fd(int fd) { ::close(fd); }

std::unique_ptr<ChildProcess> PosixSystem::launch(const LaunchSpec& plan) {
  std::vector<std::string> env_texts;
  env_texts.reserve(plan.environment.size());
  for (const auto& [name, value] : plan.environment) {
    env_texts.push_back(name + "=" + value);
  }
  // The pointers refer into env_texts, which is complete by now and must not change until the
  // spawn is done.
  std::vector<char*> envp;
  for (auto& text : env_texts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::string program = plan.program.string();
  std::vector<std::string> arg_texts{program};
  arg_texts.insert(arg_texts.end(), plan.arguments.begin(), plan.arguments.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 1 and 2 have no close-on-exec flag, so they survive into the new program.
  // They are made before the descriptors from 3 up are closed, which includes the original.
  if (plan.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, plan.output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, plan.output_fd, STDERR_FILENO);
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, null_fd, STDIN_FILENO);
  }
  // The window system's and the web engine's descriptors stay with the application.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, plan.working_folder.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals would carry over to the child. An empty mask and default handling
  // make sure that SIGTERM from terminate reaches it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns its error code and does not set errno, so that value is what gets raised.
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (null_fd >= 0) {
    ::close(null_fd);
  }
  if (error != 0) {
    raise_errno(error);
  }
  return std::make_unique<PosixChild>(pid);
}

bool PosixSystem::exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool PosixSystem::is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> PosixSystem::read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad() || !is_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

Environment PosixSystem::own_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t eq = text.find('=');
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c". Entries
    // without a name are skipped.
    if (eq == std::string_view::npos || eq == 0) {
      continue;
    }
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

long PosixSystem::own_pid() { return static_cast<long>(::getpid()); }

void SteadyWaitClock::sleep(std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); }

}  // namespace tavrin::shell
