#include "trading_core/storage.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/state_json.h"
#include "trading_core/activity_record.h"
#include "trading_core/storage_policy.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_os(const std::string& what, const fs::path& file, int err) {
  throw TavrinError(ErrorKind::OS, what + " " + file.filename().string() + ": " + std::strerror(err));
}

std::string home_folder(const EnvStore& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) {
    return *home;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  throw RuntimeError("The home folder is unknown, so the data folder cannot be placed");
}

// Creates every missing folder of `dir` with mode 0700.
void create_private_dirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built.empty() || built == built.root_path()) {
      continue;
    }
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      raise_os("Could not create folder", built, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw TavrinError(ErrorKind::OS, "Data folder " + dir.string() + " is not a folder");
  }
}

void narrow_to_owner(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), 0700);
  }
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string out(8, 'a');
  for (char& c : out) {
    c = kChars[pick(rng)];
  }
  return out;
}

void write_all(int fd, std::string_view bytes, const fs::path& target) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      raise_os("Could not write", target, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::size_t pieces_size(const TextPieces& pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces) {
    size += piece->size();
  }
  return size;
}

std::string join_pieces(const TextPieces& pieces) {
  std::string out;
  out.reserve(pieces_size(pieces));
  for (const auto& piece : pieces) {
    out += *piece;
  }
  return out;
}

// After a gathered write of `written` bytes from `iov[first]` on: moves `first` past the
// pieces that went out whole and the one a short write stopped in to where it stopped.
void skip_written(std::vector<iovec>& iov, std::size_t& first, std::size_t written) {
  while (first < iov.size() && written >= iov[first].iov_len) {
    written -= iov[first].iov_len;
    ++first;
  }
  if (first < iov.size()) {
    iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + written;
    iov[first].iov_len -= written;
  }
}

// Writes the pieces back to back with gathered writes: the kernel copies each piece from
// where it lies, with no joined copy of the whole content in between.
void write_pieces(int fd, const TextPieces& pieces, const fs::path& target) {
  static constexpr std::size_t kBatch = 512;  // below every system's IOV_MAX
  std::vector<iovec> batch;
  batch.reserve(std::min(pieces.size(), kBatch));
  std::size_t next = 0;
  while (next < pieces.size()) {
    batch.clear();
    for (; next < pieces.size() && batch.size() < kBatch; ++next) {
      if (!pieces[next]->empty()) {
        batch.push_back(iovec{const_cast<char*>(pieces[next]->data()), pieces[next]->size()});
      }
    }
    std::size_t first = 0;
    while (first < batch.size()) {
      const ssize_t n = ::writev(fd, batch.data() + first, static_cast<int>(batch.size() - first));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        raise_os("Could not write", target, errno);
      }
      skip_written(batch, first, static_cast<std::size_t>(n));
    }
  }
}

// Writes `iov` at `offset` of `fd`, all of it.
void write_run_at(int fd, std::vector<iovec>& iov, off_t offset, const fs::path& target) {
  static constexpr std::size_t kBatch = 512;  // below every system's IOV_MAX
  std::size_t first = 0;
  while (first < iov.size()) {
    const std::size_t count = std::min(iov.size() - first, kBatch);
    const ssize_t n = ::pwritev(fd, iov.data() + first, static_cast<int>(count), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      raise_os("Could not write", target, errno);
    }
    offset += n;
    skip_written(iov, first, static_cast<std::size_t>(n));
  }
}

// Writes `pieces` over a file that holds `old` back to back: a piece that lies at the offset
// where the same piece (the same shared text) lay is already there and is not written again.
// A large file that changes in a few places (the paper wallet: its head and its newest
// positions) costs the disk those places instead of the whole file. Leaves the file's offset
// at the content's end.
void write_pieces_over(int fd, const TextPieces& pieces, const TextPieces& old, const fs::path& target) {
  std::vector<iovec> run;
  off_t run_at = 0;
  std::size_t at = 0;
  std::size_t old_index = 0;
  std::size_t old_at = 0;
  for (const auto& piece : pieces) {
    if (piece->empty()) {
      continue;
    }
    while (old_index < old.size() && (old_at < at || old[old_index]->empty())) {
      old_at += old[old_index]->size();
      ++old_index;
    }
    const bool in_place = old_index < old.size() && old_at == at && old[old_index].get() == piece.get();
    if (in_place) {
      write_run_at(fd, run, run_at, target);
      run.clear();
    } else {
      if (run.empty()) {
        run_at = static_cast<off_t>(at);
      }
      run.push_back(iovec{const_cast<char*>(piece->data()), piece->size()});
    }
    at += piece->size();
  }
  write_run_at(fd, run, run_at, target);
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at)) {
    raise_os("Could not write", target, errno);
  }
}

void write_content(int fd, const StateText& content, const fs::path& target) {
  if (content.text != nullptr) {
    write_all(fd, *content.text, target);
  } else if (content.pieces != nullptr) {
    write_pieces(fd, *content.pieces, target);
  }
}

std::size_t content_size(const StateText& content) {
  return content.text != nullptr     ? content.text->size()
         : content.pieces != nullptr ? pieces_size(*content.pieces)
                                     : 0;
}

// Copies the bytes from `from` up to `length` of `in` to `out` (at its current position).
void copy_prefix(int in, int out, int64_t from, int64_t length, const fs::path& target) {
  loff_t offset = from;
  bool kernel_copy = true;
  while (offset < length && kernel_copy) {
    const ssize_t n = ::copy_file_range(in, &offset, out, nullptr, static_cast<size_t>(length - offset), 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
        kernel_copy = false;
        break;
      }
      raise_os("Could not copy", target, errno);
    }
    if (n == 0) {
      raise_os("Could not copy", target, EIO);  // the source shrank underneath us
    }
  }
  if (offset >= length) {
    return;
  }
  // Only when the kernel cannot copy: a buffer allocated for every append costs more than
  // the copy itself.
  std::vector<char> buf(1 << 20);
  while (offset < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - offset, static_cast<int64_t>(buf.size())));
    const ssize_t n = ::pread(in, buf.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      raise_os("Could not read", target, errno);
    }
    if (n == 0) {
      raise_os("Could not copy", target, EIO);
    }
    write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)), target);
    offset += n;
  }
}

bool has(const Json& row, std::string_view key) { return row.is_object() && row.contains(key); }

// `row[key]` when present, else `fallback`.
Json get_or(const Json& row, std::string_view key, const Json& fallback) {
  return has(row, key) ? member_or_null(row, key) : fallback;
}

std::string text_form(const Json& v) {
  return v.is_string() ? v.get<std::string>() : dump_state_json(v);
}

std::string normalise_account(const Json& account) {
  return account.is_string() && lower_ascii(account.get_ref<const std::string&>()) == "live" ? "live" : "paper";
}

// The account a row of the combined older journal belongs to.
std::string legacy_account(const Json& row) {
  const Json& a = member_or_null(row, "account");
  return a.is_string() && !a.get_ref<const std::string&>().empty() ? lower_ascii(a.get_ref<const std::string&>()) : "paper";
}

constexpr int64_t kLargestJournalId = int64_t{1} << 53;

int64_t id_of(const Json& row) {
  const Json& id = member_or_null(row, "id");
  if (id.is_number_integer()) {
    return id.get<int64_t>();
  }
  if (id.is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(id.get<uint64_t>(), INT64_MAX));
  }
  if (id.is_number_float()) {
    const double d = id.get<double>();
    return to_int64(d, 0);
  }
  if (id.is_string()) {
    try {
      size_t used = 0;
      const std::string& s = id.get_ref<const std::string&>();
      const long long v = std::stoll(s, &used);
      return used == s.size() ? v : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// A row's profit: `pnl_usd`, else `pnl`.
const Json& profit_field(const Json& row) {
  const Json& usd = member_or_null(row, "pnl_usd");
  return usd.is_null() ? member_or_null(row, "pnl") : usd;
}

}  // namespace

DataRoot resolve_data_root(const EnvStore& env) {
  if (auto given = env.get("TAVRIN_DATA_DIR"); given && !given->empty()) {
    std::string text = *given;
    if (text == "~" || text.rfind("~/", 0) == 0) {
      text = home_folder(env) + text.substr(1);
    }
    fs::path root = fs::absolute(fs::path(text)).lexically_normal();
    if (!root.has_filename() && root != root.root_path()) {
      root = root.parent_path();
    }
    return {root, false};
  }
#ifdef __APPLE__
  return {fs::path(home_folder(env)) / "Library" / "Application Support" / "Tavrin Vessa", true};
#else
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return {fs::path(*xdg).lexically_normal() / "Tavrin Vessa", true};
  }
  return {fs::path(home_folder(env)) / ".local" / "share" / "Tavrin Vessa", true};
#endif
}

std::string iso_utc_timestamp(double seconds_since_epoch) {
  const auto micros = static_cast<int64_t>(std::llround(seconds_since_epoch * 1e6));
  int64_t secs = micros / 1'000'000;
  int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

Storage::Storage(fs::path root, const Clock& clock, bool private_root)
    : root_(std::move(root)), data_dir_(root_ / "data"), clock_(clock) {
  create_private_dirs(data_dir_);
  if (private_root) {
    narrow_to_owner(root_);
    narrow_to_owner(data_dir_);
  }
}

fs::path Storage::_path(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw ValueError("State file name must be a plain file name: " + std::string(name));
  }
  return data_dir_ / fs::path(std::string(name));
}

void Storage::set_activity_mirror(ActivityMirror mirror) {
  std::lock_guard guard(lock_);
  mirror_ = std::move(mirror);
}

void Storage::set_journal_recorder(JournalRecorder recorder) {
  std::lock_guard guard(lock_);
  recorder_ = std::move(recorder);
}

std::vector<std::string> remove_state_write_leftovers(const fs::path& data_dir) {
  static constexpr std::string_view kSuffix = ".tmp";
  static constexpr std::string_view kKnown = ".json.";
  std::vector<std::string> removed;
  std::error_code error;
  for (fs::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // "<name>.json." + 8 random characters + ".tmp", as write_replace names them.
    const size_t random_at = name.size() >= kSuffix.size() + 8 ? name.size() - kSuffix.size() - 8 : 0;
    if (random_at < kKnown.size() + 1 || !name.ends_with(kSuffix) ||
        name.compare(random_at - kKnown.size(), kKnown.size(), kKnown) != 0) {
      continue;
    }
    bool random_part = true;
    for (size_t i = random_at; i < random_at + 8; ++i) {
      const char c = name[i];
      random_part = random_part && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    }
    std::error_code kind_error;
    if (!random_part || !fs::is_regular_file(fs::symlink_status(it->path(), kind_error))) {
      continue;
    }
    std::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) {
      removed.push_back(name);
    }
  }
  return removed;
}

namespace {

// Makes the renames into `dir` durable: without it a power loss may bring back the old name.
// False when that is not certain.
bool flush_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    spdlog::warn("Data folder {} could not be opened to flush its renames: {}", dir.filename().string(),
                 std::strerror(errno));
    return false;
  }
  bool flushed = true;
  if (::fsync(fd) != 0) {
    // The files are already in place; raising now would tell the caller that nothing was
    // written. The next write's flush of the folder covers these renames too.
    spdlog::warn("Data folder {} could not flush its renames: {}", dir.filename().string(), std::strerror(errno));
    flushed = false;
  }
  ::close(fd);
  return flushed;
}

// A state file's previous version is kept beside it under this name, and the file's next
// write overwrites it in place instead of making a new file. A new file costs the disk its
// blocks' allocation and, once the old one goes, their freeing (a discard on this kind of
// mount) on top of the bytes themselves; rewriting blocks that are already the file's costs
// the bytes alone. A spare is never the state file while it is written over: it holds a
// temporary name until its new bytes are on the disk, and then takes the target's name in
// one swap with the version it replaces.
std::string spare_name(const std::string& target) { return target + ".spare"; }

// Spares above this size are let go instead: keeping one doubles the file's room on disk.
constexpr off_t kSpareBytes = off_t{32} << 20;
// A spare older than this is let go: the maintenance sweep removes a state file's temporary
// files older than a day, and a claimed spare carries a temporary file's name (with the
// spare's time) until it is written.
constexpr double kSpareAgeSeconds = 12 * 3600.0;

// Whether a file may serve as a spare: one of our own private regular files, not too large,
// with no other name that its rewriting would change.
bool fit_for_spare(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
         st.st_size <= kSpareBytes;
}

// Whether the file at `path` (a state file just replaced) may be kept as a spare.
bool keeps_as_spare(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && fit_for_spare(st);
}

struct Spare {
  int fd = -1;
  struct stat st {};
};

// Takes `target`'s spare under the new temporary name `name` and opens it to be written over;
// nothing when there is none fit for it (one that fails a check is removed). Taking it is a
// rename that fails when another writer took it first, so no two writers share one.
std::optional<Spare> claim_spare([[maybe_unused]] const fs::path& target, [[maybe_unused]] const std::string& name,
                                 [[maybe_unused]] double now_s) {
#if defined(__linux__)
  const std::string spare = spare_name(target.string());
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
    return std::nullopt;
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  struct stat current {};
  const bool fit = fd >= 0 && ::fstat(fd, &st) == 0 && fit_for_spare(st) &&
                   now_s - static_cast<double>(st.st_mtim.tv_sec) < kSpareAgeSeconds &&
                   // Never the file that is the target now (after a crash that kept one name
                   // change of a swap and not the other).
                   (::stat(target.c_str(), &current) != 0 || current.st_ino != st.st_ino || current.st_dev != st.st_dev);
  if (fit) {
    return Spare{fd, st};
  }
  if (fd >= 0) {
    ::close(fd);
  }
  ::unlink(name.c_str());
#endif
  return std::nullopt;
}

// Swaps the names of the new file `a` and the state file `b` in one step; false when `b` is
// missing or not a regular file, or the system cannot. A swap would also succeed with a folder
// or a device in the state file's place, where the plain rename fails as it must: the write is
// then reported failed, not moved past what stands there.
bool exchange_names([[maybe_unused]] const std::string& a, [[maybe_unused]] const std::string& b) {
#if defined(__linux__)
  struct stat st {};
  if (::lstat(b.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  return false;
#endif
}

}  // namespace

void Storage::write_replace(const fs::path& target, const std::function<void(int fd, const FileMark*)>& body) {
  const Replacement one{target, body, nullptr};
  write_replace_all(std::span<const Replacement>(&one, 1));
}

void Storage::write_replace_all(std::span<const Replacement> files) {
  struct Temp {
    std::string path;
    int fd = -1;
    std::optional<FileMark> spare;  // set when the file is the target's spare, written over
  };
  std::vector<Temp> temps(files.size());
  auto discard = [&] {
    for (Temp& temp : temps) {
      if (temp.fd >= 0) {
        ::close(temp.fd);
        temp.fd = -1;
      }
      if (!temp.path.empty()) {
        ::unlink(temp.path.c_str());
      }
    }
  };
  std::vector<fs::path> folders;
  std::vector<int> replaced;
  std::vector<std::string> spares;  // the spares this write leaves, kept only once its renames are on the disk
  // A replaced file that is not kept as a spare: its name goes now, its blocks when the
  // releasing thread closes it.
  auto retire = [&](const std::string& path) {
    const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (old >= 0) {
      replaced.push_back(old);
    }
    ::unlink(path.c_str());
  };
  const double now_s = clock_.now_seconds();
  // What this storage knows of each target's file in place and of its spare, taken out now:
  // after a failure nothing of it is trusted again.
  std::vector<std::optional<WrittenPieces>> was_in_place(files.size());
  std::vector<std::optional<WrittenPieces>> was_in_spare(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto node = pieces_in_place_.extract(files[i].target.native())) {
      was_in_place[i] = std::move(node.mapped());
    }
    if (auto node = pieces_in_spare_.extract(files[i].target.native())) {
      was_in_spare[i] = std::move(node.mapped());
    }
  }
  std::vector<std::optional<FileMark>> written_marks(files.size());
  std::vector<bool> kept_old(files.size(), false);
  try {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fs::path& target = files[i].target;
      const fs::path folder = target.parent_path();
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
      Temp& temp = temps[i];
      // The folder normally exists: it is made (private, with its parents) only when the
      // temporary file cannot be created for want of it, instead of asking for every part of
      // its path at every write.
      bool folder_made = false;
      for (int attempt = 0; attempt < 64 && temp.fd < 0; ++attempt) {
        std::string name = target.string() + "." + random_suffix() + ".tmp";
        if (attempt == 0) {
          if (const auto spare = claim_spare(target, name, now_s)) {
            temp.fd = spare->fd;
            temp.spare = mark_of(spare->st);
            temp.path = std::move(name);
            break;
          }
        }
        temp.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (temp.fd < 0 && errno == ENOENT && !folder_made) {
          create_private_dirs(folder);
          folder_made = true;
          continue;
        }
        if (temp.fd < 0 && errno != EEXIST) {
          raise_os("Could not create a temporary file for", target, errno);
        }
        if (temp.fd >= 0) {
          temp.path = std::move(name);
        }
      }
      if (temp.fd < 0) {
        raise_os("Could not create a temporary file for", target, EEXIST);
      }
      if (files[i].pieces != nullptr) {
        if (temp.spare && was_in_spare[i] && was_in_spare[i]->mark == *temp.spare) {
          write_pieces_over(temp.fd, *files[i].pieces, *was_in_spare[i]->pieces, target);
        } else {
          write_pieces(temp.fd, *files[i].pieces, target);
        }
      } else {
        files[i].body(temp.fd, temp.spare ? &*temp.spare : nullptr);
      }
      if (temp.spare) {
        // What the spare held beyond the new content goes.
        const off_t end = ::lseek(temp.fd, 0, SEEK_CUR);
        if (end < 0 || (end < temp.spare->size && ::ftruncate(temp.fd, end) != 0)) {
          raise_os("Could not write", target, errno);
        }
      }
    }
    // Every file's bytes are on the disk before any of them takes its name, so a crash
    // between the renames leaves each file wholly old or wholly new.
    std::vector<int> fds;
    fds.reserve(temps.size());
    for (const Temp& temp : temps) {
      fds.push_back(temp.fd);
    }
    const std::vector<int> flushed = flushes_.flush_all(fds);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (flushed[i] != 0) {
        raise_os("Could not flush", files[i].target, flushed[i]);
      }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      struct stat st {};
      if (files[i].pieces != nullptr && ::fstat(temps[i].fd, &st) == 0) {
        written_marks[i] = mark_of(st);
      }
      const int rc = ::close(temps[i].fd);
      temps[i].fd = -1;
      if (rc != 0) {
        raise_os("Could not close", files[i].target, errno);
      }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string target = files[i].target.string();
      // The new file and the old one swap names in one step: the target is never missing,
      // and the old file is kept as the next write's spare (or let go) afterwards.
      if (exchange_names(temps[i].path, target)) {
        const std::string old = std::move(temps[i].path);
        temps[i].path.clear();
        const std::string spare = spare_name(target);
        if (keeps_as_spare(old) && ::rename(old.c_str(), spare.c_str()) == 0) {
          spares.push_back(spare);
          kept_old[i] = true;
        } else {
          retire(old);
        }
        continue;
      }
      // No old file, or a file system that cannot swap names: a plain rename, the replaced
      // file held open past it so that freeing its blocks happens when the releasing thread
      // closes it, not inside the rename.
      const int old = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (old >= 0) {
        replaced.push_back(old);
      }
      if (::rename(temps[i].path.c_str(), target.c_str()) != 0) {
        raise_os("Could not replace", files[i].target, errno);
      }
      temps[i].path.clear();
    }
  } catch (...) {
    discard();
    for (const std::string& spare : spares) {
      retire(spare);
    }
    replaced_.close_later(std::move(replaced));
    throw;
  }
  // One flush of the folder for all the renames: once it returns, the write survives a
  // power loss.
  bool durable = true;
  for (const fs::path& folder : folders) {
    durable = flush_folder(folder) && durable;
  }
  if (!durable) {
    // The old names may still be the ones on the disk: a spare that may still be a state
    // file there is never written over.
    for (const std::string& spare : spares) {
      retire(spare);
    }
  }
  replaced_.close_later(std::move(replaced));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& target = files[i].target.native();
    if (durable && kept_old[i] && was_in_place[i]) {
      pieces_in_spare_[target] = std::move(*was_in_place[i]);
    }
    if (written_marks[i]) {
      pieces_in_place_[target] = WrittenPieces{*written_marks[i], files[i].pieces};
    }
  }
}

Storage::ReplacedFiles::~ReplacedFiles() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
  for (const int fd : fds_) {
    ::close(fd);
  }
}

void Storage::ReplacedFiles::close_later(std::vector<int> fds) {
  if (fds.empty()) {
    return;
  }
  {
    std::lock_guard guard(mutex_);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: closed here, as a plain replace would.
        for (const int fd : fds) {
          ::close(fd);
        }
        return;
      }
    }
    fds_.insert(fds_.end(), fds.begin(), fds.end());
  }
  wake_.notify_one();
}

void Storage::ReplacedFiles::run() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "storage-close");
#endif
  std::unique_lock guard(mutex_);
  while (true) {
    wake_.wait(guard, [this] { return stopping_ || !fds_.empty(); });
    if (fds_.empty()) {
      return;  // stopping, and nothing left to close
    }
    std::vector<int> closing;
    closing.swap(fds_);
    guard.unlock();
    for (const int fd : closing) {
      ::close(fd);
    }
    guard.lock();
  }
}

namespace {

// Files up to this size keep their parsed value in memory; larger ones are read each time.
constexpr std::size_t kCachedValueBytes = std::size_t{4} << 20;

// Reads a whole file; nullopt when it is missing or cannot be read.
std::optional<std::string> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    text.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool is_journal_name(std::string_view name) {
  return name == "journal.json" || name == "journal_paper.json" || name == "journal_live.json";
}

}  // namespace

// Journal files up to this size keep their parsed rows in memory.
constexpr std::size_t kCachedJournalBytes = std::size_t{16} << 20;

TextRowPtr make_text_row(Json value) {
  auto row = std::make_shared<TextRow>();
  row->text = dump_state_json(value);
  row->value = std::move(value);
  return row;
}

void Storage::remember_value_locked(std::string_view name, const fs::path& file, std::shared_ptr<const Json> value,
                                    std::shared_ptr<const std::string> text, std::size_t text_size) const {
  auto mark = text_size <= kCachedValueBytes ? mark_of(file) : std::nullopt;
  if (!mark) {
    values_.erase(std::string(name));
    return;
  }
  values_[std::string(name)] = CachedValue{*mark, std::move(value), std::move(text), nullptr};
}

void Storage::forget_locked(std::string_view name) const {
  if (auto it = values_.find(name); it != values_.end()) {
    values_.erase(it);
  }
  if (auto it = rows_.find(name); it != rows_.end()) {
    rows_.erase(it);
  }
}

Json Storage::load_json(std::string_view name, const Json& fallback) const {
  const std::shared_ptr<const Json> value = load_shared(name);
  return value ? *value : fallback;
}

std::shared_ptr<const Json> Storage::load_shared(std::string_view name) const {
  try {
    std::lock_guard guard(lock_);
    const fs::path file = _path(name);
    const std::optional<FileMark> mark = mark_of(file);
    if (auto it = values_.find(name); it != values_.end()) {
      if (mark && *mark == it->second.mark) {
        if (!it->second.value) {
          if (!it->second.text) {
            it->second.text = std::make_shared<const std::string>(join_pieces(*it->second.pieces));
          }
          it->second.value = std::make_shared<const Json>(parse_state_json(*it->second.text));
        }
        return it->second.value;
      }
      values_.erase(it);
    }
    if (auto it = rows_.find(name); it != rows_.end()) {
      if (mark && *mark == it->second.mark) {
        Json out = Json::array();
        for (const TextRowPtr& row : *it->second.rows) {
          out.push_back(row->value);
        }
        auto value = std::make_shared<const Json>(std::move(out));
        // Kept beside the rows under the same mark, so the next read is a shared copy too.
        values_[std::string(name)] = CachedValue{*mark, value, nullptr, nullptr};
        return value;
      }
      rows_.erase(it);
    }
    std::optional<std::string> text = read_whole(file);
    if (!text) {
      return nullptr;
    }
    auto value = std::make_shared<const Json>(parse_state_json(*text));
    // The mark is taken after the read: a file replaced in between is read again next time.
    remember_value_locked(name, file, value, nullptr, text->size());
    return value;
  } catch (...) {
    return nullptr;
  }
}

std::optional<std::string> Storage::load_text(std::string_view name) const {
  const std::shared_ptr<const std::string> text = load_text_shared(name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::shared_ptr<const std::string> Storage::load_text_shared(std::string_view name) const {
  try {
    std::lock_guard guard(lock_);
    const fs::path file = _path(name);
    if (auto it = values_.find(name); it != values_.end() && (it->second.text || it->second.pieces)) {
      if (const auto mark = mark_of(file); mark && *mark == it->second.mark) {
        if (!it->second.text) {
          it->second.text = std::make_shared<const std::string>(join_pieces(*it->second.pieces));
        }
        return it->second.text;
      }
    }
    std::optional<std::string> text = read_whole(file);
    return text ? std::make_shared<const std::string>(std::move(*text)) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

StateText Storage::load_state_text(std::string_view name) const {
  try {
    std::lock_guard guard(lock_);
    const fs::path file = _path(name);
    if (auto it = values_.find(name); it != values_.end() && (it->second.text || it->second.pieces)) {
      if (const auto mark = mark_of(file); mark && *mark == it->second.mark) {
        return StateText{std::string(name), it->second.text, it->second.text ? nullptr : it->second.pieces};
      }
    }
  } catch (...) {
    return StateText{std::string(name), nullptr, nullptr};
  }
  return StateText{std::string(name), load_text_shared(name), nullptr};
}

void Storage::save_json(std::string_view name, const Json& value) { store_json(name, value, nullptr); }

void Storage::save_json(std::string_view name, Json&& value) { store_json(name, value, &value); }

void Storage::store_json(std::string_view name, const Json& value, Json* owned) {
  // Only disposable files are trimmed; everything else is written as given, uncopied.
  std::optional<Json> trimmed;
  if (disposable_cap(name)) {
    trimmed = trim_disposable(name, value, clock_.now_seconds(), rejection_days_.load());
  }
  const Json& stored = trimmed ? *trimmed : value;
  std::lock_guard guard(lock_);
  const fs::path file = _path(name);
  auto text = std::make_shared<const std::string>(dump_state_json(stored));
  forget_locked(name);
  write_replace(file, [&](int fd, const FileMark*) { write_all(fd, *text, file); });
  if (is_journal_name(name) && stored.is_array()) {
    // A journal written whole is in our own form: the next append splices its row in
    // instead of reading the file back.
    JournalIndex index = index_rows(stored);
    keep_rows(index, stored, owned, text->size());
    if (auto written = mark_of(file)) {
      index.mark = *written;
      index.canonical = true;
      journals_[std::string(name)] = std::move(index);
    } else {
      journals_.erase(std::string(name));
    }
    return;
  }
  const std::size_t size = text->size();
  Json kept = trimmed ? std::move(*trimmed) : owned != nullptr ? std::move(*owned) : Json(value);
  remember_value_locked(name, file, std::make_shared<const Json>(std::move(kept)), std::move(text), size);
}

void Storage::save_json_text(std::string_view name, const std::string& text) {
  save_state_text(StateText{std::string(name), std::make_shared<const std::string>(text), nullptr});
}

void Storage::save_state_text(const StateText& content) {
  if (!content.has_content()) {
    throw ValueError("A state file needs its text: " + content.name);
  }
  std::lock_guard guard(lock_);
  const fs::path file = _path(content.name);
  forget_locked(content.name);
  journals_.erase(content.name);
  if (content.text == nullptr) {
    const Replacement one{file, nullptr, content.pieces};
    write_replace_all(std::span<const Replacement>(&one, 1));
  } else {
    write_replace(file, [&](int fd, const FileMark*) { write_content(fd, content, file); });
  }
  remember_text_locked(content, file);
}

void Storage::remember_text_locked(const StateText& content, const fs::path& path) const {
  const std::size_t size = content_size(content);
  auto mark = size <= kCachedValueBytes ? mark_of(path) : std::nullopt;
  if (!mark) {
    values_.erase(content.name);
    return;
  }
  values_[content.name] = CachedValue{*mark, nullptr, content.text, content.text ? nullptr : content.pieces};
}

TextRows Storage::load_rows(std::string_view name) const {
  try {
    std::lock_guard guard(lock_);
    const fs::path file = _path(name);
    const auto mark = mark_of(file);
    if (!mark) {
      return {};
    }
    if (auto it = rows_.find(name); it != rows_.end()) {
      if (*mark == it->second.mark) {
        return *it->second.rows;
      }
      rows_.erase(it);
    }
    Json value;
    if (auto it = values_.find(name); it != values_.end() && it->second.mark == *mark && it->second.value) {
      value = *it->second.value;
    } else {
      std::optional<std::string> text = read_whole(file);
      if (!text) {
        return {};
      }
      value = parse_state_json(*text);
    }
    if (!value.is_array()) {
      return {};
    }
    auto rows = std::make_shared<TextRows>();
    rows->reserve(value.size());
    for (Json& element : value) {
      rows->push_back(make_text_row(std::move(element)));
    }
    // Trusted only while the file keeps the mark it had before the read.
    if (const auto after = mark_of(file); after && *after == *mark && static_cast<std::size_t>(mark->size) <= kCachedValueBytes) {
      rows_[std::string(name)] = CachedRows{*mark, rows};
    }
    return *rows;
  } catch (...) {
    return {};
  }
}

std::string Storage::rows_text(std::string_view name, TextRows& rows) const {
  if (const auto cap = disposable_cap(name)) {
    const double oldest = disposable_oldest(name, clock_.now_seconds(), rejection_days_.load());
    std::erase_if(rows, [&](const TextRowPtr& row) { return row == nullptr || !disposable_row_fresh(row->value, oldest); });
    if (rows.size() > *cap) {
      rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(*cap));
    }
  } else {
    std::erase(rows, nullptr);
  }
  // One joined copy: list rows are a few hundred bytes each, and handing the kernel one
  // piece per row (and one per comma) costs more than copying them together first.
  std::size_t length = 2;
  for (const TextRowPtr& row : rows) {
    length += row->text.size() + 1;
  }
  std::string text;
  text.reserve(length);
  text.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      text.push_back(',');
    }
    text += rows[i]->text;
  }
  text.push_back(']');
  return text;
}

void Storage::save_rows(std::string_view name, TextRows rows, const StateText* before) {
  const std::string text = rows_text(name, rows);
  std::lock_guard guard(lock_);
  const fs::path file = _path(name);
  forget_locked(name);
  journals_.erase(std::string(name));
  std::vector<Replacement> writes;
  fs::path before_file;
  if (before != nullptr) {
    before_file = _path(before->name);
    if (!before->has_content()) {
      throw ValueError("A file written together needs its text: " + before->name);
    }
    if (before_file == file) {
      throw ValueError("A file cannot be written together with itself: " + before->name);
    }
    forget_locked(before->name);
    journals_.erase(before->name);
    writes.push_back({before_file, [&](int fd, const FileMark*) { write_content(fd, *before, before_file); }, nullptr});
  }
  writes.push_back({file, [&](int fd, const FileMark*) { write_all(fd, text, file); }, nullptr});
  write_replace_all(writes);
  if (before != nullptr) {
    remember_text_locked(*before, before_file);
  }
  if (const auto mark = text.size() <= kCachedValueBytes ? mark_of(file) : std::nullopt) {
    rows_[std::string(name)] = CachedRows{*mark, std::make_shared<const TextRows>(std::move(rows))};
  }
}

std::optional<Storage::FileMark> Storage::mark_of(const fs::path& file) const {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return mark_of(st);
}

Storage::FileMark Storage::mark_of(const struct stat& st) {
  return FileMark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<Json> Storage::read_journal(std::string_view name, FileMark* mark) const {
  const fs::path file = _path(name);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    throw JournalUnreadable(std::string(name), std::strerror(errno));
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw JournalUnreadable(std::string(name), std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw JournalUnreadable(std::string(name), "it is not a regular file");
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw JournalUnreadable(std::string(name), std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    text.append(buf.data(), static_cast<size_t>(n));
  }
  if (mark != nullptr) {
    mark->device = static_cast<uint64_t>(st.st_dev);
    mark->inode = static_cast<uint64_t>(st.st_ino);
    mark->size = static_cast<int64_t>(st.st_size);
    mark->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  if (text.empty()) {
    return Json::array();  // nothing was ever stored in it, so nothing can be lost
  }
  Json rows;
  try {
    rows = parse_state_json(text);
  } catch (const std::exception& e) {
    throw JournalUnreadable(std::string(name), std::string("it is not valid JSON (") + e.what() + ")");
  }
  if (!rows.is_array()) {
    throw JournalUnreadable(std::string(name), std::string("it holds a JSON ") + rows.type_name() +
                                                   " instead of a list of rows");
  }
  return rows;
}

void Storage::index_row(JournalIndex& index, const Json& row) {
  ++index.entries;
  if (!row.is_object()) {
    return;
  }
  // An id past the exact-integer range of JSON readers is damage, not a real id: counting it
  // would leave the next id (max + 1) past the end of int64_t.
  if (const int64_t id = id_of(row); id <= kLargestJournalId) {
    index.max_id = std::max(index.max_id, id);
  }
  const Json& action = member_or_null(row, "action");
  const Json& trade_id = member_or_null(row, "trade_id");
  if (!(action == "CLOSE" || action == "PARTIAL_CLOSE") || !is_set(&trade_id)) {
    return;
  }
  CloseFact fact;
  fact.account = legacy_account(row);
  const Json& profit = profit_field(row);
  const bool usable = profit.is_number() && std::isfinite(profit.get<double>());
  fact.disqualifies = member_or_null(row, "estimated_pnl") == true || member_or_null(row, "pnl_verified") == false || !usable;
  fact.profit = usable ? profit.get<double>() : 0.0;
  index.closes[dump_state_json(trade_id)].push_back(std::move(fact));
}

Storage::JournalIndex Storage::index_rows(const Json& rows) const {
  JournalIndex index;
  for (const auto& row : rows) {
    index_row(index, row);
  }
  return index;
}

namespace {

// The object rows of a parsed journal, moved out of it (other elements are not trade rows).
std::shared_ptr<JournalRows> object_rows_of(Json& parsed) {
  auto out = std::make_shared<JournalRows>();
  out->reserve(parsed.size());
  for (Json& row : parsed) {
    if (row.is_object()) {
      out->push_back(std::make_shared<const Json>(std::move(row)));
    }
  }
  return out;
}

}  // namespace

void Storage::keep_rows(JournalIndex& index, const Json& rows, Json* owned, std::size_t text_size) {
  index.rows.reset();
  if (text_size > kCachedJournalBytes || !rows.is_array()) {
    return;
  }
  if (owned != nullptr) {
    index.rows = object_rows_of(*owned);
    return;
  }
  auto kept = std::make_shared<JournalRows>();
  kept->reserve(rows.size());
  for (const Json& row : rows) {
    if (row.is_object()) {
      kept->push_back(std::make_shared<const Json>(row));
    }
  }
  index.rows = std::move(kept);
}

void Storage::append_kept_row(JournalIndex& index, const Json& row) {
  if (!index.rows) {
    return;
  }
  if (index.rows.use_count() != 1) {
    // A reader still holds the old list: it keeps its snapshot, the index gets a new list.
    index.rows = std::make_shared<JournalRows>(*index.rows);
  }
  index.rows->push_back(std::make_shared<const Json>(row));
}

const Storage::JournalIndex* Storage::journal_index(std::string_view name,
                                                    std::shared_ptr<const JournalRows>* rows) const {
  const auto mark = mark_of(_path(name));
  auto it = journals_.find(name);
  if (!mark) {
    if (it != journals_.end()) {
      journals_.erase(it);
    }
    return nullptr;
  }
  const bool known = it != journals_.end() && it->second.mark == *mark;
  if (known && (rows == nullptr || it->second.rows)) {
    if (rows != nullptr) {
      *rows = it->second.rows;
    }
    return &it->second;
  }
  FileMark read_mark;
  auto parsed = read_journal(name, &read_mark);
  if (!parsed) {
    return nullptr;
  }
  if (known && read_mark == it->second.mark) {
    // A journal too large to keep in memory: its index stays as it is (an append still
    // splices), the reader gets the rows once.
    *rows = object_rows_of(*parsed);
    return &it->second;
  }
  JournalIndex index = index_rows(*parsed);
  index.mark = read_mark;
  keep_rows(index, *parsed, &*parsed, static_cast<std::size_t>(read_mark.size));
  if (rows != nullptr) {
    if (index.rows) {
      *rows = index.rows;
    } else {
      // Too many to keep: this reader gets them once.
      *rows = object_rows_of(*parsed);
    }
  }
  auto& slot = journals_[std::string(name)];
  slot = std::move(index);
  return &slot;
}

std::optional<double> Storage::trade_profit(const std::string& account, const std::string& file, const Json& row) {
  if (member_or_null(row, "action") != "CLOSE" || !flag_at(row, "trade_id", false)) {
    return std::nullopt;
  }
  const std::string key = dump_state_json(member_or_null(row, "trade_id"));
  std::vector<CloseFact> facts;
  if (const JournalIndex* legacy = journal_index("journal.json")) {
    if (auto it = legacy->closes.find(key); it != legacy->closes.end()) {
      for (const auto& fact : it->second) {
        if (fact.account == account) {
          facts.push_back(fact);
        }
      }
    }
  }
  if (const JournalIndex* own = journal_index(file)) {
    if (auto it = own->closes.find(key); it != own->closes.end()) {
      facts.insert(facts.end(), it->second.begin(), it->second.end());
    }
  }
  if (facts.empty()) {
    return std::nullopt;
  }
  double sum = 0.0;
  for (const auto& fact : facts) {
    if (fact.disqualifies) {
      return std::nullopt;
    }
    sum += fact.profit;
  }
  return sum;
}

Json fill_record_payload(const Json& row, const std::optional<double>& trade_pnl_usd) {
  const std::string account = normalise_account(member_or_null(row, "account"));
  Json payload = Json::object();
  payload["journal_id"] = member_or_null(row, "id");
  payload["action"] = member_or_null(row, "action");
  payload["confirmed"] = member_or_null(row, "confirmed");
  payload["simulated"] = account == "paper";
  payload["status"] = get_or(row, "status", "recorded");
  payload["manual"] = flag_at(row, "manual", false);
  payload["review_correlation"] = member_or_null(member_or_null(row, "entry_features"), "room_work_id");
  payload["price"] = member_or_null(row, "price");
  payload["quantity"] = member_or_null(row, "quantity");
  payload["fee_usd"] = member_or_null(row, "fee_usd");
  payload["pnl_usd"] = has(row, "pnl_usd") ? member_or_null(row, "pnl_usd") : member_or_null(row, "pnl");
  payload["trade_pnl_usd"] = trade_pnl_usd ? Json(*trade_pnl_usd) : Json(nullptr);
  payload["estimated_pnl"] = get_or(row, "estimated_pnl", false);
  payload["pnl_verified"] = member_or_null(row, "pnl_verified");
  payload["pricing"] = member_or_null(row, "paper_pricing");
  payload["evidence_timestamp"] = member_or_null(row, "timestamp");
  return payload;
}

void Storage::mirror(const std::string& account, const std::string& file, const Json& row) {
  if (!mirror_) {
    return;
  }
  try {
    LedgerRow out;
    out.role = "audit";
    out.kind = "fill_record";
    out.account = account;
    if (flag_at(row, "mint", false)) {
      out.mint = text_form(member_or_null(row, "mint"));
    } else if (flag_at(row, "symbol", false)) {
      out.mint = text_form(member_or_null(row, "symbol"));
    }
    if (flag_at(row, "trade_id", false)) {
      out.correlation = text_form(member_or_null(row, "trade_id"));
    } else if (flag_at(row, "signature", false)) {
      out.correlation = text_form(member_or_null(row, "signature"));
    }
    out.payload = fill_record_payload(row, trade_profit(account, file, row));
    mirror_(out);
  } catch (const std::exception& e) {
    spdlog::warn("Shared activity mirror failed; fill remains in account journal ({})", describe(e));
  } catch (...) {
    spdlog::warn("Shared activity mirror failed; fill remains in account journal");
  }
}

void Storage::record(const Json& row, std::string_view failure_line) {
  if (!recorder_) {
    return;
  }
  try {
    recorder_(row);
  } catch (const std::exception& e) {
    spdlog::warn("{} ({})", failure_line, describe(e));
  } catch (...) {
    spdlog::warn("{}", failure_line);
  }
}

Json Storage::journal_entry(const Json& fields) { return journal_entries({fields}).front(); }

std::vector<Json> Storage::journal_entries(const std::vector<Json>& fields_list, std::span<const StateText> before) {
  if (fields_list.empty()) {
    return {};
  }
  for (const Json& fields : fields_list) {
    if (!fields.is_object()) {
      throw ValueError("Journal row fields must be an object");
    }
  }
  std::lock_guard guard(lock_);
  const std::string account = normalise_account(member_or_null(fields_list.front(), "account"));
  for (const Json& fields : fields_list) {
    if (normalise_account(member_or_null(fields, "account")) != account) {
      throw ValueError("Journal rows appended together must belong to one account");
    }
  }
  const std::string name = "journal_" + account + ".json";
  const fs::path file = _path(name);
  std::vector<fs::path> before_files;
  for (const StateText& other : before) {
    before_files.push_back(_path(other.name));
    if (!other.has_content()) {
      throw ValueError("A file written together needs its text: " + other.name);
    }
    if (is_journal_name(other.name)) {
      throw ValueError("A journal cannot be written together with a journal append: " + other.name);
    }
  }

  // The journal's index is trusted only while the file is exactly the one we last wrote;
  // then the new file is the old bytes with the rows spliced in before the closing bracket,
  // which is the same text a full rewrite would produce.
  JournalIndex* cached = nullptr;
  int old_fd = -1;
  const auto mark = mark_of(file);
  if (auto it = journals_.find(name); it != journals_.end()) {
    if (mark && it->second.canonical && it->second.mark == *mark) {
      old_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      char last = 0;
      if (old_fd >= 0 && ::fstat(old_fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == mark->inode &&
          st.st_size == mark->size && mark->size >= 2 && ::pread(old_fd, &last, 1, mark->size - 1) == 1 &&
          last == ']') {
        cached = &it->second;
      }
    }
    if (cached == nullptr) {
      journals_.erase(it);
    }
  }
  std::unique_ptr<int, void (*)(int*)> old_closer(new int(old_fd), [](int* p) {
    if (*p >= 0) {
      ::close(*p);
    }
    delete p;
  });

  std::optional<Json> rows;
  JournalIndex fresh;
  if (cached == nullptr) {
    try {
      rows = read_journal(name, nullptr);
    } catch (const JournalUnreadable& e) {
      spdlog::error("Journal append refused: {} at {} cannot be read ({}); the file is left as it is", name,
                    file.string(), e.reason());
      throw;
    }
    if (!rows) {
      rows = Json::array();
    }
    fresh = index_rows(*rows);
  }
  const JournalIndex& prior = cached != nullptr ? *cached : fresh;

  std::vector<Json> added;
  added.reserve(fields_list.size());
  const std::string timestamp = iso_utc_timestamp(clock_.now_seconds());
  for (const Json& fields : fields_list) {
    Json row = Json::object();
    row["id"] = prior.max_id + 1 + static_cast<int64_t>(added.size());
    row["timestamp"] = timestamp;
    row["account"] = account;
    for (const auto& [key, value] : fields.items()) {
      row[key] = value;
    }
    row["account"] = account;
    added.push_back(std::move(row));
  }

  // The companion files are written first and take their names first: they may lie on the
  // disk without the rows, never the rows without them.
  auto write_with_before = [&](const std::function<void(int fd, const FileMark*)>& journal_body) {
    std::vector<Replacement> writes;
    for (std::size_t i = 0; i < before.size(); ++i) {
      forget_locked(before[i].name);
      if (before[i].text == nullptr) {
        writes.push_back({before_files[i], nullptr, before[i].pieces});
      } else {
        writes.push_back({before_files[i],
                          [&, i](int fd, const FileMark*) { write_content(fd, before[i], before_files[i]); }, nullptr});
      }
    }
    writes.push_back({file, journal_body, nullptr});
    write_replace_all(writes);
    for (std::size_t i = 0; i < before.size(); ++i) {
      remember_text_locked(before[i], before_files[i]);
    }
  };

  if (cached != nullptr) {
    std::string tail;
    for (const Json& row : added) {
      if (prior.entries > 0 || !tail.empty()) {
        tail.push_back(',');
      }
      append_state_json(tail, row);
    }
    tail.push_back(']');
    const int64_t prefix = prior.mark.size - 1;
    write_with_before([&](int fd, const FileMark* spare) {
      // Written over the version before the one in place, the new file starts with the bytes
      // that version held up to its closing bracket: they are on the disk already, and only
      // what follows them is written (a few pages instead of the whole journal).
      int64_t from = 0;
      if (spare != nullptr && prior.replaced && *spare == *prior.replaced && spare->size >= 1 &&
          spare->size - 1 <= prefix) {
        from = spare->size - 1;
        if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) {
          raise_os("Could not write", file, errno);
        }
      }
      copy_prefix(old_fd, fd, from, prefix, file);
      write_all(fd, tail, file);
    });
  } else {
    for (const Json& row : added) {
      rows->push_back(row);
    }
    const std::string text = dump_state_json(*rows);
    write_with_before([&](int fd, const FileMark*) { write_all(fd, text, file); });
    // The new rows join the kept ones below, one by one with their mirrors.
    rows->erase(rows->end() - static_cast<std::ptrdiff_t>(added.size()), rows->end());
    keep_rows(fresh, *rows, &*rows, text.size());
    rows.reset();
  }

  JournalIndex* index = nullptr;
  if (auto written = mark_of(file)) {
    // Only a splice keeps the replaced version's bytes as the start of the new file.
    const std::optional<FileMark> replaced = cached != nullptr ? std::optional<FileMark>(cached->mark) : std::nullopt;
    index = cached != nullptr ? cached : &(journals_[name] = std::move(fresh));
    index->mark = *written;
    index->replaced = replaced;
    index->canonical = true;
    if (index->rows && static_cast<std::size_t>(index->mark.size) > kCachedJournalBytes) {
      index->rows.reset();
    }
  } else {
    journals_.erase(name);
  }

  // Each row is indexed, mirrored and recorded in turn, as if it had been appended alone.
  for (const Json& row : added) {
    if (index != nullptr) {
      index_row(*index, row);
      append_kept_row(*index, row);
    }
    mirror(account, name, row);
    if (recorder_) {
      try {
        recorder_(row);
      } catch (const std::exception& e) {
        spdlog::warn("Trade recorder could not load; confirmed fill remains journaled ({})", describe(e));
      } catch (...) {
        spdlog::warn("Trade recorder could not load; confirmed fill remains journaled");
      }
    }
  }
  return added;
}

void Storage::update_live_open(std::string_view signature, const Json& fields) {
  std::lock_guard guard(lock_);
  const Json wanted(std::string{signature});
  std::optional<JournalUnreadable> problem;
  for (const char* name : {"journal_live.json", "journal.json"}) {
    std::optional<Json> rows;
    try {
      rows = read_journal(name, nullptr);
    } catch (const JournalUnreadable& e) {
      spdlog::error("Live fill update skipped {} at {}: it cannot be read ({})", name, _path(name).string(),
                    e.reason());
      if (!problem) {
        problem = e;
      }
      continue;
    }
    if (!rows) {
      continue;
    }
    bool changed = false;
    for (auto& row : *rows) {
      if (row.is_object() && member_or_null(row, "account") == "live" && member_or_null(row, "action") == "OPEN" &&
          member_or_null(row, "signature") == wanted) {
        for (const auto& [key, value] : fields.items()) {
          if (key != "id" && key != "timestamp") {
            row[key] = value;
          }
        }
        changed = true;
      }
    }
    if (!changed) {
      continue;
    }
    save_json(name, *rows);  // also leaves the file's index, and its rows, in memory
    for (const auto& row : *rows) {
      if (member_or_null(row, "signature") == wanted) {
        record(row, "Updated fill recording unavailable");
      }
    }
  }
  if (problem) {
    throw *problem;
  }
}

std::shared_ptr<const JournalRows> Storage::account_journal_rows(std::string_view account) const {
  const std::string acct = normalise_account(Json(std::string(account)));
  std::lock_guard guard(lock_);
  std::shared_ptr<const JournalRows> legacy;
  journal_index("journal.json", &legacy);
  std::shared_ptr<const JournalRows> own;
  journal_index("journal_" + acct + ".json", &own);
  if (legacy == nullptr || legacy->empty()) {
    return own != nullptr ? own : std::make_shared<const JournalRows>();
  }
  auto out = std::make_shared<JournalRows>();
  for (const auto& row : *legacy) {
    if (legacy_account(*row) == acct) {
      out->push_back(row);
    }
  }
  if (own != nullptr) {
    out->insert(out->end(), own->begin(), own->end());
  }
  return out;
}

Json Storage::account_journal(std::string_view account) const {
  const std::shared_ptr<const JournalRows> rows = account_journal_rows(account);
  Json out = Json::array();
  for (const auto& row : *rows) {
    out.push_back(*row);
  }
  return out;
}

JournalView Storage::account_journal_view(std::string_view account) const {
  const std::string acct = normalise_account(Json(std::string(account)));
  std::lock_guard guard(lock_);
  JournalView view;
  const std::string own_name = "journal_" + acct + ".json";
  for (const std::string& name : {std::string("journal.json"), own_name}) {
    try {
      std::shared_ptr<const JournalRows> rows;
      const JournalIndex* index = journal_index(name, &rows);
      if (index == nullptr || rows == nullptr) {
        continue;
      }
      for (const auto& row : *rows) {
        if (name == own_name || legacy_account(*row) == acct) {
          view.rows.push_back(*row);
        }
      }
      const size_t skipped = index->entries - rows->size();
      if (skipped > 0) {
        view.problems.push_back("Trade journal " + name + " holds " + std::to_string(skipped) +
                                " entries that are not trade rows; they are not shown");
      }
    } catch (const JournalUnreadable& e) {
      view.problems.emplace_back(e.what());
    }
  }
  return view;
}

}  // namespace tavrin
