/*
 * Checks when an open position should be sold, what is remembered about it between reviews, and
 * how trades and candles become exit evidence. The fixture tests feed timed quotes with a price
 * history into a brain, which keeps a peak and a run of weak quotes per key, so the order and
 * spacing of reviews decide the outcome. Reports go to a recorder callback, and the memory goes to
 * a JSON file through storage, at most every 30 seconds unless a flush or a forget forces it. The
 * evidence tests need no brain: they call the evidence functions directly on built trades and
 * bars, or through a scripted market.
 */
#include "agent_team/position_brain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_team/probability_learning.h"
#include "kit/disk_full.h"
#include "kit/log_capture.h"
#include "kit/test_runtime.h"
#include "platform/errors.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace position_brain_test {
namespace {

namespace fs = std::filesystem;
using ::testing::DoubleNear;
using ::testing::HasSubstr;

// Milliseconds. Review times are written as offsets from this instant, with calm reviews that set
// a peak placed shortly before it.
constexpr int64_t kStart = 1'700'000'100'000;

// Price action as (age in ms, price) pairs, with the quote itself at 1.0.
using Shape = std::vector<std::pair<int64_t, double>>;
// Both moves slightly down, noise about 0.0007 (trail 0.006).
const Shape kGentleFall = {{12000, 1.002}, {4000, 1.001}, {1000, 1.0005}};
// Both moves well down, noise about 0.02 (trail 0.04).
const Shape kSteepFall = {{12000, 1.05}, {4000, 1.03}, {1000, 1.01}};
// move_10s -0.012, move_5s -0.002, noise about 0.006.
const Shape kFailing = {{12000, 1.0 / 0.988}, {4000, 1.0 / 0.998}, {1000, 1.001}};
// Both moves are up, about +0.010 and +0.005 against the quote at 1.0, so a review with this shape
// can set a peak without starting a weak run.
const Shape kRising = {{12000, 0.99}, {4000, 0.995}, {1000, 0.998}};

// Turns ages into timestamps and keeps the order of the shape, so shapes have to be listed oldest
// first. The quote itself is not added to the history.
std::vector<PricePoint> points(int64_t now, const Shape& shape) {
  std::vector<PricePoint> out;
  for (const auto& [age, price] : shape) {
    out.push_back(PricePoint{now - age, price});
  }
  return out;
}

// The defaults give a usable quote. Tests make it unusable through its time, its price or its
// validation status.
TokenRecord token_at(int64_t quote_ms, double price = 1.0, const std::string& status = "validated") {
  TokenRecord token;
  token.mint = "MintAAA";
  token.price = price;
  token.price_updated_at = quote_ms;
  token.quote_validation_status = status;
  return token;
}

// Seven sells against one buy, observed one second before `now`. The pressure flag is set by hand,
// so the brain's handling of evidence is tested apart from the code that derives it.
ExitEvidence selling_pressure_at(int64_t now) {
  ExitEvidence evidence;
  evidence.flow_available = true;
  evidence.flow_stamp = now - 1000;
  evidence.flow_samples = 8;
  evidence.sells_1m = 7;
  evidence.buys_1m = 1;
  evidence.selling_pressure = true;
  return evidence;
}

// Member order matters: the brain is handed the storage, the learning and the clock, and its
// callback writes to the recorded list, so those are declared first and destroyed last. GoogleTest
// builds a new fixture for each test, so files, memory and the strategy settings do not leak
// between tests.
class PositionBrainTest : public ::testing::Test {
 protected:
  struct Step {
    int64_t offset_ms;  // quote time after the start
    double net;
  };

  // One review with its quote at `now`, the position opened `held_ms` before the start.
  ExitReview review_at(const std::string& key, int64_t now, double net, const Shape& shape,
                       int64_t held_ms = 30000, ExitEvidence evidence = {}, double price = 1.0) {
    // The clock moves together with the review time because periodic saves are timed by it. A test
    // that calls the brain directly has to set the clock itself if saving matters.
    runtime_.clock().set_ms(now);
    const TokenRecord token = token_at(now, price);
    const std::vector<PricePoint> history = points(now, shape);
    return brain_.review({.key = key,
                          .token = token,
                          .history = history,
                          .net_return = net,
                          .opened_at_ms = kStart - held_ms,
                          .strategy = strategy_,
                          .raw_probability = raw_,
                          .now_ms = now,
                          .evidence = evidence});
  }

  // Reads the file back through storage rather than asking the brain, so it shows only what has
  // really been written.
  Json saved() const { return storage_.load_json("position_brain_paper.json", Json()); }

  kit::TestRuntime runtime_{kStart - 10000};  // the brain is built 10 s before the first quote
  Storage storage_{runtime_.root(), runtime_.clock()};
  ProbabilityLearning learning_{storage_, runtime_.clock()};
  std::mutex recorded_lock_;
  std::vector<std::pair<std::string, Json>> recorded_;
  PositionBrain brain_{"paper", storage_, learning_, runtime_.clock(),
                       [this](const std::string& account, const std::string& mint, const Json& report) {
                         std::lock_guard guard(recorded_lock_);  // reviews record from their own threads
                         recorded_.emplace_back(account + "/" + mint, report);
                       }};
  // Both values are read by each call of the review helper, so a test changes the prior by
  // assigning them before it reviews.
  double raw_ = 0.55;
  std::string strategy_ = "primary_trend_wave";
};

// A sale needs at least three distinct weak quotes spanning 3 seconds, or 2 seconds with a low
// learned prior. With the gentle fall the trail is 0.006: from a peak of 0.02, a net return of
// 0.012 is a drop of 0.008 and counts as weak, while 0.016 is a drop of 0.004 and holds. Under the
// steep fall's trail of 0.04, a return of 0.003 is inside the trail but still protected because it
// is close to zero.
TEST_F(PositionBrainTest, ConfirmationTable) {
  struct Case {
    const char* name;
    Shape shape;
    double peak;  // net return of a first, calm review that sets the peak (NaN: none)
    std::vector<Step> steps;
    bool low_prior;
    std::optional<std::string> reason;  // of the last step; earlier steps give none
    int64_t held_ms = 30000;
  };
  const double none = std::nan("");
  // In the case held under 12 seconds, the position opens 5.5 seconds before the start, so even
  // the last step at 4.5 seconds has held it for only 10. In the repeated quote case, 3.1 seconds
  // pass but only two different quotes are seen, which is too few. After the 6 second gap the run
  // starts again at 7500, so 9000 is too early and 10600 completes 3.1 seconds.
  const std::vector<Case> cases = {
      {"profit fading from its peak confirms after 3 s", kGentleFall, 0.02, {{0, 0.012}, {1500, 0.012}, {3100, 0.012}},
       false, "PROFIT_PROTECT"},
      {"three weak quotes within 2 s wait for the 3 s confirmation", kGentleFall, 0.02,
       {{0, 0.012}, {1000, 0.012}, {2000, 0.012}}, false, std::nullopt},
      {"a fourth weak quote at 3 s confirms", kGentleFall, 0.02,
       {{0, 0.012}, {1000, 0.012}, {2000, 0.012}, {3000, 0.012}}, false, "PROFIT_PROTECT"},
      {"a low prior confirms after 2 s", kGentleFall, 0.02, {{0, 0.012}, {1000, 0.012}, {2000, 0.012}}, true,
       "PROFIT_PROTECT"},
      {"a net return near zero protects inside a wide trail", kSteepFall, 0.02,
       {{0, 0.003}, {1500, 0.003}, {3100, 0.003}}, false, "PROFIT_PROTECT"},
      {"the same below zero is a momentum fade", kSteepFall, 0.02, {{0, -0.001}, {1500, -0.001}, {3100, -0.001}},
       false, "MOMENTUM_FADE_RISK"},
      {"failing momentum without a peak", kFailing, none, {{0, -0.01}, {1500, -0.01}, {3100, -0.01}}, false,
       "MOMENTUM_FADE_RISK", 25000},
      {"held under 12 s never counts", kGentleFall, 0.02, {{0, 0.012}, {1500, 0.012}, {3100, 0.012}, {4500, 0.012}},
       false, std::nullopt, 10000 - 4500},
      {"a drop inside the trail holds", kGentleFall, 0.02, {{0, 0.016}, {1500, 0.016}, {3100, 0.016}}, false,
       std::nullopt},
      {"a 6 s quote gap restarts the run", kGentleFall, 0.02,
       {{0, 0.012}, {1500, 0.012}, {7500, 0.012}, {9000, 0.012}}, false, std::nullopt},
      {"the restarted run confirms on its own", kGentleFall, 0.02,
       {{0, 0.012}, {1500, 0.012}, {7500, 0.012}, {9000, 0.012}, {10600, 0.012}}, false, "PROFIT_PROTECT"},
      {"a quote reviewed again counts once", kGentleFall, 0.02, {{0, 0.012}, {0, 0.012}, {0, 0.012}, {3100, 0.012}},
       false, std::nullopt},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one brain and go back to the same start time, so each needs its own key to
    // begin without a peak or a weak run.
    const std::string key = "paper:case" + std::to_string(index++);
    raw_ = 0.55;
    strategy_ = "primary_trend_wave";
    // Thirty losses at a raw score of 0.3 teach the learning a low prior for this strategy. The
    // strategy name includes the key, so the losses are not booked under the strategy that the
    // other cases use.
    if (c.low_prior) {
      raw_ = 0.3;
      strategy_ = "primary_losing_" + key;
      for (int i = 0; i < 30; ++i) {
        learning_.record_outcome(ClosedTrade{.strategy = strategy_,
                                             .raw_probability = 0.3,
                                             .pnl = -1.0,
                                             .account = "paper",
                                             .trade_id = key + std::to_string(i)});
      }
    }
    // NaN never compares equal, even to itself, so the marker for "no peak" has to be tested with
    // isnan.
    if (!std::isnan(c.peak)) {
      const ExitReview calm = review_at(key, kStart - 5000, c.peak, kRising, c.held_ms);
      EXPECT_FALSE(calm.reason);
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const ExitReview verdict = review_at(key, kStart + c.steps[i].offset_ms, c.steps[i].net, c.shape, c.held_ms);
      const bool last = i + 1 == c.steps.size();
      // Only the last step may give a reason; a sale at an earlier step falls into the other
      // branch and fails. The fatal assertion is needed because the following lines dereference
      // the reason.
      if (last && c.reason) {
        ASSERT_TRUE(verdict.reason) << verdict.report.dump();
        EXPECT_EQ(exit_signal_text(*verdict.reason), *c.reason);
        EXPECT_EQ(verdict.report["exit_state"], "EXIT_TRIGGERED");
        EXPECT_EQ(verdict.status, "Exit: " + *c.reason);
        EXPECT_EQ(verdict.report["prepare_to_sell"], false);
      } else {
        EXPECT_FALSE(verdict.reason) << "step " << i << ": " << verdict.report.dump();
      }
    }
  }
}

// After a peak of 0.02, one weak quote at 0.012 puts the position in the preparing state: a
// warning that lapses 5 seconds after the quote, not yet a sale.
TEST_F(PositionBrainTest, ReportOfAWeakeningPosition) {
  review_at("k", kStart - 5000, 0.02, kRising);
  const ExitReview first = review_at("k", kStart, 0.012, kGentleFall);
  const Json& report = first.report;
  EXPECT_EQ(report["exit_state"], "PREPARING_TO_SELL");
  EXPECT_EQ(report["prepare_to_sell"], true);
  EXPECT_EQ(report["preparation_expires_at"], kStart + 5000);
  EXPECT_EQ(report["confirmed_quotes"], 1);
  EXPECT_EQ(report["status"], "Preparing to sell: weakening price action; awaiting fresh exit confirmation");
  EXPECT_EQ(report["learning_account"], "paper");
  EXPECT_EQ(report["shared_learning"]["controls_execution"], false);
  EXPECT_EQ(report["exit_evidence"], Json::parse(R"({"flow_available":false,"ema_available":false})"));
  EXPECT_DOUBLE_EQ(report["peak_net_return"].get<double>(), 0.02);
  EXPECT_DOUBLE_EQ(report["trail_return"].get<double>(), 0.006);
  // The 10 second move is measured from the point 12 seconds old, and the next one from the point
  // 4 seconds old; the history has no points at exactly 10 and 5 seconds.
  EXPECT_THAT(report["move_10s"].get<double>(), DoubleNear(1.0 / 1.002 - 1.0, 1e-12));
  EXPECT_THAT(report["move_5s"].get<double>(), DoubleNear(1.0 / 1.001 - 1.0, 1e-12));
  // Noise is worked out by hand. Each log return is divided by the root of its gap in seconds, 12
  // to 4 being 8 and 4 to 1 being 3; the root mean square of the two is then scaled to 5 seconds.
  // The result is about 0.00072.
  const double a = std::log(1.001 / 1.002) / std::sqrt(8.0);
  const double b = std::log(1.0005 / 1.001) / std::sqrt(3.0);
  EXPECT_THAT(report["noise_5s"].get<double>(), DoubleNear(std::sqrt((a * a + b * b) / 2.0) * std::sqrt(5.0), 1e-12));
  EXPECT_EQ(report["confirmation_ms"], 3000);
  EXPECT_EQ(report["prior_status"], "provisional score");
  EXPECT_EQ(report["prior_samples"], 0);
  EXPECT_DOUBLE_EQ(report["prior_probability"].get<double>(), 0.55);
  EXPECT_EQ(report["version"], "position-brain-v2-pressure");
  EXPECT_EQ(report["reason"], nullptr);

  ASSERT_FALSE(recorded_.empty());
  EXPECT_EQ(recorded_.back().first, "paper/MintAAA");
  // The recorder receives the same report that the caller gets back, not a shortened form.
  EXPECT_EQ(recorded_.back().second, report);

  EXPECT_EQ(review_at("up", kStart, 0.01, kRising).status, "Holding positive momentum toward TP");
}

// The return falls from 0.02 to 0.016, a drop of 0.004 that the trail of 0.006 would tolerate on
// its own. Fresh selling pressure turns the same drop into a sale.
TEST_F(PositionBrainTest, SellingPressureProtectsASmallDrop) {
  struct Case {
    const char* name;
    std::function<ExitEvidence(int64_t now)> evidence;
    bool sells;
  };
  const std::vector<Case> cases = {
      {"no flow evidence", [](int64_t) { return ExitEvidence{}; }, false},
      {"fresh selling pressure", [](int64_t now) { return selling_pressure_at(now); }, true},
      {"stale selling pressure",
       [](int64_t now) {
         ExitEvidence evidence = selling_pressure_at(now);
         // The pressure flag stays true and only the stamp ages to 6 seconds, so the brain has to
         // judge freshness itself.
         evidence.flow_stamp = now - 6000;
         return evidence;
       },
       false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "pressure" + std::to_string(index++);
    review_at(key, kStart - 5000, 0.02, kRising);
    ExitReview verdict;
    // Evidence is rebuilt for each offset; a single copy would be 4.1 seconds old by the last
    // review instead of one.
    for (int64_t offset : {0, 1500, 3100}) {
      verdict = review_at(key, kStart + offset, 0.016, kGentleFall, 30000, c.evidence(kStart + offset));
    }
    EXPECT_EQ(verdict.report["pressure_protection"], c.sells);
    EXPECT_EQ(verdict.reason.has_value(), c.sells);
    if (c.sells) {
      EXPECT_EQ(*verdict.reason, ExitSignal::ProfitProtect);
    }
  }
}

// Two weak quotes build up a run, then reviews with unusable input go to the same key. They must
// neither sell nor keep the run alive. Because the cases share the key, the closing check shows
// that the run was cleared by the waits together, not which of them did it.
TEST_F(PositionBrainTest, MissingDataWaitsAndResetsTheRun) {
  review_at("k", kStart - 5000, 0.02, kRising);
  review_at("k", kStart, 0.012, kGentleFall);
  review_at("k", kStart + 1000, 0.012, kGentleFall);

  struct Case {
    const char* name;
    TokenRecord token;
    Shape shape;
    double net;
    Json report;
  };
  const int64_t now = kStart + 2000;
  const Json stale = Json::parse(R"({"reason":null,"status":"Waiting for fresh validated exit data",
      "exit_state":"WAITING_FOR_DATA","prepare_to_sell":false})");
  // Gathering is reported both when no point reaches back 10 seconds and when an old point has
  // just one recent point beside it.
  const Json gathering = Json::parse(R"({"reason":null,"status":"Gathering 10 seconds of price action",
      "exit_state":"WAITING_FOR_DATA","prepare_to_sell":false})");
  // This report has no exit state and no preparation flag. Reports are compared whole, so adding
  // either would fail the case.
  const Json no_cost = Json::parse(R"({"reason":null,"status":"Cost basis unavailable"})");
  const std::vector<Case> cases = {
      {"validated quote 6 s old", token_at(now - 6000), kGentleFall, 0.012, stale},
      {"quote in conflict", token_at(now, 1.0, "conflict"), kGentleFall, 0.012, stale},
      {"quote time in the future", token_at(now + 1000), kGentleFall, 0.012, stale},
      {"points only from the last 8 s", token_at(now), Shape{{8000, 1.0}, {4000, 1.0}, {1000, 1.0}}, 0.012, gathering},
      {"a single recent point", token_at(now), Shape{{12000, 1.0}, {1000, 1.0}}, 0.012, gathering},
      {"net return that is no number", token_at(now), kGentleFall, std::nan(""), no_cost},
      {"no price", token_at(now, 0.0), kGentleFall, 0.012, no_cost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PricePoint> history = points(now, c.shape);
    // Calls the brain directly because the helper would build a valid token of its own.
    const ExitReview verdict = brain_.review(
        {.key = "k", .token = c.token, .history = history, .net_return = c.net, .opened_at_ms = kStart - 30000,
         .now_ms = now});
    EXPECT_EQ(verdict.report, c.report);
    EXPECT_FALSE(verdict.reason);
  }
  // Had the earlier run survived, the next weak quote would be the third, 3 seconds after the
  // first, and would count 3 instead of 1.
  EXPECT_EQ(recorded_.back().second["status"], "Cost basis unavailable") << "short reports are recorded too";
  // The waits reset the weak run: the next weak quote starts a new one.
  EXPECT_EQ(review_at("k", kStart + 3000, 0.012, kGentleFall).report["confirmed_quotes"], 1);
}

TEST_F(PositionBrainTest, MemorySurvivesARestart) {
  review_at("k", kStart - 5000, 0.03, kRising);
  review_at("k", kStart, 0.012, kGentleFall);
  // Only 10 seconds have passed since the brain was built, so no periodic save is due yet and the
  // flush is what writes the file.
  brain_.flush();
  const Json file = saved();
  ASSERT_TRUE(file.contains("k"));
  EXPECT_DOUBLE_EQ(file["k"]["peak_net_return"].get<double>(), 0.03);
  EXPECT_EQ(file["k"]["last_quote"], kStart);
  EXPECT_EQ(file["k"]["weak_since"], kStart);
  EXPECT_EQ(file["k"]["weak_quotes"], 1);
  EXPECT_EQ(file["k"]["updated_at"], kStart);
  EXPECT_EQ(file["k"]["review"]["version"], "position-brain-v2-pressure");

  // A second brain on the same account and storage stands for the restarted process. It can know
  // the peak of 0.03 and the first weak quote only from the file.
  PositionBrain restarted("paper", storage_, learning_, runtime_.clock(), [](const std::string&, const std::string&, const Json&) {});
  runtime_.clock().set_ms(kStart + 1500);
  const TokenRecord token = token_at(kStart + 1500);
  const std::vector<PricePoint> history = points(kStart + 1500, kGentleFall);
  const ExitReview verdict = restarted.review(
      {.key = "k", .token = token, .history = history, .net_return = 0.012, .opened_at_ms = kStart - 30000,
       .now_ms = kStart + 1500});
  EXPECT_DOUBLE_EQ(verdict.report["peak_net_return"].get<double>(), 0.03);
  EXPECT_EQ(verdict.report["confirmed_quotes"], 2) << "the weak run goes on after the restart";
}

// The interval counts from the brain's construction, 10 seconds before the start. The review at
// 19000 is therefore 29 seconds in and writes nothing, while the one at 20500 is 30.5 seconds in
// and saves. From there, 49000 is too early and 51000 is due again.
TEST_F(PositionBrainTest, SavesAtMostEveryThirtySeconds) {
  review_at("k", kStart, 0.01, kRising);
  EXPECT_FALSE(fs::exists(runtime_.data_dir() / "position_brain_paper.json"));
  review_at("k", kStart + 19000, 0.01, kRising);
  EXPECT_FALSE(fs::exists(runtime_.data_dir() / "position_brain_paper.json"));
  review_at("k", kStart + 20500, 0.01, kRising);
  EXPECT_EQ(saved()["k"]["updated_at"], kStart + 20500);
  review_at("k", kStart + 49000, 0.01, kRising);
  EXPECT_EQ(saved()["k"]["updated_at"], kStart + 20500) << "28.5 s after the last save";
  review_at("k", kStart + 51000, 0.01, kRising);
  EXPECT_EQ(saved()["k"]["updated_at"], kStart + 51000);
}

// Forgetting an unknown key must not create a file. Forgetting a known one writes at once,
// although only 10.1 seconds have passed and a periodic save is not due, and the write carries the
// remaining keys along.
TEST_F(PositionBrainTest, ForgetSavesOnlyWhenTheKeyWasKnown) {
  brain_.forget("never-seen");
  EXPECT_FALSE(fs::exists(runtime_.data_dir() / "position_brain_paper.json"));

  review_at("a", kStart, 0.01, kRising);
  review_at("b", kStart + 100, 0.01, kRising);
  brain_.forget("a");
  const Json file = saved();
  EXPECT_FALSE(file.contains("a"));
  EXPECT_TRUE(file.contains("b"));
}

// The reviews are 1 ms apart, which makes key0 the oldest by update time. All of them fall inside
// the first 30 seconds, so the explicit flush does the writing.
TEST_F(PositionBrainTest, TheKeyBeyond256EvictsTheOldestReview) {
  for (int i = 0; i < 257; ++i) {
    review_at("key" + std::to_string(i), kStart + i, 0.01, kRising);
  }
  brain_.flush();
  const Json file = saved();
  EXPECT_EQ(file.size(), 256u);
  EXPECT_FALSE(file.contains("key0"));
  EXPECT_TRUE(file.contains("key1"));
  EXPECT_TRUE(file.contains("key256"));
}

// A failed save is treated differently by caller. A review still returns its full report and only
// logs, so a full disk cannot stop exit decisions, while flush and forget throw to whoever asked
// for the write.
TEST_F(PositionBrainTest, FailedSaveDuringReviewsIsLoggedOncePerMinuteAndRetried) {
  review_at("other", kStart - 100, 0.01, kRising);
  review_at("k", kStart, 0.01, kRising);
  kit::LogCapture log;
  {
    kit::DiskFull full;
    // The steps are 31 seconds apart, so a save is due at every one of them and each review runs
    // into the full disk.
    for (int64_t offset : {31000, 62000, 93000, 124000}) {
      ExitReview verdict;
      EXPECT_NO_THROW(verdict = review_at("k", kStart + offset, 0.01, kRising));
      EXPECT_EQ(verdict.report["version"], "position-brain-v2-pressure");
    }
    EXPECT_THROW(brain_.flush(), TavrinError);
    EXPECT_THROW(brain_.forget("k"), TavrinError);
  }
  // Failures at 31 s (logged), 62 s (within the minute), 93 s (logged), 124 s (within it).
  std::vector<std::string> failures;
  for (const std::string& line : log.lines()) {
    if (line.find("Exit memory could not be saved") != std::string::npos) {
      failures.push_back(line);
    }
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], HasSubstr("OSError"));

  // This comes 36 seconds after the last failed attempt, so another save is due, and by now the
  // simulated full disk has gone out of scope.
  review_at("k2", kStart + 160000, 0.01, kRising);
  EXPECT_TRUE(saved().contains("k2")) << "the save is retried once the disk has room";
}

TEST_F(PositionBrainTest, ConcurrentReviewsAndForgetsKeepTheMemoryWhole) {
  // The exit monitor reviews while request threads finish manual sells and forget their keys.
  auto monitor = [this](int thread) {
    for (int i = 0; i < 40; ++i) {
      const std::string key = "t" + std::to_string(thread) + "-" + std::to_string(i % 8);
      const int64_t now = kStart + i * 1000;
      const TokenRecord token = token_at(now);
      const std::vector<PricePoint> history = points(now, kGentleFall);
      brain_.review({.key = key, .token = token, .history = history, .net_return = 0.01,
                     .opened_at_ms = kStart - 30000, .now_ms = now});
      // Forgets at i = 4, 9, 14 and so on, reaching each of the eight keys once. Keys forgotten
      // early are reviewed again later, so entries are removed and recreated while the other
      // thread is working.
      if (i % 5 == 4) {
        brain_.forget(key);
      }
    }
  };
  std::thread a(monitor, 0);
  std::thread b(monitor, 1);
  a.join();
  b.join();
  brain_.flush();
  const Json file = saved();
  // Each saved entry must carry a complete review, which a half-written state would lack. Two
  // threads with eight keys each give the limit of 16.
  for (const auto& [key, state] : file.items()) {
    EXPECT_EQ(state["review"]["version"], "position-brain-v2-pressure") << key;
  }
  EXPECT_LE(file.size(), 16u);
}

// Recording is secondary to the exit decision: an exception from the callback is logged, and the
// review still returns its report. The account name also determines the file name, so paper and
// live memories stay apart.
TEST_F(PositionBrainTest, RecorderFailureIsLoggedAndIgnored) {
  kit::LogCapture log;
  PositionBrain brain("live", storage_, learning_, runtime_.clock(),
                      [](const std::string&, const std::string&, const Json&) { throw std::runtime_error("ledger"); });
  EXPECT_EQ(brain.file_name(), "position_brain_live.json");
  const TokenRecord token = token_at(kStart);
  const std::vector<PricePoint> history = points(kStart, kRising);
  const ExitReview verdict = brain.review(
      {.key = "live:sig", .token = token, .history = history, .net_return = 0.01, .opened_at_ms = kStart - 30000,
       .now_ms = kStart});
  EXPECT_EQ(verdict.report["learning_account"], "live");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_THAT(log.lines().back(), HasSubstr("Agent exit review recording unavailable"));
}

// ---- exit evidence ----------------------------------------------------------------------

RecentTrade trade(int64_t ts, TradeSide side, double sol) { return RecentTrade{ts, side, sol}; }

TEST(PositionBrainEvidence, FlowTable) {
  const int64_t now = kStart;
  auto trades = [now](int buys, int sells, double buy_sol, double sell_sol, int64_t newest_age = 1000) {
    std::vector<RecentTrade> out;
    for (int i = 0; i < buys; ++i) {
      out.push_back(trade(now - 20000, TradeSide::Buy, buy_sol));
    }
    for (int i = 0; i < sells; ++i) {
      out.push_back(trade(now - 20000, TradeSide::Sell, sell_sol));
    }
    // Only the last trade gets the newest age; the others stay 20 seconds old. The list must not
    // be empty here, so a case needs at least one buy or sell.
    out.back().ts = now - newest_age;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<RecentTrade> trades;
    bool available;
    bool pressure;
  };
  // The base set has 2.5 of 2.6 SOL on the sell side. Counting even one of the added 9.0 buys
  // would cut that share to about 22%, so the expected pressure shows they were ignored.
  std::vector<RecentTrade> with_noise = trades(1, 5, 0.1, 0.5);
  with_noise.push_back(trade(now - 61000, TradeSide::Buy, 9.0));   // older than a minute
  with_noise.push_back(trade(now - 500, TradeSide::Other, 9.0));   // neither side
  with_noise.push_back(trade(now + 500, TradeSide::Buy, 9.0));     // from the future
  const std::vector<Case> cases = {
      {"five trades are too few", trades(0, 5, 0.0, 1.0), false, false},
      {"six trades with selling share and SOL", trades(1, 5, 0.1, 0.5), true, true},
      {"selling share without SOL share", trades(2, 4, 2.0, 0.5), true, false},
      {"no SOL notional counts trades only", trades(2, 4, 0.0, 0.0), true, true},
      {"negative amounts count as zero", trades(2, 4, -5.0, 0.5), true, true},
      {"newest trade 6 s old", trades(1, 5, 0.1, 0.5, 6000), false, false},
      {"trades outside the minute and of no side are not counted", with_noise, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExitEvidence evidence = exit_evidence_from(c.trades, {}, now);
    EXPECT_EQ(evidence.flow_available, c.available);
    EXPECT_EQ(evidence.selling_pressure, c.pressure);
    if (c.available) {
      EXPECT_EQ(evidence.flow_samples, 6);
      EXPECT_EQ(evidence.to_json()["flow_source"], "observed 1m trades");
    } else {
      // Unavailable flow leaves its sample count out of the JSON instead of writing a zero.
      EXPECT_FALSE(evidence.to_json().contains("flow_samples"));
    }
  }
}

// `count` completed one-minute bars whose newest ended `ended_ago` ms before `now`.
std::vector<Candle> minute_bars(int64_t now, int count, double first, double step, int64_t ended_ago = 10000) {
  std::vector<Candle> out;
  // Candles are stamped with their start, so a bar that ended 10 seconds ago carries a time 70
  // seconds back. The loop counts back from here in whole minutes, oldest first.
  const int64_t newest_start = now - ended_ago - 60000;
  for (int i = 0; i < count; ++i) {
    const double close = first + step * i;
    out.push_back(Candle{newest_start - 60000LL * (count - 1 - i), close, close, close, close, 1.0});
  }
  return out;
}

// The averages need an unbroken run of the newest 22 minutes that ends recently. A steady fall is
// bearish but not a cross, because the fast average was already below the slow one on the bar
// before.
TEST(PositionBrainEvidence, EmaTable) {
  const int64_t now = kStart;
  std::vector<Candle> gap_recent = minute_bars(now, 64, 2.0, -0.01);
  // Removes the fifth newest bar, which lies inside the newest 22.
  gap_recent.erase(gap_recent.end() - 5);
  std::vector<Candle> gap_old = minute_bars(now, 64, 2.0, -0.01);
  // Removes the eleventh oldest of 64, leaving 53 unbroken newer bars, more than enough.
  gap_old.erase(gap_old.begin() + 10);
  std::vector<Candle> unfinished = minute_bars(now, 30, 2.0, -0.01);
  // It started 30 seconds ago and ends 30 seconds from now. Its close of 9.0 would pull the fast
  // average up and hide the bearish trend if it were used.
  unfinished.push_back(Candle{now - 30000, 9.0, 9.0, 9.0, 9.0, 1.0});  // still running
  std::vector<Candle> duplicated = minute_bars(now, 30, 1.0, 0.01);
  Candle replaced = duplicated.back();
  // The closes rise from 1.0 to 1.29, then the copy drops the newest to 0.2. The fast average
  // reacts more strongly and falls through the slow one in that single bar, giving the cross.
  replaced.close = 0.2;
  duplicated.push_back(replaced);  // a later copy of the newest minute wins
  struct Case {
    const char* name;
    std::vector<Candle> bars;
    bool available;
    bool bearish;
    bool cross;
  };
  const std::vector<Case> cases = {
      {"falling closes are bearish", minute_bars(now, 64, 2.0, -0.01), true, true, false},
      {"rising closes are not", minute_bars(now, 64, 1.0, 0.01), true, false, false},
      {"21 bars are too few", minute_bars(now, 21, 2.0, -0.01), false, false, false},
      {"a missing minute among the newest 22", gap_recent, false, false, false},
      {"a missing minute further back", gap_old, true, true, false},
      {"newest bar ended 100 s ago", minute_bars(now, 64, 2.0, -0.01, 100000), false, false, false},
      {"a running bar is left out", unfinished, true, true, false},
      {"the later copy of a minute wins and crosses down", duplicated, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExitEvidence evidence = exit_evidence_from({}, c.bars, now);
    EXPECT_EQ(evidence.ema_available, c.available);
    EXPECT_EQ(evidence.ema_bearish, c.bearish);
    EXPECT_EQ(evidence.ema_sell_cross, c.cross);
    EXPECT_FALSE(evidence.flow_available);
  }
  const ExitEvidence rising = exit_evidence_from({}, minute_bars(now, 64, 1.0, 0.01), now);
  // The stamp is the start of the newest bar, not its end, so it is already 70 seconds old for a
  // bar that finished 10 seconds ago.
  EXPECT_EQ(rising.ema_stamp, now - 10000 - 60000);
  EXPECT_GT(rising.ema9, rising.ema21);
}

// A market whose answers are set through public fields, so a test can change them between calls or
// make the trade read throw.
class ScriptedMarket final : public MarketSource {
 public:
  bool trades_fail = false;
  std::vector<RecentTrade> trades;
  std::vector<Candle> bars;

  std::optional<TokenRecord> token_copy(std::string_view) const override { return std::nullopt; }
  CandleBars candle_bars(const std::string&, std::string_view label, bool completed,
                         std::optional<int64_t>) const override {
    // Refuses other requests, so evidence built from a different bar size or from running bars
    // could not make the test below pass.
    if (label != "1m" || !completed) {
      throw std::logic_error("the exit evidence reads completed one-minute bars");
    }
    return std::make_shared<const std::vector<Candle>>(bars);
  }
  std::vector<RecentTrade> recent_trades(std::string_view) const override {
    if (trades_fail) {
      throw std::runtime_error("stream state unavailable");
    }
    return trades;
  }
};

// Six sells are just enough for flow and 30 bars are enough for the averages. Once the trade read
// throws, the exception must stay inside the evidence function: flow turns unavailable while the
// averages from the candles are still delivered.
TEST(PositionBrainEvidence, MarketFailuresLeaveOnlyTheirHalfUnavailable) {
  ScriptedMarket market;
  for (int i = 0; i < 6; ++i) {
    market.trades.push_back(trade(kStart - 1000, TradeSide::Sell, 1.0));
  }
  market.bars = minute_bars(kStart, 30, 2.0, -0.01);
  EXPECT_TRUE(market_exit_evidence(market, "MintAAA", kStart).flow_available);
  market.trades_fail = true;
  const ExitEvidence evidence = market_exit_evidence(market, "MintAAA", kStart);
  EXPECT_FALSE(evidence.flow_available);
  EXPECT_TRUE(evidence.ema_available);
}

}  // namespace
}  // namespace position_brain_test
}  // namespace tavrin
