/*
 * Turns the evidence gathered by one candidate review into a risk verdict, a trade decision and a
 * position-scale finding. The steps depend on order: a risk review that meets no blockers needs
 * the context, sentiment and levels already in the review data, and the decision needs those plus
 * the risk verdict. Risk and decision are stored in the review data as well as returned, while the
 * scale finding is only returned. Live reviews take cash and equity from the daily wallet risk and
 * positions from the entry book; other accounts read the paper account.
 */
#include "agent_engine/risk_review.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "agent_engine/journal_times.h"
#include "agent_engine/scan_ranking.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/shared_settings.h"
#include "trading_core/trade_planning.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace {

// The selected setup: the opportunity's, else the token's stored one. A reference into the
// review data: valid while the opportunity's fields and the token stay as they are.
const Json& selected_setup(const ReviewData& data) {
  // Static so that a reference can still be returned when neither source holds a setup.
  static const Json none = Json::object();
  const Json* attached = data.opp.extras.find("selected_setup");
  // An attached value that is not an object is passed over, and the token's stored setup is tried
  // next.
  if (attached != nullptr && attached->is_object()) {
    return *attached;
  }
  if (data.token && data.token->primary_setup && data.token->primary_setup->is_object()) {
    return *data.token->primary_setup;
  }
  return none;
}

int64_t whole(std::optional<int64_t> value) { return value.value_or(0); }

// The completed candles of one timeframe of the view's coin.
std::span<const Candle> frame_candles(const Coin* coin, std::string_view label) {
  // A missing coin, timeframe set or label gives an empty span, so callers test only the size. The
  // span views the coin's own candles and must not outlive the market view.
  const TimeframeResult* frame = coin != nullptr && coin->timeframes ? find_timeframe(*coin->timeframes, label) : nullptr;
  return frame != nullptr ? std::span<const Candle>(frame->candles) : std::span<const Candle>();
}

const Coin* view_coin(const ReviewData& data) {
  return data.market ? data.market->find(data.mint) : nullptr;
}

}  // namespace

// Works from the cached wallet summary and cached SOL price, with the UTC day of the injected
// clock choosing the journal day. A mint without a token copy or price is passed on as unpriced,
// not as zero.
Json RiskReviews::live_wallet_risk() const {
  const Json wallet = parts_.executor.cached_wallet_summary().to_json();
  const double sol_usd = parts_.market.cached_sol_price_usd();
  const Json journal = parts_.storage.account_journal("live");
  EngineMarket& market = parts_.market;
  const TokenPriceLookup price_of = [&market](const std::string& mint) -> std::optional<double> {
    const std::optional<TokenRecord> token = market.token_copy(mint);
    return token ? token->price : std::nullopt;
  };
  return daily_wallet_risk(wallet, price_of, sol_usd, journal, utc_day(parts_.clock.now_ms()));
}

RiskDecision RiskReviews::review_risk(ReviewData& data) {
  // Without a token a default record goes to the quality check, which then judges it like any
  // other.
  TokenRecord token = data.token.value_or(TokenRecord{});
  const QualityResult quality = parts_.market.quality_check(token);

  // Blockers are collected rather than stopping at the first, so the refusal names them all,
  // joined by "; " with entry blockers first.
  std::vector<std::string> blockers = data.entry_blockers;
  blockers.insert(blockers.end(), data.input_blockers.begin(), data.input_blockers.end());
  if (!quality.eligible) {
    blockers.push_back("Execution eligibility: " + quality.reason);
  }
  const Json& setup = selected_setup(data);
  const Json& ema_review = member_or_null(setup, "ema_review");
  // An EMA review candidate whose setup has not triggered is held back here even when nothing else
  // blocks it.
  if (true_at(ema_review, "enabled") && true_at(ema_review, "review_candidate") &&
      !true_at(setup, "triggered")) {
    blockers.emplace_back(EARLY_PRIORITY_BLOCKER);
  }
  // Leaves before context, sentiment and levels are read, so a blocked review may lack them.
  if (!blockers.empty()) {
    data.risk = RiskDecision(data.mint, false, 0.0, join(blockers, "; "));
    return *data.risk;
  }

  const bool live = data.account == "live";
  const double sol_usd = parts_.market.cached_sol_price_usd();
  // With no paper account the state keeps its defaults and the team's review still runs on it.
  CityState state;
  bool wallet_ready = true;
  if (live) {
    const Json risk = live_wallet_risk();
    wallet_ready = true_at(risk, "ready");
    state.cash = number_at(risk, "cash");
    state.equity = number_at(risk, "equity");
    state.daily_loss = wallet_ready ? number_at(risk, "fraction") : 0.0;
    // Only the number of live positions is carried over: the placeholders have zero amounts and no
    // real mint, so the risk review can count them but not value them.
    const std::size_t held = parts_.entries.with([](const EntryState& entries) { return entries.positions.size(); });
    for (std::size_t i = 0; i < held; ++i) {
      state.positions.emplace_back("live-position", 0.0, 0.0, 0.0, 0.0, 0.0);
    }
  } else if (const PaperAccount* paper = parts_.paper ? parts_.paper() : nullptr) {
    paper->with_account([&](const CityState& account) {
      state.cash = account.cash;
      state.equity = account.equity;
      state.positions = account.positions;
      state.daily_loss = account.daily_loss;
    });
  }

  // A reference into the review data, so changes made to the levels by the plan or the team's
  // review are what the decision step later reads.
  LevelReport& levels = data.levels.value();
  challenge_plan(levels, token, data.settings, parts_.executor.priority_fee(), sol_usd, parts_.clock);
  RiskDecision decision = parts_.team.review_risk(state, data.context.value(), data.sentiment.value(), levels,
                                                  data.settings, data.opp);
  // Overrides whatever the team decided, because its inputs came from a wallet reading that was
  // not ready, with the daily loss set to zero.
  if (live && !wallet_ready) {
    decision = RiskDecision(data.mint, false, 0.0, std::string(STALE_WALLET_RISK));
  }
  data.risk = decision;
  return decision;
}

Confirmations RiskReviews::confirmations(const ReviewData& data) const {
  Confirmations out;
  static const TokenRecord no_token;
  const TokenRecord& token = data.token ? *data.token : no_token;
  const int64_t buys = whole(token.momentum_buys_1m);
  const int64_t sells = whole(token.momentum_sells_1m);
  double ratio = token.momentum_ratio.value_or(0.0);
  // Falls back to the raw counts when no positive ratio is stored: 6 buys against 4 sells give
  // 1.5, which passes the 1.35 needed for pressure. With no sells the ratio stays as it was.
  if (ratio <= 0.0 && sells > 0) {
    ratio = static_cast<double>(buys) / static_cast<double>(sells);
  }
  const std::optional<double> change = recent_momentum(parts_.market.history_for(data.mint), parts_.clock.now_ms());
  // The change is a fraction, so 0.008 becomes 0.8 percent; missing history counts as no move.
  const double move3 = change ? *change * 100.0 : 0.0;
  const double volume = data.opp.volume_ratio;

  out.pressure = buys >= 4 && buys > sells && ratio >= 1.35;
  // Two routes: a recent move with buys at least level with sells, or a larger opportunity move
  // with strictly more buys. At 5 buys and 5 sells only the first can hold.
  out.momentum = (move3 >= 0.8 && volume >= 1.2 && (buys >= sells || buys + sells == 0)) ||
                 (data.opp.move_pct >= 1.5 && volume >= 1.5 && buys > sells);
  out.strategy = (flag_at(data.settings, "enable_ema_strategy", true) && data.opp.ema_signal == "buy") ||
                 (flag_at(data.settings, "enable_thestrat_strategy", true) && data.opp.strat_signal == "buy");

  const Coin* coin = view_coin(data);
  const std::span<const Candle> bars = frame_candles(coin, "3m");
  double ema9 = 0.0;
  double ema21 = 0.0;
  if (coin != nullptr && coin->timeframes) {
    if (const TimeframeResult* frame = find_timeframe(*coin->timeframes, "3m")) {
      ema9 = frame->ema9;
      ema21 = frame->ema21;
    }
  }
  const std::optional<TxnCounts> flow = token.txns ? token.txns->get("m5") : std::nullopt;
  const int64_t fb = flow ? flow->buys.value_or(0) : 0;
  const int64_t fs = flow ? flow->sells.value_or(0) : 0;
  const double volume_m5 = token.volume ? token.volume->get("m5").value_or(0.0) : 0.0;
  // The size test comes first because the later terms read the last two bars. In the five-minute
  // flow, 12 buys and 8 sells pass with 20 trades and a ratio of 1.5; the divisor is at least 1,
  // so zero sells cannot divide by zero.
  out.continuation = bars.size() >= 22 && ema9 > ema21 && ema21 > 0.0 &&
                     bars.back().close > bars[bars.size() - 2].close && fb + fs >= 20 && fb > fs &&
                     static_cast<double>(fb) / static_cast<double>(std::max<int64_t>(fs, 1)) >= 1.2 &&
                     volume_m5 >= 750.0;
  return out;
}

TradeDecision RiskReviews::review_decision(ReviewData& data) {
  const bool volatility = flag_at(data.settings, "volatility_trade", false);
  const bool primary = has_primary_strategy(data.settings);
  // Written before the team decides, and on every call, since each sample replaces the
  // opportunity.
  data.opp.extras.set("volatility_mode", volatility);
  const Coin* coin = view_coin(data);
  const std::span<const Candle> minute_candles = frame_candles(coin, "1m");
  // The evidence is attached only when volatility mode runs without a primary strategy.
  if (volatility && !primary) {
    Json candles = Json::array();
    for (const Candle& candle : minute_candles) {
      candles.push_back(candle);
    }
    Json volume_bars = Json::array();
    for (const Candle& candle : parts_.market.history_bars(data.mint)) {
      volume_bars.push_back(candle);
    }
    data.opp.extras.set("volatility_evidence",
                        Json{{"token", data.token ? to_json(*data.token) : Json::object()},
                             {"candles", std::move(candles)},
                             {"volume_bars", std::move(volume_bars)}});
  }
  const Json& configured = member_or_null(data.settings, "min_confidence");
  // An absent or null setting falls back to the configured minimum confidence.
  const Json minimum = configured.is_null() ? Json(parts_.config.min_confidence_to_trade) : configured;
  TradeDecision decision = parts_.team.decide(data.opp, data.context.value(), data.sentiment.value(),
                                              data.levels.value(), data.risk.value(), data.account, minimum);

  // This check can only lower a BUY to WAIT; other actions pass unchanged.
  if (decision.action == Action::BUY) {
    // Fetched after the extras were written, because the reference may point into them.
    const Json& setup = selected_setup(data);
    bool strong = false;
    // With a primary strategy or a priority route the setup's trigger alone decides, and the
    // market confirmations are not consulted.
    if (primary || flag_at(setup, "priority_route", false)) {
      strong = true_at(setup, "triggered");
    } else if (volatility) {
      // A missing policy or token means the trade does not qualify.
      const bool qualifies = parts_.volatility_policy && data.token &&
                             parts_.volatility_policy(*data.token, minute_candles, data.settings);
      strong = qualifies && (!true_at(data.settings, "require_uptrend") || data.levels->trend == "uptrend");
    } else {
      const Confirmations seen = confirmations(data);
      const bool uptrend = data.levels->trend == "uptrend";
      // A strategy signal is enough in any trend, while pressure, momentum and continuation count
      // only in an uptrend.
      strong = (uptrend && (seen.pressure || seen.momentum || seen.strategy)) || seen.strategy ||
               (seen.continuation && uptrend);
    }
    if (!strong) {
      decision.action = Action::WAIT;
      decision.reason = std::string(WAIT_INSUFFICIENT_CONFIRMATION);
    }
  }
  data.decision = decision;
  return decision;
}

Finding RiskReviews::candidate_scale(ReviewData& data) {
  if (data.account != "live") {
    const PaperAccount* paper = parts_.paper ? parts_.paper() : nullptr;
    if (paper == nullptr) {
      return Finding{"scale", false, std::string(NO_PAPER_ADAPTER), Json::object()};
    }
    Finding finding;
    // The inspection runs inside the callback, so cash, equity and held symbols describe the same
    // account state.
    paper->with_account([&](const CityState& account) {
      std::vector<std::string> held;
      held.reserve(account.positions.size());
      for (const Position& position : account.positions) {
        held.push_back(position.symbol);
      }
      finding = parts_.team.inspect_scale(
          {.settings = data.settings, .cash = account.cash, .equity = account.equity, .positions = held, .mint = data.mint});
    });
    return finding;
  }
  const Json risk = live_wallet_risk();
  // Sizing is not attempted on a wallet that is not ready; the finding is marked as waiting
  // instead.
  if (!true_at(risk, "ready")) {
    return Finding{"scale", false, std::string(STALE_WALLET_SIZING), Json{{"waiting", true}}};
  }
  const double cash = number_at(risk, "cash");
  const double equity = number_at(risk, "equity");
  // Cash and equity were read beforehand; only the held mints are collected, and the inspection
  // run, inside the entry book's access.
  return parts_.entries.with([&](const EntryState& state) {
    std::vector<std::string> held;
    for (const auto& [mint, row] : state.positions.items()) {
      held.push_back(mint);
    }
    return parts_.team.inspect_scale(
        {.settings = data.settings, .cash = cash, .equity = equity, .positions = held, .mint = data.mint});
  });
}

}  // namespace tavrin
