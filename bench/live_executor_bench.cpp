// The live path's hot pieces: every trade parses, checks, signs and re-serialises one swap
// transaction; addresses and signatures go through base58 everywhere (64-byte signatures,
// 20,000-character event texts in the stream decoder); the dashboard and the engine read the
// cached wallet view many times a second, also while a refresh waits on a slow RPC.
// Targets: parse + sign + serialise under 50 µs; base58 of 64 bytes both ways under 2 µs;
// cached_wallet_summary under 1 µs with a refresh running.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "execution_and_paper/pumpportal_executor.h"
#include "execution_and_paper/quote_audit.h"
#include "execution_and_paper/remote_transaction_check.h"
#include "platform/solana.h"
#include "trading_core/storage.h"

namespace {

using namespace tavrin;

solana::Pubkey random_key(std::mt19937_64& rng) {
  solana::Pubkey key{};
  for (auto& b : key) {
    b = static_cast<std::uint8_t>(rng());
  }
  return key;
}

// A swap shaped like the ones the services build: 14 static keys, compute-budget, account
// creation and swap instructions, one address table.
solana::Bytes typical_swap(const solana::Keypair& wallet) {
  std::mt19937_64 rng(5);
  solana::Message m;
  m.version = solana::MessageVersion::V0;
  m.header = {1, 0, 6};
  m.account_keys.push_back(wallet.public_key());
  for (int i = 0; i < 13; ++i) {
    m.account_keys.push_back(random_key(rng));
  }
  m.account_keys[10] = *solana::pubkey_from_base58("ComputeBudget111111111111111111111111111111");
  m.account_keys[11] = *solana::pubkey_from_base58("11111111111111111111111111111111");
  m.account_keys[12] = *solana::pubkey_from_base58(SPL_TOKEN_PROGRAM_ID);
  m.recent_blockhash = random_key(rng);
  m.instructions.push_back({10, {}, {2, 0x40, 0x0d, 0x03, 0x00}});
  m.instructions.push_back({10, {}, {3, 0xa0, 0x86, 0x01, 0, 0, 0, 0, 0}});
  m.instructions.push_back({13, {0, 1, 0, 9, 11, 12}, {1}});
  m.instructions.push_back({9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 14, 15},
                            solana::Bytes{0x66, 0x06, 0x3d, 0x12, 0x01, 0xda, 0xeb, 0xea, 0, 0xe1, 0xf5, 5, 0, 0, 0, 0,
                                          0x10, 0x27, 0, 0, 0, 0, 0, 0}});
  m.address_table_lookups.push_back({random_key(rng), {3, 7}, {12, 40, 41}});
  solana::Transaction tx;
  tx.signatures = {solana::Signature{}};
  tx.message = std::move(m);
  return tx.serialize();
}

void BM_ParseCheckSignSerialise(benchmark::State& state) {
  const solana::Keypair wallet = solana::Keypair::generate();
  const solana::Bytes wire = typical_swap(wallet);
  const RemoteTransactionBound bound{100'000'000, 500'000};
  for (auto _ : state) {
    solana::Transaction tx = solana::Transaction::parse(wire);
    benchmark::DoNotOptimize(remote_transaction_problem(tx, wallet.public_key(), bound));
    tx.sign(wallet);
    benchmark::DoNotOptimize(tx.serialize());
  }
  state.SetLabel(std::to_string(wire.size()) + " bytes");
}
BENCHMARK(BM_ParseCheckSignSerialise)->Unit(benchmark::kMicrosecond);

void BM_Base58Encode64(benchmark::State& state) {
  std::mt19937_64 rng(1);
  solana::Signature sig{};
  for (auto& b : sig) {
    b = static_cast<std::uint8_t>(rng());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(solana::base58_encode(sig));
  }
}
BENCHMARK(BM_Base58Encode64)->Unit(benchmark::kNanosecond);

void BM_Base58Decode64(benchmark::State& state) {
  std::mt19937_64 rng(1);
  solana::Signature sig{};
  for (auto& b : sig) {
    b = static_cast<std::uint8_t>(rng());
  }
  const std::string text = solana::base58_encode(sig);
  for (auto _ : state) {
    benchmark::DoNotOptimize(solana::base58_decode(text));
  }
}
BENCHMARK(BM_Base58Decode64)->Unit(benchmark::kNanosecond);

// Decoding texts of growing length shows how the cost grows (the stream decoder decodes up to
// 20,000 characters).
void BM_Base58DecodeLong(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string text = "2";
  while (text.size() < static_cast<std::size_t>(state.range(0))) {
    text.push_back(alphabet[rng() % 58]);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(solana::base58_decode(text));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Base58DecodeLong)->Arg(1250)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// An RPC that answers the first wallet read at once and holds every later one until released,
// so a refresh stays in flight while the cached view is read.
class HeldRpc final : public HttpClient {
 public:
  HttpResponse perform(const HttpRequest& request) override {
    const bool balance = request.body.find("getBalance") != std::string::npos;
    if (balance && served_balance_.exchange(true)) {
      std::unique_lock guard(mutex_);
      in_flight_ = true;
      cv_.notify_all();
      cv_.wait(guard, [this] { return released_; });
    }
    HttpResponse response;
    response.status = 200;
    response.body = balance ? R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":1500000000},"id":1})"
                            : R"({"jsonrpc":"2.0","result":{"context":{"slot":1},"value":[]},"id":1})";
    return response;
  }
  void wait_in_flight() {
    std::unique_lock guard(mutex_);
    cv_.wait(guard, [this] { return in_flight_; });
  }
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<bool> served_balance_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool in_flight_ = false;
  bool released_ = false;
};

void BM_CachedWalletSummaryDuringRefresh(benchmark::State& state) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tavrin-bench-wallet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  SystemClock clock;
  EnvStore env;
  const solana::Keypair wallet = solana::Keypair::generate();
  env.set("SOLANA_PUBLIC_KEY", wallet.public_key_base58());
  env.set("SOLANA_RPC_URL", "http://127.0.0.1:9/");
  auto rpc = std::make_shared<HeldRpc>();
  Runtime runtime(clock, env, [rpc]() -> std::shared_ptr<HttpClient> { return rpc; }, root);
  {
    Storage storage(root, clock);
    QuoteBudget budget(clock);
    PumpPortalExecutor executor(PumpPortalExecutorParts{runtime, storage, budget, [](double) {}});
    executor.wallet_summary(true);
    std::thread refresh([&] { executor.wallet_summary(true); });
    rpc->wait_in_flight();
    for (auto _ : state) {
      benchmark::DoNotOptimize(executor.cached_wallet_summary());
    }
    rpc->release();
    refresh.join();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CachedWalletSummaryDuringRefresh)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
