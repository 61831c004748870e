/*
 * Fetches one-minute USD candles of a mint, one HTTP GET per call of `candles`. The key is checked
 * first; then, under `lock_`, a request must pass the pause, the daily budget and the spacing
 * wait, in that order, before it is counted and sent. The reply is decoded, filtered to the asked
 * mint and handed to `OHLCVHistory::validate`. The budget count lives in storage, while the pause,
 * last error, last key and last request time live in the object. `test` goes through `candles`, so
 * it waits and spends budget like any other request.
 */
#include "market_data/birdeye_data.h"

#include "market_data/provider_json.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <thread>

#include "market_data/candle_reply.h"
#include "market_data/ohlcv_history.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/state_json.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

constexpr std::string_view SOL_MINT_TEXT = "So11111111111111111111111111111111111111112";
constexpr std::string_view CONNECTION_FAILED =
    "Birdeye connection failed or returned invalid data. Check your internet connection.";

using provider_json::member;

}  // namespace

BirdeyeData::BirdeyeData(BirdeyeOptions options)
    : http_(options.http),
      env_(options.env),
      clock_(options.clock),
      storage_(options.storage),
      url_(options.url.empty() ? endpoint(options.env, "TAVRIN_BIRDEYE_URL", BIRDEYE_DEFAULT_URL) : options.url),
      spacing_(options.spacing),
      sleep_(std::move(options.sleep)) {
  while (!url_.empty() && url_.back() == '/') {
    url_.pop_back();
  }
}

bool BirdeyeData::configured() const { return !trim_blanks(env_.get_or("BIRDEYE_API_KEY", "")).empty(); }

std::string BirdeyeData::today() const {
  // Milliseconds become whole seconds, and `gmtime_r` gives the UTC date, so the budget day turns
  // at UTC midnight whatever the local zone.
  const std::time_t seconds = static_cast<std::time_t>(clock_.now_ms() / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

int64_t BirdeyeData::limit() const {
  // Blank or unparsable text gives 100; 0 becomes 1 and 60000 becomes 50000, so no setting
  // switches the budget off.
  const auto value = parse_integer(std::string(trim_blanks(env_.get_or("BIRDEYE_DAILY_REQUEST_LIMIT", ""))));
  return value ? std::clamp<int64_t>(*value, 1, 50000) : 100;
}

// Takes no lock itself: `candles` calls it while holding `lock_`, which is not re-entrant.
Json BirdeyeData::usage() const {
  const std::string day = today();
  const Json saved = storage_.load_json(BIRDEYE_USAGE_FILE, Json::object());
  int64_t requests = 0;
  // A count saved on another day reads as 0; the file keeps it until the next request overwrites
  // it.
  if (member(saved, "day") == Json(day)) {
    requests = std::max<int64_t>(static_cast<int64_t>(number(member(saved, "requests"))), 0);
  }
  return Json{{"day", day}, {"requests", requests}, {"limit", limit()}};
}

void BirdeyeData::reset() {
  // The last request time and the saved count stay, so a reset skips neither the spacing nor the
  // budget.
  std::lock_guard guard(lock_);
  blocked_until_ = 0.0;
  last_error_.clear();
  key_version_.clear();
}

std::vector<Candle> BirdeyeData::candles(const std::string& mint, int64_t count, std::optional<int64_t> now_seconds) {
  const std::string key = std::string(trim_blanks(env_.get_or("BIRDEYE_API_KEY", "")));
  if (key.empty()) {
    throw BirdeyeError("Save a Birdeye API key first.");
  }
  if (key.size() > 4096 || std::any_of(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); })) {
    throw BirdeyeError("Birdeye API key format is invalid.");
  }
  count = std::clamp<int64_t>(count, 1, 1000);
  const int64_t time_to = now_seconds ? *now_seconds : clock_.now_ms() / 1000;
  const std::string url = url_ + "/defi/v3/ohlcv?address=" + url_encode(mint) +
                          "&type=1m&currency=usd&chart_type=price&mode=count&time_to=" + std::to_string(time_to) +
                          "&count_limit=" + std::to_string(count) +
                          "&padding=false&outlier=false&ui_amount_mode=raw";

  std::lock_guard guard(lock_);
  // A pause belongs to the key that caused it, so a replaced key may be tried at once.
  if (key != key_version_) {
    blocked_until_ = 0.0;
    last_error_.clear();
    key_version_ = key;
  }
  // During a pause the stored message is raised again and nothing is counted or sent.
  if (clock_.monotonic() < blocked_until_) {
    throw BirdeyeError(last_error_);
  }
  const Json used = usage();
  // With a limit of 100, the request that finds 99 counted still goes out and the next one is
  // refused.
  if (number(used["requests"]) >= number(used["limit"])) {
    throw BirdeyeError(std::string(BIRDEYE_BUDGET_REACHED));
  }
  if (last_request_) {
    // With 10 s spacing and 4 s gone since the last request, the rest is 6000 ms, slept with
    // `lock_` held so that other callers queue behind it.
    const double waited = clock_.monotonic() - *last_request_;
    const double spacing = static_cast<double>(spacing_.count()) / 1000.0;
    if (waited < spacing) {
      const auto rest = std::chrono::milliseconds(static_cast<int64_t>((spacing - waited) * 1000.0));
      if (sleep_) {
        sleep_(rest);
      } else {
        std::this_thread::sleep_for(rest);
      }
    }
  }
  // Set before the save and the send, so a request that fails also holds back the next one.
  last_request_ = clock_.monotonic();
  // Counted before it is sent; a failure to count ends the request (not a BirdeyeError).
  storage_.save_json(BIRDEYE_USAGE_FILE, Json{{"day", used["day"]}, {"requests", number(used["requests"]) + 1}});

  HttpRequest request;
  request.url = url;
  request.options.user_agent = "Tavrin/2.0";
  request.options.timeout = std::chrono::milliseconds(10000);
  request.options.headers = {{"X-API-KEY", key}, {"x-chain", "solana"}, {"accept", "application/json"}};
  request.options.secrets = {key};
  Json body;
  try {
    const HttpResponse response = http_.perform(request);
    if (response.status >= 400) {
      double block = 60.0;
      std::string message = "Birdeye returned a server error. Try again later.";
      if (response.status == 401) {
        message = "Birdeye rejected the API key. Check or replace it.";
        block = 300.0;
      } else if (response.status == 403) {
        message = "Birdeye denied access. Check that your plan includes OHLCV V3.";
        block = 300.0;
      } else if (response.status == 429) {
        message = "Birdeye rate or usage limit reached. Requests are temporarily paused.";
      }
      // Stored before the throw, because calls made during the pause repeat this text.
      last_error_ = message;
      blocked_until_ = clock_.monotonic() + block;
      throw BirdeyeError(message);
    }
    body = parse_outside_json(response.body);
  } catch (const BirdeyeError&) {
    throw;
  } catch (const std::exception&) {
    // Transport and JSON failures end here and set no pause; the next call waits only for the
    // spacing.
    throw BirdeyeError(std::string(CONNECTION_FAILED));
  }
  const BirdeyeCandles reply = decode_birdeye_candles(body);
  if (reply.shape == BirdeyeCandles::Shape::Unsuccessful) {
    throw BirdeyeError("Birdeye request was unsuccessful. Check API access and the token address.");
  }
  if (reply.shape == BirdeyeCandles::Shape::Unexpected) {
    throw BirdeyeError("Birdeye returned an unexpected candle response.");
  }
  // An item that names another currency, token or interval is not one of this mint's minutes.
  std::vector<CandleRow> rows;
  rows.reserve(reply.items.size());
  for (const BirdeyeItem& item : reply.items) {
    // A field the item leaves out counts as a match; an item without a decoded row is dropped.
    if (item.currency.value_or("usd") != "usd" || item.address.value_or(mint) != mint ||
        item.type.value_or("1m") != "1m" || !item.row) {
      continue;
    }
    rows.push_back(*item.row);
  }
  // `time_to` is in seconds, while `validate` is given milliseconds.
  return OHLCVHistory::validate(rows, time_to * 1000);
}

Json BirdeyeData::test() {
  const std::vector<Candle> received = candles(std::string(SOL_MINT_TEXT), 60);
  if (received.empty()) {
    throw BirdeyeError("Connected, but Birdeye returned no valid SOL candles. Check OHLCV V3 access.");
  }
  return Json{{"ok", true},
              {"message", "Birdeye connected: " + std::to_string(received.size()) + " valid SOL/USD candles received."},
              {"candles_received", static_cast<int64_t>(received.size())}};
}

}  // namespace tavrin
