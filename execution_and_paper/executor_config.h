// The live executor's configuration: the eleven environment values read once per
// construction or reload, plus the wallet key pair built once from them.
//
// The configuration is a plain immutable value; the executor publishes a whole new one on
// reload, so readers on other threads never see half of an old one and half of a new one.
// The secret never appears in any text this module builds.
// Thread-safe: immutable values and pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/env_store.h"
#include "platform/json.h"
#include "platform/solana.h"

namespace tavrin {

inline constexpr std::string_view PUMPPORTAL_DEFAULT_URL = "https://pumpportal.fun/api/trade-local";
inline constexpr std::string_view SOLANA_MAINNET_RPC_URL = "https://api.mainnet-beta.solana.com";
inline constexpr std::string_view SWAP_SERVICE_DEFAULT_URL = "https://api.jup.ag";
inline constexpr std::string_view SWAP_SERVICE_KEY_PORTAL = "https://portal.jup.ag";
inline constexpr const char* WRAPPED_SOL_MINT = "So11111111111111111111111111111111111111112";
inline constexpr const char* SPL_TOKEN_PROGRAM_ID = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
inline constexpr const char* TOKEN_2022_PROGRAM_ID = "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb";

struct ExecutorConfig {
  bool enabled = false;
  std::string rpc_url;
  std::string pumpportal_url;
  std::string api_key;
  std::string jupiter_api_key;
  std::string jupiter_url;  // the swap service's base address (TAVRIN_JUPITER_URL)
  std::string public_key;
  std::string private_key;
  double priority_fee = 0.0005;  // SOL per transaction
  double slippage = 15.0;        // percent
  std::string pool = "auto";
  int wallet_cache_seconds = 10;

  // Built once from `private_key`: the key pair, or why it could not be built (a fixed text
  // that never repeats the secret).
  std::shared_ptr<const solana::Keypair> keypair;
  std::string keypair_error;
};

// Reads the configuration from the environment. Raises ValueError when PRIORITY_FEE_SOL or
// SLIPPAGE_PCT is not a finite number, or WALLET_CACHE_SECONDS not a whole number.
std::shared_ptr<const ExecutorConfig> read_executor_config(const EnvStore& env);

// PUMPPORTAL_TRADE_URL as used: trimmed; ".../api/trade" (with or without a trailing "/")
// becomes ".../api/trade-local".
std::string normalize_pumpportal_url(std::string_view value);
// The pool name sent: one of the seven known names, else "auto".
std::string pool_name(std::string_view pool);

// {configured, keypair_valid, private_key_loaded, data_api_configured, enabled_by_env, wallet, rpc}.
Json executor_status(const ExecutorConfig& config);

// The wallet address as shown: first 6 characters, "...", last 4.
std::string short_wallet(std::string_view public_key);
// The host of an address ("configured" when it has none); never the path or query.
std::string url_host(std::string_view url);

}  // namespace tavrin
