// Configuration read once at start: the trading defaults (`Config`), the agent engine's review
// limits (`ReviewCapacity`), the planned stage durations of a review (`DURATIONS`) and the
// stage runner of the paper account holder's synthetic review loop (`StageReview`).
//
// Config and ReviewCapacity are built once and never changed afterwards; a later change of an
// environment variable has no effect on them. Any thread may read them.
// StageReview holds only its two functions; `run` is reentrant.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/env_store.h"
#include "platform/errors.h"

namespace tavrin {

// The trading defaults. The record defaults below serve only a Config built without the
// environment; the system builds its Config through `from_env`, whose text defaults match
// them except for CANDLE_COUNT (unset gives 80, not 40).
struct Config {
  double starting_cash = 10000.0;
  double max_position_pct = 0.1;
  double max_daily_loss_pct = 0.03;
  double min_risk_reward = 1.5;
  double min_confidence_to_trade = 0.62;
  int max_open_positions = 3;
  int candle_count = 40;
  int coin_count = 12;
  double take_profit_pct = 0.05;
  double stop_loss_pct = 0.015;
  double max_trade_sol = 0.05;
  std::string trading_start = "00:00";  // hours:minutes
  std::string trading_stop = "23:59";   // hours:minutes

  // Reads STARTING_CASH, MAX_POSITION_PCT, MAX_DAILY_LOSS_PCT, MIN_RISK_REWARD,
  // MIN_CONFIDENCE_TO_TRADE, MAX_OPEN_POSITIONS, CANDLE_COUNT, COIN_COUNT, TAKE_PROFIT_PCT,
  // STOP_LOSS_PCT, MAX_TRADE_SOL, TRADING_START and TRADING_STOP. Reals are decimal reals,
  // counts decimal integers, the two times are taken as they stand. A blank value reads as
  // the variable's text default; any other value that is not a (finite) number of its kind
  // raises ValueError naming the variable, so a mistyped variable refuses the start.
  static Config from_env(const EnvStore& env);

  bool operator==(const Config&) const = default;
};

// `key` of `environ` as a decimal integer (blanks around it allowed), clamped to low..high
// (low wins when the bounds cross). Missing, empty, fractional or other unreadable text gives
// `fallback` (also clamped). Never fails.
int bounded_int(const EnvStore& environ, std::string_view key, int fallback, int low, int high);

// The agent engine's review limits, read once when the engine is built.
struct ReviewCapacity {
  int workers = 16;            // threads of the review pool
  int pending_limit = 16;      // most candidate reviews reserved at once
  int setup_watch_batch = 32;  // tokens whose strategy setup is watched per scan

  // How many of the watched tokens come from the "hot" group: max(1, setup_watch_batch / 4).
  int hot_watch_count() const noexcept;

  // TAVRIN_REVIEW_WORKERS (default 16, 1..32), then PIPELINE_CANDIDATE_BATCH (default and
  // upper bound: the workers, lower bound 1), then TAVRIN_SETUP_WATCH_BATCH (default 32,
  // 8..128).
  static ReviewCapacity from_environ(const EnvStore& environ);

  bool operator==(const ReviewCapacity&) const = default;
};

// Planned duration in seconds of each review stage. Reviews have no artificial dwell time.
inline constexpr std::array<std::pair<std::string_view, double>, 7> DURATIONS = {{
    {"scout", 0.0},
    {"context", 0.0},
    {"crowd", 0.0},
    {"levels", 0.0},
    {"risk", 0.0},
    {"decision", 0.0},
    {"final_decision", 0.0},
}};

// The planned duration of `stage`; raises a KeyError-kind TavrinError for an unknown stage.
double planned_duration(std::string_view stage);

// Runs one review stage: checks, samples, checks again and reports the elapsed time.
class StageReview {
 public:
  using ClockFn = std::function<double()>;       // monotonic seconds
  using SleepFn = std::function<void(double)>;   // seconds
  using CheckFn = std::function<void()>;         // raises (ReviewStopped above all) to stop
  using HeartbeatFn = std::function<void(double elapsed, double planned)>;

  // `clock` reads the owner's monotonic clock (an empty one raises std::invalid_argument).
  // The sleep defaults to a plain sleep (kept for the stage timing contract; no stage has a
  // planned dwell, so it is never called).
  explicit StageReview(ClockFn clock, SleepFn sleep = {});

  // Looks up the stage's planned duration (unknown stage: KeyError kind), notes the clock,
  // calls check(), sample(), check() again, then heartbeat(elapsed >= 0, planned), and returns
  // what sample() returned. Errors of check and sample pass to the caller. `speed` is accepted
  // for callers that pass it and not read.
  template <typename Sample>
  auto run(std::string_view stage, Sample&& sample, const CheckFn& check, const HeartbeatFn& heartbeat,
           double speed = 1.0) -> decltype(sample()) {
    (void)speed;
    const double planned = planned_duration(stage);
    const double started = clock_();
    check();
    if constexpr (std::is_void_v<decltype(sample())>) {
      sample();
      check();
      beat(heartbeat, started, planned);
    } else {
      auto result = sample();
      check();
      beat(heartbeat, started, planned);
      return result;
    }
  }

 private:
  void beat(const HeartbeatFn& heartbeat, double started, double planned) const;

  ClockFn clock_;
  SleepFn sleep_;
};

}  // namespace tavrin
