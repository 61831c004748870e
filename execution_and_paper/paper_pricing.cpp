/*
 * Turns a requested buy or sell into a simulated fill and keeps a bounded store of exact-size
 * route quotes to price it from. `estimate` asks `cached_locked` for a quote under `lock_`; that
 * lookup may also add an order to `pending_`, from which `work_once` later takes one, runs `fetch`
 * without the lock and writes to `cache_` or `retry_`. A fill therefore uses a route quote only
 * after an earlier call asked for the same side, mint and size, and the liquidity formula covers
 * the wait. Nothing is queued until `start` has set `running_`.
 */
#include "execution_and_paper/paper_pricing.h"

#include <pthread.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "market_data/mint.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/quote_validation.h"

namespace tavrin {

namespace {

using boost::multiprecision::cpp_int;

// 2^64 − 1, the upper bound for both the amount sent in an order and the output accepted from a
// reply. The shift runs on a `cpp_int` because shifting a 64-bit integer by 64 is undefined.
const cpp_int& max_raw() {
  static const cpp_int value = (cpp_int(1) << 64) - 1;
  return value;
}

// Gives 1 for an exponent of zero or less. The loop runs once per power, so callers keep the
// exponent bounded.
cpp_int pow10(int exponent) {
  cpp_int value = 1;
  for (int i = 0; i < exponent; ++i) {
    value *= 10;
  }
  return value;
}

// A whole number from an amount field as the order endpoint sends it (decimal text of digits,
// or a JSON integer); absent for anything else, negatives included.
std::optional<cpp_int> whole_amount(const Json& value) {
  // Tested before the signed case: an unsigned value also counts as an integer, and one above 2^63
  // − 1 would not survive the `int64_t` read below.
  if (value.is_number_unsigned()) {
    return cpp_int(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    return number < 0 ? std::nullopt : std::optional<cpp_int>(cpp_int(number));
  }
  if (!value.is_string()) {
    return std::nullopt;
  }
  const std::string& text = value.get_ref<const std::string&>();
  // Longer than any amount we accept: refused before it is read.
  if (text.empty() || text.size() > 40 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return cpp_int(text);
}

// A decimals value: a whole number 0..18 (booleans and fractions do not count).
std::optional<int> decimals_value(const Json* value) {
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  const double number = value->get<double>();
  // The range test also makes the cast below well defined. A value such as 6.0 passes as 6, while
  // 6.5, −1 and 19 are refused.
  if (!std::isfinite(number) || std::floor(number) != number || number < 0 || number > 18) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

std::string size_key(double size) {
  char buffer[40];
  // Seventeen significant digits tell any two different doubles apart, so two sizes share a key
  // only when they are equal.
  std::snprintf(buffer, sizeof buffer, "%.17g", size);
  return buffer;
}

// The identity of a quote in the cache, the queue, the retry times and the in-flight list. The
// role is not part of it, so a preview and a holding asking for the same side, mint and size share
// one quote.
std::string quote_key(PaperSide side, std::string_view mint, double size) {
  std::string key(side_text(side));
  key.push_back('|');
  key.append(mint);
  key.push_back('|');
  key.append(size_key(size));
  return key;
}

}  // namespace

std::string_view side_text(PaperSide side) noexcept { return side == PaperSide::Buy ? "buy" : "sell"; }

// Exact, case-sensitive match; other text gives an empty result rather than a default side.
std::optional<PaperSide> parse_side(std::string_view text) noexcept {
  if (text == "buy") {
    return PaperSide::Buy;
  }
  if (text == "sell") {
    return PaperSide::Sell;
  }
  return std::nullopt;
}

// A missing, non-text or unknown priority falls back to `Entry`, so a mistyped tag loses its
// precedence without an error.
QuoteRole quote_role(const TokenRecord& token) {
  const Json* role = token.extra("_quote_priority");
  if (role != nullptr && role->is_string()) {
    if (*role == "holding") {
      return QuoteRole::Holding;
    }
    if (*role == "preview") {
      return QuoteRole::Preview;
    }
  }
  return QuoteRole::Entry;
}

Json RouteQuote::to_json() const {
  Json out{{"output", output},
           {"source", "Jupiter read-only exact-size quote"},
           {"method", "route_quote"},
           {"estimated", true},
           {"route_fees_included", true}};
  // These keys are written even when the summary lacks them, as null, so readers can rely on their
  // presence.
  for (const char* key : {"router", "venues", "price_impact_pct", "route_fee_bps", "route_fee_mint"}) {
    const Json* value = find_member(summary, key);
    out[key] = value != nullptr ? *value : Json(nullptr);
  }
  out["input_raw_amount"] = input_raw_amount;
  out["output_raw_amount"] = output_raw_amount;
  out["token_decimals"] = token_decimals;
  out["usdc_usd_assumption"] = 1.0;
  out["quoted_at"] = quoted_at;
  out["received_at"] = received_at;
  out["request_latency_ms"] = request_latency_ms;
  out["mark_price"] = mark_price;
  return out;
}

Json PaperFill::to_json() const {
  Json out;
  // Both conditions are needed before `route` is read; a fill marked as a route quote but holding
  // none is written in the estimate's form.
  if (method == FillMethod::RouteQuote && route) {
    out = route->to_json();
  } else {
    out = Json{{"source", "Liquidity-based constant-product estimate"},
               {"method", "liquidity_estimate"},
               {"estimated", true},
               {"route_fees_included", false},
               {"liquidity_usd", liquidity_usd},
               {"assumption", "Balanced constant-product pool; not actual pool reserves or a guaranteed fill"},
               {"quoted_at", quoted_at}};
  }
  // Written after the branch so both forms end with the same fields. For a route quote this sets
  // `output` a second time, with the value `estimate` copied from the quote.
  out["side"] = side_text(side);
  out["requested_size"] = requested_size;
  out["output"] = output;
  out["price"] = price;
  out["fee_usd"] = fee_usd;
  out["slippage_pct"] = slippage_pct;
  out["reference_price"] = reference_price;
  out["additional_network_fee_usd"] = 0.0;
  return out;
}

// The percentage is not range-checked here; `estimate` does that when it prices from liquidity.
FillSettings fill_settings(const Json& settings) {
  FillSettings out;
  out.paper_fee_pct = number_at(settings, "paper_fee_pct", 0.3);
  return out;
}

// Works on the decimal text instead of multiplying the double, which would bring in binary
// rounding. For 1.5 at 6 decimals the text "1.5" gives digits "15", one fraction digit and a shift
// of 0 − 1 + 6 = 5, hence "1500000". For 1e-07 at 6 decimals the shift is −1, 1 / 10 floors to 0
// and the result is absent.
std::optional<std::string> raw_order_amount(double size, int decimals) {
  if (!std::isfinite(size) || !(size > 0.0) || decimals < 0) {
    return std::nullopt;
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, size);
  if (written.ec != std::errc()) {
    return std::nullopt;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  // Shortest form: digits, an optional fraction, an optional exponent ("1.5", "1e-07", "2.5e+20").
  std::string digits;
  int exponent = 0;
  std::size_t i = 0;
  int fraction_digits = 0;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
      continue;
    }
    digits.push_back(text[i]);
    if (in_fraction) {
      ++fraction_digits;
    }
  }
  if (i < text.size()) {
    int parsed = 0;
    const char* begin = text.data() + i + 1;
    // `std::from_chars` accepts a leading minus but not a plus, so the plus of "2.5e+20" is
    // skipped first.
    if (*begin == '+') {
      ++begin;
    }
    if (std::from_chars(begin, text.data() + text.size(), parsed).ec != std::errc()) {
      return std::nullopt;
    }
    exponent = parsed;
  }
  // The exponent and the decimals raise the power of ten, and each fraction digit collected
  // without its point lowers it by one. The limits that follow also bound the loop in `pow10`.
  const int shift = exponent - fraction_digits + decimals;
  // Anything shifted this far is either zero or beyond 2^64 − 1.
  if (shift > 40 || shift < -400) {
    return std::nullopt;
  }
  cpp_int raw(digits);
  if (shift >= 0) {
    raw *= pow10(shift);
  } else {
    raw /= pow10(-shift);  // positive values: division floors
  }
  // Checked after the flooring, so a positive size smaller than one raw unit is refused instead of
  // becoming an order for nothing.
  if (raw <= 0 || raw > max_raw()) {
    return std::nullopt;
  }
  return raw.str();
}

// ---- OrderedCache ----

template <typename V>
const V* PaperPricing::OrderedCache<V>::find(const std::string& key) const {
  // The pointer leads into the map and stays good only until that key is evicted or overwritten,
  // so callers use or copy the value while still holding `lock_`.
  const auto found = values_.find(key);
  return found == values_.end() ? nullptr : &found->second;
}

// `order_` lists each key of `values_` once, oldest entry first. The early return for a known key
// keeps it that way: appending the key again would let a later eviction remove it too soon.
template <typename V>
void PaperPricing::OrderedCache<V>::put(const std::string& key, V value) {
  const auto found = values_.find(key);
  if (found != values_.end()) {
    found->second = std::move(value);
    return;
  }
  // Makes room before inserting, so the size does not pass the limit. Erasing the front shifts the
  // whole vector, which is acceptable at limits of a few hundred keys.
  while (values_.size() >= limit_ && !order_.empty()) {
    values_.erase(order_.front());
    order_.erase(order_.begin());
  }
  values_.emplace(key, std::move(value));
  order_.push_back(key);
}

// ---- PaperPricing ----

PaperPricing::PaperPricing(const Runtime& runtime, QuoteBudget& budget, PaperPricingOptions options)
    : runtime_(runtime), clock_(runtime.clock()), budget_(budget), options_(options), http_(runtime.http_client()) {}

// The flag is set under `stop_mutex_` so the worker cannot miss it between testing the condition
// and going to sleep. The join must finish before the members go away, because the worker uses
// them; a request already running is waited for, not cut short.
PaperPricing::~PaperPricing() {
  {
    std::lock_guard guard(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

void PaperPricing::start() {
  std::lock_guard guard(lock_);
  if (running_) {
    return;
  }
  // Set even when no thread is spawned, because `cached_locked` queues orders only while this is
  // true.
  running_ = true;
  if (options_.spawn_worker) {
    worker_ = std::thread([this] { worker_loop(); });
    // On Linux a name holds at most 15 characters plus the terminator, and a longer one is
    // rejected rather than shortened.
    pthread_setname_np(worker_.native_handle(), "paper-route-quo");  // "paper-route-quotes", cut to the OS limit
  }
}

bool PaperPricing::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

PaperFill PaperPricing::estimate(PaperSide side, const TokenRecord& token, double size, const FillSettings& settings) {
  // Runs before the cache lookup, so a token with a market data problem neither gets a cached
  // price nor queues a quote.
  if (const std::optional<std::string> problem = paper_quote_problem(token, clock_.now_ms())) {
    throw ValueError("Paper pricing waiting for verified market data: " + *problem);
  }
  const double reference = token.price.value_or(0.0);
  // The comparisons are written as negations so that NaN is refused too.
  if (!(reference > 0.0) || !(size > 0.0) || !std::isfinite(reference) || !std::isfinite(size)) {
    throw ValueError("Positive price and order size required for paper pricing");
  }
  const double now = clock_.now_seconds();

  PaperFill fill;
  fill.side = side;
  fill.requested_size = size;
  fill.reference_price = reference;
  fill.quoted_at = now;

  std::optional<RouteQuote> quote;
  {
    std::lock_guard guard(lock_);
    // Returns a copy, so the rest of the pricing runs without the lock. The order may already be
    // queued when a check below throws, which lets a token without liquidity be priced on a later
    // call.
    quote = cached_locked(side, token, size, now);
  }
  if (quote) {
    fill.method = FillMethod::RouteQuote;
    fill.output = quote->output;
    // The paper fee belongs to the liquidity formula only; a route quote's output already includes
    // its route fees.
    fill.fee_usd = 0.0;
    fill.quoted_at = quote->quoted_at;
    fill.route = std::move(quote);
  } else {
    double liquidity = token.liquidity.value_or(0.0);
    // The extra field is read only when the typed one is absent; a typed liquidity of zero stays
    // zero and is refused below.
    if (!token.liquidity) {
      liquidity = number(token.extra("liquidity"), 0.0);  // a provider mapping such as {"usd": 8000}
    }
    // A balanced pool holds half of its value on each side, so 10000 USD of liquidity means a
    // reserve of 5000.
    const double reserve = liquidity / 2.0;
    if (!(reserve > 0.0)) {
      throw ValueError(
          "Paper fill needs a fresh route quote or positive pool liquidity; no fixed slippage assumed");
    }
    const double fee_fraction = settings.paper_fee_pct / 100.0;
    // Exactly 100 percent is refused as well, since the fraction must stay below 1.
    if (!(fee_fraction >= 0.0 && fee_fraction < 1.0)) {
      throw ValueError("Paper fee must be between 0 and 100 percent");
    }
    fill.method = FillMethod::LiquidityEstimate;
    fill.liquidity_usd = liquidity;
    // Both sides shrink the ideal result by 1 + trade value / reserve. With a reserve of 5000 and
    // a price of 0.5, buying for 100 USD gives 200 / 1.02, about 196.08 tokens, and selling 200
    // tokens gives 100 / 1.02, about 98.04 USD. The fee is in USD on both sides and is kept apart
    // from `output`.
    if (side == PaperSide::Buy) {
      fill.output = size / reference / (1.0 + size / reserve);
      fill.fee_usd = size * fee_fraction;
    } else {
      const double value = size * reference;
      fill.output = value / (1.0 + value / reserve);
      fill.fee_usd = fill.output * fee_fraction;
    }
  }
  // Must come before the price step, because a buy divides by `output`.
  if (!std::isfinite(fill.output) || !(fill.output > 0.0) || !std::isfinite(fill.fee_usd) || fill.fee_usd < 0.0) {
    throw ValueError("Invalid paper fill estimate");
  }
  // Slippage is positive when the fill is worse than the reference, hence the mirrored formulas.
  // The buy above costs 0.51 per token, 2 percent over 0.5; the sell brings about 0.4902, some
  // 1.96 percent under. A route better than the reference gives a negative figure.
  if (side == PaperSide::Buy) {
    fill.price = size / fill.output;
    fill.slippage_pct = (fill.price / reference - 1.0) * 100.0;
  } else {
    fill.price = fill.output / size;
    fill.slippage_pct = (1.0 - fill.price / reference) * 100.0;
  }
  return fill;
}

std::optional<RouteQuote> PaperPricing::cached_locked(PaperSide side, const TokenRecord& token, double size,
                                                      double now) {
  const std::string key = quote_key(side, token.mint.str(), size);
  const double reference = token.price.value_or(0.0);
  const RouteQuote* cached = cache_.find(key);
  bool usable = false;
  double age = 0.0;
  if (cached != nullptr) {
    age = now - cached->quoted_at;
    // A negative age, possible when the clock is set back, makes the quote unusable. The mark test
    // drops a quote once the price has moved: a mark of 1.002 against a reference of 1 passes at
    // 0.002, while 1.003 fails.
    usable = age >= 0.0 && age <= QUOTE_FRESH_SECONDS && reference > 0.0 &&
             std::fabs(cached->mark_price / reference - 1.0) <= MARK_TOLERANCE;
  }
  const double* retry_at = retry_.find(key);
  const bool in_flight = std::find(inflight_.begin(), inflight_.end(), key) != inflight_.end();
  // A quote aged 2 to 5 seconds is still returned but already asks for its replacement, so
  // repeated calls need not fall back to the formula between fetches. A key waiting out its retry
  // time or being fetched is not queued again.
  if (running_ && (retry_at == nullptr || now >= *retry_at) && (!usable || age >= QUOTE_REFRESH_SECONDS) &&
      !in_flight) {
    queue_locked(key, side, token, size, quote_role(token));
  }
  if (usable) {
    return *cached;
  }
  return std::nullopt;
}

void PaperPricing::queue_locked(const std::string& key, PaperSide side, const TokenRecord& token, double size,
                                QuoteRole role) {
  // A newer size replaces an older one of the same side, mint and role.
  const std::string& mint = token.mint.str();
  // The entry with the same key is spared, because it is updated below and keeps its turn. Entries
  // of other roles stay, so a preview cannot push out a holding's order of a different size.
  std::erase_if(pending_, [&](const Pending& entry) {
    return entry.key != key && entry.side == side && entry.role == role && entry.token.mint.str() == mint;
  });
  const auto is_key = [&](const Pending& entry) { return entry.key == key; };
  const bool queued = std::any_of(pending_.begin(), pending_.end(), is_key);
  // Only a new holding order may push another out of a full queue, and it takes the earliest entry
  // that is not a holding. If all are holdings, nothing is evicted and the new order is not added.
  if (!queued && pending_.size() >= MAX_PENDING && role == QuoteRole::Holding) {
    auto evict = std::find_if(pending_.begin(), pending_.end(),
                              [](const Pending& entry) { return entry.role != QuoteRole::Holding; });
    if (evict != pending_.end()) {
      pending_.erase(evict);
    }
  }
  // Looked up after any eviction, so the iterator is valid; an existing entry keeps its place.
  const auto existing = std::find_if(pending_.begin(), pending_.end(), is_key);
  // The token copy is refreshed along with the size and role, so the fetched quote carries the
  // price of the latest request as its mark. A new key that finds the queue full is dropped
  // without an error; a later `estimate` can ask again.
  if (existing != pending_.end()) {
    existing->side = side;
    existing->token = token;
    existing->size = size;
    existing->role = role;
  } else if (pending_.size() < MAX_PENDING) {
    pending_.push_back(Pending{key, side, token, size, role});
  }
}

// Needs a non-empty queue and the lock. Holdings go first, but after three in a row the earliest
// other order gets a turn, which sets the count back to 0. With only holdings queued the count
// runs on past three, so the next other order to arrive is served at once.
std::size_t PaperPricing::next_index_locked() {
  const auto first_other = std::find_if(pending_.begin(), pending_.end(),
                                        [](const Pending& entry) { return entry.role != QuoteRole::Holding; });
  const auto first_holding = std::find_if(pending_.begin(), pending_.end(),
                                          [](const Pending& entry) { return entry.role == QuoteRole::Holding; });
  auto chosen = pending_.begin();
  if (held_burst_ >= HOLDING_BURST && first_other != pending_.end()) {
    chosen = first_other;
  } else if (first_holding != pending_.end()) {
    chosen = first_holding;
  }
  held_burst_ = chosen->role == QuoteRole::Holding ? held_burst_ + 1 : 0;
  return static_cast<std::size_t>(chosen - pending_.begin());
}

bool PaperPricing::work_once() {
  Pending order;
  {
    std::lock_guard guard(lock_);
    // The order of the tests matters: an empty queue returns before a quote is reserved from the
    // shared budget.
    if (pending_.empty() || !budget_.reserve_background_quote()) {
      return false;
    }
    const std::size_t index = next_index_locked();
    order = std::move(pending_[index]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    // Recorded before the lock is released, so an `estimate` running during the fetch sees the key
    // and does not queue it twice.
    inflight_.push_back(order.key);
  }
  std::optional<RouteQuote> quote;
  try {
    quote = fetch(order.side, order.token, order.size);
  } catch (const std::exception&) {
    // Not reported: the key waits and callers use the liquidity estimate meanwhile.
  }
  std::lock_guard guard(lock_);
  if (quote) {
    cache_.put(order.key, std::move(*quote));
  } else {
    // A failure at second 100 keeps the key from being queued until second 115.
    retry_.put(order.key, clock_.now_seconds() + RETRY_SECONDS);
  }
  // Done under the same lock as the store above, so no caller finds the key neither in flight nor
  // settled.
  std::erase(inflight_, order.key);
  return true;
}

void PaperPricing::worker_loop() {
  while (true) {
    bool took = false;
    try {
      took = work_once();
    } catch (const std::exception&) {
      took = false;  // the worker never dies of one bad order
    }
    std::unique_lock guard(stop_mutex_);
    // The long pause spaces out requests after an order was taken; the short one polls for new
    // orders or budget. Either ends early when the destructor signals.
    const auto pause = took ? std::chrono::milliseconds(2100) : std::chrono::milliseconds(100);
    if (stop_cv_.wait_for(guard, pause, [this] { return stopping_; })) {
      return;
    }
  }
}

// Tries the token record, then the cache, then the RPC. The lock covers only the cache accesses,
// never the call, and a failure raises, which `work_once` turns into a retry time.
int PaperPricing::token_decimals(const std::string& mint, const TokenRecord& token) {
  std::optional<int> decimals = decimals_value(token.extra("decimals"));
  if (!decimals) {
    std::lock_guard guard(lock_);
    if (const int* cached = decimals_.find(mint)) {
      decimals = *cached;
    }
  }
  if (decimals) {
    return *decimals;
  }
  RequestOptions options;
  options.user_agent = std::string(PAPER_QUOTE_USER_AGENT);
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.timeout = std::chrono::milliseconds(2000);
  const std::string url = endpoint(runtime_.env(), "SOLANA_RPC_URL", SOLANA_RPC_DEFAULT_URL);
  const Json body{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "getTokenSupply"},
                  {"params", Json::array({mint, {{"commitment", "confirmed"}}})}};
  const Json reply = http_->post_json(url, body, options);
  const Json* result = find_member(reply, "result");
  const Json* value = result != nullptr ? find_member(*result, "value") : nullptr;
  // A reply lacking any of the nested fields arrives here as null and ends in the same error as an
  // unreadable value.
  decimals = decimals_value(value != nullptr ? find_member(*value, "decimals") : nullptr);
  if (!decimals) {
    throw ValueError("invalid decimals");
  }
  std::lock_guard guard(lock_);
  decimals_.put(mint, *decimals);
  return *decimals;
}

RouteQuote PaperPricing::fetch(PaperSide side, const TokenRecord& token, double size) {
  const std::string mint = token.mint.str();
  if (!is_valid_mint(mint)) {
    throw ValueError("invalid mint");
  }
  const int decimals = token_decimals(mint, token);
  const bool sell = side == PaperSide::Sell;
  const std::string input_mint = sell ? mint : std::string(USDC_MINT);
  const std::string output_mint = sell ? std::string(USDC_MINT) : mint;
  // The amount is in units of the input mint: a buy for 25 USD is sent as 25000000 at USDC's six
  // decimals, while a sell uses the token's own.
  const std::optional<std::string> raw = raw_order_amount(size, sell ? decimals : USDC_DECIMALS);
  if (!raw) {
    throw ValueError("invalid raw order size");
  }

  RequestOptions options;
  options.user_agent = std::string(PAPER_QUOTE_USER_AGENT);
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.timeout = std::chrono::milliseconds(2000);
  const std::optional<std::string> key = runtime_.env().get("JUPITER_API_KEY");
  if (key) {
    std::string trimmed = *key;
    const auto first = trimmed.find_first_not_of(" \t\r\n");
    const auto last = trimmed.find_last_not_of(" \t\r\n");
    // A key of blanks only becomes empty and no header is sent, as if the variable were not set.
    trimmed = first == std::string::npos ? "" : trimmed.substr(first, last - first + 1);
    if (!trimmed.empty()) {
      options.headers.emplace_back("x-api-key", trimmed);
      options.secrets.push_back(trimmed);
    }
  }
  const std::string url = endpoint(runtime_.env(), "TAVRIN_JUPITER_URL", JUPITER_DEFAULT_URL) +
                          "/swap/v2/order?inputMint=" + input_mint + "&outputMint=" + output_mint +
                          "&amount=" + *raw;

  RouteQuote quote;
  // Taken before the request, so the freshness age includes the network time: an answer that took
  // 1.5 seconds is already 1.5 seconds old. The latency uses the monotonic clock, which setting
  // the wall clock does not disturb.
  quote.quoted_at = clock_.now_seconds();
  const double started = clock_.monotonic();
  const Json reply = http_->get_json(url, options);
  quote.received_at = clock_.now_seconds();
  quote.request_latency_ms = (clock_.monotonic() - started) * 1000.0;

  if (!reply.is_object()) {
    throw ValueError("invalid quote");
  }
  const Json* error_code = find_member(reply, "errorCode");
  const Json* transaction = find_member(reply, "transaction");
  const Json* in_amount = find_member(reply, "inAmount");
  // A missing amount becomes 0, which cannot equal the order's raw amount of at least 1, so it is
  // refused by the same comparison as a wrong one.
  const std::optional<cpp_int> in_value = in_amount != nullptr ? whole_amount(*in_amount) : cpp_int(0);
  if ((error_code != nullptr && !error_code->is_null()) || (transaction != nullptr && !transaction->is_null()) ||
      !in_value || *in_value != cpp_int(*raw)) {
    throw ValueError("invalid quote");
  }
  const Json* reply_input = find_member(reply, "inputMint");
  const Json* reply_output = find_member(reply, "outputMint");
  // The mints are compared only when the reply repeats them; their absence is accepted.
  if ((reply_input != nullptr && *reply_input != input_mint) ||
      (reply_output != nullptr && *reply_output != output_mint)) {
    throw ValueError("quote mint mismatch");
  }
  const Json* out_amount = find_member(reply, "outAmount");
  const std::optional<cpp_int> out_value = out_amount != nullptr ? whole_amount(*out_amount) : std::nullopt;
  // Missing, unreadable, zero or beyond any real token supply: not a route output.
  if (!out_value || *out_value <= 0 || *out_value > max_raw()) {
    throw ValueError("no route output");
  }
  const int out_decimals = sell ? USDC_DECIMALS : decimals;
  // 1500000 raw units at 6 decimals become 1.5. The conversion may round above 2^53, so the raw
  // text is kept separately below.
  const double output = out_value->convert_to<double>() / std::pow(10.0, out_decimals);
  if (!std::isfinite(output) || !(output > 0.0)) {
    throw ValueError("no route output");
  }
  quote.output = output;
  quote.summary = route_summary(reply);
  quote.input_raw_amount = *raw;
  quote.output_raw_amount = out_amount->is_string() ? out_amount->get<std::string>() : out_amount->dump();
  quote.token_decimals = decimals;
  // The price the quote was requested against; `cached_locked` later compares it with the current
  // one.
  quote.mark_price = token.price.value_or(0.0);
  return quote;
}

// The token is taken by value so the preview tag stays on this copy. The sell is sized by the
// buy's output, so when a route quote replaces the buy's estimate the sell gets a new size and
// key, and its older queued preview is dropped.
Json PaperPricing::preview_round_trip(TokenRecord token, double amount, const FillSettings& settings) {
  token.set_extra("_quote_priority", "preview");
  const PaperFill buy = estimate(PaperSide::Buy, token, amount, settings);
  const PaperFill sell = estimate(PaperSide::Sell, token, buy.output, settings);
  return round_trip(buy.to_json(), sell.to_json(), amount);
}

std::vector<PaperPricing::PendingView> PaperPricing::pending() const {
  std::lock_guard guard(lock_);
  std::vector<PendingView> out;
  out.reserve(pending_.size());
  for (const Pending& entry : pending_) {
    out.push_back(PendingView{entry.side, entry.token.mint.str(), entry.size, entry.role});
  }
  return out;
}

// Counts stored quotes, including those too old to be used, since age alone does not remove an
// entry.
std::size_t PaperPricing::cached_count() const {
  std::lock_guard guard(lock_);
  return cache_.size();
}

}  // namespace tavrin
