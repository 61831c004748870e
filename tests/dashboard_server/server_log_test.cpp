#include "dashboard_server/server_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <string>

#include "kit/test_runtime.h"

namespace tavrin {
namespace server_log_test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string numbered(size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += std::to_string(i) + "\n";
  }
  text.resize(bytes);
  return text;
}

TEST(ServerLogStart, OversizedLogIsCutToItsTailAndRotated) {
  kit::TestRuntime rt;
  const std::string content = numbered(6 * 1024 * 1024);
  std::ofstream(rt.root() / "server.log", std::ios::binary) << content;
  const std::string older = numbered(LOG_FILE_LIMIT + 100);
  std::ofstream(rt.root() / "server.log.3", std::ios::binary) << older;
  {
    auto log = open_server_log(rt.root());
    log->info("first line");
  }
  EXPECT_EQ(read(rt.root() / "server.log"), "first line\n");
  EXPECT_EQ(read(rt.root() / "server.log.1"), content.substr(content.size() - LOG_FILE_LIMIT));
  // Older files are cut too, then shifted up by the rotation.
  EXPECT_EQ(read(rt.root() / "server.log.4"), older.substr(100));
}

TEST(ServerLogStart, SmallLogIsAppendedAndLinesAreBare) {
  kit::TestRuntime rt;
  std::ofstream(rt.root() / "server.log") << "earlier\n";
  auto log = open_server_log(rt.root());
  log->warn("Slow API response: {}", "GET /api/state");
  log->error("second");
  EXPECT_EQ(read(rt.root() / "server.log"), "earlier\nSlow API response: GET /api/state\nsecond\n");
  EXPECT_FALSE(fs::exists(rt.root() / "server.log.1"));
}

TEST(ServerLogStart, SymlinkedLogIsRefused) {
  kit::TestRuntime rt;
  std::ofstream(rt.root() / "elsewhere.txt") << "x";
  fs::create_symlink(rt.root() / "elsewhere.txt", rt.root() / "server.log");
  try {
    open_server_log(rt.root());
    ADD_FAILURE() << "a linked log was opened";
  } catch (const SymlinkLogError& error) {
    EXPECT_STREQ(error.what(), "Refusing symlink log");
  }
  EXPECT_EQ(read(rt.root() / "elsewhere.txt"), "x");
}

TEST(ServerLogRotation, LineThatWouldPassTheLimitStartsANewFile) {
  kit::TestRuntime rt;
  auto log = open_server_log(rt.root());
  const std::string line(1024 * 1024 - 1, 'a');  // with its line feed exactly 1 MB
  for (int i = 0; i < 5; ++i) {
    log->info("{}", line);
  }
  EXPECT_EQ(fs::file_size(rt.root() / "server.log"), LOG_FILE_LIMIT);
  log->info("next");
  EXPECT_EQ(read(rt.root() / "server.log"), "next\n");
  EXPECT_EQ(fs::file_size(rt.root() / "server.log.1"), LOG_FILE_LIMIT);
}

TEST(ServerLogLine, OneLinePerWrite) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"trailing\n", "trailing"},
      {"crlf\r\n", "crlf"},
      {"\n", ""},
      {"inner\nbreak", "inner\nbreak"},
      {std::string(70000, 'x'), std::string(65536, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_line(c.in), c.out) << c.in.substr(0, 20);
  }
}

}  // namespace
}  // namespace server_log_test
}  // namespace tavrin
