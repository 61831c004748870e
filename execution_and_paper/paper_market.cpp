/*
 * Keeps the paper account: it opens positions against live quotes, watches them, and sells them on
 * a stop, a target or a review verdict. An entry runs through open_locked, a sale through
 * prepare_sale_locked, book_sales_locked and finish_sale_locked; both write through commit_locked,
 * which puts the wallet and its journal rows on disk before memory changes. The monitor thread
 * calls tick, which applies position_rules_locked to each holding. Where both locks are needed,
 * lock_ is taken before the city lock, and methods ending in _locked expect their locks to be
 * held.
 */
#include "execution_and_paper/paper_market.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "market_data/live_market.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/state_json.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/entry_controls.h"
#include "trading_core/number.h"
#include "trading_core/quote_validation.h"
#include "trading_core/trade_rotation.h"
#include "trading_core/trend_wave.h"

namespace tavrin {

namespace {

const Json* attr(const Position& position, const char* key) { return position.extras.find(key); }

double num_attr(const Position& position, const char* key, double fallback) {
  return number(attr(position, key), fallback);
}

// A Boost generator may not be shared between threads without a lock, so each thread keeps its
// own, and it is seeded once instead of at each call.
std::string new_uuid() {
  static thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// The booked cost, entry fee included, when the position has one. Without it the cost is entry
// price times quantity: 0.002 × 5000 = 10 USD.
double position_cost(const Position& position) {
  const std::optional<double> cost = maybe_number(attr(position, "cost_usd"));
  return cost ? *cost : position.entry * position.quantity;
}

// With `sign`, gains show a plus: 1.5 becomes "+1.50". snprintf cuts text that does not fit the
// buffer instead of writing past it.
std::string money(double value, bool sign) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, sign ? "%+.2f" : "%.2f", value);
  return buffer;
}

Json token_quote_pool(const TokenRecord& token) {
  if (token.quote_pool) {
    return *token.quote_pool;
  }
  return token.pair ? Json(*token.pair) : Json(nullptr);
}

Json opt_json(const OptText& text) { return text ? Json(*text) : Json(nullptr); }
template <typename T>
Json opt_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Takes the token by value because the mint is overwritten for the match; the caller's record
// stays as it was.
Json quote_evidence(TokenRecord token, const std::string& mint) {
  token.mint = Text(mint);
  const std::optional<Json> evidence = matching_quote_evidence(token);
  return evidence ? *evidence : Json(nullptr);
}

// Merges `fields` into the position's `exit_review`, keeping the previous fields.
void update_review(Position& position, const Json& fields) {
  const Json* previous = attr(position, "exit_review");
  Json review = previous != nullptr && previous->is_object() ? *previous : Json::object();
  for (const auto& [key, value] : fields.items()) {
    review[key] = value;
  }
  position.extras.set("exit_review", std::move(review));
}

// True when `a` and `b` are written as the same text: the same types (an integer 1 and a
// real 1.0 are written "1" and "1.0"), the same bits of every real (0.0 and -0.0 differ),
// members in the same order. Stricter than ==, which calls those pairs equal; a kept text
// reused on == alone could differ from what writing the value would give.
bool same_written_form(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case Json::value_t::object: {
      const Json::object_t& x = *a.get_ptr<const Json::object_t*>();
      const Json::object_t& y = *b.get_ptr<const Json::object_t*>();
      if (x.size() != y.size()) {
        return false;
      }
      // Both sizes are equal here, so the second iterator cannot run past its end. Walking side by
      // side compares the order of the members along with their names.
      auto other = y.begin();
      for (auto it = x.begin(); it != x.end(); ++it, ++other) {
        if (it->first != other->first || !same_written_form(it->second, other->second)) {
          return false;
        }
      }
      return true;
    }
    case Json::value_t::array: {
      const Json::array_t& x = *a.get_ptr<const Json::array_t*>();
      const Json::array_t& y = *b.get_ptr<const Json::array_t*>();
      // The form with four iterators also compares the lengths, so a shorter array is not taken
      // for an equal one.
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_written_form);
    }
    case Json::value_t::string:
      return *a.get_ptr<const Json::string_t*>() == *b.get_ptr<const Json::string_t*>();
    case Json::value_t::boolean:
      return *a.get_ptr<const Json::boolean_t*>() == *b.get_ptr<const Json::boolean_t*>();
    case Json::value_t::number_integer:
      return *a.get_ptr<const Json::number_integer_t*>() == *b.get_ptr<const Json::number_integer_t*>();
    case Json::value_t::number_unsigned:
      return *a.get_ptr<const Json::number_unsigned_t*>() == *b.get_ptr<const Json::number_unsigned_t*>();
    case Json::value_t::number_float:
      // Comparing bits keeps 0.0 and -0.0 apart and lets a NaN equal itself; == would answer the
      // other way in both cases.
      return std::bit_cast<uint64_t>(*a.get_ptr<const Json::number_float_t*>()) ==
             std::bit_cast<uint64_t>(*b.get_ptr<const Json::number_float_t*>());
    case Json::value_t::null:
      return true;
    default:
      return a == b;  // binary values; never in a wallet
  }
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// True when the two positions are written as the same text (see `same_written_form`). The
// members of a held position seldom change between two writes of the wallet; when the kept
// copy still has the position's version of them, they are not walked member by member (at
// every booking, for every held position).
bool same_written_position(const Position& a, const Position& b) {
  return a.symbol == b.symbol && same_bits(a.entry, b.entry) && same_bits(a.quantity, b.quantity) &&
         same_bits(a.stop, b.stop) && same_bits(a.target, b.target) && same_bits(a.position_pct, b.position_pct) &&
         (a.extras.same_version(b.extras) || same_written_form(a.extras.mapping(), b.extras.mapping()));
}

// The entry times file's text with `mint` entered at `at`: the times by mint in the map's
// order, written as the dump of that object would be, without building the object (whose
// every insert searches the members before it).
std::string entry_times_text(const std::map<std::string, double>& times, const std::string& mint, double at) {
  std::string out = "{";
  auto member = [&out](const std::string& key, double seconds) {
    // More than the opening brace means a member has been written, so a comma is due.
    if (out.size() > 1) {
      out.push_back(',');
    }
    append_state_json(out, Json(key));
    out.push_back(':');
    append_state_json(out, Json(seconds));
  };
  bool entered = false;
  for (const auto& [key, seconds] : times) {
    // The map is sorted, so the new mint belongs before the first key that is not smaller. With
    // times for "a" and "c" and the mint "b", "a" is written, then at "c" first "b" and then "c".
    // When the key is the mint itself, the old time is skipped by the continue.
    if (!entered && key >= mint) {
      member(mint, at);
      entered = true;
      if (key == mint) {
        continue;
      }
    }
    member(key, seconds);
  }
  // Reached with an empty map, or when the mint sorts after all the keys.
  if (!entered) {
    member(mint, at);
  }
  out.push_back('}');
  return out;
}

// The pointer leads into state.positions, so adding or erasing a position can leave it dangling.
// The city lock must be held for as long as it is used.
Position* find_position(CityState& state, const std::string& mint) {
  for (Position& position : state.positions) {
    if (position.symbol == mint) {
      return &position;
    }
  }
  return nullptr;
}

// The settings open_locked compares between the review and the moment of entry. A setting that
// shapes a review belongs here; one left out could change in between without the entry being
// refused.
const std::vector<std::string> REVIEW_KEYS = {
    "ai_entry_strictness", "discovery_min_market_cap", "discovery_max_market_cap", "ai_trade_usd",
    "max_ai_trade_usd",    "max_position_pct",         "max_daily_loss_pct",       "take_profit_pct",
    "stop_loss_pct",       "max_open_positions",       "volatility_trade",         "primary_strategy",
    "priority_entry_enabled", "enable_ema_strategy",   "enable_thestrat_strategy", "near_ema_cross_enabled"};

}  // namespace

std::optional<TokenRecord> LiveMarketData::token_copy(const std::string& mint) { return market_.token_copy(mint); }
PriceHistory LiveMarketData::history_for(const std::string& mint) { return market_.history_for(mint); }

PaperMarket::PaperMarket(TavrinCity& city, PaperMarketData& market, SettingsGetter settings_getter,
                         PaperEventFn event, PaperCollaborators& collaborators, Storage& storage,
                         const Runtime& runtime, QuoteBudget& budget, PaperMarketOptions options)
    : city_(city),
      market_(market),
      settings_getter_(std::move(settings_getter)),
      event_(std::move(event)),
      team_(collaborators),
      storage_(storage),
      clock_(runtime.clock()),
      options_(options),
      fill_model_(runtime, budget, options.pricing) {
  // Comes last because it reads through storage_, clock_ and city_, which the initialiser list has
  // set by then.
  restore();
}

// The monitor thread works on this object, so it has to be joined before the members are
// destroyed.
PaperMarket::~PaperMarket() { stop_monitor(); }

// Callers keep the pointer as long as they hold references into it, so a settings change meanwhile
// cannot pull the object away. Without a getter the object is empty, and open_locked then refuses
// because the account is not "paper".
std::shared_ptr<const Json> PaperMarket::live_settings() const {
  return settings_getter_ ? settings_getter_().shared_snapshot() : std::make_shared<const Json>(Json::object());
}

std::string PaperMarket::today() const {
  // Milliseconds to whole seconds, then to a UTC date: 86400000 gives 1970-01-02. The trading day
  // therefore turns at midnight UTC, whatever the local time zone is.
  const std::time_t seconds = static_cast<std::time_t>(clock_.now_ms() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &utc);
  return buffer;
}

// Often called with both locks held, as from open_locked, so the event function runs under them
// and a slow one holds up the account.
void PaperMarket::emit(const std::string& kind, const std::string& message, const std::string& symbol,
                       const Json& extra) {
  if (!event_) {
    return;
  }
  try {
    event_(kind, message, symbol, "EXECUTION", extra);
  } catch (...) {
    // The event function never fails its caller.
  }
}

// ---- persistence ------------------------------------------------------------------------------

PaperMarket::WalletView PaperMarket::WalletView::of(const CityState& state) {
  // The view points at the positions instead of copying them, so a planned account can be built
  // and written while the real one stays as it is. state.positions must not change while the view
  // is in use. The reserve leaves room for the one position an entry adds.
  WalletView view{state.cash, state.realized_pnl, {}};
  view.positions.reserve(state.positions.size() + 1);
  for (const Position& position : state.positions) {
    view.positions.push_back(&position);
  }
  return view;
}

std::shared_ptr<const TextPieces> PaperMarket::wallet_text_locked(const WalletView& state,
                                                                  const Json& pending) {
  // The dump of {cash, realized_pnl, start_equity, day, day_equity, positions, and
  // pending_journal when there is any}, in this order, as pieces: the kept texts of the
  // unchanged positions go to the file from where they lie instead of being copied into one
  // buffer first (the wallet is rewritten at every booking and grows with the positions).
  auto pieces = std::make_shared<TextPieces>();
  // n positions need a head, n texts, n − 1 commas and a tail, 2n + 1 pieces in all, so the vector
  // does not grow again.
  pieces->reserve(2 * state.positions.size() + 2);
  std::string head = "{\"cash\":";
  append_state_json(head, Json(state.cash));
  head += ",\"realized_pnl\":";
  append_state_json(head, Json(state.realized_pnl));
  head += ",\"start_equity\":";
  append_state_json(head, Json(start_equity_));
  head += ",\"day\":";
  append_state_json(head, Json(day_));
  head += ",\"day_equity\":";
  append_state_json(head, Json(day_equity_));
  head += ",\"positions\":[";
  pieces->push_back(std::make_shared<const std::string>(std::move(head)));
  static const auto comma = std::make_shared<const std::string>(",");
  std::map<std::string, WrittenPosition> written;
  for (const Position* held : state.positions) {
    const Position& position = *held;
    // The head is always the first piece, so a size above 1 means another position stands before
    // this one.
    if (pieces->size() > 1) {
      pieces->push_back(comma);
    }
    // A kept text is reused only when the position would be written the same way again. extract
    // moves its entry to the new map without copying the text; entries nobody claims stay in the
    // old map and vanish with it at the end.
    const auto known = written_positions_.find(position.symbol);
    if (known != written_positions_.end() && same_written_position(known->second.position, position)) {
      pieces->push_back(known->second.text);
      written.insert(written_positions_.extract(known));
      continue;
    }
    auto text = std::make_shared<const std::string>(dump_state_json(Json(position)));
    pieces->push_back(text);
    // The position is stored as a copy beside its text, because the held one goes on changing and
    // the next write needs the state this text was made from.
    written.insert_or_assign(position.symbol, WrittenPosition{position, std::move(text)});
  }
  std::string tail = "]";
  // The member exists only while rows are owed, so its absence is the normal state that restore
  // meets.
  if (pending.is_array() && !pending.empty()) {
    tail += ",\"pending_journal\":";
    append_state_json(tail, pending);
  }
  tail.push_back('}');
  pieces->push_back(std::make_shared<const std::string>(std::move(tail)));
  // Replaced even though the file is not written yet. That does no harm if the write fails: a text
  // is reused by comparing contents, not by assuming that it reached the disk.
  written_positions_ = std::move(written);
  return pieces;
}

void PaperMarket::save_wallet_locked(const WalletView& state, const Json& pending) {
  storage_.save_state_text(StateText{PAPER_WALLET_FILE, nullptr, wallet_text_locked(state, pending)});
}

void PaperMarket::persist() {
  // tick and sync_take_profit call this while already holding both locks, so both mutexes have to
  // allow locking again from the same thread.
  std::lock_guard paper(lock_);
  std::lock_guard holder(city_.lock());
  save_wallet_locked(WalletView::of(city_.state), Json::array());
}

void PaperMarket::restore() {
  std::lock_guard paper(lock_);
  std::lock_guard holder(city_.lock());
  // Loaded apart from the wallet, so the entry times survive even when there is no wallet file.
  // Times that are not numbers are skipped.
  const Json times = storage_.load_json(PAPER_ENTRY_TIMES_FILE, Json::object());
  if (times.is_object()) {
    for (const auto& [mint, at] : times.items()) {
      if (const std::optional<double> seconds = maybe_number(at)) {
        last_auto_entry_[mint] = *seconds;
      }
    }
  }
  const Json wallet = storage_.load_json(PAPER_WALLET_FILE, Json::object());
  // With no wallet, the city keeps the cash and positions it was built with. With one, a missing
  // cash member also keeps the city's cash, while a missing realized_pnl counts as zero.
  if (wallet.is_object() && !wallet.empty()) {
    city_.state.cash = number_at(wallet, "cash", city_.state.cash);
    city_.state.realized_pnl = number_at(wallet, "realized_pnl", 0.0);
    city_.state.positions.clear();
    for (const Json& stored : member_or_null(wallet, "positions")) {
      if (!stored.is_object()) {
        continue;
      }
      Position position = stored.get<Position>();
      // The entry price serves as the coin's price until position_rules_locked puts a quoted one
      // in its place.
      city_.market.put(Coin(position.symbol, position.entry));
      city_.state.positions.push_back(std::move(position));
    }
  }
  const Json& day = member_or_null(wallet, "day");
  // A stored day is kept even when it is past: the first tick sees the difference and turns the
  // day. A wallet without one starts with today.
  day_ = day.is_string() && !day.get<std::string>().empty() ? day.get<std::string>() : today();
  day_equity_ = number_at(wallet, "day_equity", city_.state.equity);
  start_equity_ = number_at(wallet, "start_equity", city_.state.equity);
  // Comes last because it may write the wallet again, and that text holds the day, the day's
  // equity and the start equity restored above.
  recover_pending_locked(member_or_null(wallet, "pending_journal"));
}

void PaperMarket::recover_pending_locked(const Json& pending) {
  if (!pending.is_array() || pending.empty()) {
    return;
  }
  // A booking was interrupted after its wallet write: finish it unless its row already made
  // it into the journal. An unreadable journal leaves the row pending for the next start.
  Json still = Json::array();
  Json journal;
  try {
    journal = storage_.account_journal("paper");
  } catch (const std::exception&) {
    return;
  }
  for (const Json& row : pending) {
    const Json& fill_id = member_or_null(row, "fill_id");
    // The fill_id was put into the row before the first write, so it proves whether the row
    // arrived. After a crash between the wallet and the journal no row matches, and the row is
    // written now; after a crash later on it matches and is skipped, so no booking is journalled
    // twice.
    const bool written = std::any_of(journal.begin(), journal.end(),
                                     [&](const Json& existing) { return member_or_null(existing, "fill_id") == fill_id; });
    if (written) {
      continue;
    }
    try {
      storage_.journal_entry(row);
    } catch (const std::exception&) {
      // A row that still cannot be written goes back into the wallet below and stays owed.
      still.push_back(row);
    }
  }
  try {
    save_wallet_locked(WalletView::of(city_.state), still);
  } catch (const std::exception&) {
    // The file still holds the pending rows; the next start retries.
  }
}

Json PaperMarket::commit_locked(const WalletView& next, Json row, const StateText* also) {
  // One row goes through the batch form, so single and batch bookings share the same write and the
  // same way back.
  std::vector<Json> rows;
  rows.push_back(std::move(row));
  return std::move(commit_locked(next, std::move(rows), also).front());
}

// Gives each row its id and writes the new wallet together with the journal rows. On failure it
// puts the former wallet back and throws. It does not change the account in memory: callers do
// that after it has returned.
std::vector<Json> PaperMarket::commit_locked(const WalletView& next, std::vector<Json> rows, const StateText* also) {
  Json pending = Json::array();
  for (Json& row : rows) {
    // Must be set before the row is copied into `pending`: recovery compares the two by this id.
    row["fill_id"] = new_uuid();
    pending.push_back(row);
  }
  // The content as written, not a parsed copy: putting it back needs no parse, no dump.
  const StateText previous = storage_.load_state_text(PAPER_WALLET_FILE);
  // The new account with the rows it owes and the journal with those rows go to the disk in
  // one write: both flushed together, the wallet renamed first, so a crash leaves the old
  // account, the new one still owing its rows (finished at restore), or both in place.
  std::vector<StateText> files;
  if (also != nullptr) {
    files.push_back(*also);
  }
  files.push_back(StateText{PAPER_WALLET_FILE, nullptr, wallet_text_locked(next, pending)});
  try {
    return storage_.journal_entries(rows, files);
  } catch (...) {
    try {
      // The file exactly as it was (an empty object when there was none, as a fresh account).
      storage_.save_state_text(
          previous.has_content()
              ? previous
              : StateText{PAPER_WALLET_FILE, std::make_shared<const std::string>("{}"), nullptr});
    } catch (const std::exception&) {
      // The wallet on disk still holds the pending rows: a restart completes the booking,
      // the next write of the wallet from memory undoes it. Either way nothing is half done.
    }
    // Thrown on whether or not the old file could be put back, so the caller does not apply a
    // booking that failed.
    throw;
  }
}

void PaperMarket::finish_commit_locked() {
  // Nothing to write: the wallet on disk already holds this account; its pending row is in
  // the journal now, which the next wallet write drops and a restore recognises by fill_id.
  // Saving one whole-file replace (and its flush to disk) per booking keeps entries fast.
}

bool PaperMarket::sync_take_profit(const Json* settings, bool persist_changes) {
  // `current` owns the fetched settings for as long as `live` refers to them; when the caller
  // passes settings, nothing is fetched.
  const std::shared_ptr<const Json> current = settings != nullptr ? nullptr : live_settings();
  const Json& live = settings != nullptr ? *settings : *current;
  const double tp = number_at(live, "take_profit_pct", 0.02);
  const double sl = number_at(live, "stop_loss_pct", 0.015);
  // Both limits are checked before a position is touched, so a bad setting changes none of them.
  // The stop must stay below 1, or entry × (1 − sl) would be zero or less; the target has no upper
  // bound.
  if (!std::isfinite(tp) || !(tp > 0.0)) {
    throw ValueError("Take profit must be a positive finite fraction");
  }
  if (!std::isfinite(sl) || !(sl > 0.0 && sl < 1.0)) {
    throw ValueError("Stop loss must be between 0 and 100 percent");
  }
  std::lock_guard paper(lock_);
  std::lock_guard holder(city_.lock());
  bool changed = false;
  for (Position& position : city_.state.positions) {
    const double manual_target = num_attr(position, "manual_target", 0.0);
    const double manual_stop = num_attr(position, "manual_stop", 0.0);
    // A manual level wins and does not follow the settings; zero means none was set. Otherwise an
    // entry at 2.00 with tp 0.02 and sl 0.015 gets target 2.04 and stop 1.97.
    const double target = manual_target != 0.0 ? manual_target : position.entry * (1.0 + tp);
    const double stop = manual_stop != 0.0 ? manual_stop : position.entry * (1.0 - sl);
    const std::optional<double> old_tp = maybe_number(attr(position, "take_profit_pct"));
    const std::optional<double> old_sl = maybe_number(attr(position, "stop_loss_pct"));
    if (target != position.target || stop != position.stop || old_tp != tp || old_sl != sl) {
      changed = true;
    }
    position.target = target;
    position.stop = stop;
    position.extras.set("take_profit_pct", tp);
    position.extras.set("stop_loss_pct", sl);
  }
  // tick passes false, so its passes cost no disk write; the new levels then go out with the next
  // write of the wallet.
  if (changed && persist_changes) {
    persist();
  }
  return changed;
}

// ---- entries ----------------------------------------------------------------------------------

void PaperMarket::set_entry_guard(PaperEntryGuard guard) {
  std::lock_guard paper(lock_);
  entry_guard_ = std::move(guard);
}

// Refuses an entry whose costs alone would use up the stop. Cost 25.30, mark P&L −0.40 and exit
// estimate 24.80 give a marked loss of 1.58% and an exit loss of 1.98%; the larger one counts, so
// a budget of 1.5% refuses and one of 2.5% passes. Refusals are ValueErrors, and the result holds
// the three figures in percent.
Json PaperMarket::validate_paper_entry_cost(double cost, double initial_mark_pnl, std::optional<double> estimated_exit,
                                            double stop_budget) {
  if (!std::isfinite(stop_budget) || !(stop_budget > 0.0 && stop_budget < 1.0)) {
    throw ValueError("A positive stop-loss budget below 100% is required for automatic paper entries");
  }
  if (!std::isfinite(cost) || !(cost > 0.0) || !std::isfinite(initial_mark_pnl)) {
    throw ValueError("Valid paper entry cost and mark required; no order recorded");
  }
  // No estimate is a refusal, not a loss of zero: the entry waits until a sale can be priced.
  if (!estimated_exit || !std::isfinite(*estimated_exit) || !(*estimated_exit > 0.0)) {
    throw ValueError("Paper entry waiting for a valid immediate exit estimate; no order recorded");
  }
  // Gains are cut to zero, here and in the exit loss, so a favourable mark cannot show up as a
  // negative loss.
  const double marked = std::max(0.0, -initial_mark_pnl / cost);
  const double exit_loss = std::max(0.0, (cost - *estimated_exit) / cost);
  // A loss equal to the budget is refused too, since such a position would stand at its stop as
  // soon as it was booked.
  if (std::max(marked, exit_loss) >= stop_budget) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "Paper entry costs exceed stop-loss budget: marked loss %.2f%%; immediate Exit P&L %+.2f USD "
                  "(%+.2f%%); stop %.2f%%; no order recorded",
                  marked * 100.0, *estimated_exit - cost, (*estimated_exit / cost - 1.0) * 100.0, stop_budget * 100.0);
    throw ValueError(buffer);
  }
  return Json{{"initial_mark_loss_pct", marked * 100.0},
              {"immediate_exit_loss_pct", exit_loss * 100.0},
              {"stop_budget_pct", stop_budget * 100.0}};
}

Position PaperMarket::open(Json& decision, const Json& settings, std::optional<double> manual_amount) {
  PaperEntryGuard guard;
  {
    std::lock_guard paper(lock_);
    guard = entry_guard_;
  }
  // What the guard returns is not read: it refuses by throwing, and the exception leaves before
  // either booking lock is taken.
  if (guard) {
    guard();  // outside the locks: it may look at the disk
  }
  std::lock_guard paper(lock_);
  std::lock_guard holder(city_.lock());
  return open_locked(decision, settings, manual_amount);
}

// Runs the numbered checks in order; the first that fails throws, and nothing has been booked by
// then. After them it builds the position and its journal row, writes both in one commit and then
// updates memory. An entry with a given amount is manual: it skips the automatic checks but must
// pass those on scope, quotes, capacity, size and cash.
Position PaperMarket::open_locked(Json& decision, const Json& settings, std::optional<double> manual_amount) {
  const bool automatic = !manual_amount.has_value();
  const std::shared_ptr<const Json> current = live_settings();
  const Json& live = *current;
  const int64_t now_ms = clock_.now_ms();
  const double now_s = clock_.now_seconds();

  // 1
  if (member_or_null(live, "account") != "paper" ||
      (automatic && (member_or_null(live, "bot_enabled") != true || is_set(&member_or_null(live, "auto_trading_paused")) ||
                     is_set(&member_or_null(live, "engine_analysis_paused"))))) {
    throw ValueError("Paper entry disabled or paused");
  }
  // 2
  for (const std::string& key : REVIEW_KEYS) {
    if (member_or_null(live, key.c_str()) != member_or_null(settings, key.c_str())) {
      throw ValueError("Settings changed; fresh paper review required");
    }
  }
  const std::string mint = text_or_dump(&member_or_null(decision, "symbol"));
  Json features = member_or_null(decision, "features").is_object() ? member_or_null(decision, "features") : Json::object();
  const Json& entry_brain = member_or_null(features, "entry_brain");  // read before `features` changes
  // 3
  if (automatic) {
    if (const std::optional<std::string> reason = team_.rotation_block(live, mint, entry_brain)) {
      throw ValueError(*reason);
    }
  }
  // 4
  if (automatic && city_.entry_pause != nullptr && city_.entry_pause->blocked()) {
    throw ValueError("Entry timer is active");
  }
  // 5
  std::optional<TokenRecord> first = market_.token_copy(mint);
  // An unknown mint goes on as a blank record. If the scope check lets it pass, its missing quote
  // time counts as 0 and fails check 8.
  TokenRecord token = first ? *first : TokenRecord{};
  token.mint = Text(mint);
  const ScopeCheck scope = scope_check(token, live);
  if (!scope.in_scope) {
    throw ValueError(scope.reason);
  }
  // 6
  if (token.quote_validation_status.value_or("") == "conflict") {
    throw ValueError("Price data inconsistent; watching for confirmation");
  }
  // 7
  if (automatic && is_set(&member_or_null(live, "volatility_trade"))) {
    const Json& primary = member_or_null(live, "primary_strategy");
    const bool has_primary = is_set(&primary);
    const bool confirmed = has_primary && member_or_null(entry_brain, "strategy") == primary &&
                           member_or_null(entry_brain, "triggered") == true;
    const PriceHistory history = market_.history_for(mint);
    // With a primary strategy both limits are wider, 15000 and 10000 instead of 5000 each.
    // `confirmed` is true only when the entry brain names that same strategy and reports it as
    // triggered.
    const QuoteCheck check = fresh_entry_check(history, token, now_ms, has_primary ? 15000 : 5000,
                                               has_primary ? 10000 : 5000, confirmed);
    if (!check.passed) {
      throw ValueError(check.reason);
    }
  }
  // 8
  const int64_t age = now_ms - token.price_updated_at.value_or(0);
  // A quote stamped in the future gives a negative age and is refused like an old one.
  if (age < 0 || age > FRESH_QUOTE_MS) {
    throw ValueError("Fresh quote required for a paper fill");
  }
  // 9
  if (automatic) {
    if (const std::optional<std::string> reason = team_.quality_problem(token)) {
      throw ValueError(*reason);
    }
  }
  // 10
  const double max_open = std::floor(number_at(live, "max_open_positions", 1.0));
  // The limit is rounded down, so 2.9 allows two positions. A mint can be held once: positions are
  // looked up by mint, and a second one would be hidden behind the first.
  if (static_cast<double>(city_.state.positions.size()) >= max_open ||
      find_position(city_.state, mint) != nullptr) {
    throw ValueError("Paper position capacity reached");
  }
  // 11
  const double fee_fraction = number_at(live, "paper_fee_pct", 0.3) / 100.0;
  // This setting is in percent, so 0.3 means 0.003, while max_position_pct, stop_loss_pct and the
  // other limits read here are fractions already.
  if (!std::isfinite(fee_fraction) || fee_fraction < 0.0 || fee_fraction >= 1.0) {
    throw ValueError("Paper fee percentage must be between 0 and 100");
  }
  // 12
  const double amount = automatic ? number_at(live, "ai_trade_usd", 25.0) : *manual_amount;
  const double equity = city_.state.equity;
  const double cash = city_.state.cash;
  // Manual amounts obey the same caps. With equity 1000 and the defaults, a tenth of equity allows
  // 100 USD but max_ai_trade_usd stops at 25. Cash is compared without the fee here; check 19 does
  // it again with the fee.
  if (!std::isfinite(amount) || !(amount > 0.0) || amount > number_at(live, "max_ai_trade_usd", 25.0) ||
      amount > equity * number_at(live, "max_position_pct", 0.1) || amount > cash) {
    throw ValueError("Paper sizing or cash limit exceeded");
  }
  // 13
  const double day_loss = std::max(0.0, (day_equity_ - equity) / std::max(day_equity_, 1.0));
  // Measured from the equity at the start of the day: 1000 down to 970 is 0.03, which reaches the
  // default limit. A gain counts as zero, and the divisor is held at 1.0 or more so that an empty
  // account cannot divide by zero.
  if (day_loss >= number_at(live, "max_daily_loss_pct", 0.03)) {
    throw ValueError("Paper loss guard reached");
  }
  // 14
  Json gate_evidence = nullptr;
  if (automatic) {
    EntryGateResult gate = team_.entry_gate(mint, member_or_null(decision, "entry_approval"), now_ms);
    features["entry_gate"] = gate.evidence;
    gate_evidence = std::move(gate.evidence);
    // Stored before the verdict is tested, so a refused decision still carries the gate's evidence
    // back to the caller.
    decision["features"] = features;
    if (!gate.passed) {
      throw ValueError(gate.message);
    }
  }
  // 15
  std::optional<TokenRecord> second = market_.token_copy(mint);
  // For an automatic entry the reference is the price the gate judged; for a manual one it is the
  // price of the first copy. The token is read again because the checks in between take time.
  const double reference = automatic ? number_at(gate_evidence, "quote_price", 0.0) : token.price.value_or(0.0);
  const double mark = second ? second->price.value_or(0.0) : 0.0;
  const int64_t second_age = second ? now_ms - second->price_updated_at.value_or(0) : -1;
  if (!std::isfinite(reference) || !(reference > 0.0) || !std::isfinite(mark) || !(mark > 0.0) || second_age < 0 ||
      second_age > FRESH_QUOTE_MS) {
    throw ValueError("Fresh positive quote required at paper execution; no order recorded");
  }
  // The second copy exists here: without one the mark would be zero and the test above would have
  // thrown. The fill, the row and the position use this copy.
  token = *second;
  token.mint = Text(mint);
  // 16
  if (token.quote_validation_status.value_or("") == "conflict") {
    throw ValueError("Price data inconsistent at paper execution; fresh review required");
  }
  // 17
  if (automatic && std::fabs(mark / reference - 1.0) > 0.0025) {
    // Counts in both directions. With a gate price of 2.000, a mark of 2.006 is 0.30% away and
    // refused, while 2.004 is 0.20% away and passes.
    throw ValueError("Paper entry quote moved over 0.25% since final gate; fresh review required");
  }
  // 18
  const FillSettings fees = fill_settings(live);
  // For a buy the size is in USD and the output in tokens; for the sell estimate below it is the
  // other way round.
  const PaperFill fill = fill_model_.estimate(PaperSide::Buy, token, amount, fees);
  const double entry_price = fill.price;
  const double quantity = fill.output;
  const double entry_fee = fill.fee_usd;
  // The fee comes on top of the amount: 25 USD with a fee of 0.075 takes 25.075 from the cash.
  const double cost = amount + entry_fee;
  // 19
  if (cost > cash) {
    throw ValueError("Paper cash limit exceeded after estimated fees");
  }
  // What the position is worth at the mark right after the fill, less all that was paid. A mark of
  // 0.01 and 2450 tokens against a cost of 25.075 give −0.575.
  const double initial_mark_pnl = mark * quantity - cost;
  // Prices an immediate sale of what was just bought. If that fails, the preview stays empty:
  // check 20 then refuses an automatic entry, while a manual one is booked with null in the exit
  // fields.
  std::optional<PaperFill> preview;
  try {
    preview = fill_model_.estimate(PaperSide::Sell, token, quantity, fees);
  } catch (const ValueError&) {
    preview.reset();
  }
  const std::optional<double> estimated_exit =
      preview ? std::optional<double>(preview->proceeds_usd()) : std::nullopt;
  const Json fill_json = fill.to_json();
  const Json audit = preview ? round_trip(fill_json, preview->to_json(), amount) : Json(nullptr);
  const Json& plan = member_or_null(decision, "plan");
  const bool trend_wave = automatic && member_or_null(plan, "version") == "trend-wave-v1";
  double stop_budget = number_at(live, "stop_loss_pct", 0.015);
  // Such a plan names its own stop, so the budget is the distance to its invalidation price: entry
  // 2.00 and invalidation 1.90 allow 0.05 in place of stop_loss_pct.
  if (trend_wave) {
    stop_budget = (entry_price - number_at(plan, "invalidation", 0.0)) / entry_price;
  }
  // 20
  Json cost_check = nullptr;
  if (automatic) {
    cost_check = validate_paper_entry_cost(cost, initial_mark_pnl, estimated_exit, stop_budget);
  }
  if (automatic) {
    features["entry_gate"]["fill_price"] = entry_price;
    features["entry_gate"]["entry_slippage_usd"] = amount - mark * quantity;
    features["entry_gate"]["entry_fee_usd"] = entry_fee;
  }
  const Json fill_audit{{"quote_price", mark},
                        {"quote_received_at", opt_json(token.price_updated_at)},
                        {"quote_source", opt_json(token.price_source)},
                        {"quote_pool", token_quote_pool(token)},
                        {"gate_quote_price", automatic ? member_or_null(gate_evidence, "quote_price") : Json(nullptr)},
                        {"fill_price", entry_price},
                        {"quantity", quantity},
                        {"cost_usd", cost},
                        {"slippage_pct", fill.slippage_pct},
                        {"fee_pct", entry_fee / amount * 100.0},
                        {"initial_mark_pnl_usd", initial_mark_pnl},
                        {"estimated_immediate_exit_pnl_usd",
                         estimated_exit ? Json(*estimated_exit - cost) : Json(nullptr)},
                        {"pricing", fill_json}};
  // 21
  if (automatic) {
    // The team is asked after the costs are known, so its request carries the real figures of this
    // fill. A refusal has to come as an exception: the returned text is stored as the review id
    // and not tested.
    PaperTeamRequest request;
    request.mint = mint;
    request.settings = live;
    request.cash = cash;
    request.equity = equity;
    for (const Position& held : city_.state.positions) {
      request.held.push_back(held.symbol);
      // What the review checks of a holding; the whole position (entry features, audits,
      // exit state) would be converted for every held mint at every entry.
      request.holdings.push_back(Json{{"symbol", held.symbol}, {"entry", held.entry}, {"quantity", held.quantity}});
    }
    request.daily_loss = day_loss;
    request.pricing = Json{{"cost", cost},
                           {"quantity", quantity},
                           {"fill_price", entry_price},
                           {"fee", entry_fee},
                           {"proceeds", estimated_exit ? Json(*estimated_exit) : Json(nullptr)},
                           {"stop_budget", stop_budget}};
    request.correlation = member_or_null(decision, "room_work_id");
    request.route = member_or_null(decision, "room_route");
    decision["bot_review_id"] = team_.team_review(request);
  }

  // The position.
  const double tp = number_at(live, "take_profit_pct", 0.02);
  const double sl = number_at(live, "stop_loss_pct", 0.015);
  double stop = entry_price * (1.0 - sl);
  double target = entry_price * (1.0 + tp);
  double tp_used = tp;
  double sl_used = sl;
  Position position(mint, entry_price, quantity, stop, target, amount / std::max(equity, 1.0));
  position.extras.set("take_profit_pct", tp);
  position.extras.set("stop_loss_pct", sl);
  // The levels from the plan are stored as manual ones. Without that, sync_take_profit would
  // replace them with the global percentages on the next tick. The two percentages are worked out
  // again from the levels, so they describe what this position really uses.
  if (trend_wave) {
    std::tie(stop, target) = trend_wave::fill_limits(plan, entry_price, stop, target);
    position.stop = stop;
    position.target = target;
    position.extras.set("manual_stop", stop);
    position.extras.set("manual_target", target);
    sl_used = std::max(0.0, (entry_price - stop) / entry_price);
    tp_used = (target - entry_price) / entry_price;
    position.extras.set("take_profit_pct", tp_used);
    position.extras.set("stop_loss_pct", sl_used);
  }
  // Shared by the row and the position. Later rows of the same trade carry it, and a sale can use
  // it to notice that the mint is now held under another trade.
  const std::string trade_id = "paper:" + new_uuid();
  const Json& strategy_value = member_or_null(decision, "strategy");
  const std::string strategy = automatic ? text_or_dump(&strategy_value, "momentum") : std::string("manual");
  const Json& raw = member_or_null(decision, "raw_probability");
  const Json& confidence = member_or_null(decision, "confidence");
  // The raw probability comes first, then the confidence, then 0.55; a value that is not a number
  // counts as missing.
  const double raw_probability = maybe_number(raw).value_or(maybe_number(confidence).value_or(0.55));
  // Moved, not copied, so `features` must not be read below this line.
  Json entry_features = std::move(features);
  entry_features["room_work_id"] = automatic ? member_or_null(decision, "room_work_id") : Json(nullptr);
  entry_features["paper_fill"] = fill_audit;
  entry_features["round_trip_audit"] = audit;
  entry_features["entry_cost_check"] = cost_check;
  const std::string reason_text = text_or_dump(&member_or_null(decision, "reason"), "Manual entry");
  Json row{{"account", "paper"},
           {"token_name", opt_json(token.name)},
           {"token_ticker", opt_json(token.symbol)},
           {"entry_market_cap", opt_json(token.market_cap)},
           {"action", "OPEN"},
           {"symbol", mint},
           {"mint", mint},
           {"trade_id", trade_id},
           {"price", entry_price},
           {"quantity", quantity},
           {"amount_usd", amount},
           {"fee_usd", entry_fee},
           {"slippage_pct", fill.slippage_pct},
           {"paper_pricing", fill_json},
           {"real_market", true},
           {"manual", !automatic},
           {"strategy", strategy},
           {"raw_probability", raw_probability},
           {"entry_features", entry_features},
           {"entry_reason", reason_text.empty() ? "Manual entry" : reason_text},
           {"quote_audit", audit},
           {"quote_source", opt_json(token.price_source)},
           {"quote_pool", token_quote_pool(token)},
           {"quote_currency", "USD"},
           {"quote_received_at", opt_json(token.price_updated_at)},
           {"quote_validation", opt_json(token.quote_validation_status)},
           {"quote_evidence", quote_evidence(token, mint)}};
  position.extras.set("trade_id", trade_id);
  position.extras.set("mint", mint);
  position.extras.set("timestamp", iso_utc_timestamp(now_s));
  position.extras.set("cost_usd", cost);
  position.extras.set("entry_fee_usd", entry_fee);
  position.extras.set("strategy", strategy);
  position.extras.set("real_market", true);
  position.extras.set("manual", !automatic);
  position.extras.set("raw_probability", raw_probability);
  position.extras.set("win_probability", automatic ? Json(maybe_number(confidence).value_or(0.55)) : Json(nullptr));
  position.extras.set("entry_features", std::move(entry_features));  // the row holds its copy
  position.extras.set("entry_reason", reason_text.empty() ? "Manual entry" : reason_text);
  position.extras.set("entry_market_cap", opt_json(token.market_cap));
  position.extras.set("token_name", opt_json(token.name));
  position.extras.set("token_ticker", opt_json(token.symbol));
  position.extras.set("realized_trade_pnl", 0.0);
  // Stays fixed while cost_usd shrinks with each partial sale, so the return of the whole trade
  // can still be measured at its end.
  position.extras.set("original_cost_usd", cost);

  // Booking: the wallet with the row it owes, then the row, then memory.
  WalletView next = WalletView::of(city_.state);
  next.cash -= cost;
  // The view points at the local position, which lives until the method returns and so outlasts
  // the write.
  next.positions.push_back(&position);
  // An automatic entry's time goes to the disk in the same write as the wallet and the row.
  std::optional<StateText> times_file;
  if (automatic) {
    times_file = StateText{PAPER_ENTRY_TIMES_FILE,
                           std::make_shared<const std::string>(entry_times_text(last_auto_entry_, mint, now_s)),
                           nullptr};
  }
  // If the write fails this throws, and the lines below, which change cash, positions and entry
  // times in memory, do not run.
  commit_locked(next, std::move(row), times_file ? &*times_file : nullptr);
  city_.state.cash = next.cash;
  city_.state.positions.push_back(position);
  city_.market.put(Coin(mint, mark));
  finish_commit_locked();
  try {
    // Tells the rotation rule that the account has changed. The entry is booked by now, so a
    // failure is dropped.
    team_.rotation_invalidate();
  } catch (const std::exception&) {
  }
  if (automatic) {
    // Set after the commit, so memory and the entry times file agree: a refused or failed entry
    // leaves no time in either.
    last_auto_entry_[mint] = now_s;
  }
  if (city_.entry_pause != nullptr) {
    // The entry has happened: a pause that cannot be saved is reported, never raised.
    try {
      city_.entry_pause->on_buy();
    } catch (const std::exception& error) {
      emit("warning", std::string("Buy pause could not be saved: ") + error.what(), mint,
           Json{{"account", "paper"}, {"trade_id", trade_id}});
    }
  }
  const std::string shown = token.symbol ? *token.symbol : mint;
  emit("trade", "PAPER BUY " + shown + " · $" + money(amount, false), mint,
       Json{{"account", "paper"}, {"trade_id", trade_id}});
  return position;
}

// ---- exits ------------------------------------------------------------------------------------

bool PaperMarket::quote_usable_locked(Position& position, const std::optional<TokenRecord>& token) {
  const std::optional<std::string> problem =
      token ? paper_quote_problem(*token, clock_.now_ms()) : std::optional<std::string>("Market quote is not validated");
  if (!problem) {
    return true;
  }
  const std::string status = "Paper exit waiting for verified market data: " + *problem;
  const Json* previous = attr(position, "exit_review");
  // Compared before the review is updated. The monitor comes by about once a second, and the
  // warning goes out only when the status text differs from the last one.
  const bool changed = previous == nullptr || member_or_null(*previous, "status") != status;
  update_review(position, Json{{"reason", nullptr}, {"status", status}, {"exit_state", "WAITING_FOR_DATA"},
                               {"prepare_to_sell", false}});
  const Json* estimate = attr(position, "paper_exit_estimate");
  Json kept = estimate != nullptr && estimate->is_object() ? *estimate : Json::object();
  kept["pricing_available"] = false;
  kept["pricing_status"] = status;
  position.extras.set("paper_exit_estimate", std::move(kept));
  if (changed) {
    emit("warning", status, position.symbol, Json{{"account", "paper"}, {"trade_id", text_or_dump(attr(position, "trade_id"))}});
  }
  return false;
}

std::optional<Json> PaperMarket::close(const std::string& mint, const std::string& reason,
                                       std::optional<double> amount_usd, std::optional<double> sell_fraction,
                                       std::optional<std::string> expected_trade_id, const Json* exit_preview) {
  std::lock_guard paper(lock_);
  std::lock_guard holder(city_.lock());
  return close_locked(mint, reason, amount_usd, sell_fraction, expected_trade_id, exit_preview);
}

// Preparing may end without a sale, booking writes it, finishing tells the other components. An
// empty result means nothing was sold: the mint is not held, the quote is unusable, or the target
// no longer holds. Errors are thrown.
std::optional<Json> PaperMarket::close_locked(const std::string& mint, const std::string& reason,
                                              std::optional<double> amount_usd, std::optional<double> sell_fraction,
                                              const std::optional<std::string>& expected_trade_id,
                                              const Json* exit_preview) {
  std::optional<Sale> sale = prepare_sale_locked(mint, reason, amount_usd, sell_fraction, expected_trade_id, exit_preview);
  if (!sale) {
    return std::nullopt;
  }
  std::vector<Sale> sales;
  sales.push_back(std::move(*sale));
  book_sales_locked(sales);
  return finish_sale_locked(sales.front());
}

// Prepares each sale on its own, so one mint's failure lands in its own outcome and the others go
// on. The prepared sales are then booked in one write, and if that fails they all get the error,
// because none of them took place. The outcomes keep the order of `mints`.
std::vector<PaperCloseOutcome> PaperMarket::close_many(const std::vector<std::string>& mints, const std::string& reason) {
  std::lock_guard paper(lock_);
  std::lock_guard holder(city_.lock());
  std::vector<PaperCloseOutcome> outcomes;
  std::vector<Sale> sales;
  std::vector<std::size_t> sold;  // the outcome of each sale
  for (const std::string& mint : mints) {
    PaperCloseOutcome outcome;
    outcome.mint = mint;
    // A mint named twice is sold once, as two closes one after the other would.
    const bool again = std::any_of(sales.begin(), sales.end(), [&](const Sale& sale) { return sale.mint == mint; });
    try {
      std::optional<Sale> sale;
      if (!again) {
        sale = prepare_sale_locked(mint, reason, std::nullopt, std::nullopt, std::nullopt, nullptr);
      }
      if (sale) {
        // The index of the outcome pushed at the end of this round, which links the sale to its
        // mint later.
        sold.push_back(outcomes.size());
        sales.push_back(std::move(*sale));
      }
    } catch (const std::exception& failure) {
      outcome.error = failure.what();
    }
    outcomes.push_back(std::move(outcome));
  }
  if (sales.empty()) {
    return outcomes;
  }
  try {
    // One wallet write with every row it owes, then one journal write of them all: the
    // order of a single sale, and one flush to disk each for the whole batch.
    book_sales_locked(sales);
  } catch (const std::exception& failure) {
    for (const std::size_t at : sold) {
      outcomes[at].error = failure.what();
    }
    return outcomes;
  }
  for (std::size_t i = 0; i < sales.size(); ++i) {
    outcomes[sold[i]].result = finish_sale_locked(sales[i]);
  }
  return outcomes;
}

// Prices the sale and builds its journal row, but leaves the quantity, the cost and the cash
// alone; on the held position it changes at most the review and estimate notes. The caller books
// the result while still holding the locks, so what was priced is what gets sold.
std::optional<PaperMarket::Sale> PaperMarket::prepare_sale_locked(const std::string& mint, const std::string& reason,
                                                                  std::optional<double> amount_usd,
                                                                  std::optional<double> sell_fraction,
                                                                  const std::optional<std::string>& expected_trade_id,
                                                                  const Json* exit_preview) {
  Position* held = find_position(city_.state, mint);
  if (held == nullptr) {
    return std::nullopt;
  }
  const std::string trade_id = text_or_dump(attr(*held, "trade_id"));
  // Catches a mint that was sold and bought again since the caller looked: same mint, other trade.
  if (expected_trade_id && *expected_trade_id != trade_id) {
    throw ValueError("Position changed; inspect the current holding before selling.");
  }
  const std::optional<TokenRecord> copy = market_.token_copy(mint);
  if (!quote_usable_locked(*held, copy)) {
    return std::nullopt;
  }
  TokenRecord token = *copy;
  token.mint = Text(mint);
  token.set_extra("_quote_priority", "holding");
  const double price = token.price.value_or(0.0);
  const double held_quantity = held->quantity;
  double quantity = held_quantity;
  // A fraction wins over an amount, and with neither the whole holding is sold. Holding 1000
  // tokens at 0.05, an amount of 20 USD sells 400.
  if (sell_fraction) {
    quantity = held_quantity * *sell_fraction;
  } else if (amount_usd) {
    quantity = std::min(held_quantity, *amount_usd / price);
  }
  // An amount above the value of the holding is refused even though min() has capped the quantity,
  // so a wrong amount does not silently sell everything. The 1e-9 absorbs rounding. A fraction
  // above 1 fails on the quantity.
  if (!std::isfinite(quantity) || !(quantity > 0.0) || quantity > held_quantity ||
      (amount_usd && !sell_fraction && *amount_usd > held_quantity * price + 1e-9)) {
    throw ValueError("Sell amount exceeds paper holding");
  }
  const std::shared_ptr<const Json> current = live_settings();
  const Json& live = *current;
  const double now_s = clock_.now_seconds();
  Json fill;
  // A preview is reused only when it prices this very sale: a sell of the same size within
  // rounding, at exactly the current price, quoted at most 5 seconds ago. A missing quoted_at
  // defaults to −1e18 and so counts as far too old. In all other cases the sale is priced afresh.
  if (exit_preview != nullptr && exit_preview->is_object() && member_or_null(*exit_preview, "side") == "sell" &&
      std::fabs(number_at(*exit_preview, "requested_size", -1.0) - quantity) <= std::max(1e-9, quantity * 1e-8) &&
      member_or_null(*exit_preview, "reference_price").is_number() &&
      member_or_null(*exit_preview, "reference_price").get<double>() == price &&
      now_s - number_at(*exit_preview, "quoted_at", -1e18) >= 0.0 &&
      now_s - number_at(*exit_preview, "quoted_at", -1e18) <= 5.0) {
    fill = *exit_preview;
  } else {
    fill = fill_model_.estimate(PaperSide::Sell, token, quantity, fill_settings(live)).to_json();
  }
  const double output = number_at(fill, "output", 0.0);
  const double fee = number_at(fill, "fee_usd", 0.0);
  const double fraction = quantity / held_quantity;
  // The sold part takes its share of the cost: selling 400 of 1000 tokens that cost 50 USD books a
  // cost of 20.
  const double sold_cost = position_cost(*held) * fraction;
  // The monitor's target is tested again on the figures actually used. With a cost of 20 and net
  // proceeds of 20.30 the gain is 1.5%, below a 2% target, so nothing is sold and the position is
  // kept with a note. A manual target is judged by price, as in the monitor.
  if (reason == "TARGET" && exit_preview != nullptr) {
    const double manual_target = num_attr(*held, "manual_target", 0.0);
    const bool holds = manual_target > 0.0
                           ? price >= manual_target
                           : sold_cost > 0.0 && (output - fee) / sold_cost - 1.0 >= number_at(live, "take_profit_pct", 0.02);
    if (!holds) {
      update_review(*held, Json{{"reason", nullptr},
                                {"status", "Target rechecked: current net proceeds are below the configured target"}});
      return std::nullopt;
    }
  }
  const Json* last_estimate = attr(*held, "paper_exit_estimate");
  // Sets the last estimate the monitor left on the position beside the fill used now.
  const Json exit_audit =
      paper_exit_audit(last_estimate != nullptr ? *last_estimate : Json(nullptr), fill, quantity, sold_cost, now_s);
  const double net = output - fee;
  const double pnl = net - sold_cost;
  // Comes before the booking, so this record stays even if the write of the sale then fails.
  team_.record_exit(mint, reason, quantity, net);

  // Slightly below 1, so that rounding in the division cannot turn a full sale into a partial one
  // with a speck of tokens left over.
  const bool full = fraction >= 0.9999999999;
  const double entry_seconds = journal_row_seconds(Json{{"timestamp", text_or_dump(attr(*held, "timestamp"))}});
  const Json* review = attr(*held, "exit_review");
  const double pnl_pct = pnl / std::max(sold_cost, 1e-20);
  Json row{{"account", "paper"},
           {"token_name", attr(*held, "token_name") != nullptr ? *attr(*held, "token_name") : opt_json(token.name)},
           {"token_ticker", attr(*held, "token_ticker") != nullptr ? *attr(*held, "token_ticker") : opt_json(token.symbol)},
           {"strategy", text_or_dump(attr(*held, "strategy"), "manual")},
           {"entry_market_cap", attr(*held, "entry_market_cap") != nullptr ? *attr(*held, "entry_market_cap") : Json(nullptr)},
           {"exit_market_cap", opt_json(token.market_cap)},
           {"hold_seconds", entry_seconds > 0.0 ? Json(std::max(0.0, now_s - entry_seconds)) : Json(nullptr)},
           {"action", full ? "CLOSE" : "PARTIAL_CLOSE"},
           {"symbol", mint},
           {"mint", mint},
           {"trade_id", trade_id},
           {"price", member_or_null(fill, "price")},
           {"entry_price", held->entry},
           {"quantity", quantity},
           {"pnl", pnl},
           {"pnl_usd", pnl},
           {"pnl_pct", pnl_pct},
           {"cost_usd", sold_cost},
           {"proceeds_usd", net},
           {"fee_usd", fee},
           {"exit_review", review != nullptr ? *review : Json(nullptr)},
           {"quote_audit", exit_audit},
           {"paper_pricing", fill},
           {"slippage_pct", member_or_null(fill, "slippage_pct")},
           {"reason", reason},
           {"real_market", true},
           {"quote_source", opt_json(token.price_source)},
           {"quote_pool", token_quote_pool(token)},
           {"quote_currency", "USD"},
           {"quote_received_at", opt_json(token.price_updated_at)},
           {"quote_validation", opt_json(token.quote_validation_status)},
           {"quote_evidence", quote_evidence(token, mint)}};

  Sale sale;
  sale.mint = mint;
  sale.reason = reason;
  sale.trade_id = trade_id;
  sale.shown = token.symbol ? *token.symbol : mint;
  sale.full = full;
  sale.net = net;
  sale.pnl = pnl;
  sale.pnl_pct = pnl_pct;
  sale.quantity = quantity;
  sale.fraction = fraction;
  sale.sold_cost = sold_cost;
  sale.fill = std::move(fill);
  sale.row = std::move(row);
  return sale;
}

// Works on the copy in the Sale, so the held position stays whole until the write has succeeded.
// With 40% sold, a booked cost of 50 becomes 30 and an entry fee of 0.10 becomes 0.06. The P&L is
// added up, so the last sale knows the result of all the partial ones.
void PaperMarket::apply_sale(Position& position, const Sale& sale) {
  position.quantity -= sale.quantity;
  position.extras.set("cost_usd", position_cost(position) * (1.0 - sale.fraction));
  position.extras.set("entry_fee_usd", num_attr(position, "entry_fee_usd", 0.0) * (1.0 - sale.fraction));
  position.extras.set("realized_trade_pnl", num_attr(position, "realized_trade_pnl", 0.0) + sale.pnl);
}

void PaperMarket::book_sales_locked(std::vector<Sale>& sales) {
  // The account after the sales, seen through a view: only the sold positions are copied,
  // and memory changes only once the rows are written.
  WalletView next = WalletView::of(city_.state);
  std::vector<Json> rows;
  for (Sale& sale : sales) {
    // Found for certain: the sale was prepared from this position under the same locks, and a
    // batch takes each mint once.
    const Position* held = find_position(city_.state, sale.mint);
    sale.finished = *held;
    apply_sale(sale.finished, sale);
    next.cash += sale.net;
    next.realized_pnl += sale.pnl;
    // The slot is found by address. A partial sale shows its reduced copy there; a full one leaves
    // null, which is erased after the loop so that no slot moves while the view is being walked.
    // The view points into `sales`, so that vector must not be resized before the commit.
    for (const Position*& shown : next.positions) {
      if (shown == held) {
        shown = sale.full ? nullptr : &sale.finished;
      }
    }
    rows.push_back(std::move(sale.row));
  }
  std::erase(next.positions, nullptr);
  // If this throws, cash, profit and positions in memory are still those from before the sales.
  commit_locked(next, std::move(rows));
  city_.state.cash = next.cash;
  city_.state.realized_pnl = next.realized_pnl;
  // From here on the held positions change, and pointers taken from find_position earlier must not
  // be used again.
  for (const Sale& sale : sales) {
    if (sale.full) {
      std::erase_if(city_.state.positions, [&](const Position& p) { return p.symbol == sale.mint; });
    } else {
      *find_position(city_.state, sale.mint) = sale.finished;
    }
  }
  finish_commit_locked();
}

// Runs once the sale is on disk and in memory. Nothing here can undo it, so failures in the exit
// memory and the rotation rule are caught, and the caller gets its result all the same.
Json PaperMarket::finish_sale_locked(const Sale& sale) {
  const std::string& mint = sale.mint;
  const std::string& trade_id = sale.trade_id;
  const std::string& reason = sale.reason;
  const Position& finished = sale.finished;
  const bool full = sale.full;
  const double pnl = sale.pnl;
  const double pnl_pct = sale.pnl_pct;
  const double quantity = sale.quantity;
  const double sold_cost = sale.sold_cost;
  const Json& fill = sale.fill;
  if (full) {
    try {
      // The key must be the one brain_key builds for the review, or the memory of the closed
      // position would stay behind.
      team_.forget(trade_id.empty() ? "paper:" + mint : trade_id);
    } catch (const std::exception& error) {
      emit("warning", std::string("Exit memory could not be saved: ") + kind_name_of(error), mint, Json::object());
    }
  }
  try {
    team_.rotation_invalidate();
  } catch (const std::exception&) {
  }
  // The calibration gets one outcome per automatic trade, at its full close. Partial sales are in
  // the sum: +1.00 on the first part and −0.40 on the rest give 0.60, which over an original cost
  // of 50 is a return of 0.012.
  if (full && !is_set(attr(finished, "manual"))) {
    const double realized = num_attr(finished, "realized_trade_pnl", pnl);
    const double original = maybe_number(attr(finished, "original_cost_usd")).value_or(sold_cost);
    team_.record_outcome(Json{{"strategy", text_or_dump(attr(finished, "strategy"), "momentum")},
                              {"raw_probability", num_attr(finished, "raw_probability", 0.55)},
                              {"pnl", realized},
                              {"account", "paper"},
                              {"trade_id", trade_id},
                              {"entry_features", attr(finished, "entry_features") != nullptr
                                                     ? *attr(finished, "entry_features")
                                                     : Json(nullptr)},
                              {"return_fraction", realized / std::max(original, 1e-20)},
                              {"reason", reason}});
  }
  const std::string& shown = sale.shown;
  emit("trade", "PAPER SELL " + shown + " · " + reason + " · $" + money(pnl, true), mint,
       // The trade id lets the dashboard replay the sold trade's recording.
       Json{{"account", "paper"},
            {"pnl", pnl},
            {"side", "SELL"},
            {"mint", mint},
            {"token_name", shown},
            {"trade_id", trade_id}});
  return Json{{"ok", true},
              {"pnl", pnl},
              {"pnl_pct", pnl_pct},
              {"price", member_or_null(fill, "price")},
              {"trade_id", trade_id},
              {"mint", mint},
              {"quantity", quantity},
              {"action", full ? "CLOSE" : "PARTIAL_CLOSE"},
              {"execution_status", "recorded"},
              {"paper_pricing", fill}};
}

// ---- the monitor ------------------------------------------------------------------------------

void PaperMarket::tick() {
  // Held for the whole pass, so no entry or sale from another thread falls between two positions.
  // The city lock is taken in shorter stretches, which lets others read the state in between.
  std::lock_guard paper(lock_);
  const std::string now_day = today();
  // The new day starts from the equity as it was last marked, and is saved at once so that a
  // restart measures the daily loss from the same base.
  if (now_day != day_) {
    std::lock_guard holder(city_.lock());
    day_ = now_day;
    day_equity_ = city_.state.equity;
    persist();
  }
  const std::shared_ptr<const Json> current = live_settings();
  const Json& live = *current;
  // Done before the rules run, so they compare prices with levels from the current settings.
  sync_take_profit(&live, false);
  // A copy, because a sale erases from state.positions while the loop below is still running.
  std::vector<std::pair<std::string, std::string>> held;
  {
    std::lock_guard holder(city_.lock());
    for (const Position& position : city_.state.positions) {
      held.emplace_back(position.symbol, text_or_dump(attr(position, "trade_id")));
    }
  }
  for (const auto& [mint, trade_id] : held) {
    // A failure is reported for its own mint, and the remaining positions still get their checks.
    try {
      position_rules_locked(mint, live);
    } catch (const std::exception& error) {
      emit("error", std::string("Paper exit monitoring failed: ") + kind_name_of(error), mint,
           Json{{"account", "paper"}, {"trade_id", trade_id}});
    }
  }
  std::lock_guard holder(city_.lock());
  // Comes after the rules, so the equity includes the prices and the sales of this pass.
  city_.remark_equity_locked();
  city_.state.daily_loss = std::max(0.0, (day_equity_ - city_.state.equity) / std::max(day_equity_, 1.0));
}

// Applies the exit rules in order: stop by the mark, stop by net proceeds, target, then the
// review. The first that asks for a sale ends the method, whether or not the sale goes through.
void PaperMarket::position_rules_locked(const std::string& mint, const Json& settings) {
  std::lock_guard holder(city_.lock());
  Position* position = find_position(city_.state, mint);
  if (position == nullptr) {
    return;
  }
  try {
    // Capturing is a side record; a failure there must not keep the stop below from being checked.
    team_.capture(*position);
  } catch (...) {
  }
  const std::string trade_id = text_or_dump(attr(*position, "trade_id"));
  const std::optional<TokenRecord> copy = market_.token_copy(mint);
  if (!quote_usable_locked(*position, copy)) {
    return;
  }
  TokenRecord token = *copy;
  token.mint = Text(mint);
  token.set_extra("_quote_priority", "holding");
  const double price = token.price.value_or(0.0);
  city_.market.put(Coin(mint, price));
  const double cost = position_cost(*position);
  const double sl = number_at(settings, "stop_loss_pct", 0.015);
  const double manual_stop = num_attr(*position, "manual_stop", 0.0);
  // Empty without a positive cost, in which case the percentage stop is left out and the price
  // stop alone decides.
  const std::optional<double> mark_return =
      cost > 0.0 ? std::optional<double>(price * position->quantity / cost - 1.0) : std::nullopt;

  // The pending flag makes a stop stick: once crossed, later passes try to sell again even if the
  // price has recovered. The last test counts the entry fee: a value of 24.60 on a cost of 25.075
  // is −1.9% and breaks a 1.5% stop, even if the price is still above the stop level. A manual
  // stop switches that test off.
  if (is_set(attr(*position, "stop_exit_pending")) || price <= position->stop ||
      (manual_stop == 0.0 && mark_return && *mark_return <= -sl)) {
    position->extras.set("stop_exit_pending", true);
    update_review(*position, Json{{"reason", "STOP"},
                                  {"status", "Stop crossed; attempting paper exit"},
                                  {"quote_received_at", opt_json(token.price_updated_at)}});
    // No preview exists yet, so the sale prices itself. The position may be erased in there, which
    // leaves `position` dangling; here and after the sales below the method returns without
    // touching it again.
    close_locked(mint, "STOP", std::nullopt, std::nullopt, trade_id, nullptr);
    return;
  }

  std::optional<PaperFill> fill;
  try {
    fill = fill_model_.estimate(PaperSide::Sell, token, position->quantity, fill_settings(settings));
  } catch (const ValueError&) {
    // The old figures stay visible but are flagged as unavailable. The rules below need net
    // proceeds, so they wait for a pass that can price the sale.
    const Json* previous = attr(*position, "paper_exit_estimate");
    Json kept = previous != nullptr && previous->is_object() ? *previous : Json::object();
    kept["pricing_available"] = false;
    kept["pricing_status"] = "Waiting for fresh exit pricing; previous estimate retained";
    position->extras.set("paper_exit_estimate", std::move(kept));
    return;
  }
  const Json fill_json = fill->to_json();
  const double net = fill->proceeds_usd();
  const double mark_value = price * position->quantity;
  Json route_metadata = Json::object();
  for (const char* key : {"router", "venues", "route_fee_bps", "input_raw_amount", "output_raw_amount"}) {
    route_metadata[key] = member_or_null(fill_json, key);
  }
  // Kept on the position for two uses: it shows what a sale would bring now, and
  // prepare_sale_locked compares it with the actual fill. price_effect_usd is the mark value less
  // the gross proceeds; total_exit_difference_usd takes off the fee as well.
  position->extras.set("paper_exit_estimate",
                       Json{{"pricing_available", true},
                            {"pricing_basis", fill->method == FillMethod::RouteQuote ? "Jupiter quote" : "Paper approximation"},
                            {"route_metadata", route_metadata},
                            {"trade_id", trade_id},
                            {"pnl_usd", net - cost},
                            {"proceeds_usd", net},
                            {"source", member_or_null(fill_json, "source")},
                            {"method", member_or_null(fill_json, "method")},
                            {"estimated", true},
                            {"quoted_at", member_or_null(fill_json, "quoted_at")},
                            {"quantity", position->quantity},
                            {"cost_usd", cost},
                            {"mark_price", price},
                            {"mark_value_usd", mark_value},
                            {"market_pnl_usd", mark_value - cost},
                            {"mark_updated_at", opt_json(token.price_updated_at)},
                            {"gross_proceeds_usd", fill->output},
                            {"exit_fee_usd", fill->fee_usd},
                            {"price_effect_usd", mark_value - fill->output},
                            {"total_exit_difference_usd", mark_value - net},
                            {"exit_price", fill->price}});
  const std::optional<double> net_return = cost > 0.0 ? std::optional<double>(net / cost - 1.0) : std::nullopt;

  // Selling costs money, so the net result can break the stop while the mark does not: a mark of
  // −1.2% with exit costs of about 0.5% ends near −1.7%, past a 1.5% stop.
  if (manual_stop == 0.0 && net_return && *net_return <= -sl) {
    position->extras.set("stop_exit_pending", true);
    update_review(*position, Json{{"reason", "STOP"}, {"status", "Net stop-loss threshold reached; attempting paper exit"}});
    close_locked(mint, "STOP", std::nullopt, std::nullopt, trade_id, &fill_json);
    return;
  }
  const double manual_target = num_attr(*position, "manual_target", 0.0);
  const double tp = number_at(settings, "take_profit_pct", 0.02);
  // A manual target is compared with the price; the percentage target is compared with what would
  // be left after fees. Without a positive cost the percentage target cannot be hit.
  const bool target_hit = manual_target > 0.0 ? price >= position->target : net_return && *net_return >= tp;
  if (target_hit) {
    update_review(*position, Json{{"reason", "TARGET"},
                                  {"status", "Take-profit threshold reached; attempting paper exit"},
                                  {"net_return", net_return ? Json(*net_return) : Json(nullptr)},
                                  {"take_profit_pct", tp}});
    // Handing over the estimate just made saves a second pricing while it still matches, and also
    // makes prepare_sale_locked test the target again.
    close_locked(mint, "TARGET", std::nullopt, std::nullopt, trade_id, &fill_json);
    return;
  }
  // A manual position leaves by its stop or target, or by a sale someone asks for; the exit review
  // is not consulted.
  if (is_set(attr(*position, "manual"))) {
    return;
  }
  const double entry_seconds = journal_row_seconds(Json{{"timestamp", text_or_dump(attr(*position, "timestamp"))}});
  // The review needs a time of entry, and a positive cost is what guarantees that net_return holds
  // a value when it is dereferenced below.
  if (!(entry_seconds > 0.0) || !(cost > 0.0)) {
    return;
  }
  const Json report = team_.position_review(*position, token, market_.history_for(mint), *net_return,
                                            static_cast<int64_t>(entry_seconds * 1000.0));
  // Replaces the whole exit_review, unlike update_review, which keeps earlier members.
  position->extras.set("exit_review", report);
  const Json& exit_reason = member_or_null(report, "reason");
  // The text of the verdict becomes the reason in the journal row; null or empty text means hold.
  if (exit_reason.is_string() && !exit_reason.get<std::string>().empty()) {
    close_locked(mint, exit_reason.get<std::string>(), std::nullopt, std::nullopt, trade_id, &fill_json);
  }
}

void PaperMarket::start() {
  {
    // The flag is tested and set under one lock, so a second call returns before it could assign
    // over a running thread, which would end the process.
    std::lock_guard paper(lock_);
    if (started_) {
      return;
    }
    started_ = true;
  }
  fill_model_.start();
  // Has to be true before the thread starts, or its loop would end at once.
  running_ = true;
  if (options_.spawn_monitor) {
    monitor_ = std::thread([this] { monitor_loop(); });
    pthread_setname_np(monitor_.native_handle(), "real-market-pap");  // "real-market-paper", cut to the OS limit
  }
}

void PaperMarket::stop_monitor() {
  running_ = false;
  wake_.notify_all();
  // The test for joinable allows a second call and a monitor that was not spawned. A thread cannot
  // join itself, so a call from the monitor only asks it to stop.
  if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) {
    monitor_.join();
  }
}

void PaperMarket::monitor_loop() {
  while (running_) {
    bool idle = false;
    // While services are paused the pass is skipped only if nothing is held; open positions go on
    // being watched for their exits.
    if (services_paused) {
      std::lock_guard holder(city_.lock());
      idle = city_.state.positions.empty();
    }
    if (!idle) {
      try {
        tick();
      } catch (const std::exception& error) {
        emit("error", std::string("Paper monitor: ") + std::string(error.what()).substr(0, 150), "",
             Json{{"account", "paper"}});
      }
    }
    std::unique_lock guard(wake_mutex_);
    // The wait follows the work, so a pass comes about once a second plus its own duration. When
    // idle, the shorter wait notices the end of a pause sooner. The predicate ends the wait on a
    // stop and ignores other wake-ups.
    wake_.wait_for(guard, idle ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000),
                   [this] { return !running_; });
  }
}

std::map<std::string, double> PaperMarket::last_auto_entry() const {
  // Like the getters below, returns a copy made under the lock, so the caller holds nothing that a
  // later tick or entry could change.
  std::lock_guard paper(lock_);
  return last_auto_entry_;
}

std::string PaperMarket::day() const {
  std::lock_guard paper(lock_);
  return day_;
}

double PaperMarket::day_equity() const {
  std::lock_guard paper(lock_);
  return day_equity_;
}

double PaperMarket::start_equity() const {
  std::lock_guard paper(lock_);
  return start_equity_;
}

}  // namespace tavrin
