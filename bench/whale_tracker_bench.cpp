// The whale tracker's hot pieces: every handled row of a tracked wallet parses one confirmed
// transaction, and every 5 s while market services run the tracker makes a pass over up to 10
// wallets with up to 8 rows each (RPC replies, parsing, the event list and the file write).
// Targets: parse_swap of a typical swap under 50 µs; a pass over 10 wallets with 8 rows each,
// RPC answered by an in-process fake, under 20 ms of CPU.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "execution_and_paper/whale_tracker.h"
#include "platform/clock.h"
#include "platform/solana.h"
#include "trading_core/storage.h"

namespace {

using namespace tavrin;

std::string random_key(std::mt19937_64& rng) {
  solana::Pubkey key{};
  for (auto& b : key) {
    b = static_cast<std::uint8_t>(rng());
  }
  return solana::to_base58(key);
}

Json balance(const std::string& owner, const std::string& mint, const std::string& raw, int decimals) {
  return Json{{"accountIndex", 4},
              {"mint", mint},
              {"owner", owner},
              {"programId", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},
              {"uiTokenAmount", {{"amount", raw}, {"decimals", decimals}, {"uiAmountString", "1"}}}};
}

// A swap shaped like a launchpad buy through an aggregator: 16 account keys, 24 log lines,
// balances of the wallet and of the pool.
Json typical_swap(const std::string& wallet, const std::string& mint, std::mt19937_64& rng) {
  Json keys = Json::array();
  Json pre = Json::array();
  Json post = Json::array();
  for (int i = 0; i < 16; ++i) {
    keys.push_back(Json{{"pubkey", i == 0 ? wallet : random_key(rng)}, {"signer", i == 0}, {"writable", i < 8},
                        {"source", "transaction"}});
    pre.push_back(i == 0 ? 9'000'000'000 : 2'039'280);
    post.push_back(i == 0 ? 8'499'995'000 : 2'039'280);
  }
  Json logs = Json::array();
  for (int i = 0; i < 22; ++i) {
    logs.push_back("Program " + random_key(rng) + " invoke [" + std::to_string(i % 3 + 1) + "]");
  }
  logs.push_back("Program log: Instruction: Buy");
  logs.push_back("Program 6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P consumed 41233 of 200000 compute units");
  const std::string pool = random_key(rng);
  return Json{{"blockTime", 1'700'000'000},
              {"meta",
               {{"err", nullptr},
                {"fee", 5000},
                {"logMessages", logs},
                {"preBalances", pre},
                {"postBalances", post},
                {"preTokenBalances", Json::array({balance(pool, mint, "900000000000000", 6),
                                                  balance(wallet, WRAPPED_SOL_MINT, "0", 9)})},
                {"postTokenBalances", Json::array({balance(pool, mint, "899000000000000", 6),
                                                   balance(wallet, mint, "1000000000", 6),
                                                   balance(wallet, WRAPPED_SOL_MINT, "0", 9)})}}},
              {"slot", 250'000'000},
              {"transaction", {{"message", {{"accountKeys", keys}}}, {"signatures", Json::array({random_key(rng)})}}},
              {"version", 0}};
}

void BM_ParseSwapTypical(benchmark::State& state) {
  std::mt19937_64 rng(3);
  const std::string wallet = random_key(rng);
  const std::string mint = random_key(rng);
  const Json tx = typical_swap(wallet, mint, rng);
  const TokenNamesLookup names = [](const std::string&) { return TokenNames{"Bench Token", "BNCH"}; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_swap(tx, wallet, "BenchSignature", 150.0, names, 1'700'000'000'000));
  }
}
BENCHMARK(BM_ParseSwapTypical)->Unit(benchmark::kMicrosecond);

class BenchMarket final : public WhaleMarket {
 public:
  double cached_sol_price_usd() const override { return 150.0; }
  std::optional<TokenNames> token_names(const std::string&) const override { return TokenNames{"Bench", "BNCH"}; }
  Json dexscreener(const std::string&) override { return Json::object(); }
};

// The RPC as the tracker sees it, answered in process: each wallet's signature history and the
// transactions behind it.
struct FakeRpc {
  std::map<std::string, std::vector<std::string>> history;  // wallet -> signatures, oldest first
  std::map<std::string, Json> transactions;                  // wallet -> its swap (the same for each row)
  std::map<std::string, std::string> owner;                  // signature -> wallet
  int next = 0;

  void add_rows(const std::string& wallet, int rows) {
    for (int i = 0; i < rows; ++i) {
      const std::string signature = "BenchSig" + std::to_string(++next) + std::string(70, 'k');
      history[wallet].push_back(signature);
      owner[signature] = wallet;
    }
  }
  Json call(const std::string& method, const Json& params) {
    if (method == "getSignaturesForAddress") {
      const std::vector<std::string>& rows = history[params[0].get<std::string>()];
      const std::size_t limit = params[1]["limit"].get<std::size_t>();
      const std::string until = params[1].value("until", "");
      Json out = Json::array();
      for (auto it = rows.rbegin(); it != rows.rend() && out.size() < limit && *it != until; ++it) {
        out.push_back(Json{{"signature", *it}, {"slot", 1}, {"err", nullptr}, {"blockTime", 1'700'000'000},
                           {"confirmationStatus", "confirmed"}});
      }
      return out;
    }
    if (method == "getTransaction") {
      return transactions[owner[params[0].get<std::string>()]];
    }
    return nullptr;
  }
};

void BM_WhalePassTenWalletsEightRows(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-whale-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  {
    ManualClock clock(1'700'000'000'000);
    Storage storage(root, clock, true);
    BenchMarket market;
    FakeRpc rpc;
    WhaleTracker tracker(WhaleTrackerParts{
        .clock = clock,
        .storage = storage,
        .rpc = [&rpc](const std::string& method, const Json& params) { return rpc.call(method, params); },
        .enabled = [] { return true; },
        .market = market,
    });
    std::mt19937_64 rng(11);
    std::vector<std::string> wallets;
    for (int i = 0; i < 10; ++i) {
      const std::string wallet = random_key(rng);
      wallets.push_back(wallet);
      rpc.transactions[wallet] = typical_swap(wallet, random_key(rng), rng);
      tracker.add(wallet, "Whale " + std::to_string(i));
      tracker.poll_wallet(wallet);  // the baseline
    }
    for (auto _ : state) {
      state.PauseTiming();
      for (const std::string& wallet : wallets) {
        rpc.add_rows(wallet, 8);
      }
      state.ResumeTiming();
      for (const std::string& wallet : wallets) {
        tracker.poll_wallet_reported(wallet);
      }
    }
    state.counters["events"] = static_cast<double>(tracker.snapshot()["events"].size());
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_WhalePassTenWalletsEightRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
