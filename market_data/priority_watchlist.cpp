/*
 * Keeps one row per mint whose signal passed the selected strategy's checks, and carries it
 * through review, wait, rejection or approval until it is erased. `observe` creates and refreshes
 * rows, the review methods edit them, and `sweep` turns held mints into approvals and erases
 * rejected rows whose time is up. Decisions stay behind in two more maps keyed by mint, which
 * `observe` consults so that an old signal bar cannot requalify. Each entry caches its JSON piece,
 * so an edit of a value must also reset that cache. A save only queues a request; the writer
 * thread then calls `render_file`, which takes the lock just long enough to collect the pieces.
 */
#include "market_data/priority_watchlist.h"

#include "market_data/provider_json.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "market_data/selected_priorities.h"
#include "platform/json_text.h"
#include "platform/state_json.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

// Static, so `observe` can hold a reference to it when the token has no setup object; it then
// finds neither a trigger nor a review candidate and returns without adding a row.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

using provider_json::member;

// The fallback matters: rows and setups are compared with this name, so settings without a
// strategy behave as if momentum_breakout were selected.
std::string primary_strategy(const Json& settings) {
  return string_at(settings, "primary_strategy", "momentum_breakout");
}

// Title case of a stage with underscores as spaces: "final_decision" -> "Final Decision".
std::string stage_title(std::string_view stage) {
  std::string out;
  bool start = true;
  for (char c : stage) {
    if (c == '_') {
      c = ' ';
    }
    // Any non-letter restarts a word, digits included: "ema2x" becomes "Ema2X". The casts are
    // needed because the character functions are undefined for negative char values.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                            : std::tolower(static_cast<unsigned char>(c))));
      start = false;
    } else {
      out.push_back(c);
      start = true;
    }
  }
  return out;
}

// The record's strategy as the re-entry check compares it (absent matches absent).
Json strategy_of(const Json& record) { return member(record, "strategy"); }

}  // namespace

bool transient_rejection(std::string_view reason) {
  // Phrases must be lower case, since they are searched in the lowered reason, and they match
  // anywhere in it: "Price history too short" is a wait because of "history". The array size must
  // equal the number of phrases: a larger one would add empty phrases, which every text contains,
  // turning each unforced refusal into a wait.
  static constexpr std::array<std::string_view, 13> phrases = {
      "maximum open positions", "position capacity", "daily loss",     "portfolio exposure",
      "configured risk/reward", "estimated net risk/reward",           "fresh quote",
      "stale",                  "waiting for",       "history",        "candles",
      "liquidity data unavailable",                  "verified pool liquidity"};
  const std::string text = lower_ascii(reason);
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

// ---- construction -------------------------------------------------------------------------

PriorityWatchlist::PriorityWatchlist(SettingsGetter settings, Storage& storage, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock), writer_(storage, std::string(PRIORITY_WATCHLIST_FILE), clock) {
  const Json saved = storage.load_json(PRIORITY_WATCHLIST_FILE, Json::object());
  if (!saved.is_object()) {
    return;
  }
  const auto load = [&](std::string_view key, Entries& into, bool rows) {
    const Json& part = member(saved, key);
    if (!part.is_object()) {
      return;
    }
    for (const auto& [mint, value] : part.items()) {
      if (!value.is_object()) {
        continue;
      }
      // Only rows are filtered this way; decision records carry neither flag and would all be
      // dropped by it.
      if (rows && !true_at(value, "qualified_signal") && !true_at(value, "review_candidate")) {
        continue;
      }
      Entry& entry = into[mint];
      entry.value = value;
      rendered(mint, entry);  // rendered here, so the first save under the market lock stays short
    }
  };
  load("rows", rows_, true);
  load("rejected", rejected_, false);
  load("approved", approved_, false);
}

// `writer_` is the last member and so is destroyed first, while the lock and the maps its callback
// reads still exist.
PriorityWatchlist::~PriorityWatchlist() = default;

// The caller must keep the returned pointer in a local while it uses a reference into the
// settings. The methods here call this before taking `lock_`, so they do not add that lock around
// the getter.
std::shared_ptr<const Json> PriorityWatchlist::settings_now() const {
  if (!settings_) {
    return std::make_shared<const Json>(Json::object());
  }
  return settings_().shared_snapshot();
}

// Renders once and reuses the piece until `text` is reset. The string is immutable and shared, so
// the writer can go on reading its copy of the pointer after the lock is released, even if an edit
// resets the entry's own pointer meanwhile.
const std::shared_ptr<const std::string>& PriorityWatchlist::rendered(const std::string& key, Entry& entry) {
  if (!entry.text) {
    std::string text = dump_state_json(Json(key));
    text.push_back(':');
    append_state_json(text, entry.value);
    entry.text = std::make_shared<const std::string>(std::move(text));
  }
  return entry.text;
}

// ---- strategy check and observation ---------------------------------------------------------

void PriorityWatchlist::sync_strategy(const std::optional<Json>& settings) {
  // Null when settings were passed in; the next line dereferences it only in the other case.
  const std::shared_ptr<const Json> shared = settings ? nullptr : settings_now();
  const Json& current = settings ? *settings : *shared;
  std::lock_guard guard(lock_);
  sync_locked(current);
}

void PriorityWatchlist::sync_locked(const Json& settings) {
  const std::string primary = primary_strategy(settings);
  std::vector<std::string> stale;
  for (const auto& [mint, row] : rows_) {
    // Rows already rejected are skipped, so a strategy change does not alter their reason or
    // removal time.
    if (member(row.value, "rejected_at").is_null() && string_at(row.value, "strategy") != primary) {
      stale.push_back(mint);
    }
  }
  for (const auto& mint : stale) {
    // Forced, so the wording of the reason, which includes the strategy's name, is not tested for
    // temporary conditions. The lookup always succeeds because a rejection leaves the row in the
    // map.
    reject_locked(rows_.find(mint), std::string(STRATEGY_CHANGED_REASON) + primary, true);
  }
}

void PriorityWatchlist::observe(const TokenRecord& token) {
  const Json& setup = token.primary_setup && token.primary_setup->is_object() ? *token.primary_setup : empty_object();
  const std::shared_ptr<const Json> shared_settings = settings_now();
  const Json& settings = *shared_settings;
  const std::string primary = primary_strategy(settings);
  const int64_t now = clock_.now_ms();
  const std::string mint = token.mint.str();

  std::lock_guard guard(lock_);
  // Done under the same lock before any lookup, so a row of a formerly selected strategy is
  // already marked rejected when the code below meets it.
  sync_locked(settings);

  const Json& review = member(setup, "ema_review");
  const bool review_in_force = flag_at(review, "enabled", false) && primary == "ema_cross";
  const bool ema_candidate = review_in_force && true_at(review, "review_candidate");
  // A review ends a row only when its data is ready, so a gap in the data does not reject
  // anything. Only rows with an `ema_phase` are affected; one added by a plain trigger has null
  // there and stays.
  if (review_in_force && true_at(review, "data_ready") && !ema_candidate) {
    if (const auto row = rows_.find(mint); row != rows_.end() && !member(row->second.value, "ema_phase").is_null()) {
      reject_locked(row, EMA_REVIEW_ENDED_REASON, true);
    }
  }

  const bool triggered = true_at(setup, "triggered");
  if (string_at(setup, "strategy") != primary || !(triggered || ema_candidate)) {
    return;
  }
  const std::string label = string_at(setup, "name", primary);

  // Freshness of the signal and of the quote.
  double activity = 0.0;
  // Only whether the largest value is above zero counts, so one positive volume measure is enough.
  // Review candidates are exempt from this test.
  if (token.volume) {
    activity = std::max(activity, token.volume->get("m5").value_or(0.0));
  }
  activity = std::max({activity, token.volume_24h_usd.value_or(0.0), token.observed_volume_1m_usd_estimate.value_or(0.0)});
  // A missing bar becomes -1 and fails the `signal_bar >= 0` test below.
  const double signal_bar = number(member(setup, "signal_bar"), -1.0);
  const int64_t bar = static_cast<int64_t>(signal_bar);
  const int64_t quote_age = now - token.price_updated_at.value_or(-FRESH_QUOTE_MS * 2);
  // Time since the one-minute bar closed, from its start time. A bar started at 120000 and seen at
  // 200000 closed 20000 ms ago; seen at 150000 the result is -30000 and the bar, still forming, is
  // refused. With the 90 s window the last passing moment is 270000.
  const int64_t closed_for = now - bar - MINUTE_MS;
  // A quote time in the future gives a negative age and is refused, as is a missing one.
  const bool passes = !mint.empty() && (activity > 0 || ema_candidate) && true_at(setup, "data_ready") &&
                      token.market_cap.value_or(0.0) > 0 && token.price.value_or(0.0) > 0 &&
                      token.quote_validation_status && *token.quote_validation_status == "validated" &&
                      token.price_updated_at && quote_age >= 0 && quote_age <= FRESH_QUOTE_MS && signal_bar >= 0 &&
                      closed_for >= 0 && closed_for <= SIGNAL_CLOSE_WINDOW_MS;
  if (!passes) {
    return;
  }

  // A rejected or approved signal never returns; only a newer bar of the same strategy does.
  for (const Entries* records : {&rejected_, &approved_}) {
    if (const auto found = records->find(mint); found != records->end()) {
      const Json& record = found->second.value;
      // The recorded bar itself is blocked too: with 120000 on record, a signal at 120000 is
      // refused and one at 180000 passes. A record made under another strategy does not block.
      if (strategy_of(record) == Json(primary) && bar <= static_cast<int64_t>(number(member(record, "signal_bar")))) {
        return;
      }
    }
  }

  const Json& phase = member(review, "phase");
  if (const auto existing = rows_.find(mint); existing != rows_.end()) {
    Json& row = existing->second.value;
    // A plain trigger never refreshes an existing row, which keeps its first signal bar. A
    // rejected row is left alone until it is erased, so even a newer bar has to wait for that.
    if (!ema_candidate || !member(row, "rejected_at").is_null()) {
      return;
    }
    row["ema_phase"] = phase;
    row["ema_cycle"] = member(review, "cycle");
    row["review_candidate"] = true;
    row["qualified_signal"] = triggered;
    // Moving the bar forward makes a later rejection or approval record cover the newest signal.
    // `priority_since` and the review counters are deliberately absent from this refresh, so they
    // keep running.
    row["signal_bar"] = bar;
    row["priority_reason"] = member(review, "reason");
    // These dereferences, and those for the new row below, rely on `passes`, which refuses an
    // absent price, market cap or quote time.
    row["price"] = *token.price;
    row["market_cap"] = *token.market_cap;
    row["price_updated_at"] = *token.price_updated_at;
    // A row reviewed as BUY keeps its approved text; one with any other action, or none yet, shows
    // as queued again.
    if (string_at(row, "review_action") != "BUY") {
      row["priority_state"] = "EMA " + (phase.is_string() ? phase.get<std::string>() : std::string()) +
                              " \u2192 queued for agent review";
    }
    existing->second.text.reset();
    save_locked(false);
    return;
  }

  Json row = Json::object();
  row["mint"] = mint;
  if (token.symbol) {
    row["symbol"] = *token.symbol;
  }
  if (token.name) {
    row["name"] = *token.name;
  }
  if (token.image) {
    row["image"] = *token.image;
  }
  row["price"] = *token.price;
  row["market_cap"] = *token.market_cap;
  if (token.liquidity) {
    row["liquidity"] = *token.liquidity;
  }
  row["price_updated_at"] = *token.price_updated_at;
  row["strategy"] = primary;
  row["strategy_name"] = label;
  // At least one of this flag and the next is true here, which is what the constructor requires to
  // load the row again.
  row["qualified_signal"] = triggered;
  row["review_candidate"] = ema_candidate;
  row["ema_phase"] = ema_candidate ? phase : Json(nullptr);
  row["ema_cycle"] = ema_candidate ? member(review, "cycle") : Json(nullptr);
  row["signal_bar"] = bar;
  row["priority_since"] = now;
  row["priority_reason"] = ema_candidate ? member(review, "reason") : Json("Confirmed " + label);
  row["priority_state"] = ema_candidate ? "EMA " + (phase.is_string() ? phase.get<std::string>() : std::string()) +
                                              " \u2192 queued for agent review"
                                        : std::string(PRIORITY_STATE_QUALIFIED);
  row["review_count"] = 0;
  // No cached text yet; the writer renders it when it next collects the pieces.
  rows_[mint] = Entry{std::move(row), nullptr};
  save_locked(false);
}

// ---- review states --------------------------------------------------------------------------

void PriorityWatchlist::start_review(std::string_view mint) {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  if (found == rows_.end() || !member(found->second.value, "rejected_at").is_null()) {
    return;
  }
  Json& row = found->second.value;
  const int64_t now = clock_.now_ms();
  // The first start is kept for good, while the last one moves with every review and is the base
  // for the duration when the caller supplies none.
  if (member(row, "review_started_at").is_null()) {
    row["review_started_at"] = now;
  }
  row["last_review_started_at"] = now;
  row["review_count"] = static_cast<int64_t>(number(member(row, "review_count"))) + 1;
  row["priority_state"] = PRIORITY_STATE_REVIEWING;
  row["review_stage"] = "scout";
  found->second.text.reset();
  save_locked(false);
}

void PriorityWatchlist::review_stage(std::string_view mint, std::string_view stage) {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  if (found == rows_.end() || !member(found->second.value, "rejected_at").is_null()) {
    return;
  }
  found->second.value["review_stage"] = std::string(stage);
  found->second.value["priority_state"] = std::string(PRIORITY_STATE_REVIEWING) + " \u00b7 " + stage_title(stage);
  // No save is requested for a stage change; it reaches the file with the next save that goes
  // through.
  found->second.text.reset();
}

void PriorityWatchlist::complete_review(std::string_view mint, std::string_view action, std::string_view reason,
                                        std::optional<double> duration_ms) {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  if (found == rows_.end() || !member(found->second.value, "rejected_at").is_null()) {
    return;
  }
  complete_locked(found->second, action, reason, duration_ms);
  save_locked(false);
}

// Shared by finished reviews and by refusals that count as waits. Requires `lock_` held, and
// leaves the saving to the caller.
void PriorityWatchlist::complete_locked(Entry& entry, std::string_view action, std::string_view reason,
                                        std::optional<double> duration_ms) {
  Json& row = entry.value;
  const int64_t now = clock_.now_ms();
  row["last_review_at"] = now;
  // A finite duration is used, with negatives raised to 0. Otherwise it is measured from the last
  // start: started at 1000 and completed at 4500 gives 3500, and a row never started gives 0.
  if (duration_ms && std::isfinite(*duration_ms)) {
    row["review_duration_ms"] = std::max(*duration_ms, 0.0);
  } else {
    const Json& started = member(row, "last_review_started_at");
    row["review_duration_ms"] = started.is_null() ? 0 : now - static_cast<int64_t>(number(started));
  }
  row["review_action"] = std::string(action);
  row["review_reason"] = std::string(reason);
  // Only the exact action "BUY" reads as approved; every other one shows as a wait with its
  // reason. This is a label: the row stays in the map either way.
  row["priority_state"] =
      action == "BUY" ? std::string(PRIORITY_STATE_APPROVED) : "WAIT \u00b7 " + std::string(reason);
  entry.text.reset();
}

void PriorityWatchlist::reject(std::string_view mint, std::string_view reason, bool force) {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  if (found == rows_.end()) {
    return;
  }
  reject_locked(found, reason, force);
}

// Requires `lock_` held and an iterator to an existing row, which remains valid afterwards because
// nothing is erased here.
void PriorityWatchlist::reject_locked(Entries::iterator found, std::string_view reason, bool force) {
  Json& row = found->second.value;
  // The first rejection wins; a repeat must not push the removal time further away.
  if (!member(row, "rejected_at").is_null()) {
    return;
  }
  // A temporary refusal leaves no decision record, so the row stays open for another review of the
  // same signal.
  if (!force && transient_rejection(reason)) {
    complete_locked(found->second, "WAIT", reason, std::nullopt);
    save_locked(false);
    return;
  }
  const int64_t now = clock_.now_ms();
  row["rejected_at"] = now;
  // The row stays visible as rejected until a sweep at or after this time: rejected at 100000, it
  // can go from 105000 on.
  row["remove_at"] = now + PRIORITY_REMOVAL_DELAY_MS;
  row["priority_state"] = PRIORITY_STATE_REJECTED;
  row["rejection_reason"] = std::string(reason);
  row["last_review_at"] = now;
  row["review_action"] = "SKIP";
  row["review_reason"] = std::string(reason);
  found->second.text.reset();
  Json record = Json::object();
  record["reason"] = std::string(reason);
  record["at"] = now;
  const Json& bar = member(row, "signal_bar");
  // Without a bar the time of rejection takes its place, which blocks bars started up to that
  // moment.
  record["signal_bar"] = bar.is_null() ? Json(now) : bar;
  record["strategy"] = member(row, "strategy");
  // One record per mint: a newer rejection replaces the older one.
  rejected_[found->first] = Entry{std::move(record), nullptr};
  save_locked(true);
}

void PriorityWatchlist::approve(std::string_view mint) {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  if (found == rows_.end()) {
    return;
  }
  approve_locked(found);
  save_locked(true);
}

// Erases the row, so the iterator is invalid on return; the record has to be built first. Requires
// `lock_` held, and the caller saves.
void PriorityWatchlist::approve_locked(Entries::iterator found) {
  Json record = Json::object();
  record["signal_bar"] = member(found->second.value, "signal_bar");
  record["strategy"] = member(found->second.value, "strategy");
  record["at"] = clock_.now_ms();
  approved_[found->first] = Entry{std::move(record), nullptr};
  rows_.erase(found);
}

void PriorityWatchlist::sweep(const std::set<std::string, std::less<>>& held) {
  const std::shared_ptr<const Json> shared_settings = settings_now();
  const Json& settings = *shared_settings;
  std::lock_guard guard(lock_);
  sync_locked(settings);
  const int64_t now = clock_.now_ms();
  bool changed = false;
  for (auto it = rows_.begin(); it != rows_.end();) {
    // Taken before the row may be erased; erasing from a map invalidates only the erased element's
    // iterator.
    const auto next = std::next(it);
    const Json& remove_at = member(it->second.value, "remove_at");
    // Checked before the removal time, so a held mint is recorded as approved even if its row was
    // rejected and is due for removal.
    if (held.count(it->first) > 0) {
      approve_locked(it);
      changed = true;
    } else if (!remove_at.is_null() && number(remove_at) <= static_cast<double>(now)) {
      rows_.erase(it);
      changed = true;
    }
    it = next;
  }
  // One forced save covers the whole pass, and an idle sweep requests none of its own.
  if (changed) {
    save_locked(true);
  }
}

// ---- saving ---------------------------------------------------------------------------------

void PriorityWatchlist::persist(bool force) {
  std::lock_guard guard(lock_);
  save_locked(force);
}

void PriorityWatchlist::prune_records_locked(int64_t now_ms) {
  // At 1000000 the limit is 850000. A bar started exactly then closed at 910000, 90 s ago, and
  // could still qualify, so only older ones are dropped.
  const double oldest = static_cast<double>(now_ms - PRIORITY_RECORD_LOOKBACK_MS);
  for (Entries* records : {&rejected_, &approved_}) {
    std::erase_if(*records, [&](const auto& item) {
      const Json& bar = member(item.second.value, "signal_bar");
      // A record without a numeric bar has no age to judge and is kept.
      return bar.is_number() && number(bar) < oldest;
    });
  }
}

void PriorityWatchlist::save_locked(bool force) {
  const int64_t now = clock_.now_ms();
  // Zero means no save yet, so the first request passes. A negative difference, after the clock
  // was set back, also passes; otherwise saves would stall until the clock caught up. A throttled
  // change is not queued: it stays in memory until a later save goes through.
  if (!force && last_save_ms_ != 0 && now - last_save_ms_ >= 0 && now - last_save_ms_ < PRIORITY_SAVE_INTERVAL_MS) {
    return;
  }
  last_save_ms_ = now;
  // Only a request is handed over here (callers may hold the market lock); the writer thread
  // copies the pieces under `lock_` and joins and writes them outside it. It renders the state
  // of that moment, so a burst of saves ends in one write of the newest state.
  writer_.submit([this] { return render_file(); });
}

std::string PriorityWatchlist::render_file() {
  using Pieces = std::vector<std::shared_ptr<const std::string>>;
  std::array<Pieces, 3> parts;
  {
    std::lock_guard guard(lock_);
    // Pruned before collecting, so expired records are neither rendered nor written.
    prune_records_locked(clock_.now_ms());
    std::size_t part = 0;
    // This order must match the section names below, because the parts are paired with them by
    // index.
    for (Entries* entries : {&rows_, &rejected_, &approved_}) {
      parts[part].reserve(entries->size());
      for (auto& [key, entry] : *entries) {
        parts[part].push_back(rendered(key, entry));
      }
      ++part;
    }
  }
  // Each later name also closes the section before it, and the final "}}" closes the last section
  // and the file. Three empty maps give {"rows":{},"rejected":{},"approved":{}}.
  static constexpr std::array<std::string_view, 3> names = {"{\"rows\":{", "},\"rejected\":{", "},\"approved\":{"};
  // Covers the 39 characters of fixed text; the loop adds one character per piece for its comma.
  std::size_t size = 64;
  for (const auto& pieces : parts) {
    for (const auto& piece : pieces) {
      size += piece->size() + 1;
    }
  }
  std::string text;
  text.reserve(size);
  for (std::size_t part = 0; part < parts.size(); ++part) {
    text += names[part];
    bool first = true;
    for (const auto& piece : parts[part]) {
      if (!first) {
        text.push_back(',');
      }
      first = false;
      text += *piece;
    }
  }
  text += "}}";
  return text;
}

// Waits only for requests already handed over. A change held back by the throttle needs
// `persist(true)` first.
void PriorityWatchlist::flush() { writer_.flush(); }

// ---- reads and outside writers --------------------------------------------------------------

std::vector<Json> PriorityWatchlist::snapshot() {
  const std::shared_ptr<const Json> shared_settings = settings_now();
  const Json& settings = *shared_settings;
  std::lock_guard guard(lock_);
  // Runs under the same lock as the copying, so rows rejected by the strategy check already appear
  // rejected in the result.
  sync_locked(settings);
  std::vector<Json> out;
  out.reserve(rows_.size());
  for (const auto& [mint, entry] : rows_) {
    out.push_back(entry.value);
  }
  return out;
}

std::vector<std::string> PriorityWatchlist::row_mints() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [mint, entry] : rows_) {
    out.push_back(mint);
  }
  return out;
}

std::optional<Json> PriorityWatchlist::row(std::string_view mint) const {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  return found == rows_.end() ? std::nullopt : std::optional<Json>(found->second.value);
}

std::optional<Json> PriorityWatchlist::rejected_record(std::string_view mint) const {
  std::lock_guard guard(lock_);
  const auto found = rejected_.find(mint);
  return found == rejected_.end() ? std::nullopt : std::optional<Json>(found->second.value);
}

std::optional<Json> PriorityWatchlist::approved_record(std::string_view mint) const {
  std::lock_guard guard(lock_);
  const auto found = approved_.find(mint);
  return found == approved_.end() ? std::nullopt : std::optional<Json>(found->second.value);
}

bool PriorityWatchlist::update_row(std::string_view mint, const std::function<void(Json& row)>& edit) {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  if (found == rows_.end()) {
    return false;
  }
  // Reset before the edit, so an edit that throws midway cannot leave old text beside a changed
  // value. The edit must not erase this row, since it works on a reference into it.
  found->second.text.reset();
  edit(found->second.value);
  save_locked(false);
  return true;
}

void PriorityWatchlist::remember_rejection(std::string_view mint, Json record) {
  std::lock_guard guard(lock_);
  // Replaces any earlier record of the mint and leaves its row, if there is one, untouched.
  rejected_[std::string(mint)] = Entry{std::move(record), nullptr};
  save_locked(true);
}

bool PriorityWatchlist::erase_row(std::string_view mint) {
  std::lock_guard guard(lock_);
  const auto found = rows_.find(mint);
  if (found == rows_.end()) {
    return false;
  }
  // Leaves no decision record, so the same signal may come back through `observe`. A caller that
  // wants it blocked stores a rejection as well, holding `lock()` across both calls.
  rows_.erase(found);
  save_locked(true);
  return true;
}

}  // namespace tavrin
