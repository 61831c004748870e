/*
 * Answers the dashboard's requests about positions on the account the settings select: show one,
 * move its stop or target, sell one or all, and also pause buying, reset the paper account and
 * clear the priorities. register_position_routes binds the paths to PositionControls, which
 * reaches the rest of the program through parts_. A handler that changes something checks the
 * caller first, then the request, and then takes the paper or the live branch. Paper level edits
 * hold the paper lock and then the city's lock; live ones run inside entries.with, which gives
 * them the entry state.
 */
#include "dashboard_server/position_routes.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agent_engine/entry_book.h"
#include "agent_engine/live_exits.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/settings_routes.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/paper_market.h"
#include "market_data/live_market.h"
#include "market_data/priority_watchlist.h"
#include "market_data/selected_priorities.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "trading_core/entry_controls.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace position_routes_detail {

web::Reply refuse(int status, const std::string& text) { return web::Reply::json(Json{{"error", text}}, status); }

// The body as a JSON object; missing or unparsable counts as empty. `object` tells whether
// the body itself was an object.
Json lenient_body(const web::Request& request, bool* object = nullptr) {
  const std::optional<Json> body = request.json_body();
  if (object != nullptr) {
    *object = body && body->is_object();
  }
  return body && body->is_object() ? *body : Json::object();
}

// A missing key, a null and a value that is not an object all read as empty text. Other values are
// written out as JSON, so the number 42 gives "42" and can be compared with an id sent as text.
std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) {
    return {};
  }
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return {};
  }
  return found->is_string() ? found->get<std::string>() : found->dump();
}

Json at_or_null(const Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? Json(nullptr) : *found;
}

Json extra_or_null(const Position& position, const char* key) {
  const Json* value = position.extras.find(key);
  return value ? *value : Json(nullptr);
}

// The first capture of the route's pattern, which is the mint; empty when the pattern captured
// nothing.
std::string key_of(const web::Request& request) { return request.matches.size() > 1 ? request.matches[1] : ""; }

// Nothing means the handler may go on; a reply must be returned to the client at once. same_origin
// below works the same way.
std::optional<web::Reply> local_only(const web::Request& request) {
  if (!is_local_client(request)) {
    return refuse(403, std::string(LOCAL_ONLY_REFUSED));
  }
  return std::nullopt;
}

std::optional<web::Reply> same_origin(const web::Request& request) {
  if (cross_origin_money_call(request)) {
    return refuse(403, SAME_ORIGIN_CONTROLS);
  }
  return std::nullopt;
}

// The result as a fraction: an entry of 0.001 and a price of 0.0012 give 0.2. A zero price counts
// as no result, not as a total loss. Differences within the tolerance count as zero, so rounding
// noise does not show as profit; for an entry of 0.000001 the absolute floor of 1e-12 applies.
double result_fraction(double price, double entry) {
  if (price == 0 || entry == 0) {
    return 0.0;
  }
  if (std::fabs(price - entry) <= std::max(entry * 1e-10, 1e-12)) {
    return 0.0;
  }
  return (price - entry) / entry;
}

// On a shared key the value from fields wins. Anything but an object is ignored, so a payload
// without data leaves the reply as it is.
void merge(Json& into, const Json& fields) {
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      into[key] = value;
    }
  }
}

// A level given in a limits edit: a positive finite number (booleans and text refused).
std::optional<double> level_value(const Json& value) {
  if (!value.is_number() || value.is_boolean()) {
    return std::nullopt;
  }
  const double level = value.get<double>();
  if (!std::isfinite(level) || level <= 0) {
    return std::nullopt;
  }
  return level;
}

}  // namespace position_routes_detail

using namespace position_routes_detail;

// Checks these four callbacks at construction, so that a gap in the wiring stops the start-up
// instead of failing in the middle of a request.
PositionControls::PositionControls(PositionControlParts parts) : parts_(std::move(parts)) {
  if (!parts_.held_exit_view || !parts_.refresh_signal_ledger || !parts_.clear_signal_ledger ||
      !parts_.clear_momentum_watch) {
    throw ValueError("The position controls need the live exit estimate, the signal ledger and the momentum watch");
  }
}

// Read in place: a snapshot would copy the whole settings record for one field.
std::string PositionControls::account() const {
  return parts_.settings().read([](const Json& record) { return account_of(record); });
}

// The paper branch reads the city's positions. The live branch reads the entry book and, when the
// mint is no longer held there, looks for its last confirmed sale in the journal. Both add the
// chart payload at the end.
web::Reply PositionControls::position(const web::Request& request) {
  const std::string key = key_of(request);
  const std::optional<TokenRecord> token = parts_.market.token_copy(key);
  // An unknown token becomes an empty object, so fields read from it later, such as market_cap,
  // come out as null.
  const Json token_json = token ? to_json(*token) : Json::object();
  Json out = Json::object();
  if (account() != "live") {
    const std::shared_ptr<TavrinCity> city = parts_.city();
    std::optional<Position> held;
    std::optional<double> mark;
    {
      // The position is copied and the mark read under one lock, so they belong to the same
      // moment; the reply is then built without holding up the market.
      std::lock_guard lock(city->lock());
      for (const Position& position : city->state.positions) {
        if (position.symbol == key) {
          held = position;
          break;
        }
      }
      mark = city->market.price(key);
    }
    if (!held) {
      return refuse(404, "Position not found");
    }
    // The live token price comes first, then the city's own mark, and at last the entry price.
    const double price = token && token->price ? *token->price : mark ? *mark : held->entry;
    const Json* cost_field = held->extras.find("cost_usd");
    // The recorded cost wins over entry times quantity. Without it, 1000 tokens bought at 0.01
    // cost 10; at a price of 0.012 the pnl is 2 and pnl_pct is 0.2, a fraction and not a
    // percentage.
    const double cost = cost_field && !cost_field->is_null() ? number(*cost_field) : held->entry * held->quantity;
    const double pnl = price * held->quantity - cost;
    // Kept as JSON to tell a missing flag from false: autonomous is true only when manual is
    // present and false.
    const Json manual = extra_or_null(*held, "manual");
    out = Json{{"symbol", key},
               {"mint", key},
               {"ca", key},
               {"entry", held->entry},
               {"price", price},
               {"quantity", held->quantity},
               {"stop", held->stop},
               {"target", held->target},
               {"manual", manual},
               {"autonomous", manual.is_boolean() && !manual.get<bool>()},
               {"strategy", extra_or_null(*held, "strategy")},
               {"exit_review", extra_or_null(*held, "exit_review")},
               {"timestamp", extra_or_null(*held, "timestamp")},
               {"market_cap", at_or_null(token_json, "market_cap")},
               {"position_pct", held->position_pct},
               {"pnl", pnl},
               {"pnl_usd", pnl},
               {"cost_usd", cost},
               {"pnl_pct", cost != 0 ? pnl / cost : 0.0},
               {"simulated", false},
               {"trade_id", extra_or_null(*held, "trade_id")}};
    // Merged last, so a chart field replaces a field of the same name set above.
    merge(out, parts_.chart_payload(key));
    return web::Reply::json(Json{{"account", "paper"}, {"position", std::move(out)}});
  }
  // The row is copied out of the entry state, so the exit estimate and the chart payload below
  // work on the copy after the call has returned.
  const std::optional<Json> row = parts_.entries.with([&](EntryState& state) -> std::optional<Json> {
    const auto found = state.positions.find(key);
    return found == state.positions.end() ? std::nullopt : std::optional<Json>(*found);
  });
  if (!row) {
    // A position that was sold can still be opened. The journal is walked from its end, so the
    // last confirmed CLOSE for the mint is the one shown, with quantity and levels at zero.
    const Json journal = parts_.storage.account_journal("live");
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
      // An entry without a mint is matched by its symbol field instead.
      const std::string mint = text_at(*it, "mint").empty() ? text_at(*it, "symbol") : text_at(*it, "mint");
      if (mint == key && text_at(*it, "action") == "CLOSE" && text_at(*it, "status") == "confirmed") {
        const std::string name = text_at(*it, "name");
        out = Json{{"symbol", name.empty() ? key : name},
                   {"mint", key},
                   {"ca", key},
                   {"entry", at_or_null(*it, "entry_price")},
                   {"price", at_or_null(*it, "price")},
                   {"quantity", 0},
                   {"closed", true},
                   {"pnl_usd", at_or_null(*it, "pnl_usd")},
                   {"pnl_pct", at_or_null(*it, "pnl_pct")},
                   {"stop", 0},
                   {"target", 0}};
        merge(out, parts_.chart_payload(key));
        return web::Reply::json(Json{{"account", "live"}, {"position", std::move(out)}});
      }
    }
    return refuse(404, "Position not found");
  }
  // The row's price is the entry price. It also stands in when the token has no current price, and
  // the result is then zero.
  const double row_price = number(at_or_null(*row, "price"));
  const double price = token && token->price ? *token->price : row_price;
  const double fraction = result_fraction(price, row_price);
  // The result in SOL scales the amount put in: 0.5 SOL with the price up from 0.001 to 0.0012
  // gives 0.1 SOL. The dollar figures come from position_mark instead, which also takes the cached
  // SOL price.
  const double amount_sol = number(at_or_null(*row, "amount_sol"));
  const Json mark = position_mark(*row, price, parts_.market.cached_sol_price_usd());
  // The display name is the first one that is not empty: the token's symbol, the token's name, the
  // row's symbol, and finally the mint.
  std::string symbol = token && token->symbol && !token->symbol->empty() ? *token->symbol : "";
  if (symbol.empty() && token && token->name) {
    symbol = *token->name;
  }
  if (symbol.empty()) {
    symbol = text_at(*row, "symbol");
  }
  if (symbol.empty()) {
    symbol = key;
  }
  // A row without a trade_id is identified by its signature; update_limits accepts either one back
  // as expected_trade_id.
  const std::string trade_id = text_at(*row, "trade_id").empty() ? text_at(*row, "signature") : text_at(*row, "trade_id");
  out = Json{{"symbol", symbol},
             {"mint", key},
             {"ca", key},
             {"market_cap", at_or_null(token_json, "market_cap")},
             {"entry", row_price},
             {"price", price},
             {"manual", at_or_null(*row, "manual")},
             {"autonomous", at_or_null(*row, "autonomous")},
             {"strategy", at_or_null(*row, "strategy")},
             {"quantity", at_or_null(*row, "quantity")},
             {"stop", at_or_null(*row, "stop")},
             {"target", at_or_null(*row, "target")},
             {"timestamp", at_or_null(*row, "timestamp")},
             {"amount_sol", amount_sol},
             {"pnl", amount_sol * fraction},
             {"pnl_sol", amount_sol * fraction},
             {"pnl_usd", at_or_null(mark, "pnl_usd")},
             {"pnl_pct", at_or_null(mark, "pnl_pct")},
             {"cost_usd", at_or_null(mark, "cost_usd")},
             {"estimated", true},
             {"signature", at_or_null(*row, "signature")},
             {"trade_id", trade_id},
             {"live_exit_estimate", parts_.held_exit_view(key, *row, token_json)},
             {"simulated", false}};
  merge(out, parts_.chart_payload(key));
  return web::Reply::json(Json{{"account", "live"}, {"position", std::move(out)}});
}

// Moves the stop of one open position. The price check comes before the split by account, so paper
// and live stops obey the same limits.
web::Reply PositionControls::update_stop(const web::Request& request) {
  if (auto refused = local_only(request)) {
    return *refused;
  }
  if (auto refused = same_origin(request)) {
    return *refused;
  }
  const std::string key = key_of(request);
  const Json body = lenient_body(request);
  const std::string selected = account();
  // Keeps a stop meant for one account from landing on the other when the selection changed while
  // the page was open. A missing expected_account reads as empty text and so does not match a
  // named account.
  if (text_at(body, "expected_account") != selected) {
    return refuse(409, "Account changed; review the stop again");
  }
  const double stop = number(at_or_null(body, "stop"));
  const std::optional<TokenRecord> token = parts_.market.token_copy(key);
  // A missing token or price becomes 0, which no positive stop is below, and a missing stamp
  // becomes 0, which makes the age far too large. Both cases end in the refusal below.
  const double price = token ? token->price.value_or(0.0) : 0.0;
  const int64_t age = parts_.clock.now_ms() - (token ? token->price_updated_at.value_or(0) : 0);
  // With a price of 0.010 and a quote 12 seconds old, a stop of 0.009 passes and one of 0.010 is
  // refused. The negated form also refuses a stop that is not a number, and a stamp ahead of the
  // clock is refused as a negative age.
  if (!(stop > 0 && stop < price) || age < 0 || age > 30000) {
    return refuse(400, "Stop must be positive and below a fresh current price");
  }
  if (selected != "live") {
    const std::shared_ptr<PaperMarket> paper = parts_.paper_market();
    const std::shared_ptr<TavrinCity> city = parts_.city();
    // The paper lock comes before the holder's lock; taking them the other way round could
    // deadlock with code that keeps this order. Both stay held through persist, so the position
    // cannot change between the edit and the save.
    std::lock_guard paper_lock(paper->lock());
    std::lock_guard holder(city->lock());
    Position* found = nullptr;
    for (Position& position : city->state.positions) {
      if (position.symbol == key) {
        found = &position;
        break;
      }
    }
    if (found == nullptr) {
      return refuse(404, "Open position not found");
    }
    found->stop = stop;
    found->extras.set("manual_stop", stop);
    paper->persist();
    return web::Reply::json(Json{{"ok", true}, {"stop", stop}});
  }
  // The checks and the edit run in one call on the entry state, so a sell cannot be registered
  // there between them. Nothing comes back when the row is gone or selling, and the caller answers
  // 409.
  const std::optional<Json> signature = parts_.entries.with([&](EntryState& state) -> std::optional<Json> {
    const auto found = state.positions.find(key);
    // A sell being handled or pending owns the row's levels until it settles.
    if (found == state.positions.end() || state.pending_exits.contains(key) ||
        !text_at(*found, "exit_pending_signature").empty() || !text_at(*found, "partial_exit_signature").empty()) {
      return std::nullopt;
    }
    (*found)["stop"] = stop;
    (*found)["manual_stop"] = stop;
    // A row without a signature returns a JSON null, which is still a value and so is not mistaken
    // for the refusal.
    return at_or_null(*found, "signature");
  });
  if (!signature) {
    return refuse(409, "Open position unavailable or selling");
  }
  parts_.storage.journal_entry(Json{{"account", "live"},
                                    {"action", "STOP_UPDATE"},
                                    {"mint", key},
                                    {"symbol", key},
                                    {"stop", stop},
                                    {"entry_signature", *signature}});
  return web::Reply::json(Json{{"ok", true}, {"stop", stop}});
}

// Changes the stop, the target or both. It asks for more than update_stop: an object as the body,
// the identity of the trade, and a validated quote at most 15 seconds old. Both levels are checked
// before either is written, so a bad one cannot leave half an edit behind.
web::Reply PositionControls::update_limits(const web::Request& request) {
  if (auto refused = local_only(request)) {
    return *refused;
  }
  if (auto refused = same_origin(request)) {
    return *refused;
  }
  const std::string key = key_of(request);
  bool object = false;
  const Json body = lenient_body(request, &object);
  if (!object) {
    return refuse(400, "Expected a position-level object");
  }
  const std::string selected = account();
  if (text_at(body, "expected_account") != selected) {
    return refuse(409, "Account changed; reopen this position");
  }
  // The mint alone is not enough: it may have been sold and bought again since the page was
  // opened, and the levels would then land on a different trade.
  const std::string expected = text_at(body, "expected_trade_id");
  if (expected.empty()) {
    return refuse(400, "Position identity required");
  }
  std::optional<double> stop;
  std::optional<double> target;
  for (const char* name : {"stop", "target"}) {
    // A level that is absent keeps its old value; one that is present but invalid refuses the
    // whole edit.
    if (!body.contains(name)) {
      continue;
    }
    const std::optional<double> level = level_value(body[name]);
    if (!level) {
      return refuse(400, "Levels must be positive finite prices");
    }
    (std::string_view(name) == "stop" ? stop : target) = level;
  }
  if (!stop && !target) {
    return refuse(400, "Supply a stop or target");
  }
  const std::optional<TokenRecord> token = parts_.market.token_copy(key);
  const double price = token ? token->price.value_or(0.0) : 0.0;
  const int64_t age = parts_.clock.now_ms() - (token ? token->price_updated_at.value_or(0) : 0);
  // A token without a stamp gets an age counted from zero and is refused as too old, and a stamp
  // ahead of the clock is refused as well.
  if (!token || token->quote_validation_status != std::string("validated") || !(price > 0) || age < 0 ||
      age > 15000) {
    return refuse(400, "Wait for a fresh accepted quote before changing levels");
  }
  // Equal to the price is refused on both sides, since such a level would already be reached. At a
  // price of 0.020, a stop of 0.018 with a target of 0.025 passes.
  if (stop && *stop >= price) {
    return refuse(400, "Stop must be below the current price");
  }
  if (target && *target <= price) {
    return refuse(400, "Target must be above the current price");
  }
  if (selected != "live") {
    const std::shared_ptr<PaperMarket> paper = parts_.paper_market();
    const std::shared_ptr<TavrinCity> city = parts_.city();
    std::lock_guard paper_lock(paper->lock());
    std::lock_guard holder(city->lock());
    Position* found = nullptr;
    for (Position& position : city->state.positions) {
      if (position.symbol == key) {
        found = &position;
        break;
      }
    }
    if (found == nullptr) {
      return refuse(404, "Open position not found");
    }
    // Compared with both locks held, so the position that matched is the one that gets edited.
    if (text_at(found->extras.mapping(), "trade_id") != expected) {
      return refuse(409, "Position changed; reopen it before editing");
    }
    // A full copy, because the edit touches both the plain fields and the extras and a failed save
    // must undo all of them.
    const Position before = *found;
    if (stop) {
      found->stop = *stop;
      found->extras.set("manual_stop", *stop);
    }
    if (target) {
      found->target = *target;
      found->extras.set("manual_target", *target);
    }
    try {
      paper->persist();
    } catch (...) {
      // The wallet file still holds the old levels: memory goes back to them too.
      *found = before;
      throw;
    }
    return web::Reply::json(
        Json{{"ok", true}, {"account", selected}, {"stop", found->stop}, {"target", found->target}});
  }
  // Each path through the callback returns a reply, either a refusal or the result, so the
  // optional is filled when it is dereferenced at the end.
  std::optional<web::Reply> reply = parts_.entries.with([&](EntryState& state) -> std::optional<web::Reply> {
    const auto found = state.positions.find(key);
    if (found == state.positions.end() || state.pending_exits.contains(key) ||
        !text_at(*found, "exit_pending_signature").empty()) {
      return refuse(409, "Open position unavailable or selling");
    }
    Json& row = *found;
    // Accepts either identifier because position() sends the signature as trade_id when the row
    // has no trade_id of its own.
    if (expected != text_at(row, "trade_id") && expected != text_at(row, "signature")) {
      return refuse(409, "Position changed; reopen it before editing");
    }
    // Journaled first, under the entry lock: a failed write changes nothing.
    Json fields = Json{{"account", "live"},
                       {"action", "LIMIT_UPDATE"},
                       {"mint", key},
                       {"symbol", key},
                       {"entry_signature", at_or_null(row, "signature")},
                       {"trade_id", at_or_null(row, "trade_id")}};
    // Just the levels being edited go into the journal entry, so a reader can tell an unchanged
    // level from a changed one.
    if (stop) {
      fields["stop"] = *stop;
    }
    if (target) {
      fields["target"] = *target;
    }
    parts_.storage.journal_entry(fields);
    if (stop) {
      row["stop"] = *stop;
      row["manual_stop"] = *stop;
    }
    if (target) {
      row["target"] = *target;
      row["manual_target"] = *target;
    }
    // Read back from the row, so the reply also carries the level that was not edited.
    return web::Reply::json(Json{{"ok", true},
                                 {"account", "live"},
                                 {"stop", at_or_null(row, "stop")},
                                 {"target", at_or_null(row, "target")}});
  });
  return *reply;
}

// Sells one position through the paper market or the live exits and turns the outcome into a
// status: 404 when there was nothing to sell, 502 for a failed execution, 500 for other errors.
// Error texts go through redact_provider_text before they reach the client.
web::Reply PositionControls::close(const web::Request& request) {
  if (auto refused = same_origin(request)) {
    return *refused;
  }
  const std::string key = key_of(request);
  const Json body = lenient_body(request);
  const std::string selected = account();
  const std::string expected = text_at(body, "expected_account");
  // An absent expected_account is accepted here, unlike in the level edits; one that is given must
  // match.
  if (!expected.empty() && expected != selected) {
    return refuse(409, "Account changed; review sale again");
  }
  std::string reason = text_at(body, "reason");
  if (reason.empty()) {
    reason = "MANUAL";
  }
  std::optional<Json> result;
  try {
    if (selected != "live") {
      result = parts_.paper_market()->close(key, reason);
    } else {
      result = parts_.exits.close_position(key, reason);
    }
  } catch (const ExecutionError& failure) {
    return refuse(502, redact_provider_text(parts_.env, failure.what()));
  } catch (const TavrinError& failure) {
    // File errors leave through the rethrow, because the general 500 below would hide their kind
    // from the handlers further out.
    if (failure.kind() == ErrorKind::OS) {
      throw;  // the storage error handlers answer a full disk and other file failures
    }
    return refuse(500, redact_provider_text(parts_.env, failure.what()));
  } catch (const std::exception& failure) {
    return refuse(500, redact_provider_text(parts_.env, failure.what()));
  }
  if (!result) {
    return refuse(404, "Position not found");
  }
  return web::Reply::json(std::move(*result));
}

// Collects the mints first and sells afterwards. Selling removes positions, so doing it while
// walking the same container would break the iteration.
web::Reply PositionControls::close_all(const web::Request& request) {
  if (auto refused = same_origin(request)) {
    return *refused;
  }
  const std::string selected = account();
  std::vector<std::string> mints;
  // Serves as the branch switch as well: null means live. The shared pointer also keeps this
  // market alive until its sales are done, even if the account is replaced.
  const std::shared_ptr<PaperMarket> paper = selected != "live" ? parts_.paper_market() : nullptr;
  if (paper) {
    const std::shared_ptr<TavrinCity> city = parts_.city();
    // Released at the end of this block, before close_many runs; a sale that took the paper lock
    // while this one was held would reverse the lock order.
    std::lock_guard holder(city->lock());
    for (const Position& position : city->state.positions) {
      mints.push_back(position.symbol);
    }
  } else {
    parts_.entries.with([&](EntryState& state) {
      for (const auto& [mint, row] : state.positions.items()) {
        mints.push_back(mint);
      }
    });
  }
  Json closed = Json::array();
  Json failed = Json::array();
  if (paper) {
    // The paper sales are booked together: one wallet write and one journal write.
    for (const PaperCloseOutcome& outcome : paper->close_many(mints, "CLOSE_ALL")) {
      // An outcome has three forms: an error goes to failed, a result with content goes to closed,
      // and no result or an empty object goes to neither list, since nothing was sold.
      if (outcome.error) {
        failed.push_back(Json{{"symbol", outcome.mint}, {"error", redact_provider_text(parts_.env, *outcome.error)}});
      } else if (outcome.result && !(outcome.result->is_object() && outcome.result->empty())) {
        closed.push_back(outcome.mint);
      }
    }
    // Emptied so that the loop below, which sells one by one, does not try the paper positions a
    // second time.
    mints.clear();
  }
  for (const std::string& mint : mints) {
    // The try sits inside the loop, so one failed sale is reported and the remaining mints are
    // still sold.
    try {
      const std::optional<Json> result =
          paper ? paper->close(mint, "CLOSE_ALL") : parts_.exits.close_position(mint, "CLOSE_ALL");
      if (result && !(result->is_object() && result->empty())) {
        closed.push_back(mint);
      }
    } catch (const std::exception& failure) {
      failed.push_back(Json{{"symbol", mint}, {"error", redact_provider_text(parts_.env, failure.what())}});
    }
  }
  // True also when there was nothing to sell. With one mint sold and one failed, the reply has ok
  // false, yet the sold one stays sold and is listed in closed.
  const bool ok = failed.empty();
  return web::Reply::json(Json{{"ok", ok}, {"closed", std::move(closed)}, {"failed", std::move(failed)}});
}

// Starts or ends a pause in buying, and answers with the state that the pause object returns.
web::Reply PositionControls::buy_pause(const web::Request& request) {
  if (auto refused = local_only(request)) {
    return *refused;
  }
  const Json body = lenient_body(request);
  try {
    // Only a literal true ends the pause; a stop of 1 or "true" is ignored and the request is read
    // as a start.
    if (body.contains("stop") && body["stop"] == true) {
      return web::Reply::json(parts_.pause.stop().to_json());
    }
    // Without minutes the pause lasts 10. A number sent as text is passed on too, so start has to
    // parse it and check its range.
    const Json minutes = body.contains("minutes") ? body["minutes"] : Json(10);
    if (minutes.is_boolean() || !(minutes.is_number() || minutes.is_string())) {
      throw ValueError("minutes must be a number");
    }
    return web::Reply::json(parts_.pause.start(minutes).to_json());
  } catch (const ValueError&) {
    return refuse(400, "Enter a valid pause of up to 1440 minutes.");
  }
}

// Replaces the paper account once a chain of conditions holds: explicit confirmation, paper
// selected, services at rest, automatic trading off, no open paper position and no pending exit.
// The first one that fails refuses, and nothing has been changed by then.
web::Reply PositionControls::reset_paper(const web::Request& request) {
  if (auto refused = local_only(request)) {
    return *refused;
  }
  if (auto refused = same_origin(request)) {
    return *refused;
  }
  bool object = false;
  const Json body = lenient_body(request, &object);
  // The confirmation must be a literal true; other values, such as 1 or "yes", are refused.
  if (!object || !body.contains("confirm") || body["confirm"] != true) {
    return refuse(400, "Explicit paper reset confirmation required");
  }
  // One snapshot serves both the account and the bot_enabled check, so the two values belong
  // together.
  const Json settings = parts_.settings().snapshot();
  if (account_of(settings) != "paper") {
    return refuse(409, "Switch to the paper account before resetting");
  }
  const std::string state = parts_.session_state();
  const bool trading = settings.contains("bot_enabled") && settings["bot_enabled"] == true;
  // The list names the states that allow a reset, so a state this code does not know blocks it.
  if ((state != "idle" && state != "stopped" && state != "failed") || trading) {
    return refuse(409, "Stop market services and automatic trading before resetting");
  }
  const std::shared_ptr<TavrinCity> city = parts_.city();
  bool holding = false;
  {
    std::lock_guard holder(city->lock());
    holding = !city->state.positions.empty();
  }
  // These exits belong to the entry book that the live branches use, so a live sale still under
  // way also blocks a paper reset.
  const bool exiting = parts_.entries.with([](EntryState& entries) { return !entries.pending_exits.empty(); });
  if (holding || exiting) {
    return refuse(409, "Close paper positions and wait for pending exits before resetting");
  }
  // Requests that already hold the old city or market through a shared pointer finish on the old
  // objects, which are freed when the last of them lets go.
  parts_.replace_paper_account();
  return web::Reply::json(Json{{"ok", true}});
}

// Empties the places that hold priorities: the watchlist, the selected priorities, the signal
// ledger and the momentum watch. The mints go into a set, so one found in both the watchlist and
// the ledger adds 1 to the count in the reply, not 2.
web::Reply PositionControls::clear_priorities(const web::Request& request) {
  if (auto refused = local_only(request)) {
    return *refused;
  }
  if (auto refused = same_origin(request)) {
    return *refused;
  }
  // Taken once, so the rejections, the cleared selection and the momentum epoch all carry the same
  // time.
  const int64_t now = parts_.clock.now_ms();
  std::set<std::string> cleared;
  {
    PriorityWatchlist& watchlist = parts_.watchlist;
    // Held from the listing to the save, so another thread that takes this lock cannot add a row
    // that would be saved without having been cleared.
    std::lock_guard lock(watchlist.lock());
    for (const std::string& mint : watchlist.row_mints()) {
      const std::optional<Json> row = watchlist.row(mint);
      cleared.insert(mint);
      // The rejection keeps the bar and the strategy of the signal being dropped, with 0 for a row
      // that has no bar.
      const Json bar = row ? at_or_null(*row, "signal_bar") : Json(nullptr);
      watchlist.remember_rejection(mint, Json{{"reason", "Cleared by user"},
                                              {"at", now},
                                              {"signal_bar", bar.is_null() ? Json(0) : bar},
                                              {"strategy", row ? at_or_null(*row, "strategy") : Json(nullptr)}});
      watchlist.erase_row(mint);
    }
    // One save after the loop covers all rows, instead of one write per mint.
    watchlist.persist(true);
  }
  // Account and strategy come from a single snapshot, so the steps below clear the same pair even
  // if the settings change meanwhile.
  const Json settings = parts_.settings().snapshot();
  const std::string account = account_of(settings);
  const std::string strategy = text_at(settings, "primary_strategy");
  // Every current priority reaches the signal ledger first, so that clearing it catches them all.
  parts_.refresh_signal_ledger();
  for (const std::string& mint : parts_.selected_priorities.clear(account, strategy, now)) {
    cleared.insert(mint);
  }
  for (const std::string& mint : parts_.clear_signal_ledger()) {
    cleared.insert(mint);
  }
  for (const std::string& mint : parts_.clear_momentum_watch(account, strategy)) {
    cleared.insert(mint);
  }
  // Set after the clearing steps, so an exception in one of them leaves the old epoch in place.
  parts_.momentum_epochs.set(account, strategy, now);
  return web::Reply::json(Json{{"ok", true}, {"cleared", cleared.size()}});
}

// The handlers keep a reference to controls, which must outlive the router. The open GET pattern
// matches any text after the slash, but it is bound to GET alone and so does not take the POST
// paths for stop, limits and close.
void register_position_routes(web::Router& router, PositionControls& controls) {
  router.post("/api/position/(.+)/stop", [&controls](const web::Request& r) { return controls.update_stop(r); });
  router.post("/api/position/(.+)/limits", [&controls](const web::Request& r) { return controls.update_limits(r); });
  router.post("/api/position/(.+)/close", [&controls](const web::Request& r) { return controls.close(r); });
  router.get("/api/position/(.+)", [&controls](const web::Request& r) { return controls.position(r); });
  router.post("/api/positions/close-all", [&controls](const web::Request& r) { return controls.close_all(r); });
  router.post("/api/buy-pause", [&controls](const web::Request& r) { return controls.buy_pause(r); });
  router.post("/api/paper/reset", [&controls](const web::Request& r) { return controls.reset_paper(r); });
  router.post("/api/priorities/clear", [&controls](const web::Request& r) { return controls.clear_priorities(r); });
}

}  // namespace tavrin
