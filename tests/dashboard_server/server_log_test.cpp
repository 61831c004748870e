/*
 * Checks how the server's log files are opened, cut, rotated and written. The file tests take a
 * folder from kit::TestRuntime, put old log files there where they matter, open the log with
 * open_server_log and compare the files afterwards. The text helpers clean_log_text and log_line
 * are also fed directly, from tables of input and expected output.
 */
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

// The running numbers make stretches of the text differ, so a tail taken from a wrong offset does
// not compare equal. The last number may be cut short to hit the exact size.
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
    // With its first 1 MiB cut away the file is left at the 5 MiB limit, with no room for this
    // line, so the old text has to end up in server.log.1.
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
  // Read while the logger is still open and without a flush, so a line has to reach the file as it
  // is logged.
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
  // A file of exactly the limit is allowed: five lines of 1 MiB stay together, and the next write
  // starts the new file.
  EXPECT_EQ(fs::file_size(rt.root() / "server.log"), LOG_FILE_LIMIT);
  log->info("next");
  EXPECT_EQ(read(rt.root() / "server.log"), "next\n");
  EXPECT_EQ(fs::file_size(rt.root() / "server.log.1"), LOG_FILE_LIMIT);
}

TEST(ServerLogLine, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"two\nlines\r\nand\ttab", "two lines  and tab"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
      {"c1 \xc2\x85 and \xc2\x9b", "c1 \\u0085 and \\u009b"},
      {"separators \xe2\x80\xa8 \xe2\x80\xa9", "separators \\u2028 \\u2029"},
      {"raw bytes \x9b \xff \xc2", "raw bytes \\x9b \\xff \\xc2"},
      {"kept: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80 \xc2\xa0", "kept: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80 \xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_log_text(c.in), c.out) << c.in;
  }
  // Through the logger: a message is one line whatever it carries.
  kit::TestRuntime rt;
  auto log = open_server_log(rt.root());
  log->warn("Slow API response: {} {}", "GET", "/api/x\nForged line\r\nAnother");
  log->flush();
  EXPECT_EQ(read(rt.root() / "server.log"), "Slow API response: GET /api/x Forged line  Another\n");
}

TEST(ServerLogFiles, ArePrivateWhateverModeTheyHadAndAfterRotation) {
  kit::TestRuntime rt;
  for (const char* name : {"server.log", "server.log.1", "server.log.2"}) {
    std::ofstream(rt.root() / name) << "old\n";
    fs::permissions(rt.root() / name, fs::perms(0644));
  }
  auto mode = [&](const char* name) { return fs::status(rt.root() / name).permissions() & fs::perms::all; };
  auto log = open_server_log(rt.root());
  for (const char* name : {"server.log", "server.log.1", "server.log.2"}) {
    EXPECT_EQ(mode(name), fs::perms(0600)) << name;
  }
  const std::string line(1024 * 1024 - 1, 'a');
  for (int i = 0; i < 6; ++i) {
    log->info("{}", line);
  }
  // The 4 old bytes plus four 1 MiB lines fit; the fifth line would pass 5 MiB and rotates, so the
  // new file holds lines five and six with their line feeds.
  EXPECT_EQ(read(rt.root() / "server.log").size(), 2 * line.size() + 2) << "rotated once";
  for (const char* name : {"server.log", "server.log.1", "server.log.2", "server.log.3"}) {
    EXPECT_EQ(mode(name), fs::perms(0600)) << name;
  }
}

TEST(ServerLogLine, OneLinePerWrite) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One line end is dropped from the end, "\r\n" counting as one, while inner breaks stay. Text is
  // capped at 65536 bytes.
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
