// `MarketFetcher`: the market service's one HTTP GET for the public market APIs, and the
// DexScreener API's paths. Every component of the market service that asks DexScreener or
// CoinGecko goes through it, so the client name, the time-outs and the error kinds are the
// same everywhere.
//
// Thread-safety: immutable after construction; `get` may be called from any thread as the
// client allows (the HTTP client is thread-safe). Never call it while holding the market
// lock: copy what the request needs, release, fetch, take the lock again and apply.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace tavrin {

class HttpClient;
class EnvStore;

// Paths of the DexScreener public API; the host is a setting (TAVRIN_DEXSCREENER_URL).
inline constexpr std::string_view DEX_SEARCH = "/latest/dex/search?q=";
inline constexpr std::string_view DEX_TOKENS = "/latest/dex/tokens/";
inline constexpr std::string_view DEX_BATCH_TOKENS = "/tokens/v1/solana/";
inline constexpr std::string_view DEX_PROFILES = "/token-profiles/latest/v1";
inline constexpr std::string_view DEX_UPDATES = "/token-profiles/recent-updates/v1";
inline constexpr std::string_view DEX_BOOSTS = "/token-boosts/latest/v1";
inline constexpr std::string_view DEXSCREENER_DEFAULT_URL = "https://api.dexscreener.com";

class MarketFetcher {
 public:
  // `dexscreener_url` empty means the setting TAVRIN_DEXSCREENER_URL, else the public host;
  // trailing slashes are dropped. `http` must outlive the fetcher.
  MarketFetcher(HttpClient& http, const EnvStore& env, std::string dexscreener_url);
  MarketFetcher(const MarketFetcher&) = delete;
  MarketFetcher& operator=(const MarketFetcher&) = delete;

  // User-Agent "Tavrin/2.0", 8 s time-out, the parsed JSON reply. Raises on every failure.
  Json get(const std::string& url) const;
  // The same request's reply text, for a caller that reads it piece by piece. Raises on a
  // failed request or an error status, as `get`.
  std::string get_text(const std::string& url) const;

  // The DexScreener base address in use, without a trailing slash.
  const std::string& dexscreener_url() const { return dexscreener_url_; }

 private:
  HttpClient& http_;
  std::string dexscreener_url_;
};

}  // namespace tavrin
