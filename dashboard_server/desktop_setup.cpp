/*
 * Serves the guided setup over HTTP and decides when it counts as finished. A before-hook refuses
 * unsuitable requests, the status route builds its reply from the stored record, settings,
 * environment and source callbacks, and the completion route checks that same status before
 * writing the record. The after-hook notices a successful wallet test in a passing reply and keeps
 * its digest and time in memory. Finishing on the live account therefore needs a fixed order: save
 * the wallet, test it, enable live execution, then complete.
 */
#include "dashboard_server/desktop_setup.h"

#include <sodium.h>

#include <array>
#include <cmath>
#include <utility>

#include "dashboard_server/frontend.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/team_tables.h"

namespace tavrin {

namespace {

constexpr double WALLET_TEST_WINDOW_SECONDS = 900.0;
constexpr std::string_view SETUP_SCRIPT_TAG = "<script defer src=\"/static/react/tavrin-setup.js\"></script>";

// The API part matches by prefix, so "/api/setup/complete" is covered, while the page must match
// exactly. The guard and the after-hook share this test and so cover the same paths.
bool is_setup_path(std::string_view path) { return path.starts_with("/api/setup") || path == "/setup"; }

// Compares as double, so 1 and 1.0 both match; a missing or non-numeric version is no match.
bool is_version(const Json& record, int version) {
  const auto it = record.find("version");
  return it != record.end() && it->is_number() && it->get<double>() == static_cast<double>(version);
}

struct StrategyName {
  std::string_view key;
  std::string_view name;
};
// The order here is the order in the status reply. An entry is listed only if its key is also in
// STRATEGIES.
constexpr std::array<StrategyName, 4> SETUP_STRATEGIES = {{
    {"momentum_breakout", "Momentum Breakout"},
    {"ema_cross", "9/21 EMA Upward Crossover"},
    {"ema_pullback", "9/21 EMA Pullback"},
    {"trend_wave", "Trend Wave"},
}};

// The status tells only whether each of these is non-empty, not its value.
constexpr std::array<std::string_view, 6> CONFIGURED_KEYS = {
    "SOLANA_PRIVATE_KEY", "PUMPPORTAL_API_KEY", "HELIUS_API_KEY",
    "BIRDEYE_API_KEY",    "JUPITER_API_KEY",    "ANTHROPIC_API_KEY",
};

constexpr std::array<std::string_view, 7> SETUP_SETTINGS = {
    "primary_strategy", "ai_trade_usd", "max_ai_trade_usd", "max_open_positions",
    "max_daily_loss_pct", "stop_loss_pct", "take_profit_pct",
};

}  // namespace

DesktopSetup::DesktopSetup(const Clock& clock, const EnvStore& env, Storage& storage, SettingsGetter settings,
                           bool existing_installation, SetupSources sources)
    : clock_(clock),
      env_(env),
      storage_(storage),
      settings_(std::move(settings)),
      existing_installation_(existing_installation),
      sources_(std::move(sources)) {}

std::string DesktopSetup::setup_page() {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
         "<title>Set up Tavrin</title>\n<link rel=\"stylesheet\" href=\"/static/react/tavrin-setup.css\">\n"
         "</head>\n<body class=\"tv-setup-page\">\n<main id=\"tavrin-setup-root\"></main>\n" +
         std::string(SETUP_SCRIPT_TAG) + "\n</body>\n</html>\n";
}

// Anything but a JSON object reads as an empty one, so callers can look up fields and setup counts
// as not completed.
Json DesktopSetup::onboarding_record() const {
  Json record = storage_.load_json(ONBOARDING_FILE, Json::object());
  return record.is_object() ? record : Json::object();
}

// Returns the 32 raw digest bytes, not hex; they serve only for equality. An unset value hashes
// like an empty one.
std::string DesktopSetup::wallet_fingerprint() const {
  // Each value is followed by a NUL, so moving characters between values changes the digest.
  std::string material;
  for (const char* name : {"SOLANA_PRIVATE_KEY", "SOLANA_PUBLIC_KEY", "SOLANA_RPC_URL"}) {
    material += env_.get_or(name, "");
    material.push_back('\0');
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(material.data()), material.size());
  // This buffer held the private key in plain text; sodium_memzero is used because the compiler
  // may drop an ordinary memset before release.
  sodium_memzero(material.data(), material.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// The record is copied under the lock, so hashing runs outside it. Changing a wallet value needs
// no explicit reset: the digests then differ and the old test stops counting.
bool DesktopSetup::wallet_tested() const {
  WalletTest test;
  {
    std::lock_guard lock(wallet_lock_);
    test = wallet_test_;
  }
  // No fingerprint means no test yet. The limit is exclusive: a test at 100 s counts at 999 s but
  // not at 1000 s.
  return test.fingerprint && *test.fingerprint == wallet_fingerprint() &&
         clock_.monotonic() - test.at < WALLET_TEST_WINDOW_SECONDS;
}

Json DesktopSetup::status() const {
  const Json record = onboarding_record();
  SharedSettings& settings = settings_();
  const bool completed = is_version(record, SETUP_VERSION);
  Json configured = Json::object();
  for (auto key : CONFIGURED_KEYS) {
    configured[std::string(key)] = !env_.get_or(key, "").empty();
  }
  Json chosen = Json::object();
  for (auto key : SETUP_SETTINGS) {
    chosen[std::string(key)] = settings.get(key, nullptr);
  }
  Json strategies = Json::array();
  for (const auto& strategy : SETUP_STRATEGIES) {
    for (auto known : STRATEGIES) {
      if (known == strategy.key) {
        strategies.push_back(Json{{"key", strategy.key}, {"name", strategy.name}});
      }
    }
  }
  // "required" for a pending record {"version": 0, "required": true} is true even once the
  // installation counts as existing: (true || false) && true. An existing installation without a
  // record gives (false || false) && true, so false. Completion clears it in both cases.
  return Json{
      {"ok", true},
      {"completed", completed},
      {"required", (flag_at(record, "required", false) || !existing_installation_) && !completed},
      {"existing_installation", existing_installation_},
      {"credential_error", sources_.credential_error ? sources_.credential_error() : std::string()},
      {"secret_storage", "macOS Keychain"},
      {"account", settings.text("account", "paper")},
      {"automated_trading", settings.flag("bot_enabled", false)},
      {"live_enabled", sources_.live_enabled ? sources_.live_enabled() : false},
      {"configured", configured},
      {"wallet", sources_.wallet ? sources_.wallet() : Json()},
      {"settings", chosen},
      {"strategies", strategies},
      {"wallet_tested", wallet_tested()},
  };
}

web::Reply DesktopSetup::complete(const web::Request& request) {
  const std::optional<Json> body = request.json_body();
  // Only the JSON literal true confirms; 1 or "true" gets the 400.
  if (!body || !body->is_object() || !body->contains("acknowledge") || (*body)["acknowledge"] != Json(true)) {
    return web::Reply::json(Json{{"error", "Review your setup and confirm to finish."}}, 400);
  }
  std::lock_guard lock(setup_lock_);
  const Json current = status();
  // Applies to every account, and the closing message that Auto Trade remains off relies on it.
  if (current["automated_trading"].get<bool>()) {
    return web::Reply::json(Json{{"error", "Turn Auto Trade off before finishing setup."}}, 409);
  }
  const std::string account = current["account"].get<std::string>();
  // Other accounts skip these checks. A credential error is answered first, so the user sees that
  // cause instead of a wallet message.
  if (account == "live") {
    const std::string credential_error = current["credential_error"].get<std::string>();
    if (!credential_error.empty()) {
      return web::Reply::json(Json{{"error", credential_error}}, 409);
    }
    const bool configured = sources_.wallet_configured ? sources_.wallet_configured() : false;
    // The test record lives only in memory, so after a restart the wallet must be tested again.
    if (!current["wallet_tested"].get<bool>() || !configured) {
      return web::Reply::json(
          Json{{"error", "Save your wallet and run Test wallet & RPC before finishing live setup."}}, 400);
    }
    if (!current["live_enabled"].get<bool>()) {
      return web::Reply::json(Json{{"error", "Confirm Enable live execution before finishing live setup."}}, 400);
    }
  }
  // Replaces the whole record, so "required" disappears with the pending one. The time is in whole
  // seconds: 1700000000999 ms is stored as 1700000000.
  storage_.save_json(ONBOARDING_FILE, Json{{"version", SETUP_VERSION},
                                           {"completed_at", static_cast<int64_t>(clock_.now_ms() / 1000)},
                                           {"account", account}});
  return web::Reply::json(Json{{"ok", true}, {"message", "Setup complete. Auto Trade remains off."}, {"account", account}});
}

std::optional<web::Reply> DesktopSetup::guard(const web::Request& request) const {
  if (!is_setup_path(request.path)) {
    return std::nullopt;
  }
  if (!is_local_client(request)) {
    return web::Reply::json(Json{{"error", "Setup is available only on this computer."}}, 403);
  }
  // Either sign of a foreign page refuses the POST; other methods skip this check.
  if (request.method == "POST" && (request.header("Sec-Fetch-Site") == "cross-site" || foreign_origin(request))) {
    return web::Reply::json(Json{{"error", "Use setup inside Tavrin."}}, 403);
  }
  return std::nullopt;
}

void DesktopSetup::after(const web::Request& request, web::Reply& reply) {
  // Status 200 alone is not enough: the request must target "wallet" and the reply must say ok. A
  // failed test leaves an earlier record in place.
  if (request.method == "POST" && request.path == "/api/connections/test" && reply.status == 200) {
    const std::optional<Json> sent = request.json_body();
    const std::optional<Json> answered = reply.json_body();
    if (sent && sent->is_object() && sent->value("target", Json()) == Json("wallet") && answered &&
        answered->is_object() && answered->value("ok", Json()) == Json(true)) {
      WalletTest test{wallet_fingerprint(), clock_.monotonic()};
      std::lock_guard lock(wallet_lock_);
      wallet_test_ = std::move(test);
    }
  }
  // A page already naming the script is left alone, so the setup page does not load it twice.
  if (reply.status == 200 && reply.generated && !reply.stream && reply.content_type.starts_with("text/html") &&
      reply.body.find("tavrin-setup.js") == std::string::npos && reply.body.find("</body>") != std::string::npos) {
    reply.body = replace_all(reply.body, "</body>", std::string(SETUP_SCRIPT_TAG) + "</body>");
  }
  if (is_setup_path(request.path)) {
    reply.set_header("Cache-Control", "no-store");
  }
}

void DesktopSetup::register_on(FrontendApp& app) {
  if (!existing_installation_) {
    // A non-empty record is kept, whether pending or completed, so a restart does not reopen a
    // finished setup.
    const Json record = storage_.load_json(ONBOARDING_FILE, Json());
    if (!record.is_object() || record.empty()) {
      storage_.save_json(ONBOARDING_FILE, Json{{"version", 0}, {"required", true}});
    }
  }
  web::Router& router = app.router();
  // The hooks and the status and completion routes capture this object, so it must outlive their
  // use by the router.
  router.before([this](web::Request& request) { return guard(request); });
  router.get("/setup", [](const web::Request&) { return web::Reply::html(setup_page()); });
  router.get("/api/setup", [this](const web::Request&) { return web::Reply::json(status()); });
  router.post("/api/setup/complete", [this](const web::Request& request) { return complete(request); });
  router.after([this](const web::Request& request, web::Reply& reply) { after(request, reply); });
}

}  // namespace tavrin
