#include "dashboard_server/app.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_engine/live_engine.h"
#include "agent_team/claude_advisory.h"
#include "dashboard_server/advisory_routes.h"
#include "dashboard_server/connections.h"
#include "dashboard_server/dashboard_reads.h"
#include "dashboard_server/desktop_credentials.h"
#include "dashboard_server/desktop_setup.h"
#include "dashboard_server/engine_assembly.h"
#include "dashboard_server/engine_state_reads.h"
#include "dashboard_server/env_files.h"
#include "dashboard_server/event_sink.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/live_quote_routes.h"
#include "dashboard_server/live_streams.h"
#include "dashboard_server/market_session.h"
#include "dashboard_server/paper_objects.h"
#include "dashboard_server/portfolio_history.h"
#include "dashboard_server/position_routes.h"
#include "dashboard_server/trade_routes.h"
#include "agent_engine/live_exits.h"
#include "dashboard_server/session_services.h"
#include "dashboard_server/settings_record.h"
#include "dashboard_server/settings_routes.h"
#include "dashboard_server/state_snapshot.h"
#include "dashboard_server/token_routes.h"
#include "dashboard_server/trade_video_routes.h"
#include "dashboard_server/whale_routes.h"
#include "dashboard_server/zelvan_routes.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/executor.h"
#include "execution_and_paper/liquidity_routes.h"
#include "execution_and_paper/live_quote_views.h"
#include "execution_and_paper/helius_monitor.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "execution_and_paper/quote_audit.h"
#include "execution_and_paper/whale_tracker.h"
#include "market_data/candidate_outcomes.h"
#include "market_data/live_market.h"
#include "market_data/observation_watchlist.h"
#include "market_data/helius_market_data.h"
#include "market_data/ohlcv_history.h"
#include "market_data/price_store.h"
#include "agent_engine/priority_review_lifecycle.h"
#include "dashboard_server/cache_backend.h"
#include "market_data/priority_watchlist.h"
#include "market_data/recorder_market.h"
#include "market_data/selected_priorities.h"
#include "market_data/stream_budget.h"
#include "market_data/token_feed.h"
#include "platform/runtime.h"
#include "platform/secret_store.h"
#include "platform/websocket_client.h"
#include "trading_core/activity_record.h"
#include "trading_core/config.h"
#include "trading_core/entry_controls.h"
#include "trading_core/storage.h"
#include "trading_core/strategy_profiles.h"
#include "trading_core/trade_rotation.h"
#include "trading_core/trade_video.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The paper account holder's event list as the sink reaches it: the current holder, under
// its own re-entrant lock.
class CityEvents final : public EventListHolder {
 public:
  explicit CityEvents(std::shared_ptr<TavrinCity> city) : city_(std::move(city)) {}
  void with_events(const std::function<void(std::deque<Json>&)>& fn) override {
    std::lock_guard lock(city_->lock());
    fn(city_->events);
  }

 private:
  std::shared_ptr<TavrinCity> city_;
};

}  // namespace

Application::Application(Runtime& runtime, AppOptions options)
    : runtime_(runtime), log_(std::move(options.log)), secret_store_(std::move(options.secret_store)) {
  EnvStore& env = runtime_.env();
  const Clock& clock = runtime_.clock();
  const fs::path root = runtime_.data_root();

  // 1. The selected-priority book.
  selected_priorities_ = std::make_unique<SelectedPriorityBook>();

  // 2. Whether the user already had settings, fixed before anything writes them.
  storage_ = std::make_unique<Storage>(root, clock, true);
  std::error_code error;
  had_user_settings_ = fs::is_regular_file(storage_->DATA_DIR() / std::string(SETTINGS_FILE), error);

  // 3-5. The environment files: "e.env" from ".env.example" when missing, private; both
  // files loaded without overriding what is set; empty variables filled ("e.env" wins).
  const fs::path env_path = root / "e.env";
  const fs::path legacy_path = root / ".env";
  const fs::path example_path = root / ".env.example";
  if (!fs::exists(env_path, error) && fs::is_regular_file(example_path, error)) {
    try {
      std::ifstream in(example_path, std::ios::binary);
      write_private_file(env_path, std::string(std::istreambuf_iterator<char>(in), {}));
    } catch (const std::exception& failure) {
      if (log_) {
        log_->warn("Could not seed e.env from .env.example: {}", failure.what());
      }
    }
  }
  if (fs::exists(env_path, error)) {
    ::chmod(env_path.c_str(), 0600);
  }
  load_env_file(env, env_path);
  load_env_file(env, legacy_path);
  try {
    fill_empty_from_files(env, env_path, legacy_path);
  } catch (...) {
    // Filling is best effort; the environment stays as the two loads left it.
  }

  // 6. The connection secrets from the secret store (not during the packaging self-test).
  // A failure leaves the backend without any secret and with live execution off.
  credentials_ = std::make_unique<DesktopCredentials>(secret_store_.get(), env);
  if (env.get_or("TAVRIN_PACKAGING_SELF_TEST", "") != "1") {
    try {
      credentials_->load(root);
    } catch (const CredentialError& failure) {
      credential_error_ = failure.what();
      for (std::string_view name : SECRET_KEYS) {
        env.unset(name);
      }
      env.set("LIVE_TRADING_ENABLED", "false");
      if (log_) {
        log_->warn("Connection secrets unavailable: {}", credential_error_);
      }
    }
  }

  // 7-8. The web application with the desktop session guard, the credential-store reply and
  // the fixed error replies. The activity feed and the other early dashboard reads register
  // with the live quote routes below; "/api/trade-video" registers at 22, once its recorder is
  // built.
  web_ = create_frontend_app(clock, env, options.fallback_interface_dir, log_);

  // 9-10. The priority-signal ledger and the dashboard read routes ("/api/priorities",
  // "/api/control-room", "/api/trades/today") register with the read routes at 31, once their
  // sources exist.

  // 11-12. Trading defaults and the paper account holder.
  config_ = std::make_unique<Config>(Config::from_env(env));
  auto first_city = std::make_shared<TavrinCity>(*config_, sim_seed(env));

  // 13. The market service with its sub-objects: the priority watchlist, the candidate
  // outcomes, the observation leases (which read the paper rotation's recent entries) and the
  // candle history, the last three in the market cache file beside the price store. The
  // candidate ranking is the service's own. The token feed is built right after the service.
  http_ = runtime_.http_client();
  paper_rotation_ = std::make_unique<TradeRotation>(*storage_, clock);
  LiveMarketOptions market_options(clock, env, *http_, storage_->DATA_DIR());
  market_options.price_store = std::make_unique<PriceStore>(std::nullopt, storage_->DATA_DIR(), env);
  const fs::path cache_file = market_options.price_store->path();
  // Read at each use; the settings getter is set on the service at step 18.
  auto watchlist = std::make_unique<PriorityWatchlist>(
      [this]() -> SharedSettings& { return live_market_->settings(); }, *storage_, clock);
  watchlist_ = watchlist.get();
  market_options.volatile_watch = std::move(watchlist);
  market_options.candidate_outcomes = std::make_unique<CandidateOutcomes>(cache_file);
  market_options.observation_watchlist =
      std::make_unique<ObservationWatchlist>(*storage_, env, clock, recent_entries_from(*paper_rotation_));
  OHLCVHistoryOptions history(http_json_fetch(*http_), cache_file, clock, env);
  // Counted once storage maintenance is installed: the bars saved (at most 2000) and one more.
  history.on_saved = [this](std::size_t bars) {
    if (StorageMaintenance* counter = write_counter_.load()) {
      counter->note_write(static_cast<int>(std::min<std::size_t>(bars, 2000)) + 1);
    }
  };
  // The keyed Birdeye client: used once TAVRIN_HISTORY_PROVIDER is "birdeye" and a key is
  // saved; `reconfigure` resets it after a connection change.
  history.birdeye = std::make_unique<BirdeyeData>(BirdeyeOptions(*http_, env, clock, *storage_));
  auto candle_history = std::make_unique<OHLCVHistory>(std::move(history));
  candle_history_ = candle_history.get();
  if (candle_history_->birdeye() == nullptr) {
    unwired_.emplace_back("candle history: birdeye");
  }
  market_options.ohlcv = std::move(candle_history);
  // The launchpad socket and its daily allowance, beside the market cache.
  market_options.stream_budget = StreamBudget::from_env(cache_file.parent_path() / STREAM_USAGE_FILE, env, clock);
  std::shared_ptr<WebSocketClient> websocket_client = make_websocket_client(env);
  market_options.websocket_client = websocket_client;
  // The Helius token-data stream, with its minute cache beside the market cache; it runs once
  // the user saves a Helius key and turns it on.
  market_options.make_helius_data = [&clock, &env, websocket_client,
                                     helius_cache = cache_file.parent_path() / HELIUS_CACHE_FILE](LiveMarket& market) {
    return make_helius_market_data(market, clock, env, websocket_client, helius_cache);
  };
  live_market_ = std::make_unique<LiveMarket>(std::move(market_options));
  token_feed_ = std::make_unique<TokenFeed>(clock);

  // The trade recorder on the market service, before anything can journal: every journal row
  // goes to it, the exit monitors hand it their held positions, and "/api/trade-video"
  // replays what it kept.
  recorder_source_ = std::make_unique<LiveMarketRecorderSource>(*live_market_);
  recorder_ = std::make_unique<TradeRecorder>(storage_->DATA_DIR() / TRADE_VIDEO_FILE, *recorder_source_, clock);
  storage_->set_journal_recorder([recorder = recorder_.get()](const Json& row) { recorder->record_journal(row); });

  // 14. The live executor, behind the entry guard slot every caller goes through. It trades
  // only when LIVE_TRADING_ENABLED is true (and the settings choose the live account). The
  // quote budget is the one every quote consumer shares (the paper fill model's too).
  quote_budget_ = std::make_unique<QuoteBudget>(clock);
  {
    auto swap = std::make_unique<PumpPortalExecutor>(PumpPortalExecutorParts{
        runtime_, *storage_, *quote_budget_,
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }});
    swap_executor_ = swap.get();
    executor_ = std::make_unique<GuardedExecutor>(std::move(swap));
  }
  // The live previews' round trips (cached 3 s) and their queue with its one worker, which
  // starts on the first preview.
  round_trips_ = std::make_unique<RoundTripReader>(clock);
  previews_ = std::make_unique<PreviewService>(
      clock, [reader = round_trips_.get()](PumpPortalExecutor& executor, const std::string& mint, double amount_sol,
                                           double sol_usd, const Json& settings) {
        return reader->read_round_trip(executor, mint, amount_sol, sol_usd, settings);
      });
  // The held live positions' exit estimate (state, control room, position detail): the swap
  // executor's stored sell quote at the market service's cached SOL price, no network.
  const HeldExitViewFn live_exit_view = [this](const std::string& mint, const Json& row, const Json& token) {
    return held_exit_view(*swap_executor_, mint, row, token, live_market_->cached_sol_price_usd(), runtime_.clock());
  };

  // 15-16. The settings record, load stages 1 and 2.
  settings_ = std::make_unique<SettingsRecord>(settings_seeds(*config_, env),
                                               storage_settings_file(*storage_), clock);
  settings_->run_checks_and_repairs();

  // 17-18. Notification lists live in the event sink; the market service reads the record.
  live_market_->set_settings_getter(settings_->getter());

  // 19. The event sink, then the engine with the config, the market service, the executor,
  // the settings getter and `add_live_event`. The activity ledger is the entry team's record
  // as well, so a ledger that cannot be opened stops the start.
  ledger_ = std::make_unique<ActivityRecord>(storage_->DATA_DIR() / "eight_bot_activity.sqlite3", clock);
  // Every journal row's fill record goes into the shared ledger as well.
  storage_->set_activity_mirror([ledger = ledger_.get()](const LedgerRow& row) {
    ledger->append(row.role, row.kind, row.account, row.mint, row.correlation, row.payload);
  });
  events_ = std::make_unique<LiveEventSink>(EventSinkParts{
      clock, *storage_, settings_->getter(),
      [this]() -> std::shared_ptr<EventListHolder> { return std::make_shared<CityEvents>(city()); },
      ledger_.get(), log_});
  events_->set_priority_reject(
      [this](const std::string& token, const std::string& reason) { watchlist_->reject(token, reason); });
  // The advisory reviews: one store and worker, opened on first use; every state change goes
  // into the shared ledger. Its requests go through a client of their own.
  advisory_ = std::make_unique<AdvisoryService>(AdvisoryServiceParts{
      clock, env, storage_->DATA_DIR() / std::string(ADVISORY_FILE),
      [http = runtime_.http_client(), &env, &clock](const Json& payload, const std::string& model) {
        return request_advice(*http, env, clock, payload, model);
      },
      [ledger = ledger_.get()](const AdvisoryReviewRef& review, const std::string& id, const std::string& state,
                               const Json& result) { record_activity(*ledger, review, id, state, result); },
      true});
  engine_ = std::make_unique<EngineAssembly>(
      EngineInputs{.config = *config_,
                   .market = *live_market_,
                   .executor = *executor_,
                   .settings = settings_->getter(),
                   .sink = [this](const Json& event) { events_->add_live_event(event); },
                   .runtime = runtime_,
                   .storage = *storage_,
                   .trade_capture = *recorder_,
                   .advisory = *advisory_,
                   .watchlist = watchlist_,
                   .ledger = ledger_.get(),
                   .paper_market = [this] { return paper_market(); }});

  // 20. The buy pause on the settings record itself, set on the holder. The engine reads it
  // through the application (`entry_pause()`) once its entry hand-off is built.
  entry_pause_ = std::make_unique<EntryPause>(settings_->settings(), clock);
  {
    std::lock_guard lock(first_city->lock());
    first_city->entry_pause = entry_pause_.get();
  }

  // 21. The paper market with the holder, the market service, the settings getter and the
  // engine's event function. The engine reaches it through `paper_market()`, which follows a
  // paper reset.
  paper_parts_ = std::make_unique<PaperParts>(PaperPartsInputs{
      .runtime = runtime_,
      .storage = *storage_,
      .market = *live_market_,
      .rotation = *paper_rotation_,
      .ledger = *ledger_,
      .settings = settings_->getter(),
      .budget = *quote_budget_,
      .event = [this](const std::string& kind, const std::string& message, const std::string& symbol,
                      const std::string& bot,
                      const Json& extra) { publish_event(kind, message, symbol, bot, extra); },
      .recorder = *recorder_,
  });
  paper_ = paper_parts_->build(std::move(first_city));

  // The scan's collaborators and the entry hand-off: a final BUY opens on the current paper
  // market, or buys through the guarded executor on the live account.
  engine_->attach_entries(EngineEntryInputs{
      .market = *live_market_,
      .team = paper_parts_->team(),
      .rotation = *paper_rotation_,
      .pause = *entry_pause_,
      .executor = *executor_,
      .storage = *storage_,
      .env = env,
      .settings = settings_->getter(),
      .ledger = *ledger_,
      .paper_market = [this] { return paper_market(); },
      .paper_entry_times =
          [this] {
            const std::shared_ptr<PaperMarket> market = paper_market();
            return market ? paper_auto_entry_times(*market) : std::map<std::string, double>{};
          },
      .city = [this] { return city(); },
      .entry_evidence =
          [this](const std::string& mint, double amount_sol, double sol_price, const Json& settings,
                 const TokenRecord& token) {
            return legacy_entry_evidence(*swap_executor_, mint, amount_sol, sol_price, settings, token,
                                         runtime_.clock());
          },
      .calibration = paper_parts_->calibration(),
      .swap_executor = *swap_executor_,
  });

  // 22. The paper quote preview, on the current paper market.
  web::Router& routes = web_->router();
  register_trade_video_routes(routes, *recorder_, settings_->getter());
  register_quote_preview(
      routes, *live_market_, [this] { return paper_market(); }, settings_->getter(), runtime_);

  // 23. The wallet monitor, with a getter of the executor's public key and the engine's event
  // function; the market-services session starts it and sets its pause flag.
  helius_monitor_ = std::make_unique<HeliusMonitor>(HeliusMonitorParts{
      .runtime = runtime_,
      .storage = *storage_,
      .wallet_getter = [this] { return swap_executor_->public_key(); },
      .event_sink = [this](const std::string& kind, const std::string& message, const std::string& symbol,
                           const std::string& bot, const Json& extra) { publish_event(kind, message, symbol, bot, extra); },
  });
  // The whale tracker (step 34) is built here, ahead of the session services that restart it
  // on resume; its predicate reads the session, built at 29, and it starts only at 34.
  whale_market_ = whale_market_of(*live_market_);
  whale_tracker_ = std::make_unique<WhaleTracker>(WhaleTrackerParts{
      .clock = clock,
      .storage = *storage_,
      .rpc = [this](const std::string& method, const Json& params) { return swap_executor_->rpc(method, params); },
      .enabled = [this] { return session_->running(); },
      .market = *whale_market_,
  });

  // 24-26. "/", "/ecosystem", "/classic", "/legacy-classic", the revision and the timing and
  // cache hook are the web application's own. The agent office: its loopback guard (after the
  // session guard) and its routes under "/zelvan-api/"; approvals write through the connection
  // writer, built at 31 and reached at each approval.
  {
    StreamAllowance* allowance = live_market_->stream_allowance();
    if (allowance == nullptr) {
      throw std::logic_error("The agent office needs the market service's stream allowance");
    }
    office_ = register_zelvan(ZelvanParts{
        .runtime = runtime_,
        .router = routes,
        .allowance = *allowance,
        .settings = settings_->getter(),
        .write_env = [this](const std::map<std::string, std::string>& values) { connections_->_write_local_env(values); },
        .journal = [this](const std::string& account) { return storage_->account_journal(account); },
        .journal_files =
            [this](const std::string& account) {
              return std::vector<std::string>{storage_->_path("journal.json").string(),
                                              storage_->_path("journal_" + account + ".json").string()};
            },
    });
  }

  // 27-28. The last settings defaults.
  settings_->set_last_defaults();

  // 29. The market-services session (its status is created here rather than at step 33:
  // nothing reads it in between) with "/api/tokens/refresh", then "/api/preferences".
  services_ = std::make_unique<SessionServices>(SessionServiceParts{
      .runtime = runtime_,
      .market = *live_market_,
      .engine = engine_->engine(),
      .executor = *executor_,
      .settings = settings_->settings(),
      .storage = *storage_,
      .entry_pause = *entry_pause_,
      .watchlist = watchlist_,
      .city = [this] { return city(); },
      .paper_market = [this] { return paper_market(); },
      .capture_rejections = [this](const Json& events) { events_->capture_rejections(events); },
      .cleanup_rejections = [this] { events_->cleanup_rejections(); },
      .event = [this](const std::string& kind, const std::string& message, const std::string& bot,
                      const Json& extra) { publish_event(kind, message, "", bot, extra); },
      .wallet_configured = [this] { return swap_executor_->status()["configured"].get<bool>(); },
      .refresh_wallet = [this] { swap_executor_->wallet_summary(); },
      .spawn_loops = true,
      .wallet_monitor = *helius_monitor_,
      .whale_tracker = *whale_tracker_,
      .momentum_watch = [this] { return engine_->momentum_watch_book(); },
  });
  SessionServices& services = *services_;
  session_ = std::make_unique<MarketSession>(SessionSteps{
      .first_start = [&services] { services.start_session_engines(); },
      .pause_services = [&services](bool paused) { services.pause_market_services(paused); },
      .stop_trading = [this] { settings_->settings().set("bot_enabled", false); },
      .save_settings = [this] { settings_->save(); },
      .analysis_pause = [&services](bool paused) { services.analysis_pause(paused); },
      .refresh_tokens = [&services] { return services.refresh_route(); },
      .log =
          [this](const std::string& line) {
            if (log_) {
              log_->error("{}", line);
            } else {
              std::fprintf(stderr, "%s\n", line.c_str());
            }
          },
  });
  session_->register_refresh_route(web_->router());
  settings_edit_lock_ = std::make_unique<SettingsEditLock>();
  strategy_epochs_ = std::make_unique<ClearEpochs>();
  momentum_epochs_ = std::make_unique<ClearEpochs>();
  SettingsRouteHooks route_hooks;
  route_hooks.live_execution_enabled = [this] { return executor_->enabled(); };
  route_hooks.wallet_configured = [this] { return swap_executor_->status()["configured"].get<bool>(); };
  route_hooks.clear_scan_marks = [this] { engine_->clear_scan_marks(); };
  route_hooks.publish = [this](const std::string& kind, const std::string& message, const std::string& bot,
                               const Json& extra) { publish_event(kind, message, "", bot, extra); };
  route_hooks.sync_strategy = [this](const std::string&) { watchlist_->sync_strategy(); };
  route_hooks.restart_rejection_cleanup = [this] { events_->restart_cleanup_interval(); };
  // The route has merged the new fractions; the current paper market re-derives its
  // positions' targets from them.
  route_hooks.sync_take_profit = [this](double, double) {
    if (const std::shared_ptr<PaperMarket> market = paper_market()) {
      sync_paper_targets(*market);
    }
  };
  route_hooks.drop_token_setups = [this] {
    std::lock_guard guard(live_market_->lock);
    for (TokenRecord& record : live_market_->tokens_locked()) {
      record.primary_setup = nullptr;
      record._quality_cache_key = nullptr;
    }
  };
  route_hooks.drop_momentum_watch = [this] { engine_->drop_momentum_watch(); };
  route_hooks.discovery_reset_lock = &services.refresh_lock();
  for (std::string& name : route_hooks.unset()) {
    unwired_.push_back(std::move(name));
  }
  settings_routes_ =
      std::make_unique<SettingsRoutes>(settings_->settings(), *settings_edit_lock_, *momentum_epochs_, clock,
                                       env, config_->min_confidence_to_trade, std::move(route_hooks));
  SettingsRoutes& settings_routes = *settings_routes_;
  routes.post("/api/preferences", [&settings_routes](const web::Request& request) {
    return settings_routes.preferences(request);
  });

  // The engine's and the market service's views, for the state and the live stream.
  state_reads_ = engine_state_reads(engine_->engine(), *live_market_, paper_parts_->calibration());

  // 30. The live publication with its after-hook, kept for the sink's fill notice; the chart
  // routes with it. The realised-profit read goes through the dashboard's journal cache
  // (built at 31, before anything is served).
  {
    PublicationSources publication;
    publication.clock = &clock;
    publication.settings = settings_->getter();
    publication.city = [this] { return city(); };
    publication.market = live_market_.get();
    publication.live_positions = [reads = state_reads_.get()] { return reads->live_positions(); };
    publication.cached_wallet = [this] { return executor().cached_wallet_summary().to_json(); };
    publication.journal = [this](std::string_view account) { return state_->journals().rows(account); };
    ChartSources charts;
    charts.clock = &clock;
    charts.settings = settings_->getter();
    charts.market = live_market_.get();
    charts.journal = [this](std::string_view account) { return storage_->account_journal(account); };
    LiveStreams streams = install_live_streams(web_->router(), std::move(publication), std::move(charts));
    money_stream_ = std::move(streams.publication);
    charts_ = std::move(streams.charts);
    LivePublication& money_stream = *money_stream_;
    events_->set_fills_changed([&money_stream] { money_stream.fills_changed(); });
  }

  // 31. The dashboard journal cache lives in the state snapshot; the portfolio curve beside it.
  portfolio_ = std::make_unique<PortfolioHistory>(*storage_, clock);
  StateSources state_sources;
  state_sources.settings = &settings_->settings();
  state_sources.storage = storage_.get();
  state_sources.clock = &clock;
  state_sources.portfolio = portfolio_.get();
  state_sources.strategy_epochs = strategy_epochs_.get();
  state_sources.momentum_epochs = momentum_epochs_.get();
  // Read at each call, so a replaced holder is followed; this object keeps the holder alive.
  state_sources.city = [this] { return city().get(); };
  state_sources.market = live_market_.get();
  // Dashboards poll every few seconds; one build a second serves all that poll at once.
  state_sources.reuse_ms = 1000;
  state_sources.entry_pause = entry_pause_.get();
  state_sources.activity = ledger_.get();
  StateHooks state_hooks;
  state_hooks.executor_status = [this] { return swap_executor_->status(); };
  state_hooks.live_execution_enabled = [this] { return executor_->enabled(); };
  state_hooks.services_running = [this] { return session_->running(); };
  // The snapshot reads only caches: the executor's cached wallet summary, never an RPC call.
  // The live curve is named by the configured public key, so each wallet keeps its own.
  state_hooks.cached_wallet = [this] { return executor().cached_wallet_summary().to_json(); };
  state_hooks.wallet_public_key = [this] { return swap_executor_->public_key(); };
  auto as_rows = [](const Json& list) {
    std::vector<Json> rows;
    if (list.is_array()) {
      rows.assign(list.begin(), list.end());
    }
    return rows;
  };
  state_hooks.strategy_notifications = [this, as_rows] { return as_rows(events_->strategy_notifications()); };
  state_hooks.momentum_notifications = [this, as_rows] { return as_rows(events_->momentum_notifications()); };
  // The connection routes with their status, which the state carries too.
  connections_ = std::make_unique<ConnectionRoutes>(ConnectionParts{
      .runtime = runtime_,
      .credentials = *credentials_,
      .executor = *executor_,
      .swap_executor = *swap_executor_,
      .reload_executor =
          [this] {
            // A value the executor cannot read keeps its running configuration; the save stands.
            try {
              swap_executor_->reload_from_env();
            } catch (const std::exception& failure) {
              if (log_) {
                log_->warn("The live executor kept its configuration: {}", failure.what());
              }
            }
          },
      .market = *live_market_,
      .advisory = *advisory_,
      .history = dynamic_cast<OHLCVHistory*>(live_market_->candle_history_worker()),
      .credential_error = credential_error_,
      .wallet_monitor = *helius_monitor_,
  });
  state_hooks.connections = [this] { return connections_->_connection_status(); };
  state_hooks.priority_tokens = [this] { return reads_->_priority_snapshot_rows(); };
  state_hooks.momentum_watch_tokens = [this] { return reads_->_momentum_snapshot_rows(); };
  // The dashboard state lists every visible token, in scope or not, and the market health.
  state_hooks.feed_health = [this] { return live_market_->health(); };
  state_hooks.token_listing = [this] { return live_market_->recent_tokens(0, false); };
  // The held positions' live exit estimate, from the swap executor's stored sell quotes.
  state_hooks.held_exit_view = live_exit_view;
  state_hooks.onchain_monitor = [this] { return helius_monitor_->snapshot(); };
  // The engine's and the market service's views are required.
  state_ = std::make_unique<StateSnapshot>(std::move(state_sources), *state_reads_, std::move(state_hooks));
  // The dashboard's read routes and the priority-signal ledger (read from its file here).
  reads_ = std::make_unique<DashboardReads>(DashboardReadParts{
      .runtime = runtime_,
      .storage = *storage_,
      .settings = settings_->getter(),
      .market = *live_market_,
      .priorities = *selected_priorities_,
      .activity = *ledger_,
      .executor = *executor_,
      .engine = engine_->engine(),
      .journals = state_->journals(),
      .city = [this] { return city(); },
      .refreshed_wallet = [this] { return swap_executor_->wallet_summary(true); },
      .held_exit_view = live_exit_view,
      .momentum_watch = [this] { return engine_->momentum_watch_book(); },
  });
  reads_->register_early_routes(routes);
  register_live_quote_routes(routes, LiveQuoteRouteParts{.settings = settings_->getter(),
                                                         .market = *live_market_,
                                                         .executor = *swap_executor_,
                                                         .previews = *previews_});
  register_advisory_routes(routes, *advisory_, settings_->getter());

  // 32. Dashboard routes, in this order: "/api/state" and "/api/portfolio/history", the token
  // routes, the dashboard reads (wallet, market refresh, coins, candidate outcomes, journal),
  // the connection routes, the event routes, the settings routes, then the position and trade
  // controls.
  state_->register_routes(routes);
  register_token_routes(routes, *live_market_, *token_feed_);
  reads_->register_routes(routes);
  connections_->register_routes(routes);
  events_->register_routes(routes);
  routes.post("/api/settings",
              [&settings_routes](const web::Request& request) { return settings_routes.settings(request); });
  routes.post("/api/bot/toggle", [&settings_routes](const web::Request& request) {
    return settings_routes.bot_toggle(request);
  });

  // The manual trade route ("/api/trade") and the position and account controls (position
  // detail and edits, closes, "/api/buy-pause", "/api/paper/reset", "/api/priorities/clear").
  // The live closes and sells go through the engine's live exits.
  {
    EntryBook& entries = engine_->engine().entries();
    const auto event = [this](const std::string& kind, const std::string& message, const std::string& symbol,
                              const std::string& bot, const Json& extra) {
      publish_event(kind, message, symbol, bot, extra);
    };
    trades_ = std::make_unique<ManualTrades>(ManualTradeParts{
        .clock = clock,
        .env = env,
        .market = *live_market_,
        .executor = *executor_,
        .entries = entries,
        .live_buys = engine_->live_buys(),
        .storage = *storage_,
        .settings = settings_->getter(),
        .paper_market = [this] { return paper_market(); },
        .event = event,
        .exits = engine_->live_exits(),
        // The manual sell's balance check reads the wallet afresh, never the cache.
        .refreshed_wallet =
            [this] { return wallet_view_of(swap_executor_->wallet_summary(true), runtime_.clock().now_seconds()); },
    });
    register_trade_routes(routes, *trades_);
    controls_ = std::make_unique<PositionControls>(PositionControlParts{
        .clock = clock,
        .env = env,
        .market = *live_market_,
        .entries = entries,
        .storage = *storage_,
        .settings = settings_->getter(),
        .paper_market = [this] { return paper_market(); },
        .city = [this] { return city(); },
        .exits = engine_->live_exits(),
        .pause = *entry_pause_,
        .chart_payload = [this](const std::string& mint) { return charts_->_chart_payload(mint); },
        .session_state = [this] { return std::string(session_state_text(session_->status().state)); },
        .replace_paper_account = [this] { replace_paper_account(); },
        .watchlist = *watchlist_,
        .selected_priorities = *selected_priorities_,
        .momentum_epochs = *momentum_epochs_,
        .held_exit_view = live_exit_view,
        .refresh_signal_ledger = [this] { reads_->_priority_snapshot_rows(); },
        .clear_signal_ledger = [this] { return reads_->clear_priority_ledger(); },
        .clear_momentum_watch = [this](const std::string& account, const std::string& strategy) {
          return engine_->clear_momentum_watch(account, strategy);
        },
    });
    register_position_routes(routes, *controls_);
  }

  // 34. The whale tracker (built at 23) starts: its two threads run from now on, also while
  // market services are stopped.
  whale_tracker_->start();
  // 35. "/api/whales", then "/api/engine/pause" and "/api/session/start".
  register_whale_routes(routes, *whale_tracker_);
  session_->register_routes(routes);

  // 36. The guided setup, last: its guard and hook read the live objects at each call.
  SetupSources sources;
  sources.credential_error = [this] { return credential_error(); };
  sources.live_enabled = [this] { return executor_->enabled(); };
  sources.wallet_configured = [this] { return swap_executor_->status()["configured"].get<bool>(); };
  sources.wallet = [this] { return swap_executor_->status()["wallet"]; };
  setup_ = std::make_unique<DesktopSetup>(clock, env, *storage_, settings_->getter(), had_user_settings_,
                                          std::move(sources));
  setup_->register_on(*web_);

  // The startup check: a hook point of a built part left unset would make its feature do
  // nothing without a word.
  for (const std::string& name : unwired_) {
    if (log_) {
      log_->error("Assembly left a hook unset: {}", name);
    } else {
      std::fprintf(stderr, "Assembly left a hook unset: %s\n", name.c_str());
    }
  }
}

Application::~Application() {
  // The session first (a first start still running ends), then its loops; storage
  // maintenance next, then the paper exit monitor (it publishes through the engine),
  // then the engine (its delivery thread reaches the sink, which reads the current holder),
  // and only then the paper account; the rest in reverse order of building. The wallet
  // watchers' threads end before all of them: they read the session, the executor and the
  // engine's event function.
  whale_tracker_.reset();
  helius_monitor_.reset();
  session_.reset();
  services_.reset();
  if (events_) {
    // The rejection writer goes on without the maintenance's guard (a write under way ends
    // first); the engine may still publish.
    events_->set_rejection_guard({});
    events_->flush_rejections();
  }
  maintenance_.reset();
  if (const std::shared_ptr<PaperMarket> market = paper_market()) {
    stop_paper_monitor(*market);
  }
  engine_.reset();
  {
    std::lock_guard lock(paper_lock_);
    paper_.reset();
  }
  storage_->set_journal_recorder({});
}

StorageMaintenance& Application::install_storage_maintenance(FreeSpaceReader free_space, bool start) {
  if (maintenance_) {
    return *maintenance_;
  }
  cache_backend_ = std::make_unique<ApplicationCache>(*this);
  maintenance_ = std::make_unique<StorageMaintenance>(runtime_.clock(), *storage_, runtime_.data_root(),
                                                      std::move(free_space), log_, cache_backend_.get());
  StorageMaintenance& service = *maintenance_;
  // The cleanup thread's run: disposable files, one batch pass over the market cache, idle tokens.
  service.set_cleanup_run([&service] { service.cleanup(); });
  service.register_on(web_->router());
  // Every caller reaches the executor and the paper market through their guard slots, so
  // every buy and paper entry (automatic or manual) passes the check; sells never do.
  std::function<void()> guard = [&service] { service.assert_entry(); };
  executor_->set_entry_guard(guard);
  std::shared_ptr<PaperObjects> account;
  {
    std::lock_guard lock(paper_lock_);
    paper_entry_guard_ = guard;
    account = paper_;
  }
  set_paper_entry_guard(*account->market, guard);
  // The market cache's writes: each committed price point and quote audit row counts one,
  // a candle history save its bars and one more.
  live_market_->price_store().set_write_hooks(
      PriceStoreWriteHooks{.before = {}, .after = [&service](PriceStoreWrite) { service.note_write(); }});
  write_counter_.store(&service);
  // The priority review lifecycle around the engine's reviews, with the service's stop event.
  service.attach_priority_reviews(install_priority_reviews(
      PriorityReviewSources{.live_engine = engine(),
                            .live_market = *live_market_,
                            .watchlist = *watchlist_,
                            .city = [this] { return city(); },
                            .settings = settings_->getter()},
      service.stop_event(), start));
  events_->set_rejection_guard(
      [&service](const std::function<int()>& operation) { return service.guard_rejections(operation); });
  if (start) {
    service.start();
  }
  return service;
}

void Application::startup() {
  settings_->save();
}

web::Router& Application::router() {
  return web_->router();
}

SharedSettings& Application::settings() {
  return settings_->settings();
}

SettingsGetter Application::settings_getter() const {
  return settings_->getter();
}

LiveExecutor& Application::executor() {
  return *executor_;
}

PumpPortalExecutor& Application::swap_executor() {
  return *swap_executor_;
}

LiveAgentEngine& Application::engine() {
  return engine_->engine();
}

LiveBuyBook& Application::live_buys() { return engine_->live_buys(); }

void Application::publish_event(const std::string& kind, const std::string& message,
                                const std::string& symbol, const std::string& bot,
                                const Json& extra) noexcept {
  engine_->publish(kind, message, symbol, bot, extra);
}

void Application::flush_events() { engine_->flush_events(); }

std::shared_ptr<TavrinCity> Application::city() const {
  std::lock_guard lock(paper_lock_);
  return paper_ ? paper_->city : nullptr;
}

std::shared_ptr<PaperMarket> Application::paper_market() const {
  std::lock_guard lock(paper_lock_);
  if (!paper_) {
    return nullptr;
  }
  return std::shared_ptr<PaperMarket>(paper_, paper_->market.get());
}

void Application::replace_paper_account() {
  std::shared_ptr<PaperObjects> replaced;
  std::function<void()> guard;
  {
    std::lock_guard lock(paper_lock_);
    replaced = paper_;
    guard = paper_entry_guard_;
  }
  const bool was_running = paper_running(*replaced->market);
  const bool paused = paper_paused(*replaced->market);
  stop_paper_monitor(*replaced->market);
  replaced->city->stop();
  auto fresh_city =
      std::make_shared<TavrinCity>(*config_, static_cast<uint64_t>(runtime_.clock().now_ms() / 1000));
  fresh_city->entry_pause = entry_pause_.get();
  // An empty wallet: the new paper market restores nothing and starts from the starting cash.
  storage_->save_json(paper_wallet_file_name(), Json::object());
  std::shared_ptr<PaperObjects> fresh = paper_parts_->build(std::move(fresh_city));
  if (guard) {
    set_paper_entry_guard(*fresh->market, guard);
  }
  set_paper_paused(*fresh->market, paused);
  {
    std::lock_guard lock(paper_lock_);
    paper_ = fresh;
  }
  if (was_running) {
    start_paper_market(*fresh->market);
  }
}

std::string Application::credential_error() const {
  // A later save of a secret clears the error of the start.
  return connections_ ? connections_->credential_error() : credential_error_;
}

}  // namespace tavrin
