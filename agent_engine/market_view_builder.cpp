/*
 * Builds the market view by taking token records from the market, reducing each to a `CoinInputs`
 * reading, formatting that into a `Coin` and laying the market regime's texts on top. For a full
 * view the market calls back into `candidate_key` and then uses `choose` to pick positions, so
 * only picked records are copied; a single-mint build skips that step. Chart signals are the
 * costly part and are remembered per mint in `frame_memos_`, with `frame_memo_candles_` as a
 * running total. The inclusion stamps and the cached key parts also carry over from one view to
 * the next, so the outcome of a build depends on the builds before it.
 */
#include "agent_engine/market_view_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {
namespace {

// The window is inclusive at both ends: an age of 15000 ms is fresh and 15001 is not. A stamp
// ahead of `now_ms` gives a negative age and counts as not fresh.
bool quote_fresh(const TokenRecord& token, int64_t now_ms) {
  if (!token.price_updated_at) {
    return false;
  }
  const int64_t age = now_ms - *token.price_updated_at;
  return age >= 0 && age <= 15000;
}

// A flag of the setup as `value(key, false)` reads it (a member that is not a boolean raises
// the same way), found in place: the view's pick asks it of every record each scan.
bool setup_flag(const Json& setup, const std::string& key) {
  const auto found = setup.find(key);
  return found != setup.end() && found->get<bool>();
}

bool setup_ready(const TokenRecord& token) {
  if (!token.primary_setup || !token.primary_setup->is_object()) {
    return false;
  }
  // These keys are static so that a scan over the candidates does not construct two strings for
  // each record.
  static const std::string triggered = "triggered";
  static const std::string review_candidate = "review_candidate";
  const Json& setup = *token.primary_setup;
  // The second flag is read only when the first is absent or false, so a non-boolean
  // `review_candidate` raises only then.
  return setup_flag(setup, triggered) || setup_flag(setup, review_candidate);
}

// `contiguous_candles` done in the market's own copy of the bars: a view asks for every
// timeframe of up to 128 coins each scan, and each series would otherwise be copied twice.
void keep_contiguous_tail(std::vector<Candle>& bars, int64_t seconds) {
  const int64_t step_ms = seconds * 1000;
  // `start` ends on the bar after the last break. With 60 s bars at 0, 60000, 180000 and 240000,
  // the step of 120000 at i = 2 sets it to 2 and the last two bars stay. A repeated or backward
  // timestamp is a break too; an empty or one-bar series is left as it is.
  std::size_t start = 0;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    if (bars[i].timestamp - bars[i - 1].timestamp != step_ms) {
      start = i;
    }
  }
  bars.erase(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(start));
}

// A token without a rank object scores 0.0, so it still takes part in the ordering of `choose`.
double rank_score(const TokenRecord& token) {
  if (!token.candidate_rank || !token.candidate_rank->is_object()) {
    return 0.0;
  }
  static const std::string score = "score";
  const auto found = token.candidate_rank->find(score);
  return number(found == token.candidate_rank->end() ? nullptr : &*found);
}

}  // namespace

MarketRegime market_regime(const std::vector<Top30Coin>& coins) {
  MarketRegime out;
  out.assets = coins.size();
  double total = 0.0;
  for (const Top30Coin& coin : coins) {
    out.positive += coin.momentum == Top30Momentum::Positive ? 1 : 0;
    out.negative += coin.momentum == Top30Momentum::Negative ? 1 : 0;
    total += coin.strength;
  }
  // No coins gives the neutral 50.0 and avoids a division by zero; both counts are then 0, so the
  // regime stays at its default "mixed".
  out.strength = coins.empty() ? 50.0 : total / static_cast<double>(coins.size());
  // Both the head count and the average must agree. With 18 positive, 9 negative and an average of
  // 52.0 the regime is risk-on; at 51.9 it stays mixed. The lower bound is strict, so an average
  // of exactly 48.0 is mixed as well.
  if (out.positive > out.negative && out.strength >= 52.0) {
    out.regime = "risk-on";
    out.tag = "POSITIVE";
  } else if (out.negative > out.positive && out.strength < 48.0) {
    out.regime = "risk-off";
    out.tag = "NEGATIVE";
  }
  return out;
}

namespace {

// Shared by `timeframe_signals` and `frames_of`, so the value a memo is compared on is the same
// one that decided whether its signals include "1m".
bool one_minute_frame(const Json& settings) {
  return flag_at(settings, "priority_entry_enabled", true) || flag_at(settings, "volatility_trade", false) ||
         !string_at(settings, "primary_strategy").empty();
}

// The timeframe label's width in ms.
int64_t frame_length_ms(std::string_view label) {
  for (const Timeframe& frame : TIMEFRAMES) {
    if (frame.label == label) {
      return frame.seconds * 1000;
    }
  }
  // An unknown label gives 0. `frames_of` passes only labels that `timeframe_signals` took from
  // TIMEFRAMES, so it gets a real length.
  return 0;
}

}  // namespace

TimeframeResults timeframe_signals(EngineMarket& market, const std::string& mint, const Json& settings, int64_t now_ms) {
  TimeframeResults out;
  const bool one_minute = one_minute_frame(settings);
  std::vector<const Timeframe*> frames;
  std::vector<std::string_view> labels;
  for (const Timeframe& frame : TIMEFRAMES) {
    if (frame.label == "1m" && !one_minute) {
      continue;
    }
    frames.push_back(&frame);
    labels.push_back(frame.label);
  }
  std::vector<std::vector<Candle>> series = market.completed_candles_for(mint, labels);
  // Pads with empty series if the market returned fewer than were asked for, so that `series[i]`
  // below is valid for each frame.
  series.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Timeframe& frame = *frames[i];
    const std::string label(frame.label);
    std::vector<Candle> bars = std::move(series[i]);
    // Trimming comes before the signals, so the indicators, the staleness test, `completed_bars`
    // and the stored candles are based on the same unbroken run of bars.
    keep_contiguous_tail(bars, frame.seconds);
    TimeframeResult result;
    const EmaCrossover ema = ema_crossover(bars);
    const StratSignal strat = strat_signal(bars);
    result.ema_signal = std::string(ema.signal);
    result.ema9 = ema.ema9;
    result.ema21 = ema.ema21;
    result.strat_signal = std::string(strat.signal);
    result.strat_combo = std::string(strat.combo);
    result.strat_trigger = strat.trigger;
    const int64_t length_ms = frame.seconds * 1000;
    // Timestamps mark a bar's start, hence the added length. A 60 s bar starting at 600000 ends at
    // 660000, is still good at 720000 and is stale from 720001. `frames_of` computes the same
    // turning point, so the two must change together.
    const bool stale = !bars.empty() && now_ms - (bars.back().timestamp + length_ms) > length_ms;
    // Staleness is tested first, so a short and stale series is reported as stale. Only the two
    // signals are cleared; the EMA values, the combo and the trigger stay as computed. An empty
    // series is not stale and falls through to the insufficient case.
    if (stale) {
      result.ema_signal = std::string(SIGNAL_NONE);
      result.strat_signal = std::string(SIGNAL_NONE);
      result.diagnostic = "stale_completed_bars";
    } else if (bars.size() < 22) {
      result.diagnostic = std::string(DIAGNOSTIC_INSUFFICIENT);
    } else if (result.ema_signal != SIGNAL_NONE) {
      result.diagnostic = std::string(DIAGNOSTIC_CONFIRMED);
    } else {
      result.diagnostic = std::string(DIAGNOSTIC_NO_NEW_CROSS);
    }
    // The count has to be taken before `bars` is moved into the result on the next line.
    result.completed_bars = static_cast<int64_t>(bars.size());
    result.candles = std::move(bars);
    out.emplace_back(label, std::move(result));
  }
  return out;
}

std::vector<Candle> synthetic_candles(const PriceHistory& history, double price, double flow_sol) {
  std::vector<double> points;
  // The comparison keeps the unsigned subtraction from wrapping: 100 points start at index 20, 30
  // points start at 0.
  const std::size_t from = history.size() > SYNTHETIC_POINTS ? history.size() - SYNTHETIC_POINTS : 0;
  for (std::size_t i = from; i < history.size(); ++i) {
    // Unusable points are dropped after the window is cut, so fewer than 80 may remain even of a
    // long history.
    if (std::isfinite(history[i].p) && history[i].p > 0.0) {
      points.push_back(history[i].p);
    }
  }
  if (points.empty()) {
    points.push_back(price);
  }
  // Padding repeats the oldest point at the front, so the newest price stays last: 1.0 and 1.2
  // become five times 1.0 followed by 1.2. It also guarantees the six candles that the volume loop
  // below counts back from the end.
  while (points.size() < 6) {
    points.insert(points.begin(), points.front());
  }
  std::vector<Candle> candles;
  candles.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Each candle opens at the previous point, so the path has no gaps between candles; the first
    // one is flat.
    const double open = i == 0 ? points[0] : points[i - 1];
    Candle candle;
    // The timestamp is just the candle's position and not a time, so it must not be compared with
    // a clock.
    candle.timestamp = static_cast<int64_t>(i);
    candle.open = open;
    candle.high = std::max(points[i], open);
    candle.low = std::min(points[i], open);
    candle.close = points[i];
    candle.volume = 1000.0;
    candles.push_back(candle);
  }
  const double last_volume = std::max(1.0, flow_sol);
  for (std::size_t i = candles.size() - 6; i < candles.size(); ++i) {
    candles[i].volume = last_volume;
  }
  return candles;
}

namespace {

// Unlike `==`, this tells 0.0 from -0.0 and finds a NaN equal to one with the same bits, so an
// unchanged NaN does not make a reading look new.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same_candles(const std::vector<Candle>& a, const std::vector<Candle>& b) {
  // The size test comes first because this form of `std::equal` reads as many elements from `b` as
  // `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Candle& x, const Candle& y) {
           return x.timestamp == y.timestamp && same_bits(x.open, y.open) && same_bits(x.high, y.high) &&
                  same_bits(x.low, y.low) && same_bits(x.close, y.close) && same_bits(x.volume, y.volume);
         });
}

bool same_frame(const TimeframeResult& a, const TimeframeResult& b) {
  return same_candles(a.candles, b.candles) && a.ema_signal == b.ema_signal && same_bits(a.ema9, b.ema9) &&
         same_bits(a.ema21, b.ema21) && a.strat_signal == b.strat_signal && a.strat_combo == b.strat_combo &&
         same_bits(a.strat_trigger, b.strat_trigger) && a.diagnostic == b.diagnostic &&
         a.completed_bars == b.completed_bars;
}

}  // namespace

bool MarketRegime::same_as(const MarketRegime& other) const {
  return positive == other.positive && negative == other.negative && same_bits(strength, other.strength) &&
         assets == other.assets && regime == other.regime && tag == other.tag;
}

bool CoinInputs::same_as(const CoinInputs& other) const {
  // The single fields are compared first, so most differences found here spare the walk through
  // the price points and candles below.
  if (mint != other.mint || !same_bits(price, other.price) || buys != other.buys || sells != other.sells ||
      !same_bits(buy_sol, other.buy_sol) || !same_bits(sell_sol, other.sell_sol) || !same_bits(ratio, other.ratio) ||
      dex != other.dex || quote_timestamp != other.quote_timestamp || volatility_mode != other.volatility_mode) {
    return false;
  }
  if (tail.size() != other.tail.size() ||
      !std::equal(tail.begin(), tail.end(), other.tail.begin(),
                  [](const PricePoint& x, const PricePoint& y) { return x.t == y.t && same_bits(x.p, y.p); })) {
    return false;
  }
  // Contents are compared rather than pointers, so signals computed twice from the same bars still
  // match. Both pointers must be set, as `coin_inputs` leaves them.
  const TimeframeResults& mine = *frames;
  const TimeframeResults& theirs = *other.frames;
  return mine.size() == theirs.size() &&
         std::equal(mine.begin(), mine.end(), theirs.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && same_frame(x.second, y.second);
         });
}

std::optional<CoinInputs> MarketViewBuilder::coin_inputs(const TokenRecord& token, const Json& settings,
                                                         bool watchlisted, int64_t now_ms) {
  CoinInputs in;
  in.mint = token.mint.str();
  // The coin reads the newest points only (the price fallback and the synthetic candles).
  in.tail = market_.history_tail(in.mint, SYNTHETIC_POINTS);
  double price = token.price.value_or(0.0);
  // True only for a price of exactly zero, which also stands for a missing one. A NaN or negative
  // price does not fall back to the newest point and is rejected by the next test.
  if (!(price != 0.0) && !in.tail.empty()) {
    price = in.tail.back().p;
  }
  if (!std::isfinite(price) || price <= 0.0) {
    return std::nullopt;
  }
  in.price = price;
  const auto whole = [](std::optional<int64_t> value) { return value.value_or(0); };
  // A missing or non-finite value becomes 0.0, so the flow sum and the texts in `coin_of` get
  // finite terms.
  const auto real = [](std::optional<double> value) {
    return (value && std::isfinite(*value)) ? *value : 0.0;
  };
  in.buys = whole(token.momentum_buys_1m);
  in.sells = whole(token.momentum_sells_1m);
  in.buy_sol = real(token.buy_sol_1m);
  in.sell_sol = real(token.sell_sol_1m);
  in.ratio = real(token.momentum_ratio);
  in.dex = (token.dex && !token.dex->empty()) ? std::string(*token.dex) : std::string("Solana DEX");
  in.quote_timestamp = token.price_updated_at;
  // A watchlist row counts only while priority entry is enabled; the other two settings switch the
  // mode on for any token.
  in.volatility_mode = flag_at(settings, "volatility_trade", false) || !string_at(settings, "primary_strategy").empty() ||
                       (flag_at(settings, "priority_entry_enabled", true) && watchlisted);
  in.frames = frames_of(in.mint, settings, now_ms);
  return in;
}

Coin coin_of(const CoinInputs& in) {
  std::string dex_lower = in.dex;
  std::transform(dex_lower.begin(), dex_lower.end(), dex_lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A substring match on the lowered name, so "PumpSwap" counts as well. It decides only whether
  // the ratio is passed on as `pump_momentum_ratio`.
  const bool launchpad = dex_lower.find("pump") != std::string::npos;

  Coin coin(in.mint, 0.0, synthetic_candles(in.tail, in.price, in.buy_sol + in.sell_sol));
  // The price shown is the last synthetic close. With usable points in the tail that is the newest
  // of them, even where the record's price differs: a tail ending at 1.20 and a record at 1.25
  // give 1.20. `in.price` is used only when no point is usable.
  coin.price = coin.candles.back().close;
  coin.news = {"Solana token listed on " + in.dex + "; monitor recent price action, liquidity and volume."};
  coin.chatter = {"Market source: " + in.dex + ". Recent flow: " + std::to_string(in.buys) + " buys / " +
                  std::to_string(in.sells) + " sells in 1m; buy/sell SOL ratio " + fixed(in.ratio, 2)};
  coin.extras.set("dex", in.dex);
  coin.extras.set("volatility_mode", in.volatility_mode);
  coin.extras.set("market_evidence",
                  Json{{"buys", in.buys}, {"sells", in.sells},
                       {"quote_timestamp", in.quote_timestamp ? Json(*in.quote_timestamp) : Json()}});
  std::optional<Json> ema_hit;
  std::optional<Json> strat_hit;
  // The first label with a buy wins for each kind of signal, so the order of the frames matters.
  // The two hits are found independently and may come from different labels.
  for (const auto& [label, result] : *in.frames) {
    if (!ema_hit && result.ema_signal == SIGNAL_BUY) {
      ema_hit = Json::array({label, "buy", result.ema9, result.ema21});
    }
    if (!strat_hit && result.strat_signal == SIGNAL_BUY) {
      strat_hit = Json::array({label, "buy", result.strat_combo, result.strat_trigger});
    }
  }
  if (ema_hit) {
    coin.extras.set("ema_tf_signal", *ema_hit);
  }
  if (strat_hit) {
    coin.extras.set("strat_tf_signal", *strat_hit);
  }
  coin.extras.set("pump_momentum_ratio", launchpad ? in.ratio : 0.0);
  coin.extras.set("pump_buys_1m", in.buys);
  coin.extras.set("pump_sells_1m", in.sells);
  coin.extras.set("pump_buy_sol_1m", in.buy_sol);
  coin.extras.set("pump_sell_sol_1m", in.sell_sol);
  coin.timeframes = in.frames;
  return coin;
}

std::optional<Coin> MarketViewBuilder::build_coin(const TokenRecord& token, const Json& settings,
                                                  const std::set<std::string, std::less<>>& watchlist_mints,
                                                  int64_t now_ms) {
  std::optional<CoinInputs> inputs = coin_inputs(token, settings, watchlist_mints.contains(token.mint.str()), now_ms);
  if (!inputs) {
    return std::nullopt;
  }
  return coin_of(*inputs);
}

RegimeTexts regime_texts(const MarketRegime& regime) {
  RegimeTexts out;
  out.regime = regime.regime;
  out.note = "TOP-30 " + regime.tag + " MARKET REGIME: " + std::to_string(regime.assets) + " assets scanned; " +
             std::to_string(regime.positive) + " positive / " + std::to_string(regime.negative) +
             " negative; average strength " + fixed(regime.strength, 1) + "/100; regime " + regime.regime + ".";
  out.strength = "Broad market strength: " + fixed(regime.strength, 1) + "/100; top-30 regime " + regime.regime + ".";
  return out;
}

// Expects a coin made by `coin_of`, which has set `market_evidence`. Call it once per coin: a
// second call would add the note and the strength text again.
void show_regime(Coin& coin, const RegimeTexts& texts) {
  Json evidence = *coin.extras.find("market_evidence");
  evidence["regime"] = texts.regime;
  coin.extras.set("market_evidence", std::move(evidence));
  coin.news.insert(coin.news.begin(), texts.note);
  coin.chatter.push_back(texts.strength);
}

std::shared_ptr<const TimeframeResults> MarketViewBuilder::frames_of(const std::string& mint, const Json& settings,
                                                                    int64_t now_ms) {
  // Read before the signals are computed. Should the bars be replaced in between, the memo is
  // filed under the earlier source, and the next call finds a mismatch and computes again.
  const CandleBars minutes = market_.completed_minute_source(mint);
  const bool one_minute = one_minute_frame(settings);
  const double now = clock_.monotonic();
  if (minutes) {
    if (const auto found = frame_memos_.find(mint); found != frame_memos_.end()) {
      FrameMemo& memo = found->second;
      if (memo.minutes == minutes && memo.one_minute == one_minute && memo.valid_from <= now_ms &&
          now_ms < memo.valid_until) {
        // Marking the use here is what keeps a reused memo from being pruned by age or by view
        // number.
        memo.used_at = now;
        memo.used_by = view_number_;
        return memo.frames;
      }
    }
  }
  auto frames = std::make_shared<const TimeframeResults>(timeframe_signals(market_, mint, settings, now_ms));
  // Without a source to compare against, a later call could not tell whether the signals still
  // hold, so they are not kept.
  if (!minutes) {
    return frames;
  }
  // A label's series turns stale once its last bar ended more than one bar length ago.
  FrameMemo memo;
  memo.minutes = minutes;
  memo.one_minute = one_minute;
  memo.valid_from = std::numeric_limits<int64_t>::min();
  memo.valid_until = std::numeric_limits<int64_t>::max();
  for (const auto& [label, result] : *frames) {
    memo.candles += result.candles.size();
    // An empty series cannot turn stale in `timeframe_signals`, so it puts no bound on the window.
    if (result.candles.empty()) {
      continue;
    }
    // The first millisecond at which the label is stale: 600000 + 2 * 60000 + 1 = 720001 for a 60
    // s bar starting at 600000.
    const int64_t turns = result.candles.back().timestamp + 2 * frame_length_ms(label) + 1;
    // Turns already passed raise the lower bound, so a clock set back also misses; turns to come
    // lower the upper bound to the nearest one. With turns at 720001 and 900001 and a clock at
    // 800000, the memo holds in [720001, 900001).
    if (turns <= now_ms) {
      memo.valid_from = std::max(memo.valid_from, turns);
    } else {
      memo.valid_until = std::min(memo.valid_until, turns);
    }
  }
  memo.frames = frames;
  memo.used_at = now;
  memo.used_by = view_number_;
  auto [entry, inserted] = frame_memos_.try_emplace(mint);
  if (!inserted) {
    // The replaced memo's candles leave the total before the new ones are added, which keeps it
    // equal to the sum over the map.
    frame_memo_candles_ -= entry->second.candles;
  }
  frame_memo_candles_ += memo.candles;
  entry->second = std::move(memo);
  return frames;
}

void MarketViewBuilder::prune_frame_memos(double now) {
  const bool full = frame_memo_candles_ > FRAME_MEMO_CANDLES;
  // Runs at most every ten seconds unless the total is over the limit. A clock reading before the
  // last prune does not hold it back.
  if (!full && now - frame_memos_pruned_at_ < 10.0 && now >= frame_memos_pruned_at_) {
    return;
  }
  frame_memos_pruned_at_ = now;
  std::erase_if(frame_memos_, [&](const auto& item) {
    const double age = now - item.second.used_at;
    // Over the limit, age is ignored and only memos used by the current view stay, even if those
    // alone exceed it. Otherwise a memo goes once unused for more than 60 seconds, or when its
    // stamp lies ahead of the clock.
    const bool drop = full ? item.second.used_by != view_number_ : (age < 0.0 || age > 60.0);
    if (drop) {
      frame_memo_candles_ -= item.second.candles;
    }
    return drop;
  });
}

CandidateKey MarketViewBuilder::candidate_key(const TokenRecord& token, int64_t now_ms) {
  KeyParts* last = key_parts_.take(token.mint);
  // Setup and rank are parsed again only if either was replaced. Freshness is left out of the
  // cached parts because it changes with the clock while the record stays the same.
  if (last == nullptr || !same_shared(last->setup, token.primary_setup) || !same_shared(last->rank, token.candidate_rank)) {
    KeyParts parts{token.primary_setup, token.candidate_rank, setup_ready(token), rank_score(token)};
    key_parts_.keep(token.mint, std::move(parts));
  } else {
    key_parts_.keep(token.mint, std::move(*last));
  }
  // Both branches have just appended this token's entry, so the last one kept is the one to read.
  const KeyParts& parts = key_parts_.kept().back().second;
  return CandidateKey{parts.setup_ready && quote_fresh(token, now_ms), parts.score};
}

std::vector<std::size_t> MarketViewBuilder::choose(std::span<const Text> mints, std::span<const CandidateKey> keys) {
  const std::size_t count = std::min(mints.size(), keys.size());
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = i;
  }
  // When the candidates fit, they are returned in the order offered and no stamp is written.
  if (count <= VIEW_LIMIT) {
    return order;
  }
  // Only the first few of each ordering are taken, so each is a partial sort. The readiest
  // are ordered as a stable sort would (ties by position); the rest by inclusion time, ties
  // by mint, which is a total order.
  const auto readier = [&](std::size_t a, std::size_t b) {
    if (keys[a].ready != keys[b].ready) {
      return keys[a].ready;
    }
    if (keys[a].score != keys[b].score) {
      return keys[a].score > keys[b].score;
    }
    return a < b;
  };
  // The count is above 128 here, so the first 24 positions exist. The order of the remainder is
  // unspecified afterwards, which is why the second sort needs ties of its own.
  std::partial_sort(order.begin(), order.begin() + VIEW_READY, order.end(), readier);
  // Every candidate's stamp, in the order given (the order the last pass kept them in).
  std::vector<double> stamps(count, 0.0);
  stamp_order_.begin_pass(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A mint found in neither place keeps 0.0 and so comes ahead of those with larger stamps.
    if (const double* known = stamp_order_.find(mints[i])) {
      stamps[i] = *known;
    } else if (const auto found = adapted_at_.find(mints[i].str()); found != adapted_at_.end()) {
      stamps[i] = found->second;
    }
  }
  // With 130 candidates this is min(104, 106) = 104. The sort below starts after the ready ones,
  // so no position is picked twice.
  const std::size_t others = std::min(VIEW_LIMIT - VIEW_READY, count - VIEW_READY);
  std::partial_sort(order.begin() + VIEW_READY, order.begin() + VIEW_READY + others, order.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (stamps[a] != stamps[b]) {
                        return stamps[a] < stamps[b];
                      }
                      return mints[a].str() < mints[b].str();
                    });
  order.resize(VIEW_READY + others);
  const double now = clock_.monotonic();
  // The ready ones are stamped too, so one that stops being ready queues behind those left out
  // longer. Map and local stamps are set together because `stamp_order_` must agree with
  // `adapted_at_`.
  for (const std::size_t i : order) {
    adapted_at_[mints[i].str()] = now;
    stamps[i] = now;
  }
  for (std::size_t i = 0; i < count; ++i) {
    stamp_order_.keep(mints[i], stamps[i]);
  }
  // Keeps only the mints offered now. One that is absent loses its stamp and counts as never
  // included when it returns.
  if (adapted_at_.size() > ADAPTED_STAMP_LIMIT) {
    std::unordered_map<std::string, double> kept;
    for (std::size_t i = 0; i < count; ++i) {
      const auto found = adapted_at_.find(mints[i].str());
      kept[mints[i].str()] = found == adapted_at_.end() ? 0.0 : found->second;
    }
    adapted_at_ = std::move(kept);
  }
  return order;
}

std::shared_ptr<ListedMarketView> MarketViewBuilder::build(const Json& settings, const std::optional<std::string>& only_mint) {
  const int64_t now_ms = clock_.now_ms();
  // Raised before any coin is built, so the memos this view uses carry its number when
  // `prune_frame_memos` compares them.
  ++view_number_;
  std::vector<TokenRecord> candidates;
  if (only_mint) {
    if (std::optional<TokenRecord> token = market_.token_copy(*only_mint)) {
      candidates.push_back(std::move(*token));
    }
  } else {
    // Only the chosen few are copied out of the market.
    CandidatePick pick;
    // The pass must be opened before the market starts calling `candidate_key`, which takes from
    // the last pass and appends to this one.
    key_parts_.begin_pass(key_parts_.kept().size());
    pick.key = [this, now_ms](const TokenRecord& token) { return candidate_key(token, now_ms); };
    pick.choose = [this](std::span<const Text> mints, std::span<const CandidateKey> keys) { return choose(mints, keys); };
    candidates = market_.picked_trade_candidates(pick);
  }
  std::set<std::string, std::less<>> watchlist_mints;
  if (PriorityReviewMarks* marks = market_.priority_marks()) {
    for (const Json& row : marks->snapshot()) {
      if (row.is_object() && row.contains("mint") && row["mint"].is_string()) {
        watchlist_mints.insert(row["mint"].get<std::string>());
      }
    }
  }
  const RegimeTexts regime = regime_texts(market_regime(market_.top30_coins()));
  auto view = std::make_shared<ListedMarketView>();
  for (const TokenRecord& token : candidates) {
    if (token.mint.empty()) {
      continue;
    }
    std::optional<Coin> coin = build_coin(token, settings, watchlist_mints, now_ms);
    // A chosen token without a usable price is dropped here and not replaced, so a view can hold
    // fewer coins than `choose` picked, though their inclusion was stamped.
    if (!coin) {
      continue;
    }
    show_regime(*coin, regime);
    view->add(std::move(*coin));
  }
  // A single-mint build has raised the view number as well, so pruning here while over the limit
  // would throw away the memos of the last full view.
  if (!only_mint) {
    prune_frame_memos(clock_.monotonic());
  }
  return view;
}

}  // namespace tavrin
