// The live executor as the engine and the dashboard reach it: submitting one swap, confirming
// its signature, reading the confirmed transaction's accounting and the cached wallet view.
//
// Submission is not a fill: `trade` returns once a signature exists; confirmation and the
// accounting of the confirmed transaction are separate calls each caller makes. An order's
// outcome is therefore a value the caller keeps (refused by an error, submitted with a
// signature, then confirmed or still unknown), never a plain success flag.
//
// `DisabledExecutor` is the executor of a build without live trading: it is never enabled and
// refuses every trade, so every live path ends in its own "disabled" branch.
//
// Thread-safety: implementations must be safe to call from the engine's review threads, its
// exit monitor and request threads at once. `trade`, `confirm_signature` and
// `transaction_details` make network calls in the caller's thread; callers hold no lock of
// theirs across them except where they say so (the automatic live buy holds the engine's entry
// lock across `trade`). `enabled`, `priority_fee` and `cached_wallet_summary` never touch the
// network and never wait for a refresh in progress.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace tavrin {

// The one error kind of live execution; its text is shown to the user.
class ExecutionError : public RuntimeError {
 public:
  explicit ExecutionError(const std::string& message,
                          std::source_location where = std::source_location::current())
      : RuntimeError(ErrorKind::Execution, message, where) {}
};

inline constexpr const char* LIVE_TRADING_DISABLED_TEXT =
    "Live trading is disabled. Enable it in Settings only after testing paper mode.";

// One swap to submit. `amount` is what the caller gave: SOL (a number) for a buy; a token
// quantity (a number) or the text "100%" for a sell.
struct TradeOrder {
  std::string mint;
  std::string action;  // "buy" or "sell"
  Json amount = nullptr;
  std::optional<double> slippage_pct;  // percent; absent: the executor's configured slippage
  std::optional<double> max_buy_sol;   // buys above it are refused
};

// The submitted swap.
struct TradeResult {
  std::string signature;
  std::string mint;
  std::string action;
  Json amount_sol = nullptr;
  std::string route;                   // "PumpPortal" or "Jupiter Swap API v2"
  Json execution = nullptr;            // Jupiter route: the execute reply
  Json quote_audit_reference = nullptr;
  // The send or execute got no answer after the signed bytes left: `signature` is the one
  // known locally, the order may have landed, and the caller keeps it pending (it confirms
  // it, never repeats it).
  bool unconfirmed_submission = false;

  Json to_json() const {
    Json out = Json::object();
    out["signature"] = signature;
    out["mint"] = mint;
    out["action"] = action;
    out["amount_sol"] = amount_sol;
    out["route"] = route;
    if (!execution.is_null()) {
      out["execution"] = execution;
    }
    out["quote_audit_reference"] = quote_audit_reference;
    if (unconfirmed_submission) {
      out["unconfirmed_submission"] = true;
    }
    return out;
  }
};

// The outcome of waiting for a signature: confirmed with the RPC's status object, or not
// (yet) confirmed with the last RPC failure in `detail` (" Last RPC error: ..." or empty).
struct ConfirmationResult {
  bool confirmed = false;
  Json status = nullptr;
  std::string signature;
  std::string detail;

  Json to_json() const {
    Json out = Json::object();
    out["confirmed"] = confirmed;
    if (confirmed) {
      out["status"] = status;
    } else {
      out["signature"] = signature;
      out["detail"] = detail;
    }
    return out;
  }
};

// The accounting of a confirmed, successful transaction from the wallet's point of view. SOL
// amounts in SOL.
struct TransactionDetails {
  std::string signature;
  double wallet_sol_delta = 0.0;           // the wallet's own lamports, fee included
  double fee_sol = 0.0;                    // when the wallet paid the fee
  double account_reserve_delta_sol = 0.0;  // refundable token-account reserves put in (+) or taken back (-)
  double trade_cash_delta_sol = 0.0;       // what the trade cost or paid, fee included, reserves excluded
  std::optional<double> swap_sol_delta;    // the swap's SOL flow without the fee
  std::map<std::string, double> token_deltas;           // mint -> whole-token change
  std::map<std::string, std::string> token_raw_deltas;  // mint -> raw change (exact decimal text)
  int64_t slot = 0;
  int64_t block_time = 0;  // Unix seconds
  bool verified = true;
  Json quote_audit = nullptr;  // a recorded sell: its live exit audit

  Json to_json() const {
    Json out = Json::object();
    out["signature"] = signature;
    out["wallet_sol_delta"] = wallet_sol_delta;
    out["fee_sol"] = fee_sol;
    out["account_reserve_delta_sol"] = account_reserve_delta_sol;
    out["trade_cash_delta_sol"] = trade_cash_delta_sol;
    if (swap_sol_delta) {
      out["swap_sol_delta"] = *swap_sol_delta;
    }
    Json deltas = Json::object();
    for (const auto& [mint, delta] : token_deltas) {
      deltas[mint] = delta;
    }
    out["token_deltas"] = std::move(deltas);
    Json raw = Json::object();
    for (const auto& [mint, delta] : token_raw_deltas) {
      raw[mint] = delta;
    }
    out["token_raw_deltas"] = std::move(raw);
    out["slot"] = slot;
    out["block_time"] = block_time;
    out["verified"] = verified;
    if (!quote_audit.is_null()) {
      out["quote_audit"] = quote_audit;
    }
    return out;
  }
};

struct WalletToken {
  std::string mint;
  double amount = 0.0;  // whole-token units
  int decimals = 0;
};

// The cached wallet view: the last good snapshot with its age, or an empty pending view when
// there is none for the current public key and RPC address.
struct WalletView {
  double sol = 0.0;
  std::vector<WalletToken> tokens;
  std::optional<double> updated_at;  // wall-clock seconds of the snapshot
  bool stale = false;                // snapshot older than 15 s, or a failed refresh
  bool pending = false;              // no snapshot yet while a public key is configured
  std::optional<std::string> error;

  Json to_json() const {
    Json out = Json::object();
    out["sol"] = sol;
    Json list = Json::array();
    for (const WalletToken& token : tokens) {
      list.push_back(Json{{"mint", token.mint}, {"amount", token.amount}, {"decimals", token.decimals}});
    }
    out["tokens"] = std::move(list);
    if (updated_at) {
      out["updated_at"] = *updated_at;
      out["stale"] = stale;
    } else {
      out["pending"] = pending;
    }
    if (error) {
      out["error"] = *error;
    }
    return out;
  }
};

class LiveExecutor {
 public:
  virtual ~LiveExecutor() = default;

  // Live trading is switched on for this process (LIVE_TRADING_ENABLED).
  virtual bool enabled() const = 0;
  // SOL paid per transaction as priority fee.
  virtual double priority_fee() const = 0;
  // Validates, builds, signs and submits one swap; returns once a signature exists. Every
  // refusal and failure is an ExecutionError.
  virtual TradeResult trade(const TradeOrder& order) = 0;
  // Polls until the signature is confirmed or `timeout_seconds` ran out.
  virtual ConfirmationResult confirm_signature(const std::string& signature, double timeout_seconds) = 0;
  // The accounting of a confirmed, successful transaction; nothing when the RPC has no
  // metadata yet, the transaction failed on chain, or there is no signature or wallet. RPC
  // failures raise.
  virtual std::optional<TransactionDetails> transaction_details(const std::string& signature) = 0;
  // The cached wallet view; never calls the network.
  virtual WalletView cached_wallet_summary() const = 0;
};

// The executor of a process without live trading.
class DisabledExecutor final : public LiveExecutor {
 public:
  bool enabled() const override { return false; }
  double priority_fee() const override { return 0.0; }
  TradeResult trade(const TradeOrder&) override { throw ExecutionError(LIVE_TRADING_DISABLED_TEXT); }
  ConfirmationResult confirm_signature(const std::string& signature, double) override {
    ConfirmationResult result;
    result.signature = signature;
    return result;
  }
  std::optional<TransactionDetails> transaction_details(const std::string&) override { return std::nullopt; }
  WalletView cached_wallet_summary() const override { return WalletView{}; }
};

}  // namespace tavrin
