// The guided first-run setup: the onboarding record "onboarding.json", the setup status, the
// completion route, the fixed setup page, the setup guard and the hook that records wallet
// tests, inserts the setup script into generated pages and keeps setup replies uncached.
//
// Setup moves one way: pending ({"version": 0}) or absent, then completed ({"version": 1}).
// Completion never changes the settings and never starts trading.
//
// Thread-safety: thread-safe. `setup_lock_` (re-entrant) serialises completions and is held
// across the status read and the record write; it nests outside the storage lock and never
// inside another lock of ours. `wallet_lock_` (a leaf) guards the wallet test record, which
// is replaced and read as one value. Everything the status shows is read at each call
// through the sources given at construction, never copied.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dashboard_server/http_types.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class Clock;
class EnvStore;
class FrontendApp;
class Storage;

inline constexpr std::string_view ONBOARDING_FILE = "onboarding.json";
inline constexpr int SETUP_VERSION = 1;

// What the setup reads of parts built elsewhere; each is called at every use. An unset
// function reads as "nothing there" (no error, not enabled, not configured, no wallet).
struct SetupSources {
  // The credential store's error text ("" when none).
  std::function<std::string()> credential_error;
  // The live executor's `enabled` flag.
  std::function<bool()> live_enabled;
  // The executor status's `configured`.
  std::function<bool()> wallet_configured;
  // The executor status's shortened wallet address, or null.
  std::function<Json()> wallet;
};

class DesktopSetup {
 public:
  DesktopSetup(const Clock& clock, const EnvStore& env, Storage& storage, SettingsGetter settings,
               bool existing_installation, SetupSources sources);
  DesktopSetup(const DesktopSetup&) = delete;
  DesktopSetup& operator=(const DesktopSetup&) = delete;

  // Writes the pending record for a fresh installation whose record is missing, empty or
  // unreadable, then registers the setup guard, "/setup", "/api/setup",
  // "/api/setup/complete" and the guided setup hook on `app`. Call once, last in assembly.
  void register_on(FrontendApp& app);

  // The setup status reply body.
  Json status() const;
  // POST "/api/setup/complete".
  web::Reply complete(const web::Request& request);
  // The setup guard (before-hook); nullopt for paths it does not cover.
  std::optional<web::Reply> guard(const web::Request& request) const;
  // The guided setup hook (after-hook).
  void after(const web::Request& request, web::Reply& reply);

  // Whether the current wallet values are those of a successful test less than 900 s old.
  bool wallet_tested() const;
  // SHA-256 over SOLANA_PRIVATE_KEY, SOLANA_PUBLIC_KEY and SOLANA_RPC_URL, in that order.
  std::string wallet_fingerprint() const;

  // The fixed setup page.
  static std::string setup_page();

 private:
  struct WalletTest {
    std::optional<std::string> fingerprint;
    double at = 0.0;  // monotonic seconds
  };

  Json onboarding_record() const;

  const Clock& clock_;
  const EnvStore& env_;
  Storage& storage_;
  SettingsGetter settings_;
  const bool existing_installation_;
  SetupSources sources_;

  std::recursive_mutex setup_lock_;

  mutable std::mutex wallet_lock_;
  WalletTest wallet_test_;  // guarded by wallet_lock_
};

}  // namespace tavrin
