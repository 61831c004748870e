// The handler logic of GET "/api/quotes/preview": a read-only buy-then-sell round trip of a
// USD amount for one token, priced by the current paper market's fill model. The web
// application registers the route and turns its request record into a `PreviewRequest`;
// this file knows nothing of the web shell.
//
// Thread-safety: `quote_preview` keeps no state; it reads the token through the caller's
// lookup (which copies the record under the market service's lock) and prices it through
// the fill model, which guards itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "execution_and_paper/paper_pricing.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

struct PreviewRequest {
  std::optional<std::string> client_address;  // the peer's address; absent when unknown
  std::optional<std::string> origin;          // the Origin header
  std::optional<std::string> sec_fetch_site;  // the Sec-Fetch-Site header
  std::string server_origin;                  // scheme, host and port, no trailing "/"
  std::optional<std::string> mint;            // query "mint"
  std::optional<std::string> amount_usd;      // query "amount_usd"
};

struct PreviewReply {
  int status = 200;
  Json body;
};

// A copy of the market service's record of `mint`, or absent.
using TokenCopyLookup = std::function<std::optional<TokenRecord>(const std::string& mint)>;

// Only the loopback addresses "127.0.0.1" and "::1" are local; no address is not local.
bool is_loopback_client(const std::optional<std::string>& address);

// The preview's answer: 403 for a client that is not local or a cross-site call, 409 off the
// paper account, 400 for a bad mint or amount, 409 while no fresh accepted price or no route
// quote or pool liquidity is there, else 200 with the round-trip audit plus `mint` and
// `quote_requested_at` (clock seconds). Failures other than the fill model's refusals reach
// the caller.
PreviewReply quote_preview(const PreviewRequest& request, const Json& settings, const TokenCopyLookup& lookup,
                           PaperPricing& fill_model, const Clock& clock);

}  // namespace tavrin
