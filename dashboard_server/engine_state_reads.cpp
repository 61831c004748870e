/*
 * Serves the dashboard's reads by calling through to the engine, the market service and the
 * calibration, and hands back JSON. Reads of the engine's entry state hold the entry lock just
 * while the answer is built. Two reads do more than forward: screenings are sorted and cut, and
 * provider errors are compared with those seen on earlier calls. That memory is the one piece of
 * data kept here; the three services are held by reference and must outlive the returned object.
 */
#include "dashboard_server/engine_state_reads.h"

#include <algorithm>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include "agent_engine/live_engine.h"
#include "agent_team/probability_learning.h"
#include "market_data/live_market.h"

namespace tavrin {

namespace {

// A missing or non-numeric `updated` counts as 0, so such a row sorts behind rows with a positive
// time instead of raising an error.
double updated_of(const Json& row) {
  const auto found = row.find("updated");
  return found != row.end() && found->is_number() ? found->get<double>() : 0.0;
}

class EngineStateReads final : public StateReads {
 public:
  EngineStateReads(LiveAgentEngine& engine, LiveMarket& market, const ProbabilityLearning& calibration)
      : engine_(engine), market_(market), calibration_(calibration) {}

  Json live_positions() override {
    std::lock_guard entry(engine_._entry_lock());
    // The returned Json is built before `entry` unlocks, so the caller gets its own value and not
    // a view of state the engine may be changing.
    return engine_.entries().state_locked().positions;
  }
  Json market_pipeline() override { return Json(engine_.stage_snapshot()); }
  Json market_pipeline_newest(std::size_t count) override { return Json(engine_.stage_snapshot(count)); }
  Json pipeline_health() override { return engine_.scan_health(); }
  Json pipeline_queue() override { return Json(engine_.queued_snapshot()); }
  Json stage_trace_events() override {
    Json events = Json::array();
    for (const TraceEvent& event : engine_.trace().snapshot()) {
      events.push_back(event.to_json());
    }
    return events;
  }
  bool engine_running() override { return engine_.running(); }
  int64_t scan_opportunities() override { return engine_.scanner().scout_eligible_count(); }
  int64_t pending_reviews() override {
    std::lock_guard entry(engine_._entry_lock());
    return static_cast<int64_t>(engine_.entries().state_locked().pending_entries.size());
  }
  int64_t inspected_reviews() override {
    std::lock_guard entry(engine_._entry_lock());
    return static_cast<int64_t>(engine_.entries().state_locked().last_scan.size());
  }
  bool schedule_open() override { return engine_._allowed_time(); }
  Json entry_blockers(const std::string& account) override { return engine_.entry_blockers().snapshot(account); }
  Json win_probability(const std::string& strategy, double raw, const std::string& account,
                       const Json& features) override {
    return calibration_.probability_for(strategy, raw, account, features);
  }

  // Newest `updated` first, at most SCREENINGS_SHOWN.
  Json scout_screenings() override {
    std::vector<Json> rows = market_.scout_screenings(true);
    // Sorting comes before the cut so that the oldest rows are the ones dropped: of 150 rows, the
    // 30 oldest go. Rows with equal times keep the market's order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return updated_of(a) > updated_of(b); });
    if (rows.size() > SCREENINGS_SHOWN) {
      rows.resize(SCREENINGS_SHOWN);
    }
    return Json(std::move(rows));
  }
  Json scout_stats() override { return market_.scout_statistics(); }
  Json entry_diagnostics() override { return market_.entry_diagnostics(); }
  // The providers' error texts, each with the time it was first seen (a text the providers
  // repeat keeps its first time; a new text gets a new one).
  Json provider_errors() override {
    const auto top30 = market_.top30_snapshot();
    const std::pair<const char*, std::string> errors[] = {{"DexScreener", market_.discovery().error()},
                                                          {"CoinGecko", top30.error}};
    const int64_t now = engine_.clock().now_ms();
    Json rows = Json::array();
    // Taken after the market and clock calls, so no other lock is acquired while this one is held.
    std::lock_guard guard(seen_lock_);
    for (const auto& [provider, error] : errors) {
      // An empty text or one starting with "Waiting" is no error. Forgetting the provider here
      // means that the same text gets a new time if it returns after a recovery.
      if (error.empty() || error.rfind("Waiting", 0) == 0) {
        seen_.erase(provider);
        continue;
      }
      // A new entry starts with an empty text, which differs from the error, so it is stamped at
      // once. A text first seen at 1000 and read again at 5000 still reports 1000.
      auto& [text, at] = seen_[provider];
      if (text != error) {
        text = error;
        at = now;
      }
      rows.push_back(Json{{"provider", provider}, {"error", error}, {"at", at}});
    }
    return rows;
  }

 private:
  LiveAgentEngine& engine_;
  LiveMarket& market_;
  const ProbabilityLearning& calibration_;
  std::mutex seen_lock_;  // a leaf; guards seen_
  std::map<std::string, std::pair<std::string, int64_t>> seen_;  // provider -> (error text, first seen ms)
};

}  // namespace

std::unique_ptr<StateReads> engine_state_reads(LiveAgentEngine& engine, LiveMarket& market,
                                               const ProbabilityLearning& calibration) {
  return std::make_unique<EngineStateReads>(engine, market, calibration);
}

}  // namespace tavrin
