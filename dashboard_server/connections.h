// The connection routes: saving wallet keys, the RPC address and provider keys, testing each
// connection, the live switch and the Helius data switch; the connection status the dashboard
// shows (also inside "/api/state"); the Jupiter key sync; and `_write_local_env`, the one
// writer of connection values (the routes' and the agent office's).
//
// Secrets are never part of a reply, an event or a log line: the status reports only whether
// each is configured, and every failure text of a connection test is redacted (the RPC
// address and the keys are secrets) before it is shown. TLS is always verified.
//
// Thread-safety: every method may run on request threads at once. Saves are serialised by
// the credential store's lock; the cached status and the credential error are guarded by
// `status_lock_` (a leaf: nothing else is taken while it is held). Network calls of the
// connection tests run in the request thread with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dashboard_server/http_types.h"
#include "platform/json.h"

namespace tavrin {

class AdvisoryService;
class DesktopCredentials;
class HeliusMonitor;
class LiveExecutor;
class LiveMarket;
class OHLCVHistory;
class PumpPortalExecutor;
class Runtime;

// What the connections read and reconfigure.
struct ConnectionParts {
  Runtime& runtime;
  DesktopCredentials& credentials;
  LiveExecutor& executor;
  // The swap executor behind `executor`: the Jupiter key sync reads and sets its key.
  PumpPortalExecutor& swap_executor;
  // Reloads the swap executor's configuration from the environment after a save.
  std::function<void()> reload_executor;
  LiveMarket& market;
  // The advisory reviews, whose connection test is the "claude" target.
  AdvisoryService& advisory;
  // The candle history the market service was built with (status, Birdeye test); null when
  // the service has none.
  OHLCVHistory* history = nullptr;
  // The credential store's failure at start ("" when none).
  std::string credential_error;
  // Its status is part of the connection status; it reconfigures after a save of its key,
  // its watch address or the wallet's public key, and runs the "helius" test.
  HeliusMonitor& wallet_monitor;
};

class ConnectionRoutes {
 public:
  explicit ConnectionRoutes(ConnectionParts parts);
  ConnectionRoutes(const ConnectionRoutes&) = delete;
  ConnectionRoutes& operator=(const ConnectionRoutes&) = delete;

  // POST "/api/connections", "/api/connections/test", "/api/connections/live", GET and POST
  // "/api/helius-data".
  void register_routes(web::Router& router);

  // The connection status, rebuilt at most once a second and after every save (it reads two
  // files and derives the wallet's public key, which a state poll must not pay for).
  Json _connection_status();
  // The source of the Jupiter key: "Keychain unavailable", "e.env", ".env", "process" or
  // "not configured".
  std::string _sync_jupiter_credential();
  // Saves connection values and tells their readers. Raises CredentialError.
  void _write_local_env(const std::map<std::string, std::string>& values);

  std::string credential_error() const;

  web::Reply save_connections(const web::Request& request);
  web::Reply test_connection(const web::Request& request);
  web::Reply set_live_trading(const web::Request& request);
  web::Reply api_helius_data(const web::Request& request);

 private:
  Json build_status();
  Json helius_snapshot() const;
  web::Reply test_wallet();
  // A failure text with every configured secret and every address taken out.
  std::string redacted(const std::string& text) const;

  ConnectionParts parts_;

  mutable std::mutex status_lock_;
  // State below is guarded by status_lock_.
  std::string credential_error_;
  std::optional<Json> status_cache_;
  double status_built_at_ = 0.0;  // monotonic seconds
  std::optional<std::string> birdeye_status_;
};

// True for a peer address of this computer.
bool _local_only(const web::Request& request);

}  // namespace tavrin
