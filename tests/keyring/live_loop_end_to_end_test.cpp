// The live account end to end: the built `tavrin-server` as a process on a fresh data folder
// with a funded test wallet, reaching only the fakes of live_market_server (a process of its
// own, so the chain outlives a killed server). It runs inside a private session bus with an
// unlocked keyring (run-in-session.sh): the connection secrets need a secret store, or live
// trading stays off.
//
// With the live account selected, the market services started and automatic trading on, a
// live buy is signed and sent once, booked from the chain's own accounting (signature and SOL
// cost in "journal_live.json"), and the exit monitor sells it at its target and journals the
// CLOSE. Then a second buy is killed (SIGKILL) after its send and before its booking is
// complete; the restarted server finds it in the pending-buy file, settles it from its
// signature and never sends it again.
//
// The buys are made from the trade route: the automatic entry also needs the live entry
// evidence of its liquidity room, which this build does not have yet (it refuses every
// automatic live buy with "Liquidity: live entry evidence unavailable").
//
// Every wait is bounded; a failure shows the tail of the server's output and events.
#include <gtest/gtest.h>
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
#include <string>
#include <thread>
#include <vector>

#include "kit/interface_folder.h"
#include "kit/server_process.h"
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
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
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

class LiveLoopEndToEnd : public ::testing::Test {
 protected:
  LiveLoopEndToEnd() {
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
    // Connection values come only from the private environment file (the wallet's secrets move
    // from it into the keyring at the first start).
    if (!fs::exists(data_ / "e.env")) {
      std::ofstream(data_ / "e.env") << "LIVE_TRADING_ENABLED=true\nPRIORITY_FEE_SOL=0.00001\n"
                                     << "SOLANA_PUBLIC_KEY=" << hello.value("wallet", "") << "\n"
                                     << "SOLANA_PRIVATE_KEY=" << hello.value("secret", "") << "\n"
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

TEST_F(LiveLoopEndToEnd, BuysBooksFromTheChainSellsAtTargetAndSettlesAKilledBuyOnRestart) {
  ASSERT_TRUE(fakes_.hello().is_object()) << "the fakes never started";
  const std::string mint = fakes_.hello().value("mint", "");
  const Json before = fakes_state();
  ASSERT_TRUE(launch()) << "step 1, the server never answered" << diagnosis();
  const kit::ApiReply settings =
      api_->post("/api/settings", Json{{"account", "live"},
                                       {"take_profit_pct", 0.02},
                                       {"stop_loss_pct", 0.015},
                                       {"trading_24_7", true},
                                       {"ai_trade_usd", 5},
                                       {"max_ai_trade_usd", 5}});
  ASSERT_EQ(settings.status, 200) << "step 2, settings refused: " << settings.body << diagnosis();
  ASSERT_TRUE(start_services()) << diagnosis();
  const kit::ApiReply toggle = api_->post("/api/bot/toggle", Json{{"enabled", true}, {"expected_account", "live"}});
  ASSERT_EQ(toggle.status, 200) << "step 3, automatic trading refused: " << toggle.body << diagnosis();

  // Step 4: a live buy once the token's quote is validated; refusals before that send nothing.
  const Json order{{"action", "buy"}, {"mint", mint}, {"amount_usd", 5}, {"expected_account", "live"}};
  kit::ApiReply bought;
  ASSERT_TRUE(wait_for(60, [&] {
    bought = api_->post("/api/trade", order, 20);
    return bought.status == 200;
  })) << "step 4, the buy was never accepted: "
      << bought.status << " " << bought.body << diagnosis();
  const std::string buy_signature = bought.json().value_or(Json::object()).value("signature", "");
  ASSERT_FALSE(buy_signature.empty()) << bought.body;
  const Json after_buy = fakes_state();
  EXPECT_EQ(after_buy["sends"].get<int>() - before["sends"].get<int>(), 1) << "signed and sent once";

  // Step 5: booked from the chain: the row's SOL debit is what left the wallet.
  std::vector<Json> opens;
  ASSERT_TRUE(wait_for(20, [&] {
    opens = rows_of(journal(), "OPEN", "signature", buy_signature);
    return opens.size() == 1 && opens[0].value("price_verified", false) == true;
  })) << "step 5, no verified OPEN row" << diagnosis();
  const double spent_sol =
      static_cast<double>(before["lamports"].get<int64_t>() - after_buy["lamports"].get<int64_t>()) / 1e9;
  EXPECT_NEAR(-opens[0]["buy_wallet_sol_delta"].get<double>(), spent_sol, 1e-9);
  EXPECT_NEAR(opens[0]["buy_token_delta"].get<double>(), std::stod(after_buy["token_raw"].get<std::string>()) / 1e6,
              1e-6);
  EXPECT_EQ(opens[0]["fill_accounting_version"], 2);

  // Step 6: the swap filled far below the market's quote, so the exit monitor sells at its
  // target and books the close from the sale's own accounting.
  std::vector<Json> closes;
  ASSERT_TRUE(wait_for(30, [&] {
    closes = rows_of(journal(), "CLOSE", "entry_signature", buy_signature);
    return !closes.empty();
  })) << "step 6, no CLOSE row" << diagnosis();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["reason"], "TARGET");
  EXPECT_EQ(closes[0]["pnl_verified"], true);
  EXPECT_EQ(closes[0]["status"], "confirmed");
  const Json after_sell = fakes_state();
  EXPECT_EQ(after_sell["sends"].get<int>() - after_buy["sends"].get<int>(), 1) << "sold once";
  EXPECT_EQ(after_sell["token_raw"], "0");

  // Step 7: a second buy, killed after its send and before its booking (the chain's reads are
  // held back, so the booking waits on them).
  ASSERT_EQ(fakes_.command("slow_reads 60").value("ok", false), true);
  std::thread order_thread([&] { api_->post("/api/trade", order, 5); });
  std::string pending_signature;
  // Killed once the signature is the pending buy and its submitted row is journaled, while
  // the booking waits for the chain's accounting.
  const bool sent = wait_for(20, [&] {
    pending_signature = string_at(pending_buy(), "signature");
    return !pending_signature.empty() && !rows_of(journal(), "OPEN", "signature", pending_signature).empty();
  });
  order_thread.join();
  ASSERT_TRUE(sent) << "step 7, the second buy never became the pending buy" << diagnosis();
  EXPECT_EQ(server_->stop(SIGKILL), 128 + SIGKILL);
  const Json at_kill = fakes_state();
  EXPECT_EQ(at_kill["sends"].get<int>() - after_sell["sends"].get<int>(), 1);
  ASSERT_EQ(fakes_.command("slow_reads 0").value("ok", false), true);

  // Step 8: the restarted server settles the pending buy from its signature and sends nothing.
  ASSERT_TRUE(launch()) << "step 8, the restarted server never answered" << diagnosis();
  ASSERT_TRUE(start_services()) << diagnosis();
  ASSERT_TRUE(wait_for(30, [&] { return pending_buy().is_null(); }))
      << "step 8, the pending buy was never settled" << diagnosis();
  EXPECT_EQ(rows_of(journal(), "OPEN", "signature", pending_signature).size(), 1u) << diagnosis();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(fakes_state()["sends"], at_kill["sends"]) << "a second buy went out" << diagnosis();
  const auto state = api_->get("/api/state?compact=1", 20).json();
  ASSERT_TRUE(state) << diagnosis();
  EXPECT_NE(state->dump().find(pending_signature), std::string::npos) << "the settled buy is not tracked";
}

}  // namespace
}  // namespace live_loop_end_to_end_test
}  // namespace tavrin
