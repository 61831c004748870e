/*
 * Runs one candidate token through a staged review and ends in an entry hand-off, a wait or a
 * rejection. process_candidate leads, directly or through an installed wrapper, to
 * review_candidate, which calls process and then process_review. One ReviewData carries settings,
 * token, view and reports from stage to stage, and each sample rebuilds it from live market data.
 * review_check throws ReviewStopped once the conditions the review began under no longer hold.
 * That exception passes through process, which closes the route, to review_candidate, which
 * reports it and clears the token's shared entry state.
 */
#include "agent_engine/candidate_review.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "agent_engine/market_view_builder.h"
#include "market_data/priority_watchlist.h"
#include "platform/json_text.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/number.h"
#include "trading_core/shared_settings.h"
#include "trading_core/trade_policy.h"

namespace tavrin {
namespace {

constexpr const char* CATEGORY_PIPELINE = "PIPELINE";
constexpr const char* CATEGORY_RISK = "RISK";
constexpr const char* CATEGORY_SETUP = "SETUP";
constexpr const char* CATEGORY_RULE = "RULE";
constexpr const char* CATEGORY_FINAL = "FINAL DECISION";

// These texts stand in where a review ended without a reason of its own: the first closes a route
// that is still open, the second replaces an empty reason or token status, and the third fills an
// empty signal decision.
constexpr std::string_view COMPLETED_AWAITING_REVIEW = "Review completed without an order; awaiting fresh review";
constexpr std::string_view COMPLETED_WITHOUT_ORDER = "Review completed without an order";
constexpr std::string_view COMPLETED_AWAITING_EVIDENCE = "Review completed; awaiting execution evidence";

// A member that is missing or not a string gives the fallback, so callers need no type check of
// their own. A present but empty string is returned as empty and does not become the fallback.
std::string text_at(const Json& object, std::string_view key, std::string_view fallback = {}) {
  const Json& value = member_or_null(object, key);
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Ten significant digits keep very small token prices readable, where a fixed number of decimals
// could print zero: 0.0000123 becomes 1.23e-05.
std::string general(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// The cast to unsigned char is required because toupper is undefined for negative char values
// other than EOF.
std::string capitalized(std::string role) {
  if (!role.empty()) {
    role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
  }
  return role;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

bool is_final_stage(std::string_view stage) { return stage == "risk" || stage == "decision" || stage == "final_decision"; }

// An integer is taken as it stands, and a floating-point number goes through to_int64 with the
// same fallback. A missing member or one of another type gives the fallback, which callers fill
// with the market's current generation.
int64_t dispatch_generation(const Json& settings, int64_t fallback) {
  const Json& value = member_or_null(settings, "_discovery_generation");
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number()) {
    return to_int64(value.get<double>(), fallback);
  }
  return fallback;
}

}  // namespace

// Keeps a key out of the result when the settings lack it, because review_check treats "absent
// then, present now" as a change. Settings that are not an object are returned unchanged, and the
// guard then finds no keys in them.
Json policy_members(const Json& settings) {
  if (!settings.is_object()) {
    return settings;
  }
  // The guard reads only these keys of the dispatched settings; the rest of the record (the
  // whole settings copy, a few hundred members) would be copied and freed for nothing.
  Json kept = Json::object();
  for (const auto& [key, value] : settings.items()) {
    if (std::find(REVIEW_POLICY_KEYS.begin(), REVIEW_POLICY_KEYS.end(), key) != REVIEW_POLICY_KEYS.end()) {
      kept[key] = value;
    }
  }
  return kept;
}

CandidateReviewer::CandidateReviewer(CandidateReviewParts parts)
    : parts_(std::move(parts)), handoff_(std::move(parts_.hooks.entry_handoff)) {}

// Wraps a ledger writer so that its calls go through the observer. The returned function keeps a
// reference to the observer, so the observer must outlive any route that holds it. An empty writer
// gives nullopt, which lets a route work without a ledger.
RouteWriter CandidateReviewer::isolated(RouteWriter writer) const {
  EntryObserver& observer = parts_.observer;
  return [writer = std::move(writer), &observer](const std::string& role, const std::string& kind,
                                                 const std::string& account, const std::string& mint,
                                                 const std::string& correlation,
                                                 const Json& payload) -> std::optional<int64_t> {
    if (!writer) {
      return std::nullopt;
    }
    // The outer optional tells whether the observed call gave a result at all, and the inner one
    // is the writer's own answer. Both kinds of absence become a plain nullopt for the route.
    std::optional<std::optional<int64_t>> written =
        observer.run("room activity log", [&] { return writer(role, kind, account, mint, correlation, payload); });
    return written ? *written : std::nullopt;
  };
}

void CandidateReviewer::flush_route_rows(ReviewData& data) noexcept {
  if (data.flush_route_rows) {
    parts_.observer.run("room activity log", data.flush_route_rows);
  }
}

// ---- small isolated steps -------------------------------------------------------------------

void CandidateReviewer::publish(std::string_view type, const std::string& message, const std::string& mint,
                                const char* category, const Json& extra) noexcept {
  parts_.observer.run("review event", [&] { parts_.event(type, message, mint, std::string(category), extra); });
}

void CandidateReviewer::record_blocker(const std::string& account, const std::string& reason,
                                       const std::string& mint) noexcept {
  parts_.observer.run("entry blocker record", [&] { parts_.blockers.record(account, reason, mint); });
}

void CandidateReviewer::set_status(const std::string& mint, const std::string& status) noexcept {
  try {
    parts_.market.set_status(mint, status);
  } catch (...) {
    // A status text is display only.
  }
}

// Looks in a different place for each account: "live" reads the shared entry state, and any other
// account name reads the paper account. Without a paper account the answer is false.
bool CandidateReviewer::held(const std::string& mint, const std::string& account) const {
  if (account == "live") {
    return parts_.entries.with([&](const EntryState& state) { return state.positions.contains(mint); });
  }
  const PaperAccount* paper = parts_.paper ? parts_.paper() : nullptr;
  if (paper == nullptr) {
    return false;
  }
  bool found = false;
  paper->with_account([&](const CityState& state) {
    found = std::any_of(state.positions.begin(), state.positions.end(),
                        [&](const Position& position) { return position.symbol == mint; });
  });
  return found;
}

// ---- the worker's entry -------------------------------------------------------------------

bool CandidateReviewer::install_review_wrapper(ReviewWrapper wrapper) {
  std::lock_guard guard(handoff_lock_);
  if (wrapper_ || !wrapper) {
    return false;
  }
  wrapper_ = std::move(wrapper);
  return true;
}

bool CandidateReviewer::review_wrapped() const {
  std::lock_guard guard(handoff_lock_);
  return static_cast<bool>(wrapper_);
}

void CandidateReviewer::process_candidate(const std::shared_ptr<const MarketView>& view,
                                          const Opportunity& opportunity, const Json& settings) noexcept {
  ReviewWrapper wrapper;
  {
    // The wrapper is copied out and the lock released before the review runs, because
    // process_review takes handoff_lock_ again when it fetches the hand-off.
    std::lock_guard guard(handoff_lock_);
    wrapper = wrapper_;
  }
  if (!wrapper) {
    review_candidate(view, opportunity, settings);
    return;
  }
  try {
    // The wrapper decides when, and whether, to call the function it receives, which runs the
    // ordinary review. Failures that reach this point come from the wrapper, since
    // review_candidate is noexcept.
    wrapper(view, opportunity, settings,
            [this](const std::shared_ptr<const MarketView>& v, const Opportunity& o, const Json& s) {
              review_candidate(v, o, s);
            });
  } catch (const std::exception& error) {
    if (parts_.log) {
      parts_.log(ENTRY_LOGGER, "Review wrapper failed for " + opportunity.symbol + ": " + kind_name_of(error) + ": " +
                                   error.what());
    }
  } catch (...) {
  }
}

// Runs the review and turns each way it can end into an outcome text, then does the cleanup in one
// common tail. The steps of that tail mostly go through the observer so that the entry state is
// still cleared at the end. Being noexcept, it reports failures through records and events, not to
// its caller.
void CandidateReviewer::review_candidate(const std::shared_ptr<const MarketView>& view,
                                         const Opportunity& opportunity, const Json& settings) noexcept {
  const std::string mint = opportunity.symbol;
  const std::string account = text_at(settings, "account", "paper");
  // These defaults describe an unexpected failure. They change only once process has returned, so
  // a review ended by ReviewStopped also reaches the trace with failed set, though its outcome
  // then reads "wait: ...".
  std::string outcome = "inspection error";
  bool failed = true;
  bool entered = false;
  int64_t generation = 0;
  try {
    // The generation the review was dispatched under is compared again after an error and at the
    // end. If reading it fails, it stays 0.
    generation = dispatch_generation(settings, parts_.market.discovery_generation());
  } catch (...) {
  }
  {
    CandidateGenerationScope scope(generation);
    PriorityReviewMarks* marks = nullptr;
    try {
      marks = parts_.market.priority_marks();
    } catch (...) {
    }
    if (marks != nullptr) {
      parts_.observer.run("review watch start", [&] { marks->start_review(mint); });
    }
    try {
      process(view, opportunity, settings);
      failed = false;
      // process returns nothing about an entry, so success is judged by whether the account now
      // holds the token.
      const bool is_held = held(mint, account);
      entered = is_held;
      if (is_held) {
        outcome = "entered " + account;
      } else {
        std::string status;  // only the status text is read: no copy of the record
        // end_of_review has already written the reason for a missing entry into the token's
        // status, and that text becomes the outcome here. Without a status the generic text is
        // used.
        parts_.market.read_token(mint, [&](const TokenRecord& token) {
          if (token.status) {
            status = std::string(*token.status);
          }
        });
        outcome = !status.empty() ? status : std::string(COMPLETED_WITHOUT_ORDER);
      }
      if (is_held && marks != nullptr) {
        parts_.observer.run("review watch approval", [&] { marks->approve(mint); });
      }
    } catch (const ReviewStopped& stop) {
      const std::string reason = stop.what();
      outcome = "wait: " + reason;
      record_blocker(account, reason, mint);
      publish("pipeline", "Inspection stopped: " + reason, mint, CATEGORY_PIPELINE,
              Json{{"account", account},
                   {"outcome", "waiting"},
                   {"reason", reason},
                   {"ema_signal", opportunity.ema_signal.empty() ? std::string("none") : opportunity.ema_signal},
                   {"strat_signal", opportunity.strat_signal.empty() ? std::string("none") : opportunity.strat_signal},
                   {"strategy_reason", opportunity.reason}});
      set_status(mint, "Waiting \u2014 " + reason);
    } catch (const std::exception& error) {
      const std::string text = kind_name_of(error) + ": " + error.what();
      record_blocker(account, "Pipeline error: " + text, mint);
      // The error event is published only if the market is still on the review's generation. If
      // the generation cannot be read, it counts as changed and the event is left out, though the
      // blocker has been recorded by then.
      bool unchanged = false;
      try {
        unchanged = parts_.market.discovery_generation() == generation;
      } catch (...) {
      }
      if (unchanged) {
        publish("error", "Pipeline failed for " + mint + ": " + text, mint, CATEGORY_PIPELINE, nullptr);
      }
    } catch (...) {
      record_blocker(account, "Pipeline error: RuntimeError: unknown failure", mint);
    }

    if (flag_at(settings, "volatility_trade", false)) {
      parts_.observer.run("candidate outcome", [&] {
        if (parts_.market.keeps_candidate_outcomes()) {
          parts_.market.candidate_outcome(mint, parts_.clock.now_ms(), outcome);
        }
      });
    }
    parts_.observer.run("analysis release", [&] {
      // The words are lower case, so the outcome is lowered first. For example, "wait: usable
      // price data unavailable" contains "price" and asks to keep the analysis warm, while "wait:
      // token removed or blocked" matches nothing and does not. An entered token is not kept warm
      // by this test.
      const bool keep_warm = !entered && contains_any(lower_ascii(outcome), {"price", "quote", "candle", "history", "liquidity"});
      parts_.market.release_analysis(mint, keep_warm);
    });
    parts_.observer.run("candidate trace finish", [&] { parts_.trace.finish(mint, failed, outcome); });

    bool unchanged = false;
    try {
      unchanged = parts_.market.discovery_generation() == generation;
    } catch (...) {
    }
    const double now_s = static_cast<double>(parts_.clock.now_ms()) / 1000.0;
    // Removes the token's pending entry, reservation owner and progress marks in one access to the
    // state, so other users of that state do not see half of them gone. This runs after the
    // outcome and trace steps, so the token stays marked as pending until those are done.
    parts_.entries.with([&](EntryState& state) {
      state.pending_entries.erase(mint);
      state.reservation_owner.erase(mint);
      state.pending_review_started.erase(mint);
      state.review_progress.erase(mint);
      for (StageMap& stage : state.stage_activity) {
        stage.erase(mint);
      }
      // last_scan is stamped, in seconds, only when the generation is unchanged, so a review from
      // before a refresh does not mark the token as scanned in the new one.
      if (unchanged) {
        state.last_scan[mint] = now_s;
      }
    });
  }
}

// ---- the review route -----------------------------------------------------------------------

ReviewData CandidateReviewer::start_data(const Opportunity& opportunity, const Json& settings) const {
  ReviewData data;
  data.service_generation = parts_.flags.service_generation.load();
  data.policy_snapshot = policy_members(settings);
  data.mint = opportunity.symbol;
  data.opp = opportunity;
  data.volatility_mode = flag_at(settings, "volatility_trade", false);
  data.account = text_at(settings, "account", "paper");
  data.generation = dispatch_generation(settings, parts_.market.discovery_generation());
  data.room_work_id = new_review_id();
  return data;
}

// Sets up the route and its held ledger rows, runs the staged review and closes the route
// whichever way it ends. Stops and exceptions are recorded on the route first and then rethrown,
// so that review_candidate can choose the outcome.
void CandidateReviewer::process(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity,
                                const Json& settings) {
  (void)view;  // every sample builds its own one-mint view
  const double started = parts_.clock.monotonic();
  ReviewData data = start_data(opportunity, settings);
  RouteWriter writer;
  // Without a ledger the writer stays empty, and isolated answers nullopt for each row. With one,
  // rows are held until flush_route_rows hands them over.
  if (parts_.route_ledger) {
    HeldRouteWriter held = held_ledger_writer(parts_.route_ledger);
    writer = std::move(held.write);
    data.flush_route_rows = std::move(held.flush);
  }
  data.room_route.emplace(isolated(std::move(writer)), data.account, data.mint, data.room_work_id);
  // The held rows are written however the review ends, before its failure travels on.
  struct FlushAtEnd {
    CandidateReviewer& reviewer;
    ReviewData& data;
    ~FlushAtEnd() { reviewer.flush_route_rows(data); }
  } flush_at_end{*this, data};
  data.room_route->begin("setup");
  try {
    process_review(data, started);
  } catch (const ReviewStopped& stop) {
    try {
      data.room_route->stop(stop.what());
    } catch (...) {
      parts_.log(ENTRY_LOGGER, "Could not record stopped candidate");
    }
    end_of_review(data, settings);
    throw;
  } catch (const std::exception& error) {
    // Must be set before end_of_review, which otherwise would report a blocked route as a denial.
    // With the flag set, the failure reads as waiting.
    data.review_error = true;
    try {
      data.room_route->stop("Review failed: " + kind_name_of(error) + ": " + error.what(), true);
    } catch (...) {
      parts_.log(ENTRY_LOGGER, "Could not record failed candidate");
    }
    end_of_review(data, settings);
    throw;
  }
  end_of_review(data, settings);
}

// Turns the route's final state into the signal decision, the event, the blocker and the token
// status. process calls it once, after the route has been stopped or process_review has returned.
void CandidateReviewer::end_of_review(ReviewData& data, const Json& settings) noexcept {
  WorkRoute& route = *data.room_route;
  if (data.entered && route.state() == ROUTE_REVIEW) {
    // A paper entry: the paper market's entry team reported it on its own route, and the
    // hand-off set the token's status. Nothing here may stop the route or record a wait.
    return;
  }
  // A route can still be open here, for example when the decision was BUY but no hand-off is set.
  // It is closed with a generic reason, so that the state read below is a settled one.
  if (route.state() == ROUTE_REVIEW) {
    try {
      route.stop(std::string(COMPLETED_AWAITING_REVIEW));
    } catch (...) {
      parts_.log(ENTRY_LOGGER, "Could not record candidate outcome");
    }
  }
  const std::string state = route.state();
  const bool blocked = state == ROUTE_BLOCKED;
  const bool waiting = state == ROUTE_WAITING;
  parts_.observer.run("signal decision", [&] {
    SignalDecision decision;
    decision.account = data.account;
    decision.strategy = text_at(settings, "primary_strategy");
    // "denied" is kept for a route blocked by a judgement. A route blocked by an error, or in any
    // other state, gives "waiting".
    decision.state = (blocked && !data.review_error) ? "denied" : "waiting";
    decision.reason = !route.reason().empty() ? route.reason() : std::string(COMPLETED_AWAITING_EVIDENCE);
    decision.at = parts_.clock.now_ms();
    parts_.market.set_signal_decision(data.mint, decision);
  });
  if (!waiting && !blocked) {
    return;  // ready or pending: the hand-off reported the entry
  }
  const std::string reason = !route.reason().empty() ? route.reason() : std::string(COMPLETED_WITHOUT_ORDER);
  // The role the route stopped at names the stage in the texts, with "setup" when there is none:
  // "risk" is shown as "Risk".
  const std::string role = route.current().value_or("setup");
  const std::string shown = capitalized(role);
  publish("pipeline", "NO ENTRY: " + shown + " \u2014 " + reason, data.mint, CATEGORY_RISK,
          Json{{"account", data.account},
               {"outcome", (waiting || data.review_error) ? "waiting" : "rejected"},
               {"reason", reason},
               {"review_stage", role}});
  parts_.observer.run("entry blocker summary", [&] { parts_.blockers.record(data.account, reason, data.mint); });
  // Replaces the "Final Decision" status that process_review may have set. review_candidate reads
  // this text back as the review's outcome.
  set_status(data.mint, shown + ": " + state + " \u2014 " + reason);
}

// ---- the staged review ----------------------------------------------------------------------

void CandidateReviewer::process_review(ReviewData& data, double started) {
  for (std::string_view stage : {"scout", "context", "crowd", "levels"}) {
    review_stage(stage, data);
  }
  WorkRoute& route = *data.room_route;

  // Needs the stages above, since data.settings is first filled by their samples.
  const Finding setup = parts_.team.inspect_setup(parts_.market, data.mint, data.settings);
  if (!setup.passed) {
    route.stop(setup.reason, false, setup.evidence);
    return;
  }
  route.finish(setup);

  route.begin("scale");
  const Finding scale = parts_.risk.candidate_scale(data);
  // Waiting is tested before passed: a scale finding that still waits stops the route, while one
  // that has been judged is finished, passed or not.
  if (true_at(scale.evidence, "waiting")) {
    route.stop(scale.reason, false, scale.evidence);
    return;
  }
  route.finish(scale);
  if (!scale.passed) {
    return;
  }

  route.begin("rule");
  const Finding restrictions = parts_.team.restrictions(data.settings, data.mint, data.account);
  route.diagnostic("platform_restrictions", restrictions.reason, restrictions.evidence);
  if (!restrictions.passed) {
    route.finish(restrictions);
    return;
  }

  // The advisory only looks: it is handed a copy, never waited for, and its failures stay
  // its own. The copy is made only when the review's settings turn it on.
  if (true_at(data.settings, "claude_advisory_enabled")) {
    // The advisory records under the review's identity: the route's rows come first.
    flush_route_rows(data);
    try {
      AdvisoryCandidate candidate;
      candidate.token = data.token ? to_json(*data.token) : Json::object();
      candidate.settings = data.settings;
      candidate.account = data.account;
      candidate.mint = data.mint;
      candidate.room_work_id = data.room_work_id;
      candidate.advisory_setup = setup.evidence;
      parts_.advisory.submit(candidate, parts_.settings);
    } catch (...) {
      // The advisory never gates a review.
    }
  }

  // Has to come after the "levels" stage, because it reads data.levels and the samples collected
  // there. The stages below then report these blockers in their diagnostics.
  data.entry_blockers = level_blockers(data);

  for (std::string_view stage : {"risk", "decision", "final_decision"}) {
    review_stage(stage, data);
  }

  // The decision comes from one more full sample, not from the result of the stage above, so it
  // rests on the newest data. That sample also refreshes data.risk and data.decision, which is why
  // they are read after it.
  FinalDecisionResult final_result = review_sample("final_decision", data).value();
  const RiskDecision& risk = data.risk.value();
  // A refusal by risk becomes WAIT when the evidence was lacking or the reason is transient. For
  // example, a SKIP reached while the quote was stale turns into WAIT and is not recorded as a
  // rejection. An approved risk leaves the action as it was.
  if (!risk.approved && (!data.entry_blockers.empty() || !data.input_blockers.empty() || transient_rejection(risk.reason))) {
    final_result.action = Action::WAIT;
    final_result.approved = false;
  }
  // The decision is kept in step with the adjusted result, because entry_review passes both to the
  // hand-off.
  TradeDecision& decision = data.decision.value();
  decision.action = final_result.action;
  decision.reason = final_result.reason;

  const std::string action(action_text(final_result.action));
  const Json* features = decision.extras.find("features");
  const Json& volatility_score = features != nullptr ? member_or_null(*features, "volatility_score") : member_or_null(Json(), "");
  const double elapsed_ms = std::max(0.0, parts_.clock.monotonic() - started) * 1000.0;
  publish("pipeline", "FINAL DECISION: " + action + " \u2014 " + final_result.reason, data.mint, CATEGORY_FINAL,
          Json{{"approved", final_result.approved},
               {"confidence", final_result.confidence},
               {"action", action},
               {"reason", final_result.reason},
               {"volatility_score", volatility_score},
               {"pipeline_duration_ms", round_to(elapsed_ms, 1)}});
  set_status(data.mint, "Final Decision: " + action + " \u2014 " + final_result.reason);

  if (final_result.action != Action::BUY) {
    // The second argument is true for SKIP and false for WAIT, which separates a rejection from a
    // review that may be tried again.
    route.stop(final_result.reason, final_result.action == Action::SKIP);
    record_blocker(data.account, final_result.reason, data.mint);
    return;
  }
  EntryHandoffFn handoff;
  {
    // Copied under the lock and called outside it, so set_entry_handoff can replace the callback
    // during a long hand-off. A review that already has its copy finishes with that one.
    std::lock_guard guard(handoff_lock_);
    handoff = handoff_;
  }
  if (handoff) {
    // The hand-off may place an order and records on this route and beside it: every row of
    // the review so far is in the ledger first, and the hand-off's own rows go in at once.
    flush_route_rows(data);
    EntryReview review = entry_review(data, final_result);
    // Ends the route; its ReviewStopped and unexpected failures end the review. The paper
    // market's entry team works on a route of its own, so the review's route may still read
    // "review" after a paper entry: the outcome says whether an entry was made.
    data.entered = handoff(review).entered_or_pending();
  }
}

void CandidateReviewer::set_entry_handoff(EntryHandoffFn handoff) {
  std::lock_guard guard(handoff_lock_);
  handoff_ = std::move(handoff);
}

// Bundles the review's results with callbacks that let the hand-off check and sample again. The
// callbacks refer to data and this object, so they must not be called after process has returned.
// Token, levels, risk and decision must be present, since value() throws on an empty optional.
EntryReview CandidateReviewer::entry_review(ReviewData& data, const FinalDecisionResult& final_result) {
  ReviewCalls calls;
  calls.check = [this, &data] { review_check(data); };
  // Runs the whole chain again and writes the new reports into the same data, so it can throw
  // ReviewStopped like any other sample.
  calls.resample_final = [this, &data] { return review_sample("final_decision", data).value(); };
  calls.risk_on_copy = [this, &data](const Json& settings, const TokenRecord& token, const LevelReport& levels) {
    // Works on a copy so that trying other settings, token values or levels leaves the review's
    // own risk result as it is.
    ReviewData copy = data;
    copy.settings = settings;
    copy.token = token;
    copy.levels = levels;
    return parts_.risk.review_risk(copy);
  };
  return EntryReview{data.mint,           data.account,     data.room_work_id, *data.room_route,
                     data.settings,       data.opp,         data.decision.value(), data.risk.value(),
                     data.levels.value(), data.token.value(), data.entry_approval, final_result,
                     std::move(calls)};
}

// ---- level evidence -------------------------------------------------------------------------

std::vector<std::string> CandidateReviewer::level_blockers(ReviewData& data) const {
  const int64_t now_ms = parts_.clock.now_ms();
  const int64_t window = has_primary_strategy(data.settings) ? LEVEL_WINDOW_STRATEGY_MS : LEVEL_WINDOW_MS;
  // Both ends count: a stamp equal to now and one exactly the window's length old are accepted.
  // Stamps ahead of the clock are left out.
  const auto inside = [&](int64_t stamp) { return now_ms - stamp >= 0 && now_ms - stamp <= window; };

  // Keyed by time stamp, so quotes with the same stamp count once and the map runs from oldest to
  // newest. The review's own samples go in first, and a later sample replaces an earlier one with
  // the same stamp.
  std::map<int64_t, double> observed;
  for (const LevelSample& sample : data.level_samples) {
    if (sample.stamp && inside(*sample.stamp) && sample.price > 0.0) {
      observed[*sample.stamp] = sample.price;
    }
  }
  for (const PricePoint& point : parts_.market.history_for(data.mint)) {
    if (point.t > 0 && point.p > 0.0 && inside(point.t)) {
      // try_emplace leaves an existing price alone, so the review's own sample wins over a history
      // point with the same stamp.
      observed.try_emplace(point.t, point.p);
    }
  }
  data.level_samples.clear();
  for (const auto& [stamp, price] : observed) {
    data.level_samples.push_back(LevelSample{stamp, price});
  }

  std::vector<std::string> blockers;
  const LevelReport& levels = data.levels.value();
  // The chain also forces the target above zero. Entry 1.00, stop 0.98 and target 1.05 pass, while
  // a stop equal to the entry fails. A NaN makes its comparison false and so counts as invalid.
  const bool valid = levels.entry > 0.0 && levels.stop > 0.0 && levels.stop < levels.entry && levels.entry < levels.target;
  if (!valid) {
    blockers.push_back("Levels did not pass: invalid levels; entry " + general(levels.entry) + ", stop " +
                       general(levels.stop) + ", target " + general(levels.target) +
                       "; require 0 < stop < entry < target");
  }
  // One price shows no movement, so two distinct stamps are required. The note names the state of
  // the data source in use; Helius is asked about first, and the environment mode matters only
  // when Helius is off.
  if (observed.size() < 2) {
    std::string note;
    if (parts_.market.helius_enabled()) {
      note = parts_.market.helius_subscribed(data.mint) ? "Helius subscription active"
                                                        : "Helius subscription waiting (check Helius data status)";
    } else if (parts_.env.get_or("TAVRIN_MARKET_DATA_MODE", "") == "pumpportal_stream") {
      note = parts_.market.trade_subscribed(data.mint) ? "Pump launchpad trade subscription requested"
                                                       : "Pump launchpad trade subscription not yet requested";
    } else {
      note = "public quotes selected; Pump launchpad trade subscription not required";
    }
    const std::string source =
        (data.token && data.token->price_source && !data.token->price_source->empty()) ? std::string(*data.token->price_source)
                                                                                       : std::string("unknown");
    blockers.push_back("Levels waiting: " + std::to_string(observed.size()) +
                       "/2 distinct accepted quotes in recent market history; " + note + "; latest price source " +
                       source);
  }
  if (!observed.empty()) {
    // The oldest price in the window is the reference, not the entry price. With a stop fraction
    // of 0.015, a first price of 100 and a low of 98.4 give -0.016, which blocks; a low of 99
    // gives -0.010, which does not. A later recovery does not lift the block while the low is
    // still in the window.
    const double first = observed.begin()->second;
    double lowest = first;
    for (const auto& [stamp, price] : observed) {
      lowest = std::min(lowest, price);
    }
    const double stop_fraction = percentage(member_or_null(data.settings, "stop_loss_pct"), 0.015);
    if (lowest / first - 1.0 <= -stop_fraction) {
      blockers.emplace_back("Levels did not pass: price weakened beyond the selected loss tolerance during observation");
    }
  }
  return blockers;
}

// ---- stages and samples ---------------------------------------------------------------------

std::optional<FinalDecisionResult> CandidateReviewer::review_stage(std::string_view stage, ReviewData& data) {
  review_check(data);
  const double started = parts_.clock.monotonic();
  parts_.stages.enter(stage, data.mint);
  if (PriorityReviewMarks* marks = parts_.market.priority_marks()) {
    parts_.observer.run("review watch stage", [&] { marks->review_stage(data.mint, stage); });
  }
  std::optional<FinalDecisionResult> result = review_sample(stage, data);
  // The guard runs again because conditions can change while the sample is being made. A stop here
  // keeps the evidence of an outdated sample out of the records below.
  review_check(data);
  record_setup_watch(stage, data);

  const double elapsed = std::max(0.0, parts_.clock.monotonic() - started);
  // A name that stage_index does not know counts as index 0, here and in review_sample, where it
  // means that only the inputs are read.
  const std::size_t index = stage_index(stage).value_or(0);
  {
    const int64_t now_ms = parts_.clock.now_ms();
    parts_.entries.with([&](EntryState& state) {
      state.stage_activity[index][data.mint] = now_ms;
      state.review_progress[data.mint] = ReviewProgress{round_to(elapsed, 3), 0.0};
    });
  }
  if (data.room_route) {
    data.room_route->diagnostic(std::string(stage), "Supporting chart/risk evidence updated",
                                Json{{"duration_seconds", round_to(elapsed, 3)},
                                     {"input_blockers", data.input_blockers},
                                     {"entry_blockers", data.entry_blockers}});
  }
  const bool rule = is_final_stage(stage);
  publish("performance", rule ? "Rule supporting evidence updated" : "Setup supporting evidence updated", data.mint,
          rule ? CATEGORY_RULE : CATEGORY_SETUP,
          Json{{"duration_seconds", round_to(elapsed, 3)},
               {"minimum_seconds", 0},
               {"review_mode", "evidence_driven"},
               {"pretrigger_reports_reused", !data.pretrigger_reports_reused.empty()}});
  return result;
}

// Adds the review's own findings to the setup watcher's checks and sends the joined row to the
// trace. Nothing is recorded unless the selected setup carries a watcher object.
void CandidateReviewer::record_setup_watch(std::string_view stage, const ReviewData& data) noexcept {
  const Json* setup = data.opp.extras.find("selected_setup");
  if (setup == nullptr || !setup->is_object() || !member_or_null(*setup, "watcher").is_object()) {
    return;
  }
  parts_.observer.run("setup watch record", [&] {
    const int64_t now_ms = parts_.clock.now_ms();
    // Null when the token has no price time, so the row does not claim an age for its evidence.
    const Json evidence_at = (data.token && data.token->price_updated_at) ? Json(*data.token->price_updated_at) : Json();
    const Json& watcher = member_or_null(*setup, "watcher");
    // The review's checks follow the watcher's own.
    Json checks = Json::array();
    if (const auto held = watcher.find("checks"); held != watcher.end() && held->is_array()) {
      checks = *held;
    }
    // One counter runs over both lists, so the names stay unique: two input blockers and one entry
    // blocker become review_blocker_0, review_blocker_1 and review_blocker_2.
    int index = 0;
    for (const std::vector<std::string>* list : {&data.input_blockers, &data.entry_blockers}) {
      for (const std::string& blocker : *list) {
        checks.push_back(Json{{"condition", "review_blocker_" + std::to_string(index++)},
                              {"passed", false},
                              {"observed", blocker},
                              {"required", "review evidence valid"},
                              {"checked_at", now_ms},
                              {"evidence_at", evidence_at}});
      }
    }
    // The risk check is added from the risk stage on, once data.risk has been filled.
    if (is_final_stage(stage) && data.risk) {
      checks.push_back(Json{{"condition", "risk_approved"},
                            {"passed", data.risk->approved},
                            {"observed", data.risk->reason},
                            {"required", true},
                            {"checked_at", now_ms},
                            {"evidence_at", evidence_at}});
    }
    // Collects the names of the checks that did not pass, the watcher's own included. It has to be
    // built before checks is moved into the array below.
    Json blockers = Json::array();
    for (const Json& check : checks) {
      if (check.is_object() && !true_at(check, "passed") && member_or_null(check, "condition").is_string()) {
        blockers.push_back(check["condition"]);
      }
    }
    // The watcher's members in their order with these four put in (in place when the watcher
    // has them, else after its own in this order), built at its final size: copying the
    // watcher first and then adding the stage grew the copy and copied every key once more.
    std::optional<Json> replaced[] = {Json(now_ms), std::move(checks), std::move(blockers), Json(std::string(stage))};
    static constexpr std::string_view REPLACED_KEYS[] = {"checked_at", "checks", "blockers", "review_stage"};
    const auto& members = watcher.get_ref<const Json::object_t&>();
    Json row = Json::object();
    auto& out = row.get_ref<Json::object_t&>();
    // Room for the watcher's members plus all four new ones, so the appends below do not
    // reallocate. emplace_back on the ordered object does not look for an existing key, so the
    // loops themselves must keep keys unique.
    out.reserve(members.size() + std::size(REPLACED_KEYS));
    for (const auto& [key, value] : members) {
      const auto* const which = std::find(std::begin(REPLACED_KEYS), std::end(REPLACED_KEYS), key);
      if (which == std::end(REPLACED_KEYS)) {
        out.emplace_back(key, value);
      } else {
        std::optional<Json>& put = replaced[which - std::begin(REPLACED_KEYS)];
        out.emplace_back(key, std::move(*put));
        // Moving the value out leaves the optional engaged. The reset marks it as used, so the
        // loop below does not add the key a second time.
        put.reset();
      }
    }
    for (std::size_t i = 0; i < std::size(REPLACED_KEYS); ++i) {
      if (replaced[i]) {
        out.emplace_back(std::string(REPLACED_KEYS[i]), std::move(*replaced[i]));
      }
    }
    parts_.trace.observe_setup(std::move(row));
  });
}

// Stages are cumulative: each call starts again at the inputs and works forward to the asked
// stage. Asking for "levels", for example, renews context and sentiment as well. So a later stage
// does not build on reports from an older quote, apart from those the pretrigger hook supplies.
std::optional<FinalDecisionResult> CandidateReviewer::review_sample(std::string_view stage, ReviewData& data) {
  const std::size_t last = stage_index(stage).value_or(0);
  review_inputs(data);
  if (last == 0) {
    return std::nullopt;
  }
  const MarketView& view = *data.market;

  PretriggerReports reused;
  if (parts_.hooks.pretrigger_reports) {
    // The hook only saves work. If it throws, the reports are made afresh by the team.
    try {
      reused = parts_.hooks.pretrigger_reports(data);
    } catch (...) {
      reused = {};
    }
  }
  // Cleared for each sample, so the list tells which reports were reused this time.
  data.pretrigger_reports_reused.clear();
  if (reused.context) {
    data.pretrigger_reports_reused.emplace_back("context");
    data.context = std::move(*reused.context);
  } else {
    data.context = parts_.team.investigate(view, data.opp);
  }
  if (last == 1) {
    return std::nullopt;
  }
  if (reused.sentiment) {
    data.pretrigger_reports_reused.emplace_back("sentiment");
    data.sentiment = std::move(*reused.sentiment);
  } else {
    data.sentiment = parts_.team.analyze(view, data.opp);
  }
  if (last == 2) {
    return std::nullopt;
  }
  data.levels = parts_.team.map_levels(view, data.opp);
  // Later stages pass through here too, but only the "levels" stage adds a sample. A sample
  // without a stamp is dropped later by level_blockers.
  if (stage == "levels") {
    const std::optional<int64_t> stamp = data.token ? data.token->price_updated_at : std::nullopt;
    data.level_samples.push_back(LevelSample{stamp, data.opp.price});
  }
  if (last == 3) {
    return std::nullopt;
  }
  // The order matters: risk comes after the levels, and the final decision needs both data.risk
  // and data.decision to be present.
  parts_.risk.review_risk(data);
  if (last == 4) {
    return std::nullopt;
  }
  parts_.risk.review_decision(data);
  if (last == 5) {
    return std::nullopt;
  }
  return parts_.team.final_decision(data.decision.value(), data.risk.value());
}

// Refreshes settings, token, view and opportunity for one sample. Data that cannot be used at all
// throws ReviewStopped, while doubtful data goes into input_blockers and lets the review continue.
// Costly parts are kept in data.sample_reuse and remade when what they were built from has
// changed.
void CandidateReviewer::review_inputs(ReviewData& data) {
  review_check(data);
  parts_.observer.run("analysis watch", [&] { parts_.market.watch_analysis(data.mint); });

  if (!data.sample_reuse) {
    data.sample_reuse = std::make_shared<ReviewSampleReuse>();
  }
  ReviewSampleReuse& reuse = *data.sample_reuse;

  // A copy of the settings as they are now: the last one while the record kept its revision
  // and the review data still holds that copy as it was given.
  SharedSettings& shared_settings = parts_.settings();
  if (!reuse.settings_given || reuse.settings_revision != shared_settings.revision() ||
      data.settings != *reuse.settings_given) {
    SettingsSnapshot settings = shared_settings.versioned_snapshot();
    // The live settings are replaced by a snapshot, so the review's generation is put in before
    // settings_given is stored. Done the other way round, the comparison above would find a
    // difference at each sample and copy again.
    settings.record["_discovery_generation"] = data.generation;
    reuse.settings_revision = settings.revision;
    reuse.settings_given = settings.record;
    // The scout's findings depend on the settings, so they are dropped along with the old copy.
    reuse.found.reset();
    data.settings = std::move(settings.record);
  }

  // One copy of the record serves the view and the checks below, and one reading of the
  // priority watchlist both.
  std::optional<TokenRecord> token = parts_.market.token_copy(data.mint);
  std::vector<Json> watch_rows;
  PriorityReviewMarks* marks = parts_.market.priority_marks();
  if (marks != nullptr) {
    watch_rows = marks->snapshot();
  }

  // The one-coin view, kept from the last sample while its reading is the same.
  const int64_t view_now_ms = parts_.clock.now_ms();
  MarketRegime regime = market_regime(parts_.market.top30_coins());
  std::optional<CoinInputs> inputs;
  if (token && !token->mint.empty()) {
    const bool watchlisted = std::any_of(watch_rows.begin(), watch_rows.end(), [&](const Json& row) {
      return row.is_object() && row.contains("mint") && row["mint"].is_string() &&
             row["mint"].get_ref<const std::string&>() == token->mint.str();
    });
    if (!reuse.builder) {
      reuse.builder.emplace(parts_.clock, parts_.market);
    }
    inputs = reuse.builder->coin_inputs(*token, data.settings, watchlisted, view_now_ms);
  }
  // Reuse needs equal coin inputs and an equal market regime. Without a token there are no inputs,
  // so an old view is not reused for a token that has gone.
  const bool same_view =
      reuse.view && inputs && reuse.coin && reuse.coin->same_as(*inputs) && reuse.regime.same_as(regime);
  if (!same_view) {
    auto built = std::make_shared<ListedMarketView>();
    if (inputs) {
      Coin made = coin_of(*inputs);
      show_regime(made, regime_texts(regime));
      built->add(std::move(made));
    }
    reuse.view = std::move(built);
    // Moved only after coin_of has read the inputs. They are kept for the comparison at the next
    // sample.
    reuse.coin = std::move(inputs);
    reuse.regime = std::move(regime);
    reuse.found.reset();
  }
  std::shared_ptr<const ListedMarketView> view = reuse.view;
  const Coin* coin = view->find(data.mint);
  // A token that could not be copied gives an empty view, so that case ends here as well. Writing
  // the test as !(price > 0) also catches a NaN price.
  if (coin == nullptr || !(coin->price > 0.0)) {
    throw ReviewStopped("usable price data unavailable");
  }
  if (!token) {
    throw ReviewStopped("token removed or blocked");
  }

  const int64_t now_ms = parts_.clock.now_ms();
  // These blockers describe the current sample, so they start empty each time. They do not stop
  // the review here, but process_review uses them to turn an unapproved result into WAIT.
  data.input_blockers.clear();
  if (token->quote_validation_status && *token->quote_validation_status == "conflict") {
    data.input_blockers.emplace_back("Watching \u2014 price data inconsistent; fresh confirmation required");
  }
  const std::optional<int64_t> quoted = token->price_updated_at;
  // Accepts a quote up to 30 seconds old and allows its stamp to lie up to 5 seconds ahead. With
  // now at 100000, stamps from 70000 to 105000 pass, while 69999 and 105001 are blocked. A missing
  // or zero stamp counts as stale.
  if (!quoted || *quoted == 0 || now_ms - *quoted > 30000 || *quoted - now_ms > 5000) {
    data.input_blockers.emplace_back("Price data is stale; wait for fresh quotes");
  }

  const ScopeCheck scope = scope_check(*token, data.settings);
  if (!scope.in_scope) {
    throw ReviewStopped(scope.reason);
  }

  // The scout reads only the view and the settings.
  if (!reuse.found) {
    reuse.found = parts_.team.scan(*view, data.settings);
  }
  const std::vector<Opportunity>& found = *reuse.found;

  const bool primary = has_primary_strategy(data.settings);
  bool watched = false;
  // The watchlist matters here only without a primary strategy, because a primary strategy has its
  // setup evaluated in any case.
  if (!primary && flag_at(data.settings, "priority_entry_enabled", true) && marks != nullptr) {
    for (const Json& row : watch_rows) {
      if (text_at(row, "mint") == data.mint) {
        watched = true;
        break;
      }
    }
  }
  // The setup reads only the token and the settings; it is evaluated before the opportunity is
  // made, so that nothing after the last sample's opportunity is taken over below can fail.
  std::optional<Json> setup;
  // With a primary strategy the setup is evaluated regardless. Without one, either the EMA
  // strategy, which is on by default, or a place on the priority watchlist is enough.
  if ((!primary && flag_at(data.settings, "enable_ema_strategy", true)) || primary || watched) {
    setup = parts_.hooks.primary_setup ? parts_.hooks.primary_setup(*token, data.settings)
                                       : parts_.market.primary_setup(*token, data.settings);
  }

  // The scout's own finding replaces the scan's opportunity whole; only without one is the
  // last one refreshed. That one is taken over, not copied: `data.opp` is replaced at the end,
  // and a copy would duplicate the last sample's setup tree only to replace it.
  Opportunity opportunity = found.empty() ? std::move(data.opp) : found.front();
  if (found.empty()) {
    // The move is measured against the close before the latest candle: a price of 1.05 after a
    // close of 1.00 gives 5 percent. With fewer than two candles the price is compared with itself
    // and gives 0, and a previous close of zero also gives 0.
    const double previous = coin->candles.size() >= 2 ? coin->candles[coin->candles.size() - 2].close : coin->price;
    opportunity.price = coin->price;
    opportunity.move_pct = previous != 0.0 ? (coin->price / previous - 1.0) * 100.0 : 0.0;
    // Signals and score from the last sample are cleared, so they have to be confirmed again by
    // the setup below.
    opportunity.ema_signal = "none";
    opportunity.strat_signal = "none";
    opportunity.score = 0.0;
  }
  opportunity.extras.set("buy_count_1m", token->momentum_buys_1m.value_or(0));
  opportunity.extras.set("sell_count_1m", token->momentum_sells_1m.value_or(0));

  if (setup && setup->is_object()) {
    const Json& ema_review = member_or_null(*setup, "ema_review");
    if (true_at(ema_review, "enabled")) {
      // The setup's own EMA review overrides the scout's signal when it is enabled. The strat
      // signal is overridden only without a primary strategy.
      opportunity.ema_signal = true_at(ema_review, "crossed") ? "buy" : "none";
      if (!primary) {
        opportunity.strat_signal = true_at(member_or_null(*setup, "confirmations"), "strat") ? "buy" : "none";
      }
    }
    if (true_at(*setup, "triggered")) {
      opportunity.score = number_at(*setup, "score");
      const std::string name = text_at(*setup, "name");
      opportunity.reason = !name.empty() ? name : std::string("Selected strategy confirmed");
    }
    // The setup is moved away here, so all reads of it must come before this line.
    opportunity.extras.set("selected_setup", std::move(*setup));
  }

  // Market and token are replaced together after the checks that can throw, so a stopped sample
  // does not pair its own view with the token of the sample before.
  data.market = std::move(view);
  data.opp = std::move(opportunity);
  data.token = std::move(token);
}

// ---- the guard ------------------------------------------------------------------------------

void CandidateReviewer::review_check(const ReviewData& data) const {
  if (parts_.flags.services_paused.load()) {
    throw ReviewStopped("Market services paused");
  }
  if (data.service_generation && *data.service_generation != parts_.flags.service_generation.load()) {
    throw ReviewStopped("Market services changed; fresh review required");
  }
  if (parts_.flags.review_stop.load()) {
    throw ReviewStopped("agent engine stopped");
  }
  if (data.generation != parts_.market.discovery_generation()) {
    throw ReviewStopped("tokens refreshed; restart at Scout");
  }
  // The settings are read in place (a guard runs about twenty times a review, and a copy of
  // the whole record each time was most of its cost), and of the token only its flags. Each
  // policy member is looked up by a walk over the whole record, so a record that kept the
  // revision at which it last passed is not read again. The revision is taken before the
  // read: a change in between leaves a revision that no later reading has.
  SharedSettings& shared_settings = parts_.settings();
  const std::uint64_t revision = shared_settings.revision();
  const bool passed_before = data.guard_pass.settings == &shared_settings && data.guard_pass.revision == revision;
  // The callback returns string literals, so the reason stays valid after the read has ended, and
  // the exception is thrown outside the read.
  const char* stopped = passed_before ? nullptr : shared_settings.read([&](const Json& current) -> const char* {
    if (flag_at(current, "engine_analysis_paused", false)) {
      return "Agent analysis paused; position exits remain active";
    }
    if (data.policy_snapshot) {
      const Json& then = *data.policy_snapshot;
      for (std::string_view key : REVIEW_POLICY_KEYS) {
        const Json* now_value = nullptr;
        const Json* then_value = nullptr;
        if (current.is_object()) {
          const auto found = current.find(key);
          now_value = found != current.end() ? &*found : nullptr;
        }
        if (then.is_object()) {
          const auto found = then.find(key);
          then_value = found != then.end() ? &*found : nullptr;
        }
        // A key that has appeared or disappeared since dispatch counts as a change, just like a
        // different value. This relies on policy_members leaving absent keys absent.
        if ((now_value == nullptr) != (then_value == nullptr) ||
            (now_value != nullptr && *now_value != *then_value)) {
          return "Discovery or aggressiveness settings changed; fresh review required";
        }
      }
    }
    if (data.volatility_mode && flag_at(current, "volatility_trade", false) != *data.volatility_mode) {
      return "Volatility mode changed; restart inspection at Scout";
    }
    // Uses the same "paper" default as start_data. Another default would make settings without an
    // account look changed.
    if (text_at(current, "account", "paper") != data.account) {
      return "account changed; fresh inspection required";
    }
    return nullptr;
  });
  if (stopped != nullptr) {
    throw ReviewStopped(stopped);
  }
  // Reached only when the settings passed, so a record that stopped a review is not remembered as
  // good.
  data.guard_pass.settings = &shared_settings;
  data.guard_pass.revision = revision;
  // Starts as true so that a token whose record is not handed to the callback counts as removed.
  // The token's flags are not covered by the settings revision, so they are read at each check.
  bool removed = true;
  parts_.market.read_token(data.mint, [&](const TokenRecord& token) {
    removed = token._discovery_hidden.value_or(false) || token.blocked.value_or(false) ||
              token.blocklisted.value_or(false);
  });
  if (removed) {
    throw ReviewStopped("token removed or blocked");
  }
}

}  // namespace tavrin
