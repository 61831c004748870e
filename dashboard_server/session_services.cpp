#include "dashboard_server/session_services.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "agent_engine/live_engine.h"
#include "dashboard_server/live_fill_check.h"
#include "dashboard_server/paper_objects.h"
#include "dashboard_server/settings_record.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/executor.h"
#include "execution_and_paper/helius_monitor.h"
#include "execution_and_paper/whale_tracker.h"
#include "market_data/live_market.h"
#include "market_data/priority_watchlist.h"
#include "trading_core/momentum_watch.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/runtime.h"
#include "trading_core/entry_controls.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr auto IDLE_STEP = 250ms;
constexpr std::size_t HOUSEKEEPING_EVENTS = 120;

inline constexpr const char* LIVE_READY_TEXT =
    "LIVE AUTO-TRADING READY at startup; candidates must pass eight-role decision path, risk, sizing, and "
    "transaction-confirmation checks.";

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// LIVE_AGENT_INTERVAL in seconds (default 1), kept within 0.1..1.0.
double scan_interval(const EnvStore& env) {
  double interval = 1.0;
  if (const std::optional<std::string> text = env.get("LIVE_AGENT_INTERVAL")) {
    try {
      std::size_t used = 0;
      const double value = std::stod(*text, &used);
      if (used > 0 && std::isfinite(value)) {
        interval = value;
      }
    } catch (const std::exception&) {
      // An unreadable value keeps the default.
    }
  }
  return std::clamp(interval, 0.1, 1.0);
}

}  // namespace

void name_current_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

SessionServices::SessionServices(SessionServiceParts parts) : parts_(std::move(parts)) {
  if (!parts_.momentum_watch) {
    throw ValueError("The market services need the engine's momentum watch");
  }
}

SessionServices::~SessionServices() {
  stop_.stop();
  std::vector<std::pair<std::string, std::thread>> threads;
  std::thread initial;
  {
    std::lock_guard lock(loops_lock_);
    threads = std::move(threads_);
    initial = std::move(initial_prices_);
  }
  for (auto& [name, thread] : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  if (initial.joinable()) {
    initial.join();
  }
}

bool SessionServices::market_paused() const {
  return parts_.market.services_are_paused();
}

// ---- pause and first start --------------------------------------------------------------------

void SessionServices::pause_market_services(bool paused) {
  // Resume only: the whale tracker restarts its threads that are not alive.
  if (!paused) {
    parts_.whale_tracker.start();
  }
  LiveAgentEngine& engine = parts_.engine;
  if (paused) {
    engine.service_generation.fetch_add(1);
    engine._review_stop.store(true);
  } else {
    engine._review_stop.store(false);
  }
  parts_.market.pause_services(paused);  // and its candle history worker
  engine.services_paused.store(paused);
  if (const std::shared_ptr<PaperMarket> paper = parts_.paper_market()) {
    set_paper_paused(*paper, paused);
  }
  parts_.wallet_monitor.set_services_paused(paused);
  if (paused) {
    // The launchpad socket closes and counts as disconnected from now on; its loop idles and
    // connects again once services resume.
    parts_.market.close_pump_socket();
  }
}

void SessionServices::start_session_engines() {
  // 1. The settings, saved whole.
  parts_.settings.save();
  // 2. The dashboard's loops, once per process.
  start_loops();
  // 3. Live readiness, when automatic live trading is on.
  if (parts_.settings.text("account", "paper") == "live" && parts_.settings.flag("bot_enabled", false)) {
    std::vector<std::string> blockers;
    if (!parts_.executor.enabled()) {
      blockers.emplace_back("LIVE_TRADING_ENABLED is false");
    }
    if (!(parts_.wallet_configured && parts_.wallet_configured())) {
      blockers.emplace_back("Solana wallet is not configured");
    }
    if (!blockers.empty()) {
      std::string joined;
      for (const std::string& blocker : blockers) {
        joined += (joined.empty() ? "" : "; ") + blocker;
      }
      parts_.event("error", "LIVE AUTO-TRADING NOT READY: " + joined, "EXECUTION",
                   Json{{"blockers", blockers}});
    } else {
      parts_.event("system", LIVE_READY_TEXT, "EXECUTION", Json{{"account", "live"}, {"ready", true}});
    }
  }
  // 4. The market service: candle history, token data, held-position quotes, maintenance,
  // discovery and the PumpPortal stream.
  parts_.market.start();
  // 5. The wallet monitor.
  parts_.wallet_monitor.start();
  // 6. One reference-price pass of its own.
  {
    std::lock_guard lock(loops_lock_);
    if (initial_prices_.joinable()) {
      initial_prices_.join();  // an earlier start's pass; it ends on its own
    }
    initial_prices_ = std::thread([this] {
      name_current_thread("initial-reference-prices");
      try {
        reference_prices_turn();
      } catch (const std::exception&) {
        // The one-shot pass ends on any failure.
      }
    });
  }
  // 7. The current paper market (its quote worker, then its exit monitor).
  if (const std::shared_ptr<PaperMarket> paper = parts_.paper_market()) {
    start_paper_market(*paper);
  }
  // 8. The engine: its exit monitor, then its scan loop.
  parts_.engine.start(scan_interval(parts_.runtime.env()));
}

// ---- the agents' analysis pause ---------------------------------------------------------------

void SessionServices::analysis_pause(bool paused) {
  LiveAgentEngine& engine = parts_.engine;
  std::lock_guard entry(engine._entry_lock());
  const std::shared_ptr<PaperMarket> paper = parts_.paper_market();
  std::unique_lock<std::recursive_mutex> paper_guard;
  if (paper) {
    paper_guard = std::unique_lock(paper_lock(*paper));
  }
  if (parts_.settings.flag("engine_analysis_paused", false) != paused) {
    // The file first: a failed save leaves the record as it was.
    std::lock_guard storage(parts_.storage.LOCK());
    Json copy = parts_.settings.snapshot();
    copy["engine_analysis_paused"] = paused;
    parts_.storage.save_json(SETTINGS_FILE, copy);
    parts_.settings.set("engine_analysis_paused", paused);
  }
  engine.service_generation.fetch_add(1);
  if (paused) {
    engine._review_stop.store(true);
  } else if (!engine.services_paused.load()) {
    engine._review_stop.store(false);
  }
}

// ---- discovery reset --------------------------------------------------------------------------

std::optional<Json> SessionServices::refresh_tokens(bool automatic) {
  std::lock_guard refresh(refresh_lock_);
  // 1. The paper positions' mints, before the entry lock.
  std::vector<std::string> paper_mints;
  if (const std::shared_ptr<TavrinCity> city = parts_.city()) {
    paper_mints = paper_position_mints(*city);
  }
  // The momentum watch's rows of the current scope (the book has its own leaf lock).
  std::vector<Json> watch_rows;
  if (const std::shared_ptr<MomentumWatch> book = parts_.momentum_watch()) {
    // The scope as the engine names it when it feeds the book.
    const WatchSettings scope = WatchSettings::from_settings(parts_.settings);
    watch_rows = book->snapshot(scope.account, scope.primary_strategy, parts_.runtime.clock().now_ms());
  }
  // 2. The entry lock: the manual reset waits, the timed one gives up for this turn.
  LiveAgentEngine& engine = parts_.engine;
  std::unique_lock entry(engine._entry_lock(), std::defer_lock);
  if (automatic) {
    if (!entry.try_lock()) {
      return std::nullopt;
    }
  } else {
    entry.lock();
  }
  // 3. The retained mints, the reset, and the engine's marks and stage buckets cleared. The
  // momentum watch rows of the current scope are kept, so a watched coin is not lost.
  std::set<std::string, std::less<>> retained(paper_mints.begin(), paper_mints.end());
  EntryState& state = engine.entries().state_locked();
  for (const auto& [mint, row] : state.positions.items()) {
    retained.insert(mint);
  }
  retained.insert(state.pending_entries.begin(), state.pending_entries.end());
  for (const Json& row : watch_rows) {
    if (const Json* mint = find_member(row, "mint"); mint != nullptr && mint->is_string()) {
      retained.insert(mint->get<std::string>());
    }
  }
  {
    std::lock_guard market(parts_.market.lock);
    const MarketWatches& watches = parts_.market.watches();
    retained.insert(watches.positions_locked().begin(), watches.positions_locked().end());
    retained.insert(watches.priority_locked().begin(), watches.priority_locked().end());
  }
  if (parts_.watchlist != nullptr) {
    for (std::string& mint : parts_.watchlist->row_mints()) {
      retained.insert(std::move(mint));
    }
  }
  const std::size_t count = parts_.market.reset_discovery(retained);
  state.last_scan.clear();
  for (StageMap& bucket : state.stage_history) {
    bucket.clear();
  }
  for (StageMap& bucket : state.stage_activity) {
    bucket.clear();
  }
  entry.unlock();

  // 4. The next timed reset, the notice, the save.
  const Clock& clock = parts_.runtime.clock();
  const int64_t now_ms = clock.now_ms();
  const double minutes = parts_.settings.number_or("token_refresh_minutes", 15.0);
  Json notice{{"id", std::to_string(now_ms * 1000000LL)},
              {"ts", now_ms},
              {"count", count},
              {"message", std::to_string(count) + " Tokens has been refreshed"},
              {"automatic", automatic}};
  parts_.settings.update([&](Json& record) {
    record["token_refresh_due"] = clock.now_seconds() + minutes * 60.0;
    record["token_refresh_notice"] = notice;
  });
  parts_.settings.save();
  return notice;
}

Json SessionServices::refresh_route() {
  const std::optional<Json> notice = refresh_tokens(false);
  {
    std::lock_guard market(parts_.market.lock);
    for (TokenRecord& record : parts_.market.tokens_locked()) {
      record._discovery_hidden = true;
    }
  }
  return Json{{"ok", true},
              {"count", 0},
              {"generation", parts_.market.discovery_generation()},
              {"message",
               "Scout discovery reset: 0 found tokens. Holdings and their price monitoring are retained; new "
               "discoveries will arrive with Engine running."},
              {"notice", notice ? *notice : Json()}};
}

// ---- loop turns -------------------------------------------------------------------------------

void SessionServices::token_refresh_turn() {
  try {
    // Housekeeping: the priority sweep with the held mints, the rejection capture of the
    // newest events, the timed rejection cleanup.
    if (parts_.watchlist != nullptr) {
      std::set<std::string, std::less<>> held;
      {
        std::lock_guard market(parts_.market.lock);
        held = parts_.market.watches().positions_locked();
      }
      parts_.watchlist->sweep(held);
    }
    Json events = Json::array();
    if (const std::shared_ptr<TavrinCity> city = parts_.city()) {
      for (Json& event : city->recent_events(HOUSEKEEPING_EVENTS)) {
        events.push_back(std::move(event));
      }
    }
    for (Json& event : parts_.market.recent_events(HOUSEKEEPING_EVENTS)) {
      events.push_back(std::move(event));
    }
    parts_.capture_rejections(events);
    parts_.cleanup_rejections();
    // The timed discovery reset.
    std::lock_guard refresh(refresh_lock_);
    if (parts_.settings.flag("token_refresh_enabled", true)) {
      const double due = parts_.settings.number_or("token_refresh_due", 0.0);
      if (parts_.runtime.clock().now_seconds() >= due) {
        refresh_tokens(true);
      }
    }
  } catch (const std::exception& failure) {
    parts_.event("error", "Refresh scheduler: " + kind_name_of(failure), "SYSTEM", nullptr);
  }
}

void SessionServices::research_turn() {
  if (!market_paused()) {
    parts_.market.research_next_batch();
  }
}

void SessionServices::entry_pause_turn() {
  parts_.entry_pause.snapshot();
}

void SessionServices::balances_turn() {
  std::vector<std::string> held;
  {
    std::lock_guard entry(parts_.engine._entry_lock());
    for (const auto& [mint, row] : parts_.engine.entries().state_locked().positions.items()) {
      held.push_back(mint);
    }
  }
  if (const std::shared_ptr<TavrinCity> city = parts_.city()) {
    for (std::string& mint : paper_position_mints(*city)) {
      if (std::find(held.begin(), held.end(), mint) == held.end()) {
        held.push_back(std::move(mint));
      }
    }
  }
  parts_.market.set_priority_mints(held);
  parts_.market.sol_price_usd();
  const Json settings = parts_.settings.snapshot();
  if (account_of(settings) != "live") {
    return;
  }
  if (parts_.refresh_wallet) {
    try {
      parts_.refresh_wallet();
    } catch (const std::exception&) {
      // The next turn tries again; the fill check does not depend on it.
    }
  }
  check_live_entry_fills(LiveFillCheck{parts_.engine.entries(), parts_.executor, parts_.storage}, settings,
                         parts_.market.cached_sol_price_usd(), parts_.runtime.clock().monotonic());
}

void SessionServices::reference_prices_turn() {
  parts_.market._refresh_top30();
  const LiveMarket::Top30Snapshot snapshot = parts_.market.top30_snapshot();
  Json prices = Json::object();
  for (const Top30Coin& coin : snapshot.coins) {
    if (coin.symbol.empty() || coin.price.is_null()) {
      continue;
    }
    prices[upper(coin.symbol)] = coin.price;
  }
  if (prices.empty()) {
    return;
  }
  if (const std::shared_ptr<TavrinCity> city = parts_.city()) {
    std::lock_guard lock(city->lock());
    city->market.set_reference_prices(prices, snapshot.updated_at);
  }
}

// ---- the loops --------------------------------------------------------------------------------

void SessionServices::start_loops() {
  std::lock_guard lock(loops_lock_);
  if (loops_started_) {
    return;
  }
  loops_started_ = true;
  if (!parts_.spawn_loops) {
    return;
  }
  spawn("token-refresh", 1000ms, false, [this] { token_refresh_turn(); });
  spawn("token-research", 1000ms, false, [this] { research_turn(); });
  spawn("entry-pause-clock", 1000ms, false, [this] { entry_pause_turn(); });
  spawn("dashboard-balances", 5000ms, true, [this] { balances_turn(); });
  spawn("paper-spot-price-sync", 5000ms, true, [this] { reference_prices_turn(); });
}

void SessionServices::spawn(const std::string& name, std::chrono::milliseconds period,
                            bool idles_while_paused, std::function<void()> turn) {
  threads_.emplace_back(name, std::thread([this, name, period, idles_while_paused, turn = std::move(turn)] {
                          name_current_thread(name);
                          while (!stop_.stopping()) {
                            if (idles_while_paused && market_paused()) {
                              if (!stop_.sleep_for(IDLE_STEP)) {
                                return;
                              }
                              continue;
                            }
                            try {
                              turn();
                            } catch (const std::exception&) {
                              // A failed turn never ends its loop.
                            }
                            if (!stop_.sleep_for(period)) {
                              return;
                            }
                          }
                        }));
}

std::vector<std::string> SessionServices::loop_names() const {
  std::lock_guard lock(loops_lock_);
  std::vector<std::string> names;
  for (const auto& [name, thread] : threads_) {
    names.push_back(name);
  }
  return names;
}

}  // namespace tavrin
