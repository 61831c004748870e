/*
 * Reads NAME=value files into the environment store and replaces private files without exposing a
 * half-written one. Both ways of filling the store go through the same parser and differ in what
 * counts as unset: one skips names that are present, the other also fills blank ones. The write
 * goes to a temporary file named after the process and is then renamed; the leftover removal
 * recognises that name, so the two must change together.
 */
#include "dashboard_server/env_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/env_store.h"
#include "platform/json_text.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The length check keeps a lone quote from counting as both ends of a pair. Single-quoted text is
// taken as it stands; in double quotes a backslash is dropped only before a quote or another
// backslash, so \n stays two characters.
std::string unquote(std::string_view value) {
  value = trim_blanks(value);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    const std::string_view inner = value.substr(1, value.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '"' || inner[i + 1] == '\\')) {
        ++i;
      }
      out.push_back(inner[i]);
    }
    return out;
  }
  return std::string(value);
}

// Reads errno, so callers restore the value of the failed call before coming here.
[[noreturn]] void fail(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_env_file(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::ifstream in(file);
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view text = trim_blanks(line);
    if (text.empty() || text.front() == '#') {
      continue;
    }
    if (text.starts_with("export ")) {
      text = trim_blanks(text.substr(7));
    }
    // The first "=" splits the line, so a value may hold more of them: A=b=c gives the value
    // "b=c".
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view name = trim_blanks(text.substr(0, eq));
    if (name.empty()) {
      continue;
    }
    pairs.emplace_back(std::string(name), unquote(text.substr(eq + 1)));
  }
  return pairs;
}

int load_env_file(EnvStore& env, const fs::path& file) {
  int set = 0;
  for (const auto& [name, value] : read_env_file(file)) {
    // Presence is what counts: a name that is set to an empty value is left alone here, unlike in
    // fill_empty_from_files.
    if (!env.contains(name)) {
      env.set(name, value);
      ++set;
    }
  }
  return set;
}

void fill_empty_from_files(EnvStore& env, const fs::path& primary, const fs::path& legacy) {
  std::map<std::string, std::string> values;
  // Legacy goes first so that primary overwrites it. Blank values are not stored, so a blank NAME
  // in primary leaves the legacy value in force.
  for (const fs::path* file : {&legacy, &primary}) {
    for (auto& [name, value] : read_env_file(*file)) {
      const std::string_view trimmed = trim_blanks(value);
      if (!trimmed.empty()) {
        values[name] = std::string(trimmed);
      }
    }
  }
  for (const auto& [name, value] : values) {
    if (trim_blanks(env.get_or(name, "")).empty()) {
      env.set(name, value);
    }
  }
}

std::vector<std::string> remove_private_write_leftovers(const fs::path& file) {
  const std::string prefix = "." + file.filename().string() + ".tmp-";
  std::vector<std::string> removed;
  std::error_code error;
  for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The size test is needed because a name that ends at the prefix has no non-digit either and
    // would pass the digit test.
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      continue;
    }
    std::error_code kind_error;
    std::error_code remove_error;
    // symlink_status does not follow links, so a link with a matching name is left in place.
    if (fs::is_regular_file(fs::symlink_status(it->path(), kind_error)) && fs::remove(it->path(), remove_error)) {
      removed.push_back(name);
    }
  }
  return removed;
}

void write_private_file(const fs::path& file, std::string_view text, unsigned mode) {
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    fail("Cannot create", temp);
  }
  size_t written = 0;
  // write may take only part of the text, so the loop continues from what was accepted; an
  // interrupted call is repeated.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail("Cannot write", temp);
    }
    written += static_cast<size_t>(n);
  }
  // The umask can narrow the mode given to open, and an existing temporary file keeps its old one,
  // so the mode is set again. The data is synced before the rename so that the final name does not
  // point at unwritten content after a crash.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    fail("Cannot flush", temp);
  }
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("Cannot replace", file);
  }
  // Syncing the folder makes the rename itself durable. It is best effort: the file is already
  // replaced, so a failure here is not reported.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tavrin
