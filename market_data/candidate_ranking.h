// Candidate ranking: the inspection-priority score of a token (`rank_candidate`), the order
// of the engine's review queue (`rank_queue`) and the split of the Scout's quality-check
// budget between policy order and coverage (`quality_review_budget`).
//
// A score orders attention only: it is an inspection priority, never a probability of
// winning, and nothing here authorises a trade. Missing evidence lowers the score and is
// named in the record's `missing` list; nothing here raises on bad input.
//
// Thread-safety: pure functions of their arguments. Callers pass consistent copies (the
// market service calls `rank_candidate` with its lock held, so it only computes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

class TokenRegistry;

inline constexpr std::string_view CANDIDATE_RANK_VERSION = "candidate-rank-v1";
inline constexpr std::string_view CANDIDATE_RANK_DESCRIPTION = "Inspection priority; not a win probability";
inline constexpr std::size_t QUALITY_REVIEW_LIMIT = 256;
// How old a token's last observed price may be for the ranking and the outcome samples to read
// it, ms.
inline constexpr int64_t FRESH_PRICE_MS = 5000;

// The value as a finite number, else 0 (booleans, text and absent values included).
double num(const Json& value) noexcept;
double num(const Json* value) noexcept;

// The candidate rank record of a token from its price points (oldest first), its recent
// trades and now (ms).
Json rank_candidate(const TokenRecord& token, const PriceHistory& history, const std::deque<ObservedTrade>& trades,
                    int64_t now_ms);

// Finds a registry record by mint; nullptr when the registry has none.
using TokenLookup = std::function<const TokenRecord*(std::string_view mint)>;
// mint -> seconds since the epoch.
using MintTimes = std::unordered_map<std::string, double>;

// The opportunities (whose `symbol` is the mint) in review order: tier (fresh triggered
// setup, fresh review candidate, the rest), already-entered mints after new ones when
// `prefer_new`, rank score descending, oldest scan first, mint. With `slots` above 0 the most
// overdue opportunity (not scanned for 30 s) takes the last slot of this pass. `now` and
// `last_scan` are in seconds; of `entry_times` only a non-zero value counts.
std::vector<Opportunity> rank_queue(std::vector<Opportunity> opportunities, const TokenLookup& tokens,
                                    const MintTimes& last_scan, double now, int64_t slots,
                                    const MintTimes& entry_times = {}, bool prefer_new = true);
std::vector<Opportunity> rank_queue(std::vector<Opportunity> opportunities, const TokenRegistry& tokens,
                                    const MintTimes& last_scan, double now, int64_t slots,
                                    const MintTimes& entry_times = {}, bool prefer_new = true);
std::vector<Opportunity> rank_queue(std::vector<Opportunity> opportunities,
                                    const std::unordered_map<std::string, TokenRecord>& tokens,
                                    const MintTimes& last_scan, double now, int64_t slots,
                                    const MintTimes& entry_times = {}, bool prefer_new = true);

// Positions in `ordered` (token records already in policy order) that the quality gate
// reviews this pass: the first (limit + 1) / 2 as they stand, the remaining places to the rest
// with the oldest `_quality_cache_at` (absent counts as 0), ties by mint. Ascending order.
std::vector<std::size_t> quality_review_positions(std::span<const TokenRecord* const> ordered,
                                                  int64_t limit = QUALITY_REVIEW_LIMIT);
// The same choice as a set of mints.
std::set<std::string, std::less<>> quality_review_budget(std::span<const TokenRecord> ordered,
                                                         int64_t limit = QUALITY_REVIEW_LIMIT);

}  // namespace tavrin
