// The wallet monitor: one wallet watched read-only over the Helius JSON-RPC (its SOL balance,
// its token holdings and its latest confirmed signatures). It never signs, never submits and
// never holds a private key; it feeds only the dashboard (the state's `onchain_monitor`, the
// connection status's `helius_monitor`) and the event list ("chain_activity" events). No
// trading decision reads it.
//
// Configuration is read from the environment at every use: `HELIUS_API_KEY` (configured when
// not blank; it rides in the RPC address's query, which is why no error text, event or log
// line ever carries the address), `HELIUS_WATCH_ADDRESS` (empty: the executor's public key)
// and `HELIUS_POLL_SECONDS` (15..3600, default 60). The RPC's base address is the setting
// `TAVRIN_HELIUS_RPC_URL`.
//
// A reconfiguration, or a change of the watched wallet or the key seen by a poll, starts
// over: the first successful poll afterwards is a silent baseline, later polls send one event
// per signature not seen before. The seen set keeps the newest few thousand signatures
// (`seen_limit`), so a wallet active for months does not grow memory without bound.
//
// Thread-safety: thread-safe. `lock_` (re-entrant) guards the state below it; the snapshot
// file is written under it (then the storage lock, see platform/lock_order.h). Network calls
// and event sending run with no lock held. `poll_lock_` is only ever tried, so one poll runs
// at a time and a second one returns at once. A poll notes the generation and the identity
// (wallet, key) before its network calls and drops its result when either moved meanwhile.
// One background thread, "helius-wallet-monitor", started by `start`; the destructor ends it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace tavrin {

class HttpClient;
class Runtime;
class Storage;

// The monitor's error kind; its text is shown to the user.
class HeliusError : public ValueError {
 public:
  explicit HeliusError(const std::string& message, std::source_location where = std::source_location::current())
      : ValueError(message, where) {}
};

inline constexpr const char* HELIUS_MONITOR_FILE = "helius_monitor.json";

// The engine's event function: (kind, message, symbol, bot, extra); never fails.
using MonitorEventSink = std::function<void(const std::string& kind, const std::string& message,
                                            const std::string& symbol, const std::string& bot, const Json& extra)>;

struct HeliusMonitorParts {
  const Runtime& runtime;  // clock, environment, HTTP client
  Storage& storage;        // "helius_monitor.json"
  // The default wallet (the executor's public key).
  std::function<std::string()> wallet_getter;
  MonitorEventSink event_sink;
  // How many seen signatures are kept (at least the 20 a poll lists).
  std::size_t seen_limit = 5000;
};

class HeliusMonitor {
 public:
  static constexpr int64_t STALE_AFTER_MS = 90000;
  static constexpr double FAILURE_PAUSE_SECONDS = 60.0;

  explicit HeliusMonitor(HeliusMonitorParts parts);
  ~HeliusMonitor();
  HeliusMonitor(const HeliusMonitor&) = delete;
  HeliusMonitor& operator=(const HeliusMonitor&) = delete;

  // A Helius key is configured (not blank).
  bool configured() const;
  // Seconds between polls: `HELIUS_POLL_SECONDS` as a whole number clamped to 15..3600;
  // unset or unreadable: 60.
  int interval() const;
  // The watched address: `HELIUS_WATCH_ADDRESS` trimmed, else the getter's value trimmed.
  std::string wallet() const;
  // 32 to 44 characters of the base58 alphabet.
  static bool valid_wallet(std::string_view text);

  // Starts over: a new generation, no snapshot, no error, a poll at the next turn, no seen
  // signatures and no identity.
  void reconfigure();
  // One call of the four allowed methods; the reply's `result`. Raises HeliusError.
  Json rpc(const std::string& method, const Json& params);
  // {ok, message} when getHealth answers "ok"; HeliusError otherwise.
  Json test();
  // The `tokens` list of the snapshot from getTokenAccountsByOwner results.
  static Json token_balances(const std::vector<Json>& results);
  // One poll; never raises.
  void poll_once();
  // The snapshot view (the stored snapshot when it belongs to the watched wallet, plus the
  // status fields).
  Json snapshot() const;
  // Starts the loop thread once; later calls do nothing.
  void start();
  // The market-services pause: the loop idles while set.
  void set_services_paused(bool paused);
  bool services_paused() const;
  // How many signatures the monitor remembers as seen.
  std::size_t seen_count() const;

 private:
  struct Identity {
    std::string wallet;
    std::string key;
    bool operator==(const Identity&) const = default;
  };

  std::string api_key() const;
  void loop();
  // Waits up to `seconds` or until the destructor asks the loop to end; true when asked.
  bool wait_for_stop(double seconds);
  void fail_locked(const std::string& text, uint64_t generation);
  void remember_locked(const std::string& signature);

  const Runtime& runtime_;
  Storage& storage_;
  std::function<std::string()> wallet_getter_;
  MonitorEventSink event_sink_;
  std::shared_ptr<HttpClient> http_;
  std::size_t seen_limit_;

  std::mutex poll_lock_;  // only tried

  mutable std::recursive_mutex lock_;
  // State below is guarded by lock_.
  uint64_t generation_ = 0;
  Json data_ = Json::object();
  std::string last_error_;
  double next_poll_ = 0.0;  // wall-clock seconds; 0: at the next turn
  std::unordered_set<std::string> seen_;
  std::deque<std::string> seen_order_;  // oldest first, for the bound on `seen_`
  Identity identity_;

  std::mutex thread_lock_;
  // State below is guarded by thread_lock_.
  bool running_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;

  std::atomic<bool> services_paused_{false};
};

}  // namespace tavrin
