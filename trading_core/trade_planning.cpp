/*
 * Turns recent candles into a JSON trade plan, charges it with trading costs and tests whether it
 * still holds. The candles are cut to the newest ones, malformed bars are dropped, and volatility,
 * price levels, an entry band and an invalidation price are derived from the rest. The cost step
 * works on the plan stored in the level report's extras, so one must be attached there first. The
 * final test reads back fields by the key names the earlier steps wrote, so a renamed key must
 * change in both places. No state is kept between calls.
 */
#include "trading_core/trade_planning.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {
namespace {

// Counted in raw candles, before malformed bars are dropped, so a plan may rest on fewer than 22
// bars; older candles do not fill the gaps.
constexpr size_t kRecentBars = 22;
constexpr size_t kAtrPeriod = 14;
constexpr size_t kLevelBars = 6;
constexpr double kPlanLifetimeSeconds = 30.0;
// Floor for the divisor of the ATR fraction, so that a zero price does not divide by zero.
constexpr double kMinimumPrice = 1e-20;

constexpr std::string_view kNoDepthNote = "pool depth unavailable; execution cost is a lower-bound estimate";
constexpr std::string_view kNewPoolNote = "new pool in $100k\u2013$400k cap range; elevated manipulation risk";
constexpr std::string_view kCompanyNameNote = "company-like name; affiliation unverified";

struct Bar {
  double start = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

// The low must be positive, and open and close must lie between low and high. A zero in any of the
// four prices fails, so a field zeroed by finite_or_zero drops its bar.
bool usable(const Bar& bar) {
  return 0.0 < bar.low && bar.low <= bar.close && bar.close <= bar.high && bar.low <= bar.open &&
         bar.open <= bar.high;
}

// The newest bars of a candle series.
std::vector<Bar> recent_bars(const std::vector<Candle>& candles) {
  std::vector<Bar> bars;
  const size_t skip = candles.size() > kRecentBars ? candles.size() - kRecentBars : 0;
  for (size_t i = skip; i < candles.size(); ++i) {
    const Candle& c = candles[i];
    bars.push_back(Bar{static_cast<double>(c.timestamp), finite_or_zero(c.open), finite_or_zero(c.high),
                       finite_or_zero(c.low), finite_or_zero(c.close)});
  }
  return bars;
}

// Whether the newest `count` bars start one width apart and the newest ended recently.
bool consecutive_and_fresh(const std::vector<Bar>& bars, size_t count, double width, double now_ms) {
  if (bars.size() < count || count == 0) {
    return false;
  }
  for (size_t i = bars.size() - count + 1; i < bars.size(); ++i) {
    // A missing bar, or one dropped earlier as unusable, leaves a step of two widths here and
    // makes the series not consecutive.
    if (bars[i].start - bars[i - 1].start != width) {
      return false;
    }
  }
  // Age counts from the end of the last bar. A 3m bar starting at 0 ends at 180000 and passes
  // until 540000; a bar that has not ended yet has a negative age and fails.
  const double age = now_ms - (bars.back().start + width);
  return 0.0 <= age && age <= 2.0 * width;
}

// A token field read the lenient way: the typed value, else a value kept under its key.
double token_number(const std::optional<double>& typed, const TokenRecord& token, std::string_view key) {
  // A typed value wins even when it is not finite; the untyped twin is read only when the typed
  // field is absent.
  if (typed) {
    return finite_or_zero(*typed);
  }
  return number(token.extra(key));
}

std::string token_name(const TokenRecord& token) {
  if (token.name) {
    return *token.name;
  }
  const Json* extra = token.extra("name");
  return extra != nullptr && extra->is_string() ? extra->get<std::string>() : std::string();
}

}  // namespace

Json chart_plan(const Coin& coin, const std::vector<Candle>& candles, double price, const Clock& clock) {
  const bool volatility = is_set(coin.extras.find("volatility_mode"));
  const std::string_view timeframe = volatility ? "1m" : "3m";
  const double width = volatility ? 60000.0 : 180000.0;
  const size_t minimum = volatility ? 2 : 4;

  // A live coin reads its strategy timeframe's completed bars, a simulated one its own candles.
  const bool live = coin.timeframes != nullptr;
  const TimeframeResult* frame = live ? find_timeframe(*coin.timeframes, timeframe) : nullptr;
  // A live coin without this timeframe gets no bars instead of falling back to the candles
  // argument. The plan is then not ready, and its levels collapse to the price.
  std::vector<Bar> recent = live ? (frame != nullptr ? recent_bars(frame->candles) : std::vector<Bar>{}) : recent_bars(candles);
  std::vector<Bar> bars;
  bars.reserve(recent.size());
  std::copy_if(recent.begin(), recent.end(), std::back_inserter(bars), usable);

  const int64_t now_ms = clock.now_ms();
  bool ready = bars.size() >= minimum;
  if (ready && live) {
    ready = consecutive_and_fresh(bars, minimum, width, static_cast<double>(now_ms));
  }

  double atr = 0.0;
  if (bars.size() > 1) {
    // Averages the true range of up to 14 bars. The index starts at 1 or later because each range
    // needs the previous close: 22 bars use indexes 8 to 21, while 5 bars use 1 to 4 and divide by
    // 4.
    const size_t first = bars.size() - 1 > kAtrPeriod ? bars.size() - kAtrPeriod : 1;
    double total = 0.0;
    for (size_t i = first; i < bars.size(); ++i) {
      const double previous_close = bars[i - 1].close;
      total += std::max({bars[i].high - bars[i].low, std::abs(bars[i].high - previous_close),
                         std::abs(bars[i].low - previous_close)});
    }
    atr = total / static_cast<double>(bars.size() - first);
  }

  double support = price;
  double resistance = price;
  if (!bars.empty()) {
    // Levels are the lowest low and highest high of the last six usable bars, a shorter window
    // than the ATR's.
    const size_t first = bars.size() > kLevelBars ? bars.size() - kLevelBars : 0;
    support = bars[first].low;
    resistance = bars[first].high;
    for (size_t i = first; i < bars.size(); ++i) {
      support = std::min(support, bars[i].low);
      resistance = std::max(resistance, bars[i].high);
    }
  }

  // Sits a quarter ATR below support, but not under 1% of the price, which keeps it positive for a
  // positive price. Support 0.90 with ATR 0.08 gives 0.88.
  const double invalidation = std::max(price * 0.01, support - 0.25 * atr);
  const double atr_fraction = atr / std::max(price, kMinimumPrice);
  // Half the ATR fraction, held between 0.2% and 2% of the price. Price 1 with ATR 0.03 gives
  // 0.015, so the band runs from 0.985 to 1.015.
  const double half_width = std::clamp(atr_fraction * 0.5, 0.002, 0.02);
  const double created_at = clock.now_seconds();

  std::string source = live ? "completed observed " + std::string(timeframe) + " bars" : "simulator candles";
  return Json{{"version", VERSION},
              {"ready", ready},
              {"source", std::move(source)},
              {"timeframe", timeframe},
              {"minimum_candles", minimum},
              {"candles", bars.size()},
              {"created_at", created_at},
              {"expires_at", created_at + kPlanLifetimeSeconds},
              {"entry_min", price * (1.0 - half_width)},
              {"entry_max", price * (1.0 + half_width)},
              {"invalidation", invalidation},
              {"atr", atr},
              {"atr_fraction", atr_fraction},
              {"support", support},
              {"resistance", resistance},
              {"unknown_security", true},
              {"notes", Json::array()}};
}

std::optional<Json> challenge_plan(LevelReport& levels, const TokenRecord& token, const Json& settings,
                                   const Json& priority_fee_sol, const Json& sol_usd, const Clock& clock) {
  // This points at the stored plan, so everything needed from it is read before the set call at
  // the end replaces it.
  const Json* current = levels.extras.find("plan");
  if (current == nullptr || !current->is_object()) {
    return std::nullopt;
  }
  const double sol_price = number(sol_usd);
  // A USD size of zero or less selects the SOL size. If that also comes to zero, fees stay 0 and
  // impact stays absent, since both divide by or scale with the size.
  double size = number_at(settings, "ai_trade_usd", 25.0);
  if (size <= 0.0) {
    size = number_at(settings, "ai_trade_sol", 0.05) * sol_price;
  }
  const double liquidity = token_number(token.liquidity, token, "liquidity");
  // Two transactions, as a fraction of the order. A priority fee of 0.001 SOL at 150 USD per SOL
  // on a 25 USD order gives 2 * 0.001005 * 150 / 25 = 0.01206.
  const double fees = size > 0.0 ? 2.0 * (number(priority_fee_sol) + 0.000005) * sol_price / size : 0.0;
  std::optional<double> impact;
  if (size > 0.0 && liquidity > 0.0) {
    // Capped at the whole order. An order of 25 USD against 50000 USD of liquidity gives 0.001.
    impact = std::min(1.0, 2.0 * size / liquidity);
  }

  std::vector<std::string_view> new_notes;
  if (!impact) {
    new_notes.push_back(kNoDepthNote);
  }
  const double created_ms = token.pair_created_at ? static_cast<double>(*token.pair_created_at)
                                                  : number(token.extra("pair_created_at"));
  const double pool_age_ms = static_cast<double>(clock.now_ms()) - created_ms;
  const double market_cap = token_number(token.market_cap, token, "market_cap");
  // A creation time of 0 means unknown, and one in the future gives a negative age; neither earns
  // the note. The age must be under 30 minutes, while both cap limits are inclusive.
  if (created_ms != 0.0 && 0.0 <= pool_age_ms && pool_age_ms < 1800000.0 && 100000.0 <= market_cap &&
      market_cap <= 400000.0) {
    new_notes.push_back(kNewPoolNote);
  }
  // Lowercased so that the substring search ignores ASCII case. The first match ends the loop, so
  // a name matching twice adds one note.
  const std::string name = lower_ascii(token_name(token));
  for (std::string_view company : {"nvidia", "gemini", "spacex", "space x"}) {
    if (name.find(company) != std::string::npos) {
      new_notes.push_back(kCompanyNameNote);
      break;
    }
  }

  Json plan = *current;
  // Computed afresh from the inputs, so a repeated challenge overwrites the costs instead of
  // adding them up. With the fees and impact of the examples above the total is 0.01 + 0.01206 +
  // 0.001 = 0.02306, and the exit share below is half of it.
  plan["cost_fraction"] = 0.01 + fees + impact.value_or(0.0);
  plan["exit_cost_fraction"] = 0.005 + fees / 2.0 + impact.value_or(0.0) / 2.0;
  plan["fee_fraction"] = fees;
  plan["depth_impact_fraction"] = impact ? Json(*impact) : Json(nullptr);
  plan["cost_source"] = "estimated fees/depth reserve";
  plan["depth_known"] = liquidity > 0.0;
  plan["order_usd"] = size;
  // Any issues already listed on the plan are discarded by this call.
  plan["security_issues"] = Json::array();
  plan["risk_label"] = "Unknown";
  Json notes = Json::array();
  if (auto old = current->find("notes"); old != current->end() && old->is_array()) {
    notes = *old;
  }
  for (std::string_view note : new_notes) {
    if (std::find(notes.begin(), notes.end(), Json(note)) == notes.end()) {
      notes.push_back(note);
    }
  }
  plan["notes"] = std::move(notes);
  levels.extras.set("plan", plan);
  return plan;
}

std::optional<std::string> plan_problem(const Json& plan, std::optional<double> price, double now) {
  if (!plan.is_object()) {
    return std::nullopt;
  }
  auto field = [&plan](std::string_view key) -> const Json* {
    auto found = plan.find(key);
    return found == plan.end() ? nullptr : &*found;
  };
  // The checks run from readiness through expiry and issues to price, and the first failure is the
  // answer. The wait message takes its bar count and timeframe from the plan, with the 3m values
  // as defaults.
  if (!is_set(field("ready"))) {
    const Json* minimum = field("minimum_candles");
    const Json* timeframe = field("timeframe");
    return "waiting for " + (minimum != nullptr ? string_or_dump(*minimum) : std::string("4")) +
           " consecutive completed " + (timeframe != nullptr ? string_or_dump(*timeframe) : std::string("3m")) +
           " observation bars";
  }
  const double at = now;
  // A plan is still usable at the exact second of expiry: one created at 1000 passes at 1030 and
  // is refused at 1030.5.
  if (at > number(field("expires_at"))) {
    return "trade plan expired; fresh review required";
  }
  if (const Json* issues = field("security_issues"); issues != nullptr && issues->is_array() && !issues->empty()) {
    std::string joined;
    bool first = true;
    for (const auto& issue : *issues) {
      if (!first) {
        joined += "; ";
      }
      first = false;
      joined += string_or_dump(issue);
    }
    return joined;
  }
  if (price) {
    // Written as "not inside" so that a price that is not a number never passes the band.
    if (!(number(field("entry_min")) <= *price && *price <= number(field("entry_max")))) {
      return "price left reviewed entry range; wait for a fresh plan";
    }
    // Reached only for a price inside the band, so it matters when the invalidation lies within
    // the band, as when support is close to the price. Touching the level counts as a breach.
    if (*price <= number(field("invalidation"))) {
      return "chart invalidation level breached";
    }
  }
  return std::nullopt;
}

}  // namespace tavrin
