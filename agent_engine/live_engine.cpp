/*
 * Assembles the agent engine and runs its two background loops. Construction builds the components
 * in member order, gives them the same event function, and then seeds the entry book from the live
 * journal with last entry times and, if a replay is supplied, positions. `start` launches an exit
 * thread and a scan thread, which each repeat a cycle and then sleep for the time that cycle
 * returned. Both sleep on one stop signal, so the destructor raises it first, joins the threads
 * and only then ends the worker pools.
 */
#include "agent_engine/live_engine.h"

#include <chrono>
#include <utility>

#include "agent_engine/journal_times.h"
#include "agent_engine/trading_hours.h"

namespace tavrin {

// Keeps the largest time per mint, so the order of the journal rows does not matter: opens at 100,
// 300 and 200 give 300. Anything but an array gives an empty map.
std::unordered_map<std::string, double> last_open_times(const Json& journal_rows) {
  std::unordered_map<std::string, double> out;
  if (!journal_rows.is_array()) {
    return out;
  }
  for (const Json& row : journal_rows) {
    // The order of these tests matters: `value` throws on a row that is not an object, and `[]` on
    // a const row needs the key to exist. A row without `action` yields null, which is not "OPEN".
    if (!row.is_object() || row.value("action", Json()) != "OPEN" || !row.contains("timestamp") ||
        !row["timestamp"].is_string()) {
      continue;
    }
    std::string mint;
    // The first non-empty string wins, so an empty or non-string `mint` falls through to `symbol`.
    // A row with neither is dropped below.
    for (const char* key : {"mint", "symbol"}) {
      const auto found = row.find(key);
      if (found != row.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
        mint = found->get<std::string>();
        break;
      }
    }
    const std::optional<double> at = parse_iso_timestamp(row["timestamp"].get_ref<const std::string&>());
    if (mint.empty() || !at) {
      continue;
    }
    // `try_emplace` leaves an existing time untouched, so only a repeated mint needs the
    // comparison.
    auto [entry, inserted] = out.try_emplace(mint, *at);
    if (!inserted && *at > entry->second) {
      entry->second = *at;
    }
  }
  return out;
}

namespace {

// The scan hands reserved candidates to the engine's review unless its hooks name another.
ScanHooks with_review(ScanHooks hooks, LiveAgentEngine* engine) {
  // A hook set by the caller is kept. The default one holds a bare engine pointer, which stays
  // valid because the scanner that receives the hooks is a member of that engine.
  if (!hooks.review) {
    hooks.review = [engine](std::shared_ptr<const MarketView> view, Opportunity opportunity, Json settings) {
      engine->_process_candidate(std::move(view), opportunity, settings);
    };
  }
  return hooks;
}

// A storage failure becomes an empty array, so construction goes on: the last entry times start
// empty and the replay is given no rows.
Json read_live_journal(Storage& storage, const EntryLog& log) {
  try {
    return storage.account_journal("live");
  } catch (const std::exception& error) {
    if (log) {
      log(ENTRY_LOGGER, "Live journal unavailable at engine start: " + describe(error));
    }
    return Json::array();
  }
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order of this list.
// That order carries weight: the own calibration must exist before the own team, the team before
// the risk review, and the risk review must copy `paper_account` before the reviewer moves it out
// of the context. The event lambdas capture `this`, so they may be called only while the engine
// lives.
LiveAgentEngine::LiveAgentEngine(Config config, EngineMarket& market, LiveExecutor& executor,
                                 SettingsGetter settings_getter, EventSink event_sink, EngineContext context)
    : claude(context.runtime.env(), context.runtime.http_client()),
      config_(std::move(config)),
      market_(market),
      executor_(executor),
      settings_getter_(std::move(settings_getter)),
      clock_(context.runtime.clock()),
      log_(context.log),
      exit_pass_(std::move(context.exit_pass)),
      review_capacity_(ReviewCapacity::from_environ(context.runtime.env())),
      trace_(clock_),
      observer_(clock_, log_),
      publisher_(EventPublisherParts{clock_, settings_getter_, log_, observer_, trace_, market_, std::move(event_sink)}),
      stages_(clock_, market_, entries_, trace_, observer_),
      entry_blockers_(context.storage, clock_),
      own_calibration_(context.team == nullptr && context.calibration == nullptr
                           ? std::make_unique<ProbabilityLearning>(context.storage, clock_)
                           : nullptr),
      own_team_(context.team == nullptr
                    ? std::make_unique<BotReviewTeam>(
                          config_, context.calibration != nullptr ? *context.calibration : *own_calibration_, clock_)
                    : nullptr),
      team_(context.team != nullptr ? *context.team : *own_team_),
      risk_(RiskReviewParts{clock_, market_, entries_, config_, executor_, context.storage, team_,
                            context.paper_account, std::move(context.volatility_policy)}),
      reviewer_(CandidateReviewParts{
          clock_, context.runtime.env(), market_, entries_, stages_, trace_, observer_,
          [this](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
                 const std::optional<std::string>& bot, const Json& extra) { _event(type, message, symbol, bot, extra); },
          settings_getter_, ReviewFlags{services_paused, _review_stop, service_generation}, team_, risk_,
          entry_blockers_, context.ledger, log_,
          std::move(context.paper_account), context.advisory, std::move(context.review_hooks)}),
      pipeline_workers_(std::make_unique<WorkerPool>("city-agent-pipeline", review_capacity_.workers)),
      preflight_pool_(std::make_unique<WorkerPool>("setup-preflight", 2)),
      scanner_holder_(std::make_unique<Scanner>(ScannerParts{
          clock_, market_, entries_, scan_health_, review_capacity_, *pipeline_workers_,
          [this](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
                 const std::optional<std::string>& bot, const Json& extra) { _event(type, message, symbol, bot, extra); },
          settings_getter_, with_review(std::move(context.scan_hooks), this)})),
      scanner_(*scanner_holder_),
      scan_loop_(ScanLoopParts{clock_, settings_getter_, services_paused, scan_health_, [this] { scanner_.scan_once(); },
                               [this](std::string_view type, std::string_view message,
                                      const std::optional<std::string>& symbol, const std::optional<std::string>& bot,
                                      const Json& extra) { _event(type, message, symbol, bot, extra); }}),
      exit_loop_(ExitMonitorParts{clock_,
                                  [this] {
                                    if (exit_pass_) {
                                      exit_pass_();
                                    }
                                  },
                                  [this](std::string_view type, std::string_view message,
                                         const std::optional<std::string>& symbol,
                                         const std::optional<std::string>& bot,
                                         const Json& extra) { _event(type, message, symbol, bot, extra); }}) {
  // An empty getter would fail at its first call, so it is refused here, before the journal is
  // read and long before a thread runs.
  if (!settings_getter_) {
    throw ValueError("The engine needs a settings getter");
  }
  // Read once, so that the entry times and the replayed positions come from the same rows.
  const Json journal = read_live_journal(context.storage, log_);
  entries_.with([&](EntryState& state) { state.last_entry_by_mint = last_open_times(journal); });
  if (context.replay_positions) {
    Json positions = context.replay_positions(journal);
    // A replay result that is not an object is ignored, because the book's positions are looked up
    // by mint.
    if (positions.is_object()) {
      entries_.with([&](EntryState& state) { state.positions = std::move(positions); });
    }
  }
}

// The signal comes first because both threads sleep on it. They are joined before the pools go,
// since a scan may still be dispatching work to them. An engine that was never started has no
// joinable thread and skips both joins.
LiveAgentEngine::~LiveAgentEngine() {
  stop_.stop();
  if (scan_loop_thread_.joinable()) {
    scan_loop_thread_.join();
  }
  if (exit_monitor_thread_.joinable()) {
    exit_monitor_thread_.join();
  }
  // The pools end before the publisher (declared earlier), so their last events are delivered.
  pipeline_workers_.reset();
  preflight_pool_.reset();
}

void LiveAgentEngine::_event(std::string_view kind, std::string_view message, const std::optional<std::string>& symbol,
                             const std::optional<std::string>& bot, const Json& extra) noexcept {
  publisher_.publish(kind, message, symbol, bot, extra);
}

// Takes a new settings snapshot on each call, so a changed trading window counts from the next
// check.
bool LiveAgentEngine::_allowed_time() const {
  const Json settings = settings_getter_().snapshot();
  return trading_window_allows(settings, local_hhmm(clock_.now_ms()));
}

// Returns a copy made under the entry lock, so the caller can read it without holding anything.
std::unordered_map<std::string, double> LiveAgentEngine::last_entry_by_mint() const {
  return entries_.with([](const EntryState& state) { return state.last_entry_by_mint; });
}

void LiveAgentEngine::start(double interval) {
  bool expected = false;
  // The exchange lets exactly one caller through, even when several call at once. Nothing sets the
  // flag back, so an engine is started once in its life.
  if (!running_.compare_exchange_strong(expected, true)) {
    return;
  }
  // Cleared before the threads exist, so the first reviews do not stop at their first guard.
  _review_stop.store(false);
  exit_monitor_thread_ = std::thread([this] { exit_thread(); });
  scan_loop_thread_ = std::thread([this, interval] { scan_thread(interval); });
}

namespace {

// Adding a half before the cut rounds to the nearest millisecond for durations of zero or more:
// 0.0016 s becomes 2.1 and then 2 ms, where a plain cut would give 1.
std::chrono::milliseconds as_millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
}

}  // namespace

// Runs a cycle before its first sleep, so positions are looked at as soon as the engine starts.
// `sleep_for` returns false once the stop signal is raised, which ends the loop.
void LiveAgentEngine::exit_thread() {
  name_this_thread("live-position-exits");
  do {
  } while (stop_.sleep_for(as_millis(exit_loop_.cycle())));
}

// The running flag is not cleared on shutdown, so it is the interrupted sleep that ends this
// thread. A scan already under way finishes first, and the destructor waits for it.
void LiveAgentEngine::scan_thread(double interval) {
  name_this_thread("agent-scan-loop");
  while (running_.load()) {
    if (!stop_.sleep_for(as_millis(scan_loop_.cycle(interval)))) {
      return;
    }
  }
}

}  // namespace tavrin
