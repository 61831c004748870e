// The live swap executor: the one component that signs and submits Solana transactions.
//
// A trade asks PumpPortal's local-transaction endpoint for an unsigned swap transaction,
// checks it (remote_transaction_check.h), signs it with the wallet key pair and sends it over
// the configured JSON-RPC endpoint; when PumpPortal cannot build the order (HTTP 400) or the
// cluster refuses it for its quote mint (custom error 6063), the swap service's order/execute
// flow takes its place. `trade` returns once a signature exists: confirmation and the fill's
// accounting are the separate read-side calls (`confirm_signature`, `transaction_details`),
// with the wallet reads and the sell-quote audit beside them (live_wallet_reads.cpp).
//
// A send whose answer never comes after the signed bytes left this process is not "nothing
// happened": the result then carries the locally known signature with
// `unconfirmed_submission`, so a caller keeps it pending and never repeats the buy.
//
// The key pair is built once per configuration; the secret is never logged, never in an
// error text and never in a reply, and every provider text is redacted (the RPC address is a
// secret) before it reaches one.
//
// Thread-safety: every method may be called from any thread. The configuration is one
// immutable value published whole (`config_mutex_`, a leaf held only to copy a pointer);
// `trade` holds no lock of ours across its network calls. The wallet refresh lock is held
// across a refresh's RPC reads so refreshes never overlap, and `cached_wallet_summary` reads
// the published snapshot under its own short guard, never waiting for a refresh. The
// re-entrant audit lock guards the watched mints, stored quotes, submission records and
// completed audits; the audit file is written under it (then the storage lock, see
// platform/lock_order.h). One background thread: the audit worker "live-sell-quote-audit".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "execution_and_paper/executor.h"
#include "execution_and_paper/executor_config.h"
#include "platform/http_client.h"
#include "platform/runtime.h"

namespace tavrin {

class QuoteBudget;
class Storage;

struct PumpPortalExecutorParts {
  const Runtime& runtime;  // clock, environment, HTTP clients
  Storage& storage;        // "quote_audit_live.json"
  QuoteBudget& budget;     // the process's one quote budget
  // Waits between confirmation polls (the real one sleeps; tests move a manual clock).
  std::function<void(double seconds)> sleep;
};

class PumpPortalExecutor final : public LiveExecutor {
 public:
  explicit PumpPortalExecutor(PumpPortalExecutorParts parts);
  ~PumpPortalExecutor() override;
  PumpPortalExecutor(const PumpPortalExecutor&) = delete;
  PumpPortalExecutor& operator=(const PumpPortalExecutor&) = delete;

  // Reads the environment again: a new configuration and key pair, the audit worker told to
  // stop, the wallet cache and all audit state emptied. A malformed value raises ValueError
  // and leaves the running configuration in place.
  void reload_from_env();
  // The credential sync may set the swap service key directly.
  void set_jupiter_api_key(const std::string& key);

  std::shared_ptr<const ExecutorConfig> config() const;
  Json status() const;
  std::string public_key() const;

  // LiveExecutor.
  bool enabled() const override;
  double priority_fee() const override;
  TradeResult trade(const TradeOrder& order) override;
  ConfirmationResult confirm_signature(const std::string& signature, double timeout_seconds) override;
  std::optional<TransactionDetails> transaction_details(const std::string& signature) override;
  WalletView cached_wallet_summary() const override;

  // {sol, tokens[, error, stale]}: from the cache when young enough for the current wallet
  // and RPC address, else from the RPC.
  Json wallet_summary(bool force_refresh = false);
  // The sell quote of the wallet's whole balance of `mint`; ExecutionError when none.
  Json estimate_full_sell_sol(const std::string& mint, bool audit_background = false);
  // Replaces the watched mints (sorted, distinct, at most 100) and starts the audit worker
  // when it is needed and not running.
  void watch_quote_audits(const std::vector<std::string>& mints);
  std::vector<std::string> watched_mints() const;
  Json stored_sell_quote(const std::string& mint) const;  // null when none

  // One read-only GET of the swap service (`path_and_query` after its base address) through
  // the executor's transport: its key header, time-outs and redaction. ExecutionError for an
  // HTTP error status.
  Json jupiter_get(const std::string& path_and_query);

  // One JSON-RPC call; the reply's `result`. ExecutionError for an error reply or an HTTP
  // error status; transport failures raise their own kinds.
  Json rpc(const std::string& method, const Json& params);

 private:
  struct StopEvent {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    bool running = false;  // guarded by mutex
    void set();
    bool wait(double seconds);  // true when stopped
  };
  struct WalletSnapshot {
    Json summary;
    double taken_at = 0.0;
    std::string public_key;
    std::string rpc_url;
  };

  // Trade path.
  TradeResult trade_path(const ExecutorConfig& config, const TradeOrder& order);
  TradeResult jupiter_swap(const ExecutorConfig& config, const TradeOrder& order);
  HttpResponse pumpportal_request(const ExecutorConfig& config, const Json& body, const char* user_agent);
  // Checks, signs and sends; the submission's signature and whether its answer was missing.
  std::pair<std::string, bool> sign_and_send(const ExecutorConfig& config, const solana::Bytes& unsigned_tx,
                                             const TradeOrder& order, const char* service);
  solana::Transaction checked_and_signed(const ExecutorConfig& config, const solana::Bytes& unsigned_tx,
                                         const TradeOrder& order, const char* service);
  Json rpc_with(const ExecutorConfig& config, const std::string& method, const Json& params);
  Json jupiter_json(const ExecutorConfig& config, const std::string& url, const Json* payload);
  std::vector<std::string> secrets_of(const ExecutorConfig& config) const;
  std::string redacted(const ExecutorConfig& config, std::string_view text) const;

  // Wallet reads and audits.
  Json refresh_wallet(const ExecutorConfig& config);
  Json sell_quote(const ExecutorConfig& config, const std::string& mint, bool background);
  void record_quote_submission(const TradeResult& result, const Json& reference);
  Json completed_quote_audit(const std::string& signature, const TransactionDetails& details);
  void audit_worker(std::shared_ptr<StopEvent> stop);

  const Runtime& runtime_;
  Storage& storage_;
  QuoteBudget& budget_;
  std::function<void(double)> sleep_;
  std::shared_ptr<HttpClient> http_;

  mutable std::mutex config_mutex_;
  std::shared_ptr<const ExecutorConfig> config_;  // guarded by config_mutex_

  std::mutex wallet_lock_;  // held across a refresh
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const WalletSnapshot> snapshot_;  // guarded by snapshot_mutex_

  // State below is guarded by audit_lock_.
  mutable std::recursive_mutex audit_lock_;
  std::shared_ptr<StopEvent> audit_stop_;
  std::vector<std::thread> audit_threads_;
  std::vector<std::string> watched_;
  std::map<std::string, Json> quotes_;
  std::map<std::string, Json> submissions_;
  std::deque<std::string> submission_order_;
  std::map<std::string, Json> audits_;
  std::deque<std::string> audit_order_;
};

}  // namespace tavrin
