/*
 * Builds the paper side of the dashboard and gives the rest of it plain functions for driving a
 * paper market without seeing that class. The PaperParts constructor makes the shared
 * collaborators once, in dependency order; build then joins them with a city into a PaperObjects,
 * and can be called again when the account is replaced. The functions after it forward to the
 * market or copy data out of the city. The quote preview route asks for the current market on each
 * request, so it follows a replacement without being registered again.
 */
#include "dashboard_server/paper_objects.h"

#include <utility>

#include "agent_team/position_brain.h"
#include "agent_team/probability_learning.h"
#include "dashboard_server/frontend.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/paper_collaborators.h"
#include "execution_and_paper/paper_market.h"
#include "execution_and_paper/paper_team_bridge.h"
#include "execution_and_paper/quote_audit.h"
#include "execution_and_paper/quote_preview.h"
#include "market_data/live_market.h"
#include "platform/runtime.h"
#include "trading_core/activity_record.h"
#include "trading_core/storage.h"
#include "trading_core/trade_rotation.h"

namespace tavrin {

// Defined here and not in the header, because the unique_ptr member needs the complete PaperMarket
// to delete it and the header only declares that class.
PaperObjects::PaperObjects() = default;

PaperObjects::~PaperObjects() {
  // Members are destroyed in reverse order of declaration, which already puts the market before
  // the city; the explicit reset keeps that order even if the two members are swapped.
  market.reset();
}

// The order follows the dependencies: the team needs phases_, the brain needs calibration_ and the
// team, and the collaborators dereference team, calibration and brain, so they come last. Moving
// one up would dereference an empty pointer.
PaperParts::PaperParts(PaperPartsInputs inputs) : inputs_(std::move(inputs)) {
  const Clock& clock = inputs_.runtime.clock();
  data_ = std::make_unique<LiveMarketData>(inputs_.market);
  budget_ = std::make_unique<QuoteBudget>(clock);
  phases_ = std::make_unique<ReviewPhaseCache>();
  team_ = make_bot_team(inputs_.ledger, clock, *phases_);
  calibration_ = std::make_unique<ProbabilityLearning>(inputs_.storage, clock);
  // Every exit review of the paper brain goes into the activity ledger through the team.
  brain_ = std::make_unique<PositionBrain>(
      "paper", inputs_.storage, *calibration_, clock,
      [team = team_](const std::string& account, const std::string& mint, const Json& report) {
        // The callback holds its own shared pointer to the team, so the team lives as long as the
        // brain can still report a review.
        team->record_review(account, mint, report);
      });
  collaborators_ =
      std::make_unique<LivePaperCollaborators>(PaperCollaboratorParts{.market = inputs_.market,
                                                                      .rotation = inputs_.rotation,
                                                                      .team = *team_,
                                                                      .calibration = *calibration_,
                                                                      .brain = *brain_,
                                                                      .clock = clock,
                                                                      .recorder = inputs_.recorder});
}

PaperParts::~PaperParts() = default;

// Does not start the market: start_paper_market is a separate call, which leaves the caller room
// to set the guard and the pause flag first.
std::shared_ptr<PaperObjects> PaperParts::build(std::shared_ptr<TavrinCity> city) {
  auto account = std::make_shared<PaperObjects>();
  account->city = std::move(city);
  PaperMarketOptions options;
  options.pricing.spawn_worker = inputs_.spawn_threads;
  options.spawn_monitor = inputs_.spawn_threads;
  // Copied to a local so that the callback owns the function and does not reach back into this
  // PaperParts.
  PaperEventFunction event = inputs_.event;
  account->market = std::make_unique<PaperMarket>(
      *account->city, *data_, inputs_.settings,
      [event](const std::string& kind, const std::string& message, const std::string& symbol,
              const std::string& bot, const Json& extra) { event(kind, message, symbol, bot, extra); },
      *collaborators_, inputs_.storage, inputs_.runtime, *budget_, options);
  return account;
}

void set_paper_entry_guard(PaperMarket& market, std::function<void()> guard) {
  market.set_entry_guard(std::move(guard));
}

void start_paper_market(PaperMarket& market) {
  market.start();
}

void stop_paper_monitor(PaperMarket& market) {
  market.stop_monitor();
}

std::map<std::string, double> paper_auto_entry_times(const PaperMarket& market) { return market.last_auto_entry(); }

void sync_paper_targets(PaperMarket& market) { market.sync_take_profit(nullptr, true); }

// Changes the flag and nothing else: no thread is ended here, which is what stop_paper_monitor is
// for.
void set_paper_paused(PaperMarket& market, bool paused) {
  market.services_paused.store(paused);
}

bool paper_paused(const PaperMarket& market) {
  return market.services_paused.load();
}

bool paper_running(const PaperMarket& market) { return market.running(); }

const char* paper_wallet_file_name() { return PAPER_WALLET_FILE; }

std::recursive_mutex& paper_lock(PaperMarket& market) {
  return market.lock();
}

// In a paper position the symbol field carries the mint. The list is a copy, so it may be out of
// date as soon as the lock is released.
std::vector<std::string> paper_position_mints(TavrinCity& city) {
  std::vector<std::string> mints;
  std::lock_guard lock(city.lock());
  mints.reserve(city.state.positions.size());
  for (const Position& position : city.state.positions) {
    mints.push_back(position.symbol);
  }
  return mints;
}

// The handler keeps references to the market and the clock, so both must outlive the router; the
// two getters are moved into it.
void register_quote_preview(web::Router& router, LiveMarket& market, CurrentPaperMarket current,
                            SettingsGetter settings, const Runtime& runtime) {
  const Clock& clock = runtime.clock();
  router.get("/api/quotes/preview", [&market, current = std::move(current), settings = std::move(settings),
                                     &clock](const web::Request& request) {
    PreviewRequest preview;
    if (!request.remote_addr.empty()) {
      preview.client_address = request.remote_addr;
    }
    if (request.has_header("Origin")) {
      preview.origin = request.header("Origin");
    }
    if (request.has_header("Sec-Fetch-Site")) {
      preview.sec_fetch_site = request.header("Sec-Fetch-Site");
    }
    preview.server_origin = own_origin(request);
    // With no origin from own_origin, one is put together as plain http from the local host and
    // port, so the field is not left empty.
    if (preview.server_origin.empty()) {
      preview.server_origin = "http://" + request.local_host + ":" + std::to_string(request.local_port);
    }
    if (request.has_query("mint")) {
      preview.mint = request.query_value("mint");
    }
    if (request.has_query("amount_usd")) {
      preview.amount_usd = request.query_value("amount_usd");
    }
    // The shared pointer is held until the reply is built, so a paper reset in the meantime cannot
    // free the fill model in use.
    const std::shared_ptr<PaperMarket> paper = current();
    const PreviewReply reply = quote_preview(
        preview, settings().snapshot(),
        [&market](const std::string& mint) { return market.token_copy(mint); }, paper->fill_model(), clock);
    return web::Reply::json(reply.body, reply.status);
  });
}

}  // namespace tavrin
