// The application assembled as the launcher builds it, on a private data folder, with every
// outside service pointed at a closed loopback port, answering through its own router with
// the desktop session cookie.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dashboard_server/app.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/storage_maintenance.h"
#include "kit/fake_service.h"
#include "kit/interface_folder.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "market_data/live_market.h"
#include "trading_core/storage_policy.h"

namespace tavrin::kit {

inline constexpr const char* ASSEMBLED_TOKEN = "assembled-app-session";

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Assembled {
  InterfaceFolder folder;
  TestRuntime rt;
  std::optional<Application> app;
  // Free megabytes the installed storage maintenance reads.
  std::shared_ptr<std::atomic<int64_t>> free_mb = std::make_shared<std::atomic<int64_t>>(100'000);

  // `prepare` may change the environment before the application is built (an endpoint of a
  // fake service, a provider choice).
  explicit Assembled(const std::function<void(EnvStore&)>& prepare = {}) {
    rt.env().set("STARTING_CASH", "2500");
    rt.env().set(std::string(DESKTOP_TOKEN_VARIABLE), ASSEMBLED_TOKEN);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const char* name : {"TAVRIN_DEXSCREENER_URL", "TAVRIN_COINGECKO_URL", "TAVRIN_PUMP_LAUNCHPAD_URL",
                             "TAVRIN_GECKOTERMINAL_URL", "TAVRIN_BIRDEYE_URL", "TAVRIN_JUPITER_URL",
                             "TAVRIN_ANTHROPIC_URL"}) {
      rt.env().set(name, nowhere);
    }
    rt.env().set("PUMPPORTAL_WS_URL", "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/data");
    if (prepare) {
      prepare(rt.env());
    }
    app.emplace(rt.runtime(), AppOptions{folder.root(), nullptr});
    app->startup();
  }

  web::Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return call(web_request(method, path, body));
  }
  web::Reply call(web::Request request) {
    return kit::call(app->router(),
                     with_cookie(std::move(request), std::string(SESSION_COOKIE), ASSEMBLED_TOKEN));
  }

  StorageMaintenance& install() {
    auto free = free_mb;
    return app->install_storage_maintenance(
        [free](const std::filesystem::path&) -> std::optional<std::uintmax_t> {
          return static_cast<std::uintmax_t>(free->load()) * static_cast<std::uintmax_t>(MB);
        },
        false);
  }

  // A token with accepted quotes in the market service, so a manual paper entry can fill.
  void quoted_token(const std::string& mint, double price) {
    LiveMarket& market = app->live_market();
    for (int i = 0; i < 3; ++i) {
      const int64_t at = rt.clock().now_ms();
      std::lock_guard guard(market.lock);
      if (market.tokens_locked().find(mint) == nullptr) {
        TokenRecord record;
        record.mint = mint;
        record.symbol = "ASSY";
        record.market_cap = 100000.0;
        record.liquidity = 1e6;
        record.scout_checked_at = 1;
        market.tokens_locked().put(record);
      }
      TokenRecord& record = *market.tokens_locked().find(mint);
      record.price = price;
      record.price_updated_at = at;
      record.price_source = std::string(SOURCE_DEXSCREENER);
      record.quote_pool = "Pool1111111111111111111111111111111111111111";
      market._record_price(mint, price, at);
      rt.clock().advance_ms(1000);
    }
  }
};

}  // namespace tavrin::kit
