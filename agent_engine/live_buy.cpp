/*
 * Takes a reviewed buy through sizing, the team's rooms, the order and its confirmation, and
 * reports how it ended. The slow preparation runs without the entry lock; the deciding checks are
 * then repeated under it, and the lock is kept until the executor replies. The shared
 * `live_buy_pending` flag is raised just before the order and lowered once the buy is recorded or
 * has failed, so it blocks a second live buy while the outcome is open. Once a signature exists,
 * the buy is also written to the pending file. Refusals inside the main block are raised as
 * exceptions and meet in one failure handler.
 */
#include "agent_engine/live_buy.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "agent_engine/live_engine.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace {

// max(1, whole number of `max_open_positions`, default 1).
int64_t position_limit(const Json& settings) {
  // A setting of 2.9 allows two positions; 0 or -3 still allows one.
  const double value = number(member_or_null(settings, "max_open_positions"), 1.0);
  return std::max<int64_t>(1, to_int64(std::floor(value), 1));
}

// Only a definite on-chain failure settles a submitted buy as failed; an RPC error says
// nothing about the transaction itself.
bool failed_on_chain(const std::exception& error) {
  // The decision rests on the wording of the error. If the executor's messages change, these
  // phrases must follow, or a failed transaction will be kept as a pending buy.
  const std::string text = error.what();
  return text.find("failed on-chain") != std::string::npos || text.find("transaction failed") != std::string::npos;
}

}  // namespace

void PendingBuyFile::save(const Json& pending) { storage_.save_json(LIVE_PENDING_BUY_FILE, pending); }

// Clearing writes a JSON null over the record; `load` turns whatever is not an object into null,
// so a cleared file reads as no pending buy.
void PendingBuyFile::clear() { storage_.save_json(LIVE_PENDING_BUY_FILE, nullptr); }

Json PendingBuyFile::load() const {
  Json pending = storage_.load_json(LIVE_PENDING_BUY_FILE, nullptr);
  return pending.is_object() ? pending : Json(nullptr);
}

LiveBuy::LiveBuy(LiveAgentEngine& engine, EntryServices& services, EntryChecks& checks)
    : engine_(engine), services_(services), checks_(checks) {}

HandoffOutcome LiveBuy::run(EntryReview& review) {
  const std::string& mint = review.mint;
  WorkRoute& route = review.route;
  EntryBook& book = engine_.entries();
  LiveExecutor& executor = engine_.executor();
  HandoffOutcome out;

  // `out.status` changes only after the market took the text, so the outcome carries the last
  // status that was really set.
  const auto set_status = [&](const std::string& text) {
    try {
      engine_.market().set_status(mint, text);
      out.status = text;
    } catch (const std::exception&) {
      // a status text never decides the order
    }
  };
  // Reads the route's state at the moment of the call, so the route must be stopped or marked
  // pending before this.
  const auto finish = [&](HandoffEnd end, std::string reason) {
    out.end = end;
    out.reason = std::move(reason);
    out.route_state = route.state();
    return out;
  };

  // 1. Capacity pre-check.
  const int64_t maximum = position_limit(review.settings);
  // A cheap early exit on a momentary view: with a limit of 3, three held positions end the review
  // here. Other reviews may still buy before the lock is taken, which is why step 10 checks again.
  const bool full = book.with([&](const EntryState& state) {
    return static_cast<int64_t>(state.positions.size()) >= maximum || state.positions.contains(mint);
  });
  if (full) {
    const std::string reason = "Position capacity reached or token already held";
    route.stop(reason);
    engine_._event("pipeline", "BUY blocked: max open positions is " + std::to_string(maximum), mint, "RISK");
    return finish(HandoffEnd::CapacityBlocked, reason);
  }

  // 2. From here every failure goes to the live failure handler.
  Json submission = submission_settings(review.settings, review.decision, review.opp);
  // Tells the failure handler whether this review raised the pending flag. Without it, a review
  // refused because another buy is pending would lower that other buy's flag.
  bool owns_pending = false;
  try {
    // 3. Size.
    const FixedTradeSize size = fixed_trade_size(submission, [this] { return services_.sol_price_usd(); });
    const Json amounts{{"amount_usd", size.amount_usd}, {"amount_sol", size.amount_sol}};
    // 4. Fee floor.
    if (std::optional<std::string> refusal = fee_floor_refusal(submission, executor.priority_fee(), size.amount_sol)) {
      throw ValueError(*refusal);
    }
    // 5.
    engine_._event("pipeline",
                   "Fixed size locked: $" + fixed(size.amount_usd, 2) + " \xE2\x89\x88 " + fixed(size.amount_sol, 6) +
                       " SOL",
                   mint, "RISK",
                   Json{{"amount_usd", size.amount_usd}, {"amount_sol", size.amount_sol}, {"sol_price", size.sol_price}});
    // 6. Wallet accounting.
    const Json wallet = services_.wallet_accounting(size.sol_price);
    // A missing "ready" member reads as null and refuses just like false.
    if (member_or_null(wallet, "ready") != Json(true)) {
      throw ValueError("Fresh wallet accounting required for route review");
    }
    // Not tested here; it is handed to the rule room and the unanimous check, which judge it.
    const bool approved = review.risk.approved && review.decision.action == Action::BUY;
    // 7. Rule room.
    const Finding rule = services_.rule_room(submission, mint, approved, maybe_number(member_or_null(wallet, "fraction")));
    // The finding goes to the route before the verdict is tested, so a refusal is on the route
    // too.
    route.finish(rule);
    if (!rule.passed) {
      throw ValueError(rule.reason);
    }
    // 8. Flow room.
    const Json* setup_ptr = review.opp.extras.find("selected_setup");
    // Without a selected setup the flow room gets an empty object, never null.
    const Json setup = setup_ptr != nullptr && setup_ptr->is_object() ? *setup_ptr : Json::object();
    route.begin("flow");
    const Finding flow = services_.flow_room(token_mapping(engine_.market(), mint), setup);
    route.finish(flow);
    if (!flow.passed) {
      throw ValueError(flow.reason);
    }
    // 9. Liquidity room: the live entry evidence.
    route.begin("liquidity");
    std::optional<TokenRecord> token = engine_.market().token_copy(mint);
    // A token the market no longer knows becomes a record with just its mint, leaving the evidence
    // check to decide on the missing data.
    if (!token) {
      token.emplace();
      token->mint = Text(mint);
    }
    const Json evidence = services_.entry_evidence(mint, size.amount_sol, size.sol_price, submission, *token);

    // 10. Under the entry lock, from the last capacity check through the executor's reply.
    TradeResult trade;
    {
      // With one slot left, two reviews could both pass the capacity check and both order; holding
      // the lock through the order makes the second wait and then see the first one's pending
      // flag. Code in this block must use `state`.
      std::unique_lock entry_lock(book.lock());
      EntryState& state = book.state_locked();
      const std::optional<double> generation = maybe_number(member_or_null(submission, "_discovery_generation"));
      // A review started in generation 7 is cancelled when the market has reached 8. A submission
      // without a generation is refused as well, since its age cannot be shown.
      if (!generation || *generation != static_cast<double>(engine_.market().discovery_generation())) {
        throw ValueError("BUY cancelled: token discovery was refreshed; fresh inspection required.");
      }
      if (static_cast<int64_t>(state.positions.size()) >= maximum) {
        throw ValueError("BUY blocked: max open positions (" + std::to_string(maximum) + ") already reached.");
      }
      if (state.positions.contains(mint)) {
        throw ValueError("BUY blocked: token already has an open position.");
      }
      // A buy awaiting confirmation is not yet among the positions, so the capacity and duplicate
      // checks above cannot see it.
      if (state.live_buy_pending) {
        throw ValueError(std::string(LIVE_BUY_PENDING_BLOCK));
      }
      if (services_.entry_pause_running()) {
        throw ValueError("BUY paused by entry timer; no order sent.");
      }
      // The return value is not used: this check can stop the order only by raising.
      checks_._validate_submission(review, submission);
      // The audit's wallet accounting reads the live journal from disk under the entry lock:
      // the audit must see the same positions and day the order is checked against.
      const Json audit_wallet = services_.wallet_accounting(size.sol_price);
      if (member_or_null(audit_wallet, "ready") != Json(true)) {
        throw ValueError("Audit: fresh wallet accounting required");
      }
      // Both lists are filled in one pass, so the mint and the row at the same index belong
      // together.
      std::vector<std::string> held;
      std::vector<Json> holdings;
      for (const auto& [held_mint, row] : state.positions.items()) {
        held.push_back(held_mint);
        holdings.push_back(row);
      }
      // The unanimous check judges by the settings of this moment, while the order keeps the
      // submission settings. `LiveTeamCall` holds references, so this snapshot needs a name and
      // must outlive the call.
      const Json current = engine_.settings().snapshot();
      const std::string correlation = services_.team_entry(LiveTeamCall{
          .mint = mint,
          .settings = current,
          .cash = number(member_or_null(audit_wallet, "cash")),
          .equity = number(member_or_null(audit_wallet, "equity")),
          .held = held,
          .daily_loss = maybe_number(member_or_null(audit_wallet, "fraction")),
          .approved = approved,
          .holdings = holdings,
          .correlation = review.room_work_id,
          .route = route,
          .execution_evidence = evidence,
      });
      // Existing features are kept; only a missing or malformed member is replaced. The
      // correlation stored below then travels with the submission into the pending record and the
      // recorded position.
      if (!submission["_entry_features"].is_object()) {
        submission["_entry_features"] = Json::object();
      }
      submission["_entry_features"]["room_work_id"] = correlation;
      // 9 of the locked section: this review now owns the pending flag.
      state.live_buy_pending = true;
      owns_pending = true;
      set_status("Purchasing \xE2\x80\x94 submitting live order");
      const double slippage = number(member_or_null(submission, "slippage_pct"), 15.0);
      engine_._event("pipeline", "LIVE BUY: submitting order to PumpPortal; awaiting transaction signature", mint,
                     "EXECUTION",
                     Json{{"amount_usd", size.amount_usd}, {"amount_sol", size.amount_sol}, {"slippage_pct", slippage}});
      // Reports the stage and the amounts, then passes the error on. The outer handler lowers the
      // flag and ends the review, so a failed submission produces two error events.
      try {
        trade = executor.trade(TradeOrder{mint, "buy", Json(size.amount_sol), slippage, size.cap_sol});
      } catch (const std::exception& error) {
        engine_._event("error", std::string("LIVE BUY FAILED during order submission: ") + error.what(), mint,
                       "EXECUTION",
                       Json{{"amount_usd", size.amount_usd}, {"amount_sol", size.amount_sol}, {"stage", "submit/sign/send"}});
        throw;
      }
    }

    // 11.
    if (trade.signature.empty()) {
      throw ValueError("Executor returned without a transaction signature; no position was recorded.");
    }
    const std::string& signature = trade.signature;
    out.signature = signature;
    // 12.
    const double submitted_at = static_cast<double>(engine_.clock().now_ms()) / 1000.0;
    // Written only once a signature exists, so a refused or failed order leaves the mint's last
    // entry time as it was. The time is in seconds: 1718093702125 ms becomes 1718093702.125.
    book.with([&](EntryState& state) { state.last_entry_by_mint[mint] = submitted_at; });
    set_status("Buy submitted \xE2\x80\x94 waiting for on-chain confirmation");
    engine_._event("pipeline", "LIVE BUY: transaction submitted; waiting for confirmed on-chain status", mint,
                   "EXECUTION",
                   Json{{"signature", signature},
                        {"amount_usd", size.amount_usd},
                        {"amount_sol", size.amount_sol},
                        {"status", "submitted_not_confirmed"}});
    const double price = review.opp.price;
    // JSON has no NaN or infinity, so a price that is not finite is stored as 0, and the recording
    // in step 15 reads that same stored value.
    Json pending{{"mint", mint},
                 {"price", std::isfinite(price) ? price : 0.0},
                 {"signature", signature},
                 {"amount_usd", size.amount_usd},
                 {"amount_sol", size.amount_sol},
                 {"settings", submission},
                 {"submitted_at", submitted_at}};
    // The buy exists on-chain from here on: it must survive a restart before anything else can
    // go wrong. A failed write is reported and the buy goes on (it is still held in memory).
    try {
      services_.save_pending_buy(pending);
    } catch (const std::exception& error) {
      engine_._event("warning", std::string("Pending live buy could not be saved: ") + error.what(), mint, "EXECUTION",
                     Json{{"signature", signature}});
    }

    // 13. The 1 s confirmation wait.
    bool confirmed = false;
    std::string detail;
    try {
      // The wait has three outcomes: confirmed, not confirmed within the second, or an error. An
      // error that does not prove an on-chain failure is treated like the second.
      const ConfirmationResult confirmation = executor.confirm_signature(signature, 1.0);
      confirmed = confirmation.confirmed;
      detail = confirmation.detail;
    } catch (const std::exception& error) {
      // The transaction is known to have failed, so nothing is left to protect: the file is
      // cleared and the outer handler releases the flag.
      if (failed_on_chain(error)) {
        try {
          services_.clear_pending_buy();
        } catch (const std::exception&) {
          // a stale file names a failed transaction; the replay finds it failed
        }
        throw;
      }
      detail = std::string(" Last RPC error: ") + error.what();
    }

    // Puts the buy into the entry state first and marks the route afterwards, so a route failure
    // cannot lose it. `pending` is captured by reference, so changes made before the call are
    // included.
    const auto keep_pending = [&](const std::string& reason_code, const std::string& text, bool filled) {
      book.with([&](EntryState& state) {
        state.pending_buy = pending;
        state.live_buy_pending = true;
      });
      try {
        route.emit("rule", "order_pending",
                   Json{{"reason", reason_code + text}, {"submitted", true}, {"filled", filled}});
        route.mark_pending();
      } catch (const std::exception&) {
        // the ledger row is a record; the pending buy above is what protects the account
      }
    };

    // 14. Not confirmed (yet): the pending live buy.
    if (!confirmed) {
      const std::string text = "transaction " + signature +
                               " was submitted but is not confirmed yet. Tavrin will keep checking this signature "
                               "and will not submit a duplicate buy.";
      keep_pending("BUY_CONFIRMATION_PENDING: ", text, false);
      set_status("Buy pending confirmation \xE2\x80\x94 " + first_characters(text, 170));
      Json extra{{"stage", "confirmation_unknown"}, {"autonomous", true}, {"do_not_resubmit", true}};
      if (!detail.empty()) {
        extra["detail"] = detail;
      }
      engine_._event("warning", "LIVE BUY SUBMITTED BUT NOT YET CONFIRMED: " + text, mint, "EXECUTION", extra);
      return finish(HandoffEnd::LivePending, text);
    }

    // 15. Confirmed: record it. A recording failure does not undo the buy.
    try {
      services_.record_confirmed_buy(ConfirmedBuy{mint, pending["price"].get<double>(), signature, size.amount_usd,
                                                  size.amount_sol, submission});
    } catch (const std::exception& error) {
      const std::string text = "transaction " + signature +
                               " was confirmed on-chain, but recording it failed: " + error.what() +
                               ". Tavrin keeps it as the pending buy and will not submit a duplicate buy.";
      // Set before `keep_pending` copies the record, so the buy held in memory carries the mark.
      pending["confirmed"] = true;
      keep_pending("BUY_RECORDING_FAILED: ", text, true);
      set_status("Buy executed \xE2\x80\x94 recording failed");
      engine_._event("error", "LIVE BUY EXECUTED, RECORDING FAILED: " + text, mint, "EXECUTION",
                     Json{{"stage", "record_confirmed_buy"},
                          {"signature", signature},
                          {"autonomous", true},
                          {"do_not_resubmit", true}});
      return finish(HandoffEnd::LiveRecordFailed, text);
    }
    // The flag is lowered only after the recording. In the reverse order, another review could
    // find neither a pending buy nor a position for this mint and buy it again.
    book.with([&](EntryState& state) {
      state.live_buy_pending = false;
      state.pending_buy = nullptr;
    });
    // The position is already recorded, so a file that cannot be cleared brings a warning and the
    // buy still counts as confirmed.
    try {
      services_.clear_pending_buy();
    } catch (const std::exception& error) {
      engine_._event("warning", std::string("Pending live buy file could not be cleared: ") + error.what(), mint,
                     "EXECUTION", Json{{"signature", signature}});
    }
    return finish(HandoffEnd::LiveConfirmed, "Live buy confirmed: " + signature);
  } catch (const std::exception& error) {
    // 17. The live failure handler.
    const std::string text = error.what();
    try {
      route.stop(text, true);
    } catch (const std::exception&) {
      // the route's ledger row is a record only
    }
    // A review that failed before raising the flag leaves it alone, since it may belong to another
    // review's buy.
    if (owns_pending) {
      book.with([](EntryState& state) { state.live_buy_pending = false; });
    }
    set_status("Buy failed \xE2\x80\x94 " + first_characters(text, 180));
    engine_._event("error", "LIVE BUY NOT EXECUTED: " + text, mint, "EXECUTION",
                   Json{{"stage", "precheck_or_submission"}, {"autonomous", true}});
    return finish(HandoffEnd::LiveFailed, text);
  }
}

}  // namespace tavrin
