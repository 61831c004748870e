// The read side of the live executor: wallet balances with their cache, confirmation, the
// accounting of a confirmed transaction, read-only sell quotes of held tokens with their
// background worker, and the live exit audits. Nothing here signs or sends.
#include <algorithm>
#include <set>

#include "execution_and_paper/exact_amounts.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "execution_and_paper/quote_audit.h"
#include "execution_and_paper/transaction_accounting.h"
#include "platform/json_text.h"
#include "platform/redact.h"

namespace tavrin {
namespace {

// Upper bound on the mints the worker goes through. It quotes at most one per pass, so with a full
// list each mint comes round after about 100 × 3.1 = 310 seconds plus the time the calls take.
constexpr std::size_t MAX_WATCHED = 100;
// Applied separately to the submissions and to the finished audits. Past it the signature that
// entered first is dropped, so neither map grows without end.
constexpr std::size_t MAX_RECORDS = 256;
constexpr double CONFIRM_POLL_SECONDS = 1.25;
constexpr double AUDIT_PASS_SECONDS = 3.1;
// This age only sets a flag: cached_wallet_summary still returns the balances. Whether
// wallet_summary reads the chain again is decided by wallet_cache_seconds instead.
constexpr double CACHED_VIEW_STALE_SECONDS = 15.0;

// The RPC method filters by one token program, so callers send it once per program. The jsonParsed
// encoding is what makes the /account/data/parsed/info pointers below find anything.
Json token_accounts_params(const std::string& owner, const char* program) {
  return Json::array(
      {owner, Json{{"programId", program}}, Json{{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}});
}

// The pointer leads into `reply`, so the reply must stay alive while it is used. Null means there
// was no list; an empty list gives a valid pointer to it.
const Json* rpc_value_list(const Json& reply) {
  if (!reply.is_object()) {
    return nullptr;
  }
  auto it = reply.find("value");
  return it != reply.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

// ---- Wallet ------------------------------------------------------------------------------

Json PumpPortalExecutor::wallet_summary(bool force_refresh) {
  const std::shared_ptr<const ExecutorConfig> config = this->config();
  if (config->public_key.empty()) {
    return Json{{"sol", 0}, {"tokens", Json::array()}};
  }
  // Held across the RPC reads, so refreshes never overlap; readers of the cache never take it.
  std::lock_guard refresh(wallet_lock_);
  // Copying the pointer is all that needs the short lock: a published snapshot is const and gets
  // replaced, not edited.
  std::shared_ptr<const WalletSnapshot> snapshot;
  {
    std::lock_guard guard(snapshot_mutex_);
    snapshot = snapshot_;
  }
  // After a change of address or RPC the old snapshot may serve neither as a fresh answer nor as
  // the stale fallback below.
  const bool same_pair =
      snapshot && snapshot->public_key == config->public_key && snapshot->rpc_url == config->rpc_url;
  // Read after wallet_lock_ is held. A caller that waited for another refresh therefore finds the
  // new snapshot young enough and, unless it forces a refresh, makes no RPC call.
  const double now = runtime_.clock().now_seconds();
  if (!force_refresh && same_pair && now - snapshot->taken_at < config->wallet_cache_seconds) {
    return snapshot->summary;
  }
  try {
    return refresh_wallet(*config);
  } catch (const std::exception& error) {
    const std::string text = redacted(*config, error.what());
    if (same_pair) {
      // The marks go on a copy. The stored snapshot keeps its old taken_at, so a failed refresh
      // does not make it look younger.
      Json stale = snapshot->summary;
      stale["error"] = text;
      stale["stale"] = true;
      return stale;
    }
    // Here zero SOL means unknown; the `error` field is what tells it from a wallet that is really
    // empty.
    return Json{{"sol", 0}, {"tokens", Json::array()}, {"error", text}};
  }
}

// Publishes the snapshot after the last read, so an exception on the way leaves the previous one
// for wallet_summary to fall back on.
Json PumpPortalExecutor::refresh_wallet(const ExecutorConfig& config) {
  const Json balance =
      rpc_with(config, "getBalance", Json::array({config.public_key, Json{{"commitment", "confirmed"}}}));
  const Json* lamports = balance.is_object() && balance.contains("value") ? &balance["value"] : nullptr;
  if (lamports == nullptr || !lamports->is_number()) {
    throw ExecutionError("Solana RPC returned no wallet balance");
  }
  Json tokens = Json::array();
  // Maps a mint to its index in `tokens`. An index stays right while the array grows; a pointer to
  // an entry might not.
  std::map<std::string, std::size_t> position;
  for (const char* program : {SPL_TOKEN_PROGRAM_ID, TOKEN_2022_PROGRAM_ID}) {
    const Json reply = rpc_with(config, "getTokenAccountsByOwner", token_accounts_params(config.public_key, program));
    const Json* accounts = rpc_value_list(reply);
    if (accounts == nullptr) {
      continue;
    }
    for (const Json& account : *accounts) {
      const Json info = account.value("/account/data/parsed/info"_json_pointer, Json(nullptr));
      if (!info.is_object() || !info.contains("mint") || !info["mint"].is_string()) {
        continue;
      }
      const Json ui = info.value("/tokenAmount/uiAmount"_json_pointer, Json(nullptr));
      // uiAmount is already scaled by the decimals, which is enough for a display. sell_quote
      // reads the raw integer text instead, because it must name an exact amount.
      const double amount = ui.is_number() ? ui.get<double>() : 0.0;
      if (!(amount > 0.0)) {
        continue;
      }
      const Json decimals = info.value("/tokenAmount/decimals"_json_pointer, Json(0));
      const std::string mint = info["mint"].get<std::string>();
      // Several accounts of one mint make one entry holding their sum.
      if (auto it = position.find(mint); it != position.end()) {
        Json& entry = tokens[it->second];
        entry["amount"] = entry["amount"].get<double>() + amount;
        continue;
      }
      position[mint] = tokens.size();
      tokens.push_back(Json{{"mint", mint}, {"amount", amount}, {"decimals", decimals.is_number_integer() ? decimals : Json(0)}});
    }
  }
  // One SOL is 1e9 lamports: 2500000000 gives 2.5.
  Json summary{{"sol", lamports->get<double>() / 1e9}, {"tokens", std::move(tokens)}};
  auto snapshot = std::make_shared<WalletSnapshot>();
  snapshot->summary = summary;
  snapshot->taken_at = runtime_.clock().now_seconds();
  snapshot->public_key = config.public_key;
  snapshot->rpc_url = config.rpc_url;
  {
    std::lock_guard guard(snapshot_mutex_);
    snapshot_ = std::move(snapshot);
  }
  return summary;
}

// Answers from memory, so a slow refresh does not hold it up. The two mutexes are taken one after
// the other, not nested, which leaves no lock order to keep.
WalletView PumpPortalExecutor::cached_wallet_summary() const {
  std::shared_ptr<const ExecutorConfig> config;
  {
    std::lock_guard guard(config_mutex_);
    config = config_;
  }
  std::shared_ptr<const WalletSnapshot> snapshot;
  {
    std::lock_guard guard(snapshot_mutex_);
    snapshot = snapshot_;
  }
  WalletView view;
  if (!snapshot || snapshot->public_key != config->public_key || snapshot->rpc_url != config->rpc_url) {
    // Tells a wallet that has not been read yet (true) from one that has no address configured
    // (false).
    view.pending = !config->public_key.empty();
    return view;
  }
  const Json& summary = snapshot->summary;
  // Unchecked access here and in the loop rests on the shape refresh_wallet writes; a change of
  // field or type there must be made here too.
  view.sol = summary["sol"].get<double>();
  for (const Json& token : summary["tokens"]) {
    view.tokens.push_back(WalletToken{token["mint"].get<std::string>(), token["amount"].get<double>(),
                                      token["decimals"].get<int>()});
  }
  view.updated_at = snapshot->taken_at;
  view.stale = runtime_.clock().now_seconds() - snapshot->taken_at > CACHED_VIEW_STALE_SECONDS;
  return view;
}

// ---- Confirmation and accounting ---------------------------------------------------------

ConfirmationResult PumpPortalExecutor::confirm_signature(const std::string& signature, double timeout_seconds) {
  const std::shared_ptr<const ExecutorConfig> config = this->config();
  const Clock& clock = runtime_.clock();
  // Monotonic time keeps a change of the system clock from shortening or stretching the wait.
  // Timeouts under one second, zero and negative ones included, become one second.
  const double deadline = clock.monotonic() + std::max(1.0, timeout_seconds);
  std::string last_error;
  while (clock.monotonic() < deadline) {
    try {
      const Json reply = rpc_with(*config, "getSignatureStatuses",
                                  Json::array({Json::array({signature}), Json{{"searchTransactionHistory", true}}}));
      const Json* values = rpc_value_list(reply);
      // A signature the node does not know yet comes back as a null entry, which means "ask
      // again", not "failed".
      if (values != nullptr && !values->empty() && (*values)[0].is_object()) {
        const Json& status = (*values)[0];
        const Json err = status.value("err", Json(nullptr));
        // Tested before the level, because a transaction that failed on-chain reaches "confirmed"
        // as well.
        if (!err.is_null()) {
          throw ExecutionError("Solana transaction failed on-chain: " + err.dump());
        }
        const Json level = status.value("confirmationStatus", Json(nullptr));
        const Json confirmations = status.value("confirmations", Json(nullptr));
        // "processed" is not enough and leads to another poll. When no level is given, null
        // confirmations count as confirmed, since the RPC uses null there for a rooted
        // transaction.
        if (level == "confirmed" || level == "finalized" || (level.is_null() && confirmations.is_null())) {
          ConfirmationResult result;
          result.confirmed = true;
          result.status = status;
          result.signature = signature;
          return result;
        }
      }
    } catch (const ExecutionError&) {
      // This handler has to stand before the general one, which would turn a final on-chain
      // failure into one more poll.
      throw;
    } catch (const std::exception& error) {
      last_error = redacted(*config, error.what());
    }
    sleep_(CONFIRM_POLL_SECONDS);
  }
  // Running out of time leaves the outcome unknown: the transaction may still land. `detail`
  // starts with a space so that it can be appended to a sentence.
  ConfirmationResult result;
  result.signature = signature;
  result.detail = last_error.empty() ? "" : " Last RPC error: " + last_error;
  return result;
}

std::optional<TransactionDetails> PumpPortalExecutor::transaction_details(const std::string& signature) {
  const std::shared_ptr<const ExecutorConfig> config = this->config();
  if (signature.empty() || config->public_key.empty()) {
    return std::nullopt;
  }
  // Without maxSupportedTransactionVersion the node answers a versioned transaction with an error.
  // An RPC error is not caught here and reaches the caller.
  const Json reply =
      rpc_with(*config, "getTransaction",
               Json::array({signature, Json{{"encoding", "jsonParsed"},
                                            {"commitment", "confirmed"},
                                            {"maxSupportedTransactionVersion", 0}}}));
  std::optional<TransactionDetails> details = account_transaction(reply, config->public_key, signature);
  if (details) {
    try {
      details->quote_audit = completed_quote_audit(signature, *details);
    } catch (...) {
      // The audit never interrupts an accounting call.
    }
  }
  return details;
}

// ---- Sell quotes -------------------------------------------------------------------------

Json PumpPortalExecutor::estimate_full_sell_sol(const std::string& mint, bool audit_background) {
  return sell_quote(*config(), mint, audit_background);
}

// Sums the raw balance of the mint, asks for an order that sells all of it into wrapped SOL, and
// checks the reply against the request before using its figures. Each refusal is an
// ExecutionError.
Json PumpPortalExecutor::sell_quote(const ExecutorConfig& config, const std::string& mint, bool background) {
  if (config.jupiter_api_key.empty()) {
    throw ExecutionError("JUPITER_API_KEY required for net-profit-aware automatic take-profit");
  }
  if (config.public_key.empty()) {
    throw ExecutionError("Public wallet address required for a sell quote");
  }
  // Taken before the balance reads, so the quote's age is counted from the start of the work;
  // received_at marks its end.
  const double quoted_at = runtime_.clock().now_seconds();
  // Kept as integer text: one account can hold up to 2^64 − 1 units, far beyond the 2^53 up to
  // which a double is exact, and the sum can be larger still.
  std::string balance = "0";
  int decimals = 0;
  for (const char* program : {SPL_TOKEN_PROGRAM_ID, TOKEN_2022_PROGRAM_ID}) {
    const Json reply = rpc_with(config, "getTokenAccountsByOwner", token_accounts_params(config.public_key, program));
    const Json* accounts = rpc_value_list(reply);
    if (accounts == nullptr) {
      continue;
    }
    for (const Json& account : *accounts) {
      const Json info = account.value("/account/data/parsed/info"_json_pointer, Json(nullptr));
      if (!info.is_object() || info.value("mint", "") != mint) {
        continue;
      }
      const Json amount = info.value("/tokenAmount/amount"_json_pointer, Json(nullptr));
      if (amount.is_string() && is_integer_text(amount.get<std::string>())) {
        balance = add_integers(balance, amount.get<std::string>());
      }
      const Json token_decimals = info.value("/tokenAmount/decimals"_json_pointer, Json(nullptr));
      if (token_decimals.is_number_integer()) {
        decimals = token_decimals.get<int>();
      }
    }
  }
  // Checked before the budget is touched, so a token that is not held uses up no quote.
  if (compare_integers(balance, "0") <= 0) {
    throw ExecutionError("No confirmed token balance available for take-profit quote");
  }
  if (background) {
    // A background quote gives way when the budget says no; a foreground quote is noted and goes
    // ahead.
    if (!budget_.reserve_background_quote()) {
      throw ExecutionError("Background quote budget deferred");
    }
  } else {
    budget_.note_foreground_quote();
  }
  const std::string url = config.jupiter_url + "/swap/v2/order?inputMint=" + url_encode(mint) +
                          "&outputMint=" + url_encode(WRAPPED_SOL_MINT) + "&amount=" + url_encode(balance) +
                          "&taker=" + url_encode(config.public_key);
  const Json reply = jupiter_json(config, url, nullptr);
  auto non_empty = [&](const char* key) {
    if (!reply.is_object() || !reply.contains(key)) {
      return false;
    }
    const Json& value = reply[key];
    return !value.is_null() && value != "" && !(value.is_string() && value.get<std::string>().empty());
  };
  if (!non_empty("transaction") || !non_empty("requestId")) {
    throw ExecutionError("No executable Jupiter sell route");
  }
  const std::optional<std::string> out = decimal_text(reply.value("outAmount", Json(nullptr)));
  if (!out || !is_integer_text(*out) || compare_integers(*out, "0") <= 0) {
    throw ExecutionError("Jupiter sell route has no verifiable SOL output amount");
  }
  const std::optional<std::string> in = decimal_text(reply.value("inAmount", Json(nullptr)));
  const bool mints_match = (!reply.contains("inputMint") || reply["inputMint"] == mint) &&
                           (!reply.contains("outputMint") || reply["outputMint"] == WRAPPED_SOL_MINT);
  // The amount must match digit for digit, or the output would price another size. The mints are
  // compared only where the reply names them.
  if (!in || !is_integer_text(*in) || compare_integers(*in, balance) != 0 || !mints_match) {
    throw ExecutionError("Sell quote amount or mint mismatch");
  }
  Json quote = Json::object();
  quote["mint"] = mint;
  DecimalSum expected;
  // Shifts the decimal point in text form: 1234567890 lamports become "1234567890e-9", that is
  // 1.23456789 SOL.
  expected.add(*out + "e-9", 1);
  quote["expected_sol"] = expected.to_double();
  // A balance above 2^64 − 1 parses as a floating number, so its text is kept and no digit is
  // lost.
  const Json raw = Json::parse(balance, nullptr, false);
  quote["token_raw_amount"] = raw.is_number_integer() ? raw : Json(balance);
  quote["token_decimals"] = decimals;
  quote["source"] = "Jupiter Swap v2 order";
  quote["estimated"] = true;
  quote["quoted_at"] = quoted_at;
  quote["received_at"] = runtime_.clock().now_seconds();
  const Json summary = route_summary(reply);
  for (const auto& [key, value] : summary.items()) {
    quote[key] = value;
  }
  {
    std::lock_guard guard(audit_lock_);
    // The configuration may have changed during the calls. A quote for the earlier wallet is still
    // returned but must not be stored among those of the current one.
    if (this->config()->public_key == config.public_key) {
      quotes_[mint] = quote;
    }
  }
  return quote;
}

void PumpPortalExecutor::watch_quote_audits(const std::vector<std::string>& mints) {
  const std::shared_ptr<const ExecutorConfig> config = this->config();
  std::lock_guard guard(audit_lock_);
  // The set drops duplicates and also sorts, which binary_search below depends on. A list over the
  // limit keeps the first mints in text order.
  std::set<std::string> distinct;
  for (const std::string& mint : mints) {
    if (!mint.empty()) {
      distinct.insert(mint);
    }
  }
  watched_.assign(distinct.begin(), distinct.end());
  if (watched_.size() > MAX_WATCHED) {
    watched_.resize(MAX_WATCHED);
  }
  for (auto it = quotes_.begin(); it != quotes_.end();) {
    it = std::binary_search(watched_.begin(), watched_.end(), it->first) ? std::next(it) : quotes_.erase(it);
  }
  if (config->jupiter_api_key.empty() || config->public_key.empty() || watched_.empty()) {
    return;
  }
  {
    std::lock_guard running(audit_stop_->mutex);
    if (audit_stop_->running) {
      return;
    }
    // Set before the thread exists and under the lock of the test above, so two calls cannot both
    // start a worker for one stop event.
    audit_stop_->running = true;
  }
  // Workers of earlier configurations were told to stop at their reload; all are joined at
  // destruction.
  audit_threads_.emplace_back([this, stop = audit_stop_] { audit_worker(stop); });
}

// Shares ownership of the event it was started with, so it still hears its own stop after the
// executor has moved on to another event.
void PumpPortalExecutor::audit_worker(std::shared_ptr<StopEvent> stop) {
  std::size_t cursor = 0;
  while (true) {
    std::vector<std::string> mints;
    {
      std::lock_guard guard(audit_lock_);
      // Copied so that no lock is held during the network calls; sell_quote takes audit_lock_
      // itself at its end.
      mints = watched_;
    }
    if (!mints.empty()) {
      // Goes round the list, and the modulo keeps the index valid when the list shrinks: cursor 4
      // with three mints picks index 1.
      const std::string mint = mints[cursor % mints.size()];
      ++cursor;
      try {
        sell_quote(*config(), mint, true);
      } catch (...) {
        // A refused or failed background quote only waits for the next pass.
      }
    }
    if (stop->wait(AUDIT_PASS_SECONDS)) {
      break;
    }
  }
  std::lock_guard guard(stop->mutex);
  stop->running = false;
}

std::vector<std::string> PumpPortalExecutor::watched_mints() const {
  std::lock_guard guard(audit_lock_);
  return watched_;
}

Json PumpPortalExecutor::stored_sell_quote(const std::string& mint) const {
  std::lock_guard guard(audit_lock_);
  auto it = quotes_.find(mint);
  return it == quotes_.end() ? Json(nullptr) : it->second;
}

// ---- Audit records -----------------------------------------------------------------------

void PumpPortalExecutor::record_quote_submission(const TradeResult& result, const Json& reference) {
  if (result.action != "sell" || result.signature.empty()) {
    return;
  }
  // The reference carried by the result wins over the one passed in.
  Json record{{"quote", !result.quote_audit_reference.is_null() ? result.quote_audit_reference : reference},
              {"execution_route", result.route}};
  std::lock_guard guard(audit_lock_);
  // A signature recorded again gets the new record but keeps its one place in the queue; a second
  // place would evict it too early.
  if (submissions_.count(result.signature) == 0) {
    submission_order_.push_back(result.signature);
  }
  submissions_[result.signature] = std::move(record);
  while (submission_order_.size() > MAX_RECORDS) {
    submissions_.erase(submission_order_.front());
    submission_order_.pop_front();
  }
}

Json PumpPortalExecutor::completed_quote_audit(const std::string& signature, const TransactionDetails& details) {
  Json reference;
  {
    std::lock_guard guard(audit_lock_);
    if (auto done = audits_.find(signature); done != audits_.end()) {
      return done->second;
    }
    auto it = submissions_.find(signature);
    if (it == submissions_.end()) {
      return nullptr;
    }
    reference = it->second;
  }
  // Computed without the lock, which is why the map is looked at again afterwards: the first audit
  // stored is the one all callers get.
  const Json audit = live_exit_audit(reference, details.to_json(), runtime_.clock().now_seconds());
  std::lock_guard guard(audit_lock_);
  if (auto done = audits_.find(signature); done != audits_.end()) {
    return done->second;  // another caller finished it first
  }
  audits_[signature] = audit;
  audit_order_.push_back(signature);
  while (audit_order_.size() > MAX_RECORDS) {
    audits_.erase(audit_order_.front());
    audit_order_.pop_front();
  }
  try {
    record_live_exit_audit(storage_, signature, audit);
  } catch (...) {
    // The audit file is a record for the user; a failed write never interrupts accounting.
  }
  return audit;
}

}  // namespace tavrin
