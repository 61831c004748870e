/*
 * Builds two reply functions that a fake service calls later: one answers an order with an amount
 * computed by a callback, the other reports a token's supply from a table of decimals. The
 * callback and the table are moved into the closures, so a handler keeps working after the
 * caller's own variables are gone.
 */
#include "kit/paper_quote_fakes.h"

#include <cmath>

namespace tavrin::kit {

FakeHandler jupiter_order_echo(std::function<std::string(const RecordedRequest&)> out_amount) {
  return [out_amount = std::move(out_amount)](const RecordedRequest& request) {
    JupiterOrderFields order;
    order.input_mint = request.param("inputMint");
    order.output_mint = request.param("outputMint");
    order.in_amount = request.param("amount");
    order.out_amount = out_amount(request);
    return FakeReply::json(jupiter_order(order));
  };
}

RpcMethod token_supply_method(std::map<std::string, int> decimals) {
  return [decimals = std::move(decimals)](const Json& params) -> Json {
    const std::string mint = params.is_array() && !params.empty() && params[0].is_string() ? params[0].get<std::string>() : "";
    const auto found = decimals.find(mint);
    if (found == decimals.end()) {
      throw RpcFailure{-32602, "Invalid param: could not find mint"};
    }
    const double ui = 1'000'000'000.0;
    std::string raw = "1000000000";
    // The supply stays 1000000000 whole tokens whatever the decimals: six decimals append six
    // zeros.
    raw.append(static_cast<std::size_t>(found->second), '0');
    return rpc_context_value(Json{{"amount", raw},
                                  {"decimals", found->second},
                                  {"uiAmount", ui},
                                  {"uiAmountString", "1000000000"}});
  };
}

}  // namespace tavrin::kit
