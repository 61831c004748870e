/*
 * Takes a manual buy or sell order from the dashboard, checks it, and either passes it to the
 * paper market or submits it through the live executor and books the result. A request runs
 * through `trade`, which refuses foreign origins and reserves the mint for a live sell, then
 * `order`, which validates the fields and refreshes an old quote, then `paper_order` or
 * `live_order`. Duplicates are kept out by shared state: the pending exits in the entry book, the
 * in-flight map under `inflight_lock_`, and the pending live buy. Once a signature exists the
 * money may have moved, so later failures are reported as pending and not as an order to repeat.
 */
#include "dashboard_server/trade_routes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_engine/entry_book.h"
#include "agent_engine/live_exits.h"
#include "agent_engine/live_partial_fills.h"
#include "agent_engine/live_positions.h"
#include "dashboard_server/frontend.h"
#include "execution_and_paper/paper_market.h"
#include "market_data/live_market.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/redact.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace {

// The selected account, read in place: a snapshot would copy the whole settings record for
// one field at every order.
std::string selected_account(const SharedSettings& settings) {
  return settings.read([](const Json& record) { return account_of(record); });
}

constexpr int64_t REFRESH_AGE_MS = 5000;
// Wider than the refresh age on purpose of order: a quote 8 s old is refreshed first, and a live
// buy is refused only if the record it then holds is over 15 s old.
constexpr int64_t LIVE_BUY_QUOTE_MS = 15000;
constexpr double CONFIRM_WHOLE_SALE_SECONDS = 30.0;

// A refusal with its status; answered as {"error": text}.
struct Refusal {
  int status;
  std::string text;
};

web::Reply error_reply(int status, const std::string& text) { return web::Reply::json(Json{{"error", text}}, status); }

// Fixed-point text for messages: 25 with 2 decimals gives "25.00". `snprintf` bounds the write, so
// a huge value is cut at 63 characters and cannot overrun the buffer.
std::string decimals_text(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string signed_decimals_text(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.*f", decimals, value);
  return text;
}

std::string lower(std::string text) {
  // The `unsigned char` parameter matters: `std::tolower` is undefined for negative values, which
  // a plain `char` can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trade_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Missing, null and non-object input all give "". Other non-string values give their JSON text, so
// a `sell_percent` of 100 and one of "100" both read as "100", while 100.0 reads as "100.0".
std::string trade_text_at(const Json& body, const char* key) {
  if (!body.is_object()) {
    return {};
  }
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) {
    return {};
  }
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Null counts as not given. Callers index the const body only after this test, because indexing a
// const object by an absent key is not allowed.
bool given(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && !body[key].is_null();
}

// Any non-empty string is true, "false" and "0" included; numbers are true unless 0, and an empty
// array or object is false.
bool truthy(const Json& body, const char* key) {
  if (!given(body, key)) {
    return false;
  }
  const Json& value = body[key];
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    return value.get<double>() != 0.0;
  }
  if (value.is_string()) {
    return !value.get_ref<const std::string&>().empty();
  }
  return !value.empty();
}

// A number or numeric text; nothing for anything else (booleans included).
std::optional<double> strict_number(const Json& value) {
  // Booleans are refused before the conversion so that `true` cannot pass as the amount 1. Sign,
  // range and finiteness are left to the callers.
  if (value.is_boolean() || !(value.is_number() || value.is_string())) {
    return std::nullopt;
  }
  return maybe_number(value);
}

std::string row_text(const Json& row, const char* key) {
  return trade_text_at(row, key);
}

// Falls back from the token's symbol to its name, then to the stored row's symbol, then to the
// mint, so a token the market does not know still gets a label in journal rows and events.
std::string display_symbol(const std::optional<TokenRecord>& token, const Json& row, const std::string& mint) {
  if (token && token->symbol && !token->symbol->empty()) {
    return *token->symbol;
  }
  if (token && token->name && !token->name->empty()) {
    return *token->name;
  }
  const std::string symbol = row_text(row, "symbol");
  return symbol.empty() ? mint : symbol;
}

// (P - E) / E, exactly 0 within rounding noise.
double trade_result_fraction(double price, double entry) {
  if (price <= 0 || entry <= 0) {
    return 0.0;
  }
  // The tolerance is relative with an absolute floor: an entry of 2.0 ignores differences up to
  // 2e-10, and an entry of 0.000001 ignores differences up to 1e-12. Beyond that, a price of 2.50
  // on an entry of 2.00 gives 0.25.
  if (std::fabs(price - entry) <= std::max(entry * 1e-10, 1e-12)) {
    return 0.0;
  }
  return (price - entry) / entry;
}

double clamp_level(double value, double fallback, double low, double high) {
  // The two negated comparisons catch 0 and also NaN, which `std::clamp` would let through. With
  // fallback 0.015 and range 0.005 to 0.03, 0 gives 0.015, 0.10 gives 0.03 and a negative value
  // gives 0.005.
  if (!(value > 0) && !(value < 0)) {
    value = fallback;
  }
  return std::clamp(value, low, high);
}

Json or_null(const OptText& text) { return text ? Json(*text) : Json(nullptr); }

// The side is part of the key, so a buy and a sell of one mint do not block each other here. The
// action must already be in lower case, or the same order would get two keys.
std::string inflight_key(const std::string& mint, const std::string& action) { return mint + "|" + action; }

}  // namespace

// Tries three headers in turn and stops at the first sign of another origin. A request that passes
// the first two checks and has no Referer is accepted, so clients that send none of these headers
// are not shut out by the last check.
bool cross_origin_money_call(const web::Request& request) {
  if (lower(request.header("Sec-Fetch-Site")) == "cross-site") {
    return true;
  }
  if (foreign_origin(request)) {
    return true;
  }
  if (request.has_header("Referer")) {
    // The referring page's origin: scheme, host and port, without the path.
    std::string referer = lower(request.header("Referer"));
    // The path search starts three characters past the scheme mark, beyond its own two slashes, so
    // the first slash found begins the path. A referer without a scheme or a path is compared as a
    // whole.
    const size_t scheme = referer.find("://");
    const size_t path = scheme == std::string::npos ? std::string::npos : referer.find('/', scheme + 3);
    if (path != std::string::npos) {
      referer.resize(path);
    }
    const std::string own = own_origin(request);
    // When the server's own origin cannot be told there is nothing to compare with, and a request
    // carrying a Referer is refused.
    return own.empty() || referer != own;
  }
  return false;
}

// Collects the configured values at each call, so a changed setting counts at once. Query values
// inside a setting are added as entries of their own, because a provider's message may repeat a
// key without the address around it.
std::string redact_provider_text(const EnvStore& env, std::string_view text) {
  std::vector<std::string> secrets;
  for (const char* name : {"SOLANA_RPC_URL", "SOLANA_PRIVATE_KEY", "HELIUS_API_KEY", "JUPITER_API_KEY",
                           "PUMPPORTAL_API_KEY", "BIRDEYE_API_KEY", "ANTHROPIC_API_KEY"}) {
    // Unset and empty values are left out of the list, so only real text is looked for in the
    // message.
    if (const std::optional<std::string> value = env.get(name); value && !value->empty()) {
      secrets.push_back(*value);
      for (const std::string& query : secret_query_values(*value)) {
        secrets.push_back(query);
      }
    }
  }
  return redact_for_log(redact(text, secrets));
}

ManualTrades::ManualTrades(ManualTradeParts parts) : parts_(std::move(parts)) {}

// Returns a copy made under the lock, so callers can walk it while orders go on. Keys are
// "mint|action"; an empty value means the order is being submitted and has no signature yet.
std::map<std::string, std::string> ManualTrades::inflight() const {
  std::lock_guard lock(inflight_lock_);
  return inflight_;
}

// Does what must come before the order itself: the origin check and, for a live sell, the
// reservation of the mint in `pending_exits`. The reservation is held for the whole of `order`,
// including its network calls, and the `Release` guard gives it back on each way out.
web::Reply ManualTrades::trade(const web::Request& request) {
  if (cross_origin_money_call(request)) {
    return error_reply(403, SAME_ORIGIN_CONTROLS);
  }
  // Read leniently here: a body that is not JSON counts as empty.
  const std::optional<Json> lenient = request.json_body();
  if (lenient && !lenient->is_object()) {
    return error_reply(400, "Expected an order object");
  }
  const Json body = lenient ? *lenient : Json::object();
  const std::string action = lower(trade_text_at(body, "action"));
  const std::string mint = trade_trimmed(trade_text_at(body, "mint"));
  const std::string account = selected_account(parts_.settings());

  bool reserved = false;
  if (action == "sell" && account == "live") {
    // The checks and the insertion share one `with` callback, so the reservation is made on the
    // same state that was checked. Splitting them would let two sells of one mint both find it
    // free.
    std::optional<web::Reply> refused = parts_.entries.with([&](EntryState& state) -> std::optional<web::Reply> {
      const auto found = state.positions.find(mint);
      const Json row = found == state.positions.end() ? Json::object() : *found;
      const std::string expected = trade_text_at(body, "expected_trade_id");
      // The expectation is optional and may be either the trade id or the buy signature. With no
      // tracked row both texts are empty, so any expectation given is refused.
      if (!expected.empty() && expected != row_text(row, "trade_id") && expected != row_text(row, "signature")) {
        return error_reply(409, "Position changed; inspect the current holding before selling.");
      }
      // Three marks stand for a sell under way: a reservation by a running request, the signature
      // of a full exit awaiting confirmation, and the signature of a partial exit.
      if (state.pending_exits.contains(mint) || !row_text(row, "exit_pending_signature").empty() ||
          !row_text(row, "partial_exit_signature").empty()) {
        return error_reply(409, "A sell is already pending for this token. Check confirmation before submitting again.");
      }
      state.pending_exits.insert(mint);
      reserved = true;
      return std::nullopt;
    });
    if (refused) {
      return *refused;
    }
  }
  // Built only after the refusal return above, so a refused request never clears the reservation
  // that another sell holds. `active` is false for buys and paper orders. It keeps a reference to
  // `mint`, which is declared earlier and therefore outlives it, and its destructor also runs when
  // `order` throws.
  struct Release {
    EntryBook& entries;
    const std::string& mint;
    bool active;
    ~Release() {
      if (active) {
        entries.with([this](EntryState& state) { state.pending_exits.erase(mint); });
      }
    }
  } release{parts_.entries, mint, reserved};

  // The order itself reads the body strictly: what cannot be parsed is the framework's 400.
  if (!lenient) {
    return error_reply(400, "Failed to decode JSON object: the request body is not valid JSON");
  }
  return order(*lenient);
}

// Validates the fields common to both accounts and brings the quote up to date before choosing the
// account's path. Nothing has been sent when one of its own refusals is returned.
web::Reply ManualTrades::order(const Json& body) {
  const std::string action = lower(trade_text_at(body, "action"));
  const std::string mint = trade_trimmed(trade_text_at(body, "mint"));
  if (mint.empty() || (action != "buy" && action != "sell")) {
    return error_reply(400, "mint and action are required");
  }
  const std::string account = selected_account(parts_.settings());
  const std::string expected_account = trade_text_at(body, "expected_account");
  // The client may name the account it was showing. If the selection has changed since, the order
  // stops here, so an order meant for paper does not go out live.
  if (!expected_account.empty() && expected_account != account) {
    return error_reply(409, "Account changed; review the order again.");
  }
  // A missing amount counts as 0 and is refused, so a sell that gives `sell_fraction` needs a
  // positive amount too, even though a live sell replaces it later. Numeric text such as "12.5" is
  // accepted.
  const Json amount_json = given(body, "amount_usd") ? body["amount_usd"] : Json(0);
  const std::optional<double> amount = strict_number(amount_json);
  if (!amount || !std::isfinite(*amount) || *amount <= 0) {
    return error_reply(400, "Enter a positive finite USD amount");
  }

  // A quote older than 5 s, from the future, missing or in conflict is refreshed first.
  std::optional<TokenRecord> token = parts_.market.token_copy(mint);
  const int64_t now = parts_.clock.now_ms();
  const auto stale = [&](const std::optional<TokenRecord>& record) {
    if (!record) {
      return true;
    }
    // A record without an update time counts as updated at 0, which makes its age the whole clock
    // reading and so far above the limit.
    const int64_t age = now - record->price_updated_at.value_or(0);
    return age > REFRESH_AGE_MS || age < 0 || record->quote_validation_status == std::string("conflict");
  };
  if (stale(token)) {
    try {
      token = parts_.market.token(mint, true);
    } catch (const std::exception& error) {
      // The text is redacted before it is cut to 160 characters. Cutting first could leave part of
      // a secret that no longer matches the whole value.
      return error_reply(502, "Quote refresh unavailable; no order sent: " +
                                  redact_provider_text(parts_.env, error.what()).substr(0, 160));
    }
  }

  // Every account value other than "live" takes the paper path, so an unknown selection cannot
  // spend real money.
  if (account != "live") {
    return paper_order(body, action, mint, *amount);
  }
  // An unknown token becomes an empty object. A live buy then finds no validation status and is
  // refused, while a live sell goes on from the wallet balance.
  Json token_json = token ? to_json(*token) : Json::object();
  return live_order(body, action, mint, *amount, token_json);
}

// Leaves sizing and pricing to the paper market and maps its answers to replies. Both exception
// types caught below are refusals of the order and give 400; others leave the method.
web::Reply ManualTrades::paper_order(const Json& body, const std::string& action, const std::string& mint,
                                     double amount_usd) {
  const std::shared_ptr<PaperMarket> paper = parts_.paper_market();
  try {
    if (action == "buy") {
      Json decision = Json{{"symbol", mint}, {"strategy", "manual"}};
      const Json settings = parts_.settings().snapshot();
      const Position position = paper->open(decision, settings, amount_usd);
      // `extras` is searched by pointer, so a position without a trade id is answered with null
      // and the order still counts as done.
      const Json* trade_id = position.extras.find("trade_id");
      return web::Reply::json(Json{{"ok", true},
                                   {"account", "paper"},
                                   {"trade_id", trade_id ? *trade_id : Json(nullptr)},
                                   {"quantity", position.quantity},
                                   {"price", position.entry}});
    }
    std::optional<double> fraction;
    if (given(body, "sell_fraction")) {
      const std::optional<double> value = strict_number(body["sell_fraction"]);
      if (!value || !std::isfinite(*value) || *value <= 0 || *value > 1) {
        return error_reply(400, "Sell fraction must be between zero and one");
      }
      fraction = *value;
    }
    std::optional<double> amount;
    // With `full_position` set, the amount stays unset and the close is not limited by the USD
    // figure that `order` required. A fraction, if given, is passed on in both cases.
    if (!truthy(body, "full_position")) {
      amount = amount_usd;
    }
    std::optional<std::string> expected;
    if (const std::string id = trade_text_at(body, "expected_trade_id"); !id.empty()) {
      expected = id;
    }
    std::optional<Json> result = paper->close(mint, "MANUAL", amount, fraction, expected);
    if (!result) {
      return error_reply(400, "No paper holding or fresh quote available");
    }
    (*result)["account"] = "paper";
    return web::Reply::json(std::move(*result));
  } catch (const ValueError& refusal) {
    return error_reply(400, refusal.what());
  } catch (const std::invalid_argument& refusal) {
    return error_reply(400, refusal.what());
  }
}

// Works in a fixed order: admit the quote (buys only), size the order, claim the in-flight key,
// reserve the pending buy, submit, then book. Returns before the claim have nothing to undo. After
// the submission the signature decides how a failure is answered. A tracked partial sell has its
// own short ending; buys and other sells share the reply at the end.
web::Reply ManualTrades::live_order(Json body, const std::string& action, const std::string& mint, double amount_usd,
                                    const Json& token) {
  const bool buy = action == "buy";
  const int64_t now = parts_.clock.now_ms();
  if (buy) {
    // A conflict would also fail the next test; it is tested first only to give its own message.
    // Sells skip this whole block, so a holding can be sold while its quote is in doubt.
    const std::string status = trade_text_at(token, "quote_validation_status");
    if (status == "conflict") {
      return error_reply(409, "Price data inconsistent; wait for confirmed quotes");
    }
    // A live buy spends real money on this price: only a validated quote admits it.
    if (status != "validated") {
      return error_reply(409, "Quote not validated yet; wait for confirmed quotes");
    }
    const int64_t age = now - static_cast<int64_t>(number(token.is_object() && token.contains("price_updated_at")
                                                              ? token["price_updated_at"]
                                                              : Json(0)));
    const double price = number(token.is_object() && token.contains("price") ? token["price"] : Json(nullptr));
    // The age is measured against a new clock reading, since the refresh in `order` may have taken
    // time. The negated comparison refuses a zero, negative or NaN price.
    if (age < 0 || age > LIVE_BUY_QUOTE_MS || !(price > 0)) {
      return error_reply(409, "Fresh accepted USD quote unavailable; no order sent.");
    }
  }
  if (!parts_.executor.enabled()) {
    return error_reply(400,
                       "Live execution is disabled. Enable live trading in Settings > Connections before placing a "
                       "live order.");
  }
  const Json settings = parts_.settings().snapshot();
  // Declared outside the `try` so that the handlers below can tell whether an order went out:
  // while it is empty, no signature was received.
  std::string signature;
  try {
    TradeOrder order;
    order.mint = mint;
    order.action = action;
    order.slippage_pct = maybe_number(settings.contains("slippage_pct") ? settings["slippage_pct"] : Json(nullptr));
    double sol_price = 0.0;
    double amount_sol = 0.0;
    bool full_position = truthy(body, "full_position");
    bool whole_sale = false;
    double held_quantity = 0.0;
    double sold_quantity = 0.0;

    if (buy) {
      // The cap is `max_ai_trade_usd`, else `ai_trade_usd`, else 25. With only `ai_trade_usd` set
      // to 10, a buy of 10 passes and one of 10.01 is refused. The tiny margin in the test keeps
      // rounding from refusing an amount equal to the cap.
      double cap = 25.0;
      if (settings.contains("max_ai_trade_usd") && !settings["max_ai_trade_usd"].is_null()) {
        cap = number(settings["max_ai_trade_usd"], 25.0);
      } else if (settings.contains("ai_trade_usd") && !settings["ai_trade_usd"].is_null()) {
        cap = number(settings["ai_trade_usd"], 25.0);
      }
      if (amount_usd > cap + 0.000000001) {
        return error_reply(400, "Buy blocked: $" + decimals_text(amount_usd, 2) + " exceeds the configured $" + decimals_text(cap, 2) +
                                    " USD safety cap.");
      }
      const std::optional<double> sol = parts_.market.sol_price_usd();
      if (!sol || !(*sol > 0)) {
        return error_reply(502, "Could not get current SOL/USD price; trade blocked.");
      }
      sol_price = *sol;
      // At 160 USD per SOL, a 20 USD buy becomes 0.125 SOL. The 25 USD cap goes along as
      // `max_buy_sol`, 0.15625, so the executor gets the limit in its own unit. The check above
      // keeps a zero price out of both divisions.
      amount_sol = amount_usd / sol_price;
      order.amount = amount_sol;
      order.max_buy_sol = cap / sol_price;
    } else {
      std::optional<TokenRecord> current = parts_.market.token(mint);
      // A missing price becomes 0. A whole sale can still go out, since it is sent as "100%" and
      // needs no price; a partial sale is refused further down because its quantity is worked out
      // by division.
      const double token_price = current ? current->price.value_or(0.0) : 0.0;
      const WalletView wallet = parts_.refreshed_wallet();
      // The sale is sized from the wallet's balance, so a failed refresh ends it: an old balance
      // could give a wrong quantity.
      if (wallet.error) {
        return error_reply(502, "RPC balance refresh failed; sell blocked until a fresh balance is available: " +
                                    redact_provider_text(parts_.env, *wallet.error).substr(0, 220));
      }
      for (const WalletToken& holding : wallet.tokens) {
        if (holding.mint == mint) {
          held_quantity = holding.amount;
          break;
        }
      }
      // `held_quantity` stays 0 when the wallet lists no entry for the mint, so an absent holding
      // and an empty one are refused alike.
      if (!(held_quantity > 0)) {
        return error_reply(400,
                           "No positive on-chain token balance was found for this mint in the connected wallet. "
                           "Confirm the selected wallet and refresh balances.");
      }
      if (given(body, "sell_fraction")) {
        const std::optional<double> fraction = strict_number(body["sell_fraction"]);
        if (!fraction || !std::isfinite(*fraction) || *fraction <= 0 || *fraction > 1) {
          return error_reply(400, "Invalid sell fraction");
        }
        // The fraction replaces the USD amount. For 1000 tokens at 0.02 and a fraction of 0.25
        // this gives 5 USD, which the division below turns back into 250 tokens.
        amount_usd = held_quantity * token_price * *fraction;
        // Exactly 1 becomes a full close, sent as "100%", so that rounding in the USD conversion
        // leaves no remainder behind.
        if (*fraction == 1.0) {
          full_position = true;
        }
      }
      // The two flags differ: a `sell_percent` of 100 sends the whole balance but leaves
      // `full_position` false, so the check against the tracked quantity and the partial-fill
      // ending still apply to it.
      if (full_position || trade_trimmed(trade_text_at(body, "sell_percent")) == "100") {
        whole_sale = true;
        order.amount = "100%";
        amount_usd = held_quantity * token_price;
        sold_quantity = held_quantity;
      } else {
        if (!(amount_usd > 0) || !(token_price > 0)) {
          return error_reply(400, "Enter a positive sell amount and wait for a valid token price.");
        }
        const double value = held_quantity * token_price;
        // One percent of slack allows for price movement since the client worked out the amount.
        // For 1000 tokens at 0.05, worth 50 USD, 50.40 is accepted; it comes to 1008 tokens, and
        // `std::min` lowers that to the 1000 held.
        if (amount_usd > 1.01 * value) {
          return error_reply(400, "Sell amount exceeds the estimated wallet holding value ($" + decimals_text(value, 8) +
                                      "). Refresh balances and try again.");
        }
        sold_quantity = std::min(held_quantity, amount_usd / token_price);
        order.amount = sold_quantity;
      }
      if (!full_position) {
        std::optional<web::Reply> refused = parts_.entries.with([&](EntryState& state) -> std::optional<web::Reply> {
          const auto found = state.positions.find(mint);
          if (found == state.positions.end()) {
            return error_reply(409,
                               "Partial sell requires a tracked position; use full wallet sell for untracked holdings");
          }
          const Json& row = *found;
          // The quantity received by the buy is preferred, with `quantity` as the fallback for
          // rows without it.
          const double tracked = row.contains("buy_token_delta") && !row["buy_token_delta"].is_null()
                                     ? number(row["buy_token_delta"])
                                     : number(row.contains("quantity") ? row["quantity"] : Json(nullptr));
          // The allowed difference is one part in 100 million of the holding, but at least
          // 0.00000001. A wallet of 1,000,000 tokens may differ from the row by 0.01.
          if (!(tracked > 0) ||
              std::fabs(tracked - held_quantity) > std::max(0.00000001, held_quantity * 0.00000001)) {
            return error_reply(409, "Wallet quantity differs from the tracked holding; reconcile before a partial sell");
          }
          return std::nullopt;
        });
        if (refused) {
          return *refused;
        }
      }
    }

    // One order per mint and side in flight: a second identical order waits for the first.
    const std::string key = inflight_key(mint, action);
    {
      // The lookup and the insertion stay under one lock, so of two identical requests only one
      // can claim the key. The lock is dropped before the network call, which would otherwise hold
      // up orders for other tokens.
      std::lock_guard lock(inflight_lock_);
      const auto found = inflight_.find(key);
      if (found != inflight_.end()) {
        const std::string sent = found->second.empty() ? "" : " (signature " + found->second + ")";
        return error_reply(409, "An identical order for this token was already sent" + sent +
                                    " and is being confirmed. Check confirmation before submitting again.");
      }
      inflight_[key] = "";
    }
    // A live buy is the pending live buy from before its submission until it is booked: no
    // other live buy (automatic or manual) goes out meanwhile, and a booking that fails leaves
    // it to the exit monitor, which confirms and books it and never submits it again.
    if (buy && !parts_.live_buys.reserve_manual_buy(Json{{"mint", mint},
                                                         {"price", number(member_or_null(token, "price"))},
                                                         {"signature", ""},
                                                         {"amount_usd", amount_usd},
                                                         {"amount_sol", amount_sol},
                                                         {"settings", Json::object()}})) {
      // Nothing has been sent at this point, so the key is given back. Left in place, it would
      // refuse later buys of this mint as duplicates.
      std::lock_guard lock(inflight_lock_);
      inflight_.erase(key);
      return error_reply(409, std::string(MANUAL_BUY_PENDING_TEXT));
    }
    TradeResult result;
    try {
      result = parts_.executor.trade(order);
    } catch (...) {
      if (buy) {
        parts_.live_buys.cancel_manual_reservation();
      }
      std::lock_guard lock(inflight_lock_);
      inflight_.erase(key);
      throw;
    }
    signature = result.signature;
    {
      std::lock_guard lock(inflight_lock_);
      // From now on a duplicate is refused with this signature in its message, and `inflight`
      // reports it.
      inflight_[key] = signature;
    }
    if (buy) {
      // Without a signature there is nothing to confirm later, so the reservation is dropped;
      // otherwise it would keep out other live buys.
      if (signature.empty()) {
        parts_.live_buys.cancel_manual_reservation();
      } else {
        try {
          parts_.live_buys.hold_manual_pending(signature);
        } catch (const std::exception& error) {
          // The record in memory stands and keeps duplicates out; only a restart would miss it.
          parts_.event("warning", std::string("Pending live buy could not be saved: ") + error.what(), mint,
                       "EXECUTION", Json{{"signature", signature}});
        }
      }
    }
    Json reply = result.to_json();
    PartialFillServices fills{parts_.entries, parts_.executor, parts_.storage, parts_.clock,
                              [this] { return parts_.market.cached_sol_price_usd(); }};

    // The book is read again because the position may have changed while the order was being sent.
    const bool tracked_now =
        parts_.entries.with([&](EntryState& state) { return state.positions.contains(mint); });
    if (!buy && !full_position && tracked_now) {
      // The sale is recorded with its signature before the attempt to settle it, so a settlement
      // that throws or is not ready leaves a record to go on from. An exception counts as not
      // settled and is answered as "submitted".
      reserve(fills, mint, signature);
      bool settled = false;
      try {
        settled = settle(fills, mint);
      } catch (const std::exception&) {
        settled = false;
      }
      const std::string failure = parts_.entries.with([&](EntryState& state) {
        // The row is looked up anew, since settling may have removed it; a missing row means no
        // recorded failure.
        const auto found = state.positions.find(mint);
        return found == state.positions.end() ? std::string() : row_text(*found, "_partial_exit_failure");
      });
      // A recorded failure outranks the result of `settle`. Only "submitted" sets
      // `pending_confirmation`, which tells the client that the outcome is still open.
      const std::string status = !failure.empty() ? "failed" : settled ? "confirmed" : "submitted";
      reply["ok"] = true;
      reply["account"] = "live";
      reply["execution_status"] = status;
      reply["pending_confirmation"] = status == "submitted";
      reply["error"] = failure.empty() ? Json(nullptr) : Json(failure);
      std::lock_guard lock(inflight_lock_);
      inflight_.erase(key);
      return web::Reply::json(std::move(reply));
    }

    std::optional<TokenRecord> after = parts_.market.token(mint);
    // 0 stands for an unknown price. The submission is not undone for it: the stop and target of a
    // buy become null instead.
    const double price = after ? after->price.value_or(0.0) : 0.0;
    std::string execution_status = "submitted";

    if (buy) {
      const std::string shown = display_symbol(after, Json::object(), mint);
      // These levels rest on the quoted price and hold until a fill is known. At a price of 2.00,
      // a stop setting of 0.10 is limited to 0.03 and gives 1.94; an unset target falls back to
      // 0.02 and gives 2.04.
      const double stop_fraction =
          clamp_level(number(settings.contains("stop_loss_pct") ? settings["stop_loss_pct"] : Json(nullptr)), 0.015,
                      0.005, 0.03);
      const double target_fraction =
          clamp_level(number(settings.contains("take_profit_pct") ? settings["take_profit_pct"] : Json(nullptr)), 0.02,
                      0.005, 0.05);
      Json fields = Json::object();
      fields["account"] = "live";
      fields["action"] = "OPEN";
      fields["symbol"] = shown;
      fields["mint"] = mint;
      fields["price"] = price;
      fields["quantity"] = nullptr;
      fields["pnl"] = 0;
      fields["signature"] = signature;
      fields["amount_sol"] = amount_sol;
      fields["amount_usd"] = amount_usd;
      fields["token_name"] = after ? or_null(after->name) : Json(nullptr);
      fields["token_ticker"] = after ? or_null(after->symbol) : Json(nullptr);
      fields["entry_market_cap"] = after && after->market_cap ? Json(*after->market_cap) : Json(nullptr);
      fields["stop"] = price > 0 ? Json(price * (1 - stop_fraction)) : Json(nullptr);
      fields["target"] = price > 0 ? Json(price * (1 + target_fraction)) : Json(nullptr);
      fields["manual"] = true;
      fields["status"] = "submitted";
      // The journal row is written before the transaction details are asked for, with no quantity
      // yet, so the buy is on record even if that lookup fails.
      Json row = parts_.storage.journal_entry(fields);

      Json fill = Json::object();
      try {
        if (const std::optional<TransactionDetails> details = parts_.executor.transaction_details(signature)) {
          fill = live_fill_fields(details->to_json(), mint, sol_price);
        }
      } catch (const std::exception&) {
        // Failed or missing details do not fail the order. `fill` stays empty, the row is marked
        // unverified and the quoted price stands.
        fill = Json::object();
      }
      const bool verified = !fill.empty();
      row["entry_sol_usd"] = sol_price;
      row["quote_price"] = price;
      row["price_verified"] = verified;
      row["buy_tx_metadata_verified"] = verified;
      if (verified) {
        const double fill_price = number(fill["price"]);
        const Json* stop_setting = settings.contains("stop_loss_pct") ? &settings["stop_loss_pct"] : nullptr;
        const Json* target_setting = settings.contains("take_profit_pct") ? &settings["take_profit_pct"] : nullptr;
        // Stop and target are worked out again from the price paid: a fill at 2.00 with a fraction
        // of 0.015 gives a stop of 1.97. They are put into `fill`, so the loop and the storage
        // update below carry the same values to the row in memory and the stored one.
        fill["stop"] = fill_price * (1 - percentage(stop_setting, 0.015));
        fill["target"] = fill_price * (1 + percentage(target_setting, 0.02));
        for (const auto& [name, value] : fill.items()) {
          row[name] = value;
        }
      }
      parts_.storage.update_live_open(signature, Json{{"entry_sol_usd", sol_price},
                                                      {"quote_price", price},
                                                      {"price_verified", verified},
                                                      {"buy_tx_metadata_verified", verified}});
      if (verified) {
        parts_.storage.update_live_open(signature, fill);
      }
      // Set after the fill fields have been copied, so none of those can replace the label or the
      // mint.
      row["symbol"] = shown;
      row["mint"] = mint;
      parts_.entries.with([&](EntryState& state) {
        const auto found = state.positions.find(mint);
        if (found == state.positions.end()) {
          state.positions[mint] = row;
          return;
        }
        // A buy of a mint already held adds to that position: the row that the exit monitor
        // and the dashboard follow stays, with the new amounts added.
        Json& held = *found;
        held["amount_sol"] = number(held.contains("amount_sol") ? held["amount_sol"] : Json(nullptr)) + amount_sol;
        held["amount_usd"] = number(held.contains("amount_usd") ? held["amount_usd"] : Json(nullptr)) + amount_usd;
        // Quantities are merged only when both buys have a fill counted under the same version and
        // the old quantity is positive. Otherwise only the amounts spent are added, and the add-on
        // entry records `fill_merged` as false.
        const bool both_filled = verified && number(held.contains("fill_accounting_version")
                                                        ? held["fill_accounting_version"]
                                                        : Json(nullptr)) == number(fill["fill_accounting_version"]) &&
                                 number(held.contains("buy_token_delta") ? held["buy_token_delta"] : Json(nullptr)) > 0;
        if (both_filled) {
          // The old quantity and price are read before the loop, which overwrites
          // `buy_token_delta`. The new price is the average weighted by quantity: 100 tokens at
          // 1.00 and 300 at 2.00 give 1.75.
          const double old_quantity = number(held["buy_token_delta"]);
          const double new_quantity = number(fill["buy_token_delta"]);
          const double old_price = number(held.contains("price") ? held["price"] : Json(nullptr));
          for (const char* name : {"quantity", "buy_token_delta", "buy_wallet_sol_delta", "buy_trade_cash_delta_sol",
                                   "buy_swap_sol_delta", "buy_account_reserve_delta_sol", "buy_fee_sol"}) {
            held[name] = number(held.contains(name) ? held[name] : Json(nullptr)) +
                         number(fill.contains(name) ? fill[name] : Json(nullptr));
          }
          held["price"] = (old_price * old_quantity + number(fill["price"]) * new_quantity) / (old_quantity + new_quantity);
        }
        // Each further buy is kept with its own signature, because the row's main signature
        // remains that of the first one. A missing or malformed list starts empty.
        Json add_ons = held.contains("add_on_buys") && held["add_on_buys"].is_array() ? held["add_on_buys"] : Json::array();
        add_ons.push_back(Json{{"signature", signature},
                               {"amount_sol", amount_sol},
                               {"amount_usd", amount_usd},
                               {"price", verified ? fill["price"] : Json(price)},
                               {"fill_merged", both_filled}});
        held["add_on_buys"] = std::move(add_ons);
      });
      // Called only once the position is in the book. A failure before this line reaches the
      // handlers below, which end the booking with `false` instead.
      parts_.live_buys.end_manual_booking(signature, true);
      parts_.event("trade",
                   "MANUAL BUY " + shown + " \xE2\x80\xA2 $" + decimals_text(amount_usd, 2) + " (" + decimals_text(amount_sol, 6) + " SOL)",
                   mint, "USER", Json{{"side", "BUY"}, {"signature", signature}, {"manual", true}});
    } else {
      // Takes a copy, so the confirmation wait of up to 30 s runs outside the entry book.
      const std::optional<Json> tracked = parts_.entries.with([&](EntryState& state) -> std::optional<Json> {
        const auto found = state.positions.find(mint);
        return found == state.positions.end() ? std::nullopt : std::optional<Json>(*found);
      });
      const Json row = tracked ? *tracked : Json::object();
      // Without a tracked row, or with an entry price of 0, the current price serves as the entry
      // and the result fraction becomes 0.
      const double entry =
          tracked ? (row.contains("price") && number(row["price"]) != 0 ? number(row["price"]) : price) : price;
      const double fraction = trade_result_fraction(price, entry);
      const std::string shown = display_symbol(after, row, mint);
      // Only a full close of a tracked position waits for confirmation here; a full sale of an
      // untracked holding goes to the journal branch below.
      if (whole_sale && full_position && tracked) {
        const ConfirmationResult confirmation =
            parts_.executor.confirm_signature(signature, CONFIRM_WHOLE_SALE_SECONDS);
        if (confirmation.confirmed) {
          execution_status = "confirmed";
          parts_.exits.finalize_confirmed_exit(mint, row, signature, price, "MANUAL FULL CLOSE", fraction);
        } else {
          // An unconfirmed close keeps the position and stores the signature and the figures on
          // its row. `trade` finds that signature and refuses another sell. The row is looked up
          // again because it may have gone during the wait.
          parts_.entries.with([&](EntryState& state) {
            const auto found = state.positions.find(mint);
            if (found != state.positions.end()) {
              (*found)["exit_pending_signature"] = signature;
              (*found)["exit_pending_price"] = price;
              (*found)["exit_pending_reason"] = "MANUAL FULL CLOSE";
              (*found)["exit_pending_pnl_pct"] = fraction;
            }
          });
          parts_.event("warning",
                       "MANUAL SELL SUBMITTED BUT NOT CONFIRMED for " + shown +
                           "; position retained until confirmation",
                       mint, "EXECUTION", Json{{"signature", signature}, {"do_not_resubmit", true}});
        }
      } else {
        // The figures come from the quoted price and not from a fill, hence the `estimated_pnl`
        // marks. For an untracked holding the fraction is 0, so the estimate is 0 and the entry
        // fields are null.
        const double pnl_usd = amount_usd * fraction;
        const double quantity = whole_sale ? held_quantity : sold_quantity;
        Json fields = Json::object();
        fields["account"] = "live";
        fields["action"] = "SELL";
        fields["symbol"] = shown;
        fields["mint"] = mint;
        fields["price"] = price;
        fields["quantity"] = quantity;
        fields["pnl"] = pnl_usd;
        fields["pnl_usd"] = pnl_usd;
        fields["token_name"] = after ? or_null(after->name) : Json(nullptr);
        fields["token_ticker"] = after ? or_null(after->symbol) : Json(nullptr);
        fields["entry_signature"] = tracked ? Json(row.value("signature", Json(nullptr))) : Json(nullptr);
        fields["entry_price"] = tracked ? Json(row.value("price", Json(nullptr))) : Json(nullptr);
        fields["entry_market_cap"] = tracked ? Json(row.value("entry_market_cap", Json(nullptr))) : Json(nullptr);
        fields["exit_market_cap"] = after && after->market_cap ? Json(*after->market_cap) : Json(nullptr);
        fields["strategy"] = tracked && row.contains("strategy") && !row["strategy"].is_null() ? row["strategy"]
                                                                                              : Json("manual");
        fields["status"] = "submitted";
        fields["pnl_pct"] = fraction;
        fields["reason"] = "MANUAL PARTIAL SELL";
        fields["signature"] = signature;
        fields["estimated_pnl"] = true;
        fields["manual"] = true;
        fields["amount_usd"] = amount_usd;
        parts_.storage.journal_entry(fields);
        parts_.event("trade", "MANUAL PARTIAL SELL " + shown + " \xE2\x80\xA2 estimated P&L $" + signed_decimals_text(pnl_usd, 2),
                     mint, "USER",
                     Json{{"side", "SELL"},
                          {"full_position", false},
                          {"signature", signature},
                          {"amount_usd", amount_usd},
                          {"quantity", quantity},
                          {"pnl_usd", pnl_usd},
                          {"pnl_pct", fraction},
                          {"estimated_pnl", true},
                          {"manual", true}});
      }
    }

    reply["ok"] = true;
    reply["price"] = price;
    reply["tracked"] = true;
    reply["execution_status"] = execution_status;
    // Profit stays null and unverified unless a confirmed close supplies it below, so the
    // estimates above never appear in this reply as results.
    reply["pnl"] = nullptr;
    reply["pnl_pct"] = nullptr;
    reply["pnl_verified"] = false;
    if (execution_status == "confirmed") {
      const Json journal = parts_.storage.account_journal("live");
      // Searched from the end, where the newest rows are expected, for the close with this
      // signature. If there is none, the nulls set above remain.
      for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        if (row_text(*it, "signature") == signature && row_text(*it, "action") == "CLOSE") {
          reply["pnl"] = it->value("pnl", Json(nullptr));
          reply["pnl_pct"] = it->value("pnl_pct", Json(nullptr));
          reply["pnl_verified"] = it->value("pnl_verified", Json(false)) == true;
          break;
        }
      }
    }
    {
      std::lock_guard lock(inflight_lock_);
      // The key is held through the booking as well, so a repeat that arrives while the records
      // are being written is still refused.
      inflight_.erase(key);
    }
    return web::Reply::json(std::move(reply));
  } catch (const ExecutionError& failure) {
    // A signed buy whose booking broke off is ended as not booked, which leaves it to later
    // confirmation. An unsigned one had its reservation withdrawn where the submission failed.
    if (buy && !signature.empty()) {
      parts_.live_buys.end_manual_booking(signature, false);
    }
    const std::string text = redact_provider_text(parts_.env, failure.what());
    // The executor's failure is told apart by its text, in any letter case. Changing that wording
    // in the executor would turn a definite failure into the pending reply below.
    if (!signature.empty() && lower(text).find("failed on-chain") != std::string::npos) {
      // The transaction failed on chain: nothing moved, the order may be placed again.
      std::lock_guard lock(inflight_lock_);
      inflight_.erase(inflight_key(mint, action));
      return error_reply(502, text);
    }
    if (!signature.empty()) {
      // The outcome is unknown, so the reply carries the signature and `pending_confirmation`. The
      // in-flight key is left in place, and the same order sent again is refused.
      return web::Reply::json(Json{{"error", "Order sent (signature " + signature +
                                                 ") and is being confirmed; do not submit it again. " + text},
                                   {"signature", signature},
                                   {"pending_confirmation", true}},
                              502);
    }
    return error_reply(502, text);
  } catch (const std::exception& failure) {
    if (buy && !signature.empty()) {
      parts_.live_buys.end_manual_booking(signature, false);
    }
    const std::string text = redact_provider_text(parts_.env, failure.what());
    if (!signature.empty()) {
      // Answered with 500 and not 502, as the order went out and the failure came in the steps
      // after it. The key stays claimed here too.
      return web::Reply::json(Json{{"error", "Order sent (signature " + signature +
                                                 ") and is being confirmed; do not submit it again. Recording it "
                                                 "failed: " +
                                                 text},
                                   {"signature", signature},
                                   {"pending_confirmation", true}},
                              500);
    }
    return error_reply(500, text);
  }
}

void register_trade_routes(web::Router& router, ManualTrades& trades) {
  // The handler keeps a reference, so `trades` must outlive the router.
  router.post("/api/trade", [&trades](const web::Request& request) { return trades.trade(request); });
}

}  // namespace tavrin
