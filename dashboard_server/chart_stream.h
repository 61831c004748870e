// One token's chart for the dashboard's token view: GET "/api/coin/<mint>" (the token with its
// whole one-minute candle chart and, for a traded token, the average entry and exit price of
// one trade) and GET "/api/chart-stream/<mint>", a server-sent event stream that sends the
// token's quote fields whenever they change and, at most once a second or on a new quote, the
// candle state with only the candles that changed.
//
// The candles are the market service's one shared candle series of the token; this module
// only selects, compares and encodes. "SOL" in any case names the wrapped-SOL mint. A mint
// that is not a well-formed base58 address is answered 404 "Coin not found" before anything
// is looked up, so outside text never reaches a provider request. A well-formed mint the
// registry does not hold is answered 404 at once too: the provider search runs in the
// background (`CoinSearch`), rate-limited, and a later request finds what it registered; no
// request thread waits on a provider.
//
// Thread-safety: `ChartRoutes` is thread-safe (each request and stream runs in its own
// request thread; the market lock is held only while token fields are copied, the candle
// snapshot takes the market's own locks inside). `ChartPublication` belongs to one stream and
// is used by its thread only. `trade_markers` is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard_server/coin_search.h"
#include "dashboard_server/http_types.h"
#include "market_data/candle_series.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class LiveMarket;

inline constexpr std::string_view COIN_NOT_FOUND = "Coin not found";
inline constexpr std::string_view OBSERVED_ONLY_HISTORY = "Observed prices only; provider history queued";

// The candle part of a chart stream's frames: what changed since the stream's last frame.
class ChartPublication {
 public:
  // The candle part of the next frame ({} when nothing is due) at monotonic time `now`
  // (seconds) for the coin fields `coin`; `snapshot` is called only when the part is due.
  Json update(double now, const Json& coin, const std::function<CandleSnapshot()>& snapshot);

 private:
  double next_history_check_ = 0.0;
  std::optional<Json> quote_key_;  // (price_updated_at, price, price_source) last seen
  int64_t sent_revision_ = 0;
  std::optional<std::map<int64_t, Candle>> sent_bars_;  // bar start -> candle as last sent
};

// The markers of one trade of `mint` in the journal `rows` of `account` ("paper" or "live"):
// the selected row (the one whose `timestamp` equals `selector`, else the newest) and its
// paired entry or exit, each only when its price is verified.
Json trade_markers(const Json& rows, const std::string& mint, const std::optional<std::string>& selector,
                   const std::string& account);

struct ChartSources {
  const Clock* clock = nullptr;  // required
  SettingsGetter settings;       // required
  LiveMarket* market = nullptr;  // required; outlives the routes (their background search uses it)
  // The rows of an account's journal, read fresh; raises when the journal is unreadable.
  std::function<Json(std::string_view account)> journal;
};

// Timings in seconds; the defaults are the product's. Tests shorten them.
struct ChartOptions {
  double tick = 0.1;         // the stream loop's period
  double lease_renew = 5.0;  // the chart watch is renewed this often
  double keepalive = 5.0;    // a quiet stream sends a keepalive this often
  // The background search of mints the registry does not hold.
  CoinSearchOptions search;
};

class ChartRoutes {
 public:
  ChartRoutes(ChartSources sources, ChartOptions options = {});
  ChartRoutes(const ChartRoutes&) = delete;
  ChartRoutes& operator=(const ChartRoutes&) = delete;

  // GET "/api/coin/<mint>" and GET "/api/chart-stream/<mint>".
  void register_routes(web::Router& router);

  web::Reply coin(const web::Request& request);
  web::Reply chart_stream(const web::Request& request);

  // The chart payload of `mint`: history, candles, markers (the selected account's journal
  // with `selector`, when `markers` is set; else []), chart_source, history_status,
  // candles_full, candle_revision, candle_state.
  Json _chart_payload(const std::string& mint, bool markers = true, const std::optional<std::string>& selector = std::nullopt);

  // The stream of one client for `mint` (already resolved and checked) until a write fails,
  // the server stops or a pass fails.
  void stream(const std::string& mint, web::StreamSink& sink);

 private:
  std::string history_status(const std::string& mint) const;

  ChartSources sources_;
  ChartOptions options_;
  std::unique_ptr<CoinSearch> search_;
};

// The mint a chart path names: "SOL" in any case is the wrapped-SOL mint; none when the text
// is not a well-formed base58 address.
std::optional<std::string> chart_mint(std::string_view text);

}  // namespace tavrin
