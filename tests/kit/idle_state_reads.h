// The dashboard's engine and market reads for snapshots built without an engine: no live
// positions, no stages, no scans; the entry blockers of a given object and fixed Scout counts.
#pragma once

#include <cstdint>
#include <string>

#include "dashboard_server/state_reads.h"
#include "trading_core/entry_controls.h"

namespace tavrin::kit {

class IdleStateReads final : public StateReads {
 public:
  explicit IdleStateReads(EntryBlockers& blockers, Json scout = Json::object())
      : blockers_(blockers), scout_(std::move(scout)) {}

  Json live_positions() override { return Json::object(); }
  Json market_pipeline() override { return Json::array(); }
  Json market_pipeline_newest(std::size_t) override { return Json::array(); }
  Json pipeline_health() override { return Json::object(); }
  Json pipeline_queue() override { return Json::array(); }
  Json stage_trace_events() override { return Json::array(); }
  bool engine_running() override { return false; }
  int64_t scan_opportunities() override { return 0; }
  int64_t pending_reviews() override { return 0; }
  int64_t inspected_reviews() override { return 0; }
  bool schedule_open() override { return true; }
  Json entry_blockers(const std::string& account) override { return blockers_.snapshot(account); }
  Json win_probability(const std::string&, double, const std::string&, const Json&) override { return nullptr; }
  Json scout_screenings() override { return Json::array(); }
  Json scout_stats() override { return scout_; }
  Json entry_diagnostics() override { return Json::object(); }
  Json provider_errors() override { return Json::array(); }

 private:
  EntryBlockers& blockers_;
  Json scout_;
};

}  // namespace tavrin::kit
