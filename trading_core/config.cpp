/*
 * Turns environment text into the start-up settings and supplies the non-template parts of the
 * stage runner. Two policies for bad text live side by side: the readers behind `Config::from_env`
 * throw on it, so a start with a mistyped value fails, while `bounded_int`, used for the review
 * limits, falls back or clamps and carries on. `StageReview` gets its constructor and its
 * heartbeat step here; the header's `run` calls `planned_duration` first and `beat` last.
 */
#include "trading_core/config.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

#include "platform/errors.h"
#include "trading_core/number.h"

namespace tavrin {
namespace {

std::string read_text(const EnvStore& env, std::string_view name, std::string_view text_default) {
  return env.get_or(name, text_default);
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// A real variable; blank reads as its default, anything else that is not a finite decimal
// number refuses the start with a ValueError naming the variable.
double read_real(const EnvStore& env, std::string_view name, std::string_view text_default) {
  const std::string text = read_text(env, name, text_default);
  if (blank(text)) {
    // Dereferenced without a test, so `text_default` itself must parse; `from_env` passes only
    // numeric literals.
    return *parse_decimal(text_default);
  }
  if (auto value = parse_decimal(text)) {
    return *value;
  }
  throw ValueError(std::string(name) + " must be a finite decimal number, not \"" + text + "\"");
}

// An integer variable; blank reads as its default, text that is not a whole number fitting
// an int refuses the start with a ValueError naming the variable.
int read_int(const EnvStore& env, std::string_view name, std::string_view text_default) {
  const std::string text = read_text(env, name, text_default);
  if (blank(text)) {
    return static_cast<int>(*parse_integer(text_default));
  }
  auto value = parse_integer(text);
  // The range is tested before narrowing: 3000000000 parses as a whole number but exceeds the int
  // maximum of 2147483647, so it throws instead of wrapping.
  if (value && *value >= std::numeric_limits<int>::min() && *value <= std::numeric_limits<int>::max()) {
    return static_cast<int>(*value);
  }
  throw ValueError(std::string(name) + " must be a whole number, not \"" + text + "\"");
}

// Takes a long long so that a huge value is compared before it is narrowed. With value 10, low 5
// and high 3 the inner min gives 3 and the outer max gives 5; std::clamp would be undefined for
// such bounds.
int clamp_between(long long value, int low, int high) {
  // Low wins when the bounds cross.
  return static_cast<int>(std::max<long long>(low, std::min<long long>(high, value)));
}

}  // namespace

// Variables are read one after another and the first bad one throws, so an error names only that
// one. Numbers are not checked against a sensible range here.
Config Config::from_env(const EnvStore& env) {
  Config config;
  config.starting_cash = read_real(env, "STARTING_CASH", "10000");
  config.max_position_pct = read_real(env, "MAX_POSITION_PCT", "0.10");
  config.max_daily_loss_pct = read_real(env, "MAX_DAILY_LOSS_PCT", "0.03");
  config.min_risk_reward = read_real(env, "MIN_RISK_REWARD", "1.50");
  config.min_confidence_to_trade = read_real(env, "MIN_CONFIDENCE_TO_TRADE", "0.62");
  config.max_open_positions = read_int(env, "MAX_OPEN_POSITIONS", "3");
  config.candle_count = read_int(env, "CANDLE_COUNT", "80");
  config.coin_count = read_int(env, "COIN_COUNT", "12");
  config.take_profit_pct = read_real(env, "TAKE_PROFIT_PCT", "0.05");
  config.stop_loss_pct = read_real(env, "STOP_LOSS_PCT", "0.015");
  config.max_trade_sol = read_real(env, "MAX_TRADE_SOL", "0.05");
  config.trading_start = read_text(env, "TRADING_START", "00:00");
  config.trading_stop = read_text(env, "TRADING_STOP", "23:59");
  return config;
}

int bounded_int(const EnvStore& environ, std::string_view key, int fallback, int low, int high) {
  long long value = fallback;
  if (auto text = environ.get(key)) {
    if (auto parsed = parse_integer(*text)) {
      value = *parsed;
    } else if (parse_decimal(*text) && text->find_first_of(".eE") == std::string::npos) {
      // A whole number too large for the reader still lies beyond one of the bounds.
      value = text->find('-') == std::string::npos ? std::numeric_limits<long long>::max()
                                                   : std::numeric_limits<long long>::min();
    }
  }
  return clamp_between(value, low, high);
}

int ReviewCapacity::hot_watch_count() const noexcept { return std::max(1, setup_watch_batch / 4); }

ReviewCapacity ReviewCapacity::from_environ(const EnvStore& environ) {
  ReviewCapacity capacity;
  capacity.workers = bounded_int(environ, "TAVRIN_REVIEW_WORKERS", 16, 1, 32);
  // Must follow the line above, because `workers` is both fallback and upper bound: with 4
  // workers, a requested batch of 10 becomes 4.
  capacity.pending_limit = bounded_int(environ, "PIPELINE_CANDIDATE_BATCH", capacity.workers, 1, capacity.workers);
  capacity.setup_watch_batch = bounded_int(environ, "TAVRIN_SETUP_WATCH_BATCH", 32, 8, 128);
  return capacity;
}

double planned_duration(std::string_view stage) {
  for (const auto& [name, seconds] : DURATIONS) {
    if (name == stage) {
      return seconds;
    }
  }
  throw TavrinError(ErrorKind::Key, "Unknown review stage: " + std::string(stage));
}

StageReview::StageReview(ClockFn clock, SleepFn sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {
  // Tests the member, since the parameter has already been moved from.
  if (!clock_) {
    throw std::invalid_argument("StageReview needs a clock");
  }
  if (!sleep_) {
    sleep_ = [](double seconds) {
      if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }
    };
  }
}

void StageReview::beat(const HeartbeatFn& heartbeat, double started, double planned) const {
  if (heartbeat) {
    // The clock is read only when someone listens, and a clock that stepped back reports 0 rather
    // than a negative time.
    heartbeat(std::max(0.0, clock_() - started), planned);
  }
}

}  // namespace tavrin
