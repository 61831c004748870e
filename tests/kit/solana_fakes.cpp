/*
 * Simulates a Solana RPC node, two HTTP services that build swap transactions, and an HTTP client
 * that loses answers. A swap starts in FakeSwapBuilder::build, which serializes an unsigned
 * transaction and registers its effect with the cluster under the exact message bytes. Once
 * signed, the transaction comes back through sendTransaction or the execute endpoint, and
 * land_locked verifies it, finds the effect by those bytes and moves the balances. The ledger,
 * history and failure settings live in the cluster behind mutex_, and its methods ending in
 * _locked expect the caller to hold that mutex. The service handlers copy their own settings under
 * their own mutex and release it before calling the cluster.
 */
#include "kit/solana_fakes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>

#include "kit/canned_replies.h"

namespace tavrin::kit {
namespace {

using solana::Bytes;
using solana::Pubkey;

constexpr const char* FAKE_SWAP_PROGRAM = "6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P";

// Throws on bad base58, so a mistyped address stops the test here instead of ending up in a
// serialized message.
Pubkey key_of(const std::string& text) {
  auto key = solana::pubkey_from_base58(text);
  if (!key) {
    throw std::invalid_argument("not a public key");
  }
  return *key;
}

// Little-endian, as Solana instruction data expects: 200000 is 0x00030D40 and goes out as 40 0D 03
// 00.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
// Reverses put_u64 by starting at the highest byte. at() throws std::out_of_range when fewer than
// eight bytes follow the offset, so callers check the size first.
std::uint64_t get_u64(const Bytes& data, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | data.at(at + static_cast<std::size_t>(i));
  }
  return v;
}

// raw / 10^decimals as the RPC writes it: no exponent, no trailing zeros.
std::string ui_text(std::int64_t raw, int decimals) {
  const bool negative = raw < 0;
  std::string digits = std::to_string(negative ? -raw : raw);
  if (decimals > 0) {
    // Pads so that at least one digit stays before the point. With raw 5 and 6 decimals, six zeros
    // give "0000005", and the point then makes it "0.000005".
    if (digits.size() <= static_cast<std::size_t>(decimals)) {
      digits.insert(0, static_cast<std::size_t>(decimals) - digits.size() + 1, '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
    // Trimming stays inside the decimals branch, because with 0 decimals the zeros of "100" are
    // significant. "1.500000" becomes "1.5", and "2.000000" first becomes "2." and then loses its
    // point below.
    while (digits.back() == '0') {
      digits.pop_back();
    }
    if (digits.back() == '.') {
      digits.pop_back();
    }
  }
  return (negative ? "-" : "") + digits;
}

// The amount goes out as exact text, while uiAmount is a double and can lose digits for large
// balances. Exact comparisons belong on amount or uiAmountString.
Json token_amount(std::int64_t raw, int decimals) {
  return Json{{"amount", std::to_string(raw)},
              {"decimals", decimals},
              {"uiAmount", static_cast<double>(raw) / std::pow(10.0, decimals)},
              {"uiAmountString", ui_text(raw, decimals)}};
}

// One generator for the process, seeded on first use. It does no locking for its callers, who must
// hold rng_mutex while they draw from it.
std::mt19937_64& rng() {
  static std::mt19937_64 generator(std::random_device{}());
  return generator;
}
std::mutex rng_mutex;

}  // namespace

// The seed is the fill byte repeated 32 times, so the same fill gives the same wallet in each run
// and different fills give different wallets.
solana::Keypair test_wallet(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return solana::Keypair::from_seed(seed);
}

// Draws the key bytes directly instead of deriving them from a keypair, so there is no secret key
// to sign for this address. set_token_account calls this with the cluster mutex held, so rng_mutex
// comes second in the lock order and must not be held while calling the cluster.
std::string random_address() {
  Pubkey key{};
  std::lock_guard guard(rng_mutex);
  for (auto& b : key) {
    b = static_cast<std::uint8_t>(rng()());
  }
  return solana::to_base58(key);
}

// ---- Cluster -----------------------------------------------------------------------------

FakeSolanaCluster::FakeSolanaCluster() {
  service_.on("POST", "/", [this](const RecordedRequest& request) { return handle(request); });
}

// The handler captures this. Stopping the service in the destructor body comes before any member
// is destroyed, so a late request can't reach maps that are already gone.
FakeSolanaCluster::~FakeSolanaCluster() { service_.stop(); }

std::string FakeSolanaCluster::url() const { return service_.base_url() + "/"; }

void FakeSolanaCluster::set_lamports(const std::string& wallet, std::int64_t lamports) {
  std::lock_guard guard(mutex_);
  lamports_[wallet] = lamports;
}

// An unknown address reads as 0. The lookup uses find because operator[] would insert an entry and
// can't be used in a const method.
std::int64_t FakeSolanaCluster::lamports(const std::string& wallet) const {
  std::lock_guard guard(mutex_);
  auto it = lamports_.find(wallet);
  return it == lamports_.end() ? 0 : it->second;
}

std::string FakeSolanaCluster::set_token_account(const std::string& owner, const std::string& mint,
                                                 const std::string& raw, int decimals, const std::string& program) {
  // Adds an account under a new address and doesn't replace an earlier one for the same owner and
  // mint. token_raw then sums both, while token_account_of and account_locked use the first. The
  // raw text must be a decimal integer, because later reads pass it to std::stoll.
  std::lock_guard guard(mutex_);
  TokenAccount account{random_address(), owner, mint, program, raw, decimals};
  lamports_[account.address] = TOKEN_ACCOUNT_RENT;
  token_accounts_.push_back(account);
  return account.address;
}

// Sums over the matching accounts and returns "0" when there are none. FakeSwapBuilder::build
// compares this text with "0" and with the amount sold.
std::string FakeSolanaCluster::token_raw(const std::string& owner, const std::string& mint) const {
  std::lock_guard guard(mutex_);
  std::int64_t sum = 0;
  for (const auto& account : token_accounts_) {
    if (account.owner == owner && account.mint == mint) {
      sum += std::stoll(account.raw);
    }
  }
  return std::to_string(sum);
}

// The empty string means that no account exists, which makes build pick a fresh address.
std::string FakeSolanaCluster::token_account_of(const std::string& owner, const std::string& mint) const {
  std::lock_guard guard(mutex_);
  for (const auto& account : token_accounts_) {
    if (account.owner == owner && account.mint == mint) {
      return account.address;
    }
  }
  return "";
}

// The pointer refers to an element of token_accounts_, so a push_back or erase on that vector can
// invalidate it. The caller must hold mutex_ for as long as it uses the pointer.
FakeSolanaCluster::TokenAccount* FakeSolanaCluster::account_locked(const std::string& owner, const std::string& mint) {
  for (auto& account : token_accounts_) {
    if (account.owner == owner && account.mint == mint) {
      return &account;
    }
  }
  return nullptr;
}

// The key is the message without its signatures, so signing doesn't disturb the match. If the
// message is changed after this call, the lookup fails and the transaction lands with a fee but no
// swap.
void FakeSolanaCluster::expect(const Bytes& message, SwapEffect effect) {
  std::lock_guard guard(mutex_);
  expected_[solana::base64_encode(message)] = std::move(effect);
}

// Replaces the pending list. Each later sendTransaction takes one error from the front until the
// list is empty.
void FakeSolanaCluster::refuse_next_sends(std::vector<Json> errors) {
  std::lock_guard guard(mutex_);
  refusals_ = std::move(errors);
}

// The failure stays in force for each call of the method until it is cleared with status 0.
void FakeSolanaCluster::fail_method(const std::string& method, int status, std::string body) {
  std::lock_guard guard(mutex_);
  if (status == 0) {
    failures_.erase(method);
  } else {
    failures_[method] = {status, std::move(body)};
  }
}

void FakeSolanaCluster::delay_method(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard guard(mutex_);
  delays_[method] = delay;
}

// The count applies to each landed signature separately. With 2, the first two status queries for
// it answer "processed" and the third answers "confirmed".
void FakeSolanaCluster::processed_polls_before_confirmed(int polls) {
  std::lock_guard guard(mutex_);
  processed_polls_ = polls;
}

// The ledger changes at once and just the reply is late, so a client can time out on a transaction
// that has in fact landed.
void FakeSolanaCluster::land_then_delay_send(std::chrono::milliseconds delay) {
  std::lock_guard guard(mutex_);
  land_then_delay_ = delay;
}

// A dropped send gets its signature back as if accepted, but nothing lands, so status queries for
// it keep answering null unless it is sent again and lands.
void FakeSolanaCluster::drop_next_sends(int count) {
  std::lock_guard guard(mutex_);
  drop_sends_ = count;
}

std::size_t FakeSolanaCluster::dropped() const {
  std::lock_guard guard(mutex_);
  return dropped_;
}

std::vector<solana::Transaction> FakeSolanaCluster::sent() const {
  std::lock_guard guard(mutex_);
  return sent_;
}

// Counts requests as they arrive, including those answered by a configured failure or a refusal.
std::size_t FakeSolanaCluster::calls(const std::string& method) const {
  std::lock_guard guard(mutex_);
  auto it = requests_.find(method);
  return it == requests_.end() ? 0 : it->second.size();
}

std::vector<Json> FakeSolanaCluster::requests(const std::string& method) const {
  std::lock_guard guard(mutex_);
  auto it = requests_.find(method);
  return it == requests_.end() ? std::vector<Json>{} : it->second;
}

// Looks at landed transactions alone. Replies stored by record_transaction or
// set_transaction_reply are reachable through the getTransaction call instead.
Json FakeSolanaCluster::transaction_reply(const std::string& signature) const {
  std::lock_guard guard(mutex_);
  auto it = landed_.find(signature);
  return it == landed_.end() ? Json(nullptr) : it->second.reply;
}

// Adds a transaction that did not pass through land_locked. A null reply still gets a history row,
// so the signature is listed for its addresses while getTransaction answers null.
void FakeSolanaCluster::record_transaction(const std::string& signature, const std::vector<std::string>& addresses,
                                           Json reply, Json err) {
  std::lock_guard guard(mutex_);
  const std::int64_t slot = ++slot_;
  if (reply.is_object()) {
    reply["slot"] = slot;
  }
  // The block time must be read before the reply is moved into outside_ on the next line.
  Json block_time = reply.is_object() ? reply.value("blockTime", Json(nullptr)) : Json(nullptr);
  outside_[signature] = std::move(reply);
  history_.push_back(HistoryRow{signature, slot, std::move(err), std::move(block_time), addresses});
}

// Keeps the slot in step with the history row, so the signature list and getTransaction agree.
// Without a row the reply keeps its own slot, and no row is added. For a landed signature,
// getTransaction goes on returning the landed reply.
void FakeSolanaCluster::set_transaction_reply(const std::string& signature, Json reply) {
  std::lock_guard guard(mutex_);
  for (const HistoryRow& row : history_) {
    if (row.signature == signature && reply.is_object()) {
      reply["slot"] = row.slot;
    }
  }
  outside_[signature] = std::move(reply);
}

Json FakeSolanaCluster::signatures_for_locked(const std::string& address, const Json& options) const {
  std::size_t limit = 1000;
  std::string before;
  std::string until;
  if (options.is_object()) {
    if (options.contains("limit") && options["limit"].is_number_integer()) {
      // A limit of 0 or less becomes 1, and 5000 becomes 1000. Clamping before the cast keeps a
      // negative number from turning into a huge size.
      limit = static_cast<std::size_t>(std::clamp<std::int64_t>(options["limit"].get<std::int64_t>(), 1, 1000));
    }
    before = options.value("before", "");
    until = options.value("until", "");
  }
  Json rows = Json::array();
  bool passed_before = before.empty();
  // Walks from newest to oldest, and both cursors are exclusive. For history A, B, C, D, oldest
  // first, before D and until A give C, B. Rows of other addresses are skipped first, so a cursor
  // works only if its transaction touches this address. An unknown before therefore yields an
  // empty list, while an unknown until doesn't stop the walk.
  for (auto it = history_.rbegin(); it != history_.rend() && rows.size() < limit; ++it) {
    if (std::find(it->addresses.begin(), it->addresses.end(), address) == it->addresses.end()) {
      continue;
    }
    if (!until.empty() && it->signature == until) {
      break;
    }
    if (!passed_before) {
      passed_before = it->signature == before;
      continue;
    }
    rows.push_back(Json{{"blockTime", it->block_time},
                        {"confirmationStatus", "confirmed"},
                        {"err", it->err},
                        {"memo", nullptr},
                        {"signature", it->signature},
                        {"slot", it->slot}});
  }
  return rows;
}

// The entry point for callers that don't hold the mutex. sendTransaction goes to land_locked
// directly, because handle has already locked it.
Json FakeSolanaCluster::land(const Bytes& wire, std::string* signature) {
  std::lock_guard guard(mutex_);
  return land_locked(wire, signature);
}

// Returns null when the transaction lands and a JSON-RPC error object when it is refused. A
// refusal leaves the ledger untouched and the signature output unset. A transaction whose effect
// has a chain_error does land: it pays the fee, enters the history and returns null here.
Json FakeSolanaCluster::land_locked(const Bytes& wire, std::string* signature) {
  solana::Transaction tx;
  try {
    tx = solana::Transaction::parse(wire);
  } catch (const std::exception&) {
    return Json{{"code", -32602}, {"message", "failed to deserialize solana_sdk::transaction::versioned::VersionedTransaction"}};
  }
  if (!tx.verify_signatures()) {
    return Json{{"code", -32003}, {"message", "Transaction signature verification failure"}};
  }
  const std::string id = tx.signature_base58();
  // Resending the same signed bytes must not move balances twice. The first signature identifies
  // the transaction, so the second attempt stops here.
  if (landed_.count(id) != 0) {
    return Json{{"code", -32002}, {"message", "Transaction simulation failed: This transaction has already been processed"}};
  }
  const Bytes message = tx.message.serialize();
  const auto& keys = tx.message.account_keys;
  std::vector<std::string> names;
  for (const auto& key : keys) {
    names.push_back(solana::to_base58(key));
  }
  // Fee: per signature, plus the compute-unit price times the limit.
  std::int64_t fee = FAKE_SIGNATURE_FEE * static_cast<std::int64_t>(tx.signatures.size());
  // This limit applies when the message has no instruction that sets one. At a price of 50000
  // micro-lamports the priority part is 200000 * 50000 / 1000000 = 10000 lamports.
  std::uint64_t unit_limit = 200000;
  std::uint64_t unit_price = 0;
  for (const auto& ins : tx.message.instructions) {
    if (names[ins.program_id_index] == COMPUTE_BUDGET_PROGRAM && !ins.data.empty()) {
      // Tag 2 carries a 32-bit unit limit and tag 3 a 64-bit price, both little-endian, as build
      // writes them. The size checks cover the tag plus the number, 5 and 9 bytes, and shorter
      // data is ignored.
      if (ins.data[0] == 2 && ins.data.size() >= 5) {
        unit_limit = ins.data[1] | (ins.data[2] << 8) | (ins.data[3] << 16) | (std::uint64_t{ins.data[4]} << 24);
      } else if (ins.data[0] == 3 && ins.data.size() >= 9) {
        unit_price = get_u64(ins.data, 1);
      }
    }
  }
  fee += static_cast<std::int64_t>(unit_limit * unit_price / 1'000'000);

  // Stays empty for a message that was never registered. Such a transaction lands too, but it just
  // pays its fee.
  std::optional<SwapEffect> effect;
  if (auto it = expected_.find(solana::base64_encode(message)); it != expected_.end()) {
    effect = it->second;
  }
  // Must be taken before the fee is charged, so that the difference between preBalances and
  // postBalances includes it. The order follows the account keys, which lets a reader match
  // balances to accounts by index.
  std::vector<std::int64_t> pre;
  for (const auto& name : names) {
    pre.push_back(lamports_.count(name) ? lamports_[name] : 0);
  }
  Json pre_tokens = Json::array();
  Json post_tokens = Json::array();
  // Returns null for an account the message doesn't name, and the loops drop those entries.
  // accountIndex is the position in the message's key list, the same index as in the balance
  // arrays.
  auto token_entry = [&](const TokenAccount& account) -> Json {
    const auto found = std::find(names.begin(), names.end(), account.address);
    if (found == names.end()) {
      return nullptr;
    }
    return Json{{"accountIndex", found - names.begin()},
                {"mint", account.mint},
                {"owner", account.owner},
                {"programId", account.program},
                {"uiTokenAmount", token_amount(std::stoll(account.raw), account.decimals)}};
  };
  // Runs before the effect is applied, with its twin after it. A token account created by the swap
  // thus appears in the post list alone, and a closed one in the pre list alone.
  for (const auto& account : token_accounts_) {
    Json entry = token_entry(account);
    if (!entry.is_null()) {
      pre_tokens.push_back(entry);
    }
  }
  // The first key is the fee payer. It is charged before the error check, because a transaction
  // that fails on chain still costs its fee. With a foreign fee payer, the wallet's own balance
  // doesn't bear it.
  lamports_[names[0]] -= fee;
  Json err = nullptr;
  if (effect && !effect->chain_error.is_null()) {
    err = effect->chain_error;
  } else if (effect) {
    // The amount is signed: negative for a buy, positive for a sell.
    lamports_[effect->wallet] += effect->lamports;
    TokenAccount* account = account_locked(effect->wallet, effect->mint);
    // Creation needs both the effect's permission and the absence of an account, so a wallet that
    // already has an empty one pays no second rent. The new account starts at "0" and receives its
    // tokens through the common addition below.
    if (account == nullptr && effect->creates_token_account) {
      token_accounts_.push_back(
          TokenAccount{effect->token_account, effect->wallet, effect->mint, effect->program, "0", effect->decimals});
      // push_back may have moved the elements, so the pointer is taken from the vector again.
      account = &token_accounts_.back();
      lamports_[effect->wallet] -= TOKEN_ACCOUNT_RENT;
      lamports_[account->address] += TOKEN_ACCOUNT_RENT;
    }
    if (account != nullptr) {
      account->raw = std::to_string(std::stoll(account->raw) + std::stoll(effect->token_raw.empty() ? "0" : effect->token_raw));
      // Closing requires that the balance came to exactly 0. A partial sale, or an account that
      // gained tokens since the swap was built, keeps the account and its rent.
      if (effect->closes_token_account && account->raw == "0") {
        lamports_[effect->wallet] += lamports_[account->address];
        lamports_[account->address] = 0;
        // A copy is needed, because account points into the vector that remove_if rearranges while
        // the predicate still compares addresses.
        const std::string address = account->address;
        token_accounts_.erase(std::remove_if(token_accounts_.begin(), token_accounts_.end(),
                                             [&](const TokenAccount& a) { return a.address == address; }),
                              token_accounts_.end());
      }
    }
  }
  for (const auto& account : token_accounts_) {
    Json entry = token_entry(account);
    if (!entry.is_null()) {
      post_tokens.push_back(entry);
    }
  }
  std::vector<std::int64_t> post;
  for (const auto& name : names) {
    post.push_back(lamports_.count(name) ? lamports_[name] : 0);
  }
  Json account_keys = Json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    account_keys.push_back(Json{{"pubkey", names[i]},
                                {"signer", tx.message.is_signer(i)},
                                {"writable", tx.message.is_static_writable(i)},
                                {"source", "transaction"}});
  }
  Json signatures = Json::array();
  for (const auto& sig : tx.signatures) {
    signatures.push_back(solana::to_base58(sig));
  }
  const std::int64_t slot = ++slot_;
  // Block time is derived from the slot and not from the clock, so it follows the ledger. Slot
  // 250123 gives 1700000000 + 50123 = 1700050123, and the offset starts over after 100000 slots.
  Json reply{{"blockTime", 1'700'000'000 + (slot % 100000)},
             {"meta",
              {{"computeUnitsConsumed", 60000},
               {"err", err},
               {"fee", fee},
               {"innerInstructions", Json::array()},
               {"logMessages", effect ? Json(effect->log_messages) : Json::array()},
               {"postBalances", post},
               {"postTokenBalances", post_tokens},
               {"preBalances", pre},
               {"preTokenBalances", pre_tokens},
               {"rewards", Json::array()},
               {"status", err.is_null() ? Json{{"Ok", nullptr}} : Json{{"Err", err}}}}},
             {"slot", slot},
             {"transaction", {{"message", {{"accountKeys", account_keys}, {"instructions", Json::array()}}},
                              {"signatures", signatures}}},
             {"version", tx.message.version == solana::MessageVersion::V0 ? Json(0) : Json("legacy")}};
  landed_[id] = Landed{tx, slot, reply, err, 0};
  // Passing the account keys as the row's addresses is what makes getSignaturesForAddress list the
  // transaction under each of them.
  history_.push_back(HistoryRow{id, slot, err, reply["blockTime"], names});
  sent_.push_back(tx);
  if (signature != nullptr) {
    *signature = id;
  }
  return nullptr;
}

// Matches one token program at a time, so an owner with accounts under both programs needs two
// queries. No match gives an empty value array and not an error.
Json FakeSolanaCluster::token_accounts_locked(const std::string& owner, const std::string& program) const {
  Json value = Json::array();
  for (const auto& account : token_accounts_) {
    if (account.owner != owner || account.program != program) {
      continue;
    }
    value.push_back(Json{
        {"account",
         {{"data",
           {{"parsed",
             {{"info",
               {{"isNative", false},
                {"mint", account.mint},
                {"owner", account.owner},
                {"state", "initialized"},
                {"tokenAmount", token_amount(std::stoll(account.raw), account.decimals)}}},
              {"type", "account"}}},
            {"program", program == TOKEN_2022_PROGRAM ? "spl-token-2022" : "spl-token"},
            {"space", 165}}},
          {"executable", false},
          {"lamports", TOKEN_ACCOUNT_RENT},
          {"owner", program},
          {"rentEpoch", 0},
          {"space", 165}}},
        {"pubkey", account.address}});
  }
  return Json{{"context", {{"apiVersion", "2.1.0"}, {"slot", slot_}}}, {"value", value}};
}

// Success or failure is told by the error argument: handle discards the returned result when error
// is set. Branches that refuse must therefore set it before they return null.
Json FakeSolanaCluster::dispatch_locked(const std::string& method, const Json& params, Json& error) {
  auto param = [&](std::size_t i) -> const Json& {
    // Static, because the lambda returns a reference that must outlive the call. A missing
    // parameter reads as null, so each branch can test the type without checking the count.
    static const Json none = nullptr;
    return params.is_array() && params.size() > i ? params[i] : none;
  };
  if (method == "getHealth") {
    return "ok";
  }
  if (method == "getBalance") {
    const std::string wallet = param(0).is_string() ? param(0).get<std::string>() : "";
    return Json{{"context", {{"slot", slot_}}}, {"value", lamports_.count(wallet) ? lamports_[wallet] : 0}};
  }
  if (method == "getTokenAccountsByOwner") {
    const std::string owner = param(0).is_string() ? param(0).get<std::string>() : "";
    const std::string program = param(1).is_object() ? param(1).value("programId", "") : "";
    if (program.empty()) {
      error = Json{{"code", -32602}, {"message", "Invalid params"}};
      return nullptr;
    }
    return token_accounts_locked(owner, program);
  }
  if (method == "getSignatureStatuses") {
    Json value = Json::array();
    if (param(0).is_array()) {
      // Answers line up with the requested signatures, with null for one that hasn't landed, so
      // the client can match them by position.
      for (const auto& sig : param(0)) {
        auto it = landed_.find(sig.is_string() ? sig.get<std::string>() : "");
        if (it == landed_.end()) {
          value.push_back(nullptr);
          continue;
        }
        Landed& landed = it->second;
        // Counts before comparing, and each occurrence of a signature in a request counts as a
        // poll. A read thus advances the move from "processed" to "confirmed".
        ++landed.polls;
        const bool processed = landed.polls <= processed_polls_;
        value.push_back(Json{{"confirmationStatus", processed ? "processed" : "confirmed"},
                             {"confirmations", processed ? 0 : 1},
                             {"err", landed.err},
                             {"slot", landed.slot},
                             {"status", landed.err.is_null() ? Json{{"Ok", nullptr}} : Json{{"Err", landed.err}}}});
      }
    }
    return Json{{"context", {{"slot", slot_}}}, {"value", value}};
  }
  if (method == "getTransaction") {
    const std::string signature = param(0).is_string() ? param(0).get<std::string>() : "";
    auto it = landed_.find(signature);
    if (it != landed_.end()) {
      return it->second.reply;
    }
    auto outside = outside_.find(signature);
    return outside == outside_.end() ? Json(nullptr) : outside->second;
  }
  if (method == "getSignaturesForAddress") {
    if (!param(0).is_string()) {
      error = Json{{"code", -32602}, {"message", "Invalid params"}};
      return nullptr;
    }
    return signatures_for_locked(param(0).get<std::string>(), param(1));
  }
  if (method == "sendTransaction") {
    // Comes before the parameter is decoded, so even a malformed send uses up one queued refusal.
    if (!refusals_.empty()) {
      error = refusals_.front();
      refusals_.erase(refusals_.begin());
      return nullptr;
    }
    const auto wire = param(0).is_string() ? solana::base64_decode(param(0).get<std::string>()) : std::nullopt;
    if (!wire) {
      error = Json{{"code", -32602}, {"message", "invalid transaction: not base64"}};
      return nullptr;
    }
    if (drop_sends_ > 0) {
      try {
        const solana::Transaction tx = solana::Transaction::parse(*wire);
        // Only a properly signed transaction uses up a drop. Anything else falls through, the
        // swallowed parse exception included, and land_locked then reports the matching error.
        if (tx.verify_signatures()) {
          --drop_sends_;
          ++dropped_;
          return tx.signature_base58();
        }
      } catch (const std::exception&) {
      }
    }
    std::string signature;
    Json refused = land_locked(*wire, &signature);
    if (!refused.is_null()) {
      error = refused;
      return nullptr;
    }
    return signature;
  }
  error = Json{{"code", -32601}, {"message", "Method not found"}};
  return nullptr;
}

// Serves each call under one lock, so a test never sees a half-applied transaction. Delays are
// attached to the reply with after, and the returned id is the caller's own.
FakeReply FakeSolanaCluster::handle(const RecordedRequest& request) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // turns into an Invalid Request reply.
  Json call = Json::parse(request.body, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("method") || !call["method"].is_string()) {
    return FakeReply::json(Json{{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}, {"id", nullptr}});
  }
  const std::string method = call["method"].get<std::string>();
  const Json id = call.value("id", Json(nullptr));
  std::lock_guard guard(mutex_);
  requests_[method].push_back(call);
  std::chrono::milliseconds delay{0};
  if (auto it = delays_.find(method); it != delays_.end()) {
    delay = it->second;
  }
  // Returns before dispatch, so a failed call changes no ledger state and uses up no refusal or
  // drop. A delay set for the method still applies.
  if (auto it = failures_.find(method); it != failures_.end()) {
    return FakeReply::text(it->second.second, it->second.first, "application/json").after(delay);
  }
  Json error = nullptr;
  Json result = dispatch_locked(method, call.value("params", Json::array()), error);
  Json reply = error.is_null() ? Json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}
                               : Json{{"jsonrpc", "2.0"}, {"error", error}, {"id", id}};
  // Takes the place of a delay set for sendTransaction and doesn't add to it. Refused sends keep
  // the ordinary delay.
  if (method == "sendTransaction" && error.is_null() && land_then_delay_.count() > 0) {
    delay = land_then_delay_;
  }
  return FakeReply::json(reply).after(delay);
}

// ---- Swap transactions -------------------------------------------------------------------

Bytes FakeSwapBuilder::build(const std::string& wallet, bool buy, std::int64_t lamports, const std::string& token_raw,
                             const std::string& mint, BuiltTransaction form) {
  // Read as the swap is built, not as it lands: this balance decides below whether the effect may
  // create or close the token account.
  const std::string existing = cluster.token_raw(wallet, mint);
  const std::string stranger = random_address();
  solana::Message m;
  m.version = solana::MessageVersion::V0;
  std::vector<std::string> signers;
  if (form == BuiltTransaction::ForeignFeePayer) {
    // The first signer pays the fee, so the order alone makes the difference between a foreign fee
    // payer and a mere second signer.
    signers = {stranger, wallet};
  } else if (form == BuiltTransaction::SecondSigner) {
    signers = {wallet, stranger};
  } else {
    signers = {wallet};
  }
  const std::string held = cluster.token_account_of(wallet, mint);
  const std::string token_account = held.empty() ? random_address() : held;
  const std::string pool = random_address();
  // The message format requires signers first, then writable accounts, then read-only ones, since
  // the header gives just counts. A key put in the wrong group would get the wrong rights.
  std::vector<std::string> writable = {token_account, pool};
  if (form == BuiltTransaction::DrainsWallet || form == BuiltTransaction::DelegatesTokens) {
    writable.push_back(stranger);
  }
  const std::vector<std::string> readonly = {mint, FAKE_SWAP_PROGRAM, COMPUTE_BUDGET_PROGRAM, SYSTEM_PROGRAM,
                                             SPL_TOKEN_PROGRAM};
  std::vector<std::string> keys = signers;
  keys.insert(keys.end(), writable.begin(), writable.end());
  keys.insert(keys.end(), readonly.begin(), readonly.end());
  for (const auto& key : keys) {
    m.account_keys.push_back(key_of(key));
  }
  // The counts are signers, read-only signers and read-only non-signers. In the plain form, 1
  // signer, 2 writable and 5 read-only keys make 8 accounts with the header 1, 0, 5.
  m.header = {static_cast<std::uint8_t>(signers.size()), 0, static_cast<std::uint8_t>(readonly.size())};
  // Gives the position of the first match. A key that isn't in the list would yield an index past
  // its end, so callers pass just the strings collected above.
  auto index = [&](const std::string& key) {
    return static_cast<std::uint8_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  };
  {
    // A random blockhash keeps two otherwise equal swaps apart. Without it they could share one
    // message, and so one signature, and the second would be refused as already processed.
    std::lock_guard guard(rng_mutex);
    for (auto& b : m.recent_blockhash) {
      b = static_cast<std::uint8_t>(rng()());
    }
  }
  const std::uint8_t payer = 0;
  const std::uint8_t me = index(wallet);
  Bytes limit = {2};
  put_u32(limit, 200000);
  Bytes price = {3};
  put_u64(price, static_cast<std::uint64_t>(priority_micro_lamports));
  m.instructions.push_back({index(COMPUTE_BUDGET_PROGRAM), {}, limit});
  m.instructions.push_back({index(COMPUTE_BUDGET_PROGRAM), {}, price});
  Bytes swap = {static_cast<std::uint8_t>(buy ? 0x66 : 0x33), 0x06, 0x3d, 0x12, 0x01, 0xda, 0xeb, 0xea};
  // A buy states lamports and a sell states raw token units. token_raw is parsed for sells alone,
  // because buy callers pass an empty string, on which std::stoll throws.
  put_u64(swap, static_cast<std::uint64_t>(buy ? lamports : std::stoll(token_raw)));
  m.instructions.push_back({index(FAKE_SWAP_PROGRAM),
                            {me, index(token_account), index(pool), index(mint), index(SYSTEM_PROGRAM),
                             index(SPL_TOKEN_PROGRAM)},
                            swap});
  // Adds a System Program transfer of 500000000 lamports, half a SOL, from the wallet to the
  // stranger. land_locked applies the registered effect alone, so this shows in the message but
  // not in the balances.
  if (form == BuiltTransaction::DrainsWallet) {
    Bytes transfer;
    put_u32(transfer, 2);
    put_u64(transfer, 500'000'000);
    m.instructions.push_back({index(SYSTEM_PROGRAM), {me, index(stranger)}, transfer});
  }
  // Adds a token approval for the largest 64-bit amount, which lets the stranger spend the
  // account's tokens without a practical limit. As with the transfer, the ledger doesn't act on
  // it.
  if (form == BuiltTransaction::DelegatesTokens) {
    Bytes approve = {4};
    put_u64(approve, ~std::uint64_t{0});
    m.instructions.push_back({index(SPL_TOKEN_PROGRAM), {index(token_account), index(stranger), me}, approve});
  }
  (void)payer;

  SwapEffect effect;
  effect.wallet = wallet;
  effect.mint = mint;
  effect.token_account = token_account;
  if (buy) {
    effect.lamports = -lamports;
    // Multiplies before dividing to keep small amounts from rounding to 0. At 2000 lamports per
    // thousand raw units, 1000000 lamports buy 500000 raw, and selling those gives 1000000 back.
    effect.token_raw = std::to_string(lamports * 1000 / lamports_per_thousand_raw);
    // A balance of "0" also covers an account that exists but is empty; land_locked finds that one
    // and creates nothing.
    effect.creates_token_account = existing == "0";
  } else {
    const std::int64_t raw = std::stoll(token_raw);
    effect.lamports = raw * lamports_per_thousand_raw / 1000;
    effect.token_raw = std::to_string(-raw);
    // Selling exactly the balance held asks for the account to be closed, which returns its rent
    // to the wallet.
    effect.closes_token_account = existing == token_raw;
  }
  const Bytes message = m.serialize();
  // The message must be final by now, since these bytes are the lookup key. Registration also has
  // to precede the move of m into the transaction.
  cluster.expect(message, effect);
  solana::Transaction tx;
  // One blank slot per signer makes the signature count agree with the header. The caller has to
  // sign before the cluster will land the transaction.
  tx.signatures.assign(signers.size(), solana::Signature{});
  tx.message = std::move(m);
  return tx.serialize();
}

// ---- PumpPortal --------------------------------------------------------------------------

FakePumpPortal::FakePumpPortal(FakeSolanaCluster& cluster) : cluster_(cluster) {
  // The handler works on the cluster passed in, which therefore has to outlive this object.
  service_.on("POST", "/api/trade-local", [this](const RecordedRequest& request) { return handle(request); });
}

std::string FakePumpPortal::url() const { return service_.base_url() + "/api/trade-local"; }

// Each pair is a status and a body. One is used per request, before the request body is even
// parsed.
void FakePumpPortal::refuse_next(std::vector<std::pair<int, std::string>> replies) {
  std::lock_guard guard(mutex_);
  refusals_ = std::move(replies);
}

void FakePumpPortal::build_as(BuiltTransaction form) {
  std::lock_guard guard(mutex_);
  form_ = form;
}

// Affects sells with a numeric amount alone. "100%" takes the raw balance from the cluster and
// needs no scale.
void FakePumpPortal::set_token_decimals(int decimals) {
  std::lock_guard guard(mutex_);
  decimals_ = decimals;
}

std::size_t FakePumpPortal::requests() const { return service_.count("/api/trade-local"); }
std::vector<RecordedRequest> FakePumpPortal::recorded() const { return service_.requests("/api/trade-local"); }

FakeReply FakePumpPortal::handle(const RecordedRequest& request) {
  BuiltTransaction form;
  int decimals;
  {
    std::lock_guard guard(mutex_);
    if (!refusals_.empty()) {
      auto [status, body] = refusals_.front();
      refusals_.erase(refusals_.begin());
      // A refused request builds nothing, so no effect is registered for it.
      return FakeReply::text(body, status);
    }
    form = form_;
    decimals = decimals_;
  }
  Json body = Json::parse(request.body, nullptr, false);
  // The object test also catches a body that failed to parse, because a discarded value is not an
  // object.
  if (!body.is_object() || !body.contains("publicKey") || !body["publicKey"].is_string() ||
      !solana::pubkey_from_base58(body["publicKey"].get<std::string>())) {
    return FakeReply::text("Invalid publicKey", 400);
  }
  const std::string wallet = body["publicKey"].get<std::string>();
  const std::string action = body.value("action", "");
  const std::string mint = body.value("mint", "");
  if (!solana::pubkey_from_base58(mint)) {
    return FakeReply::text("Invalid mint", 400);
  }
  const Json amount = body.value("amount", Json(nullptr));
  FakeSwapBuilder builder{cluster_};
  Bytes wire;
  if (action == "buy" && amount.is_number()) {
    // The amount is in SOL, so 0.01 becomes 10000000 lamports. llround matters because the product
    // can fall just below the whole number, and a plain cast would lose a lamport.
    wire = builder.build(wallet, true, std::llround(amount.get<double>() * 1e9), "", mint, form);
  } else if (action == "sell") {
    std::string raw;
    if (amount == "100%") {
      // Uses the same text that build reads as the existing balance, so the swap is marked to
      // close the token account.
      raw = cluster_.token_raw(wallet, mint);
    } else if (amount.is_number()) {
      // Scales from whole tokens: 1.5 with 6 decimals becomes 1500000 raw units.
      raw = std::to_string(std::llround(amount.get<double>() * std::pow(10.0, decimals)));
    } else {
      return FakeReply::text("Invalid amount", 400);
    }
    wire = builder.build(wallet, false, 0, raw, mint, form);
  } else {
    return FakeReply::text("Invalid action or amount", 400);
  }
  // The body is the raw serialized transaction, not base64 text as in the swap service's order
  // reply.
  return FakeReply::text(std::string(wire.begin(), wire.end()), 200, "application/octet-stream");
}

// ---- Swap service ------------------------------------------------------------------------

FakeSwapService::FakeSwapService(FakeSolanaCluster& cluster) : cluster_(cluster) {
  service_.on("GET", "/swap/v2/order", [this](const RecordedRequest& request) { return order(request); });
  service_.on("POST", "/swap/v2/execute", [this](const RecordedRequest& request) { return execute(request); });
}

std::string FakeSwapService::url() const { return service_.base_url(); }

void FakeSwapService::build_as(BuiltTransaction form) {
  std::lock_guard guard(mutex_);
  form_ = form;
}
// A stored reply answers each order until it is reset with an empty optional. Meanwhile no
// transaction is built and the request number doesn't advance.
void FakeSwapService::answer_orders_with(std::optional<Json> reply) {
  std::lock_guard guard(mutex_);
  order_reply_ = std::move(reply);
}
// While set, execute answers with this reply and lands nothing, even for a valid signed
// transaction.
void FakeSwapService::answer_execute_with(std::optional<FakeReply> reply) {
  std::lock_guard guard(mutex_);
  execute_reply_ = std::move(reply);
}
// Delays the success reply alone, after the transaction has landed. Refused or malformed requests
// are answered without it.
void FakeSwapService::delay_execute(std::chrono::milliseconds delay) {
  std::lock_guard guard(mutex_);
  execute_delay_ = delay;
}
std::size_t FakeSwapService::orders() const { return service_.count("/swap/v2/order"); }
std::size_t FakeSwapService::executes() const { return service_.count("/swap/v2/execute"); }

FakeReply FakeSwapService::order(const RecordedRequest& request) {
  BuiltTransaction form;
  int request_number;
  {
    std::lock_guard guard(mutex_);
    if (order_reply_) {
      return FakeReply::json(*order_reply_);
    }
    form = form_;
    request_number = next_request_++;
  }
  const std::string input = request.param("inputMint");
  const std::string output = request.param("outputMint");
  const std::string amount = request.param("amount");
  const std::string taker = request.param("taker");
  // Accepts digits alone, so "-5", "1.5" and an empty amount are answered with 400 before
  // std::stoll sees them.
  if (amount.empty() || amount.find_first_not_of("0123456789") != std::string::npos) {
    return FakeReply::json(Json{{"error", "Invalid amount"}}, 400);
  }
  // Wrapped SOL on the input side means a buy, and anything else is treated as a sell of the input
  // mint.
  const bool buy = input == WSOL_MINT;
  const std::string mint = buy ? output : input;
  const std::int64_t in = std::stoll(amount);
  // Quotes 1000 raw units per lamport: 1000000 lamports in gives 1000000000 raw out, with
  // 900000000 as the threshold below.
  const std::int64_t out = buy ? in * 1000 : in / 1000;
  Json reply{{"mode", "ultra"},
             {"inputMint", input},
             {"outputMint", output},
             {"inAmount", amount},
             {"outAmount", std::to_string(out)},
             {"otherAmountThreshold", std::to_string(out * 9 / 10)},
             {"swapMode", "ExactIn"},
             {"slippageBps", 50},
             {"priceImpactPct", "0.0012"},
             {"routePlan", Json::array({Json{{"swapInfo", {{"label", "Pump.fun Amm"}, {"ammKey", random_address()}}},
                                             {"percent", 100}}})},
             {"feeMint", WSOL_MINT},
             {"feeBps", 10},
             {"router", "iris"},
             {"requestId", "req-" + std::to_string(request_number)},
             {"transaction", nullptr}};
  // Without a taker the reply is a bare quote, with a null transaction and nothing registered with
  // the cluster.
  if (!taker.empty()) {
    FakeSwapBuilder builder{cluster_};
    const Bytes wire = buy ? builder.build(taker, true, in, "", mint, form)
                           : builder.build(taker, false, 0, amount, mint, form);
    reply["transaction"] = solana::base64_encode(wire);
  }
  return FakeReply::json(reply);
}

FakeReply FakeSwapService::execute(const RecordedRequest& request) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard guard(mutex_);
    if (execute_reply_) {
      return *execute_reply_;
    }
    delay = execute_delay_;
  }
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("signedTransaction") || !body["signedTransaction"].is_string() ||
      !body.contains("requestId")) {
    return FakeReply::json(Json{{"status", "Failed"}, {"error", "missing signedTransaction or requestId"}, {"code", -1}}, 400);
  }
  auto wire = solana::base64_decode(body["signedTransaction"].get<std::string>());
  if (!wire) {
    return FakeReply::json(Json{{"status", "Failed"}, {"error", "invalid transaction"}, {"code", -2}}, 400);
  }
  std::string signature;
  // Goes through the same checks and ledger as sendTransaction but skips its refusals and drops,
  // and it isn't counted among the cluster's RPC calls.
  Json refused = cluster_.land(*wire, &signature);
  if (!refused.is_null()) {
    return FakeReply::json(Json{{"status", "Failed"}, {"error", refused.value("message", "")}, {"code", -1}});
  }
  return FakeReply::json(Json{{"status", "Success"}, {"signature", signature}, {"slot", "250000001"}, {"code", 0}})
      .after(delay);
}

}  // namespace tavrin::kit

namespace tavrin::kit {

AnswerLosingClient::AnswerLosingClient() : inner_(std::make_unique<CurlHttpClient>()) {}

// Replaces the earlier rule. The marker is looked for in both the body and the URL, and
// before_sending decides whether the request still reaches the server.
void AnswerLosingClient::lose_answers_to(std::string marker, int times, bool before_sending) {
  std::lock_guard guard(mutex_);
  marker_ = std::move(marker);
  times_ = times;
  before_sending_ = before_sending;
}

HttpResponse AnswerLosingClient::perform(const HttpRequest& request) {
  bool lose = false;
  bool before = false;
  {
    std::lock_guard guard(mutex_);
    // An empty marker has to be excluded explicitly, because find would report it in any text and
    // so lose unrelated answers.
    if (times_ > 0 && !marker_.empty() &&
        (request.body.find(marker_) != std::string::npos || request.url.find(marker_) != std::string::npos)) {
      --times_;
      lose = true;
      before = before_sending_;
    }
  }
  if (lose && before) {
    // Has the same type and text as the throw after sending, so the caller can't tell from the
    // exception whether the server acted.
    throw TimeoutError(request.method + " timed out");
  }
  // Runs without the mutex, so a slow request doesn't hold up others. When the answer is to be
  // lost, the request is still carried out first, and its effects on the server stand although the
  // caller sees a timeout.
  HttpResponse response = inner_->perform(request);
  if (lose) {
    throw TimeoutError(request.method + " timed out");
  }
  return response;
}

}  // namespace tavrin::kit
