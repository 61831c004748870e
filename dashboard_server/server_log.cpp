/*
 * Opens the server's log and routes what the process prints into it. The log is first cut to its
 * size limit and opened behind a sink; then stdout and stderr are replaced by a pipe, and a
 * detached thread splits what arrives there into lines for the logger. The sink cleans each
 * message, rotates the files when one would overflow and writes. Cutting must come before the sink
 * opens the file, because the sink reads the size once on opening and from then on counts its own
 * writes.
 */
#include "dashboard_server/server_log.h"

#include <fcntl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Keeps the last LOG_FILE_LIMIT bytes of `file` at its start and truncates the rest.
void cut_to_tail(const fs::path& file) {
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(file, error)) || !fs::is_regular_file(file, error)) {
    return;
  }
  const auto size = fs::file_size(file, error);
  if (error || size <= LOG_FILE_LIMIT) {
    return;
  }
  // O_NOFOLLOW makes the open fail if the path has become a symlink since the check above.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return;
  }
  // The whole tail is held in memory before anything is written, so the two ranges may overlap: a
  // file 100 bytes over the limit is read from offset 100 and written back at 0.
  std::vector<char> tail(LOG_FILE_LIMIT);
  const off_t from = static_cast<off_t>(size - LOG_FILE_LIMIT);
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  size_t put = 0;
  while (put < got) {
    const ssize_t n = ::pwrite(fd, tail.data() + put, got - put, static_cast<off_t>(put));
    if (n <= 0) {
      break;
    }
    put += static_cast<size_t>(n);
  }
  // Truncates only after a complete write-back.
  if (put == got && ::ftruncate(fd, static_cast<off_t>(got)) == 0) {
    ::fsync(fd);
  }
  ::close(fd);
}

// "server.log" rotated the way the dashboard and the desktop shell expect: "server.log.1"
// (newest) to "server.log.9"; a line that would take the file past the limit first moves
// every file up by one. Write failures are dropped silently.
class ServerLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ServerLogSink(fs::path file, bool rotate_now) : file_(std::move(file)) {
    open();
    if (rotate_now && size_ > 0) {
      rotate();
    }
  }
  ~ServerLogSink() override {
    if (out_ != nullptr) {
      std::fclose(out_);
    }
  }

 protected:
  // The base sink calls this with its mutex held, which also guards the stream and the byte count.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t raw;
    formatter_->format(msg, raw);
    std::string_view text(raw.data(), raw.size());
    // Trailing line ends go first, since cleaning would turn them into spaces; exactly one newline
    // is added back.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    const std::string formatted = clean_log_text(text) + "\n";
    // An empty file is not rotated, so a single line larger than the limit is still written.
    if (size_ + formatted.size() > LOG_FILE_LIMIT && size_ > 0) {
      rotate();
    }
    if (out_ != nullptr && std::fwrite(formatted.data(), 1, formatted.size(), out_) == formatted.size()) {
      size_ += formatted.size();
    }
  }
  void flush_() override {
    if (out_ != nullptr) {
      std::fflush(out_);
    }
  }

 private:
  void open() {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      // A file made by an older build (or by hand) may be readable by others.
      ::fchmod(fd, 0600);
    }
    out_ = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    std::error_code error;
    const auto size = fs::file_size(file_, error);
    size_ = error ? 0 : static_cast<std::uintmax_t>(size);
  }
  void rotate() {
    // Closed before the renames, or the stream would go on writing into the renamed file.
    if (out_ != nullptr) {
      std::fclose(out_);
      out_ = nullptr;
    }
    std::error_code error;
    const std::string base = file_.string();
    fs::remove(base + "." + std::to_string(LOG_FILES_KEPT), error);
    // Runs from the highest number down so that each target name is already free: with nine kept,
    // 8 becomes 9, then 7 becomes 8. Upwards, each rename would overwrite the next file.
    for (int i = LOG_FILES_KEPT - 1; i >= 1; --i) {
      const std::string from = base + "." + std::to_string(i);
      if (fs::exists(fs::symlink_status(from, error))) {
        fs::rename(from, base + "." + std::to_string(i + 1), error);
      }
    }
    fs::rename(file_, base + ".1", error);
    open();
  }

  fs::path file_;
  std::FILE* out_ = nullptr;
  std::uintmax_t size_ = 0;
};

}  // namespace

// Keeps a message on one line and free of terminal control codes: printable ASCII and valid UTF-8
// pass, line breaks and tabs become spaces, and an escape byte becomes the text \x1b.
std::string clean_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape_byte = [&out](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back(' ');
      ++i;
    } else if (c < 0x80) {
      escape_byte(c);
      ++i;
    } else {
      // One UTF-8 sequence: its length from the lead byte, then its continuation bytes.
      size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // The lead byte gives the top bits and each continuation byte adds six: E2 82 AC goes 0x2,
      // 0x82, 0x20AC.
      uint32_t cp = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
      bool valid = length != 0 && i + length <= text.size();
      for (size_t k = 1; valid && k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        valid = (b & 0xC0) == 0x80;
        cp = (cp << 6) | (b & 0x3F);
      }
      // Rejects overlong forms, such as C0 AF, which decodes to 0x2F, below the two-byte minimum
      // of 0x80.
      const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
      valid = valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      // Only the lead byte is consumed, so readable text after a broken sequence survives.
      if (!valid) {
        escape_byte(c);
        ++i;
      } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
          out.push_back(kHex[(cp >> shift) & 0xF]);
        }
        i += length;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
    }
  }
  return out;
}

// The cut counts bytes and may split a UTF-8 sequence; the sink then escapes the leftover bytes.
std::string log_line(std::string_view text) {
  std::string line(text.substr(0, LOG_LINE_LIMIT));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

std::shared_ptr<spdlog::logger> open_server_log(const fs::path& root) {
  const fs::path log = root / "server.log";
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(log, error))) {
    throw SymlinkLogError();
  }
  cut_to_tail(log);
  for (int i = 1; i <= LOG_FILES_KEPT; ++i) {
    const fs::path older = root / ("server.log." + std::to_string(i));
    cut_to_tail(older);
    if (!fs::is_symlink(fs::symlink_status(older, error)) && fs::is_regular_file(older, error)) {
      ::chmod(older.c_str(), 0600);
    }
  }
  const auto size = fs::exists(log, error) ? fs::file_size(log, error) : 0;
  // A file that was just cut is exactly at the limit, so it is rotated at once and logging starts
  // in an empty file.
  auto sink = std::make_shared<ServerLogSink>(log, !error && size >= LOG_FILE_LIMIT);
  auto logger = std::make_shared<spdlog::logger>("server", sink);
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  // The default handler prints to stderr, which configure_logs feeds back into this logger.
  logger->set_error_handler([](const std::string&) {});
  return logger;
}

std::shared_ptr<spdlog::logger> configure_logs(const fs::path& root) {
  auto logger = open_server_log(root);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot open the log pipe");
  }
  // Text still buffered goes to the original streams before they are replaced.
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot redirect the standard streams");
  }
  ::close(fds[1]);
  // A pipe would otherwise be fully buffered, delaying lines until the buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int read_end = fds[0];
  // Feeds the log for the life of the process; it ends only with the process.
  std::thread([logger, read_end] {
    // Holds an unfinished line between reads.
    std::string pending;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(read_end, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      pending.append(buffer.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        // The text is passed as an argument, so braces in it are not read as format fields.
        logger->info("{}", log_line(std::string_view(pending).substr(start, nl - start)));
        start = nl + 1;
      }
      pending.erase(0, start);
      // Bounds memory when a writer never ends its line: the start is logged, the excess dropped,
      // and later bytes begin a new line.
      if (pending.size() > LOG_LINE_LIMIT) {
        logger->info("{}", log_line(pending));
        pending.clear();
      }
    }
  }).detach();
  spdlog::set_default_logger(logger);
  return logger;
}

}  // namespace tavrin
