// The automatic paper loop end to end: the built `tavrin-server` as a process on a fresh data
// folder, reaching only the scripted market on loopback. The test does what a trader does (set
// a small target and stop, start the market services, switch automatic trading on) and then
// only watches the data files and the API, moving the scripted market on when the loop is
// ready for the next act: the conflicting token's pools split before trading starts, and the
// moves to target and stop come once the positions are open. It kills the process with the
// positions open, restarts it on the same folder and checks nothing was lost.
//
// Every wait is bounded; a failure names the step the loop reached and shows the tail of the
// server's output, the readiness report and the scan status.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/interface_folder.h"
#include "kit/scripted_market.h"
#include "kit/server_process.h"
#include "kit/test_runtime.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/state_json.h"

namespace tavrin {
namespace paper_loop_end_to_end_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t MINUTE = 60'000;
constexpr const char* TOKEN = "end-to-end-session-token";

// A path that is flat at `base` until `from` minutes, then moves by `rate` per minute
// (compounded at each whole minute) until `to` minutes, then stays. Minutes are relative to the
// script's start; negative ones lie in the candle history the provider serves.
kit::PricePath stepped(double base, int from, int to, double rate) {
  kit::PricePath path;
  path.points.emplace_back(-180 * MINUTE, base);
  double price = base;
  for (int minute = from; minute <= to; ++minute) {
    path.points.emplace_back(static_cast<int64_t>(minute) * MINUTE, price);
    price *= 1.0 + rate;
  }
  return path;
}

// A factor over the seconds since the market's turn: 1 at the turn, `first` after `seconds`,
// `then` a minute later, flat afterwards.
kit::PricePath turn_factor(double seconds, double first, double then) {
  const auto at = static_cast<int64_t>(seconds * 1000.0);
  return kit::PricePath{{{0, 1.0}, {at, first}, {at + MINUTE, then}}};
}

kit::ScriptedToken climbing(std::string mint, std::string symbol, std::string name, double base) {
  return kit::ScriptedToken{std::move(mint), std::move(symbol), std::move(name), stepped(base, -8, 2, 0.008),
                            std::nullopt};
}

// The run's market, on the wall clock: three tokens that have been climbing steadily for the
// last eight minutes when the run starts (a completed breakout on every new bar) and level
// out two minutes in, too little for a 1.5 % target after costs and nowhere near a stop, so
// nothing is sold before the test turns the market. Within three seconds of the turn the
// trending one climbs 3 % (past its target after costs) and it keeps climbing, the falling
// one drops 4 % (through its 1 % stop faster than the position review could act on it). The
// conflicting one climbs too, but once the test splits its pools they quote a fifth above
// and below its price, and its swap quote stays a fifth above DexScreener's. A fourth,
// malformed mint appears only in the discovery feeds.
struct RunScript {
  RunScript() {
    trending.after_turn = turn_factor(3, 1.03, 1.06);
    falling.after_turn = turn_factor(3, 0.96, 0.94);
    conflicting.swap_price = stepped(0.0036, -8, 2, 0.008);
    conflicting.pool_spread = 0.2;
  }
  kit::ScriptedToken trending = climbing("TrendXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "TRND", "Trend Token", 0.0010);
  kit::ScriptedToken falling = climbing("FaLLXXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "FALL", "Falling Token", 0.0020);
  kit::ScriptedToken conflicting =
      climbing("CfLctXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "CNFL", "Conflict Token", 0.0030);
  std::string malformed = "Ma1f0rmedOIlXXXXXXXXXXXXXXXXXXXXXXXXXXXXpump";
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json read_json_file(const fs::path& file, Json fallback) {
  const std::string text = read_file(file);
  if (text.empty()) {
    return fallback;
  }
  try {
    return parse_state_json(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

double number_of(const Json& value) { return value.is_number() ? value.get<double>() : std::nan(""); }

// The journal rows of `action` for `mint`, in file order.
std::vector<Json> rows_of(const Json& journal, const std::string& action, const std::string& mint) {
  std::vector<Json> rows;
  if (!journal.is_array()) {
    return rows;
  }
  for (const Json& row : journal) {
    if (row.is_object() && string_at(row, "action") == action && string_at(row, "mint") == mint) {
      rows.push_back(row);
    }
  }
  return rows;
}

// mint -> quantity of the paper positions in a list of position records.
std::map<std::string, double> holdings(const Json& positions) {
  std::map<std::string, double> out;
  if (!positions.is_array()) {
    return out;
  }
  for (const Json& position : positions) {
    if (position.is_object()) {
      std::string mint = string_at(position, "mint");
      if (mint.empty()) {
        mint = string_at(position, "symbol");
      }
      out[mint] = number_of(position.value("quantity", Json()));
    }
  }
  return out;
}

class PaperLoopEndToEnd : public ::testing::Test {
 protected:
  PaperLoopEndToEnd()
      : market_(std::vector<kit::ScriptedToken>{script_.trending, script_.falling, script_.conflicting}, wall_,
                wall_.now_ms(), {script_.malformed}) {
    folder_.add_bundle_files();
    fs::create_directories(data_);
    // Connection values come only from the private environment file.
    std::ofstream(data_ / "e.env") << "LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\nSOLANA_RPC_URL="
                                   << market_.environment().at("SOLANA_RPC_URL") << "\n";
  }

  fs::path file(const char* name) const { return data_ / "data" / name; }
  Json journal() const { return read_json_file(file("journal_paper.json"), Json::array()); }
  Json wallet() const { return read_json_file(file("solana_paper_wallet.json"), Json::object()); }

  // Starts the program on the run's folder and a new port; false when it never answered.
  bool launch() {
    port_ = kit::free_loopback_port();
    const int closed = kit::free_loopback_port();
    std::map<std::string, std::string> env = {
        {"TAVRIN_DATA_DIR", data_.string()},
        {"VOSTREL_FRONTEND_DIR", folder_.root().string()},
        {"TAVRIN_DESKTOP_TOKEN", TOKEN},
        {"HOST", "127.0.0.1"},
        {"PORT", std::to_string(port_)},
        {"LANG", "C.UTF-8"},
        // Whatever is not scripted goes to a closed loopback port, never outside.
        {"TAVRIN_PUMP_LAUNCHPAD_URL", "http://127.0.0.1:" + std::to_string(closed)},
        {"TAVRIN_BIRDEYE_URL", "http://127.0.0.1:" + std::to_string(closed)},
        {"http_proxy", "http://127.0.0.1:" + std::to_string(closed)},
        {"https_proxy", "http://127.0.0.1:" + std::to_string(closed)},
        {"no_proxy", "127.0.0.1,localhost"},
    };
    for (const auto& [name, value] : market_.environment()) {
      if (name != "SOLANA_RPC_URL") {
        env[name] = value;
      }
    }
    server_ = std::make_unique<kit::ServerProcess>(env, rt_.root());
    api_ = std::make_unique<kit::ApiClient>(port_, TOKEN);
    return server_->started() && server_->wait_ready(port_, TOKEN, 60);
  }

  // Market services on, as the dashboard's button does it.
  ::testing::AssertionResult start_services() {
    const kit::ApiReply start = api_->post("/api/session/start", Json{{"action", "start"}});
    if (start.status != 200) {
      return ::testing::AssertionFailure() << "POST /api/session/start: " << start.status << " " << start.body;
    }
    const bool running = wait_for(60, [&] {
      const auto status = api_->get("/api/session/start").json();
      return status && status->value("state", "") == "running";
    });
    if (!running) {
      return ::testing::AssertionFailure() << "market services never ran: " << api_->get("/api/session/start").body;
    }
    return ::testing::AssertionSuccess();
  }

  // Automatic trading on, as the dashboard's switch does it.
  ::testing::AssertionResult switch_on_trading() {
    const kit::ApiReply toggle = api_->post("/api/bot/toggle", Json{{"enabled", true}, {"expected_account", "paper"}});
    if (toggle.status != 200) {
      return ::testing::AssertionFailure() << "POST /api/bot/toggle: " << toggle.status << " " << toggle.body;
    }
    return ::testing::AssertionSuccess();
  }

  // The status of the dashboard's paper quote preview for `mint`: 200 while the program holds
  // a fresh accepted price of it, 409 while it waits for one.
  int preview_status(const std::string& mint) const {
    return api_->get("/api/quotes/preview?mint=" + mint + "&amount_usd=25").status;
  }

  // Whether the journal has an `action` row for every one of `mints`.
  bool journaled(const char* action, const std::vector<std::string>& mints) const {
    const Json rows = journal();
    return std::all_of(mints.begin(), mints.end(), [&](const std::string& mint) { return !rows_of(rows, action, mint).empty(); });
  }

  // The dashboard's paper account (positions and cash) equals the wallet file's.
  bool state_matches_wallet() const {
    const auto state = api_->get("/api/state?compact=1", 20).json();
    const Json stored = wallet();
    return state && state->contains("city") && stored.contains("cash") &&
           holdings(state->at("city").value("positions", Json())) == holdings(stored.value("positions", Json())) &&
           std::abs(number_of(state->at("city").value("cash", Json())) - number_of(stored["cash"])) < 1e-9;
  }

  // Polls `done` every half second for up to `seconds`.
  static bool wait_for(double seconds, const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return done();
  }

  // What a failed step shows: how far the loop got, in the server's own words.
  std::string diagnosis() const {
    std::string out = "\n";
    if (api_) {
      if (const auto state = api_->get("/api/state?compact=1", 20).json()) {
        out += "entry_readiness: " + state->value("entry_readiness", Json()).dump() + "\n";
        out += "pipeline_health: " + state->value("pipeline_health", Json()).dump() + "\n";
        out += "pipeline_stats: " + state->value("pipeline_stats", Json()).dump() + "\n";
        if (state->contains("city")) {
          for (const Json& position : state->at("city").value("positions", Json::array())) {
            out += "position: " + string_at(position, "symbol") + " exit_review " +
                   position.value("exit_review", Json()).dump() + " estimate " +
                   position.value("paper_exit_estimate", Json()).dump().substr(0, 600) + "\n";
          }
        }
        const Json events = state->value("events", Json::array());
        for (std::size_t i = events.size() > 15 ? events.size() - 15 : 0; i < events.size(); ++i) {
          out += "event: " + events[i].value("type", "") + " " + events[i].value("message", "") + "\n";
        }
      }
    }
    out += "journal: " + journal().dump().substr(0, 3000) + "\n";
    if (server_) {
      out += server_->output();
    }
    return out;
  }

  RunScript script_;
  SystemClock wall_;
  kit::ScriptedMarket market_;
  kit::TestRuntime rt_;
  kit::InterfaceFolder folder_;
  fs::path data_ = rt_.root() / "Tavrin Data";
  int port_ = 0;
  std::unique_ptr<kit::ServerProcess> server_;
  std::unique_ptr<kit::ApiClient> api_;
};

// The run takes about ten seconds: the entries come within seconds of the switch, the exits
// within seconds of the turn. Every wait is bounded, and the first that runs out ends the run
// with its diagnosis.
TEST_F(PaperLoopEndToEnd, BuysTheBreakoutSellsAtTargetAndStopSkipsTheConflictAndSurvivesAKill) {
  ASSERT_TRUE(launch()) << "step 1, the server never answered" << diagnosis();
  const kit::ApiReply settings = api_->post(
      "/api/settings",
      // The script's moves are small, so the reward the final gate asks of a 1.5 % target
      // after costs is lowered to what that target leaves.
      Json{{"take_profit_pct", 0.015},
           {"stop_loss_pct", 0.01},
           {"min_risk_reward", 0.5},
           {"max_open_positions", 3},
           {"trading_24_7", true}});
  ASSERT_EQ(settings.status, 200) << "step 2, settings refused: " << settings.body;
  ASSERT_TRUE(start_services()) << "step 3" << diagnosis();

  // The conflicting token is priced while its pools agree; once they split it waits for
  // prices that agree, and the trending one stays priced.
  const std::string trend = script_.trending.mint;
  const std::string fall = script_.falling.mint;
  const std::string conflict = script_.conflicting.mint;
  ASSERT_TRUE(wait_for(30, [&] { return preview_status(conflict) == 200; }))
      << "step 3, the conflicting token was never priced: " << preview_status(conflict) << diagnosis();
  market_.split_pools();
  ASSERT_TRUE(wait_for(20, [&] { return preview_status(conflict) == 409; }))
      << "step 3, the split pools were accepted: " << preview_status(conflict) << diagnosis();
  EXPECT_EQ(preview_status(trend), 200);
  ASSERT_TRUE(switch_on_trading()) << "step 3" << diagnosis();

  // The breakouts are bought.
  ASSERT_TRUE(wait_for(90, [&] { return journaled("OPEN", {trend, fall}); }))
      << "step 4, no OPEN rows for the trending and the falling token" << diagnosis();

  // The dashboard's account is the wallet file's.
  ASSERT_TRUE(wait_for(10, [&] { return state_matches_wallet(); }))
      << "step 5, /api/state differs from the wallet file: state "
      << api_->get("/api/state?compact=1", 20).body.substr(0, 2000) << "\nwallet " << wallet().dump();

  // Killed with the positions open, restarted on the same folder: nothing lost or changed.
  const Json wallet_before = wallet();
  const std::string journal_before = read_file(file("journal_paper.json"));
  ASSERT_TRUE(holdings(wallet_before.value("positions", Json())).contains(trend)) << wallet_before.dump();
  ASSERT_TRUE(holdings(wallet_before.value("positions", Json())).contains(fall)) << wallet_before.dump();
  EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(read_file(file("journal_paper.json")), journal_before);
  ASSERT_TRUE(launch()) << "step 6, the restarted server never answered" << diagnosis();
  const auto restarted = api_->get("/api/state?compact=1", 20).json();
  ASSERT_TRUE(restarted.has_value()) << "step 6, no state after the restart" << diagnosis();
  EXPECT_EQ(holdings(restarted->at("city").value("positions", Json())), holdings(wallet_before.value("positions", Json())));
  EXPECT_NEAR(number_of(restarted->at("city").value("cash", Json())), number_of(wallet_before["cash"]), 1e-9);
  EXPECT_EQ(read_file(file("journal_paper.json")), journal_before);
  ASSERT_TRUE(start_services()) << "step 6, restart" << diagnosis();
  ASSERT_TRUE(switch_on_trading()) << "step 6, restart" << diagnosis();

  // The market turns: the trending token passes its target, the falling one its stop.
  market_.turn();
  ASSERT_TRUE(wait_for(60, [&] { return journaled("CLOSE", {trend}); }))
      << "step 7, the trending token was never sold" << diagnosis();
  const Json trend_close = rows_of(journal(), "CLOSE", trend).front();
  EXPECT_GT(number_of(trend_close.value("pnl_usd", Json())), 0.0) << trend_close.dump();
  EXPECT_EQ(string_at(trend_close, "reason"), "TARGET") << trend_close.dump();

  ASSERT_TRUE(wait_for(30, [&] { return journaled("CLOSE", {fall}); }))
      << "step 8, the falling token was never sold" << diagnosis();
  const Json fall_close = rows_of(journal(), "CLOSE", fall).front();
  EXPECT_EQ(string_at(fall_close, "reason"), "STOP") << fall_close.dump();
  EXPECT_LT(number_of(fall_close.value("pnl_usd", Json())), 0.0) << fall_close.dump();

  // Never bought the conflicting token, though the program kept asking for it; never asked
  // anything about the malformed mint.
  EXPECT_TRUE(rows_of(journal(), "OPEN", conflict).empty()) << journal().dump();
  EXPECT_EQ(preview_status(conflict), 409);
  EXPECT_GT(market_.dexscreener().count("/tokens/v1/solana/.*" + conflict + ".*"), 0u);
  EXPECT_EQ(market_.requests_mentioning(script_.malformed), 0u);
  // The account still matches its file once the positions are closed.
  EXPECT_TRUE(wait_for(10, [&] { return state_matches_wallet(); }))
      << "state " << api_->get("/api/state?compact=1", 20).body.substr(0, 2000) << "\nwallet " << wallet().dump();
}

}  // namespace
}  // namespace paper_loop_end_to_end_test
}  // namespace tavrin
