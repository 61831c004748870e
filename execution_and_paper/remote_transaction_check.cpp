/*
 * Decides whether a transaction built by a remote service may be signed. It first settles who pays
 * and signs, then walks the instructions, adding up the lamports the wallet pays directly and
 * refusing those that give away control of it or its token accounts. The priority fee joins the
 * sum last, and the total is held against the order's bound. The answer is the end of a sentence
 * whose subject the caller supplies, or nothing when no check objects.
 */
#include "execution_and_paper/remote_transaction_check.h"

#include <cstdio>

#include "execution_and_paper/executor_config.h"

namespace tavrin {
namespace {

constexpr const char* SYSTEM_PROGRAM = "11111111111111111111111111111111";
constexpr const char* COMPUTE_BUDGET_PROGRAM = "ComputeBudget111111111111111111111111111111";
constexpr std::uint64_t MAX_COMPUTE_UNITS = 1'400'000;

// The caller must have checked that `width` bytes exist from `at`. Reading starts at the highest
// byte: 40 0D 03 00 (hex) gives 200000.
std::uint64_t read_little_endian(const solana::Bytes& data, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    v = (v << 8) | data[at + static_cast<std::size_t>(i)];
  }
  return v;
}

std::string outflow_sol_text(std::int64_t lamports) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.6f", static_cast<double>(lamports) / 1e9);
  return buffer;
}

}  // namespace

std::int64_t remote_outflow_limit(const RemoteTransactionBound& bound) {
  return bound.order_lamports + bound.priority_lamports + REMOTE_TX_FEE_AND_RENT_ALLOWANCE;
}

std::optional<std::string> remote_transaction_problem(const solana::Transaction& tx, const solana::Pubkey& wallet,
                                                      const RemoteTransactionBound& bound) {
  const solana::Message& m = tx.message;
  if (m.account_keys.empty() || m.account_keys[0] != wallet) {
    return "does not name this wallet as its fee payer";
  }
  // An unsigned transaction may carry no signature slot or one; the header must still ask for
  // exactly one signer.
  if (m.header.num_required_signatures != 1 || tx.signatures.size() > 1) {
    return "asks for " + std::to_string(std::max<std::size_t>(m.header.num_required_signatures, tx.signatures.size())) +
           " signatures; only this wallet's one signature is allowed";
  }
  // `is_wallet` recognises the wallet by index 0 alone, so a second entry of the same key would
  // escape the checks below.
  for (std::size_t i = 1; i < m.account_keys.size(); ++i) {
    if (m.account_keys[i] == wallet) {
      return "lists this wallet twice";
    }
  }
  static const solana::Pubkey system = *solana::pubkey_from_base58(SYSTEM_PROGRAM);
  static const solana::Pubkey budget = *solana::pubkey_from_base58(COMPUTE_BUDGET_PROGRAM);
  static const solana::Pubkey token = *solana::pubkey_from_base58(SPL_TOKEN_PROGRAM_ID);
  static const solana::Pubkey token2022 = *solana::pubkey_from_base58(TOKEN_2022_PROGRAM_ID);

  // The wallet is static key 0; looked-up accounts are never this wallet (they cannot sign).
  auto is_wallet = [&](const solana::CompiledInstruction& ins, std::size_t position) {
    return position < ins.accounts.size() && ins.accounts[position] == 0;
  };
  std::int64_t outflow = 0;
  std::uint64_t unit_limit = 0;
  std::uint64_t unit_price = 0;
  std::size_t other_instructions = 0;
  for (const auto& ins : m.instructions) {
    const solana::Pubkey& program = m.account_keys[ins.program_id_index];
    const solana::Bytes& data = ins.data;
    if (program == budget) {
      // Tag 2 carries the compute unit limit in four bytes, tag 3 the price per unit in eight.
      // They may come in either order, so the fee is computed only after the loop.
      if (data.size() >= 5 && data[0] == 2) {
        unit_limit = read_little_endian(data, 1, 4);
      } else if (data.size() >= 9 && data[0] == 3) {
        unit_price = read_little_endian(data, 1, 8);
      }
      continue;
    }
    ++other_instructions;
    if (program == system) {
      if (data.size() < 4) {
        continue;
      }
      const std::uint64_t tag = read_little_endian(data, 0, 4);
      // Both layouts hold the lamports right after the four-byte tag, and account 0 pays.
      // Transfers paid by other accounts do not count.
      if ((tag == 0 || tag == 2) && data.size() >= 12 && is_wallet(ins, 0)) {
        // CreateAccount {lamports, space, owner} and Transfer {lamports} funded by the wallet.
        const std::uint64_t lamports = read_little_endian(data, 4, 8);
        // Must precede the signed cast: a value above INT64_MAX would turn negative and lower the
        // sum.
        if (lamports > static_cast<std::uint64_t>(INT64_MAX / 2)) {
          return "moves more SOL from the wallet than it holds";
        }
        outflow += static_cast<std::int64_t>(lamports);
      } else if (tag == 3 && is_wallet(ins, 0) && data.size() >= 4 + 32 + 8) {
        // CreateAccountWithSeed {base, seed (u64 length + bytes), lamports, space, owner}.
        const std::uint64_t seed_length = read_little_endian(data, 36, 8);
        // The tag, base key and length take 4 + 32 + 8 = 44 bytes. A seed of 5 bytes puts the
        // lamports at 49, so the data must hold at least 57.
        const std::size_t at = 44 + static_cast<std::size_t>(seed_length);
        if (seed_length > 32 || data.size() < at + 8) {
          return "could not be read: an account creation is malformed";
        }
        outflow += static_cast<std::int64_t>(read_little_endian(data, at, 8));
      } else if ((tag == 1 || tag == 10) && is_wallet(ins, 0)) {
        return "assigns this wallet to another program";
      }
      continue;
    }
    if (program == token || program == token2022) {
      if (data.empty()) {
        continue;
      }
      const std::uint8_t tag = data[0];
      // The position of the owner or authority account in each instruction.
      int authority = -1;
      switch (tag) {
        case 3:   // Transfer
        case 4:   // Approve
        case 8:   // Burn
        case 9:   // CloseAccount
          authority = 2;
          break;
        case 12:  // TransferChecked
        case 13:  // ApproveChecked
        case 15:  // BurnChecked
          authority = tag == 15 ? 2 : 3;
          break;
        case 6:  // SetAuthority
          authority = 1;
          break;
        default:
          break;
      }
      // Instructions without a listed authority position, or under another account's authority,
      // are passed over.
      if (authority < 0 || !is_wallet(ins, static_cast<std::size_t>(authority))) {
        continue;
      }
      if (tag == 9) {
        // Closing an account pays its remaining lamports to the account at position 1, so the
        // wallet itself must be that destination.
        if (!is_wallet(ins, 1)) {
          return "closes a token account of this wallet to another destination";
        }
        continue;
      }
      // Reached for transfers, approvals, burns and authority changes alike, whatever their
      // amount.
      return "hands a token authority of this wallet to another account";
    }
  }
  // Without an explicit limit, each instruction outside the compute budget program counts 200,000
  // units: three give 600,000, and from seven on the cap of 1,400,000 holds.
  if (unit_limit == 0) {
    unit_limit = std::min<std::uint64_t>(MAX_COMPUTE_UNITS, 200'000 * std::max<std::size_t>(1, other_instructions));
  }
  // The price is in millionths of a lamport: 200,000 units at 50,000 cost 10,000 lamports.
  // Floating point keeps the product from wrapping around in 64 bits.
  const long double priority = static_cast<long double>(unit_limit) * static_cast<long double>(unit_price) / 1e6L;
  if (priority > static_cast<long double>(INT64_MAX / 4)) {
    return "sets a priority fee above any bound";
  }
  outflow += static_cast<std::int64_t>(priority);
  const std::int64_t limit = remote_outflow_limit(bound);
  if (outflow > limit) {
    return "moves " + outflow_sol_text(outflow) + " SOL from the wallet directly, above the order's bound of " +
           outflow_sol_text(limit) + " SOL";
  }
  return std::nullopt;
}

}  // namespace tavrin
