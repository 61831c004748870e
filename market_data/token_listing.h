// The parts of a token listing row, shared by the market service's listing (`recent_tokens`)
// and the token feed, which keeps its rows between rebuilds and builds only those whose
// record, price points or settings moved.
//
// A row is built in two steps so that the market lock is held only for what needs it: under
// the lock a reader copies the record and reads its momentum from the price points; after it
// it adds the scope verdict and the display fields to the copy.
//
// Plain functions; thread-safety as stated on each.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/token_record.h"

namespace tavrin {

// Where a token without its own address is shown: the launchpad's coin page.
inline constexpr std::string_view LISTING_COIN_PAGE = "https://pump.fun/coin/";

// Whether a record is listed at all: hidden records (kept through a discovery reset) are not.
bool listing_visible(const TokenRecord& record);

// The percent change between the last two price points; 0.0 with fewer than two points or a
// zero next-to-last price. Reads `history` in place: the market lock must be held.
double listing_momentum_pct(const PriceHistory* history);

// Turns a copy of a visible record into its listing row: `discovery_eligible` and
// `discovery_reason` from the scope check under `settings`, `url` defaulting to the
// launchpad's coin page, and the extras `discovery_display_status` and `momentum_change_pct`.
// Without `display_extras` the two extras are left out (a reader that never shows them saves
// copying the record's extras). Needs no lock.
void make_listing_row(TokenRecord& copy, double momentum_pct, const Json& settings, bool display_extras = true);

// The registry counts that the market health and the Scout statistics report, taken in one
// walk over the records: a reader that walks the registry anyway (the dashboard state) adds
// each record here instead of having both views walk it again. `add` reads a registry record
// in place: the market lock must be held; `settings` are the scope check's.
struct MarketCounts {
  int64_t all = 0;            // every entry, hidden ones included
  int64_t discovered = 0;     // visible entries
  int64_t matching = 0;       // visible, priced, with a market cap and in scope
  int64_t awaiting = 0;       // visible without a positive price or market cap
  int64_t updated_at = 0;     // the latest quote time of the visible entries
  int64_t scout_checked = 0;  // visible entries the Scout has checked
  int64_t quality_eligible = 0;

  void add(const TokenRecord& record, const Json& settings) { add(record, ScopeWindow(settings)); }
  // The same with the scope's window read from the settings once, for a pass over the registry.
  void add(const TokenRecord& record, const ScopeWindow& window) { add(facts_of(record, window)); }

  // What a record adds under one scope window: a reader that keeps these for a record no
  // write has reached since adds them again without reading the record.
  struct Facts {
    bool visible = false;
    int64_t updated_at = 0;  // its quote time, 0 for none
    bool awaiting = false;   // without a positive price or market cap
    bool matching = false;   // priced, with a market cap and in scope
    bool scout_checked = false;
    bool quality_eligible = false;
  };
  static Facts facts_of(const TokenRecord& record, const ScopeWindow& window);
  void add(const Facts& facts);
  // {found, scout_checked, quality_eligible}, as the Scout statistics.
  Json scout_statistics() const;
};

// Whether two records hold the same values in every field, shared parts (texts, nested
// mappings, window lists) first by identity and then by value. Doubles compare by their bits,
// so a NaN equals itself and 0.0 differs from -0.0, as their texts do. Walks every field of the
// record type, so a field added later takes part without a change here. Needs no lock for
// copies; for a registry record the market lock.
bool same_record(const TokenRecord& a, const TokenRecord& b);

// `same_record` for the fields that reach a feed row: the internal fields and
// `candidate_rank`, which the feed drops, take no part. So a record whose rank or caches were
// refreshed needs no new row.
bool same_feed_fields(const TokenRecord& a, const TokenRecord& b);

}  // namespace tavrin
