/*
 * Turns a getTransaction reply into wallet-centred SOL and token figures. The wallet's position
 * among the account keys comes first, because the balance lists are read by that same index. One
 * walk over the before and after token balances then gathers the token changes, the wallet's token
 * accounts and the wrapped SOL change together. The results are combined at the end, with sums
 * kept as integers or exact decimals and turned into doubles last. Failed, malformed or unrelated
 * transactions leave early with nothing.
 */
#include "execution_and_paper/transaction_accounting.h"

#include <set>

#include "execution_and_paper/exact_amounts.h"
#include "execution_and_paper/executor_config.h"

namespace tavrin {
namespace {

// The pointer refers into `value`, so it is good only while the reply lives. Null stands for both
// a missing member and a non-object parent.
const Json* details_member(const Json& value, const char* key) {
  if (!value.is_object()) {
    return nullptr;
  }
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::int64_t> balance_at(const Json& list, std::size_t index) {
  if (!list.is_array() || index >= list.size() || !list[index].is_number_integer()) {
    return std::nullopt;
  }
  return list[index].get<std::int64_t>();
}

std::string details_text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

double lamports_as_sol(std::int64_t lamports) { return static_cast<double>(lamports) / 1e9; }

// An exact lamport figure plus an exact decimal SOL figure, as the nearest double.
double exact_sol_sum(std::int64_t lamports, const DecimalSum& sol) {
  DecimalSum total = sol;
  // The exponent form keeps the lamports exact: -5000 becomes "-5000e-9", with no division before
  // the sum is rounded.
  total.add(std::to_string(lamports) + "e-9", 1);
  return total.to_double();
}

}  // namespace

std::optional<TransactionDetails> account_transaction(const Json& reply, const std::string& wallet,
                                                      const std::string& signature) {
  if (signature.empty() || wallet.empty() || !reply.is_object()) {
    return std::nullopt;
  }
  const Json* meta = details_member(reply, "meta");
  if (meta == nullptr || !meta->is_object()) {
    return std::nullopt;
  }
  const Json* err = details_member(*meta, "err");
  // A missing or null `err` both count as success.
  if (err != nullptr && !err->is_null()) {
    return std::nullopt;
  }
  const Json* tx = details_member(reply, "transaction");
  const Json* message = tx != nullptr ? details_member(*tx, "message") : nullptr;
  const Json* keys = message != nullptr ? details_member(*message, "accountKeys") : nullptr;
  std::optional<std::size_t> w;
  if (keys != nullptr && keys->is_array()) {
    for (std::size_t i = 0; i < keys->size(); ++i) {
      const Json& entry = (*keys)[i];
      // Keys can be objects with a `pubkey` or plain strings, and both forms are accepted.
      const std::string key = entry.is_object() ? details_text(details_member(entry, "pubkey")) : details_text(&entry);
      if (key == wallet) {
        w = i;
        break;
      }
    }
  }
  static const Json empty = Json::array();
  const Json* pre_ptr = details_member(*meta, "preBalances");
  const Json* post_ptr = details_member(*meta, "postBalances");
  const Json& pre = pre_ptr != nullptr ? *pre_ptr : empty;
  const Json& post = post_ptr != nullptr ? *post_ptr : empty;
  if (!w || !balance_at(pre, *w) || !balance_at(post, *w)) {
    return std::nullopt;
  }
  const std::int64_t lamport_delta = *balance_at(post, *w) - *balance_at(pre, *w);

  std::map<std::string, DecimalSum> token_deltas;
  std::map<std::string, std::string> raw_deltas;
  // A set, because an account listed both before and after must have its lamports counted once.
  std::set<std::size_t> owned;
  DecimalSum wrapped;
  // Subtracting the before side and adding the after side gives the change. A mint missing from
  // one side counts as zero there, so newly opened and closed accounts need no special case.
  const std::pair<const char*, int> sides[] = {{"preTokenBalances", -1}, {"postTokenBalances", 1}};
  for (const auto& [name, sign] : sides) {
    const Json* list = details_member(*meta, name);
    if (list == nullptr || !list->is_array()) {
      continue;
    }
    for (const Json& entry : *list) {
      if (!entry.is_object()) {
        continue;
      }
      const std::string owner = details_text(details_member(entry, "owner"));
      // An entry that names no owner passes this test and reaches `token_deltas`, while the raw,
      // wrapped and reserve sums below require the wallet as the named owner.
      if (!owner.empty() && owner != wallet) {
        continue;
      }
      const std::string mint = details_text(details_member(entry, "mint"));
      const Json* amount = details_member(entry, "uiTokenAmount");
      const Json* ui = amount != nullptr ? details_member(*amount, "uiAmountString") : nullptr;
      if (!mint.empty() && ui != nullptr && ui->is_string()) {
        token_deltas[mint].add(ui->get<std::string>(), sign);
      }
      const Json* raw = amount != nullptr ? details_member(*amount, "amount") : nullptr;
      if (owner == wallet && raw != nullptr && raw->is_string() && is_integer_text(raw->get<std::string>())) {
        auto [it, inserted] = raw_deltas.try_emplace(mint, "0");
        const std::string& text = raw->get_ref<const std::string&>();
        it->second = add_integers(it->second, sign < 0 ? "-" + text : text);
      }
      if (owner == wallet) {
        const Json* index = details_member(entry, "accountIndex");
        if (index != nullptr && index->is_number_integer() && index->get<std::int64_t>() >= 0) {
          const auto i = static_cast<std::size_t>(index->get<std::int64_t>());
          // The wallet's own index is left out because its lamports are already in
          // `lamport_delta`. The bounds keep both later reads inside the lists.
          if (i != *w && i < pre.size() && i < post.size()) {
            owned.insert(i);
          }
        }
        if (mint == WRAPPED_SOL_MINT && ui != nullptr && ui->is_string()) {
          wrapped.add(ui->get<std::string>(), sign);
        }
      }
    }
  }
  std::int64_t reserve_lamports = 0;
  for (std::size_t i : owned) {
    const auto before = balance_at(pre, i);
    const auto after = balance_at(post, i);
    if (before && after) {
      reserve_lamports += *after - *before;
    }
  }
  std::int64_t fee = 0;
  // The first account key pays the fee, so a wallet at another position is charged none.
  if (*w == 0) {
    const Json* fee_value = details_member(*meta, "fee");
    if (fee_value != nullptr && fee_value->is_number_integer()) {
      fee = fee_value->get<std::int64_t>();
    }
  }
  TransactionDetails details;
  details.signature = signature;
  details.wallet_sol_delta = lamports_as_sol(lamport_delta);
  details.fee_sol = lamports_as_sol(fee);
  DecimalSum minus_wrapped;
  // A wrapped SOL account's lamports include its token amount, which is taken off to leave the
  // reserve. If it gains 1,002,039,280 lamports and 1 wrapped SOL, the reserve change is
  // 0.00203928.
  minus_wrapped.add(wrapped.scaled(30) + "e-30", -1);
  details.account_reserve_delta_sol = exact_sol_sum(reserve_lamports, minus_wrapped);
  // C = L + R + S: the wrapped SOL change cancels, leaving the lamports alone.
  details.trade_cash_delta_sol = lamports_as_sol(lamport_delta + reserve_lamports);
  // Adding the fee back isolates the swap. With a lamport change of -1,002,044,280, reserves of
  // +2,039,280 and a fee of 5,000, the trade cash is -1.000005 SOL and the swap -1 SOL.
  details.swap_sol_delta = lamports_as_sol(lamport_delta + reserve_lamports + fee);
  for (const auto& [mint, sum] : token_deltas) {
    details.token_deltas[mint] = sum.to_double();
  }
  details.token_raw_deltas = std::move(raw_deltas);
  const Json* slot = details_member(reply, "slot");
  details.slot = slot != nullptr && slot->is_number_integer() ? slot->get<std::int64_t>() : 0;
  const Json* block_time = details_member(reply, "blockTime");
  details.block_time = block_time != nullptr && block_time->is_number_integer() ? block_time->get<std::int64_t>() : 0;
  details.verified = true;
  return details;
}

}  // namespace tavrin
