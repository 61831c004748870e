// The dashboard's reads of the engine and the market service, over the built objects: the
// engine's entry book, scan status, stage views and trace, its entry blockers and
// trading-hours gate; the market service's Scout; the paper account's calibration.
//
// Thread-safety: thread-safe; each read takes its owner's lock inside (the engine's entry
// lock, the market lock, the calibration lock), one at a time.
#pragma once

#include <memory>
#include <string>

#include "dashboard_server/state_reads.h"

namespace tavrin {

class LiveAgentEngine;
class LiveMarket;
class ProbabilityLearning;

// The newest screening rows the dashboard shows.
inline constexpr std::size_t SCREENINGS_SHOWN = 120;

std::unique_ptr<StateReads> engine_state_reads(LiveAgentEngine& engine, LiveMarket& market,
                                               const ProbabilityLearning& calibration);

}  // namespace tavrin
