// The check a transaction built by a remote swap service must pass before this wallet signs
// it. The services' addresses come from the environment, so a spoofed endpoint must not get
// an arbitrary transaction signed.
//
// Accepted only when: the wallet is the fee payer (first key) and the only required signer;
// no instruction invoked directly assigns the wallet to another program or hands one of its
// token authorities to someone else (approve, set-authority, a direct token transfer or
// burn, closing a token account to another destination); and the SOL that leaves the wallet
// directly (System transfers and account creations it funds, plus the compute-unit price
// times the unit limit) stays within the stated bound. What a swap program moves inside its
// own instruction is the swap itself, bounded by the order's slippage at the venue.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/solana.h"

namespace tavrin {

// Lamports allowed beyond the order and its priority fee: signature fees and the rent of the
// token accounts a swap opens (about 0.002 SOL each).
inline constexpr std::int64_t REMOTE_TX_FEE_AND_RENT_ALLOWANCE = 10'000'000;

struct RemoteTransactionBound {
  std::int64_t order_lamports = 0;     // the SOL the order may spend (buys), 0 for sells
  std::int64_t priority_lamports = 0;  // the configured priority fee
};

// The largest direct SOL outflow accepted for `bound`.
std::int64_t remote_outflow_limit(const RemoteTransactionBound& bound);

// Nothing when the transaction may be signed, else why not (a sentence fragment such as
// "does not name this wallet as its fee payer").
std::optional<std::string> remote_transaction_problem(const solana::Transaction& tx, const solana::Pubkey& wallet,
                                                      const RemoteTransactionBound& bound);

}  // namespace tavrin
