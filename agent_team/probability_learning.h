// Score calibration: turns the decision bot's rule-based entry score (the raw score, 0..1) into a
// calibrated score for one account and one strategy, learned only from closed trades whose profit
// is verified. The calibration is bounded: with few samples it stays near the raw score, it never
// moves more than a fixed step away from it (0.03 below 30 samples, 0.12 from 30), and it falls
// back to the raw score while its own prequential Brier record is worse than the raw score's.
// It is a score, not a validated win probability; nothing here trades, vetoes or moves a threshold.
//
// The store is the state file "probability_learning.json" in the data folder:
//   {"strategies": {bucket key: bucket}, "trained_ids": [trade id, ...], "trades": n}
// with bucket keys "<account lower case>:<strategy id trimmed, lower case>" ("momentum" for an
// empty id) and buckets {"samples" (newest 1000), "validation" {count, baseline_brier,
// candidate_brier}, "trades", "wins", "losses", "net_pnl"}. Pieces of the wrong type are skipped
// or replaced, never reported.
//
// The store is cached with the file's identity (path, inode, modification time in ns, size);
// every read examines the file and reloads it only when the identity changed, so a hand edit is
// picked up.
// A file that exists but cannot be read as a JSON object is not silently replaced by the next
// learned close (that would lose every sample and the learned trade ids, so old trades would be
// learned twice): it is renamed aside with a time stamp ("probability_learning.json.unreadable-
// 20240611T081502.125Z"), one warning line names it, and the store starts empty. When it cannot
// be moved aside, learning refuses with an error instead of overwriting it.
//
// Thread-safety: every public method takes the re-entrant calibration lock; `record_outcome`
// holds it across the whole read, copy, change and save, so two closes learned at once never lose
// each other's update. The storage lock is taken inside it for every file access (the order:
// platform/lock_order.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/storage.h"

namespace tavrin {

inline constexpr std::string_view PROBABILITY_LEARNING_FILE = "probability_learning.json";

// Texts of a report's `scope` and `status`.
inline constexpr std::string_view SCOPE_LOCAL = "score band and regime";
inline constexpr std::string_view SCOPE_PRIOR = "account and strategy prior";
inline constexpr std::string_view STATUS_ROLLBACK = "baseline rollback";
inline constexpr std::string_view STATUS_PROVISIONAL = "provisional score";
inline constexpr std::string_view STATUS_BOUNDED = "bounded calibration";

// The calibrated score of one bucket for one raw score and regime. Returned, never stored.
struct CalibrationReport {
  double probability = 0.0;  // what to use: the raw score while rolled back, else the candidate
  double candidate = 0.0;    // the clamped calibrated candidate, also while rolled back
  int64_t samples = 0;       // samples the estimate used
  std::string scope;         // SCOPE_LOCAL or SCOPE_PRIOR
  std::string status;        // STATUS_ROLLBACK, STATUS_PROVISIONAL or STATUS_BOUNDED
  std::optional<double> baseline_brier;   // mean over the validation checks; absent without any
  std::optional<double> candidate_brier;
  int64_t validation_samples = 0;
  std::string version;       // "evidence-v2"
  double uncertainty = 0.0;  // sqrt(0.25 / max(samples, 1))

  // The fields above in order; absent means become null.
  Json to_json() const;
};

// The live and the paper calibration of one strategy side by side, for display only.
struct SharedEvidence {
  std::string status;
  int64_t live_samples = 0;
  int64_t paper_samples = 0;
  std::optional<double> live_calibrated_score;   // set when that estimate used 30+ samples
  std::optional<double> paper_calibrated_score;
  std::optional<bool> agreement;                 // set when both reached 30
  bool controls_execution = false;               // always false

  Json to_json() const;
};

// One closed trade to learn. Values that come from positions and journal rows stay JSON and are
// read leniently: `raw_probability` with the number reader (0.55 when unreadable, clamped to
// 0.01..0.99), `pnl` likewise but absent or unreadable means "do not learn".
struct ClosedTrade {
  std::string strategy;              // the position's strategy id; empty means "momentum"
  Json raw_probability = 0.55;
  Json pnl = nullptr;                          // USD; null means absent
  std::string account = "live";
  bool verified = true;              // an unverified profit is never learned
  Json trade_id = nullptr;                     // text (or a number, taken as its text); null or "" gives no identity
  Json features = nullptr;                     // the entry's decision features; `regime` and `version` read
  Json return_fraction = nullptr;              // stored as a number or null
  Json exit_reason = nullptr;                  // stored as given
};

class ProbabilityLearning {
 public:
  // Reads and writes "probability_learning.json" through `storage`; `clock` stamps the name of a
  // store kept aside.
  ProbabilityLearning(Storage& storage, const Clock& clock);
  ProbabilityLearning(const ProbabilityLearning&) = delete;
  ProbabilityLearning& operator=(const ProbabilityLearning&) = delete;

  // The report of the bucket of (account, strategy) for the clamped raw score and the features'
  // regime ("unknown" when absent). Never raises on bad input.
  CalibrationReport calibration_report(std::string_view strategy, const Json& raw_probability,
                                       std::string_view account = "live", const Json& features = Json()) const;
  // Only the report's `probability`.
  double probability_for(std::string_view strategy, const Json& raw_probability, std::string_view account = "live",
                         const Json& features = Json()) const;
  // The strategy's reports for "live" and "paper" side by side.
  SharedEvidence shared_evidence(std::string_view strategy, const Json& raw_probability = 0.55,
                                 const Json& features = Json()) const;

  // Learns one close (ignored when unverified or without a readable pnl, or when its trade id
  // was learned before, in which case nothing is written). A failed save raises the storage's
  // error (TavrinError of kind OS) and leaves the cached store as it was, so nothing is half
  // learned; exit paths catch it, log it and go on with the exit.
  void record_outcome(const ClosedTrade& trade);

  // The bucket key of an account and a strategy id.
  static std::string bucket_key(std::string_view account, std::string_view strategy);

 private:
  struct Sample {
    double p = 0.0;  // clamped
    bool won = false;
    std::string regime;
  };
  // The usable samples and validation sums of one bucket, read once per load.
  struct BucketView {
    std::vector<Sample> samples;
    double count = 0.0;  // whole part of validation.count
    double baseline_brier = 0.0;
    double candidate_brier = 0.0;
  };
  struct FileIdentity {
    std::filesystem::path path;
    // The inode as well: a replaced file always has a new one, even when time and size match.
    std::optional<uint64_t> inode;
    std::optional<int64_t> mtime_ns;
    std::optional<int64_t> size;
    bool operator==(const FileIdentity&) const = default;
  };

  // Everything below requires lock_ held.
  void refresh_locked() const;
  void load_locked(const FileIdentity& identity) const;
  void adopt_locked(Json store, const FileIdentity& identity) const;
  FileIdentity identity_locked() const;
  CalibrationReport estimate_locked(const BucketView* bucket, double raw, std::string_view regime) const;

  Storage& storage_;
  const Clock& clock_;

  mutable std::recursive_mutex lock_;
  // State below is guarded by lock_.
  mutable bool loaded_ = false;
  mutable FileIdentity identity_;
  mutable Json store_;                                              // normalised: an object
  mutable std::unordered_map<std::string, BucketView> buckets_;     // by bucket key
  mutable std::unordered_set<std::string> trained_ids_;
  // Set while an unreadable store could not be moved aside: learning then refuses.
  mutable std::optional<std::string> blocked_;
};

// The raw score rule: `number` with the default 0.55, clamped to 0.01..0.99.
double clamp_raw_score(const Json& raw_probability) noexcept;

}  // namespace tavrin
