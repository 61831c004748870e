/*
 * Works in three phases: under the entry lock it picks and stamps rows whose fill is not yet
 * accounted, then it reads their transactions unlocked, then it locks again to merge the derived
 * fields. What the unlocked phase needs is copied out of the rows first, since a row can change or
 * vanish meanwhile. The journal gets the same fields, but only after a successful merge.
 */
#include "dashboard_server/live_fill_check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent_engine/entry_book.h"
#include "execution_and_paper/executor.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace {

constexpr double RECHECK_SECONDS = 10.0;
constexpr std::size_t PER_TURN = 2;

std::string signature_of(const Json& row) {
  const auto found = row.find("signature");
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Both conditions must hold: a row with verified metadata but another accounting version is still
// picked. A missing flag reads as null, which is not true.
bool fill_accounted(const Json& row) {
  return row.value("buy_tx_metadata_verified", Json(nullptr)) == true && number_at(row, "fill_accounting_version") == 2;
}

}  // namespace

void check_live_entry_fills(const LiveFillCheck& check, const Json& settings, double sol_usd, double monotonic_now) {
  struct Due {
    std::string mint;
    std::string signature;
    std::optional<double> checked_at;
    Json entry_rate;
  };
  std::vector<Due> due;
  check.entries.with([&](EntryState& state) {
    std::vector<Due> candidates;
    for (const auto& [mint, row] : state.positions.items()) {
      if (!row.is_object() || fill_accounted(row)) {
        continue;
      }
      const std::optional<double> checked = maybe_number_at(row, "_fill_checked_at");
      // A row stamped at 100.0 is passed over at 109.5 and eligible again at 110.0.
      if (checked && monotonic_now - *checked < RECHECK_SECONDS) {
        continue;
      }
      candidates.push_back(Due{mint, signature_of(row), checked, row.value("entry_sol_usd", Json(nullptr))});
    }
    // The longest unchecked first; never checked before all others.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Due& a, const Due& b) {
      // Two unstamped rows compare as equal, so the stable sort keeps their book order.
      if (!a.checked_at || !b.checked_at) {
        return !a.checked_at && b.checked_at;
      }
      return *a.checked_at < *b.checked_at;
    });
    if (candidates.size() > PER_TURN) {
      candidates.resize(PER_TURN);
    }
    for (Due& candidate : candidates) {
      // A row without a signature has nothing to read, but it still takes its place.
      if (candidate.signature.empty()) {
        continue;
      }
      // Stamped before the read, so a failed or empty read also waits out the pause.
      state.positions[candidate.mint]["_fill_checked_at"] = monotonic_now;
      due.push_back(std::move(candidate));
    }
  });

  for (const Due& position : due) {
    try {
      const std::optional<TransactionDetails> details = check.executor.transaction_details(position.signature);
      if (!details) {
        continue;
      }
      // The row's own entry rate wins over today's SOL price, which would misstate the cost of an
      // older buy.
      const Json rate = maybe_number(position.entry_rate) ? position.entry_rate : Json(sol_usd);
      Json fields = live_fill_fields(details->to_json(), position.mint, rate);
      if (!fields.is_object() || fields.empty()) {
        continue;
      }
      const double price = number_at(fields, "price");
      const Json* stop_setting = settings.contains("stop_loss_pct") ? &settings["stop_loss_pct"] : nullptr;
      const Json* target_setting = settings.contains("take_profit_pct") ? &settings["take_profit_pct"] : nullptr;
      const double stop_fraction = percentage(stop_setting, Json(0.015));
      const double target_fraction = percentage(target_setting, Json(0.02));
      const bool merged = check.entries.with([&](EntryState& state) {
        // Tested first because indexing a missing mint would create an empty position.
        if (!state.positions.contains(position.mint)) {
          return false;
        }
        Json& row = state.positions[position.mint];
        if (signature_of(row) != position.signature) {
          return false;  // the mint holds another position by now
        }
        if (!row.contains("manual_stop") || row["manual_stop"].is_null()) {
          // Put into the fields rather than the row, so the journal receives it too. A fill at 2.0
          // with the fraction 0.015 gives a stop of 1.97.
          fields["stop"] = price * (1 - stop_fraction);
        }
        if (!row.contains("manual_target") || row["manual_target"].is_null()) {
          fields["target"] = price * (1 + target_fraction);
        }
        for (const auto& [key, value] : fields.items()) {
          row[key] = value;
        }
        return true;
      });
      if (merged) {
        check.storage.update_live_open(position.signature, fields);
      }
    } catch (const std::exception&) {
      // The next position; this one is tried again after its pause.
    }
  }
}

}  // namespace tavrin
