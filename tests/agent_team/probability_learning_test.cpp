/*
 * Checks how closed trades turn into samples in a JSON store, and how those samples shift a raw
 * score into a calibrated probability. The fixture gives the learner a storage and a clock from
 * one test runtime. Tests then either plant a store on disk by hand or feed closes through
 * record_outcome, and read the result back as a report or as the parsed file. That file is the
 * state shared by both directions, so the later tests cover what happens when it is edited,
 * unreadable, impossible to save, or used from two threads.
 */
#include "agent_team/probability_learning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/disk_full.h"
#include "kit/log_capture.h"
#include "kit/test_runtime.h"
#include "platform/errors.h"
#include "platform/state_json.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace probability_learning_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::DoubleNear;
using ::testing::HasSubstr;

constexpr const char* kStrategy = "primary_trend_wave";

// Reads in binary mode so that comparisons before and after a step are byte for byte. A missing
// file comes back as an empty string, so checks on existence use fs::exists instead.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces the file as an editor would (a new file renamed over the old one).
void write_text(const fs::path& file, const std::string& text) {
  // The temporary file sits beside the target, which keeps the rename within one file system.
  const fs::path next = file.string() + ".edit";
  {
    // The inner scope closes and flushes the stream before the rename; otherwise the text could
    // still be in the buffer when the file takes its final name.
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(next, file);
}

// The pnl sign follows won, so a planted sample does not contradict itself. Samples built here
// carry no trade id.
Json sample(double p, bool won, const std::string& regime = "risk-on") {
  return Json{{"p", p}, {"won", won}, {"pnl", won ? 1.0 : -1.0}, {"regime", regime}};
}

Json samples(int count, double p, bool won, const std::string& regime = "risk-on") {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    out.push_back(sample(p, won, regime));
  }
  return out;
}

// The validation argument holds running sums and their count, not means. Leaving it out plants a
// bucket with no checks, which cannot trigger a rollback.
Json bucket(Json bucket_samples, Json validation = Json::object()) {
  return Json{{"samples", std::move(bucket_samples)}, {"validation", std::move(validation)}};
}

Json features(const std::string& regime) { return Json{{"version", "evidence-v2"}, {"regime", regime}}; }

class ProbabilityLearningTest : public ::testing::Test {
 protected:
  fs::path store_path() const { return runtime_.data_dir() / "probability_learning.json"; }

  // Writes a store holding one bucket for the live account.
  void write_bucket(const Json& live_bucket) {
    // The key has the form account:strategy in lower case, matching what bucket_key produces.
    // Empty trained_ids means that planted samples do not make a later close look like a
    // duplicate.
    Json store = Json{{"strategies", Json{{std::string("live:") + kStrategy, live_bucket}}},
                      {"trained_ids", Json::array()},
                      {"trades", 0}};
    write_text(store_path(), dump_state_json(store));
  }

  Json stored() const { return parse_state_json(read_text(store_path())); }

  // Defaults describe a close that gets learned: live account, risk-on regime, raw score 0.6.
  // Tests change single fields afterwards to reach other paths. The account field picks the
  // bucket; a trade_id starting with "paper:" still lands under "live:".
  ClosedTrade close(double pnl, const std::string& trade_id, double raw = 0.6) const {
    return ClosedTrade{.strategy = kStrategy,
                       .raw_probability = raw,
                       .pnl = pnl,
                       .account = "live",
                       .trade_id = trade_id,
                       .features = features("risk-on")};
  }

  // Declaration order matters here: storage_ is built from runtime_, and learning_ from both, so
  // members must stay in this sequence.
  kit::TestRuntime runtime_;
  Storage storage_{runtime_.root(), runtime_.clock()};
  ProbabilityLearning learning_{storage_, runtime_.clock()};
};

// With no samples the probability and the candidate both equal the raw score, the Brier means are
// null rather than 0, and uncertainty is 0.5.
TEST_F(ProbabilityLearningTest, EmptyStoreReportsTheClampedRawScore) {
  const Json report = learning_.calibration_report(kStrategy, 0.6).to_json();
  EXPECT_EQ(report, Json::parse(R"({"probability":0.6,"candidate":0.6,"samples":0,
      "scope":"account and strategy prior","status":"provisional score","baseline_brier":null,
      "candidate_brier":null,"validation_samples":0,"version":"evidence-v2","uncertainty":0.5})"));
}

// One row of the estimate table. raw is Json so that a row can pass text or an out-of-range
// number. probability is the value to use, while candidate is what the samples suggest; the two
// differ only in the row that rolls back.
struct EstimateCase {
  const char* name;
  Json bucket;
  Json raw;
  std::string regime;
  double probability;
  double candidate;
  int64_t samples;
  std::string scope;
  std::string status;
};

TEST_F(ProbabilityLearningTest, EstimateTable) {
  // Sums over 30 checks: 6.0 / 30 = 0.2 for the baseline and 6.45 / 30 = 0.215 for the candidate.
  // That gap of 0.015 is enough to roll back, whereas the 0.005 gap of the 6.15 row is not.
  const Json checks30 = Json{{"count", 30}, {"baseline_brier", 6.0}, {"candidate_brier", 6.45}};
  Json other_regime = samples(25, 0.6, true, "risk-off");
  // Twenty wins at 0.62 lie close enough to the queried 0.6 to count as local, while the five
  // losses at 0.2 share the regime but fall outside the score band. The expected sample count is
  // therefore 20, not 25.
  Json mixed_local = samples(20, 0.62, true, "risk-on");
  for (const Json& far : samples(5, 0.2, false, "risk-on")) {
    mixed_local.push_back(far);
  }
  // The row with one usable sample shows the blend without a cap: the raw score weighs as much as
  // 24 samples, so (1 + 24 * 0.6) / 25 = 0.616. By the same blend ten wins would give 24.4 / 34,
  // about 0.718, and thirty would give 44.4 / 54, about 0.822, so the caps of 0.03 and 0.12 decide
  // those rows. A count of 29.9 stays below the 30 checks a rollback needs.
  const std::vector<EstimateCase> cases = {
      {"ten won samples move at most 0.03", bucket(samples(10, 0.6, true)), 0.6, "risk-on", 0.63, 0.63, 10,
       "account and strategy prior", "provisional score"},
      {"thirty won samples move at most 0.12", bucket(samples(30, 0.6, true)), 0.6, "risk-on", 0.72, 0.72, 30,
       "score band and regime", "bounded calibration"},
      {"samples of another regime never form the local scope", bucket(other_regime), 0.6, "risk-on", 0.63, 0.63, 25,
       "account and strategy prior", "provisional score"},
      {"twenty local samples form the local scope", bucket(mixed_local), 0.6, "risk-on", 0.63, 0.63, 20,
       "score band and regime", "provisional score"},
      {"candidate mean 0.215 over 30 checks rolls back", bucket(samples(10, 0.6, true), checks30), 0.6, "risk-on", 0.6,
       0.63, 10, "account and strategy prior", "baseline rollback"},
      {"candidate mean 0.205 does not roll back",
       bucket(samples(10, 0.6, true), Json{{"count", 30}, {"baseline_brier", 6.0}, {"candidate_brier", 6.15}}), 0.6,
       "risk-on", 0.63, 0.63, 10, "account and strategy prior", "provisional score"},
      {"29 checks never roll back",
       bucket(samples(10, 0.6, true), Json{{"count", 29.9}, {"baseline_brier", 0.0}, {"candidate_brier", 29.0}}),
       0.6, "risk-on", 0.63, 0.63, 10, "account and strategy prior", "provisional score"},
      {"raw score above range reads as 0.99", bucket(Json::array()), 1.5, "risk-on", 0.99, 0.99, 0,
       "account and strategy prior", "provisional score"},
      {"raw score below range reads as 0.01", bucket(Json::array()), -2, "risk-on", 0.01, 0.01, 0,
       "account and strategy prior", "provisional score"},
      {"raw score that is no number reads as 0.55", bucket(Json::array()), "high", "risk-on", 0.55, 0.55, 0,
       "account and strategy prior", "provisional score"},
      {"unusable samples are skipped",
       bucket(Json::array({sample(0.6, true), Json{{"p", 0.6}, {"won", "yes"}}, 7, Json{{"p", 0.6}}})), 0.6, "risk-on",
       (1 + 24 * 0.6) / 25, (1 + 24 * 0.6) / 25, 1, "account and strategy prior", "provisional score"},
      {"a bucket that is not an object is empty", Json::array({1, 2}), 0.6, "risk-on", 0.6, 0.6, 0,
       "account and strategy prior", "provisional score"},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the store under the same learner, so the table also relies on the
    // learner noticing the replaced file.
    write_bucket(c.bucket);
    const CalibrationReport report = learning_.calibration_report(kStrategy, c.raw, "live", features(c.regime));
    EXPECT_THAT(report.probability, DoubleNear(c.probability, 1e-12));
    EXPECT_THAT(report.candidate, DoubleNear(c.candidate, 1e-12));
    EXPECT_EQ(report.samples, c.samples);
    EXPECT_EQ(report.scope, c.scope);
    EXPECT_EQ(report.status, c.status);
  }
}

// The store keeps sums and the report gives means. Account and features are left out of the call,
// and the live bucket is still the one found.
TEST_F(ProbabilityLearningTest, RollbackReportsBothBrierMeans) {
  write_bucket(bucket(samples(10, 0.6, true), Json{{"count", 30}, {"baseline_brier", 6.0}, {"candidate_brier", 6.45}}));
  const CalibrationReport report = learning_.calibration_report(kStrategy, 0.6);
  // Asserts rather than expects, because the lines below dereference both optionals.
  ASSERT_TRUE(report.baseline_brier && report.candidate_brier);
  EXPECT_THAT(*report.baseline_brier, DoubleNear(0.2, 1e-12));
  EXPECT_THAT(*report.candidate_brier, DoubleNear(0.215, 1e-12));
  EXPECT_EQ(report.validation_samples, 30);
  // The spread uses the 10 samples behind the estimate, not the 30 validation checks: sqrt(0.25 /
  // 10) is about 0.158.
  EXPECT_THAT(report.uncertainty, DoubleNear(std::sqrt(0.25 / 10), 1e-12));
}

// Goes through record_outcome instead of a planted bucket and must reach the same caps: 0.63 after
// ten wins, 0.72 after thirty.
TEST_F(ProbabilityLearningTest, LearnedClosesCalibrateTheirBucket) {
  for (int i = 0; i < 10; ++i) {
    learning_.record_outcome(close(2.5, "paper:" + std::to_string(i)));
  }
  EXPECT_THAT(learning_.probability_for(kStrategy, 0.6, "live", features("risk-on")), DoubleNear(0.63, 1e-12));
  for (int i = 10; i < 30; ++i) {
    learning_.record_outcome(close(2.5, "paper:" + std::to_string(i)));
  }
  const CalibrationReport report = learning_.calibration_report(kStrategy, 0.6, "live", features("risk-on"));
  EXPECT_THAT(report.probability, DoubleNear(0.72, 1e-12));
  EXPECT_EQ(report.status, "bounded calibration");

  const Json store = stored();
  const Json& learned = store["strategies"]["live:primary_trend_wave"];
  EXPECT_EQ(learned["trades"], 30);
  EXPECT_EQ(learned["wins"], 30);
  EXPECT_EQ(learned["losses"], 0);
  EXPECT_DOUBLE_EQ(learned["net_pnl"].get<double>(), 75.0);
  EXPECT_EQ(store["trades"], 30);
  EXPECT_EQ(store["trained_ids"].size(), 30u);
  EXPECT_EQ(learned["validation"]["count"], 30);
  // Each win at raw score 0.6 adds (1 - 0.6)^2 = 0.16 to the baseline sum, whatever the calibrated
  // value was by then.
  EXPECT_THAT(learned["validation"]["baseline_brier"].get<double>(), DoubleNear(30 * 0.16, 1e-9));
}

// Covers the conversions made on the way in: raw score 1.5 is stored as 0.99, the text "0.0"
// becomes a number, and features without a version are marked "legacy".
TEST_F(ProbabilityLearningTest, SampleRecordsTheClose) {
  ClosedTrade trade = close(0.0, "paper:abc", 1.5);
  trade.return_fraction = "0.0";
  trade.exit_reason = "STOP";
  trade.features = Json{{"regime", "mixed"}};
  learning_.record_outcome(trade);
  const Json learned = stored()["strategies"]["live:primary_trend_wave"];
  EXPECT_EQ(learned["samples"][0], Json::parse(R"({"p":0.99,"won":false,"pnl":0.0,"return_fraction":0.0,
      "regime":"mixed","exit_reason":"STOP","version":"legacy","trade_id":"paper:abc"})"));
  EXPECT_EQ(learned["losses"], 1) << "a close at exactly 0 is a loss";
  // Prequential: the empty bucket's candidate (the raw score) is scored on this outcome.
  EXPECT_THAT(learned["validation"]["baseline_brier"].get<double>(), DoubleNear(0.99 * 0.99, 1e-12));
  EXPECT_THAT(learned["validation"]["candidate_brier"].get<double>(), DoubleNear(0.99 * 0.99, 1e-12));
}

// Rejected closes must not even create the store file. Since none is written, the cases stay
// independent of each other.
TEST_F(ProbabilityLearningTest, ClosesThatAreNotLearned) {
  struct Case {
    const char* name;
    ClosedTrade trade;
  };
  ClosedTrade unverified = close(3.0, "a");
  unverified.verified = false;
  ClosedTrade absent = close(3.0, "b");
  absent.pnl = nullptr;
  ClosedTrade text = close(3.0, "c");
  text.pnl = "lots";
  const std::vector<Case> cases = {{"unverified", unverified}, {"absent pnl", absent}, {"pnl no number", text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    learning_.record_outcome(c.trade);
    EXPECT_FALSE(fs::exists(store_path()));
  }
}

TEST_F(ProbabilityLearningTest, DuplicateTradeIdLeavesTheFileUntouched) {
  learning_.record_outcome(close(1.0, "live:sig1"));
  const std::string before = read_text(store_path());
  const auto written = fs::last_write_time(store_path());
  runtime_.clock().advance_ms(5000);
  // The repeated id comes with a different pnl, so the id alone has to decide that this close is
  // already learned.
  learning_.record_outcome(close(-4.0, "live:sig1"));
  EXPECT_EQ(read_text(store_path()), before);
  EXPECT_EQ(fs::last_write_time(store_path()), written);
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 1);

  // Closes without a trade id have no identity, so each is learned.
  learning_.record_outcome(close(1.0, ""));
  learning_.record_outcome(close(1.0, ""));
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 3);
}

// Account and strategy are trimmed or lower-cased into one key, so differently typed names share a
// bucket while "Paper" stays apart from "live". An empty strategy name is learned under
// "momentum".
TEST_F(ProbabilityLearningTest, BucketKeysFoldCaseAndBlanks) {
  ClosedTrade spaced = close(1.0, "x1");
  spaced.strategy = "  PRIMARY_Trend_Wave ";
  spaced.account = "LIVE";
  learning_.record_outcome(spaced);
  EXPECT_EQ(learning_.calibration_report("primary_trend_wave", 0.6, "live").samples, 1);
  EXPECT_EQ(learning_.calibration_report("primary_trend_wave", 0.6, "Paper").samples, 0);

  ClosedTrade unnamed = close(1.0, "x2");
  unnamed.strategy = "";
  learning_.record_outcome(unnamed);
  EXPECT_EQ(learning_.calibration_report("momentum", 0.6, "live").samples, 1);
  EXPECT_EQ(ProbabilityLearning::bucket_key("Live", " Primary_Momentum_Breakout "), "live:primary_momentum_breakout");
}

TEST_F(ProbabilityLearningTest, SampleWindowKeepsTheNewestThousand) {
  Json full = samples(1000, 0.3, false);
  // Marks the oldest sample with a pnl no other sample has, so its removal can be seen at index 0.
  full[0]["pnl"] = -99.0;
  Json b = bucket(full, Json{{"count", 1000}, {"baseline_brier", 90.0}, {"candidate_brier", 95.0}});
  b["trades"] = 1000;
  b["losses"] = 1000;
  write_bucket(b);
  learning_.record_outcome(close(1.0, "newest", 0.3));
  const Json learned = stored()["strategies"]["live:primary_trend_wave"];
  ASSERT_EQ(learned["samples"].size(), 1000u);
  EXPECT_EQ(learned["samples"][0]["pnl"], -1.0) << "the oldest sample was pushed out";
  EXPECT_EQ(learned["samples"][999]["trade_id"], "newest");
  // Only the sample list is limited to 1000. The trade total and the validation count keep growing
  // past it.
  EXPECT_EQ(learned["trades"], 1001);
  EXPECT_EQ(learned["validation"]["count"], 1001);
}

// One learner lives through all the edits, so every changed count proves a reload. Deleting the
// file takes it back to an empty store instead of leaving old samples in use.
TEST_F(ProbabilityLearningTest, HandEditedFileIsPickedUp) {
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 0);
  write_bucket(bucket(samples(10, 0.6, true)));
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 10);
  write_bucket(bucket(samples(12, 0.6, true)));
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 12);
  fs::remove(store_path());
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 0);
}

TEST_F(ProbabilityLearningTest, UnreadableStoreIsKeptAsideWithOneLogLine) {
  // Two ways to be unreadable: JSON cut off midway, and valid JSON whose top level is an array
  // instead of an object.
  for (const std::string& content : {std::string("{\"strategies\": {\"live:x\""), std::string("[1, 2]")}) {
    SCOPED_TRACE(content);
    // The test clock does not move between passes, so both would use the same aside name. Clearing
    // the directory frees that name, and it must be recreated before write_text can open a file in
    // it.
    fs::remove_all(runtime_.data_dir());
    fs::create_directories(runtime_.data_dir());
    write_text(store_path(), content);
    kit::LogCapture log;
    EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 0);
    const fs::path aside = runtime_.data_dir() / "probability_learning.json.unreadable-20231114T221320.000Z";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(read_text(aside), content);
    EXPECT_FALSE(fs::exists(store_path()));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr("probability_learning.json.unreadable-20231114T221320.000Z"));

    // Learning starts over in a new store once the bad file has been moved, and the event is not
    // logged a second time.
    learning_.record_outcome(close(1.0, "fresh"));
    EXPECT_EQ(read_text(aside), content) << "learning never touches the kept file";
    EXPECT_EQ(stored()["trades"], 1);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// Occupies the plain aside name and its suffixes -1 to -9, so no name is left to move the bad
// store to. Reading then still answers with no samples, but recording throws, because saving would
// overwrite content that was never kept.
TEST_F(ProbabilityLearningTest, UnreadableStoreThatCannotBeKeptAsideBlocksLearning) {
  write_text(store_path(), "not json");
  const std::string stamp = "20231114T221320.000Z";
  write_text(runtime_.data_dir() / ("probability_learning.json.unreadable-" + stamp), "earlier");
  for (int n = 1; n < 10; ++n) {
    write_text(runtime_.data_dir() / ("probability_learning.json.unreadable-" + stamp + "-" + std::to_string(n)),
               "earlier");
  }
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 0);
  EXPECT_THROW(learning_.record_outcome(close(1.0, "t")), TavrinError);
  EXPECT_EQ(read_text(store_path()), "not json");
  EXPECT_EQ(read_text(runtime_.data_dir() / ("probability_learning.json.unreadable-" + stamp)), "earlier");

  // Once the file is repaired by hand, learning resumes.
  fs::remove(store_path());
  learning_.record_outcome(close(1.0, "t"));
  EXPECT_EQ(stored()["trades"], 1);
}

TEST_F(ProbabilityLearningTest, FailedSaveReachesTheCallerAndLearnsNothing) {
  learning_.record_outcome(close(1.0, "first"));
  const std::string before = read_text(store_path());
  {
    // The simulated full disk lasts for this scope only, so the retry further down can save.
    kit::DiskFull full;
    try {
      learning_.record_outcome(close(1.0, "second"));
      FAIL() << "the failed save was not reported";
    } catch (const TavrinError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::OS);
    }
    // Queried while saving still fails: the second close must not have stayed in memory as a
    // sample.
    EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 1) << "nothing half learned";
  }
  EXPECT_EQ(read_text(store_path()), before);

  // Repeats the same trade id on purpose. Had the failed attempt left the id among the trained
  // ones, this close would be dropped as a duplicate and the count would stay at 1.
  learning_.record_outcome(close(1.0, "second"));
  EXPECT_EQ(learning_.calibration_report(kStrategy, 0.6).samples, 2) << "the failed close was not marked learned";
  EXPECT_THAT(stored()["trained_ids"], Contains("second"));
}

// Each close reads, changes and saves the whole store, so two unguarded threads could overwrite
// each other's update. The prefixes keep the 2 * 15 ids distinct, which means a total below 30 can
// only come from a lost update, not from duplicate filtering.
TEST_F(ProbabilityLearningTest, ConcurrentClosesKeepEveryUpdate) {
  auto learn = [this](const std::string& prefix) {
    for (int i = 0; i < 15; ++i) {
      learning_.record_outcome(close(1.0, prefix + std::to_string(i)));
      (void)learning_.calibration_report(kStrategy, 0.6);
    }
  };
  std::thread a(learn, "a");
  std::thread b(learn, "b");
  a.join();
  b.join();
  EXPECT_EQ(stored()["trades"], 30);
  EXPECT_EQ(stored()["trained_ids"].size(), 30u);
}

// Each account has to reach 30 samples by itself; 40 live ones do not make up for 12 paper ones.
// Until then the paper score and the agreement are null, not false, so that missing evidence
// cannot be read as disagreement.
TEST_F(ProbabilityLearningTest, SharedEvidenceNeedsThirtySamplesPerAccount) {
  Json store = Json{{"strategies",
                     Json{{"live:primary_trend_wave", bucket(samples(40, 0.6, true))},
                          {"paper:primary_trend_wave", bucket(samples(12, 0.6, true))}}},
                    {"trained_ids", Json::array()}};
  write_text(store_path(), dump_state_json(store));
  const Json evidence = learning_.shared_evidence(kStrategy, 0.6, features("risk-on")).to_json();
  EXPECT_EQ(evidence["status"], "collecting independent account evidence");
  EXPECT_EQ(evidence["live_samples"], 40);
  EXPECT_EQ(evidence["paper_samples"], 12);
  EXPECT_THAT(evidence["live_calibrated_score"].get<double>(), DoubleNear(0.72, 1e-12));
  EXPECT_TRUE(evidence["paper_calibrated_score"].is_null());
  EXPECT_TRUE(evidence["agreement"].is_null());
  EXPECT_EQ(evidence["controls_execution"], false);

  // Thirty losses pull the paper score down by the full 0.12, from 0.6 to 0.48. The live score
  // stays at 0.72, which leaves a gap of 0.24.
  store["strategies"]["paper:primary_trend_wave"] = bucket(samples(30, 0.6, false));
  write_text(store_path(), dump_state_json(store));
  const SharedEvidence both = learning_.shared_evidence(kStrategy, 0.6, features("risk-on"));
  EXPECT_EQ(both.status, "cross-account evidence available");
  ASSERT_TRUE(both.agreement.has_value());
  EXPECT_FALSE(*both.agreement) << "0.72 and 0.48 differ by more than 0.1";
}

}  // namespace
}  // namespace probability_learning_test
}  // namespace tavrin
