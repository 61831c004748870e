/*
 * Records how a candidate passes through the team's rooms, and derives two views: a watched
 * token's readiness and the wall of entered positions. A route numbers each row, adds its account,
 * mint and correlation, and hands it to a writer that either appends at once or holds rows until a
 * flush. The usual order is begin and finish for each role, then head, then mark_pending; stop can
 * end the route from any state that is not yet final. The halted flag, the set of passed roles and
 * the state decide which calls still write. The two views keep no state and work from their
 * arguments alone.
 */
#include "agent_team/room_workflow.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/activity_record.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

constexpr std::string_view HEAD_REFUSAL =
    "Incomplete or blocked candidate cannot be delivered to Head of the floor";

// Ready and pending are not final, so a route already handed to Head can still be stopped.
bool is_final(std::string_view state) {
  return state == ROUTE_WAITING || state == ROUTE_BLOCKED;
}

// The cast to unsigned char matters: toupper is undefined for negative char values, which bytes
// outside ASCII can have.
std::string capitalised(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Anything that is not an object, null included, becomes {}, so the evidence field of note and
// stop rows has one shape for readers.
Json as_object(const Json& fields) {
  return fields.is_object() ? fields : Json::object();
}

}  // namespace

RouteWriter ledger_writer(const ActivityRecord& ledger) {
  return [&ledger](const std::string& role, const std::string& kind, const std::string& account,
                   const std::string& mint, const std::string& correlation,
                   const Json& payload) -> std::optional<int64_t> {
    return ledger.append(role, kind, account, mint, correlation, payload);
  };
}

HeldRouteWriter held_ledger_writer(std::function<const ActivityRecord&()> ledger) {
  struct Held {
    std::function<const ActivityRecord&()> ledger;
    std::vector<ActivityRecord::PreparedRow> rows;
    bool holding = true;
  };
  // Both closures share this one block. std::function copies its closure, so rows held by value
  // would leave flush looking at a different list from the one write fills.
  auto held = std::make_shared<Held>();
  held->ledger = std::move(ledger);
  HeldRouteWriter out;
  out.write = [held](const std::string& role, const std::string& kind, const std::string& account,
                     const std::string& mint, const std::string& correlation,
                     const Json& payload) -> std::optional<int64_t> {
    // The ledger is fetched even while rows are held, because prepare needs it; a failure to
    // provide it therefore surfaces at the step that writes, not at the flush.
    const ActivityRecord& record = held->ledger();
    if (!held->holding) {
      return record.append(role, kind, account, mint, correlation, payload);
    }
    held->rows.push_back(record.prepare(role, kind, account, mint, correlation, payload));
    return std::nullopt;
  };
  out.flush = [held] {
    // Switched before the insert, so that rows written after a failed flush are appended directly
    // instead of piling up in a list that nobody may flush again.
    held->holding = false;
    if (held->rows.empty()) {
      return;
    }
    // Taken out first: a failed write drops the rows rather than writing them twice later.
    const std::vector<ActivityRecord::PreparedRow> rows = std::move(held->rows);
    // A moved-from vector has unspecified contents; clearing it guarantees that a second flush
    // finds nothing and returns early.
    held->rows.clear();
    held->ledger().append_all(rows);
  };
  return out;
}

WorkRoute::WorkRoute(RouteWriter writer, std::string account, std::string mint, std::string correlation)
    : writer_(std::move(writer)),
      account_(std::move(account)),
      mint_(std::move(mint)),
      correlation_(std::move(correlation)) {}

Json WorkRoute::numbered() {
  // Counted before the write: a row whose write fails keeps its number, so the ledger shows the gap.
  sequence_ += 1;
  Json payload = Json::object();
  payload["sequence"] = sequence_;
  return payload;
}

// By the time a missing writer is noticed, numbered() has already advanced the sequence, so this
// failure uses up a number just as a failed insert does.
std::optional<int64_t> WorkRoute::write(const std::string& role, const std::string& kind, const Json& payload) {
  if (!writer_) {
    throw RuntimeError("Room route has no ledger writer");
  }
  return writer_(role, kind, account_, mint_, correlation_, payload);
}

std::optional<int64_t> WorkRoute::emit(const std::string& role, const std::string& kind, Json fields) {
  Json payload = numbered();
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) {
      // A "sequence" key supplied by the caller is skipped, otherwise it would overwrite the
      // counted number and break the row order.
      if (key != "sequence") {
        payload[key] = std::move(value);
      }
    }
  }
  return write(role, kind, payload);
}

const std::string& WorkRoute::room() const {
  // The function returns a reference, so the fallback text needs static storage; a local string
  // would be gone when the caller reads it.
  static const std::string setup = "setup";
  return current_ ? *current_ : setup;
}

// The payloads below are built field by field in the order the ledger shows them, with the
// finding's evidence copied once.

void WorkRoute::begin(const std::string& role) {
  if (halted_ || completed_.count(role) > 0 || (current_ && *current_ == role)) {
    return;
  }
  // Set before the rows are written: if the writer throws, calling begin again for the same role
  // does nothing, since the candidate already counts as being in that room.
  current_ = role;
  Json handoff = numbered();
  // The source is the role of the last first-pass finding, not the room entered last. The first
  // begin therefore writes row 1 as a handoff from "discovery" and row 2 as work_started.
  handoff["source"] = previous_;
  handoff["destination"] = role;
  handoff["token_state"] = "in_review";
  handoff["reason"] = "Review evidence transferred";
  write(role, "handoff", handoff);
  Json started = numbered();
  started["reason"] = "Inspecting current evidence";
  write(role, "work_started", started);
}

void WorkRoute::finish(const Finding& finding) {
  // Takes the payload by value so that a numbered() result can be passed straight in, and keeps
  // the field order the same for all three kinds of finding row.
  const auto judged = [&finding](Json payload, bool with_evidence) {
    payload["passed"] = finding.passed;
    payload["reason"] = finding.reason;
    if (with_evidence) {
      payload["evidence"] = finding.evidence;
    }
    return payload;
  };
  if (halted_) {
    // A late finding leaves state and reason untouched, so the first cause of the halt stays the
    // one reported. Its evidence is left out of the row.
    write(finding.role, "diagnostic", judged(numbered(), false));
    return;
  }
  if (completed_.count(finding.role) > 0) {
    write(finding.role, "recheck", judged(numbered(), true));
    if (!finding.passed) {
      // A failed recheck leaves two rows, the recheck itself and then a block row from stop. A
      // role "flow" with reason "x" ends the route with "Flow recheck: x". The role stays in the
      // completed set; the halt is what keeps the route from Head.
      stop(capitalised(finding.role) + " recheck: " + finding.reason, true,
           Json{{"evidence", finding.evidence}});
    }
    return;
  }
  // Written before any state changes, so if the writer throws, the role is not counted as passed
  // and the route is not halted.
  write(finding.role, "work_completed", judged(numbered(), true));
  previous_ = finding.role;
  if (finding.passed) {
    completed_.insert(finding.role);
  } else {
    // The failed work_completed row is the record of the refusal; no block row follows.
    halted_ = true;
    state_ = std::string(ROUTE_BLOCKED);
    reason_ = finding.reason;
  }
}

void WorkRoute::diagnostic(const std::string& helper, const std::string& reason, const Json& evidence) {
  if (halted_) {
    return;
  }
  Json payload = numbered();
  payload["helper"] = helper;
  payload["reason"] = reason;
  payload["evidence"] = as_object(evidence);
  write(room(), "diagnostic", payload);
}

void WorkRoute::stop(const std::string& reason, bool blocked, const Json& evidence) {
  // Keeps the first stop's reason and state. It tests the state rather than halted_, and it comes
  // before numbered(), so a repeated stop uses no sequence number.
  if (is_final(state_)) {
    return;
  }
  if (state_ == ROUTE_READY) {
    // After the hand-off to Head the candidate is back with the rule room.
    current_ = "rule";
  }
  Json payload = numbered();
  payload["passed"] = false;
  payload["reason"] = reason;
  payload["evidence"] = as_object(evidence);
  write(room(), blocked ? "block" : "candidate_wait", payload);
  // The route is halted after the row is written. If the writer throws, the route stays open and
  // stop can be called again, with a new sequence number.
  halted_ = true;
  state_ = std::string(blocked ? ROUTE_BLOCKED : ROUTE_WAITING);
  reason_ = reason;
}

void WorkRoute::head() {
  // The size test and the loop work together: the loop finds a missing role, while the size
  // rejects a set that holds all the roles plus an unknown name, which finish would have accepted.
  bool complete = completed_.size() == ROLES.size();
  for (std::string_view role : ROLES) {
    complete = complete && completed_.count(std::string(role)) > 0;
  }
  // Refused before numbered() runs, so a failed hand-off leaves no gap in the sequence.
  if (halted_ || !complete) {
    throw ValueError(std::string(HEAD_REFUSAL));
  }
  Json payload = numbered();
  payload["source"] = previous_;
  payload["destination"] = "head";
  payload["reason"] = "All seven roles passed; execution adapter must still submit and confirm";
  // Spelled out as false so that a reader of the ledger does not take passed=true for an order
  // that was sent or filled.
  payload["submitted"] = false;
  payload["filled"] = false;
  payload["passed"] = true;
  write("rule", "head_ready", payload);
  state_ = std::string(ROUTE_READY);
}

// Writes no row itself. Both "ready" and a successful earlier call are told apart by the result:
// the second call in a row returns false.
bool WorkRoute::mark_pending() {
  if (state_ != ROUTE_READY) {
    return false;
  }
  state_ = std::string(ROUTE_PENDING);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Discovery readiness

namespace {

// Age of the token's accepted quote in ms; infinite when the stamp is unreadable. A missing stamp
// counts as 0 (an ancient quote).
double quote_age_ms(const TokenRecord& token, int64_t now_ms) {
  // The typed field wins; the extra field is consulted when the typed one is empty, and there a
  // stamp held as text counts as unreadable and gives infinity.
  if (token.price_updated_at) {
    return static_cast<double>(now_ms) - static_cast<double>(*token.price_updated_at);
  }
  const Json* raw = token.extra("price_updated_at");
  if (raw == nullptr || raw->is_null()) {
    return static_cast<double>(now_ms);
  }
  if (raw->is_number()) {
    double stamp = raw->get<double>();
    if (std::isfinite(stamp)) {
      return static_cast<double>(now_ms) - stamp;
    }
  }
  return std::numeric_limits<double>::infinity();
}

}  // namespace

// The gates run in a fixed order: validated quote, fresh quote, then trigger. A triggered setup on
// a stale quote therefore reports WAITING, not QUALIFIED, and the setup's own reason is shown once
// both quote gates are passed.
Json setup_watch_status(const TokenRecord& token, const Json& setup, int64_t now_ms) {
  std::string reason = "Waiting for selected-strategy chart evidence";
  bool triggered = false;
  if (setup.is_object()) {
    auto found = setup.find("reason");
    if (found != setup.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
      reason = found->get<std::string>();
    }
    auto trig = setup.find("triggered");
    // Requires a real boolean true; the text "true" or the number 1 leaves the setup untriggered.
    triggered = trig != setup.end() && trig->is_boolean() && trig->get<bool>();
  }

  const std::string status = token.quote_validation_status.value_or("");
  if (status != "validated") {
    std::string wait = "Waiting for a validated quote";
    if (status == "conflict") {
      wait += " — conflicting price sources";
    }
    return Json{{"passed", false}, {"state", "WAITING"}, {"reason", wait}};
  }

  double age = quote_age_ms(token, now_ms);
  // A negative age means the stamp lies ahead of now_ms, and it is refused like an old one: a
  // stamp 1 ms in the future gives -1 and WAITING. The finite test rejects the infinity returned
  // for unreadable stamps.
  if (!(std::isfinite(age) && age >= 0.0 && age <= static_cast<double>(FRESH_QUOTE_MS))) {
    return Json{{"passed", false},
                {"state", "WAITING"},
                {"reason", "Waiting for a fresh accepted quote (within 15 seconds)"}};
  }
  if (triggered) {
    return Json{{"passed", true}, {"state", "QUALIFIED"}, {"reason", reason + " · awaiting review"}};
  }
  return Json{{"passed", false}, {"state", "WATCHING"}, {"reason", reason}};
}

// ---------------------------------------------------------------------------------------------
// Wall of entered positions

namespace {

// A value that counts as given: not missing, not null, not an empty text, not false.
bool given(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return false;
  }
  if (value->is_string()) {
    return !value->get_ref<const std::string&>().empty();
  }
  if (value->is_boolean()) {
    return value->get<bool>();
  }
  // Zero counts as not given, and so do empty arrays and objects below. A trade_id of 0 is thus no
  // identity to match on.
  if (value->is_number()) {
    return value->get<double>() != 0.0;
  }
  if (value->is_array() || value->is_object()) {
    return !value->empty();
  }
  return true;
}

bool in_list(const std::string& text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The mint of an entry or position, else its symbol; empty when it has neither.
std::string key_of(const Json& object) {
  const Json* mint = find_member(object, "mint");
  if (given(mint)) {
    return text_or_dump(mint);
  }
  const Json* symbol = find_member(object, "symbol");
  return given(symbol) ? text_or_dump(symbol) : std::string();
}

// Two missing values are not equal, which keeps rows without an id from matching each other. The
// comparison respects JSON types, so the text "7" differs from the number 7.
bool same_value(const Json* a, const Json* b) {
  return a != nullptr && b != nullptr && *a == *b;
}

Json first_given(std::initializer_list<const Json*> candidates) {
  for (const Json* value : candidates) {
    if (given(value)) {
      return *value;
    }
  }
  return nullptr;
}

// A quantity that may stand on the wall: null, or a finite number above 0 (text that reads as one
// counts). Anything else leaves the position off.
bool usable_quantity(const Json& quantity) {
  if (quantity.is_null()) {
    return true;
  }
  if (quantity.is_boolean()) {
    return false;
  }
  std::optional<double> value;
  if (quantity.is_number()) {
    value = quantity.get<double>();
  } else if (quantity.is_string()) {
    value = parse_decimal(quantity.get_ref<const std::string&>());
  }
  return value && std::isfinite(*value) && *value > 0.0;
}

}  // namespace

// Works in two passes: it first gathers the journal rows that count as confirmed automatic
// entries, then looks up each open position among them. A position without a matching entry is
// left off, so the wall shows nothing the journal cannot back.
std::vector<Json> entered_positions(const std::vector<Json>& positions, const std::vector<Json>& rows,
                                    const std::string& account) {
  // Confirmed automatic entries by key, in journal order.
  std::vector<std::pair<std::string, const Json*>> entries;
  for (const Json& row : rows) {
    if (!row.is_object()) {
      continue;
    }
    const Json* row_account = find_member(row, "account");
    // A journal row without an account belongs to "paper", so it is skipped when another account's
    // wall is built.
    std::string row_account_text =
        row_account == nullptr || row_account->is_null() ? "paper" : text_or_dump(row_account);
    if (row_account_text != account) {
      continue;
    }
    std::string action = text_or_dump(find_member(row, "action"));
    if (action != "OPEN" && action != "BUY") {
      continue;
    }
    if (given(find_member(row, "manual"))) {
      continue;
    }
    std::string status = lower_ascii(text_or_dump(find_member(row, "status")));
    if (in_list(status,
                {"submitted", "pending", "failed", "rejected", "unknown", "unconfirmed", "cancelled"})) {
      continue;
    }
    const Json* confirmed = find_member(row, "confirmed");
    // An explicit false is what excludes a row; a missing or non-boolean field lets it through.
    if (confirmed != nullptr && confirmed->is_boolean() && !confirmed->get<bool>()) {
      continue;
    }
    std::string key = key_of(row);
    if (key.empty()) {
      continue;
    }
    // Keeps a pointer into the caller's rows, which is valid because that vector is constant and
    // outlives this call.
    entries.emplace_back(std::move(key), &row);
  }

  std::vector<Json> wall;
  for (const Json& position : positions) {
    if (!position.is_object()) {
      continue;
    }
    std::string key = key_of(position);
    if (key.empty() || given(find_member(position, "manual"))) {
      continue;
    }
    // Paper positions must carry real_market as boolean true; other accounts are not asked for it.
    if (account == "paper") {
      const Json* real = find_member(position, "real_market");
      if (!(real != nullptr && real->is_boolean() && real->get<bool>())) {
        continue;
      }
    }
    std::string status = lower_ascii(text_or_dump(find_member(position, "status")));
    if (in_list(status, {"submitted", "pending", "failed", "rejected", "unknown", "unconfirmed"})) {
      continue;
    }

    const Json* trade_id = find_member(position, "trade_id");
    const Json* signature = find_member(position, "signature");
    const Json* timestamp = find_member(position, "timestamp");
    const bool by_trade_id = given(trade_id);
    const bool by_signature = given(signature);
    // The timestamp is a fallback for positions with neither trade_id nor signature. When both ids
    // are present, either one matching is enough; a position with none of the three cannot match.
    const bool by_timestamp = !by_trade_id && !by_signature && given(timestamp);
    const Json* match = nullptr;
    // Walks the journal backwards, so if rows 0 and 3 both fit, row 3 is taken.
    for (auto it = entries.rbegin(); it != entries.rend() && match == nullptr; ++it) {
      if (it->first != key) {
        continue;
      }
      const Json& row = *it->second;
      if ((by_trade_id && same_value(trade_id, find_member(row, "trade_id"))) ||
          (by_signature && same_value(signature, find_member(row, "signature"))) ||
          (by_timestamp && same_value(timestamp, find_member(row, "timestamp")))) {
        match = &row;
      }
    }
    if (match == nullptr) {
      continue;
    }
    const Json& row = *match;

    const Json* position_quantity = find_member(position, "quantity");
    const Json* row_quantity = find_member(row, "quantity");
    // Chosen by presence, not by value: a position quantity of null stays null and is shown that
    // way, and one of 0 drops the position even if the journal row says 5.
    Json quantity = position_quantity != nullptr ? *position_quantity
                                                 : (row_quantity != nullptr ? *row_quantity : Json(nullptr));
    if (!usable_quantity(quantity)) {
      continue;
    }

    Json entry = Json::object();
    entry["mint"] = key;
    entry["trade_id"] = first_given({trade_id, find_member(row, "trade_id")});
    entry["signature"] = first_given({signature, find_member(row, "signature")});
    Json symbol = first_given(
        {find_member(position, "token_ticker"), find_member(row, "token_ticker"), find_member(position, "token_name")});
    entry["symbol"] = symbol.is_null() ? key : text_or_dump(&symbol);
    // Entry time and price come from the journal row, because they describe the entry and not the
    // position's present form.
    const Json* entered_at = find_member(row, "timestamp");
    entry["entered_at"] = entered_at != nullptr ? *entered_at : Json(nullptr);
    const Json* price = find_member(row, "price");
    entry["entry_price"] = price != nullptr ? *price : Json(nullptr);
    entry["quantity"] = quantity;
    entry["strategy"] = first_given({find_member(position, "strategy"), find_member(row, "strategy")});
    entry["status"] = "entered";
    entry["manual"] = false;
    wall.push_back(std::move(entry));
  }

  // Stamps are compared as text, so newest first holds when they share one sortable format. Equal
  // stamps keep the order in which the positions were given.
  std::stable_sort(wall.begin(), wall.end(), [](const Json& a, const Json& b) {
    return text_or_dump(find_member(a, "entered_at")) > text_or_dump(find_member(b, "entered_at"));
  });
  return wall;
}

}  // namespace tavrin
