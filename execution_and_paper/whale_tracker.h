// The whale tracker: up to 10 outside wallets the user names. Their confirmed transactions
// become buy and sell events of single tokens (`parse_swap`), and their confirmed balances say
// which of the tokens they traded they still hold (`reconcile_positions`). Read-only: it has no
// signer, never trades, and nothing in the trading path reads it.
//
// Every RPC call goes through the executor's JSON-RPC call (so to the configured Solana RPC);
// token names come from the market service's registry, else from DexScreener's
// "/latest/dex/tokens/" through the market service's fetch. A new wallet takes a baseline at
// its first poll (its existing history is never reported); later polls catch up on at most
// 1000 newer signatures and handle at most 8 transactions per pass. The state is kept in
// "whale_tracking.json" (wallets with their cursors and queues, the newest 1000 events).
//
// Thread-safety: thread-safe. `lock_` (re-entrant) guards `wallets_` and `events_`; every RPC
// call and DexScreener lookup runs with it released, and the file is written under it (then
// the storage lock, see platform/lock_order.h). A poll and a reconciliation each work on a copy
// of one wallet's record and write back only into the record object they copied from (records
// are shared pointers, so a wallet removed or re-added meanwhile is a different object), and
// only the fields they own. Two threads, "tavrin-whale-balances" (reconciliation every 5 s,
// always) and "tavrin-whale-tracker" (swap polling every 5 s while the session runs), started
// by `start`; the destructor ends them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "execution_and_paper/executor_config.h"
#include "platform/json.h"

namespace tavrin {

class Clock;
class LiveMarket;
class Storage;

inline constexpr const char* WHALE_TRACKING_FILE = "whale_tracking.json";
// The quote assets besides wrapped SOL (WRAPPED_SOL_MINT, executor_config.h): USDC and USDT.
// Every other mint is a traded asset.
inline constexpr std::string_view STABLES[] = {"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                                               "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB"};

// A token's name and symbol as the registry or DexScreener knows them (empty when unknown).
struct TokenNames {
  std::string name;
  std::string symbol;
};
using TokenNamesLookup = std::function<std::optional<TokenNames>(const std::string& mint)>;

// What the tracker reads of the market service.
class WhaleMarket {
 public:
  virtual ~WhaleMarket() = default;
  // The cached SOL/USD rate; 0 when unknown.
  virtual double cached_sol_price_usd() const = 0;
  // The registry's name and symbol of a mint (read under the market lock); none when the
  // registry has no record of it.
  virtual std::optional<TokenNames> token_names(const std::string& mint) const = 0;
  // One GET of a DexScreener path ("/latest/dex/tokens/<mint>") through the service's fetch;
  // raises on any failure.
  virtual Json dexscreener(const std::string& path) = 0;
};

// The market service as the tracker reads it.
std::unique_ptr<WhaleMarket> whale_market_of(LiveMarket& market);

// (method, params) -> the JSON-RPC `result`; raises on an error answer or a failed call.
using WhaleRpc = std::function<Json(const std::string& method, const Json& params)>;

// A 32-byte Solana address: 32 to 44 base58 characters that decode to exactly 32 bytes.
bool valid_address(std::string_view text);

// The swap one confirmed transaction of `wallet` made: no event or one. `now_ms` stamps
// `observed_at` (and `timestamp` when the transaction has no block time).
std::vector<Json> parse_swap(const Json& tx, const std::string& wallet, const std::string& signature, double sol_usd,
                             const TokenNamesLookup& metadata, int64_t now_ms);

struct WhaleTrackerParts {
  const Clock& clock;
  Storage& storage;  // "whale_tracking.json"
  WhaleRpc rpc;
  // True while swap polling may run (the market-services session is "running").
  std::function<bool()> enabled;
  WhaleMarket& market;
};

class WhaleTracker {
 public:
  static constexpr std::size_t MAX_WALLETS = 10;
  static constexpr std::size_t MAX_EVENTS = 1000;
  static constexpr std::size_t SNAPSHOT_EVENTS = 500;
  static constexpr std::size_t ROWS_PER_PASS = 8;
  static constexpr int64_t VERIFIED_WITHIN_MS = 20000;

  explicit WhaleTracker(WhaleTrackerParts parts);
  ~WhaleTracker();
  WhaleTracker(const WhaleTracker&) = delete;
  WhaleTracker& operator=(const WhaleTracker&) = delete;

  // Raises ValueError for an invalid address or an eleventh wallet; a tracked address is
  // left as it is (label included).
  void add(const std::string& address, const std::string& label = {});
  // Drops the wallet (an untracked address is no error); its events stay.
  void remove(const std::string& address);
  Json snapshot() const;
  // Writes the file; the caller holds the tracker lock.
  void persist();
  // Starts each of the two threads that is not alive.
  void start();

  // One swap poll of a wallet; raises on any failure (the record's cursor and queue stay).
  void poll_wallet(const std::string& address);
  // `poll_wallet`, a failure shown as the wallet's status (what the tracker thread runs).
  void poll_wallet_reported(const std::string& address);
  // One balance reconciliation of a wallet; never raises.
  void reconcile_positions(const std::string& address);

  // The tracked addresses, in the order they were added.
  std::vector<std::string> addresses() const;
  std::recursive_mutex& lock() { return lock_; }

 private:
  struct Wallet {
    std::string label;
    int64_t added_at = 0;
    std::optional<std::string> cursor;
    std::vector<Json> queue;  // {signature, err}, oldest first
    std::string status;
    int64_t last_checked = 0;
    // Reconciliation fields; absent until the first reconciliation.
    std::optional<std::vector<std::string>> tracked_mints;
    std::optional<Json> open_positions;
    std::optional<bool> positions_verified;
    std::optional<int64_t> positions_checked_at;
    std::optional<std::string> positions_error;

    Json to_json(bool with_cursor_and_queue) const;
    static std::optional<Wallet> from_json(const Json& value);
  };
  using WalletPtr = std::shared_ptr<Wallet>;
  // A swap event with its id and its written form, made once: the file is rewritten after
  // every poll, and re-serialising a thousand events each time would dominate a pass.
  struct StoredEvent {
    Json event;
    std::string id;
    std::string text;
  };

  WalletPtr find_locked(const std::string& address) const;
  // Appends an event whose id is not known yet, keeping the newest MAX_EVENTS.
  void append_event_locked(Json event);
  void load();
  std::optional<TokenNames> dexscreener_names(const std::string& mint);
  void balance_loop();
  void swap_loop();
  bool wait_for_stop(double seconds);

  const Clock& clock_;
  Storage& storage_;
  WhaleRpc rpc_;
  std::function<bool()> enabled_;
  WhaleMarket& market_;

  mutable std::recursive_mutex lock_;
  // State below is guarded by lock_.
  std::vector<std::pair<std::string, WalletPtr>> wallets_;  // in the order added
  std::deque<StoredEvent> events_;                          // oldest first
  std::unordered_set<std::string> event_ids_;               // the ids of `events_`
  // The file's text, rebuilt in place at every persist (its buffer is kept, so a rewrite
  // does not fault in fresh pages each time).
  std::string file_text_;

  std::mutex thread_lock_;
  // State below is guarded by thread_lock_.
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread balances_;
  std::thread tracker_;
  std::atomic<bool> balances_alive_{false};
  std::atomic<bool> tracker_alive_{false};
};

}  // namespace tavrin
