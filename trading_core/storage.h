// The data folder and its JSON state files: the one storage lock, the crash-safe whole-file
// writer with its lenient reader, and the per-account trade journals with their mirrors into
// the activity ledger and the trade recorder.
//
// Every state file is replaced whole through a private temporary file in the same folder
// (written, forced to disk, renamed over the target), so a process killed at any moment
// leaves each file wholly old or wholly new. The replaced version stays beside the file as
// "<name>.spare" and becomes the next write's temporary file, rewritten in place (of a file
// written as pieces, only the pieces that do not lie where that version has them). A journal that exists but cannot be read is never
// taken as empty: an append to it fails and leaves it untouched.
//
// Thread-safe: every file access of one Storage takes its re-entrant lock `LOCK()`, which
// `journal_entry` and `update_live_open` hold across their mirror and recorder calls (those
// hooks therefore run under the storage lock and must not wait on locks that are taken
// before it). Callers may hold their own locks around storage calls; the order is in
// platform/lock_order.h.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "trading_core/file_flushes.h"
#include "trading_core/storage_policy.h"

namespace tavrin {

// One activity ledger row as the journal mirror hands it over.
struct LedgerRow {
  std::string role;
  std::string kind;
  std::string account;
  std::optional<std::string> mint;
  std::optional<std::string> correlation;
  Json payload = Json::object();
};

// Receives the ledger mirror of every journal append; may throw (the failure is logged).
using ActivityMirror = std::function<void(const LedgerRow&)>;
// The trade recorder's `record_journal`; may throw (the failure is logged).
using JournalRecorder = std::function<void(const Json& row)>;

// A journal file that exists but cannot be read or does not hold a list of rows.
class JournalUnreadable : public RuntimeError {
 public:
  JournalUnreadable(std::string file, std::string reason)
      : RuntimeError("Trade journal " + file + " cannot be read: " + reason),
        file_(std::move(file)),
        reason_(std::move(reason)) {}
  const std::string& file() const noexcept { return file_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string file_;
  std::string reason_;
};

// What a display reader gets: every row that could be read, and one problem text per file
// (or per skipped entry) that could not, so a broken journal never shows as "no trades".
struct JournalView {
  Json rows = Json::array();
  std::vector<std::string> problems;
  bool complete() const { return problems.empty(); }
};

// One element of a list-valued state file with its written form, so that rewriting the list
// costs a copy of each row's text instead of serialising every row again.
struct TextRow {
  Json value;
  std::string text;  // dump_state_json(value)
};
using TextRowPtr = std::shared_ptr<const TextRow>;
using TextRows = std::vector<TextRowPtr>;
// The row of `value`, its text written once here.
TextRowPtr make_text_row(Json value);

// A file's content as pieces written back to back: the file is their concatenation.
using TextPieces = std::vector<std::shared_ptr<const std::string>>;

// A state file's name and its whole content in the written form, for a file that is written
// together with another one (see `journal_entries` and `save_rows`) or put back as it was.
// The content is shared, not copied: the storage keeps it as the file's cached content.
struct StateText {
  std::string name;
  std::shared_ptr<const std::string> text;
  // Instead of `text`: the content as pieces, handed to the kernel in one gathered write and
  // never joined, for a large file made mostly of parts that are already written out (the
  // paper wallet's unchanged positions).
  std::shared_ptr<const TextPieces> pieces;
  bool has_content() const { return text != nullptr || pieces != nullptr; }
};

// Journal rows as shared, immutable values: a snapshot that stays valid however the journal
// changes afterwards.
using JournalRows = std::vector<std::shared_ptr<const Json>>;

// Where the data folder's root lies. `TAVRIN_DATA_DIR` (a leading "~" expanded, made
// absolute) when set and not empty; else the user's private application-data folder:
// "~/Library/Application Support/Tavrin Vessa" on macOS, "$XDG_DATA_HOME/Tavrin Vessa" or
// "~/.local/share/Tavrin Vessa" elsewhere.
struct DataRoot {
  std::filesystem::path root;
  bool is_default = false;  // true when no TAVRIN_DATA_DIR was given
};
DataRoot resolve_data_root(const EnvStore& env);

// Builds the journal row's time stamp: ISO-8601 UTC with microseconds (left out when zero)
// and "+00:00", e.g. "2024-06-11T08:15:02.125000+00:00".
std::string iso_utc_timestamp(double seconds_since_epoch);

class Storage {
 public:
  // Creates `root`/data (and missing parents) private to the user (0700). With
  // `private_root`, existing `root` and data folders are also narrowed to 0700.
  Storage(std::filesystem::path root, const Clock& clock, bool private_root = false);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::filesystem::path& ROOT() const noexcept { return root_; }
  const std::filesystem::path& DATA_DIR() const noexcept { return data_dir_; }
  // The full path of a file directly in the data folder. A name with a folder part, "." or
  // ".." is refused with a ValueError.
  std::filesystem::path _path(std::string_view name) const;
  std::recursive_mutex& LOCK() noexcept { return lock_; }

  // The parsed content of a state file, or `fallback` when it is missing, cannot be read or
  // is not JSON. Never raises.
  Json load_json(std::string_view name, const Json& fallback) const;
  // The value `load_json` reads, shared with the storage's cache instead of copied (readers
  // that only look, every poll); null when the file is missing or unreadable. Never raises.
  std::shared_ptr<const Json> load_shared(std::string_view name) const;
  // Replaces a state file whole with `value` (after `trim_disposable`). A failure of the
  // file system raises a TavrinError of kind OS after the temporary file is removed; the old
  // file stays as it was.
  void save_json(std::string_view name, const Json& value);
  // The same for a value the caller gives up: it is kept for later reads without a copy.
  void save_json(std::string_view name, Json&& value);
  // Replaces a state file whole with `text`, already in the written form (for callers that
  // build large files piecewise); fails like `save_json`.
  void save_json_text(std::string_view name, const std::string& text);
  // The same for `file`'s content (text or pieces), kept as the file's cached content.
  void save_state_text(const StateText& file);
  // The file's content as last written (pieces when it was written as pieces) or as read, for
  // putting it back exactly as it was with `save_state_text`; no content when the file is
  // missing or cannot be read. Never raises.
  StateText load_state_text(std::string_view name) const;
  // The bytes of a state file as stored, or nullopt when it is missing or cannot be read
  // (for putting a file back exactly as it was with `save_json_text`). Never raises.
  std::optional<std::string> load_text(std::string_view name) const;
  // The same bytes shared with the storage's cache instead of copied; null when the file is
  // missing or cannot be read. Never raises.
  std::shared_ptr<const std::string> load_text_shared(std::string_view name) const;

  // The elements of a list-valued state file with their written forms; empty when the file
  // is missing, cannot be read or does not hold a list. Never raises.
  TextRows load_rows(std::string_view name) const;
  // Replaces a list-valued state file whole with `rows`, written from their texts: the same
  // bytes, trim included, as `save_json` of the list of their values. Fails like `save_json`.
  // With `before`, that file is written in the same write and renamed just before this one
  // (both reach the disk together, with one flush of the folder).
  void save_rows(std::string_view name, TextRows rows, const StateText* before = nullptr);

  // The journal rows of one account ("live" for any casing of "live", else "paper"): the
  // account's rows of the combined older journal, then the account's own file. Raises
  // JournalUnreadable when a file exists but cannot be read.
  Json account_journal(std::string_view account) const;
  // The same rows as a shared snapshot, for readers that only look (no copy of the rows).
  std::shared_ptr<const JournalRows> account_journal_rows(std::string_view account) const;
  // The same rows for display, with the problems listed instead of raised.
  JournalView account_journal_view(std::string_view account) const;

  // Appends one row (`fields`: an object, the writer's fields in order) to the account's
  // journal and returns the complete row with `id`, `timestamp` and `account`. Raises
  // JournalUnreadable (file untouched) when the journal exists but cannot be read, and the
  // save's failure when it cannot be written; mirror failures are logged and never raise.
  Json journal_entry(const Json& fields);
  // Appends several rows of one account in one write of the journal (one flush to disk for
  // all of them) and returns them in order, with consecutive ids; each row is mirrored and
  // recorded as `journal_entry` does. Rows of different accounts are refused with a
  // ValueError before anything is written; failures otherwise as `journal_entry`.
  // The state files of `before` (no journal among them) are written in the same write as
  // the journal and renamed, in order, just before it: a crash leaves the journal as it was
  // or with all its new rows, and never the rows without those files; once the call returns
  // all of them survive a power loss. When the write fails, no file has changed unless a
  // rename failed after the ones before it.
  std::vector<Json> journal_entries(const std::vector<Json>& fields_list, std::span<const StateText> before = {});

  // Merges `fields` into the live OPEN rows of buy `signature` in "journal_live.json" and
  // "journal.json", saving each file that changed and handing its rows of that signature to
  // the recorder. Raises JournalUnreadable (after updating the readable file) when one of
  // the files exists but cannot be read.
  void update_live_open(std::string_view signature, const Json& fields);

  void set_activity_mirror(ActivityMirror mirror);
  void set_journal_recorder(JournalRecorder recorder);

  // The age limit in days of "rejections.json" rows that `save_json` keeps; the storage
  // maintenance service sets it from its policy. Atomic: any thread may set it while saves run.
  void set_rejection_days(int days) noexcept { rejection_days_.store(days); }
  int rejection_days() const noexcept { return rejection_days_.load(); }

 private:
  struct FileMark {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileMark&) const = default;
  };
  struct CloseFact {
    std::string account;            // the row's account, lower case ("paper" when missing)
    bool disqualifies = false;      // estimated_pnl true, pnl_verified false, or no usable profit
    double profit = 0.0;
  };
  // What an append needs to know of a journal file without reading it again.
  struct JournalIndex {
    FileMark mark;
    bool canonical = false;  // the file holds exactly our own written form
    int64_t max_id = 0;
    size_t entries = 0;
    std::map<std::string, std::vector<CloseFact>> closes;  // by dumped trade_id
    // The version this file replaced, when an append made the file from it: its bytes up to
    // its closing bracket begin this file, so they begin every later append too.
    std::optional<FileMark> replaced;
    // The file's object rows in order, while the file is small enough to keep them; shared
    // with readers, so an append copies the list first when a reader still holds it.
    std::shared_ptr<JournalRows> rows;
  };

  struct Replacement {
    std::filesystem::path target;
    // Writes the whole content to the temporary file with writes from its start. `spare` is
    // the mark the file had when it is the target's spare being written over (null for a new
    // file): the body may seek past bytes it knows that version to hold, which are on the
    // disk already. Older bytes beyond the content are cut off after it.
    std::function<void(int fd, const FileMark* spare)> body;
    // Instead of `body`: content written as pieces. Over a spare whose pieces this storage
    // wrote, a piece that lies where the same piece lay is left as it is on the disk.
    std::shared_ptr<const TextPieces> pieces;
  };
  // Closes, on a thread of its own, the replaced files not kept as spares: the last close of a
  // replaced file frees its blocks, which costs a large file's writer about as much as
  // writing it, and need not hold up the write that replaced it.
  class ReplacedFiles {
   public:
    ReplacedFiles() = default;
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;
    ~ReplacedFiles();  // closes what is left
    void close_later(std::vector<int> fds);

   private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> fds_;   // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    std::thread worker_;     // started by the first file
  };
  void write_replace(const std::filesystem::path& target, const std::function<void(int fd, const FileMark*)>& body);
  // Replaces several files as one write: each temporary file (a target's spare when it has
  // one, else a new file) is written and forced to disk, the flushes side by side; then each
  // takes its target's name in the given order, the replaced file becoming the target's
  // spare, and the folder is flushed once. A failure before the renames leaves every file as
  // it was; a rename that fails leaves the files before it replaced. Called with lock_ held.
  void write_replace_all(std::span<const Replacement> files);
  // The written text of a list file's rows after the disposable trim (which drops rows from
  // `rows`), as `save_rows` stores it.
  std::string rows_text(std::string_view name, TextRows& rows) const;
  // Caches a state file written from `file`'s content, as `save_state_text` does.
  void remember_text_locked(const StateText& file, const std::filesystem::path& path) const;
  // Reads a journal file strictly. nullopt: missing. Raises JournalUnreadable.
  std::optional<Json> read_journal(std::string_view name, FileMark* mark) const;
  std::optional<FileMark> mark_of(const std::filesystem::path& file) const;
  // The same from a status already taken.
  static FileMark mark_of(const struct stat& status);
  JournalIndex index_rows(const Json& rows) const;
  static void index_row(JournalIndex& index, const Json& row);
  // Keeps the object rows of `rows` (moved out of `owned`, the same value, when given) when
  // the file's `text_size` allows it.
  static void keep_rows(JournalIndex& index, const Json& rows, Json* owned, std::size_t text_size);
  static void append_kept_row(JournalIndex& index, const Json& row);
  // The index of a journal file, from memory when the file is unchanged. nullopt: missing.
  // With `rows`, also the file's object rows (read again when they are too many to keep).
  const JournalIndex* journal_index(std::string_view name,
                                    std::shared_ptr<const JournalRows>* rows = nullptr) const;
  void store_json(std::string_view name, const Json& value, Json* owned);
  void forget_locked(std::string_view name) const;
  std::optional<double> trade_profit(const std::string& account, const std::string& file, const Json& row);
  void mirror(const std::string& account, const std::string& file, const Json& row);
  void record(const Json& row, std::string_view failure_line);

  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  const Clock& clock_;
  mutable std::recursive_mutex lock_;
  // A state file's value as last written or read, trusted while the file keeps its mark, so
  // that reading back a file this process wrote costs a copy instead of a parse.
  // Either part may be missing: a value saved as text is parsed on its first read.
  struct CachedValue {
    FileMark mark;
    std::shared_ptr<const Json> value;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const TextPieces> pieces;  // the text as written, when written as pieces
  };
  void remember_value_locked(std::string_view name, const std::filesystem::path& file,
                             std::shared_ptr<const Json> value, std::shared_ptr<const std::string> text,
                             std::size_t text_size) const;
  // A list file's rows as last written or read by `save_rows` and `load_rows`.
  struct CachedRows {
    FileMark mark;
    std::shared_ptr<const TextRows> rows;
  };

  // A file written as pieces, as this storage wrote it: its pieces and the mark the file had
  // once written (renames keep it). By target path, for the version in place and for the
  // version kept as its spare; taken out at every write of the target and put back only
  // when that write has succeeded.
  struct WrittenPieces {
    FileMark mark;
    std::shared_ptr<const TextPieces> pieces;
  };
  std::map<std::string, WrittenPieces, std::less<>> pieces_in_place_;  // guarded by lock_
  std::map<std::string, WrittenPieces, std::less<>> pieces_in_spare_;  // guarded by lock_
  mutable std::map<std::string, JournalIndex, std::less<>> journals_;  // guarded by lock_
  mutable std::map<std::string, CachedValue, std::less<>> values_;  // guarded by lock_
  mutable std::map<std::string, CachedRows, std::less<>> rows_;      // guarded by lock_
  ActivityMirror mirror_;                                       // guarded by lock_
  JournalRecorder recorder_;                                    // guarded by lock_
  std::atomic<int> rejection_days_{DEFAULTS.rejection_days};
  FileFlushes flushes_;
  ReplacedFiles replaced_;  // last: closes its files before the rest goes
};

// Removes what a process killed between a state file's temporary write and its rename left
// in `data_dir`: regular files named "<name>.json.<8 letters, digits or _>.tmp", the form of
// `Storage`'s temporary files. Run at start, before any Storage writes. Returns the names
// removed; a file that cannot be removed stays.
std::vector<std::string> remove_state_write_leftovers(const std::filesystem::path& data_dir);

// The ledger payload of a journal row's "fill_record" mirror.
Json fill_record_payload(const Json& row, const std::optional<double>& trade_pnl_usd);

}  // namespace tavrin
