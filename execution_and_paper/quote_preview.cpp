/*
 * Answers a preview request through a chain of checks that return early, then has the fill model
 * price the round trip. Access is checked before the account setting, and that before the input,
 * so a refused caller learns nothing about either. The token lookup and the pricing run only for a
 * request that passed all three.
 */
#include "execution_and_paper/quote_preview.h"

#include <cmath>

#include "platform/errors.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

PreviewReply error_reply(int status, const char* text) { return PreviewReply{status, Json{{"error", text}}}; }

}  // namespace

bool is_loopback_client(const std::optional<std::string>& address) {
  return address && (*address == "127.0.0.1" || *address == "::1");
}

PreviewReply quote_preview(const PreviewRequest& request, const Json& settings, const TokenCopyLookup& lookup,
                           PaperPricing& fill_model, const Clock& clock) {
  if (!is_loopback_client(request.client_address)) {
    return error_reply(403, "Local dashboard only");
  }
  // Either header may be absent and then does not refuse the request; a present Origin must equal
  // the server's own text exactly.
  if ((request.sec_fetch_site && *request.sec_fetch_site == "cross-site") ||
      (request.origin && *request.origin != request.server_origin)) {
    return error_reply(403, "Same-origin preview only");
  }
  const auto account = settings.is_object() ? settings.find("account") : settings.end();
  if (!settings.is_object() || account == settings.end() || *account != "paper") {
    return error_reply(409, "This preview is for paper orders");
  }
  const std::string mint = request.mint.value_or("");
  const std::optional<double> amount = request.amount_usd ? parse_decimal(*request.amount_usd) : std::nullopt;
  if (mint.empty() || mint.size() > 50 || !amount || !(*amount > 0.0) || *amount > 100000.0) {
    return error_reply(400, "Valid token and positive amount required");
  }
  std::optional<TokenRecord> token = lookup ? lookup(mint) : std::nullopt;
  const int64_t now_ms = clock.now_ms();
  // A record without a price time counts from zero, so its age far exceeds the 15-second limit. A
  // negative age, from a price stamped ahead of the clock, is refused as well.
  const int64_t age = token ? now_ms - token->price_updated_at.value_or(0) : -1;
  if (!token || token->quote_validation_status.value_or("") != "validated" || age < 0 || age > 15000) {
    return error_reply(409, "Waiting for a fresh accepted market price");
  }
  token->mint = Text(mint);
  Json audit;
  try {
    audit = fill_model.preview_round_trip(*token, *amount, fill_settings(settings));
  } catch (const ValueError&) {
    return error_reply(409, "Waiting for a route quote or pool liquidity");
  }
  audit["mint"] = mint;
  audit["quote_requested_at"] = clock.now_seconds();
  return PreviewReply{200, std::move(audit)};
}

}  // namespace tavrin
