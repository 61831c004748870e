#include "agent_engine/engine_scan_wiring.h"

#include <atomic>

#include <mutex>
#include <set>
#include <utility>

#include "market_data/candidate_ranking.h"
#include "agent_engine/fired_setup.h"
#include "agent_engine/live_market_adapter.h"
#include "trading_core/packed_json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {
namespace {

// The mint of a paper position: its symbol (the mint in live use), else its `mint` member.
std::string position_mint(const Position& position) {
  if (!position.symbol.empty()) {
    return position.symbol;
  }
  const Json* mint = position.extras.find("mint");
  return (mint != nullptr && mint->is_string()) ? mint->get<std::string>() : std::string();
}

}  // namespace

std::vector<WatchCandidate> LiveSetupMarket::watch_candidates() {
  // The pass reads the registry a slice per hold of the market lock and takes only what is
  // cheap to take: the mint (shared text). The last pass's flags are found in registry order,
  // by the mints' shared text (no hashing of thousands of mints), and a flag whose record
  // still holds the same stored setup and untyped fields (both shared and never changed in
  // place; the flag keeps them alive, so an address is never reused) moves on as it is, with
  // the cache's own copy of the mint. Only the records whose setup or rows were replaced since
  // the last pass (a scan changes a few dozen of thousands) give up their two shared parts,
  // and whether they are hot is read once the lock is released.
  std::vector<WatchCandidate> out;
  struct Changed {
    std::size_t at;
    SharedJson setup;
    SharedJson extras;
  };
  std::vector<Changed> changed;
  std::lock_guard guard(hot_lock_);  // taken before the market lock, never inside it
  const std::size_t expected = listed_.load();
  // Laid out and touched before the walk: a pass's buffers come back from the heap as pages
  // the system took back a second ago, and faulting them in would happen under the lock.
  out.resize(expected);
  out.clear();
  hot_flags_.begin_pass(expected);
  market_.read_tokens_sliced([&](const TokenRecord& token) {
    if (token.mint.empty() || token._discovery_hidden.value_or(false)) {
      return;
    }
    if (HotFlag* last = hot_flags_.carry(token.mint)) {
      if (same_shared(last->setup, token.primary_setup) && same_shared(last->extras, token.extras)) {
        out.push_back(WatchCandidate{token.mint, last->hot});
        return;
      }
      *last = HotFlag{};  // read again below
    } else {
      hot_flags_.keep(token.mint, HotFlag{});
    }
    changed.push_back(Changed{out.size(), token.primary_setup, token.extras});
    out.push_back(WatchCandidate{token.mint, false});
  });
  // Every listed token was kept once, in the listing's order.
  auto& kept = hot_flags_.kept();
  for (Changed& entry : changed) {
    const bool hot = setup_watch_hot(entry.setup.get(), setup_row_forming(extra_of(entry.extras, "setup_watch")));
    out[entry.at].hot = hot;
    kept[entry.at].second = HotFlag{std::move(entry.setup), std::move(entry.extras), hot};
  }
  listed_.store(out.size());
  return out;
}

void LiveSetupMarket::store_primary_setup(const std::string& mint, const Json& setup) {
  SharedJson shared = share_json(setup);  // built before the lock
  std::lock_guard guard(market_.lock);
  if (TokenRecord* token = market_.tokens_locked().find(mint)) {
    token->primary_setup = std::move(shared);
  }
}

void LiveSetupMarket::store_setup_watch(const std::string& mint, std::optional<int64_t> quote_at, const Json& row) {
  // Every watched token keeps its row until the next watch, and the row is read only for its
  // state and in the token's JSON forms: packed, it holds a third of what its tree holds
  // (some 15 MB at 5,000 tokens). Packed before the lock.
  Json packed = pack_json(row);
  // Setting a field copies the record's other untyped fields into a new set, and the set it
  // replaces is freed: for a record with many rows that took up to a millisecond under the
  // lock. The sets are shared and never changed in place, so the new one is built from the
  // record's current set with the lock released and stored only if the record still holds that
  // set; when another writer replaced it meanwhile, the build starts over from the new one (the
  // last try builds under the lock, so a busy writer cannot starve this one). The replaced
  // set is freed after the lock is let go.
  constexpr int kTries = 2;
  SharedJson base;
  {
    std::lock_guard guard(market_.lock);
    const TokenRecord* token = market_.tokens_locked().find(mint);
    if (token == nullptr || token->price_updated_at != quote_at) {
      return;
    }
    base = token->extras;
  }
  for (int attempt = 0; attempt < kTries; ++attempt) {
    TokenRecord updated;
    updated.extras = base;
    updated.set_extra("setup_watch", packed);
    SharedJson replaced;  // freed after the lock is let go
    std::lock_guard guard(market_.lock);
    TokenRecord* token = market_.tokens_locked().find(mint);
    if (token == nullptr || token->price_updated_at != quote_at) {
      return;
    }
    if (token->extras == base) {
      replaced = std::exchange(token->extras, std::move(updated.extras));
      return;
    }
    base = token->extras;
  }
  SharedJson replaced;
  std::lock_guard guard(market_.lock);
  TokenRecord* token = market_.tokens_locked().find(mint);
  if (token != nullptr && token->price_updated_at == quote_at) {
    replaced = token->extras;
    token->set_extra("setup_watch", std::move(packed));
  }
}

namespace {

// The pre-trigger analysis's data as the review's guard and risk step read it.
ReviewData review_data_of(const PretriggerReview& data) {
  ReviewData out;
  out.service_generation = data.service_generation;
  out.policy_snapshot = data.policy_snapshot;
  out.mint = data.mint;
  out.opp = data.opp;
  out.account = data.account;
  out.generation = data.generation;
  out.settings = data.settings;
  out.market = data.market;
  out.token = data.token;
  out.context = data.context;
  out.sentiment = data.sentiment;
  out.levels = data.levels;
  return out;
}

}  // namespace

std::function<void(const PretriggerReview&)> pretrigger_review_check(LiveAgentEngine& engine) {
  return [&engine](const PretriggerReview& data) { engine._review_check(review_data_of(data)); };
}

std::function<Json(PretriggerReview&)> pretrigger_review_risk(LiveAgentEngine& engine) {
  return [&engine](PretriggerReview& data) {
    ReviewData review = review_data_of(data);
    return Json(engine._review_risk(review));
  };
}

PretriggerReports EngineScanWiring::pretrigger_reports(const ReviewData& data) {
  PretriggerReports out;
  try {
    const Coin* coin = data.market ? data.market->find(data.mint) : nullptr;
    if (coin == nullptr || !data.token) {
      return out;
    }
    const Json cached = setup_watch_->cached_pretrigger_reports(data.account, *data.token, *coin);
    if (const auto context = cached.find("context"); context != cached.end()) {
      out.context = context->get<ContextReport>();
    }
    if (const auto crowd = cached.find("sentiment"); crowd != cached.end()) {
      out.sentiment = crowd->get<SentimentReport>();
    }
  } catch (...) {
    return PretriggerReports{};  // an unreadable report is not reused
  }
  return out;
}

ScanHooks market_scan_hooks(TradeRotation* rotation, std::function<std::map<std::string, double>()> paper_entry_times,
                            std::function<std::shared_ptr<TavrinCity>()> city,
                            std::function<void(const std::string&)> report_rotation) {
  ScanHooks hooks;
  hooks.rank_queue = [](std::vector<Opportunity> waiting, const TokenMap& tokens, const MintTimes& last_scan,
                        double now_s, int64_t slots, const MintTimes& rotation_times, bool prefer_new) {
    return rank_queue(std::move(waiting), tokens, last_scan, now_s, slots, rotation_times, prefer_new);
  };
  hooks.triggered_setup = [](const TokenRecord& token, const Json& settings, int64_t now_ms) {
    return fired_setup(token, settings, now_ms);
  };
  if (rotation != nullptr) {
    // While a journal cannot be read the scan goes on without rotation: the failure is
    // reported once, and again only after the history could be read in between.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto unavailable = [reported, report = std::move(report_rotation)](const std::exception& error) {
      if (!reported->exchange(true) && report) {
        report(std::string("Trade rotation unavailable, scanning without it: ") + error.what());
      }
    };
    hooks.rotation_entries = [rotation, reported, unavailable](const std::string& account, double now_s) {
      MintTimes out;
      std::shared_ptr<const RotationHistory> history;
      try {
        history = rotation->history(account, now_s);
      } catch (const std::exception& error) {
        unavailable(error);
        return out;
      }
      reported->store(false);
      for (const auto& [mint, entry] : *history) {
        if (entry.last_entry > 0.0) {
          out.emplace(mint, entry.last_entry);
        }
      }
      return out;
    };
    hooks.rotation_block = [rotation, unavailable](const Json& settings, const std::string& mint, const Json& setup,
                                                   double now_s) -> std::optional<std::string> {
      try {
        return rotation->block_reason(account_of(settings), mint, setup, now_s);
      } catch (const std::exception& error) {
        unavailable(error);
        return std::nullopt;
      }
    };
  }
  if (paper_entry_times) {
    hooks.paper_entry_times = [entries = std::move(paper_entry_times)] {
      MintTimes out;
      for (const auto& [mint, at] : entries()) {
        out.emplace(mint, at);
      }
      return out;
    };
  }
  if (city) {
    hooks.paper_held_mints = [city = std::move(city)] {
      std::set<std::string, std::less<>> held;
      const std::shared_ptr<TavrinCity> holder = city();
      if (!holder) {
        return held;
      }
      std::lock_guard guard(holder->lock());
      for (const Position& position : holder->state.positions) {
        held.insert(position_mint(position));
      }
      return held;
    };
  }
  return hooks;
}

EngineScanWiring::EngineScanWiring(LiveAgentEngine& engine, ScanWiringSources sources)
    : sources_(std::move(sources)), setups_(sources_.market) {
  ScanHooks market = market_scan_hooks(sources_.rotation, sources_.paper_entry_times, sources_.city,
                                       [&engine](const std::string& text) {
                                         engine._event("warning", text, std::nullopt, std::string("ROTATION"));
                                       });

  SetupWatchHooks watch_hooks;
  watch_hooks.rotation_block = market.rotation_block;
  watch_hooks.paper_held_mints = market.paper_held_mints;
  if (sources_.city) {
    watch_hooks.paper_exposure = [city = sources_.city] {
      Json list = Json::array();
      const std::shared_ptr<TavrinCity> holder = city();
      if (!holder) {
        return list;
      }
      std::lock_guard guard(holder->lock());
      for (const Position& position : holder->state.positions) {
        const Json* trade_id = position.extras.find("trade_id");
        list.push_back(Json::array({position.symbol, position.quantity, trade_id != nullptr ? *trade_id : Json()}));
      }
      return list;
    };
    watch_hooks.paper_cash = [city = sources_.city]() -> Json {
      const std::shared_ptr<TavrinCity> holder = city();
      if (!holder) {
        return nullptr;
      }
      std::lock_guard guard(holder->lock());
      return holder->state.cash;
    };
  }
  LiveExecutor& executor = engine.executor();
  watch_hooks.live_cash = [&executor] { return executor.cached_wallet_summary().to_json(); };
  watch_hooks.review_check = sources_.review_check;
  watch_hooks.review_risk = sources_.review_risk;

  setup_watch_ = std::make_unique<SetupWatch>(SetupWatchParts{
      engine.clock(),
      engine.market(),
      setups_,
      engine.entries(),
      engine.trace(),
      engine.scan_health_record(),
      engine.preflight_pool(),
      [&engine](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
                const std::optional<std::string>& bot, const Json& extra) { engine._event(type, message, symbol, bot, extra); },
      [&engine]() -> SharedSettings& { return engine.settings(); },
      sources_.ledger,
      spdlog_entry_log(),
      engine._review_stop,
      engine.service_generation,
      engine.review_capacity().setup_watch_batch,
      std::move(watch_hooks)});

  if (auto* adapter = dynamic_cast<LiveMarketAdapter*>(&engine.market()); adapter != nullptr &&
      adapter->priority_marks() == nullptr) {
    if (auto* watchlist = dynamic_cast<PriorityWatchlist*>(sources_.market.priority_lists())) {
      marks_ = std::make_unique<WatchlistReviewMarks>(*watchlist);
      adapter->set_priority_marks(marks_.get());
    }
  }

  ScanHooks& hooks = engine.scanner().hooks();
  hooks.rank_queue = std::move(market.rank_queue);
  hooks.triggered_setup = std::move(market.triggered_setup);
  hooks.rotation_entries = std::move(market.rotation_entries);
  hooks.rotation_block = std::move(market.rotation_block);
  hooks.paper_entry_times = std::move(market.paper_entry_times);
  hooks.paper_held_mints = std::move(market.paper_held_mints);
  SetupWatch* watch = setup_watch_.get();
  hooks.watch_setups = [watch](const Json& settings) { watch->watch_setups(settings); };
}

}  // namespace tavrin
