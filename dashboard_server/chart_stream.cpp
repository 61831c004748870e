/*
 * Answers requests for one token's chart and feeds its live event stream. Both routes resolve the
 * path text to a mint and read the same market service: the coin reply builds a whole payload from
 * one candle snapshot, with trade markers picked from the journal, while a stream loops in its
 * request thread and sends only differences. What a stream has already sent lives in its own local
 * state, so streams share nothing but the market. A new stream therefore starts with a full candle
 * set, and later frames make sense only to a client that applied the earlier ones.
 */
#include "dashboard_server/chart_stream.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

// A line starting with a colon is a comment in the event-stream format, so clients ignore it and
// it only keeps the connection active.
constexpr std::string_view KEEPALIVE = ": keepalive\n\n";
constexpr double HISTORY_CHECK_SECONDS = 1.0;

// A pairing key of a journal row: present, not null and not empty text.
const Json* key_of(const Json& row, std::string_view key) {
  // The returned pointer points into `row`, so it is valid only while the row lives. Treating null
  // and empty text as absent keeps two rows that both lack an id from pairing as equals.
  const Json* found = find_member(row, key);
  if (found == nullptr || found->is_null() || (found->is_string() && found->get<std::string>().empty())) {
    return nullptr;
  }
  return found;
}

Json candle_record(const Candle& candle) {
  return Json{{"t", candle.timestamp}, {"open", candle.open},   {"high", candle.high},
              {"low", candle.low},     {"close", candle.close}, {"volume", candle.volume}};
}

Json field_or_null(const Json& mapping, std::string_view key) {
  const Json* found = find_member(mapping, key);
  return found != nullptr ? *found : Json(nullptr);
}

// The coin fields a chart stream frame carries, in order, those the record has.
Json coin_fields(const TokenRecord* record) {
  Json out = Json::object();
  if (record == nullptr) {
    return out;
  }
  // The whole public record is encoded first and then cut to these ten fields. The stream compares
  // the result with its previous frame, so a change in some other record field sends nothing.
  const Json all = to_json(*record, TokenJson::Public);
  for (std::string_view key : {"price", "price_updated_at", "price_source", "quote_validation_status", "market_cap",
                               "liquidity", "price_change", "volume", "txns", "last_trade_ts"}) {
    if (const Json* value = find_member(all, key)) {
      out[std::string(key)] = *value;
    }
  }
  return out;
}

// Sleeps `seconds` in short steps; false once the stream's server stops.
bool pause(const web::StreamSink& sink, double seconds) {
  using Steady = std::chrono::steady_clock;
  // The deadline is fixed once, so the steps add up to the asked time: 0.1 s becomes about two
  // sleeps of 50 ms, with the stop flag read between them. A zero or negative time returns at
  // once.
  const Steady::time_point until =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  while (!sink.stopping()) {
    const Steady::time_point now = Steady::now();
    if (now >= until) {
      return true;
    }
    const Steady::duration step = std::chrono::milliseconds(50);
    std::this_thread::sleep_for(std::min(until - now, step));
  }
  return false;
}

}  // namespace

// ---- candle part --------------------------------------------------------------------------

Json ChartPublication::update(double now, const Json& coin, const std::function<CandleSnapshot()>& snapshot) {
  // Missing fields become null, so the key has three entries even for a coin the market does not
  // hold, and `{}` compares like any other quote.
  Json key = Json::array({field_or_null(coin, "price_updated_at"), field_or_null(coin, "price"),
                          field_or_null(coin, "price_source")});
  const bool due = now >= next_history_check_;
  // On a stream's first call `quote_key_` is empty and matches no key, so the first frame carries
  // candles whatever the clock reads.
  if (!due && quote_key_ == key) {
    return Json::object();
  }
  const CandleSnapshot snap = snapshot();
  quote_key_ = std::move(key);
  // A new quote between checks does not move the timer. With a check at 10.0 the next is due at
  // 11.0; a price change at 10.4 takes a snapshot at once and the 11.0 check still runs.
  if (due) {
    next_history_check_ = now + HISTORY_CHECK_SECONDS;
  }
  Json part = Json::object();
  part["candle_state"] = to_json(snap.candle_state);
  part["candle_revision"] = snap.candle_revision;
  part["chart_source"] = snap.candle_state.source;
  // The state fields above go out with each due part, but the bars are compared only when the
  // revision moved, which spares the walk over the series on a quiet token.
  if (!sent_bars_ || snap.candle_revision != sent_revision_) {
    std::map<int64_t, Candle> indexed;
    for (const Candle& bar : snap.bar_list()) {
      indexed[bar.timestamp] = bar;
    }
    // A partial list can add or replace bars but cannot remove one. If bars 1, 2, 3 were sent and
    // the series now holds 2, 3, 4, bar 1 is gone and all three are sent as a full set; if it
    // holds 1, 2, 3, 4, only 4 and any altered bar go out.
    bool full = !sent_bars_.has_value();
    if (!full) {
      for (const auto& [start, bar] : *sent_bars_) {
        if (!indexed.contains(start)) {
          full = true;
          break;
        }
      }
    }
    Json candles = Json::array();
    for (const Candle& bar : snap.bar_list()) {
      if (full) {
        candles.push_back(candle_record(bar));
        continue;
      }
      auto sent = sent_bars_->find(bar.timestamp);
      if (sent == sent_bars_->end() || !(sent->second == bar)) {
        candles.push_back(candle_record(bar));
      }
    }
    part["candles"] = std::move(candles);
    part["candles_full"] = full;
    // The whole current series is remembered, not just the bars in this frame, because the next
    // comparison needs the client's complete picture.
    sent_bars_ = std::move(indexed);
    sent_revision_ = snap.candle_revision;
  }
  return part;
}

// ---- trade markers ------------------------------------------------------------------------

Json trade_markers(const Json& rows, const std::string& mint, const std::optional<std::string>& selector,
                   const std::string& account) {
  // These pointers refer into `rows`, which must stay unchanged until the markers are built; the
  // markers themselves hold copies.
  std::vector<const Json*> trades;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      const Json* named = find_member(row, "mint");
      // The symbol stands in for the mint only when `mint` is missing or not text; an empty `mint`
      // text is taken as it is and matches no real mint.
      const std::string row_mint = named != nullptr && named->is_string() ? named->get<std::string>() : string_at(row, "symbol");
      const std::string action = string_at(row, "action");
      if (row_mint == mint && (action == "OPEN" || action == "CLOSE" || action == "SELL" || action == "PARTIAL_CLOSE")) {
        trades.push_back(&row);
      }
    }
  }
  // Timestamps are compared as text, so the order is that of time only while rows share one
  // sortable format. The stable sort keeps journal order for equal stamps, which decides which row
  // counts as newest.
  std::stable_sort(trades.begin(), trades.end(), [](const Json* a, const Json* b) {
    return string_at(*a, "timestamp") < string_at(*b, "timestamp");
  });
  const Json* selected = nullptr;
  if (selector) {
    for (const Json* row : trades) {
      if (string_at(*row, "timestamp") == *selector) {
        selected = row;
        break;
      }
    }
  } else if (!trades.empty()) {
    selected = trades.back();
  }
  // A selector that matches no row gives no markers instead of falling back to the newest trade.
  if (selected == nullptr) {
    return Json::array();
  }

  const Json* entry = nullptr;
  const Json* exit = nullptr;
  if (string_at(*selected, "action") == "OPEN") {
    entry = selected;
    // Without a selector the chosen row is the last in the sorted list, so no row after it could
    // close the position and the search is skipped.
    if (selector) {
      const std::string opened = string_at(*entry, "timestamp");
      const Json* trade_id = key_of(*entry, "trade_id");
      const Json* signature = key_of(*entry, "signature");
      // Rows are in time order, so the first match is the earliest full close of this entry. A
      // match needs an equal trade id, or the close's `entry_signature` equal to the open's
      // `signature`; partial closes are passed over.
      for (const Json* row : trades) {
        const std::string action = string_at(*row, "action");
        if ((action != "CLOSE" && action != "SELL") || string_at(*row, "timestamp") < opened) {
          continue;
        }
        const Json* row_trade = key_of(*row, "trade_id");
        const Json* row_signature = key_of(*row, "entry_signature");
        if ((trade_id != nullptr && row_trade != nullptr && *row_trade == *trade_id) ||
            (signature != nullptr && row_signature != nullptr && *row_signature == *signature)) {
          exit = row;
          break;
        }
      }
    }
  } else {
    exit = selected;
    const std::string closed = string_at(*exit, "timestamp");
    // Walks backwards to find the latest open not later than the exit. The callers go from the
    // strictest link to the loosest: trade id, then entry signature, then any open. For opens at
    // 10:00 and 11:00 and a 12:00 exit without ids, the 11:00 open is taken.
    const auto newest_open = [&](const std::function<bool(const Json&)>& matches) -> const Json* {
      for (auto it = trades.rbegin(); it != trades.rend(); ++it) {
        if (string_at(**it, "action") == "OPEN" && string_at(**it, "timestamp") <= closed && matches(**it)) {
          return *it;
        }
      }
      return nullptr;
    };
    if (const Json* trade_id = key_of(*exit, "trade_id")) {
      entry = newest_open([trade_id](const Json& row) {
        const Json* own = key_of(row, "trade_id");
        return own != nullptr && *own == *trade_id;
      });
    }
    if (entry == nullptr) {
      if (const Json* signature = key_of(*exit, "entry_signature")) {
        entry = newest_open([signature](const Json& row) {
          const Json* own = key_of(row, "signature");
          return own != nullptr && *own == *signature;
        });
      }
    }
    if (entry == nullptr) {
      entry = newest_open([](const Json&) { return true; });
    }
  }

  const bool live = account == "live";
  const auto verified = [live](const Json& row, bool is_entry) {
    // Written as a negated comparison so that a NaN price is refused along with zero and negative
    // ones.
    if (!(number_at(row, "price") > 0.0)) {
      return false;
    }
    // Only an explicit false rejects the row; a missing or non-boolean flag passes, so rows
    // without the field can still be drawn.
    const Json* price_verified = find_member(row, "price_verified");
    if (price_verified != nullptr && price_verified->is_boolean() && !price_verified->get<bool>()) {
      return false;
    }
    if (!live) {
      return true;
    }
    // Live rows need further proof: a verified buy transaction for an entry, a verified result or
    // confirmed status for an exit, and fill accounting version 2 for both. Paper rows have
    // already returned.
    const bool own = is_entry ? is_set(find_member(row, "buy_tx_metadata_verified"))
                              : is_set(find_member(row, "pnl_verified")) || string_at(row, "status") == "confirmed";
    return own && number_at(row, "fill_accounting_version") == 2;
  };
  // Each side is judged alone, so the list may hold the entry, the exit, both in that order, or
  // nothing.
  Json markers = Json::array();
  if (entry != nullptr && verified(*entry, true)) {
    markers.push_back(Json{{"side", "entry"},
                           {"price", number_at(*entry, "price")},
                           {"label", "Avg entry price"},
                           {"timestamp", field_or_null(*entry, "timestamp")}});
  }
  if (exit != nullptr && verified(*exit, false)) {
    markers.push_back(Json{{"side", "exit"},
                           {"price", number_at(*exit, "price")},
                           {"label", "Avg exit price"},
                           {"timestamp", field_or_null(*exit, "timestamp")}});
  }
  return markers;
}

// ---- routes -------------------------------------------------------------------------------

std::optional<std::string> chart_mint(std::string_view text) {
  std::string mint(text);
  std::string lowered = mint;
  // The cast to unsigned char matters because `tolower` is undefined for negative values, which
  // outside bytes can produce.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "sol") {
    return std::string(SOL_MINT);
  }
  if (!is_valid_mint(mint)) {
    return std::nullopt;
  }
  // The text is returned with its case unchanged, since base58 is case-sensitive; the lowered copy
  // serves only the "sol" test.
  return mint;
}

ChartRoutes::ChartRoutes(ChartSources sources, ChartOptions options) : sources_(std::move(sources)), options_(options) {
  // `journal` is not required here; without it the payload simply has an empty marker list.
  if (sources_.clock == nullptr || !sources_.settings || sources_.market == nullptr) {
    throw ValueError("The chart routes need a clock, the settings and the market service");
  }
  LiveMarket* market = sources_.market;
  // The callback captures the market pointer and not `this`, so the background search does not
  // depend on the routes object's members.
  search_ = std::make_unique<CoinSearch>(
      *sources_.clock, [market](const std::string& mint) { market->search(mint); }, options_.search);
}

void ChartRoutes::register_routes(web::Router& router) {
  // The handlers capture `this`, so the routes object must outlive the router's use of them. The
  // pattern takes one path segment, which arrives as `matches[1]`.
  router.get(R"(/api/coin/([^/]+))", [this](const web::Request& request) { return coin(request); });
  router.get(R"(/api/chart-stream/([^/]+))", [this](const web::Request& request) { return chart_stream(request); });
}

std::string ChartRoutes::history_status(const std::string& mint) const {
  // The cast gives null both for a missing worker and for one of another type; these cases, and a
  // mint without a status, share the observed-only text.
  if (const auto* history = dynamic_cast<const CandleHistory*>(sources_.market->candle_history_worker())) {
    if (auto status = history->status(mint)) {
      return *status;
    }
  }
  return std::string(OBSERVED_ONLY_HISTORY);
}

Json ChartRoutes::_chart_payload(const std::string& mint, bool markers, const std::optional<std::string>& selector) {
  // Bars, revision and state all come from this one snapshot, so the revision sent describes
  // exactly the candles sent.
  const CandleSnapshot snap = sources_.market->candle_snapshot(mint);
  Json history = Json::array();
  Json candles = Json::array();
  for (const Candle& bar : snap.bar_list()) {
    history.push_back(Json{{"t", bar.timestamp}, {"p", bar.close}});
    candles.push_back(candle_record(bar));
  }
  Json marks = Json::array();
  if (markers && sources_.journal) {
    // Any setting other than "live" reads the paper journal, and the same name then selects how
    // strictly the markers are verified.
    const std::string account = sources_.settings().text("account", "paper") == "live" ? "live" : "paper";
    marks = trade_markers(sources_.journal(account), mint, selector, account);
  }
  const std::string status = history_status(mint);
  Json payload = Json::object();
  payload["history"] = std::move(history);
  payload["candles"] = std::move(candles);
  payload["markers"] = std::move(marks);
  payload["chart_source"] = status;
  payload["history_status"] = status;
  payload["candles_full"] = true;
  payload["candle_revision"] = snap.candle_revision;
  payload["candle_state"] = to_json(snap.candle_state);
  return payload;
}

web::Reply ChartRoutes::coin(const web::Request& request) {
  const std::optional<std::string> mint = chart_mint(request.matches.size() > 1 ? request.matches[1] : "");
  if (!mint) {
    return web::Reply::json(Json{{"error", COIN_NOT_FOUND}}, 404);
  }
  try {
    LiveMarket& market = *sources_.market;
    std::optional<TokenRecord> record = market.token_copy(*mint);
    if (!record) {
      // Searched in the background; neither a lease nor a provider call for a mint that may
      // be one of a thousand made up by a caller.
      search_->request(*mint);
      return web::Reply::json(Json{{"error", COIN_NOT_FOUND}}, 404);
    }
    // Reached only for a mint the registry holds, so requests for unknown mints leave no chart
    // watch behind.
    market.watch_chart(*mint);
    const bool markers = request.query_value("chart") != "1";
    std::optional<std::string> selector;
    // An empty `trade` value counts as no selector, which picks the newest trade; passed on as
    // text it would have to equal a row's timestamp.
    if (request.has_query("trade") && !request.query_value("trade").empty()) {
      selector = request.query_value("trade");
    }
    Json reply = Json::object();
    reply["coin"] = to_json(*record, TokenJson::Public);
    Json payload = _chart_payload(*mint, markers, selector);
    for (auto& [key, value] : payload.items()) {
      reply[key] = std::move(value);
    }
    return web::Reply::json(std::move(reply));
  } catch (const std::exception& failure) {
    // An unreadable journal also ends here: its exception fails the whole reply, not just the
    // markers.
    return web::Reply::json(Json{{"error", failure.what()}}, 502);
  }
}

web::Reply ChartRoutes::chart_stream(const web::Request& request) {
  const std::optional<std::string> mint = chart_mint(request.matches.size() > 1 ? request.matches[1] : "");
  if (!mint) {
    return web::Reply::json(Json{{"error", COIN_NOT_FOUND}}, 404);
  }
  web::Reply reply;
  reply.content_type = "text/event-stream";
  // `no-transform` asks intermediaries not to alter the body, and the header below tells nginx not
  // to buffer it; otherwise small frames could be held back.
  reply.set_header("Cache-Control", "no-cache, no-transform");
  reply.set_header("X-Accel-Buffering", "no");
  // The mint is copied into the callback because it runs after this handler's local variables are
  // gone. The registry is not consulted here, so an unknown mint gets a stream with an empty
  // `coin` object.
  reply.stream = [this, mint = *mint](web::StreamSink& sink) { stream(mint, sink); };
  return reply;
}

void ChartRoutes::stream(const std::string& mint, web::StreamSink& sink) {
  LiveMarket& market = *sources_.market;
  const Clock& clock = *sources_.clock;
  ChartPublication candles;
  std::optional<double> last_lease;
  std::optional<double> last_keepalive;
  std::optional<std::string> last_quote;
  try {
    while (!sink.stopping()) {
      const double now = clock.monotonic();
      // The empty `last_lease` makes the first pass take the watch before any data is read; later
      // passes renew it at the set interval.
      if (!last_lease || now - *last_lease >= options_.lease_renew) {
        market.watch_chart(mint);
        last_lease = now;
      }
      Json coin = Json::object();
      bool subscribed = false;
      Json last_trade_at = 0;
      {
        std::optional<TokenRecord> record = market.token_copy(mint);
        coin = coin_fields(record ? &*record : nullptr);
        subscribed = market.trade_stream().subscribed(mint);
        last_trade_at = market.trade_stream().last_trade_at(mint);
      }
      Json part = candles.update(now, coin, [&market, &mint] { return market.candle_snapshot(mint); });
      Json frame = Json::object();
      frame["coin"] = std::move(coin);
      frame["subscribed"] = subscribed;
      frame["last_trade_at"] = std::move(last_trade_at);
      // Taken before the candle part is merged in, so only quote fields, subscription and last
      // trade time are compared. If just the liquidity changes, this text differs while the candle
      // key does not, and a frame goes out without candles unless a check is due.
      std::string quote = frame.dump();
      if (!part.empty() || quote != last_quote) {
        last_quote = std::move(quote);
        for (auto& [key, value] : part.items()) {
          frame[key] = std::move(value);
        }
        // `dump()` without indentation escapes line breaks inside strings, so the frame stays on
        // the single `data:` line that the closing blank line ends.
        if (!sink.write("data: " + frame.dump() + "\n\n")) {
          return;
        }
      } else if (!last_keepalive || now - *last_keepalive >= options_.keepalive) {
        // The interval runs from the previous keepalive, not from the last data frame, and the
        // first quiet pass sends one immediately.
        last_keepalive = now;
        if (!sink.write(KEEPALIVE)) {
          return;
        }
      }
      if (!pause(sink, options_.tick)) {
        return;
      }
    }
  } catch (const std::exception&) {
    // A failed pass ends this stream; the client reconnects and starts with a full frame.
  }
}

}  // namespace tavrin
