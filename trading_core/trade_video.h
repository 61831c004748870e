// The trade recorder: a durable, replayable recording of every trade from entry to exit in
// the SQLite file "trade_videos.sqlite3" of the data folder. A recording holds the fills as
// the journal wrote them, one price frame per fresh validated quote seen while the position
// was held (at most one per second of quote time), the quote that priced the entry, and up to
// 64 completed one-minute candles from before the entry as a lead-in.
//
// Two feeds fill it. The journal hands every appended row to `record_journal` (and each live
// OPEN row again when its fill fields are merged): entry rows open a recording, exit rows
// attach to it, a full close ends it. The exit monitors hand every held position to `capture`
// on each pass; one worker thread ("trade-video-recorder") turns those captures into frames.
//
// Recording never delays or endangers trading, and never makes up a price: `capture` copies a
// few quote fields under the market lock, de-duplicates under the recorder's own lock (never
// both at once), and puts the item into a bounded queue without waiting; a full queue drops
// it. Every failure is logged and swallowed; the journal stays the authoritative record.
//
// Thread-safety: thread-safe. `lock_` guards the de-duplication map and the worker's start;
// `queue_lock_` guards the queue (a leaf: nothing else is taken while it is held). `lock_` is
// never held while another lock is taken. Every disk operation opens its own connection
// (busy time-out 0.05 s) and runs as one transaction, so writers never share a connection and
// a locked database fails fast instead of waiting. `record_journal` runs under the storage
// lock (storage lock -> recorder's locks, platform/lock_order.h); `capture` runs on the exit
// monitors' threads and does no disk work; `get` runs on request threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/models.h"

namespace tavrin {

inline constexpr const char* TRADE_VIDEO_FILE = "trade_videos.sqlite3";
inline constexpr const char* TRADE_VIDEO_THREAD = "trade-video-recorder";
inline constexpr std::size_t TRADE_VIDEO_QUEUE_CAPACITY = 256;
inline constexpr std::size_t TRADE_VIDEO_SEEN_LIMIT = 2048;
inline constexpr int64_t TRADE_VIDEO_FRAME_SPACING_MS = 1000;
inline constexpr int64_t TRADE_VIDEO_QUOTE_MAX_AGE_MS = 15000;
inline constexpr std::size_t TRADE_VIDEO_LEAD_IN_BARS = 64;
inline constexpr std::string_view TRADE_VIDEO_KIND = "recorded_trade_replay";

// The four texts of swallowed failures.
inline constexpr std::string_view TRADE_VIDEO_JOURNAL_FAILED =
    "Trade recording unavailable; authoritative journal retained";
inline constexpr std::string_view TRADE_VIDEO_QUEUE_FULL =
    "Trade recording queue full; quote gap retained rather than delaying orders";
inline constexpr std::string_view TRADE_VIDEO_CAPTURE_FAILED = "Trade recording capture unavailable";
inline constexpr std::string_view TRADE_VIDEO_SAMPLE_FAILED = "Trade recording sample unavailable; trading continues";

// The quote fields of a token record that a frame needs, copied under the market lock at
// capture. `captured_at` is the capture time (ms).
struct RecorderQuote {
  std::optional<double> price;
  std::optional<double> price_updated_at;  // ms
  std::optional<double> market_cap;
  std::optional<std::string> price_source;
  std::optional<std::string> quote_validation_status;
  int64_t captured_at = 0;
};

// What the recorder reads of the market service. Implementations copy under the market lock
// and may throw; the recorder swallows their failures.
class RecorderMarket {
 public:
  virtual ~RecorderMarket() = default;
  // The token's quote fields (all absent when the mint is not registered).
  virtual RecorderQuote quote_copy(const std::string& mint) = 0;
  // The mint's completed one-minute candles as of `now_ms`, oldest first.
  virtual std::vector<Candle> completed_minute_bars(const std::string& mint, int64_t now_ms) = 0;
};

// The members of a held position the recorder reads: the identity and the fill accounting
// that prices the profit estimate. Built from a live position row or a paper `Position`.
struct CapturedPosition {
  std::string trade_id;   // empty: none
  std::string signature;  // the live buy signature; empty: none
  std::optional<double> quantity;
  std::optional<double> buy_token_delta;
  std::optional<double> cost_usd;
  std::optional<double> amount_usd;
  std::optional<double> buy_trade_cash_delta_sol;
  std::optional<double> entry_sol_usd;

  // From a mapping (a live position row); numbers read as finite reals, others absent.
  static CapturedPosition from_row(const Json& row);
  // From a paper position: its named members and attached ones.
  static CapturedPosition from_position(const Position& position);
};

// What an exit monitor hands its held positions to. The paper exit monitor reaches the
// recorder through its collaborators; the live exit monitor takes it at construction.
class TradeCapture {
 public:
  virtual ~TradeCapture() = default;
  // Queues one frame of the position with the token's cached quote; never raises, never
  // waits on the disk. `pnl` is accepted and not used (the frame prices its own estimate).
  virtual void capture(const std::string& account, const std::string& mint, const CapturedPosition& position,
                       std::optional<double> pnl) noexcept = 0;
};

// The recorder's time rules, exposed for tests: a number above 1e11 is milliseconds, a smaller
// one seconds; text is ISO-8601 ("Z" or an offset; none means UTC); anything else no time.
std::optional<double> trade_video_time_ms(const Json& value);
// Any value that converts to a finite real (numbers, flags, decimal text), else absent.
std::optional<double> trade_video_real(const Json& value);

class TradeRecorder final : public TradeCapture {
 public:
  // Creates the folder of `path`, switches the file to write-ahead logging and creates the
  // tables and the index. SQLite errors fail the constructor. `market` and `clock` must
  // outlive the recorder.
  TradeRecorder(std::filesystem::path path, RecorderMarket& market, const Clock& clock);
  // Stops the worker; items still queued are dropped, as at the end of the process.
  ~TradeRecorder() override;
  TradeRecorder(const TradeRecorder&) = delete;
  TradeRecorder& operator=(const TradeRecorder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // A new connection with a busy time-out of 0.05 s.
  SQLite::Database connect() const;

  // Records one journal row; raises on database failures.
  void journal(const Json& row);
  // Records one frame (and, once, the lead-in); raises on database failures. `pnl` unused.
  void sample(const std::string& account, const std::string& mint, const CapturedPosition& position,
              const RecorderQuote& token, const std::vector<Candle>& seed, std::optional<double> pnl = std::nullopt);
  // The trade recording found by reference (also with the account and ":" in front), else
  // by journal id, else by signature; absent when none. Raises on database failures.
  std::optional<Json> get(const std::string& account, const std::string& ref, const std::string& journal_id,
                          const std::string& signature) const;

  // `journal(row)`, with every failure logged and swallowed.
  void record_journal(const Json& row) noexcept;
  void capture(const std::string& account, const std::string& mint, const CapturedPosition& position,
               std::optional<double> pnl) noexcept override;

  // True while the queue holds items not yet finished (queued or being written).
  bool pending_frames() const;
  // Waits until nothing is pending or `timeout` passed; true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // Whether the worker thread was started.
  bool worker_started() const;

 private:
  struct Item {
    std::string account;
    std::string mint;
    CapturedPosition position;
    RecorderQuote token;
    std::optional<double> pnl;
  };

  void run();
  void process(const Item& item);
  void start_worker_locked();

  std::filesystem::path path_;
  RecorderMarket& market_;
  const Clock& clock_;

  // ---- guarded by lock_ ----
  mutable std::mutex lock_;
  // (account, identity) -> quote time of the last queued capture, with the keys in insertion
  // order for trimming the oldest first.
  std::unordered_map<std::string, std::pair<double, std::list<std::string>::iterator>> seen_;
  std::list<std::string> seen_order_;
  std::thread worker_;

  // ---- guarded by queue_lock_ ----
  mutable std::mutex queue_lock_;
  mutable std::condition_variable queue_changed_;
  std::deque<Item> queue_;
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin
