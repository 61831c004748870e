/*
 * Places live buys and sells on Solana. An order is checked locally, PumpPortal is asked for an
 * unsigned transaction, and that transaction is held against a spending bound before it is signed
 * and sent through the RPC node. Jupiter takes over when PumpPortal answers HTTP 400 or the send
 * fails on the token's quote mint. An ExecutionError ends the trade with a message, while a send
 * whose outcome is unknown returns a result marked unconfirmed. Configuration is an immutable
 * snapshot swapped whole under config_mutex_, so a running trade keeps the one it began with.
 */
#include "execution_and_paper/pumpportal_executor.h"

#include <cmath>
#include <cstdio>

#include "execution_and_paper/exact_amounts.h"
#include "execution_and_paper/live_texts.h"
#include "execution_and_paper/quote_audit.h"
#include "execution_and_paper/remote_transaction_check.h"
#include "platform/json_text.h"
#include "platform/redact.h"

namespace tavrin {
namespace {

// Total time allowed per RPC call; the swap limit covers PumpPortal and Jupiter alike, and the
// connect limit applies to all three.
constexpr std::chrono::milliseconds RPC_TIMEOUT{20000};
constexpr std::chrono::milliseconds SWAP_TIMEOUT{25000};
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};

// Used in the buy cap message. snprintf cuts the text at 63 characters and still terminates it, so
// a huge value cannot overrun the buffer.
std::string sol_fixed6(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", value);
  return buffer;
}

// The first `limit` characters of a reply body, bytes that are not valid UTF-8 replaced.
std::string reply_excerpt(std::string_view body, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < body.size() && chars < limit) {
    const auto c = static_cast<unsigned char>(body[i]);
    // The lead byte's high bits give the sequence length: 0xE2 shifted right by 4 is 0xE, so 3
    // bytes. A stray continuation byte such as 0x80 matches no pattern and gets 0, which marks it
    // invalid. A sequence cut off by the end of the body is invalid too.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = length > 0 && i + length <= body.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(body[i + k]) & 0xc0) == 0x80;
    }
    if (valid) {
      out.append(body.substr(i, length));
      i += length;
    } else {
      // Appends U+FFFD and moves on by one byte only, so a good character right after a bad byte
      // is still found. The replacement counts as one character towards the limit.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
    ++chars;
  }
  return out;
}

bool text_has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A connection failure that happened before anything was sent.
bool never_reached_peer(const ConnectionError& error) {
  // The stage of the failure is read from the message wording, so these fragments must keep
  // matching what the HTTP client writes. A match lets callers report a plain failure; no match
  // makes them treat the transaction as possibly sent.
  const std::string_view text = error.what();
  return text_has(text, "connect to") || text_has(text, "resolve") || text_has(text, "Couldn't connect") ||
         text_has(text, "could not be started") || text_has(text, "could not be built");
}

// A number the caller gave (a JSON number or numeric text), when finite.
std::optional<double> order_amount_number(const Json& amount) {
  // A JSON true or false is turned away before any conversion, so it can never pass as an amount.
  if (amount.is_boolean()) {
    return std::nullopt;
  }
  const std::optional<std::string> text = decimal_text(amount);
  if (!text) {
    return std::nullopt;
  }
  // Text such as 1e999 overflows to infinity in strtod, which the finite check below rejects.
  const double value = std::strtod(text->c_str(), nullptr);
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F have where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

Json parse_provider_reply(const std::string& body, const char* what) {
  // The callback drops values nested deeper than 512 levels, and the final false turns parse
  // exceptions off, so malformed text comes back as a discarded value. The JsonDecodeError thrown
  // for it is what the sending code catches to mark a submission unconfirmed.
  Json parsed = Json::parse(body, [](int depth, Json::parse_event_t, Json&) { return depth <= 512; }, false);
  if (parsed.is_discarded()) {
    throw JsonDecodeError(std::string(what) + " is not JSON");
  }
  return parsed;
}

std::string jupiter_key_missing_text() {
  return "PumpPortal rejected this token's quote mint (UnsupportedQuoteMint 6063). Jupiter fallback needs "
         "JUPITER_API_KEY. Get a key at " +
         std::string(SWAP_SERVICE_KEY_PORTAL) +
         " and save it in Settings → AI & Wallet Connections. No trade was submitted through Jupiter.";
}

}  // namespace

// ---- Construction and configuration ------------------------------------------------------

void PumpPortalExecutor::StopEvent::set() {
  {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard guard(mutex);
    stopped = true;
  }
  cv.notify_all();
}

// Returns true once stopped and false when the time runs out. The predicate covers spurious
// wake-ups and a stop that was set before the wait began.
bool PumpPortalExecutor::StopEvent::wait(double seconds) {
  std::unique_lock guard(mutex);
  return cv.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return stopped; });
}

PumpPortalExecutor::PumpPortalExecutor(PumpPortalExecutorParts parts)
    : runtime_(parts.runtime),
      storage_(parts.storage),
      budget_(parts.budget),
      sleep_(std::move(parts.sleep)),
      http_(parts.runtime.http_client()),
      config_(read_executor_config(parts.runtime.env())),
      audit_stop_(std::make_shared<StopEvent>()) {
  // An empty std::function would otherwise throw only when first called, so it is refused at
  // construction.
  if (!sleep_) {
    throw std::invalid_argument("PumpPortalExecutor needs a sleep function");
  }
}

// Signals stop, then takes the thread list out under the lock but joins after releasing it.
// Joining with audit_lock_ held would deadlock with any thread that needs that lock to finish.
PumpPortalExecutor::~PumpPortalExecutor() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(audit_lock_);
    audit_stop_->set();
    threads.swap(audit_threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void PumpPortalExecutor::reload_from_env() {
  // Read before anything is cleared, so if reading throws, the old configuration and audit state
  // stay as they were.
  std::shared_ptr<const ExecutorConfig> fresh = read_executor_config(runtime_.env());
  {
    std::lock_guard guard(audit_lock_);
    // The old event stays set for whoever still holds it, and a new one replaces it because a set
    // event is never reset. StopEvent's own mutex is taken inside audit_lock_ here, so code must
    // not take the two in the reverse order.
    audit_stop_->set();
    audit_stop_ = std::make_shared<StopEvent>();
    watched_.clear();
    quotes_.clear();
    submissions_.clear();
    submission_order_.clear();
    audits_.clear();
    audit_order_.clear();
  }
  {
    std::lock_guard guard(config_mutex_);
    config_ = std::move(fresh);
  }
  // The snapshot is dropped after the new configuration is in place. The three locks in this
  // method are taken one after another, not nested.
  std::lock_guard guard(snapshot_mutex_);
  snapshot_.reset();
}

void PumpPortalExecutor::set_jupiter_api_key(const std::string& key) {
  // The lock is held across copy, edit and swap, so a reload at the same moment cannot be
  // overwritten by a copy of the older configuration. The published object itself is not edited,
  // since readers may be using it without a lock.
  std::lock_guard guard(config_mutex_);
  auto next = std::make_shared<ExecutorConfig>(*config_);
  next->jupiter_api_key = std::string(trim_blanks(key));
  config_ = std::move(next);
}

// Only the pointer is copied under the lock. The caller's shared_ptr keeps that configuration
// alive even if a reload replaces it meanwhile.
std::shared_ptr<const ExecutorConfig> PumpPortalExecutor::config() const {
  std::lock_guard guard(config_mutex_);
  return config_;
}

// Each of these accessors takes its own snapshot, so two calls in a row can straddle a reload.
// Code that needs several matching settings should call config() once.
Json PumpPortalExecutor::status() const { return executor_status(*config()); }
std::string PumpPortalExecutor::public_key() const { return config()->public_key; }
bool PumpPortalExecutor::enabled() const { return config()->enabled; }
double PumpPortalExecutor::priority_fee() const { return config()->priority_fee; }

// Collects the strings to hide from error texts and hands the same list to the HTTP client. The
// RPC address is covered as a whole and also by its query values and long path segments, because
// an error may quote just a part of it.
std::vector<std::string> PumpPortalExecutor::secrets_of(const ExecutorConfig& config) const {
  std::vector<std::string> secrets = {config.rpc_url, config.private_key, config.jupiter_api_key, config.api_key};
  for (const std::string& value : secret_query_values(config.rpc_url)) {
    secrets.push_back(value);
  }
  // Providers put keys in the path too (".../v2/<key>"): long path segments count as secrets.
  const auto scheme = config.rpc_url.find("://");
  if (scheme != std::string::npos) {
    std::string_view rest = std::string_view(config.rpc_url).substr(scheme + 3);
    const auto path = rest.find('/');
    if (path != std::string_view::npos) {
      rest = rest.substr(path + 1);
      // Query and fragment are cut off here, as the query values were collected above.
      rest = rest.substr(0, rest.find_first_of("?#"));
      while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // In a path like "v2/" followed by a 32-character key, "v2" stays readable and the key is
        // hidden. Anything shorter than 16 characters is taken as an ordinary path word.
        if (segment.size() >= 16) {
          secrets.emplace_back(segment);
        }
        if (slash == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(slash + 1);
      }
    }
  }
  return secrets;
}

std::string PumpPortalExecutor::redacted(const ExecutorConfig& config, std::string_view text) const {
  return redact(text, secrets_of(config));
}

// ---- Transports --------------------------------------------------------------------------

Json PumpPortalExecutor::rpc(const std::string& method, const Json& params) {
  return rpc_with(*config(), method, params);
}

// Returns the reply's `result`. HTTP errors and JSON-RPC errors become ExecutionError with secrets
// removed, while transport errors and unreadable JSON leave with their own types, which
// sign_and_send needs to tell a refusal from an unknown outcome.
Json PumpPortalExecutor::rpc_with(const ExecutorConfig& config, const std::string& method, const Json& params) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.rpc_url;
  request.body = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  request.options.user_agent = "Tavrin/2.0";
  request.options.headers = {{"Content-Type", "application/json"}};
  request.options.connect_timeout = CONNECT_TIMEOUT;
  request.options.timeout = RPC_TIMEOUT;
  request.options.secrets = secrets_of(config);
  const HttpResponse response = http_->perform(request);
  if (response.status >= 400) {
    throw ExecutionError(redacted(config, "HTTP " + std::to_string(response.status) + ": " + reply_excerpt(response.body, 500)));
  }
  const Json reply = parse_provider_reply(response.body, "Solana RPC reply");
  if (reply.is_object()) {
    // An `error` member that is null counts as no error. The whole error object is dumped into the
    // message because trade_path searches that text for the codes it can recover from.
    if (auto error = reply.find("error"); error != reply.end() && !error->is_null()) {
      throw ExecutionError(redacted(config, error->dump()));
    }
    if (auto result = reply.find("result"); result != reply.end()) {
      return *result;
    }
  }
  // Reached when the reply has neither an error nor a result; sign_and_send treats the null as an
  // unknown outcome.
  return nullptr;
}

Json PumpPortalExecutor::jupiter_get(const std::string& path_and_query) {
  // The local shared_ptr keeps the configuration alive for the whole request.
  const std::shared_ptr<const ExecutorConfig> config = this->config();
  return jupiter_json(*config, config->jupiter_url + path_and_query, nullptr);
}

// A null payload means GET; otherwise the payload is posted as JSON. The key header is left out
// entirely when no key is configured.
Json PumpPortalExecutor::jupiter_json(const ExecutorConfig& config, const std::string& url, const Json* payload) {
  HttpRequest request;
  request.method = payload != nullptr ? "POST" : "GET";
  request.url = url;
  if (payload != nullptr) {
    request.body = payload->dump();
  }
  request.options.user_agent = "Tavrin/2.0";
  request.options.headers = {{"Content-Type", "application/json"}};
  if (!config.jupiter_api_key.empty()) {
    request.options.headers.emplace_back("x-api-key", config.jupiter_api_key);
  }
  request.options.connect_timeout = CONNECT_TIMEOUT;
  request.options.timeout = SWAP_TIMEOUT;
  request.options.secrets = secrets_of(config);
  const HttpResponse response = http_->perform(request);
  if (response.status >= 400) {
    throw ExecutionError(
        redacted(config, "Jupiter fallback HTTP " + std::to_string(response.status) + ": " + reply_excerpt(response.body, 500)));
  }
  return parse_provider_reply(response.body, "Jupiter reply");
}

// Returns the raw response without judging its status, because a good body is transaction bytes,
// not JSON, and trade_path handles 400 differently from other errors.
HttpResponse PumpPortalExecutor::pumpportal_request(const ExecutorConfig& config, const Json& body,
                                                    const char* user_agent) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.pumpportal_url;
  request.body = body.dump();
  request.options.user_agent = user_agent;
  request.options.headers = {{"Content-Type", "application/json"}};
  request.options.connect_timeout = CONNECT_TIMEOUT;
  request.options.timeout = SWAP_TIMEOUT;
  request.options.secrets = secrets_of(config);
  return http_->perform(request);
}

// ---- Signing and sending -----------------------------------------------------------------

solana::Transaction PumpPortalExecutor::checked_and_signed(const ExecutorConfig& config, const solana::Bytes& unsigned_tx,
                                                           const TradeOrder& order, const char* service) {
  // The single place where a transaction received from a service gets signed, for both routes.
  // Signing comes last, after parsing and the bound check, so a refused transaction never carries
  // the wallet's signature.
  solana::Transaction tx;
  try {
    tx = solana::Transaction::parse(unsigned_tx);
  } catch (const std::exception&) {
    // trade_path looks for the exact opening "Refused to sign:" to stop without trying another
    // route, so the wording is part of the contract.
    throw ExecutionError(std::string("Refused to sign: the transaction from ") + service +
                         " could not be read as a Solana transaction. Nothing was sent.");
  }
  RemoteTransactionBound bound;
  if (order.action == "buy") {
    const double amount = order_amount_number(order.amount).value_or(0.0);
    const double slippage = order.slippage_pct.value_or(config.slippage);
    // The most a buy may spend, in lamports, rounded up: 0.5 SOL at 25 % slippage gives 0.5 * 1e9
    // * 1.25 = 625000000. A negative slippage counts as zero. Sells skip this and leave the bound
    // at its default.
    bound.order_lamports = static_cast<std::int64_t>(std::ceil(amount * 1e9 * (1.0 + std::max(0.0, slippage) / 100.0)));
  }
  bound.priority_lamports = static_cast<std::int64_t>(std::ceil(std::max(0.0, config.priority_fee) * 1e9));
  if (auto problem = remote_transaction_problem(tx, config.keypair->public_key(), bound)) {
    throw ExecutionError(std::string("Refused to sign: the transaction from ") + service + " " + *problem +
                         ". Nothing was sent.");
  }
  tx.sign(*config.keypair);
  return tx;
}

std::pair<std::string, bool> PumpPortalExecutor::sign_and_send(const ExecutorConfig& config,
                                                               const solana::Bytes& unsigned_tx,
                                                               const TradeOrder& order, const char* service) {
  // Returns the signature and whether the outcome is unknown. A failure before sending throws;
  // once the bytes may have left, the method returns instead, so that the caller does not take a
  // possibly landed trade for a failed one and repeat it.
  const solana::Transaction tx = checked_and_signed(config, unsigned_tx, order, service);
  // Worked out before sending, so there is an id to look the transaction up by even when no answer
  // arrives.
  const std::string local = tx.signature_base58();
  // With preflight on, the node simulates the transaction first, so faults such as an expired
  // blockhash come back as an RPC error that trade_path can read.
  const Json params = Json::array(
      {solana::base64_encode(tx.serialize()),
       Json{{"encoding", "base64"}, {"skipPreflight", false}, {"preflightCommitment", "confirmed"}, {"maxRetries", 3}}});
  try {
    const Json result = rpc_with(config, "sendTransaction", params);
    if (result.is_string() && !result.get_ref<const std::string&>().empty()) {
      return {result.get<std::string>(), false};
    }
    return {local, true};  // an answer without a signature says nothing about the send
  } catch (const ExecutionError&) {
    // Passed on unchanged, since trade_path picks its recovery from the text.
    throw;
  } catch (const TimeoutError&) {
    return {local, true};
  } catch (const JsonDecodeError&) {
    return {local, true};
  } catch (const ConnectionError& error) {
    if (never_reached_peer(error)) {
      throw ExecutionError("Could not sign or submit transaction: ConnectionError: " +
                           reply_excerpt(redacted(config, error.what()), 180));
    }
    return {local, true};
  }
}

// ---- Trade -------------------------------------------------------------------------------

TradeResult PumpPortalExecutor::trade(const TradeOrder& order) {
  const std::shared_ptr<const ExecutorConfig> config = this->config();
  // The quote is picked up before trading, so the audit compares the fill with a price known
  // beforehand. audit_lock_ is released again before any network call.
  Json reference = nullptr;
  {
    std::lock_guard guard(audit_lock_);
    if (auto it = quotes_.find(order.mint); it != quotes_.end()) {
      const std::optional<double> quoted_at = quote_number(it->second.value("quoted_at", Json(nullptr)));
      const double now = runtime_.clock().now_seconds();
      // A quote counts only if it is at most 15 seconds old and not dated in the future: at time
      // 100, one from 86 is used, while one from 84 or 101 is ignored.
      if (quoted_at && *quoted_at <= now && now - *quoted_at <= 15.0) {
        reference = it->second;
      }
    }
  }
  TradeResult result = trade_path(*config, order);
  try {
    record_quote_submission(result, reference);
  } catch (...) {
    // The audit record never interrupts a trade.
  }
  return result;
}

TradeResult PumpPortalExecutor::trade_path(const ExecutorConfig& config, const TradeOrder& order) {
  // Checks that need no network come first, so a bad order is refused before any service hears of
  // it.
  if (!config.enabled) {
    throw ExecutionError(LIVE_TRADING_DISABLED_TEXT);
  }
  if (order.action != "buy" && order.action != "sell") {
    throw ExecutionError("action must be buy or sell");
  }
  const bool buy = order.action == "buy";
  if (buy) {
    const std::optional<double> amount = order_amount_number(order.amount);
    if (!amount) {
      throw ExecutionError("Buy amount must be a valid SOL amount.");
    }
    if (!(*amount > 0.0)) {
      throw ExecutionError("Buy amount must be greater than zero.");
    }
    // The tiny allowance absorbs floating-point noise: 0.1 + 0.2 gives 0.30000000000000004, which
    // still passes a cap of 0.3.
    if (order.max_buy_sol && *amount > *order.max_buy_sol + 1e-12) {
      throw ExecutionError("BUY blocked: " + sol_fixed6(*amount) + " SOL exceeds the configured safety cap of " +
                           sol_fixed6(*order.max_buy_sol) + " SOL.");
    }
  } else if (!(order.amount.is_string() && order.amount.get<std::string>() == "100%")) {
    // Only the exact text "100%" skips the number check; a sell such as "50%" has to pass as a
    // plain number.
    const std::optional<double> amount = order_amount_number(order.amount);
    if (!amount) {
      throw ExecutionError("Sell amount must be a token quantity or '100%'.");
    }
    if (!(*amount > 0.0)) {
      throw ExecutionError("Sell token quantity must be greater than zero.");
    }
  }
  if (!config.keypair) {
    throw ExecutionError(config.keypair_error);
  }
  const std::string wallet = config.keypair->public_key_base58();
  // The configured address must be the one derived from the private key, so a mix-up of two
  // wallets stops here. An empty address is refused as well.
  if (config.public_key.empty() || config.public_key != wallet) {
    throw ExecutionError(KEY_MISMATCH_TEXT);
  }
  const std::string mint(trim_blanks(order.mint));
  // A length test only: 32 bytes in base58 take 32 to 44 characters, so the upper limit leaves
  // some room.
  if (mint.size() < 32 || mint.size() > 50) {
    throw ExecutionError(
        "Token mint address does not look like a valid Solana mint. Open the token details and copy its full "
        "contract address.");
  }
  Json body = Json::object();
  body["publicKey"] = wallet;
  body["action"] = order.action;
  body["mint"] = mint;
  // Sent just as the caller gave it, so "100%" reaches PumpPortal as text. The next field says
  // whether the amount is in SOL or tokens, as the words "true" and "false" and not as JSON
  // booleans.
  body["amount"] = order.amount;
  body["denominatedInSol"] = buy ? "true" : "false";
  body["slippage"] = order.slippage_pct.value_or(config.slippage);
  body["priorityFee"] = config.priority_fee;
  body["pool"] = pool_name(config.pool);

  HttpResponse response;
  try {
    response = pumpportal_request(config, body, "Tavrin/1.0");
  } catch (const std::exception& error) {
    throw ExecutionError("Could not request a PumpPortal transaction: " + kind_name_of(error));
  }
  // Nothing has been signed yet, so trying Jupiter cannot double the trade. If it fails too, the
  // message carries both causes.
  if (response.status == 400) {
    const std::string detail = response.body.empty() ? "Bad Request" : reply_excerpt(response.body, 600);
    try {
      return jupiter_swap(config, order);
    } catch (const ExecutionError& error) {
      throw ExecutionError(redacted(config, "PumpPortal could not build this trade (HTTP 400: " + detail +
                                                "). Jupiter fallback also failed: " + error.what()));
    }
  }
  if (response.status >= 400) {
    const std::string detail = response.body.empty() ? "Bad Request" : reply_excerpt(response.body, 600);
    throw ExecutionError(redacted(config, "PumpPortal transaction request failed (HTTP " +
                                              std::to_string(response.status) + "): " + detail));
  }

  TradeResult result;
  result.mint = order.mint;
  result.action = order.action;
  result.amount_sol = order.amount;
  result.route = "PumpPortal";
  const solana::Bytes first(response.body.begin(), response.body.end());
  try {
    std::tie(result.signature, result.unconfirmed_submission) = sign_and_send(config, first, order, "PumpPortal");
    return result;
  } catch (const ExecutionError& error) {
    const std::string text = error.what();
    // These two failures are final and are rethrown before the text is searched, so a refusal
    // cannot lead on to another route.
    if (text.rfind("Refused to sign:", 0) == 0 || text.rfind("Could not sign or submit", 0) == 0) {
      throw;
    }
    // One error in its three spellings: the name, the decimal code and the hexadecimal code, where
    // 0x17af is 6063.
    if (text_has(text, "UnsupportedQuoteMint") || text_has(text, "6063") || text_has(text, "0x17af")) {
      try {
        return jupiter_swap(config, order);
      } catch (const ExecutionError&) {
        throw;
      } catch (const std::exception& failure) {
        throw ExecutionError("Could not sign or submit transaction: " + kind_name_of(failure) + ": " +
                             reply_excerpt(redacted(config, failure.what()), 180));
      }
    }
    // Of the remaining errors only an expired blockhash earns a second attempt.
    if (!text_has(text, "BlockhashNotFound")) {
      throw;
    }
  }
  // The blockhash expired before the send: one fresh transaction, signed the same way.
  HttpResponse again;
  try {
    // Posts the same body again, since only the transaction built from it has gone stale.
    again = pumpportal_request(config, body, "Tavrin/2.0");
  } catch (const std::exception& failure) {
    throw ExecutionError("Blockhash expired; requesting a fresh PumpPortal transaction failed: " +
                         redacted(config, failure.what()));
  }
  if (again.status >= 400) {
    throw ExecutionError(redacted(config, "Blockhash expired; requesting a fresh PumpPortal transaction failed: HTTP " +
                                              std::to_string(again.status) + ": " + reply_excerpt(again.body, 600)));
  }
  const solana::Bytes second(again.body.begin(), again.body.end());
  // There is no loop and no Jupiter fallback from here; a second failure, even another expired
  // blockhash, goes to the caller.
  std::tie(result.signature, result.unconfirmed_submission) = sign_and_send(config, second, order, "PumpPortal");
  return result;
}

TradeResult PumpPortalExecutor::jupiter_swap(const ExecutorConfig& config, const TradeOrder& order) {
  // Works in two steps: fetch an order holding an unsigned transaction, then post it back signed
  // for Jupiter to execute. Amounts stay as integer text in the token's smallest unit throughout,
  // which avoids rounding and overflow.
  if (config.jupiter_api_key.empty()) {
    throw ExecutionError(jupiter_key_missing_text());
  }
  if (!config.keypair) {
    throw ExecutionError(config.keypair_error);
  }
  const std::string wallet = config.keypair->public_key_base58();
  const std::string mint(trim_blanks(order.mint));
  const bool buy = order.action == "buy";
  std::string raw;
  int decimals = 9;
  if (buy) {
    const std::optional<std::string> text = decimal_text(order.amount);
    // One SOL is 10^9 lamports, so "0.25" becomes "250000000". An amount that rounds to zero
    // lamports is refused below.
    const std::optional<std::string> lamports = text ? scale_decimal(*text, 9, Rounding::HalfEven) : std::nullopt;
    if (!lamports || compare_integers(*lamports, "0") <= 0) {
      throw ExecutionError("Buy amount must be a valid SOL amount.");
    }
    raw = *lamports;
  } else {
    std::string balance = "0";
    bool found = false;
    // A mint belongs to one of the two token programs, and the order does not say which, so both
    // are asked.
    for (const char* program : {SPL_TOKEN_PROGRAM_ID, TOKEN_2022_PROGRAM_ID}) {
      Json reply;
      try {
        reply = rpc_with(config, "getTokenAccountsByOwner",
                         Json::array({wallet, Json{{"programId", program}},
                                      Json{{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}));
      } catch (const std::exception&) {
        continue;  // a program whose read fails is skipped
      }
      const Json* value = reply.is_object() && reply.contains("value") ? &reply["value"] : nullptr;
      if (value == nullptr || !value->is_array()) {
        continue;
      }
      for (const Json& account : *value) {
        const Json info = account.value("/account/data/parsed/info"_json_pointer, Json(nullptr));
        if (!info.is_object() || info.value("mint", "") != mint) {
          continue;
        }
        const Json amount = info.value("/tokenAmount/amount"_json_pointer, Json(nullptr));
        if (amount.is_string() && is_integer_text(amount.get<std::string>())) {
          // A wallet can hold several accounts for one mint, so they are added up: "1500000" and
          // "250000" give "1750000".
          balance = add_integers(balance, amount.get<std::string>());
          found = true;
        }
        const Json token_decimals = info.value("/tokenAmount/decimals"_json_pointer, Json(nullptr));
        if (token_decimals.is_number_integer()) {
          decimals = token_decimals.get<int>();
        }
      }
    }
    if (!found || compare_integers(balance, "0") <= 0) {
      throw ExecutionError("Jupiter fallback could not find a token balance to sell.");
    }
    if (order.amount.is_string() && order.amount.get<std::string>() == "100%") {
      raw = balance;
    } else {
      const std::optional<std::string> text = decimal_text(order.amount);
      // Rounds down so that a sell never exceeds what was asked: 12.3456789 at 6 decimals gives
      // 12345678. Unreadable text becomes "0", which the next check refuses.
      raw = text ? scale_decimal(*text, decimals, Rounding::TowardZero).value_or("0") : "0";
    }
    if (compare_integers(raw, "0") <= 0 || compare_integers(raw, balance) > 0) {
      throw ExecutionError("Requested sell quantity is invalid or exceeds the wallet balance.");
    }
  }
  const std::string input = buy ? WRAPPED_SOL_MINT : mint;
  const std::string output = buy ? mint : WRAPPED_SOL_MINT;
  // Taken before the request goes out, so the audit reference is not dated later than the quote
  // itself.
  const double quoted_at = runtime_.clock().now_seconds();
  budget_.note_foreground_quote();
  const std::string url = config.jupiter_url + "/swap/v2/order?inputMint=" + url_encode(input) +
                          "&outputMint=" + url_encode(output) + "&amount=" + url_encode(raw) +
                          "&taker=" + url_encode(wallet);
  const Json order_reply = jupiter_json(config, url, nullptr);
  // Each member is tested with contains first, because indexing a const JSON object with a missing
  // key is undefined behaviour.
  const bool usable = order_reply.is_object() && order_reply.contains("transaction") &&
                      order_reply["transaction"].is_string() && !order_reply["transaction"].get<std::string>().empty() &&
                      order_reply.contains("requestId") && !order_reply["requestId"].is_null() &&
                      order_reply["requestId"] != "";
  if (!usable) {
    throw ExecutionError(redacted(config, "Jupiter found no executable route for this token: " +
                                              reply_excerpt(order_reply.dump(), 350)));
  }
  // The order must be for exactly what was asked.
  if (order_reply.contains("inAmount") && !order_reply["inAmount"].is_null()) {
    // Read through decimal_text so that a JSON number and numeric text compare alike, then matched
    // as integers against the amount asked for.
    const std::optional<std::string> asked = decimal_text(order_reply["inAmount"]);
    if (!asked || !is_integer_text(*asked) || compare_integers(*asked, raw) != 0) {
      throw ExecutionError("Refused to sign: the order from Jupiter is for a different amount than asked. Nothing was sent.");
    }
  }
  const std::optional<solana::Bytes> unsigned_tx = solana::base64_decode(order_reply["transaction"].get<std::string>());
  if (!unsigned_tx) {
    throw ExecutionError("Could not sign Jupiter route transaction: ValueError: the transaction is not base64");
  }
  solana::Transaction tx;
  try {
    tx = checked_and_signed(config, *unsigned_tx, order, "Jupiter");
  } catch (const ExecutionError&) {
    throw;
  } catch (const std::exception& failure) {
    throw ExecutionError("Could not sign Jupiter route transaction: " + kind_name_of(failure) + ": " +
                         reply_excerpt(failure.what(), 160));
  }
  TradeResult result;
  result.mint = order.mint;
  result.action = order.action;
  result.amount_sol = order.amount;
  result.route = "Jupiter Swap API v2";
  // Copied in whatever JSON type it came, since it has to go back to Jupiter unchanged with the
  // signed transaction.
  const Json request_id = order_reply["requestId"];
  const Json payload{{"signedTransaction", solana::base64_encode(tx.serialize())}, {"requestId", request_id}};
  Json execution;
  try {
    // From this call on the signed transaction may be under way. An unreadable reply, a timeout or
    // a dropped connection therefore marks the result unconfirmed, whereas an HTTP error or a
    // connection that was never made is still thrown.
    execution = jupiter_json(config, config.jupiter_url + "/swap/v2/execute", &payload);
  } catch (const ExecutionError&) {
    throw;
  } catch (const JsonDecodeError&) {
    execution = nullptr;
    result.unconfirmed_submission = true;
  } catch (const ConnectionError& error) {
    if (never_reached_peer(error)) {
      throw;
    }
    result.unconfirmed_submission = true;
  } catch (const TimeoutError&) {
    result.unconfirmed_submission = true;
  }
  if (result.unconfirmed_submission) {
    // Without a usable reply, the signature made locally is the only handle for finding out what
    // happened.
    result.signature = tx.signature_base58();
  } else {
    // A null or non-object reply fails here instead of being indexed, and letter case in the
    // status does not matter.
    const bool success = execution.is_object() && execution.contains("status") && execution["status"].is_string() &&
                         ascii_lower(execution["status"].get<std::string>()) == "success";
    if (!success) {
      throw ExecutionError(redacted(config, "Jupiter execution did not confirm success: " + reply_excerpt(execution.dump(), 400)));
    }
    if (!execution.contains("signature") || !execution["signature"].is_string() ||
        execution["signature"].get<std::string>().empty()) {
      throw ExecutionError(
          "Jupiter reported success without a transaction signature; check Jupiter status before retrying.");
    }
    result.signature = execution["signature"].get<std::string>();
    result.execution = execution;
  }
  // Only a sell gets a reference, as its output is SOL and can be compared with the expected
  // amount.
  if (!buy) {
    Json reference = Json::object();
    reference["mint"] = mint;
    DecimalSum out;
    const std::optional<std::string> out_text = decimal_text(order_reply.value("outAmount", Json(nullptr)));
    // Appending "e-9" turns lamports into SOL without floating-point division: "1500000000"
    // becomes "1500000000e-9", or 1.5. A missing or unreadable amount is stored as null.
    reference["expected_sol"] = out_text && out.add(*out_text + "e-9", 1) ? Json(out.to_double()) : Json(nullptr);
    // Kept as a JSON integer while it fits in 64 bits. A larger value, such as
    // 18446744073709551616, would parse as floating point and lose digits, so it stays text.
    reference["token_raw_amount"] = Json::parse(raw, nullptr, false).is_number_integer() ? Json::parse(raw) : Json(raw);
    reference["token_decimals"] = decimals;
    reference["source"] = "Jupiter execution order";
    reference["quoted_at"] = quoted_at;
    // Held in a named variable because items() refers to the object, and a temporary could be gone
    // before the loop runs. The summary is merged last, so any key it shares with the fields above
    // replaces them.
    const Json summary = route_summary(order_reply);
    for (const auto& [key, value] : summary.items()) {
      reference[key] = value;
    }
    result.quote_audit_reference = std::move(reference);
  }
  return result;
}

}  // namespace tavrin
