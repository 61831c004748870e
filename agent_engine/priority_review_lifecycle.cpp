/*
 * Runs repeated reviews of watchlist rows and settles each row when its review ends. A background
 * thread calls `tick`, which sweeps the list, reserves waiting mints in the engine's entry state
 * and submits `rereview` tasks. `rereview` builds a one-token view, processes it and gives the
 * reservation back. `wrap` surrounds the engine's candidate processing, marking the row as in
 * review and afterwards approving, labelling or rejecting it. Two guards keep late work from
 * harming newer work: the signal bar ties a verdict to its signal, and a token ties a release to
 * its reservation.
 */
#include "agent_engine/priority_review_lifecycle.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent_engine/live_engine.h"
#include "agent_engine/market_view_builder.h"
#include "agent_engine/worker_pool.h"
#include "execution_and_paper/city.h"
#include "market_data/live_market.h"
#include "market_data/priority_watchlist.h"
#include "platform/errors.h"
#include "trading_core/number.h"

namespace tavrin {

namespace priority_detail {
namespace {

constexpr const char* LIFECYCLE_PIPELINE = "PIPELINE";
constexpr const char* LIFECYCLE_FINAL = "FINAL DECISION";

const Json& member_of(const Json& mapping, std::string_view key) {
  static const Json null_value;
  // Anything that is not an object reads as having no members, so callers can chain lookups
  // without checking the type first.
  if (!mapping.is_object()) {
    return null_value;
  }
  const auto found = mapping.find(key);
  return found == mapping.end() ? null_value : *found;
}

bool is_true(const Json& mapping, std::string_view key) { return member_of(mapping, key) == Json(true); }

// The settings that hold reviews back: the agents' analysis or automatic trading paused, or
// automatic trading off.
bool trading_held_back(const Json& settings) {
  return is_true(settings, "engine_analysis_paused") || is_true(settings, "auto_trading_paused") ||
         !flag_at(settings, "bot_enabled", false);
}

std::string first_chars(const std::string& text, std::size_t count) {
  return text.size() <= count ? text : text.substr(0, count);
}

}  // namespace
}  // namespace priority_detail

using namespace priority_detail;

PriorityReviewLifecycle::PriorityReviewLifecycle(PriorityReviewParts parts) : parts_(std::move(parts)) {}

bool PriorityReviewLifecycle::held(const std::string& mint, const std::string& account) const {
  if (account == "live") {
    return parts_.entries.with([&](const EntryState& state) { return state.positions.contains(mint); });
  }
  // Every account name other than "live" is looked up in the paper positions; without a paper
  // source nothing counts as held.
  return parts_.paper_mints && parts_.paper_mints().contains(mint);
}

void PriorityReviewLifecycle::finish(const std::string& mint, const Json& bar, const std::string& reason) {
  bool rejected = false;
  {
    // The lock spans the check and the rejection, so the row cannot take a new signal bar in
    // between. It relies on the watchlist accepting its own calls while this lock is held.
    std::lock_guard guard(parts_.watchlist.lock());
    const std::optional<Json> row = parts_.watchlist.row(mint);
    // A verdict reached for bar 100 must not reject a row that has since moved to bar 200, nor one
    // already rejected.
    if (row && member_of(*row, "rejected_at").is_null() && member_of(*row, "signal_bar") == bar) {
      parts_.watchlist.reject(mint, reason, true);
      rejected = true;
    }
  }
  // Reported after the lock is released, so the event handler does not run under the watchlist
  // lock.
  if (rejected && parts_.event) {
    parts_.event("pipeline", "Priority review rejected: " + reason, mint, std::string(LIFECYCLE_FINAL),
                 Json{{"outcome", "rejected"}, {"reason", reason}, {"mint", mint}});
  }
}

void PriorityReviewLifecycle::wrap(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity,
                                   const Json& settings, const CandidateProcessing& inner) {
  const std::string mint = opportunity.symbol;
  bool has_row = false;
  Json bar;
  const int64_t now = parts_.clock.now_ms();
  // The bar is taken in the same update that marks the row, so it is the signal under review.
  // Without a row `has_row` is false and `bar` stays null.
  has_row = parts_.watchlist.update_row(mint, [&](Json& row) {
    bar = member_of(row, "signal_bar");
    row["priority_state"] = std::string(PRIORITY_IN_REVIEW);
    row["review_started_at"] = now;
  });

  // The closing steps, after the engine's processing returned or raised.
  const auto close = [&] {
    if (!has_row || bar.is_null()) {
      return;
    }
    const Json current = parts_.settings().snapshot();
    // The account comes from the settings the review ran with, as the current ones may have
    // switched account meanwhile.
    const std::string account = account_of(settings);
    if (held(mint, account)) {
      parts_.watchlist.approve(mint);
      return;
    }
    const bool buy_pending = parts_.entries.with([&](const EntryState& state) {
      return state.pending_buy.is_object() && member_of(state.pending_buy, "mint") == Json(mint);
    });
    const auto label = [&](std::string_view text) {
      parts_.watchlist.update_row(mint, [&](Json& row) { row["priority_state"] = std::string(text); });
    };
    if (buy_pending) {
      label(PRIORITY_BUY_SUBMITTED);
      return;
    }
    const int64_t generation = parts_.market.discovery_generation();
    const Json& review_generation = member_of(settings, "_discovery_generation");
    // A review begun under generation 7 that ends under 8 is labelled paused, not rejected, since
    // its market has changed. Settings without a numeric generation count as unmoved.
    const bool generation_moved =
        review_generation.is_number() && static_cast<int64_t>(number(review_generation)) != generation;
    if (trading_held_back(current) || account_of(current) != account || generation_moved) {
      label(PRIORITY_REVIEW_PAUSED);
      return;
    }
    const std::optional<TokenRecord> token = parts_.market.token_copy(mint);
    const std::string status = (token && token->status) ? std::string(*token->status) : std::string();
    // The token's status text, when there is one, becomes the rejection reason; `finish` still
    // compares the bar before acting.
    finish(mint, bar, status.empty() ? std::string(PRIORITY_NO_APPROVED_BUY) : status);
  };

  try {
    inner(view, opportunity, settings);
  } catch (...) {
    // Processing that throws settles its row too, before the exception goes on to the caller.
    close();
    throw;
  }
  close();
}

void PriorityReviewLifecycle::report_tick_failure(const std::string& kind) {
  if (parts_.event) {
    parts_.event("warning", "Priority review scheduling will retry: " + kind, std::nullopt, std::string(LIFECYCLE_PIPELINE),
                 nullptr);
  }
}

void PriorityReviewLifecycle::release_if_owner(const std::string& mint, uint64_t token) {
  parts_.entries.with([&](EntryState& state) {
    const auto owner = state.reservation_owner.find(mint);
    // If token 5's reservation was released and the mint reserved again under token 6, a late
    // release with 5 finds a different owner and leaves it alone.
    if (owner == state.reservation_owner.end() || owner->second != token) {
      return;  // released already; a reservation made since then is not ours
    }
    state.reservation_owner.erase(owner);
    state.pending_entries.erase(mint);
  });
}

void PriorityReviewLifecycle::rereview(const std::string& mint, const Json& bar, uint64_t token,
                                       const Opportunity& opportunity, const Json& snapshot) {
  // Failures in building the view or in processing become the rejection reason, with the message
  // cut to 180 bytes.
  try {
    const std::shared_ptr<const MarketView> view = parts_.one_token_view(snapshot, mint);
    parts_.process(view, opportunity, snapshot);
  } catch (const std::exception& error) {
    finish(mint, bar, "Review error: " + kind_name_of(error) + ": " + first_chars(error.what(), 180));
  } catch (...) {
    finish(mint, bar, "Review error: RuntimeError: unknown failure");
  }
  // Released after the verdict: while the mint is still in `pending_entries`, `tick` skips it and
  // cannot start a second review.
  release_if_owner(mint, token);
}

void PriorityReviewLifecycle::tick() {
  // 1. The sweep, with the held mints of both accounts (each lock taken alone).
  std::set<std::string, std::less<>> held_mints = parts_.entries.with([](const EntryState& state) {
    std::set<std::string, std::less<>> mints;
    if (state.positions.is_object()) {
      for (const auto& [mint, row] : state.positions.items()) {
        mints.insert(mint);
      }
    }
    return mints;
  });
  if (parts_.paper_mints) {
    // A mint held in both accounts appears once, because the set drops duplicates.
    held_mints.merge(parts_.paper_mints());
  }
  parts_.watchlist.sweep(held_mints);

  // 2. Every 5 s the scheduling, also when the checks below stop it.
  const double now = parts_.clock.monotonic();
  if (now < next_schedule_.load()) {
    return;
  }
  // Stored before the work below, so a tick that throws also waits out the full interval instead
  // of retrying on the next one.
  next_schedule_.store(now + PRIORITY_SCHEDULE_SECONDS);

  // 3. Only while the market runs unpaused and automatic trading is on.
  const Json settings = parts_.settings().snapshot();
  if (!parts_.market_active() || trading_held_back(settings)) {
    return;
  }
  const std::string account = account_of(settings);

  // 4. The oldest waiting rows.
  std::vector<Json> rows = parts_.watchlist.snapshot();
  std::erase_if(rows, [](const Json& row) { return !member_of(row, "rejected_at").is_null(); });
  // The stable sort keeps rows with an equal `priority_since` in the watchlist's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return number(member_of(a, "priority_since")) < number(member_of(b, "priority_since"));
  });
  // The cut comes before the held and reserved checks, so a skipped row uses up a place in this
  // batch.
  if (rows.size() > PRIORITY_REVIEW_BATCH) {
    rows.resize(PRIORITY_REVIEW_BATCH);
  }

  // 5. Reserve and hand over, in order.
  for (const Json& row : rows) {
    const Json& mint_value = member_of(row, "mint");
    const std::string mint = mint_value.is_string() ? mint_value.get<std::string>() : std::string();
    if (mint.empty() || held(mint, account)) {
      continue;
    }
    const Json bar = member_of(row, "signal_bar");
    // Taken before knowing whether it will be used; gaps do not matter, as tokens need only differ
    // from each other.
    const uint64_t token = next_token_.fetch_add(1);
    enum class Reservation { Skipped, Full, Made };
    // Check and insertion happen in one call on the entry state, so no other holder of it can
    // reserve the same mint in between.
    const Reservation reservation = parts_.entries.with([&](EntryState& state) {
      if (state.pending_entries.contains(mint)) {
        return Reservation::Skipped;
      }
      // The limit counts all pending entries, not just those made here. `Full` ends the round,
      // whereas `Skipped` moves on to the next row.
      if (state.pending_entries.size() >= PRIORITY_RESERVATION_LIMIT) {
        return Reservation::Full;
      }
      state.pending_entries.insert(mint);
      state.reservation_owner[mint] = token;
      state.priority_reviewed_bar[mint] = bar.is_null() ? 0 : static_cast<int64_t>(number(bar));
      return Reservation::Made;
    });
    if (reservation == Reservation::Full) {
      return;
    }
    if (reservation == Reservation::Skipped) {
      continue;
    }
    try {
      const std::optional<TokenRecord> copy = parts_.market.token_copy(mint);
      // An unknown token or price is passed on as 0.0 rather than stopping the review.
      const double price = copy && copy->price ? *copy->price : 0.0;
      const Opportunity opportunity(mint, price, 0.0, 1.0, std::string(PRIORITY_REREVIEW_REASON), 0.0);
      Json snapshot = settings;
      // Stamped into this task's own copy of the settings; `wrap` compares it with the market's
      // generation when the review closes.
      snapshot["_discovery_generation"] = parts_.market.discovery_generation();
      // Holding `self` keeps the lifecycle alive while the task is queued, which requires the
      // object to be owned by a shared pointer.
      parts_.submit([self = shared_from_this(), mint, bar, token, opportunity, snapshot] {
        self->rereview(mint, bar, token, opportunity, snapshot);
      });
    } catch (...) {
      // No task was queued to give the reservation back, so it is undone here. The rethrow ends
      // the tick and leaves the remaining rows for a later round.
      release_if_owner(mint, token);
      throw;
    }
  }
}

PriorityReviews::PriorityReviews(std::shared_ptr<PriorityReviewLifecycle> lifecycle, LoopSignal& stop, bool start)
    : lifecycle_(std::move(lifecycle)), stop_(stop) {
  if (start) {
    thread_ = std::thread([this] { run(); });
  }
}

PriorityReviews::~PriorityReviews() {
  // With `start` false there is no thread, and the shared stop signal is left untouched. Otherwise
  // it is raised before the join, which would wait for the loop to end.
  if (thread_.joinable()) {
    stop_.stop();
    thread_.join();
  }
}

void PriorityReviews::run() {
  name_this_thread(std::string(PRIORITY_REVIEW_THREAD));
  // The sleep comes first, so the first tick runs one interval after the start; a false return
  // ends the loop.
  while (stop_.sleep_for(PRIORITY_TICK)) {
    try {
      lifecycle_->tick();
    } catch (const std::exception& error) {
      // The event names the failure's kind; the next tick runs a second later.
      try {
        lifecycle_->report_tick_failure(kind_name_of(error));
      } catch (...) {
      }
    } catch (...) {
      // Reporting may throw as well, and an exception leaving the thread's function would
      // terminate the process.
      try {
        lifecycle_->report_tick_failure("RuntimeError");
      } catch (...) {
      }
    }
  }
}

std::unique_ptr<PriorityReviews> install_priority_reviews(const PriorityReviewSources& b, LoopSignal& stop,
                                                          bool start) {
  // The callbacks below capture the engine and market by reference, so both must outlive the
  // lifecycle and its queued tasks.
  LiveAgentEngine& engine = b.live_engine;
  LiveMarket& market = b.live_market;
  auto city = b.city;
  PriorityReviewParts parts{
      .clock = engine.clock(),
      .entries = engine.entries(),
      .market = engine.market(),
      .watchlist = b.watchlist,
      .settings = b.settings,
      .market_active = [&market] { return market.is_running() && !market.services_are_paused(); },
      .paper_mints =
          [city] {
            std::set<std::string, std::less<>> mints;
            // The shared pointer keeps this city alive through the loop even if another one is
            // attached meanwhile.
            const std::shared_ptr<TavrinCity> holder = city ? city() : nullptr;
            if (!holder) {
              return mints;
            }
            std::lock_guard guard(holder->lock());
            for (const Position& position : holder->state.positions) {
              // A missing, non-text or empty `mint` falls back to the position's symbol.
              const Json* mint = position.extras.find("mint");
              if (mint != nullptr && mint->is_string() && !mint->get_ref<const std::string&>().empty()) {
                mints.insert(mint->get<std::string>());
              } else {
                mints.insert(position.symbol);
              }
            }
            return mints;
          },
      .submit = [&engine](std::function<void()> task) { engine.pipeline_workers().submit(std::move(task)); },
      .one_token_view = [&engine](const Json& settings, const std::string& mint)
          -> std::shared_ptr<const MarketView> {
        MarketViewBuilder builder(engine.clock(), engine.market());
        return builder.build(settings, mint);
      },
      .process =
          [&engine](const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity, const Json& settings) {
            engine._process_candidate(view, opportunity, settings);
          },
      .event = [&engine](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
                         const std::optional<std::string>& bot,
                         const Json& extra) { engine._event(type, message, symbol, bot, extra); },
  };
  auto lifecycle = std::make_shared<PriorityReviewLifecycle>(std::move(parts));
  // The wrapper holds its own share of the lifecycle, so it stays usable after the returned object
  // and its thread are gone.
  const bool installed = engine.reviewer().install_review_wrapper(
      [lifecycle](const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity, const Json& settings,
                  const CandidateProcessing& inner) { lifecycle->wrap(view, opportunity, settings, inner); });
  // A refused wrapper means no thread is started, and the caller gets null.
  if (!installed) {
    return nullptr;
  }
  return std::make_unique<PriorityReviews>(std::move(lifecycle), stop, start);
}

}  // namespace tavrin
