/*
 * Watches the live positions, sells one when an exit rule fires, and books the sale once it is
 * confirmed. `manage` makes one pass: it claims each mint in `pending_exits`, and `handle` settles
 * a partial sell, passes a pending sell to the worker thread or tests the rules. A submitted sell
 * is marked on its position row, so later passes follow that signature and do not sell again.
 * `close_position` sells one mint on request under the same claim. Both routes end in
 * `finalize_confirmed_exit`, which journals the sale before it removes the position.
 */
#include "agent_engine/live_exit_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "agent_engine/journal_times.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/live_partial_fills.h"
#include "agent_engine/live_position_services.h"
#include "agent_engine/live_positions.h"
#include "agent_engine/market_view_builder.h"
#include "agent_engine/worker_pool.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/chart_signals.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace {

// The limit is inclusive: a quote 15000 ms old is still used, one of 15001 ms is not.
constexpr int64_t QUOTE_MAX_AGE_MS = 15000;
// Added to the executor's priority fee wherever the cost of a sell is estimated.
constexpr double NETWORK_FEE_SOL = 0.000005;
// These fields are written together when a full sell is submitted and erased together when it
// fails on-chain. `exit_pending_signature` is the one that marks the sell as pending.
constexpr const char* PENDING_SELL_FIELDS[] = {"exit_pending_signature", "exit_pending_price", "exit_pending_reason",
                                               "exit_pending_pnl_pct"};

// A missing key and a value that is not text both read as empty, so callers need a single test for
// "not set".
std::string exit_text_at(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// An explicit null counts as absent, which matters for journal rows that store null for unknown
// values.
bool has_value(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  return value != nullptr && !value->is_null();
}

Json mapping_or_empty(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  return value != nullptr && value->is_object() ? *value : Json::object();
}

// A setting that cannot be read as a percentage must not stop the exit pass, so the fallback takes
// its place.
double fraction_setting(const Json& settings, const char* key, double fallback) {
  try {
    return percentage(find_member(settings, key), Json(fallback));
  } catch (const std::exception&) {
    return fallback;
  }
}

// The plus flag writes the sign of gains too: 3.14159 with 2 decimals gives "+3.14".
std::string signed_text(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.*f", decimals, value);
  return text;
}

// "live:" + trade id, else the entry signature, else the mint.
std::string memory_key(const Json& row, const std::string& mint) {
  // `handle` and `finalize_confirmed_exit` must arrive at the same key for one position, otherwise
  // the memory forgotten at the close is not the one the exit reviews used.
  std::string id = exit_text_at(row, "trade_id");
  if (id.empty()) {
    id = exit_text_at(row, "signature");
  }
  return "live:" + (id.empty() ? mint : id);
}

// Gives the first arm of a conditional the type `optional<double>`, so that `std::nullopt` can
// stand as the other arm.
std::optional<double> optional_of(const std::optional<double>& value) { return value; }

}  // namespace

// Estimates the return after selling: 0.5% is taken off the position value, then the fees in USD.
// With a value of 103, a cost of 100, a priority fee of 0.000995 SOL and SOL at 100, the fee is
// 0.1 and the proceeds are 102.385, so a gross 3% becomes 2.385%. Without a known cost the given
// profit fraction is returned unchanged.
double live_net_return(double position_value_usd, double cost_usd, double profit_fraction, double priority_fee,
                       double sol_price) {
  const double sell_fee_usd = (priority_fee + NETWORK_FEE_SOL) * sol_price;
  const double proceeds = position_value_usd * 0.995 - sell_fee_usd;
  return cost_usd > 0 ? (proceeds - cost_usd) / cost_usd : profit_fraction;
}

LiveExitMonitor::LiveExitMonitor(LiveAgentEngine& engine, LiveBuyBook& buys, LivePositionServices& services,
                                 Storage& storage)
    : engine_(engine), buys_(buys), services_(services), storage_(storage) {
  // Started in the body, when all members are built, because the thread uses the queue and its
  // lock at once.
  worker_ = std::thread([this] { worker(); });
}

// Waiting jobs are taken out and not run. The job in progress finishes before the join returns and
// frees its own claim; the claims of the dropped jobs are freed here, since the worker will no
// longer do it.
LiveExitMonitor::~LiveExitMonitor() {
  std::deque<Confirmation> dropped;
  {
    std::lock_guard guard(queue_lock_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  queue_cv_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
  for (const Confirmation& job : dropped) {
    release(job.mint);
  }
}

// Gives up the claim on a mint, after which a pass or a manual close can take it. Releasing a mint
// that is not claimed changes nothing.
void LiveExitMonitor::release(const std::string& mint) {
  engine_.entries().with([&](EntryState& state) { state.pending_exits.erase(mint); });
}

void LiveExitMonitor::enqueue(Confirmation job) {
  {
    std::lock_guard guard(queue_lock_);
    queue_.push_back(std::move(job));
  }
  // The worker and the callers of `drain_confirmations` wait on the same condition variable, so
  // waking only one could wake the wrong one.
  queue_cv_.notify_all();
}

// An empty queue is not enough, because the last job may have been taken but not finished; `busy_`
// covers that gap. Shutdown also ends the wait.
void LiveExitMonitor::drain_confirmations() {
  std::unique_lock guard(queue_lock_);
  queue_cv_.wait(guard, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

void LiveExitMonitor::worker() {
  name_this_thread("live-exit-confirmations");
  while (true) {
    Confirmation job;
    {
      std::unique_lock guard(queue_lock_);
      queue_cv_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work, so shutdown waits for one confirmation at most.
      if (stopping_) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so no waiter can see an empty queue and an idle worker
      // while a job is in hand.
      busy_ = true;
    }
    try {
      confirm_pending_sell(job.mint, job.signature, job.timeout, job.fresh);
    } catch (...) {
      // confirm_pending_sell reports its own failures; nothing may end the worker
    }
    // Released before `busy_` is cleared, so when `drain_confirmations` returns after the last
    // job, that job's mint can be claimed again.
    release(job.mint);
    {
      std::lock_guard guard(queue_lock_);
      busy_ = false;
    }
    queue_cv_.notify_all();
  }
}

// Callers work on a copy of the row without the lock. The entry signature shows whether the book
// still holds the same position; if it was closed, or the mint was bought again meanwhile, the
// fields are dropped and do not land on the wrong trade. Fields not named in the update stay as
// they are.
void LiveExitMonitor::update_row(const std::string& mint, const std::string& signature, const Json& fields) {
  engine_.entries().with([&](EntryState& state) {
    const auto found = state.positions.find(mint);
    if (found == state.positions.end() || exit_text_at(*found, "signature") != signature) {
      return;
    }
    for (const auto& [key, value] : fields.items()) {
      (*found)[key] = value;
    }
  });
}

// With the pending signature gone, `handle` no longer stops at its pending-sell test and applies
// the exit rules again.
void LiveExitMonitor::clear_pending_sell(const std::string& mint) {
  engine_.entries().with([&](EntryState& state) {
    const auto found = state.positions.find(mint);
    if (found == state.positions.end()) {
      return;
    }
    for (const char* field : PENDING_SELL_FIELDS) {
      found->erase(field);
    }
  });
}

void LiveExitMonitor::manage() {
  // 1-2.
  const Json settings = engine_.settings().snapshot();
  // Runs before the positions are copied, so a position this call adds to the book is covered by
  // the same pass.
  buys_.check_pending_buy();
  EntryBook& book = engine_.entries();
  // 3. The sell-quote audit of the held mints.
  if (LiveSellQuotes* quotes = services_.sell_quotes()) {
    try {
      // The mints are copied out so that the quote audit runs without the entry lock.
      std::vector<std::string> mints = book.with([](const EntryState& state) {
        std::vector<std::string> out;
        for (const auto& [mint, row] : state.positions.items()) {
          out.push_back(mint);
        }
        return out;
      });
      if (!mints.empty()) {
        quotes->watch_quote_audits(mints);
      }
    } catch (const std::exception&) {
      // the audit is a record; it never holds up an exit
    }
  }
  // 4.
  const std::vector<std::pair<std::string, Json>> snapshot = book.with([](const EntryState& state) {
    // A copy is needed because handling a position can take network calls and can erase it from
    // the book; the lock cannot be held, nor the map iterated, through that.
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& [mint, row] : state.positions.items()) {
      out.emplace_back(mint, row);
    }
    return out;
  });
  for (const auto& [mint, row] : snapshot) {
    services_.capture(mint, row);
    // The insert is test and claim in one locked step. It fails when the worker still confirms a
    // sell of this mint or a manual close is under way, and the mint is then left to them.
    const bool claimed = book.with([&](EntryState& state) { return state.pending_exits.insert(mint).second; });
    if (!claimed) {
      continue;
    }
    // Passed by reference and not returned, so its value is still known when `handle` throws.
    // While it is false the claim is released here; once true, the worker owns the claim and
    // releases it.
    bool handed_over = false;
    try {
      handle(mint, settings, handed_over);
    } catch (const std::exception& error) {
      // One position's failure is reported and the loop goes on, so the other positions keep their
      // exit checks.
      engine_._event("error", std::string("LIVE EXIT FAILED: ") + error.what(), mint, "DECISION");
    }
    if (!handed_over) {
      release(mint);
    }
  }
}

// Works on one claimed mint, and the order of its steps is part of the rules: sells already sent
// come first, then the checks that the price can be used, then the stop, then the profit and
// strategy exits. An early return leaves the position for a later pass.
void LiveExitMonitor::handle(const std::string& mint, const Json& settings, bool& handed_over) {
  EntryBook& book = engine_.entries();
  // Read again after the claim, because the position may have been closed or changed since the
  // snapshot was taken.
  const std::optional<Json> current = book.with([&](const EntryState& state) -> std::optional<Json> {
    const auto found = state.positions.find(mint);
    return found == state.positions.end() ? std::nullopt : std::optional<Json>(*found);
  });
  if (!current) {
    return;
  }
  const Json& row = *current;
  const std::string entry_signature = exit_text_at(row, "signature");

  // 4.4 A pending partial sell is settled first.
  if (!exit_text_at(row, "partial_exit_signature").empty()) {
    PartialFillServices fills{book, engine_.executor(), storage_, engine_.clock(),
                              [this] { return engine_.market().cached_sol_price_usd(); }};
    settle(fills, mint);
    // Nothing more is decided in this pass: the copied row no longer matches the book once the
    // partial sell has been settled.
    return;
  }
  // 4.5 A pending full sell is confirmed on the worker, which holds the claim.
  const std::string pending_sell = exit_text_at(row, "exit_pending_signature");
  if (!pending_sell.empty()) {
    // Queued with a 2 s confirmation timeout. The last argument says the sell was not sent just
    // now, which only changes the wording of the event when it is still unconfirmed.
    enqueue(Confirmation{mint, pending_sell, 2.0, false});
    handed_over = true;
    return;
  }
  // 4.6-4.7
  const std::optional<TokenRecord> token = engine_.market().token_copy(mint);
  // Without a token record, or with its quote marked as conflicting, there is no price to judge
  // by, so no exit rule runs in this pass, the stop included.
  if (!token || token->quote_validation_status == std::string("conflict")) {
    return;
  }
  // A missing price becomes zero, which the validity check below rejects.
  const double price = token->price.value_or(0.0);
  // 4.8 Without verified fill accounting only the stop is watched.
  const bool fill_ready =
      member_or_null(row, "price_verified") != Json(false) && number(find_member(row, "fill_accounting_version")) == 2.0;
  // 4.9
  const int64_t now = engine_.clock().now_ms();
  // An unreadable open time gives zero, so the next test then turns no price away.
  const std::optional<double> opened_s = parse_iso_timestamp(exit_text_at(row, "timestamp"));
  const int64_t entry_ms = opened_s ? static_cast<int64_t>(std::llround(*opened_s * 1000.0)) : 0;
  // A price from before the purchase says nothing about this position and could trigger a stop or
  // target at once.
  if (token->price_updated_at && *token->price_updated_at < entry_ms) {
    return;
  }
  // 4.10
  double entry = number(find_member(row, "price"));
  const double swap = number(find_member(row, "buy_swap_sol_delta"));
  const double bought = number(find_member(row, "buy_token_delta"));
  const double entry_rate = number(find_member(row, "entry_sol_usd"));
  // The price really paid replaces the quoted one when the fill is known. A buy's SOL change is
  // negative, hence the sign: -0.5 SOL at 160 USD for 4000 tokens gives 80 / 4000 = 0.02 USD per
  // token.
  if (swap < 0 && bought > 0 && entry_rate > 0) {
    entry = -swap * entry_rate / bought;
  }
  // Everything below multiplies or compares these two, and a NaN would make each comparison false
  // without a word.
  if (!std::isfinite(price) || price <= 0 || !std::isfinite(entry) || entry <= 0) {
    return;
  }
  // 4.11
  if (!token->price_updated_at) {
    return;
  }
  const int64_t age = now - *token->price_updated_at;
  // A negative age means the quote is stamped later than the engine's clock; it is treated like a
  // stale one.
  if (age < 0 || age > QUOTE_MAX_AGE_MS) {
    return;
  }
  // 4.12
  const double tp = fraction_setting(settings, "take_profit_pct", 0.02);
  const double sl = fraction_setting(settings, "stop_loss_pct", 0.015);
  // With the fallbacks and an entry of 0.02, the target is 0.0204 and the stop 0.0197.
  double target = entry * (1 + tp);
  double stop = entry * (1 - sl);
  // A manual level replaces the computed one only when it is above zero, so zero means "not set".
  // Stop and target are replaced independently.
  if (const double manual = number(find_member(row, "manual_stop")); manual > 0) {
    stop = manual;
  }
  const double manual_target = number(find_member(row, "manual_target"));
  if (manual_target > 0) {
    target = manual_target;
  }
  // Collects what this pass learns about the row, to be written in one update further down.
  Json changes{{"stop", stop}, {"target", target}};
  // 4.13
  const double sol_price = services_.sol_price_usd().value_or(0.0);
  const Json mark = position_mark(row, Json(price), Json(sol_price));
  const double profit = number(mark["pnl_pct"]);
  // The best mark never falls and the worst never rises, and both start from zero: with 0.03
  // stored, a profit of 0.01 leaves 0.03, and a position that was never in profit shows 0.
  changes["max_favorable_pnl_pct"] = std::max({number(find_member(row, "max_favorable_pnl_pct")), 0.0, profit});
  changes["max_adverse_pnl_pct"] = std::min({number(find_member(row, "max_adverse_pnl_pct")), 0.0, profit});
  // 4.14
  const double priority_fee = engine_.executor().priority_fee();
  const double cost = number(mark["cost_usd"]);
  // The profit after estimated selling costs decides the computed target and goes to the exit
  // review; the stop looks at the raw price.
  const double net = live_net_return(number(mark["position_value_usd"]), cost, profit, priority_fee, sol_price);

  std::string reason;
  // Tested first and without the need for verified fill accounting, so no strategy signal or
  // review can hold back a stop.
  if (price <= stop) {
    reason = "STOP";
  } else if (fill_ready) {
    // 4.15 Strategy sells.
    std::string strat_reason;
    bool ema_sell = false;
    // Positions marked manual skip the strategy signals; their stop and target still apply.
    if (!true_at(row, "manual")) {
      const TimeframeResults signals = timeframe_signals(engine_.market(), mint, settings, now);
      const bool ema_on = !has_value(settings, "enable_ema_strategy") || true_at(settings, "enable_ema_strategy");
      const bool strat_on =
          !has_value(settings, "enable_thestrat_strategy") || true_at(settings, "enable_thestrat_strategy");
      for (const auto& [label, result] : signals) {
        // One selling timeframe is enough, whichever it is.
        ema_sell = ema_sell || (ema_on && result.ema_signal == "sell");
      }
      if (strat_on) {
        // Checked from the shortest timeframe up, and the first sell names the reason, so a 1m
        // signal hides one on 1h.
        for (const char* label : {"1m", "2m", "3m", "5m", "15m", "30m", "1h"}) {
          const TimeframeResult* result = find_timeframe(signals, label);
          if (result != nullptr && result->strat_signal == "sell") {
            // Spaces become underscores to make a single-word code: label 5m with combo "A B"
            // gives "THESTRAT_5m_A_B_SELL".
            strat_reason = replace_all("THESTRAT_" + std::string(label) + "_" + result->strat_combo + "_SELL", " ", "_");
            break;
          }
        }
      }
    }
    // 4.16
    if (manual_target > 0 ? price >= target : net >= tp) {
      // A manual target is met by the price itself, the computed one by the net return: a gross
      // gain of 2.2% does not meet 2% if costs bring it below that. The target takes precedence
      // over both strategy signals when several fire together.
      reason = "TARGET";
    } else if (!strat_reason.empty()) {
      reason = strat_reason;
    } else if (ema_sell) {
      reason = "EMA_9_21_SELL_CROSS";
    }
    // 4.17 The exit brain.
    if (reason.empty() && true_at(row, "autonomous") && cost > 0) {
      // Asked only when no fixed rule has fired and the cost is known, since the net return it is
      // given would otherwise not include the costs.
      const std::string key = memory_key(row, mint);
      Json report = services_.exit_review(
          LiveExitReviewCall{key, mint, *token, net, opened_s ? entry_ms : now, row});
      // The reason is copied out before the report is moved into the row's changes. A report
      // without a text reason leaves the position open, but is still stored and later copied into
      // the CLOSE row.
      if (const Json* said = find_member(report, "reason"); said != nullptr && said->is_string()) {
        reason = said->get<std::string>();
      }
      changes["exit_review"] = std::move(report);
    }
  }
  // 4.18 The hold time only marks a review as due.
  if (opened_s) {
    // Minutes to seconds: the fallback of 10 gives 600, so a position opened 601 s ago is marked
    // as due. The mark alone sells nothing.
    const double limit = number(find_member(settings, "max_hold_minutes"), 10.0) * 60.0;
    changes["hold_review_due"] = static_cast<double>(now) / 1000.0 - *opened_s >= limit;
  }
  // Written before the sell decision, so stop, target and extremes are kept up to date in passes
  // that sell nothing as well.
  update_row(mint, entry_signature, changes);

  // 4.19 A profit exit waits for a full-sell quote that still clears its floor; a stop never
  // waits.
  if (reason == "TARGET" || reason == "PROFIT_PROTECT") {
    LiveSellQuotes* quotes = services_.sell_quotes();
    // Without a quote service, its key or the buy's wallet change there is nothing to compare
    // with, and the profit exit goes ahead on the market price.
    if (quotes != nullptr && quotes->has_quote_key() && has_value(row, "buy_wallet_sol_delta")) {
      try {
        const Json quote = quotes->estimate_full_sell_sol(mint);
        const double spent = -number(find_member(row, "buy_wallet_sol_delta"));
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // amounts. The throw leads to the warning below and defers the sale.
        if (!(spent > 0)) {
          throw ValueError("the buy's SOL cost is not known");
        }
        const double sell_fee_usd = (priority_fee + NETWORK_FEE_SOL) * sol_price;
        // All in SOL: for 0.5 spent, 0.52 expected and a fee of 0.001 the return is 0.019 / 0.5 =
        // 0.038. The `max` only prevents a division by zero; with no SOL price the fee in USD is
        // zero too, so the term vanishes.
        const double quoted = (number(find_member(quote, "expected_sol")) - sell_fee_usd / std::max(sol_price, 1e-12) -
                               spent) /
                              spent;
        // A target exit must still reach the full take-profit, a protective one only 0.1%. Falling
        // short defers the sale, and a later pass judges the position afresh.
        if (quoted < (reason == "TARGET" ? tp : 0.001)) {
          return;
        }
      } catch (const std::exception& error) {
        engine_._event("warning",
                       "Profit-exit quote unavailable; profit exit deferred, stop monitoring continues: " +
                           first_characters(error.what(), 120),
                       mint, "DECISION");
        return;
      }
    }
  }
  // 4.20
  if (reason.empty()) {
    return;
  }
  const std::string profit_text = signed_text(profit * 100.0, 2);
  // 4.21
  if (!engine_.executor().enabled()) {
    // Nothing is marked as pending here, so the event comes again on each pass in which the rule
    // still fires.
    engine_._event("error",
                   "EXIT TRIGGERED (" + reason + ") at " + profit_text +
                       "% but live execution is disabled; no sell was submitted",
                   mint, "DECISION",
                   Json{{"price", price},
                        {"entry", entry},
                        {"target", target},
                        {"stop", stop},
                        {"pnl_pct", profit},
                        {"take_profit_pct", tp},
                        {"stop_loss_pct", sl}});
    return;
  }
  // 4.22
  engine_._event("pipeline",
                 "AUTO-SELL triggered: " + reason + " at " + profit_text + "% (threshold " + fixed(tp * 100.0, 2) +
                     "% TP / " + fixed(sl * 100.0, 2) + "% SL)",
                 mint, "DECISION",
                 Json{{"price", price}, {"entry", entry}, {"target", target}, {"stop", stop}, {"pnl_pct", profit},
                      {"reason", reason}});
  services_.record_exit(mint, reason, Json{{"net_return", net}, {"price", price}});
  // 4.23
  const double slippage = number(find_member(settings, "slippage_pct"), 15.0);
  const TradeResult sold = engine_.executor().trade(TradeOrder{mint, "sell", Json("100%"), slippage, std::nullopt});
  // Without a signature there is nothing to confirm, so this throws before a pending field is
  // written and the row stays an ordinary open position.
  if (sold.signature.empty()) {
    throw ExecutionError("Sell submission returned no transaction signature; position remains open.");
  }
  // Sent: from here the sell is pending until its confirmation settles it.
  update_row(mint, entry_signature,
             Json{{"exit_pending_signature", sold.signature},
                  {"exit_pending_price", price},
                  {"exit_pending_reason", reason},
                  {"exit_pending_pnl_pct", profit}});
  // Queued only after the row carries the signature, because the worker books a sale only if it
  // finds that signature there. Setting the flag afterwards keeps `manage` from releasing the
  // claim under the worker.
  enqueue(Confirmation{mint, sold.signature, 1.0, true});
  handed_over = true;
}

// Ends in one of three ways. A confirmed sell is booked. One that failed on-chain loses its
// pending fields. In any other case, such as a timeout, an RPC error or a failed booking, the
// fields stay, and the next pass queues the same signature again.
void LiveExitMonitor::confirm_pending_sell(const std::string& mint, const std::string& signature, double timeout,
                                           bool fresh) {
  const Json extra{{"signature", signature}, {"do_not_resubmit", true}};
  try {
    const ConfirmationResult confirmation = engine_.executor().confirm_signature(signature, timeout);
    if (!confirmation.confirmed) {
      if (fresh) {
        engine_._event("warning",
                       "SELL SUBMITTED BUT NOT CONFIRMED for " + mint + "; position retained and duplicate sells blocked",
                       mint, "EXECUTION", extra);
      } else {
        engine_._event("warning",
                       "EXIT CONFIRMATION PENDING for " + mint + "; monitoring signature and will not resubmit", mint,
                       "EXECUTION", extra);
      }
      return;
    }
    const std::optional<Json> row = engine_.entries().with([&](const EntryState& state) -> std::optional<Json> {
      const auto found = state.positions.find(mint);
      return found == state.positions.end() ? std::nullopt : std::optional<Json>(*found);
    });
    // A missing row or another signature means this sell has been settled already, so there is
    // nothing left to book.
    if (!row || exit_text_at(*row, "exit_pending_signature") != signature) {
      return;
    }
    // These values were stored at submission; the entry price stands in if the trigger price is
    // missing.
    const double price = has_value(*row, "exit_pending_price") ? number((*row)["exit_pending_price"])
                                                               : number(find_member(*row, "price"));
    const std::string reason = nonempty_string_at(*row, "exit_pending_reason", "AUTO");
    finalize_confirmed_exit(mint, *row, signature, price, reason, number(find_member(*row, "exit_pending_pnl_pct")));
  } catch (const std::exception& error) {
    // The message prefix is what tells a definite on-chain failure from an error that leaves the
    // outcome open.
    if (std::string_view(error.what()).starts_with(ONCHAIN_FAILURE_PREFIX)) {
      // Nothing was sold: the exit rules protect the position again from the next pass.
      clear_pending_sell(mint);
    }
    engine_._event("error", std::string("LIVE EXIT FAILED: ") + error.what(), mint, "DECISION");
  }
}

// Books a confirmed sale in an order that allows a retry: the journal row first, the calibration
// next, the position's removal after that. If a step before the removal throws, the row keeps its
// pending signature in the book and the monitor calls this again. The journal search then prevents
// a second CLOSE row.
void LiveExitMonitor::finalize_confirmed_exit(const std::string& mint, const Json& given_row,
                                              const std::string& signature, double price, const std::string& reason,
                                              double pnl_pct) {
  // A private copy, because missing entry accounting may be filled in below for use in this
  // booking.
  Json row = given_row;
  LiveExecutor& executor = engine_.executor();
  // 1.
  const double sol_amount = number(find_member(row, "amount_sol"));
  const double sol_price = services_.sol_price_usd().value_or(0.0);
  const double usd_amount = has_value(row, "amount_usd") ? number(row["amount_usd"]) : sol_amount * sol_price;
  // 2. The sale's accounting.
  std::optional<TransactionDetails> details;
  // A failed lookup must not block the booking, since the sale is already confirmed; `details`
  // stays empty and the close is marked as estimated.
  try {
    details = executor.transaction_details(signature);
  } catch (const std::exception& error) {
    engine_._event("warning",
                   "SELL transaction metadata not available for " + mint + ": " + first_characters(error.what(), 140),
                   mint, "EXECUTION", Json{{"signature", signature}});
  }
  // 3. The entry's accounting, when it is still missing.
  const std::string entry_signature = exit_text_at(row, "signature");
  if (number(find_member(row, "fill_accounting_version")) != 2.0 && !entry_signature.empty()) {
    try {
      if (const std::optional<TransactionDetails> entry_details = executor.transaction_details(entry_signature)) {
        const double rate = number(find_member(row, "entry_sol_usd"));
        // Uses the SOL price stored at entry, and the current one only when none was stored. The
        // resulting fields go both into the local copy and into the journal's OPEN row.
        const Json fields = live_fill_fields(entry_details->to_json(), mint, Json(rate != 0 ? rate : sol_price));
        if (!fields.empty()) {
          for (const auto& [key, value] : fields.items()) {
            row[key] = value;
          }
          storage_.update_live_open(entry_signature, fields);
        }
      }
    } catch (const std::exception&) {
      // the close is accounted as an estimate then
    }
  }
  // 4.
  const auto opt = [](bool present, double value) { return present ? std::optional<double>(value) : std::nullopt; };
  const std::optional<double> buy_delta = maybe_number(find_member(row, "buy_wallet_sol_delta"));
  const std::optional<double> sell_delta = opt(details.has_value(), details ? details->wallet_sol_delta : 0.0);
  double sold = 0.0;
  if (details) {
    const auto found = details->token_deltas.find(mint);
    // A sale lowers the token balance, so the sign is turned to get a positive amount. A
    // transaction that does not mention the mint counts as nothing sold.
    sold = found == details->token_deltas.end() ? 0.0 : -found->second;
  }
  // The wallet change stands in only when the row lacks the key altogether; a key that is present
  // is used as it is.
  const std::optional<double> buy_cash =
      find_member(row, "buy_trade_cash_delta_sol") != nullptr ? maybe_number(find_member(row, "buy_trade_cash_delta_sol"))
                                                              : buy_delta;
  const std::optional<double> sell_cash = opt(details.has_value(), details ? details->trade_cash_delta_sol : 0.0);
  const std::optional<double> sell_swap = details ? optional_of(details->swap_sol_delta) : std::nullopt;
  const double row_rate = number(find_member(row, "entry_sol_usd"));
  const double entry_rate = row_rate != 0 ? row_rate : sol_price;
  const double bought = number(find_member(row, "buy_token_delta"));
  // 5. Verified profit needs both legs.
  const bool verified = details && details->verified && true_at(row, "buy_tx_metadata_verified") &&
                        number(find_member(row, "fill_accounting_version")) == 2.0 && buy_cash && *buy_cash < 0 &&
                        sell_cash && bought > 0 && sold > 0 && sold <= bought * 1.000001 && sol_price > 0;
  double pnl_sol = 0.0;
  double pnl_usd = 0.0;
  Json profit_fraction = nullptr;
  // Each leg is valued at its own SOL price. Buying for 0.5 SOL at 160 and selling for 0.52 at 150
  // is +0.02 SOL but -80 + 78 = -2 USD, a fraction of -0.025. The condition above lets the sold
  // amount exceed the bought one by a millionth, which absorbs rounding.
  if (verified) {
    pnl_sol = *buy_cash + *sell_cash;
    pnl_usd = *buy_cash * entry_rate + *sell_cash * sol_price;
    const double entry_cost = -*buy_cash * entry_rate;
    profit_fraction = entry_cost > 0 ? Json(pnl_usd / entry_cost) : Json(nullptr);
  } else {
    // The estimate scales the entry amounts by the profit fraction seen at the trigger: 50 USD at
    // 0.03 gives 1.50 USD.
    pnl_sol = sol_amount * pnl_pct;
    pnl_usd = usd_amount * pnl_pct;
    profit_fraction = pnl_pct;
  }
  // 6.
  const bool price_verified = details && details->verified && sold > 0 && sell_swap && *sell_swap > 0 && sol_price > 0;
  // The price really received, when the sale's own data allow it: 0.52 SOL at 150 USD for 4000
  // tokens gives 0.0195. It does not depend on the buy's data, so the price can be verified while
  // the profit is still an estimate.
  const double exit_price = price_verified ? *sell_swap * sol_price / sold : price;
  // 7. The CLOSE row.
  const std::optional<TokenRecord> token = engine_.market().token_copy(mint);
  const int64_t now = engine_.clock().now_ms();
  const std::optional<double> opened = parse_iso_timestamp(exit_text_at(row, "timestamp"));
  Json fields = Json::object();
  fields["account"] = "live";
  fields["token_ticker"] = member_or_null(row, "token_ticker");
  fields["token_name"] = has_value(row, "token_name") ? row["token_name"] : member_or_null(row, "name");
  fields["entry_market_cap"] = member_or_null(row, "entry_market_cap");
  // An exit market cap is recorded only if positive and free of a quote conflict; null says it is
  // unknown.
  fields["exit_market_cap"] = token && token->market_cap && *token->market_cap > 0 &&
                                      token->quote_validation_status != std::string("conflict")
                                  ? Json(*token->market_cap)
                                  : Json(nullptr);
  // Held at zero or above in case the clock reads earlier than the recorded open time.
  fields["hold_seconds"] = opened ? Json(std::max(0.0, static_cast<double>(now) / 1000.0 - *opened)) : Json(nullptr);
  fields["action"] = "CLOSE";
  fields["trade_id"] = has_value(row, "trade_id") ? row["trade_id"] : member_or_null(row, "signature");
  fields["symbol"] = mint;
  fields["mint"] = mint;
  fields["price"] = exit_price;
  fields["quote_price"] = price;
  fields["quantity"] = sold > 0 ? Json(sold) : member_or_null(row, "quantity");
  fields["status"] = "confirmed";
  fields["price_verified"] = price_verified;
  // Follows the exit price alone; whether the profit is verified is told by `pnl_verified` and its
  // opposite `estimated_pnl`.
  fields["fill_accounting_version"] = price_verified ? 2 : 1;
  fields["exit_sol_usd"] = sol_price;
  fields["sell_trade_cash_delta_sol"] = sell_cash ? Json(*sell_cash) : Json(nullptr);
  fields["sell_swap_sol_delta"] = sell_swap ? Json(*sell_swap) : Json(nullptr);
  fields["sell_account_reserve_delta_sol"] = details ? Json(details->account_reserve_delta_sol) : Json(nullptr);
  fields["entry_signature"] = member_or_null(row, "signature");
  fields["name"] = member_or_null(row, "name");
  fields["image"] = member_or_null(row, "image");
  fields["pnl"] = pnl_usd;
  fields["pnl_usd"] = pnl_usd;
  fields["pnl_sol"] = pnl_sol;
  fields["pnl_pct"] = profit_fraction;
  fields["reason"] = reason;
  fields["exit_review"] = member_or_null(row, "exit_review");
  fields["quote_audit"] = details ? details->quote_audit : Json(nullptr);
  fields["signature"] = signature;
  fields["estimated_pnl"] = !verified;
  fields["strategy"] = nonempty_string_at(row, "strategy", "momentum");
  fields["raw_probability"] = has_value(row, "raw_probability") ? row["raw_probability"] : Json(0.55);
  fields["trigger_pnl_pct"] = pnl_pct;
  fields["entry_price"] = member_or_null(row, "price");
  fields["mark_source"] = "estimated market mark";
  fields["exit_quote_source"] = token && token->price_source ? Json(*token->price_source) : Json(nullptr);
  fields["exit_quote_validation"] =
      token && token->quote_validation_status ? Json(*token->quote_validation_status) : Json(nullptr);
  fields["entry_cost_usd"] = buy_cash ? Json(-*buy_cash * entry_rate) : Json(nullptr);
  fields["exit_proceeds_usd"] = sell_cash ? Json(*sell_cash * sol_price) : Json(nullptr);
  // The buy's fee is valued at the entry SOL price and the sell's at the current one; a fee that
  // is not known adds nothing.
  fields["network_fees_usd"] =
      number(find_member(row, "buy_fee_sol")) * entry_rate + (details ? details->fee_sol : 0.0) * sol_price;
  fields["pnl_verified"] = verified;
  fields["sell_wallet_sol_delta"] = sell_delta ? Json(*sell_delta) : Json(nullptr);
  fields["sell_fee_sol"] = details ? Json(details->fee_sol) : Json(nullptr);
  fields["buy_wallet_sol_delta"] = member_or_null(row, "buy_wallet_sol_delta");
  fields["entry_features"] = mapping_or_empty(row, "entry_features");
  fields["entry_plan"] = member_or_null(row, "entry_plan");
  fields["entry_calibration"] = mapping_or_empty(row, "entry_calibration");
  fields["max_favorable_pnl_pct"] = member_or_null(row, "max_favorable_pnl_pct");
  fields["max_adverse_pnl_pct"] = member_or_null(row, "max_adverse_pnl_pct");
  // A sale is booked once: a retry after a failure further on finds its row.
  bool journaled = false;
  const Json journal = storage_.account_journal("live");
  // Searched from the newest row back, since a sale booked by an earlier attempt stands near the
  // end.
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (exit_text_at(*it, "action") == "CLOSE" && exit_text_at(*it, "signature") == signature &&
        exit_text_at(*it, "status") == "confirmed") {
      journaled = true;
      break;
    }
  }
  if (!journaled) {
    storage_.journal_entry(fields);
  }
  // 8. The calibration learns verified closes only.
  const double realized = number(find_member(row, "realized_trade_pnl"));
  const double original_cost = number(find_member(row, "original_cost_usd"));
  ClosedTrade trade;
  trade.strategy = nonempty_string_at(row, "strategy", "momentum");
  trade.raw_probability = has_value(row, "raw_probability") ? row["raw_probability"] : Json(0.55);
  // Adds what earlier partial sells realized, so the whole trade is judged: 4 USD realized before
  // and 3 now on an original cost of 100 give 0.07. Without an original cost the fraction of this
  // last sale is used.
  trade.pnl = pnl_usd + realized;
  trade.account = "live";
  trade.verified = verified;
  trade.trade_id = "live:" + signature;
  trade.features = member_or_null(row, "entry_features");
  trade.return_fraction = original_cost > 0 ? Json((pnl_usd + realized) / original_cost) : profit_fraction;
  trade.exit_reason = reason;
  // Bound to the same flag as the journal row, so a retry does not hand in the same trade twice.
  if (!journaled) {
    services_.record_outcome(trade);
  }
  // 9.
  try {
    // The sale is already in the journal, so a failure here is ignored and the position is still
    // removed.
    services_.invalidate_live_history();
  } catch (const std::exception&) {
  }
  engine_.entries().with([&](EntryState& state) {
    const auto found = state.positions.find(mint);
    // Matched by entry signature, so a newer position in the same mint is left alone.
    if (found != state.positions.end() && exit_text_at(*found, "signature") == entry_signature) {
      state.positions.erase(found);
    }
  });
  // 10.
  try {
    // The position is gone by now, so a failure is only reported; throwing would make a finished
    // sale look failed.
    services_.forget_exit_memory(memory_key(row, mint));
  } catch (const std::exception& error) {
    engine_._event("warning", "Exit memory could not be saved: " + kind_name_of(error), mint, "DECISION");
  }
  // 11.
  std::string name =
      token && token->symbol && !token->symbol->empty() ? *token->symbol : exit_text_at(row, "symbol");
  if (name.empty()) {
    name = mint;
  }
  const std::string label = verified ? "realized" : "ESTIMATED (transaction metadata unavailable)";
  engine_._event("trade",
                 "LIVE SELL CONFIRMED " + name + " \xE2\x80\xA2 " + reason + " \xE2\x80\xA2 " + label + " P&L $" +
                     signed_text(pnl_usd, 2),
                 mint, "DECISION",
                 Json{{"token_name", name},
                      {"mint", mint},
                      {"side", "SELL"},
                      {"signature", signature},
                      {"entry_signature", member_or_null(row, "signature")},
                      {"price", price},
                      {"pnl_pct", profit_fraction},
                      {"pnl_usd", pnl_usd},
                      {"pnl_sol", pnl_sol},
                      {"status", "confirmed"},
                      {"estimated_pnl", !verified},
                      {"pnl_verified", verified}});
}

// Sells one position at the caller's request and waits up to 1 s for the confirmation. Returns
// nothing if the mint is not held and throws if a sell is already pending, cannot be submitted or
// fails on-chain. Otherwise the result says either booked or still pending, and a pending sale is
// finished by the monitor.
std::optional<Json> LiveExitMonitor::close_position(const std::string& mint, const std::string& reason) {
  // 1.
  services_.record_exit(mint, reason, Json::object());
  EntryBook& book = engine_.entries();
  // 2-3.
  const std::optional<Json> claimed = book.with([&](EntryState& state) -> std::optional<Json> {
    const auto found = state.positions.find(mint);
    if (found == state.positions.end()) {
      return std::nullopt;
    }
    // Test and claim happen under one hold of the entry lock, so no monitor pass can start a sell
    // in between. A claim alone is enough to refuse, even before a signature exists.
    if (state.pending_exits.contains(mint) || !exit_text_at(*found, "exit_pending_signature").empty() ||
        !exit_text_at(*found, "partial_exit_signature").empty()) {
      throw ValueError(SELL_ALREADY_PENDING_TEXT);
    }
    state.pending_exits.insert(mint);
    return *found;
  });
  if (!claimed) {
    return std::nullopt;
  }
  // Releases the claim on each way out, exceptions included. After a pending result this is what
  // lets the next pass take the mint and follow the stored signature.
  struct Claim {
    LiveExitMonitor& monitor;
    const std::string& mint;
    ~Claim() { monitor.release(mint); }
  } claim{*this, mint};
  const Json& row = *claimed;
  const std::string entry_signature = exit_text_at(row, "signature");

  // 4. A fresh quote.
  std::optional<TokenRecord> token;
  try {
    // If the fresh lookup throws, the record the market already holds is used, so a failed quote
    // does not prevent the sale.
    token = services_.fresh_token(mint);
  } catch (const std::exception&) {
    token = engine_.market().token_copy(mint);
  }
  double price = token && token->price ? *token->price : 0.0;
  // The last resort is the entry price, which makes the estimated profit zero. The negated test
  // also catches NaN.
  if (!(price > 0)) {
    price = number(find_member(row, "price"));
  }
  const double entry = number(find_member(row, "price"));
  // A sale at 0.0206 after an entry at 0.02 gives 0.03. The zero checks avoid a division by zero.
  const double fraction = price != 0 && entry != 0 ? (price - entry) / entry : 0.0;
  const double sol_amount = number(find_member(row, "amount_sol"));
  const double sol_price = services_.sol_price_usd().value_or(0.0);
  const double usd_amount = has_value(row, "amount_usd") ? number(row["amount_usd"]) : sol_amount * sol_price;

  // 5. The sale.
  const Json settings = engine_.settings().snapshot();
  const double slippage = number(find_member(settings, "slippage_pct"), 15.0);
  const TradeResult sold = engine_.executor().trade(TradeOrder{mint, "sell", Json("100%"), slippage, std::nullopt});
  if (sold.signature.empty()) {
    throw ExecutionError("Sell submission returned no transaction signature; position remains open.");
  }
  const std::string& signature = sold.signature;
  // Stored before the confirmation is asked for, so whatever happens next, the monitor knows the
  // signature and sends no second sell.
  update_row(mint, entry_signature,
             Json{{"exit_pending_signature", signature},
                  {"exit_pending_price", price},
                  {"exit_pending_reason", reason},
                  {"exit_pending_pnl_pct", fraction}});
  // The same answer serves three cases: not confirmed in time, an unclear confirmation error, and
  // a confirmed sale whose booking failed.
  const Json pending{{"ok", false},
                     {"pending_confirmation", true},
                     {"signature", signature},
                     {"message", CLOSE_PENDING_MESSAGE}};
  ConfirmationResult confirmation;
  try {
    confirmation = engine_.executor().confirm_signature(signature, 1.0);
  } catch (const std::exception& error) {
    // A definite failure means nothing was sold, so the position goes back under the exit rules
    // and the caller gets the error.
    if (std::string_view(error.what()).starts_with(ONCHAIN_FAILURE_PREFIX)) {
      clear_pending_sell(mint);
      throw;
    }
    // RPC trouble says nothing about the sale: it stays pending for the exit monitor.
    engine_._event("warning", std::string("MANUAL SELL CONFIRMATION UNKNOWN for ") + mint + ": " + error.what(), mint,
                   "EXECUTION", Json{{"signature", signature}, {"do_not_resubmit", true}});
    return pending;
  }
  if (!confirmation.confirmed) {
    engine_._event("warning",
                   "MANUAL SELL SUBMITTED BUT NOT CONFIRMED for " + mint +
                       "; position retained and duplicate sells blocked",
                   mint, "EXECUTION", Json{{"signature", signature}, {"do_not_resubmit", true}});
    return pending;
  }
  // 6.
  try {
    // The price, reason and fraction are passed as arguments, so the booking needs no pending
    // fields in its copy of the row. The row in the book keeps them until the booking removes the
    // position.
    Json booked = row;
    for (const char* field : PENDING_SELL_FIELDS) {
      booked.erase(field);
    }
    finalize_confirmed_exit(mint, booked, signature, price, reason, fraction);
  } catch (const std::exception& error) {
    // Confirmed but not booked yet: the pending fields make the exit monitor book it.
    engine_._event("error", std::string("LIVE EXIT FAILED: ") + error.what(), mint, "DECISION");
    return pending;
  }
  // These amounts come from the quote before the sale, not from the transaction, hence
  // `estimated`; the journal's CLOSE row may hold different, verified figures.
  return Json{{"ok", true},
              {"symbol", mint},
              {"price", price},
              {"pnl", usd_amount * fraction},
              {"pnl_usd", usd_amount * fraction},
              {"pnl_sol", sol_amount * fraction},
              {"pnl_pct", fraction},
              {"signature", signature},
              {"reason", reason},
              {"estimated", true}};
}

}  // namespace tavrin
