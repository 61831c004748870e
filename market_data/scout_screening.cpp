// The Scout: scope check of registered tokens, the quality gate, the engine's candidate list
// and the dashboard's Scout views.
#include "market_data/scout_screening.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "market_data/candidate_outcomes.h"
#include "market_data/candidate_ranking.h"
#include "market_data/json_compaction.h"
#include "market_data/market_registry.h"
#include "market_data/observation_watchlist.h"
#include "market_data/priority_watchlist.h"
#include "market_data/setup_watcher.h"
#include "platform/json_text.h"
#include "trading_core/chart_signals.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "trading_core/quote_validation.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/entry_strategies.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

constexpr int64_t FLOW_WINDOW_MS = 60000;
constexpr int64_t ACCELERATION_WINDOW_MS = 120000;
constexpr int64_t FRESH_TRADE_MS = 5000;
constexpr int64_t FRESH_HISTORY_MS = 90000;
constexpr int64_t QUALITY_RERUN_MS = 1000;
constexpr int64_t RANK_REUSE_MS = 3000;
constexpr int64_t RECENT_SCREENING_MS = 30000;
constexpr std::size_t QUALITY_BUDGET = 256;
constexpr std::size_t SELECTION_COPY_SLICE = 512;
constexpr std::size_t STRATEGY_BARS = 100;
constexpr std::size_t EMA_REVIEW_BARS = 2000;
constexpr std::size_t ERROR_MESSAGE_CHARS = 160;
constexpr double MIN_SELL_SOL = 0.000001;

constexpr std::string_view STATE_AWAITING = "awaiting_data";
constexpr std::string_view STATE_REVIEW = "review";
constexpr std::string_view STATE_FILTERED = "filtered";
constexpr std::string_view STATUS_AWAITING_DATA = "Scout \u00b7 awaiting market data: ";
constexpr std::string_view STATUS_SCOPE_PASSED = "Scout \u00b7 scope passed; strategy review pending";
constexpr std::string_view STATUS_FILTERED = "Scout \u00b7 filtered: ";
constexpr std::string_view QUALITY_PENDING = "Scout scope checked; strategy review pending";
constexpr std::string_view LIQUIDITY_WAITING =
    "Waiting for verified pool liquidity data; market cap does not establish executable liquidity";
constexpr std::string_view PRICE_INCONSISTENT = "Price data inconsistent";
constexpr std::string_view SETUP_ERROR_PREFIX = "Strategy evaluation error: ";
// The setup watch's last row, kept among a record's untyped fields for the watch itself.
constexpr std::string_view STORED_WATCH_ROW = "setup_watch";

// Truth value of a settings key, as the settings object reads it: null, false, 0, "" and
// empty containers are false; `fallback` only when the key is absent.
bool setting_flag(const Json& settings, std::string_view key, bool fallback) {
  if (!settings.is_object()) {
    return fallback;
  }
  const auto found = settings.find(key);
  if (found == settings.end()) {
    return fallback;
  }
  const Json& value = *found;
  if (value.is_null()) {
    return false;
  }
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    return value.get<double>() != 0.0;
  }
  if (value.is_string() || value.is_array() || value.is_object()) {
    return !value.empty();
  }
  return true;
}

bool json_true(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    return false;
  }
  const auto found = mapping.find(key);
  return found != mapping.end() && found->is_boolean() && found->get<bool>();
}

std::string json_text(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    return {};
  }
  const auto found = mapping.find(key);
  return found != mapping.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

uint64_t fnv1a(std::string_view text, uint64_t hash = 1469598103934665603ULL) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// JSON text with the keys of every mapping in sorted order, so equal settings always give
// equal text whatever order their keys were written in.
void sorted_dump(const Json& value, std::string& out) {
  if (value.is_object()) {
    std::vector<std::pair<std::string_view, const Json*>> items;
    items.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      items.emplace_back(it.key(), &it.value());
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      out += Json(std::string(items[i].first)).dump();
      out += ':';
      sorted_dump(*items[i].second, out);
    }
    out += '}';
    return;
  }
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) {
        out += ',';
      }
      first = false;
      sorted_dump(item, out);
    }
    out += ']';
    return;
  }
  out += value.dump();
}

// The number with thousands separators and `decimals` decimals, e.g. 9999.99 -> "9,999.99".
std::string grouped(double value, int decimals) {
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  text.resize(static_cast<std::size_t>(std::max(size, 0)));
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : text.substr(point);
  if (whole.find_first_not_of("0123456789") != std::string::npos) {
    return sign + text;
  }
  std::string out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i != 0 && (whole.size() - i) % 3 == 0) {
      out.push_back(',');
    }
    out.push_back(whole[i]);
  }
  return sign + out + fraction;
}

// The first `count` characters (code points) of UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) {
        return text.substr(0, i);
      }
      ++seen;
    }
  }
  return text;
}

Json error_setup(const Json& settings, const std::exception& error) {
  Json out = Json::object();
  out["strategy"] = string_at(settings, "primary_strategy", "momentum_breakout");
  out["triggered"] = false;
  out["score"] = 0.0;
  out["reason"] = std::string(SETUP_ERROR_PREFIX) + kind_name_of(error) + ": " + utf8_prefix(error.what(), ERROR_MESSAGE_CHARS);
  return out;
}

template <typename Field>
Json optional_json(const Field& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Entry flow of the observed trades: freshness, buyer completeness and concentration, volume
// acceleration and buy share. Negative amounts count as 0.
Json entry_flow(const std::vector<ScoutScreener::FlowTrade>& trades, int64_t now_ms) {
  double recent_sol = 0.0;
  double earlier_sol = 0.0;
  double buy_sol = 0.0;
  bool any_recent = false;
  int64_t newest = std::numeric_limits<int64_t>::min();
  bool any_buy = false;
  bool every_buyer_named = true;
  std::vector<std::pair<uint64_t, double>> per_buyer;
  for (const auto& trade : trades) {
    const int64_t age = now_ms - trade.ts;
    const double sol = trade.sol > 0.0 ? trade.sol : 0.0;
    if (age < 0 || age > ACCELERATION_WINDOW_MS) {
      continue;
    }
    if (age > FLOW_WINDOW_MS) {
      earlier_sol += sol;
      continue;
    }
    any_recent = true;
    newest = std::max(newest, trade.ts);
    recent_sol += sol;
    if (!trade.buy) {
      continue;
    }
    any_buy = true;
    buy_sol += sol;
    if (!trade.has_buyer) {
      every_buyer_named = false;
      continue;
    }
    const auto found = std::find_if(per_buyer.begin(), per_buyer.end(),
                                    [&](const auto& item) { return item.first == trade.buyer; });
    if (found == per_buyer.end()) {
      per_buyer.emplace_back(trade.buyer, sol);
    } else {
      found->second += sol;
    }
  }
  double largest = 0.0;
  for (const auto& [buyer, sol] : per_buyer) {
    largest = std::max(largest, sol);
  }
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(6);
  append_member(out, "fresh", any_recent && now_ms - newest <= FRESH_TRADE_MS);
  append_member(out, "complete_wallets", any_buy && every_buyer_named);
  append_member(out, "unique_buyers", static_cast<int64_t>(per_buyer.size()));
  append_member(out, "largest_buyer_share", buy_sol > 0.0 ? Json(largest / buy_sol) : Json(nullptr));
  append_member(out, "volume_acceleration", earlier_sol > 0.0 ? Json(recent_sol / earlier_sol) : Json(nullptr));
  append_member(out, "buy_volume_share", recent_sol > 0.0 ? Json(buy_sol / recent_sol) : Json(nullptr));
  return out;
}

bool valid_bar(const Candle& bar, int64_t now_ms) {
  return bar.timestamp + MINUTE_MS <= now_ms && bar.low > 0.0 && bar.low <= std::min(bar.open, bar.close) &&
         std::max(bar.open, bar.close) <= bar.high;
}

// Provider counts of one window read from an untyped `txns` mapping.
std::optional<TxnCounts> untyped_counts(const TokenRecord& token, std::string_view window) {
  const Json* txns = token.extra("txns");
  if (txns == nullptr || !txns->is_object()) {
    return std::nullopt;
  }
  const auto found = txns->find(window);
  if (found == txns->end() || !found->is_object()) {
    return std::nullopt;
  }
  TxnCounts counts;
  if (found->contains("buys")) {
    counts.buys = to_int64(number(found->at("buys")), 0);
  }
  if (found->contains("sells")) {
    counts.sells = to_int64(number(found->at("sells")), 0);
  }
  return counts;
}

std::optional<TxnCounts> provider_counts(const TokenRecord& token, std::string_view window) {
  if (token.txns) {
    return token.txns->get(window);
  }
  return untyped_counts(token, window);
}

std::optional<double> record_liquidity(const TokenRecord& token) {
  if (token.liquidity) {
    return ScoutScreener::quality_number(Json(*token.liquidity));
  }
  const Json* value = token.extra("liquidity");
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_object()) {
    const auto usd = value->find("usd");
    return usd == value->end() ? std::nullopt : ScoutScreener::quality_number(*usd);
  }
  return ScoutScreener::quality_number(*value);
}

double liquidity_floor(const Json& settings) {
  const std::string strictness = string_at(settings, "ai_entry_strictness", "balanced");
  if (strictness == "conservative") {
    return 15000.0;
  }
  if (strictness == "aggressive") {
    return 5000.0;
  }
  return 10000.0;
}

bool visible(const TokenRecord& record) { return !record._discovery_hidden.value_or(false); }

Json quality_key(uint64_t digest, const TokenRecord& record) {
  return Json::array({digest, optional_json(record.price_updated_at), optional_json(record.quote_validation_status),
                      optional_json(record.status_updated)});
}

// Whether a quote taken at `updated_at` (ms) is fresh at `now_ms`.
bool fresh_quote_time(const std::optional<int64_t>& updated_at, int64_t now_ms) {
  if (!updated_at) {
    return false;
  }
  const int64_t age = now_ms - *updated_at;
  return age >= 0 && age <= FRESH_QUOTE_MS;
}

const Json& setup_of(const TokenRecord& record) {
  static const Json empty = Json::object();
  return record.primary_setup && record.primary_setup->is_object() ? *record.primary_setup : empty;
}

double rank_score(const TokenRecord& record) {
  return record.candidate_rank ? number_at(*record.candidate_rank, "score") : 0.0;
}

// The evidence's untyped fields: the token's own, less the setup watch's stored row, with the
// trade flow and the EMA review. Neither the strategies nor the watcher read that row, a tree
// of checks that every gate (hundreds a second) would otherwise copy whole. The keys come in
// the order setting them on the record would give.
SharedJson evidence_extras(const SharedJson& own, Json flow, const Json& review) {
  Json updated = Json::object();
  Json::object_t& members = updated.get_ref<Json::object_t&>();
  const Json::object_t* current = (own && own->is_object()) ? &own->get_ref<const Json::object_t&>() : nullptr;
  members.reserve((current != nullptr ? current->size() : 0) + 2);
  if (current != nullptr) {
    for (const auto& member : *current) {
      if (member.first != STORED_WATCH_ROW) {
        members.emplace_back(member.first, member.second);
      }
    }
  }
  updated["entry_flow"] = std::move(flow);
  updated["_current_ema_review"] = review;
  return share_json(std::move(updated));
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------

ScoutScreener::ScoutScreener(std::recursive_mutex& lock, const Clock& clock, MarketRegistry& registry,
                             ScoutSources& sources)
    : lock_(lock), clock_(clock), registry_(registry), sources_(sources) {
  // The ranking, the outcomes sampler, the priority sweep and the lease summary reach their
  // components through the sub-object slots; an absent or foreign sub-object takes no part.
  rank_candidate_hook = [](const TokenRecord& token, const PriceHistory& history,
                           const std::deque<ObservedTrade>& trades, int64_t now_ms) {
    return rank_candidate(token, history, trades, now_ms);
  };
  sample_candidates_hook = [this](const std::vector<TokenRecord>& selection, int64_t now_ms) {
    if (auto* outcomes = dynamic_cast<CandidateOutcomes*>(sources_.candidate_outcome_store())) {
      outcomes->observe(selection, now_ms);
    }
  };
  sweep_priorities_hook = [this](const std::set<std::string, std::less<>>& held) {
    if (auto* watchlist = dynamic_cast<PriorityWatchlist*>(sources_.priority_lists())) {
      watchlist->sweep(held);
    }
  };
  inspect_setup_hook = [](const TokenRecord& evidence, const std::vector<Candle>& bars, const Json& settings,
                          const Json& setup, int64_t now_ms, int64_t generation) {
    return inspect_setup(evidence, bars, settings, setup, now_ms, generation);
  };
  observation_summary_hook = [this]() {
    if (const auto* leases = dynamic_cast<const ObservationWatchlist*>(sources_.observation_leases())) {
      return leases->summary();
    }
    return Json(Json::object());
  };
}

ScoutScreener::~ScoutScreener() = default;

// ---- scope check ------------------------------------------------------------------------------

void ScoutScreener::on_discovery(TokenRecord& record) {
  const std::shared_ptr<const Json> shared_settings = sources_.settings().shared_snapshot();
  const Json& settings_now = *shared_settings;
  std::lock_guard guard(lock_);
  scope_check_record(record, scope_check(record, settings_now), clock_.now_ms());
}

namespace {

// Sets a text field only when it reads differently: a record checked again with the same
// verdict (a token waiting for its first quote is checked on every pass) keeps its blocks
// instead of allocating the same characters again.
void set_text(OptText& field, std::string_view text) {
  if (!(field == text)) {
    field = text;
  }
}

// The same for a status made of a fixed opening and the verdict's reason.
void set_status(OptText& field, std::string_view opening, std::string_view reason) {
  if (field) {
    const std::string_view now = *field;
    if (now.size() == opening.size() + reason.size() && now.starts_with(opening) && now.ends_with(reason)) {
      return;
    }
  }
  std::string text;
  text.reserve(opening.size() + reason.size());
  text.append(opening).append(reason);
  field = std::move(text);
}

}  // namespace

void ScoutScreener::scope_check_record(TokenRecord& record, const ScopeCheck& verdict, int64_t now_ms) {
  record.scout_checked_at = now_ms;
  record.scout_scope_eligible = verdict.in_scope;
  record.discovery_eligible = verdict.in_scope;
  set_text(record.scout_scope_reason, verdict.reason);
  set_text(record.discovery_reason, verdict.reason);
  const bool waiting = !verdict.in_scope &&
                       (starts_with(verdict.reason, "Missing valid") || starts_with(verdict.reason, "Missing verified"));
  if (waiting) {
    set_text(record.scout_discovery_state, STATE_AWAITING);
    set_status(record.status, STATUS_AWAITING_DATA, verdict.reason);
  } else if (verdict.in_scope) {
    set_text(record.scout_discovery_state, STATE_REVIEW);
    set_status(record.status, STATUS_SCOPE_PASSED, {});
  } else {
    set_text(record.scout_discovery_state, STATE_FILTERED);
    set_status(record.status, STATUS_FILTERED, verdict.reason);
  }
  if (!record.quality_eligible) {
    record.quality_eligible = false;
  }
  if (!record.quality_reason) {
    record.quality_reason = verdict.in_scope ? std::string(QUALITY_PENDING) : verdict.reason;
  }
  record.status_updated = now_ms;
  if (verdict.in_scope) {
    sources_.request_discovery_history(record.mint);
  }
}

// ---- minute flow ------------------------------------------------------------------------------

std::vector<ScoutScreener::FlowTrade> ScoutScreener::flow_trades_locked(const std::string& mint, int64_t now_ms,
                                                                        int64_t window_ms) const {
  std::vector<FlowTrade> out;
  const std::deque<ObservedTrade>* trades = sources_.trades_locked(mint);
  if (trades == nullptr) {
    return out;
  }
  for (const auto& trade : *trades) {
    const bool buy = trade.side == "buy";
    if (!buy && trade.side != "sell") {
      continue;
    }
    const int64_t age = now_ms - trade.ts;
    if (age < 0 || age > window_ms) {
      continue;
    }
    FlowTrade flow;
    flow.ts = trade.ts;
    flow.buy = buy;
    flow.sol = std::isfinite(trade.sol) ? trade.sol : 0.0;
    const std::string& buyer = !trade.wallet.empty() ? trade.wallet : trade.trader;
    flow.has_buyer = !buyer.empty();
    flow.buyer = flow.has_buyer ? fnv1a(buyer) : 0;
    out.push_back(flow);
  }
  return out;
}

void ScoutScreener::refresh_minute_flow(TokenRecord& token) {
  const int64_t now_ms = clock_.now_ms();
  std::vector<FlowTrade> trades;
  {
    std::lock_guard guard(lock_);
    trades = flow_trades_locked(token.mint, now_ms, FLOW_WINDOW_MS);
  }
  minute_flow_from(token, trades, now_ms);
}

void ScoutScreener::minute_flow_from(TokenRecord& token, const std::vector<FlowTrade>& trades, int64_t now_ms) const {
  int64_t buys = 0;
  int64_t sells = 0;
  double buy_sol = 0.0;
  double sell_sol = 0.0;
  for (const auto& trade : trades) {
    const int64_t age = now_ms - trade.ts;
    if (age < 0 || age > FLOW_WINDOW_MS) {
      continue;
    }
    if (trade.buy) {
      ++buys;
      buy_sol += trade.sol;
    } else {
      ++sells;
      sell_sol += trade.sol;
    }
  }
  if (buys + sells > 0) {
    token.momentum_buys_1m = buys;
    token.momentum_sells_1m = sells;
    token.buy_sol_1m = buy_sol;
    token.sell_sol_1m = sell_sol;
    token.momentum_ratio = buy_sol / std::max(sell_sol, MIN_SELL_SOL);
    const double sol_usd = sources_.cached_sol_price_usd();
    if (sol_usd > 0.0) {
      token.observed_volume_1m_usd_estimate = (buy_sol + sell_sol) * sol_usd;
    } else {
      token.observed_volume_1m_usd_estimate.reset();
    }
    token.momentum_flow_source = "observed 1m trades";
    return;
  }
  const std::optional<TxnCounts> minute = provider_counts(token, "m1");
  if (minute && minute->buys && minute->sells) {
    token.momentum_buys_1m = *minute->buys;
    token.momentum_sells_1m = *minute->sells;
    token.momentum_flow_source = "provider 1m transactions";
  } else {
    token.momentum_buys_1m.reset();
    token.momentum_sells_1m.reset();
    token.momentum_flow_source = provider_counts(token, "m5") ? "provider 5m fallback" : "unavailable";
  }
  token.buy_sol_1m.reset();
  token.sell_sol_1m.reset();
  token.momentum_ratio.reset();
  token.observed_volume_1m_usd_estimate.reset();
}

// ---- primary setup ----------------------------------------------------------------------------

Json ScoutScreener::primary_setup(const TokenRecord& token, const std::optional<Json>& settings_arg) {
  if (settings_arg) {
    return primary_setup(token, *settings_arg);
  }
  const std::shared_ptr<const Json> shared_settings = sources_.settings().shared_snapshot();
  return primary_setup(token, *shared_settings);
}

Json ScoutScreener::primary_setup(const TokenRecord& token, const Json& settings_now) {
  const int64_t now_ms = clock_.now_ms();
  std::vector<FlowTrade> trades;
  int64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    trades = flow_trades_locked(token.mint, now_ms, ACCELERATION_WINDOW_MS);
    generation = registry_.discovery_generation();
  }
  return primary_setup_from(token, trades, settings_now, now_ms, generation);
}

Json ScoutScreener::primary_setup_from(const TokenRecord& token, const std::vector<FlowTrade>& trades,
                                       const Json& settings_now, int64_t now_ms, int64_t generation) {
  TokenRecord evidence = token;
  return primary_setup_on(evidence, trades, settings_now, SetupSettings(settings_now), now_ms, generation);
}

Json ScoutScreener::primary_setup_on(TokenRecord& evidence, const std::vector<FlowTrade>& trades,
                                     const Json& settings_now, const SetupSettings& read, int64_t now_ms,
                                     int64_t generation) {
  const TokenRecord& token = evidence;  // as it was given, until the untyped evidence is added below
  // Without the EMA-cross review only the strategy's bars are read: past the candle cache's
  // bound the whole series of a backfilled token is built from its stored history at every read.
  const SharedBars minutes = read.ema_review
                                 ? sources_.completed_minutes(token.mint, now_ms)
                                 : sources_.completed_minute_tail(token.mint, now_ms, STRATEGY_BARS);
  const std::vector<Candle>& all = *minutes;
  const std::size_t review_from = all.size() > EMA_REVIEW_BARS ? all.size() - EMA_REVIEW_BARS : 0;
  const std::span<const Candle> review_bars(all.data() + review_from, all.size() - review_from);
  const std::size_t strategy_from = all.size() > STRATEGY_BARS ? all.size() - STRATEGY_BARS : 0;
  // The tail read without the review is already the strategy's window: no copy of it then.
  std::vector<Candle> strategy_window;
  if (strategy_from > 0) {
    strategy_window.assign(all.begin() + static_cast<std::ptrdiff_t>(strategy_from), all.end());
  }
  const std::vector<Candle>& bars = strategy_from > 0 ? strategy_window : all;

  // Completed bars of a running series are all valid as a rule: they are copied out only
  // when one is not.
  std::vector<Candle> valid_copy;
  const auto first_invalid =
      std::find_if(bars.begin(), bars.end(), [now_ms](const Candle& bar) { return !valid_bar(bar, now_ms); });
  if (first_invalid != bars.end()) {
    valid_copy.reserve(bars.size());
    for (const Candle& bar : bars) {
      if (valid_bar(bar, now_ms)) {
        valid_copy.push_back(bar);
      }
    }
  }
  const std::span<const Candle> valid =
      first_invalid != bars.end() ? std::span<const Candle>(valid_copy) : std::span<const Candle>(bars);
  const bool fresh = [&] {
    if (valid.empty()) {
      return false;
    }
    const int64_t lag = now_ms - valid.back().timestamp - MINUTE_MS;
    return lag >= 0 && lag <= FRESH_HISTORY_MS;
  }();
  const auto contiguous = [&](std::size_t run) {
    if (valid.size() < run || !fresh) {
      return false;
    }
    for (std::size_t i = valid.size() - run + 1; i < valid.size(); ++i) {
      if (valid[i].timestamp - valid[i - 1].timestamp != MINUTE_MS) {
        return false;
      }
    }
    return true;
  };
  const bool ema = read.ema_confirmation && contiguous(22) && ema_crossover(valid).signal == SIGNAL_BUY;
  const bool strat = read.strat_confirmation && contiguous(4) && strat_signal(valid).signal == SIGNAL_BUY;

  const EmaReview review = ema_review(token, review_bars, settings_now, now_ms);
  Json review_json = to_json(review);
  evidence.extras = evidence_extras(evidence.extras, entry_flow(trades, now_ms), review_json);

  const Json confirmations = Json{{"ema", ema}, {"strat", strat}};
  Json setup = evaluate_strategy(evidence, bars, settings_now, read.strategy, now_ms, confirmations);
  if (!setup.contains("confirmations")) {
    setup["confirmations"] = confirmations;
  }
  if (!valid.empty()) {
    setup["signal_bar"] = valid.back().timestamp;
  }
  setup["ema_review"] = std::move(review_json);  // the evidence holds its own copy
  if (review.enabled) {
    setup["review_candidate"] = review.review_candidate;
  }

  Json watcher = inspect_setup_hook ? inspect_setup_hook(evidence, bars, settings_now, setup, now_ms, generation)
                                    : Json(nullptr);
  if (review.enabled && review.review_candidate && !json_true(setup, "triggered")) {
    if (!watcher.is_object()) {
      watcher = Json::object();
    }
    watcher["state"] = "FORMING";
    watcher["reason"] = review.reason;
    watcher["execution_approved"] = false;
    watcher["plan"] = nullptr;
  }
  if (!watcher.is_null()) {
    setup["watcher"] = std::move(watcher);
  }
  return setup;
}

// ---- quality gate -----------------------------------------------------------------------------

std::optional<double> ScoutScreener::quality_number(const Json& value) {
  if (value.is_boolean()) {
    return std::nullopt;
  }
  if (value.is_number()) {
    const double number_value = value.get<double>();
    return std::isfinite(number_value) ? std::optional<double>(number_value) : std::nullopt;
  }
  if (value.is_string()) {
    return parse_decimal(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::optional<QualityVerdict> ScoutScreener::quality_conflict_step(TokenRecord& token, int64_t now_ms) {
  if (token.quote_validation_status != "conflict") {
    return std::nullopt;
  }
  QuoteValidator& quote_validator = sources_.quote_validator_locked();
  const auto accepted = quote_validator.accepted(token.mint);
  bool cleared = false;
  if (accepted) {
    const double age = static_cast<double>(now_ms) - accepted->timestamp;
    cleared = age >= 0.0 && age <= static_cast<double>(FRESH_QUOTE_MS) &&
              !quote_validator.conflict(token.mint, static_cast<double>(now_ms));
  }
  if (!cleared) {
    const std::string reason = token.quote_wait_reason.value_or("");
    return QualityVerdict{false, reason.empty() ? std::string(PRICE_INCONSISTENT) : reason};
  }
  token.quote_validation_status = "validated";
  token.quote_wait_reason = "";
  return std::nullopt;
}

ScoutScreener::SetupSettings::SetupSettings(const Json& settings)
    : ema_review(ema_review_selected(settings)),
      ema_confirmation(setting_flag(settings, "enable_ema_strategy", true)),
      strat_confirmation(setting_flag(settings, "enable_thestrat_strategy", true)),
      strategy(settings) {}

ScoutScreener::GateSettings::GateSettings(const Json& settings)
    : setup(settings),
      scope(settings),
      priority_entry(setting_flag(settings, "priority_entry_enabled", true)),
      liquidity_floor(tavrin::liquidity_floor(settings)) {}

QualityVerdict ScoutScreener::quality_after_conflict(TokenRecord& token, const std::vector<FlowTrade>& trades,
                                                     const Json& settings_now, const GateSettings& gate,
                                                     int64_t now_ms, int64_t generation) {
  minute_flow_from(token, trades, now_ms);
  const ScopeCheck scope = scope_check(scope_verdict(token, gate.scope), gate.scope);
  if (!scope.in_scope) {
    return QualityVerdict{false, scope.reason};
  }
  Json setup;
  {
    // The setup reads the token with its flow and review evidence among the untyped fields;
    // the gate's own copy lends itself for that and gets its own fields back after, which
    // spares a copy of the whole record per gate.
    struct RestoreExtras {
      TokenRecord& token;
      SharedJson kept;
      ~RestoreExtras() { token.extras = std::move(kept); }
    } restore{token, token.extras};
    try {
      setup = primary_setup_on(token, trades, settings_now, gate.setup, now_ms, generation);
    } catch (const std::exception& error) {
      setup = error_setup(settings_now, error);
    }
  }
  // The record keeps the tree trimmed to what a copy would take, not as built: building
  // leaves room in every list and text (they grow by doubling), and every record keeps its
  // setup for long. Keeping the built tree held twice the memory, some 20 MB at 5,000 tokens;
  // a copy cost more than the rest of the setup's handling.
  compact_json(setup);
  token.primary_setup = share_json(std::move(setup));
  const SharedJson stored = token.primary_setup;
  const Json& stored_setup = *stored;
  PriorityLists* volatile_watch = sources_.priority_lists();
  if (volatile_watch != nullptr && gate.priority_entry) {
    try {
      volatile_watch->observe(token);
    } catch (const std::exception&) {
      // The priority lists only order attention; their failure must not change the verdict.
    }
  }

  const std::optional<double> liquidity = record_liquidity(token);
  if (!liquidity || !(*liquidity > 0.0)) {
    token.liquidity_status = "unavailable";
    return QualityVerdict{false, std::string(LIQUIDITY_WAITING)};
  }
  token.liquidity_status = "verified";
  const double floor = gate.liquidity_floor;
  if (*liquidity < floor) {
    return QualityVerdict{false, "Pool liquidity $" + grouped(*liquidity, 2) + " below required $" + grouped(floor, 0)};
  }
  return QualityVerdict{json_true(stored_setup, "triggered"), json_text(stored_setup, "reason")};
}

QualityVerdict ScoutScreener::quality_check(TokenRecord& token) {
  try {
    const std::shared_ptr<const Json> shared_settings = sources_.settings().shared_snapshot();
    const Json& settings_now = *shared_settings;
    const int64_t now_ms = clock_.now_ms();
    std::vector<FlowTrade> trades;
    int64_t generation = 0;
    {
      std::lock_guard guard(lock_);
      if (auto stopped = quality_conflict_step(token, now_ms)) {
        return *stopped;
      }
      trades = flow_trades_locked(token.mint, now_ms, ACCELERATION_WINDOW_MS);
      generation = registry_.discovery_generation();
    }
    return quality_after_conflict(token, trades, settings_now, GateSettings(settings_now), now_ms, generation);
  } catch (const std::exception& error) {
    return QualityVerdict{false, "Quality check error: " + describe(error)};
  }
}

// ---- candidate selection ----------------------------------------------------------------------

struct ScoutScreener::ScoutGateJob {
  std::string mint;
  // The gate's copy of the record; empty in a job the pass did not fill, so that a kept
  // buffer holds no record's fields between passes.
  std::optional<TokenRecord> copy;
  std::vector<FlowTrade> trades;
  SharedJson cache_key;  // the inputs as they were when the pass found the record due
  Json check_key;        // the inputs after the conflict step, to tell whether they moved since
  std::optional<int64_t> last_trade_ts;
  QualityVerdict verdict;
};

uint64_t ScoutScreener::settings_digest(const SharedSettings& source, const SettingsSnapshot& snapshot) {
  std::lock_guard guard(digest_mutex_);
  if (digest_cache_ && digest_cache_->source == &source && digest_cache_->revision == snapshot.revision) {
    return digest_cache_->digest;
  }
  std::string text;
  sorted_dump(snapshot.record, text);
  const uint64_t digest = fnv1a(text);
  digest_cache_ = SettingsDigestCache{&source, snapshot.revision, digest};
  return digest;
}

bool ScoutScreener::same_scope_inputs(const ScopeMemo& memo, uint64_t digest, const TokenRecord& record) {
  // NaN never equals itself, so a NaN price or market cap is simply checked again each time.
  return memo.digest == digest && same_shared(memo.extras, record.extras) && memo.price == record.price &&
         memo.market_cap == record.market_cap && memo.blocked == record.blocked &&
         memo.blocklisted == record.blocklisted && memo.chain == record.chain;
}

const ScopeCheck& ScoutScreener::scope_verdict_locked(const TokenRecord& record, const SettingsSnapshot& settings) {
  return scope_verdict_locked(record, settings.record, settings_digest(sources_.settings(), settings));
}

const ScopeCheck& ScoutScreener::scope_verdict_locked(const TokenRecord& record, const Json& settings,
                                                      uint64_t digest) {
  auto [found, inserted] = scope_memos_.try_emplace(record.mint.str());
  return scope_verdict_of_locked(found->second, inserted, record, settings, digest);
}

const ScopeCheck& ScoutScreener::scope_verdict_of_locked(ScopeMemo& memo, bool inserted, const TokenRecord& record,
                                                         const Json& settings, uint64_t digest) {
  memo.pass = scope_pass_;
  if (inserted || !same_scope_inputs(memo, digest, record)) {
    const ScopeOutcomes& outcomes = scope_outcomes_locked(settings, digest);
    memo.verdict = outcomes.checks[static_cast<std::size_t>(scope_verdict(record, outcomes.window))];
    memo.digest = digest;
    memo.extras = record.extras;
    memo.chain = record.chain;
    memo.price = record.price;
    memo.market_cap = record.market_cap;
    memo.blocked = record.blocked;
    memo.blocklisted = record.blocklisted;
  }
  return memo.verdict;
}

const ScoutScreener::ScopeOutcomes& ScoutScreener::scope_outcomes_locked(const Json& settings, uint64_t digest) {
  if (!scope_outcomes_ || scope_outcomes_->digest != digest) {
    ScopeOutcomes outcomes{digest, ScopeWindow(settings), {}};
    for (int verdict = 0; verdict <= static_cast<int>(ScopeVerdict::InScope); ++verdict) {
      outcomes.checks.push_back(scope_check(static_cast<ScopeVerdict>(verdict), outcomes.window));
    }
    scope_outcomes_ = std::move(outcomes);
  }
  return *scope_outcomes_;
}

void ScoutScreener::prune_scope_memos_locked(uint64_t pass, std::size_t used) {
  if (scope_memos_.size() > used) {
    std::erase_if(scope_memos_, [pass](const auto& item) { return item.second.pass != pass; });
  }
}

std::vector<TokenRecord> ScoutScreener::trade_candidates(const CandidatePick* pick) {
  SharedSettings& shared = sources_.settings();
  const SettingsSnapshot snapshot = shared.versioned_snapshot();
  const Json& settings_now = snapshot.record;
  const int64_t now_ms = clock_.now_ms();
  const uint64_t digest = settings_digest(shared, snapshot);
  const bool volatility = setting_flag(settings_now, "volatility_trade", false);

  // The sweep may save the priority file; it needs no registry state beyond the held mints.
  if (sweep_priorities_hook) {
    std::set<std::string, std::less<>> held;
    {
      std::lock_guard guard(lock_);
      held = sources_.position_mints_locked();
    }
    sweep_priorities_hook(held);
  }

  // Under the lock: scope verdicts, the budget, the scope checks and the gates' inputs.
  // Large buffers are laid out before the lock is taken, so that touching fresh memory (slow
  // on some hosts) never happens while quotes wait for the lock; they are filled under it.
  // The gates' buffer is the last pass's, handed back after it: laying out and clearing a
  // budget of fresh records every second cost more than some of the gates themselves, and a
  // freed buffer of that size is given back to the system and faulted in again.
  std::vector<ScoutGateJob> jobs;
  {
    std::lock_guard guard(lock_);
    jobs = std::move(gate_jobs_);
  }
  if (jobs.size() < QUALITY_BUDGET) {
    jobs.resize(QUALITY_BUDGET);
  }
  std::size_t job_count = 0;
  std::size_t expected_selection = 0;
  int64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    generation = registry_.discovery_generation();
    // The verdicts are the remembered ones: only records whose scope inputs changed since the
    // last pass are checked again.
    const uint64_t pass = ++scope_pass_;
    std::vector<const ScopeCheck*> verdicts;
    verdicts.reserve(registry_.records_locked().size());
    std::vector<const TokenRecord*> ordered;
    std::vector<std::size_t> ordered_index;
    std::vector<char> priority;
    // The order's keys, read while the walk is at each record: sorting thousands by reaching
    // into their records again was a fifth of this hold.
    std::vector<std::optional<int64_t>> checked_at;
    // The held mints' records, found once for the pass: asking the set about every record
    // of thousands was a search of it each (a record is a held mint's exactly when it is the
    // one the registry keeps under that mint).
    const std::set<std::string, std::less<>>* priority_set = sources_.priority_set_locked();
    const bool priority_by_record = priority_set != nullptr && priority_set->size() < registry_.records_locked().size();
    std::vector<const TokenRecord*> priority_records;
    if (priority_by_record) {
      priority_records.reserve(priority_set->size());
      for (const std::string& mint : *priority_set) {
        if (const TokenRecord* held = std::as_const(registry_).records_locked().find(mint)) {
          priority_records.push_back(held);
        }
      }
      std::sort(priority_records.begin(), priority_records.end(), std::less<const TokenRecord*>());
    }
    const auto is_priority = [&](const TokenRecord& record) {
      return priority_by_record ? std::binary_search(priority_records.begin(), priority_records.end(), &record,
                                                     std::less<const TokenRecord*>())
                                : sources_.priority_mint_locked(record.mint);
    };
    std::size_t index = 0;
    scope_order_.begin_pass(registry_.records_locked().size());
    for (const auto& record : std::as_const(registry_).records_locked()) {
      ScopeMemoEntry* const* known = record.mint.empty() ? nullptr : scope_order_.find(record.mint);
      ScopeMemoEntry* entry = known != nullptr ? *known : nullptr;
      bool inserted = false;
      if (entry == nullptr) {
        const auto emplaced = scope_memos_.try_emplace(record.mint.str());
        entry = &*emplaced.first;
        inserted = emplaced.second;
      }
      scope_order_.keep(record.mint, entry);
      verdicts.push_back(&scope_verdict_of_locked(entry->second, inserted, record, settings_now, digest));
      if (visible(record) && verdicts.back()->in_scope) {
        ordered.push_back(&record);
        ordered_index.push_back(index);
        priority.push_back(is_priority(record) ? 1 : 0);
        checked_at.push_back(record._quality_cache_at);
      }
      ++index;
    }
    std::vector<std::size_t> order(ordered.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (priority[a] != priority[b]) {
        return priority[a] > priority[b];
      }
      const auto& at_a = checked_at[a];
      const auto& at_b = checked_at[b];
      if (at_a.has_value() != at_b.has_value()) {
        return !at_a.has_value();
      }
      return at_a.value_or(0) < at_b.value_or(0);
    });
    std::vector<const TokenRecord*> policy_order;
    policy_order.reserve(order.size());
    for (const std::size_t i : order) {
      policy_order.push_back(ordered[i]);
    }
    std::vector<char> in_budget(registry_.records_locked().size(), 0);
    for (const std::size_t position : quality_review_positions(policy_order, static_cast<int64_t>(QUALITY_BUDGET))) {
      in_budget[ordered_index[order[position]]] = 1;
    }

    // A read-only walk: a record is reached for writing (which renews its change stamp, so
    // the publication and the token feed look at it again) only when something of it changes,
    // through the walk's own position rather than a look-up of its mint.
    index = 0;
    TokenRegistry& records = registry_.records_locked();
    for (auto at = records.begin(); at != records.end(); ++at) {
      const TokenRecord& seen = *TokenRegistry::List::const_iterator(at);
      const ScopeCheck& verdict = *verdicts[index];
      const bool scope_check_due =
          (visible(seen) && !seen.scout_checked_at) || seen.scout_discovery_state == STATE_AWAITING;
      // The gate's key is read from the record as the scope check leaves it.
      const auto gate_key_of = [&](const TokenRecord& record) -> std::optional<Json> {
        if (in_budget[index] == 0) {
          return std::nullopt;
        }
        Json key = quality_key(digest, record);
        const bool changed = !record._quality_cache_key || *record._quality_cache_key != key;
        const bool aged = !record._quality_cache_at || now_ms - *record._quality_cache_at >= QUALITY_RERUN_MS;
        return changed || aged ? std::optional<Json>(std::move(key)) : std::nullopt;
      };
      std::optional<Json> gate_key = scope_check_due ? std::nullopt : gate_key_of(seen);
      if (!scope_check_due && !gate_key && seen.discovery_eligible == verdict.in_scope &&
          seen.discovery_reason == verdict.reason) {
        ++index;
        continue;
      }
      TokenRecord& record = *at;
      if (scope_check_due) {
        // The verdict taken above from this record's scope inputs, which nothing has changed
        // since: the same as checking it again.
        scope_check_record(record, verdict, now_ms);
        gate_key = gate_key_of(record);
      }
      if (gate_key) {
        SharedJson cache_key = share_json(std::move(*gate_key));
        if (auto stopped = quality_conflict_step(record, now_ms)) {
          record.quality_eligible = stopped->eligible;
          record.quality_reason = stopped->reason;
          record._quality_cache_key = cache_key;
          record._quality_cache_at = now_ms;
          record.scout_checked_at = now_ms;
        } else {
          ScoutGateJob& job = jobs[job_count++];
          job.mint = record.mint;
          job.copy.emplace(record);
          job.trades = flow_trades_locked(record.mint, now_ms, ACCELERATION_WINDOW_MS);
          job.cache_key = std::move(cache_key);
          job.check_key = quality_key(digest, record);
          job.last_trade_ts = record.last_trade_ts;
        }
      }
      if (record.discovery_eligible != verdict.in_scope) {
        record.discovery_eligible = verdict.in_scope;
      }
      if (record.discovery_reason != verdict.reason) {  // an unchanged text keeps its shared block
        record.discovery_reason = verdict.reason;
      }
      ++index;
    }
    expected_selection = ordered.size();
    prune_scope_memos_locked(pass, verdicts.size());
  }
  const std::span<ScoutGateJob> due(jobs.data(), job_count);
  // Empties the filled jobs (outside the lock: their copies and the setups they took over
  // are freed there) and hands the buffer to the next pass.
  struct KeepJobs {
    ScoutScreener& screener;
    std::vector<ScoutGateJob>& jobs;
    std::span<ScoutGateJob> due;
    ~KeepJobs() {
      for (ScoutGateJob& job : due) {
        job.copy.reset();
        job.trades.clear();
        job.cache_key.reset();
        job.check_key = nullptr;
        job.verdict = QualityVerdict{};
      }
      std::lock_guard guard(screener.lock_);
      screener.gate_jobs_ = std::move(jobs);
    }
  } keep_jobs{*this, jobs, due};

  // The costly part, outside the lock: candle snapshots, reviews, strategy and watcher. The
  // gate's settings are read once for the pass, not searched for in every gate.
  const GateSettings gate(settings_now);
  for (auto& job : due) {
    try {
      job.verdict = quality_after_conflict(*job.copy, job.trades, settings_now, gate, now_ms, generation);
    } catch (const std::exception& error) {
      job.verdict = QualityVerdict{false, "Quality check error: " + describe(error)};
    }
  }

  // Under the lock: write the gate results back, refresh the ranks and note the selection.
  const bool sampled = volatility && sample_candidates_hook;
  // With the sampling, every candidate is copied and the pick chooses among the copies.
  const CandidatePick* early_pick = (pick != nullptr && !sampled) ? pick : nullptr;
  std::vector<std::pair<double, Text>> chosen;
  chosen.reserve(expected_selection + 16);
  std::vector<CandidateKey> keys;
  if (early_pick != nullptr) {
    keys.reserve(expected_selection + 16);
  }
  {
    std::lock_guard guard(lock_);
    if (registry_.discovery_generation() != generation) {
      return {};  // the registry was replaced meanwhile; the next pass sees the new one
    }
    for (auto& job : due) {
      // A record whose quote inputs moved while the gate ran keeps its newer state; it is
      // still due and the next pass reviews it first.
      const TokenRecord* current = std::as_const(registry_).records_locked().find(job.mint);
      if (current == nullptr || quality_key(digest, *current) != job.check_key) {
        continue;
      }
      TokenRecord* record = registry_.records_locked().find(job.mint);
      const TokenRecord& copy = *job.copy;
      // The replaced setup goes to the job, to be freed once the lock is let go.
      std::swap(record->primary_setup, job.copy->primary_setup);
      record->liquidity_status = copy.liquidity_status;
      if (record->last_trade_ts == job.last_trade_ts) {
        record->momentum_buys_1m = copy.momentum_buys_1m;
        record->momentum_sells_1m = copy.momentum_sells_1m;
        record->buy_sol_1m = copy.buy_sol_1m;
        record->sell_sol_1m = copy.sell_sol_1m;
        record->momentum_ratio = copy.momentum_ratio;
        record->observed_volume_1m_usd_estimate = copy.observed_volume_1m_usd_estimate;
        record->momentum_flow_source = copy.momentum_flow_source;
      } else {
        minute_flow_from(*record, flow_trades_locked(job.mint, now_ms, FLOW_WINDOW_MS), now_ms);
      }
      record->quality_eligible = job.verdict.eligible;
      record->quality_reason = std::move(job.verdict.reason);
      record->_quality_cache_key = job.cache_key;
      record->_quality_cache_at = now_ms;
      record->scout_checked_at = now_ms;
    }

    static const PriceHistory no_history;
    static const std::deque<ObservedTrade> no_trades;
    // Read-only as well: only a record that takes a verdict or a rank is reached for writing.
    TokenRegistry& candidates = registry_.records_locked();
    for (const TokenRecord& record : std::as_const(candidates)) {
      if (!visible(record)) {
        continue;
      }
      if (!record.discovery_eligible) {
        // Registered after the scope pass above.
        const ScopeCheck verdict = scope_check(record, settings_now);
        TokenRecord& written = *candidates.find(record.mint);
        written.discovery_eligible = verdict.in_scope;
        written.discovery_reason = verdict.reason;
      }
      if (!*record.discovery_eligible) {
        continue;
      }
      if (volatility && rank_candidate_hook) {
        const bool reusable = record.candidate_rank && record._candidate_rank_at &&
                              now_ms - *record._candidate_rank_at < RANK_REUSE_MS;
        if (!reusable) {
          const PriceHistory* points = sources_.hydrated_history_locked(record.mint);
          const std::deque<ObservedTrade>* trades = sources_.trades_locked(record.mint);
          TokenRecord& written = *candidates.find(record.mint);
          written.candidate_rank = share_json(rank_candidate_hook(record, points != nullptr ? *points : no_history,
                                                                  trades != nullptr ? *trades : no_trades, now_ms));
          written._candidate_rank_at = now_ms;
        }
      }
      chosen.emplace_back(volatility ? -rank_score(record) : static_cast<double>(record.discovered_at.value_or(0)),
                          record.mint);
      if (early_pick != nullptr) {
        keys.push_back(early_pick->key(record));
      }
    }
  }
  // Highest rank first, or oldest discovery first; ties keep registry order.
  if (early_pick == nullptr) {
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else {
    std::vector<std::size_t> order(chosen.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&chosen](std::size_t a, std::size_t b) { return chosen[a].first < chosen[b].first; });
    std::vector<Text> mints;
    std::vector<CandidateKey> ordered_keys;
    mints.reserve(order.size());
    ordered_keys.reserve(order.size());
    for (const std::size_t i : order) {
      mints.push_back(chosen[i].second);
      ordered_keys.push_back(keys[i]);
    }
    std::vector<std::pair<double, Text>> picked;
    for (const std::size_t position : chosen_positions(*early_pick, mints, ordered_keys)) {
      picked.emplace_back(0.0, std::move(mints[position]));
    }
    chosen = std::move(picked);
  }

  // The copies are the costly part of holding the lock, so they are made in slices and the
  // lock is released between slices. Each copy is a consistent record; a record that left the
  // registry or scope in between is skipped, and a discovery reset drops the whole list.
  std::vector<TokenRecord> selection;
  selection.reserve(chosen.size());
  for (std::size_t from = 0; from < chosen.size(); from += SELECTION_COPY_SLICE) {
    std::lock_guard guard(lock_);
    if (registry_.discovery_generation() != generation) {
      return {};
    }
    const std::size_t to = std::min(chosen.size(), from + SELECTION_COPY_SLICE);
    for (std::size_t i = from; i < to; ++i) {
      const TokenRecord* record = std::as_const(registry_).records_locked().find(chosen[i].second);
      if (record != nullptr && visible(*record) && record->discovery_eligible == true) {
        selection.push_back(*record);
      }
    }
    if (to < chosen.size()) {
      // Gives a waiting quote recording a chance at the lock before the next slice.
      std::this_thread::yield();
    }
  }

  if (sampled) {
    sample_candidates_hook(selection, now_ms);
  }
  if (pick != nullptr && sampled) {
    return pick_candidates(std::move(selection), *pick);
  }
  return selection;
}

// ---- dashboard views --------------------------------------------------------------------------

Json ScoutScreener::scout_statistics() const {
  std::lock_guard guard(lock_);
  int64_t found = 0;
  int64_t checked = 0;
  int64_t eligible = 0;
  for (const auto& record : std::as_const(registry_).records_locked()) {
    if (!visible(record)) {
      continue;
    }
    ++found;
    checked += record.scout_checked_at ? 1 : 0;
    eligible += record.quality_eligible.value_or(false) ? 1 : 0;
  }
  Json out = Json::object();
  out["found"] = found;
  out["scout_checked"] = checked;
  out["quality_eligible"] = eligible;
  return out;
}

std::vector<Json> ScoutScreener::scout_screenings(bool recent_only) const {
  const int64_t now_ms = clock_.now_ms();
  std::vector<Json> rows;
  std::lock_guard guard(lock_);
  for (const auto& record : std::as_const(registry_).records_locked()) {
    if (recent_only && (!record.scout_checked_at || now_ms - *record.scout_checked_at >= RECENT_SCREENING_MS)) {
      continue;
    }
    std::string reason = record.discovery_eligible == false ? record.discovery_reason.value_or("")
                                                            : record.quality_reason.value_or("");
    if (reason.empty()) {
      reason = "Waiting for data";
    }
    Json row = Json::object();
    row["mint"] = record.mint;
    row["symbol"] = record.symbol && !record.symbol->empty() ? *record.symbol : record.mint.substr(0, 10);
    row["name"] = record.name && !record.name->empty() ? *record.name : std::string("New token");
    row["updated"] = optional_json(record.scout_checked_at);
    row["score"] = 0;
    row["checks"] = Json::object();
    row["eligible"] = record.quality_eligible.value_or(false);
    row["reason"] = std::move(reason);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json ScoutScreener::entry_diagnostics() const {
  const std::shared_ptr<const Json> shared_settings = sources_.settings().shared_snapshot();
  const Json& settings_now = *shared_settings;
  const int64_t now_ms = clock_.now_ms();
  const double now_s = clock_.now_seconds();
  const auto subscribed = sources_.subscribed_mints();
  std::lock_guard guard(lock_);

  Json out = Json::object();
  out["observation_rotation"] = observation_summary_hook ? observation_summary_hook() : Json::object();
  Json watchlist = Json::array();
  if (const ObservationLeases* leases = sources_.observation_leases()) {
    for (const auto& lease : leases->leases()) {
      if (!(lease.until > now_s)) {
        continue;
      }
      const TokenRecord* record = std::as_const(registry_).records_locked().find(lease.mint);
      static const Json no_setup = Json::object();
      const Json& setup = record != nullptr ? setup_of(*record) : no_setup;
      Json row = Json::object();
      row["mint"] = lease.mint;
      row["symbol"] = record != nullptr && record->symbol && !record->symbol->empty() ? *record->symbol
                                                                                      : lease.mint.substr(0, 8);
      row["subscribed"] = subscribed.count(lease.mint) > 0;
      row["remaining_seconds"] = std::max<int64_t>(0, to_int64(std::floor(lease.until - now_s), 0));
      row["available_bars"] = to_int64(number_at(setup, "available_bars"), 0);
      row["required_bars"] = setup.contains("required_bars")
                                 ? to_int64(number_at(setup, "required_bars"), 0)
                                 : static_cast<int64_t>(minimum_history(settings_now));
      row["data_ready"] = json_true(setup, "data_ready");
      const std::string reason = json_text(setup, "reason");
      row["reason"] = reason.empty() ? std::string("Collecting price/candle evidence") : reason;
      watchlist.push_back(std::move(row));
    }
  }
  out["observation_watchlist"] = std::move(watchlist);

  int64_t found = 0;
  int64_t in_scope = 0;
  int64_t history_ready = 0;
  int64_t fresh_prices = 0;
  int64_t conflicts = 0;
  int64_t primary_ready = 0;
  const TokenRegistry& records = std::as_const(registry_).records_locked();
  diagnostic_facts_.resize(records.size());
  std::size_t place = 0;
  for (const auto& record : records) {
    DiagnosticFacts& facts = diagnostic_facts_[place++];
    if (facts.stamp != record.change_stamp || !(facts.mint == record.mint)) {
      facts = DiagnosticFacts{};
      facts.mint = record.mint;
      facts.stamp = record.change_stamp;
      facts.visible = visible(record);
      facts.in_scope = record.discovery_eligible == true;
      if (facts.visible && facts.in_scope) {
        const Json& setup = setup_of(record);
        facts.data_ready = json_true(setup, "data_ready");
        facts.validated = record.quote_validation_status == "validated";
        facts.conflict = record.quote_validation_status == "conflict";
        facts.triggered_with_bar = json_true(setup, "triggered") && setup.contains("signal_bar");
        if (facts.triggered_with_bar) {
          facts.signal_bar = to_int64(number_at(setup, "signal_bar"));
        }
        facts.price_updated_at = record.price_updated_at;
      }
    }
    if (!facts.visible) {
      continue;
    }
    ++found;
    if (!facts.in_scope) {
      continue;
    }
    ++in_scope;
    history_ready += facts.data_ready ? 1 : 0;
    const bool fresh = fresh_quote_time(facts.price_updated_at, now_ms);
    fresh_prices += fresh && facts.validated ? 1 : 0;
    conflicts += facts.conflict ? 1 : 0;
    if (fresh && facts.triggered_with_bar) {
      const int64_t closed_for = facts.signal_bar ? now_ms - *facts.signal_bar - MINUTE_MS : -1;
      primary_ready += closed_for >= 0 && closed_for <= FRESH_HISTORY_MS ? 1 : 0;
    }
  }
  out["history_ready"] = history_ready;
  out["found"] = found;
  out["in_scope"] = in_scope;
  out["fresh_prices"] = fresh_prices;
  out["quote_conflicts"] = conflicts;
  out["primary_ready"] = primary_ready;
  return out;
}

}  // namespace tavrin
