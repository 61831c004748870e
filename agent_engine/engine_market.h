// What the agent engine reads and marks in the market service: token copies and candle bars
// (the entry team's `MarketSource`), the discovery generation, the pipeline status text of a
// token and the priority watchlist's review marks. `LiveMarketAdapter` implements it over the
// one `LiveMarket`; the engine's tests use small in-memory fakes.
//
// Thread-safety: implementations must be callable from the scan loop, the review pool and
// request threads at once. Every call takes the market's lock only inside itself and returns
// copies. Callers may hold the engine's entry lock (entry lock -> market lock), never the
// reverse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_team/market_source.h"

namespace tavrin {

// The review marks of the priority watchlist (`volatile_watch`). Operations on a mint without
// a row do nothing. May take the watchlist's lock and the storage lock.
class PriorityReviewMarks {
 public:
  virtual ~PriorityReviewMarks() = default;
  // A finished review: "Approved · awaiting execution" for "BUY", else "WAIT · <reason>".
  virtual void complete_review(const std::string& mint, const std::string& action, const std::string& reason,
                               std::optional<double> duration_ms) = 0;
  // A rejection; without `force` a temporary reason only completes the review as a wait.
  virtual void reject(const std::string& mint, const std::string& reason, bool force) = 0;
};

class EngineMarket : public MarketSource {
 public:
  // Raised by every discovery reset; read without a lock.
  virtual int64_t discovery_generation() const = 0;
  // Sets the token's pipeline status text; unknown and empty mints are ignored.
  virtual void set_status(std::string_view mint, std::string_view status) = 0;
  // The priority watchlist's review marks, or null when the market has no watchlist.
  virtual PriorityReviewMarks* priority_marks() = 0;
};

}  // namespace tavrin
