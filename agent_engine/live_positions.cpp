/*
 * Turns journal rows and on-chain confirmations into rows of held positions. The replay folds the
 * sorted journal into a map by mint, and the buy book adds to the engine's own map while it runs;
 * both combine repeat buys through `merge_add_on_buy`. The pending buy and its flag sit in the
 * entry state and change together under the entry lock, while the saved copy is written or cleared
 * outside it. A manual buy is reserved first, then either cancelled or given its signature and
 * ended; while its "booking" mark is set, the poll leaves it alone. The poll hands a confirmed buy
 * to the booking routine, which clears the pending buy only once the position is in place.
 */
#include "agent_engine/live_positions.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "agent_engine/live_engine.h"
#include "agent_engine/live_partial_fills.h"
#include "agent_engine/live_position_services.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/trade_policy.h"
#include "trading_core/trend_wave.h"

namespace tavrin {

namespace {

// A missing key, a null and a non-string value all read as an empty string, so callers need only
// test for emptiness.
std::string position_text_at(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Trimming keeps stray blanks from splitting one coin over two map keys: " ABC " and "ABC" both
// become "ABC".
std::string trimmed_text(const Json& row, std::string_view key) {
  return std::string(trim_blanks(position_text_at(row, key)));
}

// Null counts as absent, but 0, false and an empty string count as values.
bool position_has_value(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  return value != nullptr && !value->is_null();
}

// An edit or partial-sell row belongs to the held position when it names no entry or the
// position's own.
bool same_entry(const Json& row, const Json& position) {
  // The replay uses this looser test for stop and limit edits; partial-sell rows go through the
  // strict one below.
  const std::string entry = position_text_at(row, "entry_signature");
  return entry.empty() || entry == position_text_at(position, "signature");
}

// The entry must be present before the two are compared: without that test, a row with no entry
// would match a position with no signature, as null equals null.
bool same_entry_strict(const Json& row, const Json& position) {
  return position_has_value(row, "entry_signature") &&
         member_or_null(row, "entry_signature") == member_or_null(position, "signature");
}

// Keys not named in `fields` keep their value, while a null in `fields` does overwrite. Anything
// but an object changes nothing, so a caller may pass a member that turned out to be null.
void merge_into(Json& target, const Json& fields) {
  if (!fields.is_object()) {
    return;
  }
  for (const auto& [key, value] : fields.items()) {
    target[key] = value;
  }
}

// Gate for summing fills. The positive token delta also keeps the divisor of the weighted price in
// `merge_add_on_buy` above zero.
bool verified_v2(const Json& row) {
  return number(find_member(row, "fill_accounting_version")) == 2.0 && true_at(row, "buy_tx_metadata_verified") &&
         number(find_member(row, "buy_token_delta")) > 0;
}

// A setting that cannot be read as a percentage gives the fallback instead of raising, because by
// the time this is called the buy is confirmed and must still be booked.
double position_fraction_setting(const Json& settings, const char* key, double fallback) {
  try {
    return percentage(find_member(settings, key), Json(fallback));
  } catch (const std::exception&) {
    return fallback;
  }
}

// Zero means either that there are no details or that the transaction did not touch this mint; a
// caller that must tell the two apart has to look at `details` itself.
double token_delta_of(const std::optional<TransactionDetails>& details, const std::string& mint) {
  if (!details) {
    return 0.0;
  }
  const auto found = details->token_deltas.find(mint);
  return found == details->token_deltas.end() ? 0.0 : found->second;
}

Json optional_text(const OptText& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json merge_add_on_buy(const Json& held, const Json& add_on) {
  // Starting from the held row keeps its signature, stop and target. The signature must survive,
  // since later partial sells, edits and merges are matched against it.
  Json merged = held;
  // Summed even without verified fills, so the cost of the second buy is counted in either case.
  for (const char* field : {"amount_sol", "amount_usd"}) {
    merged[field] = number(find_member(held, field)) + number(find_member(add_on, field));
  }
  // If either side lacks a verified fill, quantity and price stay those of the held row, and
  // `fill_merged` below records that this add-on's tokens are not in the total.
  const bool both_filled = verified_v2(held) && verified_v2(add_on);
  if (both_filled) {
    const double old_quantity = number(find_member(held, "buy_token_delta"));
    const double new_quantity = number(find_member(add_on, "buy_token_delta"));
    for (const char* field : {"quantity", "buy_token_delta", "buy_wallet_sol_delta", "buy_trade_cash_delta_sol",
                              "buy_swap_sol_delta", "buy_account_reserve_delta_sol", "buy_fee_sol"}) {
      merged[field] = number(find_member(held, field)) + number(find_member(add_on, field));
    }
    // Weighted by tokens: 100 held at 2 plus 300 added at 4 give (200 + 1200) / 400 = 3.5.
    merged["price"] = (number(find_member(held, "price")) * old_quantity +
                       number(find_member(add_on, "price")) * new_quantity) /
                      (old_quantity + new_quantity);
  }
  // Extends an earlier list, so a third buy of the mint appends a second entry instead of
  // replacing the first.
  Json add_ons = position_has_value(held, "add_on_buys") && held["add_on_buys"].is_array()
                     ? held["add_on_buys"]
                     : Json::array();
  add_ons.push_back(Json{{"signature", member_or_null(add_on, "signature")},
                         {"amount_sol", member_or_null(add_on, "amount_sol")},
                         {"amount_usd", member_or_null(add_on, "amount_usd")},
                         {"price", member_or_null(add_on, "price")},
                         {"quantity", member_or_null(add_on, "quantity")},
                         {"fill_merged", both_filled}});
  merged["add_on_buys"] = std::move(add_ons);
  return merged;
}

Json replay_live_positions(const Json& live_journal) {
  std::vector<const Json*> rows;
  if (live_journal.is_array()) {
    for (const Json& row : live_journal) {
      if (row.is_object() && lower_ascii(position_text_at(row, "account")) == "live") {
        rows.push_back(&row);
      }
    }
  }
  // Timestamps are compared as text, so this is time order only while they share one sortable
  // format. A row without a timestamp reads as empty and sorts first.
  std::stable_sort(rows.begin(), rows.end(), [](const Json* a, const Json* b) {
    return position_text_at(*a, "timestamp") < position_text_at(*b, "timestamp");
  });

  Json positions = Json::object();
  for (const Json* source : rows) {
    const Json& row = *source;
    const std::string action = upper_ascii(position_text_at(row, "action"));
    // The mint is the key, with the symbol standing in for rows that have no mint; a row with
    // neither cannot be placed and is skipped.
    std::string key = trimmed_text(row, "mint");
    if (key.empty()) {
      key = trimmed_text(row, "symbol");
    }
    const std::string symbol = trimmed_text(row, "symbol");
    if (key.empty()) {
      continue;
    }
    const auto held = positions.find(key);
    const bool is_held = held != positions.end();
    if (action == "OPEN") {
      Json position = row;
      // A row keyed by its symbol gets that key as its mint, so the CLOSE sweep, which compares
      // mints, can still find it.
      const std::string mint = position_text_at(row, "mint");
      position["mint"] = mint.empty() ? key : mint;
      const std::string merged_into = position_text_at(row, "merged_into");
      // Merges only into the very position the row names. If "A" was closed in between, a row with
      // `merged_into` "A" becomes a position of its own. The emptiness test stops a row naming
      // nothing from matching a held row without a signature.
      if (is_held && !merged_into.empty() && merged_into == position_text_at(*held, "signature")) {
        *held = merge_add_on_buy(*held, position);
      } else {
        positions[key] = std::move(position);
      }
    } else if (action == "PARTIAL_SELL_SUBMITTED") {
      // Every pending field is written, with null where the row lacks it, so nothing lingers from
      // an earlier submission.
      if (is_held && same_entry_strict(row, *held)) {
        for (const char* field : PENDING_FIELDS) {
          (*held)[field] = member_or_null(row, field);
        }
      }
    } else if (action == "PARTIAL_SELL_FAILED") {
      // Only the pending fields are reset; quantity and amounts were not changed at submission, so
      // there is nothing to restore. The strict match keeps a late failure row of an earlier entry
      // from touching the current one.
      if (is_held && same_entry_strict(row, *held)) {
        for (const char* field : PENDING_FIELDS) {
          (*held)[field] = nullptr;
        }
      }
    } else if (action == "PARTIAL_CLOSE") {
      // The holding shrinks only on a confirmed row. `remaining_position` is laid over the held
      // row, so fields it does not name stay as they were.
      if (is_held && position_text_at(row, "status") == "confirmed" && same_entry_strict(row, *held)) {
        merge_into(*held, member_or_null(row, "remaining_position"));
      }
    } else if (action == "STOP_UPDATE") {
      if (is_held && same_entry(row, *held)) {
        const double stop = number(find_member(row, "stop"));
        (*held)["manual_stop"] = stop;
        (*held)["stop"] = stop;
      }
    } else if (action == "LIMIT_UPDATE") {
      // A row naming a `trade_id` must match the held one; a row without it is accepted on the
      // entry alone.
      if (is_held && same_entry(row, *held) &&
          (!position_has_value(row, "trade_id") ||
           member_or_null(row, "trade_id") == member_or_null(*held, "trade_id"))) {
        // Stop and target are taken separately: a row with stop 1.2 and no target moves the stop
        // only, and a zero or negative value leaves the old level in place.
        const std::optional<double> stop = maybe_number(find_member(row, "stop"));
        if (stop && *stop > 0) {
          (*held)["manual_stop"] = *stop;
          (*held)["stop"] = *stop;
        }
        const std::optional<double> target = maybe_number(find_member(row, "target"));
        if (target && *target > 0) {
          (*held)["manual_target"] = *target;
          (*held)["target"] = *target;
        }
      }
    } else if (action == "CLOSE") {
      positions.erase(key);
      if (!symbol.empty()) {
        positions.erase(symbol);
      }
      // Finds positions stored under another key, such as one opened with only a symbol and closed
      // with its mint.
      for (auto it = positions.begin(); it != positions.end();) {
        const bool drop = position_text_at(it.value(), "mint") == key ||
                          (!symbol.empty() && position_text_at(it.value(), "symbol") == symbol);
        // `erase` returns the next iterator, which is why the loop header has no increment.
        it = drop ? positions.erase(it) : std::next(it);
      }
    }
  }
  return positions;
}

LiveBuyBook::LiveBuyBook(LiveAgentEngine& engine, LivePositionServices& services, Storage& storage)
    : engine_(engine), services_(services), storage_(storage), file_(storage) {
  // The poll needs a signature to ask about and the booking needs a mint, so a saved record
  // lacking either is not taken up.
  Json pending = file_.load();
  if (pending.is_object() && !position_text_at(pending, "signature").empty() &&
      !position_text_at(pending, "mint").empty()) {
    // The mark belongs to a request of the earlier run that can no longer finish; left in place,
    // it would make every poll return early.
    pending.erase("booking");
    engine_.entries().with([&](EntryState& state) {
      state.pending_buy = std::move(pending);
      state.live_buy_pending = true;
    });
  }
}

// The signature must match, so a late call for one buy cannot drop another that has become pending
// since.
void LiveBuyBook::clear_pending(const std::string& signature) {
  const bool cleared = engine_.entries().with([&](EntryState& state) {
    if (!state.pending_buy.is_object() || position_text_at(state.pending_buy, "signature") != signature) {
      return false;
    }
    state.pending_buy = nullptr;
    state.live_buy_pending = false;
    return true;
  });
  // With no match in memory, the file may hold a different buy and is left alone.
  if (!cleared) {
    return;
  }
  // The failure is only reported because memory is already settled; a file that remains makes the
  // buy pending again at the next start.
  try {
    file_.clear();
  } catch (const std::exception& error) {
    engine_._event("warning", std::string("Pending live buy file could not be cleared: ") + error.what(), std::nullopt,
                   "EXECUTION", Json{{"signature", signature}});
  }
}

void LiveBuyBook::record_confirmed_buy(const ConfirmedBuy& buy) {
  const std::string& mint = buy.mint;
  EntryBook& book = engine_.entries();
  // 1. A mint already held: the same buy booked before is not booked again; another buy of
  // it is merged into the held position.
  const std::optional<std::string> held_signature = book.with([&](const EntryState& state) -> std::optional<std::string> {
    const auto found = state.positions.find(mint);
    return found == state.positions.end() ? std::nullopt
                                          : std::optional<std::string>(position_text_at(*found, "signature"));
  });
  if (held_signature && *held_signature == buy.signature) {
    clear_pending(buy.signature);
    return;
  }

  // 2. Transaction details.
  std::optional<TransactionDetails> details;
  // Without details the buy is still booked, at the quoted price and with null fill fields,
  // because it is already confirmed.
  try {
    details = engine_.executor().transaction_details(buy.signature);
  } catch (const std::exception& error) {
    engine_._event("warning",
                   "BUY transaction metadata not available yet for " + mint + ": " + first_characters(error.what(), 140),
                   mint, "EXECUTION", Json{{"signature", buy.signature}});
  }
  // 3-4.
  const double tp = position_fraction_setting(buy.settings, "take_profit_pct", 0.02);
  const double sl = position_fraction_setting(buy.settings, "stop_loss_pct", 0.015);
  const double quantity = token_delta_of(details, mint);
  // The delta is negative when the wallet paid, hence the `< 0` tests and the sign change below.
  const std::optional<double> debit = details ? std::optional<double>(details->wallet_sol_delta) : std::nullopt;
  const double sol_price = services_.sol_price_usd().value_or(0.0);
  const bool sol_ok = std::isfinite(sol_price) && sol_price > 0;
  // 5. The wallet's whole debit per token, else the quote.
  double price = buy.price;
  if (details && details->verified && debit && *debit < 0 && quantity > 0 && sol_ok) {
    // A debit of 0.5 SOL at 200 USD for 1000 tokens gives 0.5 * 200 / 1000 = 0.1 USD per token.
    price = -*debit * sol_price / quantity;
  }
  // 6.
  services_.invalidate_live_history();

  // 7. The OPEN row.
  const Json plan = member_or_null(buy.settings, "_entry_plan");
  // With the fallback settings, an entry of 100 passes in a stop of 98.5 and a target of 102. It
  // is a function because the limits are worked out again once the fill price is known.
  const auto limits = [&](double entry) {
    return trend_wave::fill_limits(plan, entry, entry * (1.0 - sl), entry * (1.0 + tp));
  };
  const auto [stop, target] = limits(price);
  const std::optional<TokenRecord> token = engine_.market().token_copy(mint);
  const auto token_text = [&](OptText TokenRecord::*field) { return token ? optional_text((*token).*field) : Json(nullptr); };
  Json fields = Json::object();
  fields["account"] = "live";
  fields["action"] = "OPEN";
  // The symbol field carries the mint, and the ticker goes to `token_ticker`; the replay's
  // matching by symbol therefore compares mints for rows written here.
  fields["symbol"] = mint;
  fields["token_ticker"] = token_text(&TokenRecord::symbol);
  fields["token_name"] = token_text(&TokenRecord::name);
  fields["price"] = price;
  fields["quote_source"] = token_text(&TokenRecord::price_source);
  fields["quote_pool"] = token && token->quote_pool ? Json(*token->quote_pool) : token_text(&TokenRecord::pair);
  fields["quote_currency"] = "USD";
  fields["entry_market_cap"] =
      token && token->market_cap && *token->market_cap > 0 ? Json(*token->market_cap) : Json(nullptr);
  fields["quote_received_at"] = token && token->price_updated_at ? Json(*token->price_updated_at) : Json(nullptr);
  fields["quote_validation"] = token_text(&TokenRecord::quote_validation_status);
  // Zero is stored as null here, so an unknown fill does not look like a fill of no tokens.
  fields["quantity"] = quantity != 0 ? Json(quantity) : Json(nullptr);
  fields["pnl"] = 0;
  fields["signature"] = buy.signature;
  fields["amount_sol"] = buy.amount_sol;
  fields["status"] = "confirmed";
  fields["price_verified"] = details && details->verified && quantity > 0 && debit && *debit < 0;
  fields["name"] = token_text(&TokenRecord::name);
  fields["image"] = token_text(&TokenRecord::image);
  fields["mint"] = mint;
  fields["quote_price"] = buy.price;
  if (!buy.manual) {
    fields["strategy"] = nonempty_string_at(buy.settings, "_entry_strategy", "momentum");
    fields["raw_probability"] =
        position_has_value(buy.settings, "_raw_probability") ? buy.settings["_raw_probability"] : Json(0.55);
    fields["entry_probability"] = position_has_value(buy.settings, "_entry_probability")
                                      ? buy.settings["_entry_probability"]
                                      : Json(0.55);
    fields["entry_reason"] = member_or_null(buy.settings, "_entry_reason");
  }
  fields["entry_sol_usd"] = sol_ok ? sol_price : 0.0;
  if (!buy.manual) {
    fields["entry_plan"] = plan;
    // Read from the settings with a leading underscore and saved without it. Anything but an
    // object becomes an empty object, so readers can count on the type.
    for (const char* key : {"entry_features", "entry_calibration", "entry_scenarios"}) {
      const Json& value = member_or_null(buy.settings, std::string("_") + key);
      fields[key] = value.is_object() ? value : Json::object();
    }
  }
  fields["amount_usd"] = buy.amount_usd;
  fields["buy_wallet_sol_delta"] = debit ? Json(*debit) : Json(nullptr);
  fields["buy_token_delta"] = details ? Json(quantity) : Json(nullptr);
  fields["buy_fee_sol"] = details ? Json(details->fee_sol) : Json(nullptr);
  fields["buy_tx_metadata_verified"] = details && details->verified;
  fields["stop"] = stop;
  fields["target"] = target;
  fields["position_direction"] = "Longing";
  fields["ai_exit_point"] = target;
  fields["ai_exit_policy"] = LIVE_AI_EXIT_POLICY;
  fields["entry_confirmation"] = LIVE_ENTRY_CONFIRMATION;
  if (buy.manual) {
    fields["manual"] = true;
  } else {
    fields["autonomous"] = true;
  }
  if (held_signature) {
    fields["merged_into"] = *held_signature;
  }
  // Journal first: nothing changes in memory unless the row is written.
  Json row = storage_.journal_entry(fields);

  // 8. Fill accounting.
  Json fill = live_fill_fields(details ? details->to_json() : Json(nullptr), mint, Json(sol_ok ? sol_price : 0.0));
  if (!fill.empty()) {
    // Stop and target must sit around the fill's own price, which can differ from the one used for
    // the OPEN row.
    const auto [fill_stop, fill_target] = limits(number(fill["price"]));
    fill["stop"] = fill_stop;
    fill["target"] = fill_target;
    fill["ai_exit_point"] = fill_target;
    // Merged into the row before saving, so the position in memory has the fill even if the write
    // below fails.
    merge_into(row, fill);
    try {
      storage_.update_live_open(buy.signature, fill);
    } catch (const std::exception& error) {
      // The OPEN row stands; the live entry-fill check completes the file later.
      engine_._event("warning", std::string("Live fill accounting could not be saved: ") + error.what(), mint,
                     "EXECUTION", Json{{"signature", buy.signature}});
    }
  }

  // 9.
  const double now = static_cast<double>(engine_.clock().now_ms()) / 1000.0;
  book.with([&](EntryState& state) {
    // Looked up again because the lock was free during the calls above. If the held position was
    // closed meanwhile, the row stands alone; if this same signature was booked meanwhile, it is
    // replaced and not added twice.
    const auto found = state.positions.find(mint);
    if (found != state.positions.end() && position_text_at(*found, "signature") != buy.signature) {
      *found = merge_add_on_buy(*found, row);
    } else {
      state.positions[mint] = row;
    }
    state.last_entry_by_mint[mint] = now;
  });
  try {
    services_.on_buy();
  } catch (const std::exception&) {
    // the buy-interval pause is a control of later buys, never of this one's booking
  }
  // Comes after the position is stored: an exception earlier on leaves the buy pending, so a later
  // poll can try again.
  clear_pending(buy.signature);
  // 10-11.
  try {
    // The booking is complete by now, so a failure here must not reach the caller as a failed
    // booking.
    engine_.market().set_status(mint, "In Position \xE2\x80\x94 buy confirmed on-chain");
  } catch (const std::exception&) {
  }
  engine_._event("trade",
                 "LIVE BUY CONFIRMED " + mint + " \xE2\x80\xA2 $" + fixed(buy.amount_usd, 2) + " (" +
                     fixed(buy.amount_sol, 6) + " SOL)",
                 mint, "EXECUTION",
                 Json{{"signature", buy.signature},
                      {"amount_usd", buy.amount_usd},
                      {"amount_sol", buy.amount_sol},
                      {"autonomous", !buy.manual},
                      {"status", "confirmed"}});
}

void LiveBuyBook::check_pending_buy() {
  // Works on a copy so the lock is not held during the network calls. The pending buy may change
  // meanwhile, which is why clearing goes by signature.
  const Json pending = engine_.entries().with([](const EntryState& state) { return state.pending_buy; });
  if (!pending.is_object() || true_at(pending, "booking")) {
    return;
  }
  const std::string signature = position_text_at(pending, "signature");
  const std::string mint = position_text_at(pending, "mint");
  if (signature.empty()) {
    return;
  }
  const Json extra{{"signature", signature}, {"do_not_resubmit", true}};
  // Rebuilds the buy from the saved record alone, so it works the same after a restart.
  const auto record = [&] {
    const Json& settings = member_or_null(pending, "settings");
    record_confirmed_buy(ConfirmedBuy{mint, number(find_member(pending, "price")), signature,
                                      number(find_member(pending, "amount_usd")),
                                      number(find_member(pending, "amount_sol")),
                                      settings.is_object() ? settings : Json::object(), true_at(pending, "manual")});
  };
  try {
    const ConfirmationResult confirmation = engine_.executor().confirm_signature(signature, 1.0);
    if (confirmation.confirmed) {
      engine_._event("pipeline", "Pending BUY signature confirmed; recording position", mint, "EXECUTION",
                     Json{{"signature", signature}, {"status", "confirmed"}});
      record();
      return;
    }
    // Past the blockhash's life an RPC that answers and still has no status for the signature
    // means the transaction never landed; the chain's own record is asked once more first.
    const std::optional<double> submitted_at = maybe_number(find_member(pending, "submitted_at"));
    const double now = static_cast<double>(engine_.clock().now_ms()) / 1000.0;
    // A buy submitted at 1000 stays pending at 1119 and can be settled from 1120. Without a
    // submission time, or with any detail in the answer, it is not settled by age.
    if (submitted_at && now - *submitted_at >= PENDING_BUY_SETTLE_SECONDS && confirmation.detail.empty()) {
      // If this call raises, control goes to the handler below, so a failed lookup is not taken as
      // proof that the transaction is absent.
      if (engine_.executor().transaction_details(signature)) {
        engine_._event("pipeline", "Pending BUY signature found on-chain; recording position", mint, "EXECUTION",
                       Json{{"signature", signature}, {"status", "confirmed"}});
        record();
        return;
      }
      const std::string text = "transaction " + signature + " was not found on-chain " +
                               fixed(now - *submitted_at, 0) +
                               " s after submission and can no longer land; no position was recorded.";
      clear_pending(signature);
      try {
        engine_.market().set_status(mint, "Buy not found on-chain \xE2\x80\x94 " + first_characters(text, 150));
      } catch (const std::exception&) {
      }
      engine_._event("error", "LIVE BUY NOT FOUND ON-CHAIN: " + text, mint, "EXECUTION", extra);
      return;
    }
    engine_._event("warning",
                   "BUY confirmation still pending for " + mint + "; will check again without resubmitting", mint,
                   "EXECUTION", extra);
  } catch (const std::exception& error) {
    const std::string text = error.what();
    const std::string lowered = lower_ascii(text);
    // Only the wording separates a final failure from a passing one, so a change to these error
    // texts would leave a failed buy pending. Errors raised while booking arrive here too, and
    // without these words they keep the buy pending.
    if (lowered.find("failed on-chain") != std::string::npos || lowered.find("transaction failed") != std::string::npos) {
      clear_pending(signature);
      try {
        engine_.market().set_status(mint, "Buy failed on-chain \xE2\x80\x94 " + first_characters(text, 150));
      } catch (const std::exception&) {
      }
      engine_._event("error", "LIVE BUY FAILED ON-CHAIN: " + text, mint, "EXECUTION", extra);
      return;
    }
    engine_._event("warning", "Could not yet verify pending BUY for " + mint + ": " + first_characters(text, 200), mint,
                   "EXECUTION", extra);
  }
}

bool LiveBuyBook::reserve_manual_buy(const Json& pending) {
  return engine_.entries().with([&](EntryState& state) {
    // Test and reservation share one hold of the lock, so of two requests at once only one gets
    // through.
    if (state.live_buy_pending || !state.pending_buy.is_null()) {
      return false;
    }
    Json record = pending;
    record["signature"] = "";
    record["manual"] = true;
    record["booking"] = true;
    state.pending_buy = std::move(record);
    state.live_buy_pending = true;
    return true;
  });
}

void LiveBuyBook::hold_manual_pending(const std::string& signature) {
  const Json saved = engine_.entries().with([&](EntryState& state) -> Json {
    // With no reservation, nothing is changed and no file is written.
    if (!state.pending_buy.is_object() || !true_at(state.pending_buy, "booking")) {
      return nullptr;
    }
    state.pending_buy["signature"] = signature;
    // Starts the settling time that the poll measures.
    state.pending_buy["submitted_at"] = static_cast<double>(engine_.clock().now_ms()) / 1000.0;
    Json copy = state.pending_buy;
    // The mark stays in memory, where the request is still at work, but not in the saved copy,
    // since no request would be left to lift it after a restart.
    copy.erase("booking");
    return copy;
  });
  if (saved.is_object()) {
    file_.save(saved);
  }
}

void LiveBuyBook::cancel_manual_reservation() {
  engine_.entries().with([&](EntryState& state) {
    // Only a reservation without a signature may be dropped; once signed, the buy may still land
    // and has to be followed to its end.
    if (state.pending_buy.is_object() && true_at(state.pending_buy, "booking") &&
        position_text_at(state.pending_buy, "signature").empty()) {
      state.pending_buy = nullptr;
      state.live_buy_pending = false;
    }
  });
}

void LiveBuyBook::end_manual_booking(const std::string& signature, bool booked) {
  if (booked) {
    clear_pending(signature);
    return;
  }
  engine_.entries().with([&](EntryState& state) {
    if (state.pending_buy.is_object() && position_text_at(state.pending_buy, "signature") == signature) {
      // Removing the mark is the handover: the next poll no longer skips the record. The signature
      // test keeps this from releasing another buy's reservation.
      state.pending_buy.erase("booking");
    }
  });
}

}  // namespace tavrin
