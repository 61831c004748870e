/*
 * Answers a local client's request for a live buy preview and turns a wallet summary into the view
 * the sell side reads. The route checks the client, the selected account and the mint in that
 * order, then gives the preview service the same settings snapshot it checked, so both see one
 * account choice. Balances missing from a summary or of the wrong type become zero.
 */
#include "dashboard_server/live_quote_routes.h"

#include <string>
#include <utility>

#include "dashboard_server/frontend.h"
#include "execution_and_paper/live_quote_views.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "market_data/live_market.h"
#include "platform/errors.h"

namespace tavrin {

namespace {

constexpr std::size_t LONGEST_MINT = 64;

web::Reply refusal(int status, const std::string& text) { return web::Reply::json(Json{{"error", text}}, status); }

}  // namespace

WalletView wallet_view_of(const Json& summary, double now_seconds) {
  WalletView view;
  if (!summary.is_object()) {
    // The view keeps its default balances and time here, so the error text is what tells this case
    // from an empty wallet.
    view.error = "Wallet summary unavailable";
    return view;
  }
  const Json sol = summary.value("sol", Json(0));
  view.sol = sol.is_number() ? sol.get<double>() : 0.0;
  if (const auto tokens = summary.find("tokens"); tokens != summary.end() && tokens->is_array()) {
    for (const Json& token : *tokens) {
      if (!token.is_object() || !token.contains("mint") || !token["mint"].is_string()) {
        // A row without a text mint is skipped, while one with a bad amount stays with 0: {"mint":
        // "A", "amount": "5"} gives amount 0.0, since text is not a number.
        continue;
      }
      const Json amount = token.value("amount", Json(0));
      const Json decimals = token.value("decimals", Json(0));
      view.tokens.push_back(WalletToken{token["mint"].get<std::string>(), amount.is_number() ? amount.get<double>() : 0.0,
                                        decimals.is_number_integer() ? decimals.get<int>() : 0});
    }
  }
  view.updated_at = now_seconds;
  view.stale = summary.value("stale", false) == true;
  if (const auto error = summary.find("error"); error != summary.end() && !error->is_null()) {
    view.error = error->is_string() ? error->get<std::string>() : error->dump();
  }
  return view;
}

void register_live_quote_routes(web::Router& router, LiveQuoteRouteParts parts) {
  router.get("/api/live-quotes/preview", [parts = std::move(parts)](const web::Request& request) {
    if (!is_local_client(request)) {
      return refusal(403, std::string(LOCAL_ONLY_REFUSED));
    }
    const Json settings = parts.settings().snapshot();
    if (account_of(settings) != "live") {
      return refusal(409, "Account changed; select live again");
    }
    const std::string mint = request.query_value("mint");
    if (mint.empty() || mint.size() > LONGEST_MINT) {
      return refusal(400, "Token mint required");
    }
    try {
      // A missing amount counts as 0, but one that is present must parse; a ValueError from the
      // parse or from the preview becomes a 400 with its message.
      const Json usd = request.has_query("amount_usd") ? Json(live_quote_views::number(Json(request.query_value("amount_usd"))))
                                                       : Json(0);
      const Json result =
          parts.previews.get(parts.executor, mint, usd, Json(parts.market.cached_sol_price_usd()), settings);
      Json reply{{"account", "live"}, {"mint", mint}};
      for (const auto& [key, value] : result.items()) {
        // The reply's own account and mint stand, whatever the result holds under those keys.
        if (key != "account" && key != "mint") {
          reply[key] = value;
        }
      }
      return web::Reply::json(std::move(reply));
    } catch (const ValueError& refused) {
      return refusal(400, refused.what());
    }
  });
}

}  // namespace tavrin
