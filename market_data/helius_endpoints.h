// The Helius endpoints as settings, so that users and tests can point them elsewhere:
//   TAVRIN_HELIUS_WS_URL   the Parsed Streams socket; "wss://" to any host, "ws://" only to a
//                          loopback host (tests). Default: the provider's public socket.
//   TAVRIN_HELIUS_RPC_URL  the JSON-RPC endpoint the wallet monitor reads; "https://" to any
//                          host, "http://" only to a loopback host. Default: the provider's one.
// The key travels as the query parameter "api-key" and is added by the caller
// (`helius_socket_url` for the stream), never stored in these settings.
//
// Header only; pure functions over the environment store, thread-safe.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/websocket_client.h"

namespace tavrin {

inline constexpr std::string_view HELIUS_WS_URL_SETTING = "TAVRIN_HELIUS_WS_URL";
inline constexpr std::string_view HELIUS_RPC_URL_SETTING = "TAVRIN_HELIUS_RPC_URL";
inline constexpr std::string_view HELIUS_WS_DEFAULT_URL = "wss://atlas-mainnet.helius-rpc.com/";
inline constexpr std::string_view HELIUS_RPC_DEFAULT_URL = "https://mainnet.helius-rpc.com/";

// The stream's base address (without the key). Raises ValueError for an address that is not
// "wss://", or "ws://" to a loopback host.
inline std::string helius_ws_url(const EnvStore& env) {
  std::string url = endpoint(env, HELIUS_WS_URL_SETTING, HELIUS_WS_DEFAULT_URL);
  parse_websocket_address(url);  // raises for anything the socket client would refuse
  return url;
}

// The RPC base address (without the key). Raises ValueError for an address that is not
// "https://", or "http://" to a loopback host.
inline std::string helius_rpc_url(const EnvStore& env) {
  std::string url = endpoint(env, HELIUS_RPC_URL_SETTING, HELIUS_RPC_DEFAULT_URL);
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool tls = lower.starts_with("https://");
  if (!tls && !lower.starts_with("http://")) {
    throw ValueError("Helius RPC address must use https://");
  }
  std::string_view rest = std::string_view(url).substr(tls ? 8 : 7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) {
    throw ValueError("Helius RPC address has no host");
  }
  if (!tls && !is_loopback_host(host)) {
    throw ValueError("Helius RPC address must use https:// (http:// only to this machine)");
  }
  return url;
}

}  // namespace tavrin
