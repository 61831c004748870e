#include "agent_team/claude_advisory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_team/claude_messages.h"
#include "kit/fake_messages.h"
#include "kit/fake_service.h"
#include "kit/test_runtime.h"
#include "platform/errors.h"
#include "trading_core/activity_record.h"

namespace tavrin {
namespace claude_advisory_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "sk-ant-test-secret-key";

Json settings_on() {
  return Json{{"claude_advisory_enabled", true},
              {"engine_analysis_paused", false},
              {"account", "paper"},
              {"primary_strategy", "momentum_breakout"},
              {"near_ema_cross_enabled", false},
              {"ai_trade_usd", 25},
              {"max_position_pct", 0.1},
              {"stop_loss_pct", "0.05"},
              {"take_profit_pct", true}};
}

// One recorded state change of the event sink.
struct Change {
  std::string id;
  std::string state;
  Json result;
  AdvisoryReviewRef review;
};

// A service on a fresh store with a scripted transport and a recording sink; no worker
// unless asked, so each test steps the jobs itself.
class AdvisoryFixture : public ::testing::Test {
 protected:
  AdvisoryFixture() : settings_(settings_on()) {
    rt_.env().set("ANTHROPIC_API_KEY", std::string("  ") + kKey + "\n");
  }

  std::unique_ptr<AdvisoryService> make(bool worker = false) {
    return std::make_unique<AdvisoryService>(AdvisoryServiceParts{
        rt_.clock(), rt_.env(), path(),
        [this](const Json& payload, const std::string& model) {
          {
            std::lock_guard guard(lock_);
            sent_.push_back(payload);
            models_.push_back(model);
          }
          if (during_request_) {
            during_request_();
          }
          if (transport_error_) {
            transport_error_();
          }
          return Json{{"recommendation", "WAIT"}, {"reason", "ok"}, {"concerns", Json::array()},
                      {"response_id", "msg_1"},     {"model", model}, {"latency_ms", 3}};
        },
        [this](const AdvisoryReviewRef& review, const std::string& id, const std::string& state, const Json& result) {
          std::lock_guard guard(lock_);
          changes_.push_back(Change{id, state, result, review});
        },
        worker});
  }

  std::filesystem::path path() const { return rt_.data_dir() / std::string(ADVISORY_FILE); }
  SettingsGetter getter() {
    return [this]() -> SharedSettings& { return settings_; };
  }

  AdvisoryCandidate candidate(const std::string& mint, int64_t quote_age_ms = 1000,
                              const std::string& room = "room-1") {
    AdvisoryCandidate data;
    data.token = Json{{"mint", mint},
                      {"price", 0.0012},
                      {"market_cap", 120000},
                      {"liquidity", {{"usd", 30000}}},
                      {"price_updated_at", rt_.clock().now_ms() - quote_age_ms},
                      {"momentum_buys_1m", 12},
                      {"momentum_sells_1m", 4},
                      {"quote_validation_status", "validated"}};
    data.settings = settings_.snapshot();
    data.account = "paper";
    data.mint = mint;
    data.room_work_id = room;
    data.advisory_setup = Json{{"triggered", true},
                               {"near_ema_confirmed", false},
                               {"chart_close_tail", Json::array({1, "x", 2.5, nullptr, true, 3})},
                               {"readings", {{"rsi", 61.5}, {"atr", "0.0001"}, {"ema9", false}}}};
    return data;
  }

  std::string state_of(const std::string& id) {
    SQLite::Database db(path().string());
    SQLite::Statement read(db, "SELECT state FROM reviews WHERE id = ?");
    read.bind(1, id);
    return read.executeStep() ? read.getColumn(0).getString() : std::string("(none)");
  }
  Json result_of(const std::string& id) {
    SQLite::Database db(path().string());
    SQLite::Statement read(db, "SELECT result FROM reviews WHERE id = ?");
    read.bind(1, id);
    return read.executeStep() ? Json::parse(read.getColumn(0).getString()) : Json();
  }
  int rows(const std::string& table) {
    SQLite::Database db(path().string());
    SQLite::Statement count(db, "SELECT COUNT(*) FROM " + table);
    count.executeStep();
    return count.getColumn(0).getInt();
  }
  std::size_t sent() {
    std::lock_guard guard(lock_);
    return sent_.size();
  }

  kit::TestRuntime rt_;
  SharedSettings settings_;
  std::mutex lock_;
  std::vector<Json> sent_;
  std::vector<std::string> models_;
  std::vector<Change> changes_;
  std::function<void()> during_request_;
  std::function<void()> transport_error_;
};

TEST_F(AdvisoryFixture, SnapshotCarriesTheMeasuredEvidenceReadLeniently) {
  const Json snapshot = advisory_snapshot(candidate("MintA"), rt_.clock().now_ms());
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"price", "market_cap", "price_updated_at", "momentum_buys_1m",
                                            "momentum_sells_1m", "liquidity_usd", "strategy", "account", "mint",
                                            "captured_at", "quote_validated", "setup_triggered", "near_mode",
                                            "near_ema_cross", "candles_close_tail", "readings", "limits"}));
  EXPECT_EQ(snapshot["liquidity_usd"], 30000.0);
  EXPECT_EQ(snapshot["strategy"], "momentum_breakout");
  EXPECT_EQ(snapshot["quote_validated"], true);
  EXPECT_EQ(snapshot["setup_triggered"], true);
  EXPECT_EQ(snapshot["candles_close_tail"], Json::array({1.0, 2.5, 3.0}));
  EXPECT_EQ(snapshot["readings"]["rsi"], 61.5);
  EXPECT_EQ(snapshot["readings"]["atr"], 0.0001);
  EXPECT_TRUE(snapshot["readings"]["ema9"].is_null());  // a boolean is no number
  EXPECT_TRUE(snapshot["readings"]["resistance"].is_null());
  EXPECT_EQ(snapshot["limits"]["stop_loss_pct"], 0.05);
  EXPECT_TRUE(snapshot["limits"]["take_profit_pct"].is_null());
  EXPECT_TRUE(snapshot["limits"]["max_ai_trade_usd"].is_null());

  // Without the engine's setup evidence the token's stored setup is read; the tail keeps 24.
  AdvisoryCandidate data = candidate("MintA");
  data.advisory_setup = nullptr;
  Json tail = Json::array();
  for (int i = 0; i < 30; ++i) {
    tail.push_back(i);
  }
  data.token["primary_setup"] = Json{{"triggered", false}, {"chart_close_tail", tail}};
  data.token["liquidity"] = 5000;
  data.mint = std::string(150, 'm');
  const Json from_token = advisory_snapshot(data, 0);
  EXPECT_EQ(from_token["setup_triggered"], false);
  EXPECT_EQ(from_token["candles_close_tail"].size(), 24u);
  EXPECT_EQ(from_token["candles_close_tail"][0], 6.0);
  EXPECT_EQ(from_token["liquidity_usd"], 5000.0);
  EXPECT_EQ(from_token["mint"].get<std::string>().size(), 100u);
}

TEST_F(AdvisoryFixture, AdmissionTakesOnlyFreshValidatedQuotesWhileTheAdvisoryIsOn) {
  auto service = make();
  struct Case {
    const char* name;
    std::function<void(AdvisoryCandidate&)> change;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"quote exactly 15000 ms old", [&](AdvisoryCandidate& d) { d.token["price_updated_at"] = rt_.clock().now_ms() - 15000; }, true},
      {"quote 15001 ms old", [&](AdvisoryCandidate& d) { d.token["price_updated_at"] = rt_.clock().now_ms() - 15001; }, false},
      {"quote stamped in the future", [&](AdvisoryCandidate& d) { d.token["price_updated_at"] = rt_.clock().now_ms() + 1; }, false},
      {"quote not validated", [](AdvisoryCandidate& d) { d.token["quote_validation_status"] = "awaiting"; }, false},
      {"no quote time", [](AdvisoryCandidate& d) { d.token.erase("price_updated_at"); }, false},
      {"price zero", [](AdvisoryCandidate& d) { d.token["price"] = 0; }, false},
      {"advisory off", [](AdvisoryCandidate& d) { d.settings["claude_advisory_enabled"] = false; }, false},
      {"advisory on as text", [](AdvisoryCandidate& d) { d.settings["claude_advisory_enabled"] = "true"; }, false},
      {"analysis paused", [](AdvisoryCandidate& d) { d.settings["engine_analysis_paused"] = true; }, false},
  };
  int mint = 0;
  int stored = 0;
  for (const Case& c : cases) {
    AdvisoryCandidate data = candidate("Mint" + std::to_string(mint++));
    c.change(data);
    const std::optional<std::string> id = service->submit(data, getter());
    EXPECT_EQ(id.has_value(), c.admitted) << c.name;
    stored += c.admitted ? 1 : 0;
    EXPECT_EQ(rows("reviews"), stored) << c.name;
    while (service->process_next()) {
    }
  }
}

TEST_F(AdvisoryFixture, DuplicatesAreRefusedForTwoMinutesOrForTheSameRoomReview) {
  auto service = make();
  const auto first = service->enqueue(candidate("MintA", 1000, "room-1"), getter());
  ASSERT_TRUE(first);
  EXPECT_EQ(state_of(*first), "queued");

  rt_.clock().advance_ms(119'999);
  EXPECT_FALSE(service->enqueue(candidate("MintA", 1000, "room-2"), getter()));  // within 120 s
  EXPECT_TRUE(service->enqueue(candidate("MintB", 1000, "room-2"), getter()));   // another mint
  rt_.clock().advance_ms(1);
  EXPECT_FALSE(service->enqueue(candidate("MintA", 1000, "room-1"), getter()));  // same room, any time
  AdvisoryCandidate data = candidate("MintA", 1000, "room-3");
  EXPECT_TRUE(service->enqueue(data, getter()));  // 120 s later, a new room review
  EXPECT_EQ(rows("reviews"), 3);
}

TEST_F(AdvisoryFixture, NoKeyStoresNotConfiguredAndCallsNoModel) {
  rt_.env().set("ANTHROPIC_API_KEY", "   ");
  auto service = make();
  const auto id = service->enqueue(candidate("MintA"), getter());
  ASSERT_TRUE(id);
  EXPECT_EQ(state_of(*id), "not_configured");
  EXPECT_EQ(service->pending(), 0u);
  EXPECT_FALSE(service->process_next());
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(rows("request_budget"), 0);
  EXPECT_EQ(result_of(*id), (Json{{"model", std::string(DEFAULT_MODEL)}, {"authority", "advisory only"}}));
  // Refused rows count as duplicates too.
  rt_.env().set("ANTHROPIC_API_KEY", kKey);
  EXPECT_FALSE(service->enqueue(candidate("MintA", 1000, "room-9"), getter()));
}

TEST_F(AdvisoryFixture, AFullQueueMakesTheNextBusy) {
  auto service = make();
  for (int i = 0; i < 3; ++i) {
    const auto id = service->enqueue(candidate("Mint" + std::to_string(i)), getter());
    ASSERT_TRUE(id);
    EXPECT_EQ(state_of(*id), "queued");
  }
  EXPECT_EQ(service->pending(), 3u);
  const auto busy = service->enqueue(candidate("Mint3"), getter());
  ASSERT_TRUE(busy);
  EXPECT_EQ(state_of(*busy), "busy");
  EXPECT_EQ(rows("request_budget"), 3);
  EXPECT_EQ(service->pending(), 3u);
}

TEST_F(AdvisoryFixture, AdmissionsFromManyThreadsAtOnceAreEachDecidedOnce) {
  auto service = make();
  std::vector<std::thread> threads;
  std::mutex ids_lock;
  std::vector<std::string> ids;
  std::atomic<int> same_mint_admitted{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const auto own = service->enqueue(candidate("Mint" + std::to_string(t), 1000, "room-" + std::to_string(t)), getter());
      // Every thread also offers the same candidate: one of them is admitted, the rest are repeats.
      if (service->enqueue(candidate("Shared", 1000, "room-shared"), getter())) {
        ++same_mint_admitted;
      }
      std::lock_guard guard(ids_lock);
      if (own) {
        ids.push_back(*own);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(same_mint_admitted.load(), 1);
  EXPECT_EQ(rows("reviews"), 17);
  EXPECT_EQ(service->pending(), 3u);
  EXPECT_EQ(rows("request_budget"), 3);
  int queued = 0;
  for (const std::string& id : ids) {
    const std::string state = state_of(id);
    EXPECT_TRUE(state == "queued" || state == "busy") << state;
    queued += state == "queued" ? 1 : 0;
  }
  EXPECT_LE(queued, 3);
}

TEST_F(AdvisoryFixture, TheSixtyFirstRequestInAnHourIsRateLimited) {
  auto service = make();
  for (int i = 0; i < 60; ++i) {
    const auto id = service->enqueue(candidate("Mint" + std::to_string(i)), getter());
    ASSERT_TRUE(id);
    ASSERT_EQ(state_of(*id), "queued") << i;
    ASSERT_TRUE(service->process_next());
    rt_.clock().advance_ms(1000);
  }
  const auto limited = service->enqueue(candidate("Mint60"), getter());
  ASSERT_TRUE(limited);
  EXPECT_EQ(state_of(*limited), "rate_limited");
  EXPECT_EQ(rows("request_budget"), 60);
  EXPECT_EQ(sent(), 60u);

  // An hour after the first admissions their budget rows are gone and a request is allowed.
  rt_.clock().advance_ms(3'600'000 - 60'000 + 1'500);
  const auto later = service->enqueue(candidate("Mint61"), getter());
  ASSERT_TRUE(later);
  EXPECT_EQ(state_of(*later), "queued");
}

TEST_F(AdvisoryFixture, AFailedCommitQueuesNothingAndCountsNoBudget) {
  auto service = make();
  ASSERT_TRUE(service->enqueue(candidate("Warm"), getter()));  // opens the store
  ASSERT_TRUE(service->process_next());
  SQLite::Database holder(path().string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");  // another writer holds the store

  EXPECT_FALSE(service->submit(candidate("MintA"), getter()));
  EXPECT_THROW(service->enqueue(candidate("MintB"), getter()), std::exception);
  holder.exec("ROLLBACK");
  EXPECT_EQ(service->pending(), 0u);
  EXPECT_EQ(rows("request_budget"), 1);
  EXPECT_EQ(rows("reviews"), 1);
  EXPECT_EQ(sent(), 1u);
  // The store is usable again once released.
  EXPECT_TRUE(service->enqueue(candidate("MintC"), getter()));
}

TEST_F(AdvisoryFixture, TheWorkerCompletesAnActiveReviewAndReportsEveryState) {
  auto service = make();
  const auto id = service->enqueue(candidate("MintA"), getter());
  ASSERT_TRUE(id);
  ASSERT_TRUE(service->process_next());
  EXPECT_EQ(state_of(*id), "completed");
  const Json result = result_of(*id);
  EXPECT_EQ(result["recommendation"], "WAIT");
  EXPECT_EQ(result["stale_at_completion"], false);
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(sent_[0]["mint"], "MintA");
  EXPECT_EQ(models_[0], std::string(DEFAULT_MODEL));
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[0].state, "reviewing");
  EXPECT_EQ(changes_[0].result, (Json{{"model", std::string(DEFAULT_MODEL)}}));
  EXPECT_EQ(changes_[1].state, "completed");
  EXPECT_EQ(changes_[1].id, *id);
  EXPECT_EQ(changes_[1].review.account, "paper");
  EXPECT_EQ(changes_[1].review.mint, "MintA");
  EXPECT_EQ(changes_[1].review.correlation, "room-1");
}

TEST_F(AdvisoryFixture, AReviewWhoseSettingsMovedOnIsCancelledBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"strategy", [&] { settings_.set("primary_strategy", "trend_wave"); }, [&] { settings_.set("primary_strategy", "momentum_breakout"); }},
      {"account", [&] { settings_.set("account", "live"); }, [&] { settings_.set("account", "paper"); }},
      {"near mode", [&] { settings_.set("near_ema_cross_enabled", true); }, [&] { settings_.set("near_ema_cross_enabled", false); }},
      {"analysis paused", [&] { settings_.set("engine_analysis_paused", true); }, [&] { settings_.set("engine_analysis_paused", false); }},
      {"advisory off", [&] { settings_.set("claude_advisory_enabled", false); }, [&] { settings_.set("claude_advisory_enabled", true); }},
      {"model", [&] { rt_.env().set("ANTHROPIC_MODEL", "claude-other"); }, [&] { rt_.env().unset("ANTHROPIC_MODEL"); }},
  };
  auto service = make();
  int mint = 0;
  for (const Case& c : cases) {
    const auto id = service->enqueue(candidate("Mint" + std::to_string(mint++)), getter());
    ASSERT_TRUE(id) << c.name;
    c.change();
    ASSERT_TRUE(service->process_next());
    EXPECT_EQ(state_of(*id), "cancelled") << c.name;
    EXPECT_EQ(result_of(*id), Json::object()) << c.name;
    c.undo();
  }
  EXPECT_EQ(sent(), 0u);
}

TEST_F(AdvisoryFixture, AChangeDuringTheRequestStoresTheResultAsCancelled) {
  auto service = make();
  const auto id = service->enqueue(candidate("MintA"), getter());
  ASSERT_TRUE(id);
  during_request_ = [&] { settings_.set("primary_strategy", "trend_wave"); };
  ASSERT_TRUE(service->process_next());
  EXPECT_EQ(state_of(*id), "cancelled");
  EXPECT_EQ(result_of(*id)["recommendation"], "WAIT");
}

TEST_F(AdvisoryFixture, AQuoteThatAgedInTheQueueExpiresAndOneThatAgedDuringTheRequestIsStale) {
  auto service = make();
  const auto expired = service->enqueue(candidate("MintA", 10'000), getter());
  ASSERT_TRUE(expired);
  rt_.clock().advance_ms(5'001);
  ASSERT_TRUE(service->process_next());
  EXPECT_EQ(state_of(*expired), "expired");
  EXPECT_EQ(sent(), 0u);

  const auto stale = service->enqueue(candidate("MintB", 14'000), getter());
  ASSERT_TRUE(stale);
  during_request_ = [&] { rt_.clock().advance_ms(2'000); };
  ASSERT_TRUE(service->process_next());
  EXPECT_EQ(state_of(*stale), "completed");
  EXPECT_EQ(result_of(*stale)["stale_at_completion"], true);
}

TEST_F(AdvisoryFixture, TransportFailuresEndInErrorWithTheirText) {
  struct Case {
    std::function<void()> fail;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {[] { throw ValueError("Claude request failed (HTTP 429); check key, model, billing or rate limits"); },
       "Claude request failed (HTTP 429); check key, model, billing or rate limits"},
      {[] { throw ValueError(std::string(300, 'e')); }, std::string(200, 'e')},
      {[] { throw std::runtime_error("socket exploded"); }, "Claude advisory unavailable"},
  };
  auto service = make();
  int mint = 0;
  for (const Case& c : cases) {
    const auto id = service->enqueue(candidate("Mint" + std::to_string(mint++)), getter());
    ASSERT_TRUE(id);
    transport_error_ = c.fail;
    ASSERT_TRUE(service->process_next());
    EXPECT_EQ(state_of(*id), "error");
    EXPECT_EQ(result_of(*id), (Json{{"error", c.stored}, {"model", std::string(DEFAULT_MODEL)}}));
  }
}

TEST_F(AdvisoryFixture, ReviewsLeftQueuedOrReviewingReadInterruptedAfterARestart) {
  std::string queued;
  std::string reviewing;
  {
    auto first = make();
    queued = first->enqueue(candidate("MintA"), getter()).value();
    reviewing = first->enqueue(candidate("MintB"), getter()).value();
    SQLite::Database db(path().string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE reviews SET state = 'reviewing' WHERE id = '" + reviewing + "'");
  }
  auto second = make();
  const Json status = second->status(settings_.snapshot());
  ASSERT_EQ(status["reviews"].size(), 2u);
  for (const Json& review : status["reviews"]) {
    EXPECT_EQ(review["state"], "interrupted");
  }
  EXPECT_EQ(second->pending(), 0u);
  EXPECT_TRUE(changes_.empty());  // no ledger rows for the restart
}

TEST_F(AdvisoryFixture, TheStoreKeepsTheThousandNewestReviews) {
  auto service = make();
  std::string oldest;
  for (int i = 0; i < 1001; ++i) {
    rt_.clock().advance_ms(1);
    const auto id = service->enqueue(candidate("Mint" + std::to_string(i)), getter());
    ASSERT_TRUE(id);
    if (i == 0) {
      oldest = *id;
    }
    while (service->process_next()) {
    }
    if (i == 999) {
      EXPECT_EQ(rows("reviews"), 1000);
      EXPECT_EQ(state_of(oldest), "completed");
    }
  }
  EXPECT_EQ(rows("reviews"), 1000);
  EXPECT_EQ(state_of(oldest), "(none)");
}

TEST_F(AdvisoryFixture, StatusShowsTheNewestTwentyOfTheAccountStrategyAndNearMode) {
  rt_.env().set("ANTHROPIC_MODEL", "claude-custom");
  auto service = make();
  for (int i = 0; i < 22; ++i) {
    rt_.clock().advance_ms(10);
    ASSERT_TRUE(service->enqueue(candidate("Mint" + std::to_string(i)), getter()));
    while (service->process_next()) {
    }
  }
  // One of another strategy and one made in near-EMA mode.
  AdvisoryCandidate other = candidate("Other");
  other.settings["primary_strategy"] = "trend_wave";
  ASSERT_TRUE(service->enqueue(other, getter()));
  AdvisoryCandidate near = candidate("Near");
  near.settings["near_ema_cross_enabled"] = true;
  ASSERT_TRUE(service->enqueue(near, getter()));

  const Json status = service->status(settings_.snapshot());
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["model"], "claude-custom");
  EXPECT_EQ(status["mode"], "advisory only");
  EXPECT_EQ(status["stage"], "rule");
  EXPECT_TRUE(status["last_connection_test"].is_null());
  EXPECT_EQ(status["pending"], 2);
  EXPECT_EQ(status["hourly_limit"], 60);
  // The near-mode review is among the newest 20 but is filtered out, so 19 remain.
  ASSERT_EQ(status["reviews"].size(), 19u);
  EXPECT_EQ(status["reviews"][0]["mint"], "Mint21");
  const Json& review = status["reviews"][0];
  for (const char* key : {"id", "mint", "correlation", "state", "created_at", "updated_at", "input_snapshot", "result"}) {
    EXPECT_TRUE(review.contains(key)) << key;
  }
  EXPECT_EQ(review["input_snapshot"]["mint"], "Mint21");
  EXPECT_EQ(review["result"]["recommendation"], "WAIT");

  const Json one = service->status(settings_.snapshot(), std::string("Mint3"));
  ASSERT_EQ(one["reviews"].size(), 1u);
  EXPECT_EQ(one["reviews"][0]["mint"], "Mint3");

  Json near_settings = settings_.snapshot();
  near_settings["near_ema_cross_enabled"] = true;
  const Json near_status = service->status(near_settings);
  ASSERT_EQ(near_status["reviews"].size(), 1u);
  EXPECT_EQ(near_status["reviews"][0]["mint"], "Near");

  EXPECT_THAT(status.dump() + one.dump(), Not(HasSubstr(kKey)));
}

TEST_F(AdvisoryFixture, ConnectionTestSendsTheProbeAndKeepsItsResult) {
  auto service = make();
  const Json reply = service->test_connection();
  EXPECT_EQ(reply, (Json{{"ok", true},
                         {"message", "Claude connection test passed. Advisory has no order authority."},
                         {"model", std::string(DEFAULT_MODEL)},
                         {"response_id", "msg_1"},
                         {"latency_ms", 3}}));
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(sent_[0], (Json{{"connection_test", true},
                            {"market_data_available", false},
                            {"instruction", "No trade is being reviewed. Return WAIT with a connection-test explanation."}}));
  const Json last = service->status(settings_.snapshot())["last_connection_test"];
  EXPECT_EQ(last["response_id"], "msg_1");
  EXPECT_EQ(last["at"], rt_.clock().now_ms());

  transport_error_ = [] { throw ValueError("Claude key is not configured"); };
  EXPECT_THROW(service->test_connection(), ValueError);
}

TEST_F(AdvisoryFixture, TheWorkerThreadProcessesJobsOnItsOwn) {
  auto service = make(true);
  const auto id = service->enqueue(candidate("MintA"), getter());
  ASSERT_TRUE(id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state_of(*id) != "completed" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(state_of(*id), "completed");
}

TEST(AdvisoryActivity, EveryStateChangeBecomesALedgerRowWithoutAuthority) {
  kit::TestRuntime rt;
  ActivityRecord ledger(rt.data_dir() / "ledger.sqlite3", rt.clock());
  record_activity(ledger, {"paper", "MintA", "room-1"}, "rev-1", "completed",
                  Json{{"recommendation", "BUY"}, {"reason", "strong flow"}, {"response_id", "msg_9"}, {"model", "m"}});
  record_activity(ledger, {"paper", "MintA", "room-1"}, "rev-1", "error", Json{{"error", "Claude request failed"}});
  record_activity(ledger, {"paper", "MintA", "room-1"}, "rev-1", "cancelled", Json::object());
  // An account the ledger refuses is swallowed.
  record_activity(ledger, {"nope", "MintA", "room-1"}, "rev-1", "cancelled", Json::object());

  const Json rows = ledger.recent("paper", 10);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> reasons;
  for (const Json& row : rows) {
    EXPECT_EQ(row["role"], "rule");
    EXPECT_EQ(row["kind"], "claude_advisory");
    EXPECT_EQ(row["correlation"], "room-1");
    EXPECT_EQ(row["payload"]["approved"], false);
    EXPECT_EQ(row["payload"]["execution_authority"], false);
    EXPECT_EQ(row["payload"]["advisory_only"], true);
    EXPECT_EQ(row["payload"]["helper"], "Claude advisory");
    reasons.push_back(row["payload"]["reason"]);
  }
  EXPECT_THAT(reasons, ::testing::UnorderedElementsAre("strong flow", "Claude request failed", "cancelled"));
}

// ---- the request against the loopback Messages fake ---------------------------------------

class AdviceRequest : public ::testing::Test {
 protected:
  AdviceRequest() {
    rt_.env().set("ANTHROPIC_API_KEY", kKey);
    rt_.env().set("TAVRIN_ANTHROPIC_URL", fake_.base_url());
    http_ = rt_.runtime().http_client();
  }
  Json ask(const AdvisoryRequestLimits& limits = {}) {
    return request_advice(*http_, rt_.env(), rt_.clock(), Json{{"mint", "MintA"}, {"price", 1.5}}, "", limits);
  }
  std::string failure(const AdvisoryRequestLimits& limits = {}) {
    try {
      ask(limits);
    } catch (const ValueError& error) {
      return error.what();
    }
    return "(no failure)";
  }

  kit::TestRuntime rt_;
  kit::FakeMessages fake_;
  std::shared_ptr<HttpClient> http_;
};

TEST_F(AdviceRequest, SendsTheFixedRequestAndReadsTheVerdict) {
  std::vector<std::string> concerns;
  for (int i = 0; i < 7; ++i) {
    concerns.push_back("concern " + std::to_string(i) + std::string(200, 'c'));
  }
  fake_.normal(kit::advisory_verdict("BUY", std::string(700, 'r'), concerns));
  const Json result = ask();

  EXPECT_EQ(result["recommendation"], "BUY");
  EXPECT_EQ(result["reason"].get<std::string>().size(), 600u);
  ASSERT_EQ(result["concerns"].size(), 5u);
  EXPECT_EQ(result["concerns"][0].get<std::string>().size(), 180u);
  EXPECT_EQ(result["response_id"], "msg_test_1");
  EXPECT_EQ(result["model"], "claude-test-model");
  EXPECT_EQ(result["usage"], (Json{{"input_tokens", 321}, {"output_tokens", 45}}));
  EXPECT_EQ(result["authority"], "ADVISORY ONLY \u2014 never approves or submits orders");
  EXPECT_TRUE(result["latency_ms"].is_number_integer());

  const auto asked = fake_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].header("x-api-key"), kKey);
  EXPECT_EQ(asked[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(asked[0].header("content-type"), "application/json");
  EXPECT_EQ(asked[0].header("user-agent"), "");
  const Json body = asked[0].json();
  EXPECT_EQ(body["model"], std::string(DEFAULT_MODEL));
  EXPECT_EQ(body["max_tokens"], 400);
  EXPECT_EQ(body["system"], SYSTEM);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(Json::parse(body["messages"][0]["content"].get<std::string>()), (Json{{"mint", "MintA"}, {"price", 1.5}}));
}

TEST_F(AdviceRequest, TheSystemTextIsSixLinesWithoutAFinalLineFeed) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : SYSTEM) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "You are an advisory-only reviewer inside a rules-based spot-token trading app.");
  EXPECT_EQ(lines[4],
            "{\"recommendation\":\"BUY|WAIT|SKIP\",\"reason\":\"brief evidence-based explanation, <=600 "
            "characters\",\"concerns\":[\"up to 5 brief concerns\"]}.");
  EXPECT_EQ(lines[5],
            "BUY means the snapshot supports further consideration, not approval. No tools, orders, sizes, or rule "
            "overrides.");
}

TEST_F(AdviceRequest, UnusableRepliesFailWithTheirOwnTexts) {
  const std::string invalid = "Claude returned an invalid advisory response";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"262,145-byte reply", [&] { fake_.oversized(262'145); }, "Claude response exceeded the advisory size limit"},
      {"fenced JSON", [&] { fake_.fenced(kit::advisory_verdict("WAIT", "x")); }, invalid},
      {"prose around the JSON", [&] { fake_.normal("Here you go: " + kit::advisory_verdict("WAIT", "x")); }, invalid},
      {"cut at max_tokens", [&] { fake_.truncated("{\"recommendation\":\"WA"); }, "Claude response was incomplete"},
      {"whole JSON but max_tokens", [&] { fake_.truncated(kit::advisory_verdict("WAIT", "x")); }, "Claude response was incomplete"},
      {"recommendation HOLD", [&] { fake_.normal(kit::advisory_verdict("HOLD", "x")); }, invalid},
      {"concerns not texts", [&] { fake_.normal(R"({"recommendation":"SKIP","reason":"x","concerns":[1]})"); }, invalid},
      {"reason missing", [&] { fake_.normal(R"({"recommendation":"SKIP","concerns":[]})"); }, invalid},
      {"reply not JSON", [&] { fake_.answer(kit::FakeReply::text("<html>", 200)); }, invalid},
      {"HTTP 401", [&] { fake_.error_status(401); }, "Claude request failed (HTTP 401); check key, model, billing or rate limits"},
      {"HTTP 529", [&] { fake_.error_status(529); }, "Claude request failed (HTTP 529); check key, model, billing or rate limits"},
      {"HTTP 201", [&] { fake_.answer(kit::FakeReply::json(kit::messages_reply(kit::advisory_verdict("WAIT", "x")), 201)); },
       "Claude request failed (HTTP 201); check key, model, billing or rate limits"},
  };
  for (const Case& c : cases) {
    c.script();
    EXPECT_EQ(failure(), c.text) << c.name;
  }
  // A reply of exactly the limit is read.
  fake_.oversized(262'144);
  EXPECT_EQ(failure(), invalid);  // its padded text is blanks, which is no verdict, but it was read
}

TEST_F(AdviceRequest, SlowOrMissingServicesAreUnavailable) {
  fake_.slow(std::chrono::milliseconds(1500), kit::advisory_verdict("WAIT", "x"));
  EXPECT_EQ(failure({std::chrono::milliseconds(300), ADVISORY_REPLY_LIMIT}),
            "Claude connection timed out or is unavailable");
  rt_.env().set("TAVRIN_ANTHROPIC_URL", "http://127.0.0.1:" + std::to_string(kit::closed_port()));
  EXPECT_EQ(failure(), "Claude connection timed out or is unavailable");
}

TEST_F(AdviceRequest, WithoutAKeyNothingIsSent) {
  rt_.env().set("ANTHROPIC_API_KEY", " \t");
  EXPECT_EQ(failure(), "Claude key is not configured");
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(AdviceRequest, TheKeyGoesOnlyToTheServiceOrALoopbackOverride) {
  for (const char* foreign : {"https://api.example.com", "http://10.0.0.5:8080", "http://127.0.0.1.example.com",
                              "http://user@127.0.0.1:9", "ftp://127.0.0.1"}) {
    rt_.env().set("TAVRIN_ANTHROPIC_URL", foreign);
    EXPECT_EQ(failure(), "Claude endpoint override must be a loopback address") << foreign;
  }
  EXPECT_EQ(fake_.count(), 0u);
  rt_.env().unset("TAVRIN_ANTHROPIC_URL");
  EXPECT_EQ(messages_url(rt_.env()), "https://api.anthropic.com/v1/messages");
}

TEST(LoopbackUrl, AcceptsOnlyLoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:5000", true},
                                         {"https://127.8.9.10", true},
                                         {"http://localhost:1/base", true},
                                         {"http://[::1]:443", true},
                                         {"http://128.0.0.1", false},
                                         {"http://127.0.0.256", false},
                                         {"http://127.0.0", false},
                                         {"http://localhost.example.com", false},
                                         {"http://[::2]", false},
                                         {"http://127.0.0.1@evil.com", false},
                                         {"http://127.0.0.1:80x", false},
                                         {"file:///etc/passwd", false}}) {
    EXPECT_EQ(loopback_url(c.url), c.loopback) << c.url;
  }
}

}  // namespace
}  // namespace claude_advisory_test
}  // namespace tavrin
