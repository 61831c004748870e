// Fakes and a rig for the engine's live position handling: a scripted executor (per-signature
// confirmations and transaction details), scripted position services, and an engine with its
// live buy book and exit monitor on a temporary data folder. Header-only; everything lives in
// an anonymous namespace of the including test file.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_engine/live_engine.h"
#include "agent_engine/live_exit_monitor.h"
#include "agent_engine/live_position_services.h"
#include "agent_engine/live_positions.h"
#include "engine_fakes.h"
#include "kit/recording_advisory.h"
#include "tests/kit/test_runtime.h"
#include "trading_core/storage.h"

namespace tavrin::live_position_test {
namespace {

using engine_test::FakeMarket;
using engine_test::Recorder;

// Scripted answers for confirm_signature. Confirmed and NotYet come back as results, and the other
// two are thrown. The pending-buy tests expect RpcError to leave a buy pending, since nothing was
// learned about it, and OnChainFailure to drop it.
enum class Confirm { Confirmed, NotYet, RpcError, OnChainFailure };

// Orders and confirmation requests are logged under lock_ and handed out as copies. Tests also
// write the public fields directly, without the lock, so set those before the engine calls that
// read them; use script() to change a confirmation while calls may be running.
class BookExecutor final : public LiveExecutor {
 public:
  bool enabled() const override { return live.load(); }
  double priority_fee() const override { return fee; }
  TradeResult trade(const TradeOrder& order) override {
    std::lock_guard guard(lock_);
    // The order is logged before the scripted failure, so orders() also shows attempts that threw.
    orders_.push_back(order);
    if (trade_failure) {
      throw ExecutionError(*trade_failure);
    }
    TradeResult result;
    // Each successful trade uses up one signature. With the default list the first trade returns
    // SellSig1 and a second one leaves the signature at its default, so a test with several sells
    // must queue one for each.
    if (!signatures.empty()) {
      result.signature = signatures.front();
      signatures.pop_front();
    }
    result.mint = order.mint;
    result.action = order.action;
    return result;
  }
  ConfirmationResult confirm_signature(const std::string& signature, double timeout) override {
    // A signature that was not scripted counts as NotYet, so a forgotten script() shows up as a
    // buy that stays pending and not as a false confirmation.
    Confirm outcome = Confirm::NotYet;
    std::function<void()> hook;
    {
      // The outcome and the hook are copied inside this block and the lock is released before the
      // hook runs. The hook may then call script(), orders() or confirms(); under the
      // non-recursive mutex that would deadlock. As the outcome is already chosen, a script() call
      // from the hook takes effect at the next confirmation.
      std::lock_guard guard(lock_);
      confirms_.push_back({signature, timeout});
      const auto found = confirmations.find(signature);
      if (found != confirmations.end()) {
        outcome = found->second;
      }
      hook = on_confirm;
    }
    if (hook) {
      hook();
    }
    switch (outcome) {
      case Confirm::RpcError:
        // Both failures are thrown as ExecutionError, so the text is what tells them apart; keep
        // the two wordings distinct.
        throw ExecutionError("Solana RPC error: node is behind");
      case Confirm::OnChainFailure:
        throw ExecutionError("Solana transaction failed on-chain: {\"InstructionError\":[2,\"Custom\"]}");
      case Confirm::NotYet: {
        ConfirmationResult result;
        result.signature = signature;
        return result;
      }
      case Confirm::Confirmed:
        break;
    }
    ConfirmationResult result;
    result.confirmed = true;
    result.signature = signature;
    return result;
  }
  std::optional<TransactionDetails> transaction_details(const std::string& signature) override {
    std::lock_guard guard(lock_);
    // Counted before the failure check, so details_calls includes lookups that threw.
    ++details_calls;
    if (details_failure) {
      throw ExecutionError(*details_failure);
    }
    const auto found = details.find(signature);
    // An unscripted signature gives nullopt, which stands for a transaction the chain does not
    // know. That differs from details_failure, where the lookup itself fails.
    return found == details.end() ? std::nullopt : std::optional<TransactionDetails>(found->second);
  }
  WalletView cached_wallet_summary() const override { return {}; }

  void script(const std::string& signature, Confirm outcome) {
    std::lock_guard guard(lock_);
    confirmations[signature] = outcome;
  }
  std::vector<TradeOrder> orders() const {
    std::lock_guard guard(lock_);
    return orders_;
  }
  std::vector<std::pair<std::string, double>> confirms() const {
    std::lock_guard guard(lock_);
    return confirms_;
  }

  std::atomic<bool> live{true};
  double fee = 0.0001;
  std::deque<std::string> signatures{"SellSig1"};
  std::optional<std::string> trade_failure;
  std::map<std::string, Confirm> confirmations;
  std::map<std::string, TransactionDetails> details;
  std::optional<std::string> details_failure;
  int details_calls = 0;
  std::function<void()> on_confirm;

 private:
  mutable std::mutex lock_;
  std::vector<TradeOrder> orders_;
  std::vector<std::pair<std::string, double>> confirms_;
};

// Quotes are the same for every mint: the argument is ignored and expected_sol is returned.
class FakeSellQuotes final : public LiveSellQuotes {
 public:
  bool has_quote_key() const override { return key; }
  Json estimate_full_sell_sol(const std::string&) override {
    // Raised before the scripted failure, so the count covers failed quotes too.
    ++quotes;
    if (failure) {
      throw ExecutionError(*failure);
    }
    return Json{{"expected_sol", expected_sol}};
  }
  // Each call replaces the list, so watched shows the latest request and not the sum of them.
  void watch_quote_audits(const std::vector<std::string>& mints) override { watched = mints; }

  bool key = true;
  double expected_sol = 0.0;
  std::optional<std::string> failure;
  int quotes = 0;
  std::vector<std::string> watched;
};

// The vectors are filled under lock and the two counters are atomic. The scripted inputs
// (sol_price, with_quotes and the quotes object) are read without the lock, so change them while
// no engine work is running.
class FakePositionServices final : public LivePositionServices {
 public:
  explicit FakePositionServices(FakeMarket& market) : market_(market) {}
  std::optional<double> sol_price_usd() override { return sol_price; }
  // Reads the same FakeMarket that LiveRig::quote writes, so a token seen here matches the
  // scripted quote.
  std::optional<TokenRecord> fresh_token(const std::string& mint) override { return market_.token_copy(mint); }
  Json exit_review(const LiveExitReviewCall& call) override {
    std::lock_guard guard(lock);
    reviews.push_back(call.key);
    return review_report;
  }
  void forget_exit_memory(const std::string& key) override {
    std::lock_guard guard(lock);
    // Throws before the key is stored, so forgotten lists the successful calls and a retry after a
    // failure appears once.
    if (forget_failure) {
      throw TavrinError(ErrorKind::OS, *forget_failure);
    }
    forgotten.push_back(key);
  }
  void record_exit(const std::string& mint, const std::string& reason, const Json& fields) noexcept override {
    std::lock_guard guard(lock);
    exits.push_back(Json{{"mint", mint}, {"reason", reason}, {"fields", fields}});
  }
  void record_outcome(const ClosedTrade& trade) noexcept override {
    std::lock_guard guard(lock);
    outcomes.push_back(trade);
  }
  void invalidate_live_history() override { ++invalidated; }
  void on_buy() override { ++buys; }
  void capture(const std::string& mint, const Json&) noexcept override {
    std::lock_guard guard(lock);
    captured.push_back(mint);
  }
  // Points to a member, so the result is valid as long as this object; null plays the case of no
  // quote service.
  LiveSellQuotes* sell_quotes() override { return with_quotes ? &quotes : nullptr; }

  std::optional<double> sol_price = 150.0;
  // The null reason with a Holding status is the default answer for every key; a test that wants
  // an exit replaces the report.
  Json review_report = Json{{"reason", nullptr}, {"status", "Holding"}};
  std::optional<std::string> forget_failure;
  FakeSellQuotes quotes;
  bool with_quotes = true;
  std::mutex lock;
  std::vector<std::string> reviews;
  std::vector<std::string> forgotten;
  std::vector<Json> exits;
  std::vector<ClosedTrade> outcomes;
  std::atomic<int> invalidated{0};
  std::atomic<int> buys{0};
  std::vector<std::string> captured;

 private:
  FakeMarket& market_;
};

constexpr const char* MINT = "MintA111111111111111111111111111111111111111";
constexpr const char* OTHER = "MintB111111111111111111111111111111111111111";

// The engine with its live buy book and exit monitor; `build` (again) replays the journal
// and reads the pending-buy file as a restart does.
struct LiveRig {
  // The default limits are fractions: 0.02 puts the target at 1.02 times the entry price and 0.015
  // puts the stop at 0.985 times.
  explicit LiveRig(Json settings_record = Json{{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}})
      : storage(rt.root(), rt.clock()), settings(std::move(settings_record)), services(market) {
    build();
  }
  ~LiveRig() { drop(); }

  void drop() {
    // The monitor goes first because it was built on both the engine and the buy book.
    monitor.reset();
    engine.reset();
    buys.reset();
  }
  void build() {
    // The old objects must be gone before new ones open the same storage. Market, executor,
    // services and recorder stay, so what they logged before a restart is still there after it.
    drop();
    EngineContext context{rt.runtime(), storage, advisory, [](std::string_view, std::string_view) {}, replay_live_positions, {},
                          {}};
    engine = std::make_unique<LiveAgentEngine>(
        Config{}, market, executor, [this]() -> SharedSettings& { return settings; },
        EventSink([this](const Json& event) { recorder.event(event); }), std::move(context));
    buys = std::make_unique<LiveBuyBook>(*engine, services, storage);
    monitor = std::make_unique<LiveExitMonitor>(*engine, *buys, services, storage);
  }

  // One exit-monitor pass with its confirmations finished.
  void pass() {
    monitor->manage();
    monitor->drain_confirmations();
  }
  std::vector<Json> events() {
    // Events the engine still holds must reach the recorder before it is read, or a test could
    // miss the latest message.
    engine->flush_events();
    return recorder.events();
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const Json& event : events()) {
      out.push_back(event.value("message", ""));
    }
    return out;
  }
  // Looks for a part of a message, so a test can pass just the stable start and leave out mints,
  // signatures or error details.
  bool saw(const std::string& text) {
    for (const std::string& message : messages()) {
      if (message.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  EntryState state() {
    // The lambda returns a copy made inside with(), so the result does not follow later changes;
    // take a new one after each step.
    return engine->entries().with([](const EntryState& s) { return s; });
  }
  std::optional<Json> position(const std::string& mint) {
    return engine->entries().with([&](const EntryState& s) -> std::optional<Json> {
      const auto found = s.positions.find(mint);
      return found == s.positions.end() ? std::nullopt : std::optional<Json>(*found);
    });
  }
  // Changes memory alone. No journal row is written, so a later build() does not bring this
  // position back.
  void hold(const std::string& mint, Json row) {
    engine->entries().with([&](EntryState& s) { s.positions[mint] = std::move(row); });
  }
  // A validated quote `age_ms` old.
  void quote(const std::string& mint, double price, int64_t age_ms = 500, const char* status = "validated") {
    market.put(mint, Json{{"price", price},
                          {"price_updated_at", rt.clock().now_ms() - age_ms},
                          {"quote_validation_status", status},
                          {"symbol", "AAA"},
                          {"market_cap", 50000.0}});
  }
  Json journal() { return storage.account_journal("live"); }

  // The order of these members matters. storage is built from rt's root and clock, and services
  // keeps a reference to market, so each must come after what it uses. The engine objects stand
  // last and are therefore destroyed before everything they refer to.
  kit::TestRuntime rt;
  Storage storage;
  SharedSettings settings;
  FakeMarket market;
  BookExecutor executor;
  FakePositionServices services;
  Recorder recorder;
  kit::RecordingAdvisory advisory;
  std::unique_ptr<LiveAgentEngine> engine;
  std::unique_ptr<LiveBuyBook> buys;
  std::unique_ptr<LiveExitMonitor> monitor;
};

// A verified version-2 position of `quantity` tokens bought at `entry` USD per token with SOL
// at `sol_usd` (swap cash only, no fees), opened a minute before the rig's clock.
inline Json verified_row(const kit::TestRuntime& rt, const std::string& signature, double entry, double quantity,
                         double sol_usd = 150.0) {
  (void)rt;
  // For example, an entry of 0.000015 USD for 1,000,000 tokens costs 15 USD, which at 150 USD per
  // SOL is 0.1 SOL. The wallet, cash and swap deltas below are then all -0.1, since nothing is
  // added for fees or reserves.
  const double cost_sol = entry * quantity / sol_usd;
  return Json{{"id", 1},
              {"timestamp", "2023-11-14T22:12:20+00:00"},
              {"account", "live"},
              {"action", "OPEN"},
              {"symbol", MINT},
              {"price", entry},
              {"quantity", quantity},
              {"signature", signature},
              {"amount_sol", cost_sol},
              {"amount_usd", entry * quantity},
              {"mint", MINT},
              {"quote_price", entry},
              {"strategy", "momentum"},
              {"autonomous", true},
              {"buy_wallet_sol_delta", -cost_sol},
              {"buy_token_delta", quantity},
              {"buy_trade_cash_delta_sol", -cost_sol},
              {"buy_swap_sol_delta", -cost_sol},
              {"buy_account_reserve_delta_sol", 0.0},
              {"buy_fee_sol", 0.0},
              {"entry_sol_usd", sol_usd},
              {"fill_accounting_version", 2},
              {"buy_tx_metadata_verified", true},
              {"price_verified", true},
              {"status", "confirmed"}};
}

}  // namespace
}  // namespace tavrin::live_position_test
