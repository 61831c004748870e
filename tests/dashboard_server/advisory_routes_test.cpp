// The advisory as the assembled application serves it: the status route, the "claude"
// connection test with the key saved through the connection routes into the secret store,
// and a review going from admission through the worker to the activity ledger against the
// loopback Messages fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_team/claude_advisory.h"
#include "dashboard_server/app.h"
#include "kit/connections_app.h"
#include "kit/fake_messages.h"
#include "kit/fake_secret_store.h"

namespace advisory_routes_test {
namespace {

using namespace tavrin;
using ::testing::HasSubstr;

constexpr const char* kKey = "sk-ant-saved-through-connections";

std::string error_of(const web::Reply& reply) { return reply.json_body().value_or(Json::object()).value("error", ""); }

struct Fixture {
  kit::FakeMessages model;
  std::shared_ptr<kit::FakeSecretStore> store = std::make_shared<kit::FakeSecretStore>();
  kit::ConnectionsApp t{store};

  Fixture() { t.rt.env().set("TAVRIN_ANTHROPIC_URL", model.base_url()); }

  AdvisoryCandidate candidate(const std::string& mint) {
    AdvisoryCandidate data;
    data.token = Json{{"price", 0.5},
                      {"price_updated_at", t.rt.clock().now_ms() - 500},
                      {"quote_validation_status", "validated"}};
    data.settings = t.build().settings().snapshot();
    data.settings["claude_advisory_enabled"] = true;
    data.account = "paper";
    data.mint = mint;
    data.room_work_id = "room-" + mint;
    return data;
  }
};

TEST(AdvisoryRoute, AnswersTheSelectedScopeToThisComputerOnly) {
  Fixture f;
  Application& app = f.t.build();
  app.settings().set("claude_advisory_enabled", true);
  const web::Reply reply = f.t.call("GET", "/api/claude-advisory");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = reply.json_body().value();
  EXPECT_EQ(body["account"], "paper");
  EXPECT_EQ(body["strategy"], app.settings().text("primary_strategy"));
  EXPECT_EQ(body["enabled"], true);
  EXPECT_EQ(body["configured"], false);
  EXPECT_EQ(body["mode"], "advisory only");
  EXPECT_EQ(body["hourly_limit"], 60);
  EXPECT_EQ(body["reviews"], Json::array());

  web::Request outside = kit::web_request("GET", "/api/claude-advisory");
  outside.remote_addr = "192.168.1.20";
  const web::Reply refused = app.router().dispatch(outside);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "Local dashboard only");
}

TEST(AdvisoryRoute, AStoreThatCannotOpenAnswersUnavailable) {
  Fixture f;
  // A folder where the store file belongs: it can never be opened.
  std::filesystem::create_directories(f.t.rt.data_dir() / std::string(ADVISORY_FILE));
  const web::Reply reply = f.t.call("GET", "/api/claude-advisory");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(error_of(reply), "Claude advisory status is temporarily unavailable");
}

TEST(AdvisoryConnectionTest, UsesTheSavedKeyAndAnswersFailuresWith502) {
  Fixture f;
  EXPECT_EQ(f.t.post("/api/connections", Json{{"claude_api_key", kKey}}).status, 200);
  f.model.normal(kit::advisory_verdict("WAIT", "Connection test; no trade reviewed"));

  const web::Reply passed = f.t.post("/api/connections/test", Json{{"target", "claude"}});
  ASSERT_EQ(passed.status, 200) << passed.body;
  const Json body = passed.json_body().value();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["message"], "Claude connection test passed. Advisory has no order authority.");
  EXPECT_EQ(body["response_id"], "msg_test_1");
  ASSERT_EQ(f.model.count(), 1u);
  EXPECT_EQ(f.model.requests()[0].header("x-api-key"), kKey);
  EXPECT_EQ(Json::parse(f.model.requests()[0].json()["messages"][0]["content"].get<std::string>())["connection_test"], true);
  // The result is the advisory's last connection test.
  const Json status = f.t.call("GET", "/api/claude-advisory").json_body().value();
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["last_connection_test"]["response_id"], "msg_test_1");

  f.model.error_status(401);
  const web::Reply refused = f.t.post("/api/connections/test", Json{{"target", "claude"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(error_of(refused), "Claude request failed (HTTP 401); check key, model, billing or rate limits");

  // The key lives in the secret store only: no file of the data folder holds it, and no
  // reply shows it.
  EXPECT_EQ(kit::all_files_text(f.t.rt.root()).find(kKey), std::string::npos);
  EXPECT_THAT(status.dump() + passed.body + refused.body, ::testing::Not(HasSubstr(kKey)));
}

TEST(AdvisoryConnectionTest, WithoutAKeyNothingIsSent) {
  Fixture f;
  const web::Reply reply = f.t.post("/api/connections/test", Json{{"target", "claude"}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply), "Claude key is not configured");
  EXPECT_EQ(f.model.count(), 0u);
}

TEST(AdvisoryAssembly, AReviewIsAskedOnTheWorkerAndLandsInTheLedgerAndTheRoute) {
  Fixture f;
  Application& app = f.t.build();
  ASSERT_EQ(f.t.post("/api/connections", Json{{"claude_api_key", kKey}}).status, 200);
  app.settings().set("claude_advisory_enabled", true);
  f.model.normal(kit::advisory_verdict("SKIP", "<img src=x onerror=alert(1)> thin flow", {"wide spread"}));

  const auto id = app.advisory().submit(f.candidate("MintZ"), app.settings_getter());
  ASSERT_TRUE(id);
  Json review;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Json status = f.t.call("GET", "/api/claude-advisory?mint=MintZ").json_body().value();
    review = status["reviews"].empty() ? Json() : status["reviews"][0];
  } while ((review.is_null() || review["state"] != "completed") && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(review.is_null());
  EXPECT_EQ(review["state"], "completed");
  EXPECT_EQ(review["id"], *id);
  EXPECT_EQ(review["result"]["recommendation"], "SKIP");
  // The model's text is stored as it came; the dashboard escapes it when it shows it.
  EXPECT_EQ(review["result"]["reason"], "<img src=x onerror=alert(1)> thin flow");

  // The worker records its activity after the store holds the result: wait for the second row.
  std::vector<std::string> states;
  do {
    states.clear();
    const Json activity = f.t.call("GET", "/api/bots/activity").json_body().value()["activity"];
    for (const Json& row : activity) {
      if (row["kind"] == "claude_advisory") {
        EXPECT_EQ(row["role"], "rule");
        EXPECT_EQ(row["payload"]["execution_authority"], false);
        states.push_back(row["payload"]["state"]);
      }
    }
  } while (states.size() < 2 && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(10)), true));
  EXPECT_THAT(states, ::testing::UnorderedElementsAre("reviewing", "completed"));
}

}  // namespace
}  // namespace advisory_routes_test
