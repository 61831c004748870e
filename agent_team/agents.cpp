#include "agent_team/agents.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "trading_core/chart_signals.h"
#include "trading_core/number.h"
#include "trading_core/trade_planning.h"
#include "trading_core/trend_wave.h"

namespace tavrin {

namespace {

// General notation with 8 significant digits, trailing zeros dropped: 0.00012345678,
// 1.2345678e-05, 12345678, 1.2345678e+08.
std::string general8(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.8g", value);
  return buffer;
}

// A whole count as text, fraction dropped.
std::string whole(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(value) + 0.0);
  return buffer;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

const Json* member(const Coin& coin, std::string_view key) {
  const Json* value = coin.extras.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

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

bool is_launchpad(const Coin& coin) {
  return lower(text_member(member(coin, "dex"))).find("pump") != std::string::npos;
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
  const Json* third = nullptr;
  const Json* fourth = nullptr;
};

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
  const bool ema_enabled = switch_on(settings, "enable_ema_strategy", true);
  const bool strat_enabled = switch_on(settings, "enable_thestrat_strategy", true);

  std::vector<Opportunity> found;
  for (const Coin& coin : market.coins()) {
    const bool launchpad = is_launchpad(coin);
    std::vector<Candle> candles = coin.candles;
    if (candles.size() == 1 && launchpad) {
      // A fresh launchpad token has one bar; it is read as a flat series of six.
      candles.assign(6, candles.front());
    }
    if (candles.size() < 2) {
      continue;
    }
    const double previous = candles[candles.size() - 2].close;
    const double current = candles.back().close;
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

    const std::size_t before = std::min<std::size_t>(5, candles.size() - 1);
    double volume_sum = 0.0;
    for (std::size_t i = candles.size() - 1 - before; i < candles.size() - 1; ++i) {
      volume_sum += candles[i].volume;
    }
    const double volume_ratio =
        candles.back().volume / std::max(1.0, volume_sum / static_cast<double>(before));
    if (!std::isfinite(move) || !std::isfinite(volume_ratio)) {
      continue;  // unusable bars
    }

    double score = std::min(1.0, std::max(move, 0.0) / 4.0 + 0.3 * std::max(volume_ratio - 1.0, 0.0));
    const double buys = std::trunc(number(member(coin, "pump_buys_1m")));
    const double sells = std::trunc(number(member(coin, "pump_sells_1m")));
    const double ratio = number(member(coin, "pump_momentum_ratio"));
    if (buys + sells > 0.0) {
      const double strength = (buys - sells) / (buys + sells);
      score =
          std::clamp(score + 0.35 * std::max(strength, 0.0) + 0.08 * std::max(ratio - 1.0, 0.0), 0.0, 1.5);
    }
    const bool momentum_ready = move > 0.0 && buys >= 2.0 && buys > sells && ratio >= 1.1;
    const double threshold = launchpad ? 0.08 : 0.35;

    if (launchpad && !momentum_ready && ema_signal != "buy" && strat_signal != "buy") {
      found.emplace_back(coin.symbol, current, move, volume_ratio, std::string(SCOUT_DISCOVERY_REASON),
                         std::max(0.01, score * 0.25));
    } else if (strat_signal == "buy") {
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
      found.emplace_back(
          coin.symbol, current, move, volume_ratio,
          std::string("unusual ") + (move > 0.0 ? "up" : "down") + " movement + volume activity", score,
          ema_signal, ema9, ema21);
    } else {
      found.emplace_back(coin.symbol, current, move, volume_ratio, std::string(SCOUT_QUEUED_REASON),
                         std::max(0.01, score * 0.1));
    }
  }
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
  const double balance = total != 0.0 ? (buys - sells) / total : 0.0;
  std::string classification = "mixed";
  if (total >= 6.0 && balance >= 0.25) {
    classification = "bullish";
  } else if (total >= 6.0 && balance <= -0.25) {
    classification = "bearish";
  }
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
    trend_wave::PlanLevels levels = trend_wave::plan_levels(*setup, entry, clock);
    LevelReport report(opportunity.symbol, "uptrend", levels.entry, levels.stop, levels.target,
                       levels.risk_pct, levels.reward_pct, levels.risk_reward);
    report.extras.set("plan", std::move(levels.plan));
    return report;
  }

  Json plan = chart_plan(coin, market.recent_candles(opportunity.symbol, 22), entry, clock);

  std::vector<double> closes;
  const Json* candles = field(field(member(coin, "strategy_timeframes"), "1m"), "candles");
  if (candles != nullptr && candles->is_array()) {
    for (const Json& candle : *candles) {
      const double close = number_at(candle, "close");
      if (close > 0.0) {
        closes.push_back(close);
      }
    }
  }
  const bool uptrend = closes.size() >= 2 && ema_value(closes, 9) > ema_value(closes, 21);

  const double stop = std::min(entry * 0.995, number_at(plan, "invalidation"));
  const double risk = std::max(entry - stop, entry * 0.005);
  const double target = entry + risk * (uptrend ? 2.0 : 1.25);
  LevelReport report(opportunity.symbol, uptrend ? "uptrend" : "downtrend", entry, stop, target,
                     risk / std::max(entry, 1e-20), (target - entry) / std::max(entry, 1e-20),
                     (target - entry) / std::max(risk, 1e-20));
  report.extras.set("plan", std::move(plan));
  return report;
}

}  // namespace tavrin
