/*
 * Drives the first-run setup through the router of a real FrontendApp: its status, the local-only
 * guard, the script added to pages, the wallet test and the final confirmation. Each SetupWorld
 * holds the state that setup reads, namely the shared settings, the environment, a few flags
 * behind callbacks and the onboarding.json record. A test changes that state, sends a request and
 * compares the reply with what is left in the settings and on disk. Time comes from the test
 * clock, so the age of a wallet test can be set exactly.
 */
#include "dashboard_server/desktop_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dashboard_server/frontend.h"
#include "kit/interface_folder.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace desktop_setup_test {
namespace {

using kit::call;
using kit::web_request;
using kit::with_header;
using ::testing::HasSubstr;

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

// Storage is built from rt, so rt must stay declared before it. The source callbacks capture this,
// so a world has to stay where it was constructed.
struct SetupWorld {
  kit::TestRuntime rt;
  kit::InterfaceFolder folder;
  Storage storage{rt.root(), rt.clock()};
  // Starts as paper with Auto Trade off, the state in which setup can be finished without a
  // wallet. Cases switch single values from here.
  std::shared_ptr<SharedSettings> settings =
      std::make_shared<SharedSettings>(Json{{"account", "paper"}, {"bot_enabled", false}, {"ai_trade_usd", 25}});
  std::string credential_error;
  bool live_enabled = false;
  bool configured = false;
  std::unique_ptr<FrontendApp> app;
  std::unique_ptr<DesktopSetup> setup;

  // Passing no onboarding value leaves the file absent, while an empty object writes an empty
  // record; the first test tells the two apart. The record is saved before DesktopSetup is built,
  // so setup starts out with it in place.
  explicit SetupWorld(bool existing_installation = false, std::optional<Json> onboarding = std::nullopt) {
    if (onboarding) {
      storage.save_json("onboarding.json", *onboarding);
    }
    app = std::make_unique<FrontendApp>(rt.clock(), rt.env(), folder.root(), nullptr);
    SetupSources sources;
    // These callbacks read the world's fields when called and not when registered, so a test can
    // change a field between two requests and see the new value.
    sources.credential_error = [this] { return credential_error; };
    sources.live_enabled = [this] { return live_enabled; };
    sources.wallet_configured = [this] { return configured; };
    sources.wallet = [this] { return configured ? Json("AbCd...WxYz") : Json(); };
    // The lambda holds its own shared pointer, which keeps the settings alive for as long as setup
    // can ask for the reference.
    auto shared = settings;
    setup = std::make_unique<DesktopSetup>(rt.clock(), rt.env(), storage, [shared]() -> SharedSettings& {
      return *shared;
    }, existing_installation, sources);
    // A stand-in for the connection test route, answering as the real one does.
    app->router().post("/api/connections/test", [](const web::Request& request) {
      // The outcome is in the ok field of the body, so a simulated failure is still an answered
      // request. Setup has to look into the reply to tell the two apart.
      const Json body = request.json_body().value_or(Json::object());
      return web::Reply::json(Json{{"ok", body.value("simulate_ok", true)}});
    });
    setup->register_on(*app);
  }

  web::Reply get(const std::string& path) { return call(app->router(), web_request("GET", path)); }
  web::Reply post(const std::string& path, const std::string& body) {
    return call(app->router(), web_request("POST", path, body));
  }
  Json status() { return get("/api/setup").json_body().value(); }
  // Goes through the router and not through DesktopSetup, because setup learns of a wallet test by
  // observing this route. The reply is dropped; the effect shows in wallet_tested().
  void test_wallet(bool ok = true) {
    post("/api/connections/test", Json{{"target", "wallet"}, {"simulate_ok", ok}}.dump());
  }
};

TEST(DesktopSetupRecord, FreshAndExistingInstallations) {
  struct Case {
    std::string name;
    bool existing;
    std::optional<Json> stored;
    bool required;
    bool completed;
    Json file_after;
  };
  // A fresh installation gets a record saying that setup is required, whether the file was absent
  // or empty. An existing one without a record is left alone, but a stored requirement still holds
  // for it. A completed record is kept unchanged.
  const std::vector<Case> cases = {
      {"fresh, no record", false, std::nullopt, true, false, Json{{"version", 0}, {"required", true}}},
      {"fresh, empty record", false, Json::object(), true, false, Json{{"version", 0}, {"required", true}}},
      {"existing, no record", true, std::nullopt, false, false, Json()},
      {"existing, record says required", true, Json{{"version", 0}, {"required", true}}, true, false,
       Json{{"version", 0}, {"required", true}}},
      {"fresh, completed", false, Json{{"version", 1}, {"completed_at", 5}, {"account", "paper"}}, false, true,
       Json{{"version", 1}, {"completed_at", 5}, {"account", "paper"}}},
  };
  for (const auto& c : cases) {
    SetupWorld world(c.existing, c.stored);
    const Json status = world.status();
    EXPECT_EQ(status["required"], c.required) << c.name;
    EXPECT_EQ(status["completed"], c.completed) << c.name;
    EXPECT_EQ(status["existing_installation"], c.existing) << c.name;
    // The null default stands for a missing file, so the existing installation without a record
    // also proves that no file was created.
    EXPECT_EQ(world.storage.load_json("onboarding.json", Json()), c.file_after) << c.name;
  }
}

TEST(DesktopSetupStatus, ReportsSourcesAtEachCall) {
  SetupWorld world;
  // Set after setup was constructed, so the true value below shows that the environment is read at
  // the time of the request.
  world.rt.env().set("HELIUS_API_KEY", "h-secret");
  Json status = world.status();
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["secret_storage"], "macOS Keychain");
  EXPECT_EQ(status["account"], "paper");
  EXPECT_EQ(status["automated_trading"], false);
  EXPECT_EQ(status["configured"],
            (Json{{"SOLANA_PRIVATE_KEY", false}, {"PUMPPORTAL_API_KEY", false}, {"HELIUS_API_KEY", true},
                  {"BIRDEYE_API_KEY", false}, {"JUPITER_API_KEY", false}, {"ANTHROPIC_API_KEY", false}}));
  // The status tells only whether a key is set. Searching the whole dump catches the value under
  // whatever field it might appear.
  EXPECT_EQ(status.dump().find("h-secret"), std::string::npos);
  EXPECT_EQ(status["settings"]["ai_trade_usd"], 25);
  // A setting without a value is reported as null.
  EXPECT_TRUE(status["settings"]["stop_loss_pct"].is_null());
  ASSERT_EQ(status["strategies"].size(), 4u);
  EXPECT_EQ(status["strategies"][1], (Json{{"key", "ema_cross"}, {"name", "9/21 EMA Upward Crossover"}}));
  EXPECT_EQ(status["wallet"], Json());

  world.credential_error = "Keychain locked";
  world.configured = true;
  // The number 1 must count as on, just like true.
  world.settings->set("bot_enabled", 1);
  status = world.status();
  EXPECT_EQ(status["credential_error"], "Keychain locked");
  EXPECT_EQ(status["wallet"], "AbCd...WxYz");
  EXPECT_EQ(status["automated_trading"], true);
}

// Covers both conditions of the guard: where the request comes from, and which site the browser
// says sent it. The allowed cases matter as much, since a guard that refused everything would pass
// the others.
TEST(DesktopSetupGuard, LocalAndSameSiteOnly) {
  struct Case {
    std::string name;
    web::Request request;
    int status;
    std::string error;
  };
  auto local_post = web_request("POST", "/api/setup/complete", R"({"acknowledge":true})");
  auto remote = web_request("GET", "/api/setup");
  remote.remote_addr = "192.168.1.5";
  auto remote_page = web_request("GET", "/setup");
  remote_page.remote_addr = "";
  const std::vector<Case> cases = {
      {"remote status", remote, 403, "Setup is available only on this computer."},
      {"no peer address", remote_page, 403, "Setup is available only on this computer."},
      {"cross-site fetch", with_header(local_post, "Sec-Fetch-Site", "cross-site"), 403, "Use setup inside Tavrin."},
      {"same-site fetch", with_header(local_post, "Sec-Fetch-Site", "same-origin"), 200, ""},
      {"local status", web_request("GET", "/api/setup"), 200, ""},
  };
  for (const auto& c : cases) {
    // One case completes setup and writes the record, so each gets its own world.
    SetupWorld world;
    auto reply = call(world.app->router(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.json_body().value(), (Json{{"error", c.error}})) << c.name;
    }
  }
}

TEST(DesktopSetupHook, ScriptInsertedOnceIntoGeneratedPagesOnly) {
  SetupWorld world;
  const auto home = world.get("/");
  // Exactly one, since a script inserted twice would run twice in the page.
  EXPECT_EQ(count_of(home.body, "/static/react/tavrin-setup.js"), 1u);
  EXPECT_EQ(count_of(home.body, "/static/react/helius-data.js"), 1u);
  // The script has to come directly before the closing body tag.
  EXPECT_THAT(home.body, HasSubstr("<script defer src=\"/static/react/tavrin-setup.js\"></script></body>"));
  for (const std::string page : {"/ecosystem", "/classic", "/legacy-classic"}) {
    EXPECT_EQ(count_of(world.get(page).body, "tavrin-setup.js"), 1u) << page;
  }
  const auto setup_page = world.get("/setup");
  EXPECT_EQ(count_of(setup_page.body, "tavrin-setup.js"), 1u);
  EXPECT_THAT(setup_page.body, HasSubstr("<title>Set up Tavrin</title>"));
  EXPECT_THAT(setup_page.body, HasSubstr("<main id=\"tavrin-setup-root\"></main>"));
  EXPECT_EQ(setup_page.header("Cache-Control"), "no-store");
  // A page served from the static folder must come back byte for byte, even though it has a body
  // tag where the script could go.
  EXPECT_EQ(world.get("/static/react/page.html").body, "<html><body>static page</body></html>");
  EXPECT_EQ(world.get("/api/setup").header("Cache-Control"), "no-store, max-age=0");
}

// Paper needs only the confirmation and Auto Trade off. Live also needs no credential error, a
// configured wallet with a recent successful test, and live execution enabled.
TEST(DesktopSetupComplete, RefusalsLeaveTheRecordAndSuccessWritesIt) {
  struct Case {
    std::string name;
    std::string body;
    std::function<void(SetupWorld&)> arrange;
    int status;
    std::string error;
  };
  const std::string ack = R"({"acknowledge":true})";
  auto live = [](SetupWorld& w) { w.settings->set("account", "live"); };
  // Meets each live condition, so that the cases built on it can break a single one and be sure
  // which check refused.
  auto live_ready = [live](SetupWorld& w) {
    live(w);
    w.configured = true;
    w.live_enabled = true;
    w.test_wallet();
  };
  // Only the JSON value true confirms; 1 and the text "true" do not. The credential error case
  // also has no tested wallet, so its 409 shows that this error is reported before the wallet
  // check.
  const std::vector<Case> cases = {
      {"no body", "", nullptr, 400, "Review your setup and confirm to finish."},
      {"acknowledge 1", R"({"acknowledge":1})", nullptr, 400, "Review your setup and confirm to finish."},
      {"acknowledge text", R"({"acknowledge":"true"})", nullptr, 400, "Review your setup and confirm to finish."},
      {"auto trade on", ack, [](SetupWorld& w) { w.settings->set("bot_enabled", true); }, 409,
       "Turn Auto Trade off before finishing setup."},
      {"live, credential error", ack,
       [live](SetupWorld& w) {
         live(w);
         w.credential_error = "Keychain unavailable";
       },
       409, "Keychain unavailable"},
      {"live, wallet untested", ack,
       [live](SetupWorld& w) {
         live(w);
         w.configured = true;
         w.live_enabled = true;
       },
       400, "Save your wallet and run Test wallet & RPC before finishing live setup."},
      {"live, failed wallet test", ack,
       [live](SetupWorld& w) {
         live(w);
         w.configured = true;
         w.live_enabled = true;
         w.test_wallet(false);
       },
       400, "Save your wallet and run Test wallet & RPC before finishing live setup."},
      {"live, tested but executor not configured", ack,
       [live](SetupWorld& w) {
         // The wallet test succeeds here while configured stays false, so a passed test alone is
         // not enough.
         live(w);
         w.live_enabled = true;
         w.test_wallet();
       },
       400, "Save your wallet and run Test wallet & RPC before finishing live setup."},
      {"live, test too old", ack,
       [live_ready](SetupWorld& w) {
         live_ready(w);
         // At exactly 900,000 ms the test no longer counts, while the wallet test below still
         // accepts 899,000 ms. The window is thus just under 15 minutes, with its end excluded.
         w.rt.clock().advance_ms(900'000);
       },
       400, "Save your wallet and run Test wallet & RPC before finishing live setup."},
      {"live, wallet changed after test", ack,
       [live_ready](SetupWorld& w) {
         live_ready(w);
         // A test vouches only for the connection it ran with, so changing the RPC address
         // afterwards voids it although no time has passed.
         w.rt.env().set("SOLANA_RPC_URL", "https://rpc.other.example");
       },
       400, "Save your wallet and run Test wallet & RPC before finishing live setup."},
      {"live, not enabled", ack,
       [live_ready](SetupWorld& w) {
         live_ready(w);
         w.live_enabled = false;
       },
       400, "Confirm Enable live execution before finishing live setup."},
      {"live, ready", ack, live_ready, 200, ""},
      {"paper", ack, nullptr, 200, ""},
  };
  for (const auto& c : cases) {
    SetupWorld world;
    if (c.arrange) {
      c.arrange(world);
    }
    // Both snapshots are taken after arrange, so a difference can come only from the request
    // itself.
    const Json settings_before = world.settings->snapshot();
    const Json record_before = world.storage.load_json("onboarding.json", Json());
    auto reply = world.post("/api/setup/complete", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(world.settings->snapshot(), settings_before) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(reply.json_body().value(), (Json{{"error", c.error}})) << c.name;
      // The record before is the one that a fresh installation writes, so a refusal must leave
      // setup still required.
      EXPECT_EQ(world.storage.load_json("onboarding.json", Json()), record_before) << c.name;
      continue;
    }
    const std::string account = world.settings->text("account");
    EXPECT_EQ(reply.json_body().value(),
              (Json{{"ok", true}, {"message", "Setup complete. Auto Trade remains off."}, {"account", account}}));
    // The time is stored in whole seconds, with 5999 ms becoming 5. The new record replaces the
    // old one entirely, so the required key is gone.
    EXPECT_EQ(world.storage.load_json("onboarding.json", Json()),
              (Json{{"version", 1}, {"completed_at", world.rt.clock().now_ms() / 1000}, {"account", account}}));
    const Json status = world.status();
    EXPECT_EQ(status["completed"], true) << c.name;
    EXPECT_EQ(status["required"], false) << c.name;
  }
}

// Walks one world through what must not count and then what must: a successful test of another
// target, a failed wallet test, a successful one, and a change of wallet while that result is
// still fresh.
TEST(DesktopSetupWallet, TestIsRecordedOnlyForASuccessfulWalletTarget) {
  SetupWorld world;
  EXPECT_FALSE(world.setup->wallet_tested());
  world.post("/api/connections/test", R"({"target":"rpc"})");
  EXPECT_FALSE(world.setup->wallet_tested());
  world.test_wallet(false);
  EXPECT_FALSE(world.setup->wallet_tested());
  world.test_wallet();
  EXPECT_TRUE(world.status()["wallet_tested"].get<bool>());
  world.rt.clock().advance_ms(899'000);
  EXPECT_TRUE(world.setup->wallet_tested());
  world.rt.env().set("SOLANA_PUBLIC_KEY", "Other");
  EXPECT_FALSE(world.setup->wallet_tested());
}

}  // namespace
}  // namespace desktop_setup_test
}  // namespace tavrin
