// What the dashboard's state and live stream read of the engine and the market service: the
// pipeline counts, the Scout's screenings, the entry blockers and diagnostics, the stage
// trace, the calibrated win probability and the engine's live positions.
//
// Every member is pure: the assembly must supply each one, so a field the dashboard shows can
// never silently read a constant while a built component knows its value.
//
// Thread-safety: implementations are called from request threads and the publication thread
// at once and must be thread-safe; each takes only its owner's lock, inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json.h"

namespace tavrin {

class StateReads {
 public:
  virtual ~StateReads() = default;

  // ---- engine ----
  // Live position rows by mint, copied under the engine's entry lock.
  virtual Json live_positions() = 0;
  // Stage snapshot, scan status, queued snapshot and stage-trace events (oldest first).
  virtual Json market_pipeline() = 0;
  // The newest `count` rows of the stage snapshot by their `updated` time (of equal times the
  // earlier in the snapshot), in snapshot order.
  virtual Json market_pipeline_newest(std::size_t count) = 0;
  virtual Json pipeline_health() = 0;
  virtual Json pipeline_queue() = 0;
  virtual Json stage_trace_events() = 0;
  virtual bool engine_running() = 0;
  // Opportunities of the last scan; mints reserved for review; mints with a recorded review end.
  virtual int64_t scan_opportunities() = 0;
  virtual int64_t pending_reviews() = 0;
  virtual int64_t inspected_reviews() = 0;
  // The trading-hours gate allows an entry now.
  virtual bool schedule_open() = 0;
  // The entry-blocker snapshot of an account ({counts, recent, description}).
  virtual Json entry_blockers(const std::string& account) = 0;
  // The calibrated win probability (strategy, raw probability, account, entry features).
  virtual Json win_probability(const std::string& strategy, double raw, const std::string& account,
                               const Json& features) = 0;

  // ---- market service ----
  // Screenings of the last 30 s, Scout statistics, entry diagnostics.
  virtual Json scout_screenings() = 0;
  virtual Json scout_stats() = 0;
  virtual Json entry_diagnostics() = 0;
  // One row per outside provider whose last call failed: {provider, error, at (ms or null)}.
  virtual Json provider_errors() = 0;
};

}  // namespace tavrin
