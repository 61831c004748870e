// The connection routes and the credential store over an in-memory secret store: every
// refusal text, the wallet pair rule, the environment-file rewrite and the failure paths of
// the store (the real Secret Service has its own suite in tests/keyring).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dashboard_server/desktop_credentials.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "kit/connections_app.h"
#include "kit/fake_secret_store.h"
#include "platform/env_store.h"

namespace connections_test {
namespace {

using namespace tavrin;
using kit::ConnectionsApp;
using kit::FakeSecretStore;
using kit::TestWallet;

struct Fixture {
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  ConnectionsApp t{store};
};

std::string error_of(const web::Reply& reply) {
  return reply.json_body().value_or(Json::object()).value("error", "");
}

TEST(ConnectionRoutes, RefusesEachBadFieldWithItsTextAndSavesNothing) {
  const TestWallet wallet(3);
  const TestWallet other(4);
  struct Case {
    Json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"helius_api_key", "has space"}}, "API key must not contain spaces or newlines."},
      {{{"jupiter_api_key", "line\nbreak"}}, "API key must not contain spaces or newlines."},
      {{{"claude_api_key", std::string(4097, 'k')}}, "claude_api_key is too long."},
      {{{"claude_api_key", "sk-one\nEXTRA=1"}}, "claude_api_key must not contain line breaks."},
      {{{"pumpportal_api_key", std::string("a\rb")}}, "pumpportal_api_key must not contain line breaks."},
      {{{"pumpportal_api_key", std::string("a\0b", 3)}}, "pumpportal_api_key must not contain line breaks."},
      {{{"pump_trade_stream_enabled", "yes"}}, "Trade stream switch must be true or false"},
      {{{"pump_trade_stream_enabled", true}}, "Save a PumpPortal key before enabling paid trade data"},
      {{{"pump_stream_max_tokens", 0}}, "pump_stream_max_tokens must be an integer from 1 to 100"},
      {{{"pump_stream_max_tokens", 2.5}}, "pump_stream_max_tokens must be an integer from 1 to 100"},
      {{{"pump_scout_slots", 101}}, "pump_scout_slots must be an integer from 0 to 100"},
      {{{"pump_scout_seconds", "9"}}, "pump_scout_seconds must be an integer from 10 to 3600"},
      {{{"helius_poll_seconds", 14.9}}, "Helius poll interval must be 15–3,600 seconds."},
      {{{"helius_poll_seconds", "abc"}}, "Helius poll interval must be 15–3,600 seconds."},
      {{{"market_data_mode", "fast"}}, "Select public-first or metered PumpPortal data"},
      {{{"market_data_mode", "pumpportal_stream"}}, "Save a PumpPortal key before enabling metered trade data"},
      {{{"history_provider", "coingecko"}}, "Select GeckoTerminal or Birdeye history."},
      {{{"helius_watch_address", "0OIl-not-base58"}}, "Enter a valid Solana public wallet address."},
      {{{"birdeye_daily_limit", 50001}}, "Birdeye daily budget must be between 1 and 50,000 requests."},
      {{{"claude_model", "model with spaces"}}, "Invalid Claude model name."},
      {{{"solana_rpc_url", "http://plain.example"}}, "RPC URL must be a valid HTTPS URL."},
      {{{"solana_rpc_url", "https://a.example/\nEXTRA=1"}}, "RPC URL must be a valid HTTPS URL."},
      {{{"solana_private_key", "not-a-key"}}, "Invalid Solana private key format. Nothing was saved."},
      {{{"solana_private_key", wallet.base58_secret}, {"solana_public_key", other.public_key}},
       "The wallet public key does not match the private key. Nothing was saved."},
      {{{"solana_public_key", "1111"}}, "The wallet public key is not a valid Solana address. Nothing was saved."},
      // A valid first field does not get saved when a later one fails.
      {{{"history_provider", "birdeye"}, {"birdeye_daily_limit", 0}},
       "Birdeye daily budget must be between 1 and 50,000 requests."},
  };
  Fixture f;
  const std::string before = kit::read_text(f.t.env_file());
  for (const Case& c : cases) {
    const web::Reply reply = f.t.post("/api/connections", c.body);
    EXPECT_EQ(reply.status, 400) << c.body.dump();
    EXPECT_EQ(error_of(reply), c.error) << c.body.dump();
  }
  EXPECT_EQ(kit::read_text(f.t.env_file()), before);
  EXPECT_EQ(f.store->writes, 0);
}

TEST(ConnectionRoutes, StreamSwitchesRefuseWhileHeliusDataIsOn) {
  Fixture f;
  f.t.rt.env().set("TAVRIN_HELIUS_STREAM_ENABLED", "true");
  f.t.rt.env().set("PUMPPORTAL_API_KEY", "pp");
  for (const Json& body : {Json{{"pump_trade_stream_enabled", true}}, Json{{"market_data_mode", "pumpportal_stream"}}}) {
    const web::Reply reply = f.t.post("/api/connections", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply), "Turn Helius live token data off before selecting PumpPortal trade streaming.");
  }
}

TEST(ConnectionRoutes, AcceptedFieldsLandInTheFileWithTheModeWinningOverTheSwitch) {
  Fixture f;
  kit::write_text(f.t.env_file(), "# keep me\nHOST=127.0.0.1\nUNRELATED=\"x y\"\n");
  f.t.rt.env().set("HELIUS_API_KEY", "stored-helius");
  const web::Reply reply = f.t.post("/api/connections", Json{{"pump_scout_slots", 0},
                                                              {"pump_stream_max_tokens", "12"},
                                                              {"pumpportal_api_key", "pp-key"},
                                                              {"pump_trade_stream_enabled", true},
                                                              {"market_data_mode", "public_first"},
                                                              {"helius_poll_seconds", 60.9},
                                                              {"helius_api_key", "  "},
                                                              {"claude_model", "claude-x.1_b"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json_body()->value("message", ""), "Connection settings saved locally. Secret values are hidden.");
  const std::string text = kit::read_text(f.t.env_file());
  for (const std::string line : {"# keep me\nHOST=127.0.0.1\nUNRELATED=\"x y\"\n", "TAVRIN_PUMP_SCOUT_SLOTS=\"0\"",
                                 "TAVRIN_PUMP_STREAM_MAX_TOKENS=\"12\"", "HELIUS_POLL_SECONDS=\"60\"",
                                 "TAVRIN_MARKET_DATA_MODE=\"public_first\"", "TAVRIN_PUMP_TRADE_STREAM_ENABLED=\"false\"",
                                 "ANTHROPIC_MODEL=\"claude-x.1_b\""}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("pp-key"), std::string::npos);
  // The empty Helius field left the stored key alone.
  EXPECT_EQ(f.t.rt.env().get("HELIUS_API_KEY"), "stored-helius");
  EXPECT_EQ(f.store->only_payload(), secret_payload_text({{"PUMPPORTAL_API_KEY", "pp-key"}}));
  struct stat info{};
  ASSERT_EQ(::stat(f.t.env_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ConnectionRoutes, OnlyAPrivateKeyStoresItsDerivedPublicKeyInEitherForm) {
  for (const bool as_array : {false, true}) {
    Fixture f;
    const TestWallet wallet(9);
    const web::Reply reply = f.t.post(
        "/api/connections", Json{{"solana_private_key", as_array ? wallet.array_secret : wallet.base58_secret}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(kit::read_text(f.t.env_file()).find("SOLANA_PUBLIC_KEY=\"" + wallet.public_key + "\""),
              std::string::npos);
    EXPECT_NE(f.store->only_payload().value_or("").find("SOLANA_PRIVATE_KEY"), std::string::npos);
    const Json status = reply.json_body()->at("connections");
    EXPECT_TRUE(status["wallet_keypair_valid"].get<bool>());
    EXPECT_EQ(status["wallet"], short_key(wallet.public_key));
    EXPECT_EQ(reply.body.find(wallet.base58_secret), std::string::npos);
    // The live executor signs with the saved wallet from the save on, without a restart.
    EXPECT_EQ(f.t.app->swap_executor().public_key(), wallet.public_key);
  }
}

TEST(ConnectionRoutes, OrdinaryValuesNeverAskALockedStore) {
  Fixture f;
  f.store->locked = true;
  f.store->unreachable = true;
  ASSERT_EQ(f.t.post("/api/connections", Json{{"history_provider", "birdeye"}}).status, 200);
  EXPECT_EQ(f.store->reads, 1);  // the start's load only
  EXPECT_EQ(f.store->writes, 0);
}

TEST(ConnectionRoutes, AStoreThatDoesNotConfirmAnswers503AndKeepsTheFiles) {
  struct Case {
    bool locked;
    bool corrupt;
    std::string error;
  };
  for (const Case& c : {Case{true, false, std::string(PUT_FAILED_TEXT)}, Case{false, true, std::string(PUT_FAILED_TEXT)}}) {
    Fixture f;
    f.t.build();
    f.store->locked = c.locked;
    f.store->corrupt_reads = c.corrupt;
    const std::string before = kit::read_text(f.t.env_file());
    const web::Reply reply = f.t.post("/api/connections", Json{{"jupiter_api_key", "jup-77"}, {"claude_model", "m1"}});
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(error_of(reply), c.error);
    EXPECT_EQ(kit::read_text(f.t.env_file()), before);
    EXPECT_FALSE(f.t.rt.env().contains("JUPITER_API_KEY"));
  }
}

TEST(ConnectionRoutes, AFileThatCannotBeReplacedKeepsTheStoredSecretAndLeavesNoTemporaryFile) {
  Fixture f;
  std::filesystem::create_directories(f.t.env_file());  // "e.env" cannot be replaced by a file
  const web::Reply reply = f.t.post("/api/connections", Json{{"jupiter_api_key", "jup-kept"}, {"claude_model", "m2"}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(error_of(reply), SAVE_FILES_FAILED_TEXT);
  EXPECT_EQ(f.store->only_payload(), secret_payload_text({{"JUPITER_API_KEY", "jup-kept"}}));
  for (const auto& entry : std::filesystem::directory_iterator(f.t.rt.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrin-config-")) << entry.path();
  }
}

TEST(ConnectionRoutes, NoStoreOnThisSystemRefusesSecretsWithoutWritingThem) {
  ConnectionsApp t(nullptr);
  const web::Reply reply = t.post("/api/connections", Json{{"birdeye_api_key", "bird-1"}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(error_of(reply), NO_STORE_TEXT);
  EXPECT_EQ(kit::all_files_text(t.rt.root()).find("bird-1"), std::string::npos);
}

TEST(ConnectionRoutes, LegacySecretsStayInTheFileWhenTheStoreDoesNotReadThemBack) {
  Fixture f;
  f.store->corrupt_reads = true;
  kit::write_text(f.t.env_file(), "JUPITER_API_KEY=legacy-jup\n");
  f.t.build();
  EXPECT_EQ(f.t.app->credential_error(), PUT_FAILED_TEXT);
  EXPECT_EQ(kit::read_text(f.t.env_file()), "JUPITER_API_KEY=legacy-jup\n");
  EXPECT_FALSE(f.t.rt.env().contains("JUPITER_API_KEY"));
}

TEST(ConnectionRoutes, ASavedSecretClearsTheStartError) {
  Fixture f;
  f.store->unreachable = true;
  f.t.build();
  ASSERT_EQ(f.t.app->credential_error(), READ_FAILED_TEXT);
  f.store->unreachable = false;
  ASSERT_EQ(f.t.post("/api/connections", Json{{"jupiter_api_key", "jup-new"}}).status, 200);
  EXPECT_EQ(f.t.app->credential_error(), "");
  const Json status = f.t.call("GET", "/api/state").json_body().value_or(Json())["connections"];
  EXPECT_EQ(status.value("jupiter_config_source", ""), "process");
  EXPECT_TRUE(status.value("jupiter_configured", false));
}

TEST(ConnectionRoutes, JupiterSourceFollowsTheFilesThenTheProcess) {
  // Without a secret store nothing moves the keys out of the files.
  ConnectionsApp t(nullptr);
  auto source = [&t] {
    t.rt.clock().advance_ms(2000);  // past the status cache
    return t.call("GET", "/api/state").json_body().value_or(Json())["connections"].value("jupiter_config_source", "");
  };
  // The key the swap executor swaps with, not only the environment's.
  auto executor_key = [&t] { return t.build().swap_executor().config()->jupiter_api_key; };
  EXPECT_EQ(source(), "not configured");
  kit::write_text(t.env_file(), "JUPITER_API_KEY=\"  from-e-env \"\n");
  kit::write_text(t.rt.root() / ".env", "JUPITER_API_KEY=from-dot-env\n");
  EXPECT_EQ(source(), "e.env");
  EXPECT_EQ(t.rt.env().get("JUPITER_API_KEY"), "from-e-env");
  EXPECT_EQ(executor_key(), "from-e-env");
  kit::write_text(t.env_file(), "JUPITER_API_KEY=\n");
  EXPECT_EQ(source(), ".env");
  EXPECT_EQ(t.rt.env().get("JUPITER_API_KEY"), "from-dot-env");
  EXPECT_EQ(executor_key(), "from-dot-env");
  kit::write_text(t.rt.root() / ".env", "");
  EXPECT_EQ(source(), "process");
  // With the environment emptied the executor's own key is the last source.
  t.rt.env().unset("JUPITER_API_KEY");
  EXPECT_EQ(source(), "process");
  EXPECT_EQ(t.rt.env().get("JUPITER_API_KEY"), "from-dot-env");
}

TEST(ConnectionRoutes, LiveSwitchOffNeedsNothingAndOnNeedsAMatchingWalletAndAPumpKey) {
  Fixture f;
  const TestWallet wallet(5);
  const TestWallet other(6);
  EXPECT_EQ(error_of(f.t.post("/api/connections/live", Json{{"enabled", "on"}})), "Live execution must be on or off.");
  const web::Reply off = f.t.post("/api/connections/live", Json{{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json_body()->value("message", ""), "Live execution disabled");
  EXPECT_NE(kit::read_text(f.t.env_file()).find("LIVE_TRADING_ENABLED=\"false\""), std::string::npos);

  EXPECT_EQ(error_of(f.t.post("/api/connections/live", Json{{"enabled", true}})),
            "Connect and validate your Solana wallet first.");
  f.t.rt.env().set("SOLANA_PUBLIC_KEY", other.public_key);
  f.t.rt.env().set("SOLANA_PRIVATE_KEY", wallet.base58_secret);
  EXPECT_NE(error_of(f.t.post("/api/connections/live", Json{{"enabled", true}})).find("Connect a PumpPortal API key"),
            std::string::npos);
  f.t.rt.env().set("PUMPPORTAL_API_KEY", "pp");
  EXPECT_EQ(error_of(f.t.post("/api/connections/live", Json{{"enabled", true}})),
            "Wallet public/private keys do not match.");
  f.t.rt.env().set("SOLANA_PUBLIC_KEY", wallet.public_key);
  const web::Reply on = f.t.post("/api/connections/live", Json{{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json_body()->value("message", ""), "Live execution enabled");
}

TEST(ConnectionRoutes, HeliusDataRouteChecksItsFields) {
  Fixture f;
  struct Case {
    Json body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"enabled", "maybe"}}, "Helius streaming must be on or off."},
           {{{"enabled", true}}, "Save your Helius API key in connections first."},
           {{{"daily_messages", 99}}, "daily_messages must be an integer from 100 to 10000000."},
           {{{"max_tokens", 101}}, "max_tokens must be an integer from 1 to 100."},
       }) {
    const web::Reply reply = f.t.post("/api/helius-data", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply), c.error);
  }
  f.t.rt.env().set("HELIUS_API_KEY", "h");
  const web::Reply on = f.t.post("/api/helius-data", Json{{"enabled", true}, {"max_tokens", 5}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json_body()->value("message", ""), "Settings saved");
  const std::string text = kit::read_text(f.t.env_file());
  EXPECT_NE(text.find("TAVRIN_HELIUS_STREAM_ENABLED=\"true\""), std::string::npos);
  EXPECT_NE(text.find("TAVRIN_PUMP_TRADE_STREAM_ENABLED=\"false\""), std::string::npos);
  EXPECT_NE(text.find("TAVRIN_HELIUS_MAX_TOKENS=\"5\""), std::string::npos);
  // The stream client of the assembled market answers with its own status and the saved values.
  const Json stream = on.json_body()->at("stream");
  EXPECT_EQ(stream.value("provider", ""), "Helius Parsed Streams");
  EXPECT_EQ(stream.value("max_tokens", 0), 5);
  EXPECT_EQ(stream.value("status", ""), "Market Scan stopped");
  EXPECT_EQ(f.t.call("GET", "/api/helius-data").status, 200);
}

TEST(ConnectionRoutes, OnlyThisComputerMayCallThem) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/connections", "Connection settings can only be changed from this computer."},
      {"/api/connections/test", "Connection tests can only be run from this computer."},
      {"/api/connections/live", "Live trading can only be changed from this computer."},
      {"/api/helius-data", "Local access only."},
  };
  for (const auto& [path, text] : routes) {
    web::Request request = kit::web_request("POST", path, "{}");
    request.remote_addr = "10.0.0.8";
    const web::Reply reply = f.t.build().router().dispatch(request);
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(error_of(reply), text) << path;
  }
}

TEST(ConnectionTests, UnknownTargetsAndWalletChecksAnswerTheirTexts) {
  Fixture f;
  EXPECT_EQ(error_of(f.t.post("/api/connections/test", Json{{"target", "nasa"}})), "Choose a valid connection target.");
  EXPECT_EQ(f.t.post("/api/connections/test", Json{{"target", "nasa"}}).status, 400);
  EXPECT_EQ(error_of(f.t.post("/api/connections/test", Json{{"target", "wallet"}})),
            "Save a valid Solana public/private keypair first.");
  const TestWallet wallet(1);
  const TestWallet other(2);
  f.t.rt.env().set("SOLANA_PRIVATE_KEY", wallet.base58_secret);
  f.t.rt.env().set("SOLANA_PUBLIC_KEY", other.public_key);
  EXPECT_EQ(error_of(f.t.post("/api/connections/test", Json{{"target", "wallet"}})),
            "Wallet public key does not match private key.");
}

TEST(ConnectionTests, AFailedRpcTestNamesNeitherTheAddressNorItsKey) {
  Fixture f;
  const TestWallet wallet(1);
  f.t.rt.env().set("SOLANA_PRIVATE_KEY", wallet.base58_secret);
  f.t.rt.env().set("SOLANA_PUBLIC_KEY", wallet.public_key);
  const std::string rpc = "https://127.0.0.1:" + std::to_string(kit::closed_port()) + "/?api-key=rpc-key-123";
  f.t.rt.env().set("SOLANA_RPC_URL", rpc);
  const web::Reply reply = f.t.post("/api/connections/test", Json{{"target", "wallet"}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(error_of(reply).starts_with("RPC connection failed: ")) << reply.body;
  EXPECT_EQ(reply.body.find("rpc-key-123"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("127.0.0.1:"), std::string::npos) << reply.body;
}

TEST(EnvRewrite, KeepsOtherLinesReplacesInPlaceAndLeavesNoTemporaryFile) {
  kit::TestRuntime rt;
  const std::filesystem::path file = rt.root() / "e.env";
  kit::write_text(file, "# c\nA=1\nexport B=2\nA=dup\nC='q'\n");
  ::chmod(file.c_str(), 0644);
  DesktopCredentials::_rewrite(file, {{"A", "new \"v\" \\"}, {"D", "4"}}, {"C"});
  EXPECT_EQ(kit::read_text(file), "# c\nA=\"new \\\"v\\\" \\\\\"\nexport B=2\nD=\"4\"\n");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(rt.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrin-config-")) << entry.path();
  }
  EXPECT_THROW(DesktopCredentials::_rewrite(file, {{"A", "x\nB=evil"}}, {}), std::invalid_argument);
  EXPECT_EQ(kit::read_text(file).find("evil"), std::string::npos);
}

TEST(SecretPayload, IsSortedWithSpacedSeparatorsAndAsciiOnly) {
  EXPECT_EQ(secret_payload_text({{"SOLANA_RPC_URL", "https://x/é"}, {"HELIUS_API_KEY", "a\"b"}}),
            "{\"HELIUS_API_KEY\": \"a\\\"b\", \"SOLANA_RPC_URL\": \"https://x/\\u00e9\"}");
  EXPECT_EQ(secret_payload_text({}), "{}");
}

TEST(WalletKeys, PublicKeysAre32BytesAndSecretsMustHoldTheirOwnPublicHalf) {
  const TestWallet wallet(8);
  EXPECT_TRUE(is_public_key(wallet.public_key));
  EXPECT_FALSE(is_public_key(wallet.base58_secret));
  EXPECT_EQ(derive_public_key(wallet.array_secret), wallet.public_key);
  // A secret whose second half is not its seed's public key is refused.
  std::vector<uint8_t> bytes = *solana::base58_decode(wallet.base58_secret);
  bytes[40] ^= 1;
  EXPECT_THROW(derive_public_key(solana::base58_encode(bytes)), ValueError);
  EXPECT_THROW(derive_public_key("0OIl"), ValueError);
}

}  // namespace
}  // namespace connections_test
