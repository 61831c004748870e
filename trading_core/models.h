// Plain records passed between the engines: a market symbol with its candles, the analysis
// bots' reports, the risk and trade verdicts, a paper position and the paper account state.
//
// Fields stand in a fixed order and several writers build records positionally in that order
// (a risk verdict as symbol, approved flag, size, reason), so each record has a constructor
// taking its fields in order, with the usual defaults for the trailing ones.
//
// Components attach further named members at run time (a coin's `volatility_mode`, a level
// report's `plan`, a paper position's `trade_id` ...). Those travel in each record's
// `extras` mapping: a member that was never attached reads as absent (`extras.find` gives
// nullptr), and `to_json`/`from_json` carry every attached member, so a paper position
// survives a save and a restore whole.
//
// Records are plain values without locks: whoever shares one guards it with its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace tavrin {

// One price bar. `timestamp` is milliseconds since the epoch at the start of the bar;
// bars built from observed prices carry the number of observations as `volume`.
struct Candle {
  int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  bool operator==(const Candle&) const = default;
};

// The width of a one-minute bar, ms.
inline constexpr int64_t MINUTE_MS = 60000;
// How old the latest accepted quote of a token may be for entries, watches and paper fills to
// take it as current, ms.
inline constexpr int64_t FRESH_QUOTE_MS = 15000;

// {"timestamp", "open", "high", "low", "close", "volume"}.
void to_json(Json& out, const Candle& candle);
// Reads the same keys; a missing or unreadable value reads as 0.
void from_json(const Json& in, Candle& candle);

// ---- timeframe results ------------------------------------------------------------------

inline constexpr std::string_view SIGNAL_BUY = "buy";
inline constexpr std::string_view SIGNAL_SELL = "sell";
inline constexpr std::string_view SIGNAL_NONE = "none";

inline constexpr std::string_view DIAGNOSTIC_INSUFFICIENT = "insufficient_completed_bars";
inline constexpr std::string_view DIAGNOSTIC_CONFIRMED = "confirmed_ema_cross";
inline constexpr std::string_view DIAGNOSTIC_NO_NEW_CROSS = "no_new_cross";

// The chart signals of one timeframe over its completed candles.
struct TimeframeResult {
  std::vector<Candle> candles;  // contiguous completed candles, oldest first
  std::string ema_signal = std::string(SIGNAL_NONE);
  double ema9 = 0.0;
  double ema21 = 0.0;
  std::string strat_signal = std::string(SIGNAL_NONE);
  std::string strat_combo;
  double strat_trigger = 0.0;
  std::string diagnostic = std::string(DIAGNOSTIC_INSUFFICIENT);
  int64_t completed_bars = 0;

  bool operator==(const TimeframeResult&) const = default;
};

// Timeframe label -> result; the mapping keeps the timeframes' order (shortest first).
using TimeframeResults = std::vector<std::pair<std::string, TimeframeResult>>;

// The result of timeframe `label`, or nullptr.
const TimeframeResult* find_timeframe(const TimeframeResults& results, std::string_view label) noexcept;

// {"candles": [...], "ema_signal", "ema9", "ema21", "strat_signal", "strat_combo",
// "strat_trigger", "diagnostic", "completed_bars"}, and label -> that mapping.
Json to_json(const TimeframeResult& result);
Json to_json(const TimeframeResults& results);
// Reads the same keys; a missing or unreadable value keeps its default, and a label whose
// value is not an object is left out.
TimeframeResults timeframe_results_from_json(const Json& in);

// What an agent decided; shown and compared as its text.
enum class Action { BUY, SKIP, WAIT };

// "BUY", "SKIP" or "WAIT".
std::string_view action_text(Action action) noexcept;
// The action whose text is `text` exactly, or absent.
std::optional<Action> parse_action(std::string_view text) noexcept;
// An action equals its text: Action::BUY == "BUY".
inline bool operator==(Action action, std::string_view text) noexcept { return action_text(action) == text; }

void to_json(Json& out, Action action);
// Raises ValueError for anything but the three texts.
void from_json(const Json& in, Action& action);

// Named members attached to a record after construction, in the order they were attached.
class Extras {
 public:
  // The member's value, or nullptr when it was never attached.
  const Json* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Attaches or replaces a member (a replaced member keeps its place).
  void set(const std::string& key, Json value);
  // Detaches a member; true when it was attached.
  bool erase(std::string_view key);
  bool empty() const noexcept { return values_.empty(); }
  // All members as one JSON object.
  const Json& mapping() const noexcept { return values_; }
  // True when both hold one version of the members: one is a copy of the other, or of the
  // same copy, with no change to either since. A cheap sure answer for callers that keep a
  // copy to notice changes; false says nothing, the members may still be equal.
  bool same_version(const Extras& other) const noexcept { return version_ == other.version_; }

  Extras() = default;
  Extras(const Extras&) = default;
  Extras& operator=(const Extras&) = default;
  // A moved-from mapping is another version than the one it gave away.
  Extras(Extras&& other) noexcept;
  Extras& operator=(Extras&& other) noexcept;

  bool operator==(const Extras& other) const { return values_ == other.values_; }

 private:
  Json values_ = Json::object();
  // Copied with the members and renewed at every change, from a count shared by all
  // mappings, so no two versions ever carry the same number; 0 is the empty mapping's.
  uint64_t version_ = 0;
};

// One symbol of a market view.
struct Coin {
  std::string symbol;  // the mint in live use, a ticker in the simulated market
  double price = 0.0;
  std::vector<Candle> candles;  // oldest first
  std::vector<std::string> news;
  std::vector<std::string> chatter;
  // volatility_mode, dex, market_evidence, ema_tf_signal, strat_tf_signal, pump_momentum_ratio,
  // pump_buys_1m, pump_sells_1m, pump_buy_sol_1m, pump_sell_sol_1m, price_source.
  Extras extras;
  // A live coin's strategy evidence: completed bars and signals per timeframe; null for a coin
  // without it (the simulated market). Its JSON form is the member "strategy_timeframes",
  // written after the attached members. Shared and read only, so that copying a view or
  // handing a scan's results to a review copies no candles.
  std::shared_ptr<const TimeframeResults> timeframes;

  Coin() = default;
  Coin(std::string symbol, double price, std::vector<Candle> candles = {}, std::vector<std::string> news = {},
       std::vector<std::string> chatter = {});
  // The timeframes compare by value.
  bool operator==(const Coin& other) const;
};

// One candidate found by the scout.
struct Opportunity {
  std::string symbol;
  double price = 0.0;
  double move_pct = 0.0;  // percent: 1.5 means +1.5 %
  double volume_ratio = 0.0;
  std::string reason;
  double score = 0.0;
  std::string ema_signal = "none";  // "buy" or "none"
  double ema9 = 0.0;
  double ema21 = 0.0;
  std::string strat_signal = "none";  // "buy", "sell" or "none"
  std::string strat_combo;
  double strat_trigger = 0.0;
  // selected_setup, buy_count_1m, sell_count_1m, volatility_mode.
  Extras extras;

  Opportunity() = default;
  Opportunity(std::string symbol, double price, double move_pct, double volume_ratio, std::string reason,
              double score, std::string ema_signal = "none", double ema9 = 0.0, double ema21 = 0.0,
              std::string strat_signal = "none", std::string strat_combo = "", double strat_trigger = 0.0);
  bool operator==(const Opportunity&) const = default;
};

struct ContextReport {
  std::string symbol;
  std::string catalyst;
  std::string market_context;
  std::string impact;  // "supportive", "adverse" or "mixed"
  double confidence = 0.0;
  // regime, source.
  Extras extras;

  ContextReport() = default;
  ContextReport(std::string symbol, std::string catalyst, std::string market_context, std::string impact,
                double confidence);
  bool operator==(const ContextReport&) const = default;
};

struct SentimentReport {
  std::string symbol;
  std::string classification;  // "bullish", "bearish", "pure hype" or "mixed"
  double bullish = 0.0;        // share of the evidence counted
  double bearish = 0.0;
  double hype = 0.0;
  std::string summary;
  // source, flow_balance.
  Extras extras;

  SentimentReport() = default;
  SentimentReport(std::string symbol, std::string classification, double bullish, double bearish, double hype,
                  std::string summary);
  bool operator==(const SentimentReport&) const = default;
};

struct LevelReport {
  std::string symbol;
  std::string trend;  // "uptrend" or "downtrend"
  double entry = 0.0;
  double stop = 0.0;
  double target = 0.0;
  double risk_pct = 0.0;    // fraction of the entry
  double reward_pct = 0.0;  // fraction of the entry
  double risk_reward = 0.0;
  // plan.
  Extras extras;

  LevelReport() = default;
  LevelReport(std::string symbol, std::string trend, double entry, double stop, double target, double risk_pct,
              double reward_pct, double risk_reward);
  bool operator==(const LevelReport&) const = default;
};

struct RiskDecision {
  std::string symbol;
  bool approved = false;
  double position_pct = 0.0;  // fraction of equity; 0 on refusal
  std::string reason;
  Extras extras;

  RiskDecision() = default;
  RiskDecision(std::string symbol, bool approved, double position_pct, std::string reason);
  bool operator==(const RiskDecision&) const = default;
};

struct TradeDecision {
  std::string symbol;
  Action action = Action::WAIT;
  double confidence = 0.0;
  std::string reason;
  std::optional<double> entry;
  std::optional<double> stop;
  std::optional<double> target;
  double position_pct = 0.0;
  // raw_probability, strategy, plan, features, calibration, scenarios, entry_approval,
  // room_work_id, room_route, bot_review_id.
  Extras extras;

  TradeDecision() = default;
  TradeDecision(std::string symbol, Action action, double confidence, std::string reason,
                std::optional<double> entry = std::nullopt, std::optional<double> stop = std::nullopt,
                std::optional<double> target = std::nullopt, double position_pct = 0.0);
  bool operator==(const TradeDecision&) const = default;
};

// A paper position.
struct Position {
  std::string symbol;  // the mint
  double entry = 0.0;  // fill price
  double quantity = 0.0;
  double stop = 0.0;
  double target = 0.0;
  double position_pct = 0.0;  // cost over equity at entry
  // trade_id, mint, timestamp, cost_usd, entry_fee_usd, original_cost_usd, realized_trade_pnl,
  // strategy, real_market, manual, raw_probability, win_probability, entry_features,
  // entry_reason, entry_market_cap, token_name, token_ticker, take_profit_pct, stop_loss_pct,
  // manual_stop, manual_target, exit_review, paper_exit_estimate, stop_exit_pending.
  Extras extras;

  Position() = default;
  Position(std::string symbol, double entry, double quantity, double stop, double target, double position_pct);
  bool operator==(const Position&) const = default;
};

// The paper account.
struct CityState {
  int64_t tick = 0;  // counted only by the synthetic review loop
  double cash = 10000.0;
  double equity = 10000.0;
  double realized_pnl = 0.0;
  double daily_loss = 0.0;  // fraction of the day's starting equity lost
  std::vector<Position> positions;
  Extras extras;

  bool operator==(const CityState&) const = default;
};

// JSON forms: the declared fields first, in order, then every attached member. Reading
// takes the declared fields by name (a missing or unreadable one keeps its default, a number
// is taken as it is, non-finite included) and attaches every other key as a member, so a
// record written and read back is equal to the original. Non-object input raises ValueError.
void to_json(Json& out, const Coin& record);
void from_json(const Json& in, Coin& record);
void to_json(Json& out, const Opportunity& record);
void from_json(const Json& in, Opportunity& record);
void to_json(Json& out, const ContextReport& record);
void from_json(const Json& in, ContextReport& record);
void to_json(Json& out, const SentimentReport& record);
void from_json(const Json& in, SentimentReport& record);
void to_json(Json& out, const LevelReport& record);
void from_json(const Json& in, LevelReport& record);
void to_json(Json& out, const RiskDecision& record);
void from_json(const Json& in, RiskDecision& record);
// `entry`, `stop` and `target` are written as null when absent and read back as absent.
void to_json(Json& out, const TradeDecision& record);
void from_json(const Json& in, TradeDecision& record);
void to_json(Json& out, const Position& record);
void from_json(const Json& in, Position& record);
void to_json(Json& out, const CityState& record);
void from_json(const Json& in, CityState& record);

// Ends a candidate's review as waiting rather than failed ("Agent analysis paused; position
// exits remain active"). Its kind name is "ReviewStopped"; it is a runtime failure, so every
// handler of runtime failures (RuntimeError, TavrinError, std::runtime_error) sees it too.
class ReviewStopped : public RuntimeError {
 public:
  explicit ReviewStopped(const std::string& message, std::source_location where = std::source_location::current())
      : RuntimeError(ErrorKind::ReviewStopped, message, where) {}
};

}  // namespace tavrin
