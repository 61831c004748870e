// The paper side of the application: the paper account holder (`TavrinCity`) with the paper
// market (`PaperMarket`) built on it, and the process-wide parts every paper market shares
// (the market service as its data, the quote budget, the entry team, the calibration, the
// paper exit brain and the collaborators binding them).
//
// A paper reset replaces the holder and its market together, so the two live in one
// `PaperObjects` and are reached through the application's getter, never kept from start-up.
// A replacement is built by the same `PaperParts::build`, so it is wired like the first one
// (the entry guard slot and the pause flag are applied by the caller through the functions
// below).
//
// This header keeps the paper market's own header out of its includers: the fill model's
// name is also the name of an interface of the agents, and the engine's headers bring that
// one. Everything the rest of the dashboard needs of the paper market is a function here.
//
// Thread-safety: `PaperParts` is built once at assembly and then only read; the functions
// below take the paper market's own locks inside.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dashboard_server/http_types.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class ActivityRecord;
class BotTeam;
class LiveMarket;
class LiveMarketData;
class LivePaperCollaborators;
class PaperMarket;
class PositionBrain;
class ProbabilityLearning;
class QuoteBudget;
class ReviewPhaseCache;
class Runtime;
class Storage;
class TavrinCity;
class TradeCapture;
class TradeRotation;

// The engine's event function as the paper market calls it: (kind, message, symbol, bot,
// extra); an empty symbol or bot means none. Never fails its caller.
using PaperEventFunction =
    std::function<void(const std::string& kind, const std::string& message, const std::string& symbol,
                       const std::string& bot, const Json& extra)>;

struct PaperObjects {
  PaperObjects();
  ~PaperObjects();  // the market first: it refers to the holder
  PaperObjects(const PaperObjects&) = delete;
  PaperObjects& operator=(const PaperObjects&) = delete;

  std::shared_ptr<TavrinCity> city;
  std::unique_ptr<PaperMarket> market;
};

struct PaperPartsInputs {
  const Runtime& runtime;
  Storage& storage;
  LiveMarket& market;
  TradeRotation& rotation;  // the "paper" account's rotation
  const ActivityRecord& ledger;
  SettingsGetter settings;
  QuoteBudget& budget;  // the process's one quote budget
  PaperEventFunction event;
  // The application's trade recorder: every paper market's exit monitor captures its
  // positions there.
  TradeCapture& recorder;
  // false: the fill model's worker and the exit monitor run no threads (the self-test).
  bool spawn_threads = true;
};

class PaperParts {
 public:
  explicit PaperParts(PaperPartsInputs inputs);
  ~PaperParts();
  PaperParts(const PaperParts&) = delete;
  PaperParts& operator=(const PaperParts&) = delete;

  // A paper market on `city`; the caller then applies the entry guard and the pause flag.
  std::shared_ptr<PaperObjects> build(std::shared_ptr<TavrinCity> city);

  QuoteBudget& quote_budget() { return inputs_.budget; }
  // The entry team every paper market here uses; the live entry hand-off asks it too.
  const BotTeam& team() const { return *team_; }
  // The paper account's score calibration (the dashboard's win probability reads it).
  const ProbabilityLearning& calibration() const { return *calibration_; }
  // The same calibration, for the live exits' closed-trade feed.
  ProbabilityLearning& calibration() { return *calibration_; }

 private:
  PaperPartsInputs inputs_;
  std::unique_ptr<LiveMarketData> data_;
  std::unique_ptr<ReviewPhaseCache> phases_;
  std::shared_ptr<const BotTeam> team_;
  std::unique_ptr<ProbabilityLearning> calibration_;
  std::unique_ptr<PositionBrain> brain_;
  std::unique_ptr<LivePaperCollaborators> collaborators_;
};

// ---- what the dashboard does with the current paper market ------------------------------

// The storage guard every entry goes through (none: every entry passes).
void set_paper_entry_guard(PaperMarket& market, std::function<void()> guard);
// Starts the fill model's worker, then the exit monitor; a running market does nothing.
void start_paper_market(PaperMarket& market);
// Ends the exit monitor (a replaced market, and the process end).
void stop_paper_monitor(PaperMarket& market);
void set_paper_paused(PaperMarket& market, bool paused);
// Re-targets the open paper positions to the current take profit and stop loss and saves
// the wallet when anything changed.
void sync_paper_targets(PaperMarket& market);
bool paper_paused(const PaperMarket& market);
// Whether the market was started and its exit monitor not ended since.
bool paper_running(const PaperMarket& market);
// The paper wallet's file name in the data folder.
const char* paper_wallet_file_name();
// The paper lock (taken before the holder's lock).
std::recursive_mutex& paper_lock(PaperMarket& market);
// The automatic entry times of the paper market (mint -> epoch s).
std::map<std::string, double> paper_auto_entry_times(const PaperMarket& market);
// Mints of the open paper positions, copied under the holder's lock.
std::vector<std::string> paper_position_mints(TavrinCity& city);

// GET "/api/quotes/preview": the read-only round trip priced by the current paper market's
// fill model (`current` never answers null).
using CurrentPaperMarket = std::function<std::shared_ptr<PaperMarket>()>;
void register_quote_preview(web::Router& router, LiveMarket& market, CurrentPaperMarket current,
                            SettingsGetter settings, const Runtime& runtime);

}  // namespace tavrin
