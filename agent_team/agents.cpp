/*
 * Takes market data to a trade decision in fixed, rule-based stages: a scan ranks the coins, then
 * context, crowd and level reports are built for one opportunity, a risk review refuses or sizes
 * it, and the last step chooses BUY, WAIT or SKIP. The stages pass reports by value or reference,
 * and optional data travels as JSON in their `extras`, where null counts as absent. The order
 * matters at the end: the risk review rewrites the target, stop and plan inside the level report,
 * and the decision reads those rewritten values. Time comes from the clock handed in.
 */
#include "agent_team/agents.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/json_text.h"
#include "trading_core/chart_signals.h"
#include "trading_core/trade_policy.h"
#include "trading_core/number.h"
#include "trading_core/trade_planning.h"
#include "trading_core/trend_wave.h"

namespace tavrin {

namespace {

// General notation with 8 significant digits, trailing zeros dropped: 0.00012345678,
// 1.2345678e-05, 12345678, 1.2345678e+08.
std::string general8(double value) {
  // The longest result, such as -1.2345678e-308, has 15 characters, so the buffer cannot cut it.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.8g", value);
  return buffer;
}

// A whole count as text, fraction dropped.
std::string whole(double value) {
  char buffer[64];
  // Truncating first turns 2.9 into 2, where the format alone would round to 3. Adding 0.0 turns
  // the negative zero from trunc(-0.4) into plain zero, so the text is "0" and not "-0".
  std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(value) + 0.0);
  return buffer;
}

// The result points into the coin's extras, so it must not outlive the coin or a change to them.
const Json* member(const Coin& coin, std::string_view key) {
  const Json* value = coin.extras.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Accepts a null pointer and non-objects, so lookups can be chained without checks between them,
// as in field(member(coin, "market_evidence"), "regime").
const Json* field(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) {
    return nullptr;
  }
  auto found = object->find(key);
  return found == object->end() || found->is_null() ? nullptr : &*found;
}

// A text member, or empty when absent or not text.
std::string text_member(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Any venue text containing "pump" in any letter case counts; a coin without a venue text does
// not.
bool is_launchpad(const Coin& coin) {
  return lower_ascii(text_member(member(coin, "dex"))).find("pump") != std::string::npos;
}

// A settings switch: absent or null keeps the default; otherwise its truth value.
bool switch_on(const Json& settings, std::string_view key, bool fallback) {
  const Json* value = field(&settings, key);
  if (value == nullptr) {
    return fallback;
  }
  if (value->is_boolean()) {
    return value->get<bool>();
  }
  if (value->is_number()) {
    return value->get<double>() != 0.0;
  }
  // The JSON library's `empty()` reports false for every string, so the length of a text is tested
  // separately. Any text with characters counts as on, even "false" or "0".
  if (value->is_string() || value->is_array() || value->is_object()) {
    return !value->empty() && !(value->is_string() && value->get_ref<const std::string&>().empty());
  }
  return fallback;
}

// One timeframe signal as (label, signal, a, b): [label, signal, ema9, ema21] for the EMA,
// [label, signal, combo, trigger] for TheStrat.
struct TimeframeSignal {
  std::string label;
  std::string signal;
  // Both pointers refer into the coin's own JSON and are null when the array is too short to hold
  // them.
  const Json* third = nullptr;
  const Json* fourth = nullptr;
};

// Needs an array of at least two entries. A label or signal that is not text becomes empty, so it
// can never match "buy".
std::optional<TimeframeSignal> timeframe_signal(const Coin& coin, std::string_view key) {
  const Json* value = member(coin, key);
  if (value == nullptr || !value->is_array() || value->size() < 2) {
    return std::nullopt;
  }
  TimeframeSignal out;
  out.label = text_member(&(*value)[0]);
  out.signal = text_member(&(*value)[1]);
  out.third = value->size() > 2 ? &(*value)[2] : nullptr;
  out.fourth = value->size() > 3 ? &(*value)[3] : nullptr;
  return out;
}

// A combo that is not text is shown as compact JSON, so the array [2,1] reads "[2,1]".
std::string combo_text(const Json* combo) {
  if (combo == nullptr || combo->is_null()) {
    return "";
  }
  return combo->is_string() ? combo->get<std::string>() : combo->dump();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scout

std::vector<Opportunity> Bot1Scout::scan(const MarketView& market, const Json& settings) const {
  // Switching a strategy off only leaves its signal at "none"; the coin is still judged by
  // movement, volume and flow.
  const bool ema_enabled = switch_on(settings, "enable_ema_strategy", true);
  const bool strat_enabled = switch_on(settings, "enable_thestrat_strategy", true);

  std::vector<Opportunity> found;
  for (const Coin& coin : market.coins()) {
    const bool launchpad = is_launchpad(coin);
    std::vector<Candle> candles = coin.candles;
    // Without the padding the length check below would drop the coin. Equal bars give a move of 0,
    // which rules out `momentum_ready`, so only a timeframe signal can lift such a coin out of the
    // discovery branch.
    if (candles.size() == 1 && launchpad) {
      // A fresh launchpad token has one bar; it is read as a flat series of six.
      candles.assign(6, candles.front());
    }
    if (candles.size() < 2) {
      continue;
    }
    const double previous = candles[candles.size() - 2].close;
    const double current = candles.back().close;
    // The move divides by the previous close, so zero, negative and non-finite closes must be gone
    // before it.
    if (!(std::isfinite(previous) && std::isfinite(current)) || previous <= 0.0 || current <= 0.0) {
      continue;
    }
    const double move = (current - previous) / previous * 100.0;

    // Only the timeframe signals count; the coin's own candles give none.
    std::string ema_signal = "none";
    double ema9 = 0.0;
    double ema21 = 0.0;
    std::string ema_label;
    std::string strat_signal = "none";
    std::string strat_combo;
    double strat_trigger = 0.0;
    if (ema_enabled) {
      // Only "buy" is taken over; any other signal text stays "none" for the later stages.
      if (auto signal = timeframe_signal(coin, "ema_tf_signal"); signal && signal->signal == "buy") {
        ema_signal = "buy";
        ema9 = number(signal->third);
        ema21 = number(signal->fourth);
        ema_label = signal->label;
      }
    }
    if (strat_enabled) {
      if (auto signal = timeframe_signal(coin, "strat_tf_signal"); signal && signal->signal == "buy") {
        strat_signal = "buy";
        strat_combo = signal->label + " " + combo_text(signal->third);
        strat_trigger = number(signal->fourth);
      }
    }

    // The average covers up to five bars before the latest one, which is left out so that it is
    // not compared with itself. At least two bars exist here, so the divisor is 1 or more.
    const std::size_t before = std::min<std::size_t>(5, candles.size() - 1);
    double volume_sum = 0.0;
    for (std::size_t i = candles.size() - 1 - before; i < candles.size() - 1; ++i) {
      volume_sum += candles[i].volume;
    }
    // The floor of 1.0 prevents division by zero and tames thin coins: an average of 0.2 and a
    // latest volume of 2 give a ratio of 2, not 10.
    const double volume_ratio =
        candles.back().volume / std::max(1.0, volume_sum / static_cast<double>(before));
    // std::min(1.0, NaN) returns 1.0, so without this check a coin with unusable bars would get
    // the full base score.
    if (!std::isfinite(move) || !std::isfinite(volume_ratio)) {
      continue;  // unusable bars
    }

    // Falls and below-average volume add nothing. A move of 2% with a volume ratio of 2 scores 0.5
    // + 0.3 = 0.8, and the sum is capped at 1.
    double score = std::min(1.0, std::max(move, 0.0) / 4.0 + 0.3 * std::max(volume_ratio - 1.0, 0.0));
    const double buys = std::trunc(number(member(coin, "pump_buys_1m")));
    const double sells = std::trunc(number(member(coin, "pump_sells_1m")));
    const double ratio = number(member(coin, "pump_momentum_ratio"));
    if (buys + sells > 0.0) {
      // Net buying as a share of the trades: 9 buys and 3 sells give 0.5, which adds 0.175 to the
      // score. Net selling subtracts nothing, and the total may now reach 1.5.
      const double strength = (buys - sells) / (buys + sells);
      score =
          std::clamp(score + 0.35 * std::max(strength, 0.0) + 0.08 * std::max(ratio - 1.0, 0.0), 0.0, 1.5);
    }
    const bool momentum_ready = move > 0.0 && buys >= 2.0 && buys > sells && ratio >= 1.1;
    // In percent, the same unit as `move`: 0.08% is enough for a launchpad coin, 0.35% for the
    // others.
    const double threshold = launchpad ? 0.08 : 0.35;

    if (launchpad && !momentum_ready && ema_signal != "buy" && strat_signal != "buy") {
      // The first matching branch wins. Launchpad coins with neither momentum nor a strategy
      // signal stay listed at a quarter of their score, so 0.8 becomes 0.2, and never below 0.01.
      found.emplace_back(coin.symbol, current, move, volume_ratio, std::string(SCOUT_DISCOVERY_REASON),
                         std::max(0.01, score * 0.25));
    } else if (strat_signal == "buy") {
      // Tested before the EMA, so a coin with both signals is reported under TheStrat but still
      // carries its EMA values. The larger bonus (1.15 against 1.0) ranks it ahead of an EMA entry
      // with the same base score.
      found.emplace_back(
          coin.symbol, current, move, volume_ratio,
          "TheStrat bullish combo " + strat_combo + " (trigger " + general8(strat_trigger) + ")",
          score + 1.15, ema_signal, ema9, ema21, strat_signal, strat_combo, strat_trigger);
    } else if (ema_signal == "buy") {
      const std::string on = ema_label.empty() ? std::string() : " on " + ema_label;
      found.emplace_back(coin.symbol, current, move, volume_ratio,
                         "9/21 EMA bullish crossover" + on + " (EMA9 " + general8(ema9) +
                             " crossed above EMA21 " + general8(ema21) + ")",
                         score + 1.0, ema_signal, ema9, ema21, strat_signal, strat_combo, strat_trigger);
    } else if ((move >= threshold && (volume_ratio >= 0.75 || !launchpad)) ||
               (!launchpad && volume_ratio >= 1.25 && move > 0.0) || (move > 0.0 && volume_ratio >= 0.8) ||
               momentum_ready) {
      // A launchpad coin that gets here has `momentum_ready` set, since the first branch took the
      // rest. Any other coin can qualify with a small rise: 0.1% at a volume ratio of 0.8 is
      // enough. The score gets no bonus.
      found.emplace_back(
          coin.symbol, current, move, volume_ratio,
          std::string("unusual ") + (move > 0.0 ? "up" : "down") + " movement + volume activity", score,
          ema_signal, ema9, ema21);
    } else {
      // Quiet coins are kept at a tenth of their score, so the scan drops only coins with too few
      // or unusable bars.
      found.emplace_back(coin.symbol, current, move, volume_ratio, std::string(SCOUT_QUEUED_REASON),
                         std::max(0.01, score * 0.1));
    }
  }
  // Highest score first; the stable sort leaves coins with equal scores in market order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Opportunity& a, const Opportunity& b) { return a.score > b.score; });
  return found;
}

// ---------------------------------------------------------------------------------------------
// Context

ContextReport Bot2Context::investigate(const MarketView& market, const Opportunity& opportunity) const {
  const Coin& coin = market.coin(opportunity.symbol);
  std::string regime = text_member(field(member(coin, "market_evidence"), "regime"));
  if (regime.empty()) {
    regime = "mixed";
  }
  std::string venue = text_member(member(coin, "dex"));
  if (venue.empty()) {
    venue = "unknown";
  }
  // The confidence feeds the sizing in the risk review, which halves the position below 0.6. A
  // "mixed" or missing regime (0.5) therefore costs half the size, while any other regime (0.65)
  // does not. Only "risk-off" is marked adverse, which the review refuses by default.
  ContextReport report(opportunity.symbol, "No independently verified catalyst supplied",
                       "Broad market regime: " + regime + "; venue: " + venue,
                       regime == "risk-off" ? "adverse" : "mixed", regime == "mixed" ? 0.5 : 0.65);
  report.extras.set("regime", regime);
  report.extras.set("source", std::string(CONTEXT_SOURCE));
  return report;
}

// ---------------------------------------------------------------------------------------------
// Crowd

SentimentReport Bot3Sentiment::analyze(const MarketView& market, const Opportunity& opportunity) const {
  const Coin& coin = market.coin(opportunity.symbol);
  const Json* evidence = member(coin, "market_evidence");
  const double buys = number(field(evidence, "buys"));
  const double sells = number(field(evidence, "sells"));
  const double total = buys + sells;
  // Runs from -1 (only sells) to 1 (only buys) for non-negative counts; no trades give 0 instead
  // of a division by zero.
  const double balance = total != 0.0 ? (buys - sells) / total : 0.0;
  std::string classification = "mixed";
  // Both the sample and the tilt must be large enough: 5 buys and 3 sells give 0.25 on 8 trades
  // and are bullish, while 4 buys and 1 sell stay "mixed" because 5 trades are too few.
  if (total >= 6.0 && balance >= 0.25) {
    classification = "bullish";
  } else if (total >= 6.0 && balance <= -0.25) {
    classification = "bearish";
  }
  // The floor of 1 makes both shares 0 when there were no trades.
  const double shares = std::max(total, 1.0);
  SentimentReport report(opportunity.symbol, classification, buys / shares, sells / shares, 0.0,
                         "Observed 1m flow: " + whole(buys) + " buys / " + whole(sells) +
                             " sells; social sentiment unavailable");
  report.extras.set("source", std::string(CROWD_SOURCE));
  report.extras.set("flow_balance", balance);
  return report;
}

// ---------------------------------------------------------------------------------------------
// Levels

LevelReport Bot4Levels::map_levels(const MarketView& market, const Opportunity& opportunity,
                                   const Clock& clock) const {
  const Coin& coin = market.coin(opportunity.symbol);
  const double entry = number(Json(opportunity.price));

  const Json* setup = opportunity.extras.find("selected_setup");
  if (setup != nullptr && setup->is_object() && text_member(field(setup, "strategy")) == "trend_wave") {
    // A trend-wave setup brings its own stop, target and plan. The trend is fixed to "uptrend", so
    // the countertrend rules of the risk review never apply to it.
    trend_wave::PlanLevels levels = trend_wave::plan_levels(*setup, entry, clock);
    LevelReport report(opportunity.symbol, "uptrend", levels.entry, levels.stop, levels.target,
                       levels.risk_pct, levels.reward_pct, levels.risk_reward);
    report.extras.set("plan", std::move(levels.plan));
    return report;
  }

  Json plan = chart_plan(coin, market.recent_candles(opportunity.symbol, 22), entry, clock);

  std::vector<double> closes;
  // The trend is judged on the 1m series only, not on the candles used for the plan. Non-positive
  // closes are left out so that they cannot distort the averages.
  const TimeframeResult* minute = coin.timeframes ? find_timeframe(*coin.timeframes, "1m") : nullptr;
  if (minute != nullptr) {
    closes.reserve(minute->candles.size());
    for (const Candle& candle : minute->candles) {
      if (candle.close > 0.0) {
        closes.push_back(candle.close);
      }
    }
  }
  // With fewer than two usable closes the coin counts as a downtrend, the stricter case in the
  // risk review.
  const bool uptrend = closes.size() >= 2 && ema_value(closes, 9) > ema_value(closes, 21);

  // The stop lies at least 0.5% under the entry. For an entry of 100, an invalidation of 99.8
  // gives 99.5, and one of 98 gives 98; in the latter case the risk is 2 and the target 104 in an
  // uptrend or 102.5 otherwise.
  const double stop = std::min(entry * 0.995, number_at(plan, "invalidation"));
  const double risk = std::max(entry - stop, entry * 0.005);
  const double target = entry + risk * (uptrend ? 2.0 : 1.25);
  // The percentages are fractions of the entry, and the tiny floors prevent division by zero. The
  // risk/reward comes out at 2 or 1.25, so without configured TP/SL a downtrend fails the review's
  // standard minimum of 1.5.
  LevelReport report(opportunity.symbol, uptrend ? "uptrend" : "downtrend", entry, stop, target,
                     risk / std::max(entry, 1e-20), (target - entry) / std::max(entry, 1e-20),
                     (target - entry) / std::max(risk, 1e-20));
  report.extras.set("plan", std::move(plan));
  return report;
}

// ---------------------------------------------------------------------------------------------
// Risk and decision

namespace {

// A fraction as a percentage: 0.02 with one decimal is "2.0%".
std::string percent(double fraction, int decimals) { return fixed(fraction * 100.0, decimals) + "%"; }

const Json* present(const Json& mapping, std::string_view key) { return field(&mapping, key); }

// A settings switch with its default for an absent value.
bool setting_on(const Json& settings, std::string_view key, bool fallback) {
  return switch_on(settings, key, fallback);
}

// A whole-number setting as the settings validation keeps it; anything that is no whole number
// raises, as a silently guessed position limit would be worse than a failed review.
int whole_setting(const Json& settings, std::string_view key, int fallback) {
  const Json* value = present(settings, key);
  if (value == nullptr) {
    return fallback;
  }
  if (value->is_boolean()) {
    // Booleans are accepted as counts: true is 1, false is 0.
    return value->get<bool>() ? 1 : 0;
  }
  if (value->is_number_integer() || value->is_number_unsigned()) {
    const long long v = value->get<long long>();
    if (v >= -2147483647LL && v <= 2147483647LL) {
      return static_cast<int>(v);
    }
  } else if (value->is_number_float()) {
    const double v = value->get<double>();
    if (std::isfinite(v) && std::fabs(v) < 2147483647.0) {
      // Fractions are cut toward zero, so 3.9 becomes 3.
      return static_cast<int>(std::trunc(v));
    }
  } else if (value->is_string()) {
    if (std::optional<long long> v = parse_integer(value->get_ref<const std::string&>());
        v && *v >= -2147483647LL && *v <= 2147483647LL) {
      return static_cast<int>(*v);
    }
  }
  // Arrays, objects and text that does not parse as an integer end here, while an absent or null
  // setting has already returned the fallback.
  throw ValueError("Setting " + std::string(key) + " must be a whole number");
}

// The pointer refers into the opportunity's extras. Null stands for no opportunity, no setup or a
// setup that is not an object, and the setup helpers below accept it.
const Json* setup_of(const Opportunity* opportunity) {
  if (opportunity == nullptr) {
    return nullptr;
  }
  const Json* setup = opportunity->extras.find("selected_setup");
  return setup != nullptr && setup->is_object() ? setup : nullptr;
}

bool setup_triggered(const Json* setup) { return is_set(field(setup, "triggered")); }

// A count attached to the opportunity as a whole number (absent 0).
double whole_count(const Opportunity* opportunity, std::string_view key) {
  if (opportunity == nullptr) {
    return 0.0;
  }
  return std::trunc(number(opportunity->extras.find(key), 0.0));
}

// Returns a copy, or JSON null when the report has no plan. Callers must test `is_object` before
// reading keys and must store the copy back for changes to last.
Json plan_of(const LevelReport& levels) {
  const Json* plan = levels.extras.find("plan");
  return plan != nullptr ? *plan : Json();
}

std::string setup_text(const Json* setup, std::string_view key) { return text_member(field(setup, key)); }

}  // namespace

Bot5Risk::Bot5Risk(Config config_in, const Clock& clock) : config(std::move(config_in)), clock_(clock) {}

// The checks run in order and the first failure supplies the reason. `levels` is changed along the
// way, so its target, stop and plan may already be rewritten when a later check refuses.
RiskDecision Bot5Risk::review(const CityState& state, const ContextReport& context, const SentimentReport& crowd,
                              LevelReport& levels, const Json& settings_in, const Opportunity* opportunity) const {
  // Settings that are not an object are treated as empty, so every default applies. The object is
  // static because `settings` keeps a reference to it.
  static const Json kEmpty = Json::object();
  const Json& settings = settings_in.is_object() ? settings_in : kEmpty;
  const std::string& symbol = levels.symbol;
  auto refuse = [&symbol](std::string reason) { return RiskDecision(symbol, false, 0.0, std::move(reason)); };

  const bool volatility = setting_on(settings, "volatility_trade", false);
  const double minimum_fallback = volatility ? 1.0 : 1.5;
  double minimum = 0.0;
  // An explicit "min_risk_reward" overrides both mode-specific minimums, whatever the volatility
  // switch says.
  if (const Json* configured = present(settings, "min_risk_reward")) {
    minimum = number(*configured, minimum_fallback);
  } else {
    minimum = volatility ? number(present(settings, "volatility_min_risk_reward"), 1.0)
                         : number(present(settings, "standard_min_risk_reward"), 1.5);
  }
  const bool require_uptrend = setting_on(settings, "require_uptrend", true);
  const bool reject_adverse = setting_on(settings, "reject_adverse_context", true);
  const bool reject_bearish = setting_on(settings, "reject_bearish_crowd", true);
  const double max_daily_loss = number(present(settings, "max_daily_loss_pct"), config.max_daily_loss_pct);
  const int max_open = whole_setting(settings, "max_open_positions", config.max_open_positions);

  if (state.daily_loss >= max_daily_loss) {
    return refuse("daily loss limit reached");
  }
  // The cast keeps the comparison signed, so a limit of zero or less refuses every trade; an
  // unsigned comparison would turn a negative limit into a huge one.
  if (static_cast<long long>(state.positions.size()) >= max_open) {
    return refuse("maximum open positions reached");
  }

  const Json* take_profit = present(settings, "take_profit_pct");
  const Json* stop_loss = present(settings, "stop_loss_pct");
  // Only both settings together replace the chart levels; one alone changes nothing. With an entry
  // of 100, a profit of 3% and a loss of 1.5% give a target of 103, a stop of 98.5 and a ratio of
  // 2.
  if (take_profit != nullptr && stop_loss != nullptr) {
    const double tp = percentage(*take_profit, 0.02);
    const double sl = percentage(*stop_loss, 0.015);
    levels.target = levels.entry * (1.0 + tp);
    levels.stop = levels.entry * (1.0 - sl);
    levels.reward_pct = tp;
    levels.risk_pct = sl;
    levels.risk_reward = tp / sl;
  }

  if (levels.risk_reward < minimum) {
    return refuse("configured risk/reward " + fixed(levels.risk_reward, 2) + " is below " + fixed(minimum, 2) +
                  "; review TP/SL instead of silently changing them");
  }

  Json plan = plan_of(levels);
  // The check depends on the current time, so the decision step repeats it with its own clock
  // reading.
  if (std::optional<std::string> problem = plan_problem(plan, levels.entry, clock_.now_seconds())) {
    return refuse(*problem);
  }

  double order_usd = 0.0;
  if (plan.is_object()) {
    const Json* limit_setting = present(settings, "max_position_pct");
    // A limit that is present but not a number becomes 0 rather than the configured default, so
    // with positive equity any positive order is then refused.
    const double exposure_limit = limit_setting == nullptr ? config.max_position_pct : number(*limit_setting, 0.0);
    const double equity = number(Json(state.equity), 0.0);
    order_usd = number_at(plan, "order_usd", 0.0);
    if (equity > 0.0 && order_usd > equity * exposure_limit) {
      return refuse("fixed order exceeds configured portfolio exposure limit");
    }

    const double cost = number_at(plan, "cost_fraction", 0.0);
    // Without its own figure, the exit is taken as half of the round-trip cost.
    const double exit_cost = plan.contains("exit_cost_fraction") ? number_at(plan, "exit_cost_fraction", 0.0) : cost / 2.0;
    const double net_reward = levels.reward_pct;
    const double net_loss = levels.risk_pct + exit_cost;
    // The reward counts as net, so the price must also move by the cost. A reward of 4%, a stop of
    // 1.5% and a cost of 1% need a gross move of 5%; the net loss is 1.5% + 0.5% = 2%, and the
    // ratio tested below is 2.
    plan["required_gross_move"] = levels.reward_pct + cost;
    plan["target"] = levels.target;
    plan["stop"] = levels.stop;
    plan["net_reward"] = net_reward;
    plan["net_loss"] = net_loss;
    // `plan` is a copy, so it must be written back here; the decision step takes "net_reward" and
    // "net_loss" from it.
    levels.extras.set("plan", plan);

    const double ratio = net_reward / std::max(net_loss, 1e-20);
    if (net_reward <= 0.0 || ratio < minimum) {
      return refuse("estimated net risk/reward " + fixed(ratio, 2) + " below " + fixed(minimum, 2) + ": net TP " +
                    percent(net_reward, 1) + " / (SL " + percent(levels.risk_pct, 1) + " + exit-cost reserve " +
                    percent(exit_cost, 1) + "); round-trip estimate " + percent(cost, 1) + "; review size/fees/TP/SL");
    }
  }

  const bool ema_buy = opportunity != nullptr && opportunity->ema_signal == "buy";
  const bool strat_buy = opportunity != nullptr && opportunity->strat_signal == "buy";
  const bool confirmed = ema_buy || strat_buy || setup_triggered(setup_of(opportunity));
  const bool countertrend = levels.trend != "uptrend";
  const double move = opportunity != nullptr ? opportunity->move_pct : 0.0;
  const double volume_ratio = opportunity != nullptr ? opportunity->volume_ratio : 0.0;

  std::string note = "configured exit risk/reward meets minimum";
  // Applies only without an uptrend: in uptrend-only mode a strategy signal or a triggered setup
  // is the one way past it.
  if (countertrend && require_uptrend && !confirmed) {
    return refuse("uptrend-only mode is enabled; no confirmed bullish strategy trigger");
  }
  if (countertrend) {
    // With uptrend-only mode off, a rise on at least average volume also passes. Without an
    // opportunity both values are 0, so this path is closed.
    if (!((move > 0.0 && volume_ratio >= 1.0) || confirmed)) {
      return refuse("no uptrend and no confirmed short-term bounce (needs positive momentum and volume at least 1.0x)");
    }
    if (strat_buy) {
      note += "; TheStrat bullish combo " + opportunity->strat_combo + " confirmed";
    } else if (ema_buy) {
      note += "; 9/21 EMA bullish crossover confirmed";
    } else {
      note += "; countertrend bounce confirmed by positive momentum and volume";
    }
  }

  const bool live_trigger = move > 0.0 || ema_buy || strat_buy ||
                            whole_count(opportunity, "buy_count_1m") > whole_count(opportunity, "sell_count_1m");
  const bool adverse = context.impact == "adverse";
  const bool bearish = crowd.classification == "bearish";
  if (reject_adverse && adverse) {
    return refuse("catalyst/context is adverse");
  }
  if (reject_bearish && bearish) {
    return refuse("crowd sentiment is bearish");
  }

  double size = number(present(settings, "max_position_pct"), config.max_position_pct);
  std::string reason = "risk approved at normal size; " + note;
  // Adverse or bearish input gets this far only when its reject switch is off, because the checks
  // above have returned otherwise.
  if (live_trigger && (adverse || bearish)) {
    size /= 2.0;
    reason = "risk approved at reduced size despite conflicting context because a live entry trigger is present; " + note;
  }
  if (countertrend) {
    size /= 2.0;
    reason = "risk approved at half size for a confirmed countertrend bounce; " + note;
  }
  // The halvings multiply while the reason names only the last one: a limit of 0.08 for a
  // countertrend trade in a mixed regime ends at 0.02, and the text mentions context confidence.
  if (context.confidence < 0.6) {
    size /= 2.0;
    reason = "risk approved at half size because context confidence is low; " + note;
  }
  if (order_usd != 0.0) {
    reason = "risk approved for configured fixed USD order; " + note;
    // The test for presence comes first because `[]` on a mutable JSON object would insert a
    // missing key.
    if (plan.is_object() && is_set(present(plan, "unknown_security")) && plan["unknown_security"].is_boolean()) {
      reason += "; token security unverified";
    }
  }
  return RiskDecision(symbol, true, size, std::move(reason));
}

Bot6Decision::Bot6Decision(Config config_in, const ProbabilityLearning& calibration, const Clock& clock)
    : config(std::move(config_in)), calibration_(calibration), clock_(clock) {}

TradeDecision Bot6Decision::decide(const Opportunity& opportunity, const ContextReport& context,
                                   const SentimentReport& crowd, const LevelReport& levels, const RiskDecision& risk,
                                   std::string_view account, const Json& minimum_confidence) const {
  (void)crowd;
  // A refusal ends here with a fixed confidence, before any scoring, so such a decision carries
  // none of the extras set at the end.
  if (!risk.approved) {
    return TradeDecision(opportunity.symbol, Action::SKIP, 0.95, "Risk bot rejected trade: " + risk.reason);
  }

  const Json* setup = setup_of(&opportunity);
  const bool setup_fired = setup_triggered(setup);
  // EMA and TheStrat signals only raise the chart feature; a BUY further down needs `setup_fired`.
  const bool strategy_triggered = setup_fired || opportunity.ema_signal == "buy" || opportunity.strat_signal == "buy";
  const bool move_up = opportunity.move_pct > 0.0;
  const double buys = number(opportunity.extras.find("buy_count_1m"), 0.0);
  const double sells = number(opportunity.extras.find("sell_count_1m"), 0.0);
  const bool buy_flow = opportunity.move_pct >= 0.0 && buys > sells;

  const double chart = strategy_triggered ? 0.2 : (move_up && levels.trend == "uptrend" ? 0.14 : (move_up ? 0.08 : 0.0));
  // The trade count is tested before the division, so the divisor is never 0. 7 buys and 3 sells
  // give 0.4 and earn 0.12; 3 against 2 earn 0.06, provided the price is not falling.
  const double flow = buys + sells >= 6.0 && buys > sells && (buys - sells) / (buys + sells) >= 0.25
                          ? 0.12
                          : (buy_flow ? 0.06 : 0.0);
  // The context report built in this code sets "source" and is never "supportive", so it
  // contributes 0 here.
  const double catalyst = context.impact == "supportive" && !context.extras.contains("source") ? 0.05 : 0.0;

  // Without a triggered setup the raw score is a token 0.01, whatever score the setup carries.
  const double raw = setup_fired ? number(field(setup, "score"), 0.0) : 0.01;
  const std::string strategy = "primary_" + setup_text(setup, "strategy");
  const Json plan = plan_of(levels);

  Json features = Json::object();
  features["version"] = std::string(VERSION);
  const Json* regime = context.extras.find("regime");
  features["regime"] = is_set(regime) ? *regime : Json(context.impact);
  features["chart"] = chart;
  features["flow"] = flow;
  features["catalyst"] = catalyst;
  features["strategy"] = strategy;
  features["mode"] = "primary_strategy";
  const Json* timeframe = plan.is_object() ? present(plan, "timeframe") : nullptr;
  features["timeframe"] = timeframe != nullptr ? *timeframe : Json("simulated");
  features["entry_brain"] = setup != nullptr ? *setup : Json(nullptr);

  // The features must be complete before this call. From here on the calibrated probability counts
  // as the confidence, and the raw score is only recorded.
  const CalibrationReport calibration = calibration_.calibration_report(strategy, raw, account, features);
  const double confidence = calibration.probability;
  const double minimum = number(minimum_confidence, config.min_confidence_to_trade);

  // The plan is checked against the opportunity's price; the planned entry stands in when that
  // price is not finite and positive.
  const double price = std::isfinite(opportunity.price) && opportunity.price > 0.0 ? opportunity.price : levels.entry;
  const std::optional<std::string> problem = plan_problem(plan, price, clock_.now_seconds());

  const double entry_divisor = std::max(levels.entry, 1e-20);
  const std::optional<double> plan_reward = plan.is_object() ? maybe_number_at(plan, "net_reward") : std::nullopt;
  const std::optional<double> plan_loss = plan.is_object() ? maybe_number_at(plan, "net_loss") : std::nullopt;
  // The plan's figures come from the risk review and include the exit cost in the loss. Without
  // them the plain distances from entry to target and stop are used.
  const double net_reward = plan_reward ? *plan_reward : (levels.target - levels.entry) / entry_divisor;
  const double net_loss = plan_loss ? *plan_loss : (levels.entry - levels.stop) / entry_divisor;
  // Expected result as a fraction of the entry: confidence 0.6 with a reward of 4% and a loss of
  // 2% gives 0.024 - 0.008 = 0.016, or 1.6%.
  const double expectancy = confidence * net_reward - (1.0 - confidence) * net_loss;

  Action action = confidence >= minimum && setup_fired && expectancy > 0.0 && !problem ? Action::BUY : Action::WAIT;
  // Cannot undo a BUY, since a BUY requires a triggered setup; it only turns a weak WAIT into a
  // SKIP.
  if (!setup_fired && confidence < 0.48) {
    action = Action::SKIP;
  }

  std::string reason;
  if (action == Action::BUY) {
    reason = "Entry brain: " + setup_text(setup, "name") + " — " + setup_text(setup, "reason") + "; evidence score " +
             percent(confidence, 0) + "; net expectancy " + percent(expectancy, 2) + "; " + calibration.status;
  } else if (problem) {
    // Several conditions may fail at once; the text names the first in the order plan, expectancy,
    // confidence.
    reason = "Wait: " + *problem;
  } else if (expectancy <= 0.0) {
    reason = "Wait: estimated net expectancy is not positive";
  } else if (confidence < minimum) {
    reason = "Wait: score " + percent(confidence, 0) + " below entry threshold " + percent(minimum, 0);
  } else {
    // Everything else has passed by now, so what is lacking is the triggered setup.
    reason = "Wait: entry confirmation unavailable";
  }

  TradeDecision decision(opportunity.symbol, action, confidence, std::move(reason), levels.entry, levels.stop,
                         levels.target, risk.position_pct);
  decision.extras.set("raw_probability", raw);
  decision.extras.set("strategy", strategy);
  decision.extras.set("plan", plan);
  // Moved only now, because the calibration call above still needed the features.
  decision.extras.set("features", std::move(features));
  decision.extras.set("calibration", calibration.to_json());
  decision.extras.set(
      "scenarios",
      Json{{"enter", Json{{"eligible", action == Action::BUY}, {"net_expectancy", expectancy}}},
           {"wait", "fresh confirmation or price back inside entry range"},
           {"skip", "risk veto, invalidation, or adverse verified evidence"}});
  return decision;
}

}  // namespace tavrin
