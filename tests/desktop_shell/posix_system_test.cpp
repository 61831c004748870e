/*
 * Exercises PosixSystem against the real operating system: loopback sockets, files on disk and
 * /bin/sh children. Tests that touch the disk work inside a TempFolder, which is removed when the
 * test's scope ends. The launch tests fill a LaunchSpec, start it, and observe the child from
 * outside, through its log, a marker file it creates, or the ChildProcess handle. Where a child's
 * progress matters, the test waits for a visible sign before it goes on.
 */
#include "desktop_shell/posix_system.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "kit/server_process.h"

namespace posix_system_test {
namespace {

using namespace tavrin::shell;
namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable,
    // non-const string.
    std::string pattern = (fs::temp_directory_path() / "tavrin-shell-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky: a regular
  // file's 0100600 becomes 0600.
  return info.st_mode & 07777;
}

// Polls running() instead of calling wait_exit(), so a child that doesn't end gives false after
// the limit rather than hanging the suite.
bool wait_for_exit(ChildProcess& child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (child.running()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(PortProbe, ABoundPortFailsAndAFreeOneBinds) {
  PosixSystem system("/nowhere/Tavrin");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the kernel to pick a free one; getsockname below reads
  // back its choice, in network byte order.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  EXPECT_EQ(system.probe_port(port), PortProbe::bind_failed);
  ::close(fd);
  EXPECT_EQ(system.probe_port(port), PortProbe::free);
  // The probe never listens: the port stays free after it.
  EXPECT_EQ(system.probe_port(port), PortProbe::free);
}

TEST(Files, TheResourceFolderLiesBesideTheProgram) {
  TempFolder temp;
  PosixSystem system(temp.path / "Tavrin");
  // The same object is asked before and after the folder appears, so the answer has to follow the
  // disk and not a result kept from construction.
  EXPECT_FALSE(system.resource_folder().has_value());
  fs::create_directories(temp.path / "Tavrin-resources");
  EXPECT_EQ(system.resource_folder(), temp.path / "Tavrin-resources");
}

TEST(Files, WritesAtomicallyReadsOnlyUtf8AndReportsTheSystemsDescription) {
  TempFolder temp;
  PosixSystem system("/nowhere/Tavrin");
  const fs::path file = temp.path / "e.env";
  system.write_atomic(file, "A=1\n");
  system.write_atomic(file, "B=2\n");
  EXPECT_EQ(read_all(file), "B=2\n");
  // A temporary left beside e.env would make this count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path), fs::directory_iterator()), 1) << "no temporary left";
  system.set_mode(file, 0600);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(system.read_utf8(file), "B=2\n");

  // 0xE9 is a whole letter in Latin-1, but in UTF-8 it opens a three-byte sequence, and here
  // nothing follows it.
  std::ofstream(temp.path / "latin1", std::ios::binary) << "caf\xe9";
  EXPECT_FALSE(system.read_utf8(temp.path / "latin1").has_value());
  EXPECT_FALSE(system.read_utf8(temp.path / "absent").has_value());
  try {
    system.write_atomic(temp.path / "missing" / "e.env", "x");
    FAIL() << "a write into a missing folder succeeded";
  } catch (const SystemError& failure) {
    // The message is the bare system text, with no path or prefix added.
    EXPECT_STREQ(failure.what(), "No such file or directory");
  }
  EXPECT_THROW(system.set_mode(temp.path / "absent", 0600), SystemError);
}

TEST(Files, Utf8Check) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Accepted are empty text, ASCII and sequences of two, three and four bytes. Refused are a lead
  // byte alone, an overlong form of '/' (C0 AF), the surrogate U+D800 (ED A0 80), a byte UTF-8
  // never uses (FF), and a sequence cut short after valid text.
  const std::vector<Case> cases = {
      {"", true},           {"plain", true},         {"\xc3\xa9", true},      {"\xe2\x80\xa6", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},   {"\xc0\xaf", false},     {"\xed\xa0\x80", false},
      {"\xff", false},      {"a\xe2\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.text), c.valid) << c.text;
  }
}

TEST(Launch, TheChildGetsExactlyItsEnvironmentFolderAndTheLogAfterItsOldContent) {
  TempFolder temp;
  PosixSystem system("/nowhere/Tavrin");
  const fs::path log = temp.path / "server.log";
  std::ofstream(log) << "older\n";
  LaunchSpec plan;
  plan.program = "/bin/sh";
  // Sorting fixes the order of the environment, and the last command writes to stderr to show that
  // both streams reach the log.
  plan.arguments = {"-c", "pwd; env | sort; ls /proc/self/fd | wc -l; echo oops >&2"};
  plan.working_folder = temp.path;
  plan.environment = {{"PATH", "/usr/bin:/bin"}, {"TAVRIN_DATA_DIR", temp.path.string()}};
  plan.output_fd = system.open_for_append(log);
  std::unique_ptr<ChildProcess> child = system.launch(plan);
  // The child writes through its own copy of the descriptor, so the parent can close this one as
  // soon as launch returns.
  system.close_fd(plan.output_fd);
  // The log is complete only after the shell has ended, so the wait must come before the read.
  child->wait_exit();
  EXPECT_FALSE(child->running());
  const std::string text = read_all(log);
  // pwd, the environment (sh adds PWD), then the descriptors: 0, 1, 2 and the one `ls` opens.
  EXPECT_EQ(text, "older\n" + temp.path.string() + "\nPATH=/usr/bin:/bin\nPWD=" + temp.path.string() +
                      "\nTAVRIN_DATA_DIR=" + temp.path.string() + "\n4\noops\n");
}

TEST(Launch, AProgramThatCannotRunIsASystemError) {
  TempFolder temp;
  PosixSystem system("/nowhere/Tavrin");
  LaunchSpec plan;
  plan.program = temp.path / "absent";
  plan.working_folder = temp.path;
  // The failure surfaces from launch itself, not as a child that starts and exits at once.
  EXPECT_THROW(system.launch(plan), SystemError);
}

TEST(ChildProcess, SigtermEndsAPlainChildAndSigkillOneThatIgnoresIt) {
  TempFolder temp;
  PosixSystem system("/nowhere/Tavrin");
  LaunchSpec plan;
  plan.program = "/bin/sh";
  plan.working_folder = temp.path;
  plan.environment = {{"PATH", "/usr/bin:/bin"}};

  // With exec the shell becomes sleep, so SIGTERM reaches the process that would otherwise run for
  // 30 seconds.
  plan.arguments = {"-c", "exec sleep 30"};
  std::unique_ptr<ChildProcess> plain = system.launch(plan);
  EXPECT_TRUE(plain->running());
  plain->terminate();
  EXPECT_TRUE(wait_for_exit(*plain, std::chrono::seconds(5)));

  const fs::path ready = temp.path / "ready";
  // The marker file is created after the trap is set. Waiting for it ensures SIGTERM can't arrive
  // earlier, when its default action would still end the shell.
  plan.arguments = {"-c", "trap '' TERM; touch " + ready.string() + "; while :; do sleep 0.05; done"};
  std::unique_ptr<ChildProcess> stubborn = system.launch(plan);
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stubborn->terminate();
  // Leaves time for a wrongly delivered end to show; checked at once, a dying child could still
  // count as running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(stubborn->running());
  stubborn->kill();
  stubborn->wait_exit();
  EXPECT_FALSE(stubborn->running());
  stubborn->kill();  // after the exit: no signal goes to a reused process number
}

}  // namespace
}  // namespace posix_system_test
