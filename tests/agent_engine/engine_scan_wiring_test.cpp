#include "agent_engine/engine_scan_wiring.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_engine/live_market_adapter.h"
#include "agent_engine/market_view_builder.h"
#include "execution_and_paper/executor.h"
#include "kit/market_setup.h"
#include "market_data/setup_watcher.h"
#include "kit/recording_advisory.h"
#include "kit/test_runtime.h"
#include "trading_core/storage.h"
#include "trading_core/trade_rotation.h"

namespace engine_scan_wiring_test {
namespace {

using tavrin::Json;

constexpr int64_t NOW = 1'700'000'000'000;

class NoNetwork final : public tavrin::HttpClient {
 public:
  tavrin::HttpResponse perform(const tavrin::HttpRequest&) override {
    throw tavrin::RuntimeError("no network in this test");
  }
};

// The engine over the real market service, wired in one call.
struct WiredEngine {
  WiredEngine()
      : storage(rt.root(), rt.clock(), true),
        settings(Json{{"account", "paper"}, {"primary_strategy", "momentum_breakout"}}),
        market(tavrin::kit::open_market(with_priority_watchlist(tavrin::kit::market_options(
                                             rt.clock(), rt.env(), rt.data_dir(), "http://127.0.0.1:9", http)),
                                         settings)),
        adapter(*market),
        rotation(storage, rt.clock()),
        city(std::make_shared<tavrin::TavrinCity>(tavrin::Config{}, 7)) {
    tavrin::EngineContext context{rt.runtime(), storage, advisory, [](std::string_view, std::string_view) {}, {}, {}, {}};
    context.scan_hooks.review = [this](std::shared_ptr<const tavrin::MarketView>, tavrin::Opportunity o, Json) {
      std::lock_guard guard(lock);
      reviewed.push_back(o.symbol);
    };
    // As the application binds it: the review asks the wiring's setup watch for cached reports.
    context.review_hooks.pretrigger_reports = [this](const tavrin::ReviewData& data) {
      return wiring->pretrigger_reports(data);
    };
    engine = std::make_unique<tavrin::LiveAgentEngine>(
        tavrin::Config{}, adapter, executor, [this]() -> tavrin::SharedSettings& { return settings; },
        [this](const Json& event) {
          std::lock_guard guard(lock);
          events.push_back(event);
        },
        std::move(context));
    wiring = std::make_unique<tavrin::EngineScanWiring>(
        *engine, tavrin::ScanWiringSources{*market, &rotation, nullptr, {}, [this] { return city; },
                                           tavrin::pretrigger_review_check(*engine),
                                           tavrin::pretrigger_review_risk(*engine)});
  }
  // The market's priority lists: the real watchlist on this fixture's storage and settings.
  tavrin::LiveMarketOptions with_priority_watchlist(tavrin::LiveMarketOptions options) {
    options.volatile_watch = std::make_unique<tavrin::PriorityWatchlist>(
        [this]() -> tavrin::SharedSettings& { return settings; }, storage, rt.clock());
    return options;
  }
  void add(const std::string& mint) {
    tavrin::TokenRecord token;
    token.mint = mint;
    token.symbol = "T";
    token.dex = "pumpswap";
    token.price = 0.002;
    token.price_updated_at = NOW - 1000;
    token.quote_validation_status = "validated";
    token.market_cap = 50000;
    market->_remember(token);
  }
  std::vector<std::string> wait_reviewed(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard guard(lock);
        if (reviewed.size() >= count) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard guard(lock);
    return reviewed;
  }

  tavrin::kit::TestRuntime rt{NOW};
  tavrin::kit::RecordingAdvisory advisory;
  NoNetwork http;
  tavrin::Storage storage;
  tavrin::SharedSettings settings;
  std::unique_ptr<tavrin::LiveMarket> market;
  tavrin::LiveMarketAdapter adapter;
  tavrin::TradeRotation rotation;
  std::shared_ptr<tavrin::TavrinCity> city;
  tavrin::DisabledExecutor executor;
  std::mutex lock;
  std::vector<std::string> reviewed;
  std::vector<Json> events;
  std::unique_ptr<tavrin::LiveAgentEngine> engine;
  std::unique_ptr<tavrin::EngineScanWiring> wiring;
};

TEST(EngineScanWiring, ScanWatchesSetupsOnTheMarketAndSkipsPaperHoldings) {
  WiredEngine w;
  const std::string a = tavrin::kit::numbered_mint("Wire", 1);
  const std::string b = tavrin::kit::numbered_mint("Wire", 2);
  const std::string held = tavrin::kit::numbered_mint("Wire", 3);
  for (const std::string& mint : {a, b, held}) {
    w.add(mint);
  }
  {
    std::lock_guard guard(w.city->lock());
    tavrin::Position position;
    position.symbol = held;
    position.quantity = 10;
    w.city->state.positions.push_back(position);
  }
  // The scan's candidates are the market's own; here every registered token is offered.
  const std::vector<tavrin::TokenRecord> tokens = w.market->tokens_copy();
  ASSERT_EQ(tokens.size(), 3u);

  w.engine->scan_once();
  const Json health = w.engine->scan_health();
  ASSERT_TRUE(health.contains("setup_watch")) << health.dump();
  EXPECT_EQ(health["setup_watch"]["checked_at"], NOW);
  // Every token was watched and its row stored in the trace and on the registry token.
  EXPECT_EQ(w.wiring->setup_watch().watched_at().size(), 3u);
  const std::vector<Json> rows = w.engine->trace().setup_snapshot();
  EXPECT_EQ(rows.size(), 3u);
  for (const std::string& mint : {a, b, held}) {
    const std::optional<tavrin::TokenRecord> token = w.market->token_copy(mint);
    ASSERT_TRUE(token.has_value());
    Json scratch;
    const Json* row = tavrin::json_member(*token, "setup_watch", scratch);  // as the token's JSON shows it
    ASSERT_NE(row, nullptr) << mint;
    EXPECT_EQ(row->at("mint"), mint);
    EXPECT_EQ(row->at("execution_approved"), false);
  }
  // The scan reads the market's priority watchlist through the installed marks.
  ASSERT_NE(w.adapter.priority_marks(), nullptr);
  EXPECT_TRUE(w.adapter.priority_marks()->snapshot().empty());
  // The held paper token is filtered out of the dispatch.
  ASSERT_EQ(health["submitted"], 2) << health.dump();
  std::vector<std::string> reviewed = w.wait_reviewed(2);
  std::sort(reviewed.begin(), reviewed.end());
  EXPECT_EQ(reviewed, (std::vector<std::string>{a, b}));
}

// The one-mint view's coin as the pre-trigger analysis and the review build it.
tavrin::Coin one_mint_coin(WiredEngine& w, const std::string& mint) {
  tavrin::MarketViewBuilder views(w.engine->clock(), w.engine->market());
  const std::shared_ptr<tavrin::ListedMarketView> view = views.build(w.settings.snapshot(), mint);
  const tavrin::Coin* coin = view->find(mint);
  if (coin == nullptr) {
    throw std::runtime_error("no coin for " + mint);
  }
  return *coin;
}

TEST(EngineScanWiring, HistoryTailIsTheNewestPointsOfTheMarketsHistory) {
  WiredEngine w;
  const std::string mint = tavrin::kit::numbered_mint("Hist", 1);
  w.add(mint);
  {
    std::lock_guard guard(w.market->lock);
    tavrin::PriceHistory history;
    for (int i = 0; i < 300; ++i) {
      history.push_back({NOW - (300 - i) * 1000, 0.001 * (i + 1)});
    }
    w.market->recorder().TEST_put_history_locked(mint, std::move(history));
  }
  const tavrin::PriceHistory all = w.adapter.history_for(mint);
  ASSERT_EQ(all.size(), 300u);
  const tavrin::PriceHistory tail = w.adapter.history_tail(mint, 80);
  ASSERT_EQ(tail.size(), 80u);
  EXPECT_EQ(tail.front().t, all[220].t);
  EXPECT_EQ(tail.back().p, all.back().p);
  EXPECT_EQ(w.adapter.history_tail(mint, 1000).size(), 300u);
  EXPECT_TRUE(w.adapter.history_tail(tavrin::kit::numbered_mint("Hist", 2), 80).empty());
}

TEST(EngineScanWiring, ReadTokenReadsTheRegistryRecordOrReportsNone) {
  WiredEngine w;
  const std::string mint = tavrin::kit::numbered_mint("Read", 1);
  w.add(mint);
  std::optional<int64_t> quote_at;
  EXPECT_TRUE(w.adapter.read_token(mint, [&](const tavrin::TokenRecord& token) { quote_at = token.price_updated_at; }));
  EXPECT_EQ(quote_at, w.adapter.token_copy(mint)->price_updated_at);
  bool called = false;
  EXPECT_FALSE(w.adapter.read_token(tavrin::kit::numbered_mint("Read", 2), [&](const tavrin::TokenRecord&) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(EngineScanWiring, ReadTokensOfReadsTheKnownMintsByTheirPlaceInTheList) {
  WiredEngine w;
  const std::string first = tavrin::kit::numbered_mint("Many", 1);
  const std::string second = tavrin::kit::numbered_mint("Many", 2);
  w.add(first);
  w.add(second);
  // An unknown mint and a repeated one: each place is read on its own, the unknown one not at all.
  const std::vector<std::string> mints{second, tavrin::kit::numbered_mint("Many", 3), first, second};
  std::vector<std::pair<std::size_t, std::string>> read;
  w.adapter.read_tokens_of(mints, [&](std::size_t index, const tavrin::TokenRecord& token) {
    read.emplace_back(index, token.mint.str());
  });
  const std::vector<std::pair<std::size_t, std::string>> wanted{{0, second}, {2, first}, {3, second}};
  EXPECT_EQ(read, wanted);
}

TEST(EngineScanWiring, SlicedReadSeesEveryRecordOnceAlsoAcrossADiscoveryReset) {
  WiredEngine w;
  std::vector<std::string> listed;
  for (int i = 0; i < 600; ++i) {
    listed.push_back(tavrin::kit::numbered_mint("Part", i));
    w.add(listed.back());
  }
  std::vector<std::string> order;
  w.adapter.read_tokens([&](const tavrin::TokenRecord& token) { order.push_back(token.mint.str()); });
  ASSERT_EQ(order.size(), 600u);
  std::vector<std::string> read;
  w.adapter.read_tokens_sliced([&](const tavrin::TokenRecord& token) { read.push_back(token.mint.str()); });
  EXPECT_EQ(read, order);

  // A reset in the middle of the pass (here from inside it, on the pass's own thread): the
  // records read before it are not read again, though the reset keeps some of them.
  read.clear();
  w.adapter.read_tokens_sliced([&](const tavrin::TokenRecord& token) {
    read.push_back(token.mint.str());
    if (read.size() == 300) {
      w.market->reset_discovery({order[0], order[299], order[550]});
    }
  });
  std::vector<std::string> expected(order.begin(), order.begin() + 300);
  expected.push_back(order[550]);
  EXPECT_EQ(read, expected);
}

TEST(EngineScanWiring, SlicedReadGoesOnInOrderWhenRecordsAreReplacedMeanwhile) {
  WiredEngine w;
  for (int i = 0; i < 600; ++i) {
    w.add(tavrin::kit::numbered_mint("Part", i));
  }
  std::vector<std::string> order;
  w.adapter.read_tokens([&](const tavrin::TokenRecord& token) { order.push_back(token.mint.str()); });
  ASSERT_EQ(order.size(), 600u);
  // Registrations move a record already read and one not yet read to the end of the order.
  std::vector<std::string> read;
  w.adapter.read_tokens_sliced([&](const tavrin::TokenRecord& token) {
    read.push_back(token.mint.str());
    if (read.size() == 300) {
      w.add(order[100]);
      w.add(order[400]);
    }
  });
  std::vector<std::string> expected(order.begin(), order.begin() + 400);
  expected.insert(expected.end(), order.begin() + 401, order.end());
  expected.push_back(order[400]);
  EXPECT_EQ(read, expected);
}

// A pass that meets a change of the registry goes on with the records whose mints it has not
// met, and it must still know the mints of records it met that have left meanwhile: here the
// records that leave are followed by fresh registrations, which take up the memory the
// departed ones gave back.
TEST(EngineScanWiring, SlicedReadKnowsTheMintsItMetAfterTheirRecordsLeft) {
  struct Case {
    const char* name;
    // What happens after the 300th record is read; returns the mints the rest of the pass
    // must read, in order.
    std::function<std::vector<std::string>(WiredEngine&, const std::vector<std::string>& order)> change;
  };
  const auto fresh = [](WiredEngine& w, std::vector<std::string>& expected) {
    for (int i = 0; i < 300; ++i) {
      expected.push_back(tavrin::kit::numbered_mint("Late", i));
      w.add(expected.back());
    }
  };
  const std::vector<Case> cases{
      {"a discovery reset keeps three records, fresh ones arrive",
       [&](WiredEngine& w, const std::vector<std::string>& order) {
         w.market->reset_discovery({order[0], order[299], order[550]});
         std::vector<std::string> expected{order[550]};
         fresh(w, expected);
         return expected;
       }},
      {"records already read are registered again, fresh ones arrive",
       [&](WiredEngine& w, const std::vector<std::string>& order) {
         for (int i = 0; i < 300; i += 2) {
           w.add(order[static_cast<std::size_t>(i)]);
         }
         std::vector<std::string> expected(order.begin() + 300, order.end());
         fresh(w, expected);
         return expected;
       }},
  };
  for (const Case& c : cases) {
    WiredEngine w;
    for (int i = 0; i < 600; ++i) {
      w.add(tavrin::kit::numbered_mint("Part", i));
    }
    std::vector<std::string> order;
    w.adapter.read_tokens([&](const tavrin::TokenRecord& token) { order.push_back(token.mint.str()); });
    ASSERT_EQ(order.size(), 600u) << c.name;
    std::vector<std::string> read;
    std::vector<std::string> expected;
    w.adapter.read_tokens_sliced([&](const tavrin::TokenRecord& token) {
      read.push_back(token.mint.str());
      if (read.size() == 300) {
        expected.assign(order.begin(), order.begin() + 300);
        const std::vector<std::string> rest = c.change(w, order);
        expected.insert(expected.end(), rest.begin(), rest.end());
      }
    });
    EXPECT_EQ(read, expected) << c.name;
  }
}

// The market's setup-watch listing remembers each token's hot flag between passes: a token
// whose stored setup or setup-watch row is replaced must be read again, and one that left the
// registry must not come back.
TEST(EngineScanWiring, WatchCandidatesFollowReplacedSetupsAndRows) {
  WiredEngine w;
  const std::string a = tavrin::kit::numbered_mint("Hot", 1);
  const std::string b = tavrin::kit::numbered_mint("Hot", 2);
  w.add(a);
  w.add(b);
  tavrin::LiveSetupMarket setups(*w.market);
  const auto hot_of = [&]() {
    std::map<std::string, bool> out;
    for (const tavrin::WatchCandidate& candidate : setups.watch_candidates()) {
      out[candidate.mint.str()] = candidate.hot;
    }
    return out;
  };
  using Hot = std::map<std::string, bool>;
  EXPECT_EQ(hot_of(), (Hot{{a, false}, {b, false}}));

  setups.store_primary_setup(a, Json{{"strategy", "momentum_breakout"}, {"triggered", true}});
  EXPECT_EQ(hot_of(), (Hot{{a, true}, {b, false}}));

  const std::optional<int64_t> quote_at = w.market->token_copy(b)->price_updated_at;
  setups.store_setup_watch(b, quote_at, Json{{"state", tavrin::WATCH_PREPARED}});
  EXPECT_EQ(hot_of(), (Hot{{a, true}, {b, true}}));
  setups.store_setup_watch(b, quote_at, Json{{"state", tavrin::WATCH_INVALIDATED}});
  setups.store_primary_setup(a, Json{{"strategy", "momentum_breakout"}, {"triggered", false}});
  EXPECT_EQ(hot_of(), (Hot{{a, false}, {b, false}}));

  {
    std::lock_guard guard(w.market->lock);
    w.market->tokens_locked().find(b)->_discovery_hidden = true;
  }
  EXPECT_EQ(hot_of(), (Hot{{a, false}}));
}

// The flags carried to the next pass remember which setup and untyped fields they were read
// from without holding them: once the record replaces them, the old trees are gone at once,
// not at the next pass (with every token's setup rebuilt between passes, holding them kept a
// second generation of setup trees in memory).
TEST(EngineScanWiring, WatchCandidatesDoNotKeepReplacedSetupsAlive) {
  WiredEngine w;
  const std::string mint = tavrin::kit::numbered_mint("Kept", 1);
  w.add(mint);
  tavrin::LiveSetupMarket setups(*w.market);
  const auto quote_at = [&] { return w.market->token_copy(mint)->price_updated_at; };
  setups.store_primary_setup(mint, Json{{"strategy", "momentum_breakout"}, {"triggered", true}});
  setups.store_setup_watch(mint, quote_at(), Json{{"state", tavrin::WATCH_PREPARED}});
  ASSERT_EQ(setups.watch_candidates().size(), 1u);
  std::weak_ptr<const Json> old_setup;
  std::weak_ptr<const Json> old_extras;
  {
    const std::optional<tavrin::TokenRecord> held = w.market->token_copy(mint);
    old_setup = held->primary_setup;
    old_extras = held->extras;
  }
  ASSERT_FALSE(old_setup.expired());
  ASSERT_FALSE(old_extras.expired());

  setups.store_primary_setup(mint, Json{{"strategy", "momentum_breakout"}, {"triggered", false}});
  setups.store_setup_watch(mint, quote_at(), Json{{"state", tavrin::WATCH_INVALIDATED}});
  EXPECT_TRUE(old_setup.expired());
  EXPECT_TRUE(old_extras.expired());
  const std::vector<tavrin::WatchCandidate> listed = setups.watch_candidates();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].hot) << "the replaced setup and row are read anew";
}

// The setup-watch row is set from a copy of the record's untyped fields made with the lock
// released: a field another thread sets meanwhile must survive the store, and the row must
// still be stored only against the quote it was built for.
TEST(EngineScanWiring, SetupWatchRowKeepsFieldsWrittenMeanwhile) {
  WiredEngine w;
  const std::string mint = tavrin::kit::numbered_mint("Rows", 1);
  w.add(mint);
  tavrin::LiveSetupMarket setups(*w.market);
  const std::optional<int64_t> quote_at = w.market->token_copy(mint)->price_updated_at;
  constexpr int64_t kWrites = 3000;
  std::atomic<bool> writing{true};
  std::thread watch([&] {
    for (int64_t n = 0; writing.load(); ++n) {
      setups.store_setup_watch(mint, quote_at, Json{{"state", tavrin::WATCH_FORMING}, {"n", n}});
    }
  });
  // Each write reads back its own last value first: a store built from an older copy of the
  // fields would have put an older count back.
  int64_t lost = 0;
  for (int64_t n = 1; n <= kWrites; ++n) {
    {
      std::lock_guard guard(w.market->lock);
      tavrin::TokenRecord* token = w.market->tokens_locked().find(mint);
      const Json* count = token->extra("other_count");
      if (n > 1 && (count == nullptr || count->get<int64_t>() != n - 1)) {
        ++lost;
      }
      token->set_extra("other_count", n);
    }
    std::this_thread::yield();
  }
  writing.store(false);
  watch.join();
  EXPECT_EQ(lost, 0);
  const std::optional<tavrin::TokenRecord> stored = w.market->token_copy(mint);
  ASSERT_NE(stored->extra("other_count"), nullptr);
  EXPECT_EQ(stored->extra("other_count")->get<int64_t>(), kWrites);
  ASSERT_NE(stored->extra("setup_watch"), nullptr);

  // A row built for an older quote is not stored.
  const Json kept = *stored->extra("setup_watch");
  setups.store_setup_watch(mint, *quote_at - 1, Json{{"state", tavrin::WATCH_PREPARED}});
  EXPECT_EQ(*w.market->token_copy(mint)->extra("setup_watch"), kept);
}

// Over a registry of several slices the flags carried from pass to pass equal a fresh reading
// of every record, after setups and rows change between passes and tokens leave the listing.
TEST(EngineScanWiring, WatchCandidatesEqualAFreshReadingAcrossPasses) {
  WiredEngine w;
  std::vector<std::string> mints;
  for (int i = 0; i < 600; ++i) {
    mints.push_back(tavrin::kit::numbered_mint("Many", i));
    w.add(mints.back());
  }
  tavrin::LiveSetupMarket setups(*w.market);
  const auto fresh = [&] {
    std::vector<std::pair<std::string, bool>> out;
    w.market->read_tokens([&](const tavrin::TokenRecord& token) {
      if (!token._discovery_hidden.value_or(false)) {
        out.emplace_back(token.mint.str(), tavrin::setup_watch_hot(token));
      }
    });
    return out;
  };
  const auto listed = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const tavrin::WatchCandidate& candidate : setups.watch_candidates()) {
      out.emplace_back(candidate.mint.str(), candidate.hot);
    }
    return out;
  };
  const auto quote_at = [&](const std::string& mint) { return w.market->token_copy(mint)->price_updated_at; };
  const std::vector<std::function<void()>> changes = {
      [] {},
      [&] {
        setups.store_primary_setup(mints[5], Json{{"strategy", "momentum_breakout"}, {"triggered", true}});
        setups.store_setup_watch(mints[300], quote_at(mints[300]), Json{{"state", tavrin::WATCH_FORMING}});
        setups.store_primary_setup(mints[599], Json{{"watcher", {{"state", tavrin::WATCH_PREPARED}}}});
      },
      [] {},
      [&] {
        setups.store_primary_setup(mints[5], Json{{"strategy", "momentum_breakout"}, {"triggered", false}});
        std::lock_guard guard(w.market->lock);
        w.market->tokens_locked().find(mints[256])->_discovery_hidden = true;
      },
      [&] {
        setups.store_setup_watch(mints[300], quote_at(mints[300]), Json{{"state", tavrin::WATCH_INVALIDATED}});
        std::lock_guard guard(w.market->lock);
        w.market->tokens_locked().find(mints[256])->_discovery_hidden = false;
      },
  };
  for (std::size_t pass = 0; pass < changes.size(); ++pass) {
    changes[pass]();
    EXPECT_EQ(listed(), fresh()) << "pass " << pass;
  }
}

// The scan's count of checked tokens is the Scout's own figure: visible records with a check.
TEST(EngineScanWiring, ScoutNoticeCountsWhatTheMarketCountsAsChecked) {
  WiredEngine w;
  for (int i = 0; i < 300; ++i) {
    const std::string mint = tavrin::kit::numbered_mint("Checked", i);
    w.add(mint);
    std::lock_guard guard(w.market->lock);
    tavrin::TokenRecord* token = w.market->tokens_locked().find(mint);
    token->scout_checked_at = i % 3 == 0 ? std::optional<int64_t>() : std::optional<int64_t>(NOW);
    token->_discovery_hidden = i % 7 == 0;
  }
  // The scan counts in its own pass over the records the market hands it; the market's own
  // statistics count its registry. Both must name the same number to the dashboard.
  w.engine->scan_once();
  w.engine->flush_events();
  const Json statistics = w.market->scout_statistics();
  std::vector<int64_t> counts;
  {
    std::lock_guard guard(w.lock);
    for (const Json& event : w.events) {
      if (event.value("type", "") == "scout" && event.value("message", "").starts_with("Scout checked ")) {
        counts.push_back(event["extra"].value("count", int64_t{-1}));
      }
    }
  }
  ASSERT_EQ(counts.size(), 1U);
  EXPECT_EQ(counts[0], statistics.value("scout_checked", int64_t{-2}));
  EXPECT_GT(counts[0], 0);
}

TEST(EngineScanWiring, ReviewReusesPretriggerReportsWhileTheirInputsHold) {
  WiredEngine w;
  const std::string mint = tavrin::kit::numbered_mint("Wire", 7);
  w.add(mint);
  tavrin::SetupWatch& watch = w.wiring->setup_watch();
  const tavrin::Coin coin = one_mint_coin(w, mint);
  tavrin::ContextReport context(mint, "cached catalyst", "cached context", "positive", 0.7);
  tavrin::SentimentReport crowd(mint, "bullish", 0.6, 0.2, 0.1, "cached crowd");
  ASSERT_TRUE(watch.preliminary().put({"paper", mint, "context"}, watch.preflight_fingerprint("paper", coin, "context"),
                                      Json(context)));
  ASSERT_TRUE(watch.preliminary().put({"paper", mint, "sentiment"},
                                      watch.preflight_fingerprint("paper", coin, "sentiment"), Json(crowd)));

  tavrin::Opportunity opportunity;
  opportunity.symbol = mint;
  tavrin::ReviewData data = w.engine->reviewer().start_data(opportunity, w.settings.snapshot());
  w.engine->_review_sample("crowd", data);
  EXPECT_EQ(data.pretrigger_reports_reused, (std::vector<std::string>{"context", "sentiment"}));
  ASSERT_TRUE(data.context.has_value());
  EXPECT_EQ(*data.context, context);
  ASSERT_TRUE(data.sentiment.has_value());
  EXPECT_EQ(*data.sentiment, crowd);

  // A changed setting changes the fingerprint: the bots run again.
  w.settings.set("ai_trade_usd", 12);
  tavrin::ReviewData fresh = w.engine->reviewer().start_data(opportunity, w.settings.snapshot());
  w.engine->_review_sample("crowd", fresh);
  EXPECT_TRUE(fresh.pretrigger_reports_reused.empty());
  ASSERT_TRUE(fresh.context.has_value());
  EXPECT_NE(fresh.context->catalyst, "cached catalyst");
}

TEST(EngineScanWiring, PretriggerAnalysisRunsTheReviewGuardAndRiskStep) {
  WiredEngine w;
  const std::string mint = tavrin::kit::numbered_mint("Wire", 8);
  w.add(mint);
  const tavrin::Coin coin = one_mint_coin(w, mint);
  tavrin::PretriggerReview data;
  data.mint = mint;
  data.opp.symbol = mint;
  data.opp.price = coin.price;
  // An early-priority EMA setup that has not triggered: the risk step refuses it.
  data.opp.extras.set("selected_setup",
                      Json{{"triggered", false}, {"ema_review", {{"enabled", true}, {"review_candidate", true}}}});
  data.market = std::make_shared<tavrin::ListedMarketView>();
  data.token = w.market->token_copy(mint).value();
  data.settings = w.settings.snapshot();
  data.account = "paper";
  data.generation = w.market->discovery_generation();
  data.service_generation = w.engine->service_generation.load();
  data.policy_snapshot = data.settings;
  data.context = tavrin::ContextReport(mint, "c", "m", "neutral", 0.5);
  data.sentiment = tavrin::SentimentReport(mint, "neutral", 0.3, 0.3, 0.1, "quiet");
  data.levels = tavrin::LevelReport{};

  const auto check = tavrin::pretrigger_review_check(*w.engine);
  const auto risk = tavrin::pretrigger_review_risk(*w.engine);
  EXPECT_NO_THROW(check(data));
  const Json verdict = risk(data);
  EXPECT_EQ(verdict.at("approved"), false) << verdict.dump();
  EXPECT_NE(verdict.at("reason").get<std::string>().find(tavrin::EARLY_PRIORITY_BLOCKER), std::string::npos)
      << verdict.dump();

  // The guard stops the analysis once the world it started in changed.
  w.settings.set("engine_analysis_paused", true);
  EXPECT_THROW(check(data), tavrin::ReviewStopped);
  w.settings.set("engine_analysis_paused", false);
  tavrin::PretriggerReview other_account = data;
  other_account.account = "live";
  EXPECT_THROW(check(other_account), tavrin::ReviewStopped);
}

}  // namespace
}  // namespace engine_scan_wiring_test

namespace engine_scan_wiring_test {
namespace {

// While a journal cannot be read the scan's rotation reads go on empty, the failure reported
// once per spell.
TEST(EngineScanWiringRotation, UnreadableJournalIsReportedOnceAndTheScanGoesOn) {
  tavrin::kit::TestRuntime rt{NOW};
  tavrin::Storage storage(rt.root(), rt.clock(), true);
  tavrin::TradeRotation rotation(storage, rt.clock());
  std::vector<std::string> reports;
  tavrin::ScanHooks hooks = tavrin::market_scan_hooks(&rotation, {}, {}, [&](const std::string& text) {
    reports.push_back(text);
  });
  const Json settings{{"account", "paper"}};
  const auto broken = [&] { std::ofstream(rt.data_dir() / "journal_paper.json") << "{ not a journal"; };
  broken();
  for (int scan = 0; scan < 3; ++scan) {
    EXPECT_NO_THROW(EXPECT_TRUE(hooks.rotation_entries("paper", NOW / 1000.0).empty()));
    EXPECT_NO_THROW(EXPECT_FALSE(hooks.rotation_block(settings, "MintA", Json::object(), NOW / 1000.0)));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Trade rotation unavailable, scanning without it: ", 0), 0u) << reports[0];

  std::ofstream(rt.data_dir() / "journal_paper.json") << "[]";
  rt.clock().advance_ms(60'000);
  EXPECT_TRUE(hooks.rotation_entries("paper", NOW / 1000.0 + 60).empty());
  broken();
  rt.clock().advance_ms(60'000);
  hooks.rotation_entries("paper", NOW / 1000.0 + 120);
  EXPECT_EQ(reports.size(), 2u) << "a new spell is reported again";
}

}  // namespace
}  // namespace engine_scan_wiring_test
