#include "dashboard_server/live_publication.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "execution_and_paper/city.h"
#include "market_data/live_market.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace {

// A quote's wire text as the entries keep it until the quote changes: the serializer grows its
// text by doubling, which left most kept texts in a block near twice their size (5,000 tokens
// keep two texts each), so each is copied into a block of its own size once.
std::shared_ptr<const std::string> kept_text(const std::string& grown) {
  return std::make_shared<const std::string>(grown.data(), grown.size());
}

constexpr int64_t QUOTE_FRESH_MS = 15000;
// How many registry places ahead a capture asks for what it will read there.
constexpr std::size_t READ_AHEAD = 8;
constexpr std::size_t ERROR_TEXT_LIMIT = 160;
constexpr std::string_view RETRY_LINE = "retry: 2000\n\n";
// How long a stream waits at most between looks at the server's stop flag.
constexpr double STOP_CHECK_SECONDS = 0.25;

// A stream's writes packed as one gzip stream: each write is flushed to a byte boundary
// (Z_SYNC_FLUSH), so the client unpacks every frame as soon as it arrives, while one
// compressor for the whole connection lets the repeated keys, symbols and names of the
// quotes cost a few bytes after their first frame.
class GzipStreamSink final : public web::StreamSink {
 public:
  explicit GzipStreamSink(web::StreamSink& out) : out_(out) {
    // 15 window bits plus 16: the gzip wrapper; level 3: the stream is packed per client on
    // the request thread, so it stays cheap.
    ready_ = deflateInit2(&zs_, 3, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStreamSink() override {
    if (ready_) {
      deflateEnd(&zs_);
    }
  }
  GzipStreamSink(const GzipStreamSink&) = delete;
  GzipStreamSink& operator=(const GzipStreamSink&) = delete;

  bool write(std::string_view chunk) override {
    if (!ready_) {
      return false;
    }
    packed_.clear();
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs_.avail_in = static_cast<uInt>(chunk.size());
    char buffer[16384];
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buffer);
      zs_.avail_out = sizeof buffer;
      if (deflate(&zs_, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
        return false;
      }
      packed_.append(buffer, sizeof buffer - zs_.avail_out);
    } while (zs_.avail_out == 0);
    return out_.write(packed_);
  }
  bool stopping() const override { return out_.stopping(); }

 private:
  web::StreamSink& out_;
  z_stream zs_{};
  bool ready_ = false;
  std::string packed_;
};

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// `value` when it is present and finite, else absent.
std::optional<double> finite_or_absent(std::optional<double> value) {
  return value && std::isfinite(*value) ? value : std::nullopt;
}

// Every value JSON can carry faithfully stays; a number that is not finite becomes null.
void make_json_safe(Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) {
      value = nullptr;
    }
  } else if (value.is_structured()) {
    for (Json& item : value) {
      make_json_safe(item);
    }
  }
}

bool same_windows(const std::optional<WindowValues>& a, const std::optional<WindowValues>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  return !a || a->entries.items() == b->entries.items();
}

bool same_txns(const std::optional<WindowTxns>& a, const std::optional<WindowTxns>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  if (!a) {
    return true;
  }
  const auto& left = a->entries.items();
  const auto& right = b->entries.items();
  if (left.size() != right.size()) {
    return false;
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].first != right[i].first || left[i].second.buys != right[i].second.buys ||
        left[i].second.sells != right[i].second.sells) {
      return false;
    }
  }
  return true;
}

// Waits on `cv` until `done` holds, `seconds` pass or the stream's server stops, looking at
// the stop flag at least every STOP_CHECK_SECONDS.
template <class Done>
void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& guard, double seconds,
              const web::StreamSink* sink, Done done) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point until =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  const Steady::duration step = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(STOP_CHECK_SECONDS));
  while (!done() && (sink == nullptr || !sink->stopping())) {
    const Steady::time_point now = Steady::now();
    if (now >= until) {
      return;
    }
    cv.wait_for(guard, std::min(until - now, step));
  }
}

bool trading_path(std::string_view path) {
  return path.find("/trade") != std::string_view::npos || path.find("/close") != std::string_view::npos ||
         path.find("/sell") != std::string_view::npos || path.find("/reset") != std::string_view::npos;
}

}  // namespace

// ---- published quote ----------------------------------------------------------------------

LivePublication::InlineText LivePublication::InlineText::of(const OptText& text) {
  InlineText out;
  if (text && text->size() <= ROOM) {
    std::memcpy(out.bytes, text->data(), text->size());
    out.size = static_cast<uint8_t>(text->size());
    out.held = true;
  }
  return out;
}

bool LivePublication::Entry::same_texts(std::string_view source_text, std::string_view pool_text) const {
  if (source.held && pool.held) {
    return source.view() == source_text && pool.view() == pool_text;
  }
  return quote.quote_source == source_text && quote.quote_pool_used == pool_text;
}

bool PublishedQuote::same_as(const PublishedQuote& o) const {
  return price == o.price && price_updated_at == o.price_updated_at && price_source == o.price_source &&
         quote_validation_status == o.quote_validation_status && quote_revision == o.quote_revision &&
         quote_pool == o.quote_pool && quote_currency == o.quote_currency && quote_wait_reason == o.quote_wait_reason &&
         market_cap == o.market_cap && market_data_updated_at == o.market_data_updated_at &&
         volume_24h_usd == o.volume_24h_usd && liquidity == o.liquidity && symbol == o.symbol && name == o.name &&
         image == o.image && discovered_at == o.discovered_at && same_windows(price_change, o.price_change) &&
         same_windows(volume, o.volume) && same_txns(txns, o.txns) && last_trade_ts == o.last_trade_ts &&
         _discovery_hidden == o._discovery_hidden && mint == o.mint && quote_price == o.quote_price &&
         quote_time == o.quote_time && quote_source == o.quote_source && quote_pool_used == o.quote_pool_used &&
         stale == o.stale;
}

namespace {

// Two window lists that share their storage are equal without looking at them.
bool same_list(const std::optional<WindowValues>& a, const std::optional<WindowValues>& b) {
  return a.has_value() == b.has_value() && (!a || &a->entries.items() == &b->entries.items() || same_windows(a, b));
}
bool same_list(const std::optional<WindowTxns>& a, const std::optional<WindowTxns>& b) {
  return a.has_value() == b.has_value() && (!a || &a->entries.items() == &b->entries.items() || same_txns(a, b));
}

}  // namespace

bool PublishedQuote::same_token_fields(const TokenRecord& token) const {
  return mint == token.mint && price == finite_or_absent(token.price) && price_updated_at == token.price_updated_at &&
         price_source == token.price_source && quote_validation_status == token.quote_validation_status &&
         quote_revision == token.quote_revision && quote_pool == token.quote_pool &&
         quote_currency == token.quote_currency && quote_wait_reason == token.quote_wait_reason &&
         market_cap == finite_or_absent(token.market_cap) && market_data_updated_at == token.market_data_updated_at &&
         volume_24h_usd == finite_or_absent(token.volume_24h_usd) && liquidity == finite_or_absent(token.liquidity) &&
         symbol == token.symbol && name == token.name && image == token.image && discovered_at == token.discovered_at &&
         same_list(price_change, token.price_change) && same_list(volume, token.volume) && same_list(txns, token.txns) &&
         last_trade_ts == token.last_trade_ts && _discovery_hidden == token._discovery_hidden;
}

void PublishedQuote::take_token_fields(const TokenRecord& token) {
  price = finite_or_absent(token.price);
  price_updated_at = token.price_updated_at;
  price_source = token.price_source;
  quote_validation_status = token.quote_validation_status;
  quote_revision = token.quote_revision;
  quote_pool = token.quote_pool;
  quote_currency = token.quote_currency;
  quote_wait_reason = token.quote_wait_reason;
  market_cap = finite_or_absent(token.market_cap);
  market_data_updated_at = token.market_data_updated_at;
  volume_24h_usd = finite_or_absent(token.volume_24h_usd);
  liquidity = finite_or_absent(token.liquidity);
  symbol = token.symbol;
  name = token.name;
  image = token.image;
  discovered_at = token.discovered_at;
  price_change = token.price_change;
  volume = token.volume;
  txns = token.txns;
  last_trade_ts = token.last_trade_ts;
  _discovery_hidden = token._discovery_hidden;
  mint = token.mint;
}

Json PublishedQuote::to_json() const {
  // The token fields go through the record's own encoder, then into the published order.
  TokenRecord record;
  record.price = price;
  record.price_updated_at = price_updated_at;
  record.price_source = price_source;
  record.quote_validation_status = quote_validation_status;
  record.quote_revision = quote_revision;
  record.quote_pool = quote_pool;
  record.quote_currency = quote_currency;
  record.quote_wait_reason = quote_wait_reason;
  record.market_cap = market_cap;
  record.market_data_updated_at = market_data_updated_at;
  record.volume_24h_usd = volume_24h_usd;
  record.liquidity = liquidity;
  record.symbol = symbol;
  record.name = name;
  record.image = image;
  record.discovered_at = discovered_at;
  record.price_change = price_change;
  record.volume = volume;
  record.txns = txns;
  record.last_trade_ts = last_trade_ts;
  record._discovery_hidden = _discovery_hidden;
  // Each member read alone from the record, as its JSON form holds it: the whole form (every
  // field through the record's encoder) was most of the cost of a changed quote.
  Json scratch;
  static constexpr std::string_view ORDER[] = {
      "price",        "price_updated_at", "price_source", "quote_validation_status", "quote_revision",
      "quote_pool",   "quote_currency",   "quote_wait_reason", "market_cap",         "market_data_updated_at",
      "volume_24h_usd", "liquidity",      "symbol",       "name",                    "image",
      "discovered_at", "price_change",    "volume",       "txns",                    "last_trade_ts",
      "_discovery_hidden"};
  Json out = Json::object();
  for (std::string_view key : ORDER) {
    if (const Json* value = json_member(record, key, scratch, TokenJson::Full)) {
      out[std::string(key)] = *value;
    }
  }
  out["mint"] = mint.str();
  out["price"] = quote_price;
  out["price_updated_at"] = quote_time;
  out["price_source"] = quote_source.value_or("");
  out["quote_pool"] = quote_pool_used && !quote_pool_used->empty() ? Json(*quote_pool_used) : Json(nullptr);
  out["quote_stale"] = stale;
  make_json_safe(out);
  return out;
}

std::string PublishedQuote::brief_text() const {
  // The brief table form's members in their order, from the fields they come from: a pass
  // that writes no full text builds no mapping either.
  std::string out;
  JsonMemberWriter brief(out, Json::error_handler_t::strict);
  const auto text_member = [&brief](std::string_view key, const OptText& value) {
    if (value) {
      brief.member(key, Json(*value));
    }
  };
  const auto number_member = [&brief](std::string_view key, const std::optional<double>& value) {
    if (value) {
      brief.member(key, finite_or_null(*value));
    }
  };
  brief.member("mint", Json(mint.str()));
  brief.member("price", finite_or_null(quote_price));
  brief.member("price_updated_at", Json(quote_time));
  text_member("quote_validation_status", quote_validation_status);
  text_member("quote_wait_reason", quote_wait_reason);
  brief.member("quote_stale", Json(stale));
  number_member("market_cap", market_cap);
  number_member("liquidity", liquidity);
  text_member("symbol", symbol);
  text_member("name", name);
  brief.close();
  return out;
}

// ---- publication --------------------------------------------------------------------------

LivePublication::LivePublication(PublicationSources sources, PublicationOptions options)
    : sources_(std::move(sources)),
      options_(options),
      epoch_(boost::uuids::to_string(boost::uuids::random_generator()())) {
  if (sources_.clock == nullptr || !sources_.settings) {
    throw ValueError("The live publication needs a clock and the settings");
  }
}

LivePublication::~LivePublication() {
  std::unique_lock guard(lock_);
  stopping_ = true;
  changed_.notify_all();
  // Streams reference this object; each notices the stop at its next look and leaves.
  changed_.wait(guard, [this] { return clients_ == 0; });
  guard.unlock();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void LivePublication::register_routes(web::Router& router) {
  router.get("/api/live-updates", [this](const web::Request& request) {
    const StreamView view = request.query_value("view") == "table" ? StreamView::Table : StreamView::Full;
    web::Reply reply;
    reply.content_type = "text/event-stream";
    reply.set_header("Cache-Control", "no-cache, no-transform");
    reply.set_header("X-Accel-Buffering", "no");
    reply.set_header("Vary", "Accept-Encoding");
    // Most of the stream is quotes whose keys and texts repeat frame after frame: a client
    // that accepts gzip (every browser does) gets it packed; the events are the same.
    if (web::accepts_gzip(request)) {
      reply.set_header("Content-Encoding", "gzip");
      reply.stream = [this, view](web::StreamSink& sink) {
        GzipStreamSink packed(sink);
        events(packed, view);
      };
    } else {
      reply.stream = [this, view](web::StreamSink& sink) { events(sink, view); };
    }
    return reply;
  });
  router.after([this](const web::Request& request, web::Reply& reply) {
    if (request.method == "POST" && reply.status < 300 && trading_path(request.path)) {
      fills_changed();
    }
  });
}

void LivePublication::fills_changed() {
  std::lock_guard guard(lock_);
  ++fill_revision_;
  ledger_dirty_ = true;
  ++wakes_;
  changed_.notify_all();
}

int64_t LivePublication::seq() const {
  std::lock_guard guard(lock_);
  return seq_;
}

int64_t LivePublication::fill_revision() const {
  std::lock_guard guard(lock_);
  return fill_revision_;
}

int LivePublication::clients() const {
  std::lock_guard guard(lock_);
  return clients_;
}

std::string LivePublication::last_error() const {
  std::lock_guard guard(lock_);
  return last_error_;
}

std::string LivePublication::last_frame(StreamView view) const {
  std::lock_guard guard(lock_);
  return frames_.empty() ? std::string() : view == StreamView::Table ? frames_.back().brief : frames_.back().text;
}

void LivePublication::start_thread_locked() {
  if (thread_started_) {
    return;
  }
  thread_started_ = true;
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "tavrin-ui-publi");  // "tavrin-ui-publication", cut to the OS limit
}

void LivePublication::run() {
  for (;;) {
    uint64_t wakes = 0;
    {
      std::unique_lock guard(lock_);
      while (clients_ == 0 && !stopping_) {
        changed_.wait_for(guard, std::chrono::duration<double>(options_.idle_wait));
      }
      if (stopping_) {
        return;
      }
      // A notice that arrives during the pass cuts the wait after it short.
      wakes = wakes_;
    }
    const auto started = std::chrono::steady_clock::now();
    run_pass();
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::unique_lock guard(lock_);
    wait_for(changed_, guard, std::max(options_.period - spent, options_.min_wait), nullptr,
             [&] { return stopping_ || wakes_ != wakes; });
    if (stopping_) {
      return;
    }
  }
}

void LivePublication::run_pass() {
  try {
    publish_once();
  } catch (const std::exception& failure) {
    std::string text = std::string(kind_name_of(failure)) + ": " + std::string(failure.what()).substr(0, ERROR_TEXT_LIMIT);
    std::lock_guard guard(lock_);
    last_error_ = std::move(text);
  }
}

bool LivePublication::listed(const Entry& entry, uint64_t pass) const {
  if (entry.seen == pass) {
    return true;
  }
  if (entry.place >= places_.size()) {
    return false;
  }
  const PlaceMemo& memo = places_[entry.place];
  return memo.listed == pass && memo.entry == &entry;
}

std::optional<LivePublication::Capture> LivePublication::_capture() {
  const Clock& clock = *sources_.clock;
  const std::string account = sources_.settings().text("account", "paper");
  const int64_t now_ms = clock.now_ms();
  const bool live = account == "live";

  // 2. The paper account, under the holder's lock.
  std::shared_ptr<TavrinCity> city = sources_.city ? sources_.city() : nullptr;
  std::vector<Json> paper_positions;
  std::unordered_map<std::string, double> marks;
  std::optional<double> cash = 0.0;
  std::optional<double> realized_pnl = 0.0;
  if (city) {
    std::lock_guard guard(city->lock());
    paper_positions.reserve(city->state.positions.size());
    for (const Position& position : city->state.positions) {
      Json row = position;
      const Json* estimate = find_member(row, "paper_exit_estimate");
      row["paper_exit_estimate"] = estimate != nullptr && estimate->is_object() ? *estimate : Json::object();
      if (auto mark = city->market.price(position.symbol)) {
        marks[position.symbol] = *mark;
      }
      paper_positions.push_back(std::move(row));
    }
    cash = finite_or_absent(city->state.cash);
    realized_pnl = finite_or_absent(city->state.realized_pnl);
  }

  // 3. The live positions (the engine's entry lock inside).
  Json live_rows = sources_.live_positions ? sources_.live_positions() : Json::object();
  if (!live_rows.is_object()) {
    live_rows = Json::object();
  }

  // 4. Identity and quotes, under the market lock. A token whose published quote would be
  // the same as the one published last keeps that entry: only new and changed quotes are
  // copied, so a pass over an unchanged registry copies nothing under the lock.
  Identity identity{"", 0, account};
  const uint64_t pass = ++pass_number_;
  std::vector<Capture::Slot> slots = std::move(spare_slots_);
  slots.clear();
  std::vector<PublishedQuote> fresh;
  bool same_order = true;
  double sol_price = 0.0;
  if (LiveMarket* market = sources_.market) {
    std::unordered_set<std::string> held;
    for (const auto& [mint, row] : live_rows.items()) {
      held.insert(mint);
    }
    for (const Json& row : paper_positions) {
      held.insert(string_at(row, "mint", string_at(row, "symbol")));
    }
    std::lock_guard guard(market->lock);
    const QuoteValidator& validator = market->recorder().validator_locked();
    identity.discovery_epoch = market->discovery_epoch();
    identity.discovery_generation = market->discovery_generation();
    // Read-only: the const registry, whose walk stamps nothing.
    const TokenRegistry& tokens = std::as_const(*market).tokens_locked();
    places_.resize(tokens.size());
    // Every listed record takes the next slot: the slots are written in place (a growing
    // append at every place was a tenth of a walk), then cut to the number listed.
    slots.resize(tokens.size());
    Capture::Slot* slot_at = slots.data();
    std::size_t listed_count = 0;
    std::size_t index = 0;
    for (const TokenRecord& token : tokens) {
      if (index >= places_.size()) {
        places_.resize(index + 1);
        slots.resize(index + 1);
        slot_at = slots.data();
      }
      // What the places a few ahead will read, asked for now (the pointers may be out of date:
      // a prefetch of one is only a wasted request).
      if (index + READ_AHEAD < places_.size()) {
        const PlaceMemo& ahead = places_[index + READ_AHEAD];
        __builtin_prefetch(ahead.record);
        __builtin_prefetch(ahead.quote_place.entry);
      }
      const std::size_t memo_index = index++;
      PlaceMemo& memo = places_[memo_index];
      memo.record = &token;
      if (!(memo.mint == token.mint)) {
        memo = PlaceMemo{};
        memo.mint = token.mint;
        memo.record = &token;
      }
      // Unchanged since the last pass decided: the same decision, only the staleness of a
      // kept quote is told again (a hidden record is never memoised, so this one is listed).
      bool unchanged = memo.stamp.value != 0 && memo.stamp == token.change_stamp;
      if (unchanged) {
        const std::optional<uint64_t> known = validator.known_accepted_revision(memo.quote_place);
        unchanged = (known ? *known : validator.accepted_revision(token.mint.str(), memo.quote_place)) == memo.accepted;
      }
      if (unchanged) {
        if (memo.entry == nullptr) {
          continue;
        }
        const int64_t age = now_ms - memo.quote_time;
        const bool stale = !(memo.validated && age >= 0 && age <= QUOTE_FRESH_MS);
        Entry* published = memo.entry;
        if (stale == memo.stale) {
          const std::size_t place = listed_count;
          memo.listed = pass;
          same_order = same_order && place < entry_order_.size() && entry_order_[place] == published;
          slot_at[listed_count++] = Capture::Slot{published, 0};
          continue;
        }
      }
      memo.stamp = ChangeStamp{};
      const bool hidden = token._discovery_hidden.value_or(false);
      if (hidden && !held.contains(token.mint.str())) {
        continue;
      }
      // What this pass decides for the record holds until the record or its accepted quote
      // changes; a hidden record's listing depends on the held mints too, so it is not kept.
      const auto decided = [&](Entry* entry, uint64_t accepted_revision, int64_t quote_time, bool validated) {
        if (!hidden) {
          memo.stamp = token.change_stamp;
          memo.accepted = accepted_revision;
          memo.entry = entry;
          memo.quote_time = quote_time;
          memo.validated = validated;
          memo.stale = entry != nullptr && entry->quote.stale;
          if (entry != nullptr) {
            entry->place = memo_index;
          }
        }
      };
      // 7. The accepted observation, else the record's own validated quote. Read in place:
      // copying every token's observation texts on every pass was most of a pass's allocation.
      const std::optional<AcceptedQuoteView> accepted = validator.accepted_view(token.mint.str(), memo.quote_place);
      const uint64_t accepted_revision = validator.accepted_revision(token.mint.str(), memo.quote_place);
      const bool validated = token.quote_validation_status == std::string_view("validated");
      double quote_price = 0.0;
      int64_t quote_time = 0;
      if (accepted) {
        quote_price = accepted->price;
        quote_time = std::isfinite(accepted->timestamp) ? static_cast<int64_t>(accepted->timestamp) : 0;
      } else if (validated) {
        quote_price = token.price.value_or(0.0);
        quote_time = token.price_updated_at.value_or(0);
      } else {
        decided(nullptr, accepted_revision, 0, validated);
        continue;
      }
      if (!std::isfinite(quote_price) || !(quote_price > 0.0)) {
        decided(nullptr, accepted_revision, 0, validated);
        continue;
      }
      const int64_t age = now_ms - quote_time;
      const bool stale = !(validated && age >= 0 && age <= QUOTE_FRESH_MS);

      // The entry of the same place in the last frame first (the registry's order rarely
      // changes, and the mints share their text, so that test is a pointer comparison).
      const std::size_t place = listed_count;
      Entry* published = nullptr;
      if (place < entry_order_.size() && entry_order_[place]->quote.mint == token.mint) {
        published = entry_order_[place];
      } else if (auto it = quotes_.find(token.mint.str()); it != quotes_.end()) {
        published = &it->second;
      }
      if (published != nullptr) {
        const PublishedQuote& last = published->quote;
        const bool same_quote =
            last.quote_price == quote_price && last.quote_time == quote_time && last.stale == stale &&
            (accepted ? published->same_texts(accepted->source, accepted->pool)
                      : last.quote_source == token.price_source && last.quote_pool_used == token.quote_pool);
        if (same_quote && last.same_token_fields(token)) {
          decided(published, accepted_revision, quote_time, validated);
          published->seen = pass;
          same_order = same_order && place < entry_order_.size() && entry_order_[place] == published;
          slot_at[listed_count++] = Capture::Slot{published, 0};
          continue;
        }
      }
      same_order = false;
      PublishedQuote quote;
      quote.quote_price = quote_price;
      quote.quote_time = quote_time;
      if (accepted) {
        // The record usually shows the same texts: share them instead of copying.
        quote.quote_source = token.price_source == accepted->source ? token.price_source : OptText(accepted->source);
        quote.quote_pool_used = token.quote_pool == accepted->pool ? token.quote_pool : OptText(accepted->pool);
      } else {
        quote.quote_source = token.price_source;
        quote.quote_pool_used = token.quote_pool;
      }
      quote.take_token_fields(token);
      quote.stale = stale;
      slot_at[listed_count++] = Capture::Slot{nullptr, fresh.size()};
      fresh.push_back(std::move(quote));
    }
    slots.resize(listed_count);
  }
  same_order = same_order && slots.size() == entry_order_.size();
  if (sources_.market != nullptr) {
    sol_price = sources_.market->cached_sol_price_usd();
  }

  // 5. An account switch while collecting: no frame this time.
  if (sources_.settings().text("account", "paper") != account) {
    spare_slots_ = std::move(slots);
    return std::nullopt;
  }
  // 6.
  if (!live && (!cash || !realized_pnl)) {
    spare_slots_ = std::move(slots);
    throw ValueError("Recorded paper balances are unavailable");
  }

  // The quote of a held mint: a new or changed one of this pass, else its published entry
  // when this pass kept it.
  std::unordered_map<std::string_view, const PublishedQuote*> fresh_by_mint;
  fresh_by_mint.reserve(fresh.size());
  for (const PublishedQuote& quote : fresh) {
    fresh_by_mint.emplace(quote.mint.str(), &quote);
  }
  const auto quote_of = [&](const std::string& mint) -> const PublishedQuote* {
    if (auto found = fresh_by_mint.find(mint); found != fresh_by_mint.end()) {
      return found->second;
    }
    auto kept = quotes_.find(mint);
    return kept != quotes_.end() && listed(kept->second, pass) ? &kept->second.quote : nullptr;
  };

  Capture capture;
  capture.identity = identity;
  {
    std::lock_guard guard(lock_);
    capture.fill_revision = fill_revision_;
  }

  if (!live) {
    // 8. Paper positions at the published quote, else the holder's mark.
    Json positions = Json::array();
    double value_sum = 0.0;
    double open_pnl = 0.0;
    bool missing_price = false;
    bool any_stale = false;
    int64_t stale_count = 0;
    for (Json& row : paper_positions) {
      const std::string mint = string_at(row, "mint", string_at(row, "symbol"));
      const PublishedQuote* quote = quote_of(mint);
      std::optional<double> price;
      if (quote != nullptr) {
        price = quote->quote_price;
      } else if (auto mark = marks.find(string_at(row, "symbol")); mark != marks.end()) {
        price = mark->second;
      } else if (auto by_mint_mark = marks.find(mint); by_mint_mark != marks.end()) {
        price = by_mint_mark->second;
      }
      const double quantity = number_at(row, "quantity");
      const double cost = find_member(row, "cost_usd") != nullptr && !find_member(row, "cost_usd")->is_null()
                              ? number_at(row, "cost_usd")
                              : number_at(row, "entry") * quantity;
      Json pnl = nullptr;
      if (price) {
        const double value = *price * quantity;
        value_sum += value;
        pnl = finite_or_null(value - cost);
      } else {
        missing_price = true;
      }
      const bool stale = quote == nullptr || quote->stale;
      any_stale = any_stale || stale;
      stale_count += stale ? 1 : 0;
      open_pnl += pnl.is_number() ? pnl.get<double>() : 0.0;
      row["current_price"] = price ? finite_or_null(*price) : Json(nullptr);
      row["pnl_usd"] = pnl;
      row["pnl_pct"] = pnl.is_number() && cost > 0.0 ? finite_or_null(pnl.get<double>() / cost) : Json(nullptr);
      row["price_updated_at"] = quote != nullptr ? quote->quote_time : 0;
      row["price_source"] = quote != nullptr ? Json(quote->quote_source.value_or("")) : Json(nullptr);
      row["quote_revision"] = quote != nullptr && quote->quote_revision ? Json(*quote->quote_revision) : Json(nullptr);
      row["estimated_pnl"] = true;
      row["quote_stale"] = stale;
      positions.push_back(std::move(row));
    }
    const Json equity = missing_price ? Json(nullptr) : finite_or_null(*cash + value_sum);
    Json money = Json::object();
    money["city"] = Json{{"cash", *cash}, {"realized_pnl", *realized_pnl}, {"equity", equity}, {"positions", positions}};
    money["paper_open_pnl"] = open_pnl;
    money["portfolio"] = Json{{"value", equity}, {"partial", any_stale || missing_price}, {"pending", missing_price}};
    money["stale_positions"] = stale_count;
    capture.money = std::move(money);
    capture.slots = std::move(slots);
    capture.quotes = std::move(fresh);
    capture.same_order = same_order;
    return capture;
  }

  // 9. Live positions at the published quote, else the row's price.
  Json view = Json::object();
  double open_pnl = 0.0;
  int64_t stale_count = 0;
  for (const auto& [mint, row] : live_rows.items()) {
    const PublishedQuote* quote = quote_of(mint);
    const double price = quote != nullptr ? quote->quote_price : number_at(row, "price");
    const Json mark = position_mark(row, Json(price), Json(sol_price));
    Json published = row;
    published["current_price"] = finite_or_null(price);
    published["entry_price"] = number_at(row, "fill_accounting_version") == 2
                                   ? (find_member(row, "price") != nullptr ? row["price"] : Json(nullptr))
                                   : (find_member(row, "quote_price") != nullptr ? row["quote_price"] : Json(nullptr));
    const Json* delta = find_member(row, "buy_token_delta");
    const Json* quantity = find_member(row, "quantity");
    published["quantity"] = delta != nullptr && !delta->is_null() ? *delta : (quantity != nullptr ? *quantity : Json(nullptr));
    for (std::string_view key : {"cost_usd", "pnl_usd", "pnl_pct", "position_value_usd"}) {
      const Json* value = find_member(mark, key);
      published[std::string(key)] = value != nullptr ? *value : Json(nullptr);
    }
    const bool stale = quote == nullptr || quote->stale;
    stale_count += stale ? 1 : 0;
    published["price_updated_at"] = quote != nullptr ? quote->quote_time : 0;
    published["price_source"] = quote != nullptr ? Json(quote->quote_source.value_or("")) : Json(nullptr);
    published["quote_revision"] = quote != nullptr && quote->quote_revision ? Json(*quote->quote_revision) : Json(nullptr);
    published["estimated_pnl"] = true;
    published["quote_stale"] = stale;
    open_pnl += number_at(mark, "pnl_usd");
    view[mint] = std::move(published);
  }

  // 10. Live realised profit from the live journal, when due.
  const double realized = live_realized(live_rows, capture.fill_revision);

  // 11. Live portfolio from the cached wallet summary.
  Json wallet = sources_.cached_wallet ? sources_.cached_wallet() : Json(nullptr);
  const Json wallet_view = wallet.is_object() ? wallet : Json::object();
  const bool wallet_pending = is_set(find_member(wallet_view, "pending"));
  const bool wallet_stale = is_set(find_member(wallet_view, "stale"));
  const double sol = number_at(wallet_view, "sol");
  const bool sol_unpriced = sol > 0.0 && !(sol_price > 0.0);
  double value = sol * sol_price;
  bool partial = wallet_pending || wallet_stale || sol_unpriced;
  if (const Json* holdings = find_member(wallet_view, "tokens"); holdings != nullptr && holdings->is_array()) {
    for (const Json& holding : *holdings) {
      const double amount = find_member(holding, "amount") != nullptr ? number_at(holding, "amount") : number_at(holding, "uiAmount");
      if (!(amount > 0.0)) {
        continue;
      }
      const PublishedQuote* quote = quote_of(string_at(holding, "mint"));
      if (quote == nullptr) {
        partial = true;
        continue;
      }
      value += amount * quote->quote_price;
      partial = partial || quote->stale;
    }
  }
  const bool pending = wallet_pending || sol_unpriced;

  Json money = Json::object();
  money["live_wallet"] = wallet;
  money["sol_price_usd"] = sol_price;
  money["live_positions_view"] = std::move(view);
  money["live_open_pnl"] = open_pnl;
  money["live_realized_pnl"] = realized;
  money["portfolio"] = Json{{"value", pending ? Json(nullptr) : finite_or_null(value)}, {"partial", partial}, {"pending", pending}};
  money["stale_positions"] = stale_count;
  capture.money = std::move(money);
  capture.slots = std::move(slots);
  capture.quotes = std::move(fresh);
  capture.same_order = same_order;
  return capture;
}

double LivePublication::live_realized(const Json& live_rows, int64_t fill_revision_read) {
  // Runs within a pass (pass_lock_ held), so the cache fields are the pass's own.
  Json key = Json::array();
  for (const auto& [mint, row] : live_rows.items()) {
    const Json* signature = find_member(row, "signature");
    const Json* quantity = find_member(row, "quantity");
    key.push_back(Json::array({mint, signature != nullptr ? *signature : Json(nullptr), quantity != nullptr ? *quantity : Json(nullptr)}));
  }
  std::sort(key.begin(), key.end());
  bool dirty = false;
  {
    std::lock_guard guard(lock_);
    dirty = ledger_dirty_;
  }
  const double now = sources_.clock->monotonic();
  if (!dirty && last_position_key_ == key && now - last_ledger_ <= options_.ledger_max_age) {
    return realized_;
  }
  double total = 0.0;
  if (sources_.journal) {
    const std::shared_ptr<const Json> rows = sources_.journal("live");
    if (rows && rows->is_array()) {
      for (const Json& row : *rows) {
        const std::string action = string_at(row, "action");
        const std::string status = string_at(row, "status");
        if ((action == "CLOSE" || action == "PARTIAL_CLOSE" || action == "SELL") && status != "submitted" &&
            status != "pending" && status != "failed" && status != "rejected") {
          total += number_at(row, "pnl_usd");
        }
      }
    }
  }
  realized_ = total;
  last_ledger_ = now;
  last_position_key_ = std::move(key);
  std::lock_guard guard(lock_);
  if (fill_revision_ == fill_revision_read) {
    ledger_dirty_ = false;
  }
  return realized_;
}

bool LivePublication::publish_once() {
  std::lock_guard pass(pass_lock_);
  std::optional<Capture> capture = _capture();
  if (!capture) {
    return false;
  }
  // The slot list's storage serves the next pass (it is cleared there).
  struct GiveBack {
    std::vector<Capture::Slot>& spare;
    std::vector<Capture::Slot>& used;
    ~GiveBack() { spare = std::move(used); }
  } give_back{spare_slots_, capture->slots};
  make_json_safe(capture->money);
  const std::string money_text = capture->money.dump();

  // The published entries are written only by passes, which pass_lock_ serialises, so they
  // are read here without lock_; new and changed quotes are encoded before lock_ is taken.
  bool reset = false;
  // Passes run by hand (no client) write both forms.
  bool full_wanted = true;
  {
    std::lock_guard guard(lock_);
    reset = !identity_ || !(*identity_ == capture->identity);
    full_wanted = full_clients_ > 0 || clients_ == 0;
  }
  std::vector<std::shared_ptr<const std::string>> texts;
  std::vector<std::shared_ptr<const std::string>> briefs;  // one per changed quote
  std::vector<std::shared_ptr<const std::string>> brief_changed;  // those whose brief form changed
  texts.reserve(capture->quotes.size());
  briefs.reserve(capture->quotes.size());
  std::size_t republished = 0;  // changed quotes of mints published before
  for (const PublishedQuote& quote : capture->quotes) {
    texts.push_back(full_wanted ? kept_text(quote.to_json().dump()) : nullptr);
    auto brief = kept_text(quote.brief_text());
    const auto published = quotes_.find(quote.mint.str());
    if (published != quotes_.end()) {
      ++republished;
      if (published->second.brief && *published->second.brief == *brief) {
        brief = published->second.brief;  // the same brief form: not sent again
      } else {
        brief_changed.push_back(brief);
      }
    } else {
      brief_changed.push_back(brief);
    }
    briefs.push_back(std::move(brief));
  }
  const std::size_t kept = capture->slots.size() - capture->quotes.size();
  // Whether the published set lost a mint (it is only dropped from the map, never announced).
  const bool lost_mints = kept + republished != quotes_.size();
  const bool money_due = reset || !money_ || *money_ != money_text ||
                         !published_fill_revision_ || *published_fill_revision_ != capture->fill_revision;

  std::lock_guard guard(lock_);
  last_error_.clear();
  if (capture->quotes.empty() && !money_due) {
    return false;
  }
  const uint64_t pass_seen = pass_number_;
  if (lost_mints) {
    std::erase_if(quotes_, [this, pass_seen](const auto& item) { return !listed(item.second, pass_seen); });
  }
  std::vector<Entry*> fresh_entries;
  fresh_entries.reserve(capture->quotes.size());
  for (std::size_t i = 0; i < capture->quotes.size(); ++i) {
    PublishedQuote& quote = capture->quotes[i];
    std::string mint = quote.mint.str();
    auto [it, inserted] = quotes_.insert_or_assign(std::move(mint), Entry{std::move(quote), texts[i], briefs[i], pass_seen});
    fresh_entries.push_back(&it->second);
  }
  // A changed quote of a mint published before keeps its entry (the map assigns into the
  // node): when every slot holds the entry the last frame had at its place, only the texts
  // of the changed quotes are replaced in the published order.
  bool same_places = !lost_mints && capture->slots.size() == entry_order_.size();
  for (std::size_t i = 0; same_places && i < capture->slots.size(); ++i) {
    const Capture::Slot& slot = capture->slots[i];
    same_places = (slot.kept != nullptr ? slot.kept : fresh_entries[slot.fresh]) == entry_order_[i];
  }
  if (same_places) {
    for (std::size_t i = 0; i < capture->slots.size(); ++i) {
      if (capture->slots[i].kept == nullptr) {
        quote_order_[i] = entry_order_[i]->text;
        brief_order_[i] = entry_order_[i]->brief;
      }
    }
  } else if (!capture->same_order || !fresh_entries.empty() || lost_mints) {
    // Map nodes stay put, so these stay valid until a later frame rebuilds them.
    entry_order_.clear();
    entry_order_.reserve(capture->slots.size());
    quote_order_.clear();
    quote_order_.reserve(capture->slots.size());
    brief_order_.clear();
    brief_order_.reserve(capture->slots.size());
    for (const Capture::Slot& slot : capture->slots) {
      Entry* entry = slot.kept != nullptr ? slot.kept : fresh_entries[slot.fresh];
      entry_order_.push_back(entry);
      quote_order_.push_back(entry->text);
      brief_order_.push_back(entry->brief);
    }
  }
  identity_ = capture->identity;
  money_ = money_text;
  published_fill_revision_ = capture->fill_revision;
  ++seq_;
  const std::string* money_part = money_due ? &money_text : nullptr;
  Frame frame{seq_, full_wanted ? frame_locked(seq_, reset ? quote_order_ : texts, money_part, reset) : std::string(),
              std::string()};
  if (reset || money_due || !brief_changed.empty()) {
    frame.brief = frame_locked(seq_, reset ? brief_order_ : brief_changed, money_part, reset);
  }
  frames_.push_back(std::move(frame));
  while (frames_.size() > options_.ring) {
    frames_.pop_front();
  }
  changed_.notify_all();
  return true;
}

std::string LivePublication::frame_locked(int64_t sequence, const std::vector<std::shared_ptr<const std::string>>& quotes,
                                          const std::string* money, bool reset) const {
  const Identity& identity = *identity_;
  std::size_t size = 256 + (money != nullptr ? money->size() : 4);
  for (const auto& quote : quotes) {
    size += quote->size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += "id: ";
  out += std::to_string(sequence);
  out += "\ndata: {\"stream_epoch\":";
  out += Json(epoch_).dump();
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"server_time\":";
  out += std::to_string(sources_.clock->now_ms());
  out += ",\"discovery_epoch\":";
  out += Json(identity.discovery_epoch).dump();
  out += ",\"discovery_generation\":";
  out += std::to_string(identity.discovery_generation);
  out += ",\"account\":";
  out += Json(identity.account).dump();
  out += ",\"quotes\":[";
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += *quotes[i];
  }
  out += "],\"money\":";
  out += money != nullptr ? *money : std::string("null");
  out += ",\"reset\":";
  out += reset ? "true" : "false";
  out += ",\"fill_revision\":";
  out += std::to_string(published_fill_revision_.value_or(0));
  out += "}\n\n";
  return out;
}

std::string LivePublication::catch_up_locked(StreamView view) const {
  return frame_locked(seq_, view == StreamView::Table ? brief_order_ : quote_order_, money_ ? &*money_ : nullptr, true);
}

void LivePublication::write_missing_texts() {
  // As a pass would: the entries are the passes' own.
  std::lock_guard pass(pass_lock_);
  bool wrote = false;
  for (auto& [mint, entry] : quotes_) {
    if (!entry.text) {
      entry.text = kept_text(entry.quote.to_json().dump());
      wrote = true;
    }
  }
  if (!wrote) {
    return;
  }
  std::lock_guard guard(lock_);
  for (std::size_t i = 0; i < entry_order_.size() && i < quote_order_.size(); ++i) {
    quote_order_[i] = entry_order_[i]->text;
  }
}

std::string LivePublication::heartbeat_locked() const {
  return "event: heartbeat\ndata: " +
         Json{{"server_time", sources_.clock->now_ms()}, {"degraded", !last_error_.empty()}}.dump() + "\n\n";
}

void LivePublication::events(web::StreamSink& sink, StreamView view) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) {
      return;
    }
    ++clients_;
    full_clients_ += view == StreamView::Full ? 1 : 0;
    ++wakes_;
    start_thread_locked();
    changed_.notify_all();
  }
  // The client is uncounted however the stream ends.
  struct Leave {
    LivePublication& publication;
    bool full;
    ~Leave() {
      std::lock_guard guard(publication.lock_);
      --publication.clients_;
      publication.full_clients_ -= full ? 1 : 0;
      ++publication.wakes_;
      publication.changed_.notify_all();
    }
  } leave{*this, view == StreamView::Full};

  // Every pass from here on writes the full texts; those published before are written now,
  // after the pass that may be running (it might not have counted this client).
  if (view == StreamView::Full) {
    try {
      write_missing_texts();
    } catch (const std::exception&) {
      return;  // a quote that cannot be written: the client reconnects and tries again
    }
  }
  if (!sink.write(RETRY_LINE)) {
    return;
  }
  int64_t cursor = -1;
  double last_write = sources_.clock->monotonic();
  for (;;) {
    std::string out;
    {
      std::unique_lock guard(lock_);
      if (stopping_ || sink.stopping()) {
        return;
      }
      if (!identity_) {
        wait_for(changed_, guard, options_.first_wait, &sink, [this] { return stopping_ || identity_.has_value(); });
        out = heartbeat_locked();
      } else if (cursor < 0 || (!frames_.empty() && frames_.front().sequence > cursor + 1)) {
        out = catch_up_locked(view);
        cursor = seq_;
      } else {
        const auto newer = [&] { return !frames_.empty() && frames_.back().sequence > cursor; };
        if (!newer()) {
          wait_for(changed_, guard, options_.heartbeat_wait, &sink, [&] { return stopping_ || newer(); });
        }
        if (stopping_) {
          return;
        }
        if (!frames_.empty() && frames_.front().sequence > cursor + 1) {
          continue;  // fell behind while waiting: the next round sends a catch-up frame
        }
        bool moved = false;
        for (const Frame& frame : frames_) {
          if (frame.sequence > cursor) {
            out += view == StreamView::Table ? frame.brief : frame.text;
            cursor = frame.sequence;
            moved = true;
          }
        }
        // Only frames with nothing for the brief form: wait for the next one, with a heartbeat
        // now and then so that a client that went away is noticed.
        if (moved && out.empty() && sources_.clock->monotonic() - last_write < options_.heartbeat_wait) {
          continue;
        }
        if (out.empty()) {
          out = heartbeat_locked();
        }
      }
    }
    if (!sink.write(out)) {
      return;
    }
    last_write = sources_.clock->monotonic();
  }
}

std::unique_ptr<LivePublication> register_live_publication(web::Router& router, PublicationSources sources,
                                                           PublicationOptions options) {
  auto publication = std::make_unique<LivePublication>(std::move(sources), options);
  publication->register_routes(router);
  return publication;
}

}  // namespace tavrin
