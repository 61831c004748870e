// Loopback stand-ins for the live path's outside services, in their real wire formats:
//
// - `FakeSolanaCluster`: a Solana JSON-RPC endpoint (POST "/") that verifies every signature
//   of each transaction it is sent, keeps lamport and token balances, lands what a swap fake
//   announced for the transaction, and answers getHealth, getBalance, getTokenAccountsByOwner,
//   getSignatureStatuses, getTransaction (jsonParsed, with the announced log messages) and
//   getSignaturesForAddress (newest first, with `limit`, `before` and `until`) consistently
//   with what landed. Transactions of other wallets (a tracked whale's swaps) are recorded
//   into the same history with `record_transaction`.
// - `FakePumpPortal`: the local-transaction endpoint (POST "/api/trade-local"), answering the
//   raw bytes of an unsigned v0 transaction built for the request's public key.
// - `FakeSwapService`: the swap service's order (GET "/swap/v2/order") and execute
//   (POST "/swap/v2/execute"); execute verifies the signature and lands the transaction on the
//   cluster.
// - `AnswerLosingClient`: a transport that delivers a request and then loses its answer (a
//   time-out after the bytes left), or times out before sending.
//
// The swap fakes price every order at a fixed rate (`lamports_per_thousand_raw`, default 1
// lamport per 1000 raw units: a token of 6 decimals costs 0.000001 SOL) and tell the cluster what the
// transaction will do when it lands, so balances, statuses and accounting all agree. Scripting
// hooks let a test refuse sends, delay answers, fail methods with an HTTP status, or make the
// swap fakes build hostile transactions (foreign fee payer, a second signer, a drain).
//
// Thread-safety: every fake guards its state with its own mutex; handlers run on the fake
// service's worker threads while a test scripts and reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/fake_service.h"
#include "platform/json.h"
#include "platform/http_client.h"
#include "platform/solana.h"

namespace tavrin::kit {

inline constexpr const char* SPL_TOKEN_PROGRAM = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
inline constexpr const char* TOKEN_2022_PROGRAM = "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb";
inline constexpr const char* SYSTEM_PROGRAM = "11111111111111111111111111111111";
inline constexpr const char* COMPUTE_BUDGET_PROGRAM = "ComputeBudget111111111111111111111111111111";
inline constexpr std::int64_t FAKE_SIGNATURE_FEE = 5000;  // lamports per signature
inline constexpr std::int64_t TOKEN_ACCOUNT_RENT = 2039280;

// A fixed test wallet: the key pair of a 32-byte seed of `fill`.
solana::Keypair test_wallet(std::uint8_t fill = 7);
// A fresh pseudo-random public key in base58 (a mint, a pool, a token account).
std::string random_address();

// What a landed transaction does to the wallet, besides the fee.
struct SwapEffect {
  std::string wallet;
  std::int64_t lamports = 0;  // change of the wallet's own lamports, fee not included
  std::string mint;
  std::string token_raw;      // change of the wallet's raw token balance (signed decimal text)
  int decimals = 6;
  std::string program = SPL_TOKEN_PROGRAM;
  std::string token_account;           // the wallet's token account the swap touches
  bool creates_token_account = false;  // the token account is opened (its rent leaves the wallet)
  bool closes_token_account = false;   // the token account is closed (its rent comes back)
  Json chain_error = nullptr;          // lands, but fails on chain with this error
  std::vector<std::string> log_messages;  // the landed transaction's `meta.logMessages`
};

class FakeSolanaCluster {
 public:
  FakeSolanaCluster();
  ~FakeSolanaCluster();
  FakeSolanaCluster(const FakeSolanaCluster&) = delete;
  FakeSolanaCluster& operator=(const FakeSolanaCluster&) = delete;

  std::string url() const;  // the RPC address (path "/")
  FakeService& service() { return service_; }

  // Balances.
  void set_lamports(const std::string& wallet, std::int64_t lamports);
  std::int64_t lamports(const std::string& wallet) const;
  // Opens (or sets) a token account of `owner` for `mint` under `program`; returns its address.
  std::string set_token_account(const std::string& owner, const std::string& mint, const std::string& raw,
                                int decimals = 6, const std::string& program = SPL_TOKEN_PROGRAM);
  // The owner's raw balance of `mint`, summed over its accounts ("0" when none).
  std::string token_raw(const std::string& owner, const std::string& mint) const;
  // The address of the owner's first account of `mint`, "" when it has none.
  std::string token_account_of(const std::string& owner, const std::string& mint) const;

  // What a swap fake announces: when a transaction whose message bytes are `message` lands,
  // it has `effect`.
  void expect(const solana::Bytes& message, SwapEffect effect);

  // Lands a signed transaction as sendTransaction would (the swap service's execute uses
  // this): verifies its signatures, charges the fee and applies the announced effect. Returns
  // the signature, or the RPC error object when refused.
  Json land(const solana::Bytes& wire, std::string* signature);

  // Scripting.
  // The next sendTransaction calls answer these RPC error objects (one each, in order).
  void refuse_next_sends(std::vector<Json> errors);
  // Every call of `method` answers this HTTP status and body instead (0 clears).
  void fail_method(const std::string& method, int status, std::string body = "{\"error\":\"busy\"}");
  // Every call of `method` waits this long before answering (0 clears).
  void delay_method(const std::string& method, std::chrono::milliseconds delay);
  // The status answered for a landed signature: "processed" polls before "confirmed".
  void processed_polls_before_confirmed(int polls);
  // sendTransaction accepts the transaction (it lands) but answers only after the delay.
  void land_then_delay_send(std::chrono::milliseconds delay);
  // The next `count` sendTransaction calls verify the transaction and answer its signature,
  // yet it never lands (dropped before a leader took it): no status, no record, no effect.
  void drop_next_sends(int count);
  std::size_t dropped() const;  // transactions dropped that way so far

  // Records.
  std::vector<solana::Transaction> sent() const;  // every accepted transaction, in order
  std::size_t calls(const std::string& method) const;
  std::vector<Json> requests(const std::string& method) const;  // the JSON-RPC bodies

  // A landed transaction's getTransaction reply, or null.
  Json transaction_reply(const std::string& signature) const;

  // Outside history: a transaction this cluster did not land itself. It gets the next slot,
  // is listed by getSignaturesForAddress for each of `addresses` with `err`, and
  // getTransaction answers `reply` (its `slot` set to the new slot); a null `reply` lists it
  // while getTransaction still answers null (not yet available).
  void record_transaction(const std::string& signature, const std::vector<std::string>& addresses, Json reply,
                          Json err = nullptr);
  // Makes a recorded transaction available, or replaces its reply.
  void set_transaction_reply(const std::string& signature, Json reply);

 private:
  struct Landed {
    solana::Transaction tx;
    std::int64_t slot = 0;
    Json reply;  // the getTransaction result
    Json err = nullptr;
    int polls = 0;
  };
  struct TokenAccount {
    std::string address;
    std::string owner;
    std::string mint;
    std::string program;
    std::string raw;
    int decimals = 6;
  };

  struct HistoryRow {
    std::string signature;
    std::int64_t slot = 0;
    Json err = nullptr;
    Json block_time = nullptr;
    std::vector<std::string> addresses;
  };

  FakeReply handle(const RecordedRequest& request);
  Json signatures_for_locked(const std::string& address, const Json& options) const;
  Json dispatch_locked(const std::string& method, const Json& params, Json& error);
  Json land_locked(const solana::Bytes& wire, std::string* signature);
  Json token_accounts_locked(const std::string& owner, const std::string& program) const;
  TokenAccount* account_locked(const std::string& owner, const std::string& mint);

  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  std::map<std::string, std::int64_t> lamports_;
  std::vector<TokenAccount> token_accounts_;
  std::map<std::string, SwapEffect> expected_;  // message bytes (base64) -> effect
  std::map<std::string, Landed> landed_;        // signature -> record
  std::map<std::string, Json> outside_;         // signature -> getTransaction reply (null: not yet)
  std::vector<HistoryRow> history_;             // oldest first
  std::vector<solana::Transaction> sent_;
  std::vector<Json> refusals_;
  std::map<std::string, std::pair<int, std::string>> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::vector<Json>> requests_;
  int processed_polls_ = 0;
  std::chrono::milliseconds land_then_delay_{0};
  int drop_sends_ = 0;
  std::size_t dropped_ = 0;
  std::int64_t slot_ = 250'000'000;

  FakeService service_;
};

// How the swap fakes build their transactions; the hostile forms test the signing checks.
enum class BuiltTransaction {
  Honest,           // the wallet pays and signs alone; only the swap moves value
  ForeignFeePayer,  // another key pays the fee
  SecondSigner,     // a second required signature
  DrainsWallet,     // adds a direct transfer of most of the wallet's SOL to another key
  DelegatesTokens,  // adds an approval of the wallet's tokens to another key
};

// Builds the unsigned v0 swap transaction the swap fakes answer; its message is announced to
// the cluster with the effect of the trade.
struct FakeSwapBuilder {
  FakeSolanaCluster& cluster;
  std::int64_t lamports_per_thousand_raw = 1;  // price: lamports per 1000 raw token units
  std::int64_t priority_micro_lamports = 100000;

  solana::Bytes build(const std::string& wallet, bool buy, std::int64_t lamports, const std::string& token_raw,
                      const std::string& mint, BuiltTransaction form);
};

class FakePumpPortal {
 public:
  explicit FakePumpPortal(FakeSolanaCluster& cluster);
  std::string url() const;  // ".../api/trade-local"
  FakeService& service() { return service_; }

  // The next requests answer these statuses and bodies instead of a transaction (in order).
  void refuse_next(std::vector<std::pair<int, std::string>> replies);
  void build_as(BuiltTransaction form);
  void set_token_decimals(int decimals);
  std::size_t requests() const;
  std::vector<RecordedRequest> recorded() const;

 private:
  FakeReply handle(const RecordedRequest& request);

  FakeSolanaCluster& cluster_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::pair<int, std::string>> refusals_;
  BuiltTransaction form_ = BuiltTransaction::Honest;
  int decimals_ = 6;
  FakeService service_;
};

class FakeSwapService {
 public:
  explicit FakeSwapService(FakeSolanaCluster& cluster);
  std::string url() const;  // the base address; paths "/swap/v2/order" and "/swap/v2/execute"
  FakeService& service() { return service_; }

  void build_as(BuiltTransaction form);
  // Orders answer this reply instead of a route (e.g. {"error": "no route"}).
  void answer_orders_with(std::optional<Json> reply);
  // Execute answers this instead of landing the transaction.
  void answer_execute_with(std::optional<FakeReply> reply);
  // Execute lands the transaction, then answers only after the delay.
  void delay_execute(std::chrono::milliseconds delay);
  std::size_t orders() const;
  std::size_t executes() const;

 private:
  FakeReply order(const RecordedRequest& request);
  FakeReply execute(const RecordedRequest& request);

  FakeSolanaCluster& cluster_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  BuiltTransaction form_ = BuiltTransaction::Honest;
  std::optional<Json> order_reply_;
  std::optional<FakeReply> execute_reply_;
  std::chrono::milliseconds execute_delay_{0};
  int next_request_ = 1;
  FakeService service_;
};

}  // namespace tavrin::kit

namespace tavrin::kit {

// A transport over the real client that can lose answers: for requests whose body contains
// `marker` it sends the request (the peer acts on it) and then raises TimeoutError as if the
// answer never came; with `before_sending` it raises without sending anything.
class AnswerLosingClient final : public HttpClient {
 public:
  AnswerLosingClient();
  void lose_answers_to(std::string marker, int times = 1, bool before_sending = false);
  HttpResponse perform(const HttpRequest& request) override;

 private:
  std::unique_ptr<HttpClient> inner_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::string marker_;
  int times_ = 0;
  bool before_sending_ = false;
};

}  // namespace tavrin::kit
