// The assembled application, built as the launcher builds it, answering the dashboard's state
// and settings routes through its own router.
#include "dashboard_server/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "dashboard_server/frontend.h"
#include "dashboard_server/portfolio_history.h"
#include "kit/interface_folder.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "trading_core/activity_record.h"
#include "trading_core/storage.h"
#include "platform/json.h"

namespace tavrin {
namespace {

constexpr const char* TOKEN = "assembled-app-session";

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Assembled {
  kit::InterfaceFolder folder;
  kit::TestRuntime rt;
  std::optional<Application> app;

  Assembled() {
    rt.env().set("STARTING_CASH", "2500");
    rt.env().set(std::string(DESKTOP_TOKEN_VARIABLE), TOKEN);
    app.emplace(rt.runtime(), AppOptions{folder.root(), nullptr});
    app->startup();
  }

  web::Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return kit::call(app->router(),
                     kit::with_cookie(kit::web_request(method, path, body), std::string(SESSION_COOKIE), TOKEN));
  }
};

TEST(AssembledApp, StateRouteShowsThePaperAccount) {
  Assembled assembled;
  for (const std::string path : {"/api/state", "/api/state?compact=1"}) {
    const web::Reply reply = assembled.call("GET", path);
    ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
    const std::optional<Json> body = reply.json_body();
    ASSERT_TRUE(body && body->is_object()) << path;
    EXPECT_DOUBLE_EQ((*body)["city"]["cash"].get<double>(), 2500.0) << path;
  }
  const web::Reply history = assembled.call("GET", "/api/portfolio/history?period=2d");
  EXPECT_EQ(history.status, 400);
  EXPECT_NE(history.body.find(std::string(UNKNOWN_PORTFOLIO_PERIOD)), std::string::npos) << history.body;
}

TEST(AssembledApp, JournalRowsReachTheActivityLedgerInTheDataFolder) {
  Assembled assembled;
  assembled.app->storage().journal_entry(Json{{"action", "OPEN"}, {"mint", "M"}, {"trade_id", "paper:x"}});
  const ActivityRecord ledger(assembled.rt.data_dir() / "eight_bot_activity.sqlite3", assembled.rt.clock());
  const Json rows = ledger.recent("paper");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "fill_record");
  EXPECT_EQ(rows[0]["correlation"], "paper:x");
}

TEST(AssembledApp, SettingsRoutesAreAssembled) {
  Assembled assembled;
  const std::filesystem::path settings_file = assembled.rt.data_dir() / "settings.json";
  const std::string before = file_bytes(settings_file);
  ASSERT_FALSE(before.empty());

  const web::Reply refused = assembled.call("POST", "/api/settings", R"({"stop_loss_pct": 1})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("stop_loss_pct must be positive and finite and below 100%"), std::string::npos) << refused.body;
  EXPECT_EQ(file_bytes(settings_file), before);

  // The paper account needs no wallet, so the toggle turns automatic trading on and saves it.
  const web::Reply toggle = assembled.call("POST", "/api/bot/toggle", R"({"enabled": true})");
  ASSERT_EQ(toggle.status, 200) << toggle.body;
  const web::Reply preferences = assembled.call("POST", "/api/preferences", R"({"display_name": "  Desk  "})");
  ASSERT_EQ(preferences.status, 200) << preferences.body;
  const Json saved = Json::parse(file_bytes(settings_file), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.value("bot_enabled", Json()), Json(true));
  EXPECT_EQ(saved.value("display_name", Json()), Json("Desk"));
}

}  // namespace
}  // namespace tavrin
