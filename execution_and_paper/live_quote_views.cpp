/*
 * Computes two kinds of live estimate: what a held position would return if sold, and what a buy
 * followed by a sale would cost. The held view is calculated on the spot from the executor's
 * stored quote and gives an empty object when a check fails. A preview takes several calls: get
 * validates the input and queues a job, the worker runs the round trip and stores its outcome, and
 * a later get with the same key picks it up. The queue, the pending keys and the results change
 * only under one mutex, which is released while the round trip runs.
 */
#include "execution_and_paper/live_quote_views.h"

#include <pthread.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <optional>

#include "execution_and_paper/exact_amounts.h"
#include "execution_and_paper/liquidity_routes.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace tavrin {

namespace live_quote_views {

// Text is accepted when all of it, apart from spaces and tabs at the ends, is one number: " 1.5 "
// reads as 1.5, while "1.5x" and empty text are refused.
double number(const Json& value) {
  if (value.is_null() || value.is_boolean()) {
    throw ValueError("Numeric observation required");
  }
  if (value.is_number()) {
    const double read = value.get<double>();
    if (!std::isfinite(read)) {
      throw ValueError("Finite observation required");
    }
    return read;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    double read = 0.0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars skips no leading blanks and stops at trailing ones, so both ends are trimmed by
    // hand first.
    while (begin < end && (*begin == ' ' || *begin == '\t')) {
      ++begin;
    }
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) {
      --end;
    }
    const auto [stop, error] = std::from_chars(begin, end, read);
    if (begin == end || error != std::errc() || stop != end) {
      throw ValueError("Numeric observation required");
    }
    // from_chars also accepts the words inf and nan, so a successful parse can still be unusable.
    if (!std::isfinite(read)) {
      throw ValueError("Finite observation required");
    }
    return read;
  }
  throw ValueError("Numeric observation required");
}

}  // namespace live_quote_views

namespace {

using boost::multiprecision::cpp_int;
// The views read every observation through the strict reader above.
double observed(const Json& value) {
  return live_quote_views::number(value);
}

// An older sell quote still gives an estimate, but with pricing_available set to false.
constexpr double FRESH_SELL_QUOTE_SECONDS = 5.0;
constexpr double PREVIEW_REUSE_SECONDS = 10.0;
constexpr std::size_t PREVIEW_QUEUE = 3;
constexpr std::size_t PREVIEW_RESULTS = 64;
constexpr std::size_t PREVIEW_ERROR_CHARS = 240;

// A missing key and a non-object both read as null, so callers need one check only. The result is
// a reference into the object, or to a shared null, and must not outlive the object.
const Json& member(const Json& object, const char* key) {
  static const Json none = nullptr;
  if (!object.is_object()) {
    return none;
  }
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// Whether `quantity` tokens are `raw` units at `decimals`: with the quantity written as its
// shortest decimal text, |Q × 10^decimals − raw| ≤ max(1, |Q × 10^decimals| × 10^-10), exactly.
bool same_quantity(double quantity, const std::string& raw, int decimals) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, quantity);
  if (error != std::errc()) {
    return false;
  }
  // Q = mantissa × 10^exponent, from the text's digits, its point and its exponent.
  std::string digits;
  // 1.5 is collected as digits 15 with exponent -1; at 6 decimals the shift is 5, which gives
  // 1500000 raw units.
  int exponent = 0;
  bool fraction = false;
  for (const char* at = buffer; at < end; ++at) {
    if (*at >= '0' && *at <= '9') {
      digits.push_back(*at);
      if (fraction) {
        --exponent;
      }
    } else if (*at == '.') {
      fraction = true;
    } else if (*at == 'e' || *at == 'E') {
      int written = 0;
      // to_chars writes a plus sign in exponents such as 1e+20, and from_chars does not accept
      // one, so it is skipped.
      const auto parsed = std::from_chars(*(at + 1) == '+' ? at + 2 : at + 1, end, written);
      if (parsed.ec != std::errc()) {
        return false;
      }
      exponent += written;
      break;
    } else if (*at != '-') {
      return false;
    }
  }
  if (digits.empty()) {
    return false;
  }
  const int shift = exponent + decimals;  // Q × 10^decimals = mantissa × 10^shift
  const int scale = shift < 0 ? -shift : 0;
  cpp_int held(digits);
  if (shift > 0) {
    held *= boost::multiprecision::pow(cpp_int(10), shift);
  }
  // Both sides times 10^scale, so that every value is a whole number.
  const cpp_int unit = boost::multiprecision::pow(cpp_int(10), scale);
  // For 1.2345678 at 6 decimals the shift is -1 and both sides are scaled by 10. Raw 1234567 gives
  // 12345670 against 12345678, a difference of 8 within the unit of 10, so they match; raw 1234565
  // differs by 28 and does not.
  const cpp_int quoted = cpp_int(raw) * unit;
  const cpp_int difference = held > quoted ? cpp_int(held - quoted) : cpp_int(quoted - held);
  // The relative limit is tested by multiplying, which keeps it exact. It exceeds one unit only
  // above 10^10 raw units: at 5 × 10^12 it allows a difference of 500.
  return difference <= unit || difference * cpp_int(10'000'000'000LL) <= held;
}

std::optional<std::string> raw_amount(const Json& value) {
  const std::optional<std::string> text = decimal_text(value);
  if (!text || !is_integer_text(*text) || compare_integers(*text, "0") <= 0) {
    return std::nullopt;
  }
  return text;
}

// Seventeen significant digits tell any two different doubles apart, so close amounts or rates do
// not share a result. Of the settings, only the slippage is part of the key.
std::string format_key(const void* executor, const std::string& public_key, const std::string& mint, double usd,
                       double rate, const Json& slippage) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%p|%.17g|%.17g|", executor, usd, rate);
  return std::string(numbers) + public_key + "|" + mint + "|" + slippage.dump();
}

}  // namespace

Json held_exit_view(const PumpPortalExecutor& executor, const std::string& mint, const Json& row, const Json& token,
                    double sol_usd, const Clock& clock) {
  try {
    if (member(row, "buy_tx_metadata_verified") != true ||
        observed(member(row, "fill_accounting_version")) != 2) {
      return Json::object();
    }
    const Json& delta = member(row, "buy_token_delta");
    // A null or zero delta falls back to the row's quantity. A negative delta does not, and is
    // refused by the positive check below.
    double quantity = delta.is_null() ? 0.0 : observed(delta);
    if (quantity == 0.0) {
      quantity = observed(member(row, "quantity"));
    }
    // The cash delta of a buy is negative, so the sign is flipped: -0.1 SOL at an entry rate of
    // 150 costs 15 USD. Proceeds use the current rate instead, so the profit includes the move of
    // SOL itself.
    const double cost =
        -observed(member(row, "buy_trade_cash_delta_sol")) * observed(member(row, "entry_sol_usd"));
    const double rate = sol_usd;
    const double exit_fee = (executor.priority_fee() + BASE_SIGNATURE_FEE_SOL) * rate;
    // Written as negated comparisons so that NaN fails them as well.
    if (!(quantity > 0) || !(cost > 0) || !(rate > 0) || !std::isfinite(rate) || !(exit_fee >= 0)) {
      return Json::object();
    }
    // A copy taken under the executor's audit lock.
    const Json quote = executor.stored_sell_quote(mint);
    if (!quote.is_object() || member(quote, "mint") != mint) {
      return Json::object();
    }
    const std::optional<std::string> raw = raw_amount(member(quote, "token_raw_amount"));
    const Json& decimals = member(quote, "token_decimals");
    // The integer test must come first, because get would throw on text. The range keeps the power
    // of ten in same_quantity small.
    if (!raw || !decimals.is_number_integer() || decimals.get<int64_t>() < 0 || decimals.get<int64_t>() > 18) {
      return Json::object();
    }
    // A quote of another quantity (a partial sale since, a second buy) prices something else.
    if (!same_quantity(quantity, *raw, decimals.get<int>())) {
      return Json::object();
    }
    const double quoted_at = observed(member(quote, "quoted_at"));
    const double age = clock.now_seconds() - quoted_at;
    const double gross = observed(member(quote, "expected_sol")) * rate;
    const double mark = observed(member(token, "price"));
    if (age < 0 || !(gross > 0)) {
      return Json::object();
    }
    // A fee larger than the gross gives 0, so the loss shown never exceeds the cost.
    const double proceeds = std::max(0.0, gross - exit_fee);
    const Json& trade_id = member(row, "trade_id");
    const Json& source = member(quote, "source");
    Json estimate = Json::object();
    estimate["account"] = "live";
    estimate["trade_id"] = trade_id.is_null() || trade_id == "" ? member(row, "signature") : trade_id;
    estimate["quantity"] = quantity;
    estimate["cost_usd"] = cost;
    estimate["proceeds_usd"] = proceeds;
    estimate["gross_proceeds_usd"] = gross;
    estimate["pnl_usd"] = proceeds - cost;
    // A fraction, not a percent: 2.52 USD of profit on a cost of 15 gives 0.168. The preview's
    // cost_pct below is multiplied by 100.
    estimate["pnl_pct"] = (proceeds - cost) / cost;
    estimate["exit_fee_usd"] = exit_fee;
    // Positive when the route pays less than the mark price would for the same quantity.
    estimate["price_effect_usd"] = mark * quantity - gross;
    estimate["market_pnl_usd"] = mark * quantity - cost;
    estimate["mark_price"] = mark;
    estimate["mark_updated_at"] = member(token, "price_updated_at");
    estimate["quoted_at"] = quoted_at;
    estimate["pricing_available"] = age <= FRESH_SELL_QUOTE_SECONDS;
    estimate["pricing_basis"] = LIVE_EXIT_PRICING_BASIS;
    estimate["source"] = source.is_string() && !source.get<std::string>().empty() ? source : Json("Jupiter");
    estimate["method"] = "route_quote";
    estimate["estimated"] = true;
    return estimate;
  } catch (...) {
    // Every unreadable value on the way means there is no estimate to show.
    return Json::object();
  }
}

// ---- previews ----------------------------------------------------------------------------

PreviewService::PreviewService(const Clock& clock, PreviewRoundTrip round_trip)
    : clock_(clock), round_trip_(std::move(round_trip)) {
  // An empty function would otherwise fail only on the worker, where it would look like an
  // unavailable quote.
  if (!round_trip_) {
    throw ValueError("The preview service needs its round trip");
  }
}

PreviewService::~PreviewService() {
  {
    // The flag is set under the lock so that the worker cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    // Waits for a round trip already in progress; jobs still in the queue are dropped.
    worker_.join();
  }
}

bool PreviewService::worker_started() const {
  std::lock_guard guard(lock_);
  return started_;
}

Json PreviewService::get(PumpPortalExecutor& executor, const std::string& mint, const Json& usd_value,
                         const Json& rate_value, const Json& settings) {
  const double usd = observed(usd_value);
  const double rate = observed(rate_value);
  if (usd <= 0 || rate <= 0) {
    throw ValueError("Positive USD amount and SOL/USD rate required");
  }
  const Json& cap_value = member(settings, "max_ai_trade_usd");
  // The cap is checked before the lookup, so a lowered cap also applies to a result that is
  // already stored.
  const double cap = cap_value.is_null() ? 25.0 : observed(cap_value);
  if (usd > cap) {
    throw ValueError("Preview amount exceeds configured order cap");
  }
  const std::string key = format_key(&executor, executor.public_key(), mint, usd, rate, member(settings, "slippage_pct"));
  const double now = clock_.now_seconds();
  {
    std::lock_guard guard(lock_);
    if (const auto found = results_.find(key); found != results_.end()) {
      const double age = now - found->second.stored_at;
      // Errors are stored like ready results, so a failed key is not tried again until its 10 s
      // are over.
      if (age >= 0 && age < PREVIEW_REUSE_SECONDS) {
        return found->second.result;
      }
    }
    // A key stays pending from queueing until its result is stored, so repeated calls add no
    // second job and get "pending" even when the queue is full. The running job has left the
    // queue, so three more can wait behind it.
    if (!pending_.contains(key)) {
      if (queue_.size() >= PREVIEW_QUEUE) {
        return Json{{"state", "busy"}, {"error", LIVE_PREVIEW_BUSY}};
      }
      // The job holds a plain pointer, so the executor must outlive the queued and running jobs.
      queue_.push_back(Job{key, &executor, mint, usd, rate, settings});
      pending_.insert(key);
      wake_.notify_one();
    }
    if (!started_) {
      started_ = true;
      // The new thread blocks on lock_ until this call releases it, then finds the job through the
      // wait predicate, even though the notification came before it existed.
      worker_ = std::thread([this] { work(); });
      pthread_setname_np(worker_.native_handle(), "live-read-only-");  // "live-read-only-previews", cut to the OS limit
    }
  }
  return Json{{"state", "pending"}, {"error", LIVE_PREVIEW_PENDING}};
}

Json PreviewService::run(const Job& job) {
  try {
    const Json trip = round_trip_(*job.executor, job.mint, job.usd / job.rate, job.rate, job.settings);
    // For 15 USD at a rate of 150 the trip uses 0.1 SOL. An output of 0.098 with a reserve of
    // 0.00201 leaves 14.3985 USD, a loss of 0.6015 or 4.01 percent. Unlike the held view, this may
    // go below zero.
    const double proceeds =
        (observed(member(trip, "output_sol")) - observed(member(trip, "fee_reserve_sol"))) * job.rate;
    Json ready = Json::object();
    ready["state"] = "ready";
    ready["account"] = "live";
    ready["mint"] = job.mint;
    ready["amount_usd"] = job.usd;
    ready["cost_usd"] = job.usd;
    ready["estimated_sell_proceeds_usd"] = proceeds;
    ready["estimated_round_trip_pnl_usd"] = proceeds - job.usd;
    ready["estimated_round_trip_cost_pct"] = (job.usd - proceeds) / job.usd * 100.0;
    ready["quoted_at"] = member(trip, "quoted_at");
    ready["pricing_basis"] = LIVE_PREVIEW_PRICING_BASIS;
    ready["estimated"] = true;
    return ready;
  } catch (const ValueError& refusal) {
    return Json{{"state", "error"}, {"error", std::string(refusal.what()).substr(0, PREVIEW_ERROR_CHARS)}};
  } catch (...) {
    // An execution error from the swap service or no answer at all: nothing of it is shown.
    return Json{{"state", "error"}, {"error", LIVE_PREVIEW_UNAVAILABLE}};
  }
}

void PreviewService::work() {
  while (true) {
    Job job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so shutdown does not work through the remaining jobs.
      if (stopping_) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Json result = run(job);
    result["updated_at"] = clock_.now_seconds();
    std::lock_guard guard(lock_);
    // A refreshed key is not listed twice, which keeps result_order_ and results_ holding the same
    // keys for the trimming below.
    if (!results_.contains(job.key)) {
      result_order_.push_back(job.key);
    }
    // Storing the result and clearing the pending key happen under one lock, so get cannot find
    // the key in neither place and queue it again.
    results_[job.key] = Stored{std::move(result), clock_.now_seconds()};
    pending_.erase(job.key);
    while (result_order_.size() > PREVIEW_RESULTS) {
      results_.erase(result_order_.front());
      result_order_.pop_front();
    }
  }
}

}  // namespace tavrin
