/*
 * Decides, review by review, whether an open position should be sold, from its quote, recent
 * prices, net return and market evidence. Evidence is built first from trades and one-minute bars;
 * the caller passes it in with the review request. A review measures price moves and noise, then
 * updates the key's remembered peak and streak of weak quotes, and an exit is signalled only when
 * that streak is long enough in both time and count. The per-key memory and cached priors are
 * shared under one lock, and the memory is saved to storage so peaks and streaks survive a
 * restart.
 */
#include "agent_team/position_brain.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

constexpr int64_t kMinuteMs = 60000;
// Also the longest gap between two counted quotes that keeps a weak streak alive, and the lifetime
// of a prepare-to-sell notice.
constexpr int64_t kFreshQuoteMs = 5000;
constexpr int64_t kWindowMs = 30000;
constexpr int64_t kAnchorMs = 10000;
constexpr int64_t kRecentMs = 5000;
constexpr int64_t kFlowFreshMs = 5000;
constexpr int64_t kEmaFreshMs = 90000;
constexpr size_t kFlowMinimum = 6;
// Share of sells needed for selling pressure, applied to the trade count and to the SOL amount
// separately.
constexpr double kPressureShare = 0.65;
constexpr size_t kEmaPoints = 64;
constexpr size_t kEmaContiguous = 22;
constexpr double kSaveInterval = 30.0;      // s between saves during reviews
constexpr double kFailureLogInterval = 60.0;  // s between two logged save failures

// A negative age, meaning a stamp later than now, is rejected; both ends of the range are
// included.
bool within(int64_t age, int64_t limit) { return age >= 0 && age <= limit; }

// Truncates toward zero. The range test comes before the cast because converting a double outside
// int64_t is undefined behaviour; written as a negation, it rejects NaN as well.
std::optional<int64_t> whole_ms(const Json* value) {
  const std::optional<double> v = maybe_number(value);
  if (!v || !(*v > -9.0e18 && *v < 9.0e18)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*v);
}

Json waiting_report(std::string_view status) {
  return Json{{"reason", nullptr}, {"status", status}, {"exit_state", "WAITING_FOR_DATA"}, {"prepare_to_sell", false}};
}

}  // namespace

std::string_view exit_signal_text(ExitSignal signal) noexcept {
  return signal == ExitSignal::ProfitProtect ? "PROFIT_PROTECT" : "MOMENTUM_FADE_RISK";
}

// Measured values are written only when their half is available, so a reader never takes a default
// zero for an observation.
Json ExitEvidence::to_json() const {
  Json out = Json::object();
  out["flow_available"] = flow_available;
  out["ema_available"] = ema_available;
  if (flow_available) {
    out["flow_stamp"] = flow_stamp;
    out["flow_samples"] = flow_samples;
    out["buys_1m"] = buys_1m;
    out["sells_1m"] = sells_1m;
    out["buy_sol_1m"] = buy_sol_1m;
    out["sell_sol_1m"] = sell_sol_1m;
    out["selling_pressure"] = selling_pressure;
    out["flow_source"] = "observed 1m trades";
  }
  if (ema_available) {
    out["ema9"] = ema9;
    out["ema21"] = ema21;
    out["ema_stamp"] = ema_stamp;
    out["ema_bearish"] = ema_bearish;
    out["ema_sell_cross"] = ema_sell_cross;
  }
  return out;
}

namespace {

// Fills the flow half of the evidence from the last minute's buys and sells. With fewer than 6
// counted trades, or a newest one over 5 s old, it returns before writing anything, so flow stays
// unavailable.
void add_flow(ExitEvidence& out, std::span<const RecentTrade> trades, int64_t now_ms) {
  int64_t buys = 0;
  int64_t sells = 0;
  double buy_sol = 0.0;
  double sell_sol = 0.0;
  std::optional<int64_t> newest;
  for (const RecentTrade& trade : trades) {
    if (trade.side == TradeSide::Other || !within(now_ms - trade.ts, kMinuteMs)) {
      continue;
    }
    // A negative or non-finite amount still counts as a trade but adds no SOL, so one bad value
    // cannot spoil the sums.
    const double sol = std::isfinite(trade.sol) ? std::max(trade.sol, 0.0) : 0.0;
    if (trade.side == TradeSide::Buy) {
      ++buys;
      buy_sol += sol;
    } else {
      ++sells;
      sell_sol += sol;
    }
    newest = newest ? std::max(*newest, trade.ts) : trade.ts;
  }
  const int64_t counted = buys + sells;
  if (counted < static_cast<int64_t>(kFlowMinimum) || !newest || !within(now_ms - *newest, kFlowFreshMs)) {
    return;
  }
  const double notional = buy_sol + sell_sol;
  out.flow_available = true;
  out.flow_stamp = *newest;
  out.flow_samples = counted;
  out.buys_1m = buys;
  out.sells_1m = sells;
  out.buy_sol_1m = buy_sol;
  out.sell_sol_1m = sell_sol;
  // Both shares must reach 65%: with 6 trades, 4 sells pass (4 >= 3.9), and 2.0 SOL sold against
  // 1.0 bought passes (2.0 >= 1.95). When no SOL was counted, the trade count decides alone.
  out.selling_pressure = static_cast<double>(sells) >= kPressureShare * static_cast<double>(counted) &&
                         (notional <= 0.0 || sell_sol >= kPressureShare * notional);
}

// Fills the EMA half from closed one-minute bars, or leaves it unavailable when they are too few,
// too old or have a gap near the end.
void add_ema(ExitEvidence& out, std::span<const Candle> bars, int64_t now_ms) {
  std::map<int64_t, double> closes;  // one close per start, the later bar winning
  for (const Candle& bar : bars) {
    // The timestamp is the bar's start, so a bar counts only once a full minute has passed since
    // then. The map also sorts the bars by start, whatever order they came in.
    if (std::isfinite(bar.close) && bar.close > 0.0 && bar.timestamp + kMinuteMs <= now_ms) {
      closes[bar.timestamp] = bar.close;
    }
  }
  if (closes.size() < kEmaContiguous) {
    return;
  }
  std::vector<std::pair<int64_t, double>> points(closes.begin(), closes.end());
  if (points.size() > kEmaPoints) {
    points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(kEmaPoints));
  }
  const int64_t newest = points.back().first;
  // Age runs from the end of the newest bar, not its start, so the limit allows 90 s without a
  // newer closed bar.
  if (!within(now_ms - (newest + kMinuteMs), kEmaFreshMs)) {
    return;
  }
  // Only the newest 22 bars, 21 gaps, must follow each other minute by minute; earlier gaps are
  // accepted. The size check above keeps the start index at 1 or more, so i - 1 is valid.
  for (size_t i = points.size() - kEmaContiguous + 1; i < points.size(); ++i) {
    if (points[i].first - points[i - 1].first != kMinuteMs) {
      return;
    }
  }
  // Smoothing is 2 / (n + 1): 0.2 for 9 bars and about 0.091 for 21. Both averages start at the
  // oldest kept close.
  const double k9 = 2.0 / 10.0;
  const double k21 = 2.0 / 22.0;
  double e9 = points.front().second;
  double e21 = e9;
  double prev9 = e9;
  double prev21 = e21;
  // After the loop, prev9 and prev21 hold the averages as they stood before the last bar, which
  // the cross test needs.
  for (const auto& [start, close] : points) {
    prev9 = e9;
    prev21 = e21;
    e9 += (close - e9) * k9;
    e21 += (close - e21) * k21;
  }
  out.ema_available = true;
  out.ema9 = e9;
  out.ema21 = e21;
  out.ema_stamp = newest;
  // Bearish is a lasting condition that also needs the last close under the EMA9; the sell cross
  // is true only for the bar on which the EMA9 falls below the EMA21.
  out.ema_bearish = e9 < e21 && points.back().second < e9;
  out.ema_sell_cross = prev9 >= prev21 && e9 < e21;
}

}  // namespace

ExitEvidence exit_evidence_from(std::span<const RecentTrade> trades, std::span<const Candle> minute_bars,
                                int64_t now_ms) {
  ExitEvidence out;
  add_flow(out, trades, now_ms);
  add_ema(out, minute_bars, now_ms);
  return out;
}

// The two reads fail separately: an exception from the trades still leaves the bars to be tried,
// and the other way round.
ExitEvidence market_exit_evidence(const MarketSource& market, const std::string& mint, int64_t now_ms) {
  ExitEvidence out;
  try {
    const std::vector<RecentTrade> trades = market.recent_trades(mint);
    add_flow(out, trades, now_ms);
  } catch (const std::exception&) {
    out = ExitEvidence{};
  }
  try {
    const CandleBars bars = market.candle_bars(mint, "1m", true, now_ms);
    if (bars) {
      add_ema(out, *bars, now_ms);
    }
  } catch (const std::exception&) {
    // Clears just the EMA flag, since resetting the whole object here would discard flow evidence
    // already gathered.
    out.ema_available = false;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

PositionBrain::PositionBrain(std::string account, Storage& storage, const ProbabilityLearning& calibration,
                             const Clock& clock, ExitReviewRecorder recorder)
    : account_(std::move(account)),
      file_name_(lower_ascii(account_) == "live" ? "position_brain_live.json" : "position_brain_paper.json"),
      storage_(storage),
      calibration_(calibration),
      clock_(clock),
      recorder_(std::move(recorder)) {
  // Anything other than a JSON object starts the brain with an empty memory. Priors are not part
  // of the file, so they are looked up again on a key's first full review.
  const Json saved = storage_.load_json(file_name_, Json::object());
  if (saved.is_object()) {
    for (const auto& [key, value] : saved.items()) {
      State state;
      state.peak_net_return = number(find_member(value, "peak_net_return"), 0.0);
      state.last_quote = whole_ms(find_member(value, "last_quote")).value_or(0);
      state.weak_since = whole_ms(find_member(value, "weak_since"));
      state.weak_quotes = whole_ms(find_member(value, "weak_quotes")).value_or(0);
      state.updated_at = whole_ms(find_member(value, "updated_at")).value_or(0);
      if (const Json* review = find_member(value, "review")) {
        state.review = *review;
      }
      memory_.emplace(key, std::move(state));
    }
  }
  std::lock_guard guard(lock_);
  // The saved file may hold more keys than the limit allows, so it is trimmed before the first
  // review.
  evict_locked();
  last_save_ = clock_.monotonic();
}

Json PositionBrain::memory_json_locked() const {
  // Written in the order of the keys' last reviews, so the file reads oldest first.
  std::vector<const std::pair<const std::string, State>*> entries;
  entries.reserve(memory_.size());
  for (const auto& entry : memory_) {
    entries.push_back(&entry);
  }
  // Equal review times fall back to the key, which gives a fixed order despite the map's own
  // iteration order.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return a->second.updated_at != b->second.updated_at ? a->second.updated_at < b->second.updated_at
                                                        : a->first < b->first;
  });
  Json out = Json::object();
  for (const auto* entry : entries) {
    const State& state = entry->second;
    out[entry->first] = Json{{"peak_net_return", state.peak_net_return},
                             {"last_quote", state.last_quote},
                             {"weak_since", state.weak_since ? Json(*state.weak_since) : Json(nullptr)},
                             {"weak_quotes", state.weak_quotes},
                             {"updated_at", state.updated_at},
                             {"review", state.review}};
  }
  return out;
}

// Call with lock_ held. The save time is set before writing, so a failed write also waits out the
// full interval before the periodic retry instead of being repeated on each review.
void PositionBrain::save_locked() {
  last_save_ = clock_.monotonic();
  // The file is written under the brain lock so that two saves can never land out of order.
  storage_.save_json(file_name_, memory_json_locked());
}

// Used during reviews, where a storage failure must not cost the caller its verdict. Warnings are
// spaced out: failures at 0, 30 and 60 s log the first and the third.
void PositionBrain::save_quietly_locked() {
  try {
    save_locked();
  } catch (const std::exception& error) {
    const double now = clock_.monotonic();
    if (!last_failure_logged_ || now - *last_failure_logged_ >= kFailureLogInterval) {
      last_failure_logged_ = now;
      spdlog::warn("Exit memory could not be saved: {}; exit reviews go on and the save is retried", describe(error));
    }
  }
}

// Drops the least recently reviewed keys until the limit holds, ties going to the smaller key.
// Call with lock_ held.
void PositionBrain::evict_locked() {
  while (memory_.size() > POSITION_BRAIN_MAX_KEYS) {
    auto oldest = memory_.begin();
    for (auto it = memory_.begin(); it != memory_.end(); ++it) {
      if (it->second.updated_at < oldest->second.updated_at ||
          (it->second.updated_at == oldest->second.updated_at && it->first < oldest->first)) {
        oldest = it;
      }
    }
    // The prior goes first, because erasing the memory entry invalidates the iterator that
    // supplies the key.
    priors_.erase(oldest->first);
    memory_.erase(oldest);
  }
}

// Exceptions from the recorder end here, so a failed recording cannot change or lose a verdict.
void PositionBrain::record(const std::string& account, const std::string& mint, const Json& report) const {
  if (!recorder_) {
    return;
  }
  try {
    recorder_(account, mint, report);
  } catch (const std::exception& error) {
    spdlog::warn("Agent exit review recording unavailable ({})", describe(error));
  } catch (...) {
    spdlog::warn("Agent exit review recording unavailable");
  }
}

// Breaks the weak streak, since confirmation must not run across a spell without usable data. The
// peak and last counted quote are kept, and an unknown key gets no entry. It takes lock_ itself,
// so call it without the lock held.
ExitReview PositionBrain::wait(const std::string& key, std::string_view status) {
  {
    std::lock_guard guard(lock_);
    auto found = memory_.find(key);
    if (found != memory_.end()) {
      found->second.weak_since.reset();
      found->second.weak_quotes = 0;
    }
  }
  return ExitReview{std::nullopt, std::string(status), waiting_report(status)};
}

// Drops the peak, streak and prior, so a later position under the same key starts afresh. The
// removal is saved at once, and a storage exception reaches the caller, unlike during reviews.
void PositionBrain::forget(const std::string& key) {
  std::lock_guard guard(lock_);
  priors_.erase(key);
  if (memory_.erase(key) != 0) {
    save_locked();
  }
}

void PositionBrain::flush() {
  std::lock_guard guard(lock_);
  save_locked();
}

// Recording happens after assess has released lock_, so a slow recorder does not hold up reviews
// of other keys.
ExitReview PositionBrain::review(const ExitReviewRequest& request) {
  ExitReview verdict = assess(request);
  const std::string account = request.account.empty() ? account_ : std::string(request.account);
  const std::string mint = request.token.mint.empty() ? request.key : request.token.mint.str();
  record(account, mint, verdict.report);
  return verdict;
}

ExitReview PositionBrain::assess(const ExitReviewRequest& request) {
  const int64_t now = request.now_ms ? *request.now_ms : clock_.now_ms();
  const TokenRecord& token = request.token;

  // 1. A fresh validated quote.
  const bool validated = token.quote_validation_status && *token.quote_validation_status == "validated";
  if (!validated || !token.price_updated_at || !within(now - *token.price_updated_at, kFreshQuoteMs)) {
    return wait(request.key, STATUS_WAITING_FOR_QUOTE);
  }
  const int64_t quote_time = *token.price_updated_at;

  // 2. Ten seconds of price action.
  std::vector<PricePoint> points;
  points.reserve(request.history.size());
  // Prices must be positive and finite because they are divided by and passed to a logarithm
  // below.
  for (const PricePoint& point : request.history) {
    if (within(now - point.t, kWindowMs) && std::isfinite(point.p) && point.p > 0.0) {
      points.push_back(point);
    }
  }
  std::stable_sort(points.begin(), points.end(), [](const PricePoint& a, const PricePoint& b) { return a.t < b.t; });
  // These point into points, which must not be changed from here on.
  const PricePoint* newest_anchor = nullptr;
  const PricePoint* oldest_recent = nullptr;
  size_t recent = 0;
  for (const PricePoint& point : points) {
    // Points run oldest to newest, so the last match is the youngest point at least 10 s old. With
    // ages of 14, 11, 4 and 1 s, the anchor is the 11 s point and the oldest recent one the 4 s
    // point.
    if (now - point.t >= kAnchorMs) {
      newest_anchor = &point;
    }
    if (now - point.t <= kRecentMs) {
      if (oldest_recent == nullptr) {
        oldest_recent = &point;
      }
      ++recent;
    }
  }
  if (newest_anchor == nullptr || recent < 2 || points.empty() || now - points.back().t > kRecentMs) {
    return wait(request.key, STATUS_GATHERING);
  }

  // 3. A usable price and net return.
  const double price = token.price.value_or(0.0);
  const double net = request.net_return;
  // Unlike the waits above, this return leaves the key's remembered streak untouched.
  if (!(std::isfinite(price) && price > 0.0) || !std::isfinite(net)) {
    return ExitReview{std::nullopt, std::string(STATUS_COST_UNAVAILABLE),
                      Json{{"reason", nullptr}, {"status", STATUS_COST_UNAVAILABLE}}};
  }

  // 4-5. Moves and noise.
  const double move_10s = price / newest_anchor->p - 1.0;
  const double move_5s = price / oldest_recent->p - 1.0;
  double sum_squares = 0.0;
  size_t pairs = 0;
  for (size_t i = 1; i < points.size(); ++i) {
    if (points[i].t <= points[i - 1].t) {
      continue;
    }
    // Dividing by the root of the gap makes unevenly spaced steps comparable, and the 0.1 s floor
    // keeps near-simultaneous points from inflating the noise.
    const double gap_s = std::max(static_cast<double>(points[i].t - points[i - 1].t) / 1000.0, 0.1);
    const double step = std::fabs(std::log(points[i].p / points[i - 1].p)) / std::sqrt(gap_s);
    sum_squares += step * step;
    ++pairs;
  }
  // Root mean square of the steps, scaled from one second to five: steady log moves of 0.01 per
  // second give about 0.022.
  const double noise = (pairs == 0 ? 0.0 : std::sqrt(sum_squares / static_cast<double>(pairs))) * std::sqrt(5.0);

  const std::string account = request.account.empty() ? account_ : std::string(request.account);
  static const Json kNoFeatures;
  const Json& features = request.features != nullptr ? *request.features : kNoFeatures;
  const ExitEvidence& evidence = request.evidence;

  ExitReview verdict;
  {
    std::lock_guard guard(lock_);
    // 6. The key's state.
    auto [slot, created] = memory_.try_emplace(request.key);
    State& state = slot->second;
    if (created) {
      // Starts from the actual return, so a position first seen at a loss has a negative peak
      // rather than 0.
      state.peak_net_return = net;
    }
    state.updated_at = now;
    state.peak_net_return = std::max(std::isfinite(state.peak_net_return) ? state.peak_net_return : 0.0, net);
    const double peak = state.peak_net_return;

    // 7. Trail.
    const double trail = std::min(0.04, std::max({0.006, 2.0 * noise, peak / 4.0}));

    // 8. Prior and confirmation time.
    auto prior_slot = priors_.find(request.key);
    // Looked up once per key and reused until the key is forgotten or evicted, so the confirmation
    // time does not shift during a position.
    if (prior_slot == priors_.end()) {
      prior_slot = priors_
                       .emplace(request.key, calibration_.calibration_report(request.strategy, request.raw_probability,
                                                                              account, features))
                       .first;
    }
    const CalibrationReport& prior = prior_slot->second;
    const double prior_probability = std::isfinite(prior.probability) ? prior.probability : 0.55;
    // A poor record counts only with at least 30 samples; it then shortens the confirmation from 3
    // s to 2 s.
    const bool low_prior = prior.samples >= 30 && prior_probability < 0.45;
    const int64_t confirmation_ms = low_prior ? 2000 : 3000;

    // 9-10. Conditions.
    const double held_s = std::max(0.0, static_cast<double>(now - request.opened_at_ms) / 1000.0);
    const bool weakening = move_10s < 0.0 && move_5s < 0.0;
    const bool armed = peak >= 0.01;
    // Freshness is tested again against this review's clock, because the evidence was built
    // earlier by the caller and may have aged since.
    const bool fresh_flow = evidence.flow_available && within(now - evidence.flow_stamp, kFlowFreshMs);
    const bool fresh_ema = evidence.ema_available && within(now - (evidence.ema_stamp + kMinuteMs), kEmaFreshMs);
    const bool pressure = fresh_flow && evidence.selling_pressure;
    const bool bearish = fresh_ema && evidence.ema_bearish;
    // Return given back since the peak. With a peak of 0.08 and noise of 0.005, the trail is the
    // largest of 0.006, 0.01 and 0.02, so a net return of 0.06 or less reaches it.
    const double drop = peak - net;

    // 11-14.
    const bool pressure_protection =
        armed && net > 0.0 && weakening && pressure && (bearish || drop >= std::max(0.003, trail / 2.0));
    // An armed, weakening position is protected when it gives back the trail or its net return
    // sinks to 0.004. Selling pressure can act sooner: with a trail of 0.02, a drop of 0.01 is
    // enough.
    const bool protect = armed && weakening && (drop >= trail || net <= 0.004 || pressure_protection);
    // Covers losing positions that need never have been armed. The required fall grows with noise:
    // at 0.01 the 10 s move must be below -0.015, not just -0.008.
    const bool failing =
        held_s >= 20.0 && net < -0.005 && move_10s < -std::max(0.008, 1.5 * noise) && move_5s < 0.0;
    const bool weak = held_s >= 12.0 && (protect || failing);

    // 15. Count each quote once.
    if (quote_time > state.last_quote) {
      // A gap of more than 5 s between quotes ends the old streak; the current quote may then
      // start a new one.
      if (quote_time - state.last_quote > kFreshQuoteMs) {
        state.weak_since.reset();
        state.weak_quotes = 0;
      }
      if (weak) {
        if (!state.weak_since) {
          state.weak_since = quote_time;
        }
        state.weak_quotes += 1;
      } else {
        state.weak_since.reset();
        state.weak_quotes = 0;
      }
      state.last_quote = quote_time;
    }

    // 16-18. Reason, state and status.
    if (weak && state.weak_since && quote_time - *state.weak_since >= confirmation_ms && state.weak_quotes >= 3) {
      // A protected position whose net return is no longer above 0 is reported as a momentum fade,
      // since no profit is left to protect.
      verdict.reason = protect && net > 0.0 ? ExitSignal::ProfitProtect : ExitSignal::MomentumFadeRisk;
    }
    // Both forms of weak require weakening, so a triggered exit also counts as preparing; the
    // report therefore clears prepare_to_sell once there is a reason.
    const bool preparing = held_s >= 12.0 && weakening && (weak || pressure || bearish);
    const char* exit_state = verdict.reason ? "EXIT_TRIGGERED" : (preparing ? "PREPARING_TO_SELL" : "HOLDING");
    if (verdict.reason) {
      verdict.status = "Exit: " + std::string(exit_signal_text(*verdict.reason));
    } else if (preparing) {
      verdict.status = "Preparing to sell: weakening price action; awaiting fresh exit confirmation";
    } else if (move_10s > 0.0 && move_5s >= 0.0) {
      verdict.status = "Holding positive momentum toward TP";
    } else {
      verdict.status = "Monitoring momentum / profit protection";
    }

    Json report = Json::object();
    report["exit_state"] = exit_state;
    report["prepare_to_sell"] = preparing && !verdict.reason;
    report["preparation_expires_at"] = preparing ? Json(quote_time + kFreshQuoteMs) : Json(nullptr);
    report["confirmed_quotes"] = state.weak_quotes;
    report["exit_evidence"] = evidence.to_json();
    report["pressure_protection"] = pressure_protection;
    report["learning_account"] = account;
    // Read anew on each full review, unlike the cached prior.
    report["shared_learning"] =
        calibration_.shared_evidence(request.strategy, request.raw_probability, features).to_json();
    report["reason"] = verdict.reason ? Json(exit_signal_text(*verdict.reason)) : Json(nullptr);
    report["status"] = verdict.status;
    report["peak_net_return"] = peak;
    report["net_return"] = net;
    report["trail_return"] = trail;
    report["move_10s"] = move_10s;
    report["move_5s"] = move_5s;
    report["noise_5s"] = noise;
    report["confirmation_ms"] = confirmation_ms;
    report["prior_status"] = prior.status;
    report["prior_samples"] = prior.samples;
    report["prior_probability"] = prior_probability;
    report["version"] = POSITION_BRAIN_VERSION;

    // 19-20. Keep, evict, save.
    state.review = report;
    verdict.report = std::move(report);
    // Runs after the last use of state, because eviction may remove this very key when its review
    // time is the oldest.
    evict_locked();
    // Saves at most about once per 30 s across all keys, so a crash can lose the latest peaks and
    // streaks.
    if (clock_.monotonic() - last_save_ >= kSaveInterval) {
      save_quietly_locked();
    }
  }

  return verdict;
}

}  // namespace tavrin
