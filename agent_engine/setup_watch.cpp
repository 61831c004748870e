#include "agent_engine/setup_watch.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_engine/market_view_builder.h"
#include "agent_team/agents.h"
#include "agent_team/eight_bots.h"
#include "agent_team/room_workflow.h"
#include "market_data/setup_watcher.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/number.h"
#include "trading_core/packed_json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {
namespace {

// A row's text member; empty when there is none. No copies: rows are read with this under the
// market lock and the trace's lock.
std::string_view field_view(const Json& row, const char* key) {
  if (!row.is_object()) {
    return {};
  }
  const auto found = row.find(key);
  return (found != row.end() && found->is_string()) ? std::string_view(found->get_ref<const std::string&>())
                                                    : std::string_view();
}

std::string_view state_of(const Json& row) { return field_view(row, "state"); }

bool forming_or_prepared(std::string_view state) { return state == WATCH_FORMING || state == WATCH_PREPARED; }

}  // namespace

namespace {

// Reads the top-level "state" of a packed row from its text, without building the row's tree:
// the watch pass asks it of every record whose row was replaced since the last pass, and
// parsing whole rows (their checks, plan and blockers) for one member was a tenth of the
// scan's time. Reading stops at that member. A packed row is the text `dump()` wrote of a
// mapping, whose keys are unique, so the first top-level "state" is the row's.
class RowStateReader final : public nlohmann::json_sax<Json> {
 public:
  bool object = false;          // the text is a mapping
  bool failed = false;          // the text does not parse
  std::optional<bool> forming;  // set once the state is read or the mapping ends without one

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && state_next_) {
      forming = forming_or_prepared(value);
      return false;
    }
    return depth_ != 0;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      state_next_ = name == "state";
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      object = true;
    } else if (depth_ == 1 && state_next_) {
      forming = false;
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) {
      forming = false;
      return false;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && state_next_)) {
      forming = false;
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    return false;
  }

 private:
  // A scalar as the whole text, or as the state's value (not a text: not forming).
  bool scalar() {
    if (depth_ == 1 && state_next_) {
      forming = false;
      return false;
    }
    return depth_ != 0;
  }

  std::size_t depth_ = 0;
  bool state_next_ = false;  // the member being read is the top-level "state"
};

// The state of a packed row whose members up to its "state" are plain texts, read straight
// from the text; nothing for any other text, which the parser then reads. The watch rows are
// written this way ("mint", "account", "strategy", then "state"), and every record whose
// untyped fields were replaced since the last pass is asked again, hundreds a pass: starting
// the parser for each cost more than the few members it read. A text read here holds only
// printable ASCII without escapes, which the parser takes as it is, so both readings agree;
// like the parser, it looks no further than the state.
std::optional<bool> leading_state_forming(std::string_view text) {
  std::size_t at = 0;
  // A plain text starting at `at` (its opening quote): its characters, or nothing.
  const auto plain_text = [&]() -> std::optional<std::string_view> {
    if (at >= text.size() || text[at] != '"') {
      return std::nullopt;
    }
    const std::size_t begin = ++at;
    for (; at < text.size(); ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        return text.substr(begin, at++ - begin);
      }
      if (c < 0x20 || c > 0x7e || c == '\\') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  if (text.empty() || text[at++] != '{') {
    return std::nullopt;
  }
  while (true) {
    const std::optional<std::string_view> key = plain_text();
    if (!key || at >= text.size() || text[at++] != ':') {
      return std::nullopt;
    }
    const std::optional<std::string_view> value = plain_text();
    if (!value) {
      return std::nullopt;
    }
    if (*key == "state") {
      return forming_or_prepared(*value);
    }
    if (at >= text.size() || text[at++] != ',') {
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<bool> setup_row_forming(const Json* stored) {
  if (stored == nullptr) {
    return std::nullopt;
  }
  if (!stored->is_binary()) {
    return stored->is_object() ? std::optional<bool>(forming_or_prepared(state_of(*stored))) : std::nullopt;
  }
  // The market keeps its rows packed.
  const std::string_view text = packed_text(*stored);
  if (const std::optional<bool> forming = leading_state_forming(text)) {
    return forming;
  }
  RowStateReader reader;
  Json::sax_parse(text.begin(), text.end(), &reader);
  if (reader.failed) {
    Json scratch;
    (void)unpacked_json(*stored, scratch);  // raises the parser's own error
  }
  if (!reader.object) {
    return std::nullopt;
  }
  return reader.forming.value_or(false);
}

bool setup_watch_hot(const Json* setup, std::optional<bool> row_forming) {
  const bool stored_setup = setup != nullptr && setup->is_object();
  if (stored_setup && true_at(*setup, "triggered")) {
    return true;
  }
  if (row_forming) {
    return *row_forming;
  }
  if (!stored_setup) {
    return false;
  }
  const auto watcher = setup->find("watcher");
  return watcher != setup->end() && forming_or_prepared(state_of(*watcher));
}

bool setup_watch_hot(const TokenRecord& token) {
  return setup_watch_hot(token.primary_setup.get(), setup_row_forming(token.extra("setup_watch")));
}

namespace {

std::string shown_name(const TokenRecord& token) {
  if (token.symbol && !token.symbol->empty()) {
    return *token.symbol;
  }
  if (token.name && !token.name->empty()) {
    return *token.name;
  }
  return token.mint.str();
}

std::string symbol_or_mint(const TokenRecord& token) {
  return (token.symbol && !token.symbol->empty()) ? std::string(*token.symbol) : token.mint.str();
}

bool has_plan(const Json& row) { return row.is_object() && row.contains("plan") && !row["plan"].is_null(); }

Json invalidated(Json row, int64_t now_ms, std::string_view blocker) {
  row["state"] = WATCH_INVALIDATED;
  row["plan"] = nullptr;
  row["checked_at"] = now_ms;
  row["blockers"] = Json::array({blocker});
  return row;
}

bool fresh_validated(const TokenRecord& token, int64_t now_ms, int64_t limit_ms) {
  if (!token.quote_validation_status || *token.quote_validation_status != "validated" || !token.price_updated_at) {
    return false;
  }
  const int64_t age = now_ms - *token.price_updated_at;
  return age >= 0 && age <= limit_ms;
}

const Json& evidence_of(const Coin& coin) {
  static const Json none = Json::object();
  const Json* found = coin.extras.find("market_evidence");
  return (found != nullptr && found->is_object()) ? *found : none;
}

}  // namespace

SetupWatch::SetupWatch(SetupWatchParts parts) : parts_(std::move(parts)), preliminary_(parts_.clock) {}

SetupWatch::~SetupWatch() {
  std::unique_lock guard(lifetime_->lock);
  lifetime_->alive = false;
}

void SetupWatch::event(std::string_view type, const std::string& message, const std::optional<std::string>& symbol,
                       const char* category, const Json& extra) {
  if (parts_.event) {
    parts_.event(type, message, symbol, std::string(category), extra);
  }
}

std::shared_ptr<MomentumWatch> SetupWatch::momentum_watch() {
  std::lock_guard guard(momentum_lock_);
  if (!momentum_) {
    momentum_ = std::make_shared<MomentumWatch>();
  }
  return momentum_;
}

std::shared_ptr<MomentumWatch> SetupWatch::current_momentum_watch() {
  std::lock_guard guard(momentum_lock_);
  return momentum_;
}

void SetupWatch::drop_momentum_watch() {
  std::shared_ptr<MomentumWatch> dropped;
  {
    std::lock_guard guard(momentum_lock_);
    dropped.swap(momentum_);
  }
}

Json SetupWatch::primary_setup(const TokenRecord& token, const Json& settings) {
  Json base = parts_.setups.primary_setup(token, settings);
  if (!flag_at(settings, "near_ema_cross_enabled", false)) {
    return base;
  }
  const std::string mint = token.mint.str();
  const Finding finding = Setup{}.inspect(SetupInputs{parts_.market, mint, settings, parts_.clock.now_ms()});
  if (!base.is_object()) {
    base = Json::object();
  }
  if (finding.evidence.is_object()) {
    for (const auto& [key, value] : finding.evidence.items()) {
      base[key] = value;
    }
  }
  parts_.setups.store_primary_setup(mint, base);
  return base;
}

void SetupWatch::observe_momentum(const TokenRecord& token, const Json& setup, const Json& settings, int64_t now_ms) {
  const auto enabled = settings.find("momentum_watch_enabled");
  if (enabled == settings.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
    return;
  }
  const std::shared_ptr<MomentumWatch> held = momentum_watch();
  MomentumWatch& book = *held;
  const std::string mint = token.mint.str();
  const bool live = account_of(settings) == "live";
  WatchContext context;
  {
    std::lock_guard guard(parts_.entries.lock());
    const EntryState& state = parts_.entries.state_locked();
    context.reviewing = state.pending_entries.contains(mint);
    context.held = live && state.positions.contains(mint);
  }
  if (!live && parts_.hooks.paper_held_mints) {
    context.held = parts_.hooks.paper_held_mints().contains(mint);  // outside the entry lock
  }
  context.eligible = scope_check(token, settings).in_scope;
  const PriceHistory history = parts_.market.history_for(mint);
  const WatchSettings scope = WatchSettings::from_record(settings);
  book.sync(scope);
  const std::optional<Json> alert = book.update(token, history, setup, scope, now_ms, context);
  if (alert) {
    event("momentum_watch", symbol_or_mint(token) + " · " + string_at(*alert, "reason"), mint, "SETUP", *alert);
  }
}

void SetupWatch::watch_setups(const Json& settings) {
  flush_readiness();  // rows a pass that ended early left behind
  // The rows the last pass found listed; a pass that ends early leaves none for the next, whose
  // departures are told against this pass's listing only.
  std::unordered_map<const Json*, std::shared_ptr<const Json>> listed_before = std::exchange(listed_rows_, {});
  const int64_t now_ms = parts_.clock.now_ms();
  // Only the batch's records are copied; the pass first sees every token by mint.
  std::vector<WatchCandidate> tokens = parts_.setups.watch_candidates();
  // Each token's last watch, looked up once (the orderings below compare them many times):
  // from the last pass's list where the token is found there, else from `watched_at_`. Every
  // token enters this pass's list here, in order, so its entry is `kept[i]`: a token found in
  // the last pass's list moves on with that list's copy of its mint, the others with theirs.
  std::vector<int64_t> watched(tokens.size(), 0);
  std::size_t still_listed = 0;  // watch times of tokens that are still in the pass
  std::vector<std::string_view> relisted;  // mints not found in the last pass's list
  watch_order_.begin_pass(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::optional<int64_t> at;
    if (const std::optional<int64_t>* last = watch_order_.carry(tokens[i].mint)) {
      at = *last;
    } else {
      if (const auto found = watched_at_.find(tokens[i].mint.str()); found != watched_at_.end()) {
        at = found->second;
      }
      watch_order_.keep(std::move(tokens[i].mint), at);
      relisted.push_back(watch_order_.kept().back().first.str());
    }
    if (at) {
      watched[i] = *at;
      ++still_listed;
    }
  }
  const bool watched_left = still_listed < watched_at_.size();
  // The last pass's mints missing from this one: of its entries that were not carried on (a
  // token left, moved or was listed with new text), those whose mint this pass did not list
  // anew. The mints stay readable until the next pass: the list's entries hold them.
  std::unordered_set<std::string_view> departed;
  {
    std::vector<std::string_view> left;
    watch_order_.for_each_left([&](const Text& mint) { left.push_back(mint.str()); });
    if (!left.empty()) {
      const std::unordered_set<std::string_view> listed_anew(relisted.begin(), relisted.end());
      for (const std::string_view mint : left) {
        if (!listed_anew.contains(mint)) {
          departed.insert(mint);
        }
      }
    }
  }

  // The batch: the least recently watched hot tokens, then the least recently watched rest.
  const std::size_t batch_size = static_cast<std::size_t>(std::max(1, parts_.setup_watch_batch));
  const std::size_t hot_count = std::max<std::size_t>(1, batch_size / 4);
  std::vector<std::size_t> hot;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].hot) {
      hot.push_back(i);
    }
  }
  std::stable_sort(hot.begin(), hot.end(), [&](std::size_t a, std::size_t b) { return watched[a] < watched[b]; });
  if (hot.size() > hot_count) {
    hot.resize(hot_count);
  }
  std::vector<bool> taken(tokens.size(), false);
  std::vector<std::size_t> batch = hot;
  for (const std::size_t i : hot) {
    taken[i] = true;
  }
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!taken[i]) {
      rest.push_back(i);
    }
  }
  const std::size_t wanted = batch_size > batch.size() ? batch_size - batch.size() : 0;
  const auto rest_end = rest.begin() + static_cast<std::ptrdiff_t>(std::min(wanted, rest.size()));
  std::partial_sort(rest.begin(), rest_end, rest.end(), [&](std::size_t a, std::size_t b) {
    return watched[a] != watched[b] ? watched[a] < watched[b] : a < b;  // ties keep registry order
  });
  batch.insert(batch.end(), rest.begin(), rest_end);

  const std::set<std::string, std::less<>> paper_held =
      (account_of(settings) != "live" && parts_.hooks.paper_held_mints) ? parts_.hooks.paper_held_mints()
                                                                         : std::set<std::string, std::less<>>{};

  auto& kept = watch_order_.kept();
  for (const std::size_t i : batch) {
    const std::string& mint = kept[i].first.str();
    watched_at_[mint] = now_ms;
    kept[i].second = now_ms;  // the next pass's list says the same as `watched_at_`
    watched[i] = now_ms;
    try {
      std::optional<TokenRecord> copy = parts_.market.token_copy(mint);
      if (!copy) {
        continue;  // left the registry since the pass began
      }
      watch_token(std::move(*copy), settings, now_ms, paper_held);
    } catch (const std::exception& error) {
      event("warning", "Setup watcher could not evaluate token: " + kind_name_of(error), mint, "SETUP", Json::object());
    }
  }
  flush_readiness();

  tokens.clear();  // the listing's copies of the mints; from here on they are read from `kept`

  // Watch times only for the tokens present. The mints are unique, so unless some stored
  // time belonged to none of them, every stored time is a present token's.
  std::unordered_set<std::string_view> present;  // the pass's mints, once needed
  const auto list_present = [&] {
    if (present.empty() && !kept.empty()) {
      present.reserve(kept.size());
      for (const auto& [mint, at] : kept) {
        present.insert(mint.str());
      }
    }
  };
  if (watched_left) {
    list_present();
    std::erase_if(watched_at_, [&](const auto& entry) { return !present.contains(entry.first); });
  }

  // Rows whose plan expired, whose token left or whose settings policy changed. The stored
  // rows are shared and never changed in place: they are read here without copies. Every
  // watch time is now a present token's (the batch's are, and those of departed tokens were
  // just dropped), so a row whose mint has one is present without a look at the thousands of
  // mints; only a row without one (a token reviewed before its first watch, or one that left)
  // has them listed, once a pass at most.
  const auto listed = [&](const Json& row) {
    const auto mint = row.find("mint");
    if (mint != row.end() && mint->is_string() && watched_at_.contains(mint->get_ref<const std::string&>())) {
      return true;
    }
    list_present();
    return present.contains(field_view(row, "mint"));
  };
  const std::string policy = policy_key(settings, parts_.market.discovery_generation());
  const std::vector<std::shared_ptr<const Json>> stored = parts_.trace.setup_rows();
  // A row the last pass found listed is still listed unless its token departed since: the
  // stored rows are shared and never changed in place, and `listed_rows_` holds them, so an
  // address names one row. Each look-up of a row's mint among the thousands of watch times
  // reads a few scattered blocks, and the pass asked it of every stored row.
  for (const auto& row : stored) {
    if (field_view(*row, "state") == WATCH_INVALIDATED) {
      continue;
    }
    const auto expires = row->find("expires_at");
    const double expires_at = expires != row->end() ? number(*expires) : 0.0;
    bool holds = !(expires_at < static_cast<double>(now_ms)) && field_view(*row, "policy") == policy;
    if (holds) {
      const bool was_listed = listed_before.contains(row.get()) && !departed.contains(field_view(*row, "mint"));
      holds = was_listed || listed(*row);
      if (holds) {
        listed_rows_.emplace(row.get(), row);
      }
    }
    if (!holds) {
      parts_.trace.observe_setup(invalidated(*row, now_ms, BLOCKER_PLAN_EXPIRED));
    }
  }

  // The dashboard's summary of the stored rows.
  const std::vector<std::shared_ptr<const Json>> rows = parts_.trace.setup_rows();
  Json states = Json::object();
  for (const std::string_view state : {WATCH_WATCHING, WATCH_FORMING, WATCH_PREPARED, WATCH_TRIGGERED, WATCH_INVALIDATED}) {
    states[std::string(state)] = 0;
  }
  for (const auto& row : rows) {
    const std::string_view state = field_view(*row, "state");
    if (const auto count = states.find(state); count != states.end()) {
      *count = count->get<int64_t>() + 1;
    }
  }
  // The newest rows, as copies. A row shown by the last summary as well is the same stored row
  // (rows are replaced, never changed in place, and `shown_rows_` keeps the last ones alive), so
  // its copy moves over from that summary instead of being made again; the others are copied
  // before the health record's lock is taken, so that only moves happen under it.
  std::vector<std::shared_ptr<const Json>> shown(
      rows.begin() + static_cast<std::ptrdiff_t>(rows.size() > SETUP_WATCH_SHOWN ? rows.size() - SETUP_WATCH_SHOWN : 0),
      rows.end());
  std::unordered_map<const Json*, std::size_t> previous_at;
  previous_at.reserve(shown_rows_.size());
  for (std::size_t i = 0; i < shown_rows_.size(); ++i) {
    previous_at.emplace(shown_rows_[i].get(), i);
  }
  std::vector<std::optional<Json>> fresh(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (!previous_at.contains(shown[i].get())) {
      fresh[i] = *shown[i];
    }
  }
  Json previous;  // the last summary's rows; those not shown again are freed after the lock
  parts_.health.update([&](Json& record) {
    if (const auto last = record.find("setup_watch"); last != record.end() && last->is_object()) {
      if (const auto rows_shown = last->find("candidates");
          rows_shown != last->end() && rows_shown->is_array() && rows_shown->size() == shown_rows_.size()) {
        previous = std::move(*rows_shown);
      }
    }
    Json candidates = Json::array();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (fresh[i]) {
        candidates.push_back(std::move(*fresh[i]));
      } else if (previous.is_array()) {
        candidates.push_back(std::move(previous[previous_at.at(shown[i].get())]));
      } else {
        candidates.push_back(*shown[i]);  // the last summary was replaced meanwhile
      }
    }
    record["setup_watch"] = Json{{"checked_at", now_ms}, {"states", std::move(states)}, {"candidates", std::move(candidates)}};
  });
  shown_rows_ = std::move(shown);
}

void SetupWatch::watch_token(TokenRecord copy, const Json& settings, int64_t now_ms,
                             const std::set<std::string, std::less<>>& paper_held) {
  const std::string mint = copy.mint.str();
  parts_.setups.refresh_minute_flow(copy);
  const Json setup = primary_setup(copy, settings);
  try {
    observe_momentum(copy, setup, settings, now_ms);
  } catch (const std::exception& error) {
    if (parts_.log) {
      parts_.log(ENTRY_LOGGER, "Momentum attention update unavailable; strategy review continues: " + describe(error));
    }
  }

  Json readiness = setup_watch_status(copy, setup, now_ms);
  if (true_at(setup, "triggered") && parts_.hooks.rotation_block) {
    if (const std::optional<std::string> reason =
            parts_.hooks.rotation_block(settings, mint, setup, static_cast<double>(now_ms) / 1000.0)) {
      readiness = Json{{"passed", false}, {"state", "WAITING"}, {"reason", *reason}};
    }
  }
  record_readiness(copy, setup, readiness, settings, now_ms, paper_held);

  const auto watcher = setup.is_object() ? setup.find("watcher") : setup.end();
  if (!setup.is_object() || watcher == setup.end() || !watcher->is_object()) {
    return;
  }
  const Json& row = *watcher;  // `setup` is this pass's own and outlives every use below
  schedule_preflight(row, settings);

  // The stored row itself: shared and never changed in place, so it is read without a copy.
  const std::shared_ptr<const Json> stored = parts_.trace.stored_setup_row(string_at(row, "account", "paper"), mint);
  const bool had_previous = stored != nullptr;
  static const Json no_row;
  const Json& previous = had_previous ? *stored : no_row;
  const std::string state = string_at(row, "state");
  if (had_previous && has_plan(previous) &&
      (string_at(previous, "policy") != string_at(row, "policy") ||
       ((state == WATCH_WATCHING || state == WATCH_FORMING) && !has_plan(row)))) {
    parts_.trace.observe_setup(invalidated(previous, now_ms, BLOCKER_PREPARED_CHANGED));
  }
  const bool changed = parts_.trace.observe_setup(Json(row));
  parts_.setups.store_setup_watch(mint, copy.price_updated_at, row);
  if (changed && (state != WATCH_WATCHING || (had_previous && string_at(previous, "state") != WATCH_WATCHING))) {
    event("pipeline", "Setup " + state + ": " + string_at(row, "reason"), mint, "SETUP",
          Json{{"account", row.value("account", Json())}, {"setup_watch", row}});
  }
}

void SetupWatch::record_readiness(const TokenRecord& token, const Json& setup, const Json& readiness, const Json& settings,
                                  int64_t now_ms, const std::set<std::string, std::less<>>& paper_held) {
  const std::string mint = token.mint.str();
  const std::string account = account_of(settings);
  const std::string strategy = string_at(settings, "primary_strategy");
  const bool passed = true_at(readiness, "passed");
  const std::string reason = string_at(readiness, "reason");
  const bool busy = parts_.entries.with([&](const EntryState& state) {
    return state.pending_entries.contains(mint) || (account == "live" && state.positions.contains(mint));
  });
  if (busy || (account != "live" && paper_held.contains(mint))) {
    return;
  }
  auto signature = std::make_tuple(strategy, passed, reason);
  const auto found = readiness_.find(mint);
  if (found != readiness_.end() && found->second->second.signature == signature &&
      now_ms - found->second->second.at < READINESS_REPEAT_MS) {
    return;
  }
  if (parts_.ledger == nullptr) {
    remember_readiness(mint, Readiness{std::move(signature), now_ms});
    return;
  }
  // Checked and stamped now, as a row of its own would be; written with the pass's others.
  ActivityRecord::PreparedRow row =
      parts_.ledger->prepare("setup", "setup_observation", account, mint, "watch:" + mint,
                             Json{{"passed", passed},
                                  {"reason", reason},
                                  {"symbol", shown_name(token)},
                                  {"strategy", strategy},
                                  {"state", readiness.value("state", Json())},
                                  {"strategy_triggered", true_at(setup, "triggered")}});
  pending_readiness_.push_back(PendingReadiness{mint, Readiness{std::move(signature), now_ms}, std::move(row)});
}

void SetupWatch::remember_readiness(const std::string& mint, Readiness readiness) {
  if (const auto found = readiness_.find(mint); found != readiness_.end()) {
    found->second->second = std::move(readiness);
    return;
  }
  readiness_order_.emplace_back(mint, std::move(readiness));
  readiness_[mint] = std::prev(readiness_order_.end());
  while (readiness_order_.size() > READINESS_MEMORY) {
    readiness_.erase(readiness_order_.front().first);
    readiness_order_.pop_front();
  }
}

void SetupWatch::flush_readiness() {
  std::vector<PendingReadiness> pending = std::exchange(pending_readiness_, {});
  if (pending.empty() || parts_.ledger == nullptr) {
    return;
  }
  std::vector<ActivityRecord::PreparedRow> rows;
  rows.reserve(pending.size());
  for (PendingReadiness& item : pending) {
    rows.push_back(std::move(item.row));
  }
  bool written = false;
  try {
    parts_.ledger->append_all(rows);
    written = true;
  } catch (const std::exception&) {
    // Retried row by row below.
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!written) {
      try {
        parts_.ledger->append_all(std::span<const ActivityRecord::PreparedRow>(&rows[i], 1));
      } catch (const std::exception& error) {
        event("warning", "Setup watcher could not evaluate token: " + kind_name_of(error), pending[i].mint, "SETUP",
              Json::object());
        continue;
      }
    }
    remember_readiness(pending[i].mint, std::move(pending[i].readiness));
  }
}

bool SetupWatch::schedule_preflight(const Json& row, const Json& settings) {
  const std::string state = string_at(row, "state");
  if (state != WATCH_FORMING && state != WATCH_PREPARED) {
    return false;
  }
  const std::string mint = string_at(row, "mint");
  const auto key = std::make_pair(account_of(settings), mint);
  const double now = parts_.clock.monotonic();
  const bool queued = parts_.entries.with([&](EntryState& entries) {
    if (entries.preflight_pending.contains(key) || entries.pending_entries.contains(mint) ||
        entries.preflight_pending.size() >= PREFLIGHT_MAX_PENDING) {
      return false;
    }
    const auto started = entries.preflight_started.find(key);
    if (started != entries.preflight_started.end() && now - started->second < PREFLIGHT_KEY_SECONDS) {
      return false;
    }
    entries.preflight_started[key] = now;
    while (entries.preflight_started.size() > PREFLIGHT_STAMPS) {
      const auto oldest = std::min_element(entries.preflight_started.begin(), entries.preflight_started.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      entries.preflight_started.erase(oldest);
    }
    entries.preflight_pending.insert(key);
    return true;
  });
  if (!queued) {
    return false;
  }
  try {
    parts_.preflight_pool.submit(
        [this, life = lifetime_, mint, settings, generation = parts_.market.discovery_generation()] {
          std::shared_lock guard(life->lock);
          if (life->alive) {
            prepare_candidate(mint, settings, generation);
          }
        });
  } catch (...) {
    parts_.entries.with([&](EntryState& entries) { entries.preflight_pending.erase(key); });
    throw;
  }
  return true;
}

void SetupWatch::prepare_candidate(const std::string& mint, const Json& settings, int64_t generation) {
  const double started = parts_.clock.monotonic();
  const int64_t started_wall_ms = parts_.clock.now_ms();
  const auto key = std::make_pair(account_of(settings), mint);
  try {
    run_analysis(mint, settings, generation, started, started_wall_ms);
  } catch (const ReviewStopped&) {
    // A guard stop ends the analysis silently.
  } catch (const std::exception& error) {
    event("warning", "Pre-trigger analysis unavailable: " + kind_name_of(error), mint, "PREFLIGHT", Json::object());
  } catch (...) {
    event("warning", "Pre-trigger analysis unavailable: RuntimeError", mint, "PREFLIGHT", Json::object());
  }
  parts_.entries.with([&](EntryState& entries) { entries.preflight_pending.erase(key); });
}

void SetupWatch::run_analysis(const std::string& mint, const Json& settings, int64_t generation, double started,
                              int64_t started_wall_ms) {
  if (parts_.review_stop.load() || parts_.market.discovery_generation() != generation) {
    return;
  }
  MarketViewBuilder views(parts_.clock, parts_.market);
  std::shared_ptr<ListedMarketView> view = views.build(settings, mint);
  const Coin* coin = view ? view->find(mint) : nullptr;
  if (coin == nullptr) {
    return;
  }
  std::optional<TokenRecord> token = parts_.market.token_copy(mint);
  if (!token || !fresh_validated(*token, parts_.clock.now_ms(), PREFLIGHT_QUOTE_MS)) {
    return;
  }
  const Json setup = primary_setup(*token, settings);
  const std::string state = string_at(setup.value("watcher", Json::object()), "state");
  if (state != WATCH_FORMING && state != WATCH_PREPARED) {
    return;
  }

  Opportunity opportunity;
  const std::vector<Opportunity> found = Setup{}.scan(*view, settings);
  if (!found.empty()) {
    opportunity = found.front();
  } else {
    opportunity.symbol = mint;
    opportunity.price = coin->price;
    const double previous = coin->candles.size() >= 2 ? coin->candles[coin->candles.size() - 2].close : 0.0;
    opportunity.move_pct = previous > 0.0 ? (coin->price / previous - 1.0) * 100.0 : 0.0;
    const Json readings = setup.value("readings", Json::object());
    opportunity.volume_ratio = readings.is_object() ? number(readings.value("relative_volume", Json())) : 0.0;
    opportunity.reason = "Pre-trigger analysis only";
    opportunity.score = 0.0;
  }
  opportunity.extras.set("buy_count_1m", token->momentum_buys_1m.value_or(0));
  opportunity.extras.set("sell_count_1m", token->momentum_sells_1m.value_or(0));
  opportunity.extras.set("selected_setup", setup);

  PretriggerReview data;
  data.mint = mint;
  data.opp = opportunity;
  data.market = view;
  data.token = *token;
  data.settings = settings;
  data.account = account_of(settings);
  data.generation = generation;
  data.service_generation = parts_.service_generation.load();
  data.policy_snapshot = settings;
  const auto guard = [&] {
    if (parts_.review_stop.load() || parts_.market.discovery_generation() != data.generation ||
        parts_.service_generation.load() != data.service_generation) {
      throw ReviewStopped("Pre-trigger analysis stopped");
    }
    if (parts_.hooks.review_check) {
      parts_.hooks.review_check(data);
    }
  };
  guard();

  const std::string context_print = preflight_fingerprint(data.account, *coin, "context");
  const std::string crowd_print = preflight_fingerprint(data.account, *coin, "sentiment");
  const PreliminaryReports::Key context_key{data.account, mint, "context"};
  const PreliminaryReports::Key crowd_key{data.account, mint, "sentiment"};
  if (!preliminary_.get(context_key, context_print).is_null() && !preliminary_.get(crowd_key, crowd_print).is_null()) {
    return;
  }

  data.context = Bot2Context{}.investigate(*view, data.opp);
  data.sentiment = Bot3Sentiment{}.analyze(*view, data.opp);
  data.levels = Bot4Levels{}.map_levels(*view, data.opp, parts_.clock);
  if (parts_.hooks.review_risk) {
    data.risk = parts_.hooks.review_risk(data);
  }
  guard();

  const auto source_of = [](const Extras& extras) {
    const Json* source = extras.find("source");
    return (source != nullptr && source->is_string()) ? source->get<std::string>() : std::string();
  };
  if (source_of(data.context->extras) == CONTEXT_SOURCE) {
    preliminary_.put(context_key, context_print, Json(*data.context), started);
  }
  if (source_of(data.sentiment->extras) == CROWD_SOURCE) {
    preliminary_.put(crowd_key, crowd_print, Json(*data.sentiment), started);
  }
  event("performance", "Pre-trigger context, flow, levels and preliminary risk evaluated", mint, "PREFLIGHT",
        Json{{"account", data.account},
             {"execution_approved", false},
             {"risk_approved", data.risk.is_object() ? data.risk.value("approved", Json(false)) : Json(false)},
             {"risk_reason", data.risk.is_object() ? data.risk.value("reason", Json("")) : Json("")},
             {"started_at_ms", started_wall_ms},
             {"completed_at_ms", parts_.clock.now_ms()}});
}

Json SetupWatch::live_settings_for_fingerprint() const {
  Json settings = parts_.settings ? Json(parts_.settings().snapshot()) : Json::object();
  if (!settings.is_object()) {
    return Json::object();
  }
  Json out = Json::object();
  for (const auto& [key, value] : settings.items()) {
    if (key.empty() || key.front() != '_') {
      out[key] = value;
    }
  }
  return out;
}

std::string SetupWatch::preflight_fingerprint(const std::string& account, const Coin& coin, std::string_view kind) {
  Json exposure = Json::array();
  Json cash = nullptr;
  if (account == "live") {
    exposure = parts_.entries.with([](const EntryState& state) {
      std::vector<std::string> mints;
      for (const auto& [mint, row] : state.positions.items()) {
        mints.push_back(mint);
      }
      std::sort(mints.begin(), mints.end());
      Json list = Json::array();
      for (const std::string& mint : mints) {
        const Json& row = state.positions[mint];
        const auto field = [&](const char* name) { return row.is_object() ? row.value(name, Json()) : Json(); };
        list.push_back(Json::array({mint, field("quantity"), field("trade_id"), field("signature")}));
      }
      return list;
    });
    if (parts_.hooks.live_cash) {
      cash = parts_.hooks.live_cash();
    }
  } else {
    if (parts_.hooks.paper_exposure) {
      exposure = parts_.hooks.paper_exposure();
    }
    if (parts_.hooks.paper_cash) {
      cash = parts_.hooks.paper_cash();
    }
  }
  const Json& evidence = evidence_of(coin);
  Json inputs;
  if (kind == "context") {
    const Json* dex = coin.extras.find("dex");
    inputs = Json{{"regime", evidence.value("regime", Json())},
                  {"venue", dex != nullptr ? *dex : Json()},
                  {"news", coin.news}};
  } else {
    inputs = Json{{"buys", evidence.value("buys", Json())}, {"sells", evidence.value("sells", Json())}};
  }
  const Json payload = Json{{"settings", live_settings_for_fingerprint()},
                            {"generation", parts_.market.discovery_generation()},
                            {"service", parts_.service_generation.load()},
                            {"account", account},
                            {"exposure", std::move(exposure)},
                            {"cash", std::move(cash)},
                            {"inputs", std::move(inputs)}};
  return PreliminaryReports::fingerprint(payload);
}

Json SetupWatch::cached_pretrigger_reports(const std::string& account, const TokenRecord& token, const Coin& coin) {
  Json out = Json::object();
  try {
    if (!fresh_validated(token, parts_.clock.now_ms(), PREFLIGHT_QUOTE_MS)) {
      return out;
    }
    const std::string mint = token.mint.str();
    // Every stage of a review asks, and few tokens have a pre-trigger analysis behind them:
    // without a stored report of either kind there is nothing a fingerprint could match.
    if (!preliminary_.contains({account, mint, "context"}) && !preliminary_.contains({account, mint, "sentiment"})) {
      return out;
    }
    for (const char* kind : {"context", "sentiment"}) {
      Json hit = preliminary_.get({account, mint, kind}, preflight_fingerprint(account, coin, kind));
      if (!hit.is_null()) {
        out[kind] = std::move(hit);
      }
    }
  } catch (...) {
    return Json::object();
  }
  return out;
}

}  // namespace tavrin
