// The server log: "server.log" in the data root with nine older files ("server.log.1", the
// newest, to "server.log.9"), each at most 5 MB, one undecorated line per message.
//
// `open_server_log` prepares the files and returns the rotating logger; `configure_logs`
// also turns the process's standard output and standard error into that log, line by line,
// so every component's console output, warnings and traces land in it.
// Thread-safety: the logger is spdlog's thread-safe one; `configure_logs` runs once, on the
// launcher's thread, and starts the thread "server-log" that feeds the log from the pipe the
// standard streams now write to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace spdlog {
class logger;
}

namespace tavrin {

inline constexpr std::uintmax_t LOG_FILE_LIMIT = 5 * 1024 * 1024;
inline constexpr int LOG_FILES_KEPT = 9;
inline constexpr size_t LOG_LINE_LIMIT = 65536;

// "server.log" is a symbolic link: the backend refuses to start.
class SymlinkLogError : public RuntimeError {
 public:
  SymlinkLogError() : RuntimeError("Refusing symlink log") {}
};

// Cuts each existing, non-link log file above 5 MB to its last 5 MB in place, opens the
// rotating logger on "server.log" (rotated at once when it is already 5 MB or more) and
// returns it. Raises SymlinkLogError for a linked "server.log".
std::shared_ptr<spdlog::logger> open_server_log(const std::filesystem::path& root);

// Every message the logger writes passes `clean_log_text`; "server.log" and its older files
// are private to the user (0600), whatever mode they had.
//
// open_server_log, then the standard streams go to the log: each line of output (its first
// 65536 characters, line break removed) becomes one log line.
std::shared_ptr<spdlog::logger> configure_logs(const std::filesystem::path& root);

// `text` safe to stand on one log line: line breaks and tabs become blanks, every other
// control character (C0, DEL, C1) and the line and paragraph separators U+2028 and U+2029
// are written as escapes ("\x1b", "\u2028"), and a byte that is not UTF-8 as "\xNN". A
// caller's text can therefore neither forge a line nor drive the terminal that shows the log.
std::string clean_log_text(std::string_view text);

// The text of one log line for one write: the first 65536 characters, trailing line breaks
// removed.
std::string log_line(std::string_view text);

}  // namespace tavrin
