// The dashboard's live numbers as one server-sent event stream, GET "/api/live-updates": the
// latest accepted quote of every listed token and the selected account's money (cash,
// positions marked to the latest quotes, open and realised profit, portfolio value).
//
// One background thread ("tavrin-ui-publication", started by the first client) builds a frame
// at most every 0.2 s while a client listens, from in-memory state only (token records, the
// quote validator's accepted observations, the cached wallet summary and SOL price; the live
// journal only after a fill, a change of the live positions or every 30 s). A frame carries
// the quotes that changed and the money record when it changed or a fill arrived; frames are
// numbered, the newest 32 kept for clients that fall behind, and a new or lagging client gets
// one full (reset) frame built from the published state. A fill (a "trade" event from the
// event sink, or a successful trading POST seen by the after-hook) wakes the thread at once.
//
// A client may ask for the brief table form (`view=table`): the same frames, numbered alike,
// whose quotes carry only what the dashboard shows of a quote (`mint`, `price`,
// `price_updated_at`, `quote_validation_status`, `quote_wait_reason`, `quote_stale`,
// `market_cap`, `liquidity`, `symbol`, `name`, each when present), a quote only when its
// brief form changed; a frame left with no quote and no money is not sent to such a client.
// Without the parameter a client gets the full form. While clients listen and none of them
// asks for the full form, passes write no full text of a quote nor a frame (the page follows
// the brief form alone); the first client of the full form has the missing quote texts
// written before its first frame.
//
// Thread-safety: thread-safe. `lock_` with `changed_` guards the published state, the ring,
// the client count and the fill revision; every wait and wake-up is on `changed_`. Passes are
// serialised by `pass_lock_` (held across a whole pass, taken before `lock_`, never by a
// stream); the state a pass alone reads and writes (the published quote entries, the live
// realised-profit cache) is under it, the entries also under `lock_` while a pass changes
// them. A pass takes the paper account holder's lock, the engine's entry lock (inside
// `live_positions`) and the market lock one after another, never together and never while
// holding `lock_`; the journal read holds none of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dashboard_server/http_types.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/quote_validation.h"
#include "trading_core/shared_settings.h"
#include "trading_core/token_record.h"

namespace tavrin {

class LiveMarket;
class TavrinCity;

// What a pass reads. Only `clock` and `settings` are required; an unset source answers its
// empty form (no tokens, no paper account, no live positions, no wallet, no journal rows).
struct PublicationSources {
  const Clock* clock = nullptr;
  SettingsGetter settings;
  // The current paper account holder (a paper reset replaces it).
  std::function<std::shared_ptr<TavrinCity>()> city;
  LiveMarket* market = nullptr;
  // Engine: live position rows by mint (takes its entry lock inside).
  std::function<Json()> live_positions;
  // Executor: its cached wallet summary, null when none.
  std::function<Json()> cached_wallet;
  // The rows of an account's journal ("live").
  std::function<std::shared_ptr<const Json>(std::string_view account)> journal;
};

// Timings in seconds; the defaults are the product's. Tests shorten the waits.
struct PublicationOptions {
  double period = 0.2;          // one pass at most this often
  double min_wait = 0.02;       // the shortest wait between passes
  double idle_wait = 5.0;       // the thread's wait while no client listens
  double first_wait = 1.0;      // a client's wait before anything was published
  double heartbeat_wait = 5.0;  // a client's wait for a new frame before a heartbeat
  double ledger_max_age = 30.0; // the live realised profit is re-read at least this often
  std::size_t ring = 32;
};

// A published quote's inputs, copied under the market lock: the token record's fields that
// a quote carries, then the values the quote was taken from. Compared whole, so a frame
// carries a quote only when something in it changed. Non-finite numbers are absent.
struct PublishedQuote {
  // Token record fields (absent when the record lacks them).
  std::optional<double> price;
  std::optional<int64_t> price_updated_at;
  OptText price_source;
  OptText quote_validation_status;
  std::optional<int64_t> quote_revision;
  OptText quote_pool;
  OptText quote_currency;
  OptText quote_wait_reason;
  std::optional<double> market_cap;
  std::optional<int64_t> market_data_updated_at;
  std::optional<double> volume_24h_usd;
  std::optional<double> liquidity;
  OptText symbol;
  OptText name;
  OptText image;
  std::optional<int64_t> discovered_at;
  std::optional<WindowValues> price_change;
  std::optional<WindowValues> volume;
  std::optional<WindowTxns> txns;
  std::optional<int64_t> last_trade_ts;
  std::optional<bool> _discovery_hidden;
  // The quote itself.
  Text mint;
  double quote_price = 0.0;
  int64_t quote_time = 0;  // ms; 0 when unknown
  OptText quote_source;
  OptText quote_pool_used;  // absent or "" when unknown
  bool stale = true;

  bool same_as(const PublishedQuote& other) const;
  // Whether the token record's fields (and mint) are the ones this quote carries, as
  // `take_token_fields` would take them.
  bool same_token_fields(const TokenRecord& token) const;
  void take_token_fields(const TokenRecord& token);
  // {token fields..., mint, price, price_updated_at, price_source, quote_pool, quote_stale}.
  Json to_json() const;
  // The quote's brief table form as JSON text, written from its own fields: of `to_json`'s
  // members `mint`, `price`, `price_updated_at`, `quote_validation_status`, `quote_wait_reason`,
  // `quote_stale`, `market_cap`, `liquidity`, `symbol` and `name`, those present, in this order.
  std::string brief_text() const;
};

// What a stream's frames carry of each quote: all of it, or the brief table form (above).
enum class StreamView { Full, Table };

class LivePublication {
 public:
  LivePublication(PublicationSources sources, PublicationOptions options = {});
  // Stops the thread and waits for the streams to leave (their writes fail from then on).
  ~LivePublication();
  LivePublication(const LivePublication&) = delete;
  LivePublication& operator=(const LivePublication&) = delete;

  // GET "/api/live-updates" and the after-request hook that turns a successful POST whose
  // path contains "/trade", "/close", "/sell" or "/reset" into a fill notice.
  void register_routes(web::Router& router);

  // A fill happened: raises the fill revision, marks the live realised profit for a re-read
  // and wakes every waiter.
  void fills_changed();

  // One pass: true when it published a frame. Raises when a source fails (nothing published).
  bool publish_once();

  // The stream of one client until its connection goes (a write fails) or the server stops.
  void events(web::StreamSink& sink, StreamView view = StreamView::Full);

  // What a pass collected.
  struct Identity {
    std::string discovery_epoch;
    int64_t discovery_generation = 0;
    std::string account;
    bool operator==(const Identity&) const = default;
  };
  struct Entry;
  struct Capture {
    // One listed quote, in registry order: the published entry when its quote is the same
    // as published, else the place of its new or changed quote in `quotes`.
    struct Slot {
      Entry* kept = nullptr;
      std::size_t fresh = 0;
    };
    Identity identity;
    std::vector<Slot> slots;             // every listed quote, registry order
    std::vector<PublishedQuote> quotes;  // the new and changed ones, registry order
    bool same_order = false;             // every slot keeps the last frame's entry at its place
    Json money;
    int64_t fill_revision = 0;
  };
  // The snapshot of one pass; none when the selected account changed while it was taken.
  // Called by passes only (or while none runs): it compares with the published entries.
  std::optional<Capture> _capture();

  // Observers (tests and the state of the stream).
  int64_t seq() const;
  int64_t fill_revision() const;
  int clients() const;
  std::string last_error() const;
  // The wire text of the newest frame in the ring; "" before the first. The brief form's is
  // "" also when that frame carries nothing for it, the full form's when no client of that
  // form listened to its pass.
  std::string last_frame(StreamView view = StreamView::Full) const;
  const std::string& epoch() const { return epoch_; }

  // A short text held in place; not `held` when absent or longer than the room.
  struct InlineText {
    static constexpr std::size_t ROOM = 62;
    char bytes[ROOM] = {};
    uint8_t size = 0;
    bool held = false;
    static InlineText of(const OptText& text);
    std::string_view view() const { return {bytes, size}; }
  };

  struct Entry {
    PublishedQuote quote;
    // The quote's compact JSON; null when the pass that published it wrote no full texts.
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::string> brief;  // its brief table form
    // The last pass that listed it, when that pass read the entry; a pass that kept it
    // through the memo of its registry place marks that memo instead (see `listed`).
    uint64_t seen = 0;
    // The registry place whose memo last decided to keep this entry; none before.
    std::size_t place = NO_PLACE;
    static constexpr std::size_t NO_PLACE = static_cast<std::size_t>(-1);
    // The quote's source and pool texts again, beside the entry: every pass compares them with
    // the validator's accepted quote of every listed token, and reading the quote's own text
    // blocks, each somewhere else on the heap, was a third of a pass.
    InlineText source = InlineText::of(quote.quote_source);
    InlineText pool = InlineText::of(quote.quote_pool_used);

    // Whether the quote's source and pool are these texts (as comparing the quote's own tells).
    bool same_texts(std::string_view source_text, std::string_view pool_text) const;
  };

 private:

  void run();
  void run_pass();
  void start_thread_locked();
  // A frame's wire text ("id: ...\ndata: ...\n\n") from its parts.
  std::string frame_locked(int64_t sequence, const std::vector<std::shared_ptr<const std::string>>& quotes,
                           const std::string* money, bool reset) const;
  std::string catch_up_locked(StreamView view) const;
  // Writes the full text of every published quote a pass left without one (no client of the
  // full form listened then), so a client of that form can be sent the published state.
  void write_missing_texts();
  std::string heartbeat_locked() const;
  double live_realized(const Json& live_rows, int64_t fill_revision_read);

  PublicationSources sources_;
  PublicationOptions options_;
  const std::string epoch_;

  // Held across a pass; the state below it is used by passes only.
  std::mutex pass_lock_;
  // The previous pass's slot list, kept for its storage.
  std::vector<Capture::Slot> spare_slots_;
  uint64_t pass_number_ = 0;  // raised by every capture
  // What the last pass decided at each place of the registry, so that a record no write has
  // reached since (its change stamp is the one kept) whose accepted quote is the same (its
  // revision is the one kept) is passed over without reading it again: most records change
  // far less often than five times a second. Also where the record's mint was found in the
  // quote validator's table, so a pass reads every observation without a look-up while the
  // registry and the table keep their places.
  struct PlaceMemo {
    Text mint;
    QuotePlace quote_place;
    ChangeStamp stamp;           // of the record when the pass decided; 0: decide again
    uint64_t accepted = 0;       // the accepted quote's revision then
    Entry* entry = nullptr;      // the published entry it kept; null: the record lists no quote
    int64_t quote_time = 0;      // the kept quote's time and whether the record was validated:
    bool validated = false;      // its staleness, the one input that moves with the clock
    bool stale = true;           // the kept entry's staleness (as its quote has it)
    // The last pass that kept `entry` through this memo: marked here, beside what the walk
    // reads anyway, rather than in the entry, which lies elsewhere on the heap for every place.
    uint64_t listed = 0;
    // Where the record was last met: read only to ask for it ahead of the walk (never
    // followed), since a walk that met each record and each mint's quote entry only as it
    // came to them waited on memory at every place.
    const TokenRecord* record = nullptr;
  };
  // Whether the current pass listed the published entry: it read the entry, or kept it through
  // the memo of the place that last decided it. Only one memo keeps an entry: the place that
  // decided it before held another mint at the pass that decided it elsewhere, and was reset.
  bool listed(const Entry& entry, uint64_t pass) const;
  std::vector<PlaceMemo> places_;
  // The published entries: mint -> entry, and the entries in the order of the last frame
  // (nodes of `quotes_`). Only passes read or change them; streams use `quote_order_`.
  std::unordered_map<std::string, Entry> quotes_;
  std::vector<Entry*> entry_order_;
  double realized_ = 0.0;
  double last_ledger_ = 0.0;  // clock monotonic seconds; 0 before the first read
  std::optional<Json> last_position_key_;

  // State below is guarded by lock_.
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int64_t seq_ = 0;
  struct Frame {
    int64_t sequence = 0;
    std::string text;   // wire text; "" when no client of the full form listened
    std::string brief;  // wire text of the brief form; "" when it carries nothing
  };
  std::deque<Frame> frames_;
  // Every published quote's text, in order; null for a quote published while no client of
  // the full form listened (see `write_missing_texts`).
  std::vector<std::shared_ptr<const std::string>> quote_order_;
  std::vector<std::shared_ptr<const std::string>> brief_order_;  // their brief forms, in the same order
  std::optional<std::string> money_;  // compact JSON of the money record as last published
  std::optional<Identity> identity_;
  int clients_ = 0;
  int full_clients_ = 0;  // those of them that follow the full form
  int64_t fill_revision_ = 0;
  std::optional<int64_t> published_fill_revision_;
  bool ledger_dirty_ = true;
  std::string last_error_;
  uint64_t wakes_ = 0;  // raised by fill notices and clients coming or going
  bool stopping_ = false;
  bool thread_started_ = false;
  std::thread thread_;
};

// The same as `LivePublication::register_routes` on a new publication (the application
// keeps it and hands its `fills_changed` to the event sink).
std::unique_ptr<LivePublication> register_live_publication(web::Router& router, PublicationSources sources,
                                                           PublicationOptions options = {});

}  // namespace tavrin
