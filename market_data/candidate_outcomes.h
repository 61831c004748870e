// Candidate outcomes: once a minute, the price and rank of the best-ranked candidates and of
// a rotating set of the others are sampled into the market cache database, their market
// returns 1, 5 and 15 minutes later are recorded, each sample is labelled with what the
// review made of the token, and the whole exports as one JSON document. A sample's return is
// a market-price return, not a realized profit; nothing here trains or gates anything.
//
// Tables (in the price store's file, own connection): `candidate_samples` and
// `candidate_followups`, kept for 7 days. Database errors reach the caller.
//
// Thread-safety: `lock_` (re-entrant) guards the connection, the sampling clock and the
// rotation cursor. It may be taken while the market lock is held, never the reverse, and
// nothing here takes another lock. Storage maintenance tries `lock()` without waiting and
// may close and reopen the connection around a compaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

namespace SQLite {
class Database;
}

namespace tavrin {

inline constexpr std::string_view CANDIDATE_OUTCOMES_VERSION = "candidate-outcomes-v1";
inline constexpr std::string_view CANDIDATE_OUTCOMES_DESCRIPTION =
    "Sampled market-price returns, not realized profits; missing followups mean no timely validated quote. Not all "
    "discovered tokens are sampled.";
inline constexpr int64_t CANDIDATE_SAMPLE_INTERVAL_MS = 60000;
inline constexpr int64_t CANDIDATE_RETENTION_MS = 604800000;  // 7 days
inline constexpr std::size_t CANDIDATE_TOP_SAMPLES = 20;
inline constexpr std::size_t CANDIDATE_ROTATION_SAMPLES = 20;

class CandidateOutcomes final : public CandidateOutcomeStore {
 public:
  // Opens the file, switches on write-ahead logging, creates the tables and the index.
  explicit CandidateOutcomes(const std::filesystem::path& path);
  ~CandidateOutcomes() override;
  CandidateOutcomes(const CandidateOutcomes&) = delete;
  CandidateOutcomes& operator=(const CandidateOutcomes&) = delete;

  // One sampling pass over candidate records (copies carrying `candidate_rank`); at most one
  // a minute.
  void observe(const std::vector<TokenRecord>& tokens, int64_t now_ms);
  // Labels the mint's samples of the last 60 s with the review's outcome.
  void decision(std::string_view mint, int64_t now_ms, std::string_view label);
  // The newest `limit` samples with their follow-ups.
  Json export_samples(int64_t limit = 1000);

  const std::filesystem::path& path() const { return path_; }

  // ---- for storage maintenance ----
  std::recursive_mutex& lock() { return lock_; }
  // The live connection; requires lock() held; raises RuntimeError while closed.
  SQLite::Database& db();
  void close_db();
  void reopen_db(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(10000));

 private:
  void open(std::chrono::milliseconds busy_timeout);

  const std::filesystem::path path_;
  // Guarded by lock_.
  std::recursive_mutex lock_;
  std::unique_ptr<SQLite::Database> db_;
  int64_t last_sample_ = 0;
  std::size_t cursor_ = 0;
};

}  // namespace tavrin
