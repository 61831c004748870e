/*
 * Takes an event from a caller's thread, does the quick trace and log work there, and hands a
 * redacted copy to one delivery thread through a queue. `publish` builds the queued item and wakes
 * `deliver_loop`, which updates the priority watchlist and then calls the sink. Two time-based
 * limiters, one for observer warnings and one for diagnostic lines, keep repeated trouble from
 * flooding the log. The queue, its running totals and the stop flag share one lock, and `flush`
 * compares those totals to learn when earlier events are finished.
 */
#include "agent_engine/engine_event.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "agent_engine/worker_pool.h"
#include "platform/json_text.h"
#include "platform/redact.h"

namespace tavrin {

EntryLog spdlog_entry_log() {
  // The logger is looked up on every call, so one registered after this function was made is still
  // found. The line is passed as an argument to "{}", so braces inside it are not read as format
  // fields.
  return [](std::string_view logger, std::string_view line) {
    try {
      std::shared_ptr<spdlog::logger> target = spdlog::get(std::string(logger));
      if (!target) {
        target = spdlog::default_logger();
      }
      if (target) {
        target->warn("{}", line);
      }
    } catch (...) {
      // Logging must never reach the caller.
    }
  };
}

void EntryObserver::warn(std::string_view label, std::string_view kind) noexcept {
  try {
    const double now = clock_.monotonic();
    {
      std::lock_guard guard(lock_);
      auto [entry, inserted] = last_warning_.try_emplace(std::string(label), now);
      // A suppressed warning leaves the stored time alone, so steady failures still surface: with
      // failures at 0, 10, 29 and 30 s, those at 0 and 30 are logged.
      if (!inserted) {
        if (now - entry->second < 30.0) {
          return;
        }
        entry->second = now;
      }
    }
    if (log_) {
      log_(ENTRY_LOGGER, "Entry observer unavailable: " + std::string(label) + " (" + std::string(kind) + ")");
    }
  } catch (...) {
    // A failure while warning is swallowed as well.
  }
}

bool DiagnosticThrottle::admit(const std::string& key, double now) {
  std::lock_guard guard(lock_);
  // Pruning changes no answer, because a key old enough to be dropped would be admitted anyway.
  // Fresh keys stay, so the map can remain above the limit.
  if (last_.size() > PRUNE_ABOVE) {
    std::erase_if(last_, [now](const auto& entry) { return now - entry.second >= INTERVAL_SECONDS; });
  }
  auto [entry, inserted] = last_.try_emplace(key, now);
  if (inserted) {
    return true;
  }
  if (now - entry->second >= INTERVAL_SECONDS) {
    entry->second = now;
    return true;
  }
  return false;
}

std::size_t DiagnosticThrottle::size() const {
  std::lock_guard guard(lock_);
  return last_.size();
}

namespace {

bool logged_category(std::string_view category) {
  static constexpr std::array<std::string_view, 5> categories = {"DIAGNOSTICS", "FINAL DECISION", "RISK", "EXECUTION",
                                                                 "MOMENTUM ENTRY"};
  return std::find(categories.begin(), categories.end(), category) != categories.end();
}

// `details[key]` when it is a non-empty text.
std::optional<std::string> nonempty_text(const Json& details, const char* key) {
  const auto found = details.find(key);
  if (found == details.end() || found->is_null()) {
    return std::nullopt;
  }
  std::string text = string_or_dump(*found);
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

EventPublisher::EventPublisher(EventPublisherParts parts)
    : parts_(std::move(parts)), delivery_([this] { deliver_loop(); }) {}

EventPublisher::~EventPublisher() {
  {
    // Setting the flag under the lock keeps the delivery thread from missing it between testing
    // its wait condition and going to sleep. The join then lasts until the queue is drained, so a
    // slow sink delays destruction.
    std::lock_guard guard(queue_lock_);
    stopping_ = true;
  }
  queue_wake_.notify_all();
  delivery_.join();
}

void EventPublisher::publish(std::string_view kind, std::string_view message, const std::optional<std::string>& symbol,
                             const std::optional<std::string>& bot, const Json& extra) noexcept {
  try {
    Json details = (extra.is_object() && !extra.empty()) ? extra : Json::object();
    const std::string category = bot ? upper_ascii(*bot) : std::string();
    const std::string raw_message(message);

    if (symbol && category == "EXECUTION" && lower_ascii(raw_message).find("submitting order") != std::string::npos) {
      submission_trace(*symbol);
    }
    // Runs before the details are redacted in place, so the diagnostic line is built from the raw
    // values and `diagnostic_log` has to redact its own text.
    if (logged_category(category)) {
      diagnostic_log(category, raw_message, symbol.value_or(""), details);
    }

    // What leaves the engine is redacted whole: the message and every text of the details.
    // The event holds the only copy of both; the delivery thread's watchlist step reads them
    // there.
    Queued item;
    redact_json_in_place(details);
    item.category = category;
    item.symbol = symbol.value_or("");
    // Sized for its six members first: a member list that grows copies its members (the key
    // is const, so a member is not moved), the details tree among them.
    item.event = Json::object();
    item.event.get_ref<Json::object_t&>().reserve(6);
    append_member(item.event, "ts", parts_.clock.now_ms());
    append_member(item.event, "type", std::string(kind));
    append_member(item.event, "message", redact_for_display(raw_message));
    append_member(item.event, "symbol", symbol ? Json(*symbol) : Json());
    append_member(item.event, "bot", bot ? Json(*bot) : Json());
    append_member(item.event, "extra", std::move(details));
    {
      std::lock_guard guard(queue_lock_);
      if (queue_.size() >= MAX_QUEUED) {
        // Fills are never dropped: the oldest event of another kind goes instead (while the
        // queue holds nothing but fills, it grows).
        const auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Queued& queued) { return !queued.trade; });
        if (oldest != queue_.end()) {
          queue_.erase(oldest);
          ++dropped_;
          // A dropped event counts as finished. Otherwise the delivered total could never catch up
          // with the queued total, and `flush` would wait forever.
          ++delivered_total_;
        }
      }
      item.trade = kind == "trade";
      queue_.push_back(std::move(item));
      ++queued_total_;
    }
    queue_wake_.notify_one();
  } catch (...) {
    // The event function never fails its caller.
  }
}

void EventPublisher::submission_trace(const std::string& symbol) noexcept {
  parts_.observer.run("submission trace", [&] {
    // Without an existing live row for the symbol nothing is recorded; an order submission never
    // creates one.
    if (std::optional<Json> row = parts_.trace.setup_row("live", symbol)) {
      Json& submitting = *row;
      submitting["state"] = "SUBMITTING";
      submitting["checked_at"] = parts_.clock.now_ms();
      submitting["plan"] = nullptr;
      parts_.trace.observe_setup(submitting);
    }
  });
}

void EventPublisher::diagnostic_log(const std::string& category, const std::string& message, const std::string& symbol,
                                    const Json& details) noexcept {
  try {
    std::optional<std::string> account = nonempty_text(details, "account");
    if (!account) {
      account = parts_.settings ? parts_.settings().text("account", "paper") : std::string("paper");
    }
    // The separator keeps adjoining parts from running together. Most categories share one line
    // per account and minute, whatever the symbol. Momentum entries are keyed by symbol and
    // approval too, so a refusal does not silence a later approval of the same symbol.
    std::string key = *account + '\x1f' + category;
    if (category == "MOMENTUM ENTRY") {
      key += '\x1f' + symbol + '\x1f' + details.value("approved", Json()).dump();
    }
    // Asked before the text is built, so a throttled event does not pay for dumping and redacting
    // its evidence.
    if (!throttle_.admit(key, parts_.clock.monotonic())) {
      return;
    }
    std::string text = message;
    // Line breaks become spaces so that one event stays one log line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    if (category == "MOMENTUM ENTRY") {
      const auto evidence = details.find("momentum_entry");
      const Json shown = (evidence == details.end() || evidence->is_null()) ? Json::object() : *evidence;
      // The replace handler substitutes invalid UTF-8; the default handler would throw, and the
      // line would be lost.
      text += " mint=" + symbol + " evidence=" + shown.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // Redaction comes before the cut, since a sensitive value chopped at the limit might no longer
    // be recognised. The limit counts bytes of this text, not the prefix added below.
    text = redact_for_log(text);
    if (text.size() > 1000) {
      text.resize(1000);
    }
    if (parts_.log) {
      parts_.log(ENTRY_LOGGER, "ENTRY DIAGNOSTIC account=" + *account + " stage=" + category + ": " + text);
    }
  } catch (...) {
    // Every failure of the diagnostic log is swallowed silently.
  }
}

// Works on the redacted event. A final decision completes the review with its action, or WAIT when
// none is given; in other categories only the outcome "waiting" completes it.
void EventPublisher::priority_update(const Queued& item) {
  PriorityReviewMarks* marks = parts_.market.priority_marks();
  if (marks == nullptr || item.symbol.empty()) {
    return;
  }
  const Json& details = item.event["extra"];
  const std::string reason = nonempty_text(details, "reason").value_or(item.event["message"].get<std::string>());
  const std::string outcome = details.contains("outcome") ? string_or_dump(details["outcome"]) : std::string();
  const bool final_decision = item.category == "FINAL DECISION";
  if (final_decision) {
    const std::string action = details.contains("action") ? string_or_dump(details["action"]) : std::string("WAIT");
    std::optional<double> duration;
    const auto found = details.find("pipeline_duration_ms");
    if (found != details.end() && found->is_number()) {
      duration = found->get<double>();
    }
    marks->complete_review(item.symbol, action, reason, duration);
  } else if (outcome == "waiting") {
    marks->complete_review(item.symbol, "WAIT", reason, std::nullopt);
  }
  // Rejection is judged separately from completion, so a final decision with action SKIP does
  // both: it completes the review and then rejects the symbol.
  const bool skip = final_decision && details.contains("action") && details["action"] == "SKIP";
  if (outcome == "rejected" || skip) {
    marks->reject(item.symbol, reason, false);
  }
}

void EventPublisher::deliver_loop() {
  name_this_thread("engine-events");
  for (;;) {
    Queued item;
    {
      std::unique_lock guard(queue_lock_);
      // Stopping alone does not end the loop; while events remain the wait returns at once and
      // they are still delivered.
      queue_wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // stopping with nothing left to deliver
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // The two steps are isolated separately, so a failing watchlist update does not keep the event
    // from the sink.
    parts_.observer.run("priority watch update", [&] { priority_update(item); });
    parts_.observer.run("activity publication", [&] {
      if (parts_.sink) {
        parts_.sink(item.event);
      }
    });
    {
      // Counted only after the sink has returned, so `flush` covers the event in progress as well
      // as the queued ones.
      std::lock_guard guard(queue_lock_);
      ++delivered_total_;
    }
    queue_drained_.notify_all();
  }
}

// The target is fixed at entry, so later events do not prolong the wait: with 5 queued and 3
// finished, it returns once the finished total reaches 5. It must not be called from the sink,
// whose own event is counted only after the sink returns.
void EventPublisher::flush() {
  std::unique_lock guard(queue_lock_);
  const uint64_t target = queued_total_;
  queue_drained_.wait(guard, [&] { return delivered_total_ >= target; });
}

std::size_t EventPublisher::dropped() const {
  std::lock_guard guard(queue_lock_);
  return dropped_;
}

}  // namespace tavrin
