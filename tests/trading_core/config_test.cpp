/*
 * Checks how settings are read from text variables and how one timed review stage is run. Each
 * settings test fills its own EnvStore and passes it to the reader under test. Two ways of
 * treating bad numbers stand side by side: Config::from_env refuses them with a ValueError, while
 * bounded_int falls back or clamps. ReviewCapacity::from_environ turns up to three variables into
 * limits that depend on each other. The StageReview tests hand in the clock and the callbacks, so
 * call order and elapsed time are set by the test and not by real time.
 */
#include "trading_core/config.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

#include <string>
#include <vector>

#include "platform/clock.h"
#include "trading_core/models.h"

namespace tavrin {
namespace config_test {
namespace {

TEST(ConfigTest, EmptyEnvironmentGivesRecordDefaultsButEightyCandles) {
  EnvStore env;
  Config expected;
  // All other fields are compared with a default-built Config through operator==, so a field whose
  // environment default differs from its member default needs its own line here.
  expected.candle_count = 80;
  EXPECT_EQ(Config::from_env(env), expected);
}

TEST(ConfigTest, ReadsEachVariable) {
  // The values also cover the accepted spellings: spaces around " 0.2 " are dropped, "1_20" reads
  // as 120, and "1e-1" reads as 0.1.
  EnvStore env(EnvStore::Map{{"STARTING_CASH", "2500"},       {"MAX_POSITION_PCT", " 0.2 "},
                             {"MAX_DAILY_LOSS_PCT", "0.05"},  {"MIN_RISK_REWARD", "2"},
                             {"MIN_CONFIDENCE_TO_TRADE", "0.7"}, {"MAX_OPEN_POSITIONS", "5"},
                             {"CANDLE_COUNT", "1_20"},        {"COIN_COUNT", "6"},
                             {"TAKE_PROFIT_PCT", "1e-1"},     {"STOP_LOSS_PCT", "0.02"},
                             {"MAX_TRADE_SOL", "0.5"},        {"TRADING_START", "09:30"},
                             {"TRADING_STOP", "17:00"}});
  const Config config = Config::from_env(env);
  // Doubles are compared exactly, so the parsed text must give the very double the C++ literal
  // gives.
  EXPECT_EQ(config.starting_cash, 2500.0);
  EXPECT_EQ(config.max_position_pct, 0.2);
  EXPECT_EQ(config.max_daily_loss_pct, 0.05);
  EXPECT_EQ(config.min_risk_reward, 2.0);
  EXPECT_EQ(config.min_confidence_to_trade, 0.7);
  EXPECT_EQ(config.max_open_positions, 5);
  EXPECT_EQ(config.candle_count, 120);
  EXPECT_EQ(config.coin_count, 6);
  EXPECT_EQ(config.take_profit_pct, 0.1);
  EXPECT_EQ(config.stop_loss_pct, 0.02);
  EXPECT_EQ(config.max_trade_sol, 0.5);
  EXPECT_EQ(config.trading_start, "09:30");
  EXPECT_EQ(config.trading_stop, "17:00");
}

TEST(ConfigTest, BlankNumbersReadAsTheirTextDefaults) {
  // A number that is empty or only spaces counts as not set and is not refused, unlike "lots" in
  // the next test.
  EnvStore env(EnvStore::Map{{"MIN_RISK_REWARD", ""}, {"CANDLE_COUNT", "  "}, {"TRADING_START", "later"}});
  const Config config = Config::from_env(env);
  EXPECT_EQ(config.min_risk_reward, 1.5);
  EXPECT_EQ(config.candle_count, 80);
  EXPECT_EQ(config.trading_start, "later");  // times are taken as they stand
}

TEST(ConfigTest, MistypedNumbersRefuseTheStartNamingTheVariable) {
  // "nan" is refused because the value must be finite, "12.5" is not cut to 12, and 99999999999
  // does not fit a 32-bit int and must be refused, not wrapped.
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"STARTING_CASH", "lots", "STARTING_CASH must be a finite decimal number, not \"lots\""},
      {"MAX_POSITION_PCT", "nan", "MAX_POSITION_PCT must be a finite decimal number, not \"nan\""},
      {"CANDLE_COUNT", "12.5", "CANDLE_COUNT must be a whole number, not \"12.5\""},
      {"MAX_OPEN_POSITIONS", "99999999999", "MAX_OPEN_POSITIONS must be a whole number, not \"99999999999\""},
  };
  for (const auto& c : cases) {
    // With a single variable set, the error can only be about that one.
    EnvStore env(EnvStore::Map{{c.name, c.text}});
    try {
      (void)Config::from_env(env);
      // Without this line a value that is wrongly accepted would pass unnoticed; ADD_FAILURE lets
      // the remaining rows run.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

struct BoundedCase {
  // nullopt leaves the variable unset, while "" sets it to blank; both must give the fallback.
  std::optional<std::string> text;
  int expected;
};

TEST(BoundedIntTest, ReadsClampsAndFallsBack) {
  // The call below uses fallback 16 and range 1 to 32. Text that is not a whole number ("abc",
  // "12.5", "1e1") gives 16, while a whole number outside the range goes to the nearer end: "-4"
  // gives 1 and "99" gives 32. Digits too long for an integer type still clamp by their sign, so
  // overflow must not be handled as unreadable text.
  const BoundedCase cases[] = {
      {std::nullopt, 16}, {"0", 1},     {"99", 32},    {"abc", 16}, {"", 16},
      {" 12 ", 12},       {"12.5", 16}, {"-4", 1},     {"1e1", 16}, {"+7", 7},
      {"99999999999999999999999", 32},  {"-99999999999999999999999", 1},
  };
  for (const auto& c : cases) {
    EnvStore env;
    if (c.text) {
      env.set("TAVRIN_REVIEW_WORKERS", *c.text);
    }
    EXPECT_EQ(bounded_int(env, "TAVRIN_REVIEW_WORKERS", 16, 1, 32), c.expected) << c.text.value_or("<unset>");
  }
}

struct CapacityCase {
  EnvStore::Map environ;
  ReviewCapacity expected;
  int hot;
};

TEST(ReviewCapacityTest, ReadsLimitsInOrder) {
  // The first limit follows TAVRIN_REVIEW_WORKERS. The second follows PIPELINE_CANDIDATE_BATCH but
  // stays between 1 and the first, so 40 with 12 workers gives 12 and 0 gives 1. The third is held
  // between 8 and 128. The hot count is a quarter of the third, rounded down: 9 gives 2 and 128
  // gives 32.
  const std::vector<CapacityCase> cases = {
      {{}, {16, 16, 32}, 8},
      {{{"TAVRIN_REVIEW_WORKERS", "12"}, {"PIPELINE_CANDIDATE_BATCH", "40"}}, {12, 12, 32}, 8},
      {{{"TAVRIN_REVIEW_WORKERS", "12"}}, {12, 12, 32}, 8},
      {{{"PIPELINE_CANDIDATE_BATCH", "0"}}, {16, 1, 32}, 8},
      {{{"TAVRIN_SETUP_WATCH_BATCH", "4"}}, {16, 16, 8}, 2},
      {{{"TAVRIN_SETUP_WATCH_BATCH", "9"}}, {16, 16, 9}, 2},
      {{{"TAVRIN_SETUP_WATCH_BATCH", "500"}}, {16, 16, 128}, 32},
  };
  for (const auto& c : cases) {
    EnvStore env(c.environ);
    const ReviewCapacity capacity = ReviewCapacity::from_environ(env);
    EXPECT_EQ(capacity, c.expected) << Json(c.environ).dump();
    EXPECT_EQ(capacity.hot_watch_count(), c.hot) << Json(c.environ).dump();
  }
}

TEST(StageReviewTest, ChecksAroundTheSampleAndReportsElapsedTime) {
  // One reading before and one after the sample; at() throws on a third, so extra clock reads fail
  // the test.
  std::vector<double> ticks = {10.0, 10.25};
  size_t next_tick = 0;
  StageReview review([&] { return ticks.at(next_tick++); });
  std::vector<std::string> calls;
  double elapsed = -1;
  double planned = -1;
  // The check runs on both sides of the sample, so a change that happens during sampling is
  // noticed before the heartbeat reports and the sample's value is returned.
  const int result = review.run(
      "levels", [&] { calls.push_back("sample"); return 7; }, [&] { calls.push_back("check"); },
      [&](double e, double p) { calls.push_back("heartbeat"); elapsed = e; planned = p; });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"check", "sample", "check", "heartbeat"}));
  EXPECT_DOUBLE_EQ(elapsed, 0.25);
  EXPECT_EQ(planned, 0.0);
}

TEST(StageReviewTest, ClockGoingBackReportsNoNegativeTime) {
  std::vector<double> ticks = {5.0, 4.0};
  size_t next_tick = 0;
  StageReview review([&] { return ticks.at(next_tick++); });
  // The start value equals the raw difference 4.0 - 5.0 = -1, so both a missing heartbeat and a
  // missing clamp to zero fail.
  double elapsed = -1;
  review.run("scout", [] { return 0; }, [] {}, [&](double e, double) { elapsed = e; });
  EXPECT_EQ(elapsed, 0.0);
}

TEST(StageReviewTest, StopsPassToTheCallerAndUnknownStagesAreRefused) {
  const ManualClock clock;
  StageReview review([&] { return clock.monotonic(); });
  int checks = 0;
  bool beat = false;
  // Lets the check before the sample pass and throws in the one after it; the exception must leave
  // run() unchanged and the heartbeat must not fire.
  auto stop_on_second = [&] {
    if (++checks == 2) {
      throw ReviewStopped("account changed; fresh inspection required");
    }
  };
  EXPECT_THROW(review.run("risk", [] { return 1; }, stop_on_second, [&](double, double) { beat = true; }),
               ReviewStopped);
  EXPECT_FALSE(beat);
  try {
    // The stage name is looked up in a known set, and a miss is reported as an error of kind Key.
    review.run("dwell", [] { return 1; }, [] {}, {});
    FAIL() << "unknown stage accepted";
  } catch (const TavrinError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::Key);
  }
}

}  // namespace
}  // namespace config_test
}  // namespace tavrin
