/*
 * Turns environment settings into one ExecutorConfig value and derives the few texts about it that
 * are displayed. read_executor_config does the reading: a malformed number throws ValueError and
 * no configuration results, while a missing or unreadable private key still gives one, with a null
 * keypair and the reason in keypair_error. executor_status then reduces that value to flags, a
 * shortened wallet and a bare host name.
 */
#include "execution_and_paper/executor_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "execution_and_paper/live_texts.h"
#include "platform/errors.h"
#include "platform/json_text.h"

namespace tavrin {
namespace {

std::string env_trimmed(const EnvStore& env, std::string_view name, std::string_view fallback = "") {
  return std::string(trim_blanks(env.get_or(name, fallback)));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string config_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Unset and blank differ: an unset name gives the fallback, a value of blanks throws.
double env_decimal(const EnvStore& env, std::string_view name, double fallback) {
  const std::optional<std::string> raw = env.get(name);
  if (!raw) {
    return fallback;
  }
  const std::string_view text = trim_blanks(*raw);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "1.5x" parses as 1.5 but stops at the x and is refused.
  // The isfinite test is needed because from_chars accepts "inf" and "nan".
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    throw ValueError(std::string(name) + " must be a decimal number");
  }
  return value;
}

int env_whole(const EnvStore& env, std::string_view name, int fallback) {
  const std::optional<std::string> raw = env.get(name);
  if (!raw) {
    return fallback;
  }
  std::string_view text = trim_blanks(*raw);
  // from_chars reads a leading minus but not a plus, so "+10" loses its sign here and reads as 10.
  // A number too large for int sets the error and is refused below.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ValueError(std::string(name) + " must be a whole number");
  }
  return value;
}

}  // namespace

std::string normalize_pumpportal_url(std::string_view value) {
  std::string url(trim_blanks(value));
  std::string bare = url;
  while (!bare.empty() && bare.back() == '/') {
    bare.pop_back();
  }
  static constexpr std::string_view SUFFIX = "/api/trade";
  // A url already ending in "/api/trade-local" fails this test, so normalizing twice changes
  // nothing. Other urls keep their trailing slashes, which were cut from the copy alone.
  if (bare.size() >= SUFFIX.size() && bare.compare(bare.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0) {
    return bare + "-local";
  }
  return url;
}

// The comparison is exact and case-sensitive: "raydium" is kept, "Raydium" becomes "auto".
std::string pool_name(std::string_view pool) {
  static constexpr std::string_view KNOWN[] = {"auto",      "bonk",     "pump",        "raydium",
                                               "launchlab", "pump-amm", "raydium-cpmm"};
  for (std::string_view name : KNOWN) {
    if (name == pool) {
      return std::string(name);
    }
  }
  return "auto";
}

std::shared_ptr<const ExecutorConfig> read_executor_config(const EnvStore& env) {
  auto config = std::make_shared<ExecutorConfig>();
  // The word "true", in any letter case, enables trading; "1" or "yes" leaves it off.
  config->enabled = config_lower(env.get_or("LIVE_TRADING_ENABLED", "false")) == "true";
  config->rpc_url = env.get_or("SOLANA_RPC_URL", SOLANA_MAINNET_RPC_URL);
  config->pumpportal_url = normalize_pumpportal_url(env.get_or("PUMPPORTAL_TRADE_URL", PUMPPORTAL_DEFAULT_URL));
  config->api_key = env_trimmed(env, "PUMPPORTAL_API_KEY");
  config->jupiter_api_key = env_trimmed(env, "JUPITER_API_KEY");
  config->jupiter_url = env_trimmed(env, "TAVRIN_JUPITER_URL");
  // Tested after trimming, so a setting of blanks also gets the default.
  if (config->jupiter_url.empty()) {
    config->jupiter_url = std::string(SWAP_SERVICE_DEFAULT_URL);
  }
  while (!config->jupiter_url.empty() && config->jupiter_url.back() == '/') {
    config->jupiter_url.pop_back();
  }
  config->public_key = env_trimmed(env, "SOLANA_PUBLIC_KEY");
  config->private_key = env_trimmed(env, "SOLANA_PRIVATE_KEY");
  config->priority_fee = env_decimal(env, "PRIORITY_FEE_SOL", 0.0005);
  config->slippage = env_decimal(env, "SLIPPAGE_PCT", 15.0);
  config->pool = config_lower(env_trimmed(env, "PUMP_POOL"));
  if (config->pool.empty()) {
    config->pool = "auto";
  }
  // Values below 5 are raised to it: 0 or -3 gives 5, 10 stays 10.
  config->wallet_cache_seconds = std::max(5, env_whole(env, "WALLET_CACHE_SECONDS", 10));

  if (config->private_key.empty()) {
    config->keypair_error = EMPTY_PRIVATE_KEY_TEXT;
  } else {
    // A bad key is recorded instead of thrown, so the remaining settings stay usable. Code that
    // needs the key pair must check the pointer for null.
    try {
      config->keypair = std::make_shared<const solana::Keypair>(solana::Keypair::from_text(config->private_key));
    } catch (const std::exception&) {
      config->keypair_error = INVALID_PRIVATE_KEY_TEXT;
    }
  }
  return config;
}

std::string short_wallet(std::string_view public_key) {
  // Sizes are unsigned, so subtracting 4 from a shorter length would wrap round; "abc" therefore
  // gives "abc...abc". From 10 characters on, head and tail no longer overlap.
  if (public_key.size() < 10) {
    return std::string(public_key.substr(0, 6)) + "..." +
           std::string(public_key.substr(public_key.size() > 4 ? public_key.size() - 4 : 0));
  }
  return std::string(public_key.substr(0, 6)) + "..." + std::string(public_key.substr(public_key.size() - 4));
}

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return "configured";
  }
  std::string_view rest = url.substr(scheme + 3);
  // The path and query go first, so that an "@" inside them is not taken for the end of the
  // credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);  // credentials are never shown
  }
  // A bracketed IPv6 host contains colons itself, so it must be handled before the port is cut:
  // "[::1]:8899" gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    rest = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) {
    return "configured";
  }
  return config_lower(std::string(rest));
}

Json executor_status(const ExecutorConfig& config) {
  const bool configured = !config.public_key.empty() && !config.private_key.empty();
  // Valid means that the loaded pair's own public key equals the configured one, not merely that
  // the private key could be read.
  const bool valid = configured && config.keypair && config.keypair->public_key_base58() == config.public_key;
  Json out = Json::object();
  out["configured"] = configured;
  out["keypair_valid"] = valid;
  out["private_key_loaded"] = !config.private_key.empty();
  out["data_api_configured"] = !config.api_key.empty();
  out["enabled_by_env"] = config.enabled;
  out["wallet"] = config.public_key.empty() ? Json(nullptr) : Json(short_wallet(config.public_key));
  out["rpc"] = url_host(config.rpc_url);
  return out;
}

}  // namespace tavrin
