/*
 * Holds one Helius Parsed Streams connection for a small set of tokens, hands their trades to the
 * market service and builds one-minute candles from the accepted ones. `stream_loop` connects with
 * backoff. `connection_pass_loop` then repeats the same round: `_sync` matches the subscriptions
 * to what the market wants, finished minutes are sealed and written to SQLite, and one frame is
 * received and passed to `_handle`. An accepted trade goes through `append_locked` into `rows_`,
 * which `merge` lays over candles from elsewhere. `lock_` guards the stream state and the database
 * and is released before any call into the market, which may take its own lock. `coverage_`
 * decides which minutes were watched from start to end, and only those are sealed and stored.
 */
#include "market_data/helius_market_data.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <pthread.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "market_data/helius_endpoints.h"
#include "market_data/helius_events.h"
#include "market_data/live_market.h"
#include "market_data/pump_stream.h"
#include "market_data/stream_budget.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/solana.h"
#include "platform/state_json.h"

namespace tavrin {

namespace helius_client_detail {

constexpr int64_t MINUTE = 60000;
// One-minute rows, so four hours per token in memory; the same number bounds what is read back
// from the database.
constexpr std::size_t MAX_ROWS_PER_MINT = 240;
constexpr std::size_t MAX_ROW_MINTS = 200;
constexpr std::size_t MAX_SEEN = 20000;
constexpr std::size_t MAX_BONDING_CURVES = 4096;
// Bounds the candle table over all tokens together; it is enforced when `flush_locked` prunes, so
// the table can be larger in between.
constexpr std::size_t CACHED_CANDLES = 20000;
// Notifications reserved in the database by one write. With a daily limit of 10000 that makes 78
// full grants and a last one of 16.
constexpr int64_t GRANT = 128;
constexpr double ACK_TIMEOUT_S = 15.0;
constexpr double CAPACITY_RETRY_S = 60.0;
constexpr double FLUSH_EVERY_S = 2.0;
constexpr double PRUNE_EVERY_S = 60.0;
constexpr double STABLE_CONNECTION_S = 30.0;
constexpr double MAX_BACKOFF_S = 30.0;
// Stricter than the decoder's 30 seconds: a trade 20 seconds old is still decoded and remembered
// as seen, but not applied. The same age decides whether the status reads "Receiving trades".
constexpr int64_t TRADE_MAX_AGE_MS = 15000;
// How far a notification may lag behind the highest slot seen: after slot 1000, slot 968 is still
// taken and 967 is dropped.
constexpr int64_t SLOT_TOLERANCE = 32;
// A notification with full details can be large; a bigger frame than this ends the connection.
constexpr std::size_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

constexpr std::string_view ALLOWANCE_USED = "Daily notification allowance reached; public quotes remain available";
constexpr std::string_view ALLOWANCE_BLOCKED =
    "Daily notification allowance reached or accounting unavailable; public quotes remain available";
constexpr std::string_view CAPACITY_REACHED =
    "Helius subscription capacity reached; keeping existing streams and retrying in 60 seconds";
constexpr std::string_view CACHE_UNAVAILABLE = "Live candle cache unavailable; existing history remains active";

// The values of these variables are removed from provider messages before such a message is shown.
constexpr std::string_view SECRET_NAMES[] = {"HELIUS_API_KEY", "PUMPPORTAL_API_KEY", "SOLANA_PRIVATE_KEY",
                                             "BIRDEYE_API_KEY", "ANTHROPIC_API_KEY"};

// A refusal: its text is shown as it is.
class Refusal : public RuntimeError {
 public:
  explicit Refusal(const std::string& text) : RuntimeError(text) {}
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
  // which bytes of UTF-8 text can be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A value that is not an object gives null just like a missing key, so lookups can be chained over
// outside data. A member holding JSON null gives a non-null pointer. The pointer refers into
// `object` and lives no longer than it.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Takes the result of `find` directly: a null pointer, a boolean, a float or a text gives nothing
// instead of raising.
std::optional<int64_t> integer(const Json* value) {
  if (value == nullptr || value->is_boolean() || !value->is_number_integer()) {
    return std::nullopt;
  }
  // An unsigned value above INT64_MAX would turn negative in the conversion below.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value->get<int64_t>();
}

// Integer division rounds towards zero, so negative times are shifted first: -1 becomes -60000 /
// 60000 * 60000 = -60000, the minute it lies in.
int64_t floor_minute(int64_t ms) { return ms >= 0 ? ms / MINUTE * MINUTE : (ms - MINUTE + 1) / MINUTE * MINUTE; }
// A time exactly on a minute stays: 60000 gives 60000, while 60001 gives 120000.
int64_t ceil_minute(int64_t ms) { return floor_minute(ms + MINUTE - 1); }

// Cuts to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  // `text[limit]` is the first byte cut off. If it continues a sequence, the cut moves back to
  // that sequence's first byte and drops it whole: a two-byte character at bytes 239 and 240 with
  // limit 240 leaves 239 bytes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

Candle candle_of(int64_t minute, double o, double h, double l, double c, double v) {
  Candle candle;
  candle.timestamp = minute;
  candle.open = o;
  candle.high = h;
  candle.low = l;
  candle.close = c;
  candle.volume = v;
  return candle;
}

}  // namespace helius_client_detail

using namespace helius_client_detail;

// ---- module functions ----------------------------------------------------------------------

int64_t integer_env(const EnvStore& env, std::string_view name, int64_t fallback, int64_t low, int64_t high) {
  // The variable is read anew on each call. An unset one gives the fallback clamped to the range;
  // text that is not a whole number gives the fallback as passed. With the range 1 to 25, "+7"
  // gives 7, "-5" gives 1 and "7x" the fallback.
  const std::optional<std::string> set = env.get(name);
  if (!set) {
    return std::clamp(fallback, low, high);
  }
  const std::string_view text = trim_spaces_and_newlines(*set);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos == text.size()) {
    return fallback;
  }
  int64_t value = 0;
  bool saturated = false;
  for (; pos < text.size(); ++pos) {
    if (text[pos] < '0' || text[pos] > '9') {
      return fallback;
    }
    // Below this bound `value * 10 + 9` still fits in 64 bits. Once it is passed the loop keeps
    // going only to check the remaining characters, so a long number with a letter at its end is
    // still the fallback and not a range end.
    if (value > (INT64_MAX - 9) / 10) {
      saturated = true;
    } else {
      value = value * 10 + (text[pos] - '0');
    }
  }
  if (saturated) {
    return negative ? low : high;
  }
  return std::clamp(negative ? -value : value, low, high);
}

std::string helius_socket_url(std::string_view base, std::string_view key) {
  std::string url(base);
  // The stream's path is "/": make sure the query follows a path.
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    // The search starts behind "://" so that the slashes of the scheme are not taken for the path.
    // "host?x=1" becomes "host/?x=1" and a bare "host" becomes "host/"; a base without a scheme is
    // passed on unchanged.
    const auto end = url.find_first_of("/?#", scheme + 3);
    if (end == std::string::npos) {
      url += "/";
    } else if (url[end] != '/') {
      url.insert(end, "/");
    }
  }
  return pump_socket_url(url, key);
}

std::string subscription_rejection(const Json& error, const EnvStore& env) {
  // The error comes from outside, so each member is checked for its type; a missing or non-text
  // message falls back to a fixed sentence, which is also what an empty object produces.
  const std::optional<int64_t> code = integer(find(error, "code"));
  const Json* message_member = find(error, "message");
  std::string message = message_member != nullptr && message_member->is_string()
                            ? message_member->get<std::string>()
                            : std::string("No valid subscription acknowledgement received");
  std::vector<std::string> secrets;
  for (const std::string_view name : SECRET_NAMES) {
    if (const auto value = env.get(name)) {
      const std::string_view trimmed = trim_spaces_and_newlines(*value);
      if (!trimmed.empty()) {
        secrets.emplace_back(trimmed);
      }
    }
  }
  // Removing secrets comes before the cut to 240 bytes: a key cut in half would no longer match
  // its full value and part of it would be shown.
  message = redact_secrets(message, secrets);
  static const RE2 URL(R"((?i)\b(?:https?|wss?)://[^\s<>]*)", RE2::Quiet);
  static const RE2 LABELLED(R"((?i)\b(api[-_ ]?key|authorization|secret|token)\s*[:=]\s*[^\s,;]+)", RE2::Quiet);
  static const RE2 SPACES(R"(\s+)", RE2::Quiet);
  RE2::GlobalReplace(&message, URL, "[endpoint]");
  RE2::GlobalReplace(&message, LABELLED, "\\1=[redacted]");
  // Line breaks become blanks too, which keeps the status text on one line.
  RE2::GlobalReplace(&message, SPACES, " ");
  message = cut_utf8(std::string(trim_spaces_and_newlines(message)), 240);

  std::string text = "Helius subscription rejected";
  if (code) {
    text += " (RPC " + std::to_string(*code) + ")";
  }
  text += ": " + message;
  // The hints look at the cleaned and shortened message, so a word behind the 240th byte does not
  // count.
  const std::string lowered = lower(message);
  const auto has = [&lowered](std::string_view word) { return lowered.find(word) != std::string::npos; };
  // The first match wins, codes for bad parameters and unknown methods ahead of words. Code 429
  // with "upgrade" in its text therefore gets the plan hint, not the rate limit one. An absent
  // code equals none of these numbers.
  if (code == -32602) {
    text += " \u00b7 Invalid parameters; the subscription request needs review";
  } else if (code == -32601) {
    text += " \u00b7 Method unavailable; check Parsed Streams endpoint and API access";
  } else if (has("upgrade") || has("plan") || has("not allowed") || has("not authorized") || has("unauthorized") ||
             has("forbidden")) {
    text += " \u00b7 Check this API key\u2019s project plan and permissions";
  } else if (code == 429 || has("rate limit")) {
    text += " \u00b7 Provider rate limit reached";
  }
  return text;
}

// Joins bars into candles of `seconds` width whose starts are multiples of that width since the
// epoch. With `completed`, a group is kept only when its time is over and each of its minutes has
// a bar: for 300 seconds, the group at 0 needs the five minutes 0 to 240000 and a `now_ms` of at
// least 300000.
std::vector<Candle> aggregate(std::span<const Candle> bars, int64_t seconds, bool completed, int64_t now_ms) {
  const int64_t width = seconds * 1000;
  // Also keeps the divisions by `width` below from dividing by zero.
  if (width <= 0) {
    return {};
  }
  const auto earlier = [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; };
  // The series hands its bars over in time order; only another order pays for a sorted copy.
  std::vector<Candle> sorted;
  if (!std::is_sorted(bars.begin(), bars.end(), earlier)) {
    sorted.assign(bars.begin(), bars.end());
    // A stable sort keeps bars of equal time in the order given, which decides whose open and
    // whose close the group takes.
    std::stable_sort(sorted.begin(), sorted.end(), earlier);
    bars = sorted;
  }
  // Minutes a complete group must hold. A width under one minute gives 0, so `completed` then
  // drops every group.
  const int64_t whole = seconds / 60;
  std::vector<Candle> out;
  // Room for as many groups as the bars can fill, at most one per bar: the market's candle
  // cache keeps these series, and grown one bar at a time a series of just over a power of
  // two bars held almost twice its size.
  if (!bars.empty()) {
    // The 2 covers both end groups: bars at 240000 and 300000 are 60000 ms apart, which is 0 whole
    // widths of 300000, yet they fall into two groups.
    const int64_t spanned = (bars.back().timestamp - bars.front().timestamp) / width + 2;
    out.reserve(std::min(bars.size(), static_cast<std::size_t>(spanned)));
  }
  int64_t minutes = 0;  // distinct minutes of the last group
  int64_t last_minute = 0;
  const auto close_group = [&] {
    // Judges the last group, so it has to run before the next one is pushed and once more after
    // the loop. Removing it is final, since sorted bars never return to an earlier start.
    if (!out.empty() && completed && (out.back().timestamp + width > now_ms || minutes != whole)) {
      out.pop_back();
    }
  };
  for (const Candle& bar : bars) {
    // Rounds down for times before the epoch as well, in the same way as `floor_minute`.
    const int64_t start = bar.timestamp >= 0 ? bar.timestamp / width * width
                                             : (bar.timestamp - width + 1) / width * width;
    const int64_t minute = floor_minute(bar.timestamp);
    if (out.empty() || out.back().timestamp != start) {
      close_group();
      out.push_back(candle_of(start, bar.open, bar.high, bar.low, bar.close, bar.volume));
      minutes = 1;
      last_minute = minute;
      continue;
    }
    Candle& group = out.back();
    group.high = std::max(group.high, bar.high);
    group.low = std::min(group.low, bar.low);
    // The bars are in time order, so the last one assigned is the group's close; the open stays
    // that of the first.
    group.close = bar.close;
    group.volume += bar.volume;
    if (minute != last_minute) {  // in time order, so a new minute is one not counted yet
      ++minutes;
      last_minute = minute;
    }
  }
  close_group();
  return out;
}

// ---- the market service as the client's market ----------------------------------------------

namespace {

// Adapts the market service to the narrow interface the client uses. It borrows the market, which
// must outlive it. The methods ending in `_locked` expect the caller to hold `market_lock()`, as
// `desired` and `_handle` do.
class LiveMarketPort final : public HeliusMarket {
 public:
  explicit LiveMarketPort(LiveMarket& market) : market_(market) {}
  std::recursive_mutex& market_lock() override { return market_.lock; }
  bool running() const override { return market_.is_running(); }
  bool services_paused() const override { return market_.services_are_paused(); }
  // Open positions count without a time limit; charts, analyses and leases count only while their
  // expiry lies after `now_s`.
  Interest interest_locked(double now_s) override {
    Interest interest;
    const WatchState watches = market_.watches().snapshot();
    interest.positions.assign(watches.positions.begin(), watches.positions.end());
    for (const auto& [mint, until] : watches.chart) {
      if (until > now_s) {
        interest.charts.push_back(mint);
      }
    }
    for (const auto& [mint, until] : watches.analysis) {
      if (until > now_s) {
        interest.analyses.push_back(mint);
      }
    }
    // The cast gives null when there is no list or when it does not offer `PriorityRows`; the
    // group then stays empty.
    if (const auto* rows = dynamic_cast<const PriorityRows*>(market_.priority_lists())) {
      interest.priority_rows = rows->row_mints();
    }
    if (const ObservationLeases* leases = market_.observation_leases()) {
      for (const ObservationLease& lease : leases->leases()) {
        if (lease.until > now_s) {
          interest.leases.push_back(lease.mint);
        }
      }
    }
    return interest;
  }
  std::optional<std::string> pair_locked(const std::string& mint) override {
    if (const TokenRecord* record = std::as_const(market_).tokens_locked().find(mint)) {
      return record->pair.to_optional();
    }
    return std::nullopt;
  }
  void note_trade_sources_locked(const std::string& mint, const std::string& timestamp_source,
                                 const std::string& amount_source) override {
    // Only a token the market already holds is marked; none is created here.
    if (TokenRecord* record = market_.tokens_locked().find(mint)) {
      record->helius_timestamp_source = timestamp_source;
      record->helius_amount_source = amount_source;
    }
  }
  std::string candle_role(const std::string& mint) override { return market_.candle_role(mint); }
  void request_history(const std::string& mint, const std::string& role) override {
    if (auto* history = dynamic_cast<CandleHistory*>(market_.candle_history_worker())) {
      history->request(mint, false, role);
    }
  }
  // The event is passed by non-const reference because its fields are read again after the call:
  // `_handle` looks at `waiting_usd`, `append_locked` at `price_usd` and `sol_usd`.
  bool apply_helius_trade(Json& event) override { return market_.apply_helius_trade(event); }

 private:
  LiveMarket& market_;
};

}  // namespace

std::unique_ptr<HeliusMarket> live_market_port(LiveMarket& market) { return std::make_unique<LiveMarketPort>(market); }

std::unique_ptr<HeliusMarketData> make_helius_market_data(LiveMarket& market, const Clock& clock, EnvStore& env,
                                                          std::shared_ptr<WebSocketClient> client,
                                                          const std::filesystem::path& cache_file) {
  // Lets the market check a trade's amounts and price through the decoder's own rules. The lambda
  // captures nothing, so it does not depend on the client's lifetime.
  market.usd_price_evidence_hook = [](const Json& event, double sol_usd) {
    return helius::usd_price_evidence(event, sol_usd);
  };
  return std::make_unique<HeliusMarketData>(
      HeliusMarketDataOptions(live_market_port(market), clock, env, std::move(client), cache_file));
}

// ---- the client ------------------------------------------------------------------------------

HeliusMarketData::HeliusMarketData(HeliusMarketDataOptions options)
    : owned_market_(std::move(options.owned_market)),
      market_(*options.market),
      clock_(options.clock),
      env_(options.env),
      client_(std::move(options.client)),
      cache_file_(std::move(options.cache_file)),
      pause_scale_(options.pause_scale) {}

// The thread uses `this`, so it has to be joined before any member is destroyed.
HeliusMarketData::~HeliusMarketData() { stop(); }

// Read on each call, so a change takes effect while the stream runs. Only "true" in any letter
// case switches it on; blanks around it are not removed here.
bool HeliusMarketData::enabled() const { return lower(env_.get_or("TAVRIN_HELIUS_STREAM_ENABLED", "false")) == "true"; }

// A key made of blanks counts as missing.
bool HeliusMarketData::configured() const {
  const auto key = env_.get("HELIUS_API_KEY");
  return key && !trim_spaces_and_newlines(*key).empty();
}

int64_t HeliusMarketData::maximum() const { return integer_env(env_, "TAVRIN_HELIUS_MAX_TOKENS", 3, 1, 25); }

int64_t HeliusMarketData::limit() const {
  return integer_env(env_, "TAVRIN_HELIUS_DAILY_MESSAGES", 10000, 100, 10000000);
}

void HeliusMarketData::start() {
  std::lock_guard guard(thread_mutex_);
  // `stop` is final: after it, `start` does nothing.
  if (stop_.load()) {
    return;
  }
  {
    std::lock_guard state(run_state_mutex_);
    if (thread_running_) {
      // The thread may already be on its way out (the market stopped running and is starting
      // again): it looks at this before it ends and then runs the stream once more.
      restart_requested_ = true;
      return;
    }
    thread_running_ = true;
    restart_requested_ = false;
  }
  // `run` cleared `thread_running_` as its last step, so this join is short. It happens with
  // `run_state_mutex_` released, because the ending thread may still hold it. Assigning to a
  // `std::thread` that is still joinable would terminate the process.
  if (thread_.joinable()) {
    thread_.join();  // a thread that ended when the market stopped running
  }
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "helius-token-da");  // the system keeps 15 characters
}

void HeliusMarketData::stop() {
  stop_ = true;
  {
    // Taking the lock for a moment closes a gap: a waiter that has just tested `stop_` but is not
    // yet asleep holds this mutex, so the notification below cannot slip past it.
    std::lock_guard guard(wait_mutex_);
  }
  wake_.notify_all();
  std::shared_ptr<WebSocketConnection> socket;
  {
    std::lock_guard guard(socket_mutex_);
    // The copy keeps the connection alive if `stream_loop` drops its own reference meanwhile, and
    // lets the close run without the mutex.
    socket = socket_;
  }
  if (socket) {
    socket->close();
  }
  // Joining under `thread_mutex_` keeps a simultaneous `start` or second `stop` from touching
  // `thread_`. The stream thread does not take this mutex, so it can finish.
  std::lock_guard guard(thread_mutex_);
  if (thread_.joinable()) {
    thread_.join();
  }
}

void HeliusMarketData::reconfigure() {
  {
    std::lock_guard guard(lock_);
    // Drops what is left of the current grant, so the next notification has to reserve again under
    // the limit that is now set. The dropped part stays counted as used for the day.
    remaining_ = 0;
  }
  // `connection_pass_loop` ends when it sees this; `stream_loop` then clears it and reads the key
  // and the endpoint anew.
  reconnect_ = true;
  {
    std::lock_guard guard(wait_mutex_);
  }
  wake_.notify_all();
  std::shared_ptr<WebSocketConnection> socket;
  {
    std::lock_guard guard(socket_mutex_);
    socket = socket_;
  }
  if (socket) {
    socket->close();  // never raises; a receive in progress then fails
  }
}

bool HeliusMarketData::wait_for(double seconds) {
  std::unique_lock guard(wait_mutex_);
  // `pause_scale_` shortens or stretches all pauses alike. The predicate sends a spurious wake-up
  // back to sleep.
  wake_.wait_for(guard, std::chrono::duration<double>(seconds * pause_scale_), [this] { return stop_.load(); });
  return !stop_.load();
}

std::string HeliusMarketData::today() const { return utc_date(clock_.now_ms()); }

// Opens the database on first use; the caller holds `lock_`. Any failure raises and leaves `db_`
// empty, so the next call tries again from the start.
SQLite::Database& HeliusMarketData::db_locked() {
  if (!db_) {
    // A failure here is not reported by itself; opening the file below fails then and raises.
    std::error_code ignored;
    std::filesystem::create_directories(cache_file_.parent_path(), ignored);
    auto db = std::make_unique<SQLite::Database>(cache_file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Milliseconds. The wait happens with `lock_` held, so a database locked elsewhere must not
    // hold up the stream for long.
    db->setBusyTimeout(50);
    db->exec("PRAGMA journal_mode=WAL");
    // In WAL mode this syncs the log at each commit, so a reserved grant survives a loss of power.
    db->exec("PRAGMA synchronous=FULL");
    db->exec("PRAGMA journal_size_limit=2097152");
    db->exec(
        "CREATE TABLE IF NOT EXISTS candles (mint TEXT NOT NULL, ts INTEGER NOT NULL, o REAL, h REAL, l REAL, "
        "c REAL, v REAL, pool TEXT, PRIMARY KEY (mint, ts))");
    db->exec("CREATE TABLE IF NOT EXISTS usage (day TEXT PRIMARY KEY, reserved INTEGER NOT NULL)");
    // Stored only after the schema exists, so no other method sees a database without its tables.
    db_ = std::move(db);
  }
  return *db_;
}

Json HeliusMarketData::allowance() {
  const int64_t daily = limit();
  std::lock_guard guard(lock_);
  const std::string day = today();
  try {
    SQLite::Database& db = db_locked();
    SQLite::Statement query(db, "SELECT reserved FROM usage WHERE day = ?");
    query.bind(1, day);
    const int64_t reserved = query.executeStep() ? query.getColumn(0).getInt64() : 0;
    // A used-up day can still be allowed while part of today's grant is unspent: with a limit of
    // 100 the first message reserves all 100, and 99 more may still arrive.
    const bool allowed = reserved < daily || (reserved_day_ == day && remaining_ > 0);
    return Json{{"reserved_messages", reserved},
                {"daily_limit", daily},
                {"allowed", allowed},
                {"timezone", "UTC"},
                {"hard_provider_billing_cap", false}};
  } catch (const std::exception&) {
    // When the count cannot be read the answer is "not allowed", which keeps `stream_loop` from
    // connecting without accounting.
    return Json{{"reserved_messages", nullptr},
                {"daily_limit", daily},
                {"allowed", false},
                {"timezone", "UTC"},
                {"hard_provider_billing_cap", false},
                {"error", "Usage accounting unavailable"}};
  }
}

// Takes one notification off the day's allowance; false means it is used up. Grants are written
// before they are spent, so a crash counts up to 128 too many rather than too few. The caller
// holds `lock_`; a database error passes through and, from `_handle`, ends the connection.
bool HeliusMarketData::charge_locked() {
  const std::string day = today();
  if (reserved_day_ != day) {
    remaining_ = 0;  // the rest of yesterday's grant is dropped
    reserved_day_ = day;
  }
  if (remaining_ <= 0) {
    SQLite::Database& db = db_locked();
    // IMMEDIATE takes the write lock before the read, so another connection to the same file
    // cannot reserve between reading the count and raising it.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement query(db, "SELECT reserved FROM usage WHERE day = ?");
    query.bind(1, day);
    const int64_t reserved = query.executeStep() ? query.getColumn(0).getInt64() : 0;
    // Ends the finished read so that no open cursor remains during the write and commit.
    query.reset();
    // With a limit of 10000 and 9984 reserved this grants 16. A limit lowered below the reserved
    // count gives 0, not a negative grant.
    const int64_t grant = std::min<int64_t>(GRANT, std::max<int64_t>(0, limit() - reserved));
    if (grant == 0) {
      return false;  // the transaction rolls back
    }
    SQLite::Statement write(db,
                            "INSERT INTO usage (day, reserved) VALUES (?, ?) "
                            "ON CONFLICT(day) DO UPDATE SET reserved = excluded.reserved");
    write.bind(1, day);
    write.bind(2, static_cast<int64_t>(reserved + grant));
    write.exec();
    transaction.commit();
    // Set only after the commit: a failed write grants nothing.
    remaining_ = grant;
  }
  --remaining_;
  return true;
}

// Chooses which tokens to stream, most important first, at most `maximum()` of them, each with its
// pair if known. It takes the market lock and then `lock_`, one after the other, so it must be
// called with `lock_` released.
std::vector<std::pair<std::string, std::optional<std::string>>> HeliusMarketData::desired() {
  const int64_t cap = maximum();
  const double now_s = clock_.now_seconds();
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  std::size_t held = 0;
  {
    std::lock_guard market_guard(market_.market_lock());
    HeliusMarket::Interest interest = market_.interest_locked(now_s);
    std::set<std::string> taken;
    std::vector<std::string> order;
    // The order of the groups is the priority. Sorting inside a group keeps the choice the same
    // from call to call, and a token in several groups counts in the first. With a cap of 3,
    // positions A and B, charts B and C and analysis D give A, B, C.
    for (std::vector<std::string>* group : {&interest.positions, &interest.charts, &interest.analyses,
                                            &interest.priority_rows, &interest.leases}) {
      std::sort(group->begin(), group->end());
      group->erase(std::unique(group->begin(), group->end()), group->end());
      for (const std::string& mint : *group) {
        if (!mint.empty() && taken.insert(mint).second) {
          order.push_back(mint);
        }
      }
    }
    held = interest.positions.size();
    for (std::size_t i = 0; i < order.size() && static_cast<int64_t>(i) < cap; ++i) {
      out.emplace_back(order[i], market_.pair_locked(order[i]));
    }
  }
  std::lock_guard guard(lock_);
  // Open positions that get no stream: 5 positions with a cap of 3 report 2.
  excess_positions_ = std::max<int64_t>(0, static_cast<int64_t>(held) - cap);
  return out;
}

std::set<std::string> HeliusMarketData::desired_set() {
  std::set<std::string> out;
  for (const auto& [mint, pair] : desired()) {
    out.insert(mint);
  }
  return out;
}

// Gives the accounts to subscribe to: the token's bonding-curve address first, then its pair when
// that is a valid and different address. The order matters, since `_sync` compares whole lists.
// Raises ValueError for an invalid mint.
std::vector<std::string> HeliusMarketData::addresses(const std::string& mint, const std::optional<std::string>& pair) {
  // 32 bytes take at most 44 base58 characters, so longer text is not handed to the decoder.
  const auto key = solana::pubkey_from_base58(mint.size() <= 44 ? std::string_view(mint) : std::string_view());
  if (!key) {
    throw ValueError("Helius subscription needs a valid mint address");
  }
  std::string curve;
  {
    std::lock_guard guard(pda_mutex_);
    if (const auto known = bonding_curves_.find(mint); known != bonding_curves_.end()) {
      curve = known->second;
    }
  }
  // The derivation tries hashes until one fits, so it runs without the mutex. Two threads may
  // derive the same curve at once; both get the same address and `emplace` keeps the first.
  if (curve.empty()) {
    static const solana::Pubkey PROGRAM = *solana::pubkey_from_base58(helius::PUMP);
    static constexpr std::string_view SEED = "bonding-curve";
    const std::vector<std::span<const std::uint8_t>> seeds = {
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(SEED.data()), SEED.size()),
        std::span<const std::uint8_t>(*key)};
    const auto derived = solana::find_program_address(seeds, PROGRAM);
    if (!derived) {
      throw ValueError("Helius subscription needs a valid mint address");
    }
    curve = solana::base58_encode(derived->address);
    std::lock_guard guard(pda_mutex_);
    if (bonding_curves_.size() >= MAX_BONDING_CURVES) {
      // A full cache is emptied as a whole; an address can be derived again at any time with the
      // same result.
      bonding_curves_.clear();
    }
    bonding_curves_.emplace(mint, curve);
  }
  std::vector<std::string> out = {curve};
  if (pair && pair->size() <= 44) {
    // An invalid pair is left out and the token is still followed on its bonding curve.
    if (const auto pair_key = solana::pubkey_from_base58(*pair)) {
      std::string normalised = solana::base58_encode(*pair_key);
      if (normalised != curve) {
        out.push_back(std::move(normalised));
      }
    }
  }
  return out;
}

// Subscribe and unsubscribe requests draw from one counter, so an answer's id can match only one
// of `pending_` and `unsubscribing_`.
int64_t HeliusMarketData::next_request_id_locked() { return ++next_id_; }

void HeliusMarketData::send(WebSocketConnection& connection, const Json& request) { connection.send_text(request.dump()); }

std::map<std::string, int64_t> HeliusMarketData::active() const {
  std::lock_guard guard(lock_);
  std::map<std::string, int64_t> out;
  for (const auto& [mint, entry] : active_) {
    out.emplace(mint, entry.id);
  }
  return out;
}

// One step towards the wanted subscriptions: drops those no longer wanted, checks for overdue
// answers, then sends at most one new subscribe request. It is called again on each round of the
// connection loop until nothing is left to do.
void HeliusMarketData::_sync(WebSocketConnection& connection) {
  const auto want = desired();  // takes the market lock; ours is not held
  std::map<std::string, std::optional<std::vector<std::string>>> wanted_addresses;
  for (const auto& [mint, pair] : want) {
    try {
      wanted_addresses[mint] = addresses(mint, pair);
    } catch (const ValueError&) {
      // An invalid mint is neither kept nor subscribed, and does not stop the other tokens.
      wanted_addresses[mint] = std::nullopt;
    }
  }
  const double now = clock_.now_seconds();
  std::vector<Json> unsubscribes;
  std::optional<Json> subscribe;
  {
    std::lock_guard guard(lock_);
    for (auto it = active_.begin(); it != active_.end();) {
      const auto wanted = wanted_addresses.find(it->first);
      // The address list must match too. When a token gains a pool, its list grows from the curve
      // alone to curve and pool; the old subscription is dropped and a later step subscribes with
      // the new list.
      const bool keep = wanted != wanted_addresses.end() && wanted->second && *wanted->second == it->second.addresses;
      if (keep) {
        ++it;
        continue;
      }
      const int64_t id = next_request_id_locked();
      // Recorded before the request goes out, so its answer is recognised however soon it comes.
      // The sending itself waits until `lock_` is released, as the network can block.
      unsubscribing_[id] = now;
      unsubscribes.push_back(Json{{"jsonrpc", "2.0"},
                                  {"id", id},
                                  {"method", "parsedTransactionUnsubscribe"},
                                  {"params", Json::array({it->second.id})}});
      // Without a subscription the current minute is no longer watched to its end, so it must not
      // be sealed.
      coverage_.erase(it->first);
      it = active_.erase(it);
    }
  }
  for (const Json& request : unsubscribes) {
    send(connection, request);
  }
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, pending] : pending_) {
      // An overdue answer leaves unknown what the provider has subscribed. The error ends the
      // connection, and the next one starts with no subscriptions.
      if (now - pending.sent > ACK_TIMEOUT_S) {
        throw ConnectionError("subscription acknowledgement timed out");
      }
    }
    for (const auto& [id, sent] : unsubscribing_) {
      if (now - sent > ACK_TIMEOUT_S) {
        throw ConnectionError("unsubscribe acknowledgement timed out");
      }
    }
    // No subscribe request goes out while an answer is due, so `active_.size()` is a settled count
    // when the provider reports its capacity.
    if (!pending_.empty() || !unsubscribing_.empty()) {
      return;
    }
    // After a capacity refusal with 2 active streams the cap is 2: a new token is tried only once
    // one of them is gone. When the retry time has come the cap is forgotten and the next request
    // tests it again.
    if (subscription_cap_) {
      if (now < capacity_retry_at_) {
        if (active_.size() >= *subscription_cap_) {
          return;
        }
      } else {
        subscription_cap_.reset();
      }
    }
    // `want` is in priority order, so the most important token without a stream is asked for
    // first.
    for (const auto& [mint, pair] : want) {
      const auto& built = wanted_addresses[mint];
      if (active_.count(mint) > 0 || !built) {
        continue;
      }
      const int64_t id = next_request_id_locked();
      // Keeps the addresses exactly as sent; they become the entry's list in `active_` once the
      // provider agrees.
      pending_[id] = Pending{mint, *built, now};
      subscribe = Json{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "parsedTransactionSubscribe"},
                       {"params", Json::array({Json{{"programs", Json::array({helius::PUMP, helius::AMM})},
                                                    {"accounts", Json{{"include", *built}}},
                                                    {"includeFailed", false},
                                                    {"includeCpi", true}},
                                               Json{{"commitment", "confirmed"}, {"details", "full"}}})}};
      break;
    }
  }
  if (subscribe) {
    send(connection, *subscribe);
  }
}

// `coverage_` holds the start of the first minute that counts as fully watched. It only moves
// forward here, and a token without a subscription gets no entry.
void HeliusMarketData::raise_coverage_locked(const std::string& mint, int64_t start) {
  auto it = coverage_.find(mint);
  if (it != coverage_.end()) {
    it->second = std::max(it->second, start);
  }
}

// Deals with one frame: first answers to own requests, then errors, then trade notifications;
// other methods are ignored. Raising ends the connection, while a notification that cannot be used
// is counted in `rejected_` and the stream goes on.
void HeliusMarketData::_handle(WebSocketConnection& connection, const std::string& text) {
  if (text.empty()) {
    throw ConnectionError("stream closed");
  }
  Json frame;
  try {
    frame = parse_outside_json(text);
  } catch (const std::exception&) {
    throw ConnectionError("malformed frame");
  }
  if (!frame.is_object()) {
    throw ConnectionError("malformed frame");
  }
  const double now = clock_.now_seconds();
  const int64_t now_ms = clock_.now_ms();

  if (const auto id = integer(find(frame, "id"))) {
    std::optional<Pending> answered;
    {
      std::lock_guard guard(lock_);
      // Anything but `"result": true` leaves open whether the old stream still runs and costs
      // messages, so the connection is given up.
      if (unsubscribing_.erase(*id) > 0) {
        const Json* result = find(frame, "result");
        if (find(frame, "error") != nullptr || result == nullptr || !result->is_boolean() || !result->get<bool>()) {
          throw ConnectionError("Helius unsubscribe was not acknowledged");
        }
        return;
      }
      if (const auto it = pending_.find(*id); it != pending_.end()) {
        answered = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (answered) {
      const Json* error = find(frame, "error");
      const std::optional<int64_t> subscription = integer(find(frame, "result"));
      // An `error` member that is null counts as no error.
      if (error != nullptr && !error->is_null()) {
        const Json* message = find(*error, "message");
        if (message != nullptr && message->is_string() &&
            lower(message->get<std::string>()).find("too many subscriptions") != std::string::npos) {
          std::lock_guard guard(lock_);
          // The number of streams now active is taken as the provider's capacity. The connection
          // stays open so that those streams continue.
          subscription_cap_ = active_.size();
          capacity_retry_at_ = now + CAPACITY_RETRY_S;
          error_ = std::string(CAPACITY_REACHED);
          return;
        }
        throw Refusal(subscription_rejection(*error, env_));
      }
      // With neither an error nor a subscription number, the empty object yields the fixed "no
      // valid acknowledgement" text.
      if (!subscription) {
        throw Refusal(subscription_rejection(Json::object(), env_));
      }
      // The market may have lost interest while the answer was under way. The new stream is then
      // cancelled at once and never enters `active_`.
      if (desired_set().count(answered->mint) == 0) {  // the market lock, ours released
        Json request;
        {
          std::lock_guard guard(lock_);
          const int64_t request_id = next_request_id_locked();
          unsubscribing_[request_id] = now;
          request = Json{{"jsonrpc", "2.0"},
                         {"id", request_id},
                         {"method", "parsedTransactionUnsubscribe"},
                         {"params", Json::array({*subscription})}};
        }
        send(connection, request);
        return;
      }
      {
        std::lock_guard guard(lock_);
        error_.clear();
        active_[answered->mint] = Active{*subscription, answered->addresses};
        // The minute of the subscription was seen only in part, so coverage starts with the next:
        // at 80000 ms it begins at 120000.
        coverage_[answered->mint] = ceil_minute(now_ms);
      }
      // The candle role and the history queue take the market lock: ours is released here.
      market_.request_history(answered->mint, market_.candle_role(answered->mint));
      return;
    }
  }
  if (find(frame, "error") != nullptr) {
    throw ConnectionError("Helius RPC error; check access and request limits");
  }
  const Json* method = find(frame, "method");
  if (method == nullptr || !method->is_string() || method->get<std::string>() != "parsedTransactionNotification") {
    return;
  }

  std::string mint;
  std::vector<std::string> subscribed;
  {
    std::lock_guard guard(lock_);
    ++messages_;
    last_message_ = now_ms;
    // Each notification is charged before its content is examined, so one for an unknown
    // subscription counts as well. The refusal ends the connection, and `stream_loop` waits until
    // the allowance is open again.
    if (!charge_locked()) {
      throw Refusal(std::string(ALLOWANCE_USED));
    }
    const Json* params = find(frame, "params");
    const auto subscription = params != nullptr ? integer(find(*params, "subscription")) : std::nullopt;
    if (!subscription) {
      return;
    }
    for (const auto& [active_mint, entry] : active_) {
      if (entry.id == *subscription) {
        mint = active_mint;
        subscribed = entry.addresses;
        break;
      }
    }
    // A notification can still arrive for a stream that was just cancelled.
    if (mint.empty()) {
      return;
    }
  }

  std::vector<helius::HeliusTrade> trades;
  try {
    trades = helius::decode_parsed_notification(frame, now_ms);
  } catch (const std::bad_alloc&) {
    // Lack of memory says nothing about the message, so it is not counted as a rejected one; it
    // ends the connection instead.
    throw;
  } catch (const std::exception&) {
    std::lock_guard guard(lock_);
    ++rejected_;
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (trades.empty()) {
      ++rejected_;
      return;
    }
    const Json* context_slot = nullptr;
    if (const Json* params = find(frame, "params")) {
      if (const Json* result = find(*params, "result")) {
        if (const Json* context = find(*result, "context")) {
          context_slot = find(*context, "slot");
        }
      }
    }
    if (const auto slot = integer(context_slot)) {
      // Skips notifications far behind the newest slot. One without a slot is let through, and
      // `last_slot_` never goes down, not even after a reconnect.
      if (last_slot_ && *slot < *last_slot_ - SLOT_TOLERANCE) {
        ++rejected_;
        return;
      }
      last_slot_ = std::max(last_slot_.value_or(*slot), *slot);
    }
  }

  const bool live = enabled() && market_.running() && !market_.services_paused();
  const std::string curve_pool = "pump:" + mint;
  for (const helius::HeliusTrade& trade : trades) {
    // One transaction can trade several tokens; only trades of the token this subscription was
    // made for are taken.
    if (trade.mint != mint) {
      continue;
    }
    {
      std::lock_guard guard(lock_);
      // The same transaction can arrive more than once, for instance through two tokens'
      // subscriptions; its trades are applied once.
      if (seen_.count(trade.event_id) > 0) {
        continue;
      }
      // Tested before the trade is remembered, so a trade in a pool not yet subscribed is not
      // blocked if it arrives again once the pool is included.
      if (trade.pool != curve_pool && std::find(subscribed.begin(), subscribed.end(), trade.pool) == subscribed.end()) {
        continue;
      }
      seen_.insert(trade.event_id);
      seen_order_.push_back(trade.event_id);
      // The set answers lookups and the queue knows the age; both must lose the same id, here the
      // oldest.
      while (seen_order_.size() > MAX_SEEN) {
        seen_.erase(seen_order_.front());
        seen_order_.pop_front();
      }
    }
    // The trade is already remembered as seen, so it is not applied later if it comes again.
    if (trade.ts < now_ms - TRADE_MAX_AGE_MS || !live) {
      continue;
    }
    Json event = trade.to_json();
    // The hand-over takes the market lock itself; ours is not held.
    const bool accepted = market_.apply_helius_trade(event);
    if (accepted) {
      {
        std::lock_guard market_guard(market_.market_lock());
        market_.note_trade_sources_locked(mint, trade.timestamp_source.empty() ? "unknown" : trade.timestamp_source,
                                          trade.amount_source.empty() ? "unknown" : trade.amount_source);
      }
      std::lock_guard guard(lock_);
      // Uses the event as the market left it, so only trades the market accepted form candles.
      append_locked(mint, event);
      ++trades_;
      last_trade_ = trade.ts;
      timestamp_source_ = trade.timestamp_source;
    } else {
      std::lock_guard guard(lock_);
      // The candle of this minute now lacks a trade, so coverage moves past it: a refused trade at
      // 125000 sets it to 180000, and the minute at 120000 is not sealed.
      raise_coverage_locked(mint, floor_minute(trade.ts) + MINUTE);
      // A trade marked as waiting for a dollar price is counted apart from the other refusals.
      const Json* waiting = find(event, "waiting_usd");
      if (waiting != nullptr && waiting->is_boolean() && waiting->get<bool>()) {
        ++waiting_usd_;
      } else {
        ++rejected_;
      }
    }
  }
}

void HeliusMarketData::load_locked(const std::string& mint) {
  // Each token is read from the database once. An empty or failed read leaves an empty entry too,
  // so a broken cache is not asked again for each trade.
  if (rows_.count(mint) > 0) {
    return;
  }
  MintRows loaded;
  try {
    SQLite::Database& db = db_locked();
    // Newest first, so that the limit cuts off the oldest rows; the loop below turns them round,
    // because `append_locked` removes from the front of `order`.
    SQLite::Statement query(db, "SELECT ts, o, h, l, c, v, pool FROM candles WHERE mint = ? ORDER BY ts DESC LIMIT ?");
    query.bind(1, mint);
    query.bind(2, static_cast<int64_t>(MAX_ROWS_PER_MINT));
    std::vector<std::pair<int64_t, Row>> newest;
    while (query.executeStep()) {
      Row row;
      const int64_t ts = query.getColumn(0).getInt64();
      row.o = query.getColumn(1).getDouble();
      row.h = query.getColumn(2).getDouble();
      row.l = query.getColumn(3).getDouble();
      row.c = query.getColumn(4).getDouble();
      row.v = query.getColumn(5).getDouble();
      row.pool = query.getColumn(6).isNull() ? std::string() : query.getColumn(6).getString();
      // The stored row spans its whole minute. A late trade inside it then cannot change the open,
      // and can change the close only in the minute's last millisecond.
      row.first = ts;
      row.last = ts + MINUTE - 1;
      // Only sealed rows are written to the table, so a row read from it is one.
      row.sealed = true;
      newest.emplace_back(ts, std::move(row));
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
      loaded.rows.emplace(it->first, std::move(it->second));
      loaded.order.push_back(it->first);
    }
  } catch (const std::exception&) {
    error_ = std::string(CACHE_UNAVAILABLE);
    loaded = MintRows{};
  }
  rows_.emplace(mint, std::move(loaded));
  row_mints_.push_back(mint);
  keep_mint_limit_locked(mint);
}

// Removes the tokens loaded longest ago until the limit holds, sparing `keep`, whose rows the
// caller is about to use, and tokens with an active stream. If no other is left, the limit is
// exceeded.
void HeliusMarketData::keep_mint_limit_locked(const std::string& keep) {
  while (rows_.size() > MAX_ROW_MINTS) {
    auto victim = std::find_if(row_mints_.begin(), row_mints_.end(), [&](const std::string& mint) {
      return mint != keep && active_.count(mint) == 0;
    });
    if (victim == row_mints_.end()) {
      return;
    }
    // `row_mints_` loses its entry last, because `victim` points at the very text the other two
    // erases look up.
    rows_.erase(*victim);
    revision_.erase(*victim);
    row_mints_.erase(victim);
  }
}

void HeliusMarketData::append_locked(const std::string& mint, const Json& trade) {
  const auto number = [&trade](std::string_view key) {
    const Json* value = find(trade, key);
    // A missing or non-numeric member becomes NaN, which passes through the product below and is
    // caught by the `isfinite` tests.
    return value != nullptr && value->is_number() ? value->get<double>() : std::nan("");
  };
  const double price = number("price_usd");
  // Volume is kept in dollars: 2 SOL at 150 dollars add 300.
  const double volume = number("sol") * number("sol_usd");
  const auto ts = integer(find(trade, "ts"));
  const Json* pool_member = find(trade, "pool");
  if (!ts || !std::isfinite(price) || !(price > 0) || !std::isfinite(volume)) {
    return;
  }
  const std::string pool = pool_member != nullptr && pool_member->is_string() ? pool_member->get<std::string>() : "";
  const int64_t minute = floor_minute(*ts);
  load_locked(mint);
  MintRows& rows = rows_[mint];
  auto existing = rows.rows.find(minute);
  // A token can move from its bonding curve to a pool within a minute. The candle then starts
  // again from the new pool's trades, so two venues never mix in one row, and coverage moves on
  // because the minute is no longer complete.
  if (existing != rows.rows.end() && existing->second.pool != pool) {
    rows.rows.erase(existing);
    // `order` must lose the minute as well, since it is pushed again below and would otherwise
    // stand there twice.
    std::erase(rows.order, minute);
    raise_coverage_locked(mint, minute + MINUTE);
    existing = rows.rows.end();
  }
  if (existing == rows.rows.end()) {
    Row row;
    row.o = row.h = row.l = row.c = price;
    row.first = row.last = *ts;
    row.pool = pool;
    existing = rows.rows.emplace(minute, row).first;
    rows.order.push_back(minute);
  }
  Row& row = existing->second;
  row.h = std::max(row.h, price);
  row.l = std::min(row.l, price);
  row.v += volume;
  // Trades may arrive out of time order. A trade at 125000 with price 2 followed by one from
  // 121000 with price 1 gives open 1 and close 2. At equal times the later arrival sets the close.
  if (*ts < row.first) {
    row.first = *ts;
    row.o = price;
  }
  if (*ts >= row.last) {
    row.last = *ts;
    row.c = price;
  }
  // Lets readers notice a change through `revision` without comparing candles.
  ++revision_[mint];
  while (rows.order.size() > MAX_ROWS_PER_MINT) {
    rows.rows.erase(rows.order.front());
    rows.order.pop_front();
  }
}

void HeliusMarketData::_seal(int64_t now_ms) {
  std::lock_guard guard(lock_);
  seal_locked(now_ms);
}

void HeliusMarketData::seal_locked(int64_t now_ms) {
  for (auto& [mint, rows] : rows_) {
    // Without a subscription there is no proof that a minute was watched in full, so the token's
    // rows stay as they are.
    const auto covered = coverage_.find(mint);
    if (covered == coverage_.end()) {
      continue;
    }
    for (auto& [minute, row] : rows.rows) {
      // The minute must begin at or after coverage and be over: with coverage at 120000, the row
      // at 120000 is sealed from 180000 on. A sealed row replaces other candles in `merge` and is
      // queued for the database.
      if (!row.sealed && minute >= covered->second && minute + MINUTE <= now_ms) {
        row.sealed = true;
        dirty_.emplace(mint, minute);
        ++revision_[mint];
      }
    }
  }
}

void HeliusMarketData::_flush() {
  std::lock_guard guard(lock_);
  flush_locked(false);
}

void HeliusMarketData::flush_locked(bool force) {
  const double now = clock_.now_seconds();
  // Writes are at least two seconds apart unless forced. The second comparison lets a write
  // through when the clock was set back, which would otherwise hold it up until the old time is
  // reached again.
  if (!force && now - last_flush_ < FLUSH_EVERY_S && now >= last_flush_) {
    return;
  }
  const bool prune = now - last_prune_ >= PRUNE_EVERY_S || now < last_prune_;
  if (dirty_.empty() && !prune) {
    last_flush_ = now;
    return;
  }
  // Opening, writing or committing can raise. `dirty_` is cleared only after the commit, so the
  // same minutes are tried again next time.
  SQLite::Database& db = db_locked();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement write(db, "INSERT OR REPLACE INTO candles (mint, ts, o, h, l, c, v, pool) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& [mint, minute] : dirty_) {
    const auto rows = rows_.find(mint);
    // The token or row may have been evicted since it was sealed, or rebuilt unsealed after a pool
    // change; such entries are skipped and leave `dirty_` with the rest.
    if (rows == rows_.end()) {
      continue;
    }
    const auto row = rows->second.rows.find(minute);
    if (row == rows->second.rows.end() || !row->second.sealed) {
      continue;
    }
    write.bind(1, mint);
    write.bind(2, static_cast<int64_t>(minute));
    write.bind(3, row->second.o);
    write.bind(4, row->second.h);
    write.bind(5, row->second.l);
    write.bind(6, row->second.c);
    write.bind(7, row->second.v);
    write.bind(8, row->second.pool);
    write.exec();
    write.reset();
  }
  if (prune) {
    SQLite::Statement old(db, "DELETE FROM candles WHERE ts < ?");
    old.bind(1, static_cast<int64_t>((now - 86400.0) * 1000.0));
    old.exec();
    // REPLACE gives a rewritten candle a new, higher rowid, so this keeps the most recently
    // written rows, not those with the latest minutes.
    db.exec("DELETE FROM candles WHERE rowid NOT IN (SELECT rowid FROM candles ORDER BY rowid DESC LIMIT " +
            std::to_string(CACHED_CANDLES) + ")");
    // Daily counts are kept for 14 days. The comparison is one of texts, so it relies on
    // `utc_date` giving days that sort by date.
    SQLite::Statement usage(db, "DELETE FROM usage WHERE day < ?");
    usage.bind(1, utc_date(clock_.now_ms() - 14LL * 86400000LL));
    usage.exec();
  }
  transaction.commit();
  dirty_.clear();
  last_flush_ = now;
  if (prune) {
    last_prune_ = now;
  }
}

// Subscription and request numbers mean nothing to the next connection. Clearing `coverage_` keeps
// a minute with a gap from being sealed. `rows_` and `seen_` stay, so trades repeated after a
// reconnect are still recognised.
void HeliusMarketData::_disconnected() {
  std::lock_guard guard(lock_);
  connected_ = false;
  active_.clear();
  pending_.clear();
  unsubscribing_.clear();
  coverage_.clear();
  try {
    flush_locked(true);
  } catch (const std::exception&) {
    // The dirty minutes stay for the next write.
  }
}

int64_t HeliusMarketData::revision(const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto it = revision_.find(mint);
  // 0 stands for a token without changes so far; a token whose rows were evicted returns to 0 as
  // well.
  return it == revision_.end() ? 0 : it->second;
}

// Lays the stream's rows over `bars` and returns all of them in time order. Sealed rows replace a
// bar, the running minute is combined with it, and rows of past minutes seen only in part are
// ignored. Of several bars with the same time the last one counts.
std::vector<Candle> HeliusMarketData::merge(const std::string& mint, const std::vector<Candle>& bars,
                                            const ObservedAt& observed_at, int64_t now_ms) {
  std::map<int64_t, Candle> by_time;
  for (const Candle& bar : bars) {
    by_time[bar.timestamp] = bar;
  }
  std::lock_guard guard(lock_);
  load_locked(mint);
  const MintRows& rows = rows_[mint];
  for (const auto& [minute, row] : rows.rows) {
    const Candle mine = candle_of(minute, row.o, row.h, row.l, row.c, row.v);
    if (row.sealed) {
      by_time[minute] = mine;
      continue;
    }
    if (!(minute <= now_ms && now_ms < minute + MINUTE)) {
      continue;  // an unsealed past minute was seen only in part
    }
    const auto existing = by_time.find(minute);
    if (existing == by_time.end()) {
      by_time.emplace(minute, mine);
      continue;
    }
    Candle& bar = existing->second;
    // Both sources saw the same trades in part, so the larger volume is taken and not the sum: 500
    // and 300 give 500. The open stays that of the bar.
    bar.high = std::max(bar.high, row.h);
    bar.low = std::min(bar.low, row.l);
    bar.volume = std::max(bar.volume, row.v);
    const auto observed = observed_at.find(minute);
    const int64_t observed_ms = observed == observed_at.end() ? 0 : observed->second;
    // The stream's close wins only if its last trade is no older than the moment the bar was
    // fetched. A bar without such a time counts as fetched at 0, so the stream wins.
    if (row.last >= observed_ms) {
      bar.close = row.c;
    }
  }
  std::vector<Candle> out;
  out.reserve(by_time.size());
  for (auto& [minute, bar] : by_time) {
    out.push_back(bar);
  }
  return out;
}

Json HeliusMarketData::snapshot() {
  // The settings, the market's state and the allowance are read before `lock_` is taken, as
  // `allowance` locks it itself and the market may use its own lock.
  const bool on = enabled();
  const bool key = configured();
  const int64_t cap = maximum();
  const bool scanning = market_.running() && !market_.services_paused();
  Json usage = allowance();
  const int64_t now_ms = clock_.now_ms();
  std::lock_guard guard(lock_);
  Json subscriptions = Json::array();
  for (const auto& [mint, entry] : active_) {
    subscriptions.push_back(mint);
  }
  const auto optional_ms = [](const std::optional<int64_t>& value) { return value ? Json(*value) : Json(nullptr); };
  std::string status;
  // The first condition that holds gives the text, so a switched-off stream hides a missing key,
  // and an error hides the state of the connection.
  if (!on) {
    status = "Off";
  } else if (!key) {
    status = "API key required";
  } else if (!scanning) {
    status = "Market Scan stopped";
  } else if (!error_.empty()) {
    status = error_;
  } else if (connected_ && last_trade_ && now_ms - *last_trade_ < TRADE_MAX_AGE_MS) {
    status = "Receiving trades";
  } else if (connected_) {
    status = "Connected; awaiting trades";
  } else {
    status = "Waiting / connecting";
  }
  return Json{{"provider", HELIUS_PROVIDER},
              {"transport", "parsed_streams"},
              {"timestamp_source", timestamp_source_.empty() ? Json(nullptr) : Json(timestamp_source_)},
              {"enabled", on},
              {"key_configured", key},
              {"connected", connected_},
              {"subscriptions", subscriptions},
              {"requested_tokens", active_.size()},
              {"pending_tokens", pending_.size()},
              {"max_tokens", cap},
              {"messages", messages_},
              {"trades", trades_},
              {"last_trade_at", optional_ms(last_trade_)},
              {"last_message_at", optional_ms(last_message_)},
              {"error", error_.empty() ? Json(nullptr) : Json(error_)},
              {"waiting_usd", waiting_usd_},
              {"rejected_events", rejected_},
              {"positions_over_cap", excess_positions_},
              {"usage", std::move(usage)},
              {"status", status},
              {"coverage", HELIUS_COVERAGE_TEXT}};
}

// ---- the connection loop -----------------------------------------------------------------------

void HeliusMarketData::connection_pass_loop(WebSocketConnection& connection, double& delay) {
  const double connected_at = clock_.now_seconds();
  // One second at normal scale and never under 20 ms. It bounds how long a quiet stream delays the
  // next round of `_sync`, sealing and writing.
  const auto receive_timeout =
      std::chrono::milliseconds(std::max<int64_t>(20, static_cast<int64_t>(1000.0 * pause_scale_)));
  // Leaving through these conditions, or because nothing is wanted, is no failure, so
  // `stream_loop` does not apply its backoff.
  while (!stop_ && market_.running() && !reconnect_ && enabled() && !market_.services_paused()) {
    if (desired().empty()) {
      return;
    }
    _sync(connection);
    {
      std::lock_guard guard(lock_);
      seal_locked(clock_.now_ms());
      flush_locked(false);
    }
    // Keep-alive pings go out from the socket itself after 20 s without traffic.
    if (clock_.now_seconds() - connected_at >= STABLE_CONNECTION_S) {
      // `delay` belongs to `stream_loop`. It returns to one second only after 30 seconds of
      // connection, so a provider that accepts and soon drops connections still meets growing
      // pauses.
      delay = 1.0;
    }
    const WebSocketMessage message = connection.receive(receive_timeout);
    if (message.kind == WebSocketMessage::Kind::Timeout) {
      continue;
    }
    if (message.kind == WebSocketMessage::Kind::Closed) {
      throw ConnectionError("stream closed");
    }
    _handle(connection, message.text);
  }
}

void HeliusMarketData::run() {
  for (;;) {
    stream_loop();
    // Decided under the same lock `start` takes, so a start either lands before this and is
    // honoured here, or after it and starts a thread of its own.
    std::lock_guard state(run_state_mutex_);
    const bool again = restart_requested_ && !stop_ && market_.running();
    restart_requested_ = false;
    if (!again) {
      // From here on `start` may create a new thread; it joins this one first.
      thread_running_ = false;
      return;
    }
  }
}

void HeliusMarketData::stream_loop() {
  double delay = 1.0;
  while (!stop_ && market_.running()) {
    if (!enabled() || !configured() || market_.services_paused() || desired().empty()) {
      wait_for(1.0);
      continue;
    }
    // Checked before connecting, so a used-up day opens no connection at all. As the count is kept
    // per day, the stream resumes by itself on the next UTC day.
    if (!allowance().value("allowed", false)) {
      {
        std::lock_guard guard(lock_);
        error_ = std::string(ALLOWANCE_BLOCKED);
      }
      wait_for(5.0);
      continue;
    }
    // Cleared before the key and endpoint are read: a `reconfigure` that comes later sets it again
    // and ends the pass loop, so the new settings are not missed.
    reconnect_ = false;
    bool failed = false;
    std::shared_ptr<WebSocketConnection> connection;
    try {
      const std::string key(trim_spaces_and_newlines(env_.get_or("HELIUS_API_KEY", "")));
      WebSocketOptions options;
      options.connect_timeout = std::chrono::milliseconds(10000);
      options.max_message_bytes = MAX_FRAME_BYTES;
      options.idle_ping = std::chrono::milliseconds(20000);
      options.secrets = {key};
      connection = client_->connect(helius_socket_url(helius_ws_url(env_), key), options);
      {
        std::lock_guard guard(socket_mutex_);
        // Published so that `stop` and `reconfigure` can close it from another thread while this
        // one is waiting to receive.
        socket_ = connection;
      }
      {
        std::lock_guard guard(lock_);
        connected_ = true;
        error_.clear();
      }
      connection_pass_loop(*connection, delay);
    } catch (const Refusal& refusal) {
      failed = true;
      std::lock_guard guard(lock_);
      error_ = refusal.what();
    } catch (const std::exception& error) {
      failed = true;
      std::lock_guard guard(lock_);
      // Shows only the kind of error, not its message.
      error_ = "Helius stream unavailable (" + kind_name_of(error) + "); retrying with backoff";
    }
    {
      std::lock_guard guard(socket_mutex_);
      // Withdrawn before the close, so other threads no longer pick up a connection that is
      // ending.
      socket_.reset();
    }
    // Null when the connect itself failed.
    if (connection) {
      connection->close();
    }
    _disconnected();
    if (failed) {
      // Repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds each, times `pause_scale_`.
      wait_for(std::min(MAX_BACKOFF_S, delay));
      delay = std::min(MAX_BACKOFF_S, delay * 2);
    }
  }
  {
    std::lock_guard guard(lock_);
    connected_ = false;
  }
}

}  // namespace tavrin
