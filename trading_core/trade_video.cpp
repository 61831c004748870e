/*
 * Keeps a replayable recording of journaled trades in SQLite: a `videos` row per trade, its price
 * frames and its fills, which `get` puts together again. `record_journal` writes on the caller's
 * thread and opens or closes recordings. `capture` thins out quotes and queues them for one worker
 * thread, where `process` and `sample` store them as frames; a frame is kept only if its entry was
 * journaled first. Each database operation opens its own connection. `lock_` guards the worker
 * handle and the table of last captures, `queue_lock_` the queue, the stop flag and the unfinished
 * count. Times are epoch milliseconds.
 */
#include "trading_core/trade_video.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "platform/sqlite_wal.h"
#include "trading_core/number.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Kept short because `journal` runs on the caller's thread: a database locked for longer than this
// makes the statement throw, and `record_journal` logs it and goes on.
constexpr int kRecorderBusyTimeoutMs = 50;
// Numbers above this are taken as milliseconds. Read as seconds it lies in the year 5138, read as
// milliseconds in 1973, so present-day times fall clearly on one side.
constexpr double kMillisecondsThreshold = 100000000000.0;
// Compared with the lowercased status. An empty or missing status is not in the list, so such a
// row counts as a fill.
constexpr std::array<std::string_view, 6> kUnfinished = {"pending", "submitted", "failed",
                                                         "rejected", "unconfirmed", "unknown"};

// The lambda takes unsigned char because `tolower` is undefined for negative values, which plain
// char can hold for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Returns null for a non-object too, so lookups can be chained without type checks. The pointer is
// good only while `mapping` lives unchanged.
const Json* member(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) {
    return nullptr;
  }
  const auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

// A value as text: a text as it is, null or missing as "", anything else in its JSON form.
std::string text_of(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return {};
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string text_at(const Json& mapping, std::string_view key) { return text_of(member(mapping, key)); }

// The first non-empty text among `keys`.
std::string first_text(const Json& mapping, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = text_at(mapping, key);
    if (!text.empty()) {
      return text;
    }
  }
  return {};
}

std::optional<double> real_at(const Json& mapping, std::string_view key) {
  const Json* value = member(mapping, key);
  return value == nullptr ? std::nullopt : trade_video_real(*value);
}

Json real_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Milliseconds as JSON: whole numbers as integers, so replies read 1700000000000, not 1.7e12.
Json ms_json(double ms) {
  // The bound lies below 2^53 (about 9.007e15), up to which a double holds every whole number
  // exactly, so the cast neither overflows nor changes the value.
  if (std::isfinite(ms) && std::floor(ms) == ms && std::fabs(ms) < 9.0e15) {
    return Json(static_cast<int64_t>(ms));
  }
  return Json(ms);
}

std::string ms_text(double ms) {
  const Json value = ms_json(ms);
  return value.dump();
}

// Non-finite reals become null, recursively; everything else stays as it is.
Json finite_copy(const Json& value) {
  if (value.is_number_float()) {
    return std::isfinite(value.get<double>()) ? value : Json(nullptr);
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, inner] : value.items()) {
      out[key] = finite_copy(inner);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& inner : value) {
      out.push_back(finite_copy(inner));
    }
    return out;
  }
  return value;
}

// Invalid UTF-8 is replaced instead of raising, so one bad byte in a token name does not cost the
// whole row.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json parse_or(const std::string& text, Json fallback) {
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

bool is_entry(const std::string& action) { return action == "OPEN" || action == "BUY"; }
bool is_exit(const std::string& action) {
  return action == "CLOSE" || action == "PARTIAL_CLOSE" || action == "SELL";
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end of the year. For 1970-01-01 the
  // year becomes 1969, `era` 4, `yoe` 369, `doy` 306 and `doe` 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For months after February the -3 wraps in unsigned arithmetic and still comes out right: March
  // gives 0, while January gives 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads `count` digits at `pos`; false when they are not all digits.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // `pos` and `out` change only on success, so the caller's position stays put after a failed
  // read.
  if (pos + count > text.size()) {
    return false;
  }
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

// Strict reader: nothing may follow the date, time and zone. A text without a zone is read as UTC,
// and a bare date as midnight UTC.
std::optional<double> parse_iso_ms(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each bounds test stands before its `text[pos++]`, and `||` stops at the first failure, so the
  // text is not read past its end.
  if (!read_digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' || !read_digits(text, pos, 2, month) ||
      pos >= text.size() || text[pos++] != '-' || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  double fraction = 0.0;
  int offset_minutes = 0;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') {
      return std::nullopt;
    }
    ++pos;
    if (!read_digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' || !read_digits(text, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!read_digits(text, pos, 2, second)) {
        return std::nullopt;
      }
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        double scale = 0.1;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          fraction += (text[pos] - '0') * scale;
          scale /= 10.0;
          ++pos;
        }
        if (pos == start) {
          return std::nullopt;
        }
      }
    }
    if (hour > 23 || minute > 59 || second > 59) {
      return std::nullopt;
    }
    if (pos < text.size()) {
      const char sign = text[pos];
      if ((sign == 'Z' || sign == 'z') && pos + 1 == text.size()) {
        pos += 1;
      } else if (sign == '+' || sign == '-') {
        ++pos;
        int off_h = 0, off_m = 0;
        if (!read_digits(text, pos, 2, off_h)) {
          return std::nullopt;
        }
        if (pos < text.size() && text[pos] == ':') {
          ++pos;
        }
        // Minutes are required after the offset's hours, with or without a colon: "+0200" and
        // "+02:00" pass, "+02" does not.
        if (!read_digits(text, pos, 2, off_m) || pos != text.size() || off_h > 23 || off_m > 59) {
          return std::nullopt;
        }
        offset_minutes = (off_h * 60 + off_m) * (sign == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
  }
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Taking the offset off gives UTC: 01:30+02:00 becomes 23:30 of the day before. The sum is in
  // whole seconds; the fraction is added afterwards.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // The journal writes microseconds; they stay as the fraction of a millisecond.
  return static_cast<double>(seconds) * 1000.0 + std::round(fraction * 1000000.0) / 1000.0;
}

// The trade identity of a journal row: `trade_id`, else `entry_signature`, else (entry rows
// only) `signature`.
std::string identity_of(const Json& row, bool entry) {
  if (std::string id = text_at(row, "trade_id"); !id.empty()) {
    return id;
  }
  if (std::string id = text_at(row, "entry_signature"); !id.empty()) {
    return id;
  }
  // An exit's own `signature` is not used as identity, so `journal` can fall back on the only open
  // recording instead of looking for a name no entry has.
  return entry ? text_at(row, "signature") : std::string{};
}

// Builds the `meta` of a recording. Absent fields are written as null, so the keys are always
// there, and the symbol falls back from ticker to name to mint.
Json entry_summary(const Json& row, const std::string& mint) {
  std::string symbol = first_text(row, {"token_ticker", "token_name"});
  if (symbol.empty()) {
    symbol = mint;
  }
  const auto copy = [&](std::string_view key) {
    const Json* value = member(row, key);
    return value == nullptr ? Json(nullptr) : finite_copy(*value);
  };
  Json meta = Json::object();
  meta["symbol"] = symbol;
  meta["entry_price"] = real_or_null(real_at(row, "price"));
  meta["entry_quantity"] = real_or_null(real_at(row, "quantity"));
  meta["strategy"] = copy("strategy");
  meta["trade_id"] = copy("trade_id");
  meta["signature"] = copy("signature");
  meta["manual"] = is_set(member(row, "manual"));
  meta["recorded_from_entry"] = true;
  return meta;
}

// The first frame stored for a recording and time stays; a second one at the same `ts` is ignored
// and gives false.
bool insert_frame(SQLite::Database& db, const std::string& ref, double ts, const Json& frame) {
  SQLite::Statement insert(db, "INSERT INTO frames (ref, ts, data) VALUES (?, ?, ?) ON CONFLICT (ref, ts) DO NOTHING");
  insert.bind(1, ref);
  insert.bind(2, ts);
  insert.bind(3, dump(frame));
  return insert.exec() > 0;
}

struct VideoRow {
  std::string ref;
  double opened = 0.0;
  std::optional<double> closed;
  std::string seed;
};

// Reads columns by position, so every query passed in must select ref, opened, closed, seed in
// that order.
std::optional<VideoRow> read_video(SQLite::Statement& query) {
  if (!query.executeStep()) {
    return std::nullopt;
  }
  VideoRow row;
  row.ref = query.getColumn(0).getString();
  row.opened = query.getColumn(1).getDouble();
  if (!query.getColumn(2).isNull()) {
    row.closed = query.getColumn(2).getDouble();
  }
  row.seed = query.getColumn(3).isNull() ? std::string("[]") : query.getColumn(3).getString();
  return row;
}

// Linux refuses names longer than 15 characters; the result is not checked, so a longer name would
// leave the thread with its old one.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Booleans count as 1 and 0. NaN and infinity give nothing, as unreadable text does, so callers
// need no finite check of their own.
std::optional<double> trade_video_real(const Json& value) {
  double result = 0.0;
  if (value.is_boolean()) {
    result = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    result = value.get<double>();
  } else if (value.is_string()) {
    const auto parsed = parse_decimal(value.get_ref<const std::string&>());
    if (!parsed) {
      return std::nullopt;
    }
    result = *parsed;
  } else {
    return std::nullopt;
  }
  return std::isfinite(result) ? std::optional<double>(result) : std::nullopt;
}

// 1700000000 becomes 1700000000000, and 1700000000000 stays as it is. Numbers held as text are not
// accepted here; a string must be a date.
std::optional<double> trade_video_time_ms(const Json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
      return std::nullopt;
    }
    return number > kMillisecondsThreshold ? number : number * 1000.0;
  }
  if (value.is_string()) {
    return parse_iso_ms(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

CapturedPosition CapturedPosition::from_row(const Json& row) {
  CapturedPosition out;
  out.trade_id = text_at(row, "trade_id");
  out.signature = text_at(row, "signature");
  out.quantity = real_at(row, "quantity");
  out.buy_token_delta = real_at(row, "buy_token_delta");
  out.cost_usd = real_at(row, "cost_usd");
  out.amount_usd = real_at(row, "amount_usd");
  out.buy_trade_cash_delta_sol = real_at(row, "buy_trade_cash_delta_sol");
  out.entry_sol_usd = real_at(row, "entry_sol_usd");
  return out;
}

// Everything but the quantity comes from the position's extras. The position's own quantity
// replaces the one in the extras, even with nothing when it is not finite.
CapturedPosition CapturedPosition::from_position(const Position& position) {
  const Json& extras = position.extras.mapping();
  CapturedPosition out = from_row(extras);
  out.quantity = std::isfinite(position.quantity) ? std::optional<double>(position.quantity) : std::nullopt;
  return out;
}

TradeRecorder::TradeRecorder(fs::path path, RecorderMarket& market, const Clock& clock)
    : path_(std::move(path)), market_(market), clock_(clock) {
  if (path_.has_parent_path()) {
    fs::create_directories(path_.parent_path());
  }
  SQLite::Database db = connect();
  // Must run before the transaction starts, since SQLite cannot switch to write-ahead logging
  // inside one.
  enable_write_ahead_log(db, std::chrono::milliseconds(2000));
  // Takes the write lock at once, so the tables and the index are created as one step even if
  // another connection opens the same file.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db.exec(
      "CREATE TABLE IF NOT EXISTS videos (ref TEXT PRIMARY KEY, account TEXT, mint TEXT, opened REAL, closed REAL, "
      "meta TEXT, seed TEXT DEFAULT '[]')");
  db.exec("CREATE TABLE IF NOT EXISTS frames (ref TEXT, ts REAL, data TEXT, PRIMARY KEY (ref, ts))");
  // The key on account and journal id lets a row journaled twice replace its earlier copy instead
  // of counting twice in the profit.
  db.exec(
      "CREATE TABLE IF NOT EXISTS fills (account TEXT, journal_id TEXT, ref TEXT, data TEXT, "
      "PRIMARY KEY (account, journal_id))");
  db.exec("CREATE INDEX IF NOT EXISTS videos_open ON videos (account, mint, opened)");
  tx.commit();
}

TradeRecorder::~TradeRecorder() {
  {
    // The flag is set under the lock the worker waits with, so the worker cannot miss it between
    // testing and going to sleep. Frames still queued are dropped.
    std::lock_guard guard(queue_lock_);
    stopping_ = true;
    queue_.clear();
  }
  queue_changed_.notify_all();
  std::thread worker;
  {
    std::lock_guard guard(lock_);
    // The thread is moved out under the lock but joined with no lock held, because the worker
    // needs `queue_lock_` to see the flag. A frame already being stored is finished first.
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    worker.join();
  }
}

// A connection per operation means the worker and the journaling threads do not share one;
// SQLite's file locks keep them apart.
SQLite::Database TradeRecorder::connect() const {
  SQLite::Database db(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kRecorderBusyTimeoutMs);
  // The write-ahead log survives a killed process at every commit; recordings are evidence
  // beside the journal, so a commit need not wait for the disk.
  db.exec("PRAGMA synchronous=NORMAL");
  return db;
}

// Stores one journal row as a fill, opening a recording for an entry and finding the open one for
// an exit. All of it is one transaction: a return or an exception before `commit` rolls everything
// back.
void TradeRecorder::journal(const Json& row) {
  if (!row.is_object()) {
    return;
  }
  const std::string status = lower(text_at(row, "status"));
  if (std::find(kUnfinished.begin(), kUnfinished.end(), status) != kUnfinished.end()) {
    return;
  }
  const std::string action = upper(text_at(row, "action"));
  const bool entry = is_entry(action);
  if (!entry && !is_exit(action)) {
    return;
  }
  std::string account = text_at(row, "account");
  if (account.empty()) {
    account = "paper";
  }
  const Json* stamp = member(row, "timestamp");
  const std::optional<double> at = stamp == nullptr ? std::nullopt : trade_video_time_ms(*stamp);
  const std::string mint = first_text(row, {"mint", "symbol"});
  if (!at || mint.empty()) {
    return;
  }
  const std::string identity = identity_of(row, entry);

  SQLite::Database db = connect();
  // The exit path reads the open recordings and then writes. Holding the write lock from the start
  // keeps another writer from closing one in between.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  std::string ref;
  if (entry) {
    // `sample` builds the same "account:identity" text to find the recording, so the two must stay
    // alike. A paper row with id 42 and no identity becomes "paper:journal:42".
    ref = account + ":" + (identity.empty() ? "journal:" + text_at(row, "id") : identity);
    // Journaling an entry again refreshes only `meta`. The opening time, the closing time and the
    // lead-in stay, so a repeated row does not reopen a finished recording.
    SQLite::Statement upsert(db,
                             "INSERT INTO videos (ref, account, mint, opened, closed, meta, seed) "
                             "VALUES (?, ?, ?, ?, NULL, ?, '[]') ON CONFLICT (ref) DO UPDATE SET meta = excluded.meta");
    upsert.bind(1, ref);
    upsert.bind(2, account);
    upsert.bind(3, mint);
    upsert.bind(4, *at);
    upsert.bind(5, dump(entry_summary(row, mint)));
    upsert.exec();
  } else {
    SQLite::Statement open(db,
                           "SELECT ref FROM videos WHERE account = ? AND mint = ? AND closed IS NULL AND opened <= ? "
                           "ORDER BY opened DESC");
    open.bind(1, account);
    open.bind(2, mint);
    open.bind(3, *at);
    std::vector<std::string> candidates;
    while (open.executeStep()) {
      candidates.push_back(open.getColumn(0).getString());
    }
    // With an identity only its own recording will do, even when a single other one is open.
    // Without one, a sole candidate is taken; with two open, the exit cannot be assigned.
    if (!identity.empty()) {
      const std::string wanted = account + ":" + identity;
      if (std::find(candidates.begin(), candidates.end(), wanted) != candidates.end()) {
        ref = wanted;
      }
    } else if (candidates.size() == 1) {
      ref = candidates.front();
    }
    if (ref.empty()) {
      return;  // an exit of no open recording (or of one of several) is not recorded
    }
    // PARTIAL_CLOSE and SELL leave the recording open for further frames. Only CLOSE sets the end,
    // after which `sample` refuses later quotes.
    if (action == "CLOSE") {
      SQLite::Statement close(db, "UPDATE videos SET closed = ? WHERE ref = ?");
      close.bind(1, *at);
      close.bind(2, ref);
      close.exec();
    }
  }

  if (entry) {
    // The quote that priced the entry, when it was at most 15 s old at the fill.
    const Json* paper_fill = nullptr;
    if (const Json* features = member(row, "entry_features")) {
      paper_fill = member(*features, "paper_fill");
    }
    // A field present in `paper_fill` decides alone: if it is unreadable the result is nothing,
    // and the row's own field is not tried.
    const auto quote_field = [&](std::string_view key) -> std::optional<double> {
      if (paper_fill != nullptr) {
        if (const Json* value = member(*paper_fill, key)) {
          return trade_video_real(*value);
        }
      }
      return real_at(row, key);
    };
    const std::optional<double> quote_price = quote_field("quote_price");
    const std::optional<double> quote_at = quote_field("quote_received_at");
    // Both ends matter: a quote dated after the fill cannot have priced it. `quote_at` is compared
    // as milliseconds, so a value in seconds would look far too old and give no frame.
    if (quote_price && *quote_price > 0.0 && quote_at && *at - *quote_at >= 0.0 &&
        *at - *quote_at <= static_cast<double>(TRADE_VIDEO_QUOTE_MAX_AGE_MS)) {
      Json frame = Json::object();
      frame["ts"] = ms_json(*quote_at);
      frame["price"] = *quote_price;
      frame["pnl"] = nullptr;
      frame["estimated"] = true;
      frame["source"] = "Recorded entry reference";
      insert_frame(db, ref, *quote_at, frame);
    }
  }

  std::string journal_id = text_at(row, "id");
  if (journal_id.empty()) {
    journal_id = text_at(row, "signature");
  }
  // The last resort is a text such as "CLOSE:1700000000000", which the same row yields again, so a
  // repeat still meets its earlier copy.
  if (journal_id.empty()) {
    journal_id = action + ":" + ms_text(*at);
  }
  // On a repeat only `data` changes; `ref` keeps the recording the fill was first assigned to.
  SQLite::Statement fill(db,
                         "INSERT INTO fills (account, journal_id, ref, data) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT (account, journal_id) DO UPDATE SET data = excluded.data");
  fill.bind(1, account);
  fill.bind(2, journal_id);
  fill.bind(3, ref);
  fill.bind(4, dump(finite_copy(row)));
  fill.exec();
  tx.commit();
}

// Stores one quote as a frame of the recording it belongs to and, once per recording, the candles
// that led up to the entry. Unusable quotes are dropped before the database is opened.
void TradeRecorder::sample(const std::string& account, const std::string& mint, const CapturedPosition& position,
                           const RecorderQuote& token, const std::vector<Candle>& seed, std::optional<double>) {
  if (!token.price_updated_at || !token.price || *token.price_updated_at == 0.0 || !(*token.price > 0.0)) {
    return;
  }
  if (token.quote_validation_status.value_or("") != "validated") {
    return;
  }
  const double ts = *token.price_updated_at;
  const double price = *token.price;
  // The age is measured at the moment of capture, not now, so time spent waiting in the queue does
  // not make a quote too old.
  const double age = static_cast<double>(token.captured_at) - ts;
  if (age < 0.0 || age > static_cast<double>(TRADE_VIDEO_QUOTE_MAX_AGE_MS)) {
    return;
  }

  SQLite::Database db = connect();
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  std::optional<VideoRow> video;
  const std::string identity = !position.trade_id.empty() ? position.trade_id : position.signature;
  // The lookup by identity finds closed recordings too, so a frame still queued when the trade
  // closed can be stored. Without an identity only the newest open recording of the mint is
  // considered.
  if (!identity.empty()) {
    SQLite::Statement query(db, "SELECT ref, opened, closed, seed FROM videos WHERE ref = ?");
    query.bind(1, account + ":" + identity);
    video = read_video(query);
  } else {
    SQLite::Statement query(db,
                            "SELECT ref, opened, closed, seed FROM videos WHERE account = ? AND mint = ? AND "
                            "closed IS NULL ORDER BY opened DESC LIMIT 1");
    query.bind(1, account);
    query.bind(2, mint);
    video = read_video(query);
  }
  // A quote from before the entry or after the close is not part of the trade; one exactly at
  // either time is.
  if (!video || ts < video->opened || (video->closed && ts > *video->closed)) {
    return;
  }

  // A zero quantity or cost is treated like a missing one, and the next source is tried.
  std::optional<double> quantity = position.quantity;
  if (!quantity || *quantity == 0.0) {
    quantity = position.buy_token_delta;
  }
  std::optional<double> cost = position.cost_usd;
  if (!cost || *cost == 0.0) {
    cost = position.amount_usd;
  }
  // For a live buy the wallet's own cash movement replaces the cost found above. The delta is
  // negated: -0.5 SOL at 200 USD is a cost of 100 USD.
  if (account == "live" && position.buy_trade_cash_delta_sol && position.entry_sol_usd &&
      *position.entry_sol_usd != 0.0) {
    cost = -*position.buy_trade_cash_delta_sol * *position.entry_sol_usd;
  }
  Json pnl = nullptr;
  // 1000 tokens at 0.12 with a cost of 100 give 20. When either side is missing or not positive
  // the profit stays null, which a reader can tell from a real 0.
  if (quantity && cost && *quantity > 0.0 && *cost > 0.0) {
    pnl = *quantity * price - *cost;
  }

  Json frame = Json::object();
  frame["ts"] = ms_json(ts);
  frame["price"] = price;
  frame["market_cap"] = real_or_null(token.market_cap);
  frame["pnl"] = std::move(pnl);
  frame["estimated"] = true;
  frame["quantity"] = real_or_null(position.quantity);
  frame["source"] = token.price_source ? Json(*token.price_source) : Json(nullptr);
  insert_frame(db, video->ref, ts, frame);

  // "[]" means no lead-in is stored yet. Later samples keep trying until some usable bars arrive,
  // and then leave them alone.
  if (!seed.empty() && video->seed == "[]") {
    std::vector<const Candle*> kept;
    for (const Candle& bar : seed) {
      const auto t = static_cast<double>(bar.timestamp);
      if (!std::isfinite(bar.open) || !std::isfinite(bar.high) || !std::isfinite(bar.low) ||
          !std::isfinite(bar.close)) {
        continue;
      }
      // A bar covers one minute and must have ended by the entry: for an entry at 12:00:30 the
      // 11:59 bar is kept and the 12:00 bar is not.
      if (t + 60000.0 > video->opened) {
        continue;
      }
      const double body_low = std::min(bar.open, bar.close);
      const double body_high = std::max(bar.open, bar.close);
      // Drops bars whose prices contradict each other: the low must be positive and not above the
      // body, the high not below it.
      if (0.0 < bar.low && bar.low <= body_low && body_high <= bar.high) {
        kept.push_back(&bar);
      }
    }
    if (!kept.empty()) {
      // Keeps the end of the list: with five bars more than the limit, the first five are left
      // out.
      const std::size_t from = kept.size() > TRADE_VIDEO_LEAD_IN_BARS ? kept.size() - TRADE_VIDEO_LEAD_IN_BARS : 0;
      Json candles = Json::array();
      for (std::size_t i = from; i < kept.size(); ++i) {
        const Candle& bar = *kept[i];
        candles.push_back(Json{{"t", bar.timestamp},
                               {"open", bar.open},
                               {"high", bar.high},
                               {"low", bar.low},
                               {"close", bar.close},
                               {"volume", std::isfinite(bar.volume) ? Json(bar.volume) : Json(nullptr)}});
      }
      SQLite::Statement update(db, "UPDATE videos SET seed = ? WHERE ref = ? AND seed = '[]'");
      update.bind(1, dump(candles));
      update.bind(2, video->ref);
      update.exec();
    }
  }
  tx.commit();
}

// Finds a recording by reference, then by journal id, then by signature, each tried only when the
// ones before found nothing, and returns it with its frames, fills and total profit.
std::optional<Json> TradeRecorder::get(const std::string& account, const std::string& ref,
                                       const std::string& journal_id, const std::string& signature) const {
  SQLite::Database db = connect();
  // One read transaction around all the queries, so the video, its frames and its fills show the
  // same state even while the worker is writing.
  SQLite::Transaction tx(db);
  std::string found;
  if (!ref.empty()) {
    // The reference may come with or without the account prefix. The comparison in ORDER BY yields
    // 1 or 0, so an exact match goes before a prefixed one.
    SQLite::Statement query(db,
                            "SELECT ref FROM videos WHERE account = ? AND (ref = ? OR ref = ?) "
                            "ORDER BY ref = ? DESC LIMIT 1");
    query.bind(1, account);
    query.bind(2, ref);
    query.bind(3, account + ":" + ref);
    query.bind(4, ref);
    if (query.executeStep()) {
      found = query.getColumn(0).getString();
    }
  }
  if (found.empty() && !journal_id.empty()) {
    SQLite::Statement query(db, "SELECT ref FROM fills WHERE account = ? AND journal_id = ?");
    query.bind(1, account);
    query.bind(2, journal_id);
    if (query.executeStep()) {
      found = query.getColumn(0).getString();
    }
  }
  if (found.empty() && !signature.empty()) {
    // Looks inside the stored fills, so the signature of the buy or of a sale leads to the
    // recording. With several matches the fill stored first wins.
    SQLite::Statement query(db,
                            "SELECT ref FROM fills WHERE account = ? AND (json_extract(data, '$.signature') = ? OR "
                            "json_extract(data, '$.entry_signature') = ?) ORDER BY rowid LIMIT 1");
    query.bind(1, account);
    query.bind(2, signature);
    query.bind(3, signature);
    if (query.executeStep()) {
      found = query.getColumn(0).getString();
    }
  }
  if (found.empty()) {
    return std::nullopt;
  }

  SQLite::Statement video(db, "SELECT ref, account, mint, opened, closed, meta, seed FROM videos WHERE ref = ?");
  video.bind(1, found);
  if (!video.executeStep()) {
    return std::nullopt;
  }
  Json out = Json::object();
  out["ref"] = video.getColumn(0).getString();
  out["account"] = video.getColumn(1).isNull() ? Json(nullptr) : Json(video.getColumn(1).getString());
  out["mint"] = video.getColumn(2).isNull() ? Json(nullptr) : Json(video.getColumn(2).getString());
  out["opened_at"] = video.getColumn(3).isNull() ? Json(nullptr) : ms_json(video.getColumn(3).getDouble());
  const bool complete = !video.getColumn(4).isNull();
  out["closed_at"] = complete ? ms_json(video.getColumn(4).getDouble()) : Json(nullptr);
  // Stored text that cannot be parsed becomes null, or an empty list for the seed, so one damaged
  // value does not fail the whole reply.
  out["meta"] = video.getColumn(5).isNull() ? Json(nullptr) : parse_or(video.getColumn(5).getString(), nullptr);
  out["seed"] = video.getColumn(6).isNull() ? Json::array() : parse_or(video.getColumn(6).getString(), Json::array());

  Json frames = Json::array();
  SQLite::Statement frame_rows(db, "SELECT data FROM frames WHERE ref = ? ORDER BY ts");
  frame_rows.bind(1, found);
  while (frame_rows.executeStep()) {
    frames.push_back(parse_or(frame_rows.getColumn(0).getString(), nullptr));
  }
  Json fills = Json::array();
  // An updated fill keeps its rowid, so the fills come in the order in which they were first
  // journaled.
  SQLite::Statement fill_rows(db, "SELECT data FROM fills WHERE ref = ? ORDER BY rowid");
  fill_rows.bind(1, found);
  while (fill_rows.executeStep()) {
    fills.push_back(parse_or(fill_rows.getColumn(0).getString(), nullptr));
  }

  // The trade's profit: the sum over its exit fills, absent when one of them has no number.
  bool any_exit = false;
  bool unknown = false;
  bool estimated = false;
  double total = 0.0;
  for (const Json& fill : fills) {
    if (!is_exit(upper(text_at(fill, "action")))) {
      continue;
    }
    any_exit = true;
    const Json* profit = member(fill, "pnl_usd");
    // `pnl` is read only when the key `pnl_usd` is missing. A `pnl_usd` that is null counts as
    // unknown.
    if (profit == nullptr) {
      profit = member(fill, "pnl");
    }
    const std::optional<double> value = profit == nullptr ? std::nullopt : trade_video_real(*profit);
    if (value) {
      total += *value;
    } else {
      unknown = true;
    }
    const Json* flag = member(fill, "estimated_pnl");
    if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
      estimated = true;
    }
  }
  out["frames"] = std::move(frames);
  out["fills"] = std::move(fills);
  // Exits of 5 and -2 give 3. One exit without a number makes the total null rather than a partial
  // sum, as does a trade with no exit yet.
  out["pnl"] = any_exit && !unknown ? Json(total) : Json(nullptr);
  out["estimated_pnl"] = estimated;
  out["complete"] = complete;
  out["kind"] = TRADE_VIDEO_KIND;
  return out;
}

// Runs on the caller's thread, so the recording exists before the call returns and later frames
// can find it. A failed write is logged and dropped.
void TradeRecorder::record_journal(const Json& row) noexcept {
  try {
    journal(row);
  } catch (const std::exception& error) {
    spdlog::warn("{} ({})", TRADE_VIDEO_JOURNAL_FAILED, error.what());
  } catch (...) {
    spdlog::warn("{}", TRADE_VIDEO_JOURNAL_FAILED);
  }
}

// The quick half of recording a quote: it copies the quote, checks the spacing and queues the
// frame. Candles and database writes are left to the worker, so the caller does not wait for them.
void TradeRecorder::capture(const std::string& account, const std::string& mint, const CapturedPosition& position,
                            std::optional<double> pnl) noexcept {
  try {
    // The token's quote fields, copied under the market lock (taken inside), before and
    // apart from the recorder's own lock.
    RecorderQuote token = market_.quote_copy(mint);
    token.captured_at = clock_.now_ms();
    if (!token.price_updated_at || *token.price_updated_at == 0.0) {
      return;
    }
    const double quote_time = *token.price_updated_at;
    // The mint stands in when the position has no identity, so the spacing still applies per
    // account and token.
    const std::string& identity =
        !position.trade_id.empty() ? position.trade_id : (!position.signature.empty() ? position.signature : mint);
    std::string key;
    key.reserve(account.size() + 1 + identity.size());
    key.append(account).push_back('\n');
    key.append(identity);
    {
      std::lock_guard guard(lock_);
      const auto it = seen_.find(key);
      if (it != seen_.end()) {
        // Spacing is counted in quote time, not clock time, so an unchanged or older quote gives a
        // difference of 0 or less and is refused as well.
        if (quote_time - it->second.first < static_cast<double>(TRADE_VIDEO_FRAME_SPACING_MS)) {
          return;
        }
        it->second.first = quote_time;
      } else {
        seen_order_.push_back(key);
        // The map keeps an iterator to its own node in the list. List iterators stay valid when
        // other nodes come and go, so eviction from the front does not disturb the rest.
        seen_.emplace(std::move(key), std::make_pair(quote_time, std::prev(seen_order_.end())));
        // Bounds the memory by forgetting the keys added first. A forgotten position merely has
        // its next quote accepted without a spacing check.
        while (seen_.size() > TRADE_VIDEO_SEEN_LIMIT) {
          seen_.erase(seen_order_.front());
          seen_order_.pop_front();
        }
      }
      start_worker_locked();
    }
    bool queued = false;
    {
      std::lock_guard guard(queue_lock_);
      // A full queue drops the frame instead of waiting, so a slow disk cannot hold up the caller.
      if (!stopping_ && queue_.size() < TRADE_VIDEO_QUEUE_CAPACITY) {
        queue_.push_back(Item{account, mint, position, std::move(token), pnl});
        // Counts queued frames and the one being stored, which has already left the queue;
        // `wait_idle` relies on this to cover both.
        ++unfinished_;
        queued = true;
      }
    }
    if (queued) {
      // The worker and the callers of `wait_idle` sleep on the same condition variable, so waking
      // just one could wake the wrong one.
      queue_changed_.notify_all();
    } else {
      spdlog::warn("{}", TRADE_VIDEO_QUEUE_FULL);
    }
  } catch (const std::exception& error) {
    // Logging has its own guard, because an exception leaving this noexcept method would end the
    // process.
    try {
      spdlog::warn("{} ({})", TRADE_VIDEO_CAPTURE_FAILED, error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      spdlog::warn("{}", TRADE_VIDEO_CAPTURE_FAILED);
    } catch (...) {
    }
  }
}

// The caller must hold `lock_`; otherwise two first captures could both find no worker and each
// start one.
void TradeRecorder::start_worker_locked() {
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { run(); });
  }
}

bool TradeRecorder::worker_started() const {
  std::lock_guard guard(lock_);
  return worker_.joinable();
}

bool TradeRecorder::pending_frames() const {
  std::lock_guard guard(queue_lock_);
  return unfinished_ > 0;
}

// Returns true once nothing is queued or being stored, false when the timeout passes first.
bool TradeRecorder::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(queue_lock_);
  return queue_changed_.wait_for(guard, timeout, [this] { return unfinished_ == 0; });
}

void TradeRecorder::run() {
  name_this_thread(TRADE_VIDEO_THREAD);
  for (;;) {
    Item item;
    {
      std::unique_lock guard(queue_lock_);
      queue_changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Stopping goes before remaining work. Setting the count to 0 and notifying releases callers
      // of `wait_idle`, who would otherwise wait for frames that will not be stored.
      if (stopping_) {
        unfinished_ = 0;
        queue_changed_.notify_all();
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with no queue lock held, so `capture` can go on queueing while the database is written.
    process(item);
    {
      std::lock_guard guard(queue_lock_);
      if (unfinished_ > 0) {
        --unfinished_;
      }
    }
    queue_changed_.notify_all();
  }
}

void TradeRecorder::process(const Item& item) {
  std::vector<Candle> seed;
  try {
    // Reading `price_updated_at` without a test relies on `capture`, which queues no item lacking
    // it.
    seed = market_.completed_minute_bars(item.mint, static_cast<int64_t>(*item.token.price_updated_at));
  } catch (...) {
    seed.clear();  // no lead-in this time; a later sample may bring one
  }
  // Exceptions must end here: one leaving the worker's thread function would terminate the
  // process. The frame is lost and the loop goes on with the next.
  try {
    sample(item.account, item.mint, item.position, item.token, seed, item.pnl);
  } catch (const std::exception& error) {
    spdlog::warn("{} ({})", TRADE_VIDEO_SAMPLE_FAILED, error.what());
  } catch (...) {
    spdlog::warn("{}", TRADE_VIDEO_SAMPLE_FAILED);
  }
}

}  // namespace tavrin
