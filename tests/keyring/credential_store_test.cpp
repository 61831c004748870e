// The credential store against the real Secret Service (a private gnome-keyring on a private
// session bus, see run-in-session.sh), and without any session bus at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "dashboard_server/desktop_credentials.h"
#include "kit/connections_app.h"
#include "platform/env_store.h"
#include "platform/secret_store.h"

namespace credential_store_test {
namespace {

using namespace tavrin;
using kit::ConnectionsApp;
using kit::TestWallet;

std::string item_of(SecretStore& store, const std::filesystem::path& root) {
  return store.read(CREDENTIAL_SERVICE, DesktopCredentials::_identity(root)).value_or("<none>");
}

TEST(SecretServiceStore, WritesReadsReplacesAndRemovesOneItem) {
  auto store = make_secret_service_store();
  // The process id keeps test runs that share a keyring from meeting each other's items; the first
  // read relies on the account being unused.
  const std::string account = "roundtrip-" + std::to_string(::getpid());
  EXPECT_EQ(store->read("app.tavrin.test", account), std::nullopt);
  // The non-ASCII letters check that the value's UTF-8 bytes survive the trip through the store
  // unchanged.
  store->write("app.tavrin.test", account, "test item", "first ünïcode value");
  EXPECT_EQ(store->read("app.tavrin.test", account), "first ünïcode value");
  // Writing the same service and account again must overwrite: the read below has to give the new
  // value, not the first one.
  store->write("app.tavrin.test", account, "test item", "second");
  EXPECT_EQ(store->read("app.tavrin.test", account), "second");
  // Another account is another item.
  EXPECT_EQ(store->read("app.tavrin.test", account + "-other"), std::nullopt);
  EXPECT_TRUE(store->remove("app.tavrin.test", account));
  EXPECT_EQ(store->read("app.tavrin.test", account), std::nullopt);
}

TEST(SecretServiceCredentials, SavedSecretsLiveOnlyInTheKeyringAndTheEnvironment) {
  ConnectionsApp t(make_secret_service_store());
  const TestWallet wallet(7);
  const std::string rpc = "https://rpc.example.test/?api-key=rpc-secret-4711";
  // One request mixes three secrets with an ordinary value, so a single save has to split them
  // between the keyring and the environment file.
  const web::Reply reply = t.post("/api/connections", Json{{"solana_rpc_url", rpc},
                                                            {"helius_api_key", "helius-secret-0815"},
                                                            {"solana_private_key", wallet.base58_secret},
                                                            {"history_provider", "birdeye"}});
  ASSERT_EQ(reply.status, 200) << reply.body;

  // The keyring item holds the sorted payload.
  const std::string payload = item_of(*t.store, t.rt.root());
  EXPECT_EQ(payload, secret_payload_text({{"HELIUS_API_KEY", "helius-secret-0815"},
                                          {"SOLANA_PRIVATE_KEY", wallet.base58_secret},
                                          {"SOLANA_RPC_URL", rpc}}));
  // Position 1 is directly after the opening brace, so this pins HELIUS_API_KEY as the first key
  // and one space after its colon. The comparison above could not notice a format change, since
  // both sides would change together.
  EXPECT_EQ(payload.find("\"HELIUS_API_KEY\": "), 1u);

  // Ordinary values (the derived public key among them) are in "e.env", private.
  const std::string env_text = kit::read_text(t.env_file());
  EXPECT_NE(env_text.find("SOLANA_PUBLIC_KEY=\"" + wallet.public_key + "\""), std::string::npos) << env_text;
  EXPECT_NE(env_text.find("TAVRIN_HISTORY_PROVIDER=\"birdeye\""), std::string::npos);
  struct stat info{};
  // An assertion, because after a failed stat the zeroed struct would make the mode check below
  // meaningless.
  ASSERT_EQ(::stat(t.env_file().c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // No secret anywhere on disk or in the reply; the environment has them for their readers.
  const std::string disk = kit::all_files_text(t.rt.root());
  // For the RPC address only the key inside it is searched, so a shortened or rewritten URL that
  // still carries the key is caught too.
  for (const std::string& secret : {std::string("rpc-secret-4711"), std::string("helius-secret-0815"),
                                    wallet.base58_secret}) {
    EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(t.rt.env().get("SOLANA_RPC_URL"), rpc);
  EXPECT_EQ(t.rt.env().get("SOLANA_PUBLIC_KEY"), wallet.public_key);

  // A later save of another secret keeps the earlier ones.
  ASSERT_EQ(t.post("/api/connections", Json{{"jupiter_api_key", "jup-secret-1"}}).status, 200);
  const std::string later = item_of(*t.store, t.rt.root());
  EXPECT_NE(later.find("helius-secret-0815"), std::string::npos);
  EXPECT_NE(later.find("jup-secret-1"), std::string::npos);
}

TEST(SecretServiceCredentials, LoadMovesLegacySecretsButKeepsThePublicRpcLine) {
  ConnectionsApp t(make_secret_service_store());
  // Written after construction, so the build() below is what has to load these files.
  kit::write_text(t.env_file(), "# mine\nLIVE_TRADING_ENABLED=false\nJUPITER_API_KEY=legacy-jup-99\nSOLANA_RPC_URL=" +
                                    std::string(PUBLIC_RPC_URL) + "\n");
  // The quotes belong to the file syntax: the keyring and the environment must both end up with
  // the bare value.
  kit::write_text(t.rt.root() / ".env", "BIRDEYE_API_KEY='legacy-bird-12'\nOTHER=1\n");
  t.build();
  EXPECT_EQ(t.app->credential_error(), "");
  // Secrets from both files end up merged in one item.
  EXPECT_EQ(item_of(*t.store, t.rt.root()),
            secret_payload_text({{"BIRDEYE_API_KEY", "legacy-bird-12"}, {"JUPITER_API_KEY", "legacy-jup-99"}}));
  const std::string env_text = kit::read_text(t.env_file());
  // Comparing the whole text shows that only the JUPITER_API_KEY line was cut out; the comment,
  // the order and the unquoted style of the other lines stay.
  EXPECT_EQ(env_text, "# mine\nLIVE_TRADING_ENABLED=false\nSOLANA_RPC_URL=" + std::string(PUBLIC_RPC_URL) + "\n");
  EXPECT_EQ(kit::read_text(t.rt.root() / ".env"), "OTHER=1\n");
  EXPECT_EQ(t.rt.env().get("JUPITER_API_KEY"), "legacy-jup-99");
  EXPECT_EQ(t.rt.env().get("BIRDEYE_API_KEY"), "legacy-bird-12");
}

TEST(SecretServiceCredentials, AnItemOutsideTheSecretNamesOrWithANumberFailsTheStart) {
  // Three ways to be unreadable: a name that is not a secret's, a value that is not a string, and
  // text that is not JSON.
  for (const std::string payload : {R"({"NOT_A_SECRET": "x"})", R"({"HELIUS_API_KEY": 5})", "not json"}) {
    ConnectionsApp t(make_secret_service_store());
    // Seeded before build(), so the bad item is already there when the credentials load.
    t.store->write(CREDENTIAL_SERVICE, DesktopCredentials::_identity(t.rt.root()), "seeded", payload);
    kit::write_text(t.env_file(), "HELIUS_API_KEY=file-helius\nLIVE_TRADING_ENABLED=true\n");
    t.build();
    EXPECT_EQ(t.app->credential_error(), READ_FAILED_TEXT) << payload;
    // Neither source is used: the damaged item gives no value, and the file's key is not taken as
    // a substitute.
    EXPECT_FALSE(t.rt.env().contains("HELIUS_API_KEY")) << payload;
    // The file says true, yet the environment must say false: failed credentials switch live
    // trading off.
    EXPECT_EQ(t.rt.env().get("LIVE_TRADING_ENABLED"), "false") << payload;
    // The file's secret is not lost while the store cannot take it.
    EXPECT_NE(kit::read_text(t.env_file()).find("file-helius"), std::string::npos);
    const Json status = t.call("GET", "/api/state").json_body().value_or(Json())["connections"];
    EXPECT_EQ(status.value("jupiter_config_source", ""), "Keychain unavailable") << status.dump();
  }
}

// ---- without a session bus -----------------------------------------------------------------

TEST(NoSecretService, SavingASecretIsRefusedAndNothingIsWritten) {
  // Needs a process that cannot reach a keyring. With a working one, the load would move the
  // file's secret and leave no error, as in the legacy test above.
  ConnectionsApp t(make_secret_service_store());
  kit::write_text(t.env_file(), "HELIUS_API_KEY=file-helius\nLIVE_TRADING_ENABLED=true\n");
  t.build();
  EXPECT_EQ(t.app->credential_error(), READ_FAILED_TEXT);
  EXPECT_EQ(t.rt.env().get("LIVE_TRADING_ENABLED"), "false");
  // Taken after build(), so the comparison below measures only what the refused request does.
  const std::string before = kit::read_text(t.env_file());

  // The ordinary value travels with the secret on purpose: the unchanged file below proves that
  // the request is refused as a whole, not half saved.
  const web::Reply refused = t.post("/api/connections", Json{{"jupiter_api_key", "never-on-disk-77"},
                                                             {"history_provider", "birdeye"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json_body().value_or(Json())["error"], READ_FAILED_TEXT);
  EXPECT_EQ(kit::read_text(t.env_file()), before);
  EXPECT_EQ(kit::all_files_text(t.rt.root()).find("never-on-disk-77"), std::string::npos);
  EXPECT_FALSE(t.rt.env().contains("JUPITER_API_KEY"));

  // Ordinary values still save.
  const web::Reply ordinary = t.post("/api/connections", Json{{"history_provider", "birdeye"}});
  EXPECT_EQ(ordinary.status, 200) << ordinary.body;
  EXPECT_NE(kit::read_text(t.env_file()).find("TAVRIN_HISTORY_PROVIDER=\"birdeye\""), std::string::npos);
}

}  // namespace
}  // namespace credential_store_test
