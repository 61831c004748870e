// The language-model service's Messages endpoint as both of its clients reach it: the fixed
// HTTPS address, the connection settings read from the environment at each use, and the
// request headers.
//
// The key is a secret: it goes only into the "x-api-key" header of a request to the fixed
// service address (TLS verified by the HTTP client), or to a loopback address named by
// TAVRIN_ANTHROPIC_URL for tests. Any other override is refused before a request is made, so
// a changed setting can never send the key to another host.
//
// Thread-safe: pure functions over a thread-safe environment store.
#pragma once

#include <string>
#include <string_view>

#include "platform/env_store.h"
#include "platform/http_client.h"

namespace tavrin {

inline constexpr std::string_view ANTHROPIC_DEFAULT_URL = "https://api.anthropic.com";
inline constexpr std::string_view ANTHROPIC_URL_SETTING = "TAVRIN_ANTHROPIC_URL";
inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view DEFAULT_MODEL = "claude-haiku-4-5-20251001";
inline constexpr std::string_view MESSAGES_PATH = "/v1/messages";

// The key: ANTHROPIC_API_KEY trimmed of blanks; empty when not configured.
std::string claude_api_key(const EnvStore& env);
// The model: ANTHROPIC_MODEL trimmed; DEFAULT_MODEL when absent or blank.
std::string claude_model(const EnvStore& env);

// Whether `url` is http or https to a loopback host (127.0.0.0/8, "localhost", [::1]) with no
// user part.
bool loopback_url(std::string_view url);

// The Messages endpoint: the fixed service address, or the override when it names a loopback
// address. Raises ValueError "Claude endpoint override must be a loopback address" for any
// other override.
std::string messages_url(const EnvStore& env);

// content-type, x-api-key and anthropic-version, in that order.
HeaderList messages_headers(const std::string& key);

// The `text` of the reply's `content` entries whose `type` is "text", joined in order.
std::string reply_text(const Json& reply);

}  // namespace tavrin
