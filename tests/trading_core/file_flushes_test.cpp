#include "trading_core/file_flushes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Files with unflushed bytes, closed with the fixture.
class FlushFiles {
 public:
  explicit FlushFiles(int count) {
    std::string pattern = (fs::temp_directory_path() / "tavrin-flush-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    for (int i = 0; i < count; ++i) {
      const int fd = ::open((dir_ / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const std::string bytes(4096 * (i + 1), 'x');
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      fds_.push_back(fd);
    }
  }
  ~FlushFiles() {
    for (const int fd : fds_) {
      ::close(fd);
    }
    fs::remove_all(dir_);
  }
  // The files' descriptors, with a closed one (which cannot be flushed) at each of `bad`.
  std::vector<int> with_bad_at(const std::vector<std::size_t>& bad) const {
    std::vector<int> fds = fds_;
    for (const std::size_t i : bad) {
      fds[i] = -1;
    }
    return fds;
  }

 private:
  fs::path dir_;
  std::vector<int> fds_;
};

// Each file's result comes back in its own place, whichever thread flushed it, and whatever
// other writes are flushing at the same time.
TEST(FileFlushes, EachFilesResultInItsPlace) {
  struct Case {
    const char* label;
    int files;
    std::vector<std::size_t> bad;
  };
  const Case cases[] = {
      {"one file", 1, {}},
      {"one file that cannot be flushed", 1, {0}},
      {"three files", 3, {}},
      {"the first of three cannot be flushed", 3, {0}},
      {"the last of three cannot be flushed", 3, {2}},
      {"six files, two cannot be flushed", 6, {1, 4}},
  };
  FileFlushes flushes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FlushFiles files(c.files);
    std::vector<int> expected(static_cast<std::size_t>(c.files), 0);
    for (const std::size_t i : c.bad) {
      expected[i] = EBADF;
    }
    EXPECT_EQ(flushes.flush_all(files.with_bad_at(c.bad)), expected);
  }
  EXPECT_TRUE(flushes.flush_all({}).empty());

  // Writers flushing at once each get their own files' results.
  const FlushFiles files(4);
  std::vector<std::thread> writers;
  std::vector<std::vector<int>> got(8);
  for (std::size_t w = 0; w < got.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        got[w] = flushes.flush_all(files.with_bad_at({w % 4}));
        std::vector<int> expected(4, 0);
        expected[w % 4] = EBADF;
        if (got[w] != expected) {
          return;
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  for (std::size_t w = 0; w < got.size(); ++w) {
    std::vector<int> expected(4, 0);
    expected[w % 4] = EBADF;
    EXPECT_EQ(got[w], expected) << "writer " << w;
  }
}

}  // namespace
}  // namespace tavrin
