// `QuoteRecorder`: the one recording step every quote of the market service goes through,
// whatever its feed. It owns the quote validator, the price store (observed points and the
// quote audit), the tokens' price histories and observed candle buffers, the audit marks that
// keep a repeated decision from being audited twice, the quote revision counter and the set
// of mints whose history was loaded back from the store this run. `LiveMarket` owns one and
// delegates its recording operations to it.
//
// Thread-safety: the recorder's state is guarded by the market lock (`LiveMarket::lock`,
// re-entrant) it is given; the price store is self-synchronised. Operations ending in
// `_locked` need the market lock held, and the references and pointers they give are not
// kept across its release (a discovery reset drops the per-mint state). `record`,
// `hydrate`, `history_copy` and `last_quote_write` take the lock themselves. A `Session`
// takes the recording lock first, then the market lock, and writes its rows with the market
// lock released; `record` only tries the recording lock and, when it gets it, records as a
// one-quote session. Lock order: platform/lock_order.h (the quote recording lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "market_data/market_interfaces.h"
#include "market_data/market_registry.h"
#include "market_data/price_store.h"
#include "trading_core/chart_signals.h"
#include "trading_core/quote_validation.h"
#include "trading_core/shared_settings.h"
#include "trading_core/token_record.h"

namespace tavrin {

class CandleHistory;
class Clock;

// (signature, quote time) of the last audited quote of a mint.
struct QuoteWriteMark {
  double price = 0.0;
  std::string source;
  std::string pool;
  bool accepted = false;
  std::string reason;
  int64_t quote_time = 0;  // ms
  bool operator==(const QuoteWriteMark&) const = default;
};

// The rows of a recording session held back for one store write (QuoteRecorder::Session).
struct HeldQuotes;

// What the recording step asks of the rest of the market service; all run with the market
// lock held.
class RecordingSteps {
 public:
  // The settings record (empty settings until the service has its getter).
  virtual SharedSettings& settings() const = 0;
  // The Scout's discovery check of a registry record (none without the Scout).
  virtual void scout_discovery_check(TokenRecord& record) = 0;
  // The Scout's quality verdict on a registry record; absent without the Scout.
  virtual std::optional<QualityVerdict> quality_check(TokenRecord& record) = 0;
  // The provider candle history; null when absent.
  virtual CandleHistory* candle_history() const = 0;

 protected:
  ~RecordingSteps() = default;
};

class QuoteRecorder {
 public:
  // `lock` is the market lock; `store` must not be null. Everything else passed in must
  // outlive the recorder.
  QuoteRecorder(std::recursive_mutex& lock, const Clock& clock, MarketRegistry& registry, RecordingSteps& steps,
                std::unique_ptr<PriceStore> store);
  QuoteRecorder(const QuoteRecorder&) = delete;
  QuoteRecorder& operator=(const QuoteRecorder&) = delete;

  // The one recording step (takes the lock); the mint must be registered. Validator verdict,
  // the token's quote fields, then the audit row and the point in one store transaction, then
  // the candle buffer and the history, in that order: a point is in all three or in none.
  // Price store errors propagate.
  //
  // It runs as a one-quote `Session` when the recording lock is free (tried without
  // waiting, so a caller may hold the market lock): the store write then runs with the market
  // lock released unless the caller itself holds it. While a session records (on any
  // thread) the quote is recorded with the store write under the market lock.
  void record(const std::string& mint, double price, int64_t quote_time_ms);

  // Quotes recorded by a recorder that holds neither lock when it starts (the polling pass):
  // the session takes the recording lock, then the market lock. Each `record` is the
  // recording step with the verdict, the record's fields and the audit mark given at once
  // but the rows held back; `commit` writes all held rows in one transaction with the market
  // lock released (its place in the store's order taken before the release, so verdict order
  // and store order agree whoever records meanwhile), then puts the committed points into the
  // candle buffers and histories under the market lock again. A failed write adds no point,
  // undoes the held audit marks and propagates. Destroyed without `commit`, the session
  // commits and drops the error. Recording sessions never overlap: the recording lock comes
  // before the market lock (platform/lock_order.h).
  class Session {
   public:
    explicit Session(QuoteRecorder& recorder);
    // With the recording lock already taken.
    Session(QuoteRecorder& recorder, std::unique_lock<std::mutex> recording);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The market lock, held between the construction and `commit` (and after it).
    std::unique_lock<std::recursive_mutex>& market_lock() { return market_; }
    // The recording step of `record` with the store write held back; the mint must be
    // registered. Errors other than the store's propagate; what was held stays held.
    void record(const std::string& mint, double price, int64_t quote_time_ms);
    void commit();

   private:
    QuoteRecorder& recorder_;
    std::unique_lock<std::mutex> recording_;
    std::unique_lock<std::recursive_mutex> market_;
    std::unique_ptr<HeldQuotes> held_;
  };

  // Loads the mint's history from the price store once per run (takes the lock).
  void hydrate(const std::string& mint);
  // The mint's price points after `hydrate`; null without any (`lock` held).
  const PriceHistory* hydrated_history_locked(const std::string& mint);
  // The mint's price points as they are now, without loading the store; null without a
  // history (`lock` held).
  const PriceHistory* history_locked(const std::string& mint) const {
    const auto points = history_.find(mint);
    return points == history_.end() ? nullptr : &points->second;
  }
  // A copy of the mint's price points, oldest first, after `hydrate` (takes the lock).
  PriceHistory history_copy(const std::string& mint);
  // The mint's observed candle buffer as it is now (no hydration); null without one (`lock`
  // held).
  const ObservedCandleBuffer* candle_buffer_locked(const std::string& mint) const;

  // Puts the validator's accepted quote of the record's mint back on the record (price, time,
  // source, pool); without one the record shows no price at all (`lock` held).
  void show_accepted_quote_locked(TokenRecord& record) const;
  // The validator's accepted quote of the mint (`lock` held).
  std::optional<AcceptedQuote> accepted_quote_locked(std::string_view mint) const { return validator_.accepted(mint); }
  // The quote validator (`lock` held).
  QuoteValidator& validator_locked() { return validator_; }
  // The mint's last audited decision, if any (takes the lock).
  std::optional<QuoteWriteMark> last_quote_write(const std::string& mint) const;

  // A newly registered or enriched mint gets its (empty) history (`lock` held).
  void track_locked(const std::string& mint) { history_.try_emplace(mint); }
  // A discovery reset keeps the per-mint state of the kept mints only (`lock` held).
  void keep_only_locked(const KeptMint& kept);

  // The observed price store; self-synchronised, never replaced.
  PriceStore& price_store() const { return *store_; }
  // Copies the store's write-ahead log back into its file; never on the recording path.
  // Database errors propagate.
  WalCheckpoint checkpoint_price_store() { return store_->checkpoint(); }

  // Test hooks (`lock` held): the mints that have a history; the mint's history replaced
  // (buffer and hydration untouched); the mint's candle buffer replaced and the mint marked
  // hydrated, so that the store is not loaded over it.
  std::vector<std::string> TEST_history_mints_locked() const;
  void TEST_put_history_locked(const std::string& mint, PriceHistory points) { history_[mint] = std::move(points); }
  void TEST_put_observations_locked(const std::string& mint, ObservedCandleBuffer buffer);

 private:
  // The recording step; `held` set: the store write is held back in it (see Session).
  void record_step(const std::string& mint, double raw_price, int64_t raw_time, HeldQuotes* held);
  // The newest point time of the mint, the held or in-flight points included (`lock` held).
  int64_t newest_point_locked(const std::string& mint, const HeldQuotes* held) const;
  // Appends a committed point to the candle buffer and the history unless it is not newer.
  void append_point_locked(const std::string& mint, const PricePoint& point);
  // Applies a session's finished write to memory once: committed points in, failed marks out.
  void settle_locked(HeldQuotes& held);
  void quality_recheck_locked(const std::string& mint);

  std::recursive_mutex& lock_;
  const Clock& clock_;
  MarketRegistry& registry_;
  RecordingSteps& steps_;
  const std::unique_ptr<PriceStore> store_;  // never null

  // Under `lock_`.
  QuoteValidator validator_;
  std::unordered_map<std::string, PriceHistory> history_;
  std::unordered_map<std::string, ObservedCandleBuffer> candle_buffers_;
  std::unordered_map<std::string, QuoteWriteMark> last_quote_write_;
  int64_t quote_revision_ = 0;
  std::unordered_set<std::string> history_hydrated_;
  // The session whose rows are being written with `lock_` released.
  HeldQuotes* in_flight_ = nullptr;

  // Serialises the recording sessions; taken before `lock_`, never while holding it (`record`
  // only tries it).
  std::mutex recording_lock_;
  // The thread of the running session, so that a `record` inside it records inline instead of
  // trying the lock its own thread holds.
  std::atomic<std::thread::id> recording_thread_{};
};

}  // namespace tavrin
