// Fakes of the entry hand-off's tests: a market with quotes, price points and minute bars that
// the final gate can pass, an executor whose submission and confirmation the test scripts, the
// hand-off's services and one review's data. Free of the engine's headers: the engine is built
// by `make_engine`, defined in entry_handoff_test.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_engine/engine_market.h"
#include "agent_engine/entry_handoff.h"
#include "agent_engine/entry_services.h"
#include "agent_engine/live_buy.h"
#include "execution_and_paper/executor.h"
#include "platform/runtime.h"
#include "trading_core/entry_gate.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {
// A forward declaration is enough here, as the engine is used only by reference and shared
// pointer.
class LiveAgentEngine;
}

namespace tavrin::handoff_test {

// Builds an engine over these parts (no loops started) and waits for its events.
std::shared_ptr<LiveAgentEngine> make_engine(EngineMarket& market, LiveExecutor& executor, SharedSettings& settings,
                                             std::function<void(const Json&)> sink, Runtime& runtime, Storage& storage);
void flush_events(LiveAgentEngine& engine);

namespace {

inline constexpr int64_t T0 = 1'700'000'005'000;  // 5 s into a minute
// 65 s before T0: a one-minute bar opened here ends at 1'700'000'000'000, which is 5 s before T0.
inline constexpr int64_t BAR = 1'699'999'940'000;  // the minute before it: completed, green

// Serves both market interfaces from the same maps, so the engine and the final gate see the same
// token, bars and points. One mutex guards the maps and readers get copies, so a test may change
// the market while a review runs on another thread.
class HandoffMarket final : public EngineMarket, public EntryMarket {
 public:
  explicit HandoffMarket(const Clock& clock) : clock_(clock) {}

  // MarketSource / EngineMarket
  std::optional<TokenRecord> token_copy(std::string_view mint) const override {
    std::lock_guard guard(lock_);
    // The map is keyed by std::string without a transparent comparator, so the view has to be
    // turned into a string for the lookup.
    const auto found = tokens_.find(std::string(mint));
    return found == tokens_.end() ? std::nullopt : std::optional<TokenRecord>(found->second);
  }
  // Gives an empty bar list, not a null pointer, so a caller can iterate it without a check.
  CandleBars candle_bars(const std::string&, std::string_view, bool, std::optional<int64_t>) const override {
    return std::make_shared<const std::vector<Candle>>();
  }
  int64_t discovery_generation() const override { return generation.load(); }
  void set_status(std::string_view mint, std::string_view status) override {
    std::lock_guard guard(lock_);
    statuses_[std::string(mint)] = std::string(status);
  }
  PriorityReviewMarks* priority_marks() override { return nullptr; }
  PriceHistory history_for(const std::string& mint) override {
    std::lock_guard guard(lock_);
    // Indexing creates an empty history for an unknown mint, so the answer is an empty list and
    // not an exception.
    return history_[mint];
  }

  // EntryMarket
  std::vector<Candle> completed_minute_bars(const std::string& mint, int64_t) override {
    std::lock_guard guard(lock_);
    return bars_[mint];
  }
  Copies entry_copies(const std::string& mint, int64_t) override {
    // Token, bars and points are copied under one lock, so they belong to the same moment even if
    // a test calls `rising` meanwhile. An unknown mint leaves the token unset and gives empty
    // lists.
    std::lock_guard guard(lock_);
    Copies copies;
    const auto found = tokens_.find(mint);
    if (found != tokens_.end()) {
      copies.token = found->second;
    }
    copies.completed_bars = bars_[mint];
    copies.points = history_[mint];
    return copies;
  }

  // A validated quote 1 s old that rose over the last 12 s, on a green completed bar.
  void rising(const std::string& mint, double price = 0.01) {
    // Quote and points are dated from the clock, while the bar keeps the fixed time BAR. The bar
    // is therefore the one just completed when the clock stands at T0; a test that moves the clock
    // far ahead has to supply a newer bar itself.
    const int64_t now = clock_.now_ms();
    TokenRecord token;
    token.mint = Text(mint);
    token.symbol = "TKN";
    token.price = price;
    // The same time and price as the last history point below, so the quote and its history agree.
    token.price_updated_at = now - 1000;
    token.price_source = "jupiter";
    token.quote_validation_status = "validated";
    token.market_cap = 100000.0;
    token.liquidity = 1e6;
    token.momentum_buys_1m = 12.0;
    token.momentum_sells_1m = 3.0;
    // Taken only now that the token is complete, and held over all three writes, so no reader
    // meets a new quote beside old points.
    std::lock_guard guard(lock_);
    tokens_[mint] = token;
    // With the default price of 0.01 the points are 0.0090, 0.0095, 0.0097 and 0.0100, at 12, 4,
    // 2.5 and 1 s before now.
    history_[mint] = {{now - 12000, price * 0.90}, {now - 4000, price * 0.95}, {now - 2500, price * 0.97},
                      {now - 1000, price}};
    bars_[mint] = {Candle{BAR, price * 0.90, price, price * 0.89, price * 0.99, 100.0}};
  }
  // Replaces the points alone; the token and its bars stay as they were, which lets a test break
  // one condition of the gate at a time.
  void set_history(const std::string& mint, PriceHistory points) {
    std::lock_guard guard(lock_);
    history_[mint] = std::move(points);
  }
  template <class Change>
  void edit(const std::string& mint, Change change) {
    // The change runs with the lock held and the mutex is not recursive, so it must not call back
    // into this market. An unknown mint throws from `at`, so call `rising` first.
    std::lock_guard guard(lock_);
    change(tokens_.at(mint));
  }
  std::string status(const std::string& mint) const {
    std::lock_guard guard(lock_);
    const auto found = statuses_.find(mint);
    // A mint whose status was never set reads as an empty string.
    return found == statuses_.end() ? std::string() : found->second;
  }

  // Atomic because it is read without the lock; a test raises it to make a discovery refresh
  // happen in the middle of a review.
  std::atomic<int64_t> generation{0};

 private:
  const Clock& clock_;
  mutable std::mutex lock_;
  std::map<std::string, TokenRecord> tokens_;
  std::map<std::string, PriceHistory> history_;
  std::map<std::string, std::vector<Candle>> bars_;
  std::map<std::string, std::string> statuses_;
};

// What the confirmation wait reports.
enum class Confirm { Confirmed, NotYet, RpcError, OnChainFailure };

// Records each order and each confirmation wait, then plays the outcome the test set in its public
// fields. Apart from `live` those fields are plain, so set them before another thread can use the
// executor.
class ScriptedExecutor final : public LiveExecutor {
 public:
  bool enabled() const override { return live.load(); }
  double priority_fee() const override { return fee; }
  TradeResult trade(const TradeOrder& order) override {
    {
      // Recorded before any scripted failure, so a refused or crashed submission still counts in
      // `orders()`.
      std::lock_guard guard(lock_);
      orders_.push_back(order);
    }
    // Runs after the lock is released, so the hook may itself call `orders()`. It comes before the
    // failures, which lets a test change the world during a submission that then fails.
    if (during_trade) {
      during_trade();
    }
    // A refusal is an ExecutionError and a crash a plain std::runtime_error, so a test can tell
    // how the two kinds are handled. With both set, the refusal wins.
    if (refusal) {
      throw ExecutionError(*refusal);
    }
    if (crash) {
      throw std::runtime_error(*crash);
    }
    TradeResult result;
    result.signature = signature;
    result.mint = order.mint;
    result.action = order.action;
    result.amount_sol = order.amount;
    result.route = "PumpPortal";
    return result;
  }
  ConfirmationResult confirm_signature(const std::string& sig, double timeout_seconds) override {
    {
      std::lock_guard guard(lock_);
      // Kept before the outcome is chosen, so a wait that ends in an exception is also counted.
      confirm_timeouts_.push_back(timeout_seconds);
    }
    switch (confirm) {
      case Confirm::RpcError:
        throw ExecutionError("Solana RPC error: node is behind");
      case Confirm::OnChainFailure:
        throw ExecutionError("Solana transaction failed on-chain: {\"InstructionError\":[2,\"Custom\"]}");
      case Confirm::NotYet:
        // Not confirmed and no status is an ordinary result, not an exception: the transaction may
        // still land. The two error cases throw instead.
        return ConfirmationResult{false, nullptr, sig, ""};
      case Confirm::Confirmed:
        break;
    }
    return ConfirmationResult{true, Json{{"confirmationStatus", "confirmed"}}, sig, ""};
  }
  std::optional<TransactionDetails> transaction_details(const std::string&) override { return std::nullopt; }
  WalletView cached_wallet_summary() const override { return WalletView{}; }

  std::vector<TradeOrder> orders() const {
    std::lock_guard guard(lock_);
    return orders_;
  }
  std::vector<double> confirm_timeouts() const {
    std::lock_guard guard(lock_);
    return confirm_timeouts_;
  }

  std::atomic<bool> live{true};
  double fee = 0.0001;
  std::string signature = "5igSubmitted1111111111111111111111111111111";
  std::optional<std::string> refusal;
  std::optional<std::string> crash;
  Confirm confirm = Confirm::Confirmed;
  std::function<void()> during_trade;

 private:
  mutable std::mutex lock_;
  std::vector<TradeOrder> orders_;
  std::vector<double> confirm_timeouts_;
};

// Answers the engine's questions from fields the test sets; an unset refusal means the check
// passes. The pending buy goes through a real PendingBuyFile, so tests see what storage would hold
// after a restart.
class FakeServices final : public EntryServices {
 public:
  FakeServices(HandoffMarket& market, Storage& storage, const EnvStore& environment)
      : market_(market), file_(storage), env_(environment) {}

  EntryMarket& entry_market() override { return market_; }
  std::optional<double> sol_price_usd() override { return sol_price; }
  // Without a price this one returns 0.0, where `sol_price_usd` returns an empty optional.
  double cached_sol_price_usd() override { return sol_price.value_or(0.0); }
  MomentumInputs momentum_inputs(const std::string& mint) override {
    // Two separate locked reads, unlike `entry_copies`, so a change between them can pair a token
    // with newer points.
    return MomentumInputs{market_.token_copy(mint), market_.history_for(mint)};
  }
  std::optional<std::string> quality_problem(TokenRecord&) override { return quality; }
  bool metered_allowance_exhausted() override { return metered_exhausted; }
  std::optional<std::string> env(std::string_view name) override { return env_.get(name); }
  // With `pause_at_submission` the timer is off at the gates and running from the second look.
  bool entry_pause_running() override { return pause_running || (pause_at_submission && ++pause_reads > 1); }
  std::optional<std::string> rotation_block(const std::string&, const Json&) override { return rotation; }
  void invalidate_history(std::string_view account) override { invalidated.emplace_back(account); }
  PaperMarket* paper_market() override { return paper; }
  Json wallet_accounting(double) override { return wallet; }
  Finding rule_room(const Json&, const std::string&, bool, std::optional<double>) override {
    // The refusal text decides both fields: with "Limit reached" set, the finding is not passed
    // and carries that text; unset, it passes with the default text.
    return Finding{"rule", rule_refusal == std::nullopt, rule_refusal.value_or("Rules passed"), Json::object()};
  }
  Finding flow_room(const Json&, const Json&) override {
    return Finding{"flow", flow_refusal == std::nullopt, flow_refusal.value_or("Flow passed"), Json::object()};
  }
  Json entry_evidence(const std::string& mint, double amount_sol, double, const Json&, const TokenRecord&) override {
    if (liquidity_refusal) {
      throw ValueError(*liquidity_refusal);
    }
    return Json{{"mint", mint}, {"amount_sol", amount_sol}};
  }
  // Passes the remaining rooms on the review's route and hands it to Head, as the team does.
  std::string team_entry(const LiveTeamCall& call) override {
    // Counted before the hook and the refusal, so a refused call is counted too. A refusal leaves
    // the route as it was received.
    ++team_calls;
    if (on_team) {
      on_team();
    }
    if (team_refusal) {
      throw ValueError(*team_refusal);
    }
    for (std::string_view role : ROLES) {
      // Rooms the review already completed are skipped, so each role is finished once; the rest
      // follow in the order of ROLES before Head.
      if (call.route.completed().count(std::string(role)) == 0) {
        call.route.begin(std::string(role));
        call.route.finish(Finding{std::string(role), true, "passed", Json::object()});
      }
    }
    call.route.head();
    return call.correlation;
  }
  void record_confirmed_buy(const ConfirmedBuy& buy) override {
    if (record_failure) {
      // Thrown before the buy is stored, so `recorded` holds only the buys whose recording
      // succeeded.
      throw std::runtime_error(*record_failure);
    }
    recorded.push_back(buy);
  }
  void save_pending_buy(const Json& pending) override {
    if (pending_save_failure) {
      // Thrown before the write, so the file keeps what it held earlier.
      throw std::runtime_error(*pending_save_failure);
    }
    file_.save(pending);
  }
  void clear_pending_buy() override { file_.clear(); }
  Json pending_file() const { return file_.load(); }

  std::optional<double> sol_price = 250.0;
  std::optional<std::string> quality;
  bool metered_exhausted = false;
  bool pause_running = false;
  bool pause_at_submission = false;
  int pause_reads = 0;
  std::optional<std::string> rotation;
  std::vector<std::string> invalidated;
  PaperMarket* paper = nullptr;
  // A ready wallet with nothing invested; tests change single keys to make the accounting refuse.
  Json wallet = Json{{"cash", 500.0}, {"equity", 600.0}, {"fraction", 0.0}, {"ready", true}, {"estimated", false}};
  std::optional<std::string> rule_refusal;
  std::optional<std::string> flow_refusal;
  std::optional<std::string> liquidity_refusal;
  std::optional<std::string> team_refusal;
  std::function<void()> on_team;
  int team_calls = 0;
  std::optional<std::string> record_failure;
  std::optional<std::string> pending_save_failure;
  std::vector<ConfirmedBuy> recorded;

 private:
  // The market and the environment are held by reference and must outlive these services.
  HandoffMarket& market_;
  PendingBuyFile file_;
  const EnvStore& env_;
};

// One review's data at its final BUY, with the route in the rule room as the review leaves it.
struct ReviewRig {
  ReviewRig(HandoffMarket& market, SharedSettings& settings_record, std::string mint_text, std::string account_text)
      : market(market),
        settings_record(settings_record),
        mint(std::move(mint_text)),
        account(std::move(account_text)),
        route([this](const std::string& role, const std::string& kind, const std::string&, const std::string&,
                     const std::string&, const Json& payload) -> std::optional<int64_t> {
                // The row number returned is the count after the push, so the first row is 1. The
                // lambda captures `this`, so the rig must stay where it was built: a copy would
                // still write into the old rig.
                rows.push_back(Json{{"role", role}, {"kind", kind}, {"payload", payload}});
                return static_cast<int64_t>(rows.size());
              },
              account, mint, "work-1") {
    route.begin("setup");
    route.finish(Finding{"setup", true, "Setup confirmed", Json::object()});
    route.begin("scale");
    route.finish(Finding{"scale", true, "Size fits", Json::object()});
    // Begun but not finished: the hand-off is expected to take over the route in this room.
    route.begin("rule");
    // Fills settings and token from the shared record and the market, so call `rising` before
    // building the rig if the token should carry a quote.
    renew();
    decision = TradeDecision(mint, Action::BUY, 0.7, "Setup confirmed", 0.01, 0.0098, 0.0106, 0.05);
    // Differs from the 0.7 given above, so a test can tell which of the two numbers was passed on.
    decision.extras.set("raw_probability", 0.66);
    decision.extras.set("plan", nullptr);
    risk = RiskDecision(mint, true, 0.05, "Risk approved");
    // The numbers agree with each other: 0.0098 lies 2% below 0.01, 0.0106 lies 6% above it, and
    // 0.06 / 0.02 gives 3.0.
    levels = LevelReport(mint, "uptrend", 0.01, 0.0098, 0.0106, 0.02, 0.06, 3.0);
    opp.symbol = mint;
    opp.price = 0.01;
  }

  // What a re-sample renews: the settings copy and the token.
  void renew() {
    // The whole copy is replaced, so direct edits to `settings` are lost here; change
    // `settings_record` for a value that has to survive a re-sample.
    settings = settings_record.snapshot();
    settings["_discovery_generation"] = market.generation.load();
    // If the market has no such token, the previous one is kept.
    if (std::optional<TokenRecord> copy = market.token_copy(mint)) {
      token = *copy;
    }
  }

  EntryReview view() {
    // The callbacks capture `this`, so the returned review must not outlive the rig. They read the
    // fields when called, so a test can set `stop_reason` or `risk_now` after making the view.
    ReviewCalls calls;
    calls.check = [this] {
      if (stop_reason) {
        throw ReviewStopped(*stop_reason);
      }
    };
    calls.resample_final = [this] {
      if (stop_reason) {  // a sample starts with the review guard
        throw ReviewStopped(*stop_reason);
      }
      // Counted after the guard, so a stopped sample neither counts nor renews anything.
      ++resamples;
      renew();
      return resample;
    };
    calls.risk_on_copy = [this](const Json& current, const TokenRecord&, const LevelReport&) {
      // Keeps the settings it was asked about, so a test can check that the renewed copy reached
      // the risk check. The answer is scripted and ignores the token and the levels.
      risk_settings.push_back(current);
      return risk_now;
    };
    return EntryReview{mint,   account, "work-1", route, settings, opp, decision, risk, levels, token, approval,
                       final_result, std::move(calls)};
  }

  std::vector<std::string> row_kinds() const {
    std::vector<std::string> kinds;
    // Starts with whatever rows the constructor's own route steps wrote, so comparisons have to
    // allow for them.
    for (const Json& row : rows) {
      kinds.push_back(row["kind"].get<std::string>());
    }
    return kinds;
  }

  HandoffMarket& market;
  SharedSettings& settings_record;
  std::string mint;
  std::string account;
  // Declared before `route`, whose callback writes here; members are built in this order, so the
  // list exists when the first row arrives.
  std::vector<Json> rows;
  WorkRoute route;
  Json settings;
  Opportunity opp;
  TradeDecision decision;
  RiskDecision risk;
  LevelReport levels;
  TokenRecord token;
  Json approval = nullptr;
  FinalDecisionResult final_result{Action::BUY, true, "Setup confirmed", 0.7};
  FinalDecisionResult resample{Action::BUY, true, "Setup confirmed", 0.7};
  RiskDecision risk_now{"", true, 0.05, "Risk approved"};
  std::optional<std::string> stop_reason;
  std::vector<Json> risk_settings;
  int resamples = 0;
};

inline Json live_settings() {
  // Fits the fakes' defaults: the quote's market cap of 100000 lies between the two discovery
  // limits, and 25 USD at the scripted SOL price of 250 is 0.1 SOL.
  return Json{{"account", "live"},
              {"bot_enabled", true},
              {"auto_trading_paused", false},
              {"max_open_positions", 1},
              {"ai_trade_usd", 25},
              {"max_ai_trade_usd", 25},
              {"take_profit_pct", 0.05},
              {"stop_loss_pct", 0.015},
              {"slippage_pct", 12},
              {"trading_24_7", true},
              {"discovery_min_market_cap", 10000},
              {"discovery_max_market_cap", 1000000}};
}

}  // namespace
}  // namespace tavrin::handoff_test
