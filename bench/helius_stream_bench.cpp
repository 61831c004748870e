// The Helius token-data path.
//
// BM_DecodeNotification: one parsed notification of 100 venue event instructions decoded into
// trades (`decode_parsed_notification`). Target: under 200 µs.
// BM_Base58Decode/10000 and /20000: the decoder of program data at the two lengths around its
// bound (20,000 characters); the ratio of the two shows how the work grows.
// BM_NotificationsApplied: notifications handled end to end on one core by the stream client
// over the real market service: parse, allowance charge, decode, the market's trade hand-over
// (price evidence, quote validation and recording) and the minute rows. Target: at least
// 5,000 notifications/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "market_data/helius_events.h"
#include "market_data/helius_market_data.h"
#include "market_data/live_market.h"
#include "platform/solana.h"
#include "tests/kit/market_setup.h"
#include "no_network.h"

namespace tavrin {
namespace {

using helius::FieldType;

// Builds a repeatable test address: a fixed first byte, the index in the next two bytes with the
// high byte first, and zeros after that. Indexes that differ only above 65,535 give the same
// address. The first byte is not zero, so the text has no leading '1'.
std::string key_text(int index) {
  solana::Pubkey key{};
  key[0] = 0x61;
  key[1] = static_cast<std::uint8_t>(index >> 8);
  key[2] = static_cast<std::uint8_t>(index);
  return solana::base58_encode(key);
}

// Appends the value low byte first, so `put(out, 3, 4)` adds 3, 0, 0, 0.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// A whole TradeEvent of `mint` at `seconds`, as an event instruction's base58 data.
std::string trade_event_data(const std::string& mint, int64_t seconds, std::uint64_t lamports) {
  // The layout sets the order and type of the fields, so the bytes follow the table in
  // `helius_events.h` rather than a second copy of it here. The pointer is dereferenced unchecked:
  // the table must hold this name.
  const helius::EventLayout& layout = *helius::layout_named("TradeEvent");
  // The event tag comes first, then the discriminator, then the fields.
  std::vector<std::uint8_t> bytes(helius::EVENT_TAG.begin(), helius::EVENT_TAG.end());
  bytes.insert(bytes.end(), layout.discriminator.begin(), layout.discriminator.end());
  const auto mint_key = *solana::pubkey_from_base58(mint);
  const auto user_key = *solana::pubkey_from_base58(key_text(7));
  for (const helius::FieldSpec& field : layout.fields) {
    const std::string_view name = field.name;
    switch (field.type) {
      case FieldType::Pubkey: {
        // Keys other than the mint and the quote mint share one made-up address, so it stands for
        // several roles at once.
        const auto& key = name == "mint" ? mint_key : name == "quote_mint" ? *solana::pubkey_from_base58(helius::SOL)
                                                                            : user_key;
        bytes.insert(bytes.end(), key.begin(), key.end());
        break;
      }
      case FieldType::U64:
        // Amounts not named here are zero. The token amount is 1,000 whole tokens at the 6
        // decimals that `notification` states, and 1'000'000'000 lamports is 1 SOL.
        put(bytes, name == "sol_amount" ? lamports : name == "token_amount" ? 1'000'000'000 : 0, 8);
        break;
      case FieldType::I64:
        put(bytes, static_cast<std::uint64_t>(seconds), 8);
        break;
      case FieldType::Bool:
        bytes.push_back(name == "is_buy" ? 1 : 0);
        break;
      case FieldType::String:
        // A four-byte length goes before the text and must equal the number of characters added
        // below it.
        put(bytes, 3, 4);
        bytes.insert(bytes.end(), {'b', 'u', 'y'});
        break;
      case FieldType::Shareholders:
        // A count of zero with nothing after it: an empty list.
        put(bytes, 0, 4);
        break;
      default:
        put(bytes, 0, field.type == FieldType::U16 ? 2 : 16);
        break;
    }
  }
  return solana::base58_encode(bytes);
}

// Wraps the event data in one transaction, one instruction per entry in `data`, numbered from 0.
// The trade time travels only inside the event bytes, since `blockTime` is null, and the mint's
// decimals only in `tokenTransfers`.
Json notification(const std::string& mint, int64_t subscription, const std::string& signature,
                  const std::vector<std::string>& data) {
  Json instructions = Json::array();
  for (std::size_t i = 0; i < data.size(); ++i) {
    instructions.push_back(Json{{"programId", helius::PUMP}, {"rawData", data[i]}, {"instructionIndex", i}});
  }
  return Json{{"jsonrpc", "2.0"},
              {"method", "parsedTransactionNotification"},
              {"params",
               {{"subscription", subscription},
                {"result",
                 {{"context", {{"slot", 1000}}},
                  {"value",
                   {{"transaction",
                     {{"status", "ok"},
                      {"error", nullptr},
                      {"signature", signature},
                      {"slot", 1000},
                      {"blockTime", nullptr},
                      {"tokenTransfers", Json::array({Json{{"mint", mint}, {"decimals", 6}}})}}},
                    {"instructions", instructions}}}}}}}};
}

void BM_DecodeNotification(benchmark::State& state) {
  const int64_t now_ms = 1'797'422'430'000;
  const std::string mint = key_text(1);
  std::vector<std::string> data;
  for (int i = 0; i < 100; ++i) {
    // The amount grows by one lamport per event, so the 100 events differ in their encoded data.
    data.push_back(trade_event_data(mint, now_ms / 1000 - 1, 1'000'000'000 + static_cast<std::uint64_t>(i)));
  }
  const Json message = notification(mint, 1, "sig", data);
  std::size_t trades = 0;
  for (auto _ : state) {
    const auto decoded = helius::decode_parsed_notification(message, now_ms);
    trades = decoded.size();
    benchmark::DoNotOptimize(decoded.data());
  }
  // The count comes from the last pass. With fewer trades the timing would cover less work than it
  // claims, so the run is marked as failed.
  if (trades != 100) {
    state.SkipWithError("not every event decoded");
  }
}
BENCHMARK(BM_DecodeNotification)->Unit(benchmark::kMicrosecond);

void BM_Base58Decode(benchmark::State& state) {
  // The fixed seed gives the same text on each run, so timings can be compared.
  std::mt19937 random(7);
  std::string text(static_cast<std::size_t>(state.range(0)), 'z');
  for (char& c : text) {
    // Index 0 is left out because base58's first symbol is its zero digit, and at the front of a
    // text it stands for a whole zero byte.
    c = helius::ALPHABET[1 + random() % (helius::ALPHABET.size() - 1)];
  }
  for (auto _ : state) {
    auto bytes = solana::base58_decode(text);
    benchmark::DoNotOptimize(bytes);
  }
  // Hands the text length to the growth fit that `Complexity()` asks for. Work that is linear
  // doubles from 10,000 to 20,000 characters; quadratic work takes four times as long.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Base58Decode)->Arg(10000)->Arg(20000)->Unit(benchmark::kMicrosecond)->Complexity();

// The market port with the service counted as running (its threads are not started here).
class RunningPort final : public HeliusMarket {
 public:
  // Takes ownership of the real port. Apart from `running` and `services_paused`, calls are passed
  // on, the lock included, so the `_locked` methods work under the market's own mutex.
  explicit RunningPort(std::unique_ptr<HeliusMarket> inner) : inner_(std::move(inner)) {}
  std::recursive_mutex& market_lock() override { return inner_->market_lock(); }
  bool running() const override { return true; }
  bool services_paused() const override { return false; }
  Interest interest_locked(double now_s) override { return inner_->interest_locked(now_s); }
  std::optional<std::string> pair_locked(const std::string& mint) override { return inner_->pair_locked(mint); }
  void note_trade_sources_locked(const std::string& mint, const std::string& ts, const std::string& amount) override {
    inner_->note_trade_sources_locked(mint, ts, amount);
  }
  std::string candle_role(const std::string& mint) override { return inner_->candle_role(mint); }
  void request_history(const std::string& mint, const std::string& role) override { inner_->request_history(mint, role); }
  bool apply_helius_trade(Json& event) override { return inner_->apply_helius_trade(event); }

 private:
  std::unique_ptr<HeliusMarket> inner_;
};

// Drops what is sent and returns an empty message; the bench passes its notifications straight to
// `_handle`.
class NoSocket final : public WebSocketConnection {
 public:
  void send_text(std::string_view) override {}
  WebSocketMessage receive(std::chrono::milliseconds) override { return {}; }
  void close() override {}
  bool is_open() const override { return true; }
  int64_t pongs_received() const override { return 0; }
};

void BM_NotificationsApplied(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count. A new
  // directory per call keeps one call's saved state out of the next.
  static int runs = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("helius_stream_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
  std::filesystem::create_directories(dir);
  ManualClock clock(1'797'422'430'000);
  EnvStore env;
  env.set("TAVRIN_HELIUS_STREAM_ENABLED", "true");
  env.set("HELIUS_API_KEY", "bench-key");
  env.set("TAVRIN_HELIUS_DAILY_MESSAGES", "10000000");
  NoNetwork http;
  SharedSettings settings;
  auto market = kit::open_market(kit::market_options(clock, env, dir, "http://127.0.0.1:9", http), settings);
  market->scout_discovery_check_hook = nullptr;
  market->usd_price_evidence_hook = [](const Json& event, double sol_usd) {
    return helius::usd_price_evidence(event, sol_usd);
  };
  const std::string mint = key_text(1);
  TokenRecord record;
  record.mint = mint;
  record.symbol = "HEL";
  record.dex = "pumpfun";
  market->_remember(record);
  market->set_priority_mints({mint});
  {
    HeliusMarketDataOptions options(std::make_unique<RunningPort>(live_market_port(*market)), clock, env, nullptr,
                                    dir / HELIUS_CACHE_FILE);
    HeliusMarketData client(std::move(options));
    NoSocket socket;
    client._sync(socket);
    // Answers request 1 with subscription number 5. The notifications below carry the same 5, so
    // the two must change together.
    client._handle(socket, R"({"jsonrpc":"2.0","id":1,"result":5})");

    int64_t second = -1;
    std::string templ;
    std::size_t marker = 0;
    std::uint64_t counter = 0;
    for (auto _ : state) {
      clock.advance_ms(1);
      // The clock moves 1 ms per pass, so the costly encoding runs about once in 1,000 passes,
      // while the trade's time and the SOL price stay current. Starting `second` at -1 forces the
      // first build.
      if (clock.now_ms() / 1000 != second) {
        second = clock.now_ms() / 1000;
        market->TEST_set_sol_usd(150.0, clock.monotonic());
        templ = notification(mint, 5, "SIG0000000000", {trade_event_data(mint, second, 1'000'000'000 + second % 1000)})
                    .dump();
        marker = templ.find("SIG0000000000");
      }
      std::string text = templ;
      const std::string digits = std::to_string(++counter);
      // Writes the counter over the end of the 13-character signature without changing its length:
      // 42 gives SIG0000000042. The counter runs on when the template is rebuilt, so signatures do
      // not repeat; there is room for ten digits.
      text.replace(marker + 13 - digits.size(), digits.size(), digits);
      client._handle(socket, text);
    }
    const Json snapshot = client.snapshot();
    // Totals for this client, to be read beside the timing: they show whether the notifications
    // were applied or turned away.
    state.counters["accepted"] = snapshot["trades"].get<double>();
    state.counters["rejected"] = snapshot["rejected_events"].get<double>();
    state.SetItemsProcessed(state.iterations());
  }
  // The client and its port were destroyed at the end of the block above, before the market they
  // work on. The market goes next, and its directory last.
  market.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_NotificationsApplied)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
