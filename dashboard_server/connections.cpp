/*
 * Serves the dashboard's settings page: it reports how each provider, the wallet and live trading
 * are set up, tests them, and saves changes. A change is validated in full into a map of
 * environment names and values, then goes through one write path that stores the map, refreshes
 * the executor and resets the parts that use the changed names. Status is rebuilt from the
 * environment and the running parts and kept briefly in a cache shared by the request threads
 * under `status_lock_`. That lock is held only for short reads and writes of the cached texts,
 * since several helpers take it themselves. Handlers that change or test something first require a
 * loopback caller.
 */
#include "dashboard_server/connections.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_team/ai_decision.h"
#include "agent_team/claude_advisory.h"
#include "dashboard_server/desktop_credentials.h"
#include "dashboard_server/env_files.h"
#include "dashboard_server/wallet_keys.h"
#include "execution_and_paper/executor.h"
#include "execution_and_paper/helius_monitor.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "market_data/birdeye_data.h"
#include "market_data/helius_market_data.h"
#include "market_data/live_market.h"
#include "market_data/ohlcv_history.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/runtime.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The wrapped SOL mint, used by the GeckoTerminal test because that test treats a token without
// pools as a failure.
constexpr std::string_view GECKO_SOL_MINT = "So11111111111111111111111111111111111111112";
constexpr std::string_view DEXSCREENER_DEFAULT = "https://api.dexscreener.com";
// Kept short so that a polling page does not rebuild the status at each call, while changes made
// elsewhere still show about a second later.
constexpr double STATUS_REUSE_SECONDS = 1.0;

// Failures share the shape {"error": text}; the HTTP status tells bad input (400), a refused
// caller (403) and a failed provider (502) apart.
web::Reply connection_error_reply(const std::string& text, int status) {
  return web::Reply::json(Json{{"error", text}}, status);
}

// Returns an owned copy, so the result stays valid after the source text is gone.
std::string trimmed(std::string_view text) { return std::string(trim_blanks(text)); }

// Unset, empty and blank-only count alike, so a key saved as spaces is reported as not configured.
bool blank(const std::optional<std::string>& value) { return !value || trimmed(*value).empty(); }

bool has_line_break(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that character. Callers trim first, so what is found here sits inside the value, where it
  // could split an entry of a line-based env file.
  return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// A body read leniently: anything but a JSON object counts as empty.
Json body_of(const web::Request& request) {
  // A missing or malformed body therefore reads as a request with no fields: a save changes
  // nothing, and a live-trading call is refused for its missing switch.
  std::optional<Json> body = request.json_body();
  return body && body->is_object() ? std::move(*body) : Json::object();
}

// The text of a body field: a string as it is, a number or boolean as JSON text, else nothing.
std::optional<std::string> field_text(const Json& body, std::string_view name) {
  // An absent field and an explicit null both mean "leave the setting as it is"; arrays and
  // objects are ignored the same way rather than reported.
  const Json* value = find_member(body, name);
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  if (value->is_number() || value->is_boolean()) {
    // The number 123 becomes the text "123" and then passes through the same checks as a typed
    // value.
    return value->dump();
  }
  return std::nullopt;
}

// true / false, as a JSON boolean or its text.
std::optional<bool> switch_value(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    // Case does not matter, so "True" is accepted, but blanks are not trimmed and the number 1 is
    // not a switch. The unsigned char parameter matters: tolower is undefined for negative char
    // values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "true") {
      return true;
    }
    if (text == "false") {
      return false;
    }
  }
  return std::nullopt;
}

// Accepts a JSON number or its text and gives nothing for the rest, including infinities and NaN,
// so callers can compare the result with their limits without further checks.
std::optional<double> numeric(const Json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (text.empty()) {
      return std::nullopt;
    }
    // stod throws both for text that starts with no number and for one out of range; the empty
    // catch lets either end in "no value".
    try {
      std::size_t used = 0;
      const double number = std::stod(text, &used);
      // stod stops at the first character it cannot use, so "15abc" would read as 15; comparing
      // the 2 used characters with the size 5 refuses it.
      if (used == text.size() && std::isfinite(number)) {
        return number;
      }
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// A whole number (no fraction) within [low, high].
std::optional<int64_t> whole_in(const Json& value, int64_t low, int64_t high) {
  // The number passes through a double, so 20, 20.0 and "20" all give 20 while 20.5 is refused.
  // The range test comes before the cast because casting a double outside int64_t is undefined.
  const std::optional<double> number = numeric(value);
  if (!number || std::floor(*number) != *number || *number < static_cast<double>(low) ||
      *number > static_cast<double>(high)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*number);
}

// Base58 text of 32 to 44 characters: the wallet monitor's address rule.
bool wallet_address_text(std::string_view text) { return HeliusMonitor::valid_wallet(text); }

// Unset and empty look the same through this helper; code that must tell them apart asks the store
// directly.
std::string env_value(const EnvStore& env, std::string_view name) { return env.get_or(name, ""); }

// The host of a URL ("https://host:port/path" -> "host"), or "" when there is none.
std::string host_of(std::string_view url) {
  // Text after the scheme such as "name:pw@node:8899/x" is cut at the slash, then after the "@",
  // then at the colon, leaving "node". The path goes first so that an "@" inside it is not taken
  // for the end of the login part. Neither login nor path reaches the status, which matters when a
  // provider puts its key there.
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return {};
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  // A bracketed IPv6 host has colons of its own, so it is kept up to its closing bracket:
  // "[::1]:8899" gives "[::1]". With no closing bracket, npos + 1 wraps to 0 and the result is
  // empty.
  if (!rest.empty() && rest.front() == '[') {
    return std::string(rest.substr(0, rest.find(']') + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Blank entries are passed over, so an empty JUPITER_API_KEY line does not hide a filled one
// further down. An empty result tells the caller to try its next source.
std::string first_jupiter_key(const fs::path& file) {
  for (const auto& [name, value] : read_env_file(file)) {
    if (name == "JUPITER_API_KEY") {
      const std::string key = trimmed(value);
      if (!key.empty()) {
        return key;
      }
    }
  }
  return {};
}

// The wallet as the executor sees it: both keys set, the pair valid, its public key.
struct WalletState {
  bool configured = false;
  bool keypair_valid = false;
  std::string public_key;
  std::string error;  // why the pair is not valid (no secret in it)
};

// Nothing is thrown to the caller: a pair that cannot be used comes back with keypair_valid false
// and a reason in `error`. That reason is either the marker "mismatch", which the handlers turn
// into their own wording, or the text of the failed derivation.
WalletState wallet_state(const EnvStore& env) {
  WalletState state;
  state.public_key = trimmed(env_value(env, "SOLANA_PUBLIC_KEY"));
  const std::string secret = env_value(env, "SOLANA_PRIVATE_KEY");
  // Both halves are needed before any check is made; with one missing, `error` stays empty and
  // only `configured` tells the caller why.
  state.configured = !state.public_key.empty() && !trimmed(secret).empty();
  if (!state.configured) {
    return state;
  }
  try {
    // The pair is proven by deriving the public key from the private one and comparing texts, so
    // no network call is needed.
    state.keypair_valid = derive_public_key(secret) == state.public_key;
    if (!state.keypair_valid) {
      state.error = "mismatch";
    }
  } catch (const std::exception& failure) {
    state.error = failure.what();
  }
  return state;
}

}  // namespace

// Compares the peer address as exact text, so other spellings of a loopback address are refused.
// The handlers call it before they read the body.
bool _local_only(const web::Request& request) {
  const std::string& address = request.remote_addr;
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

// The credential error is copied out of `parts_` because a later save clears it under the lock.
// Members are initialised in declaration order, so `parts_` has to be declared before
// `credential_error_`.
ConnectionRoutes::ConnectionRoutes(ConnectionParts parts)
    : parts_(std::move(parts)), credential_error_(parts_.credential_error) {
  // Checked here because a save calls it unconditionally; a missing reload then shows at start-up
  // and not after values were already stored.
  if (!parts_.reload_executor) {
    throw std::invalid_argument("The connection routes need the executor's reload");
  }
}

// Returns a copy made under `status_lock_`, so callers must not hold that lock when they call this
// or _sync_jupiter_credential, which uses it.
std::string ConnectionRoutes::credential_error() const {
  std::lock_guard lock(status_lock_);
  return credential_error_;
}

// Works from the values set at the moment of the call, so a key saved a moment ago is covered too.
// Known secrets are replaced first, then values that follow a label, then URLs, which catches text
// that matches no stored value.
std::string ConnectionRoutes::redacted(const std::string& text) const {
  std::vector<std::string> secrets;
  for (std::string_view name : SECRET_KEYS) {
    if (std::optional<std::string> value = parts_.runtime.env().get(name); value && !trimmed(*value).empty()) {
      // A message may quote the value as stored or as trimmed for use, so both forms are listed.
      secrets.push_back(*value);
      secrets.push_back(trimmed(*value));
    }
  }
  return omit_urls(redact_labeled_values(redact(text, secrets)));
}

// Finds the key in a fixed order: e.env, .env, the process environment, then the executor's own
// configuration. The result is a label for the status, not the key itself. With no key found,
// neither the environment nor the executor is touched.
std::string ConnectionRoutes::_sync_jupiter_credential() {
  // While stored credentials could not be read, the search is skipped and the status names the
  // keychain as the reason. A successful save of a secret lifts this state.
  if (!credential_error().empty()) {
    return "Keychain unavailable";
  }
  EnvStore& env = parts_.runtime.env();
  const fs::path root = parts_.runtime.data_root();
  std::string key;
  std::string source;
  for (const char* file : {"e.env", ".env"}) {
    key = first_jupiter_key(root / file);
    if (!key.empty()) {
      source = file;
      break;
    }
  }
  if (key.empty()) {
    key = trimmed(env_value(env, "JUPITER_API_KEY"));
    source = "process";
  }
  if (key.empty()) {
    // The source label stays "process" in this case as well, since the executor's key is the last
    // resort of the same step.
    key = trimmed(parts_.swap_executor.config()->jupiter_api_key);
  }
  if (key.empty()) {
    return "not configured";
  }
  // The executor keeps the key it was configured with until told: a key saved in a file
  // reaches its next swap only through this call (the engine trades through the same one).
  env.set("JUPITER_API_KEY", key);
  // Set even when the key is unchanged; this runs with each rebuilt status as well as after each
  // save.
  parts_.swap_executor.set_jupiter_api_key(key);
  return source;
}

Json ConnectionRoutes::helius_snapshot() const {
  // The stream client's own status when the market has one; else the saved settings and an
  // idle stream.
  const EnvStore& env = parts_.runtime.env();
  HeliusStream* stream = parts_.market.helius_stream();
  // A dynamic_cast of a null pointer gives null, so this one test covers both a market without a
  // stream and a stream of another type; both continue with the settings below.
  if (auto* client = dynamic_cast<HeliusMarketData*>(stream)) {
    return client->snapshot();
  }
  // Without a stream object only the exact text "true" counts as on.
  const bool enabled =
      stream != nullptr ? stream->enabled() : env_value(env, "TAVRIN_HELIUS_STREAM_ENABLED") == "true";
  const bool key = !blank(env.get("HELIUS_API_KEY"));
  auto whole = [&env](std::string_view name) -> Json {
    // The upper bound is half of INT64_MAX because the check runs on doubles: INT64_MAX itself
    // would round up to 2^63, and a value equal to it would pass the test and overflow the cast.
    // Unset or unusable text becomes null.
    const std::optional<int64_t> value = whole_in(Json(env_value(env, name)), 0, INT64_MAX / 2);
    return value ? Json(*value) : Json(nullptr);
  };
  Json snapshot = Json::object();
  snapshot["provider"] = "Helius";
  snapshot["enabled"] = enabled;
  snapshot["key_configured"] = key;
  snapshot["connected"] = false;
  snapshot["requested_tokens"] = 0;
  snapshot["messages"] = 0;
  snapshot["trades"] = 0;
  snapshot["rejected_events"] = 0;
  // Unset limits stay null: the stream's own defaults apply.
  snapshot["max_tokens"] = whole("TAVRIN_HELIUS_MAX_TOKENS");
  snapshot["usage"] = Json{{"daily_messages", whole("TAVRIN_HELIUS_DAILY_MESSAGES")}};
  snapshot["error"] = nullptr;
  // Being switched off is reported before a missing key, so the key is asked for only when the
  // stream is meant to run.
  snapshot["status"] = !enabled ? "Helius live token data is off"
                       : key    ? "Helius live token data is on; not connected"
                                : "Save your Helius API key in connections first.";
  return snapshot;
}

Json ConnectionRoutes::build_status() {
  // Runs first because it may write JUPITER_API_KEY into the environment; `jupiter_configured`
  // below would otherwise describe the state before the sync. Building the status is therefore not
  // a pure read.
  const std::string jupiter_source = _sync_jupiter_credential();
  const EnvStore& env = parts_.runtime.env();
  const fs::path env_path = parts_.runtime.data_root() / "e.env";
  Json status = Json::object();
  status["helius_configured"] = !blank(env.get("HELIUS_API_KEY"));
  status["helius_watch_override"] = env_value(env, "HELIUS_WATCH_ADDRESS");
  status["helius_monitor"] = parts_.wallet_monitor.snapshot();
  status["helius_trade_stream"] = helius_snapshot();
  std::string mode = env_value(env, "TAVRIN_MARKET_DATA_MODE");
  // Settings that hold only the older-style switch and no mode still get one: the mode follows the
  // switch, and without either it is "public_first".
  if (mode.empty()) {
    mode = env_value(env, "TAVRIN_PUMP_TRADE_STREAM_ENABLED") == "true" ? "pumpportal_stream" : "public_first";
  }
  status["market_data_mode"] = mode;
  const std::string provider = parts_.history != nullptr ? parts_.history->provider() : "geckoterminal";
  status["history_queue"] = parts_.history != nullptr ? static_cast<int64_t>(parts_.history->pending_count()) : 0;
  // The candle history keeps no listing of its status texts; the last texts per mint are not
  // shown until it does.
  status["history_status"] = Json::object();
  status["history_provider"] = provider == "birdeye" ? "birdeye" : "geckoterminal";
  status["discovery_provider"] = "DexScreener";
  const bool birdeye_key = !blank(env.get("BIRDEYE_API_KEY"));
  status["birdeye_configured"] = birdeye_key;
  std::string birdeye_text;
  {
    // The lock covers only the copy of the text, so the calls into the history that follow are
    // made without it.
    std::lock_guard lock(status_lock_);
    birdeye_text = birdeye_status_.value_or("");
  }
  // The result of the last Birdeye test wins over the history's own text until a save of the
  // Birdeye key or the history provider resets it.
  if (birdeye_text.empty()) {
    birdeye_text = parts_.history != nullptr ? parts_.history->birdeye_status() : "Not configured";
  }
  // Overrides both texts above: a passed test must not suggest that Birdeye supplies candles while
  // GeckoTerminal is selected.
  if (status["history_provider"] == "geckoterminal" && birdeye_key) {
    birdeye_text = "Saved key; inactive while GeckoTerminal is selected";
  }
  status["birdeye_status"] = birdeye_text;
  BirdeyeData* birdeye = parts_.history != nullptr ? parts_.history->birdeye() : nullptr;
  status["birdeye_usage"] = birdeye != nullptr ? birdeye->usage() : Json::object();
  status["jupiter_config_source"] = jupiter_source;
  status["jupiter_entry_required"] = false;
  status["jupiter_configured"] = !blank(env.get("JUPITER_API_KEY"));
  status["jupiter_quote_transport"] = true;
  status["claude_configured"] = !blank(env.get("ANTHROPIC_API_KEY"));
  status["claude_model"] = env.get_or("ANTHROPIC_MODEL", "claude-haiku-4-5-20251001");
  const WalletState wallet = wallet_state(env);
  // Means a proven pair, not merely two filled fields; `private_key_loaded` below reports the bare
  // presence of the key.
  status["wallet_configured"] = wallet.keypair_valid;
  status["wallet_keypair_valid"] = wallet.keypair_valid;
  status["private_key_loaded"] = !blank(env.get("SOLANA_PRIVATE_KEY"));
  std::error_code error;
  // The overload with an error code returns false on a file system failure instead of throwing, so
  // an unreadable directory does not cost the page its whole status.
  status["env_file_exists"] = fs::exists(env_path, error);
  status["env_file_path"] = env_path.string();
  status["wallet"] = wallet.public_key.empty() ? Json(nullptr) : Json(short_key(wallet.public_key));
  const std::optional<std::string> rpc = env.get("SOLANA_RPC_URL");
  status["rpc_configured"] = !blank(rpc);
  // An unset address shows the host of the public default, which is also what the wallet test
  // would use.
  const std::string host = host_of(blank(rpc) ? std::string(PUBLIC_RPC_URL) : trimmed(*rpc));
  // An address without a recognisable host is shown as "configured", so its raw text is not sent
  // to the page.
  status["rpc_host"] = host.empty() ? "configured" : host;
  status["pump_trade_stream"] = parts_.market.trade_stream_status();
  status["pumpportal_data_key_configured"] = !blank(env.get("PUMPPORTAL_API_KEY"));
  status["live_enabled"] = parts_.executor.enabled();
  return status;
}

Json ConnectionRoutes::_connection_status() {
  const double now = parts_.runtime.clock().monotonic();
  {
    std::lock_guard lock(status_lock_);
    // A status built at 100.0 is reused at 100.9 and rebuilt at 101.0. The last condition drops
    // the cache if the clock reads earlier than the build time, which would otherwise make the age
    // negative and always fresh.
    if (status_cache_ && now - status_built_at_ < STATUS_REUSE_SECONDS && now >= status_built_at_) {
      return *status_cache_;
    }
  }
  // Built without the lock, because build_status takes `status_lock_` itself and asks many other
  // parts. Callers that arrive together may each build one; the last to finish is kept.
  Json status = build_status();
  std::lock_guard lock(status_lock_);
  status_cache_ = status;
  // The age counts from before the build, so a slow build shortens the time the result is reused.
  status_built_at_ = now;
  return status;
}

void ConnectionRoutes::_write_local_env(const std::map<std::string, std::string>& values) {
  // Comes first: if storing throws, nothing below runs and the running parts keep their present
  // settings.
  parts_.credentials.save(parts_.runtime.data_root(), values);
  const bool any_secret =
      std::any_of(values.begin(), values.end(), [](const auto& entry) { return is_secret_key(entry.first); });
  {
    std::lock_guard lock(status_lock_);
    if (any_secret) {
      // Must happen before the Jupiter sync below, which returns early while an error is recorded.
      credential_error_.clear();
    }
    // Dropped here so that the status in the reply to this save is built anew and not up to a
    // second old.
    status_cache_.reset();
  }
  // The steps below run only for the names that concern them, so that saving one provider's key
  // does not disturb another's connection.
  auto among = [&values](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&values](std::string_view name) { return values.contains(std::string(name)); });
  };
  // The Jupiter key is synced first: the executor's reload reads it with the other values.
  _sync_jupiter_credential();
  parts_.reload_executor();
  if (among({"BIRDEYE_API_KEY", "TAVRIN_HISTORY_PROVIDER"})) {
    // The candle history reads its provider and key from the environment at each request.
    std::lock_guard lock(status_lock_);
    birdeye_status_.reset();
  }
  if (among({"HELIUS_API_KEY", "HELIUS_WATCH_ADDRESS", "SOLANA_PUBLIC_KEY"})) {
    // The public wallet key is in this list beside the watch address, so a change of wallet
    // reaches the monitor too.
    parts_.wallet_monitor.reconfigure();
  }
  const bool helius_change = std::any_of(values.begin(), values.end(), [](const auto& entry) {
    // The prefix takes in the switch and both limits, so a new setting named this way is applied
    // without a change here.
    return entry.first == "HELIUS_API_KEY" || entry.first.starts_with("TAVRIN_HELIUS_");
  });
  if (helius_change) {
    if (auto* client = dynamic_cast<HeliusMarketData*>(parts_.market.helius_stream())) {
      client->reconfigure();  // reconnects with the saved values at its next pass
    }
  }
  if (among({"PUMPPORTAL_API_KEY", "TAVRIN_PUMP_TRADE_STREAM_ENABLED"})) {
    // The socket loop reconnects with the new values once the open socket is gone.
    parts_.market.close_pump_socket();
    parts_.market.trade_stream().set_connected(false);
  }
}

// Checks all fields before anything is stored: each refusal returns while the values are still
// only in `collected`, so a request with one bad field changes nothing. Later steps may replace
// entries of earlier ones, which makes their order part of the rules.
web::Reply ConnectionRoutes::save_connections(const web::Request& request) {
  if (!_local_only(request)) {
    return connection_error_reply("Connection settings can only be changed from this computer.", 403);
  }
  const Json body = body_of(request);
  const EnvStore& env = parts_.runtime.env();
  std::map<std::string, std::string> collected;

  // 1. Key fields; an empty field never clears a stored value.
  static constexpr std::pair<std::string_view, std::string_view> KEY_FIELDS[] = {
      {"helius_api_key", "HELIUS_API_KEY"},         {"birdeye_api_key", "BIRDEYE_API_KEY"},
      {"claude_api_key", "ANTHROPIC_API_KEY"},      {"jupiter_api_key", "JUPITER_API_KEY"},
      {"pumpportal_api_key", "PUMPPORTAL_API_KEY"}, {"solana_public_key", "SOLANA_PUBLIC_KEY"},
      {"solana_private_key", "SOLANA_PRIVATE_KEY"},
  };
  for (const auto& [field, name] : KEY_FIELDS) {
    const std::optional<std::string> raw = field_text(body, field);
    if (!raw) {
      continue;
    }
    const std::string value = trimmed(*raw);
    if (value.empty()) {
      continue;
    }
    // Only these three keys are refused for blanks inside; the other fields go on to the length
    // and line-break checks alone.
    const bool spaced_key = field == "helius_api_key" || field == "birdeye_api_key" || field == "jupiter_api_key";
    if (spaced_key && std::any_of(value.begin(), value.end(), [](unsigned char c) { return std::isspace(c); })) {
      return connection_error_reply("API key must not contain spaces or newlines.", 400);
    }
    if (value.size() > 4096) {
      return connection_error_reply(std::string(field) + " is too long.", 400);
    }
    if (has_line_break(value)) {
      return connection_error_reply(std::string(field) + " must not contain line breaks.", 400);
    }
    collected[std::string(name)] = value;
  }
  // Looks at the collected values as well as the saved ones, so a request can bring the PumpPortal
  // key and switch its stream on together. This is why the key fields are read first.
  const bool pump_key = collected.contains("PUMPPORTAL_API_KEY") || !blank(env.get("PUMPPORTAL_API_KEY"));
  // Read from the saved settings: Helius streaming is switched through its own route, so it has to
  // be off before this request arrives.
  const bool helius_stream_on = env_value(env, "TAVRIN_HELIUS_STREAM_ENABLED") == "true";

  // 2. The trade stream switch.
  if (const Json* field = find_member(body, "pump_trade_stream_enabled"); field != nullptr) {
    const std::optional<bool> on = switch_value(*field);
    if (!on) {
      return connection_error_reply("Trade stream switch must be true or false", 400);
    }
    if (*on && helius_stream_on) {
      return connection_error_reply(
          "Turn Helius live token data off before selecting PumpPortal trade streaming.", 400);
    }
    if (*on && !pump_key) {
      return connection_error_reply("Save a PumpPortal key before enabling paid trade data", 400);
    }
    // Switch and mode are written as a pair, here and in step 5, so the two cannot disagree after
    // a save.
    collected["TAVRIN_PUMP_TRADE_STREAM_ENABLED"] = *on ? "true" : "false";
    collected["TAVRIN_MARKET_DATA_MODE"] = *on ? "pumpportal_stream" : "public_first";
  }

  // 3. Whole-number fields.
  struct Whole {
    std::string_view field;
    std::string_view name;
    int64_t low;
    int64_t high;
  };
  static constexpr Whole WHOLE_FIELDS[] = {
      {"pump_stream_max_tokens", "TAVRIN_PUMP_STREAM_MAX_TOKENS", 1, 100},
      {"pump_scout_slots", "TAVRIN_PUMP_SCOUT_SLOTS", 0, 100},
      {"pump_scout_seconds", "TAVRIN_PUMP_SCOUT_SECONDS", 10, 3600},
  };
  for (const Whole& rule : WHOLE_FIELDS) {
    const Json* field = find_member(body, rule.field);
    if (field == nullptr) {
      continue;
    }
    // A value outside the limits is refused, not pulled to the nearest one: 101 for
    // `pump_stream_max_tokens` is an error and does not become 100.
    const std::optional<int64_t> value = whole_in(*field, rule.low, rule.high);
    if (!value) {
      return connection_error_reply(std::string(rule.field) + " must be an integer from " +
                                        std::to_string(rule.low) + " to " + std::to_string(rule.high),
                                    400);
    }
    collected[std::string(rule.name)] = std::to_string(*value);
  }

  // 4. The wallet monitor's poll interval (a fraction is cut off).
  if (const Json* field = find_member(body, "helius_poll_seconds"); field != nullptr) {
    const std::optional<double> number = numeric(*field);
    // The cut comes before the range check: 3600.9 becomes 3600 and passes, while 14.9 becomes 14
    // and is refused.
    const double seconds = number ? std::trunc(*number) : 0.0;
    if (!number || seconds < 15 || seconds > 3600) {
      return connection_error_reply("Helius poll interval must be 15–3,600 seconds.", 400);
    }
    collected["HELIUS_POLL_SECONDS"] = std::to_string(static_cast<int64_t>(seconds));
  }

  // 5. The market-data mode; it wins over the switch of step 2.
  if (const Json* field = find_member(body, "market_data_mode"); field != nullptr) {
    // A value that is not a string becomes empty text and is refused by the comparison below,
    // where null is refused as well.
    const std::string mode = field->is_string() ? field->get<std::string>() : std::string();
    if (mode != "public_first" && mode != "pumpportal_stream") {
      return connection_error_reply("Select public-first or metered PumpPortal data", 400);
    }
    if (mode == "pumpportal_stream" && helius_stream_on) {
      return connection_error_reply(
          "Turn Helius live token data off before selecting PumpPortal trade streaming.", 400);
    }
    if (mode == "pumpportal_stream" && !pump_key) {
      return connection_error_reply("Save a PumpPortal key before enabling metered trade data", 400);
    }
    // Replaces what the switch stored: with the switch true and the mode "public_first", the mode
    // is saved and the stream is off.
    collected["TAVRIN_MARKET_DATA_MODE"] = mode;
    collected["TAVRIN_PUMP_TRADE_STREAM_ENABLED"] = mode == "pumpportal_stream" ? "true" : "false";
  }

  // 6. The candle-history provider.
  if (const Json* field = find_member(body, "history_provider"); field != nullptr) {
    const std::string provider = field->is_string() ? field->get<std::string>() : std::string();
    if (provider != "geckoterminal" && provider != "birdeye") {
      return connection_error_reply("Select GeckoTerminal or Birdeye history.", 400);
    }
    collected["TAVRIN_HISTORY_PROVIDER"] = provider;
  }

  // 7. The watched wallet (empty text clears it).
  if (const std::optional<std::string> raw = field_text(body, "helius_watch_address")) {
    // Unlike the key fields, an empty text is stored here, since that is how a watched address is
    // removed; leaving the field out or sending null keeps it.
    const std::string address = trimmed(*raw);
    if (!address.empty() && !wallet_address_text(address)) {
      return connection_error_reply("Enter a valid Solana public wallet address.", 400);
    }
    collected["HELIUS_WATCH_ADDRESS"] = address;
  }

  // 8. Birdeye's daily request budget.
  if (const Json* field = find_member(body, "birdeye_daily_limit"); field != nullptr) {
    const std::optional<int64_t> limit = whole_in(*field, 1, 50000);
    if (!limit) {
      return connection_error_reply("Birdeye daily budget must be between 1 and 50,000 requests.", 400);
    }
    collected["BIRDEYE_DAILY_REQUEST_LIMIT"] = std::to_string(*limit);
  }

  // 9. The advisory model name.
  if (const std::optional<std::string> raw = field_text(body, "claude_model")) {
    const std::string model = trimmed(*raw);
    // An empty name keeps the saved model instead of clearing it.
    if (!model.empty()) {
      const bool valid = model.size() <= 100 && std::all_of(model.begin(), model.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '.' || c == '_' || c == '-';
                         });
      if (!valid) {
        return connection_error_reply("Invalid Claude model name.", 400);
      }
      collected["ANTHROPIC_MODEL"] = model;
    }
  }

  // 10. The RPC address.
  if (const std::optional<std::string> raw = field_text(body, "solana_rpc_url")) {
    const std::string url = trimmed(*raw);
    if (!url.empty()) {
      // Only the form of the address is checked, not whether anything answers there; the wallet
      // test does that.
      if (!url.starts_with("https://") || url.size() > 500 || has_line_break(url) ||
          std::any_of(url.begin(), url.end(), [](unsigned char c) { return std::isspace(c) || c < 0x20; })) {
        return connection_error_reply("RPC URL must be a valid HTTPS URL.", 400);
      }
      collected["SOLANA_RPC_URL"] = url;
    }
  }

  // 11. The wallet pair: the public key is always the one the private key derives.
  const bool body_public = collected.contains("SOLANA_PUBLIC_KEY");
  const bool body_private = collected.contains("SOLANA_PRIVATE_KEY");
  if (body_public || body_private) {
    // The half that was not sent is taken from the saved settings, so the pair is judged as it
    // would stand after the save.
    const std::string secret =
        body_private ? collected["SOLANA_PRIVATE_KEY"] : trimmed(env_value(env, "SOLANA_PRIVATE_KEY"));
    const std::string given =
        body_public ? collected["SOLANA_PUBLIC_KEY"] : trimmed(env_value(env, "SOLANA_PUBLIC_KEY"));
    if (!secret.empty()) {
      std::string derived;
      try {
        derived = derive_public_key(secret);
      } catch (const std::exception&) {
        return connection_error_reply("Invalid Solana private key format. Nothing was saved.", 400);
      }
      // With only a private key sent, the saved public key counts as the given one, so moving to
      // another wallet needs both fields in one request.
      if (!given.empty() && given != derived) {
        return connection_error_reply(
            "The wallet public key does not match the private key. Nothing was saved.", 400);
      }
      // Stored even when only the private key was sent, so the saved pair always matches.
      collected["SOLANA_PUBLIC_KEY"] = derived;
    } else if (!is_public_key(given)) {
      // Reached when no private key is sent or saved. A public key alone is then acceptable, but
      // with nothing to derive it from, only its form can be checked.
      return connection_error_reply("The wallet public key is not a valid Solana address. Nothing was saved.",
                                    400);
    }
  }

  // 12. Save what was collected.
  if (!collected.empty()) {
    _write_local_env(collected);
  }
  return web::Reply::json(Json{{"ok", true},
                               {"connections", _connection_status()},
                               {"message", "Connection settings saved locally. Secret values are hidden."}});
}

// Proves the key pair locally first and contacts the RPC only for a valid pair, so a wrong key is
// told apart (400) from a node that does not answer (502).
web::Reply ConnectionRoutes::test_wallet() {
  const EnvStore& env = parts_.runtime.env();
  const WalletState wallet = wallet_state(env);
  if (!wallet.configured) {
    return connection_error_reply("Save a valid Solana public/private keypair first.", 400);
  }
  if (!wallet.keypair_valid) {
    if (wallet.error == "mismatch") {
      return connection_error_reply("Wallet public key does not match private key.", 400);
    }
    return connection_error_reply(wallet.error, 400);
  }
  // A fresh balance read over the configured RPC (the public address by default).
  std::string rpc = trimmed(env_value(env, "SOLANA_RPC_URL"));
  if (rpc.empty()) {
    rpc = std::string(PUBLIC_RPC_URL);
  }
  double sol = 0.0;
  try {
    std::shared_ptr<HttpClient> http = parts_.runtime.http_client();
    RequestOptions options;
    options.timeout = std::chrono::milliseconds(8000);
    // The RPC address may carry an access key, so it is handed to the client as a secret.
    options.secrets = {rpc};
    const Json reply = http->post_json(
        rpc,
        Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "getBalance"}, {"params", Json::array({wallet.public_key})}},
        options);
    // Some servers send "error": null beside a good result; only a non-null member is a failure.
    // The throw joins the handler below, so it is redacted like a network failure.
    if (const Json* failure = find_member(reply, "error"); failure != nullptr && !failure->is_null()) {
      throw RuntimeError(failure->is_object() ? string_at(*failure, "message", failure->dump()) : failure->dump());
    }
    const Json* result = find_member(reply, "result");
    const Json* value = result != nullptr ? find_member(*result, "value") : nullptr;
    if (value == nullptr || !value->is_number()) {
      throw RuntimeError("the RPC reply has no balance");
    }
    // The balance arrives in lamports, 10^9 to one SOL: 2500000000 gives 2.5.
    sol = value->get<double>() / 1e9;
  } catch (const std::exception& failure) {
    // Redaction comes before the cut below; a secret cut in half would no longer match its stored
    // value and part of it would be shown.
    std::string text = redacted(failure.what());
    // The limit is 250 bytes of failure text plus the length of the fixed prefix, so the prefix
    // does not use up room for the cause.
    return connection_error_reply(
        ("RPC connection failed: " + text).substr(0, 250 + std::string("RPC connection failed: ").size()),
        502);
  }
  return web::Reply::json(Json{{"ok", true},
                               {"message", "Wallet and RPC connection successful"},
                               {"wallet", short_key(wallet.public_key)},
                               {"sol_balance", sol}});
}

// Each target makes its own provider call and words its own result. What a branch does not catch
// itself ends in the outer handler as a redacted 502, so a provider failure does not escape the
// route.
web::Reply ConnectionRoutes::test_connection(const web::Request& request) {
  if (!_local_only(request)) {
    return connection_error_reply("Connection tests can only be run from this computer.", 403);
  }
  const Json body = body_of(request);
  const std::string target = string_at(body, "target");
  const EnvStore& env = parts_.runtime.env();
  try {
    if (target == "geckoterminal") {
      std::string base = env.get_or("TAVRIN_GECKOTERMINAL_URL", std::string(GECKOTERMINAL_DEFAULT_URL));
      // Trailing slashes are removed so that joining the path does not give a double slash.
      while (base.ends_with("/")) {
        base.pop_back();
      }
      const Json reply =
          parts_.market._fetch(base + "/api/v2/networks/solana/tokens/" + std::string(GECKO_SOL_MINT) + "/pools?page=1");
      const Json* data = find_member(reply, "data");
      // An empty list counts as a failure, because it would not show that the service delivers
      // usable data.
      if (data == nullptr || !data->is_array() || data->empty()) {
        return connection_error_reply("GeckoTerminal returned no SOL pools.", 502);
      }
      return web::Reply::json(
          Json{{"ok", true}, {"message", "GeckoTerminal public API connected; no API key required."}});
    }
    if (target == "dexscreener") {
      std::string base = parts_.market.dexscreener_url();
      if (base.empty()) {
        base = std::string(DEXSCREENER_DEFAULT);
      }
      const Json reply = parts_.market._fetch(base + "/token-profiles/latest/v1");
      if (!reply.is_array() && !reply.is_object()) {
        return connection_error_reply("DexScreener response was unexpected.", 502);
      }
      return web::Reply::json(
          Json{{"ok", true}, {"message", "DexScreener public discovery API connected; no API key required."}});
    }
    if (target == "birdeye") {
      BirdeyeData* birdeye = parts_.history != nullptr ? parts_.history->birdeye() : nullptr;
      if (birdeye == nullptr) {
        return connection_error_reply("Birdeye history is not available in this build.", 502);
      }
      try {
        // The provider is called before the lock is taken, so a slow answer does not hold up other
        // requests for the status. The outcome is then remembered and the cache dropped, so the
        // next status shows it.
        Json reply = birdeye->test();
        std::lock_guard lock(status_lock_);
        birdeye_status_ = "Connected; test passed";
        status_cache_.reset();
        return web::Reply::json(std::move(reply));
      } catch (const std::exception& failure) {
        // The text is redacted before it is stored, since the status shows it again later.
        const std::string text = redacted(failure.what());
        std::lock_guard lock(status_lock_);
        birdeye_status_ = text;
        status_cache_.reset();
        return connection_error_reply(text, 502);
      }
    }
    if (target == "wallet") {
      return test_wallet();
    }
    if (target == "helius") {
      try {
        return web::Reply::json(parts_.wallet_monitor.test());
      } catch (const HeliusError& failure) {
        return connection_error_reply(failure.what(), 502);
      }
    }
    if (target == "claude") {
      // The probe reviews no trade; the key goes only to the model's own endpoint.
      try {
        // Only the two expected kinds of failure are caught here; others go to the outer handler,
        // which also limits their length.
        return web::Reply::json(parts_.advisory.test_connection());
      } catch (const ValueError& failure) {
        return connection_error_reply(redacted(failure.what()), 502);
      } catch (const AIDecisionError& failure) {
        return connection_error_reply(redacted(failure.what()), 502);
      }
    }
  } catch (const std::exception& failure) {
    return connection_error_reply(redacted(failure.what()).substr(0, 400), 502);
  }
  // Reached when the target matches none of the names above.
  return connection_error_reply("Choose a valid connection target.", 400);
}

// Switching on requires a complete wallet, a PumpPortal key and a proven pair, checked in that
// order; switching off skips these checks, so a broken wallet cannot keep live trading on.
web::Reply ConnectionRoutes::set_live_trading(const web::Request& request) {
  if (!_local_only(request)) {
    return connection_error_reply("Live trading can only be changed from this computer.", 403);
  }
  const Json body = body_of(request);
  const Json* field = find_member(body, "enabled");
  // Stricter than the other switches: only a JSON boolean counts, and the text "true" is refused.
  const std::optional<bool> enabled = field != nullptr && field->is_boolean() ? std::optional<bool>(field->get<bool>())
                                                                            : std::nullopt;
  if (!enabled) {
    return connection_error_reply("Live execution must be on or off.", 400);
  }
  if (*enabled) {
    const EnvStore& env = parts_.runtime.env();
    const WalletState wallet = wallet_state(env);
    if (!wallet.configured) {
      return connection_error_reply("Connect and validate your Solana wallet first.", 400);
    }
    if (blank(env.get("PUMPPORTAL_API_KEY"))) {
      return connection_error_reply(
          "Connect a PumpPortal API key for token-trade streaming. New-token discovery is public, but the "
          "agents "
          "need buy/sell momentum data for autonomous live trading.",
          400);
    }
    if (!wallet.keypair_valid) {
      if (wallet.error == "mismatch") {
        return connection_error_reply("Wallet public/private keys do not match.", 400);
      }
      return connection_error_reply("Wallet validation failed: " + wallet.error, 400);
    }
  }
  // Uses the common write path because its executor reload is what makes the new value take effect
  // in the running program.
  _write_local_env({{"LIVE_TRADING_ENABLED", *enabled ? "true" : "false"}});
  return web::Reply::json(Json{{"ok", true},
                               {"connections", _connection_status()},
                               {"message", *enabled ? "Live execution enabled" : "Live execution disabled"}});
}

// Serves both methods: anything but POST only reads the snapshot, and a POST follows the same rule
// as the general save, with all fields checked before one write.
web::Reply ConnectionRoutes::api_helius_data(const web::Request& request) {
  if (!_local_only(request)) {
    return connection_error_reply("Local access only.", 403);
  }
  if (request.method != "POST") {
    return web::Reply::json(helius_snapshot());
  }
  const Json body = body_of(request);
  const EnvStore& env = parts_.runtime.env();
  std::map<std::string, std::string> collected;
  if (const Json* field = find_member(body, "enabled"); field != nullptr) {
    const std::optional<bool> on = switch_value(*field);
    if (!on) {
      return connection_error_reply("Helius streaming must be on or off.", 400);
    }
    // The key must already be saved, as this route has no field for one.
    if (*on && blank(env.get("HELIUS_API_KEY"))) {
      return connection_error_reply("Save your Helius API key in connections first.", 400);
    }
    collected["TAVRIN_HELIUS_STREAM_ENABLED"] = *on ? "true" : "false";
    // Helius and PumpPortal streaming exclude each other: turning Helius on turns the other off
    // here, whereas the general save refuses the opposite change. Turning Helius off does not
    // bring PumpPortal back.
    if (*on) {
      collected["TAVRIN_PUMP_TRADE_STREAM_ENABLED"] = "false";
      collected["TAVRIN_MARKET_DATA_MODE"] = "public_first";
    }
  }
  struct Whole {
    std::string_view field;
    std::string_view name;
    int64_t low;
    int64_t high;
  };
  static constexpr Whole FIELDS[] = {
      {"max_tokens", "TAVRIN_HELIUS_MAX_TOKENS", 1, 100},
      {"daily_messages", "TAVRIN_HELIUS_DAILY_MESSAGES", 100, 10000000},
  };
  for (const Whole& rule : FIELDS) {
    const Json* field = find_member(body, rule.field);
    if (field == nullptr) {
      continue;
    }
    const std::optional<int64_t> value = whole_in(*field, rule.low, rule.high);
    if (!value) {
      return connection_error_reply(std::string(rule.field) + " must be an integer from " +
                                        std::to_string(rule.low) + " to " + std::to_string(rule.high) + ".",
                                    400);
    }
    collected[std::string(rule.name)] = std::to_string(*value);
  }
  if (!collected.empty()) {
    _write_local_env(collected);
  }
  // The snapshot is taken after the write, and a request without known fields also gets this
  // reply, with the settings as they were.
  return web::Reply::json(Json{{"ok", true}, {"message", "Settings saved"}, {"stream", helius_snapshot()}});
}

// The handlers capture `this`, so this object must outlive the router's use of them.
void ConnectionRoutes::register_routes(web::Router& router) {
  router.post("/api/helius-data", [this](const web::Request& request) { return api_helius_data(request); });
  router.get("/api/helius-data", [this](const web::Request& request) { return api_helius_data(request); });
  router.post("/api/connections", [this](const web::Request& request) { return save_connections(request); });
  router.post("/api/connections/test", [this](const web::Request& request) { return test_connection(request); });
  router.post("/api/connections/live", [this](const web::Request& request) { return set_live_trading(request); });
}

}  // namespace tavrin
