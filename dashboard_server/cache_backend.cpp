/*
 * Adapts the application's live stores to the interface that storage maintenance works through.
 * The constructor wraps the price store and, when the market has them, the candle history and
 * candidate outcomes in small owner objects that forward locking, committing, closing and
 * reopening to the wrapped store. The other methods read application state at call time: which
 * mints a cleanup must spare, and whether trading is idle enough to rewrite the database file. The
 * market and city locks are released before the next subsystem is asked, so an answer combines
 * moments close together, not one atomic snapshot.
 */
#include "dashboard_server/cache_backend.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "agent_engine/live_engine.h"
#include "dashboard_server/app.h"
#include "dashboard_server/market_session.h"
#include "dashboard_server/paper_objects.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/paper_market.h"
#include "market_data/candidate_outcomes.h"
#include "market_data/live_market.h"
#include "market_data/ohlcv_history.h"
#include "market_data/price_store.h"

namespace tavrin {

namespace cache_backend_detail {
namespace {

// SQLite reports autocommit as 0 while a transaction is open. The test is needed because COMMIT
// outside a transaction is an error.
void commit_open(SQLite::Database& db) {
  if (sqlite3_get_autocommit(db.getHandle()) == 0) {
    db.exec("COMMIT");
  }
}

class PriceStoreOwner final : public CacheOwner {
 public:
  explicit PriceStoreOwner(PriceStore& store) : store_(store) {}
  std::recursive_mutex& lock() override { return store_.lock(); }
  void commit() override { commit_open(store_.db()); }
  void close() override { store_.close_db(); }
  void reopen() override { store_.reopen_db(std::chrono::milliseconds(5000)); }

 private:
  PriceStore& store_;
};

class CandleHistoryOwner final : public CacheOwner {
 public:
  explicit CandleHistoryOwner(OHLCVHistory& history) : history_(history) {}
  std::recursive_mutex& lock() override { return history_.lock(); }
  void commit() override { commit_open(history_.db()); }
  void close() override { history_.close_db(); }
  void reopen() override { history_.reopen_db(std::chrono::milliseconds(5000)); }
  bool keeps_cache() const override { return true; }
  void drop_cache() override { history_.drop_cache(); }
  // Merges the mints deleted from the candle tables into one set, so a mint that lost rows in two
  // of them is forgotten once. Deletions from other tables are ignored here.
  void forget_deleted(const std::map<std::string, MintSet, std::less<>>& deleted) override {
    MintSet mints;
    for (const std::string_view table : CANDLE_TABLES) {
      if (const auto found = deleted.find(table); found != deleted.end()) {
        mints.insert(found->second.begin(), found->second.end());
      }
    }
    if (!mints.empty()) {
      history_.forget_series(mints);
    }
  }

 private:
  OHLCVHistory& history_;
};

class OutcomesOwner final : public CacheOwner {
 public:
  explicit OutcomesOwner(CandidateOutcomes& outcomes) : outcomes_(outcomes) {}
  std::recursive_mutex& lock() override { return outcomes_.lock(); }
  void commit() override { commit_open(outcomes_.db()); }
  void close() override { outcomes_.close_db(); }
  void reopen() override { outcomes_.reopen_db(std::chrono::milliseconds(5000)); }

 private:
  CandidateOutcomes& outcomes_;
};

// A lock taken by waiting, or only by trying.
template <class Mutex>
std::unique_lock<Mutex> take(Mutex& mutex, bool try_only) {
  // With try_only the returned lock may be empty, so the caller has to test owns_lock() before
  // touching the guarded state.
  return try_only ? std::unique_lock<Mutex>(mutex, std::try_to_lock) : std::unique_lock<Mutex>(mutex);
}

}  // namespace
}  // namespace cache_backend_detail

using namespace cache_backend_detail;

// The slots have a fixed order, and slot 1 or 2 stays null when the market has no store of the
// concrete type. The owners keep references, so the stores must outlive this object.
ApplicationCache::ApplicationCache(Application& app) : app_(app) {
  LiveMarket& market = app_.live_market();
  owners_[0] = std::make_unique<PriceStoreOwner>(market.price_store());
  if (auto* history = dynamic_cast<OHLCVHistory*>(market.candle_history_worker())) {
    owners_[1] = std::make_unique<CandleHistoryOwner>(*history);
  }
  if (auto* outcomes = dynamic_cast<CandidateOutcomes*>(market.candidate_outcome_store())) {
    owners_[2] = std::make_unique<OutcomesOwner>(*outcomes);
  }
}

ApplicationCache::~ApplicationCache() = default;

std::recursive_mutex& ApplicationCache::market_lock() { return app_.live_market().lock; }

// Returns borrowed pointers, null for an absent store. CacheAccess locks them in this order after
// the market lock.
std::array<CacheOwner*, 3> ApplicationCache::owners() {
  return {owners_[0].get(), owners_[1].get(), owners_[2].get()};
}

std::filesystem::path ApplicationCache::cache_path() { return app_.live_market().price_store().path(); }

// Builds the union of mints that are held, watched, in flight or about to be bought. The set is a
// copy, so a mint that becomes active after the return is not in it.
MintSet ApplicationCache::protected_mints() {
  MintSet mints;
  LiveMarket& market = app_.live_market();
  auto* history = dynamic_cast<OHLCVHistory*>(market.candle_history_worker());
  {
    std::lock_guard guard(market.lock);
    const double now_s = app_.runtime().clock().now_seconds();
    const WatchState watches = market.watches().snapshot();
    mints.insert(watches.positions.begin(), watches.positions.end());
    mints.insert(watches.priority.begin(), watches.priority.end());
    // Chart and analysis watches carry an end time in seconds. At now_s = 1000, a watch until
    // 1000.5 protects its mint and one until 1000 has lapsed.
    for (const auto* expiring : {&watches.chart, &watches.analysis}) {
      for (const auto& [mint, until] : *expiring) {
        if (until > now_s) {
          mints.insert(mint);
        }
      }
    }
    for (const std::string& mint : app_.priority_watchlist().row_mints()) {
      mints.insert(mint);
    }
    if (history != nullptr) {
      for (const std::string& mint : history->inflight_mints()) {
        mints.insert(mint);
      }
    }
  }
  // The shared pointer keeps this city alive through the block even if the application replaces
  // its own in the meantime.
  if (const std::shared_ptr<TavrinCity> city = app_.city()) {
    std::lock_guard guard(city->lock());
    for (const Position& position : city->state.positions) {
      const Json* mint = position.extras.find("mint");
      // A position without a usable "mint" string is protected under its symbol instead.
      mints.insert(mint != nullptr && mint->is_string() && !mint->get_ref<const std::string&>().empty()
                       ? mint->get<std::string>()
                       : position.symbol);
    }
  }
  app_.engine().entries().with([&](const EntryState& state) {
    if (state.positions.is_object()) {
      for (const auto& [mint, row] : state.positions.items()) {
        mints.insert(mint);
      }
    }
    mints.insert(state.pending_entries.begin(), state.pending_entries.end());
  });
  return mints;
}

// Gives three answers: false when something is active, true when nothing is, and nullopt when
// try_locks is set and a lock was taken elsewhere. With try_locks unset it waits, so nullopt
// cannot occur. The locks are released on return, so true describes only the moment of the check.
std::optional<bool> ApplicationCache::compaction_allowed(bool try_locks) {
  LiveMarket& market = app_.live_market();
  // A running service that has been paused does not block compaction; the engine and the paper
  // market below are judged the same way.
  if (market.is_running() && !market.services_are_paused()) {
    return false;
  }
  LiveAgentEngine& engine = app_.engine();
  if (engine.running() && !engine.services_paused.load()) {
    return false;
  }
  const std::shared_ptr<PaperMarket> paper = app_.paper_market();
  if (paper && paper_running(*paper) && !paper_paused(*paper)) {
    return false;
  }
  if (auto* history = dynamic_cast<OHLCVHistory*>(market.candle_history_worker());
      history != nullptr && history->inflight_count() > 0) {
    return false;
  }
  const SessionState session = app_.session().status().state;
  if (session == SessionState::Starting || session == SessionState::Running) {
    return false;
  }
  if (const std::shared_ptr<TavrinCity> city = app_.city()) {
    auto held = take(city->lock(), try_locks);
    if (!held.owns_lock()) {
      return std::nullopt;
    }
    if (!city->state.positions.empty()) {
      return false;
    }
  }
  // Held until the return, so positions, pending entries and both pending-buy fields are read as
  // one consistent state.
  auto entry = take(engine._entry_lock(), try_locks);
  if (!entry.owns_lock()) {
    return std::nullopt;
  }
  const EntryState& state = engine.entries().state_locked();
  const bool busy = (state.positions.is_object() && !state.positions.empty()) || !state.pending_entries.empty() ||
                    state.live_buy_pending || !state.pending_buy.is_null();
  return !busy;
}

// The predicate captures protected_mints by reference, so it is valid only for the duration of
// this call.
std::size_t ApplicationCache::drop_idle_tokens(int64_t cutoff_ms, const MintSet& protected_mints, std::size_t limit) {
  return app_.live_market().drop_idle_tokens(
      cutoff_ms, [&](const std::string& mint) { return protected_mints.contains(mint); }, limit);
}

}  // namespace tavrin
