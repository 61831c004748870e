#include "dashboard_server/state_snapshot.h"

#include <sys/stat.h>

#include <boost/pfr/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "execution_and_paper/city.h"
#include "market_data/live_market.h"
#include "market_data/token_listing.h"
#include "platform/json_text.h"
#include "trading_core/activity_record.h"
#include "trading_core/entry_controls.h"
#include "trading_core/number.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"
#include "trading_core/team_tables.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace {

constexpr std::size_t EVENTS_SHOWN = 120;
constexpr int64_t LEDGER_ROWS = 200;
constexpr int64_t NOTIFICATION_AGE_MS = 300000;
// The stage rows the page shows: the newest this many.
constexpr std::size_t PAGE_STAGES_SHOWN = 40;
// A snapshot slower than this logs how long each of its steps took: the dashboard polls it
// every 2.5 s, and a slow one is almost always one step waiting (a lock, a file sync).
constexpr double SLOW_SNAPSHOT_S = 0.25;

// The time each step of one snapshot took, logged when the whole was slow.
class StepTimes {
 public:
  explicit StepTimes(const Clock& clock) : clock_(clock), started_(clock.monotonic()), last_(started_) {}
  void mark(const char* step) {
    const double now = clock_.monotonic();
    steps_.emplace_back(step, now - last_);
    last_ = now;
  }
  void log_if_slow(bool compact) const {
    const double total = last_ - started_;
    if (total < SLOW_SNAPSHOT_S) {
      return;
    }
    std::string text;
    for (const auto& [step, seconds] : steps_) {
      text += fmt::format("{}{} {:.1f} ms", text.empty() ? "" : ", ", step, seconds * 1000.0);
    }
    spdlog::warn("Slow dashboard state{} ({:.0f} ms): {}", compact ? " (compact)" : "", total * 1000.0, text);
  }

 private:
  const Clock& clock_;
  double started_;
  double last_;
  std::vector<std::pair<const char*, double>> steps_;
};

Json field(const Json& mapping, std::string_view key, Json fallback = nullptr) {
  const Json* found = find_member(mapping, key);
  return found == nullptr || found->is_null() ? std::move(fallback) : *found;
}

template <class T>
T call_or(const std::function<T()>& hook, T fallback) {
  return hook ? hook() : std::move(fallback);
}

// A value written as a JSON reply writes it (web::Reply::json).
std::string reply_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The same text appended to `out`: thousands of token texts written into one buffer, instead
// of each into a string of its own that grows step by step.
void append_reply_text(std::string& out, const Json& value) { JsonTextWriter(out).write(value); }

// Whether two JSON values write the same text: the same types (an integer and the equal
// double, or 0.0 and -0.0, compare equal as values but write differently), doubles by their
// bits, mappings member by member in their order.
bool same_json_text(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    return false;
  }
  switch (a.type()) {
    case Json::value_t::object: {
      const Json::object_t& left = a.get_ref<const Json::object_t&>();
      const Json::object_t& right = b.get_ref<const Json::object_t&>();
      if (left.size() != right.size()) {
        return false;
      }
      for (auto i = left.begin(), j = right.begin(); i != left.end(); ++i, ++j) {
        if (i->first != j->first || !same_json_text(i->second, j->second)) {
          return false;
        }
      }
      return true;
    }
    case Json::value_t::array: {
      const Json::array_t& left = a.get_ref<const Json::array_t&>();
      const Json::array_t& right = b.get_ref<const Json::array_t&>();
      if (left.size() != right.size()) {
        return false;
      }
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!same_json_text(left[i], right[i])) {
          return false;
        }
      }
      return true;
    }
    case Json::value_t::number_float: {
      const double left = a.get<double>();
      const double right = b.get<double>();
      return std::memcmp(&left, &right, sizeof left) == 0;
    }
    default:
      return a == b;  // texts byte by byte, and the plain values
  }
}

template <class T>
bool same_tree_text(const T&, const T&) {
  return true;  // not a nested mapping: `same_record` compared it
}
bool same_tree_text(const SharedJson& a, const SharedJson& b) { return a == b || (a && b && same_json_text(*a, *b)); }

// Whether two listing rows write the same text: the same values in every field, nested
// mappings and untyped fields compared exactly (the record comparison takes 1 and 1.0 for
// the same value).
bool same_listing_row(const TokenRecord& a, const TokenRecord& b) {
  if (!same_record(a, b)) {
    return false;
  }
  const auto left = boost::pfr::structure_tie(a);
  const auto right = boost::pfr::structure_tie(b);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (same_tree_text(std::get<I>(left), std::get<I>(right)) && ...);
  }(std::make_index_sequence<boost::pfr::tuple_size_v<TokenRecord>>{});
}

Json empty_city() {
  return Json{{"tick", 0},        {"cash", 0.0},           {"equity", 0.0}, {"realized_pnl", 0.0},
              {"daily_loss", 0.0}, {"positions", Json::array()}, {"pipeline", Json::object()}, {"coins", Json::array()}};
}

}  // namespace

// ---- journal read cache -------------------------------------------------------------------

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                      static_cast<int64_t>(info.st_size), static_cast<uint64_t>(info.st_ino)};
}

JournalReadCache::JournalReadCache(Storage& storage) : storage_(storage) {}

JournalReadCache::Fingerprint JournalReadCache::fingerprint(const std::string& account) const {
  return {file_identity(storage_._path("journal.json")),
          file_identity(storage_._path(account == "live" ? "journal_live.json" : "journal_paper.json"))};
}

std::shared_ptr<const Json> JournalReadCache::rows(std::string_view requested) {
  std::string account(requested);
  std::transform(account.begin(), account.end(), account.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  account = account == "live" ? "live" : "paper";
  std::lock_guard guard(lock_);
  const Fingerprint before = fingerprint(account);
  auto cached = entries_.find(account);
  if (cached != entries_.end() && cached->second.first == before) {
    return cached->second.second;
  }
  auto rows = std::make_shared<const Json>(storage_.account_journal_view(account).rows);
  if (fingerprint(account) == before) {
    entries_[account] = {before, rows};
  } else {
    entries_.erase(account);
  }
  return rows;
}

// ---- snapshot -----------------------------------------------------------------------------

StateSnapshot::StateSnapshot(StateSources sources, StateReads& reads, StateHooks hooks)
    : sources_(std::move(sources)),
      reads_(reads),
      hooks_(std::move(hooks)),
      journals_(*sources_.storage) {}

void StateSnapshot::register_routes(web::Router& router) {
  // The reply's bytes are the build's own, shared by every caller of that build; a caller
  // that accepts gzip gets them packed, packed once per build.
  router.get("/api/state", [this](const web::Request& request) {
    const bool compact = request.query_value("compact") == "1";
    const std::shared_ptr<Built> built =
        shared_build(!compact ? FULL : request.query_value("view") == "page" ? PAGE : COMPACT);
    web::Reply reply;
    reply.content_type = "application/json";
    if (web::accepts_gzip(request)) {
      std::call_once(built->packing,
                     [&built] { built->packed = std::make_shared<const std::string>(web::gzip(built->text)); });
      reply.shared_body = built->packed;
      reply.set_header("Content-Encoding", "gzip");
    } else {
      reply.shared_body = std::shared_ptr<const std::string>(built, &built->text);
    }
    return reply;
  });
  router.get("/api/portfolio/history", [this](const web::Request& request) { return portfolio_route(request); });
  // A call that may have changed state ends the reuse of the builds started before it.
  router.after([this](const web::Request& request, web::Reply&) {
    if (request.method != "GET" && request.method != "HEAD") {
      writes_.fetch_add(1);
    }
  });
}

std::string StateSnapshot::scope_for(const std::string& account, const Json&) const {
  if (account != "live") {
    return "paper";
  }
  return "live:" + call_or<std::string>(hooks_.wallet_public_key, "");
}

struct StateSnapshot::ListTexts {
  bool written = false;  // the lists are here, not in the reply
  std::vector<std::shared_ptr<const std::string>> items;  // each token's text, in the discovered list's order
  std::vector<std::size_t> live;                          // which of them the live list holds, in order

  const std::string& item(std::size_t index) const { return *items[index]; }
};

Json StateSnapshot::state(bool compact) { return assemble(compact, nullptr); }

std::string StateSnapshot::state_body(bool compact) { return shared_build(compact)->text; }

Json StateSnapshot::page_form(Json reply) {
  for (const char* unread : {"analysis_helper_transitions", "bot_activity", "pipeline_transitions", "scout_screenings"}) {
    if (reply.contains(unread)) {
      reply[unread] = Json::array();
    }
  }
  if (Json* health = reply.contains("pipeline_health") ? &reply["pipeline_health"] : nullptr;
      health != nullptr && health->is_object()) {
    Json kept = Json::object();
    for (const char* key : {"running", "paused"}) {
      if (const Json* value = find_member(*health, key)) {
        kept[key] = *value;
      }
    }
    *health = std::move(kept);
  }
  if (Json* stages = reply.contains("market_pipeline") ? &reply["market_pipeline"] : nullptr;
      stages != nullptr && stages->is_array()) {
    // The newest by `updated`, ties in list order (as the page's stable sort keeps them),
    // then back in list order.
    std::vector<std::size_t> order(stages->size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    const auto updated = [stages](std::size_t i) {
      const Json* value = find_member((*stages)[i], "updated");
      return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return updated(a) > updated(b); });
    order.resize(std::min(order.size(), PAGE_STAGES_SHOWN));
    std::sort(order.begin(), order.end());
    Json kept = Json::array();
    for (const std::size_t i : order) {
      const Json& row = (*stages)[i];
      if (!row.is_object()) {
        kept.push_back(row);
        continue;
      }
      Json shown = Json::object();
      for (const char* key : {"mint", "symbol", "stage", "status", "active", "updated"}) {
        if (const Json* value = find_member(row, key)) {
          shown[key] = *value;
        }
      }
      kept.push_back(std::move(shown));
    }
    *stages = std::move(kept);
  }
  return reply;
}

std::shared_ptr<StateSnapshot::Built> StateSnapshot::shared_build(Form form) {
  const bool compact = form != FULL;
  SharedBuild& shared = builds_[form];
  std::unique_lock guard(shared.lock);
  if (sources_.reuse_ms > 0 && shared.built && shared.built_writes == writes_.load() &&
      (sources_.clock->monotonic() - shared.built_started) * 1000.0 < static_cast<double>(sources_.reuse_ms)) {
    return shared.built;
  }
  // Any build numbered after the newest one started so far begins after this call arrived.
  const uint64_t wanted = shared.started + 1;
  while (shared.finished < wanted) {
    if (!shared.building) {
      shared.building = true;
      const uint64_t number = ++shared.started;
      const double started_at = sources_.clock->monotonic();
      const uint64_t writes = writes_.load();
      guard.unlock();
      auto built = std::make_shared<Built>();
      try {
        built->text = form == PAGE ? reply_text(page_form(assemble(true, nullptr, true))) : build_body(compact);
      } catch (...) {
        // The waiters start their own builds; this caller gets the error.
        guard.lock();
        shared.building = false;
        shared.finished_cv.notify_all();
        throw;
      }
      guard.lock();
      shared.building = false;
      shared.finished = number;
      shared.built = built;
      shared.built_started = started_at;
      shared.built_writes = writes;
      shared.finished_cv.notify_all();
      break;
    }
    ++shared.waiting;
    shared.finished_cv.wait(guard);
    --shared.waiting;
  }
  return shared.built;
}

std::size_t StateSnapshot::waiting_for_build(bool compact) {
  SharedBuild& shared = builds_[compact ? 1 : 0];
  std::lock_guard guard(shared.lock);
  return shared.waiting;
}

std::string StateSnapshot::build_body(bool compact) {
  ListTexts texts;
  const Json reply = assemble(compact, &texts);
  if (!texts.written) {
    return reply_text(reply);
  }
  // The object written member by member, exactly as dumping it whole would, with the two
  // lists' texts in their places. The lists are most of the reply: room for them is made
  // once, so the text is not copied over and over while it grows.
  std::size_t list_bytes = 0;
  for (const auto& item : texts.items) {
    list_bytes += item->size() + 1;
  }
  for (const std::size_t index : texts.live) {
    list_bytes += texts.item(index).size() + 1;
  }
  std::string body;
  body.reserve(list_bytes + 256 * 1024);
  body += '{';
  // `count` token texts as a JSON list; `index_at(i)` is the i-th one's place in `texts.items`.
  const auto write_list = [&body, &texts](std::size_t count, auto&& index_at) {
    body += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        body += ',';
      }
      body += texts.item(index_at(i));
    }
    body += ']';
  };
  for (const auto& [key, value] : reply.items()) {
    if (body.size() > 1) {
      body += ',';
    }
    append_reply_text(body, Json(key));
    body += ':';
    if (key == "discovered_tokens") {
      write_list(texts.items.size(), [](std::size_t i) { return i; });
    } else if (key == "live_tokens") {
      write_list(texts.live.size(), [&texts](std::size_t i) { return texts.live[i]; });
    } else {
      append_reply_text(body, value);
    }
  }
  body += '}';
  return body;
}

Json StateSnapshot::assemble(bool compact, ListTexts* texts, bool page) {
  const Clock& clock = *sources_.clock;
  const int64_t now_ms = clock.now_ms();
  Json settings = sources_.settings->snapshot();
  const std::string account = string_at(settings, "account", "paper");
  const bool live = account == "live";
  const std::string strategy = string_at(settings, "primary_strategy");

  StepTimes steps(clock);
  // Paper account holder: its snapshot and the newest events, under its lock (inside).
  TavrinCity* city = sources_.city ? sources_.city() : nullptr;
  Json city_snapshot = city != nullptr ? city->snapshot() : empty_city();
  std::vector<Json> recent_events = city != nullptr ? city->recent_events(EVENTS_SHOWN) : std::vector<Json>{};
  const Json live_rows = reads_.live_positions();

  steps.mark("paper account and live positions");
  // Opening times of the selected account's positions.
  Json opened_at = Json::object();
  std::vector<std::string> held_mints;
  for (const Json& position : city_snapshot["positions"]) {
    const std::string mint = string_at(position, "symbol", string_at(position, "mint"));
    held_mints.push_back(mint);
    if (!live) {
      opened_at[mint] = field(position, "timestamp");
    }
  }
  if (live_rows.is_object()) {
    for (const auto& [mint, row] : live_rows.items()) {
      held_mints.push_back(mint);
      if (live) {
        opened_at[mint] = field(row, "timestamp");
      }
    }
  }
  Json wallet = live ? call_or<Json>(hooks_.cached_wallet, Json{{"sol", 0}, {"tokens", Json::array()}})
                           : Json{{"sol", 0}, {"tokens", Json::array()}};
  if (live) {
    for (const Json& holding : field(wallet, "tokens", Json::array())) {
      if (const std::string mint = string_at(holding, "mint"); !mint.empty()) {
        held_mints.push_back(mint);
      }
    }
  }

  steps.mark("wallet");
  // Market service: priority mints, token copies, SOL price (each under its lock, inside).
  // Only held mints are ever looked up (position marks and the wallet's valuation), so only
  // their records are copied. The readiness report's counts are taken from the records in
  // place, and only the full form without a listing of the market service's own copies the
  // visible records. The registry is walked a slice at a time, so the market lock is never
  // held for a pass over the whole registry. The same walk takes the market health's and the
  // Scout statistics' counts, which would otherwise walk the registry twice more (one of
  // them in a single hold of the lock) on every snapshot.
  const std::unordered_set<std::string> held(held_mints.begin(), held_mints.end());
  const bool list_registry = !compact && !hooks_.token_listing;
  ReadinessTally tally(now_ms);
  MarketCounts counts;
  std::vector<TokenRecord> registry_listing;
  std::unordered_map<std::string, TokenRecord> by_mint;
  double sol_price = 0.0;
  if (sources_.market != nullptr) {
    sources_.market->set_priority_mints(held_mints);
    if (list_registry) {
      // Sized first, so the copies are not moved about by a growing list under the lock.
      std::lock_guard guard(sources_.market->lock);
      registry_listing.reserve(sources_.market->tokens_locked().size() + 64);
    }
    const ScopeWindow window(settings);
    std::unique_lock facts_guard(facts_lock_, std::try_to_lock);
    std::vector<RecordFacts>* kept = facts_guard.owns_lock() ? &facts_ : nullptr;
    std::size_t place = 0;
    sources_.market->read_tokens_sliced([&](const TokenRecord& record) {
      if (kept != nullptr) {
        if (place >= kept->size()) {
          kept->resize(place + 1);
        }
        RecordFacts& facts = (*kept)[place++];
        if (facts.stamp.value == 0 || !(facts.stamp == record.change_stamp) || !(facts.mint == record.mint) ||
            facts.window_low != window.low || facts.window_high != window.high) {
          facts.mint = record.mint;
          facts.stamp = record.change_stamp;
          facts.window_low = window.low;
          facts.window_high = window.high;
          facts.readiness = ReadinessTally::facts_of(record);
          facts.counts = MarketCounts::facts_of(record, window);
        }
        tally.add(facts.readiness);
        counts.add(facts.counts);
      } else {
        tally.add(record);
        counts.add(record, window);
      }
      if (held.contains(record.mint.str())) {
        by_mint.emplace(record.mint.str(), record);
      }
      if (list_registry && !record._discovery_hidden.value_or(false)) {
        registry_listing.push_back(record);
      }
    });
    if (kept != nullptr) {
      kept->resize(place);
    }
    if (facts_guard.owns_lock()) {
      facts_guard.unlock();
    }
    sol_price = sources_.market->cached_sol_price_usd();
  }
  const auto token_json = [&by_mint](const std::string& mint) {
    auto found = by_mint.find(mint);
    return found == by_mint.end() ? Json::object() : to_json(found->second, TokenJson::Public);
  };

  steps.mark("market");
  // Paper positions, valued at the market price (else their entry).
  double paper_open_pnl = 0.0;
  double marked_value = 0.0;
  Json paper_positions = Json::array();
  for (const Json& position : city_snapshot["positions"]) {
    Json row = position;
    const std::string mint = string_at(position, "symbol", string_at(position, "mint"));
    const Json token = token_json(mint);
    const double entry = number_at(position, "entry");
    const double market_price = number_at(token, "price");
    const double current = market_price > 0.0 ? market_price : entry;
    const double quantity = number_at(position, "quantity");
    const double cost = find_member(position, "cost_usd") != nullptr ? number_at(position, "cost_usd") : entry * quantity;
    const double pnl = current * quantity - cost;
    // The estimate the exit monitor keeps on the position; {} until its first pass.
    const Json* estimate = find_member(position, "paper_exit_estimate");
    row["paper_exit_estimate"] = estimate != nullptr && estimate->is_object() ? *estimate : Json::object();
    row["current_price"] = current;
    row["pnl_usd"] = pnl;
    row["pnl_pct"] = cost != 0.0 ? Json(pnl / cost) : Json(nullptr);
    row["price_updated_at"] = field(token, "price_updated_at");
    row["estimated_pnl"] = true;
    row["win_probability"] = reads_.win_probability(string_at(position, "strategy", "momentum"),
                                                    number_at(position, "raw_probability", 0.55), "paper",
                                                    field(position, "entry_features", Json::object()));
    paper_open_pnl += pnl;
    marked_value += current * quantity;
    paper_positions.push_back(std::move(row));
  }
  const std::size_t paper_position_count = paper_positions.size();
  city_snapshot["positions"] = std::move(paper_positions);
  if (!live) {
    city_snapshot["equity"] = number_at(city_snapshot, "cash") + marked_value;
  }

  // Live positions.
  Json live_view = Json::object();
  double live_open_pnl = 0.0;
  if (live_rows.is_object()) {
    for (const auto& [mint, row] : live_rows.items()) {
      const Json token = token_json(mint);
      double current = number_at(token, "price");
      if (!(current > 0.0)) {
        current = number_at(row, "price");
      }
      const Json mark = position_mark(row, Json(current), Json(sol_price));
      Json view = row;
      view["live_exit_estimate"] = hooks_.held_exit_view ? hooks_.held_exit_view(mint, row, token) : Json::object();
      view["symbol"] = string_at(token, "symbol", string_at(row, "symbol", mint));
      const double raw = find_member(row, "raw_probability") != nullptr ? number_at(row, "raw_probability")
                                                                    : number_at(row, "entry_probability", 0.55);
      view["win_probability"] =
          reads_.win_probability(string_at(row, "strategy", "momentum"), raw, "live",
                                 field(row, "entry_features", Json::object()));
      view["entry_price"] = number_at(row, "fill_accounting_version") == 2 ? field(row, "price") : field(row, "quote_price");
      view["cost_usd"] = field(mark, "cost_usd");
      view["quantity"] = field(row, "buy_token_delta", field(row, "quantity"));
      view["current_price"] = current;
      view["pnl_pct"] = field(mark, "pnl_pct");
      view["pnl_sol"] = sol_price > 0.0 ? Json(number_at(mark, "pnl_usd") / sol_price) : Json(nullptr);
      view["pnl_usd"] = field(mark, "pnl_usd");
      view["estimated_pnl"] = true;
      view["pnl_cost_source"] = field(mark, "cost_source");
      view["position_value_usd"] = std::max(0.0, number_at(mark, "position_value_usd"));
      view["amount_usd"] = find_member(row, "amount_usd") != nullptr ? field(row, "amount_usd")
                                                                 : Json(number_at(row, "amount_sol") * sol_price);
      view["price_updated_at"] = field(token, "price_updated_at");
      view["price_source"] = string_at(token, "price_source", "unknown");
      live_open_pnl += number_at(view, "pnl_usd");
      live_view[mint] = std::move(view);
    }
  }

  steps.mark("positions");
  // Live realised profit from the live journal (through the cache). The sum is kept with the
  // rows it was taken from: the cache hands out the same rows until a journal file changes.
  const std::shared_ptr<const Json> live_journal = journals_.rows("live");
  double live_realized = 0.0;
  bool summed = false;
  {
    std::lock_guard guard(realized_lock_);
    if (realized_rows_ == live_journal) {
      live_realized = realized_sum_;
      summed = true;
    }
  }
  if (!summed) {
    for (const Json& row : *live_journal) {
      const std::string action = string_at(row, "action");
      const std::string status = string_at(row, "status");
      if (string_at(row, "account") == "live" && (action == "CLOSE" || action == "PARTIAL_CLOSE" || action == "SELL") &&
          status != "submitted" && status != "pending" && status != "failed" && status != "rejected") {
        live_realized += number_at(row, "pnl_usd");
      }
    }
    std::lock_guard guard(realized_lock_);
    realized_rows_ = live_journal;
    realized_sum_ = live_realized;
  }

  steps.mark("live journal");
  // Events and notifications.
  const bool hide_simulation = find_member(settings, "show_paper_sim_alerts") != nullptr &&
                               settings["show_paper_sim_alerts"] == Json(false);
  Json events = Json::array();
  for (Json& event : recent_events) {
    const Json* extra = find_member(event, "extra");
    if (hide_simulation && extra != nullptr && is_set(find_member(*extra, "simulation_only"))) {
      continue;
    }
    events.push_back(std::move(event));
  }
  const int64_t strategy_epoch = sources_.strategy_epochs != nullptr ? sources_.strategy_epochs->get(account, strategy) : 0;
  const int64_t momentum_epoch = sources_.momentum_epochs != nullptr ? sources_.momentum_epochs->get(account, strategy) : 0;
  const bool near_cross = is_set(find_member(settings, "near_ema_cross_enabled"));
  Json strategy_events = Json::array();
  for (const Json& note : call_or<std::vector<Json>>(hooks_.strategy_notifications, {})) {
    const Json extra = field(note, "extra", Json::object());
    const double ts = number_at(note, "ts");
    if (static_cast<double>(now_ms) - ts <= NOTIFICATION_AGE_MS && string_at(extra, "account") == account &&
        string_at(extra, "strategy") == strategy && true_at(extra, "strategy_triggered") &&
        is_set(find_member(extra, "near_ema_confirmed")) == near_cross && ts > static_cast<double>(strategy_epoch)) {
      strategy_events.push_back(note);
    }
  }
  Json momentum_events = Json::array();
  if (true_at(settings, "momentum_watch_enabled")) {
    for (const Json& note : call_or<std::vector<Json>>(hooks_.momentum_notifications, {})) {
      const Json extra = field(note, "extra", Json::object());
      const double ts = number_at(note, "ts");
      if (string_at(extra, "account") == account && string_at(extra, "strategy") == strategy &&
          static_cast<double>(now_ms) - ts <= NOTIFICATION_AGE_MS && ts > static_cast<double>(momentum_epoch)) {
        momentum_events.push_back(note);
      }
    }
  }

  steps.mark("notifications");
  // Rejection history files, shared with the storage's cache (read again only when changed).
  const std::shared_ptr<const Json> rejection_file = sources_.storage->load_shared("rejections.json");
  static const Json no_rows = Json::array();
  static const Json no_stats = Json::object();
  const Json& rejections = rejection_file && rejection_file->is_array() ? *rejection_file : no_rows;
  Json priority_rejections = Json::array();
  for (std::size_t i = rejections.size() > 200 ? rejections.size() - 200 : 0; i < rejections.size(); ++i) {
    priority_rejections.push_back(rejections[i]);
  }
  const std::shared_ptr<const Json> alert_file = sources_.storage->load_shared("rejection_alert_stats.json");
  const Json& alert_stats = alert_file ? *alert_file : no_stats;

  steps.mark("rejections");
  // Activity ledger: pipeline status, transitions and activity.
  // The ledger's own kept rows, shared: only the forms that show them whole copy them.
  // The page shows only the pipeline of the rows, for which their stage columns are enough.
  static const ActivityRecord::RowList no_ledger_rows;
  std::shared_ptr<const ActivityRecord::RowList> ledger_rows;
  std::vector<ActivityRecord::StageRow> stages;
  if (sources_.activity != nullptr) {
    try {
      if (page) {
        stages = sources_.activity->recent_stages(account, LEDGER_ROWS);
      } else {
        ledger_rows = sources_.activity->recent_rows(account, LEDGER_ROWS);
      }
    } catch (const std::exception&) {
      // Display only: an unreadable ledger shows no activity.
      ledger_rows = nullptr;
      stages.clear();
    }
  }
  const ActivityRecord::RowList& ledger = ledger_rows ? *ledger_rows : no_ledger_rows;
  // The page form leaves the transitions out: they are not built for it.
  Json transitions = Json::array();
  for (auto it = ledger.rbegin(); !page && it != ledger.rend(); ++it) {
    const Json& row = **it;
    const Json correlation = field(row, "correlation");
    transitions.push_back(Json{{"stage", field(row, "role")},
                               {"mint", field(row, "mint")},
                               {"updated", field(row, "ts")},
                               {"kind", "enter"},
                               {"run_id", correlation.is_null() ? Json(field(row, "id").dump()) : correlation},
                               {"reason", field(field(row, "payload", Json::object()), "reason")}});
  }
  Json pipeline = Json::array();
  std::set<std::string> roles_seen;
  // The newest row of each role, newest first.
  const auto add_stage = [&](const std::string& role, const Json& mint, const Json& updated, double ts,
                             const Json& kind) {
    if (role.empty() || !roles_seen.insert(role).second) {
      return;
    }
    pipeline.push_back(Json{{"stage", role},
                            {"symbol", mint},
                            {"mint", mint},
                            {"updated", updated},
                            {"active", static_cast<double>(now_ms) - ts < 2000.0},
                            {"authority", std::string(authority_of(role).value_or(""))},
                            {"status", kind}});
  };
  for (const ActivityRecord::SharedRow& shared_row : ledger) {
    const Json& row = *shared_row;
    add_stage(string_at(row, "role"), field(row, "mint"), field(row, "ts"), number_at(row, "ts"), field(row, "kind"));
  }
  for (const ActivityRecord::StageRow& stage : stages) {
    add_stage(stage.role, stage.mint, Json(stage.ts), stage.ts, Json(stage.kind));
  }
  Json agent_counts = Json::object();
  Json authority = Json::object();
  for (std::string_view role : ROLES) {
    agent_counts[std::string(role)] = roles_seen.contains(std::string(role)) ? 1 : 0;
  }
  for (const auto& [role, text] : AUTHORITY) {
    authority[std::string(role)] = text;
  }

  steps.mark("activity ledger");
  // Entry controls.
  Json blockers = reads_.entry_blockers(account);
  ReadinessInputs inputs;
  inputs.services_running = call_or<bool>(hooks_.services_running, false);
  inputs.positions = live ? static_cast<int64_t>(live_rows.is_object() ? live_rows.size() : 0)
                          : static_cast<int64_t>(paper_position_count);
  inputs.live_enabled = call_or<bool>(hooks_.live_execution_enabled, false);
  inputs.recent = blockers;
  inputs.schedule_open = reads_.schedule_open();
  inputs.now_ms = now_ms;
  Json entry_readiness = readiness(settings, tally, inputs);

  steps.mark("entry controls");
  // Token lists: the market service's listing, else the registry's visible records.
  Json discovered = Json::array();
  Json live_tokens = Json::array();
  if (!compact) {
    std::vector<TokenRecord> listing = hooks_.token_listing ? hooks_.token_listing() : std::move(registry_listing);
    // The list's "discovery_eligible": the typed flag, else a leftover raw value.
    const auto eligible = [](const TokenRecord& token) {
      return token.discovery_eligible ? *token.discovery_eligible : is_set(token.extra("discovery_eligible"));
    };
    if (texts != nullptr) {
      // Each token's text serves both lists, and is written (straight from its row, no tree
      // of any token built) only when the row differs from the one its kept text was written
      // from.
      texts->written = true;
      texts->items.reserve(listing.size());
      std::lock_guard listed_guard(listed_lock_);
      const uint64_t pass = ++listings_;
      for (TokenRecord& token : listing) {
        if (eligible(token)) {
          texts->live.push_back(texts->items.size());
        }
        ListedText& kept = listed_[token.mint.str()];
        if (!kept.text || !same_listing_row(kept.row, token)) {
          std::string text;
          append_json_text(text, token, TokenJson::Public);
          kept.text = std::make_shared<const std::string>(std::move(text));
          kept.row = std::move(token);
        }
        kept.seen = pass;
        texts->items.push_back(kept.text);
      }
      std::erase_if(listed_, [pass](const auto& entry) { return entry.second.seen != pass; });
    } else {
      for (const TokenRecord& token : listing) {
        Json row = to_json(token, TokenJson::Public);
        if (eligible(token)) {
          live_tokens.push_back(row);
        }
        discovered.push_back(std::move(row));
      }
    }
  }

  steps.mark("token lists");
  Json feed = sources_.market != nullptr ? sources_.market->health(counts)
                                              : call_or<Json>(hooks_.feed_health, Json::object());
  const Json scout = sources_.market != nullptr ? counts.scout_statistics() : reads_.scout_stats();
  Json health = reads_.pipeline_health();
  if (!health.is_object()) {
    health = Json::object();
  }
  health["running"] = reads_.engine_running();
  health["paused"] = true_at(settings, "engine_analysis_paused");

  const int64_t generation = sources_.market != nullptr ? sources_.market->discovery_generation() : 0;
  Json helper_transitions = Json::array();
  for (const Json& event : page ? Json::array() : reads_.stage_trace_events()) {
    if (static_cast<int64_t>(number_at(event, "generation")) == generation) {
      helper_transitions.push_back(event);
    }
  }

  steps.mark("engine and feed health");
  // The portfolio point of this snapshot, for the selected account's curve.
  const Valuation valuation = live ? live_valuation(wallet, by_mint, sol_price, now_ms)
                                   : paper_valuation(number_at(city_snapshot, "equity"));
  Json portfolio = sources_.portfolio->history(scope_for(account, wallet), valuation, "1d");

  steps.mark("portfolio history");
  Json reply = Json::object();
  // Room for every field up front: growing an ordered object copies its members (their keys
  // are const, so the vector cannot move them), which here would copy both token lists.
  reply.get_ref<Json::object_t&>().reserve(64);
  reply["portfolio"] = std::move(portfolio);
  reply["city"] = std::move(city_snapshot);
  reply["buy_pause"] = sources_.entry_pause != nullptr ? sources_.entry_pause->snapshot().to_json()
                                                       : BuyPauseSnapshot{}.to_json();
  steps.mark("reply fields");
  // The page shows the newest rows alone: only those are built for it.
  reply["market_pipeline"] = page ? reads_.market_pipeline_newest(PAGE_STAGES_SHOWN) : reads_.market_pipeline();
  steps.mark("engine stages");
  reply["discovery_epoch"] = sources_.market != nullptr ? Json(sources_.market->discovery_epoch()) : Json("");
  reply["discovery_started_at"] = sources_.market != nullptr ? sources_.market->discovery_started_at() : 0;
  reply["discovery_generation"] = generation;
  reply["pipeline_health"] = std::move(health);
  reply["pipeline_transitions"] = std::move(transitions);
  reply["analysis_helper_transitions"] = std::move(helper_transitions);
  reply["scout_screenings"] = page ? Json::array() : reads_.scout_screenings();
  reply["pipeline_queue"] = reads_.pipeline_queue();
  steps.mark("screenings and engine queue");
  // One "found": the Scout statistics' own count, which `discovered` also reports.
  reply["pipeline_stats"] = Json{{"matching_filters", number_at(field(feed, "discovery_counts", Json::object()), "matching")},
                                 {"discovered", number_at(scout, "found")},
                                 {"found", number_at(scout, "found")},
                                 {"scout_checked", number_at(scout, "scout_checked")},
                                 {"quality_eligible", number_at(scout, "quality_eligible")},
                                 {"scout_eligible", reads_.scan_opportunities()},
                                 {"pending", reads_.pending_reviews()},
                                 {"inspected", reads_.inspected_reviews()}};
  reply["live_realized_pnl"] = live_realized;
  reply["paper_open_pnl"] = paper_open_pnl;
  reply["live_open_pnl"] = live_open_pnl;
  reply["live_positions_view"] = live_view;
  reply["events"] = std::move(events);
  reply["strategy_events"] = std::move(strategy_events);
  reply["rejection_count"] = rejections.size();
  reply["rejection_alert_total"] = number_at(alert_stats, account);
  reply["priority_rejections"] = std::move(priority_rejections);
  reply["live"] = call_or<Json>(hooks_.executor_status, Json{{"enabled", false}, {"configured", false}});
  steps.mark("executor status");
  reply["settings"] = std::move(settings);
  reply["live_events"] = sources_.market != nullptr ? Json(sources_.market->recent_events(EVENTS_SHOWN)) : Json::array();
  steps.mark("market events");
  reply["live_tokens"] = std::move(live_tokens);
  reply["discovered_tokens"] = std::move(discovered);
  reply["top30_market"] = sources_.market != nullptr
                              ? sources_.market->top30_snapshot().to_json()
                              : Json{{"coins", Json::array()}, {"updated_at", 0}, {"error", ""}, {"count", 0}};
  const double market_updated_at = number_at(feed, "market_updated_at");
  reply["market_feed"] = std::move(feed);
  steps.mark("top 30 and token lists");
  reply["entry_diagnostics"] = reads_.entry_diagnostics();
  steps.mark("entry diagnostics");
  reply["entry_blockers"] = std::move(blockers);
  reply["entry_readiness"] = std::move(entry_readiness);
  steps.mark("reply fields");
  reply["priority_tokens"] = call_or<Json>(hooks_.priority_tokens, Json::array());
  steps.mark("priority rows");
  reply["momentum_watch_tokens"] = call_or<Json>(hooks_.momentum_watch_tokens, Json::array());
  steps.mark("momentum rows");
  reply["strategy_clear_epoch"] = strategy_epoch;
  reply["momentum_events"] = std::move(momentum_events);
  reply["momentum_clear_epoch"] = momentum_epoch;
  reply["live_positions"] = std::move(live_view);
  reply["pipeline"] = std::move(pipeline);
  reply["agent_counts"] = std::move(agent_counts);
  Json bot_activity = Json::array();
  for (std::size_t i = 0; !page && i < ledger.size(); ++i) {
    bot_activity.push_back(*ledger[i]);
  }
  reply["bot_activity"] = std::move(bot_activity);
  reply["position_opened_at"] = std::move(opened_at);
  reply["bot_authority"] = std::move(authority);
  reply["live_wallet"] = std::move(wallet);
  reply["sol_price_usd"] = sol_price;
  reply["market_updated_at"] = market_updated_at;
  reply["onchain_monitor"] = call_or<Json>(hooks_.onchain_monitor, Json::object());
  steps.mark("reply fields");
  reply["connections"] = call_or<Json>(hooks_.connections, Json::object());
  steps.mark("connections");
  // The outside providers whose last call failed, for the dashboard's one line each.
  reply["provider_errors"] = reads_.provider_errors();
  steps.mark("provider errors");
  steps.log_if_slow(compact);
  return reply;
}

web::Reply StateSnapshot::portfolio_route(const web::Request& request) {
  const std::string period = request.has_query("period") ? request.query_value("period") : "1d";
  if (!is_portfolio_period(period)) {
    return web::Reply::json(Json{{"error", UNKNOWN_PORTFOLIO_PERIOD}}, 400);
  }
  const std::string account = sources_.settings->text("account", "paper");
  Valuation valuation;
  Json wallet = Json{{"sol", 0}, {"tokens", Json::array()}};
  if (account == "live") {
    wallet = call_or<Json>(hooks_.cached_wallet, wallet);
    std::unordered_map<std::string, TokenRecord> by_mint;
    double sol_price = 0.0;
    if (sources_.market != nullptr) {
      // Only the wallet's holdings are valued: their records, not the registry's.
      for (const Json& holding : field(wallet, "tokens", Json::array())) {
        const std::string mint = string_at(holding, "mint");
        if (mint.empty() || by_mint.contains(mint)) {
          continue;
        }
        if (std::optional<TokenRecord> token = sources_.market->token_copy(mint)) {
          by_mint.emplace(mint, std::move(*token));
        }
      }
      sol_price = sources_.market->cached_sol_price_usd();
    }
    valuation = live_valuation(wallet, by_mint, sol_price, sources_.clock->now_ms());
  } else {
    TavrinCity* city = sources_.city ? sources_.city() : nullptr;
    double equity = 0.0;
    if (city != nullptr) {
      std::lock_guard guard(city->lock());
      equity = city->state.equity;
    }
    valuation = paper_valuation(equity);
  }
  Json reply = sources_.portfolio->history(scope_for(account, wallet), valuation, period);
  reply["account"] = account;
  return web::Reply::json(std::move(reply));
}

}  // namespace tavrin
