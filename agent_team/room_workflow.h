// How one candidate moves through the rooms of the seven-role entry team.
//
// A `WorkRoute` is made for each review and carried into the entry review. Every step it takes
// (hand-off, work started, finding, recheck, note, stop, hand-off to Head) becomes one row of the
// activity ledger under the review's identity, so the control room can replay the path. The route
// is an evidence record: reaching Head grants nothing, submission and confirmation stay with the
// execution adapter. What the route does decide is its own state, which tells the engine how the
// review ended.
//
// Rows go through the writer given at construction; the route never catches its failures. A write
// that throws has already been counted in `sequence`, so the failed row's number is skipped.
//
// Also here: `setup_watch_status` (the discovery readiness of a watched token that is not under
// review) and `entered_positions` (the control room's wall of entered automatic positions).
//
// Thread-safety: a route belongs to the one review thread that made it and has no lock; it must
// not be shared between threads. The two free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "trading_core/team_tables.h"
#include "trading_core/token_record.h"

namespace tavrin {

class ActivityRecord;

// Writes one ledger row: (role, kind, account, mint, correlation, payload) where the payload is
// a JSON object of named fields in order. Returns the row id, or nothing when the writer drops the
// row on purpose (the engine's writer logs and swallows failures).
using RouteWriter = std::function<std::optional<int64_t>(
    const std::string& role, const std::string& kind, const std::string& account, const std::string& mint,
    const std::string& correlation, const Json& payload)>;

// A writer that appends every row to `ledger` and lets its failures through to the route's caller.
// The ledger must outlive the writer.
RouteWriter ledger_writer(const ActivityRecord& ledger);

// A ledger writer that holds a route's rows until `flush` writes them in one transaction, so the
// dozen steps of a review cost one commit instead of one each. Every row is checked, encoded and
// stamped when its step writes it (`ActivityRecord::prepare`): a refused row fails at that step,
// as with `ledger_writer`, and keeps that step's time; only the insert waits. A held row has no id
// yet, so its write returns nothing. `flush` writes the held rows (all or, on a SQLite error it
// raises, none) and from then on every row is appended at once, with its id returned.
// The writer and its flush share their rows; both belong to the one thread of the route.
struct HeldRouteWriter {
  RouteWriter write;
  std::function<void()> flush;
};
// `ledger` is asked for the ledger at the first row that is written, as `Log::writer` does.
HeldRouteWriter held_ledger_writer(std::function<const ActivityRecord&()> ledger);

// Route states.
inline constexpr std::string_view ROUTE_REVIEW = "review";    // in progress
inline constexpr std::string_view ROUTE_BLOCKED = "blocked";  // refused (final)
inline constexpr std::string_view ROUTE_WAITING = "waiting";  // stopped without refusal (final)
inline constexpr std::string_view ROUTE_READY = "ready";      // handed to Head
inline constexpr std::string_view ROUTE_PENDING = "pending";  // live order submitted, not yet confirmed

class WorkRoute {
 public:
  WorkRoute(RouteWriter writer, std::string account, std::string mint, std::string correlation);

  // Counts the row in `sequence`, then writes (role, kind, account, mint, correlation,
  // {sequence, fields...}). Checks nothing: the engine calls it directly for `order_pending`.
  // `fields` is a JSON object (or null for none).
  std::optional<int64_t> emit(const std::string& role, const std::string& kind, Json fields = Json::object());

  // Moves the candidate into a room: `handoff` and `work_started` rows. Does nothing once halted,
  // for a role that already passed, or for the room the candidate is in.
  void begin(const std::string& role);

  // Records a finding of any role: a first pass (`work_completed`; a failure halts the route as
  // blocked), a recheck of a role that already passed (`recheck`; a failure stops the route as
  // blocked with "<Role> recheck: <reason>"), or after a halt only a `diagnostic` row.
  void finish(const Finding& finding);

  // A note in the current room (`setup` before any); dropped without a row once halted.
  // `evidence` is a JSON object of the note's fields.
  void diagnostic(const std::string& helper, const std::string& reason,
                  const Json& evidence = Json::object());

  // Ends the route once: `block` (blocked) or `candidate_wait` row, state "blocked" or
  // "waiting". A second stop does nothing and the first reason stays. After Head the row is
  // written in room `rule`.
  void stop(const std::string& reason, bool blocked = false, const Json& evidence = Json::object());

  // Hands a route on which all seven roles passed to Head (`head_ready` in role `rule`, state
  // "ready"). An incomplete or halted route raises ValueError and writes nothing.
  void head();

  // The engine's step after it recorded `order_pending` for a submitted, unconfirmed live order:
  // "ready" becomes "pending". Returns false (and changes nothing) in any other state.
  bool mark_pending();

  const std::string& account() const { return account_; }
  const std::string& mint() const { return mint_; }
  const std::string& correlation() const { return correlation_; }
  // The room the candidate last left: the role of the last first-pass finding, or "discovery".
  const std::string& previous() const { return previous_; }
  // The last room entered, or nothing before the first.
  const std::optional<std::string>& current() const { return current_; }
  bool halted() const { return halted_; }
  int64_t sequence() const { return sequence_; }
  const std::set<std::string>& completed() const { return completed_; }
  const std::string& state() const { return state_; }
  const std::string& reason() const { return reason_; }

 private:
  const std::string& room() const;
  // Counts the next row and starts its payload: {sequence}.
  Json numbered();
  // Writes a payload that `numbered` started.
  std::optional<int64_t> write(const std::string& role, const std::string& kind, const Json& payload);

  RouteWriter writer_;
  std::string account_;
  std::string mint_;
  std::string correlation_;
  std::string previous_ = "discovery";
  std::optional<std::string> current_;
  bool halted_ = false;
  int64_t sequence_ = 0;
  std::set<std::string> completed_;
  std::string state_{ROUTE_REVIEW};
  std::string reason_;
};

// Discovery readiness of a watched token: {"passed", "state" ("WAITING", "WATCHING",
// "QUALIFIED"), "reason"}. "QUALIFIED" only says that the setup triggered on a fresh validated
// quote; it never approves an entry. Bad field values count as missing or stale; never throws.
Json setup_watch_status(const TokenRecord& token, const Json& setup, int64_t now_ms);

// The wall of entered, still-open automatic positions of `account`, newest entry first.
// `positions` are the account's open positions as JSON objects (live position rows, or paper
// positions in their saved form), `rows` the account's journal rows. Each entry:
// {mint, trade_id, signature, symbol, entered_at, entry_price, quantity, strategy,
//  status "entered", manual false}. Unusable field values leave a position off; never throws.
std::vector<Json> entered_positions(const std::vector<Json>& positions, const std::vector<Json>& rows,
                                    const std::string& account);

}  // namespace tavrin
