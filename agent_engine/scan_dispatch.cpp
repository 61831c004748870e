#include "agent_engine/scan_dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "agent_engine/scan_ranking.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {
namespace {

// A hash of a mint from its first and last eight characters and its length: the scan asks
// of every registry record whether it is one of its opportunities, and hashing the whole of
// every mint was some two hundredths of the scan. Mints are random text, so their ends spread
// as well as the whole; a match is still decided by comparing the whole mint.
struct MintEndsHash {
  std::size_t operator()(std::string_view mint) const noexcept {
    const std::size_t take = std::min<std::size_t>(mint.size(), 8);
    uint64_t head = 0;
    uint64_t tail = 0;
    if (take > 0) {
      std::memcpy(&head, mint.data(), take);
      std::memcpy(&tail, mint.data() + mint.size() - take, take);
    }
    uint64_t mixed = (head * 0x9E3779B97F4A7C15ULL) ^ (tail + (static_cast<uint64_t>(mint.size()) << 56));
    mixed ^= mixed >> 29;
    mixed *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(mixed ^ (mixed >> 32));
  }
};

bool fresh_validated(const TokenRecord& token, int64_t now_ms) {
  if (!token.quote_validation_status || *token.quote_validation_status != "validated" || !token.price_updated_at) {
    return false;
  }
  const int64_t age = now_ms - *token.price_updated_at;
  return age >= 0 && age <= 15000;
}

const Json& setup_of(const TokenRecord& token) {
  static const Json none = Json::object();
  return (token.primary_setup && token.primary_setup->is_object()) ? *token.primary_setup : none;
}

// The opportunity's own setup, read in place: a setup is a tree of some dozens of nodes, and
// the scan reads it for every opportunity more than once.
const Json& opportunity_setup(const Opportunity& opportunity) {
  static const Json none = Json::object();
  const Json* found = opportunity.extras.find("selected_setup");
  return (found != nullptr && found->is_object()) ? *found : none;
}

// A member of an object read in place, or null when absent or not an object.
const Json* object_member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// What a scan reads of a registry record, copied under the market lock in place of the whole
// record (a record has some seventy fields, the scan reads these): the ranking's tiers and rank
// (quote state and time, stored setup, rank record), the waiting order (five-minute volume,
// liquidity, quality score, the momentum fields and one-minute volume), the strategy alert
// (mint, symbol, visibility, price, market cap) and the dispatch's rank notice.
TokenRecord scan_record(const TokenRecord& token) {
  TokenRecord out;
  out.mint = token.mint;
  out.symbol = token.symbol;
  out._discovery_hidden = token._discovery_hidden;
  out.price = token.price;
  out.market_cap = token.market_cap;
  out.liquidity = token.liquidity;
  out.volume = token.volume;
  out.quote_validation_status = token.quote_validation_status;
  out.price_updated_at = token.price_updated_at;
  out.momentum_buys_1m = token.momentum_buys_1m;
  out.momentum_sells_1m = token.momentum_sells_1m;
  out.momentum_ratio = token.momentum_ratio;
  out.primary_setup = token.primary_setup;
  out.candidate_rank = token.candidate_rank;
  out.extras = token.extras;
  return out;
}

double time_of(const MintTimes& times, const std::string& mint) {
  const auto found = times.find(mint);
  return found == times.end() ? 0.0 : found->second;
}

// Reasons counted in the order they were first met; the `limit` most frequent.
class ReasonCount {
 public:
  void add(const std::string& reason) {
    auto [entry, inserted] = index_.try_emplace(reason, counts_.size());
    if (inserted) {
      counts_.emplace_back(reason, 0);
    }
    ++counts_[entry->second].second;
  }
  std::vector<std::pair<std::string, int64_t>> top(std::size_t limit) const {
    std::vector<std::pair<std::string, int64_t>> sorted = counts_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > limit) {
      sorted.resize(limit);
    }
    return sorted;
  }
  static Json as_json(const std::vector<std::pair<std::string, int64_t>>& rows) {
    Json out = Json::object();
    for (const auto& [reason, count] : rows) {
      out[reason] = count;
    }
    return out;
  }
  static std::string as_text(const std::vector<std::pair<std::string, int64_t>>& rows) {
    std::string out;
    for (const auto& [reason, count] : rows) {
      out += (out.empty() ? "" : "; ") + std::to_string(count) + " × " + reason;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, int64_t>> counts_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

SlotPlan plan_slots(std::vector<Opportunity> ordered, const std::vector<Opportunity>& signal_waiting,
                    const MintTimes& last_scan, std::size_t reserved, const ReviewCapacity& capacity) {
  SlotPlan plan;
  plan.available = std::max<int64_t>(0, static_cast<int64_t>(capacity.pending_limit) - static_cast<int64_t>(reserved));
  if (plan.available > 0 && !signal_waiting.empty()) {
    const Opportunity* oldest = &signal_waiting.front();
    for (const Opportunity& candidate : signal_waiting) {
      if (time_of(last_scan, candidate.symbol) < time_of(last_scan, oldest->symbol)) {
        oldest = &candidate;
      }
    }
    const std::string mint = oldest->symbol;
    const auto found = std::find_if(ordered.begin(), ordered.end(), [&](const Opportunity& o) { return o.symbol == mint; });
    if (found != ordered.end()) {
      std::rotate(ordered.begin(), found, found + 1);
    }
  }
  const std::size_t ceiling =
      std::min<std::size_t>(static_cast<std::size_t>(capacity.workers), static_cast<std::size_t>(capacity.pending_limit) + 1);
  if (plan.available == 0 && !signal_waiting.empty() && reserved < ceiling) {
    plan.order = signal_waiting;
    plan.available = 1;
    return plan;
  }
  plan.order = std::move(ordered);
  return plan;
}

void Scanner::event(std::string_view type, const std::string& message, const std::optional<std::string>& symbol,
                    const char* bot, const Json& extra) {
  if (parts_.event) {
    parts_.event(type, message, symbol, std::string(bot), extra);
  }
}

std::vector<Opportunity> Scanner::selected_opportunities(const MarketView& view, std::vector<Opportunity> scout,
                                                         const Json& settings) {
  const std::string strategy = string_at(settings, "primary_strategy");
  if (strategy.empty() && !flag_at(settings, "enable_ema_strategy", false)) {
    return scout;
  }
  const int64_t now_ms = parts_.clock.now_ms();
  std::unordered_map<std::string, std::size_t> by_mint;
  for (std::size_t i = 0; i < scout.size(); ++i) {
    by_mint.emplace(scout[i].symbol, i);
  }
  std::vector<Opportunity> added;
  for (const Coin& coin : view.coins()) {
    // Only the stored setup and the quote's freshness are read: no record is copied.
    SharedJson stored;
    bool fresh = false;
    const bool listed = parts_.market.read_token(coin.symbol, [&](const TokenRecord& token) {
      stored = token.primary_setup;
      fresh = fresh_validated(token, now_ms);
    });
    if (!listed) {
      continue;
    }
    static const Json no_setup = Json::object();
    const Json& setup = (stored && stored->is_object()) ? *stored : no_setup;
    if (string_at(setup, "strategy") != strategy ||
        !(true_at(setup, "triggered") || true_at(setup, "review_candidate")) || !fresh) {
      continue;
    }
    const auto existing = by_mint.find(coin.symbol);
    Opportunity made;
    Opportunity* opportunity = existing != by_mint.end() ? &scout[existing->second] : &made;
    if (existing == by_mint.end()) {
      made.symbol = coin.symbol;
      made.price = coin.price;
      const double previous = coin.candles.size() >= 2 ? coin.candles[coin.candles.size() - 2].close : 0.0;
      made.move_pct = previous > 0.0 ? (coin.price / previous - 1.0) * 100.0 : 0.0;
      made.volume_ratio = setup.contains("readings") && setup["readings"].is_object()
                              ? number(setup["readings"].value("relative_volume", Json()))
                              : 0.0;
    }
    const std::string name = string_at(setup, "name");
    opportunity->extras.set("selected_setup", setup);
    opportunity->score = number(setup.value("score", Json()));
    opportunity->reason = !name.empty() ? name : (!strategy.empty() ? strategy : std::string("EMA/TheStrat review"));
    const Json* ema_review = object_member(setup, "ema_review");
    if (ema_review != nullptr && ema_review->is_object() && true_at(*ema_review, "enabled")) {
      opportunity->ema_signal = true_at(*ema_review, "crossed") ? "buy" : "none";
      if (strategy.empty()) {
        const Json* confirmations = object_member(setup, "confirmations");
        opportunity->strat_signal =
            (confirmations != nullptr && confirmations->is_object() && flag_at(*confirmations, "strat", false)) ? "buy"
                                                                                                                : "none";
      }
    }
    if (existing == by_mint.end()) {
      added.push_back(std::move(made));
    }
  }
  for (Opportunity& extra : added) {
    scout.push_back(std::move(extra));
  }
  return scout;
}

void Scanner::emit_strategy_alerts(const Json& settings) {
  if (parts_.hooks.triggered_setup) {
    emit_strategy_alerts(settings, parts_.market.tokens_copy());
  }
}

void Scanner::emit_strategy_alerts(const Json& settings, const std::vector<TokenRecord>& registry) {
  std::vector<const TokenRecord*> records;
  records.reserve(registry.size());
  for (const TokenRecord& token : registry) {
    records.push_back(&token);
  }
  emit_strategy_alerts(settings, records);
}

void Scanner::emit_strategy_alerts(const Json& settings, const std::vector<const TokenRecord*>& registry) {
  if (!parts_.hooks.triggered_setup) {
    return;
  }
  const int64_t now_ms = parts_.clock.now_ms();
  const double now_s = parts_.clock.now_seconds();
  const std::string account = string_at(settings, "account", "paper");
  const std::string strategy = string_at(settings, "primary_strategy");
  for (const TokenRecord* record : registry) {
    const TokenRecord& token = *record;
    const std::optional<Json> setup = parts_.hooks.triggered_setup(token, settings, now_ms);
    if (!setup || !setup->is_object()) {
      continue;
    }
    const std::string mint = token.mint.str();
    const double signal_bar = number(setup->value("signal_bar", Json()));
    const auto key = std::make_tuple(account, mint, strategy, signal_bar);
    if (!strategy_alert_last_.emplace(key, now_s).second) {
      continue;
    }
    if (strategy_alert_last_.size() > 20000) {
      std::vector<std::pair<double, std::remove_const_t<decltype(key)>>> by_time;
      for (const auto& [k, at] : strategy_alert_last_) {
        by_time.emplace_back(at, k);
      }
      std::sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      by_time.resize(16000);
      strategy_alert_last_.clear();
      for (const auto& [at, k] : by_time) {
        strategy_alert_last_.emplace(k, at);
      }
    }
    const std::string name = string_at(*setup, "name");
    const bool near = true_at(*setup, "near_ema_confirmed");
    const std::string label = (near ? "9/21 possible crossover + " : "") + (!name.empty() ? name : strategy);
    const std::string shown = (token.symbol && !token.symbol->empty()) ? std::string(*token.symbol) : mint;
    const Json readings = setup->value("readings", Json::object());
    Json checks = readings.is_object() ? readings.value("entry_checks", Json::object()) : Json::object();
    if (checks.is_null()) {
      checks = Json::object();
    }
    event("strategy_signal", shown + " triggered " + label + " — agent/risk review required", mint, "STRATEGY",
          Json{{"strategy", strategy},
               {"strategy_name", label},
               {"signal_bar", setup->value("signal_bar", Json())},
               {"mint", mint},
               {"market_cap", token.market_cap ? Json(*token.market_cap) : Json()},
               {"primary", true},
               {"priority", true},
               {"strategy_triggered", true},
               {"entry_approved", false},
               {"near_ema_confirmed", near},
               {"trigger_reason", setup->value("reason", Json())},
               {"evidence", Json{{"entry_checks", checks}, {"strategy", strategy}}},
               {"account", account}});
  }
}

void Scanner::report_strategy_blockers(const Json& settings) {
  const double now_s = parts_.clock.now_seconds();
  if (diagnostic_reported_ && now_s - last_strategy_diagnostic_ < 60.0) {
    return;
  }
  diagnostic_reported_ = true;
  last_strategy_diagnostic_ = now_s;
  const int64_t now_ms = parts_.clock.now_ms();
  // What the report reads of each visible record, taken in one pass without copying records
  // (a registry of thousands would otherwise be copied once a minute under the market lock),
  // with the lock released between slices of the registry.
  struct CoverageRow {
    bool fresh = false;
    SharedJson setup;
    OptText quality_reason;
  };
  // Laid out and touched before the walk (the last scan's pass met every record): growing it
  // under the lock moved the rows and faulted in fresh pages while quotes waited.
  std::vector<CoverageRow> registry(fired_flags_.kept().size() + 64);
  registry.clear();
  parts_.market.read_tokens_sliced([&](const TokenRecord& token) {
    if (!token._discovery_hidden.value_or(false)) {
      registry.push_back(CoverageRow{fresh_validated(token, now_ms), token.primary_setup, token.quality_reason});
    }
  });
  const std::string strategy = string_at(settings, "primary_strategy");
  int64_t found = 0, fresh = 0, ready = 0, triggered = 0;
  ReasonCount reasons;
  ReasonCount strategy_reasons;
  static const Json no_setup = Json::object();
  for (const CoverageRow& token : registry) {
    ++found;
    const Json& setup = (token.setup && token.setup->is_object()) ? *token.setup : no_setup;
    fresh += token.fresh ? 1 : 0;
    ready += flag_at(setup, "data_ready", false) ? 1 : 0;
    const bool fired = flag_at(setup, "triggered", false);
    triggered += fired ? 1 : 0;
    if (fired) {
      continue;
    }
    const std::string setup_reason = string_at(setup, "reason");
    const std::string reason = (token.quality_reason && !token.quality_reason->empty())
                                   ? std::string(*token.quality_reason)
                                   : (!setup_reason.empty() ? setup_reason : std::string("Awaiting strategy assessment"));
    reasons.add(reason);
    if (setup.contains("strategy") && string_at(setup, "strategy") == strategy) {
      strategy_reasons.add(!setup_reason.empty() ? setup_reason : std::string("Awaiting strategy assessment"));
    }
  }
  const Json rotation = parts_.market.observation_summary();
  Json summary = Json{{"found", found},
                      {"fresh_quotes", fresh},
                      {"history_ready", ready},
                      {"triggered", triggered},
                      {"top_blockers", ReasonCount::as_json(reasons.top(5))},
                      {"strategy_blockers", ReasonCount::as_json(strategy_reasons.top(5))},
                      {"observation_rotation", rotation.is_object() ? rotation : Json::object()}};
  parts_.health.update([&](Json& record) { record["strategy_diagnostics"] = summary; });
  std::string text = ReasonCount::as_text(reasons.top(3));
  if (rotation.is_object() && !rotation.empty()) {
    const auto count = [&](const char* key) { return std::to_string(static_cast<int64_t>(number(rotation.value(key, Json())))); };
    text += "; Candle coverage: " + count("active") + "/" + count("slots") + " active, " + count("waiting") +
            " waiting, " + count("waiting_without_recent_entry") + " waiting without a recent entry";
  }
  const std::string strategy_text = ReasonCount::as_text(strategy_reasons.top(3));
  text += "; Selected strategy: " + (strategy_text.empty() ? std::string("not yet assessed") : strategy_text);
  Json extra = Json{{"account", string_at(settings, "account", "paper")}};
  for (const auto& [key, value] : summary.items()) {
    extra[key] = value;
  }
  event("pipeline",
        "Strategy coverage: " + std::to_string(found) + " tokens, " + std::to_string(fresh) + " fresh quotes, " +
            std::to_string(ready) + " history-ready, " + std::to_string(triggered) + " triggered. " + text,
        std::nullopt, "DIAGNOSTICS", extra);
}

void Scanner::scan_once() {
  const Json settings = parts_.settings().snapshot();
  if (flag_at(settings, "engine_analysis_paused", false)) {
    return;
  }
  const int64_t started_ms = parts_.clock.now_ms();
  parts_.health.update([&](Json& record) {
    record["phase"] = "preparing";
    record["last_started"] = started_ms;
    record["last_error"] = "";
    record["submitted"] = 0;
  });
  const int64_t scan_generation = parts_.market.discovery_generation();
  if (parts_.hooks.watch_setups) {
    parts_.hooks.watch_setups(settings);
  }

  std::shared_ptr<ListedMarketView> scan_view = views_.build(settings);
  std::vector<Opportunity> opportunities = selected_opportunities(*scan_view, scout_.scan(*scan_view, settings), settings);
  scout_eligible_count_ = static_cast<int64_t>(opportunities.size());
  parts_.health.update([&](Json& record) {
    record["phase"] = "dispatching";
    record["candidates"] = opportunities.size();
  });

  const std::string account = string_at(settings, "account", "paper");
  const bool live = account == "live";
  const std::string strategy = string_at(settings, "primary_strategy");
  // One registry copy serves the whole scan: the alerts and the order. The order reads the
  // records of the opportunities only and the alerts those whose stored setup fired, so only
  // these are copied; the coverage report reads its few fields of every record itself.
  std::unordered_set<std::string_view, MintEndsHash> wanted;
  for (const Opportunity& opportunity : opportunities) {
    wanted.insert(opportunity.symbol);
  }
  // Whether a stored setup fired is read again only for the records whose setup was replaced
  // since the last scan (the pass runs under the market lock, over the whole registry).
  const bool alerts = static_cast<bool>(parts_.hooks.triggered_setup);
  fired_flags_.begin_pass(fired_flags_.kept().size());
  const auto fired = [&](const TokenRecord& token) {
    // The last scan's entry moves on into this scan's list, its mint and its flag: a copy of
    // either would count the mint's or the setup's owner up and down again for every record.
    if (FiredFlag* last = fired_flags_.carry(token.mint)) {
      if (!same_shared(last->setup, token.primary_setup)) {
        *last = FiredFlag{token.primary_setup, true_at(setup_of(token), "triggered")};
      }
      return last->fired;
    }
    const bool now_fired = true_at(setup_of(token), "triggered");
    fired_flags_.keep(token.mint, FiredFlag{token.primary_setup, now_fired});
    return now_fired;
  };
  // Each chosen record is copied once, and only the fields the scan reads: the opportunities'
  // into the map the order reads, the other fired ones beside it; the alerts read them all in
  // registry order.
  TokenMap tokens;
  tokens.reserve(wanted.size());
  std::deque<TokenRecord> fired_only;
  std::vector<const TokenRecord*> registry;
  registry.reserve(wanted.size() + fired_flags_.kept().size() / 16);
  // The Scout's count of the visible records it checked, taken in the same pass (a pass of
  // its own over thousands of records every second was a twentieth of the scan).
  int64_t checked = 0;
  parts_.market.read_tokens_sliced([&](const TokenRecord& token) {
    if (token.scout_checked_at && !token._discovery_hidden.value_or(false)) {
      ++checked;
    }
    const bool is_fired = alerts && fired(token);
    if (wanted.contains(token.mint.str())) {
      const auto [entry, added] = tokens.try_emplace(token.mint.str(), scan_record(token));
      if (added) {
        registry.push_back(&entry->second);
      }
    } else if (is_fired) {
      registry.push_back(&fired_only.emplace_back(scan_record(token)));
    }
  });
  // With a selected strategy or priority entries, an opportunity's setup is its record's, as
  // this scan copied it. The scan reads it from that copy and attaches a copy of it only to
  // the opportunities it hands to a review: a setup is a tree of some dozens of nodes, and
  // copying and freeing one for every opportunity, most of which wait, was a twentieth of
  // the scan.
  const bool record_setups = !strategy.empty() || flag_at(settings, "priority_entry_enabled", true);
  const auto setup_for = [&](const Opportunity& opportunity) -> const Json& {
    if (!record_setups) {
      return opportunity_setup(opportunity);
    }
    static const Json unlisted = Json::object();
    const auto found = tokens.find(opportunity.symbol);
    return found == tokens.end() ? unlisted : setup_of(found->second);
  };

  emit_strategy_alerts(settings, registry);
  report_strategy_blockers(settings);

  event("scout",
        "Scout checked " + std::to_string(checked) + " found token(s); " + std::to_string(opportunities.size()) +
            " deeper-analysis setup(s)",
        std::nullopt, "SCOUT", Json{{"count", checked}, {"setups", opportunities.size()}, {"account", account}});

  const double now_s = parts_.clock.now_seconds();
  if (flag_at(settings, "bot_enabled", false) && live) {
    std::lock_guard guard(parts_.entries.lock());
    const EntryState& state = parts_.entries.state_locked();
    const int64_t max_positions =
        std::max<int64_t>(1, static_cast<int64_t>(number(settings.value("max_open_positions", Json(1)), 1.0)));
    const int64_t open = static_cast<int64_t>(state.positions.size());
    if (open >= max_positions && (!capacity_noticed_ || now_s - last_capacity_notice_ >= 60.0)) {
      capacity_noticed_ = true;
      last_capacity_notice_ = now_s;
      event("warning",
            "LIVE entries paused: " + std::to_string(open) + "/" + std::to_string(max_positions) +
                " open-position slots are occupied; position exits are still being monitored.",
            std::nullopt, "RISK",
            Json{{"open_positions", open}, {"max_open_positions", max_positions}, {"blocker", "position_capacity"}});
    }
  }

  // Priority rows: watchlist rows that still signal, then the strategy's own triggers. Only a
  // row's signal bar is read later, so that is all that is kept of it.
  std::unordered_map<std::string, double> priority;
  if (PriorityReviewMarks* marks = parts_.market.priority_marks()) {
    for (const Json& row : marks->snapshot()) {
      const std::string mint = string_at(row, "mint");
      const bool signalling = true_at(row, "qualified_signal") || true_at(row, "review_candidate");
      const bool rejected = string_at(row, "priority_state") == "REJECTED" ||
                            (row.contains("rejected_at") && !row["rejected_at"].is_null());
      if (!mint.empty() && signalling && !rejected) {
        priority[mint] = number(row.value("signal_bar", Json()));
      }
    }
  }
  for (const Opportunity& opportunity : opportunities) {
    const Json& setup = setup_for(opportunity);
    if (!strategy.empty() && string_at(setup, "strategy") == strategy && true_at(setup, "triggered")) {
      priority[opportunity.symbol] = number(setup.value("signal_bar", Json(0)));
    }
  }
  const auto signal_bar_of = [&](const std::string& mint) -> double {
    const auto found = priority.find(mint);
    return found == priority.end() ? 0.0 : found->second;
  };

  MintTimes entry_times;
  if (live) {
    entry_times = parts_.entries.with([](const EntryState& state) { return state.last_entry_by_mint; });
  } else if (parts_.hooks.paper_entry_times) {
    entry_times = parts_.hooks.paper_entry_times();
  }
  const MintTimes rotation_times =
      parts_.hooks.rotation_entries ? parts_.hooks.rotation_entries(account, now_s) : MintTimes{};
  const std::set<std::string, std::less<>> paper_held =
      (!live && parts_.hooks.paper_held_mints) ? parts_.hooks.paper_held_mints() : std::set<std::string, std::less<>>{};

  // Filter, under the entry lock for the live holdings, reservations and review times. The
  // review times are read for the opportunities only (the filter, the orders and the slots
  // look up no other mint), not copied whole: the engine keeps one for every mint it ever
  // reviewed.
  MintTimes last_scan;
  std::vector<Opportunity> waiting;
  {
    std::lock_guard guard(parts_.entries.lock());
    const EntryState& state = parts_.entries.state_locked();
    last_scan.reserve(opportunities.size());
    for (const Opportunity& opportunity : opportunities) {
      if (const auto found = state.last_scan.find(opportunity.symbol); found != state.last_scan.end()) {
        last_scan.emplace(found->first, found->second);
      }
    }
    for (Opportunity& opportunity : opportunities) {
      const std::string& mint = opportunity.symbol;
      const bool held = live ? state.positions.contains(mint) : paper_held.contains(mint);
      if (held || state.pending_entries.contains(mint)) {
        continue;
      }
      if (parts_.hooks.rotation_block &&
          parts_.hooks.rotation_block(settings, mint, setup_for(opportunity), now_s)) {
        continue;
      }
      const auto reviewed = state.priority_reviewed_bar.find(mint);
      const double reviewed_bar = reviewed == state.priority_reviewed_bar.end() ? 0.0 : static_cast<double>(reviewed->second);
      const bool urgent = priority.contains(mint) && signal_bar_of(mint) > reviewed_bar;
      if (now_s - time_of(last_scan, mint) < 1.0 && !urgent) {
        continue;
      }
      waiting.push_back(std::move(opportunity));
    }
  }

  // Waiting order.
  const std::set<std::string, std::less<>> market_priority = parts_.market.priority_mints();
  const int64_t now_ms = parts_.clock.now_ms();
  const bool ema_on = flag_at(settings, "enable_ema_strategy", true);
  const bool strat_on = flag_at(settings, "enable_thestrat_strategy", true);
  if (live && flag_at(settings, "bot_enabled", false)) {
    std::unordered_map<std::string, double> momentum;
    for (const Opportunity& opportunity : waiting) {
      const auto token = tokens.find(opportunity.symbol);
      momentum[opportunity.symbol] =
          token == tokens.end() ? 0.0 : momentum_score(parts_.market.history_for(opportunity.symbol), token->second, now_ms);
    }
    std::stable_sort(waiting.begin(), waiting.end(), [&](const Opportunity& a, const Opportunity& b) {
      const auto key = [&](const Opportunity& o) {
        const bool signal = (o.ema_signal == "buy" && ema_on) || (o.strat_signal == "buy" && strat_on);
        return std::make_tuple(market_priority.contains(o.symbol), signal, momentum[o.symbol]);
      };
      return key(a) > key(b);
    });
  }
  const bool volatility = flag_at(settings, "volatility_trade", false);
  std::stable_sort(waiting.begin(), waiting.end(), [&](const Opportunity& a, const Opportunity& b) {
    const auto key = [&](const Opportunity& o) {
      const bool signal = o.ema_signal == "buy" || o.strat_signal == "buy";
      const auto token = tokens.find(o.symbol);
      double turnover = 0.0;
      double quality = 0.0;
      if (token != tokens.end()) {
        if (volatility && token->second.volume) {
          turnover = token->second.volume->get("m5").value_or(0.0) / std::max(token->second.liquidity.value_or(0.0), 1.0);
        }
        quality = token->second.extra("quality_score") ? number(*token->second.extra("quality_score")) : 0.0;
      }
      return std::make_tuple(time_of(entry_times, o.symbol), !signal, !market_priority.contains(o.symbol),
                             time_of(last_scan, o.symbol), -turnover, -quality);
    };
    return key(a) < key(b);
  });

  // Review queue health and the stall notice.
  const double monotonic_now = parts_.clock.monotonic();
  std::size_t reserved = 0;
  double oldest = 0.0;
  int64_t over_30 = 0;
  std::size_t with_age = 0;
  {
    std::lock_guard guard(parts_.entries.lock());
    const EntryState& state = parts_.entries.state_locked();
    reserved = state.pending_entries.size();
    for (const std::string& mint : state.pending_entries) {
      const auto started = state.pending_review_started.find(mint);
      if (started == state.pending_review_started.end()) {
        continue;
      }
      const double age = monotonic_now - started->second;
      ++with_age;
      oldest = std::max(oldest, age);
      over_30 += age >= 30.0 ? 1 : 0;
    }
  }
  const Json review_queue = {{"pending", reserved}, {"oldest_seconds", std::round(oldest * 10.0) / 10.0},
                             {"over_30_seconds", over_30}};
  parts_.health.update([&](Json& record) {
    record["review_workers"] = parts_.capacity.workers;
    record["review_limit"] = parts_.capacity.pending_limit;
    record["active_reviews"] = reserved;
    record["setup_watch_batch"] = parts_.capacity.setup_watch_batch;
    record["review_queue"] = review_queue;
  });
  if (oldest >= 30.0 && (!stall_noticed_ || monotonic_now - last_review_stall_notice_ >= 60.0)) {
    stall_noticed_ = true;
    last_review_stall_notice_ = monotonic_now;
    event("warning",
          "Review queue delayed: " + std::to_string(with_age) + " pending; oldest " + fixed(oldest, 0) +
              "s. Active reviews remain reserved to prevent duplicate orders.",
          std::nullopt, "DIAGNOSTICS", Json{{"account", account}, {"review_queue", review_queue}});
  }

  // Slots and the final order.
  const int64_t available = std::max<int64_t>(0, parts_.capacity.pending_limit - static_cast<int64_t>(reserved));
  std::vector<Opportunity> signal_waiting;
  for (const Opportunity& opportunity : waiting) {
    if (priority.contains(opportunity.symbol)) {
      signal_waiting.push_back(opportunity);
    }
  }
  std::vector<Opportunity> ordered = std::move(waiting);  // not read again
  if (parts_.hooks.rank_queue) {
    ordered = parts_.hooks.rank_queue(std::move(ordered), tokens, last_scan, now_s, available, rotation_times,
                                      flag_at(settings, "prefer_untraded_tokens", true));
  }
  const SlotPlan plan = plan_slots(std::move(ordered), signal_waiting, last_scan, reserved, parts_.capacity);

  // Dispatch. Reviews read the view from other threads, so from here on it is read only.
  const std::shared_ptr<const MarketView> view = std::move(scan_view);
  for (std::size_t i = 0; i < plan.order.size() && static_cast<int64_t>(i) < plan.available; ++i) {
    const Opportunity& opportunity = plan.order[i];
    const std::string mint = opportunity.symbol;
    bool stale = false;
    bool skipped = false;
    {
      std::lock_guard guard(parts_.entries.lock());
      EntryState& state = parts_.entries.state_locked();
      if (parts_.market.discovery_generation() != scan_generation) {
        stale = true;
      } else if ((live && state.positions.contains(mint)) || state.pending_entries.contains(mint)) {
        skipped = true;
      } else {
        state.pending_entries.insert(mint);
        state.pending_review_started[mint] = parts_.clock.monotonic();
        if (priority.contains(mint)) {
          state.priority_reviewed_bar[mint] = static_cast<int64_t>(signal_bar_of(mint));
        }
      }
    }
    if (stale) {
      return;  // a discovery reset: dispatched reviews go on, the phase stays "dispatching"
    }
    if (skipped) {
      continue;
    }
    if (volatility) {
      const auto token = tokens.find(mint);
      const Json rank = (token != tokens.end() && token->second.candidate_rank) ? *token->second.candidate_rank : Json();
      const double score = rank.is_object() ? number(rank.value("score", Json())) : 0.0;
      event("pipeline", "Volatility priority " + fixed(score, 1) + "/100 — inspecting current setup", mint, "SCOUT",
            Json{{"candidate_rank", rank}});
    }
    Json review_settings = settings;
    review_settings["_discovery_generation"] = scan_generation;
    Opportunity reviewed = opportunity;
    if (record_setups) {
      reviewed.extras.set("selected_setup", setup_for(opportunity));
    }
    try {
      ReviewTask review = parts_.hooks.review;
      EntryBook& entries = parts_.entries;
      // The task runs once, so it hands its copies of the opportunity and the settings on to
      // the review instead of copying them again.
      parts_.pool.submit([review, view, task_opportunity = std::move(reviewed), review_settings = std::move(review_settings),
                          &entries, mint]() mutable {
        if (review) {
          review(view, std::move(task_opportunity), std::move(review_settings));
          return;
        }
        // Nothing reviews candidates: release the reservation at once.
        entries.with([&](EntryState& state) {
          state.pending_entries.erase(mint);
          state.pending_review_started.erase(mint);
        });
      });
    } catch (...) {
      parts_.entries.with([&](EntryState& state) {
        state.pending_entries.erase(mint);
        state.pending_review_started.erase(mint);
        state.priority_reviewed_bar.erase(mint);
      });
      throw;
    }
    parts_.health.update([](Json& record) { record["submitted"] = record.value("submitted", 0) + 1; });
  }
  parts_.health.update([&](Json& record) {
    record["phase"] = "idle";
    record["last_completed"] = parts_.clock.now_ms();
  });
}

}  // namespace tavrin
