/*
 * Takes in live events, filters strategy signals, mirrors some to the ledger, appends the rest to
 * bounded lists and keeps a history of final rejections. A capture builds the new history in
 * memory under rejection_lock_ and hands it to a writer thread, so the caller does not wait for
 * the disk. Until that write ends, latest_ is what further captures build on; afterwards the files
 * are. Code that reads or empties the history first waits for the writer. Locks nest in one order:
 * the rejection guard, rejection_lock_, then hooks_lock_.
 */
#include "dashboard_server/event_sink.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/state_json.h"
#include "trading_core/activity_record.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

constexpr std::string_view DEFAULT_REJECTION_TEXT = "Final decision rejected this token";

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The event's `extra`, with a missing, empty or non-mapping value read as {}.
const Json& extra_of(const Json& event) {
  // The result refers into `event` or to the shared empty object, so it must not be used after the
  // event is gone.
  const auto it = event.find("extra");
  return it != event.end() && it->is_object() ? *it : empty_object();
}

// A value read as a whole number (a `ts`): missing or unreadable as 0.
int64_t whole(const Json* value) {
  const double read = number(value, 0.0);
  // Converting a double outside the int64_t range is undefined, so such values become 0. The
  // maximum rounds up to 2^63 as a double, which is itself out of range, hence >= and not >.
  if (read >= static_cast<double>(std::numeric_limits<int64_t>::max()) ||
      read <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return 0;
  }
  return static_cast<int64_t>(read);
}

// `value or fallback` for a JSON value.
Json or_default(const Json* value, const Json& fallback) { return is_set(value) ? *value : fallback; }

std::string new_event_id() {
  // One generator per thread needs no lock and is not seeded anew for each id.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// The identity by which a rejection is recognised as already stored. The id decides when there is
// one; otherwise time, symbol and message are joined, as in "5|ABC|skipped", so two events without
// ids that agree in all three count as one.
std::string event_key(const Json& event) {
  const Json* id = find_member(event, "id");
  if (id != nullptr && !id->is_null()) {
    return text_or_safe_dump(id, "None");
  }
  return text_or_safe_dump(find_member(event, "ts"), "None") + "|" + text_or_safe_dump(find_member(event, "symbol"), "None") + "|" + text_or_safe_dump(find_member(event, "message"), "None");
}

Json to_array(const std::deque<Json>& list) {
  Json out = Json::array();
  for (const Json& item : list) {
    out.push_back(item);
  }
  return out;
}

void cut_front(std::deque<Json>& list, size_t limit) {
  while (list.size() > limit) {
    list.pop_front();
  }
}

}  // namespace

// Initialising writer_ starts the thread, which uses the lock and the handover fields at once.
// Members are initialised in the order of their declaration, so those fields must be declared
// before writer_.
LiveEventSink::LiveEventSink(EventSinkParts parts)
    : clock_(parts.clock),
      storage_(parts.storage),
      settings_(std::move(parts.settings)),
      holder_(std::move(parts.holder)),
      ledger_(parts.ledger),
      log_(std::move(parts.log)),
      writer_([this] { write_rejections(); }) {}

LiveEventSink::~LiveEventSink() {
  {
    // The flag is set under the lock so that the writer cannot miss the wake-up between testing
    // its condition and going to sleep. The join then waits until files already handed over are
    // written.
    std::lock_guard lock(rejection_lock_);
    stopping_ = true;
  }
  handed_wake_.notify_all();
  writer_.join();
}

void LiveEventSink::write_rejections() {
#if defined(__linux__)
  // Linux allows 15 characters in a thread name, and this one uses them all; a longer name would
  // be refused.
  pthread_setname_np(pthread_self(), "rejection-write");
#endif
  std::unique_lock lock(rejection_lock_);
  while (true) {
    // Handed files are looked at before the stop flag, so a stop with work waiting writes it first
    // and returns on the next round.
    handed_wake_.wait(lock, [this] { return stopping_ || handed_; });
    if (!handed_) {
      return;  // the end, and nothing left to write
    }
    // The files are taken out under the lock and written without it, so captures can go on during
    // the disk write. writing_ tells waiters that an empty handed_ does not yet mean the work is
    // done.
    RejectionFiles files = std::move(*handed_);
    handed_.reset();
    writing_ = true;
    lock.unlock();
    bool written = false;
    // An exception that left the thread function would end the process, so each failure is caught
    // here and the loop goes on to later files.
    try {
      guarded([&] {
        // The counts and the rows go to the disk in one write (counts renamed first).
        const StateText counts{std::string(REJECTION_STATS_FILE),
                               std::make_shared<const std::string>(dump_state_json(files.stats)), nullptr};
        storage_.save_rows(REJECTIONS_FILE, std::move(files.rows), &counts);
        written = true;
        return 0;
      });
    } catch (const std::exception& error) {
      if (log_) {
        log_->warn("Rejection history could not be saved: {}", error.what());
      }
    } catch (...) {
      if (log_) {
        log_->warn("Rejection history could not be saved");
      }
    }
    lock.lock();
    writing_ = false;
    if (!handed_) {
      // Nothing waits: the files on the disk are what a capture builds on again (after a
      // failed write, the rows it held are lost, as the rows of a failed write always were).
      // Files still handed were built on the latest ones and stay what captures build on,
      // so a failed write does not take the rows handed after it with it.
      latest_.reset();
    }
    // Waiters need both handed_ and writing_ clear, so waking them while more files wait would be
    // pointless; the next round does it.
    if (!handed_) {
      written_wake_.notify_all();
    }
  }
}

// The wait releases the lock, so captures may hand over more files meanwhile, and these are waited
// for too. On return the lock is held, nothing is pending and latest_ is empty. A caller that
// keeps the lock can therefore replace the files directly, and the next capture will load what it
// wrote.
void LiveEventSink::await_written_locked(std::unique_lock<std::mutex>& lock) {
  written_wake_.wait(lock, [this] { return !handed_ && !writing_; });
}

void LiveEventSink::flush_rejections() {
  std::unique_lock lock(rejection_lock_);
  await_written_locked(lock);
}

void LiveEventSink::set_fills_changed(std::function<void()> hook) {
  std::lock_guard lock(hooks_lock_);
  fills_changed_ = std::move(hook);
}

void LiveEventSink::set_priority_reject(std::function<void(const std::string&, const std::string&)> hook) {
  std::lock_guard lock(hooks_lock_);
  priority_reject_ = std::move(hook);
}

void LiveEventSink::set_rejection_guard(RejectionGuard guard) {
  std::lock_guard lock(hooks_lock_);
  rejection_guard_ = std::move(guard);
}

// There are two ways to qualify. The bot is "FINAL DECISION" and either the action is SKIP or the
// message starts with "FINAL DECISION: SKIP", all without regard to letter case; or, for any bot,
// extra.outcome is exactly the text "rejected". So bot "Final Decision" with "Final decision:
// skip, thin volume" counts even without an action.
bool LiveEventSink::is_final_rejection(const Json& event) {
  const Json& extra = extra_of(event);
  const Json* bot = find_member(event, "bot");
  const std::string category = bot == nullptr || bot->is_null() ? std::string() : upper_ascii(text_or_safe_dump(bot, "None"));
  const Json* action_value = find_member(extra, "action");
  const std::string action = action_value == nullptr ? std::string() : upper_ascii(text_or_safe_dump(action_value, "None"));
  const Json* message_value = find_member(event, "message");
  const std::string message = message_value == nullptr ? std::string() : upper_ascii(text_or_safe_dump(message_value, "None"));
  const Json* outcome = find_member(extra, "outcome");
  return (category == "FINAL DECISION" && (action == "SKIP" || message.starts_with("FINAL DECISION: SKIP"))) ||
         (outcome != nullptr && outcome->is_string() && outcome->get<std::string>() == "rejected");
}

// Signals are recorded as "setup" under their own type; errors and warnings become "audit" entries
// of type "system_notice". A missing ledger turns this into a no-op, and a standard exception from
// the ledger is logged and not passed on, so the event still reaches the lists.
void LiveEventSink::mirror_to_ledger(const Json& event, const Json& extra, const std::string& selected_account) {
  if (ledger_ == nullptr) {
    return;
  }
  const std::string type = text_or_safe_dump(find_member(event, "type"), "None");
  const bool signal = type == "strategy_signal" || type == "momentum_watch";
  const Json* account_value = find_member(extra, "account");
  const std::string account = account_value != nullptr ? text_or_safe_dump(account_value, "None") : selected_account;
  const Json* symbol = find_member(event, "symbol");
  std::optional<std::string> mint;
  if (symbol != nullptr && !symbol->is_null()) {
    mint = text_or_safe_dump(symbol, "None");
  }
  auto from_extra = [&](const char* key, const Json& fallback) {
    const Json* value = find_member(extra, key);
    return value == nullptr ? fallback : *value;
  };
  // The payload is a fixed selection, so other fields of `extra` do not reach the ledger. A
  // missing flag is recorded as false, other missing values as null.
  Json payload = Json::object();
  auto from_event = [&](const char* key) {
    const Json* value = find_member(event, key);
    return value == nullptr ? Json() : *value;
  };
  payload["message"] = from_event("message");
  payload["source"] = from_event("bot");
  payload["approved"] = from_extra("approved", Json());
  payload["action"] = from_extra("action", Json());
  payload["strategy"] = from_extra("strategy", Json());
  payload["attention_only"] = from_extra("attention_only", false);
  payload["priority"] = from_extra("priority", false);
  payload["strategy_triggered"] = from_extra("strategy_triggered", false);
  payload["evidence"] = from_extra("evidence", Json());
  try {
    ledger_->append(signal ? "setup" : "audit", signal ? type : "system_notice", account, mint, std::nullopt,
                    payload);
  } catch (const std::exception& error) {
    if (log_) {
      log_->warn("Shared activity recording unavailable: {}", error.what());
    }
  }
}

void LiveEventSink::add_live_event(const Json& incoming) {
  // 1. A copy; `extra` read as a mapping.
  Json event = incoming.is_object() ? incoming : Json::object();
  // A copy of its own, so it does not depend on `event`, which is changed and finally moved from
  // below.
  const Json extra = extra_of(event);
  const std::string type = text_or_safe_dump(find_member(event, "type"), "None");
  SharedSettings& settings = settings_();
  const std::string selected_account = settings.text("account", "paper");

  // 2. Strategy signals of another account or strategy leave no trace.
  if (type == "strategy_signal" || type == "momentum_watch") {
    const Json* account = find_member(extra, "account");
    const std::string event_account = account != nullptr ? text_or_safe_dump(account, "None") : selected_account;
    const Json* strategy = find_member(extra, "strategy");
    const Json primary = settings.get("primary_strategy", nullptr);
    // A signal without an account is taken as one for the selected account. One without a strategy
    // compares as null, so it passes only while primary_strategy is null or unset too.
    if (event_account != selected_account || (strategy != nullptr ? *strategy : Json()) != primary) {
      return;
    }
    // Only a JSON true switches this on; an unset value, 1 or "true" all compare unequal and drop
    // the event.
    if (type == "momentum_watch" && settings.get("momentum_watch_enabled", nullptr) != Json(true)) {
      return;
    }
    if (type == "strategy_signal") {
      const Json* triggered = find_member(extra, "strategy_triggered");
      if (triggered == nullptr || *triggered != Json(true)) {
        return;
      }
    }
  }

  // 3. Ledger mirror.
  if (type == "strategy_signal" || type == "momentum_watch" || type == "error" || type == "warning") {
    mirror_to_ledger(event, extra, selected_account);
  }

  // 4. Fill notice.
  if (type == "trade") {
    std::function<void()> fills_changed;
    {
      std::lock_guard lock(hooks_lock_);
      // The hook is copied and then called without the lock, so it may take its time or replace a
      // hook without a deadlock.
      fills_changed = fills_changed_;
    }
    if (fills_changed) {
      fills_changed();
    }
  }

  // 5. Id.
  const Json* id = find_member(event, "id");
  // The id is given before the event is stored anywhere, so the list and the history carry the
  // same one. When the listed event is offered for capture again, event_key finds it already
  // known.
  if (id == nullptr || id->is_null()) {
    event["id"] = new_event_id();
  }

  // 6. Lists.
  const bool final_rejection = is_final_rejection(event);
  // Without a holder the event is not listed and leaves no notification, but a final rejection is
  // still captured below.
  if (std::shared_ptr<EventListHolder> holder = holder_ ? holder_() : nullptr) {
    holder->with_events([&](std::deque<Json>& events) {
      events.push_back(event);
      if (type == "strategy_signal" || type == "momentum_watch") {
        // This lock nests inside the with_events call, while the notification readers take it
        // alone. Code that holds it should not enter with_events, or the order would be reversed.
        std::lock_guard lock(notifications_lock_);
        auto& list = type == "strategy_signal" ? strategy_notifications_ : momentum_notifications_;
        list.push_back(event);
        cut_front(list, NOTIFICATION_LIMIT);
      }
      cut_front(events, EVENT_LIST_LIMIT);
    });
  }

  // 7. Rejection history.
  if (final_rejection) {
    capture_rejections(Json::array({std::move(event)}));
  }
}

// The guard is copied out and run without hooks_lock_, because the operation may take that lock
// itself, as capture_locked does, and a std::mutex cannot be taken twice by one thread. With no
// guard set the operation runs directly.
int LiveEventSink::guarded(const std::function<int()>& operation) {
  RejectionGuard guard;
  {
    std::lock_guard lock(hooks_lock_);
    guard = rejection_guard_;
  }
  return guard ? guard(operation) : operation();
}

// Returns how many new rows were accepted, not how many have reached the disk.
int LiveEventSink::capture_rejections(const Json& events) {
  if (!events.is_array() || events.empty()) {
    return 0;
  }
  // The housekeeping pass offers the recent events every tick; most ticks hold no final
  // rejection, and reading the history file for them is the whole cost of the call.
  if (std::none_of(events.begin(), events.end(), [](const Json& event) { return event.is_object() && is_final_rejection(event); })) {
    return 0;
  }
  return guarded([&] {
    std::lock_guard lock(rejection_lock_);
    return capture_locked(events);
  });
}

// The caller holds rejection_lock_. Nothing is written to disk here: the rows and counts are
// loaded or taken from latest_, extended, and handed to the writer at the end. If anything throws
// before that point, latest_ and handed_ stay as they were.
int LiveEventSink::capture_locked(const Json& events) {
  SharedSettings& settings = settings_();
  // The stored rows keep their written text, so the rewrite below serialises only new rows.
  TextRows rows = latest_ ? latest_->rows : storage_.load_rows(REJECTIONS_FILE);
  // The stored ids are looked up where the rows hold them; only ids that are not text (and
  // the new rows' keys) need a string of their own, kept here while `known` refers to them.
  // A few events (a final decision comes alone) are looked for row by row: hashing every
  // stored id into a set costs more than the few scans it would save.
  const bool scan = events.size() <= 4;
  std::unordered_set<std::string_view> known;
  // A deque because `known` holds views into these strings: adding at the end of a deque leaves
  // its existing elements in place, while a growing vector would move them and leave the views
  // dangling.
  std::deque<std::string> owned_keys;
  if (!scan) {
    known.reserve(rows.size() + events.size());
    for (const TextRowPtr& row : rows) {
      const Json* key = find_member(row->value, "event_id");
      if (key != nullptr && key->is_string()) {
        known.insert(key->get_ref<const std::string&>());
      } else if (key != nullptr) {
        known.insert(owned_keys.emplace_back(text_or_safe_dump(key, "None")));
      }
    }
  }
  auto is_known = [&](const std::string& key) {
    if (!scan) {
      return known.count(key) != 0;
    }
    if (std::find(owned_keys.begin(), owned_keys.end(), key) != owned_keys.end()) {
      return true;
    }
    return std::any_of(rows.begin(), rows.end(), [&](const TextRowPtr& row) {
      const Json* stored = find_member(row->value, "event_id");
      return stored != nullptr &&
             (stored->is_string() ? stored->get_ref<const std::string&>() == key : text_or_safe_dump(stored, "None") == key);
    });
  };
  // Remembering each accepted key makes a second copy of an event within the same batch count as
  // known, in both lookup modes.
  auto remember = [&](const std::string& key) {
    const std::string& kept = owned_keys.emplace_back(key);
    if (!scan) {
      known.insert(kept);
    }
  };
  const int64_t now_ms = clock_.now_ms();
  const bool auto_clear = settings.flag("auto_clear_rejections", true);
  const int64_t cleared_before = static_cast<int64_t>(settings.number_or("rejections_cleared_before", 0.0));
  const int64_t interval_minutes = static_cast<int64_t>(settings.number_or("rejection_feed_reset_interval_minutes", 2.0));
  const std::string selected_account = settings.text("account", "paper");

  std::function<void(const std::string&, const std::string&)> reject;
  {
    std::lock_guard hooks(hooks_lock_);
    reject = priority_reject_;
  }

  std::vector<Json> added;
  for (const Json& event : events) {
    if (!event.is_object()) {
      continue;
    }
    const Json* ts_value = find_member(event, "ts");
    const int64_t ts = whole(ts_value);
    // The later of the two limits applies. With now_ms 1000000, an interval of 2 minutes and a
    // clearing at 850000, the limit is max(850000, 880000), so an event at 879999 is too old and
    // one at 880000 goes on.
    if (auto_clear && ts < std::max(cleared_before, now_ms - interval_minutes * 60000)) {
      continue;
    }
    // This holds even with auto-clear off: an event stamped exactly at the clearing time counts as
    // cleared, which keeps events still in the recent list from refilling an emptied history.
    if (ts <= cleared_before || !is_final_rejection(event)) {
      continue;
    }
    const std::string key = event_key(event);
    if (is_known(key)) {
      continue;
    }
    const Json& extra = extra_of(event);
    const Json* message = find_member(event, "message");
    const Json default_text(DEFAULT_REJECTION_TEXT);
    const Json message_or_default = or_default(message, default_text);
    // The first usable text wins: the reason in `extra`, then the event's message, then the
    // default sentence.
    const Json reason = is_set(find_member(extra, "reason"))
                            ? *find_member(extra, "reason")
                            : (is_set(message) ? Json(text_or_safe_dump(message, "None")) : default_text);
    Json row = {
        {"event_id", key},
        {"ts", ts_value != nullptr && !ts_value->is_null() ? *ts_value : Json(now_ms)},
        {"symbol", or_default(find_member(event, "symbol"), Json("Unknown token"))},
        {"reason", reason},
        {"message", message_or_default},
        {"bot", or_default(find_member(event, "bot"), Json("FINAL DECISION"))},
        {"account", or_default(find_member(extra, "account"), Json(selected_account))},
        {"extra", extra},
    };
    // Called once for each newly accepted rejection, since known keys were skipped above.
    // rejection_lock_ is held during the call, so the hook must not call back into a method of
    // this sink that takes it, such as flush_rejections.
    if (reject) {
      const Json token = or_default(find_member(event, "mint"), or_default(find_member(event, "symbol"), or_default(find_member(extra, "mint"), Json())));
      const Json why = is_set(find_member(extra, "reason")) ? *find_member(extra, "reason") : (message ? *message : Json());
      reject(token.is_null() ? std::string() : text_or_safe_dump(&token, "None"), why.is_null() ? std::string() : text_or_safe_dump(&why, "None"));
    }
    remember(key);
    added.push_back(std::move(row));
  }
  // With nothing new the writer is not woken and the files are not rewritten.
  if (added.empty()) {
    return 0;
  }
  // Counts come from the same place as the rows, so those still waiting to be written are not
  // lost. Content that is not an object starts again from empty.
  Json stats = latest_ ? latest_->stats : storage_.load_json(REJECTION_STATS_FILE, Json::object());
  if (!stats.is_object()) {
    stats = Json::object();
  }
  for (const Json& row : added) {
    const Json* account = find_member(row, "account");
    const std::string name = is_set(account) ? text_or_safe_dump(account, "None") : "paper";
    // A running total for each account: a missing or unreadable count becomes 1, and 4 becomes 5.
    // Neither the row limit nor a clearing of the history lowers it.
    stats[name] = whole(find_member(stats, name)) + 1;
  }
  // The rows in time order, a row of the same time as others after them. The stored rows are
  // in that order already (each write leaves them so): a new row goes in after the rows of
  // its time, where a stable sort of the stored rows then the new ones would put it, so only
  // a file whose rows are out of order is sorted whole.
  std::vector<int64_t> times;
  times.reserve(rows.size() + added.size());
  for (const TextRowPtr& row : rows) {
    times.push_back(whole(find_member(row->value, "ts")));
  }
  if (std::is_sorted(times.begin(), times.end())) {
    for (Json& row : added) {
      const int64_t ts = whole(find_member(row, "ts"));
      // upper_bound gives the place after the last equal time: with times 10, 20, 20, 30 a new row
      // at 20 goes in at index 3, before 30.
      const auto at = std::upper_bound(times.begin(), times.end(), ts);
      rows.insert(rows.begin() + (at - times.begin()), make_text_row(std::move(row)));
      times.insert(at, ts);
    }
  } else {
    for (Json& row : added) {
      rows.push_back(make_text_row(std::move(row)));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const TextRowPtr& a, const TextRowPtr& b) {
      return whole(find_member(a->value, "ts")) < whole(find_member(b->value, "ts"));
    });
  }
  // The oldest rows are at the front, so the cut keeps the newest REJECTION_ROW_LIMIT rows.
  if (rows.size() > REJECTION_ROW_LIMIT) {
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(REJECTION_ROW_LIMIT));
  }
  // The writer writes and syncs them; until then the next capture builds on these.
  latest_ = RejectionFiles{rows, stats};
  // This may replace files the writer has not yet taken. No row is lost by it, because the new
  // files were built on latest_, which already held those rows; the writer just skips the
  // intermediate state.
  handed_ = RejectionFiles{std::move(rows), std::move(stats)};
  handed_wake_.notify_one();
  return static_cast<int>(added.size());
}

int LiveEventSink::cleanup_rejections() {
  return guarded([this] { return cleanup_unguarded(); });
}

int LiveEventSink::cleanup_unguarded() {
  SharedSettings& settings = settings_();
  if (!settings.flag("auto_clear_rejections", true)) {
    return 0;
  }
  // The minutes are cut to a whole number and raised to at least 1, so 2.9 gives 120 seconds, and
  // 0.5 or a negative value gives 60.
  const double interval_seconds =
      60.0 * static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(settings.number_or(
                                                             "rejection_feed_reset_interval_minutes", 2.0))));
  std::unique_lock lock(rejection_lock_);
  const double now = clock_.now_seconds();
  if (!last_clearing_) {
    // The first call after a start only starts the clock.
    last_clearing_ = now;
    return 0;
  }
  if (now - *last_clearing_ < interval_seconds) {
    return 0;
  }
  // Without this wait, the writer could put the old rows back after the file has been emptied. The
  // lock stays held to the end, so no capture can come in between.
  await_written_locked(lock);
  const Json rows = storage_.load_json(REJECTIONS_FILE, Json::array());
  const int removed = rows.is_array() ? static_cast<int>(rows.size()) : 0;
  storage_.save_json(REJECTIONS_FILE, Json::array());
  const int64_t now_ms = clock_.now_ms();
  // Events from before this moment may still be in the recent list; capture_locked compares them
  // with this time and leaves them out.
  settings.set("rejections_cleared_before", now_ms);
  // The notice id is the time in milliseconds with six zeros appended, so 1500 gives "1500000000"
  // and a clearing at another millisecond gets another id.
  settings.set("rejection_cleanup_notice",
               Json{{"id", std::to_string(now_ms) + "000000"}, {"removed", removed}, {"ts", now_ms}});
  settings.save();
  // Set last, so that if a save above throws, the next call tries again instead of waiting a whole
  // interval.
  last_clearing_ = now;
  return removed;
}

// The next automatic clearing then comes a full interval from now at the earliest.
void LiveEventSink::restart_cleanup_interval() {
  std::lock_guard lock(rejection_lock_);
  last_clearing_ = clock_.now_seconds();
}

// The order matters: a due clearing runs first so that its removals are not shown, then the flush
// brings captured rows to the disk, where the load finds them. Rows are stored oldest first and
// returned newest first; rows of equal time keep their stored order.
Json LiveEventSink::rejections_view() {
  const int removed = cleanup_rejections();
  flush_rejections();
  Json rows = storage_.load_json(REJECTIONS_FILE, Json::array());
  std::vector<Json> ordered;
  if (rows.is_array()) {
    ordered.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Json& a, const Json& b) { return whole(find_member(a, "ts")) > whole(find_member(b, "ts")); });
  Json out = Json::array();
  for (auto& row : ordered) {
    out.push_back(std::move(row));
  }
  return Json{{"rows", std::move(out)}, {"removed", removed}};
}

// Clears at once, whatever the auto-clear setting or interval. As in the timed clearing, the
// writer must be idle before the file is emptied, and the clearing time keeps old events out; here
// the interval also restarts, and no cleanup notice is set.
Json LiveEventSink::clear_rejections() {
  SharedSettings& settings = settings_();
  std::unique_lock lock(rejection_lock_);
  await_written_locked(lock);
  const Json rows = storage_.load_json(REJECTIONS_FILE, Json());
  const int removed = rows.is_array() ? static_cast<int>(rows.size()) : 0;
  storage_.save_json(REJECTIONS_FILE, Json::array());
  settings.set("rejections_cleared_before", clock_.now_ms());
  last_clearing_ = clock_.now_seconds();
  settings.save();
  return Json{{"ok", true}, {"removed", removed}, {"rows", Json::array()}};
}

// The list is copied under the lock, so the caller's array is unaffected by later events.
Json LiveEventSink::strategy_notifications() const {
  std::lock_guard lock(notifications_lock_);
  return to_array(strategy_notifications_);
}

Json LiveEventSink::momentum_notifications() const {
  std::lock_guard lock(notifications_lock_);
  return to_array(momentum_notifications_);
}

// The handlers keep `this`, so the sink must outlive the router's use of them. The GET route can
// change state: viewing the history also carries out a clearing that is due.
void LiveEventSink::register_routes(web::Router& router) {
  router.get("/api/rejections", [this](const web::Request&) { return web::Reply::json(rejections_view()); });
  router.post("/api/rejections/clear", [this](const web::Request&) { return web::Reply::json(clear_rejections()); });
}

}  // namespace tavrin
