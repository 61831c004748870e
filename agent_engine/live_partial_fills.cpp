/*
 * Carries a manual partial sell from its submitted signature to booked profit. `reserve` stamps
 * the signature on the position row and journals it; `settle` later takes a copy of that row,
 * looks for an already booked result in the journal, and otherwise confirms the transaction and
 * lets `allocation` split cost and proceeds. The signature on the row links the steps: before
 * changing the row, `settle` checks that it still carries the same one. The journal is written
 * before the row, so an interrupted settlement can be replayed from its `remaining_position`.
 */
#include "agent_engine/live_partial_fills.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent_engine/entry_book.h"
#include "execution_and_paper/executor.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

// The pointer leads into `object` and is valid only while that object lives unchanged. A key
// holding JSON null still gives a pointer; use `present` where null should count as missing.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The text of `object[key]`, or null when it is missing or not text. For scans over the whole
// journal: the key's length is compared before its letters, so most keys of a row cost one
// integer comparison instead of a string comparison each.
const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (name.size() == key.size() && name == key) {
      return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
    }
  }
  return nullptr;
}

bool present(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && !value->is_null();
}

Json value_or_null(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value == nullptr ? Json(nullptr) : *value;
}

// Missing, null and non-text values all read as empty text, which `settle` takes as no pending
// sell.
std::string text_of(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The position's identity for journal rows: `trade_id`, else its `signature`.
Json trade_identity(const Json& row) {
  if (present(row, "trade_id")) {
    return row["trade_id"];
  }
  return value_or_null(row, "signature");
}

// Negative for tokens that left the wallet. A missing mint gives 0.0, which `allocation` then
// refuses as a sale of nothing.
double token_delta(const Json& details, std::string_view mint) {
  const Json* deltas = member(details, "token_deltas");
  if (deltas == nullptr || !deltas->is_object()) {
    return 0.0;
  }
  const auto found = deltas->find(std::string(mint));
  return found == deltas->end() ? 0.0 : number(*found);
}

// A copy of the tracked row of `mint`, or nothing.
std::optional<Json> tracked_copy(EntryBook& entries, const std::string& mint) {
  // The copy lets the caller do slow network and journal work without the entry lock. It can be
  // out of date by then, so changes go back through a fresh lookup.
  return entries.with([&](EntryState& state) -> std::optional<Json> {
    const auto found = state.positions.find(mint);
    if (found == state.positions.end()) {
      return std::nullopt;
    }
    return *found;
  });
}

// Sets null instead of erasing, the same form `allocation` puts in its fields; `text_of` then
// reads the signature as empty.
void clear_pending(Json& row) {
  for (const char* field : PENDING_FIELDS) {
    row[field] = nullptr;
  }
}

}  // namespace

double finite(const Json* value) {
  if (value == nullptr || !value->is_number()) {
    throw ValueError("Finite fill metadata required");
  }
  const double result = value->get<double>();
  if (!std::isfinite(result)) {
    throw ValueError("Finite fill metadata required");
  }
  return result;
}

// Splits the cost by the share sold. Example: 1000 tokens bought for 2 SOL at 150 USD, 250 sold
// for 0.6 SOL at 160 USD. The fraction is 0.25, cost 2 * 150 * 0.25 = 75, proceeds 96, profit 21
// and `pnl_pct` 0.28. The row keeps 750 tokens and a cash delta of -1.5 SOL. Nothing is changed
// here; the caller applies `fields`.
Allocation allocation(const Json& row, const Json& details, std::string_view mint, double rate) {
  // `member` is tested first because indexing a const Json with a missing key is undefined. Only a
  // real boolean true passes, not 1 or text.
  if (!(member(details, "verified") != nullptr && details["verified"] == true) ||
      !present(details, "trade_cash_delta_sol")) {
    throw ValueError("Confirmed sell cash metadata pending");
  }
  if (number(member(row, "fill_accounting_version")) != 2.0 ||
      !(member(row, "buy_tx_metadata_verified") != nullptr && row["buy_tx_metadata_verified"] == true)) {
    throw ValueError("Confirmed entry cost metadata pending");
  }
  // The token amount read from the buy transaction is preferred; `quantity` serves only when that
  // is missing or null.
  const Json* quantity_field = present(row, "buy_token_delta") ? member(row, "buy_token_delta") : member(row, "quantity");
  const double quantity = finite(quantity_field);
  const Json sold_json = -token_delta(details, mint);
  const double sold = finite(&sold_json);
  const double cash = finite(member(row, "buy_trade_cash_delta_sol"));
  const double entry_rate = finite(member(row, "entry_sol_usd"));
  // Wrapped as Json so that `finite` can reject NaN and infinity. A rate of 0, meaning no cached
  // price, passes that check but is refused below.
  const Json rate_json = rate;
  const double sale_rate = finite(&rate_json);
  const Json proceeds_json = number(member(details, "trade_cash_delta_sol")) * sale_rate;
  const double proceeds = finite(&proceeds_json);
  // The holding may be exceeded by one part in a billion to absorb rounding: 1,000,000 tokens
  // allow a sale of 1,000,000.001. `cash` must be negative because a buy spends SOL; zero or more
  // would give a free or negative cost.
  if (quantity <= 0 || sold <= 0 || entry_rate <= 0 || sale_rate <= 0 || sold > quantity * 1.000000001 || cash >= 0) {
    throw ValueError("Sell quantity / cost cannot be reconciled");
  }
  // The cap keeps a sale inside that tolerance from booking more than the full cost.
  const double fraction = std::min(1.0, sold / quantity);
  Allocation result;
  result.remaining = std::max(0.0, quantity - sold);
  result.cost_usd = -cash * entry_rate * fraction;
  result.proceeds_usd = proceeds;
  result.pnl_usd = proceeds - result.cost_usd;
  result.pnl_pct = result.cost_usd != 0 ? result.pnl_usd / result.cost_usd : 0.0;
  result.sold = sold;
  for (const char* field : {"buy_token_delta", "quantity", "buy_trade_cash_delta_sol", "buy_wallet_sol_delta",
                            "buy_swap_sol_delta", "buy_fee_sol", "buy_account_reserve_delta_sol", "amount_sol",
                            "amount_usd"}) {
    // Absent fields stay absent, so no zero amount is made up for data the row did not have.
    if (present(row, field)) {
      result.fields[field] = number(member(row, field)) * (1.0 - fraction);
    }
  }
  // Replaces the scaled values with the direct subtraction, so both quantity fields agree even if
  // they differed before or only one was present.
  result.fields["quantity"] = result.remaining;
  result.fields["buy_token_delta"] = result.remaining;
  result.fields["realized_trade_pnl"] = number(member(row, "realized_trade_pnl")) + proceeds - result.cost_usd;
  // Kept from the first partial sell on. The cash delta shrinks with every sale, so working it out
  // again would give 225 after the example above, not the original 300.
  result.fields["original_cost_usd"] =
      present(row, "original_cost_usd") ? row["original_cost_usd"] : Json(-cash * entry_rate);
  // The pending marks are cleared in the same update that lowers the quantities, so the row never
  // shows one without the other.
  for (const char* field : PENDING_FIELDS) {
    result.fields[field] = nullptr;
  }
  // A remainder of up to about a billionth of the holding counts as rounding, so the position is
  // closed instead of kept as dust.
  result.full = fraction >= 0.999999999;
  return result;
}

void reserve(PartialFillServices& services, const std::string& mint, const std::string& signature) {
  const double now = static_cast<double>(services.clock.now_ms()) / 1000.0;
  std::optional<Json> row = services.entries.with([&](EntryState& state) -> std::optional<Json> {
    const auto found = state.positions.find(mint);
    if (found == state.positions.end()) {
      return std::nullopt;
    }
    Json& position = *found;
    position["partial_exit_signature"] = signature;
    position["partial_exit_reason"] = PARTIAL_SELL_REASON;
    position["partial_exit_requested_at"] = now;
    position.erase("_partial_exit_failure");
    // The copy is taken after the marks are set and carries the row's identity to the journal
    // write, which runs outside the lock.
    return position;
  });
  if (!row) {
    return;
  }
  Json fields = Json::object();
  fields["account"] = "live";
  fields["action"] = "PARTIAL_SELL_SUBMITTED";
  fields["mint"] = mint;
  fields["symbol"] = mint;
  fields["entry_signature"] = value_or_null(*row, "signature");
  fields["trade_id"] = trade_identity(*row);
  fields["status"] = "submitted";
  fields["partial_exit_signature"] = signature;
  fields["partial_exit_reason"] = PARTIAL_SELL_REASON;
  fields["partial_exit_requested_at"] = now;
  // If this throws, the row is already marked, so `settle` can still find the sell.
  services.storage.journal_entry(fields);
}

bool settle(PartialFillServices& services, const std::string& mint) {
  const std::optional<Json> row = tracked_copy(services.entries, mint);
  if (!row) {
    return false;
  }
  const std::string signature = text_of(*row, "partial_exit_signature");
  if (signature.empty()) {
    return false;
  }
  // Applies the settled sale to the tracked row, if it is still the same position.
  auto apply = [&](const Json& fields, bool full) {
    // Looks the row up again because the lock was free in between: the mint may have been dropped
    // or may carry another sell by now, and old numbers must not be written over it.
    services.entries.with([&](EntryState& state) {
      const auto found = state.positions.find(mint);
      if (found == state.positions.end() || text_of(*found, "partial_exit_signature") != signature) {
        return;
      }
      if (full) {
        state.positions.erase(found);
      } else {
        // Merges key by key; fields the allocation does not name, such as the strategy, keep their
        // values.
        for (const auto& [key, value] : fields.items()) {
          (*found)[key] = value;
        }
      }
    });
  };

  // Settled before (a restart, or the exit monitor got there first). The journal snapshot
  // is let go before the append below: while it is held, the storage copies its whole row
  // list to append to it.
  {
    const std::shared_ptr<const JournalRows> journal = services.storage.account_journal_rows("live");
    // Newest rows first, as a recent sell is likely near the end.
    for (auto it = journal->rbegin(); it != journal->rend(); ++it) {
      const Json& past = **it;
      const std::string* past_signature = text_member(past, "signature");
      if (past_signature == nullptr || *past_signature != signature) {
        continue;
      }
      const std::string action = text_of(past, "action");
      // The action check matters because a failed sell is journaled under the same `signature`
      // key. The submitted row is not matched, since it stores the signature as
      // `partial_exit_signature`.
      if ((action == "PARTIAL_CLOSE" || action == "CLOSE") && text_of(past, "status") == "confirmed") {
        // Replays the stored result without a second journal row, so the profit is not counted
        // twice.
        apply(value_or_null(past, "remaining_position"), action == "CLOSE");
        return true;
      }
    }
  }

  ConfirmationResult confirmation;
  try {
    confirmation = services.executor.confirm_signature(signature, 1.0);
  } catch (const std::exception& error) {
    // Only this error is final. Others are thrown on with the marks untouched, because the sale
    // may still have gone through.
    if (std::string_view(error.what()).starts_with(ONCHAIN_FAILURE_PREFIX)) {
      Json fields = Json::object();
      fields["account"] = "live";
      fields["action"] = "PARTIAL_SELL_FAILED";
      fields["mint"] = mint;
      fields["symbol"] = mint;
      fields["entry_signature"] = value_or_null(*row, "signature");
      fields["signature"] = signature;
      fields["status"] = "failed";
      services.storage.journal_entry(fields);
      services.entries.with([&](EntryState& state) {
        const auto found = state.positions.find(mint);
        if (found != state.positions.end() && text_of(*found, "partial_exit_signature") == signature) {
          clear_pending(*found);
          (*found)["_partial_exit_failure"] = PARTIAL_SELL_FAILED_TEXT;
        }
      });
      return false;
    }
    throw;
  }
  // The marks stay on the row, so a later call tries the same signature again.
  if (!confirmation.confirmed) {
    return false;
  }

  const std::optional<TransactionDetails> details = services.executor.transaction_details(signature);
  // Missing details become an empty object, which `allocation` rejects as metadata pending. That
  // happens before anything is journaled, so the attempt can be repeated.
  const Json details_json = details ? details->to_json() : Json::object();
  const double rate = services.cached_sol_price();
  const Allocation result = allocation(*row, details_json, mint, rate);
  Json price = nullptr;
  // The price comes from the swap's own SOL change, not from the cash delta behind the proceeds:
  // 0.6 SOL at 160 USD for 250 tokens gives 0.384 USD each. Without a positive swap amount it
  // stays null and `price_verified` is false.
  if (details && details->swap_sol_delta && *details->swap_sol_delta > 0 && result.sold > 0) {
    price = *details->swap_sol_delta * rate / result.sold;
  }
  Json fields = Json::object();
  fields["account"] = "live";
  fields["action"] = result.full ? "CLOSE" : "PARTIAL_CLOSE";
  fields["mint"] = mint;
  fields["symbol"] = mint;
  fields["trade_id"] = trade_identity(*row);
  fields["entry_signature"] = value_or_null(*row, "signature");
  fields["signature"] = signature;
  fields["status"] = "confirmed";
  fields["confirmed"] = true;
  fields["quantity"] = result.sold;
  fields["price"] = price;
  fields["price_verified"] = !price.is_null();
  fields["entry_price"] = value_or_null(*row, "price");
  fields["pnl"] = result.pnl_usd;
  fields["pnl_usd"] = result.pnl_usd;
  fields["pnl_pct"] = result.pnl_pct;
  fields["cost_usd"] = result.cost_usd;
  fields["proceeds_usd"] = result.proceeds_usd;
  fields["reason"] = PARTIAL_SELL_REASON;
  fields["manual"] = true;
  fields["estimated_pnl"] = false;
  fields["pnl_verified"] = true;
  fields["entry_features"] = present(*row, "entry_features") ? (*row)["entry_features"] : Json::object();
  fields["token_name"] = present(*row, "token_name") ? (*row)["token_name"] : value_or_null(*row, "name");
  fields["token_ticker"] = value_or_null(*row, "token_ticker");
  fields["strategy"] = value_or_null(*row, "strategy");
  // This is what the journal search at the top applies when the row update below did not happen.
  fields["remaining_position"] = result.fields;
  fields["quote_audit"] = details ? details->quote_audit : Json(nullptr);
  // Must come before `apply`. If it throws, the row is still pending and unchanged; the other
  // order could lower the holding with no record of the sale.
  services.storage.journal_entry(fields);
  apply(result.fields, result.full);
  return true;
}

}  // namespace tavrin
