/*
 * Tests the role checks of the entry review one by one, then runs whole reviews and exit records
 * through a BotTeam. A role takes plain inputs and returns a Finding with role, verdict, reason
 * and evidence; inputs it cannot read raise instead. The TeamFixture tests share one temporary
 * ledger, a manual clock and a fake market, and judge a review by its returned id or refusal text,
 * the state of its WorkRoute and the rows it leaves behind. Steps inside a review are reached by
 * counting the token copies it takes, so the order of those copies is part of what the tests pin
 * down.
 */
#include "agent_team/eight_bots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "trading_core/activity_record.h"

namespace tavrin {
namespace eight_bots_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Times here are in milliseconds. Bars start at T0 and follow one MINUTE apart, and NOW is derived
// from the same base, so ages and bar completion work out the same on any day the tests run.
constexpr int64_t T0 = 1'700'000'000'000;
constexpr int64_t MINUTE = 60000;
const std::string MINT = "Mint1111";

// mkdtemp replaces the X characters inside the buffer it is given, so the pattern has to be a
// writable string. The returned pointer refers to that buffer and is copied into the path before
// the string goes out of scope.
fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-team-test-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Six flat bars and a green breakout bar on double volume: a triggered momentum breakout.
std::vector<Candle> breakout_bars() {
  std::vector<Candle> bars;
  // Bars 0 to 5 are identical, with a high of 1.01 and a volume of 10, which gives the breakout
  // bar a level to beat.
  for (int i = 0; i < 6; ++i) {
    bars.push_back({T0 + i * MINUTE, 1.0, 1.01, 0.99, 1.0, 10.0});
  }
  // The seventh bar closes at 1.02, above the earlier high of 1.01, on volume 20 against 10. It
  // opens at T0 plus 6 minutes and is complete at 7 minutes, one second before NOW.
  bars.push_back({T0 + 6 * MINUTE, 1.0, 1.025, 0.995, 1.02, 20.0});
  return bars;
}

// When the review runs: one second after the breakout bar completed.
const int64_t NOW = T0 + 7 * MINUTE + 1000;

// A token that passes the roles unchanged. Its price equals the breakout close of 1.02 and its
// stamp equals NOW, so the quote has age 0; tests then spoil one field at a time.
TokenRecord candidate() {
  TokenRecord token;
  token.mint = MINT;
  token.symbol = "CAND";
  token.price = 1.02;
  token.price_updated_at = NOW;
  token.quote_validation_status = "validated";
  token.momentum_buys_1m = 8;
  token.momentum_sells_1m = 2;
  token.liquidity = 20000.0;
  return token;
}

// A market of token records and one bar series. `on_copy` sees every copy before it is
// returned, numbered from 1, so a test can move the quote at an exact step of the review.
class FakeMarket final : public MarketSource {
 public:
  // Mutable because token_copy is const yet hands the stored record to on_copy for changing. The
  // transparent comparator lets find take a string_view without building a string.
  mutable std::map<std::string, TokenRecord, std::less<>> tokens;
  std::vector<Candle> bars = breakout_bars();
  std::function<void(int, TokenRecord&)> on_copy;
  // Atomic because the concurrent test calls token_copy from two threads on one market.
  mutable std::atomic<int> copies{0};

  std::optional<TokenRecord> token_copy(std::string_view mint) const override {
    // Counted before the lookup, so a request for an unknown mint uses up a step number too.
    ++copies;
    auto found = tokens.find(mint);
    if (found == tokens.end()) {
      return std::nullopt;
    }
    if (on_copy) {
      // The callback gets the stored record, not the copy. A change made at one step is therefore
      // also seen by the later copies, as with a market quote that has really moved.
      on_copy(copies, found->second);
    }
    return found->second;
  }

  CandleBars candle_bars(const std::string&, std::string_view, bool, std::optional<int64_t>) const override {
    // Ignores its arguments and wraps a fresh copy of the bars, so editing the bars later cannot
    // alter a series that was already handed out.
    return std::make_shared<const std::vector<Candle>>(bars);
  }
};

// Copies of the review, in order.
enum CopyStep { STEP_TOKEN = 1, STEP_SETUP, STEP_FLOW, STEP_LIQUIDITY, STEP_AUDIT, STEP_RECHECK, STEP_HEAD };

// Settings under which the paper entry passes. With equity 100, a share of 0.5 allows a position
// of 50, so the order of 25 fits both that and the maximum of 50.
Json paper_settings() {
  return {{"account", "paper"},         {"primary_strategy", "momentum_breakout"}, {"bot_enabled", true},
          {"ai_trade_usd", 25},         {"max_ai_trade_usd", 50},                  {"max_position_pct", 0.5},
          {"max_open_positions", 3},    {"max_daily_loss_pct", 0.05},              {"stop_loss_pct", 0.04},
          {"take_profit_pct", 0.02},    {"max_hold_minutes", 20}};
}

// The figures agree with each other: 24 units at 1.0 plus a fee of 1.0 make the cost of 25.0.
// Selling returns 24.9, a loss of 0.1 or 0.4% of the cost, well under the stop budget of 4%.
EntryPricing paper_pricing() {
  EntryPricing p;
  p.quantity = 24.0;
  p.fill_price = 1.0;
  p.fee = 1.0;
  p.cost = 25.0;
  p.proceeds = 24.9;
  p.stop_budget = 0.04;
  return p;
}

// A ledger or route row cut down to the fields the tests compare. An empty correlation stands for
// a row that has none.
struct Row {
  std::string role;
  std::string kind;
  std::string correlation;
  Json payload;
};

// Members are built in the order they are declared, so the directory and the clock have to stand
// before the ledger that uses them, and the ledger, clock and phases before the team.
struct TeamFixture : ::testing::Test {
  fs::path dir = temp_dir();
  ManualClock clock{NOW};
  ActivityRecord ledger{dir / "eight_bot_activity.sqlite3", clock};
  ReviewPhaseCache phases;
  // The team gets a function that yields the ledger rather than the ledger itself, which lets
  // other tests pass one that throws. It works on the fixture's own clock and phase cache, so
  // moving the clock in the middle of a review takes effect at once.
  BotTeam team{BotTeamOptions{.ledger = [this]() -> const ActivityRecord& { return ledger; },
                              .clock = clock,
                              .phases = phases}};
  FakeMarket market;
  Json settings = paper_settings();
  std::vector<std::string> positions;
  EntryPricing pricing = paper_pricing();

  TeamFixture() { market.tokens[MINT] = candidate(); }
  ~TeamFixture() override {
    // The overload with an error code does not throw when removal fails; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Reads the rows of one account. Rows of another account are left out, so the live tests have to
  // ask for "live" by name.
  std::vector<Row> rows(const std::string& account = "paper") const {
    std::vector<Row> out;
    for (const Json& row : ledger.since(account, 0, 500)) {
      // The correlation may be null, as it is for exit requests. Asking a null value for a string
      // would throw, hence the type check first.
      out.push_back({row["role"].get<std::string>(), row["kind"].get<std::string>(),
                     row["correlation"].is_string() ? row["correlation"].get<std::string>() : "", row["payload"]});
    }
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Row& row : rows()) {
      out.push_back(row.kind);
    }
    return out;
  }
  // Returns the first consensus row in the ledger, so it suits tests that have run one review so
  // far. Tests with several reviews filter by correlation instead.
  std::optional<Row> consensus() const {
    for (const Row& row : rows()) {
      if (row.kind == "consensus") {
        return row;
      }
    }
    return std::nullopt;
  }

  // The fixture's approved paper entry of MINT.
  EntryRequest request(WorkRoute* route = nullptr, std::optional<std::string> correlation = "review-1") {
    // The request refers to the fixture's market, settings and pricing instead of freezing them. A
    // test can therefore change a setting while the review runs and the later checks will see it.
    return {.market = market,
            .mint = MINT,
            .settings = settings,
            .cash = 100.0,
            .equity = 100.0,
            .positions = positions,
            .daily_loss = 0.0,
            .approved = true,
            .pricing = &pricing,
            .correlation = std::move(correlation),
            .route = route};
  }

  // The correlation has to match that of the route, if one is given; a route made for another id
  // is refused.
  std::string enter(WorkRoute* route = nullptr, std::optional<std::string> correlation = "review-1") {
    return team.entry(request(route, std::move(correlation)));
  }

  // The refusal text of a review that must fail with a ValueError.
  std::string refusal(WorkRoute* route = nullptr) {
    // Catches ValueError alone, the type used for refusals. Another exception leaves the helper
    // and fails the test, so a broken ledger cannot pass for a refusal.
    try {
      enter(route);
    } catch (const ValueError& error) {
      return error.what();
    }
    ADD_FAILURE() << "review was not refused";
    return "";
  }
};

// Gives the keys in the order they are iterated. The expected lists are not alphabetical, for
// instance "passed", "reason", "votes", so these checks rely on Json keeping its insertion order.
std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> keys;
  for (const auto& item : mapping.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

// ---- Setup ------------------------------------------------------------------------------

TEST(SetupRole, EvidenceCarriesTheAcceptedQuoteAndCloseTail) {
  FakeMarket market;
  market.tokens[MINT] = candidate();
  const Json settings = paper_settings();
  // The qualification is needed: the test body is a member of a class derived from testing::Test,
  // which declares a private member named Setup, and the plain name would find that one first.
  const Finding f = tavrin::Setup().inspect({.market = market, .mint = MINT, .settings = settings, .now_ms = NOW});
  EXPECT_EQ(f.role, "setup");
  EXPECT_TRUE(f.passed) << f.reason;
  EXPECT_EQ(f.evidence["strategy"], "momentum_breakout");
  EXPECT_EQ(f.evidence["symbol"], "CAND");
  EXPECT_EQ(f.evidence["accepted_quote"],
            (Json{{"price", 1.02}, {"price_updated_at", NOW}, {"quote_validation_status", "validated"}}));
  // Six flat closes of 1.0 and then the breakout close, oldest first.
  EXPECT_EQ(f.evidence["chart_close_tail"], Json::array({1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.02}));

  // Of the last 64 bars only finite positive closes count, and only the last 24 of them.
  market.bars.clear();
  // Of 70 bars the last 64 are 6 to 69. Bars 68 (zero) and 69 (NaN) are dropped, which leaves 6 to
  // 67, and the last 24 of those are 44 to 67 with closes 45.0 to 68.0. Filtering comes before the
  // cut to 24; the other way round would leave 22 values.
  for (int i = 0; i < 70; ++i) {
    const double close = i == 68 ? 0.0 : (i == 69 ? std::numeric_limits<double>::quiet_NaN() : 1.0 + i);
    market.bars.push_back({T0 + i * MINUTE, 1.0, 100.0, 0.5, close, 10.0});
  }
  const Finding tail = tavrin::Setup().inspect({.market = market, .mint = MINT, .settings = settings, .now_ms = NOW});
  std::vector<double> expected;
  for (int i = 44; i < 68; ++i) {
    expected.push_back(1.0 + i);
  }
  EXPECT_EQ(tail.evidence["chart_close_tail"], Json(expected));

  // A quote field that is not a finite number shows as null.
  market.tokens[MINT].price = std::numeric_limits<double>::infinity();
  // Only the price turns to null. The stamp and the status stay, so the evidence still shows which
  // quote was looked at.
  const Finding unpriced = tavrin::Setup().inspect({.market = market, .mint = MINT, .settings = settings, .now_ms = NOW});
  EXPECT_EQ(unpriced.evidence["accepted_quote"],
            (Json{{"price", nullptr}, {"price_updated_at", NOW}, {"quote_validation_status", "validated"}}));
}

// An empty symbol counts as missing, just like an absent one. The mint is the last resort, so the
// evidence has some label even for a token without symbol and name.
TEST(SetupRole, SymbolFallsBackToNameThenMint) {
  struct Case {
    std::optional<std::string> symbol;
    std::optional<std::string> name;
    std::string expected;
  };
  const Case cases[] = {
      {"CAND", "Candidate", "CAND"},
      {"", "Candidate", "Candidate"},
      {std::nullopt, std::nullopt, MINT},
  };
  for (const Case& c : cases) {
    FakeMarket market;
    TokenRecord token = candidate();
    token.symbol = c.symbol;
    token.name = c.name;
    market.tokens[MINT] = token;
    const Json settings = paper_settings();
    EXPECT_EQ(tavrin::Setup().inspect({.market = market, .mint = MINT, .settings = settings, .now_ms = NOW})
                  .evidence["symbol"],
              c.expected);
  }
}

TEST(SetupRole, UnknownTokenOrTooFewBarsIsNoConfirmedSetup) {
  FakeMarket market;
  const Json settings = paper_settings();
  const Finding unknown = tavrin::Setup().inspect({.market = market, .mint = MINT, .settings = settings, .now_ms = NOW});
  EXPECT_FALSE(unknown.passed);
  // The quote object keeps its three keys with null values when the token is unknown, so readers
  // of the evidence need no special case for a missing object.
  EXPECT_EQ(unknown.evidence["accepted_quote"],
            (Json{{"price", nullptr}, {"price_updated_at", nullptr}, {"quote_validation_status", nullptr}}));
  market.tokens[MINT] = candidate();
  // Three flat bars remain and the breakout bar is cut off. The test asks for a reason without
  // fixing its wording.
  market.bars.resize(3);
  const Finding short_series = tavrin::Setup().inspect({.market = market, .mint = MINT, .settings = settings, .now_ms = NOW});
  EXPECT_FALSE(short_series.passed);
  EXPECT_FALSE(short_series.reason.empty());
}

// ---- Scale ------------------------------------------------------------------------------

TEST(ScaleRole, EveryIssueInOrder) {
  // A case overlays a few changes on the passing settings and names the full reason text. Issues
  // are joined with "; " in a fixed order, so one string checks both which issues appear and their
  // order.
  struct Case {
    const char* what;
    Json changes;
    double cash;
    std::vector<std::string> positions;
    std::string reason;
  };
  // An order of 60 breaks two limits at once: the maximum of 50 and the allocation of 100 equity
  // times 0.5, also 50. In the combined case a share of 0 gives an allocation of 0.00, so the
  // order of 30 exceeds the maximum of 20, the cash of 10 and the allocation together. The held
  // mint both fills the single slot and is reported as already open.
  const Case cases[] = {
      {"fits", Json::object(), 100, {}, "Fixed size fits limits"},
      {"fractional slot limit", {{"max_open_positions", 2.5}}, 100, {},
       "Open-position limit must be a positive whole number"},
      {"two of two slots", {{"max_open_positions", 2}}, 100, {"A", "B"}, "Position capacity reached: 2/2 slots"},
      {"share above 100%", {{"max_position_pct", 1.5}}, 100, {}, "Position share must be above 0 and at most 100%"},
      {"already held", Json::object(), 100, {MINT}, "Token already has an open position"},
      {"order above the cap", {{"ai_trade_usd", 60}}, 100, {},
       "Fixed order $60.00 exceeds maximum $50.00; Fixed order $60.00 exceeds position allocation $50.00"},
      {"every issue at once",
       {{"ai_trade_usd", 30}, {"max_ai_trade_usd", 20}, {"max_position_pct", 0}, {"max_open_positions", 1}},
       10,
       {MINT},
       "Position share must be above 0 and at most 100%; Fixed order $30.00 exceeds maximum $20.00; "
       "Fixed order $30.00 exceeds available cash $10.00; Fixed order $30.00 exceeds position allocation $0.00; "
       "Position capacity reached: 1/1 slots; Token already has an open position"},
      {"non-positive order", {{"ai_trade_usd", 0}}, 100, {}, "Fixed order and maximum order must be positive"},
  };
  for (const Case& c : cases) {
    Json settings = paper_settings();
    for (const auto& [key, value] : c.changes.items()) {
      settings[key] = value;
    }
    const Finding f =
        Scale().inspect({.settings = settings, .cash = c.cash, .equity = 100, .positions = c.positions, .mint = MINT});
    EXPECT_EQ(f.role, "scale");
    EXPECT_EQ(f.passed, c.reason == "Fixed size fits limits") << c.what;
    EXPECT_EQ(f.reason, c.reason) << c.what;
  }
  const Json settings = paper_settings();
  const std::vector<std::string> held = {"A"};
  // Cash of 80 differs from equity of 100 to show which one sets the limit: 100 times 0.5 is the
  // expected 50, whereas cash would give 40.
  const Finding f = Scale().inspect({.settings = settings, .cash = 80, .equity = 100, .positions = held, .mint = MINT});
  EXPECT_EQ(f.evidence, (Json{{"order_usd", 25.0}, {"max_order_usd", 50.0}, {"cash", 80.0}, {"equity", 100.0},
                              {"position_limit", 50.0}, {"positions", 1}, {"max_positions", 3.0}}));
}

// Inputs that cannot be read raise instead of giving a failed finding. During a review such an
// error is turned into a failed vote that names the kind of error.
TEST(ScaleRole, UnreadableInputsRaise) {
  const std::vector<std::string> none;
  Json missing = paper_settings();
  missing.erase("max_ai_trade_usd");
  try {
    Scale().inspect({.settings = missing, .cash = 100, .equity = 100, .positions = none, .mint = MINT});
    ADD_FAILURE() << "missing setting accepted";
  } catch (const TavrinError& error) {
    // The kind matters beyond this test: a missing setting shows up in the refusal text of a
    // review as "KeyError".
    EXPECT_EQ(error.kind(), ErrorKind::Key);
  }
  Json boolean = paper_settings();
  // A boolean is refused as an amount; it must not slip through as an order of 1 dollar.
  boolean["ai_trade_usd"] = true;
  EXPECT_THROW(Scale().inspect({.settings = boolean, .cash = 100, .equity = 100, .positions = none, .mint = MINT}),
               ValueError);
  const Json settings = paper_settings();
  // NaN has to be rejected up front, because comparisons with it are false and a check such as
  // "order exceeds cash" would not trigger.
  EXPECT_THROW(Scale().inspect({.settings = settings,
                                .cash = std::numeric_limits<double>::quiet_NaN(),
                                .equity = 100,
                                .positions = none,
                                .mint = MINT}),
               ValueError);
}

// ---- Rule and Loss ----------------------------------------------------------------------

TEST(RuleRole, Restrictions) {
  // A malformed policy fails the check instead of being ignored. An absent policy and an empty one
  // both pass and are reported as not configured.
  struct Case {
    const char* what;
    Json policy;  // null: no policy key
    bool passed;
    std::string reason;
    Json evidence;
  };
  const std::string ok = "Configured restrictions passed; external policy coverage is operator-managed";
  // When a list is malformed the finding stops at the format errors: the case with both lists
  // wrong also requires review, yet its reason does not mention that and its evidence is empty.
  // Text in place of a list is refused even when it equals the mint in question.
  const Case cases[] = {
      {"no policy", nullptr, true, ok, {{"policy_configured", false}}},
      {"empty policy", Json::object(), true, ok, {{"policy_configured", false}}},
      {"policy not a mapping", Json::array(), false, "Restriction configuration invalid", Json::object()},
      {"blocked mints as text", {{"blocked_mints", MINT}}, false, "blocked_mints must be a list", Json::object()},
      {"both malformed", {{"blocked_mints", 1}, {"blocked_accounts", "paper"}, {"review_required", true}}, false,
       "blocked_mints must be a list; blocked_accounts must be a list", Json::object()},
      {"mint, account and review",
       {{"blocked_mints", {MINT}}, {"blocked_accounts", {"paper"}}, {"review_required", true}},
       false,
       "Token restricted by configured platform policy; Account restricted by configured platform policy; "
       "Platform restriction requires operator review",
       {{"policy_configured", true}}},
      {"other mints only", {{"blocked_mints", {"Other"}}}, true, ok, {{"policy_configured", true}}},
  };
  for (const Case& c : cases) {
    Json settings = paper_settings();
    // The null marker leaves the key out altogether, so the first case tests a missing key and not
    // a null value.
    if (!c.policy.is_null()) {
      settings["platform_restrictions"] = c.policy;
    }
    const Finding f = Rule().restrictions({.settings = settings, .mint = MINT, .account = "paper"});
    EXPECT_EQ(f.role, "rule");
    EXPECT_EQ(f.passed, c.passed) << c.what;
    EXPECT_EQ(f.reason, c.reason) << c.what;
    EXPECT_EQ(f.evidence, c.evidence) << c.what;
  }
}

TEST(RuleRole, CollectsEveryBlockerInOrder) {
  Json settings = paper_settings();
  settings["primary_strategy"] = "straddle";
  // The switches are read differently. The text "true" does not turn trading on, while the number
  // 1 further down does count as a pause for agent analysis, so an odd value leans towards not
  // trading in both cases.
  settings["bot_enabled"] = "true";  // only the boolean true switches trading on
  settings["auto_trading_paused"] = true;
  settings["engine_analysis_paused"] = 1;
  settings["platform_restrictions"] = {{"review_required", true}};
  // The passed setup finding adds no blocker; the failed scale finding is copied in with its role
  // as a prefix.
  const std::vector<Finding> findings = {
      {"setup", true, "Selected setup confirmed", Json::object()},
      {"scale", false, "Token already has an open position", Json::object()},
  };
  const Finding f = Rule().inspect(
      {.settings = settings, .findings = findings, .approved = false, .mint = MINT, .daily_loss = 0.06});
  EXPECT_FALSE(f.passed);
  EXPECT_EQ(f.reason,
            "scale: Token already has an open position; restrictions: Platform restriction requires operator "
            "review; Upstream chart/risk approval required; Trading pause: daily loss 6.00% reached configured "
            "limit 5.00%; Unsupported selected strategy; Automatic trading is OFF; Automatic trading is paused; "
            "Agent analysis is paused");
  EXPECT_THAT(keys_of(f.evidence),
              ElementsAre("upstream_approved", "blockers", "restrictions", "daily_loss", "daily_loss_limit"));
  // Scale, restrictions, missing approval, daily loss, strategy, trading off, trading paused and
  // analysis paused make eight.
  EXPECT_EQ(f.evidence["blockers"].size(), 8u);
  EXPECT_EQ(f.evidence["daily_loss"], 0.06);
  EXPECT_EQ(f.evidence["daily_loss_limit"], 0.05);

  const Json clean = paper_settings();
  const std::vector<Finding> none;
  // Without a daily loss the budget check is not applied, and the evidence records null rather
  // than a made-up zero.
  const Finding ok = Rule().inspect({.settings = clean, .findings = none, .approved = true, .mint = MINT});
  EXPECT_TRUE(ok.passed);
  EXPECT_EQ(ok.reason, "Entry approved for immediate adapter recheck");
  EXPECT_TRUE(ok.evidence["daily_loss"].is_null());
}

// With no account in the call the one from the settings, "paper", is tested against the block
// list. An account given in the call takes precedence, so "live" passes under the same settings.
TEST(RuleRole, AccountFallsBackToTheSettings) {
  Json settings = paper_settings();
  settings["platform_restrictions"] = {{"blocked_accounts", {"paper"}}};
  const std::vector<Finding> none;
  EXPECT_EQ(Rule().inspect({.settings = settings, .findings = none, .approved = true, .mint = MINT}).reason,
            "restrictions: Account restricted by configured platform policy");
  EXPECT_TRUE(
      Rule().inspect({.settings = settings, .findings = none, .approved = true, .mint = MINT, .account = "live"})
          .passed);
}

// Reaching the limit already pauses trading: 0.029 passes against 0.03, and exactly 0.03 does not.
// An unreadable loss or limit also pauses, so lost data cannot open the way to an entry.
TEST(LossRole, DailyLossBudget) {
  struct Case {
    Json loss;
    Json limit;  // null: key missing
    bool passed;
    std::string reason;
  };
  const std::string not_finite = "Trading pause: daily loss observation or configured limit is not a finite number";
  const std::string invalid =
      "Trading pause: daily loss must be nonnegative and the configured limit must be positive";
  const Case cases[] = {
      {0.029, 0.03, true, "Loss budget available"},
      {0.03, 0.03, false, "Trading pause: daily loss 3.00% reached configured limit 3.00%"},
      {0.031, 0.03, false, "Trading pause: daily loss 3.10% reached configured limit 3.00%"},
      {0.01, nullptr, false, not_finite},
      {"n/a", 0.03, false, not_finite},
      {true, 0.03, false, not_finite},
      {-0.01, 0.03, false, invalid},
      {0.0, 0.0, false, invalid},
  };
  for (const Case& c : cases) {
    // Starts from an empty object and not from the paper settings, which would supply a limit and
    // hide the missing-key case.
    Json settings = Json::object();
    if (!c.limit.is_null()) {
      settings["max_daily_loss_pct"] = c.limit;
    }
    const Finding f = Loss().inspect({.settings = settings, .daily_loss = c.loss});
    EXPECT_EQ(f.role, "rule");
    EXPECT_EQ(f.passed, c.passed) << c.loss.dump();
    EXPECT_EQ(f.reason, c.reason) << c.loss.dump();
    // Evidence is left empty just when a number could not be read. Readable numbers that are out
    // of range, such as a loss of -0.01, are still reported.
    EXPECT_EQ(f.evidence.empty(), c.reason == not_finite) << c.loss.dump();
  }
}

// The stop triggers at or below its price and the target at or above its return. A null price or
// an infinite return raises instead of giving an answer; infinity would otherwise pass for a
// target reached.
TEST(ExitMonitorTests, StopAndTargetIncludeTheirEdges) {
  EXPECT_TRUE(Loss().exit({.price = 0.96, .stop = 0.96}));
  EXPECT_TRUE(Loss().exit({.price = 0.95, .stop = 0.96}));
  EXPECT_FALSE(Loss().exit({.price = 0.97, .stop = 0.96}));
  EXPECT_TRUE(Wins().exit({.net_return = 0.02, .target = 0.02}));
  EXPECT_FALSE(Wins().exit({.net_return = 0.0199, .target = 0.02}));
  EXPECT_THROW(Loss().exit({.price = nullptr, .stop = 0.96}), TavrinError);
  EXPECT_THROW(Wins().exit({.net_return = std::numeric_limits<double>::infinity(), .target = 0.02}), ValueError);
}

// ---- Audit ------------------------------------------------------------------------------

TEST(AuditRole, QuotePositionsAndAccounting) {
  const std::string quote_issue = "Fresh validated positive quote required (5 seconds)";
  struct Case {
    const char* what;
    // The quote is stamped NOW minus this age, so -1 puts the stamp one millisecond in the future,
    // which is refused like a stale quote.
    int64_t age_ms;
    std::vector<std::string> positions;
    std::vector<Json> holdings;
    std::function<void(EntryPricing&)> pricing_change;
    std::string reason;
  };
  // The age limit includes its edge: 5000 ms passes and 5001 ms does not. A holding may give its
  // entry under "price" instead, and the issue is repeated for each bad holding. A fee of 2 makes
  // 24 plus 2 differ from the cost of 25. Proceeds of 24 lose 1 of 25, which is 0.04 and equals
  // the budget, so reaching it is enough to fail. A budget of 1.0 fails by its range, although the
  // loss itself is small.
  const Case cases[] = {
      {"all consistent", 0, {"A"}, {{{"quantity", 3}, {"entry", 1.5}}}, nullptr,
       "Quote, positions and accounting checks passed"},
      {"quote exactly 5000 ms old", 5000, {}, {}, nullptr, "Quote, positions and accounting checks passed"},
      {"quote 5001 ms old", 5001, {}, {}, nullptr, quote_issue},
      {"quote from the future", -1, {}, {}, nullptr, quote_issue},
      {"duplicate positions", 0, {"A", "B", "A"}, {}, nullptr, "Duplicate tracked positions"},
      {"two bad holdings", 0, {}, {{{"quantity", 0}, {"entry", 1}}, {{"quantity", 1}, {"price", 0}},
                                   {{"quantity", 2}, {"price", 1.1}}},
       nullptr, "Tracked position has invalid quantity or entry; Tracked position has invalid quantity or entry"},
      {"cost mismatch", 0, {}, {}, [](EntryPricing& p) { p.fee = 2.0; }, "Paper fill/cost accounting mismatch"},
      {"loss reaches the stop budget", 0, {}, {}, [](EntryPricing& p) { p.proceeds = 24.0; },
       "Estimated round-trip loss exceeds stop budget"},
      {"stop budget out of range", 0, {}, {}, [](EntryPricing& p) { p.stop_budget = 1.0; },
       "Estimated round-trip loss exceeds stop budget"},
  };
  for (const Case& c : cases) {
    Json token = to_json(candidate());
    token["price_updated_at"] = NOW - c.age_ms;
    EntryPricing pricing = paper_pricing();
    if (c.pricing_change) {
      c.pricing_change(pricing);
    }
    const Finding f = Audit().inspect({.token = token,
                                       .positions = c.positions,
                                       .cash = 50,
                                       .equity = 100,
                                       .now_ms = static_cast<double>(NOW),
                                       .pricing = &pricing,
                                       .holdings = &c.holdings});
    EXPECT_EQ(f.role, "audit");
    EXPECT_EQ(f.reason, c.reason) << c.what;
    EXPECT_EQ(f.passed, c.reason == "Quote, positions and accounting checks passed") << c.what;
    // Says that pricing was supplied and looked at, not that it passed, so it is true in the
    // failing cases as well.
    EXPECT_EQ(f.evidence["pricing_checked"], true) << c.what;
  }
}

TEST(AuditRole, UnreadableEvidenceRaises) {
  const std::vector<std::string> none;
  Json token = to_json(candidate());
  EntryPricing pricing = paper_pricing();
  // A pricing object without its proceeds raises, unlike leaving the whole pricing out, which is
  // allowed and recorded as not checked.
  pricing.proceeds.reset();
  EXPECT_THROW(Audit().inspect({.token = token, .positions = none, .cash = 50, .equity = 100,
                                .now_ms = static_cast<double>(NOW), .pricing = &pricing}),
               TavrinError);
  // Text in the price field is an error, whereas an absent price is treated as zero and leads to
  // an ordinary refusal.
  token["price"] = "soon";
  EXPECT_THROW(Audit().inspect({.token = token, .positions = none, .cash = 50, .equity = 100,
                                .now_ms = static_cast<double>(NOW)}),
               ValueError);
  // An absent price is 0: a refusal, not an error.
  token.erase("price");
  const Finding f = Audit().inspect(
      {.token = token, .positions = none, .cash = -1, .equity = 100, .now_ms = static_cast<double>(NOW)});
  EXPECT_EQ(f.reason, "Fresh validated positive quote required (5 seconds); Invalid account cash/equity");
  EXPECT_EQ(f.evidence, (Json{{"quote_stamp", static_cast<double>(NOW)}, {"price", 0.0}, {"pricing_checked", false}}));
}

// ---- Log --------------------------------------------------------------------------------

TEST_F(TeamFixture, LedgerProbeAndWriter) {
  // The probe leaves no row behind: after the write that follows, the ledger holds exactly one.
  const Finding probe = team.log.inspect("paper");
  EXPECT_TRUE(probe.passed);
  EXPECT_EQ(probe.role, "audit");
  EXPECT_EQ(probe.reason, "Shared signal/fill/cost recording available");
  EXPECT_EQ(probe.evidence, (Json{{"account", "paper"}}));
  const int64_t id =
      team.log.write({.role = "flow", .kind = "note", .account = "paper", .mint = MINT, .payload = {{"a", 1}}});
  EXPECT_GT(id, 0);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].payload["a"], 1);

  Log offline([]() -> const ActivityRecord& { throw std::runtime_error("ledger offline"); });
  // The probe passes the ledger's error on. Turning it into a failed audit vote is the work of the
  // review, as the test with an offline ledger shows.
  EXPECT_THROW(offline.inspect("paper"), std::runtime_error);
}

// ---- the entry review -------------------------------------------------------------------

TEST_F(TeamFixture, UnanimousReviewReturnsTheCorrelationAndRecordsEveryStep) {
  // The route writes through the team's own log, so route rows and the consensus row land in one
  // ledger and their order can be compared.
  WorkRoute route(team.log.writer(), "paper", MINT, "review-1");
  EXPECT_EQ(enter(&route), "review-1");
  EXPECT_EQ(route.state(), ROUTE_READY);

  const std::vector<std::string> k = kinds();
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(std::count(k.begin(), k.end(), "work_completed"), 7);
  // The consensus row has to be on record before the hand-over row, so a review that is ready can
  // be traced to its votes.
  EXPECT_EQ(k[k.size() - 2], "consensus");
  EXPECT_EQ(k.back(), "head_ready");
  const Row row = *consensus();
  EXPECT_EQ(row.role, "rule");
  EXPECT_EQ(row.correlation, "review-1");
  EXPECT_THAT(keys_of(row.payload),
              ElementsAre("passed", "reason", "votes", "findings", "reason_detail", "workflow_version"));
  EXPECT_EQ(row.payload["passed"], true);
  EXPECT_EQ(row.payload["reason"], "All seven roles agreed");
  EXPECT_THAT(keys_of(row.payload["votes"]),
              ElementsAre("setup", "scale", "rule", "flow", "liquidity", "exit", "audit"));
  // Findings are in consultation order, so index 2 is the rule role. At that point four roles have
  // not spoken and its approval is provisional; the final rule check supplies the reason_detail
  // tested below.
  EXPECT_EQ(row.payload["findings"][2]["reason"],
            "Provisional strategy/limit checks passed; remaining roles must agree");
  EXPECT_EQ(row.payload["reason_detail"], "Entry approved for immediate adapter recheck");
}

TEST_F(TeamFixture, WithoutCorrelationOrRouteANewReviewIdIsMade) {
  const std::string id = enter(nullptr, std::nullopt);
  EXPECT_EQ(id.size(), 36u);
  // A UUID in text form has 8 and 4 digits with their hyphens before the third group, which puts
  // the version digit at index 14; "4" marks a random one.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, new_review_id());
  // The generated id has to be on the rows of the review, otherwise they could not be joined with
  // the id the caller receives.
  for (const Row& row : rows()) {
    EXPECT_EQ(row.correlation, id) << row.kind;
  }
  EXPECT_EQ(kinds().back(), "head_ready");
}

TEST_F(TeamFixture, LiveEntryPassesTheBaselineEvidenceToTheLiquidityRole) {
  settings["account"] = "live";
  // The evidence agrees with the review it is passed to: same account, mint, order of 25 and quote
  // of 1.02. Note the units: quoted_at is in seconds, while price_updated_at is in milliseconds.
  const Json evidence = {{"mode", "legacy_route_checks"}, {"account", "live"}, {"mint", MINT},
                         {"order_usd", 25.0}, {"quoted_at", NOW / 1000.0}, {"quote_price", 1.02},
                         {"price_updated_at", NOW}, {"fee_budget_fraction", 0.012}, {"source", "entry path"}};
  // No pricing is given here and the daily loss is unknown; the review still completes, with the
  // execution evidence as the basis for the liquidity role.
  const std::string id = team.entry({.market = market,
                                     .mint = MINT,
                                     .settings = settings,
                                     .cash = 100.0,
                                     .equity = 100.0,
                                     .positions = positions,
                                     .daily_loss = std::nullopt,
                                     .approved = true,
                                     .correlation = "live-1",
                                     .execution_evidence = &evidence});
  EXPECT_EQ(id, "live-1");
  bool found = false;
  for (const Row& row : rows("live")) {
    if (row.kind == "work_completed" && row.role == "liquidity") {
      found = true;
      EXPECT_EQ(row.payload["reason"],
                "Original market/fee checks passed; Jupiter preview is optional; no round-trip route guarantee");
    }
  }
  EXPECT_TRUE(found);
}

// A route belongs to one account, mint and correlation. A mismatch in one of them is enough to
// refuse, and so is a route that was stopped earlier.
TEST_F(TeamFixture, RouteOfAnotherReviewOrAlreadyHaltedIsRefusedBeforeAnyRow) {
  struct Case {
    const char* what;
    std::string account;
    std::string mint;
    std::string correlation;
    bool halt;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"other correlation", "paper", MINT, "review-2", false, REFUSAL_ROUTE_SCOPE},
      {"other mint", "paper", "Other", "review-1", false, REFUSAL_ROUTE_SCOPE},
      {"other account", "live", MINT, "review-1", false, REFUSAL_ROUTE_SCOPE},
      {"halted route", "paper", MINT, "review-1", true, REFUSAL_ROUTE_HALTED},
  };
  for (const Case& c : cases) {
    int written = 0;
    WorkRoute route(
        [&written](const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, const Json&) -> std::optional<int64_t> { return ++written; },
        c.account, c.mint, c.correlation);
    if (c.halt) {
      route.stop("Waiting for data");
    }
    // Taken after the route was built and perhaps stopped, so rows written by those steps are not
    // blamed on the review.
    const int before = written;
    EXPECT_EQ(refusal(&route), c.refusal) << c.what;
    EXPECT_EQ(written, before) << c.what;
  }
  EXPECT_TRUE(rows().empty());
  // No token copy was taken either, which shows that the route is checked before the market is
  // touched.
  EXPECT_EQ(market.copies, 0);
}

TEST_F(TeamFixture, FirstFailingRoleEndsTheConsultation) {
  settings["max_open_positions"] = 1;
  positions = {"Other"};
  WorkRoute route(team.log.writer(), "paper", MINT, "review-1");
  EXPECT_EQ(refusal(&route), "Position capacity reached: 1/1 slots");
  EXPECT_EQ(route.state(), ROUTE_BLOCKED);
  const Row row = *consensus();
  EXPECT_EQ(row.payload["passed"], false);
  EXPECT_EQ(row.payload["reason"], "No unanimous entry approval");
  // Roles that were not consulted are absent from the votes instead of being listed as false, so a
  // reader can tell a refusal from a role that was not asked.
  EXPECT_EQ(row.payload["votes"], (Json{{"setup", true}, {"scale", false}}));
  for (const Row& r : rows()) {
    EXPECT_TRUE(r.role == "setup" || r.role == "scale" || r.kind == "consensus") << r.role << " " << r.kind;
  }
  // Only the token copy and the setup role's copy were taken.
  EXPECT_EQ(market.copies, 2);
}

TEST_F(TeamFixture, FailingRoleAndMovedQuoteAreBothReported) {
  settings["max_open_positions"] = 1;
  positions = {"Other"};
  // The quote moves between the review's own copy and the setup role's copy.
  market.on_copy = [](int step, TokenRecord& token) {
    if (step == STEP_SETUP) {
      // One millisecond on the stamp is enough to count as a moved quote, even at the same price.
      // The refusal joins both causes, so the failed scale role does not hide the second one.
      token.price_updated_at = NOW - 1;
    }
  };
  EXPECT_EQ(refusal(), "Position capacity reached: 1/1 slots; " + std::string(REFUSAL_QUOTE_MOVED));
}

// An error inside a role does not escape the review. It becomes a failed vote with the reason
// "Required evidence unavailable" and the name of the error kind, and the route ends as blocked.
TEST_F(TeamFixture, ARaisingCheckBecomesUnavailableEvidence) {
  struct Case {
    const char* what;
    std::function<void(TeamFixture&)> arrange;
    std::string refusal;
    Json votes;
  };
  const Case cases[] = {
      {"scale setting missing", [](TeamFixture& f) { f.settings.erase("ai_trade_usd"); },
       "Required evidence unavailable: KeyError", {{"setup", true}, {"scale", false}}},
      {"audit stamp unreadable",
       [](TeamFixture& f) {
         f.market.on_copy = [](int step, TokenRecord& token) {
           if (step == STEP_AUDIT) {
             // The record goes through Json so that text can be put where the stamp is expected.
             // The changed stamp no longer matches the accepted quote either, which is why the
             // refusal has two parts.
             Json raw = to_json(token);
             raw["price_updated_at"] = "later";
             token = token_from_json(raw);
           }
         };
       },
       "Required evidence unavailable: ValueError; " + std::string(REFUSAL_QUOTE_MOVED),
       {{"setup", true}, {"scale", true}, {"rule", true}, {"flow", true}, {"liquidity", true}, {"exit", true},
        {"audit", false}}},
  };
  for (const Case& c : cases) {
    TeamFixture& f = *this;
    // Undoes what the previous case changed, since the cases share one fixture. The ledger is not
    // reset; a correlation per case keeps their rows apart.
    f.settings = paper_settings();
    f.market.tokens[MINT] = candidate();
    f.market.on_copy = nullptr;
    c.arrange(f);
    const std::string correlation = std::string("raise-") + c.what;
    WorkRoute route(team.log.writer(), "paper", MINT, correlation);
    try {
      enter(&route, correlation);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.refusal) << c.what;
    }
    EXPECT_EQ(route.state(), ROUTE_BLOCKED) << c.what;
    for (const Row& row : rows()) {
      if (row.kind == "consensus" && row.correlation == correlation) {
        EXPECT_EQ(row.payload["votes"], c.votes) << c.what;
      }
    }
  }
}

// The changed price is good enough for the audit role itself, but it is not the quote that setup
// accepted. The review compares the two and refuses, because the roles would have judged different
// prices.
TEST_F(TeamFixture, QuoteMovedBetweenSetupAndAuditRefusesDespiteSevenPasses) {
  market.on_copy = [](int step, TokenRecord& token) {
    if (step == STEP_AUDIT) {
      token.price = 1.021;
    }
  };
  WorkRoute route(team.log.writer(), "paper", MINT, "review-1");
  EXPECT_EQ(refusal(&route), REFUSAL_QUOTE_MOVED);
  EXPECT_EQ(route.state(), ROUTE_BLOCKED);
  const Row row = *consensus();
  EXPECT_EQ(row.payload["votes"]["audit"], false);
  // Seven role findings and one more for the moved quote. The extra finding turns the audit vote
  // to false, although seven pieces of work were completed.
  EXPECT_EQ(row.payload["findings"].size(), 8u);
  const std::vector<std::string> k = kinds();
  EXPECT_EQ(std::count(k.begin(), k.end(), "work_completed"), 7);
  EXPECT_EQ(k.back(), "block");
}

TEST_F(TeamFixture, SwitchingTradingOffDuringTheReviewIsCaughtByTheFinalRule) {
  market.on_copy = [this](int step, TokenRecord&) {
    if (step == STEP_LIQUIDITY) {
      // The provisional rule check has already passed when liquidity takes its copy, so only the
      // rule check at the end can notice the switch. This works because the request refers to the
      // live settings.
      settings["bot_enabled"] = false;
    }
  };
  WorkRoute route(team.log.writer(), "paper", MINT, "review-1");
  EXPECT_EQ(refusal(&route), "Automatic trading is OFF");
  EXPECT_EQ(route.state(), ROUTE_BLOCKED);
  // Read before the second review starts, since the helper returns the first consensus row it
  // meets.
  EXPECT_EQ(consensus()->payload["passed"], false);
  EXPECT_EQ(kinds().back(), "block");

  // Off before the review: the provisional rule refuses it.
  settings["bot_enabled"] = false;
  market.on_copy = nullptr;
  WorkRoute second(team.log.writer(), "paper", MINT, "review-2");
  try {
    enter(&second, "review-2");
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Automatic trading is OFF");
  }
}

// The quote stays the same here and the clock moves, so it simply grows older during the review.
// Both rechecks accept an age of 5000 ms and refuse 5001 ms.
TEST_F(TeamFixture, RechecksAllowAQuoteOfExactlyFiveSeconds) {
  struct Case {
    const char* what;
    int step;
    int64_t advance_ms;
    std::string refusal;  // empty: approved
    std::vector<std::string> tail;
    std::string last_role;
  };
  // At the first recheck a stale quote stops the route before head_ready is written. At the
  // hand-over head_ready is already there and candidate_wait follows it, so a reader of the rows
  // has to look at the last one to know the outcome.
  const Case cases[] = {
      {"5000 ms at the first recheck", STEP_RECHECK, 5000, "", {"consensus", "head_ready"}, "rule"},
      {"5001 ms at the first recheck", STEP_RECHECK, 5001, std::string(REFUSAL_AFTER_APPROVAL),
       {"consensus", "candidate_wait"}, "audit"},
      {"5000 ms at the hand-over", STEP_HEAD, 5000, "", {"consensus", "head_ready"}, "rule"},
      {"5001 ms at the hand-over", STEP_HEAD, 5001, std::string(REFUSAL_HEAD_HANDOFF),
       {"consensus", "head_ready", "candidate_wait"}, "rule"},
  };
  for (const Case& c : cases) {
    clock.set_ms(NOW);
    market.on_copy = [this, &c](int step, TokenRecord&) {
      if (step == c.step) {
        clock.set_ms(NOW + c.advance_ms);
      }
    };
    // Step numbers count from 1 within a review, so the counter has to start again for each case.
    market.copies = 0;
    const std::string correlation = std::string("recheck-") + c.what;
    std::vector<Row> written;
    // The route writes into a local vector instead of the ledger. That makes its rows easy to
    // inspect in order and leaves the consensus row as the one to look up in the ledger.
    WorkRoute route(
        [&written](const std::string& role, const std::string& kind, const std::string&, const std::string&,
                   const std::string& corr, const Json& payload) -> std::optional<int64_t> {
          written.push_back({role, kind, corr, payload});
          return static_cast<int64_t>(written.size());
        },
        "paper", MINT, correlation);
    std::string refused;
    try {
      EXPECT_EQ(enter(&route, correlation), correlation) << c.what;
    } catch (const ValueError& error) {
      refused = error.what();
    }
    EXPECT_EQ(refused, c.refusal) << c.what;
    // A quote that has grown too old leaves the route waiting and not blocked, and the consensus
    // row still says passed: the roles did agree, but too much time went by.
    EXPECT_EQ(route.state(), c.refusal.empty() ? ROUTE_READY : ROUTE_WAITING) << c.what;

    // Route rows and the consensus row (from the ledger) in the order they were written.
    std::vector<std::string> tail;
    for (const Row& row : rows()) {
      if (row.correlation == correlation && row.kind == "consensus") {
        EXPECT_EQ(row.payload["passed"], true) << c.what;
        tail.push_back("consensus");
      }
    }
    for (const Row& row : written) {
      if (row.kind == "head_ready" || row.kind == "candidate_wait") {
        tail.push_back(row.kind);
      }
    }
    EXPECT_EQ(tail, c.tail) << c.what;
    if (!c.refusal.empty()) {
      EXPECT_EQ(written.back().kind, "candidate_wait") << c.what;
      EXPECT_EQ(written.back().role, c.last_role) << c.what;
      // At the hand-over the reason stored in the row is a different constant from the text thrown
      // to the caller. At the first recheck both are the same text.
      EXPECT_EQ(written.back().payload["reason"],
                c.step == STEP_HEAD ? std::string(STOP_HEAD_HANDOFF) : std::string(REFUSAL_AFTER_APPROVAL))
          << c.what;
    }
  }
}

TEST_F(TeamFixture, QuoteChangedAtTheHandOverStopsAsWaiting) {
  market.on_copy = [](int step, TokenRecord& token) {
    if (step == STEP_HEAD) {
      // Price and stamp stay the same and only the validation status changes. That counts as a
      // changed quote too, and at this late step the route is left waiting instead of blocked.
      token.quote_validation_status = "conflict";
    }
  };
  WorkRoute route(team.log.writer(), "paper", MINT, "review-1");
  EXPECT_EQ(refusal(&route), REFUSAL_HEAD_HANDOFF);
  EXPECT_EQ(route.state(), ROUTE_WAITING);
  const std::vector<Row> all = rows();
  EXPECT_EQ(all[all.size() - 2].kind, "head_ready");
  EXPECT_EQ(all.back().kind, "candidate_wait");
  EXPECT_EQ(all.back().role, "rule");
}

TEST_F(TeamFixture, ConsensusRowThatCannotBeWrittenFailsTheEntry) {
  std::vector<std::string> written;
  // The route has its own writer and keeps working while the ledger is offline, which leaves a
  // record of how far the review got.
  WorkRoute route(
      [&written](const std::string&, const std::string& kind, const std::string&, const std::string&,
                 const std::string&, const Json&) -> std::optional<int64_t> {
        written.push_back(kind);
        return static_cast<int64_t>(written.size());
      },
      "paper", MINT, "review-1");
  BotTeam offline({.ledger = []() -> const ActivityRecord& { throw std::runtime_error("ledger offline"); },
                   .clock = clock,
                   .phases = phases});
  // ValueError is caught first to tell a refusal from the ledger's own error. An entry without its
  // recorded consensus must fail with the original error, because a refusal would suggest that the
  // review had reached a recorded decision.
  try {
    offline.entry(request(&route));
    ADD_FAILURE() << "entry succeeded without its consensus row";
  } catch (const ValueError&) {
    ADD_FAILURE() << "the ledger's error was turned into a refusal";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "ledger offline");
  }
  // The ledger probe failed the audit role on the route; no hand-over happened.
  EXPECT_EQ(std::count(written.begin(), written.end(), "head_ready"), 0);
  // The same outage shows up twice: the probe fails the audit vote and blocks the route, and
  // writing the consensus row then throws to the caller.
  EXPECT_EQ(route.state(), ROUTE_BLOCKED);
  EXPECT_EQ(route.reason(), "Required evidence unavailable: RuntimeError");
}

TEST_F(TeamFixture, OneTeamServesConcurrentReviews) {
  // The engine's review threads share one team; each review has its own route.
  std::vector<std::string> ids[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The index is captured by value, as the loop variable changes while the threads start. Each
    // thread fills its own list, so the lists need no lock.
    threads.emplace_back([this, t, &ids] {
      for (int i = 0; i < 3; ++i) {
        const std::vector<std::string> none;
        // Neither a correlation nor a route is given, so the team makes an id per review. The
        // shared market, settings and pricing are not changed by the test meanwhile, apart from
        // the atomic copy counter.
        ids[t].push_back(team.entry({.market = market,
                                     .mint = MINT,
                                     .settings = settings,
                                     .cash = 100.0,
                                     .equity = 100.0,
                                     .positions = none,
                                     .approved = true,
                                     .pricing = &pricing}));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Joined before the lists are read. Two threads with three reviews give six ids, and the set
  // would be smaller if two of them were equal.
  std::set<std::string> distinct(ids[0].begin(), ids[0].end());
  distinct.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(distinct.size(), 6u);
  const std::vector<std::string> k = kinds();
  EXPECT_EQ(std::count(k.begin(), k.end(), "head_ready"), 6);
}

// ---- exit records -----------------------------------------------------------------------

TEST_F(TeamFixture, RecordExitWritesTheIntentAndNeverFails) {
  // An exit request belongs to no entry review, hence the empty correlation. The figures passed in
  // are kept unchanged as evidence.
  team.record_exit("live", MINT, "Stop loss", {{"net_return", -0.04}, {"price", 0.96}});
  const std::vector<Row> all = rows("live");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].role, "exit");
  EXPECT_EQ(all[0].kind, "exit_request");
  EXPECT_EQ(all[0].correlation, "");
  EXPECT_EQ(all[0].payload["reason"], "Stop loss");
  EXPECT_EQ(all[0].payload["evidence"], (Json{{"net_return", -0.04}, {"price", 0.96}}));

  BotTeam offline({.ledger = []() -> const ActivityRecord& { throw std::runtime_error("ledger offline"); },
                   .clock = clock,
                   .phases = phases});
  // Recording an exit must not stand in the way of the exit itself, so an error of the ledger is
  // swallowed here. An entry behaves the other way round and fails without its record.
  EXPECT_NO_THROW(offline.record_exit("live", MINT, "Stop loss"));
  // A row the ledger refuses (unknown account) is swallowed as well.
  EXPECT_NO_THROW(team.record_exit("demo", MINT, "Stop loss"));
}

// A phase is the exit state together with the sign of the net return. A row is written when the
// phase differs from the last one stored for that account and mint, so small moves of the return
// do not fill the ledger.
TEST_F(TeamFixture, RecordReviewWritesOncePerPhase) {
  struct Step {
    Json report;
    size_t rows_after;
  };
  // Counts are running totals. HOLD with 0.01 and 0.02 share the sign +1 and give one row; -0.01
  // changes the sign and adds the second; a missing return has sign 0 and adds the third. A return
  // of 0 and the text "0.0" are sign 0 as well and add nothing. PREPARE changes the state and adds
  // the fourth.
  const Step steps[] = {
      {{{"exit_state", "HOLD"}, {"net_return", 0.01}, {"reason", "trend intact"}}, 1},
      {{{"exit_state", "HOLD"}, {"net_return", 0.02}}, 1},   // same state, same sign
      {{{"exit_state", "HOLD"}, {"net_return", -0.01}}, 2},  // sign changed
      {{{"exit_state", "HOLD"}}, 3},                         // no net return: sign 0
      {{{"exit_state", "HOLD"}, {"net_return", 0}}, 3},
      {{{"status", "HOLD"}, {"net_return", "0.0"}}, 3},      // status stands in for the state
      {{{"exit_state", "PREPARE"}, {"prepare_to_sell", true}}, 4},
  };
  for (const Step& step : steps) {
    team.record_review("paper", MINT, step.report);
    EXPECT_EQ(rows().size(), step.rows_after) << step.report.dump();
  }
  const std::vector<Row> all = rows();
  EXPECT_EQ(all[0].kind, "exit_review");
  EXPECT_EQ(all[0].role, "exit");
  EXPECT_THAT(keys_of(all[0].payload), ElementsAre("state", "reason", "prepare_to_sell", "evidence", "workflow_version"));
  EXPECT_EQ(all[0].payload["state"], "HOLD");
  EXPECT_EQ(all[0].payload["reason"], "trend intact");
  // A report without the flag is recorded as false, so the key is present in the row either way.
  EXPECT_EQ(all[0].payload["prepare_to_sell"], false);
  EXPECT_EQ(all[0].payload["evidence"], steps[0].report);
  EXPECT_EQ(all[3].payload["prepare_to_sell"], true);

  // Positions are told apart by account and mint.
  team.record_review("paper", "Other", steps[0].report);
  team.record_review("live", MINT, steps[0].report);
  // Four rows from the steps plus one for the other mint. The live row counts under its own
  // account.
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_EQ(rows("live").size(), 1u);
}

TEST_F(TeamFixture, RecordReviewStoresThePhaseBeforeWriting) {
  BotTeam offline({.ledger = []() -> const ActivityRecord& { throw std::runtime_error("ledger offline"); },
                   .clock = clock,
                   .phases = phases});
  const Json report = {{"exit_state", "HOLD"}, {"net_return", 0.01}};
  // Unlike the exit request, a review record passes the ledger's error on to the caller. The phase
  // is stored by then, so the second call sees nothing new and does not touch the ledger.
  EXPECT_THROW(offline.record_review("paper", MINT, report), std::runtime_error);
  // The failed phase is not retried.
  EXPECT_NO_THROW(offline.record_review("paper", MINT, report));
  // The cache belongs to the fixture and is shared with the offline team, so the stored phase can
  // be read here. The 1 is the sign of the net return 0.01.
  EXPECT_EQ(phases.get("paper", MINT), (ReviewPhaseCache::Phase{"HOLD", 1}));
}

}  // namespace
}  // namespace eight_bots_test
}  // namespace tavrin
