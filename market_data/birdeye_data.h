// The optional keyed Birdeye OHLCV V3 client of the candle history: one-minute USD candles
// of a mint, with a daily request budget counted in "birdeye_usage.json", at least 10 s
// between requests, and a pause after an HTTP failure (300 s after 401/403, else 60 s).
// Failures are `BirdeyeError`s carrying the user-facing text; no text carries the key.
//
// Thread-safety: `lock_` (plain) is held for a whole request, its spacing wait included, so
// requests run one at a time; the usage file is saved under it through the storage lock.
// Nothing else is taken under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/provider_errors.h"
#include "trading_core/models.h"

namespace tavrin {

class Storage;

inline constexpr std::string_view BIRDEYE_DEFAULT_URL = "https://public-api.birdeye.so";
inline constexpr std::string_view BIRDEYE_USAGE_FILE = "birdeye_usage.json";
inline constexpr std::string_view BIRDEYE_BUDGET_REACHED =
    "Birdeye daily request budget reached. Public history fallback remains available.";

// The collaborators are constructor arguments, so that a forgotten one is a compile error.
struct BirdeyeOptions {
  BirdeyeOptions(HttpClient& http, const EnvStore& env, const Clock& clock, Storage& storage)
      : http(http), env(env), clock(clock), storage(storage) {}
  HttpClient& http;
  const EnvStore& env;  // BIRDEYE_API_KEY, BIRDEYE_DAILY_REQUEST_LIMIT, TAVRIN_BIRDEYE_URL
  const Clock& clock;
  Storage& storage;     // the usage file
  std::string url;                 // default: TAVRIN_BIRDEYE_URL, else the public host
  std::chrono::milliseconds spacing{10000};
  // Waits between requests; default: a real sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class BirdeyeData {
 public:
  explicit BirdeyeData(BirdeyeOptions options);
  BirdeyeData(const BirdeyeData&) = delete;
  BirdeyeData& operator=(const BirdeyeData&) = delete;

  // BIRDEYE_API_KEY is not blank.
  bool configured() const;
  // {day (UTC date), requests, limit}.
  Json usage() const;
  // Clears the pause, the last error and the key of the last request.
  void reset();
  // Up to `count` (1..1000) one-minute candles ending at `now_seconds`; raises BirdeyeError.
  std::vector<Candle> candles(const std::string& mint, int64_t count = 1000, std::optional<int64_t> now_seconds = std::nullopt);
  // 60 candles of wrapped SOL: {ok, message, candles_received}; raises BirdeyeError.
  Json test();

 private:
  std::string today() const;
  int64_t limit() const;

  HttpClient& http_;
  const EnvStore& env_;
  const Clock& clock_;
  Storage& storage_;
  std::string url_;
  std::chrono::milliseconds spacing_;
  std::function<void(std::chrono::milliseconds)> sleep_;

  // Guarded by lock_.
  std::mutex lock_;
  std::optional<double> last_request_;  // monotonic seconds
  double blocked_until_ = 0.0;          // monotonic seconds
  std::string last_error_;
  std::string key_version_;
};

}  // namespace tavrin
