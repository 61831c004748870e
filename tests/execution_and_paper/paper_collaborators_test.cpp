/*
 * Drives whole paper trades, from quotes through entry and monitored seconds to the close, and
 * checks what they leave in the journal, the exit memory, the calibration and the recording. The
 * fixture builds the market, the stores and the learning parts first, binds them in one
 * collaborators object and hands that to the paper market. No background monitor runs: a test
 * advances the manual clock, records a quote and calls tick() itself. Fills reach the recorder
 * through a hook on the storage's journal. Token records are changed under the market's lock, held
 * positions under the city's.
 */
#include "execution_and_paper/paper_collaborators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "execution_and_paper/paper_team_bridge.h"
#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "kit/paper_market_fixture.h"
#include "kit/test_runtime.h"
#include "market_data/live_market.h"
#include "market_data/recorder_market.h"
#include "platform/http_client.h"
#include "trading_core/activity_record.h"
#include "trading_core/number.h"

namespace tavrin {
namespace paper_collaborators_test {
namespace {

const std::string MINT = kit::numbered_mint("Pw", 1);
const std::string POOL = "Pool1111111111111111111111111111111111111111";

// A paper market over a real market service, bound to the real rotation, quality gate, entry
// gate, entry team, calibration and paper exit brain through the production adapter.
class WiredPaperMarket : public ::testing::Test {
 protected:
  // The order matters because the parts are passed on by reference: storage and ledger come before
  // what learns from them, the recorder source before the recorder, and the paper market last.
  // Creating a part later than its user would dereference an empty pointer.
  void SetUp() override {
    market = kit::open_market(kit::market_options(rt.clock(), env, rt.data_dir(), dex.base_url(), http), settings);
    storage = std::make_unique<Storage>(rt.root(), rt.clock());
    ledger = std::make_unique<ActivityRecord>(rt.root() / "activity.sqlite3", rt.clock());
    team = make_bot_team(*ledger, rt.clock(), phases);
    rotation = std::make_unique<TradeRotation>(*storage, rt.clock());
    calibration = std::make_unique<ProbabilityLearning>(*storage, rt.clock());
    brain = std::make_unique<PositionBrain>("paper", *storage, *calibration, rt.clock(),
                                           [](const std::string&, const std::string&, const Json&) {});
    recorder_source = std::make_unique<LiveMarketRecorderSource>(*market);
    recorder = std::make_unique<TradeRecorder>(rt.data_dir() / TRADE_VIDEO_FILE, *recorder_source, rt.clock());
    // From here on a row written to the journal also goes to the recorder. The hook holds a
    // pointer to this fixture, so it has to be removed before the recorder is destroyed.
    storage->set_journal_recorder([this](const Json& row) { recorder->record_journal(row); });
    collaborators = std::make_unique<LivePaperCollaborators>(PaperCollaboratorParts{.market = *market,
                                                                                    .rotation = *rotation,
                                                                                    .team = *team,
                                                                                    .calibration = *calibration,
                                                                                    .brain = *brain,
                                                                                    .clock = rt.clock(),
                                                                                    .recorder = *recorder});
    data = std::make_unique<LiveMarketData>(*market);
    Config config;
    config.starting_cash = 10000.0;
    city = std::make_unique<TavrinCity>(config, 42);
    PaperMarketOptions options;
    // Both background threads are switched off, so a review happens exactly when a test calls
    // tick(), and at the clock time the test has set.
    options.pricing.spawn_worker = false;
    options.spawn_monitor = false;
    paper = std::make_unique<PaperMarket>(
        *city, *data, [this]() -> SharedSettings& { return settings; },
        [this](const std::string& kind, const std::string& message, const std::string&, const std::string&,
               const Json&) {
          // Guards the event list, as the callback may be called from a thread other than the
          // test's.
          std::lock_guard guard(events_mutex);
          events.push_back(kind + ": " + message);
        },
        *collaborators, *storage, rt.runtime(), budget, options);
    {
      // The token has to be in the table before the first quote, because quote() dereferences the
      // lookup without a null check. The inner scope gives the market's lock back before any test
      // runs.
      std::lock_guard guard(market->lock);
      TokenRecord record;
      record.mint = MINT;
      record.symbol = "WIRE";
      record.name = "Wired";
      record.market_cap = 100000.0;
      record.liquidity = 1e6;
      record.scout_checked_at = 1;
      market->tokens_locked().put(record);
    }
  }

  // Taken down against the order of use: the paper market first, as it refers to the rest, then
  // the journal hook before the recorder it calls, and the recorder before the market its source
  // reads.
  void TearDown() override {
    paper.reset();
    storage->set_journal_recorder({});
    recorder.reset();
    market.reset();
  }

  // An accepted quote of MINT at the clock's time, through the market's one recording step.
  void quote(double price) {
    // The time is read once, so the record's stamp and the recorded price agree to the
    // millisecond; the recording test compares frame times with it. The lock covers both changes,
    // so no reader sees a new price with an old stamp.
    const int64_t at = rt.clock().now_ms();
    std::lock_guard guard(market->lock);
    TokenRecord& record = *market->tokens_locked().find(MINT);
    record.price = price;
    record.price_updated_at = at;
    record.price_source = std::string(SOURCE_DEXSCREENER);
    record.quote_pool = POOL;
    market->_record_price(MINT, price, at);
  }

  std::vector<Json> journal_rows(const std::string& action) const {
    std::vector<Json> rows;
    for (const Json& row : storage->account_journal("paper")) {
      // A row without an action compares as an empty string and is left out.
      if (row.value("action", "") == action) {
        rows.push_back(row);
      }
    }
    return rows;
  }

  kit::TestRuntime rt;
  kit::FakeService dex;
  CurlHttpClient http;
  EnvStore env;
  SharedSettings settings{kit::paper_settings()};
  std::unique_ptr<LiveMarket> market;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<ActivityRecord> ledger;
  ReviewPhaseCache phases;
  std::shared_ptr<const BotTeam> team;
  std::unique_ptr<TradeRotation> rotation;
  std::unique_ptr<ProbabilityLearning> calibration;
  std::unique_ptr<PositionBrain> brain;
  std::unique_ptr<LiveMarketRecorderSource> recorder_source;
  std::unique_ptr<TradeRecorder> recorder;
  std::unique_ptr<LivePaperCollaborators> collaborators;
  std::unique_ptr<LiveMarketData> data;
  std::unique_ptr<TavrinCity> city;
  // Initialized from the runtime's clock, so the runtime has to stay declared above it.
  QuoteBudget budget{rt.clock()};
  std::unique_ptr<PaperMarket> paper;
  std::mutex events_mutex;
  std::vector<std::string> events;
};

TEST_F(WiredPaperMarket, OpensReviewsAndClosesThroughTheRealComponents) {
  // Three quotes a second apart build some price history, and the one after the loop is stamped at
  // the moment of entry, so the position opens on a price of age zero.
  for (const double price : {0.0100, 0.0101, 0.0102}) {
    quote(price);
    rt.clock().advance_ms(1000);
  }
  quote(0.0102);
  const int64_t opened_ms = rt.clock().now_ms();
  Json decision{{"symbol", MINT}, {"strategy", "manual"}};
  const Position opened = paper->open(decision, settings.snapshot(), 25.0);
  const Json* trade_value = opened.extras.find("trade_id");
  ASSERT_NE(trade_value, nullptr);
  const std::string trade_id = trade_value->get<std::string>();
  ASSERT_FALSE(trade_id.empty());
  const std::vector<Json> open_rows = journal_rows("OPEN");
  ASSERT_EQ(open_rows.size(), 1u);
  EXPECT_EQ(open_rows[0].value("mint", ""), MINT);
  EXPECT_EQ(open_rows[0].value("trade_id", ""), trade_id);

  // The position as an automatic entry holds it: the monitor's review goes to the exit brain
  // and the full sale feeds the calibration.
  {
    std::lock_guard holder(city->lock());
    ASSERT_EQ(city->state.positions.size(), 1u);
    Position& held = city->state.positions[0];
    held.extras.set("manual", false);
    // This strategy name also selects the calibration bucket that is examined after the close.
    held.extras.set("strategy", "momentum_breakout");
    held.extras.set("raw_probability", 0.66);
  }
  // The brain keeps a memory once it has seen some seconds of price action past the entry.
  for (int second = 1; second <= 12; ++second) {
    // The order within a second is clock, quote, review, so the monitor meets a current price at
    // every tick. Twelve steps of 0.00001 lift the price from 0.0102 to 0.01032, about 1.2%, small
    // enough that no exit is due.
    rt.clock().advance_ms(1000);
    quote(0.0102 + 0.00001 * second);
    paper->tick();
  }
  ASSERT_EQ(city->state.positions.size(), 1u) << "the review must not sell a flat position";
  {
    // The pointer refers into the held position, so the lock is kept while the report is read and
    // released before the market is used again. A null reason means the review found no cause to
    // sell.
    std::lock_guard holder(city->lock());
    const Json* report = city->state.positions[0].extras.find("exit_review");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->value("learning_account", ""), "paper") << report->dump();
    EXPECT_TRUE((*report)["reason"].is_null()) << report->dump();
  }
  // Flushing writes the brain's memory out, so the file read on the next line is up to date.
  brain->flush();
  EXPECT_TRUE(storage->load_json("position_brain_paper.json", Json::object()).contains(trade_id))
      << "the review did not reach the exit brain";

  // A setup signalled after the entry passes the rotation (a later gate refuses it here), and
  // leaves the rotation's history cached.
  const auto automatic_refusal = [&]() -> std::string {
    Json automatic{{"symbol", MINT},
                   {"strategy", "momentum_breakout"},
                   {"confidence", 0.7},
                   {"raw_probability", 0.66},
                   {"features",
                    {{"entry_brain",
                      {{"strategy", "momentum_breakout"}, {"triggered", true}, {"signal_bar", opened_ms + 2000}}}}},
                   {"entry_approval", {{"mint", MINT}}}};
    try {
      paper->open(automatic, settings.snapshot());
    } catch (const ValueError& error) {
      return error.what();
    }
    return "<entered>";
  };
  const std::string before_exit = automatic_refusal();
  EXPECT_NE(before_exit, "<entered>");
  // Only a text that begins with the rotation's prefix would fail here; which later gate refuses
  // is left open.
  EXPECT_EQ(before_exit.rfind("Token rotation", 0), std::string::npos) << before_exit;
  EXPECT_EQ(journal_rows("OPEN").size(), 1u);

  const std::optional<Json> closed = paper->close(MINT, "MANUAL");
  ASSERT_TRUE(closed.has_value());
  const std::vector<Json> close_rows = journal_rows("CLOSE");
  ASSERT_EQ(close_rows.size(), 1u);
  EXPECT_EQ(close_rows[0].value("trade_id", ""), trade_id);
  EXPECT_TRUE(city->state.positions.empty());

  const Json learned = storage->load_json("probability_learning.json", Json::object());
  ASSERT_TRUE(learned.contains("trained_ids")) << learned.dump();
  // The list has to hold this one trade and nothing else, so the sale was learned from once and
  // the refused entries not at all.
  EXPECT_EQ(learned["trained_ids"], Json::array({trade_id}));
  const std::string bucket = ProbabilityLearning::bucket_key("paper", "momentum_breakout");
  ASSERT_TRUE(learned["strategies"].contains(bucket)) << learned.dump();
  EXPECT_EQ(learned["strategies"][bucket]["samples"].size(), 1u);

  EXPECT_FALSE(storage->load_json("position_brain_paper.json", Json::object()).contains(trade_id))
      << "the exit memory of the closed trade was kept";
  // The close dropped the cached rotation history, so the same setup now predates the exit.
  EXPECT_EQ(automatic_refusal(), ROTATION_WAIT_FOR_NEW_SETUP);

  for (const std::string& event : events) {
    EXPECT_EQ(event.find("Exit memory could not be saved"), std::string::npos) << event;
  }
}

// The exit monitor hands every held position to the trade recorder and the journal hands it
// every fill: the recording runs from the entry through the monitored seconds to the close.
TEST_F(WiredPaperMarket, RecordsTheTradeFromEntryToExit) {
  for (const double price : {0.0100, 0.0101, 0.0102}) {
    quote(price);
    rt.clock().advance_ms(1000);
  }
  quote(0.0102);
  Json decision{{"symbol", MINT}, {"strategy", "manual"}};
  const Position opened = paper->open(decision, settings.snapshot(), 25.0);
  const std::string trade_id = opened.extras.find("trade_id")->get<std::string>();
  // Collects the time of every quote that a tick follows, as the expected frame times.
  std::vector<int64_t> quoted;
  for (int second = 1; second <= 3; ++second) {
    rt.clock().advance_ms(1000);
    quote(0.0102 + 0.00001 * second);
    quoted.push_back(rt.clock().now_ms());
    paper->tick();
  }
  // Waits until the recorder has worked off the monitored frames before the sale is made. If it is
  // still busy after 10 s the test stops here.
  ASSERT_TRUE(recorder->wait_idle(std::chrono::seconds(10)));
  const std::optional<Json> closed = paper->close(MINT, "MANUAL");
  ASSERT_TRUE(closed.has_value());

  const std::optional<Json> video = recorder->get("paper", trade_id, "", "");
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ((*video)["ref"], "paper:" + trade_id);
  EXPECT_EQ((*video)["complete"], true);
  EXPECT_EQ((*video)["kind"], "recorded_trade_replay");
  ASSERT_EQ((*video)["fills"].size(), 2u);
  EXPECT_EQ((*video)["fills"][0]["action"], "OPEN");
  EXPECT_EQ((*video)["fills"][1]["action"], "CLOSE");
  // The recording's profit has to equal the one returned by the close, so the replay and the
  // account tell the same result.
  EXPECT_NEAR((*video)["pnl"].get<double>(), (*closed)["pnl"].get<double>(), 1e-12);
  std::vector<int64_t> framed;
  for (const Json& frame : (*video)["frames"]) {
    // The entry reference belongs to the open and not to a monitored second, so it is left out.
    // The remaining frames must equal the three quote times in order, which rules out a lost,
    // repeated or restamped frame.
    if (frame.value("source", "") != "Recorded entry reference") {
      framed.push_back(frame["ts"].get<int64_t>());
      EXPECT_TRUE(frame["pnl"].is_number()) << frame.dump();
    }
  }
  EXPECT_EQ(framed, quoted);
}

}  // namespace
}  // namespace paper_collaborators_test
}  // namespace tavrin
