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

#include <vector>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// Whether a record is listed at all: hidden records (kept through a discovery reset) are not.
bool listing_visible(const TokenRecord& record);

// The percent change between the last two price points; 0.0 with fewer than two points or a
// zero next-to-last price. Reads `history` in place: the market lock must be held.
double listing_momentum_pct(const PriceHistory* history);

// Turns a copy of a visible record into its listing row: `discovery_eligible` and
// `discovery_reason` from the scope check under `settings`, `url` defaulting to the
// launchpad's coin page, and the extras `discovery_display_status` and `momentum_change_pct`.
// Needs no lock.
void make_listing_row(TokenRecord& copy, double momentum_pct, const Json& settings);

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
