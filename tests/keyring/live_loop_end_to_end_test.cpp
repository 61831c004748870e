// The live account end to end: the built `tavrin-server` as a process on a fresh data folder
// with a funded test wallet, reaching only the fakes of live_market_server (a process of its
// own, so the chain outlives a killed server). It runs inside a private session bus with an
// unlocked keyring (run-in-session.sh): the connection secrets need a secret store, or live
// trading stays off.
//
// With the live account selected, the market services started and automatic trading on, the
// entry team buys the fakes' climbing token: the buy is signed by the wallet and sent once,
// booked from the chain's own accounting (signature and SOL cost in "journal_live.json"),
// shown in the state and the live stream, sold by the exit monitor at its target, journaled as
// a CLOSE whose P&L is what the buy and the sale did to the wallet's lamports, and recorded
// as a trade replay. A run killed (SIGKILL) between the buy's send and its confirmation
// settles the pending buy from its signature after the restart and never sends it again.
// Hostile variants (a confirmation that never comes, for a transaction that landed and for
// one that never did; a transaction paid by another key; a data socket sending garbage; an
// RPC answering 429s) leave the program up and answering, with no order doubled or forgotten.
//
// The order is 25 USD with a 3 % target: two transactions' default priority fees are then well
// inside the target, so the live entry evidence lets the automatic buy through.
//
// Every wait is bounded; a failure shows the tail of the server's output and events.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kit/interface_folder.h"
#include "kit/server_process.h"
#include "kit/sse_client.h"
#include "kit/test_runtime.h"
#include "platform/json_text.h"
#include "platform/state_json.h"

namespace tavrin {
namespace live_loop_end_to_end_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "live-end-to-end-session-token";

// live_market_server as a child with a pipe each way.
class FakesProcess {
 public:
  FakesProcess() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    const fs::path program = fs::path(std::string(self, n > 0 ? static_cast<size_t>(n) : 0)).parent_path() /
                             "live_market_server";
    int to_child[2];
    int from_child[2];
    // Close-on-exec, so a server started later holds no end of them (the fakes end when the
    // test closes their input, even while a killed run's server lingers).
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    const std::string first = read_line();
    hello_ = Json::parse(first, nullptr, false);
  }
  ~FakesProcess() {
    if (in_ != nullptr) {
      std::fclose(in_);  // its input closes: it ends
    }
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (out_ != nullptr) {
      std::fclose(out_);
    }
  }
  FakesProcess(const FakesProcess&) = delete;
  FakesProcess& operator=(const FakesProcess&) = delete;

  const Json& hello() const { return hello_; }
  Json command(const std::string& line) {
    if (in_ == nullptr) {
      return nullptr;
    }
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
    return Json::parse(read_line(), nullptr, false);
  }

 private:
  std::string read_line() {
    std::string line;
    if (out_ == nullptr) {
      return line;
    }
    int c = 0;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
    }
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  Json hello_;
};

Json read_json_file(const fs::path& file, Json fallback) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.empty()) {
    return fallback;
  }
  try {
    return parse_state_json(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::vector<Json> rows_of(const Json& journal, const std::string& action, const std::string& signature_key,
                          const std::string& signature) {
  std::vector<Json> rows;
  if (journal.is_array()) {
    for (const Json& row : journal) {
      if (string_at(row, "action") == action && (signature.empty() || string_at(row, signature_key) == signature)) {
        rows.push_back(row);
      }
    }
  }
  return rows;
}

bool wait_for(double seconds, const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return done();
}

class LiveLoopFixture : public ::testing::Test {
 protected:
  LiveLoopFixture() {
    folder_.add_bundle_files();
    fs::create_directories(data_);
  }

  fs::path file(const char* name) const { return data_ / "data" / name; }
  Json journal() const { return read_json_file(file("journal_live.json"), Json::array()); }
  Json pending_buy() const { return read_json_file(file("live_pending_buy.json"), nullptr); }

  bool launch() {
    port_ = kit::free_loopback_port();
    const int closed = kit::free_loopback_port();
    const Json& hello = fakes_.hello();
    std::map<std::string, std::string> env = {
        {"TAVRIN_DATA_DIR", data_.string()},
        {"VOSTREL_FRONTEND_DIR", folder_.root().string()},
        {"TAVRIN_DESKTOP_TOKEN", TOKEN},
        {"HOST", "127.0.0.1"},
        {"PORT", std::to_string(port_)},
        {"LANG", "C.UTF-8"},
        {"TAVRIN_PUMP_LAUNCHPAD_URL", "http://127.0.0.1:" + std::to_string(closed)},
        {"TAVRIN_BIRDEYE_URL", "http://127.0.0.1:" + std::to_string(closed)},
        {"http_proxy", "http://127.0.0.1:" + std::to_string(closed)},
        {"https_proxy", "http://127.0.0.1:" + std::to_string(closed)},
        {"no_proxy", "127.0.0.1,localhost"},
    };
    // The private session's bus and keyring (run-in-session.sh).
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) {
        env[name] = value;
      }
    }
    const Json fakes_env = hello.value("env", Json::object());
    for (const auto& [name, value] : fakes_env.items()) {
      env[name] = value.get<std::string>();
    }
    // The fakes' endpoints (plain HTTP on loopback, which the connections page does not take)
    // come from the private environment file; the wallet is entered on the connections page.
    if (!fs::exists(data_ / "e.env")) {
      std::ofstream(data_ / "e.env") << "PRIORITY_FEE_SOL=0.00001\n"
                                     << "SOLANA_RPC_URL=" << env["SOLANA_RPC_URL"] << "\n"
                                     << "PUMPPORTAL_TRADE_URL=" << env["PUMPPORTAL_TRADE_URL"] << "\n";
    }
    server_ = std::make_unique<kit::ServerProcess>(env, rt_.root());
    api_ = std::make_unique<kit::ApiClient>(port_, TOKEN);
    return server_->started() && server_->wait_ready(port_, TOKEN, 60);
  }

  ::testing::AssertionResult start_services() {
    const kit::ApiReply start = api_->post("/api/session/start", Json{{"action", "start"}});
    if (start.status != 200) {
      return ::testing::AssertionFailure() << "POST /api/session/start: " << start.status << " " << start.body;
    }
    if (!wait_for(60, [&] {
          const auto status = api_->get("/api/session/start").json();
          return status && status->value("state", "") == "running";
        })) {
      return ::testing::AssertionFailure() << "market services never ran: " << api_->get("/api/session/start").body;
    }
    return ::testing::AssertionSuccess();
  }

  Json fakes_state() { return fakes_.command("state"); }

  std::string diagnosis() const {
    std::string out = "\n";
    if (api_) {
      if (const auto state = api_->get("/api/state?compact=1", 20).json()) {
        const Json events = state->value("events", Json::array());
        for (std::size_t i = events.size() > 25 ? events.size() - 25 : 0; i < events.size(); ++i) {
          out += "event: " + events[i].value("type", "") + " " + events[i].value("message", "") + "\n";
        }
      }
    }
    out += "journal: " + journal().dump().substr(0, 3000) + "\n";
    out += "pending: " + pending_buy().dump() + "\n";
    std::ifstream log(data_ / "server.log", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    out += "server.log: " + text.substr(text.size() > 4000 ? text.size() - 4000 : 0) + "\n";
    if (server_) {
      out += server_->output();
    }
    return out;
  }

  FakesProcess fakes_;
  kit::TestRuntime rt_;
  kit::InterfaceFolder folder_;
  fs::path data_ = rt_.root() / "Tavrin Data";
  int port_ = 0;
  std::unique_ptr<kit::ServerProcess> server_;
  std::unique_ptr<kit::ApiClient> api_;
};

// What the trader sets on the page: the live account, a 25 USD order with a 3 % target (the
// fee budget of two transactions stays well inside it), a stop wide enough for the fees and
// the token account's rent, and one position at a time.
const Json LIVE_SETTINGS{{"account", "live"},       {"take_profit_pct", 0.03}, {"stop_loss_pct", 0.05},
                         {"min_risk_reward", 0.5},   {"max_open_positions", 1}, {"trading_24_7", true},
                         {"ai_trade_usd", 25},       {"max_ai_trade_usd", 25}};

class LiveLoopEndToEnd : public LiveLoopFixture {
 protected:
  // What the trader does on the connections page once: the wallet's key pair and a PumpPortal
  // key saved, the wallet tested against the RPC, live execution switched on. The private key
  // goes to the keyring, never into the environment file; a restart finds it there.
  ::testing::AssertionResult connect_wallet() {
    const Json& hello = fakes_.hello();
    const kit::ApiReply saved = api_->post("/api/connections", Json{{"solana_public_key", hello.value("wallet", "")},
                                                                    {"solana_private_key", hello.value("secret", "")},
                                                                    {"pumpportal_api_key", "pp-loopback-key"}});
    const auto saved_json = saved.json();
    if (saved.status != 200 || !saved_json || !(*saved_json)["connections"].value("wallet_keypair_valid", false)) {
      return ::testing::AssertionFailure() << "wallet not saved: " << saved.status << " " << saved.body;
    }
    std::ifstream env_file(data_ / "e.env");
    const std::string env_text((std::istreambuf_iterator<char>(env_file)), {});
    if (env_text.find(hello.value("secret", "")) != std::string::npos) {
      return ::testing::AssertionFailure() << "the private key was written to e.env";
    }
    const kit::ApiReply tested = api_->post("/api/connections/test", Json{{"target", "wallet"}});
    const auto tested_json = tested.json();
    if (tested.status != 200 || !tested_json || !((*tested_json)["sol_balance"].is_number() &&
                                                   (*tested_json)["sol_balance"].get<double>() > 0)) {
      return ::testing::AssertionFailure() << "wallet test failed: " << tested.status << " " << tested.body;
    }
    const kit::ApiReply live = api_->post("/api/connections/live", Json{{"enabled", true}});
    const auto live_json = live.json();
    if (live.status != 200 || !live_json || !(*live_json)["connections"].value("live_enabled", false)) {
      return ::testing::AssertionFailure() << "live execution not enabled: " << live.status << " " << live.body;
    }
    wallet_connected_ = true;
    return ::testing::AssertionSuccess();
  }

  // Wallet connected (the first time), settings saved, market services running, automatic
  // trading switched on.
  ::testing::AssertionResult trade_automatically() {
    if (!wallet_connected_) {
      if (auto connected = connect_wallet(); !connected) {
        return connected;
      }
    }
    const kit::ApiReply settings = api_->post("/api/settings", LIVE_SETTINGS);
    if (settings.status != 200) {
      return ::testing::AssertionFailure() << "settings refused: " << settings.status << " " << settings.body;
    }
    if (auto started = start_services(); !started) {
      return started;
    }
    const kit::ApiReply toggle = api_->post("/api/bot/toggle", Json{{"enabled", true}, {"expected_account", "live"}});
    if (toggle.status != 200) {
      return ::testing::AssertionFailure() << "automatic trading refused: " << toggle.status << " " << toggle.body;
    }
    return ::testing::AssertionSuccess();
  }

  // The live journal's OPEN rows of the run's token.
  std::vector<Json> opens() const {
    std::vector<Json> rows;
    for (const Json& row : rows_of(journal(), "OPEN", "", "")) {
      if (string_at(row, "mint") == mint_) {
        rows.push_back(row);
      }
    }
    return rows;
  }

  int64_t wallet_delta(const std::string& signature) {
    const Json reply = fakes_.command("wallet_delta " + signature);
    return reply.is_object() && reply["lamports"].is_number() ? reply["lamports"].get<int64_t>() : INT64_MIN;
  }

  // The process is up and its state answers.
  ::testing::AssertionResult still_answering() {
    if (!server_->running()) {
      return ::testing::AssertionFailure() << "the server is gone";
    }
    const kit::ApiReply state = api_->get("/api/state?compact=1", 20);
    if (state.status != 200 || !state.json()) {
      return ::testing::AssertionFailure() << "/api/state answered " << state.status;
    }
    return ::testing::AssertionSuccess();
  }

  const std::string mint_ = fakes_.hello().value("mint", "");
  bool wallet_connected_ = false;
};

TEST_F(LiveLoopEndToEnd, BuysAutomaticallyBooksFromTheChainSellsAtTargetAndRecordsTheTrade) {
  ASSERT_TRUE(fakes_.hello().is_object()) << "the fakes never started";
  ASSERT_TRUE(launch()) << "the server never answered" << diagnosis();
  ASSERT_TRUE(trade_automatically()) << diagnosis();

  // The entry team buys the breakout; the buy is booked from the chain's accounting. The OPEN
  // row is written first and its fill accounting is a second write, so a reader can see the
  // row between the two.
  std::vector<Json> rows;
  ASSERT_TRUE(wait_for(120, [&] {
    rows = opens();
    return !rows.empty() && rows[0].value("price_verified", false) && rows[0].contains("fill_accounting_version");
  })) << "no verified OPEN row of an automatic buy with its fill accounting"
      << diagnosis();
  Json open = rows[0];  // not const: a missing field fails the check instead of aborting
  const std::string buy_signature = string_at(open, "signature");
  ASSERT_FALSE(buy_signature.empty()) << open.dump();
  EXPECT_EQ(open["fill_accounting_version"], 2);
  EXPECT_NE(open.value("autonomous", Json(nullptr)), false) << "booked as a manual buy: " << open.dump();
  const int64_t buy_lamports = wallet_delta(buy_signature);
  ASSERT_NE(buy_lamports, INT64_MIN) << "the signature never landed on the cluster";
  EXPECT_LT(buy_lamports, 0);
  EXPECT_NEAR(open["buy_wallet_sol_delta"].get<double>(), static_cast<double>(buy_lamports) / 1e9, 1e-9);

  // Filled at the market's price, the position is held: it is in the state snapshot and in
  // the live stream.
  const std::string cookie = std::string("Cookie: tavrin_desktop_session=") + TOKEN + "\r\n";
  kit::SseClient stream(port_, "/api/live-updates", cookie);
  bool streamed = false;
  bool in_state = false;
  wait_for(20, [&] {
    if (const auto state = api_->get("/api/state", 20).json()) {
      in_state = in_state || state->value("live_positions", Json::object()).contains(mint_);
    }
    streamed = streamed || stream.read_until(
                               [&](const std::string& body) { return body.find(buy_signature) != std::string::npos; },
                               0.5);
    return in_state && streamed;
  });
  EXPECT_TRUE(in_state) << "the held position is not in /api/state" << diagnosis();
  EXPECT_TRUE(streamed) << "the held position never reached /api/live-updates: " << stream.status() << " "
                        << stream.body().substr(0, 2000);
  ASSERT_TRUE(rows_of(journal(), "CLOSE", "entry_signature", buy_signature).empty()) << "sold before the climb";

  // The token climbs past the target.
  ASSERT_EQ(fakes_.command("turn").value("ok", false), true);

  // Sold once at the target; the CLOSE row's P&L is what the two transactions did to the
  // wallet (the swap fakes fill at one rate, so the sale books the fees as a loss).
  std::vector<Json> closes;
  ASSERT_TRUE(wait_for(60, [&] {
    closes = rows_of(journal(), "CLOSE", "entry_signature", buy_signature);
    return !closes.empty();
  })) << "no CLOSE row"
      << diagnosis();
  ASSERT_EQ(closes.size(), 1u);
  Json& close = closes[0];
  EXPECT_EQ(close["reason"], "TARGET");
  EXPECT_EQ(close["pnl_verified"], true);
  EXPECT_EQ(close["status"], "confirmed");
  const std::string sell_signature = string_at(close, "signature");
  const int64_t sell_lamports = wallet_delta(sell_signature);
  ASSERT_NE(sell_lamports, INT64_MIN) << "the sale never landed: " << close.dump();
  EXPECT_NEAR(close["sell_wallet_sol_delta"].get<double>(), static_cast<double>(sell_lamports) / 1e9, 1e-9);
  EXPECT_NEAR(close["pnl_sol"].get<double>(), static_cast<double>(buy_lamports + sell_lamports) / 1e9, 1e-9)
      << close.dump();
  Json at_close = fakes_state();
  EXPECT_EQ(at_close["buy_requests"], 1) << "bought more than once";
  EXPECT_EQ(at_close["sell_requests"], 1) << "sold more than once";
  EXPECT_EQ(at_close["sends"], 2);
  EXPECT_EQ(at_close["token_raw"], "0");

  // The trade's replay.
  kit::ApiReply replay;
  EXPECT_TRUE(wait_for(20, [&] {
    replay = api_->get("/api/trade-video?signature=" + buy_signature, 20);
    return replay.status == 200;
  })) << "no replay of the trade: "
      << replay.status << " " << replay.body.substr(0, 500);
}

TEST_F(LiveLoopEndToEnd, AKillBetweenSendAndConfirmationIsSettledFromTheSignatureAfterRestart) {
  ASSERT_TRUE(fakes_.hello().is_object()) << "the fakes never started";
  // The cluster lands the buy at once but confirms it only much later.
  ASSERT_EQ(fakes_.command("processed_polls 1000000").value("ok", false), true);
  ASSERT_TRUE(launch()) << "the server never answered" << diagnosis();
  ASSERT_TRUE(trade_automatically()) << diagnosis();
  std::string pending_signature;
  ASSERT_TRUE(wait_for(120, [&] {
    pending_signature = string_at(pending_buy(), "signature");
    return !pending_signature.empty() && fakes_state()["sends"] == 1;
  })) << "the automatic buy never became the pending buy"
      << diagnosis();
  EXPECT_TRUE(opens().empty() || !opens()[0].value("price_verified", false)) << "booked before its confirmation";
  EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(fakes_.command("processed_polls 0").value("ok", false), true);

  ASSERT_TRUE(launch()) << "the restarted server never answered" << diagnosis();
  ASSERT_TRUE(trade_automatically()) << diagnosis();
  ASSERT_TRUE(wait_for(60, [&] { return pending_buy().is_null(); })) << "the pending buy was never settled"
                                                                       << diagnosis();
  std::vector<Json> rows;
  ASSERT_TRUE(wait_for(10, [&] {
    rows = opens();
    return !rows.empty();
  })) << diagnosis();
  EXPECT_EQ(string_at(rows.back(), "signature"), pending_signature) << diagnosis();
  EXPECT_EQ(rows_of(journal(), "OPEN", "signature", pending_signature).size(), 1u) << "booked twice" << diagnosis();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(fakes_state()["buy_requests"], 1) << "a second buy was asked for" << diagnosis();
  EXPECT_TRUE(still_answering()) << diagnosis();
}

// A confirmation that never comes: the pending buy keeps every other buy out, and once the
// transaction's blockhash has expired it is settled from the chain's record of the signature:
// booked when the transaction landed, settled as failed (no position) when it never did. The
// server is down across the expiry (its pending-buy file is dated back by that long, as after
// a two-minute outage), so the run does not wait the two minutes out.
struct UnconfirmedCase {
  const char* name;
  const char* fakes_command;  // what the cluster does with the buy
  bool lands;
};

void PrintTo(const UnconfirmedCase& unconfirmed, std::ostream* out) { *out << unconfirmed.name; }

class LiveLoopEndToEndUnconfirmed : public LiveLoopEndToEnd, public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(LiveLoopEndToEndUnconfirmed, IsSettledFromTheChainRecordAfterItsBoundedTime) {
  const UnconfirmedCase& unconfirmed = GetParam();
  ASSERT_TRUE(fakes_.hello().is_object()) << "the fakes never started";
  ASSERT_EQ(fakes_.command(unconfirmed.fakes_command).value("ok", false), true);
  ASSERT_TRUE(launch()) << "the server never answered" << diagnosis();
  ASSERT_TRUE(trade_automatically()) << diagnosis();
  std::string signature;
  ASSERT_TRUE(wait_for(120, [&] {
    signature = string_at(pending_buy(), "signature");
    return !signature.empty();
  })) << "the automatic buy never became the pending buy"
      << diagnosis();
  // Unconfirmed, it stays pending and no second buy goes out.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(string_at(pending_buy(), "signature"), signature) << "the pending buy was dropped" << diagnosis();
  EXPECT_EQ(fakes_state()["buy_requests"], 1) << "a second buy was asked for" << diagnosis();
  EXPECT_EQ(fakes_state()["dropped"], unconfirmed.lands ? 0 : 1);
  ASSERT_TRUE(still_answering()) << diagnosis();

  EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
  Json pending = pending_buy();
  ASSERT_TRUE(pending.is_object()) << diagnosis();
  const double submitted = pending["submitted_at"].get<double>();
  pending["submitted_at"] = submitted - 150;
  std::ofstream(file("live_pending_buy.json"), std::ios::trunc) << pending.dump();

  ASSERT_TRUE(launch()) << "the restarted server never answered" << diagnosis();
  ASSERT_TRUE(trade_automatically()) << diagnosis();
  ASSERT_TRUE(wait_for(60, [&] { return string_at(pending_buy(), "signature") != signature; }))
      << "the pending buy was never settled" << diagnosis();
  if (unconfirmed.lands) {
    EXPECT_EQ(rows_of(journal(), "OPEN", "signature", signature).size(), 1u)
        << "the landed buy was not booked from its chain record" << diagnosis();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(fakes_state()["buy_requests"], 1) << "a second buy was asked for" << diagnosis();
  } else {
    // Settled as failed: no position of a transaction the chain never had (a new buy may
    // follow; it is a first order, not a second one).
    EXPECT_TRUE(rows_of(journal(), "OPEN", "signature", signature).empty()) << "booked a buy that never landed"
                                                                           << diagnosis();
    const auto state = api_->get("/api/state?compact=1", 20).json();
    ASSERT_TRUE(state) << diagnosis();
    EXPECT_EQ(state->value("live_positions", Json::object()).dump().find(signature), std::string::npos)
        << "the state holds a position of a buy that never landed";
  }
  EXPECT_TRUE(still_answering()) << diagnosis();
}

INSTANTIATE_TEST_SUITE_P(LiveLoopEndToEnd, LiveLoopEndToEndUnconfirmed,
                         ::testing::Values(UnconfirmedCase{"LandedButNeverConfirmed", "processed_polls 1000000000", true},
                                           UnconfirmedCase{"NeverLanded", "drop_sends 1", false}),
                         [](const ::testing::TestParamInfo<UnconfirmedCase>& info) {
                           return std::string(info.param.name);
                         });

// The hostile variants: each sets the fakes up before automatic trading starts, and after the
// trigger checks what must hold once it has run its course.
struct HostileCase {
  const char* name;
  std::vector<std::string> before;  // fakes commands before trading starts
  // Run once the first buy was asked for, each until it answers ok (bounded).
  std::vector<std::string> after;
  bool expect_buy;
  // While the fakes misbehave the buy cannot be booked (the chain's reads fail).
  bool held_back = false;
};

void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

class LiveLoopEndToEndHostile : public LiveLoopEndToEnd, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(LiveLoopEndToEndHostile, StaysUpAnsweringWithNoOrderDoubledOrForgotten) {
  const HostileCase& hostile = GetParam();
  ASSERT_TRUE(fakes_.hello().is_object()) << "the fakes never started";
  for (const std::string& command : hostile.before) {
    ASSERT_EQ(fakes_.command(command).value("ok", false), true) << command;
  }
  ASSERT_TRUE(launch()) << "the server never answered" << diagnosis();
  ASSERT_TRUE(trade_automatically()) << diagnosis();
  ASSERT_TRUE(wait_for(120, [&] { return fakes_state()["buy_requests"].get<int>() >= 1; }))
      << "no buy was ever asked for" << diagnosis();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  if (hostile.held_back) {
    EXPECT_TRUE(opens().empty() || !opens()[0].value("price_verified", false))
        << "booked while the chain could not be read" << diagnosis();
    EXPECT_EQ(fakes_state()["buy_requests"], 1) << "a second buy was asked for" << diagnosis();
  }
  for (const std::string& command : hostile.after) {
    Json reply;
    ASSERT_TRUE(wait_for(20, [&] {
      reply = fakes_.command(command);
      return reply.value("ok", false);
    })) << command << ": " << reply.dump() << diagnosis();
  }
  ASSERT_TRUE(still_answering()) << diagnosis();
  if (!hostile.expect_buy) {
    // Refused before signing: nothing reached the cluster, nothing was booked or left pending.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Json state = fakes_state();
    EXPECT_EQ(state["sends"], 0) << diagnosis();
    EXPECT_TRUE(opens().empty()) << diagnosis();
    EXPECT_TRUE(pending_buy().is_null() || string_at(pending_buy(), "signature").empty()) << diagnosis();
    EXPECT_TRUE(still_answering()) << diagnosis();
    return;
  }
  // The buy is sent once and booked once from its signature, whatever came between.
  std::vector<Json> rows;
  ASSERT_TRUE(wait_for(60, [&] {
    rows = opens();
    return !rows.empty() && rows[0].value("price_verified", false);
  })) << "the buy was never booked"
      << diagnosis();
  const std::string signature = string_at(rows[0], "signature");
  EXPECT_EQ(rows_of(journal(), "OPEN", "signature", signature).size(), 1u) << diagnosis();
  EXPECT_NE(wallet_delta(signature), INT64_MIN) << "booked a signature the chain does not have";
  Json state = fakes_state();
  EXPECT_EQ(state["buy_requests"], 1) << "a second buy was asked for" << diagnosis();
  EXPECT_TRUE(still_answering()) << diagnosis();
}

INSTANTIATE_TEST_SUITE_P(
    LiveLoopEndToEnd, LiveLoopEndToEndHostile,
    ::testing::Values(
        HostileCase{"ForeignFeePayer", {"build_as foreign_fee_payer"}, {}, false},
        HostileCase{"MalformedAndOversizedSocketMessages", {}, {"socket_garbage", "socket_open"}, true},
        HostileCase{"RpcAnswers429s",
                    {"fail getSignatureStatuses 429", "fail getTransaction 429"},
                    {"fail getSignatureStatuses 0", "fail getTransaction 0"},
                    true,
                    true}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace live_loop_end_to_end_test
}  // namespace tavrin
