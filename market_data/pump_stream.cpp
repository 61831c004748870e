/*
 * Keeps one WebSocket to the launchpad feed open and turns its messages into token records, trade
 * statistics and events. run connects, asks for new tokens and migrations, then alternates between
 * syncing the per-mint trade subscriptions and passing each received text to handle, which sorts
 * it to handle_trade or handle_launch. The token records, the watches and the kept trades are
 * reached under market_.lock, while socket_ has its own mutex so that close can get at it while
 * run waits for a message. When a connection ends, the recorded subscriptions are emptied, so the
 * next connection subscribes afresh.
 */
#include "market_data/pump_stream.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "market_data/observation_watchlist.h"
#include "market_data/provider_json.h"
#include "market_data/stream_budget.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/solana.h"
#include "trading_core/number.h"
#include "trading_core/quote_validation.h"

namespace tavrin {

namespace {

using provider_json::member;

// Age beyond which handle_trade drops a kept trade. The one-minute sums are taken from what
// remains, so this must not be shorter than PUMP_MINUTE_MS.
constexpr int64_t PUMP_TRADE_WINDOW_MS = 300000;
constexpr int64_t PUMP_MINUTE_MS = 60000;
// Nesting that parse_limited accepts. It also bounds the recursion when stream_text_of dumps a
// nested value.
constexpr int MAX_JSON_DEPTH = 64;
constexpr int64_t COHORT_FAILURE_LOG_MS = 60000;
constexpr std::string_view BULLET = "\xE2\x80\xA2";

// Settings whose values redact_provider_text blanks by exact match. A new secret setting has to be
// added here to be blanked in the same way.
constexpr std::string_view SECRET_VARIABLES[] = {"PUMPPORTAL_API_KEY", "SOLANA_PRIVATE_KEY", "HELIUS_API_KEY",
                                                 "BIRDEYE_API_KEY", "ANTHROPIC_API_KEY"};
// Searched for as substrings of lower-cased text, so an entry must itself be lower case to match.
constexpr std::string_view REFUSAL_WORDS[] = {"insufficient",    "invalid api", "unauthorized", "not enough",
                                              "must have",       "minimum balance", "failed",   "rejected"};

// The first `limit` characters of UTF-8 text (never a broken character).
std::string cut_text(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < text.size() && characters < limit) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The leading bits of the first byte give the length: 0xE2 shifted right by four is 0xE, so
    // three bytes. A byte that fits no pattern counts as one character of one byte, so each round
    // moves on.
    const std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    at = std::min(text.size(), at + width);
    ++characters;
  }
  return std::string(text.substr(0, at));
}

// Text of a stream field: a non-empty string, without control characters; anything else is
// absent, so a provider value of another type never lands in a text field.
std::optional<std::string> creator_text(const Json& message, std::string_view key) {
  const Json& value = member(message, key);
  if (!value.is_string()) {
    return std::nullopt;
  }
  std::string out;
  for (const char c : value.get_ref<const std::string&>()) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would fall below
    // 0x20. The cast keeps them in the text.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    }
  }
  // Trimming comes after the control characters are gone, so a field made only of those and blanks
  // ends up empty and counts as absent.
  const std::string_view trimmed = trim_spaces_and_newlines(out);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

// An https address without blanks, else absent.
std::optional<std::string> https_text(const Json& message, std::string_view key) {
  const auto text = creator_text(message, key);
  if (!text || lower_ascii(text->substr(0, 8)) != "https://" || text->size() <= 8 ||
      text->find_first_of(" \t") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

// A value that is not a string gives its JSON form, so the number 42 becomes "42". A null would
// become the word "null", which is why callers test for null first.
std::string stream_text_of(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return value.dump();
}

// Form encoding of one query name or value.
std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte goes first: '/' is 0x2F and becomes "%2F". The unsigned byte
      // keeps both indexes within 0 to 15.
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

// Undoes form_encode byte by byte. A '%' without two hex digits behind it stays as it is, so "5%"
// decodes to "5%" and is later encoded as "5%25".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Together with the loop's own step this passes over all three characters of the escape.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An environment whole number, `fallback` when unset or unreadable.
int64_t env_whole(const EnvStore& env, std::string_view name, int64_t fallback) {
  const auto raw = env.get(name);
  if (!raw) {
    return fallback;
  }
  const std::string_view text = trim_spaces_and_newlines(*raw);
  if (text.empty()) {
    return fallback;
  }
  try {
    std::size_t used = 0;
    // stoll stops at the first character it cannot use and reports how far it got. Comparing that
    // with the full length makes "10x" give the fallback instead of 10, and a number out of range
    // throws and ends in the fallback too.
    const long long value = std::stoll(std::string(text), &used);
    return used == text.size() ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// Throws both on broken syntax and on excess depth, and handle counts either as a parse error.
// Throwing from the callback stops the parse at that point instead of building the rest of the
// tree.
Json parse_limited(const std::string& text) {
  return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
    if (depth > MAX_JSON_DEPTH) {
      throw ValueError("stream message nested too deeply");
    }
    return true;
  });
}

std::string amount_text(double sol) {
  // snprintf keeps within the buffer, so an absurdly large amount is cut short instead of written
  // past the end.
  char out[64];
  std::snprintf(out, sizeof(out), "%.4f", sol);
  return out;
}

}  // namespace

// Gate for a mint before it is subscribed to or recorded: besides passing the mint check, the text
// must decode to a public key. Callers hand what fails to refuse_mint.
bool is_stream_mint(std::string_view text) {
  return is_valid_mint(text) && solana::pubkey_from_base58(text).has_value();
}

// ---- pure helpers -------------------------------------------------------------------------------

double pump_reserve_price(const Json& message) {
  // The bonding curve fields win over the pool fields, and each side falls back by itself. Only a
  // null or missing field falls back; a zero is kept and leads to the price branch below.
  const Json* tokens_value = &member(message, "vTokensInBondingCurve");
  if (tokens_value->is_null()) {
    tokens_value = &member(message, "tokensInPool");
  }
  const Json* sol_value = &member(message, "vSolInBondingCurve");
  if (sol_value->is_null()) {
    sol_value = &member(message, "solInPool");
  }
  const double tokens = number(*tokens_value);
  const double sol = number(*sol_value);
  // Written as a negated comparison so that NaN also counts as unusable.
  if (!(tokens > 0) || !(sol > 0)) {
    const Json& quote = member(message, "quoteMint");
    if (!quote.is_null()) {
      const std::string quote_text = stream_text_of(quote);
      // Callers treat the result as SOL per token and multiply it by the SOL/USD rate, so a price
      // quoted in another token must not get through. A message without quoteMint is taken as
      // quoted in SOL.
      if (quote_text != "SOL" && quote_text != SOL_MINT) {
        return 0.0;
      }
    }
    const double price = number(member(message, "price"));
    return price < 0 ? 0.0 : price;
  }
  // With 30 SOL against 1,000,000,000 tokens the price is 0.00000003. The check that follows turns
  // a division that overflowed to infinity, or sank to zero, into 0, which callers read as no
  // price.
  const double price = sol / tokens;
  return std::isfinite(price) && price > 0 ? price : 0.0;
}

// Puts the key into the query and keeps the rest of the address: "path?x=1&API-KEY=old#f" with key
// "k" becomes "path?x=1&api-key=k#f". A blank key leaves the base as it is.
std::string pump_socket_url(std::string_view base, std::string_view key) {
  const std::string_view trimmed_key = trim_spaces_and_newlines(key);
  if (trimmed_key.empty()) {
    return std::string(base);
  }
  std::string_view address = base;
  std::string_view fragment;
  // The fragment comes off first, because a '?' behind a '#' belongs to the fragment and not to
  // the query.
  if (const auto hash = address.find('#'); hash != std::string_view::npos) {
    fragment = address.substr(hash);
    address = address.substr(0, hash);
  }
  std::string_view query;
  const auto question = address.find('?');
  if (question != std::string_view::npos) {
    query = address.substr(question + 1);
    address = address.substr(0, question);
  }
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    // Without a further '&' the pair runs to the end of the query, and the step past it then ends
    // the loop. "a=1&&b" gives a with 1 and b with an empty value; the empty piece between is
    // skipped.
    const std::size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      std::string name = form_decode(pair.substr(0, equals));
      std::string value = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
      // Compared after decoding and without regard to case, so "api%2Dkey" is dropped as well and
      // the address carries just the one key added below.
      if (lower_ascii(name) != "api-key") {
        params.emplace_back(std::move(name), std::move(value));
      }
    }
    at = amp + 1;
  }
  params.emplace_back("api-key", std::string(trimmed_key));
  std::string out(address);
  out += '?';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) {
      out += '&';
    }
    out += form_encode(params[i].first) + "=" + form_encode(params[i].second);
  }
  out += fragment;
  return out;
}

std::string redact_provider_text(std::string_view text, const EnvStore& env) {
  std::vector<std::string> secrets;
  for (const std::string_view name : SECRET_VARIABLES) {
    if (const auto value = env.get(name)) {
      const std::string_view trimmed = trim_spaces_and_newlines(*value);
      if (!trimmed.empty()) {
        secrets.emplace_back(trimmed);
      }
    }
  }
  // Configured values are blanked by exact match first; the patterns below then catch keys that no
  // setting holds.
  std::string out = redact_secrets(text, secrets);
  // The label and its separator are captured and put back, and the value runs up to a blank or
  // '&': "api-key=abc&x=1" becomes "api-key=[redacted]&x=1". Both patterns are static, so they are
  // compiled once.
  static const RE2 labelled(R"((?i)((?:api[-_]?key|token|secret|private[-_]?key)[=: \t]+)[^\s&]+)", RE2::Quiet);
  // Sixty characters is above the length of a Solana address, which has at most 44 in base58, so
  // mints stay readable in provider replies.
  static const RE2 long_run(R"([A-Za-z0-9_-]{60,})", RE2::Quiet);
  // RE2 does not throw on a pattern it cannot compile but reports it through ok, so a pattern is
  // used only after asking.
  if (labelled.ok()) {
    RE2::GlobalReplace(&out, labelled, R"(\1[redacted])");
  }
  if (long_run.ok()) {
    RE2::GlobalReplace(&out, long_run, "[redacted]");
  }
  return out;
}

// ---- the component ------------------------------------------------------------------------------

PumpStream::PumpStream(LiveMarket& market, std::shared_ptr<WebSocketClient> client)
    : market_(market), client_(std::move(client)) {}

// Read from the settings on each call, with an empty text meaning no key. run keeps the copy it
// connected with, so that error text is redacted with that same key.
std::string PumpStream::key() const {
  return std::string(trim_spaces_and_newlines(market_.env_->get_or("PUMPPORTAL_API_KEY", "")));
}

bool PumpStream::trade_stream_enabled() const {
  // Only the word "true", in any letter case, switches trades on; "1" or "yes" leaves them off.
  return lower_ascii(market_.env_->get_or("TAVRIN_PUMP_TRADE_STREAM_ENABLED", "false")) == "true";
}

void PumpStream::close() {
  // A connect under way when the close comes is closed as soon as it is done.
  close_requested_.store(true);
  std::shared_ptr<WebSocketConnection> socket;
  {
    // The pointer is copied under the mutex and used after it is released. The copy keeps the
    // connection alive even if run lets go of its own meanwhile, and closing does not hold up
    // send.
    std::lock_guard guard(socket_mutex_);
    socket = socket_;
  }
  if (socket) {
    socket->close();
  }
  // The socket counts as lost from now on, even while a pause keeps the loop from reading it.
  market_.trade_stream_.set_connected(false);
}

void PumpStream::send(const Json& message) {
  std::shared_ptr<WebSocketConnection> socket;
  {
    std::lock_guard guard(socket_mutex_);
    socket = socket_;
  }
  if (!socket) {
    // Inside run this reaches the outer catch, so a send without a socket is handled like a lost
    // connection, with the retry wait.
    throw ConnectionError("WebSocket connection is not open");
  }
  socket->send_text(message.dump());
}

// The registry hears of a bad mint once, however often the feed repeats it. The set is emptied
// when it has grown past 4096 entries, after which a mint can be reported again.
void PumpStream::refuse_mint(const std::string& mint) {
  if (refused_mints_.size() > 4096) {
    refused_mints_.clear();
  }
  if (refused_mints_.insert(mint).second) {
    market_.registry_.reject_mint(mint, "launchpad stream");
  }
}

// ---- the socket loop ------------------------------------------------------------------------------

void PumpStream::run(LoopSignal& signal) {
  // The outer loop makes one connection per round and the inner loop serves it. Each way out of
  // the inner loop passes the cleanup at the bottom before the next round.
  TradeStreamStatus& stream = market_.trade_stream_;
  while (!signal.stopping()) {
    if (market_.services_are_paused()) {
      if (!signal.sleep_for(PUMP_PAUSE_SLEEP)) {
        return;
      }
      continue;
    }
    const std::string secret = key();
    bool failed = false;
    // Cleared before connecting, so a close meant for the previous connection does not end the new
    // one. A close that arrives from here on is noticed once the connect returns.
    close_requested_.store(false);
    try {
      std::string base(trim_spaces_and_newlines(market_.env_->get_or("PUMPPORTAL_WS_URL", "")));
      if (base.empty()) {
        base = std::string(PUMP_WS_DEFAULT_URL);
      }
      WebSocketOptions options;
      options.connect_timeout = PUMP_CONNECT_TIMEOUT;
      options.max_message_bytes = PUMP_MAX_MESSAGE_BYTES;
      if (!secret.empty()) {
        options.secrets.push_back(secret);
      }
      std::shared_ptr<WebSocketConnection> socket = client_->connect(pump_socket_url(base, secret), options);
      {
        std::lock_guard guard(socket_mutex_);
        socket_ = socket;
      }
      // exchange reads and clears the flag in one step. The throw below leads into the common
      // failure path, which records the reason, marks the stream disconnected and waits before the
      // next attempt.
      if (close_requested_.exchange(false) || market_.services_are_paused()) {
        // Closed (or paused) while connecting: this connection is as good as lost.
        socket->close();
        throw ConnectionError("WebSocket connection was closed");
      }
      {
        std::lock_guard guard(market_.lock);
        // A new connection has no trade subscriptions yet. sync_subscriptions sends only
        // differences from this list, so it must be empty for the first sync to ask for the full
        // set.
        stream.set_subscriptions({});
        stream.set_stream_error("");
      }
      stream.set_connected(true);
      if (close_requested_.load()) {
        // A close that came since the check above may have cleared the flag before it was set.
        stream.set_connected(false);
      }
      stream.set_last_error("");
      // These two go out once per connection and are not part of the recorded subscriptions, which
      // list only mints followed for trades.
      send(Json{{"method", "subscribeNewToken"}});
      send(Json{{"method", "subscribeMigration"}});

      // Far enough in the past that the first pass of the loop syncs at once.
      double last_sync = -1e18;
      while (!signal.stopping()) {
        // During a pause the socket stays open but is neither read nor synced. A sleep that
        // reports a stop leaves through the cleanup below.
        if (market_.services_are_paused()) {
          if (!signal.sleep_for(PUMP_PAUSE_SLEEP)) {
            break;
          }
          continue;
        }
        const double now = market_.clock_->monotonic();
        // The clock counts seconds and the interval milliseconds, hence the division: a count of
        // 5000 would mean 5.0 seconds.
        if (now - last_sync >= static_cast<double>(PUMP_SYNC_INTERVAL.count()) / 1000.0) {
          last_sync = now;
          sync_subscriptions();
        }
        // The timeout brings the loop back to the stop, pause and sync checks even when the feed
        // is silent.
        const WebSocketMessage message = socket->receive(PUMP_RECEIVE_TIMEOUT);
        if (message.kind == WebSocketMessage::Kind::Timeout) {
          continue;
        }
        if (message.kind == WebSocketMessage::Kind::Closed) {
          // A close reported this way leaves failed unset, so the outer loop connects again
          // without the retry wait.
          break;
        }
        // A message that cannot be processed costs only itself; without this inner catch it would
        // tear down the connection. Only the kind of error is recorded, not its text.
        try {
          handle(message.text);
        } catch (const std::exception& error) {
          stream.parse_error();
          stream.set_stream_error("Incoming event processing failed: " + kind_name_of(error));
        }
      }
    } catch (const std::exception& error) {
      failed = true;
      std::string text = describe(error);
      // The key is part of the address that was connected to, so an error text may repeat it.
      // Redaction comes before the cut, since half a key would no longer match.
      if (!secret.empty()) {
        text = redact_secrets(text, {secret});
      }
      // The reason first, so that whoever sees the stream disconnected also sees why.
      stream.set_last_error(cut_text(text, STREAM_TEXT_LIMIT));
      stream.set_connected(false);
    }
    stream.set_connected(false);
    {
      std::lock_guard guard(market_.lock);
      stream.set_subscriptions({});
    }
    std::shared_ptr<WebSocketConnection> ended;
    {
      // Taking the pointer out under the mutex means send and close find no socket from here on,
      // while the closing itself runs without the lock.
      std::lock_guard guard(socket_mutex_);
      ended.swap(socket_);
    }
    if (ended) {
      try {
        ended->close();
      } catch (...) {
        // Closing a lost socket fails quietly.
      }
      ended.reset();
    }
    if (failed && !signal.sleep_for(PUMP_RETRY_WAIT)) {
      return;
    }
  }
}

// ---- subscriptions ----------------------------------------------------------------------------------

std::set<std::string, std::less<>> PumpStream::desired_subscriptions(std::optional<double> now_s) {
  using MintSet = std::set<std::string, std::less<>>;
  // An empty result is a real answer: sync_subscriptions then unsubscribes whatever is still
  // followed. Launch and migration messages keep coming either way.
  if (market_.helius_enabled()) {
    return {};
  }
  if (!trade_stream_enabled() || key().empty()) {
    return {};
  }
  const EnvStore& env = *market_.env_;
  // A setting of 500 becomes 100 and 0 becomes 1. Since the maximum is at least 1, the bounds of
  // the next clamp are also in order.
  const int64_t maximum = std::clamp<int64_t>(env_whole(env, "TAVRIN_PUMP_STREAM_MAX_TOKENS", 10), 1, 100);
  const int64_t scout_slots = std::clamp<int64_t>(env_whole(env, "TAVRIN_PUMP_SCOUT_SLOTS", 3), 0, maximum);
  StreamAllowance* allowance = market_.stream_allowance();
  // Without an allowance object the optional subscriptions count as not allowed.
  const bool optional_allowed = allowance != nullptr && allowance->snapshot().optional_allowed;
  const double now = now_s ? *now_s : market_.clock_->now_seconds();

  std::vector<std::string> history_requests;
  MintSet desired;
  {
    std::lock_guard guard(market_.lock);
    MarketWatches& watches = market_.watches_;
    const MintSet& positions = watches.positions_locked();
    // When optional traffic is not allowed, observation is emptied and only open positions stay
    // subscribed. This path does not apply the configured maximum.
    if (!optional_allowed) {
      watches.replace_observation_locked({}, watches.active_locked(now));
      return MintSet(positions.begin(), positions.end());
    }
    // Taken before the observation list is replaced below, because the failure path needs the
    // previous cohort from it.
    const WatchState state = watches.snapshot();
    std::vector<std::string> charts;
    for (const auto& [mint, until] : state.chart) {
      if (until > now) {
        charts.push_back(mint);
      }
    }
    std::vector<std::string> reviews;
    for (const auto& [mint, until] : state.analysis) {
      if (until > now) {
        reviews.push_back(mint);
      }
    }
    std::vector<std::string> held(positions.begin(), positions.end());  // ascending
    // The set is sorted, so with too many positions the same first ones are kept at each sync and
    // subscriptions do not flip back and forth.
    if (static_cast<int64_t>(held.size()) > maximum) {
      held.resize(static_cast<std::size_t>(maximum));
    }

    MintSet held_and_charts(held.begin(), held.end());
    held_and_charts.insert(charts.begin(), charts.end());
    // Slots kept free for scouts, as far as positions and charts leave room. With a maximum of 10,
    // 3 scout slots, 4 positions and 2 charts, 4 slots are left and 3 are reserved. The cap below
    // is then 7, so one review still fits.
    const int64_t reserve =
        std::min<int64_t>(scout_slots, std::max<int64_t>(0, maximum - static_cast<int64_t>(held_and_charts.size())));

    std::vector<std::string> mandatory;
    MintSet mandatory_set;
    const std::size_t mandatory_cap =
        static_cast<std::size_t>(std::max<int64_t>(static_cast<int64_t>(held.size()), maximum - reserve));
    // The order of the groups is their priority: when the cap is reached, reviews are the first to
    // miss out, then charts.
    for (const auto* group : {&held, &charts, &reviews}) {
      for (const std::string& mint : *group) {
        // The room is tested before the insert, so the set never holds a mint that the list lacks.
        // The scout filter below relies on the two agreeing.
        if (mandatory.size() < mandatory_cap && mandatory_set.insert(mint).second) {
          mandatory.push_back(mint);
        }
      }
    }
    // Counted again from the list as filled, since duplicates or few reviews can leave more room
    // than the reserve assumed.
    const int64_t slots =
        std::min<int64_t>(scout_slots, std::max<int64_t>(0, maximum - static_cast<int64_t>(mandatory.size())));

    std::vector<std::string> cohort;
    try {
      // A watchlist of another type gives null, and the cohort then stays empty.
      auto* leases = dynamic_cast<ObservationCohort*>(market_.observation_watchlist_.get());
      if (leases != nullptr) {
        const SettingsSnapshot settings = market_.settings().versioned_snapshot();
        // These pointers lead into the registry's own records, so the list must not be used after
        // market_.lock is released.
        std::vector<const TokenRecord*> candidates;
        for (const TokenRecord& record : std::as_const(market_.registry_.records_locked())) {
          // A mint that already has a mandatory place is left out, so it does not use up a scout
          // slot.
          if (record._discovery_hidden.value_or(false) || mandatory_set.count(record.mint) > 0 ||
              !market_.screener_.scope_verdict_locked(record, settings).in_scope) {
            continue;
          }
          candidates.push_back(&record);
        }
        cohort = leases->update(candidates, settings.record, static_cast<int>(slots), now);
      }
    } catch (const std::exception& error) {
      // The previous cohort stays until the next sync retries; the socket stays up.
      report_cohort_failure(error);
      // The failed update left cohort empty, so it is refilled from the earlier observation list,
      // within the slots of this sync and without mints that have since become mandatory.
      for (const std::string& mint : state.observation) {
        if (static_cast<int64_t>(cohort.size()) < slots && mandatory_set.count(mint) == 0) {
          cohort.push_back(mint);
        }
      }
    }

    std::vector<std::string> ordered;
    // Charts and reviews appear a second time so that those beyond the mandatory cap can fill
    // slots the cohort left unused: with a maximum of 10, 7 mandatory and 1 scout, two more
    // reviews fit.
    for (const auto* group : {&mandatory, &cohort, &charts, &reviews}) {
      for (const std::string& mint : *group) {
        if (static_cast<int64_t>(ordered.size()) < maximum && desired.insert(mint).second) {
          ordered.push_back(mint);
        }
      }
    }
    // Built from the full lists, including positions and watches that found no place under the
    // maximum, so they still count as active for the watches.
    MintSet active(positions.begin(), positions.end());
    active.insert(charts.begin(), charts.end());
    active.insert(reviews.begin(), reviews.end());
    watches.replace_observation_locked(cohort, active);
    history_requests = cohort;
  }
  // Runs after the lock is released, on a copy of the cohort, so the requests do not hold up other
  // users of market_.lock.
  for (const std::string& mint : history_requests) {
    market_.request_history(mint, true, std::nullopt);
  }
  return desired;
}

// Each failure is counted, but the log gets at most one line a minute: after a logged failure, one
// 30 seconds later is only counted and one 60 seconds later is logged. A stored time of 0 means
// nothing was logged yet. The caller holds market_.lock.
void PumpStream::report_cohort_failure(const std::exception& error) {
  cohort_failures_.fetch_add(1);
  const int64_t now = market_.clock_->now_ms();
  if (cohort_failure_logged_ms_ == 0 || now - cohort_failure_logged_ms_ >= COHORT_FAILURE_LOG_MS) {
    cohort_failure_logged_ms_ = now;
    spdlog::warn("Observation cohort for the launchpad stream could not be updated ({}); the previous cohort stays "
                 "subscribed and the next sync retries",
                 redact_for_log(describe(error)));
  }
}

void PumpStream::sync_subscriptions() {
  std::set<std::string, std::less<>> desired = desired_subscriptions();
  for (auto it = desired.begin(); it != desired.end();) {
    if (is_stream_mint(*it)) {
      ++it;
    } else {
      // The mint is reported before the erase, which destroys the text the iterator points to. The
      // erase returns the next element, so the loop does not step again.
      refuse_mint(*it);
      it = desired.erase(it);
    }
  }
  TradeStreamStatus& stream = market_.trade_stream_;
  // Checked after the desired set is worked out, so the watches and history requests are kept up
  // to date even when nothing can be sent.
  if (!stream.connected()) {
    return;
  }
  std::set<std::string, std::less<>> subscribed = stream.subscriptions();
  std::vector<std::string> remove;
  std::vector<std::string> add;
  // set_difference needs both ranges sorted the same way, which the two sets give. With A and B
  // subscribed and B and C desired, A is removed, C is added and B is left alone.
  std::set_difference(subscribed.begin(), subscribed.end(), desired.begin(), desired.end(), std::back_inserter(remove));
  std::set_difference(desired.begin(), desired.end(), subscribed.begin(), subscribed.end(), std::back_inserter(add));
  // Removals go out before additions, so a swap does not have the old and the new mints subscribed
  // together.
  if (!remove.empty()) {
    send(Json{{"method", "unsubscribeTokenTrade"}, {"keys", remove}});
    // The record changes only after the send returned. If the send throws, run ends the connection
    // and clears the list anyway.
    for (const std::string& mint : remove) {
      subscribed.erase(mint);
    }
    std::lock_guard guard(market_.lock);
    stream.set_subscriptions(subscribed);
  }
  if (!add.empty()) {
    send(Json{{"method", "subscribeTokenTrade"}, {"keys", add}});
    subscribed.insert(add.begin(), add.end());
    std::lock_guard guard(market_.lock);
    stream.set_subscriptions(subscribed);
  }
}

// ---- messages -------------------------------------------------------------------------------------

void PumpStream::provider_reply(const Json& message) {
  // Picks the first of the three fields that says something. Messages without one leave the status
  // untouched.
  const Json* reply = nullptr;
  for (const char* key : {"message", "errors", "error"}) {
    const Json& value = member(message, key);
    // An empty text, null, false and an empty list or object count as silence. Other values, the
    // number 0 included, count as a reply.
    const bool present = value.is_string() ? !value.get_ref<const std::string&>().empty()
                                           : !(value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                                               (value.is_structured() && value.empty()));
    if (present) {
      reply = &value;
      break;
    }
  }
  if (reply == nullptr) {
    return;
  }
  // Redaction runs on the whole text before it is cut, because a secret split by the cut would
  // slip past the patterns.
  const std::string text =
      cut_text(redact_provider_text(stream_text_of(*reply), *market_.env_), STREAM_TEXT_LIMIT);
  const int64_t now = market_.clock_->now_ms();
  TradeStreamStatus& stream = market_.trade_stream_;
  stream.provider_reply(text, now);
  // An error field marks a refusal by itself, while a plain message needs one of the refusal
  // words: "Minimum balance not met" matches once lower-cased.
  bool refusal = !member(message, "errors").is_null() || !member(message, "error").is_null();
  const std::string lowered = lower_ascii(text);
  for (const std::string_view word : REFUSAL_WORDS) {
    refusal = refusal || lowered.find(word) != std::string::npos;
  }
  if (refusal) {
    // This text makes status report a provider error until run clears it on the next connection.
    stream.set_stream_error(text);
  }
}

void PumpStream::handle(const std::string& text) {
  TradeStreamStatus& stream = market_.trade_stream_;
  // Counted before parsing, so unreadable messages are part of the total as well.
  stream.message_received(market_.clock_->now_ms());
  Json parsed;
  try {
    parsed = parse_limited(text);
  } catch (const std::exception&) {
    stream.parse_error();
    return;
  }
  if (!parsed.is_object()) {
    stream.unhandled_message();
    return;
  }
  const Json* message = &parsed;
  // Some messages wrap their content in "data". The pointer leads into parsed, which lives until
  // the end of the method.
  if (const Json& inner = member(parsed, "data"); inner.is_object()) {
    message = &inner;
  }
  // Looked at for each message that is an object, before any sorting, since a reply to a
  // subscription need not carry a mint and would return early below.
  provider_reply(*message);

  const Json& kind_value = member(*message, "txType");
  const std::string kind = kind_value.is_null() ? std::string() : lower_ascii(stream_text_of(kind_value));
  const bool trade = kind == "buy" || kind == "sell";
  if (trade) {
    // Every delivered trade counts, redeliveries and trades without a mint included.
    if (StreamAllowance* allowance = market_.stream_allowance()) {
      allowance->record();
    }
  }
  std::string mint;
  for (const char* key : {"mint", "tokenAddress", "token_address"}) {
    // The first name with a non-null value decides, even if its text is empty; the later names are
    // then not tried.
    if (const Json& value = member(*message, key); !value.is_null()) {
      mint = stream_text_of(value);
      break;
    }
  }
  // Messages without a mint end here and are not counted as unhandled.
  if (mint.empty()) {
    return;
  }
  if (trade) {
    if (!is_stream_mint(mint)) {
      refuse_mint(mint);
      return;
    }
    handle_trade(*message, kind, mint);
    return;
  }
  // An unknown kind is turned away before its mint is checked, so it does not get a mint refused.
  if (kind != "create" && kind != "new_token" && kind != "migration" && kind != "migrate") {
    stream.unhandled_message();
    return;
  }
  if (!is_stream_mint(mint)) {
    refuse_mint(mint);
    return;
  }
  handle_launch(*message, kind, mint);
}

void PumpStream::handle_trade(const Json& message, const std::string& kind, const std::string& mint) {
  TradeStreamStatus& stream = market_.trade_stream_;
  // One arrival time serves the whole trade, so the kept trade, the record and the event carry the
  // same stamp.
  const int64_t now = market_.clock_->now_ms();
  stream.trade_message(now);
  stream.count_trade(mint, now);

  const double sol = finite_or_zero(number(member(message, "solAmount")));
  const Json& trader = member(message, "traderPublicKey");
  const double sol_usd = market_.cached_sol_price_usd();
  const bool usd_known = std::isfinite(sol_usd) && sol_usd > 0;
  const double reserve_price = pump_reserve_price(message);
  bool price_update = false;

  TokenRecord copy;
  {
    std::lock_guard guard(market_.lock);
    if (const TokenRecord* record = std::as_const(market_.registry_.records_locked()).find(mint)) {
      // Work goes on in a copy, which keeps the known fields of the token. It is handed to
      // _remember after the lock is released.
      copy = *record;
    } else {
      copy.mint = mint;
      const auto symbol = creator_text(message, "symbol");
      const auto name = creator_text(message, "name");
      copy.symbol = symbol.value_or("?");
      copy.name = name ? *name : symbol ? *symbol : std::string("Pump token");
      copy.dex = std::string(PUMP_DEX_LABEL);
      copy.url = market_.pump_launchpad_url() + "/coin/" + mint;
    }

    TradeStats& stats = stream.stats_locked(mint);
    ObservedTrade observed;
    observed.ts = now;
    observed.side = kind;
    observed.sol = sol;
    if (trader.is_string()) {
      observed.wallet = trader.get<std::string>();
    }
    stats.trades.push_back(std::move(observed));
    // Two limits apply: the number of trades, then their age. The front is trimmed first and the
    // rest is searched afterwards.
    while (stats.trades.size() > TradeStats::MAX_TRADES) {
      stats.trades.pop_front();
    }
    while (!stats.trades.empty() && now - stats.trades.front().ts > PUMP_TRADE_WINDOW_MS) {
      stats.trades.pop_front();
    }
    // Helius trades carry their event time; an older one further back may still be in range.
    std::erase_if(stats.trades, [now](const ObservedTrade& kept) { return now - kept.ts > PUMP_TRADE_WINDOW_MS; });
    if (kind == "buy") {
      // Running totals: nothing here lowers them when old trades drop out, unlike the one-minute
      // sums below, which are added up afresh for each trade.
      ++stats.buys;
      stats.buy_sol += sol;
    } else {
      ++stats.sells;
      stats.sell_sol += sol;
    }
    int64_t buys = 0;
    int64_t sells = 0;
    double buy_sol = 0.0;
    double sell_sol = 0.0;
    for (auto it = stats.trades.rbegin(); it != stats.trades.rend(); ++it) {
      if (now - it->ts > PUMP_MINUTE_MS) {
        // Skips instead of stopping, because the list need not be in order of time and a recent
        // trade may lie behind an older one.
        continue;
      }
      if (it->side == "buy") {
        ++buys;
        buy_sol += it->sol;
      } else if (it->side == "sell") {
        ++sells;
        sell_sol += it->sol;
      }
    }
    copy.momentum_buys_1m = buys;
    copy.momentum_sells_1m = sells;
    copy.buy_sol_1m = buy_sol;
    copy.sell_sol_1m = sell_sol;
    // The floor avoids a division by zero: 2 SOL bought with nothing sold gives a ratio of
    // 2,000,000.
    copy.momentum_ratio = buy_sol / std::max(sell_sol, 0.000001);

    if (reserve_price > 0) {
      copy.price_sol = reserve_price;
      // With a reserve price of 0.00000003 SOL and a rate of 150 dollars the price is 0.0000045.
      // The SOL price above is updated even when no dollar rate is known.
      if (usd_known) {
        copy.price = reserve_price * sol_usd;
        copy.price_source = std::string(SOURCE_PUMPPORTAL_TRADE);
        copy.price_wait_reason = "";
        copy.price_updated_at = now;
        price_update = true;
      } else if (!(copy.price.value_or(0.0) > 0)) {
        copy.price = 0.0;
        copy.price_source = "awaiting_usd_conversion";
        copy.price_wait_reason = "SOL/USD conversion pending";
        copy.price_updated_at = now;
      }
      // Without SOL/USD a price the token already has stays as it is: a 0 would wipe a
      // validated quote until the next one arrives.
    }

    const auto cap_sol = maybe_number(member(message, "marketCapSol"));
    // A message without a market cap keeps the earlier one, or 0. The field is therefore set by
    // the time the next line dereferences it, so the two lines must stay in this order.
    copy.market_cap_sol = cap_sol ? finite_or_zero(*cap_sol) : copy.market_cap_sol.value_or(0.0);
    copy.market_cap = usd_known ? *copy.market_cap_sol * sol_usd : copy.market_cap.value_or(0.0);
    copy.last_trade_side = kind;
    copy.last_trade_sol = sol;
    copy.last_trade_ts = now;
  }
  if (price_update) {
    stream.count_price_update(mint);
  }
  // Read before the record is moved away, because the event below still needs the symbol.
  const std::string symbol = copy.symbol.value_or("?");
  market_._remember(std::move(copy));
  market_.registry_.add_event(Json{{"type", "market_trade"},
                                   {"mint", mint},
                                   {"symbol", symbol},
                                   {"ts", now},
                                   {"message", "Pump " + kind + " " + std::string(BULLET) + " SOL " + amount_text(sol)}});
}

void PumpStream::handle_launch(const Json& message, const std::string& kind, const std::string& mint) {
  const int64_t now = market_.clock_->now_ms();
  const bool migration = kind == "migration" || kind == "migrate";
  // Stamps a record the registry already holds. The new record built below gets the same stamp,
  // which covers a migration of a token not seen before.
  if (migration) {
    std::lock_guard guard(market_.lock);
    if (TokenRecord* record = market_.registry_.records_locked().find(mint)) {
      record->migration_observed_at = now;
    }
  }
  const double sol_usd = market_.cached_sol_price_usd();
  const bool usd_known = std::isfinite(sol_usd) && sol_usd > 0;
  const double reserve_price = pump_reserve_price(message);
  const auto symbol = creator_text(message, "symbol");
  const auto name = creator_text(message, "name");

  // Built from this message alone, without copying an earlier record as handle_trade does.
  TokenRecord skeleton;
  skeleton.mint = mint;
  skeleton.symbol = symbol.value_or("?");
  // The name falls back to the symbol, and then to a fixed text.
  skeleton.name = name ? *name : symbol ? *symbol : std::string("New Token");
  skeleton.price_sol = reserve_price;
  // Three cases: a dollar price, a SOL price still waiting for the rate, or no usable reserves at
  // all. The last two store a price of 0 with a reason, so a reader can tell waiting from
  // worthless.
  if (reserve_price > 0 && usd_known) {
    skeleton.price = reserve_price * sol_usd;
    skeleton.price_source = std::string(SOURCE_PUMP_BONDING_CURVE);
    skeleton.price_wait_reason = "";
  } else if (reserve_price > 0) {
    skeleton.price = 0.0;
    skeleton.price_source = "awaiting_usd_conversion";
    skeleton.price_wait_reason = "SOL/USD conversion pending";
  } else {
    skeleton.price = 0.0;
    skeleton.price_source = "awaiting_reserve_data";
    skeleton.price_wait_reason = "Pump event lacks usable reserve data; immediate DexScreener lookup queued";
  }
  skeleton.price_updated_at = now;
  const double cap_sol = finite_or_zero(number(member(message, "marketCapSol")));
  skeleton.market_cap_sol = cap_sol;
  skeleton.market_cap = usd_known ? cap_sol * sol_usd : 0.0;
  skeleton.fdv = skeleton.market_cap;
  skeleton.liquidity = 0.0;
  // The arrival time of the message stands in for the creation time.
  skeleton.pair_created_at = now;
  skeleton.url = market_.pump_launchpad_url() + "/coin/" + mint;
  // An address that https_text does not accept leaves the image unset.
  if (auto image = https_text(message, "uri")) {
    skeleton.image = std::move(*image);
  }
  skeleton.txns = WindowTxns{};
  skeleton.volume = WindowValues{};
  skeleton.price_change = WindowValues{};
  skeleton.dex = std::string(PUMP_DEX_LABEL);
  skeleton.buy_sol_1m = 0.0;
  skeleton.sell_sol_1m = 0.0;
  skeleton.momentum_ratio = 0.0;
  skeleton.volume_24h_usd = 0.0;
  skeleton.status = std::string(STATUS_AWAITING_SCOUT);
  skeleton.status_updated = now;
  if (migration) {
    skeleton.migration_observed_at = now;
  }
  // Both texts are copied before the move below, since the event is built after it.
  const std::string shown_symbol = skeleton.symbol.value_or("?");
  const std::string shown_name = skeleton.name.value_or("");
  market_._remember(std::move(skeleton));
  market_.registry_.add_event(
      Json{{"type", "new_token"}, {"mint", mint}, {"symbol", shown_symbol}, {"name", shown_name}, {"ts", now}});
}

// ---- status ---------------------------------------------------------------------------------------

std::string PumpStream::status_text(bool provider_error, bool enabled, bool key_configured, int64_t last_trade_at,
                                    int64_t now_ms, bool connected) {
  // The first match wins, so the order is the priority: a provider error hides everything else,
  // and a switched-off stream does not ask for a key.
  if (provider_error) {
    return "Provider error";
  }
  if (!enabled) {
    return "Off";
  }
  if (!key_configured) {
    return "API key required";
  }
  // A time of 0 means no trade yet. A recent trade is reported ahead of the connection state, so
  // this text can outlast a short disconnect.
  if (last_trade_at > 0 && now_ms - last_trade_at < TRADE_RECEIVING_MS) {
    return "Receiving trades";
  }
  if (connected) {
    return "Connected; awaiting trades";
  }
  return "Connecting / offline";
}

Json PumpStream::status() {
  const TradeStreamStatus& stream = market_.trade_stream_;
  Json subscriptions = Json::array();
  {
    // Held across the loop because the record pointers lead into the registry.
    std::lock_guard guard(market_.lock);
    const Json counts = stream.token_counts();
    for (const std::string& mint : stream.subscriptions()) {
      const TokenRecord* record = std::as_const(market_.registry_.records_locked()).find(mint);
      // Indexing a const Json by a key it lacks is undefined, so contains is asked first. The
      // pointer leads into counts, which outlives the lambda using it.
      const Json* mine = counts.contains(mint) ? &counts[mint] : nullptr;
      const auto count = [mine](const char* key) -> Json {
        return mine != nullptr && mine->contains(key) ? (*mine)[key] : Json(0);
      };
      subscriptions.push_back(Json{{"mint", mint},
                                   {"symbol", record != nullptr && record->symbol ? *record->symbol : mint},
                                   {"events", count("events")},
                                   {"last_trade_at", count("last_trade_at")},
                                   {"price_updates", count("price_updates")}});
    }
  }
  StreamAllowance* allowance = market_.stream_allowance();
  const Json budget = allowance != nullptr ? to_json(allowance->snapshot()) : Json(nullptr);
  // One snapshot serves all fields below, so the status text agrees with the counters shown beside
  // it.
  const StreamCounters counters = stream.counters();
  const EnvStore& env = *market_.env_;
  const bool enabled = trade_stream_enabled();
  const bool key_configured = !key().empty();
  const int64_t now = market_.clock_->now_ms();

  Json out = Json::object();
  out["budget"] = budget;
  out["messages_received"] = counters.messages;
  out["parse_errors"] = counters.parse_errors;
  out["unhandled_messages"] = counters.unhandled;
  out["provider_reply"] = counters.provider_reply;
  out["provider_reply_at"] = counters.provider_reply_at;
  out["subscriptions"] = subscriptions;
  out["enabled"] = enabled;
  out["key_configured"] = key_configured;
  out["connected"] = counters.connected;
  out["requested_tokens"] = subscriptions.size();
  out["last_trade_at"] = counters.last_trade_at;
  out["events_this_session"] = counters.trade_events;
  // The setting as read, before the limits that desired_subscriptions applies.
  out["max_tokens"] = env_whole(env, "TAVRIN_PUMP_STREAM_MAX_TOKENS", 10);
  out["scout_slots"] = env_whole(env, "TAVRIN_PUMP_SCOUT_SLOTS", 3);
  out["scout_seconds"] = observation_seconds(market_.settings().snapshot(), env);
  // Decided by whether the variable exists, whatever its value.
  out["observation_policy"] = env.contains("TAVRIN_PUMP_SCOUT_SECONDS") ? "configured_window" : "strategy_window";
  out["error"] = counters.stream_error;
  out["status"] = status_text(!counters.stream_error.empty(), enabled, key_configured, counters.last_trade_at, now,
                              counters.connected);
  return out;
}

}  // namespace tavrin
