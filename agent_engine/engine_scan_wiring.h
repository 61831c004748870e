// `EngineScanWiring`: binds one engine's scan to the market service's own components, in one
// call at assembly: the candidate ranking's review order (`rank_queue`), the selected
// priorities' test of a fired strategy (`triggered_setup`), the trade rotation's entry times
// and re-entry rule, the paper market's entry times and the paper holdings, and the setup
// watch with its pre-trigger analysis (built here over the market service and the engine's
// entry book, trace, pre-trigger pool and event function). When the engine reads the market
// through a `LiveMarketAdapter` that has no priority marks yet and the market's
// `volatile_watch` is the priority watchlist, the watchlist's marks are installed too, so the
// scan sees its priority rows.
//
//     auto wiring = std::make_unique<EngineScanWiring>(engine, ScanWiringSources{market, ...});
//
// must run before `engine.start()`; the engine's `review` hook is left as it is. The wiring
// must live as long as the engine (the hooks point into it).
//
// Thread-safety: after construction nothing here changes. The hooks run on the scan loop and
// the pre-trigger pool; each takes the lock of the component it reads inside (market lock,
// rotation lock, account holder's lock). The paper holdings are read under the account
// holder's lock only, never inside the entry lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent_engine/live_engine.h"
#include "market_data/registry_order_cache.h"
#include "agent_engine/setup_watch.h"
#include "execution_and_paper/city.h"
#include "market_data/live_market.h"
#include "market_data/priority_watchlist.h"
#include "trading_core/activity_record.h"
#include "trading_core/trade_rotation.h"

namespace tavrin {

// The priority watchlist's review marks as the engine calls them.
class WatchlistReviewMarks final : public PriorityReviewMarks {
 public:
  explicit WatchlistReviewMarks(PriorityWatchlist& watchlist) : watchlist_(watchlist) {}
  void complete_review(const std::string& mint, const std::string& action, const std::string& reason,
                       std::optional<double> duration_ms) override {
    watchlist_.complete_review(mint, action, reason, duration_ms);
  }
  void reject(const std::string& mint, const std::string& reason, bool force) override {
    watchlist_.reject(mint, reason, force);
  }
  std::vector<Json> snapshot() override { return watchlist_.snapshot(); }

 private:
  PriorityWatchlist& watchlist_;
};

// The setup watch's market calls over the one `LiveMarket`.
class LiveSetupMarket final : public SetupMarket {
 public:
  explicit LiveSetupMarket(LiveMarket& market) : market_(market) {}
  std::vector<WatchCandidate> watch_candidates() override;
  void refresh_minute_flow(TokenRecord& token) override { market_._refresh_minute_flow(token); }
  Json primary_setup(const TokenRecord& token, const Json& settings) override {
    return market_.primary_setup(token, settings);
  }
  void store_primary_setup(const std::string& mint, const Json& setup) override;
  void store_setup_watch(const std::string& mint, std::optional<int64_t> quote_at, const Json& row) override;

 private:
  // A token's hot flag with marks of the stored setup and untyped fields it was read from.
  // Both are shared and never changed in place, so the flag holds while the record keeps the
  // same two; the marks do not keep replaced ones alive.
  struct HotFlag {
    SharedJsonMark setup;
    SharedJsonMark extras;
    bool hot = false;
  };

  LiveMarket& market_;
  std::mutex hot_lock_;  // guards the flags; taken before the market lock, never inside it
  RegistryOrderCache<HotFlag> hot_flags_;  // the last pass's tokens
  std::atomic<std::size_t> listed_{0};      // how many the last pass listed
};

struct ScanWiringSources {
  LiveMarket& market;
  // The rotation rule and history; null: no rotation rule and no rotation times.
  TradeRotation* rotation = nullptr;
  // The agents' activity ledger for readiness records; null: none are written.
  const ActivityRecord* ledger = nullptr;
  // The current paper market's automatic entry times (mint -> epoch s); unset: none.
  std::function<std::map<std::string, double>()> paper_entry_times;
  // The current paper account holder (it is replaced by a paper reset); unset: no paper
  // holdings, exposure or cash.
  std::function<std::shared_ptr<TavrinCity>()> city;
  // The candidate review's guard and preliminary risk step, for the pre-trigger analysis
  // (`pretrigger_review_check` and `pretrigger_review_risk` give the engine's own); unset:
  // the analysis runs without them.
  std::function<void(const PretriggerReview&)> review_check;
  std::function<Json(PretriggerReview&)> review_risk;
};

// The engine's review guard (`_review_check`) and risk step (`_review_risk`) over the
// pre-trigger analysis's data, read as review data (no input or entry blockers, no level
// samples). The risk step returns the decision as JSON.
std::function<void(const PretriggerReview&)> pretrigger_review_check(LiveAgentEngine& engine);
std::function<Json(PretriggerReview&)> pretrigger_review_risk(LiveAgentEngine& engine);

class EngineScanWiring {
 public:
  EngineScanWiring(LiveAgentEngine& engine, ScanWiringSources sources);
  EngineScanWiring(const EngineScanWiring&) = delete;
  EngineScanWiring& operator=(const EngineScanWiring&) = delete;

  SetupWatch& setup_watch() noexcept { return *setup_watch_; }
  // The context and crowd reports the pre-trigger analysis cached for a review about to
  // sample those stages (the review's `pretrigger_reports` hook): only for the review's own
  // token copy and one-mint view, a validated quote at most 5 s old and unchanged inputs;
  // nothing otherwise. Never raises.
  PretriggerReports pretrigger_reports(const ReviewData& data);

 private:
  ScanWiringSources sources_;
  std::unique_ptr<WatchlistReviewMarks> marks_;
  LiveSetupMarket setups_;
  std::unique_ptr<SetupWatch> setup_watch_;
};

// The hooks over the market components alone (no setup watch and no review); `rotation` and
// the paper getters may be empty as in `ScanWiringSources`. `report_rotation` is told, once
// per spell, that the rotation history cannot be read (the scan then goes on without it).
ScanHooks market_scan_hooks(TradeRotation* rotation, std::function<std::map<std::string, double>()> paper_entry_times,
                            std::function<std::shared_ptr<TavrinCity>()> city,
                            std::function<void(const std::string&)> report_rotation);

}  // namespace tavrin
