/*
 * Learns from closed trades how far a raw entry score should be moved, and answers score queries
 * from a JSON store. Each query first compares the file's identity with the cached one and reloads
 * on a difference; loading normalises the JSON and builds compact per-bucket views, from which one
 * shared estimator works. Learning runs that same estimator before adding the new trade, so the
 * candidate is scored on a result it has not seen, then saves a changed copy and adopts it only
 * once the save succeeded. The calibration lock is taken first and the storage lock inside it, and
 * both are taken again by nested calls.
 */
#include "agent_team/probability_learning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/state_json.h"
#include "trading_core/number.h"
#include "trading_core/trade_planning.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

constexpr double kPriorWeight = 24.0;      // the raw score counts as this many samples
constexpr double kLocalBand = 0.15;        // a local sample lies strictly within this of the raw score
constexpr size_t kLocalMinimum = 20;       // local samples needed to use the local scope
constexpr int64_t kBoundedSamples = 30;    // from here the wider step applies
constexpr double kNarrowStep = 0.03;
// The same limit from kBoundedSamples on: a raw score of 0.50 may then reach 0.38..0.62.
constexpr double kWideStep = 0.12;
constexpr double kRollbackChecks = 30;     // validation checks before a rollback may happen
constexpr double kRollbackMargin = 0.01;
// Newest samples kept per bucket. The validation sums are not cut with them, so they go on
// covering trades whose samples have been dropped.
constexpr size_t kSampleWindow = 1000;
// Largest gap between the live and paper scores that still counts as agreement, the limit itself
// included.
constexpr double kAgreement = 0.1;

// A text field of a mapping: its text, `fallback` when absent or null, else its JSON text.
std::string text_field(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* value = find_member(object, key);
  if (value == nullptr || value->is_null()) {
    return std::string(fallback);
  }
  return value->is_string() ? value->get<std::string>() : dump_state_json(*value);
}

// The trade id as text; absent for null or empty.
std::optional<std::string> identity_of(const Json& trade_id) {
  if (trade_id.is_null()) {
    return std::nullopt;
  }
  std::string text = trade_id.is_string() ? trade_id.get<std::string>() : dump_state_json(trade_id);
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

// Whole part of a counter as an integer (0 when unreadable).
int64_t whole(const Json* value) {
  const double v = std::trunc(number(value, 0.0));
  // Written as a negated range test so that NaN also ends up here. The limit stays below the
  // int64_t maximum of about 9.22e18, because casting an out-of-range double is undefined
  // behaviour.
  if (!(v > -9.0e18 && v < 9.0e18)) {
    return 0;
  }
  return static_cast<int64_t>(v);
}

Json optional_real(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// UTC time with milliseconds and no colons, so names sort by time. The stamp alone is not unique:
// two within the same millisecond are equal, and the caller then adds a number.
std::string aside_stamp(int64_t now_ms) {
  const time_t seconds = static_cast<time_t>(now_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(now_ms % 1000));
  return buffer;
}

constexpr int kAsideAttempts = 10;

// Renames `from` to `to` unless `to` exists; 0 or the errno of the failure (EEXIST when taken).
int move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // EINVAL means the file system does not support the flag and ENOSYS that the kernel lacks the
  // call; only these two lead to the hard link. Other errors, EEXIST among them, go back to the
  // caller, which tries another name on EEXIST.
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system without the no-replace rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

// The caller starts with an empty store on Missing and NotAFile, but moves the file aside on
// Unreadable, since that one may still hold learned data.
enum class ReadResult { Missing, NotAFile, Read, Unreadable };

// Reads the whole file; `error` says why it could not be read.
ReadResult read_file(const fs::path& file, std::string& text, std::string& error) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return ReadResult::Missing;
    }
    error = std::strerror(errno);
    return ReadResult::Unreadable;
  }
  // Checked before opening, because opening a FIFO for reading would block until a writer appears,
  // with the locks held.
  if (!S_ISREG(st.st_mode)) {
    return ReadResult::NotAFile;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return ReadResult::Unreadable;
  }
  char buffer[65536];
  ReadResult result = ReadResult::Read;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; the file is not at fault, so read
    // again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = std::strerror(errno);
      result = ReadResult::Unreadable;
      break;
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace

double clamp_raw_score(const Json& raw_probability) noexcept {
  return std::clamp(number(raw_probability, 0.55), 0.01, 0.99);
}

Json CalibrationReport::to_json() const {
  Json out = Json::object();
  out["probability"] = probability;
  out["candidate"] = candidate;
  out["samples"] = samples;
  out["scope"] = scope;
  out["status"] = status;
  out["baseline_brier"] = optional_real(baseline_brier);
  out["candidate_brier"] = optional_real(candidate_brier);
  out["validation_samples"] = validation_samples;
  out["version"] = version;
  out["uncertainty"] = uncertainty;
  return out;
}

// `agreement` has three states in the output: true, false, and null while either account has too
// few samples to compare.
Json SharedEvidence::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["live_samples"] = live_samples;
  out["paper_samples"] = paper_samples;
  out["live_calibrated_score"] = optional_real(live_calibrated_score);
  out["paper_calibrated_score"] = optional_real(paper_calibrated_score);
  out["agreement"] = agreement ? Json(*agreement) : Json(nullptr);
  out["controls_execution"] = controls_execution;
  return out;
}

// Touches no file. `loaded_` is still false, so the first query or learned close does the first
// load.
ProbabilityLearning::ProbabilityLearning(Storage& storage, const Clock& clock) : storage_(storage), clock_(clock) {}

std::string ProbabilityLearning::bucket_key(std::string_view account, std::string_view strategy) {
  // Blanks are trimmed from the strategy but not from the account: "LIVE" with " Momentum " gives
  // "live:momentum". Stored keys are not normalised on load, so a hand-written key in upper case
  // is never found.
  std::string id = lower_ascii(trim_blanks(strategy));
  if (id.empty()) {
    id = "momentum";
  }
  return lower_ascii(account) + ":" + id;
}

// When stat fails, the optional fields stay empty. A missing file therefore has a stable identity
// too: it is not loaded again on each call, yet is noticed as soon as it appears.
ProbabilityLearning::FileIdentity ProbabilityLearning::identity_locked() const {
  FileIdentity identity;
  identity.path = storage_._path(PROBABILITY_LEARNING_FILE);
  struct stat st {};
  if (::stat(identity.path.c_str(), &st) == 0) {
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    identity.size = static_cast<int64_t>(st.st_size);
  }
  return identity;
}

void ProbabilityLearning::refresh_locked() const {
  // Held from the stat to the end of the load, so a writer that takes the storage lock cannot
  // change the file between the identity and the content read for it.
  std::lock_guard storage_guard(storage_.LOCK());
  const FileIdentity identity = identity_locked();
  if (loaded_ && identity == identity_) {
    return;
  }
  load_locked(identity);
}

void ProbabilityLearning::load_locked(const FileIdentity& identity) const {
  std::string text;
  std::string error;
  const ReadResult read = read_file(identity.path, text, error);
  // Every reload decides afresh whether learning is blocked, so a repaired or replaced file lifts
  // the block.
  blocked_.reset();
  if (read == ReadResult::Missing || read == ReadResult::NotAFile) {
    adopt_locked(Json::object(), identity);
    return;
  }
  if (read == ReadResult::Read) {
    try {
      Json parsed = parse_state_json(text);
      if (parsed.is_object()) {
        adopt_locked(std::move(parsed), identity);
        return;
      }
      error = "not a JSON object";
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  }

  // Unreadable: keep it aside so the next learned close cannot overwrite what it holds.
  const std::string stamp = aside_stamp(clock_.now_ms());
  fs::path aside;
  int failure = EEXIST;
  // Starting at EEXIST lets the first pass run. Only a taken name is worth another try: the plain
  // stamp comes first, then the endings "-1" to "-9"; any other error ends the loop at once.
  for (int n = 0; n < kAsideAttempts && failure == EEXIST; ++n) {
    aside = identity.path;
    aside += ".unreadable-" + stamp + (n == 0 ? std::string() : "-" + std::to_string(n));
    failure = move_without_replacing(identity.path, aside);
  }
  if (failure == 0) {
    spdlog::warn("Score calibration store {} could not be read ({}); kept aside as {}, starting empty",
                 identity.path.filename().string(), error, aside.filename().string());
    // The file has just been moved away, so the identity is taken again. Keeping the old one would
    // force a needless reload on the next call.
    adopt_locked(Json::object(), identity_locked());
    return;
  }
  const std::string why = std::strerror(failure);
  spdlog::error("Score calibration store {} could not be read ({}) nor kept aside ({}); learning is paused",
                identity.path.filename().string(), error, why);
  // Keeps the identity of the unreadable file, so the move is not tried and logged again on each
  // call, only after the file changes. Queries go on with an empty store and return the raw score,
  // while `record_outcome` refuses.
  adopt_locked(Json::object(), identity);
  blocked_ = "Score calibration store " + identity.path.filename().string() +
             " is unreadable and could not be kept aside: " + why;
}

// Takes the store by value, repairs its two containers and builds the views and the id set in
// locals. The members are replaced only at the end, so an exception while building leaves the
// previous cache in place.
void ProbabilityLearning::adopt_locked(Json store, const FileIdentity& identity) const {
  if (!store.is_object()) {
    store = Json::object();
  }
  if (!store.contains("strategies") || !store["strategies"].is_object()) {
    store["strategies"] = Json::object();
  }
  if (!store.contains("trained_ids") || !store["trained_ids"].is_array()) {
    store["trained_ids"] = Json::array();
  }

  std::unordered_map<std::string, BucketView> buckets;
  for (const auto& [key, bucket] : store["strategies"].items()) {
    if (!bucket.is_object()) {
      continue;
    }
    BucketView view;
    if (const Json* samples = find_member(bucket, "samples"); samples != nullptr && samples->is_array()) {
      view.samples.reserve(samples->size());
      for (const Json& sample : *samples) {
        const Json* won = find_member(sample, "won");
        // A sample without a clear result would distort the win rate, so it is left out of the
        // view. It stays in the JSON store and still counts towards the sample window.
        if (won == nullptr || !won->is_boolean()) {
          continue;
        }
        const Json* p = find_member(sample, "p");
        view.samples.push_back(
            Sample{clamp_raw_score(p != nullptr ? *p : Json()), won->get<bool>(), text_field(sample, "regime", "unknown")});
      }
    }
    if (const Json* validation = find_member(bucket, "validation"); validation != nullptr && validation->is_object()) {
      view.count = std::trunc(number(find_member(*validation, "count"), 0.0));
      view.baseline_brier = number(find_member(*validation, "baseline_brier"), 0.0);
      view.candidate_brier = number(find_member(*validation, "candidate_brier"), 0.0);
    }
    buckets.emplace(key, std::move(view));
  }

  std::unordered_set<std::string> ids;
  const Json& trained = store["trained_ids"];
  ids.reserve(trained.size());
  for (const Json& id : trained) {
    ids.insert(id.is_string() ? id.get<std::string>() : dump_state_json(id));
  }

  store_ = std::move(store);
  buckets_ = std::move(buckets);
  trained_ids_ = std::move(ids);
  identity_ = identity;
  loaded_ = true;
}

// Pure calculation on one bucket; null means nothing has been learned for it. It is shared by the
// queries and by learning, so the candidate that gets validated comes from the same rule as the
// one handed out.
CalibrationReport ProbabilityLearning::estimate_locked(const BucketView* bucket, double raw,
                                                       std::string_view regime) const {
  int64_t all = 0;
  int64_t all_won = 0;
  int64_t local = 0;
  int64_t local_won = 0;
  double count = 0.0;
  double baseline_sum = 0.0;
  double candidate_sum = 0.0;
  if (bucket != nullptr) {
    for (const Sample& sample : bucket->samples) {
      ++all;
      all_won += sample.won ? 1 : 0;
      // For a raw score of 0.60, a sample at 0.46 is local and one at 0.44 is not. The regime must
      // match exactly, including letter case.
      if (std::fabs(sample.p - raw) < kLocalBand && sample.regime == regime) {
        ++local;
        local_won += sample.won ? 1 : 0;
      }
    }
    count = bucket->count;
    baseline_sum = bucket->baseline_brier;
    candidate_sum = bucket->candidate_brier;
  }
  // The local scope replaces the whole count, also for the step and status below. A bucket of 100
  // samples with 20 local ones works with n = 20, so it gets the narrow step and the provisional
  // status.
  const bool use_local = local >= static_cast<int64_t>(kLocalMinimum);
  const int64_t n = use_local ? local : all;
  const int64_t w = use_local ? local_won : all_won;

  // The win rate pulled towards the raw score. With raw 0.50 and 30 wins in 40 samples: (30 + 12)
  // / 64 = 0.656, which the wide step then cuts to 0.62.
  const double proposal =
      n == 0 ? raw : (static_cast<double>(w) + kPriorWeight * raw) / (static_cast<double>(n) + kPriorWeight);
  const double step = n < kBoundedSamples ? kNarrowStep : kWideStep;
  // The inner clamp keeps the step, the outer one the score range: at raw 0.95 the wide step would
  // allow 1.07, but the result stops at 0.99.
  const double candidate = std::clamp(std::clamp(proposal, raw - step, raw + step), 0.01, 0.99);

  const double m = count;
  // Dividing by at least 1 avoids a division by zero before the first validation check.
  const double baseline_mean = baseline_sum / std::max(m, 1.0);
  const double candidate_mean = candidate_sum / std::max(m, 1.0);
  // A Brier score is a mean squared error, so lower is better. After 30 checks, means of 0.26
  // against 0.24 roll back, while 0.245 against 0.24 stays within the margin.
  const bool rollback = m >= kRollbackChecks && candidate_mean > baseline_mean + kRollbackMargin;

  CalibrationReport report;
  report.candidate = candidate;
  report.samples = n;
  report.scope = std::string(use_local ? SCOPE_LOCAL : SCOPE_PRIOR);
  if (rollback) {
    // Only the score handed out falls back. `candidate` keeps the calibrated value and is still
    // validated on each learned close, so its record can improve and end the rollback.
    report.probability = raw;
    report.status = std::string(STATUS_ROLLBACK);
  } else {
    report.probability = candidate;
    report.status = std::string(n < kBoundedSamples ? STATUS_PROVISIONAL : STATUS_BOUNDED);
  }
  if (m > 0) {
    report.baseline_brier = baseline_mean;
    report.candidate_brier = candidate_mean;
  }
  report.validation_samples = static_cast<int64_t>(std::max(m, 0.0));
  report.version = std::string(VERSION);
  // Standard error of a win rate in the worst case of 0.5: 0.5 without samples, 0.1 with 25. It
  // depends on the sample count alone, not on the observed results.
  report.uncertainty = std::sqrt(0.25 / static_cast<double>(std::max<int64_t>(n, 1)));
  return report;
}

CalibrationReport ProbabilityLearning::calibration_report(std::string_view strategy, const Json& raw_probability,
                                                          std::string_view account, const Json& features) const {
  const double raw = clamp_raw_score(raw_probability);
  const std::string regime = text_field(features, "regime", "unknown");
  const std::string key = bucket_key(account, strategy);
  std::lock_guard guard(lock_);
  refresh_locked();
  // An unknown bucket is not an error: the estimate then returns the clamped raw score with 0
  // samples and the provisional status.
  auto found = buckets_.find(key);
  return estimate_locked(found == buckets_.end() ? nullptr : &found->second, raw, regime);
}

double ProbabilityLearning::probability_for(std::string_view strategy, const Json& raw_probability,
                                            std::string_view account, const Json& features) const {
  return calibration_report(strategy, raw_probability, account, features).probability;
}

SharedEvidence ProbabilityLearning::shared_evidence(std::string_view strategy, const Json& raw_probability,
                                                    const Json& features) const {
  CalibrationReport live;
  CalibrationReport paper;
  {
    // Held over both reports so that no close learned through this object falls between them.
    // `calibration_report` takes the same lock again, which works because it is re-entrant.
    std::lock_guard guard(lock_);
    live = calibration_report(strategy, raw_probability, "live", features);
    paper = calibration_report(strategy, raw_probability, "paper", features);
  }
  SharedEvidence out;
  // `samples` is the count the estimate used, not the bucket size, so an account with hundreds of
  // trades is not ready while its local scope holds only 20 to 29.
  const bool live_ready = live.samples >= kBoundedSamples;
  const bool paper_ready = paper.samples >= kBoundedSamples;
  out.status = live_ready && paper_ready ? "cross-account evidence available" : "collecting independent account evidence";
  out.live_samples = live.samples;
  out.paper_samples = paper.samples;
  if (live_ready) {
    out.live_calibrated_score = live.probability;
  }
  if (paper_ready) {
    out.paper_calibrated_score = paper.probability;
  }
  if (live_ready && paper_ready) {
    out.agreement = std::fabs(live.probability - paper.probability) <= kAgreement;
  }
  out.controls_execution = false;
  return out;
}

void ProbabilityLearning::record_outcome(const ClosedTrade& trade) {
  if (!trade.verified) {
    return;
  }
  const std::optional<double> pnl = maybe_number(trade.pnl);
  if (!pnl) {
    return;
  }
  const double raw = clamp_raw_score(trade.raw_probability);
  const std::string regime = text_field(trade.features, "regime", "unknown");
  const std::optional<std::string> identity = identity_of(trade.trade_id);
  const std::string key = bucket_key(trade.account, trade.strategy);

  std::lock_guard guard(lock_);
  // The storage lock is held from the read to the adoption of the saved file, so the identity
  // cached afterwards is the one of the file written here.
  std::lock_guard storage_guard(storage_.LOCK());
  refresh_locked();
  // Tested after the refresh, which may just have set or lifted the block. Saving now would
  // overwrite the unreadable file that could not be kept aside.
  if (blocked_) {
    throw TavrinError(ErrorKind::OS, *blocked_);
  }
  // Keeps a close that is reported twice from counting twice. A trade without an identity cannot
  // be recognised, so it passes this check each time.
  if (identity && trained_ids_.count(*identity) != 0) {
    return;
  }

  // All changes go into a copy. If the save throws, `store_`, the views and the learned ids still
  // match the file, and the same trade can be learned later.
  Json next = store_;
  Json& strategies = next["strategies"];
  if (!strategies.contains(key) || !strategies[key].is_object()) {
    strategies[key] = Json{{"samples", Json::array()}, {"validation", Json::object()}};
  }
  Json& bucket = strategies[key];

  auto view = buckets_.find(key);
  // Must come before the new sample is added: a candidate that already knew this result would look
  // better than it is and could hide the need for a rollback.
  const CalibrationReport estimate = estimate_locked(view == buckets_.end() ? nullptr : &view->second, raw, regime);

  // A profit of exactly 0 counts as a loss, in the sample as well as in the totals.
  const bool won = *pnl > 0.0;
  const double outcome = won ? 1.0 : 0.0;
  if (!bucket.contains("validation") || !bucket["validation"].is_object()) {
    bucket["validation"] = Json::object();
  }
  Json& validation = bucket["validation"];
  validation["count"] = whole(find_member(validation, "count")) + 1;
  // Running sums of squared errors, turned into means when an estimate is made. With raw 0.50,
  // candidate 0.53 and a win, the baseline grows by 0.25 and the candidate by 0.2209; with a loss,
  // by 0.25 and 0.2809.
  validation["baseline_brier"] = number(find_member(validation, "baseline_brier"), 0.0) + (raw - outcome) * (raw - outcome);
  validation["candidate_brier"] = number(find_member(validation, "candidate_brier"), 0.0) +
                                  (estimate.candidate - outcome) * (estimate.candidate - outcome);

  Json sample = Json::object();
  sample["p"] = raw;
  sample["won"] = won;
  sample["pnl"] = *pnl;
  sample["return_fraction"] = optional_real(maybe_number(trade.return_fraction));
  sample["regime"] = regime;
  sample["exit_reason"] = trade.exit_reason;
  sample["version"] = text_field(trade.features, "version", "legacy");
  sample["trade_id"] = identity ? Json(*identity) : Json(nullptr);
  if (!bucket.contains("samples") || !bucket["samples"].is_array()) {
    bucket["samples"] = Json::array();
  }
  Json& samples = bucket["samples"];
  samples.push_back(std::move(sample));
  if (samples.size() > kSampleWindow) {
    // The oldest samples are at the front. Normally one is dropped, but a file edited to hold more
    // is cut to the window in one go.
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - kSampleWindow));
  }

  bucket["trades"] = whole(find_member(bucket, "trades")) + 1;
  bucket["wins"] = whole(find_member(bucket, "wins")) + (won ? 1 : 0);
  bucket["losses"] = whole(find_member(bucket, "losses")) + (won ? 0 : 1);
  bucket["net_pnl"] = number(find_member(bucket, "net_pnl"), 0.0) + *pnl;
  next["trades"] = whole(find_member(next, "trades")) + 1;
  if (identity) {
    next["trained_ids"].push_back(*identity);
  }

  storage_.save_json(PROBABILITY_LEARNING_FILE, next);
  // Runs only after a successful save and still under the storage lock, so the identity belongs to
  // the file just written and the next query does not reload it.
  adopt_locked(std::move(next), identity_locked());
}

}  // namespace tavrin
