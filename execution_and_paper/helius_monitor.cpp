/*
 * Watches one wallet through read-only RPC calls, keeps the last complete snapshot and reports
 * newly seen transactions to an event sink. The worker thread runs loop(), which calls
 * poll_once(); that fetches without holding lock_ and publishes under it, provided the generation,
 * wallet and key are still those it began with. snapshot() joins the stored data with the present
 * settings and status. lock_ guards the data, seen signatures, error and next poll time,
 * poll_lock_ admits one poll at a time, and thread_lock_ covers starting and stopping.
 */
#include "execution_and_paper/helius_monitor.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "execution_and_paper/exact_amounts.h"
#include "market_data/helius_endpoints.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/runtime.h"
#include "platform/state_json.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

constexpr std::string_view MONITOR_BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr const char* MONITOR_TOKEN_PROGRAMS[] = {"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",
                                          "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb"};
// rpc() refuses a method that is not listed here, which keeps the monitor to reading; a new call
// needs its entry first.
constexpr const char* ALLOWED_METHODS[] = {"getHealth", "getBalance", "getTokenAccountsByOwner",
                                           "getSignaturesForAddress"};

constexpr const char* NOT_PERMITTED = "Monitoring method is not permitted.";
constexpr const char* NO_KEY = "Save a Helius API key first.";
constexpr const char* KEY_REJECTED = "Helius rejected the API key.";
constexpr const char* ACCESS_DENIED = "Helius access denied. Check your account permissions.";
constexpr const char* RATE_LIMITED = "Helius rate or credit limit reached; monitoring is temporarily paused.";
constexpr const char* SERVER_ERROR = "Helius returned a server error.";
constexpr const char* CONNECTION_FAILED = "Helius connection failed or returned invalid JSON.";
constexpr const char* REQUEST_FAILED = "Helius RPC request failed. Check your key, credits and wallet address.";
constexpr const char* UNHEALTHY = "Helius RPC is not reporting healthy status.";
constexpr const char* CONNECTED = "Helius mainnet RPC connected. Wallet monitoring is read-only.";
constexpr const char* INVALID_WALLET = "Set a valid public wallet address for Helius monitoring.";
constexpr const char* INCOMPLETE = "Helius wallet response is incomplete; previous snapshot retained.";
constexpr const char* GENERIC_FAILURE = "Helius monitoring failed; previous confirmed snapshot retained.";

std::string monitor_trimmed(std::string_view text) { return std::string(trim_blanks(text)); }

// Checks length and alphabet without decoding, so a text that passes has the right form but need
// not name an existing account.
bool base58_text(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return MONITOR_BASE58.find(c) != std::string_view::npos; });
}

// A whole number from JSON: an integer, or integer text; nothing otherwise.
std::optional<std::string> integer_text(const Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    return value->dump();
  }
  // The digits stay text, so an amount beyond what a double or a 64-bit integer holds exactly
  // loses nothing.
  if (value->is_string()) {
    std::string text = monitor_trimmed(value->get<std::string>());
    if (is_integer_text(text)) {
      return text;
    }
  }
  return std::nullopt;
}

std::optional<int> small_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) {
    return std::nullopt;
  }
  const int64_t number = value->get<int64_t>();
  // The range is tested before the cast, so narrowing to int cannot change the number.
  if (number < -1000 || number > 1000) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

// raw / 10^decimals as a number (the nearest double of the exact decimal).
double monitor_shifted(const std::string& raw, int decimals) {
  DecimalSum sum;
  std::string text = raw;
  if (decimals > 0) {
    const bool negative = !text.empty() && text.front() == '-';
    std::string digits = negative ? text.substr(1) : text;
    // Short numbers are padded to leave one digit before the point: raw "5" with 3 decimals
    // becomes "0005", then "0.005", while "1500" becomes "1.500". The sign was taken off first, so
    // the zeros go behind it.
    if (digits.size() <= static_cast<std::size_t>(decimals)) {
      digits.insert(0, static_cast<std::size_t>(decimals) - digits.size() + 1, '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
    text = (negative ? "-" : "") + digits;
  }
  sum.add(text, 1);
  return sum.to_double();
}

// Compares as text, so the length of the amount does not matter.
bool positive_integer(const std::string& text) {
  return compare_integers(text, "0") > 0;
}

}  // namespace

// The limit on remembered signatures is at least 20 because one poll can bring 20. With a limit of
// 5, a poll would forget 15 of its own rows and the next one would report them as new.
HeliusMonitor::HeliusMonitor(HeliusMonitorParts parts)
    : runtime_(parts.runtime),
      storage_(parts.storage),
      wallet_getter_(std::move(parts.wallet_getter)),
      event_sink_(std::move(parts.event_sink)),
      http_(parts.runtime.http_client()),
      seen_limit_(std::max<std::size_t>(parts.seen_limit, 20)) {
  // Checked once here, since wallet() and poll_once() call these functions without testing them.
  if (!wallet_getter_ || !event_sink_) {
    throw std::invalid_argument("The wallet monitor needs a wallet getter and an event sink");
  }
}

// Stops the worker and waits for it. A poll already under way is finished first, so this can last
// as long as its remaining requests.
HeliusMonitor::~HeliusMonitor() {
  std::thread thread;
  {
    std::lock_guard guard(thread_lock_);
    stopping_ = true;
    // The thread is moved out so that the join happens without thread_lock_. The worker needs that
    // lock to leave wait_for_stop(), and joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

std::string HeliusMonitor::api_key() const {
  return monitor_trimmed(runtime_.env().get_or("HELIUS_API_KEY", ""));
}

bool HeliusMonitor::configured() const { return !api_key().empty(); }

// Seconds between polls, read afresh on each call: 5 gives 15, 9999 gives 3600, and a missing or
// non-integer text gives 60.
int HeliusMonitor::interval() const {
  const std::string text = monitor_trimmed(runtime_.env().get_or("HELIUS_POLL_SECONDS", ""));
  // The length limit keeps the number within what std::stoll can return, so the conversion does
  // not throw.
  if (!is_integer_text(text) || text.size() > 12) {
    return 60;
  }
  const int64_t seconds = std::stoll(text);
  return static_cast<int>(std::clamp<int64_t>(seconds, 15, 3600));
}

// A watch address from the environment wins over the wallet getter. poll_once() calls this once
// while holding lock_, so the getter must not call back into snapshot(), reconfigure() or
// seen_count(), which take the same lock.
std::string HeliusMonitor::wallet() const {
  std::string watched = monitor_trimmed(runtime_.env().get_or("HELIUS_WATCH_ADDRESS", ""));
  if (!watched.empty()) {
    return watched;
  }
  return monitor_trimmed(wallet_getter_());
}

bool HeliusMonitor::valid_wallet(std::string_view text) { return base58_text(text, 32, 44); }

// Raising the generation makes a poll in flight discard its outcome, success or failure. Setting
// next_poll_ to zero lifts a pause left by an earlier failure; the worker is not woken and notices
// at its next pass.
void HeliusMonitor::reconfigure() {
  std::lock_guard guard(lock_);
  ++generation_;
  data_ = Json::object();
  last_error_.clear();
  next_poll_ = 0.0;
  seen_.clear();
  seen_order_.clear();
  identity_ = Identity{};
}

// Makes one JSON-RPC call and returns its "result", or throws HeliusError with a text fit for
// display. It takes no lock, so a slow request does not hold up snapshot(). The shape of the
// result is left to the caller to check.
Json HeliusMonitor::rpc(const std::string& method, const Json& params) {
  if (std::find(std::begin(ALLOWED_METHODS), std::end(ALLOWED_METHODS), method) == std::end(ALLOWED_METHODS)) {
    throw HeliusError(NOT_PERMITTED);
  }
  const std::string key = api_key();
  if (key.empty()) {
    throw HeliusError(NO_KEY);
  }
  // The key rides in the query as the provider's scheme demands; the address never enters a
  // text, and the client's own texts (which name it redacted) are not passed on either.
  HttpRequest request;
  request.method = "POST";
  std::string base;
  try {
    base = helius_rpc_url(runtime_.env());
  } catch (const ValueError& error) {
    throw HeliusError(error.what());  // the setting's own problem; it never holds the key
  }
  // Trailing slashes are dropped because the query is joined with its own "/".
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  request.url = base + "/?api-key=" + url_encode(key);
  request.body = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  request.options.user_agent = "Tavrin/2.0";
  request.options.headers = {{"Content-Type", "application/json"}};
  request.options.timeout = std::chrono::milliseconds(10000);
  request.options.secrets = {key};
  HttpResponse response;
  try {
    response = http_->perform(request);
  } catch (const std::exception&) {
    throw HeliusError(CONNECTION_FAILED);
  }
  switch (response.status) {
    case 401:
      throw HeliusError(KEY_REJECTED);
    case 403:
      throw HeliusError(ACCESS_DENIED);
    case 429:
      throw HeliusError(RATE_LIMITED);
    // Other statuses from 400 up, 404 as well as 500, share one text; lower ones go on to the
    // body.
    default:
      if (response.status >= 400) {
        throw HeliusError(SERVER_ERROR);
      }
  }
  Json reply;
  try {
    reply = parse_outside_json(response.body);
  } catch (const std::exception&) {
    throw HeliusError(CONNECTION_FAILED);
  }
  if (!reply.is_object()) {
    throw HeliusError(REQUEST_FAILED);
  }
  // An "error" member counts as a failure when it holds something: null, false, an empty string
  // and an empty object or array are taken as no error.
  if (const Json* error = find_member(reply, "error"); error != nullptr && !error->is_null() &&
                                                       !(error->is_structured() && error->empty()) &&
                                                       !(error->is_string() && error->get_ref<const std::string&>().empty()) &&
                                                       !(error->is_boolean() && !error->get<bool>())) {
    throw HeliusError(REQUEST_FAILED);
  }
  const Json* result = find_member(reply, "result");
  if (result == nullptr) {
    throw HeliusError(REQUEST_FAILED);
  }
  return *result;
}

// Calls rpc() directly and leaves the monitor's state alone: a failure reaches the caller as
// HeliusError without setting last_error_ or delaying the next poll.
Json HeliusMonitor::test() {
  const Json health = rpc("getHealth", Json::array());
  if (!health.is_string() || health.get<std::string>() != "ok") {
    throw HeliusError(UNHEALTHY);
  }
  return Json{{"ok", true}, {"message", CONNECTED}};
}

// Adds up the accounts of each mint over all replies, since an owner can hold one mint in several
// accounts. Raw amounts "1500" and "500" with 3 decimals become raw "2000" and amount 2.0.
Json HeliusMonitor::token_balances(const std::vector<Json>& results) {
  struct Holding {
    std::string mint;
    std::string raw;
    int decimals = 0;
  };
  std::vector<Holding> holdings;  // in the order the mints were first met
  for (const Json& result : results) {
    const Json* accounts = find_member(result, "value");
    if (accounts == nullptr || !accounts->is_array()) {
      continue;
    }
    for (const Json& account : *accounts) {
      const Json* info = find_member(find_member(find_member(find_member(account, "account"), "data"), "parsed"), "info");
      const Json* mint = find_member(info, "mint");
      const Json* amount_field = find_member(info, "tokenAmount");
      const std::optional<std::string> raw = integer_text(find_member(amount_field, "amount"));
      const std::optional<int> decimals = small_integer(find_member(amount_field, "decimals"));
      // A malformed or empty account is skipped, so it does not cost the rest of the snapshot. The
      // tests on raw and decimals must precede their use further along the condition.
      if (mint == nullptr || !mint->is_string() || mint->get_ref<const std::string&>().empty() || !raw ||
          !decimals || *decimals < 0 || *decimals > 30 || !positive_integer(*raw)) {
        continue;
      }
      const std::string& name = mint->get_ref<const std::string&>();
      auto found = std::find_if(holdings.begin(), holdings.end(), [&name](const Holding& h) { return h.mint == name; });
      if (found == holdings.end()) {
        // The first account met fixes the mint's decimals. One with another scale is left out,
        // because raw amounts of different scales cannot be added.
        holdings.push_back(Holding{name, *raw, *decimals});
      } else if (found->decimals == *decimals) {
        found->raw = add_integers(found->raw, *raw);
      }
    }
  }
  Json tokens = Json::array();
  for (const Holding& holding : holdings) {
    tokens.push_back(Json{{"mint", holding.mint},
                          {"amount", monitor_shifted(holding.raw, holding.decimals)},
                          {"raw_amount", holding.raw},
                          {"decimals", holding.decimals}});
  }
  return tokens;
}

// The caller must hold lock_. The set answers lookups and the queue keeps the order of arrival;
// both hold the same signatures, so they must change together. A known signature keeps its old
// place in the queue.
void HeliusMonitor::remember_locked(const std::string& signature) {
  if (!seen_.insert(signature).second) {
    return;
  }
  seen_order_.push_back(signature);
  while (seen_order_.size() > seen_limit_) {
    // Erase comes before the pop, which destroys the string that the erase refers to.
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

// The caller must hold lock_. data_ is left as it was, so snapshot() goes on showing the last good
// values beside the error.
void HeliusMonitor::fail_locked(const std::string& text, uint64_t generation) {
  // A failure of a poll that a reconfiguration overtook belongs to the old configuration.
  if (generation != generation_) {
    return;
  }
  last_error_ = text;
  next_poll_ = runtime_.clock().now_seconds() + FAILURE_PAUSE_SECONDS;
}

// Fetches, checks and publishes one snapshot. Expected failures end in fail_locked() and are not
// thrown to the caller. Without a key, or while another poll is running, it returns with nothing
// changed.
void HeliusMonitor::poll_once() {
  if (!configured()) {
    return;
  }
  // A second caller gives up instead of queueing, as the running poll is already fetching the same
  // data.
  std::unique_lock poll(poll_lock_, std::try_to_lock);
  if (!poll.owns_lock()) {
    return;
  }
  uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    // This first reading covers failures before the identity is settled. Without it, an invalid
    // wallet would be reported under generation 0, and fail_locked() could drop the message as
    // outdated.
    generation = generation_;
  }
  std::vector<Json> fresh;
  std::string watched;
  try {
    watched = wallet();
    if (!valid_wallet(watched)) {
      throw HeliusError(INVALID_WALLET);
    }
    const Identity identity{watched, api_key()};
    {
      std::lock_guard guard(lock_);
      // Read again under the same lock that settles the identity, so the check before publishing
      // refers to the state these requests start from.
      generation = generation_;
      // Another wallet or key starts from nothing. The old snapshot and signatures go before the
      // first request, so one wallet's data is not mixed with another's.
      if (identity_ != identity) {
        data_ = Json::object();
        seen_.clear();
        seen_order_.clear();
        identity_ = identity;
      }
    }

    const Json confirmed{{"commitment", "confirmed"}};
    const Json balance = rpc("getBalance", Json::array({watched, confirmed}));
    std::vector<Json> token_replies;
    // Each token program needs its own request, because the call filters by a single program id.
    for (const char* program : MONITOR_TOKEN_PROGRAMS) {
      token_replies.push_back(
          rpc("getTokenAccountsByOwner", Json::array({watched, Json{{"programId", program}},
                                                      Json{{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}})));
    }
    const Json signatures =
        rpc("getSignaturesForAddress", Json::array({watched, Json{{"limit", 20}, {"commitment", "confirmed"}}}));

    const Json* lamports = find_member(balance, "value");
    const bool balance_ok = lamports != nullptr && lamports->is_number() && std::isfinite(lamports->get<double>()) &&
                            lamports->get<double>() >= 0;
    const bool tokens_ok = std::all_of(token_replies.begin(), token_replies.end(), [](const Json& reply) {
      const Json* value = find_member(reply, "value");
      return value != nullptr && value->is_array();
    });
    // All the answers are judged before any state changes, so a new balance is not stored beside
    // missing tokens.
    if (!balance_ok || !signatures.is_array() || !tokens_ok) {
      throw HeliusError(INCOMPLETE);
    }

    Json rows = Json::array();
    for (const Json& entry : signatures) {
      const Json* signature = find_member(entry, "signature");
      // An entry without a well-formed signature is skipped, since the signature is what tells new
      // transactions from known ones.
      if (!entry.is_object() || signature == nullptr || !signature->is_string() ||
          !base58_text(signature->get_ref<const std::string&>(), 32, 100)) {
        continue;
      }
      const std::string status = string_at(entry, "confirmationStatus");
      rows.push_back(Json{{"signature", *signature},
                          {"slot", member_or_null(entry, "slot")},
                          {"block_time", member_or_null(entry, "blockTime")},
                          {"failed", !member_or_null(entry, "err").is_null()},
                          {"confirmation", status == "finalized" ? "finalized" : "confirmed"}});
      // The cap holds even if the reply exceeds the requested limit. It matches the smallest
      // seen_limit_, so one poll's rows fit in the memory of signatures.
      if (rows.size() >= 20) {
        break;
      }
    }
    Json snapshot = Json::object();
    snapshot["wallet"] = watched;
    // A SOL is 1e9 lamports: 2500000000 gives 2.5.
    snapshot["sol"] = lamports->get<double>() / 1e9;
    snapshot["tokens"] = token_balances(token_replies);
    snapshot["transactions"] = rows;
    snapshot["updated_at"] = runtime_.clock().now_ms();
    snapshot["source"] = "Helius mainnet RPC";
    snapshot["commitment"] = "confirmed";

    {
      std::lock_guard guard(lock_);
      // Both checks are needed: the generation shows a reconfigure(), while comparing wallet and
      // key catches a change in the environment or the getter made without one.
      if (generation != generation_ || wallet() != identity.wallet || api_key() != identity.key) {
        return;  // overtaken by a reconfiguration or a change of wallet or key
      }
      // The first snapshot of a wallet brings its past transactions, which are remembered but not
      // announced. If the next poll shows two more, those two become events. The comparison must
      // run before the loop that remembers the rows, or none would look new.
      const bool had_snapshot = !data_.empty();
      for (const Json& row : rows) {
        const std::string& signature = row["signature"].get_ref<const std::string&>();
        if (!seen_.contains(signature)) {
          if (had_snapshot) {
            fresh.push_back(row);
          }
        }
      }
      // Oldest first, so that the bound forgets the oldest signatures first.
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        remember_locked((*row)["signature"].get<std::string>());
      }
      data_ = std::move(snapshot);
      last_error_.clear();
      // Saved while lock_ is held, so the file gets the snapshot just published, before a
      // reconfiguration can clear it.
      storage_.save_json(HELIUS_MONITOR_FILE, data_);
    }
  } catch (const HeliusError& failure) {
    // Leaving the try block has already released any inner guard, so lock_ can be taken again
    // here.
    std::lock_guard guard(lock_);
    fail_locked(failure.what(), generation);
    return;
  } catch (const std::exception&) {
    std::lock_guard guard(lock_);
    // The exception's own text is not stored, because last_error_ is shown as the status.
    fail_locked(GENERIC_FAILURE, generation);
    return;
  }
  // Released before the sink is called, so a slow sink does not block the next poll. The rows and
  // the wallet text are local copies that a later poll cannot change.
  poll.unlock();
  // Outside every lock: the sink is the engine's event function.
  for (const Json& row : fresh) {
    const bool failed = row["failed"].get<bool>();
    event_sink_("chain_activity",
                failed ? "Helius observed failed wallet transaction" : "Helius observed confirmed wallet transaction",
                watched, "HELIUS",
                Json{{"signature", row["signature"]}, {"failed", failed}, {"monitoring_only", true}});
  }
}

// The settings, the wallet and the time are read before lock_ is taken, which keeps the getter's
// work outside it. The result is a copy the caller may change.
Json HeliusMonitor::snapshot() const {
  const std::string watched = wallet();
  const bool is_configured = configured();
  const int poll_seconds = interval();
  const int64_t now = runtime_.clock().now_ms();
  std::lock_guard guard(lock_);
  Json view = Json::object();
  // Data fetched for another wallet is withheld, so after a change of wallet the old holdings do
  // not appear under the new address.
  const bool has_snapshot = !data_.empty() && data_.value("wallet", "") == watched;
  if (has_snapshot) {
    view = data_;
  }
  view["configured"] = is_configured;
  view["watch_address"] = watched;
  // An error outranks "Monitoring", even when older values are still being shown.
  if (!last_error_.empty()) {
    view["status"] = last_error_;
  } else if (has_snapshot) {
    view["status"] = "Monitoring";
  } else {
    view["status"] = is_configured ? "Waiting for first confirmed wallet snapshot" : "Not configured";
  }
  if (has_snapshot) {
    const int64_t updated = data_.value("updated_at", int64_t{0});
    const int64_t age = now - updated;
    view["stale"] = age > STALE_AFTER_MS;
    // Milliseconds become seconds with one decimal: 12345 / 100 rounds to 123, which gives 12.3.
    view["age_seconds"] = std::round(static_cast<double>(age) / 100.0) / 10.0;
  } else {
    // Without a snapshot the age is null, not zero, so that missing data does not look fresh.
    view["stale"] = true;
    view["age_seconds"] = nullptr;
  }
  view["poll_interval_seconds"] = poll_seconds;
  return view;
}

// Acts on the worker at its next pass. It does not interrupt a running poll, and a direct call of
// poll_once() ignores it.
void HeliusMonitor::set_services_paused(bool paused) { services_paused_.store(paused); }

bool HeliusMonitor::services_paused() const { return services_paused_.load(); }

std::size_t HeliusMonitor::seen_count() const {
  std::lock_guard guard(lock_);
  return seen_.size();
}

// A second call does nothing, as does one made once stopping has begun, so at most one worker
// exists.
void HeliusMonitor::start() {
  std::lock_guard guard(thread_lock_);
  if (running_ || stopping_) {
    return;
  }
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  pthread_setname_np(thread_.native_handle(), "helius-wallet-m");  // "helius-wallet-monitor", cut to the OS limit
}

// Returns true when stopping and false when the time has run out. The predicate also covers a stop
// signalled before the wait began and wake-ups without cause.
bool HeliusMonitor::wait_for_stop(double seconds) {
  std::unique_lock guard(thread_lock_);
  return wake_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// The worker's body. While paused it looks at the flag four times a second; otherwise it polls
// when due and then waits one interval, so the time a poll takes is added to the spacing.
void HeliusMonitor::loop() {
  for (;;) {
    if (services_paused()) {
      if (wait_for_stop(0.25)) {
        return;
      }
      continue;
    }
    double due = 0.0;
    {
      std::lock_guard guard(lock_);
      due = next_poll_;
    }
    // A success does not move next_poll_, so normally the wait below sets the pace. After a
    // failure, passes are skipped until FAILURE_PAUSE_SECONDS have gone by.
    if (runtime_.clock().now_seconds() >= due) {
      poll_once();
    }
    if (wait_for_stop(static_cast<double>(interval()))) {
      return;
    }
  }
}

}  // namespace tavrin
