// A paper market under test: an account holder, a scripted market (token copies and price
// points the test sets), collaborators that pass and record what they were asked, the
// storage in a private data folder and the settings record. Header-only and free of the test
// framework, so the benchmarks use it too.
// Thread-safety: the scripted market and the collaborators guard their state; the rest is
// used from the test's thread (and the monitor, when a test starts it).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "execution_and_paper/paper_market.h"
#include "tests/kit/market_setup.h"
#include "tests/kit/test_runtime.h"
#include "trading_core/shared_settings.h"

namespace tavrin::kit {

// Drives a paper market from prices the test sets and collaborator answers it chooses, with the
// market's own monitor and pricing worker not spawned. A test puts tokens into the scripted
// market, opens positions through the rig, then looks at the journal, the events or the
// collaborators' records. The rig's `open` builds holder, storage and paper market in that order
// and passes the paper market references to other rig members, so those must outlive it. Calling
// `open` again starts over on the same folder while the scripted tokens, settings and records
// stay.
class ScriptedPaperMarket final : public PaperMarketData {
 public:
  std::optional<TokenRecord> token_copy(const std::string& mint) override {
    std::lock_guard guard(mutex_);
    const auto found = tokens_.find(mint);
    // Hands out a copy made under the lock, so a later `put` or `edit` does not change what the
    // caller holds; an unknown mint gives nullopt.
    return found == tokens_.end() ? std::nullopt : std::optional<TokenRecord>(found->second);
  }
  PriceHistory history_for(const std::string&) override { return {}; }
  void put(TokenRecord token) {
    std::lock_guard guard(mutex_);
    // std::move is only a cast here, so the key is read before the assignment empties the record.
    // A second `put` of the same mint replaces the first.
    tokens_[token.mint.str()] = std::move(token);
  }
  template <typename F>
  void edit(const std::string& mint, F change) {
    // `change` runs with the lock held and must not call back into this object, or it would
    // deadlock. An unknown mint throws std::out_of_range.
    std::lock_guard guard(mutex_);
    change(tokens_.at(mint));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, TokenRecord> tokens_;
};

// Passes everything until a test fills one of the optional fields, whose text then becomes the
// refusal or reason. `mutex` covers the four lists at the end; hold it to read them while another
// thread may be running.
class RecordingCollaborators final : public PaperCollaborators {
 public:
  std::optional<std::string> rotation_block(const Json&, const std::string&, const Json&) override {
    return rotation;
  }
  void rotation_invalidate() override { ++invalidations; }
  std::optional<std::string> quality_problem(TokenRecord&) override { return quality; }
  EntryGateResult entry_gate(const std::string& mint, const Json&, int64_t) override {
    EntryGateResult result;
    result.passed = !gate_refusal;
    result.message = gate_refusal ? *gate_refusal : "Entry gate passed";
    // The evidence carries `gate_price` on a refusal as well as on a pass.
    result.evidence = Json{{"mint", mint}, {"quote_price", gate_price}, {"passed", result.passed}};
    return result;
  }
  std::string team_review(const PaperTeamRequest& request) override {
    // Stored before the possible throw, so a refused request can still be inspected.
    last_team_request = request;
    if (team_refusal) {
      throw ValueError(*team_refusal);
    }
    return "review-1";
  }
  void record_exit(const std::string& mint, const std::string& reason, double, double) noexcept override {
    std::lock_guard guard(mutex);
    // Keeps the mint and reason only; the two numbers are dropped.
    exits.emplace_back(mint, reason);
  }
  void record_outcome(const Json& outcome) noexcept override {
    std::lock_guard guard(mutex);
    outcomes.push_back(outcome);
  }
  Json position_review(const Json& position, const TokenRecord&, const PriceHistory&, double net_return,
                       int64_t) override {
    std::lock_guard guard(mutex);
    reviewed.push_back(position.value("symbol", ""));
    // Both branches are wrapped in Json because the conditional needs one type; with no
    // `review_reason` the reason is null.
    return Json{{"reason", review_reason ? Json(*review_reason) : Json(nullptr)},
                {"status", "Reviewed"},
                {"net_return", net_return}};
  }
  void forget(const std::string& trade_id) override {
    std::lock_guard guard(mutex);
    forgotten.push_back(trade_id);
  }
  void capture(const Position&) override {}

  std::optional<std::string> rotation;
  std::optional<std::string> quality;
  std::optional<std::string> gate_refusal;
  // Matches the default price of `PaperRig::token`, so gate and quote agree unless a test changes
  // one of them.
  double gate_price = 0.01;
  std::optional<std::string> team_refusal;
  std::optional<std::string> review_reason;
  std::optional<PaperTeamRequest> last_team_request;
  int invalidations = 0;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> exits;
  std::vector<Json> outcomes;
  std::vector<std::string> reviewed;
  std::vector<std::string> forgotten;
};

// Baseline settings for the rig. Sixty positions of 25 add up to 1500, well under the 10000
// starting cash in `config()`, so the position count is reached before the cash runs out.
inline Json paper_settings() {
  return Json{{"account", "paper"},
              {"bot_enabled", true},
              {"auto_trading_paused", false},
              {"max_open_positions", 60},
              {"ai_trade_usd", 25},
              {"max_ai_trade_usd", 25},
              {"max_position_pct", 0.1},
              {"max_daily_loss_pct", 0.03},
              {"take_profit_pct", 0.02},
              {"stop_loss_pct", 0.015},
              {"paper_fee_pct", 0.3},
              {"discovery_min_market_cap", 10000},
              {"discovery_max_market_cap", 1000000}};
}

struct PaperRig {
  explicit PaperRig(int64_t start_ms = 1'700'000'000'000) : rt(start_ms) { open(); }

  // (Re)builds the holder and the paper market from the files, as a restart does.
  void open() {
    // The old paper market refers to the holder and storage replaced below, so it has to go first.
    paper.reset();
    city = std::make_unique<TavrinCity>(config(), 42);
    storage = std::make_unique<Storage>(rt.root(), rt.clock());
    PaperMarketOptions options;
    // With both threads off, work happens when the test calls for it, unless the test starts the
    // monitor itself.
    options.pricing.spawn_worker = false;
    options.spawn_monitor = false;
    // Returns the live member, so a change to `settings` is seen without reopening.
    paper = std::make_unique<PaperMarket>(*city, market, [this]() -> SharedSettings& { return settings; },
                                          [this](const std::string& kind, const std::string& message,
                                                 const std::string& symbol, const std::string&, const Json& extra) {
                                            // Events can arrive from the monitor's thread too;
                                            // hold `events_mutex` when reading the list then. The
                                            // unnamed string argument is not recorded.
                                            std::lock_guard guard(events_mutex);
                                            events.push_back(Json{{"type", kind}, {"message", message},
                                                                  {"symbol", symbol}, {"extra", extra}});
                                          },
                                          team, *storage, rt.runtime(), budget, options);
  }
  static Config config() {
    Config config;
    config.starting_cash = 10000.0;
    return config;
  }

  // A validated token 1 s old in the market's scope.
  TokenRecord token(const std::string& mint, double price = 0.01, double liquidity = 1e6) {
    TokenRecord record;
    record.mint = Text(mint);
    record.symbol = "TKN";
    record.name = "Token";
    record.price = price;
    // Stamped from the rig's clock, so the quote ages as that clock moves on; call `quote` again
    // for a fresh one.
    record.price_updated_at = rt.clock().now_ms() - 1000;
    record.price_source = "jupiter";
    record.quote_pool = "Pool1111111111111111111111111111111111111111";
    record.quote_validation_status = "validated";
    // Lies between the 10000 and 1000000 discovery limits in `paper_settings`.
    record.market_cap = 100000.0;
    record.liquidity = liquidity;
    return record;
  }
  // Replaces the whole record, losing earlier changes made through `market.edit`; use `edit` to
  // alter one field.
  void quote(const std::string& mint, double price, double liquidity = 1e6) { market.put(token(mint, price, liquidity)); }

  Json automatic_decision(const std::string& mint) const {
    // "symbol" carries the mint, not the token's "TKN", and the approval names the same mint.
    return Json{{"symbol", mint},
                {"strategy", "momentum_breakout"},
                {"confidence", 0.7},
                {"raw_probability", 0.66},
                {"reason", "Setup triggered"},
                {"features", {{"entry_brain", {{"strategy", "momentum_breakout"}, {"triggered", true}}}}},
                {"entry_approval", {{"mint", mint}}},
                {"room_work_id", "work-1"}};
  }
  Position manual(const std::string& mint, double amount = 25.0) {
    Json decision{{"symbol", mint}, {"strategy", "manual"}};
    return paper->open(decision, settings.snapshot(), amount);
  }
  Position automatic(const std::string& mint) {
    Json decision = automatic_decision(mint);
    // Passes no amount, unlike `manual`, so the paper market's own default applies.
    return paper->open(decision, settings.snapshot());
  }
  std::vector<Json> journal_rows(const std::string& action) const {
    std::vector<Json> rows;
    for (const Json& row : storage->account_journal("paper")) {
      // An exact match; a row without an action counts as "".
      if (row.value("action", "") == action) {
        rows.push_back(row);
      }
    }
    return rows;
  }

  // Declared first because `budget` takes its clock on construction. Members are destroyed in
  // reverse, so `paper` goes before everything it refers to.
  TestRuntime rt;
  SharedSettings settings{paper_settings()};
  QuoteBudget budget{rt.clock()};
  ScriptedPaperMarket market;
  RecordingCollaborators team;
  std::mutex events_mutex;
  std::vector<Json> events;
  std::unique_ptr<TavrinCity> city;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<PaperMarket> paper;
};

}  // namespace tavrin::kit
