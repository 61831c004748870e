// The manual trade route: the check order and its refusals, the paper branch through the
// assembled application, and the live branches on a scripted executor.
#include "dashboard_server/trade_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_engine/entry_book.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/live_exits.h"
#include "agent_engine/live_partial_fills.h"
#include "agent_engine/live_positions.h"
#include "dashboard_server/app.h"
#include "dashboard_server/frontend.h"
#include "execution_and_paper/city.h"
#include "kit/assembled_app.h"
#include "kit/web_calls.h"
#include "market_data/live_market.h"
#include "platform/errors.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace manual_trade_test {
namespace {

using kit::Assembled;

// Tests manual buys and sells from the request down to the journal, the tracked position and the
// reply. The common checks and the paper account run through the assembled application's router;
// the live cases call a ManualTrades object directly, built on the same engine state, market and
// storage but with a scripted executor, a recorded exit handler and a wallet the test fills. A
// live case sets up quote, holding and position first, then the executor's answers, then posts the
// order and looks at what was sent and what was kept. The last tests call the cost allocation of
// partial sales on its own.
constexpr const char* MINT = "So1aMint11111111111111111111111111111111111";

// A live executor that records what it was asked and answers as scripted.
class ScriptedExecutor final : public LiveExecutor {
 public:
  bool live = true;
  // The signature is the same for each order of a test, so two orders are told apart by the length
  // of the orders list and not by their signatures.
  std::string next_signature = "Sig1111";
  // When set, trade throws ExecutionError with this text, as for an order the network refused. The
  // order is recorded before the throw, so order_count also includes failed attempts.
  std::optional<std::string> trade_failure;
  // Left false, a confirmation returns normally but unconfirmed, which stands for a transaction
  // still on its way. That is a different outcome from confirm_failure, which throws and stands
  // for a transaction that failed on the chain.
  bool confirms = false;
  std::optional<std::string> confirm_failure;
  // Empty means that no transaction metadata is available yet. A partial sale can only be settled
  // with amounts once a test has put details here.
  std::optional<TransactionDetails> details;
  // Mutable because order_count is const and still has to lock. The tests read orders and
  // confirm_waits directly, without the lock, after the request has returned.
  mutable std::mutex lock;
  std::vector<TradeOrder> orders;
  std::vector<double> confirm_waits;

  bool enabled() const override { return live; }
  double priority_fee() const override { return 0.0001; }
  // Copies the mint, action and amount of the order into the result, so the route gets back what
  // it asked for, with the scripted signature added.
  TradeResult trade(const TradeOrder& order) override {
    std::lock_guard guard(lock);
    orders.push_back(order);
    if (trade_failure) {
      throw ExecutionError(*trade_failure);
    }
    TradeResult result;
    result.signature = next_signature;
    result.mint = order.mint;
    result.action = order.action;
    result.amount_sol = order.amount;
    result.route = "PumpPortal";
    return result;
  }
  ConfirmationResult confirm_signature(const std::string& signature, double timeout) override {
    std::lock_guard guard(lock);
    // The timeout is noted before a scripted failure is thrown, so a test can check how long the
    // route was willing to wait in either case.
    confirm_waits.push_back(timeout);
    if (confirm_failure) {
      throw ExecutionError(*confirm_failure);
    }
    ConfirmationResult result;
    result.confirmed = confirms;
    result.signature = signature;
    return result;
  }
  std::optional<TransactionDetails> transaction_details(const std::string&) override { return details; }
  // The cached view is empty on purpose of the sell tests' rule: a route that sized a sale from
  // the cache would find no holding, so a sale that succeeds must have used refreshed_wallet.
  WalletView cached_wallet_summary() const override { return {}; }
  size_t order_count() const {
    std::lock_guard guard(lock);
    return orders.size();
  }
};

// Stands in for the engine's exit handling and only notes the call. It does not remove the
// position or write a journal row, so a test of a confirmed whole sale looks at finalized and not
// at the tracked state.
class RecordingExits final : public LiveExitActions {
 public:
  std::vector<std::string> finalized;
  void finalize_confirmed_exit(const std::string& mint, const Json&, const std::string& signature, double,
                               const std::string& reason, double) override {
    finalized.push_back(mint + "|" + signature + "|" + reason);
  }
  std::optional<Json> close_position(const std::string&, const std::string&) override { return std::nullopt; }
};

struct Event {
  std::string kind, message, symbol, bot;
  Json extra;
};

// The assembled application with the route rebuilt on a scripted executor.
struct LiveDesk {
  Assembled assembled;
  ScriptedExecutor executor;
  RecordingExits exits;
  WalletView wallet;
  // Counts calls of refreshed_wallet. A count of zero proves that a refusal came before the wallet
  // was looked at.
  std::atomic<int> wallet_reads{0};
  std::mutex events_lock;
  std::vector<Event> events;
  // Declared last and so destroyed first: its callbacks capture this desk and reach the wallet,
  // the event list and its lock, which must outlive it.
  std::unique_ptr<ManualTrades> trades;

  LiveDesk() {
    Application& app = *assembled.app;
    app.settings().set("account", "live");
    app.live_market().TEST_set_sol_usd(100.0, assembled.rt.clock().monotonic());
    // Entries, pending live buys, storage and market are those of the assembled application, so
    // whatever the route books can be read back through the application. Only the executor, the
    // exits, the events and the wallet are replaced.
    trades = std::make_unique<ManualTrades>(ManualTradeParts{
        .clock = assembled.rt.clock(),
        .env = assembled.rt.env(),
        .market = app.live_market(),
        .executor = executor,
        .entries = app.engine().entries(),
        .live_buys = app.live_buys(),
        .storage = app.storage(),
        .settings = app.settings_getter(),
        .paper_market = [&app] { return app.paper_market(); },
        .event =
            [this](const std::string& kind, const std::string& message, const std::string& symbol,
                   const std::string& bot, const Json& extra) {
              std::lock_guard guard(events_lock);
              events.push_back({kind, message, symbol, bot, extra});
            },
        .exits = exits,
        .refreshed_wallet =
            [this] {
              ++wallet_reads;
              // Returns a copy of the wallet as it stands at the time of the request, so holdings
              // and errors have to be set before the order is posted.
              return wallet;
            },
    });
  }

  web::Reply post(const Json& body) { return post_text(body.dump()); }
  // Goes straight to the route object and not through the router, so no session cookie or origin
  // check is involved. Those are tested on the assembled application.
  web::Reply post_text(const std::string& body) {
    web::Request request = kit::web_request("POST", "/api/trade", body);
    return trades->trade(request);
  }
  // Plants a quote with age zero and the given validation status. The token must be quoted before
  // the record is looked up, because the pointer from find() is used without a check, and the
  // record is changed under market.lock.
  void validated(const std::string& mint, double price, const std::string& status = "validated") {
    assembled.quoted_token(mint, price);
    LiveMarket& market = assembled.app->live_market();
    std::lock_guard guard(market.lock);
    TokenRecord& record = *market.tokens_locked().find(mint);
    record.quote_validation_status = status;
    record.price_updated_at = assembled.rt.clock().now_ms();
  }
  // Replaces the whole row of the mint inside the engine's own state, with no journal entry, so a
  // journal read later holds only what the route wrote.
  void track(const std::string& mint, Json row) {
    assembled.app->engine().entries().with([&](EntryState& state) { state.positions[mint] = std::move(row); });
  }
  // Returns a copy taken inside with(), which stays valid after the state changes. The contains
  // test is needed because operator[] on the mutable positions would add an entry for an unknown
  // mint and so make an untracked token look tracked.
  std::optional<Json> tracked(const std::string& mint) {
    return assembled.app->engine().entries().with([&](EntryState& state) -> std::optional<Json> {
      if (!state.positions.contains(mint)) {
        return std::nullopt;
      }
      return state.positions[mint];
    });
  }
  void hold(const std::string& mint, double amount) {
    wallet.tokens.push_back(WalletToken{mint, amount, 6});
  }
};

// Yields an empty string for a reply without a textual error, so comparing it with an expected
// message also fails when the error is missing.
std::string error_of(const web::Reply& reply) {
  const std::optional<Json> body = reply.json_body();
  return body && body->contains("error") && (*body)["error"].is_string() ? (*body)["error"].get<std::string>() : "";
}

// ---- the common checks, in order, on the paper account through the assembled route --------

TEST(ManualTradeChecks, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // The row with a wrong account and a zero amount has two faults, and its 409 shows that the
  // account is checked first. An amount is required even with full_position. "BUY" reaches the
  // amount check, so case does not matter for the action; true is not taken as 1, and "1e400" is
  // refused because it is too large for a finite double.
  const std::vector<Case> cases = {
      {"array", "[]", 400, "Expected an order object"},
      {"not json", "{oops", 400, ""},
      {"no mint", R"({"action":"buy","amount_usd":5})", 400, "mint and action are required"},
      {"blank mint", R"({"mint":"   ","action":"buy","amount_usd":5})", 400, "mint and action are required"},
      {"other action", R"({"mint":"M","action":"hold","amount_usd":5})", 400, "mint and action are required"},
      {"account before amount", R"({"mint":"M","action":"buy","amount_usd":0,"expected_account":"live"})", 409,
       "Account changed; review the order again."},
      {"zero", R"({"mint":"M","action":"buy","amount_usd":0})", 400, "Enter a positive finite USD amount"},
      {"missing amount", R"({"mint":"M","action":"sell","full_position":true})", 400,
       "Enter a positive finite USD amount"},
      {"negative", R"({"mint":"M","action":"BUY","amount_usd":-3})", 400, "Enter a positive finite USD amount"},
      {"text", R"({"mint":"M","action":"buy","amount_usd":"lots"})", 400, "Enter a positive finite USD amount"},
      {"flag", R"({"mint":"M","action":"buy","amount_usd":true})", 400, "Enter a positive finite USD amount"},
      {"overflow", R"({"mint":"M","action":"buy","amount_usd":"1e400"})", 400, "Enter a positive finite USD amount"},
  };
  Assembled assembled;
  for (const Case& c : cases) {
    const web::Reply reply = assembled.call("POST", "/api/trade", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // An empty expected text means that only the status is checked; the broken JSON row uses this
    // because its message comes from the parser.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(reply), c.error) << c.name;
    }
  }
}

TEST(ManualTradeChecks, MoneyRoutesRefuseOtherSitesAndCallsWithoutTheSession) {
  Assembled assembled;
  const std::string body = R"({"mint":"M","action":"buy","amount_usd":5})";
  struct Case {
    const char* name;
    const char* header;
    const char* value;
    std::string error;
  };
  // A foreign Origin is answered with a different text from the other three rows, so the texts
  // also show which check refused. The third row has the right host but port 9, which proves that
  // the port is part of the comparison.
  const std::vector<Case> cases = {
      {"foreign origin", "Origin", "http://evil.example", std::string(CROSS_SITE_REFUSED)},
      {"foreign referer", "Referer", "http://evil.example/page", SAME_ORIGIN_CONTROLS},
      {"referer on another port", "Referer", "http://127.0.0.1:9/", SAME_ORIGIN_CONTROLS},
      {"cross-site fetch", "Sec-Fetch-Site", "cross-site", SAME_ORIGIN_CONTROLS},
  };
  for (const Case& c : cases) {
    const web::Reply reply =
        assembled.call(kit::with_header(kit::web_request("POST", "/api/trade", body), c.header, c.value));
    EXPECT_EQ(reply.status, 403) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
  }
  // Our own page as referer passes to the checks (amount refused, not the origin).
  const web::Reply own = assembled.call(kit::with_header(
      kit::web_request("POST", "/api/trade", R"({"mint":"M","action":"buy","amount_usd":0})"), "Referer",
      "http://127.0.0.1:" + std::to_string(kit::WEB_PORT) + "/"));
  // The zero amount makes this request fail with 400, a status it can only get after passing the
  // origin checks that answer 403.
  EXPECT_EQ(own.status, 400);
  // Without the desktop session cookie the shell's guard answers first.
  web::Request bare = kit::web_request("POST", "/api/trade", body);
  // Dispatches on the router directly, because the request must arrive without the session cookie.
  // The body is a valid order, so the refusal is not due to its content.
  const web::Reply refused = assembled.app->router().dispatch(bare);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), std::string(SESSION_REFUSED));
}

// ---- the paper branch ------------------------------------------------------------------

TEST(ManualPaperTrade, BuyBooksAJournalRowAndSellsClose) {
  Assembled assembled;
  assembled.quoted_token(MINT, 0.01);
  // The mint has a space on both sides and the amount is the text "20". The order still succeeds,
  // so the route trims the mint and accepts numbers written as text.
  const web::Reply bought =
      assembled.call("POST", "/api/trade", Json{{"action", "buy"}, {"mint", std::string(" ") + MINT + " "},
                                                {"amount_usd", "20"}, {"expected_account", "paper"}}
                                               .dump());
  ASSERT_EQ(bought.status, 200) << bought.body;
  const Json reply = *bought.json_body();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["account"], "paper");
  EXPECT_TRUE(reply["trade_id"].is_string());
  EXPECT_GT(reply["quantity"].get<double>(), 0.0);
  EXPECT_GT(reply["price"].get<double>(), 0.0);
  const Json journal = assembled.app->storage().account_journal("paper");
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back()["action"], "OPEN");
  EXPECT_EQ(journal.back()["trade_id"], reply["trade_id"]);

  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // A fraction must be above 0 and at most 1, so both 0 and 1.5 are refused. None of these
  // refusals may touch the position, since the full sale further down still has to find it under
  // the same trade id.
  const std::vector<Case> refusals = {
      {{{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}, {"sell_fraction", 1.5}}, 400,
       "Sell fraction must be between zero and one"},
      {{{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}, {"sell_fraction", 0}}, 400,
       "Sell fraction must be between zero and one"},
      {{{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}, {"expected_trade_id", "someone-else"}}, 400,
       "Position changed; inspect the current holding before selling."},
  };
  for (const Case& c : refusals) {
    const web::Reply refused = assembled.call("POST", "/api/trade", c.body.dump());
    EXPECT_EQ(refused.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(refused), c.error) << c.body.dump();
  }

  // The amount of 1 USD is far below the 20 USD bought, but full_position decides: the sale closes
  // everything and leaves no position. The expected trade id from the buy passes the identity
  // check that refused "someone-else".
  const web::Reply sold = assembled.call(
      "POST", "/api/trade",
      Json{{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"full_position", true},
           {"expected_trade_id", reply["trade_id"]}}
          .dump());
  ASSERT_EQ(sold.status, 200) << sold.body;
  const Json close = *sold.json_body();
  EXPECT_EQ(close["account"], "paper");
  EXPECT_EQ(close["action"], "CLOSE");
  EXPECT_TRUE(assembled.app->city()->snapshot()["positions"].empty());

  // The same mint again, now with nothing held. Only the status and the presence of some message
  // are fixed here, not the wording.
  const web::Reply nothing =
      assembled.call("POST", "/api/trade", Json{{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}}.dump());
  EXPECT_EQ(nothing.status, 400);
  EXPECT_FALSE(error_of(nothing).empty());
}

TEST(ManualPaperTrade, AFailedForcedRefreshSendsNothingAndHidesTheAddress) {
  Assembled assembled;
  // A name (not a mint) is searched on the market service, which is unreachable here.
  const web::Reply reply =
      assembled.call("POST", "/api/trade", Json{{"action", "buy"}, {"mint", "PEPE"}, {"amount_usd", 5}}.dump());
  EXPECT_EQ(reply.status, 502);
  const std::string text = error_of(reply);
  EXPECT_TRUE(text.starts_with("Quote refresh unavailable; no order sent: ")) << text;
  EXPECT_EQ(text.find("http://127.0.0.1"), std::string::npos) << text;
  // Whatever follows the fixed prefix is cut to at most 160 characters, so a long failure text
  // cannot flood the reply.
  EXPECT_LE(text.size(), std::string("Quote refresh unavailable; no order sent: ").size() + 160);
  EXPECT_TRUE(assembled.app->city()->snapshot()["positions"].empty());
}

// ---- the live branches on a scripted executor -------------------------------------------

TEST(ManualLiveBuy, QuoteAndSwitchChecksSendNothing) {
  struct Case {
    const char* name;
    std::string status;
    int64_t age_ms;
    bool live;
    int code;
    std::string error;
  };
  // The first three rows have live trading switched on and are stopped by the quote alone. In the
  // last row the quote is fine and only the switch is off, which gives 400 and not 409. An age of
  // 15001 ms is too old even though the status still says validated.
  const std::vector<Case> cases = {
      {"conflict", "conflict", 0, true, 409, "Price data inconsistent; wait for confirmed quotes"},
      {"awaiting", "awaiting", 0, true, 409, "Quote not validated yet; wait for confirmed quotes"},
      {"old", "validated", 15001, true, 409, "Fresh accepted USD quote unavailable; no order sent."},
      {"switch off", "validated", 0, false, 400,
       "Live execution is disabled. Enable live trading in Settings > Connections before placing a live order."},
  };
  for (const Case& c : cases) {
    // A new desk for each row keeps the advanced clock and the changed quote of one case out of
    // the next.
    LiveDesk desk;
    desk.validated(MINT, 0.5, c.status);
    desk.executor.live = c.live;
    if (c.age_ms > 0) {
      // The route refreshes quotes older than 5 s; the unreachable service leaves the record as it was.
      desk.assembled.rt.clock().advance_ms(c.age_ms);
    }
    const web::Reply reply = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
    EXPECT_EQ(reply.status, c.code) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
    EXPECT_EQ(desk.executor.order_count(), 0u) << c.name;
  }
}

TEST(ManualLiveBuy, TheSafetyCapAdmitsItsOwnAmountAndNoMore) {
  LiveDesk desk;
  // With a cap of 25 USD, 25.01 is refused and 25 is accepted, so the bound itself is allowed. At
  // 100 USD per SOL the accepted order is 0.25 SOL, and the executor gets the same figure as its
  // upper limit.
  desk.assembled.app->settings().set("max_ai_trade_usd", 25);
  desk.validated(MINT, 0.5);
  const web::Reply over = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 25.01}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(error_of(over), "Buy blocked: $25.01 exceeds the configured $25.00 USD safety cap.");
  EXPECT_EQ(desk.executor.order_count(), 0u);
  const web::Reply exact = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 25}});
  ASSERT_EQ(exact.status, 200) << exact.body;
  ASSERT_EQ(desk.executor.orders.size(), 1u);
  const TradeOrder& order = desk.executor.orders[0];
  EXPECT_DOUBLE_EQ(order.amount.get<double>(), 0.25);  // $25 at $100 per SOL
  ASSERT_TRUE(order.max_buy_sol);
  EXPECT_DOUBLE_EQ(*order.max_buy_sol, 0.25);
}

TEST(ManualLiveBuy, WithoutASolPriceNothingIsSent) {
  LiveDesk desk;
  // A rate of zero counts as no rate. The order amount has to be divided by it to get SOL, so the
  // route must stop before sizing the order.
  desk.assembled.app->live_market().TEST_set_sol_usd(0.0, desk.assembled.rt.clock().monotonic());
  desk.validated(MINT, 0.5);
  const web::Reply reply = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply), "Could not get current SOL/USD price; trade blocked.");
  EXPECT_EQ(desk.executor.order_count(), 0u);
}

TEST(ManualLiveBuy, ASubmittedBuyIsJournaledAndTrackedWithClampedLevels) {
  LiveDesk desk;
  desk.assembled.app->settings().set("stop_loss_pct", 0.2);     // clamped to 3 %
  desk.assembled.app->settings().set("take_profit_pct", 0.001);  // clamped to 0.5 %
  desk.validated(MINT, 2.0);
  const web::Reply reply = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *reply.json_body();
  EXPECT_EQ(body["signature"], "Sig1111");
  EXPECT_EQ(body["tracked"], true);
  EXPECT_EQ(body["execution_status"], "submitted");
  EXPECT_TRUE(body["pnl"].is_null());
  const Json journal = desk.assembled.app->storage().account_journal("live");
  ASSERT_EQ(journal.size(), 1u);
  const Json& open = journal[0];
  EXPECT_EQ(open["action"], "OPEN");
  EXPECT_EQ(open["status"], "submitted");
  EXPECT_EQ(open["manual"], true);
  EXPECT_DOUBLE_EQ(open["stop"].get<double>(), 2.0 * 0.97);
  EXPECT_DOUBLE_EQ(open["target"].get<double>(), 2.0 * 1.005);
  EXPECT_DOUBLE_EQ(open["amount_sol"].get<double>(), 0.1);
  EXPECT_EQ(open["price_verified"], false);  // no transaction details yet
  const std::optional<Json> row = desk.tracked(MINT);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["signature"], "Sig1111");
  EXPECT_EQ((*row)["buy_tx_metadata_verified"], false);
  ASSERT_FALSE(desk.events.empty());
  EXPECT_EQ(desk.events.back().kind, "trade");
  EXPECT_EQ(desk.events.back().message, "MANUAL BUY ASSY \xE2\x80\xA2 $10.00 (0.100000 SOL)");
  EXPECT_EQ(desk.events.back().bot, "USER");
  // An in-flight entry left behind would make the next buy of this mint fail as a duplicate, so a
  // booked order must clear its own.
  EXPECT_TRUE(desk.trades->inflight().empty());
  // Booked: the pending live buy it held until then is gone, in memory and on disk.
  const EntryState state = desk.assembled.app->engine().entries().with([](const EntryState& s) { return s; });
  EXPECT_FALSE(state.live_buy_pending);
  EXPECT_TRUE(state.pending_buy.is_null());
  EXPECT_TRUE(PendingBuyFile(desk.assembled.app->storage()).load().is_null());
}

TEST(ManualLiveBuy, ABuyOfAHeldMintAddsToItsPosition) {
  LiveDesk desk;
  desk.validated(MINT, 2.0);
  desk.track(MINT, Json{{"signature", "FirstBuy"}, {"mint", MINT}, {"price", 1.5}, {"amount_sol", 0.2},
                        {"amount_usd", 20.0}, {"quantity", 13.0}});
  const web::Reply reply = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json row = *desk.tracked(MINT);
  EXPECT_EQ(row["signature"], "FirstBuy");
  EXPECT_DOUBLE_EQ(row["quantity"].get<double>(), 13.0);
  EXPECT_DOUBLE_EQ(row["amount_usd"].get<double>(), 30.0);
  EXPECT_NEAR(row["amount_sol"].get<double>(), 0.3, 1e-12);
  ASSERT_EQ(row["add_on_buys"].size(), 1u);
  EXPECT_EQ(row["add_on_buys"][0]["signature"], "Sig1111");
}

TEST(ManualLiveBuy, AFailureAfterSubmissionKeepsTheOrderPendingAndRefusesItsTwin) {
  LiveDesk desk;
  desk.validated(MINT, 2.0);
  // A journal that cannot be read makes the booking fail after the executor sent the order.
  {
    // The inner block closes the stream, which flushes the broken text to disk before the order is
    // posted.
    std::ofstream broken(desk.assembled.rt.data_dir() / "journal_live.json");
    broken << "{not a journal";
  }
  const web::Reply failed = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
  // The reply is a failure, but it names the signature and says the order is pending, because
  // money may already have moved and a caller who simply tried again could buy twice.
  EXPECT_EQ(failed.status, 500);
  const Json body = *failed.json_body();
  EXPECT_EQ(body["signature"], "Sig1111");
  EXPECT_EQ(body["pending_confirmation"], true);
  EXPECT_NE(error_of(failed).find("Order sent (signature Sig1111) and is being confirmed"), std::string::npos);
  // In-flight orders are keyed by mint and action, joined with a bar, so the twin is recognised by
  // these two and not by its amount.
  EXPECT_EQ(desk.trades->inflight().at(std::string(MINT) + "|buy"), "Sig1111");

  const web::Reply twin = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
  EXPECT_EQ(twin.status, 409);
  EXPECT_NE(error_of(twin).find("Sig1111"), std::string::npos);
  EXPECT_EQ(desk.executor.order_count(), 1u);

  // The signature was kept as the pending live buy before the reply, in memory and on disk,
  // for the exit monitor to confirm and book: a route that forgot its in-flight orders (a new
  // one, as after a restart) still refuses the twin, and any other live buy.
  const EntryState state = desk.assembled.app->engine().entries().with([](const EntryState& s) { return s; });
  EXPECT_TRUE(state.live_buy_pending);
  EXPECT_EQ(state.pending_buy["signature"], "Sig1111");
  EXPECT_EQ(state.pending_buy["mint"], MINT);
  // The absence of booking tells this state apart from one where the order's booking is under way.
  EXPECT_FALSE(state.pending_buy.contains("booking"));
  EXPECT_EQ(PendingBuyFile(desk.assembled.app->storage()).load()["signature"], "Sig1111");
  desk.trades = std::make_unique<ManualTrades>(ManualTradeParts{
      .clock = desk.assembled.rt.clock(),
      .env = desk.assembled.rt.env(),
      .market = desk.assembled.app->live_market(),
      .executor = desk.executor,
      .entries = desk.assembled.app->engine().entries(),
      .live_buys = desk.assembled.app->live_buys(),
      .storage = desk.assembled.app->storage(),
      .settings = desk.assembled.app->settings_getter(),
      .paper_market = [&desk] { return desk.assembled.app->paper_market(); },
      .event = [](const std::string&, const std::string&, const std::string&, const std::string&, const Json&) {},
      .exits = desk.exits,
      .refreshed_wallet = [] { return WalletView{}; },
  });
  const web::Reply again = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
  EXPECT_EQ(again.status, 409);
  // The new route object has an empty in-flight map, so this refusal comes from the shared pending
  // buy. It therefore has the general text and not the one with the signature that the first twin
  // received.
  EXPECT_EQ(error_of(again), MANUAL_BUY_PENDING_TEXT);
  EXPECT_EQ(desk.executor.order_count(), 1u);
}

TEST(ManualLiveBuy, ARefusedSubmissionLeavesNothingPendingAndItsTextIsRedacted) {
  LiveDesk desk;
  desk.assembled.rt.env().set("SOLANA_RPC_URL", "https://rpc.example.net/?api-key=TopSecretKey");
  desk.validated(MINT, 2.0);
  // The key appears twice, inside the address and once more on its own at the end. Cutting out
  // addresses alone would leave the second one, so the route must also remove the key it knows
  // from the environment.
  desk.executor.trade_failure = "RPC https://rpc.example.net/?api-key=TopSecretKey refused: TopSecretKey";
  const web::Reply reply = desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}});
  EXPECT_EQ(reply.status, 502);
  const std::string text = error_of(reply);
  EXPECT_EQ(text.find("TopSecretKey"), std::string::npos) << text;
  EXPECT_EQ(text.find("rpc.example.net"), std::string::npos) << text;
  EXPECT_TRUE(desk.trades->inflight().empty());
  // With the failure lifted, the same order goes through. A refused submission must leave neither
  // an in-flight entry nor a pending buy, or this would be a 409.
  desk.executor.trade_failure.reset();
  EXPECT_EQ(desk.post({{"action", "buy"}, {"mint", MINT}, {"amount_usd", 10}}).status, 200);
}

TEST(ManualLiveBuy, AStorageGuardRefusalAnswers500AndSendsNothing) {
  LiveDesk desk;
  desk.validated(MINT, 2.0);
  desk.executor.trade_failure.reset();
  // The guard refuses before the inner executor: here the scripted one raises a plain error.
  class Guarded final : public LiveExecutor {
   public:
    explicit Guarded(ScriptedExecutor& inner) : inner_(inner) {}
    bool enabled() const override { return true; }
    double priority_fee() const override { return 0; }
    // Throws ValueError where the scripted executor throws ExecutionError. The route tells them
    // apart: this one becomes 500 with its text, the other 502.
    TradeResult trade(const TradeOrder&) override { throw ValueError("Disk space is low; new entries are paused"); }
    ConfirmationResult confirm_signature(const std::string& s, double t) override {
      return inner_.confirm_signature(s, t);
    }
    std::optional<TransactionDetails> transaction_details(const std::string& s) override {
      return inner_.transaction_details(s);
    }
    WalletView cached_wallet_summary() const override { return {}; }

   private:
    // A reference is enough because the desk that owns the inner executor is declared earlier in
    // the test and so outlives this object.
    ScriptedExecutor& inner_;
  } guarded(desk.executor);
  Application& app = *desk.assembled.app;
  ManualTrades trades(ManualTradeParts{
      .clock = desk.assembled.rt.clock(),
      .env = desk.assembled.rt.env(),
      .market = app.live_market(),
      .executor = guarded,
      .entries = app.engine().entries(),
      .live_buys = app.live_buys(),
      .storage = app.storage(),
      .settings = app.settings_getter(),
      .paper_market = [&app] { return app.paper_market(); },
      .event = [](const std::string&, const std::string&, const std::string&, const std::string&, const Json&) {},
      .exits = desk.exits,
      .refreshed_wallet = [] { return WalletView{}; },
  });
  const web::Reply reply =
      trades.trade(kit::web_request("POST", "/api/trade", Json{{"action", "buy"}, {"mint", MINT}, {"amount_usd", 5}}.dump()));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(error_of(reply), "Disk space is low; new entries are paused");
  EXPECT_TRUE(trades.inflight().empty());
}

// ---- live sells ---------------------------------------------------------------------------

TEST(ManualLiveSell, TheReservationRefusesBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    Json row;  // null: untracked
    bool claimed;
    Json body;
    std::string error;
  };
  const std::string pending = "A sell is already pending for this token. Check confirmation before submitting again.";
  const std::string changed = "Position changed; inspect the current holding before selling.";
  // The second and third rows write the action as "SELL" and "Sell" and pad one mint with spaces,
  // yet still meet the pending check, so both fields are normalised before the position is looked
  // up. An expected trade id for a mint with no position counts as a changed position.
  const std::vector<Case> cases = {
      {"claimed by the exit monitor", Json{{"signature", "S1"}}, true,
       {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}}, pending},
      {"full sell pending", Json{{"signature", "S1"}, {"exit_pending_signature", "X"}}, false,
       {{"action", "SELL"}, {"mint", std::string("  ") + MINT}, {"amount_usd", 1}}, pending},
      {"partial sell pending", Json{{"signature", "S1"}, {"partial_exit_signature", "P"}}, false,
       {{"action", "Sell"}, {"mint", MINT}, {"amount_usd", 1}}, pending},
      {"other identity", Json{{"signature", "S1"}, {"trade_id", "T1"}}, false,
       {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"expected_trade_id", "T2"}}, changed},
      {"identity of an untracked mint", nullptr, false,
       {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"expected_trade_id", "T2"}}, changed},
  };
  for (const Case& c : cases) {
    LiveDesk desk;
    if (!c.row.is_null()) {
      desk.track(MINT, c.row);
    }
    if (c.claimed) {
      // Puts the mint in pending_exits, the set through which the exit monitor and a manual sell
      // keep out of each other's way.
      desk.assembled.app->engine().entries().with([](EntryState& state) { state.pending_exits.insert(MINT); });
    }
    const web::Reply reply = desk.post(c.body);
    EXPECT_EQ(reply.status, 409) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
    EXPECT_EQ(desk.wallet_reads.load(), 0) << c.name;
    EXPECT_EQ(desk.executor.order_count(), 0u) << c.name;
    const bool still_claimed =
        desk.assembled.app->engine().entries().with([](EntryState& state) { return state.pending_exits.contains(MINT); });
    // A refused request must not release a claim it does not own, and must not leave a claim of
    // its own behind. The set therefore has to look the same as before the request.
    EXPECT_EQ(still_claimed, c.claimed) << c.name;
  }
}

TEST(ManualLiveSell, SizingRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> wallet_error;
    double held;
    Json tracked_row;  // null: untracked
    Json body;
    int status;
    std::string error;
  };
  // With the quote of 0.5 set below, 100 tokens are worth 50 USD, the figure that the row about
  // selling too much is measured against.
  const Json row{{"signature", "S1"}, {"price", 0.5}, {"buy_token_delta", 100.0}};
  // With a tolerance of one percent the limit is 50.5 USD, so 50.51 is just too much. A
  // sell_percent of 100 on an untracked mint is still treated as a partial sale and refused. The
  // last row differs by 0.01 token from the tracked quantity, which is enough to block a partial
  // sale.
  const std::vector<Case> cases = {
      {"wallet error", "node https://rpc.example.net/?api-key=K down", 100, row,
       {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}}, 502,
       "RPC balance refresh failed; sell blocked until a fresh balance is available: node [URL omitted] down"},
      {"no balance", std::nullopt, 0, row, {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}}, 400,
       "No positive on-chain token balance was found for this mint in the connected wallet. Confirm the selected "
       "wallet and refresh balances."},
      {"bad fraction", std::nullopt, 100, row,
       {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}, {"sell_fraction", 2}}, 400, "Invalid sell fraction"},
      {"over the holding", std::nullopt, 100, row, {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 50.51}}, 400,
       "Sell amount exceeds the estimated wallet holding value ($50.00000000). Refresh balances and try again."},
      {"partial of untracked", std::nullopt, 100, nullptr, {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}},
       409, "Partial sell requires a tracked position; use full wallet sell for untracked holdings"},
      {"percent sale of untracked", std::nullopt, 100, nullptr,
       {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}, {"sell_percent", " 100 "}}, 409,
       "Partial sell requires a tracked position; use full wallet sell for untracked holdings"},
      {"quantity differs", std::nullopt, 100.01, row, {{"action", "sell"}, {"mint", MINT}, {"amount_usd", 5}}, 409,
       "Wallet quantity differs from the tracked holding; reconcile before a partial sell"},
  };
  for (const Case& c : cases) {
    LiveDesk desk;
    desk.validated(MINT, 0.5);
    desk.wallet.error = c.wallet_error;
    // For zero the token is left out of the wallet altogether, so the row tests a missing holding
    // and not one listed with amount zero.
    if (c.held > 0) {
      desk.hold(MINT, c.held);
    }
    if (!c.tracked_row.is_null()) {
      desk.track(MINT, c.tracked_row);
    }
    const web::Reply reply = desk.post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
    EXPECT_EQ(desk.executor.order_count(), 0u) << c.name;
  }
}

TEST(ManualLiveSell, TheHoldingValueToleranceIsOnePercent) {
  LiveDesk desk;
  desk.validated(MINT, 0.5);
  desk.hold(MINT, 100);
  desk.track(MINT, Json{{"signature", "S1"}, {"price", 0.5}, {"buy_token_delta", 100.0}});
  // 50.5 USD is exactly one percent above the holding of 50 USD and still accepted. At 0.5 USD it
  // would be 101 tokens, more than the wallet has, so the order is cut to 100.
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 50.5}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(desk.executor.orders.size(), 1u);
  EXPECT_DOUBLE_EQ(desk.executor.orders[0].amount.get<double>(), 100.0);  // capped at the holding
  // The limit on SOL spent belongs to buys, so a sell must leave it unset.
  EXPECT_FALSE(desk.executor.orders[0].max_buy_sol);
}

TEST(ManualLiveSell, AWholeSaleNotConfirmedInTimeStaysPendingOnThePosition) {
  LiveDesk desk;
  desk.validated(MINT, 0.6);
  desk.hold(MINT, 100);
  desk.track(MINT, Json{{"signature", "S1"}, {"price", 0.5}, {"buy_token_delta", 100.0}});
  // A fraction of 1 means the whole holding and overrides the amount of 1 USD. The executor is
  // then asked for "100%" and not for a number of tokens.
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"sell_fraction", 1}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(desk.executor.orders.at(0).amount, "100%");
  ASSERT_EQ(desk.executor.confirm_waits.size(), 1u);
  EXPECT_DOUBLE_EQ(desk.executor.confirm_waits[0], 30.0);
  const Json row = *desk.tracked(MINT);
  // The signature is stored on the position itself, so a later sell can be refused after this
  // request has ended. The stored gain is 0.6 / 0.5 - 1 = 0.2, taken from the quote and the entry
  // price.
  EXPECT_EQ(row["exit_pending_signature"], "Sig1111");
  EXPECT_EQ(row["exit_pending_reason"], "MANUAL FULL CLOSE");
  EXPECT_NEAR(row["exit_pending_pnl_pct"].get<double>(), 0.2, 1e-12);
  EXPECT_EQ((*reply.json_body())["execution_status"], "submitted");
  EXPECT_EQ(desk.events.back().kind, "warning");
  EXPECT_EQ(desk.events.back().extra["do_not_resubmit"], true);
  // The reservation ended with the request; the pending sale now refuses a second one.
  const web::Reply again = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"full_position", true}});
  EXPECT_EQ(again.status, 409);
  // The exit may only be finalised once the sale is confirmed; until then the position has to
  // stay.
  EXPECT_TRUE(desk.exits.finalized.empty());
}

TEST(ManualLiveSell, AConfirmedWholeSaleIsFinalisedByTheEngine) {
  LiveDesk desk;
  desk.validated(MINT, 0.6);
  desk.hold(MINT, 100);
  desk.track(MINT, Json{{"signature", "S1"}, {"price", 0.5}, {"buy_token_delta", 100.0}});
  // The only difference from the unconfirmed case in setup is this answer, and it moves the result
  // from a pending mark on the position to a call of finalize_confirmed_exit.
  desk.executor.confirms = true;
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"full_position", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ((*reply.json_body())["execution_status"], "confirmed");
  ASSERT_EQ(desk.exits.finalized.size(), 1u);
  EXPECT_EQ(desk.exits.finalized[0], std::string(MINT) + "|Sig1111|MANUAL FULL CLOSE");
}

TEST(ManualLiveSell, AnOnChainFailureOfTheWholeSaleAnswers502AndKeepsThePosition) {
  LiveDesk desk;
  desk.validated(MINT, 0.6);
  desk.hold(MINT, 100);
  desk.track(MINT, Json{{"signature", "S1"}, {"price", 0.5}, {"buy_token_delta", 100.0}});
  // The executor accepts the order and then throws during confirmation, so a signature exists but
  // nothing was sold. The holding must stay tracked, and the in-flight entry must go so that the
  // sale can be tried again.
  desk.executor.confirm_failure = "Solana transaction failed on-chain: slippage";
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"full_position", true}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply), "Solana transaction failed on-chain: slippage");
  EXPECT_TRUE(desk.tracked(MINT));
  EXPECT_TRUE(desk.trades->inflight().empty());
}

// There is no entry price to compare with, so the profit is booked as zero. The amount comes from
// the wallet and the quote, 40 tokens at 0.5 = 20 USD, and not from the 1 USD in the request. The
// row gets the reason of a partial sell although full_position was set.
TEST(ManualLiveSell, AWholeSaleOfAnUntrackedHoldingIsJournaledAsAnEstimatedSell) {
  LiveDesk desk;
  desk.validated(MINT, 0.5);
  desk.hold(MINT, 40);
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 1}, {"full_position", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json journal = desk.assembled.app->storage().account_journal("live");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["action"], "SELL");
  EXPECT_EQ(journal[0]["reason"], "MANUAL PARTIAL SELL");
  EXPECT_DOUBLE_EQ(journal[0]["quantity"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(journal[0]["pnl_usd"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(journal[0]["amount_usd"].get<double>(), 20.0);
  EXPECT_EQ(journal[0]["strategy"], "manual");
  EXPECT_EQ(desk.events.back().message, "MANUAL PARTIAL SELL ASSY \xE2\x80\xA2 estimated P&L $+0.00");
}

// Takes the sold quantity as a positive number and stores it negated, as tokens leaving the
// wallet. The same cash goes into all three SOL fields, so the result cannot depend on which of
// them is read.
TransactionDetails sale_details(const std::string& mint, double sold, double cash) {
  TransactionDetails details;
  details.signature = "Sig1111";
  details.trade_cash_delta_sol = cash;
  details.wallet_sol_delta = cash;
  details.swap_sol_delta = cash;
  details.token_deltas[mint] = -sold;
  details.verified = true;
  return details;
}

// The figures agree with each other: 0.11 SOL at 100 USD per SOL is 11 USD, or 0.011 USD for each
// of the 1000 tokens. Accounting version 2 and verified metadata are what lets a sale be allocated
// against this entry.
Json filled_row() {
  return Json{{"signature", "S1"},
              {"price", 0.011},
              {"buy_token_delta", 1000.0},
              {"quantity", 1000.0},
              {"buy_trade_cash_delta_sol", -0.11},
              {"entry_sol_usd", 100.0},
              {"fill_accounting_version", 2},
              {"buy_tx_metadata_verified", true},
              {"amount_usd", 11.0}};
}

TEST(ManualLiveSell, APartialSellIsReservedThenSettledFromItsConfirmedTransaction) {
  LiveDesk desk;
  desk.validated(MINT, 0.012);
  desk.hold(MINT, 1000);
  desk.track(MINT, filled_row());
  // The rate now differs from the 100 at entry, so a mix-up of the two shows in the result: the
  // cost must use the old rate and the proceeds the new one.
  desk.assembled.app->live_market().TEST_set_sol_usd(120.0, desk.assembled.rt.clock().monotonic());
  desk.executor.confirms = true;
  desk.executor.details = sale_details(MINT, 250, 0.03);
  // 3 USD at a price of 0.012 are 250 tokens, the quantity that the scripted transaction reports
  // as sold.
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 3}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *reply.json_body();
  EXPECT_EQ(body["execution_status"], "confirmed");
  EXPECT_EQ(body["pending_confirmation"], false);
  EXPECT_TRUE(body["error"].is_null());
  const Json journal = desk.assembled.app->storage().account_journal("live");
  // Two rows are expected, in this order: the reservation written when the order was sent, and the
  // close written from the confirmed transaction.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["action"], "PARTIAL_SELL_SUBMITTED");
  EXPECT_EQ(journal[0]["partial_exit_signature"], "Sig1111");
  EXPECT_EQ(journal[1]["action"], "PARTIAL_CLOSE");
  // The cost of 250 tokens is a quarter of 11 USD, 2.75, and the proceeds are 0.03 SOL at 120 =
  // 3.60, which leaves 0.85.
  EXPECT_NEAR(journal[1]["pnl_usd"].get<double>(), 0.85, 1e-9);
  const Json row = *desk.tracked(MINT);
  EXPECT_DOUBLE_EQ(row["quantity"].get<double>(), 750.0);
  // A signature left here would refuse the next sell as pending, so settling the sale has to clear
  // it.
  EXPECT_TRUE(row["partial_exit_signature"].is_null());
}

TEST(ManualLiveSell, APartialSellThatFailedOnChainIsReportedAndTheHoldingStays) {
  LiveDesk desk;
  desk.validated(MINT, 0.012);
  desk.hold(MINT, 1000);
  desk.track(MINT, filled_row());
  desk.executor.confirm_failure = "Solana transaction failed on-chain: InstructionError";
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 3}});
  // Unlike a whole sale that fails on the chain, which answers 502, a failed partial sale answers
  // 200 and reports the failure in execution_status and error.
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *reply.json_body();
  EXPECT_EQ(body["execution_status"], "failed");
  EXPECT_EQ(body["error"], PARTIAL_SELL_FAILED_TEXT);
  const Json journal = desk.assembled.app->storage().account_journal("live");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["action"], "PARTIAL_SELL_FAILED");
  // Nothing was sold, so the quantity stays at 1000, while the journal keeps both the submission
  // and its failure.
  EXPECT_DOUBLE_EQ((*desk.tracked(MINT))["quantity"].get<double>(), 1000.0);
}

TEST(ManualLiveSell, AnUnconfirmedPartialSellStaysReserved) {
  LiveDesk desk;
  desk.validated(MINT, 0.012);
  desk.hold(MINT, 1000);
  desk.track(MINT, filled_row());
  // The executor is left at its default of not confirming, so the sale is neither settled nor
  // failed and the reserved signature has to remain.
  const web::Reply reply = desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 3}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ((*reply.json_body())["execution_status"], "submitted");
  EXPECT_EQ((*reply.json_body())["pending_confirmation"], true);
  EXPECT_EQ((*desk.tracked(MINT))["partial_exit_signature"], "Sig1111");
  // The second order is stopped by the partial_exit_signature on the position, so the same tokens
  // cannot be sold twice while the first sale is open.
  EXPECT_EQ(desk.post({{"action", "sell"}, {"mint", MINT}, {"amount_usd", 3}}).status, 409);
}

// ---- the allocation of a confirmed partial sale -------------------------------------------

TEST(PartialFillAllocation, SplitsCostAndProceedsOfTheSoldShare) {
  // A quarter of the 1000 tokens is sold. The cost share is 0.25 x 0.11 SOL x 100 = 2.75 USD and
  // the proceeds are 0.03 SOL x 120 = 3.60 USD, so the gain of 0.85 is about 31 % of the cost.
  const Allocation result = allocation(filled_row(), sale_details(MINT, 250, 0.03).to_json(), MINT, 120.0);
  EXPECT_NEAR(result.cost_usd, 2.75, 1e-12);
  EXPECT_NEAR(result.proceeds_usd, 3.6, 1e-12);
  EXPECT_NEAR(result.pnl_usd, 0.85, 1e-12);
  EXPECT_NEAR(result.pnl_pct, 0.85 / 2.75, 1e-12);
  EXPECT_DOUBLE_EQ(result.remaining, 750.0);
  // The remaining row keeps three quarters of the cost, 8.25 USD, while original_cost_usd still
  // holds the full 11 from before the sale.
  EXPECT_NEAR(result.fields["amount_usd"].get<double>(), 11.0 * 0.75, 1e-12);
  EXPECT_NEAR(result.fields["original_cost_usd"].get<double>(), 11.0, 1e-12);
  EXPECT_FALSE(result.full);
}

TEST(PartialFillAllocation, RefusesWhatCannotBeReconciled) {
  struct Case {
    const char* name;
    Json row;
    Json details;
    std::string error;
  };
  // Each of the two changed copies breaks one condition and leaves the rest valid, so the error
  // text names the condition that was tested.
  Json unverified = sale_details(MINT, 250, 0.03).to_json();
  unverified["verified"] = false;
  Json unfilled = filled_row();
  unfilled["fill_accounting_version"] = 1;
  const std::vector<Case> cases = {
      {"unverified sale", filled_row(), unverified, "Confirmed sell cash metadata pending"},
      {"entry without accounting", unfilled, sale_details(MINT, 250, 0.03).to_json(),
       "Confirmed entry cost metadata pending"},
      {"sold more than held", filled_row(), sale_details(MINT, 1000.01, 0.03).to_json(),
       "Sell quantity / cost cannot be reconciled"},
  };
  for (const Case& c : cases) {
    try {
      allocation(c.row, c.details, MINT, 120.0);
      // Reached only if allocation returned without throwing. ADD_FAILURE does not end the test,
      // so the remaining rows still run.
      ADD_FAILURE() << c.name;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.error) << c.name;
    }
  }
  // A sale of 0.0000005 token more than held is accepted as rounding and counts as a full close,
  // whereas the excess of 0.01 above is refused.
  EXPECT_TRUE(allocation(filled_row(), sale_details(MINT, 1000.0000005, 0.03).to_json(), MINT, 120.0).full);
}

}  // namespace
}  // namespace manual_trade_test
}  // namespace tavrin
