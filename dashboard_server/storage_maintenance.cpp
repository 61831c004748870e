/*
 * Runs the storage upkeep of the dashboard: measures disk use under the root folder, keeps the
 * cleanup policy, drives cleanups from a background thread and refuses new entries while disk
 * space is low, unknown or a compaction runs. Cache writes, the cleanup route and cleanups that
 * have more to do set `pending_`; `cleanup_loop` wakes on it or on the policy's interval and calls
 * the attached run. `state_lock_` guards the policy, flags, progress and errors, and is released
 * before the folder walk and before a run, since both take it themselves. `start` and
 * `set_cleanup_run` may come in either order. `GuardedExecutor`, at the end, puts a replaceable
 * check in front of buy orders.
 */
#include "dashboard_server/storage_maintenance.h"

#include <spdlog/spdlog.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "agent_engine/priority_review_lifecycle.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/trade_routes.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/state_json.h"
#include "trading_core/storage.h"
#include "trading_core/storage_policy.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// How long one walk of the folder answers later status calls. A cleanup or compaction resets
// `file_status_at_`, so the sizes after it are measured anew inside this window.
constexpr double STATUS_CACHE_SECONDS = 15.0;

// The bounds of one numeric setting, both inclusive: an `interval_minutes` of 5 or 120 is
// accepted, 4 or 121 is refused.
struct Range {
  std::string_view key;
  int64_t low;
  int64_t high;
};
constexpr std::array<Range, 7> SETTING_RANGES = {{
    {"interval_minutes", 5, 120},
    {"rejection_days", 1, 30},
    {"quote_days", 1, 30},
    {"candle_days", 7, 90},
    {"inactive_hours", 24, 168},
    {"warning_mb", 1024, 16384},
    {"stop_mb", 128, 4096},
}};

// A whole number from a JSON value: integers, reals cut toward zero, text that is a whole
// number. Booleans and everything else are refused.
std::optional<int64_t> whole_number(const Json& value) {
  if (value.is_boolean()) {
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Beyond 9e15 a double nears the point where it no longer holds every whole number, and
    // casting NaN, infinity or a value outside int64_t is undefined. What passes is cut toward
    // zero: 5.9 becomes 5, while 4.9 becomes 4 and then fails a minimum of 5.
    if (!std::isfinite(d) || std::fabs(d) > 9e15) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    if (first == std::string::npos) {
      return std::nullopt;
    }
    text = text.substr(first, last - first + 1);
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // Refuses a lone sign, and caps the text at 18 characters so that `stoll` below cannot
    // overflow: int64_t holds every 18-digit number. " +30 " is trimmed to "+30" and gives 30;
    // "30.0" fails at the dot.
    if (i == text.size() || text.size() > 18) {
      return std::nullopt;
    }
    for (size_t j = i; j < text.size(); ++j) {
      if (!std::isdigit(static_cast<unsigned char>(text[j]))) {
        return std::nullopt;
      }
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

}  // namespace

// Counts the blocks open to unprivileged processes (`f_bavail`), not the reserve kept for root, so
// the figure can be lower than the file system's total free space. A failed call gives none, which
// `entry_check` treats as a refusal.
std::optional<std::uintmax_t> free_space_of(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

// Looks at the error code first, then at the message, because an error rethrown as another type
// may carry the system's wording but no code. A quota that is used up counts as a full disk.
bool is_disk_full(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const int code = system->code().value();
    if (system->code().category() == std::generic_category() || system->code().category() == std::system_category()) {
      if (code == ENOSPC || code == EDQUOT) {
        return true;
      }
    }
  }
  const std::string text = lower_ascii(error.what());
  return text.find("no space left on device") != std::string::npos ||
         text.find("disk quota exceeded") != std::string::npos;
}

StorageMaintenance::StorageMaintenance(const Clock& clock, Storage& storage, fs::path root, FreeSpaceReader free_space,
                                       std::shared_ptr<spdlog::logger> log, MaintenanceBackend* backend)
    : clock_(clock),
      storage_(storage),
      root_(std::move(root)),
      free_space_(free_space ? std::move(free_space) : FreeSpaceReader(free_space_of)),
      log_(std::move(log)),
      policy_(DEFAULTS.to_json()),
      backend_(backend),
      fill_times_(storage.DATA_DIR()) {
  // Read straight from disk: any problem with the file leaves every default in force.
  try {
    std::ifstream in(storage_.DATA_DIR() / std::string(STORAGE_POLICY_FILE), std::ios::binary);
    if (in) {
      const Json stored = parse_state_json(std::string(std::istreambuf_iterator<char>(in), {}));
      // `validate` checks the whole file before anything is merged, so one unknown or out-of-range
      // key leaves every default in force. A file with only some keys changes just those.
      policy_.update(validate(stored));
    }
  } catch (const std::exception&) {
    policy_ = DEFAULTS.to_json();
  }
  // The storage holds its own copy of this value, which the cleanup reads when it trims;
  // `save_policy` renews it after each change.
  storage_.set_rejection_days(static_cast<int>(policy_["rejection_days"].get<int64_t>()));
}

StorageMaintenance::~StorageMaintenance() {
  {
    std::lock_guard lock(state_lock_);
    // Set under the lock so the loop cannot test the flag, miss the notification and then sleep a
    // whole interval while the join below waits for it.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  {
    std::lock_guard lock(compact_thread_lock_);
    // A compaction under way is waited for, not cancelled, because its thread uses this object
    // until it ends.
    if (compact_thread_.joinable()) {
      compact_thread_.join();
    }
  }
  stop_event_.stop();
  priority_reviews_.reset();
}

// Takes ownership; reviews attached earlier are destroyed here.
void StorageMaintenance::attach_priority_reviews(std::unique_ptr<PriorityReviews> reviews) {
  priority_reviews_ = std::move(reviews);
}

// Returns only the keys that were given, with numbers normalised to integers ("30" becomes 30), so
// callers merge the result over a full policy. The first bad key throws and nothing is returned.
Json StorageMaintenance::validate(const Json& values) {
  if (!values.is_object()) {
    throw ValueError("Invalid settings");
  }
  Json out = Json::object();
  for (const auto& [key, value] : values.items()) {
    if (key == "enabled") {
      if (!value.is_boolean()) {
        throw ValueError("Expected on/off");
      }
      out[key] = value;
      continue;
    }
    const auto range = std::find_if(SETTING_RANGES.begin(), SETTING_RANGES.end(), [&](const Range& r) { return r.key == key; });
    if (range == SETTING_RANGES.end()) {
      throw ValueError("Unknown setting: " + key);
    }
    const std::optional<int64_t> number = whole_number(value);
    if (!number) {
      throw ValueError("Invalid " + key);
    }
    if (*number < range->low || *number > range->high) {
      throw ValueError("Outside allowed range: " + key);
    }
    out[key] = *number;
  }
  return out;
}

void StorageMaintenance::save_policy(const Json& values) {
  const Json changes = validate(values);
  std::lock_guard lock(state_lock_);
  Json merged = policy_;
  merged.update(changes);
  // Checked on the merged policy, since each value can be in range and the pair still wrong: a
  // `stop_mb` of 4096 with a `warning_mb` of 1024 passes `validate` and is refused here, even when
  // the call changed just one of them.
  if (merged["stop_mb"].get<int64_t>() >= merged["warning_mb"].get<int64_t>()) {
    throw ValueError("Warning threshold must exceed stop threshold");
  }
  // The storage lock is taken inside; `state_lock_` is never taken under it.
  storage_.save_json(STORAGE_POLICY_FILE, merged);
  // Replaced only after the file was written: a failed save throws above and the old policy stays
  // in force. Holding the lock from merge to here keeps two saves from losing each other's
  // changes.
  policy_ = std::move(merged);
  storage_.set_rejection_days(static_cast<int>(policy_["rejection_days"].get<int64_t>()));
}

Json StorageMaintenance::policy() const {
  std::lock_guard lock(state_lock_);
  return policy_;
}

// Tells whether a new entry may be opened, testing for a compaction first, then the disk. Free
// space that cannot be read refuses the entry rather than letting it through.
EntryCheck StorageMaintenance::entry_check() const {
  if (compacting.load()) {
    return {false, std::string(COMPACTING_TEXT)};
  }
  const std::optional<std::uintmax_t> free = free_space_(root_);
  if (!free) {
    return {false, std::string(DISK_UNKNOWN_TEXT)};
  }
  int64_t stop_mb = 0;
  {
    std::lock_guard lock(state_lock_);
    stop_mb = policy_["stop_mb"].get<int64_t>();
  }
  // Strictly below: free space exactly at the stop threshold still allows entries.
  if (*free < static_cast<std::uintmax_t>(stop_mb) * static_cast<std::uintmax_t>(MB)) {
    return {false, std::string(LOW_DISK_TEXT)};
  }
  return {true, ""};
}

void StorageMaintenance::assert_entry() const {
  const EntryCheck check = entry_check();
  if (!check.allowed) {
    throw ValueError(check.reason);
  }
}

// Takes `state_lock_` itself, once to look at the cached result and once to store a new one, and
// walks without it so other callers are not held up. Two callers that both find the cache stale
// each walk, and the later one's result is kept.
Json StorageMaintenance::file_status_locked_or_recompute() {
  {
    std::lock_guard lock(state_lock_);
    if (file_status_at_ && clock_.monotonic() - *file_status_at_ < STATUS_CACHE_SECONDS) {
      return file_status_;
    }
  }
  std::uintmax_t market = 0;
  std::uintmax_t logs = 0;
  std::uintmax_t other = 0;
  struct Big {
    std::string name;
    std::uintmax_t bytes;
    bool disposable;
  };
  std::vector<Big> big;
  std::error_code error;
  // Walks without following links; unreadable entries are skipped.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // One lstat gives the kind and, for a regular file, the size (the walk runs twice per
    // cleanup run, and a cleanup run comes every couple of thousand cache writes).
    struct stat info {};
    // A file can vanish between the listing and this call, as temporary files do; it is then left
    // out of the totals.
    if (::lstat(it->path().c_str(), &info) != 0) {
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      continue;
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    const std::string name = it->path().filename().string();
    bool disposable = true;
    // Only logs directly in the root count as server logs; the same name in a subfolder falls
    // under "other". The prefix also takes in rotated names such as "server.log.1".
    if (it->path().parent_path() == root_ && name.starts_with("server.log")) {
      logs += size;
    } else if (name.starts_with("observed_prices.sqlite3")) {
      market += size;
    } else {
      other += size;
      disposable = false;
    }
    // Small files are in the totals but not in the list of largest files, which keeps the sort
    // short.
    if (size > static_cast<std::uintmax_t>(MB)) {
      // The walk follows no link, so the path below the root is the one it took.
      big.push_back({it->path().lexically_relative(root_).string(), size, disposable});
    }
  }
  std::sort(big.begin(), big.end(), [](const Big& a, const Big& b) { return a.bytes > b.bytes; });
  Json largest = Json::array();
  for (size_t i = 0; i < big.size() && i < 8; ++i) {
    largest.push_back(Json{{"name", big[i].name}, {"bytes", big[i].bytes}, {"disposable", big[i].disposable}});
  }
  Json part = {
      {"used_bytes", market + logs + other},
      {"log_bytes", logs},
      {"breakdown", {{"market_cache", market}, {"server_logs", logs}, {"account_and_other", other}}},
      {"largest_files", largest},
  };
  std::lock_guard lock(state_lock_);
  file_status_ = part;
  file_status_at_ = clock_.monotonic();
  return part;
}

// Gathers everything that takes locks of its own or touches the disk first, and takes
// `state_lock_` only to copy the fields out.
Json StorageMaintenance::status() {
  Json out = file_status_locked_or_recompute();
  const bool compact_allowed = can_compact();
  const std::optional<std::uintmax_t> free = free_space_(root_);
  const EntryCheck check = entry_check();
  // Only tried, so a status call does not wait for a cleanup or compaction to end; a lock that is
  // taken is itself the answer and shows as running.
  std::unique_lock run(run_lock_, std::try_to_lock);
  const bool run_held = !run.owns_lock();
  if (run.owns_lock()) {
    run.unlock();
  }
  std::lock_guard lock(state_lock_);
  out["free_bytes"] = free ? Json(*free) : Json();
  out["settings"] = policy_;
  out["last_cleanup_at"] = last_run_ ? Json(*last_run_) : Json();
  out["reclaimed_bytes"] = reclaimed_;
  out["entries_blocked"] = !check.allowed;
  std::string warning = check.reason;
  // A refusal text takes precedence over this milder warning. With `stop_mb` 512 and `warning_mb`
  // 2048, 1500 MB free gives the warning with entries open, and 400 MB free gives the refusal.
  if (warning.empty() && free &&
      *free < static_cast<std::uintmax_t>(policy_["warning_mb"].get<int64_t>()) * static_cast<std::uintmax_t>(MB)) {
    warning = "Low disk space: consider cleanup";
  }
  out["warning"] = warning;
  // A request not yet picked up counts as running, so a caller sees its cleanup from the moment it
  // was accepted.
  out["running"] = run_held || pending_;
  out["errors"] = errors_;
  out["progress"] = progress_;
  out["can_compact"] = compact_allowed;
  return out;
}

void StorageMaintenance::note_write(int count) {
  bool request = false;
  {
    std::lock_guard lock(state_lock_);
    writes_ += count;
    if (writes_ >= 2000) {
      // Starts again from zero and drops the excess: 1990 writes plus 50 make 2040, one request
      // and a count of 0. The count is cleared with cleanup switched off too, so switching it on
      // does not release an old backlog at once.
      writes_ = 0;
      request = policy_["enabled"].get<bool>();
    }
  }
  if (request) {
    // Called after the block above has released `state_lock_`, which `request_cleanup` takes
    // itself.
    request_cleanup();
  }
}

void StorageMaintenance::request_cleanup() {
  {
    std::lock_guard lock(state_lock_);
    // A flag, not a count: requests made before the loop picks it up merge into one run.
    pending_ = true;
  }
  wake_.notify_all();
}

bool StorageMaintenance::start() {
  std::lock_guard lock(state_lock_);
  if (thread_.joinable()) {
    return false;
  }
  thread_ = std::thread([this] { cleanup_loop(); });
  return true;
}

void StorageMaintenance::cleanup_loop() {
  // Linux allows thread names of 15 characters, which this one uses in full; a longer name would
  // be refused.
  pthread_setname_np(pthread_self(), "storage-cleanup");
  for (;;) {
    std::function<void()> run;
    bool requested = false;
    bool enabled = false;
    {
      std::unique_lock lock(state_lock_);
      // The first pass runs at once; until a run is attached it waits for one (or a request).
      if (!first_pass_ || !cleanup_run_) {
        // Read anew each pass, so a saved interval takes effect with the next wait.
        const auto interval = std::chrono::minutes(policy_["interval_minutes"].get<int64_t>());
        // Releases the lock while it waits. It ends at the interval, on shutdown, on a request, or
        // when a run is attached before the first pass has been made.
        wake_.wait_for(lock, interval, [this] { return stopping_ || pending_ || (first_pass_ && cleanup_run_); });
      }
      if (stopping_) {
        return;
      }
      requested = pending_;
      // Cleared before the run, not after it, so a request made during the run survives. `cleanup`
      // relies on this: it calls `request_cleanup` when its sweep is unfinished, and the next pass
      // carries on.
      pending_ = false;
      // Copied so it can be called without the lock, which the run takes for its progress and
      // errors.
      run = cleanup_run_;
      if (run) {
        first_pass_ = false;
      }
      enabled = policy_["enabled"].get<bool>();
    }
    // A requested run happens even while periodic cleanup is off.
    // The run takes the service lock itself (only by trying).
    if (run && (requested || enabled)) {
      std::string failure;
      try {
        run();
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (!failure.empty()) {
        std::lock_guard lock(state_lock_);
        errors_ = {failure};
      }
    }
    // A short pause before the next wait; longer while the market cache was busy.
    std::unique_lock lock(state_lock_);
    // The progress text is the signal here: `cleanup` stores the busy error's message in it, so
    // that message has to keep these opening words for the longer pause to apply.
    const auto pause = progress_.rfind("Market cache is busy", 0) == 0 ? std::chrono::milliseconds(2000)
                                                                        : std::chrono::milliseconds(250);
    // Wakes early for shutdown alone; a request arriving now stays in `pending_` and is served
    // after the pause. This also spaces out the passes of an unfinished sweep.
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) {
      return;
    }
  }
}

void StorageMaintenance::set_cleanup_run(std::function<void()> run) {
  {
    std::lock_guard lock(state_lock_);
    cleanup_run_ = std::move(run);
  }
  // A thread that started before the run was attached makes its first pass now.
  wake_.notify_all();
}

// Runs an operation that may fail for lack of space without failing its caller: a full disk is
// noted in the status errors and gives 0. Any other exception is passed on unchanged.
int StorageMaintenance::guard_rejections(const std::function<int()>& operation) {
  try {
    return operation();
  } catch (const std::exception& error) {
    if (!is_disk_full(error)) {
      throw;
    }
    std::lock_guard lock(state_lock_);
    errors_ = {std::string(REJECTIONS_DISK_FULL_TEXT)};
    return 0;
  }
}

void StorageMaintenance::register_on(web::Router& router) {
  router.before([this](web::Request& request) -> std::optional<web::Reply> {
    if (!compacting.load() || request.method != "POST" || request.path != "/api/session/start") {
      return std::nullopt;
    }
    const std::optional<Json> body = request.json_body();
    // A missing body, one that is not an object, or one without "action" counts as a start. Other
    // actions pass, so a session can still be stopped during a compaction.
    const Json action = body && body->is_object() ? body->value("action", Json("start")) : Json("start");
    if (action == Json("start")) {
      return web::Reply::json(Json{{"error", "Wait for cache compaction to finish before restarting services"}}, 409);
    }
    return std::nullopt;
  });
  router.get("/api/storage", [this](const web::Request&) { return web::Reply::json(status()); });
  // The two runs change state: local, same-origin callers only, as every control route.
  const auto refused = [](const web::Request& request) -> std::optional<web::Reply> {
    if (!is_local_client(request)) {
      return web::Reply::json(Json{{"error", std::string(LOCAL_ONLY_REFUSED)}}, 403);
    }
    if (cross_origin_money_call(request)) {
      return web::Reply::json(Json{{"error", SAME_ORIGIN_CONTROLS}}, 403);
    }
    return std::nullopt;
  };
  router.post("/api/storage/cleanup", [this, refused](const web::Request& request) {
    if (auto refusal = refused(request)) {
      return *refusal;
    }
    // Only queues the run for the cleanup thread; the reply does not wait for it, and its outcome
    // appears in the status.
    request_cleanup();
    return web::Reply::json(Json{{"ok", true}});
  });
  router.post("/api/storage/compact", [this, refused](const web::Request& request) {
    if (auto refusal = refused(request)) {
      return *refusal;
    }
    // The compaction itself goes on in its own thread after this returns, so "ok" means started,
    // not finished.
    const int code = start_compaction();
    if (code == 400) {
      return web::Reply::json(Json{{"error", "Stop market services with no positions open first"}}, 400);
    }
    if (code == 409) {
      return web::Reply::json(Json{{"error", "Wait for cleanup to finish"}}, 409);
    }
    return web::Reply::json(Json{{"ok", true}});
  });
  router.post("/api/storage/settings", [this](const web::Request& request) {
    const std::optional<Json> body = request.json_body();
    try {
      // A missing body becomes null, which `validate` refuses as "Invalid settings", giving a 400.
      save_policy(body ? *body : Json());
    } catch (const ValueError& error) {
      return web::Reply::json(Json{{"error", error.what()}}, 400);
    } catch (const TavrinError& error) {
      // File errors are answered here with their own text and do not reach the error handler
      // below; other kinds are thrown on.
      if (error.kind() != ErrorKind::OS) {
        throw;
      }
      return web::Reply::json(Json{{"error", error.what()}}, 400);
    } catch (const fs::filesystem_error& error) {
      return web::Reply::json(Json{{"error", error.what()}}, 400);
    }
    return web::Reply::json(Json{{"ok", true}});
  });
  router.on_error([this](const web::Request&, const std::exception& error) -> std::optional<web::Reply> {
    const auto* ours = dynamic_cast<const TavrinError*>(&error);
    const bool file_system = (ours != nullptr && ours->kind() == ErrorKind::OS) ||
                             dynamic_cast<const fs::filesystem_error*>(&error) != nullptr;
    // No reply here means the error is not about files and is left to the router's other handling.
    if (!file_system) {
      return std::nullopt;
    }
    // Tested before the general case, so a full disk gets its own status and text instead of a
    // pointer to the log.
    if (is_disk_full(error)) {
      return web::Reply::json(Json{{"error", DISK_FULL_TEXT}}, 507);
    }
    if (log_) {
      log_->error("Storage request failed: {}", error.what());
    }
    return web::Reply::json(Json{{"error", "Storage request failed; check server.log"}}, 500);
  });
}

void GuardedExecutor::set_entry_guard(std::function<void()> guard) {
  std::lock_guard lock(guard_lock_);
  guard_ = std::move(guard);
}

// The guard refuses by throwing, as `assert_entry` does, and the order then never reaches the
// inner executor. Orders other than buys skip it, so a full disk does not keep a position from
// being sold.
TradeResult GuardedExecutor::trade(const TradeOrder& order) {
  if (lower_ascii(order.action) == "buy") {
    std::function<void()> guard;
    {
      std::lock_guard lock(guard_lock_);
      // Copied under the lock and called outside it, so a slow guard does not block
      // `set_entry_guard` or other buys, and replacing the guard cannot destroy one that is
      // running.
      guard = guard_;
    }
    if (guard) {
      guard();
    }
  }
  return inner_->trade(order);
}

}  // namespace tavrin
