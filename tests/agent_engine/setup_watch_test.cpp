#include "agent_engine/setup_watch.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_engine/engine_scan_wiring.h"
#include "agent_engine/preliminary_reports.h"
#include "agent_engine/scan_dispatch.h"
#include "kit/test_runtime.h"
#include "market_data/setup_watcher.h"
#include "platform/errors.h"
#include "trading_core/packed_json.h"

namespace setup_watch_test {
namespace {

using tavrin::Json;

constexpr int64_t NOW = 1'700'000'000'000;

// A registry in insertion order with canned setups; it is both the engine's market and the
// setup watch's market.
class WatchMarket final : public tavrin::EngineMarket, public tavrin::SetupMarket {
 public:
  std::optional<tavrin::TokenRecord> token_copy(std::string_view mint) const override {
    std::lock_guard guard(lock_);
    const auto found = index_.find(std::string(mint));
    if (found == index_.end()) {
      return std::nullopt;
    }
    return tokens_[found->second];
  }
  tavrin::CandleBars candle_bars(const std::string&, std::string_view, bool, std::optional<int64_t>) const override {
    return std::make_shared<const std::vector<tavrin::Candle>>();
  }
  int64_t discovery_generation() const override { return generation.load(); }
  void set_status(std::string_view, std::string_view) override {}
  tavrin::PriorityReviewMarks* priority_marks() override { return nullptr; }
  std::vector<tavrin::TokenRecord> trade_candidates() override { return tokens_copy(); }
  std::vector<tavrin::TokenRecord> tokens_copy() const override {
    std::lock_guard guard(lock_);
    return tokens_;
  }

  std::vector<tavrin::WatchCandidate> watch_candidates() override {
    std::lock_guard guard(lock_);
    std::vector<tavrin::WatchCandidate> out;
    for (const tavrin::TokenRecord& token : tokens_) {
      if (!token._discovery_hidden.value_or(false)) {
        // The registry's own text, as the market lists it, or text made for the listing.
        out.push_back({share_mints ? token.mint : tavrin::Text(token.mint.str()), tavrin::setup_watch_hot(token)});
      }
    }
    return out;
  }
  void refresh_minute_flow(tavrin::TokenRecord&) override {}
  Json primary_setup(const tavrin::TokenRecord& token, const Json&) override {
    std::lock_guard guard(lock_);
    evaluated_.push_back(token.mint.str());
    if (failing_.contains(token.mint.str())) {
      throw tavrin::ValueError("unusable bars");
    }
    const auto found = setups_.find(token.mint.str());
    return found == setups_.end() ? Json{{"strategy", "ema_cross"}, {"triggered", false}} : found->second;
  }
  void store_primary_setup(const std::string&, const Json&) override {}
  void store_setup_watch(const std::string& mint, std::optional<int64_t> quote_at, const Json& row) override {
    std::lock_guard guard(lock_);
    const auto found = index_.find(mint);
    if (found != index_.end() && tokens_[found->second].price_updated_at == quote_at) {
      tokens_[found->second].set_extra("setup_watch", row);
    }
  }

  void add(const std::string& mint, Json fields = Json::object()) {
    fields["mint"] = mint;
    std::lock_guard guard(lock_);
    index_[mint] = tokens_.size();
    tokens_.push_back(tavrin::token_from_json(fields));
  }
  // The registry's changes between passes: a token leaves, or a registration moves it to the
  // end of the order.
  void remove(const std::string& mint) {
    std::lock_guard guard(lock_);
    tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(index_.at(mint)));
    reindex_locked();
  }
  void move_to_end(const std::string& mint) {
    std::lock_guard guard(lock_);
    const std::size_t at = index_.at(mint);
    tavrin::TokenRecord token = std::move(tokens_[at]);
    tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(at));
    tokens_.push_back(std::move(token));
    reindex_locked();
  }
  void hide(const std::string& mint) {
    std::lock_guard guard(lock_);
    tokens_[index_.at(mint)]._discovery_hidden = true;
  }
  void set_setup(const std::string& mint, Json setup) {
    std::lock_guard guard(lock_);
    setups_[mint] = std::move(setup);
  }
  void fail(const std::string& mint) {
    std::lock_guard guard(lock_);
    failing_.insert(mint);
  }
  std::vector<std::string> take_evaluated() {
    std::lock_guard guard(lock_);
    return std::exchange(evaluated_, {});
  }

  std::atomic<int64_t> generation{0};
  bool share_mints = false;  // set before the first pass

 private:
  void reindex_locked() {
    index_.clear();
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      index_[tokens_[i].mint.str()] = i;
    }
  }

  mutable std::mutex lock_;
  std::vector<tavrin::TokenRecord> tokens_;
  std::map<std::string, std::size_t> index_;
  std::map<std::string, Json> setups_;
  std::set<std::string> failing_;
  std::vector<std::string> evaluated_;
};

struct WatchFixture {
  explicit WatchFixture(int batch = 32, tavrin::SetupWatchHooks hooks = {}, bool with_ledger = false) {
    settings.replace(Json{{"account", "paper"}, {"primary_strategy", "ema_cross"}});
    if (with_ledger) {
      ledger = std::make_unique<tavrin::ActivityRecord>(runtime.data_dir() / "activity.sqlite3", runtime.clock());
    }
    watch = std::make_unique<tavrin::SetupWatch>(tavrin::SetupWatchParts{
        runtime.clock(), market, market, entries, trace, health, pool,
        [this](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
               const std::optional<std::string>& bot, const Json& extra) {
          std::lock_guard guard(lock);
          events.push_back(Json{{"type", type}, {"message", message}, {"symbol", symbol.value_or("")},
                                {"bot", bot.value_or("")}, {"extra", extra}});
        },
        [this]() -> tavrin::SharedSettings& { return settings; }, ledger.get(), nullptr, stop, service, batch,
        std::move(hooks)});
  }
  tavrin::ManualClock& clock() { return runtime.clock(); }
  Json snapshot() const { return settings.snapshot(); }
  std::vector<std::string> messages(std::string_view type) {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const Json& event : events) {
      if (event["type"] == type) {
        out.push_back(event["message"].get<std::string>());
      }
    }
    return out;
  }
  std::optional<Json> stored_row(const std::string& mint) const {
    for (const Json& row : trace.setup_snapshot()) {
      if (row["mint"] == mint) {
        return row;
      }
    }
    return std::nullopt;
  }
  bool wait_idle() {
    for (int i = 0; i < 1000; ++i) {
      if (entries.with([](const tavrin::EntryState& state) { return state.preflight_pending.empty(); })) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // A watcher row of `mint` checked now under the current policy.
  Json row(const std::string& mint, std::string_view state, Json plan = nullptr) {
    return Json{{"mint", mint},
                {"account", "paper"},
                {"strategy", "ema_cross"},
                {"state", state},
                {"checked_at", clock().now_ms()},
                {"quote_at", clock().now_ms()},
                {"expires_at", clock().now_ms() + 15000},
                {"policy", tavrin::policy_key(snapshot(), market.generation.load())},
                {"checks", Json::object()},
                {"plan", std::move(plan)},
                {"execution_approved", false},
                {"blockers", Json::array()},
                {"reason", std::string("state ") + std::string(state)}};
  }

  tavrin::kit::TestRuntime runtime{NOW};
  WatchMarket market;
  tavrin::EntryBook entries;
  tavrin::PipelineTrace trace{runtime.clock()};
  tavrin::ScanHealth health;
  tavrin::WorkerPool pool{"setup-preflight", 2};
  tavrin::SharedSettings settings;
  std::unique_ptr<tavrin::ActivityRecord> ledger;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> service{0};
  std::mutex lock;
  std::vector<Json> events;
  std::unique_ptr<tavrin::SetupWatch> watch;
};

std::string mint_name(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "Mint%03d", i);
  return text;
}

// ---- a stored row's state -------------------------------------------------------------------

// A packed row's state is read from its text without its tree: it must give what the row's
// tree gives, wherever the state sits and whatever the members around it hold.
TEST(SetupWatchRowState, PackedRowGivesWhatItsTreeGives) {
  const Json nested_first =
      Json::parse(R"({"checks":[{"state":"FORMING"}],"plan":{"state":"PREPARED"},"state":"WATCHING"})");
  const Json only_nested = Json::parse(R"({"plan":{"state":"FORMING"},"checks":[{"state":"PREPARED"}]})");
  const struct {
    const char* name;
    Json row;
    std::optional<bool> forming;
  } cases[] = {
      {"forming first", Json{{"state", "FORMING"}, {"mint", "M"}}, true},
      {"prepared after members", Json{{"mint", "M"}, {"checks", Json::array({1, 2})}, {"state", "PREPARED"}},
       true},
      {"watching", Json{{"mint", "M"}, {"state", "WATCHING"}, {"plan", nullptr}}, false},
      {"triggered", Json{{"state", "TRIGGERED"}}, false},
      {"nested states pass over", nested_first, false},
      {"only nested states", only_nested, false},
      {"no state", Json{{"mint", "M"}, {"reason", "FORMING"}}, false},
      {"empty mapping", Json::object(), false},
      {"state not a text", Json{{"state", 1}, {"x", "FORMING"}}, false},
      {"state a mapping", Json{{"state", Json{{"state", "FORMING"}}}}, false},
      {"state a list", Json{{"state", Json::array({"FORMING"})}}, false},
      {"state null", Json{{"state", nullptr}}, false},
      {"a list", Json::array({Json{{"state", "FORMING"}}}), std::nullopt},
      {"a text", Json("FORMING"), std::nullopt},
      {"a number", Json(3), std::nullopt},
  };
  for (const auto& c : cases) {
    const Json packed = tavrin::pack_json(c.row);
    ASSERT_TRUE(packed.is_binary()) << c.name;
    EXPECT_EQ(tavrin::setup_row_forming(&packed), c.forming) << c.name << " (packed)";
    EXPECT_EQ(tavrin::setup_row_forming(&c.row), c.forming) << c.name << " (tree)";
  }
  EXPECT_EQ(tavrin::setup_row_forming(nullptr), std::nullopt);
  const Json broken = Json::binary(Json::binary_t::container_type{'{', '"', 's'});
  EXPECT_THROW(tavrin::setup_row_forming(&broken), Json::parse_error);
}

// Packed texts as written by hand: what the parser makes of each text, whichever way the text
// is read. A state spelled with an escape is still that state; bytes that are not UTF-8 or an
// unfinished state are errors; what follows the state is not read.
TEST(SetupWatchRowState, PackedTextReadsAsTheParserReadsIt) {
  const struct {
    const char* name;
    std::string text;
    std::optional<bool> forming;  // ignored when `fails`
    bool fails = false;
  } cases[] = {
      {"plain members first", R"({"mint":"M","account":"paper","strategy":"s","state":"PREPARED","checks":[]})", true},
      {"escaped state", R"({"mint":"M","state":"FORM\u0049NG"})", true},
      {"escaped key", R"({"st\u0061te":"FORMING"})", true},
      {"escaped quote before", R"({"mint":"a\",\"state\":\"WATCHING","state":"FORMING"})", true},
      {"escaped other key", R"({"x\"state":"WATCHING","state":"PREPARED"})", true},
      {"spaces", R"({ "mint" : "M" , "state" : "FORMING" })", true},
      {"state then junk", R"({"mint":"M","state":"FORMING",)", true},
      {"number before", R"({"n":1,"state":"FORMING"})", true},
      {"state a number", R"({"mint":"M","state":7})", false},
      {"non-ASCII before", "{\"mint\":\"\xc3\xa9\",\"state\":\"FORMING\"}", true},
      {"non-ASCII state", "{\"state\":\"FORMING\xc3\xa9\"}", false},
      {"not UTF-8 before", "{\"mint\":\"\xff\",\"state\":\"FORMING\"}", std::nullopt, true},
      {"control character", "{\"mint\":\"a\x01\",\"state\":\"FORMING\"}", std::nullopt, true},
      {"unfinished state", R"({"mint":"M","state":"FORM)", std::nullopt, true},
      {"unfinished before", R"({"mint":"M)", std::nullopt, true},
      {"a text", R"("FORMING")", std::nullopt},
      {"ends without state", R"({"mint":"M"})", false},
  };
  for (const auto& c : cases) {
    const Json packed = Json::binary(Json::binary_t::container_type(c.text.begin(), c.text.end()));
    if (c.fails) {
      EXPECT_THROW(tavrin::setup_row_forming(&packed), Json::parse_error) << c.name;
    } else {
      EXPECT_EQ(tavrin::setup_row_forming(&packed), c.forming) << c.name;
    }
  }
}

// ---- the report cache ---------------------------------------------------------------------

TEST(SetupWatchCache, EntriesLiveFiveSecondsFromTheirStartAndOnlyForTheirFingerprint) {
  tavrin::ManualClock clock(NOW);
  tavrin::PreliminaryReports cache(clock);
  const tavrin::PreliminaryReports::Key key{"paper", "MintA", "context"};
  const double now = clock.monotonic();

  EXPECT_FALSE(cache.put(key, "f1", Json{{"r", 1}}, now - 6.0));
  EXPECT_EQ(cache.size(), 0u);

  ASSERT_TRUE(cache.put(key, "f1", Json{{"r", 1}}, now));
  EXPECT_TRUE(cache.get(key, "other").is_null());
  EXPECT_EQ(cache.size(), 0u) << "a mismatched entry is removed";

  ASSERT_TRUE(cache.put(key, "f1", Json{{"r", 2}}));
  clock.advance_ms(5000);
  EXPECT_EQ(cache.get(key, "f1"), (Json{{"r", 2}})) << "valid up to 5 s inclusive";
  clock.advance_ms(500);
  EXPECT_TRUE(cache.get(key, "f1").is_null());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SetupWatchCache, The65thKeyEvictsTheOldestAndAReplacedKeyBecomesNewest) {
  tavrin::ManualClock clock(NOW);
  tavrin::PreliminaryReports cache(clock);
  for (int i = 0; i < 64; ++i) {
    cache.put({"paper", mint_name(i), "context"}, "f", Json(i));
  }
  cache.put({"paper", mint_name(0), "context"}, "f", Json("again"));  // now the newest
  cache.put({"paper", mint_name(64), "context"}, "f", Json(64));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.get({"paper", mint_name(0), "context"}, "f"), Json("again"));
  EXPECT_TRUE(cache.get({"paper", mint_name(1), "context"}, "f").is_null());
  EXPECT_EQ(cache.get({"paper", mint_name(64), "context"}, "f"), Json(64));
}

TEST(SetupWatchCache, FingerprintIsTheHashOfSortedKeysAndRefusesNonFiniteNumbers) {
  // Key order of the input does not matter; the text is compact with sorted keys.
  const Json a = Json::parse(R"({"b": [1, {"y": true, "x": null}], "a": "t\u00e9"})");
  const Json b = Json::parse(R"({"a": "t\u00e9", "b": [1, {"x": null, "y": true}]})");
  EXPECT_EQ(tavrin::canonical_json(a), R"({"a":"té","b":[1,{"x":null,"y":true}]})");
  EXPECT_EQ(tavrin::report_fingerprint(a), tavrin::report_fingerprint(b));
  // printf '{"a":1}' | sha256sum
  EXPECT_EQ(tavrin::report_fingerprint(Json{{"a", 1}}),
            "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  EXPECT_NE(tavrin::report_fingerprint(Json{{"a", 1}}), tavrin::report_fingerprint(Json{{"a", 2}}));
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(tavrin::report_fingerprint(Json{{"settings", {{"x", Json::array({1, bad})}}}}), tavrin::ValueError);
  }
}

// ---- the batch ------------------------------------------------------------------------------

TEST(SetupWatchPass, BatchTakesTheLeastRecentlyWatchedHotTokensThenTheRest) {
  WatchFixture f;
  // 100 tokens, the last 40 hot (stored setup triggered).
  for (int i = 0; i < 100; ++i) {
    Json fields = Json::object();
    if (i >= 60) {
      fields["primary_setup"] = {{"strategy", "ema_cross"}, {"triggered", true}};
    }
    f.market.add(mint_name(i), fields);
  }
  const auto expect_batch = [&](std::vector<int> hot, int rest_from, int rest_to) {
    std::vector<std::string> expected;
    for (const int i : hot) {
      expected.push_back(mint_name(i));
    }
    for (int i = rest_from; i < rest_to; ++i) {
      expected.push_back(mint_name(i));
    }
    EXPECT_EQ(f.market.take_evaluated(), expected);
  };
  f.watch->watch_setups(f.snapshot());
  expect_batch({60, 61, 62, 63, 64, 65, 66, 67}, 0, 24);
  f.clock().advance_ms(1000);
  // The next 8 hot ones, then the 24 never watched others (hot ones among them in turn).
  f.watch->watch_setups(f.snapshot());
  expect_batch({68, 69, 70, 71, 72, 73, 74, 75}, 24, 48);
  EXPECT_EQ(f.watch->watched_at().size(), 64u);

  // A hidden token leaves the pass and its watch time is dropped.
  f.market.hide(mint_name(0));
  f.watch->watch_setups(f.snapshot());
  EXPECT_FALSE(f.watch->watched_at().contains(mint_name(0)));
}

TEST(SetupWatchPass, WatchTimesHoldWhileTheRegistryOrderChanges) {
  // The pass finds most watch times by the listing's order; whatever that order loses (moved
  // tokens, runs of departures) must still come from the stored times. The market lists the
  // registry's own mint text, or new text at every pass.
  for (const bool shared : {true, false}) {
    WatchFixture f;
    f.market.share_mints = shared;
    for (int i = 0; i < 70; ++i) {
      f.market.add(mint_name(i));
    }
    f.watch->watch_setups(f.snapshot());  // 0..31
    f.clock().advance_ms(1000);
    f.watch->watch_setups(f.snapshot());  // 32..63
    f.market.take_evaluated();
    f.market.move_to_end(mint_name(5));
    for (int i = 10; i < 16; ++i) {
      f.market.remove(mint_name(i));
    }
    f.clock().advance_ms(1000);
    f.watch->watch_setups(f.snapshot());
    // The six never watched, then the first pass's tokens in registry order, the moved one
    // last among them.
    std::vector<std::string> expected;
    for (int i : {64, 65, 66, 67, 68, 69, 0, 1, 2, 3, 4, 6, 7, 8, 9}) {
      expected.push_back(mint_name(i));
    }
    for (int i = 16; i < 32; ++i) {
      expected.push_back(mint_name(i));
    }
    expected.push_back(mint_name(5));
    EXPECT_EQ(f.market.take_evaluated(), expected) << (shared ? "shared text" : "new text");
    // The departed tokens' times are gone, every other token's is kept.
    EXPECT_EQ(f.watch->watched_at().size(), 64u) << (shared ? "shared text" : "new text");
  }
}

TEST(SetupWatchPass, FailingTokenWarnsAndThePassGoesOn) {
  WatchFixture f;
  f.market.add("MintA");
  f.market.add("MintB");
  f.market.fail("MintA");
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(f.market.take_evaluated(), (std::vector<std::string>{"MintA", "MintB"}));
  EXPECT_EQ(f.messages("warning"), (std::vector<std::string>{"Setup watcher could not evaluate token: ValueError"}));
  EXPECT_TRUE(f.health.copy().contains("setup_watch"));
}

// ---- rows -----------------------------------------------------------------------------------

TEST(SetupWatchRows, PreparedPlanIsInvalidatedWhenTheNewRowLosesIt) {
  WatchFixture f;
  f.market.add("MintA", Json{{"price", 1.0}, {"price_updated_at", NOW}});
  f.market.set_setup("MintA", Json{{"strategy", "ema_cross"}, {"watcher", f.row("MintA", "PREPARED", {{"entry", 1.0}})}});
  f.watch->watch_setups(f.snapshot());
  ASSERT_EQ(f.stored_row("MintA")->at("state"), "PREPARED");
  EXPECT_EQ(f.market.token_copy("MintA")->extra("setup_watch")->at("state"), "PREPARED");
  EXPECT_EQ(f.messages("pipeline"), (std::vector<std::string>{"Setup PREPARED: state PREPARED"}));

  // A FORMING row without a plan replaces the prepared one...
  f.clock().advance_ms(1000);
  f.market.set_setup("MintA", Json{{"strategy", "ema_cross"}, {"watcher", f.row("MintA", "FORMING")}});
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(f.stored_row("MintA")->at("state"), "FORMING");

  // ...and when the new row cannot be stored, the stale plan is left invalidated, not prepared.
  f.clock().advance_ms(1000);
  f.market.set_setup("MintB", Json::object());
  f.market.add("MintB", Json{{"price", 1.0}});
  f.market.set_setup("MintB", Json{{"strategy", "ema_cross"}, {"watcher", f.row("MintB", "PREPARED", {{"entry", 2.0}})}});
  f.watch->watch_setups(f.snapshot());
  Json broken = f.row("MintB", "WATCHING");
  broken.erase("checked_at");
  f.market.set_setup("MintB", Json{{"strategy", "ema_cross"}, {"watcher", broken}});
  f.clock().advance_ms(1000);
  f.watch->watch_setups(f.snapshot());
  const Json stale = *f.stored_row("MintB");
  EXPECT_EQ(stale["state"], "INVALIDATED");
  EXPECT_TRUE(stale["plan"].is_null());
  EXPECT_EQ(stale["blockers"], Json::array({"prepared_conditions_or_policy_changed"}));
}

TEST(SetupWatchRows, ExpiredRemovedAndOutdatedPolicyRowsAreInvalidatedAtTheEnd) {
  WatchFixture f(8);
  for (const char* mint : {"MintExpired", "MintHidden", "MintPolicy", "MintCurrent"}) {
    f.market.add(mint);
  }
  for (const char* mint : {"MintExpired", "MintHidden", "MintPolicy", "MintCurrent"}) {
    Json watcher = f.row(mint, "WATCHING");
    if (std::string(mint) == "MintExpired") {
      watcher["expires_at"] = NOW - 1;
    }
    f.trace.observe_setup(watcher);
  }
  f.market.hide("MintHidden");
  // The policy moved on for one row only by its stored key.
  f.trace.observe_setup([&] {
    Json watcher = f.row("MintPolicy", "WATCHING");
    watcher["policy"] = "0000";
    return watcher;
  }());
  f.watch->watch_setups(f.snapshot());
  for (const char* mint : {"MintExpired", "MintHidden", "MintPolicy"}) {
    const Json row = *f.stored_row(mint);
    EXPECT_EQ(row["state"], "INVALIDATED") << mint;
    EXPECT_EQ(row["blockers"], Json::array({"plan_expired_or_token_removed"})) << mint;
  }
  EXPECT_EQ(f.stored_row("MintCurrent")->at("state"), "WATCHING");
  const Json summary = f.health.copy()["setup_watch"];
  EXPECT_EQ(summary["states"]["INVALIDATED"], 3);
  EXPECT_EQ(summary["states"]["WATCHING"], 1);
  EXPECT_EQ(summary["candidates"].size(), 4u);
}

// A row counts as its token's removal exactly when the token is not in the pass, whether or not
// the watch ever took the token: the pass finds most rows' tokens by their watch times, which
// must not keep a departed token present or miss a present one that was never watched.
TEST(SetupWatchRows, RemovalFollowsThePassTokensWhateverTheWatchTimesSay) {
  WatchFixture f(2);
  for (int i = 0; i < 6; ++i) {
    f.market.add(mint_name(i));
  }
  f.watch->watch_setups(f.snapshot());  // watches 0 and 1
  ASSERT_TRUE(f.watch->watched_at().contains(mint_name(0)));
  ASSERT_TRUE(f.watch->watched_at().contains(mint_name(1)));
  enum class Change { none, removed, hidden, never_listed };
  const struct {
    const char* mint;
    Change change;
    bool invalidated;
  } cases[] = {
      {"Mint000", Change::removed, true},        // watched, then left
      {"Mint001", Change::hidden, true},         // watched, then hidden
      {"Mint002", Change::none, false},          // watched by the second pass
      {"Mint004", Change::removed, true},        // never watched, left
      {"Mint005", Change::none, false},          // never watched (a review's row), still listed
      {"MintStranger", Change::never_listed, true},
  };
  for (const auto& c : cases) {
    f.trace.observe_setup(f.row(c.mint, "WATCHING"));
  }
  for (const auto& c : cases) {
    if (c.change == Change::removed) {
      f.market.remove(c.mint);
    } else if (c.change == Change::hidden) {
      f.market.hide(c.mint);
    }
  }
  f.clock().advance_ms(1000);
  f.watch->watch_setups(f.snapshot());  // watches 2 and 3
  for (const auto& c : cases) {
    const std::optional<Json> row = f.stored_row(c.mint);
    ASSERT_TRUE(row) << c.mint;
    EXPECT_EQ((*row)["state"], c.invalidated ? "INVALIDATED" : "WATCHING") << c.mint;
  }
  // Another pass with nobody leaving: the present ones stay.
  f.clock().advance_ms(1000);
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(f.stored_row("Mint005")->at("state"), "WATCHING");
  EXPECT_EQ(f.stored_row("Mint002")->at("state"), "WATCHING");
}

// A pass takes a row the last pass found listed as listed still unless its token left the
// listing since. Across every change of the listing, twice in a row (so a pass also reads what
// a pass that reused found), each row must end as a fresh reading of the listing says: removed
// exactly when its mint is not in the pass. The market lists its own mint text, or new text at
// every pass.
TEST(SetupWatchRows, ReusedListingsOfRowsEqualAFreshReadingAcrossTheListingsChanges) {
  using Change = void (*)(WatchMarket&);
  struct Case {
    const char* name;
    Change first;
    Change second;
  };
  const Change none = [](WatchMarket&) {};
  const Change remove_one = [](WatchMarket& m) { m.remove("Mint003"); };
  const Change hide_one = [](WatchMarket& m) { m.hide("Mint004"); };
  const Change move_one = [](WatchMarket& m) { m.move_to_end("Mint002"); };
  // More in a row than the listing's order is searched past.
  const Change remove_run = [](WatchMarket& m) {
    for (int i = 5; i < 11; ++i) {
      m.remove(mint_name(i));
    }
  };
  // Registered again: the same mint as a new record at the end.
  const Change come_back = [](WatchMarket& m) {
    m.remove("Mint001");
    m.add("Mint001");
  };
  const Change arrive = [](WatchMarket& m) { m.add("Mint100"); };
  const Change remove_moved = [](WatchMarket& m) { m.remove("Mint002"); };
  const Change remove_first = [](WatchMarket& m) { m.remove("Mint000"); };
  const std::vector<Case> cases = {
      {"nothing changes", none, none},
      {"a token leaves", remove_one, none},
      {"a token is hidden", hide_one, none},
      {"a token moves to the end", move_one, none},
      {"a run of tokens leaves", remove_run, none},
      {"a token leaves and comes back", come_back, none},
      {"an arrival, then a departure", arrive, remove_one},
      {"a move, then the moved token leaves", move_one, remove_moved},
      {"a departure, then another", remove_one, remove_first},
      {"a hidden token, then a run leaves", hide_one, remove_run},
  };
  for (const bool shared : {true, false}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (shared ? ", shared text" : ", new text");
      WatchFixture f(2);
      f.market.share_mints = shared;
      std::vector<std::string> mints;
      for (int i = 0; i < 14; ++i) {
        mints.push_back(mint_name(i));
        f.market.add(mints.back());
      }
      mints.push_back("Mint100");
      // Rows of tokens watched and never watched, and of one never listed; the rows outlive the
      // passes below (15 s).
      f.watch->watch_setups(f.snapshot());
      for (const std::string& mint : mints) {
        f.trace.observe_setup(f.row(mint, "WATCHING"));
      }
      f.clock().advance_ms(1000);
      // A row is removed at the first pass that does not list its mint, and stays removed.
      std::set<std::string> gone;
      const auto pass_and_check = [&](const char* when) {
        f.watch->watch_setups(f.snapshot());
        std::set<std::string> listed;
        for (const tavrin::WatchCandidate& token : f.market.watch_candidates()) {
          listed.insert(token.mint.str());
        }
        for (const std::string& mint : mints) {
          if (!listed.contains(mint)) {
            gone.insert(mint);
          }
          const std::optional<Json> row = f.stored_row(mint);
          ASSERT_TRUE(row) << name << " " << mint;
          EXPECT_EQ((*row)["state"], gone.contains(mint) ? "INVALIDATED" : "WATCHING") << name << ", " << when << ": " << mint;
        }
      };
      pass_and_check("read afresh");
      for (const Change change : {c.first, c.second, none}) {
        change(f.market);
        f.clock().advance_ms(1000);
        pass_and_check("after a change");
      }
    }
  }
}

// ---- readiness ------------------------------------------------------------------------------

TEST(SetupWatchReadiness, RecordsOnChangeOrAfter15SecondsAndWaitsOnTheRotationRule) {
  tavrin::SetupWatchHooks hooks;
  hooks.rotation_block = [](const Json&, const std::string& mint, const Json&, double) -> std::optional<std::string> {
    return mint == "MintTraded" ? std::optional<std::string>(tavrin::ROTATION_SIGNAL_TRADED) : std::nullopt;
  };
  WatchFixture f(32, hooks, true);
  const Json fired = {{"strategy", "ema_cross"}, {"triggered", true}, {"data_ready", true}, {"reason", "fired"}};
  f.market.add("MintTraded", Json{{"symbol", "TRD"}, {"price", 1.0}, {"price_updated_at", NOW},
                                  {"quote_validation_status", "validated"}});
  f.market.add("MintReserved");
  f.market.set_setup("MintTraded", fired);
  f.entries.with([](tavrin::EntryState& state) { state.pending_entries.insert("MintReserved"); });
  const auto rows = [&] { return f.ledger->recent("paper", 100); };

  f.watch->watch_setups(f.snapshot());
  Json recorded = rows();
  ASSERT_EQ(recorded.size(), 1u) << "nothing for the reserved token";
  EXPECT_EQ(recorded[0]["mint"], "MintTraded");
  EXPECT_EQ(recorded[0]["role"], "setup");
  EXPECT_EQ(recorded[0]["kind"], "setup_observation");
  EXPECT_EQ(recorded[0]["correlation"], "watch:MintTraded");
  const Json payload = recorded[0]["payload"];
  EXPECT_EQ(payload["state"], "WAITING");
  EXPECT_EQ(payload["passed"], false);
  EXPECT_EQ(payload["reason"], tavrin::ROTATION_SIGNAL_TRADED);
  EXPECT_EQ(payload["symbol"], "TRD");
  EXPECT_EQ(payload["strategy_triggered"], true);

  f.clock().advance_ms(14000);
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(rows().size(), 1u) << "unchanged within 15 s";
  f.clock().advance_ms(1000);
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(rows().size(), 2u) << "repeated after 15 s";
  f.market.set_setup("MintTraded", Json{{"strategy", "ema_cross"}, {"triggered", false}});
  f.clock().advance_ms(1000);
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(rows().size(), 3u) << "recorded at once on a change";
}

// The pass's rows share one commit; a row the ledger refuses costs only itself: the others are
// written in pass order, the refusal is logged as that token's failure, and the token is not
// remembered, so the next pass records it although nothing about it changed.
TEST(SetupWatchReadiness, ARefusedRowLosesOnlyItselfAndIsRecordedByTheNextPass) {
  WatchFixture f(32, {}, true);
  for (const char* mint : {"MintA", "MintBad", "MintC"}) {
    f.market.add(mint, Json{{"symbol", mint}});
  }
  f.market.set_setup("MintBad", Json{{"strategy", "ema_cross"}, {"watcher", f.row("MintBad", "WATCHING")}});
  const auto recorded_mints = [&] {
    std::vector<std::string> out;
    for (const Json& row : f.ledger->since("paper", 0, 100)) {
      out.push_back(row["mint"].get<std::string>());
    }
    return out;
  };
  {
    SQLite::Database db(f.ledger->path().string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON activity WHEN NEW.mint = 'MintBad' "
            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(recorded_mints(), (std::vector<std::string>{"MintA", "MintC"}));
  const std::vector<std::string> warnings = f.messages("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Setup watcher could not evaluate token")) << warnings[0];
  EXPECT_TRUE(f.stored_row("MintBad").has_value()) << "the rest of the token's watch still ran";

  {
    SQLite::Database db(f.ledger->path().string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TRIGGER refuse_bad");
  }
  f.clock().advance_ms(1000);
  f.watch->watch_setups(f.snapshot());
  EXPECT_EQ(recorded_mints(), (std::vector<std::string>{"MintA", "MintC", "MintBad"}))
      << "only the refused token is recorded again within 15 s";
}

// ---- pre-trigger scheduling and analysis ---------------------------------------------------

TEST(SetupWatchPreflight, AtMostTwoPendingAndOneStartPerKeyEveryTwoSeconds) {
  WatchFixture f;
  f.stop = true;  // analyses end at their first step, so their keys come back at once
  f.entries.with([](tavrin::EntryState& state) {
    state.preflight_pending = {{"paper", "MintX"}, {"paper", "MintY"}};
  });
  EXPECT_FALSE(f.watch->schedule_preflight(f.row("MintC", "FORMING"), f.snapshot())) << "two already pending";
  f.entries.with([](tavrin::EntryState& state) { state.preflight_pending.clear(); });

  EXPECT_FALSE(f.watch->schedule_preflight(f.row("MintC", "WATCHING"), f.snapshot()));
  f.entries.with([](tavrin::EntryState& state) { state.pending_entries.insert("MintR"); });
  EXPECT_FALSE(f.watch->schedule_preflight(f.row("MintR", "FORMING"), f.snapshot())) << "reserved for review";

  ASSERT_TRUE(f.watch->schedule_preflight(f.row("MintC", "FORMING"), f.snapshot()));
  ASSERT_TRUE(f.wait_idle());
  EXPECT_FALSE(f.watch->schedule_preflight(f.row("MintC", "PREPARED"), f.snapshot())) << "within 2 s";
  f.clock().advance_ms(2000);
  EXPECT_TRUE(f.watch->schedule_preflight(f.row("MintC", "PREPARED"), f.snapshot()));
  ASSERT_TRUE(f.wait_idle());
}

TEST(SetupWatchPreflight, AnalysisCachesBothReportsForTheReviewUntilAnInputChanges) {
  tavrin::SetupWatchHooks hooks;
  std::atomic<int> risk_runs{0};
  hooks.review_risk = [&](tavrin::PretriggerReview& data) {
    ++risk_runs;
    EXPECT_TRUE(data.context.has_value());
    EXPECT_TRUE(data.levels.has_value());
    return Json{{"approved", false}, {"reason", "preliminary only"}};
  };
  double cash = 1000.0;
  hooks.paper_cash = [&] { return Json(cash); };
  WatchFixture f(32, hooks);
  f.market.add("MintA", Json{{"price", 2.0}, {"price_updated_at", NOW - 1000}, {"quote_validation_status", "validated"},
                             {"dex", "pumpswap"}, {"momentum_buys_1m", 5}, {"momentum_sells_1m", 1}});
  f.market.set_setup("MintA", Json{{"strategy", "ema_cross"}, {"watcher", f.row("MintA", "FORMING")}});

  f.watch->prepare_candidate("MintA", f.snapshot(), 0);
  ASSERT_EQ(f.messages("performance"),
            (std::vector<std::string>{"Pre-trigger context, flow, levels and preliminary risk evaluated"}));
  EXPECT_TRUE(f.messages("warning").empty());
  EXPECT_EQ(risk_runs.load(), 1);

  tavrin::MarketViewBuilder views(f.clock(), f.market);
  const auto view = views.build(f.snapshot(), std::string("MintA"));
  const tavrin::Coin& coin = *view->find("MintA");
  const tavrin::TokenRecord token = *f.market.token_copy("MintA");
  Json cached = f.watch->cached_pretrigger_reports("paper", token, coin);
  ASSERT_TRUE(cached.contains("context"));
  ASSERT_TRUE(cached.contains("sentiment"));
  EXPECT_EQ(cached["sentiment"]["symbol"], "MintA");

  // Both reports still valid: a second analysis stops before running the bots.
  f.watch->prepare_candidate("MintA", f.snapshot(), 0);
  EXPECT_EQ(f.messages("performance").size(), 1u);
  EXPECT_EQ(risk_runs.load(), 1);

  // A changed cash or setting changes the fingerprint: nothing may be reused.
  cash = 900.0;
  EXPECT_TRUE(f.watch->cached_pretrigger_reports("paper", token, coin).empty());
  cash = 1000.0;
  f.watch->prepare_candidate("MintA", f.snapshot(), 0);
  EXPECT_EQ(f.watch->cached_pretrigger_reports("paper", token, coin).size(), 2u);
  f.settings.set("max_open_positions", 3);
  EXPECT_TRUE(f.watch->cached_pretrigger_reports("paper", token, coin).empty());
  // The review copy's private keys do not take part.
  f.watch->prepare_candidate("MintA", f.snapshot(), 0);
  f.settings.set("_discovery_generation", 7);
  EXPECT_EQ(f.watch->cached_pretrigger_reports("paper", token, coin).size(), 2u);

  // A non-finite setting makes the fingerprint fail: no reuse, and the analysis warns.
  f.settings.set("max_open_positions", std::nan(""));
  EXPECT_TRUE(f.watch->cached_pretrigger_reports("paper", token, coin).empty());
  f.watch->prepare_candidate("MintA", f.snapshot(), 0);
  EXPECT_EQ(f.messages("warning"), (std::vector<std::string>{"Pre-trigger analysis unavailable: ValueError"}));

  // An old quote gives nothing to reuse.
  f.settings.set("max_open_positions", 3);
  f.clock().advance_ms(5000);
  EXPECT_TRUE(f.watch->cached_pretrigger_reports("paper", token, coin).empty());
}

// A review finds each kind of stored report on its own: with one kind stored, that one is
// reused and the other is not made up; with neither, nothing is.
TEST(SetupWatchPreflight, EachStoredKindIsFoundOnItsOwn) {
  WatchFixture f(32, tavrin::SetupWatchHooks{});
  struct Case {
    const char* mint;
    const char* kind;  // the one kind stored for the mint; none for null
  };
  const Case cases[] = {{"MintA", nullptr}, {"MintB", "sentiment"}, {"MintC", "context"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mint);
    f.market.add(c.mint, Json{{"price", 2.0}, {"price_updated_at", NOW - 1000}, {"quote_validation_status", "validated"},
                              {"momentum_buys_1m", 5}, {"momentum_sells_1m", 1}});
    tavrin::MarketViewBuilder views(f.clock(), f.market);
    const auto view = views.build(f.snapshot(), std::string(c.mint));
    const tavrin::Coin& coin = *view->find(c.mint);
    const tavrin::TokenRecord token = *f.market.token_copy(c.mint);
    if (c.kind != nullptr) {
      ASSERT_TRUE(f.watch->preliminary().put({"paper", c.mint, c.kind},
                                             f.watch->preflight_fingerprint("paper", coin, c.kind), Json{{"kind", c.kind}}));
    }
    const Json cached = f.watch->cached_pretrigger_reports("paper", token, coin);
    if (c.kind == nullptr) {
      EXPECT_TRUE(cached.empty());
    } else {
      ASSERT_EQ(cached.size(), 1u);
      EXPECT_EQ(cached[c.kind]["kind"], c.kind);
    }
    EXPECT_TRUE(f.watch->cached_pretrigger_reports("live", token, coin).empty()) << "another account's key";
  }
}

TEST(SetupWatchPreflight, GuardStopEndsSilentlyAndEveryEndReleasesTheKey) {
  tavrin::SetupWatchHooks hooks;
  hooks.review_check = [](const tavrin::PretriggerReview&) { throw tavrin::ReviewStopped("analysis paused"); };
  WatchFixture f(32, hooks);
  f.market.add("MintA", Json{{"price", 2.0}, {"price_updated_at", NOW}, {"quote_validation_status", "validated"}});
  f.market.set_setup("MintA", Json{{"strategy", "ema_cross"}, {"watcher", f.row("MintA", "FORMING")}});
  ASSERT_TRUE(f.watch->schedule_preflight(f.row("MintA", "FORMING"), f.snapshot()));
  ASSERT_TRUE(f.wait_idle());
  EXPECT_TRUE(f.messages("warning").empty());
  EXPECT_TRUE(f.messages("performance").empty());

  f.market.fail("MintA");
  f.clock().advance_ms(2000);
  ASSERT_TRUE(f.watch->schedule_preflight(f.row("MintA", "FORMING"), f.snapshot()));
  ASSERT_TRUE(f.wait_idle());
  EXPECT_EQ(f.messages("warning"), (std::vector<std::string>{"Pre-trigger analysis unavailable: ValueError"}));
}

// ---- the scan's order over the real ranking --------------------------------------------------

TEST(SetupWatchScanWiring, OverdueCandidateTakesTheLastFreeSlot) {
  // A (tier 0, reviewed 10 s ago), C (tier 1, reviewed 10 s ago), B (tier 2, never reviewed),
  // two free slots: A and B are dispatched, C waits.
  tavrin::ManualClock clock(NOW);
  WatchMarket market;
  const auto fields = [](Json setup) {
    return Json{{"price", 1.0}, {"dex", "pumpswap"}, {"price_updated_at", NOW - 1000},
                {"quote_validation_status", "validated"}, {"primary_setup", std::move(setup)}};
  };
  market.add("MintC", fields({{"review_candidate", true}}));
  market.add("MintB", fields(Json::object()));
  market.add("MintA", fields({{"triggered", true}}));
  tavrin::EntryBook entries;
  entries.with([](tavrin::EntryState& state) {
    state.last_scan["MintA"] = NOW / 1000.0 - 10.0;
    state.last_scan["MintC"] = NOW / 1000.0 - 10.0;
  });
  tavrin::ScanHealth health;
  tavrin::ReviewCapacity capacity{2, 2, 32};
  tavrin::WorkerPool pool{"city-agent-pipeline", 1};
  tavrin::SharedSettings settings(Json{{"account", "paper"}});
  std::mutex lock;
  std::vector<std::string> reviewed;
  tavrin::ScanHooks hooks = tavrin::market_scan_hooks(nullptr, {}, {}, {});
  hooks.review = [&](std::shared_ptr<const tavrin::MarketView>, tavrin::Opportunity o, Json) {
    std::lock_guard guard(lock);
    reviewed.push_back(o.symbol);
  };
  tavrin::Scanner scanner(tavrin::ScannerParts{clock, market, entries, health, capacity, pool, nullptr,
                                               [&]() -> tavrin::SharedSettings& { return settings; },
                                               std::move(hooks)});
  scanner.scan_once();
  for (int i = 0; i < 1000 && [&] { std::lock_guard guard(lock); return reviewed.size() < 2; }(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(reviewed, (std::vector<std::string>{"MintA", "MintB"}));
  EXPECT_EQ(health.copy()["candidates"], 3);
  EXPECT_EQ(health.copy()["submitted"], 2);
}

}  // namespace
}  // namespace setup_watch_test

namespace setup_watch_test {
namespace {

// A dropped momentum book is replaced by a fresh one on next use; a copy held across the drop
// stays usable.
TEST(SetupWatchMomentum, DropGivesAFreshBookAndKeepsHeldCopiesAlive) {
  WatchFixture f;
  const std::shared_ptr<tavrin::MomentumWatch> first = f.watch->momentum_watch();
  EXPECT_EQ(f.watch->momentum_watch(), first);
  f.watch->drop_momentum_watch();
  const std::shared_ptr<tavrin::MomentumWatch> second = f.watch->momentum_watch();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->snapshot("paper", "momentum_breakout", 0).empty());
}

}  // namespace
}  // namespace setup_watch_test
