/*
 * Settles the DexScreener base address once, at construction, then sends GET requests whose full
 * URLs callers build, returning either parsed JSON or the raw body.
 */
#include "market_data/market_fetcher.h"

#include <chrono>

#include "platform/env_store.h"
#include "platform/http_client.h"

namespace tavrin {

MarketFetcher::MarketFetcher(HttpClient& http, const EnvStore& env, std::string dexscreener_url)
    : http_(http),
      dexscreener_url_(dexscreener_url.empty() ? endpoint(env, "TAVRIN_DEXSCREENER_URL", DEXSCREENER_DEFAULT_URL)
                                               : std::move(dexscreener_url)) {
  while (!dexscreener_url_.empty() && dexscreener_url_.back() == '/') {
    dexscreener_url_.pop_back();
  }
}

namespace {

// Built afresh per call, so the header `get_text` appends stays out of other requests.
RequestOptions market_request() {
  RequestOptions options;
  options.user_agent = "Tavrin/2.0";
  options.connect_timeout = std::chrono::milliseconds(8000);
  options.timeout = std::chrono::milliseconds(8000);
  return options;
}

}  // namespace

Json MarketFetcher::get(const std::string& url) const { return http_.get_json(url, market_request()); }

std::string MarketFetcher::get_text(const std::string& url) const {
  HttpRequest request{"GET", url, "", market_request()};
  request.options.headers.emplace_back("Accept", "application/json");
  return http_.fetch(request).body;
}

}  // namespace tavrin
