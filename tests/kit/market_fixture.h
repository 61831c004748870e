// The common fixture of the market service suites: a private data folder, a loopback
// DexScreener fake, a manual clock, a real HTTP client, a private environment and settings,
// and the market built on them. A suite derives from it, adds its own fakes to
// `market_options()` and calls `open_market`.
// Thread-safety: as any test fixture, used from the test's own thread; the fakes serve on
// their own threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "market_data/live_market.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "trading_core/shared_settings.h"

namespace tavrin::kit {

// Tries `lock` until it is taken or `limit` has passed; true when taken, and the caller then
// holds it. For checking that another thread lets go of a lock while it waits on something.
template <class Lockable>
bool lock_within(Lockable& lock, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

template <class Dex = FakeService>
class MarketTest : public ::testing::Test {
 protected:
  // Options wired to this fixture's clock, environment, folder, DexScreener fake and client.
  LiveMarketOptions market_options() { return kit::market_options(clock, env, data.path(), dex.base_url(), http); }

  // Builds the market, reading its settings from `settings`; a market already open goes first,
  // so two never share the data folder.
  void open_market(LiveMarketOptions options) {
    market.reset();
    market = kit::open_market(std::move(options), settings);
  }

  // The market goes first: its threads may still talk to the fakes of the suite.
  void TearDown() override { market.reset(); }

  TempDir data;
  Dex dex;
  ManualClock clock;
  CurlHttpClient http;
  EnvStore env;
  SharedSettings settings;
  std::unique_ptr<LiveMarket> market;
};

}  // namespace tavrin::kit
