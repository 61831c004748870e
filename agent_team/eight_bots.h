// The seven-role entry team: the role checks and `BotTeam`, whose `entry` is the unanimous
// review that comes last before any automatic order, plus the exit side's two ledger records.
//
// Roles and what their findings answer:
//   Setup      is there a confirmed setup of the selected strategy (also the engine's scout);
//   Scale      does the fixed order fit cash, equity share, order cap and position slots;
//   Rule       do the rules allow an entry (collects every blocker, the platform restrictions
//              and the daily loss budget of Loss);
//   Flow, Liquidity, Exit  delegate to team_checks.h;
//   Audit      are quote, tracked positions and paper accounting consistent;
//   Log        the ledger probe and the ledger writer; Loss and Wins also hold the exit
//              monitors' stop and target tests.
// A check may refuse an entry but never authorises one; nothing here sends or signs anything.
//
// Numbers are read with the strict `finite`: `Setup`, `Scale`, `Audit` and the exit tests raise
// when they cannot read their inputs (the entry review turns that into the failed finding
// "Required evidence unavailable: <kind name>"); `Loss.inspect` turns it into a refusal.
// Arguments are named fields of a struct, never positions: several share a type, and the
// review calls some checks with fewer arguments than they take.
//
// Thread-safety: the role classes hold no state and may run on many review threads at once.
// `BotTeam::entry` runs on the review thread that owns the route; it takes the market lock
// only inside `MarketSource::token_copy`, after the caller's lock (platform/lock_order.h).
// `record_review` guards only the review-phase cache and writes outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_team/agents.h"
#include "agent_team/market_source.h"
#include "agent_team/market_view.h"
#include "agent_team/room_workflow.h"
#include "agent_team/team_checks.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/activity_record.h"
#include "trading_core/models.h"
#include "trading_core/team_tables.h"

namespace tavrin {

// ---- Setup ------------------------------------------------------------------------------

struct SetupInputs {
  const MarketSource& market;
  const std::string& mint;
  const Json& settings;
  int64_t now_ms;  // the caller's clock
};

class Setup {
 public:
  // The scout's opportunities on a market view, highest score first.
  std::vector<Opportunity> scan(const MarketView& market, const Json& settings = Json::object()) const;

  // The selected strategy on the mint's completed one-minute bars. Evidence: the strategy
  // setup plus `chart_close_tail`, `symbol` and `accepted_quote` {price, price_updated_at,
  // quote_validation_status} of the token at inspection. Passes when the setup triggered.
  Finding inspect(const SetupInputs& in) const;
};

// ---- Scale ------------------------------------------------------------------------------

struct ScaleInputs {
  const Json& settings;  // requires ai_trade_usd, max_ai_trade_usd, max_position_pct, max_open_positions
  double cash = 0.0;
  double equity = 0.0;
  const std::vector<std::string>& positions;  // mints of the open positions
  const std::string& mint;
};

class Scale {
 public:
  // A missing setting or a value that is not a finite number raises (KeyError, ValueError,
  // TypeError) instead of refusing.
  Finding inspect(const ScaleInputs& in) const;
};

// ---- Loss and Wins ----------------------------------------------------------------------

struct LossInputs {
  const Json& settings;   // max_daily_loss_pct
  const Json& daily_loss;  // the day's loss as a fraction of equity
};

struct StopTest {
  Json price;
  Json stop;
};

struct TargetTest {
  Json net_return;
  Json target;
};

class Loss {
 public:
  // The daily loss budget (role "rule"); unreadable values refuse, they never raise.
  Finding inspect(const LossInputs& in) const;
  // True when the price is at or below the stop; raises for a value that is not finite.
  bool exit(const StopTest& test) const;
};

class Wins {
 public:
  // True when the net return reaches the target; raises for a value that is not finite.
  bool exit(const TargetTest& test) const;
};

// ---- Rule -------------------------------------------------------------------------------

struct RestrictionInputs {
  const Json& settings;  // platform_restrictions
  std::optional<std::string> mint = std::nullopt;
  std::optional<std::string> account = std::nullopt;
};

struct RuleInputs {
  const Json& settings;
  const std::vector<Finding>& findings;  // the findings so far
  bool approved = false;                 // the upstream chart and risk approval
  std::optional<std::string> mint = std::nullopt;
  std::optional<std::string> account = std::nullopt;  // the settings' `account` when absent
  std::optional<double> daily_loss = std::nullopt;    // absent skips the loss budget
};

class Rule {
 public:
  // The operator's platform restrictions alone; a malformed policy refuses, never raises.
  Finding restrictions(const RestrictionInputs& in) const;
  // Every blocker: failed findings, restrictions, approval, loss budget, strategy, switches.
  Finding inspect(const RuleInputs& in) const;
};

// ---- Log --------------------------------------------------------------------------------

// The ledger the team writes to, reached at each use. May raise when the ledger cannot be
// opened.
using LedgerSource = std::function<const ActivityRecord&()>;

struct LedgerEntry {
  std::string role;
  std::string kind;
  std::string account;
  std::optional<std::string> mint = std::nullopt;
  std::optional<std::string> correlation = std::nullopt;
  Json payload = Json::object();
};

class Log {
 public:
  // Raises std::invalid_argument for an empty source.
  explicit Log(LedgerSource ledger);

  // Opens a connection and runs a trivial query: a passing audit finding "Shared
  // signal/fill/cost recording available" with {account}; the ledger's error otherwise.
  Finding inspect(const std::string& account) const;
  // Appends one row and returns its id; the ledger's errors reach the caller.
  int64_t write(const LedgerEntry& entry) const;
  // A route writer over `write` (failures not caught).
  RouteWriter writer() const;
  // The ledger itself (opened on first use); its errors reach the caller.
  const ActivityRecord& ledger() const;

 private:
  LedgerSource ledger_;
};

// ---- Audit ------------------------------------------------------------------------------

struct AuditInputs {
  const Json& token;  // a copy of the token record as a mapping
  const std::vector<std::string>& positions;
  double cash = 0.0;
  double equity = 0.0;
  double now_ms;                                    // the caller's clock
  const EntryPricing* pricing = nullptr;            // the paper fill estimate, if any
  const std::vector<Json>* holdings = nullptr;      // the open positions themselves, if any
};

class Audit {
 public:
  // Raises for a quote price or stamp that is present but not a finite number, and for a
  // pricing field that is missing or not finite.
  Finding inspect(const AuditInputs& in) const;
};

// ---- delegating roles -------------------------------------------------------------------

class Flow {
 public:
  Finding inspect(const FlowInputs& in) const { return flow_check(in); }
};

class Liquidity {
 public:
  Finding inspect(const LiquidityInputs& in) const { return liquidity_check(in); }
};

class Exit {
 public:
  Finding inspect(const Json& settings) const { return exit_check(settings); }
};

// ---- the team ---------------------------------------------------------------------------

inline constexpr std::string_view REASON_ALL_AGREED = "All seven roles agreed";
inline constexpr std::string_view REASON_NOT_UNANIMOUS = "No unanimous entry approval";
inline constexpr std::string_view REFUSAL_ROUTE_SCOPE = "Review route scope changed; fresh review required";
inline constexpr std::string_view REFUSAL_ROUTE_HALTED = "Review route already blocked; fresh review required";
inline constexpr std::string_view REFUSAL_QUOTE_MOVED = "Quote changed during setup evaluation; fresh review required";
inline constexpr std::string_view REFUSAL_AFTER_APPROVAL =
    "Quote changed or expired after approval; fresh review required";
inline constexpr std::string_view STOP_HEAD_HANDOFF = "Quote changed during Head handoff; fresh review required";
inline constexpr std::string_view REFUSAL_HEAD_HANDOFF =
    "Quote changed or expired during Head handoff; no order authorized";
inline constexpr std::string_view EXIT_RECORD_UNAVAILABLE = "Exit intent record unavailable; protection continues";

// The largest age of an approved quote, from the setup role to the hand-over.
inline constexpr int64_t APPROVED_QUOTE_MAX_AGE_MS = 5000;

struct EntryRequest {
  const MarketSource& market;
  const std::string& mint;
  const Json& settings;  // the current settings; `account` says which account
  double cash = 0.0;
  double equity = 0.0;
  const std::vector<std::string>& positions;  // mints of the open positions
  std::optional<double> daily_loss = std::nullopt;  // absent skips the loss budget
  bool approved = false;
  const EntryPricing* pricing = nullptr;        // the paper fill estimate
  const std::vector<Json>* holdings = nullptr;  // the open positions themselves
  std::optional<std::string> correlation = std::nullopt;  // a new random UUID when absent
  WorkRoute* route = nullptr;                   // a new route when absent
  const Json* execution_evidence = nullptr;     // the live entry evidence; none on paper
};

struct BotTeamOptions {
  LedgerSource ledger;
  const Clock& clock;
  ReviewPhaseCache& phases;
};

class BotTeam {
 public:
  explicit BotTeam(BotTeamOptions options);

  Setup setup;
  Scale scale;
  Rule rule;
  Log log;
  Audit audit;
  Flow flow;
  Liquidity liquidity;
  Exit exit;

  // The unanimous review. Returns the review's identity when all seven roles agree and the
  // approved quote held through the hand-over to Head; otherwise raises ValueError with the
  // refusal. Ledger errors (of the route's writer or the consensus row) and a quote stamp
  // that is not a finite number pass through as they are.
  // Without a route of the caller's, the review's rows (its own route's and the consensus)
  // are checked as they are written and committed together in one transaction when the
  // review ends, however it ends; a killed process loses only the rows of a review under way.
  std::string entry(const EntryRequest& request) const;

  // An `exit_request` row {reason, evidence: fields}. Never fails: a failure is logged and
  // the exit goes on.
  void record_exit(const std::string& account, const std::string& mint, const std::string& reason,
                   const Json& fields = Json::object()) const noexcept;

  // An `exit_review` row {state, reason, prepare_to_sell, evidence: report} when the report's
  // phase (state, sign of net return) differs from the last one stored for (account, mint).
  // The phase is stored before the write; ledger failures reach the caller.
  void record_review(const std::string& account, const std::string& mint, const Json& report) const;

 private:
  const Clock& clock_;
  ReviewPhaseCache& phases_;
};

// A new random (version 4) UUID in its text form.
std::string new_review_id();

}  // namespace tavrin
