/*
 * Builds Helius transaction notifications in memory, runs the decoder on them and compares the
 * trades, or the refusal, with exact values. The helpers work in layers: field values become event
 * bytes, the bytes become instruction data, and a notification carries that data next to the token
 * transfers that supply decimals and the mint behind an account. Swap summaries take a second
 * route through the same decoder, and price evidence is computed from an already decoded record.
 * The receipt time is passed in as an argument, so no result depends on the real clock.
 */
#include "market_data/helius_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kit/fake_helius_socket.h"
#include "platform/errors.h"
#include "platform/solana.h"

namespace tavrin {
namespace helius_events_test {
namespace {

namespace wire = kit::helius_wire;
using helius::AMM;
using helius::PUMP;
using helius::SOL;
using ::testing::HasSubstr;

// The odd 500 ms make time sources distinguishable: a trade stamped with the receipt time ends in
// 500, while one stamped from an event or a block time is a multiple of 1000.
constexpr int64_t NOW_MS = 1'765'000'000'500;  // half a second into a whole second
// The integer division drops the half second, giving 1'764'999'995. Measured against NOW_MS the
// event is therefore 5500 ms old, well inside the 30 second window that EventAgeWindow pins down.
const int64_t EVENT_SECONDS = NOW_MS / 1000 - 5;  // five seconds ago
// These keys have to differ from one another, because several cases swap one for another and
// expect the decoder to notice.
const std::string MINT = wire::key(1);
const std::string TRADER = wire::key(2);
const std::string POOL = wire::key(3);
const std::string BASE_ACCOUNT = wire::key(4);
const std::string QUOTE_ACCOUNT = wire::key(5);
const std::string OTHER_MINT = wire::key(6);

// With 9 decimals for SOL and 6 for the token, these amounts read as 2 SOL for 5000 tokens, a
// price of 0.0004 SOL. Fields not listed here are left to the event builder, and tests override
// single entries to vary one thing at a time.
Json trade_values(int64_t seconds = EVENT_SECONDS) {
  return Json{{"mint", MINT},      {"sol_amount", 2'000'000'000}, {"token_amount", 5'000'000'000},
              {"is_buy", true},    {"user", TRADER},              {"timestamp", seconds},
              {"ix_name", "buy"}};
}

// A pool event names no mint, only the user's two token accounts. The decoder has to find the
// mints through the transfers of the same notification, which is why BASE_ACCOUNT and
// QUOTE_ACCOUNT also appear in with_events. The amounts read as 7 tokens for 0.35 SOL.
Json buy_values(int64_t seconds = EVENT_SECONDS) {
  return Json{{"timestamp", seconds},
              {"base_amount_out", 7'000'000},
              {"quote_amount_in", 350'000'000},
              {"pool", POOL},
              {"user", TRADER},
              {"user_base_token_account", BASE_ACCOUNT},
              {"user_quote_token_account", QUOTE_ACCOUNT}};
}

// Wraps each event for its program and numbers the instructions from 0 in list order. An empty
// list is useful too: it gives a notification with transfers but no instructions, to which a test
// adds its own.
wire::Notification with_events(const std::vector<std::pair<std::string, wire::Bytes>>& events) {
  wire::Notification n;
  // The first transfer ties the base account to MINT with 6 decimals, the second ties the quote
  // account to SOL with 9. Without them amounts cannot be scaled and pool events cannot be matched
  // to a mint.
  n.transfers = {{MINT, 6, BASE_ACCOUNT, "pool-base-account"}, {std::string(SOL), 9, QUOTE_ACCOUNT, "pool-quote"}};
  int index = 0;
  for (const auto& [program, bytes] : events) {
    wire::Instruction instruction;
    instruction.program = program;
    instruction.raw_data = wire::event_instruction_data(bytes);
    instruction.instruction_index = index++;
    n.instructions.push_back(instruction);
  }
  return n;
}

// Goes through JSON instead of handing over the struct, so the decoder sees the shape it gets from
// the socket. A ValueError from the decoder passes through to the caller.
std::vector<helius::HeliusTrade> decode(const wire::Notification& n, int64_t now_ms = NOW_MS) {
  return helius::decode_parsed_notification(n.to_json(), now_ms);
}

// Recomputes the hash that forms the middle part of an event id. The tests pass the event bytes as
// they are before event_instruction_data wraps them, so the instruction tag is not part of the
// hash.
std::string hex_sha256(const wire::Bytes& bytes) {
  const auto digest = solana::sha256(bytes);
  std::string out;
  for (const auto b : digest) {
    static constexpr char D[] = "0123456789abcdef";
    // The high half of the byte comes first, so 0xaf becomes "af". The digits are lower case, and
    // the comparison with the id is case sensitive.
    out += D[b >> 4];
    out += D[b & 15];
  }
  return out;
}

// Pins the whole record of one bonding-curve trade, since later consumers such as
// usd_price_evidence read these fields by name.
TEST(HeliusEventDecoding, TradeEventBecomesAnExactRecord) {
  const wire::Bytes bytes = wire::event("TradeEvent", trade_values());
  const auto trades = decode(with_events({{std::string(PUMP), bytes}}));
  ASSERT_EQ(trades.size(), 1u);
  const Json record = trades[0].to_json();
  EXPECT_EQ(record["mint"], MINT);
  // The event values carry no pool address, so the pool is named after the mint with a "pump:"
  // prefix. Pool events report their real pool address instead.
  EXPECT_EQ(record["pool"], "pump:" + MINT);
  EXPECT_EQ(record["side"], "buy");
  EXPECT_DOUBLE_EQ(record["amount"].get<double>(), 5000.0);
  EXPECT_DOUBLE_EQ(record["sol"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(record["price_sol"].get<double>(), 2.0 / 5000.0);
  // The time comes from the event itself, scaled from seconds to milliseconds. The receipt time
  // would have given a value 5500 higher.
  EXPECT_EQ(record["ts"], EVENT_SECONDS * 1000);
  EXPECT_EQ(record["user"], TRADER);
  // The id joins the signature, the hash of the event bytes and a counter. The counter is what
  // keeps two byte-identical events in one transaction apart.
  EXPECT_EQ(record["event_id"], "sig1:" + hex_sha256(bytes) + ":0");
  EXPECT_EQ(record["signature"], "sig1");
  EXPECT_EQ(record["slot"], 1000);
  // Raw amounts travel as decimal text, so a u64 beyond the 53 bits a double can hold keeps its
  // last digits. The scaled doubles above are derived values and are checked against these later.
  EXPECT_EQ(record["raw_token_amount"], "5000000000");
  EXPECT_EQ(record["raw_quote_amount"], "2000000000");
  EXPECT_EQ(record["token_decimals"], 6);
  EXPECT_EQ(record["quote_decimals"], 9);
  EXPECT_EQ(record["quote_mint"], SOL);
  EXPECT_EQ(record["venue_program"], PUMP);
  EXPECT_EQ(record["venue_event"], "TradeEvent");
  EXPECT_EQ(record["price_basis"], "swap_average");
  EXPECT_EQ(record["timestamp_source"], "onchain_event");
  EXPECT_EQ(record["amount_source"], "venue_event");
}

// Events may be shorter than the full layout, but only by whole fields. The test takes one event
// cut at a boundary and one cut inside a field, and follows each through decode_event and through
// the full notification.
TEST(HeliusEventDecoding, ShortEventsEndOnlyAtAFieldBoundary) {
  // A count of fields, not of bytes; the size of the decoded object below confirms it.
  const std::size_t through_ix_name = 22;
  const wire::Bytes full = wire::event("TradeEvent", trade_values());
  const wire::Bytes short_event = wire::event("TradeEvent", trade_values(), through_ix_name);
  // Older programs stop after ix_name: later fields absent, priced from sol_amount, SOL quote.
  const auto decoded = helius::decode_event(short_event, "TradeEvent");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), through_ix_name);
  EXPECT_EQ((*decoded)["ix_name"], "buy");
  // A missing field stays out of the object instead of appearing as zero or null, so the caller
  // can tell an old layout from an empty value.
  EXPECT_FALSE(decoded->contains("quote_mint"));
  const auto trades = decode(with_events({{std::string(PUMP), short_event}}));
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].evidence.raw_quote_amount, 2'000'000'000u);
  EXPECT_EQ(trades[0].evidence.quote_mint, SOL);

  // Three bytes into cashback_fee_basis_points: truncated, no record.
  const std::size_t cut = wire::field_offset("TradeEvent", "cashback_fee_basis_points") + 3 + 3;  // "buy" is 3 bytes
  const wire::Bytes truncated(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
  // EXPECT_THROW checks only the type, so the inner handler compares the text and then rethrows.
  // Without the rethrow the outer macro would see no exception and fail.
  EXPECT_THROW(
      {
        try {
          helius::decode_event(truncated, "TradeEvent");
        } catch (const ValueError& error) {
          EXPECT_STREQ(error.what(), "truncated event");
          throw;
        }
      },
      ValueError);
  // The same damage inside a notification does not throw: the event is dropped and the rest of the
  // notification would go on.
  EXPECT_TRUE(decode(with_events({{std::string(PUMP), truncated}})).empty());
}

// The quote amount has two possible sources, and which one counts depends on the quote mint and on
// whether quote_amount is set. Each case changes just those two fields.
TEST(HeliusEventDecoding, QuoteOfATradeEvent) {
  struct Case {
    const char* name;
    Json extra;
    std::optional<std::uint64_t> raw_quote;  // none: no record
  };
  // Zero in quote_amount means not set, so 2'000'000'000 from sol_amount is used, while even a
  // tiny value such as 7 wins over it. The system program address stands for native SOL here. A
  // different token as quote gives no record, because the amount would not be in SOL.
  const std::vector<Case> cases = {
      {"quote_amount 0 falls back to sol_amount", {{"quote_mint", SOL}, {"quote_amount", 0}}, 2'000'000'000u},
      {"quote_amount wins when set", {{"quote_mint", SOL}, {"quote_amount", 1'500'000'000}}, 1'500'000'000u},
      {"system program counts as SOL", {{"quote_mint", helius::SYSTEM_PROGRAM}, {"quote_amount", 7}}, 7u},
      {"another token as quote", {{"quote_mint", OTHER_MINT}, {"quote_amount", 7}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Json values = trade_values();
    // The update replaces the named keys and leaves the others, so sol_amount is present in each
    // case and could be picked by mistake.
    values.update(c.extra);
    const auto trades = decode(with_events({{std::string(PUMP), wire::event("TradeEvent", values)}}));
    if (c.raw_quote) {
      // ASSERT rather than EXPECT, as the next line indexes the first trade.
      ASSERT_EQ(trades.size(), 1u) << c.name;
      EXPECT_EQ(trades[0].evidence.raw_quote_amount, *c.raw_quote) << c.name;
    } else {
      EXPECT_TRUE(trades.empty()) << c.name;
    }
  }
}

// Both ends of the window are pinned to the millisecond where it matters: an age of exactly 30000
// ms is kept and 30001 is not. An event from the same instant is kept, one stamped a second after
// the receipt is refused.
TEST(HeliusEventDecoding, EventAgeWindow) {
  const int64_t event_ms = EVENT_SECONDS * 1000;
  struct Case {
    int64_t now_ms;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{event_ms + 30000, true},
                                         {event_ms + 30001, false},
                                         {event_ms, true},
                                         {event_ms - 1000, false}}) {
    const auto trades = decode(with_events({{std::string(PUMP), wire::event("TradeEvent", trade_values())}}), c.now_ms);
    // The message shows the age instead of the two absolute times, so a failing row can be found
    // in the table directly.
    EXPECT_EQ(trades.size(), c.kept ? 1u : 0u) << "now - ts = " << c.now_ms - event_ms;
  }
}

// The event type alone does not decide. A BuyEvent under the bonding-curve program and a
// TradeEvent under the pool program are both ignored, although the same bytes decode under their
// own program.
TEST(HeliusEventDecoding, EachProgramCarriesOnlyItsOwnEvents) {
  const wire::Bytes buy = wire::event("BuyEvent", buy_values());
  const wire::Bytes trade = wire::event("TradeEvent", trade_values());
  EXPECT_TRUE(decode(with_events({{std::string(PUMP), buy}})).empty());
  EXPECT_TRUE(decode(with_events({{std::string(AMM), trade}})).empty());
  EXPECT_EQ(decode(with_events({{std::string(AMM), buy}})).size(), 1u);
  // Data without the event-instruction tag is no event.
  wire::Notification untagged = with_events({});
  // The event bytes are encoded directly, without event_instruction_data, so a payload that is
  // otherwise valid lacks just the tag.
  untagged.instructions.push_back({std::string(PUMP), solana::base58_encode(trade), Json(), Json(), 0, Json()});
  EXPECT_TRUE(decode(untagged).empty());
}

// Follows a buy and a sell through the account lookup, then breaks the lookup in three ways. A
// pool event is only usable when its base account leads to a mint and its quote account to wrapped
// SOL with 9 decimals.
TEST(HeliusEventDecoding, PumpSwapEventsNeedKnownAccountsAndWrappedSolQuote) {
  const auto buys = decode(with_events({{std::string(AMM), wire::event("BuyEvent", buy_values())}}));
  ASSERT_EQ(buys.size(), 1u);
  EXPECT_EQ(buys[0].mint, MINT);
  EXPECT_EQ(buys[0].pool, POOL);
  EXPECT_EQ(buys[0].side, "buy");
  EXPECT_DOUBLE_EQ(buys[0].amount, 7.0);
  EXPECT_DOUBLE_EQ(buys[0].sol, 0.35);

  // A sell has the token going in and SOL coming out, so the two buy amounts are removed and
  // replaced by their mirror fields. Here 2 tokens go in for 0.09 SOL.
  Json sell = buy_values();
  sell.erase("base_amount_out");
  sell.erase("quote_amount_in");
  sell["base_amount_in"] = 2'000'000;
  sell["quote_amount_out"] = 90'000'000;
  const auto sells = decode(with_events({{std::string(AMM), wire::event("SellEvent", sell)}}));
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0].side, "sell");
  EXPECT_EQ(sells[0].evidence.raw_token_amount, 2'000'000u);
  EXPECT_EQ(sells[0].evidence.raw_quote_amount, 90'000'000u);
  EXPECT_EQ(sells[0].evidence.venue_event, "SellEvent");

  struct Case {
    const char* name;
    std::vector<wire::Transfer> transfers;
  };
  // Each list replaces the transfers completely. The second case has the right mint but 6
  // decimals, which would make the SOL amount a thousand times too large if it were accepted.
  const std::vector<Case> refused = {
      {"quote account holds another mint", {{MINT, 6, BASE_ACCOUNT, ""}, {OTHER_MINT, 9, QUOTE_ACCOUNT, ""}}},
      {"wrapped SOL with 6 decimals", {{MINT, 6, BASE_ACCOUNT, ""}, {std::string(SOL), 6, QUOTE_ACCOUNT, ""}}},
      {"base account unknown", {{std::string(SOL), 9, QUOTE_ACCOUNT, ""}}},
  };
  for (const Case& c : refused) {
    wire::Notification n = with_events({{std::string(AMM), wire::event("BuyEvent", buy_values())}});
    n.transfers = c.transfers;
    EXPECT_TRUE(decode(n).empty()) << c.name;
  }
}

// One transaction can contain the same event twice, for instance two equal buys. Both must
// survive, because a consumer that remembers event ids would otherwise lose the second trade.
TEST(HeliusEventDecoding, IdenticalEventsStaySeparateTrades) {
  const wire::Bytes bytes = wire::event("TradeEvent", trade_values());
  const auto trades = decode(with_events({{std::string(PUMP), bytes}, {std::string(PUMP), bytes}}));
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_THAT(trades[0].event_id, ::testing::EndsWith(":0"));
  EXPECT_THAT(trades[1].event_id, ::testing::EndsWith(":1"));
  // Removes the last two characters, the colon and a one-digit counter, and shows that signature
  // and hash agree.
  EXPECT_EQ(trades[0].event_id.substr(0, trades[0].event_id.size() - 2),
            trades[1].event_id.substr(0, trades[1].event_id.size() - 2));
}

// Raw amounts must be whole numbers taken digit for digit. The table separates two refusals: input
// that is a whole number but does not fit u64, and input that is not an exact integer at all.
TEST(HeliusEventDecoding, RawIntegersAreExact) {
  struct Case {
    Json value;
    std::optional<std::uint64_t> expected;
    const char* error;
  };
  // The text limit is 20 digits: 18446744073709551616, one above the u64 maximum, is a range
  // error, while a number of 21 digits is already refused as no exact integer. A sign is not
  // accepted in text, so "-5" and -1 fail with different messages. A JSON double is refused even
  // when it is whole, such as 1000.0, and true does not count as 1.
  const std::vector<Case> cases = {
      {"000123", 123u, nullptr},
      {123, 123u, nullptr},
      {"18446744073709551615", 18446744073709551615u, nullptr},
      {Json(18446744073709551615u), 18446744073709551615u, nullptr},
      {"18446744073709551616", std::nullopt, "amount outside supported u64 range"},
      {"99999999999999999999", std::nullopt, "amount outside supported u64 range"},
      {-1, std::nullopt, "amount outside supported u64 range"},
      {"123456789012345678901", std::nullopt, "missing exact integer amount"},
      {"1e3", std::nullopt, "missing exact integer amount"},
      {"+5", std::nullopt, "missing exact integer amount"},
      {"-5", std::nullopt, "missing exact integer amount"},
      {"1.5", std::nullopt, "missing exact integer amount"},
      {"", std::nullopt, "missing exact integer amount"},
      {1000.0, std::nullopt, "missing exact integer amount"},
      {true, std::nullopt, "missing exact integer amount"},
      {Json(), std::nullopt, "missing exact integer amount"},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(helius::_raw_integer(c.value), *c.expected) << c.value.dump();
    } else {
      // Written out with try so both the missing exception and its text can be reported together
      // with the offending value.
      try {
        helius::_raw_integer(c.value);
        ADD_FAILURE() << "accepted " << c.value.dump();
      } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), c.error) << c.value.dump();
      }
    }
  }
}

// A notification with one PumpSwap swap summary (and optionally an event record for a pool).
wire::Notification summary_notification(const Json& in_amount, const Json& out_amount,
                                        const std::string& pool = POOL) {
  // The amounts are Json so a test can pass text, numbers or broken values. The instruction
  // carries no event data, which leaves the summary as the only source of a trade.
  wire::Notification n;
  n.transfers = {{MINT, 6, BASE_ACCOUNT, ""}, {std::string(SOL), 9, QUOTE_ACCOUNT, ""}};
  // Used as the trade's user when the decoded accounts name none.
  n.fee_payer = "FeePayer";
  wire::Instruction instruction;
  instruction.program = std::string(AMM);
  // SOL goes in and MINT comes out, which the decoder reads as a buy. in_amount is therefore the
  // quote side and out_amount the token side.
  instruction.summary = wire::swap_summary(std::string(SOL), MINT, in_amount, out_amount);
  instruction.decoded = wire::decoded_accounts({{"base_mint", MINT}, {"quote_mint", std::string(SOL)}, {"pool", pool}});
  // Not zero, so that the position is recognisable in the event id "sig1:swap:2:top".
  instruction.instruction_index = 2;
  n.instructions.push_back(instruction);
  return n;
}

// A summary has no event bytes to hash and no time of its own. Its id is built from the position
// in the transaction, and without a block time the receipt time is used, milliseconds included.
TEST(HeliusSwapSummaries, SummaryTradesAndTheirAmounts) {
  const auto trades = decode(summary_notification("000250000000", "12000000"));
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].side, "buy");
  EXPECT_EQ(trades[0].pool, POOL);
  EXPECT_EQ(trades[0].evidence.raw_quote_amount, 250'000'000u);
  EXPECT_EQ(trades[0].evidence.raw_token_amount, 12'000'000u);
  EXPECT_EQ(trades[0].evidence.venue_event, "swap_summary");
  EXPECT_EQ(trades[0].amount_source, "venue_summary");
  EXPECT_EQ(trades[0].timestamp_source, "receipt");
  EXPECT_EQ(trades[0].ts, NOW_MS);
  EXPECT_EQ(trades[0].user, "FeePayer");
  EXPECT_EQ(trades[0].event_id, "sig1:swap:2:top");

  // Bad amounts drop the summary without an exception. Zero is a valid integer but not a valid
  // trade, so it is refused here as well.
  for (const Json& bad : {Json("1e3"), Json("-5"), Json("18446744073709551616"), Json(0), Json(2.5)}) {
    EXPECT_TRUE(decode(summary_notification(bad, "12000000")).empty()) << bad.dump();
  }
}

// A block time replaces the receipt time for a summary and is held to an age window of its own.
// The event in the same notification keeps its own timestamp, so it survives in all three rounds
// and shows that only the summary is affected.
TEST(HeliusSwapSummaries, SummaryTimeFromBlockTime) {
  wire::Notification n = summary_notification("250000000", "12000000");
  n.instructions.push_back({std::string(AMM), wire::event_instruction_data(wire::event("BuyEvent", buy_values())),
                            Json(), Json(), 0, Json()});
  // The summary is moved to another pool, because one for POOL would be dropped in favour of the
  // event. A user role is added as well, and it takes precedence over the fee payer.
  n.instructions[0].decoded = wire::decoded_accounts({{"mint", MINT}, {"pool", wire::key(9)}, {"user", TRADER}});
  // 40 seconds is too old, and the summary is dropped rather than falling back to the receipt
  // time.
  n.block_time = NOW_MS / 1000 - 40;
  auto trades = decode(n);
  ASSERT_EQ(trades.size(), 1u);  // the event record alone
  EXPECT_EQ(trades[0].amount_source, "venue_event");

  n.block_time = NOW_MS / 1000 - 2;
  trades = decode(n);
  // The event comes first in the result although its instruction stands second, so the summary is
  // at index 1.
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[1].timestamp_source, "block_time");
  EXPECT_EQ(trades[1].ts, (NOW_MS / 1000 - 2) * 1000);
  EXPECT_EQ(trades[1].user, TRADER);

  // One whole second later is 500 ms ahead of NOW_MS, and that is enough to refuse it.
  n.block_time = NOW_MS / 1000 + 1;  // in the future
  EXPECT_EQ(decode(n).size(), 1u);
}

// An event and a summary can describe the same swap, and counting both would double the volume.
// The event wins although it comes after the summary in the list, so the order of instructions
// cannot decide the outcome.
TEST(HeliusSwapSummaries, SummaryOfAPoolAlreadyReportedByAnEventIsDropped) {
  wire::Notification n = summary_notification("250000000", "12000000", POOL);
  n.instructions.push_back({std::string(AMM), wire::event_instruction_data(wire::event("BuyEvent", buy_values())),
                            Json(), Json(), 3, Json()});
  auto trades = decode(n);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].amount_source, "venue_event");

  // Another pool of the same mint is used.
  n.instructions[0].decoded = wire::decoded_accounts({{"base_mint", MINT}, {"pool", wire::key(9)}});
  trades = decode(n);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[1].pool, wire::key(9));
}

// Starts from a summary that yields one trade and changes one thing per case, so an expected 0 can
// be traced to that change.
TEST(HeliusSwapSummaries, SummaryChecks) {
  struct Case {
    const char* name;
    std::function<void(wire::Notification&)> change;
    // The number of trades expected after the change.
    std::size_t trades;
  };
  // A summary needs a matching mint role, a pool role and known decimals, and when a quote mint
  // role is present it has to be SOL. The position must be a nonnegative integer because it
  // becomes part of the id. A repeated summary at the same position counts once.
  const std::vector<Case> cases = {
      {"mint role differs", [](auto& n) { n.instructions[0].decoded = wire::decoded_accounts({{"mint", OTHER_MINT}, {"pool", POOL}}); }, 0},
      {"quote mint role not SOL", [](auto& n) { n.instructions[0].decoded = wire::decoded_accounts({{"mint", MINT}, {"quote_mint", OTHER_MINT}, {"pool", POOL}}); }, 0},
      {"no pool role", [](auto& n) { n.instructions[0].decoded = wire::decoded_accounts({{"mint", MINT}}); }, 0},
      {"decimals unknown", [](auto& n) { n.transfers.clear(); }, 0},
      {"SOL to SOL", [](auto& n) { n.instructions[0].summary = wire::swap_summary(std::string(SOL), std::string(SOL), "1", "1"); }, 0},
      {"not a swap", [](auto& n) { n.instructions[0].summary["type"] = "transfer"; }, 0},
      {"negative instruction index", [](auto& n) { n.instructions[0].instruction_index = -1; }, 0},
      {"index not an integer", [](auto& n) { n.instructions[0].instruction_index = "2"; }, 0},
      {"a second summary at the same position", [](auto& n) { n.instructions.push_back(n.instructions[0]); }, 1},
      {"same instruction, another inner position",
       [](auto& n) {
         // A copy with the same instruction index but an inner index of 0 is a separate swap. Top
         // level and inner position 0 must not be treated as equal.
         n.instructions.push_back(n.instructions[0]);
         n.instructions[1].inner_index = 0;
       },
       2},
      {"a sell of the token", [](auto& n) { n.instructions[0].summary = wire::swap_summary(MINT, std::string(SOL), "12000000", "250000000"); }, 1},
  };
  for (const Case& c : cases) {
    wire::Notification n = summary_notification("250000000", "12000000");
    c.change(n);
    EXPECT_EQ(decode(n).size(), c.trades) << c.name;
  }
  wire::Notification inner = summary_notification("250000000", "12000000");
  inner.instructions[0].inner_index = 4;
  const auto trades = decode(inner);
  ASSERT_EQ(trades.size(), 1u);
  // The inner index takes the place of "top" in the id.
  EXPECT_EQ(trades[0].event_id, "sig1:swap:2:4");
}

// Here the notification as a whole is refused with a ValueError, unlike a damaged event, which is
// merely dropped. When transfers contradict each other, decimals and account mints can no longer
// be relied on for any trade in it.
TEST(HeliusNotifications, ContradictionsAndMalformedMembersFailTheWholeNotification) {
  // change edits the typed notification; raw_change edits the JSON afterwards, for shapes the
  // struct cannot express. A null error means that the type of the exception is checked but not
  // its text.
  struct Case {
    const char* name;
    std::function<void(wire::Notification&)> change;
    std::function<void(Json&)> raw_change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"one mint with 6 and 9 decimals", [](auto& n) { n.transfers.push_back({MINT, 9, "", ""}); }, nullptr,
       "conflicting transfer decimals"},
      {"one account for two mints", [](auto& n) { n.transfers.push_back({OTHER_MINT, 6, BASE_ACCOUNT, ""}); },
       nullptr, "conflicting transfer account"},
      {"summary not an object", [](auto& n) { n.instructions[0].summary = "swap"; }, nullptr, nullptr},
      {"decoded not an object", [](auto& n) { n.instructions[0].decoded = Json::array({1}); }, nullptr, nullptr},
      {"tokenTransfers not a list", nullptr,
       [](Json& m) { m["params"]["result"]["value"]["transaction"]["tokenTransfers"] = "x"; }, nullptr},
      {"a transfer that is not an object", nullptr,
       [](Json& m) { m["params"]["result"]["value"]["transaction"]["tokenTransfers"].push_back(5); }, nullptr},
  };
  for (const Case& c : cases) {
    wire::Notification n = summary_notification("250000000", "12000000");
    if (c.change) {
      c.change(n);
    }
    Json message = n.to_json();
    if (c.raw_change) {
      c.raw_change(message);
    }
    try {
      helius::decode_parsed_notification(message, NOW_MS);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const ValueError& error) {
      if (c.error != nullptr) {
        EXPECT_STREQ(error.what(), c.error) << c.name;
      }
    }
  }
  // Transfers that fail their own tests are skipped, not fatal.
  wire::Notification skipped = summary_notification("250000000", "12000000");
  // The first of these has MINT with 19 decimals, which would contradict the 6 already known. It
  // is skipped because the range test comes before the comparison. The second has its decimals as
  // text and is skipped too.
  skipped.transfers.push_back({MINT, 19, "x", ""});
  skipped.transfers.push_back({MINT, "6", "y", ""});
  EXPECT_EQ(decode(skipped).size(), 1u);
}

// Messages that are not a successful, signed transaction give an empty result without an
// exception. The first case is the unchanged message, which proves that the base decodes.
TEST(HeliusNotifications, OnlySuccessfulSignedTransactionsCount) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool decodes;
  };
  // The return type is spelled out because a lambda would otherwise return a copy, and the edits
  // below would be lost.
  const auto tx = [](Json& m) -> Json& { return m["params"]["result"]["value"]["transaction"]; };
  // A slot must be a positive integer, so true is not taken as 1. When the transaction has none,
  // the slot of the surrounding context is used, and that one has to pass the same test.
  const std::vector<Case> cases = {
      {"as sent", [](Json&) {}, true},
      {"another method", [](Json& m) { m["method"] = "accountNotification"; }, false},
      {"failed status", [&](Json& m) { tx(m)["status"] = "failed"; }, false},
      {"an error", [&](Json& m) { tx(m)["error"] = Json{{"InstructionError", 1}}; }, false},
      {"empty signature", [&](Json& m) { tx(m)["signature"] = ""; }, false},
      {"slot 0", [&](Json& m) { tx(m)["slot"] = 0; }, false},
      {"slot true", [&](Json& m) { tx(m)["slot"] = true; }, false},
      {"slot missing: context slot used", [&](Json& m) { tx(m).erase("slot"); }, true},
      {"slot missing, context slot 0", [&](Json& m) {
         tx(m).erase("slot");
         m["params"]["result"]["context"]["slot"] = 0;
       }, false},
      {"instructions not a list", [](Json& m) { m["params"]["result"]["value"]["instructions"] = Json::object(); }, false},
      {"transaction not an object", [](Json& m) { m["params"]["result"]["value"]["transaction"] = "x"; }, false},
  };
  for (const Case& c : cases) {
    Json message = with_events({{std::string(PUMP), wire::event("TradeEvent", trade_values())}}).to_json();
    c.change(message);
    EXPECT_EQ(helius::decode_parsed_notification(message, NOW_MS).size(), c.decodes ? 1u : 0u) << c.name;
  }
}

// Each damaged event is tried twice: decode_event must throw with the exact text, and the
// notification decoder must turn the same bytes into no trade.
TEST(HeliusEventDecoding, MalformedFieldsFailTheEvent) {
  Json values = trade_values();
  struct Case {
    const char* name;
    wire::Bytes bytes;
    const char* error;
  };
  wire::Bytes bad_bool = wire::event("TradeEvent", trade_values());
  // Overwrites one byte in place, since the builder would write a proper boolean. 2 is neither 0
  // nor 1.
  bad_bool[wire::field_offset("TradeEvent", "is_buy")] = 2;
  Json long_name = trade_values();
  // One byte over the limit; max_name below sits exactly on it and is accepted.
  long_name["ix_name"] = std::string(129, 'a');
  Json max_name = trade_values();
  max_name["ix_name"] = std::string(128, 'a');
  Json utf8 = trade_values();
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte.
  utf8["ix_name"] = "\xc3\x28";
  Json holders = trade_values();
  holders["shareholders"] = Json::array();
  for (int i = 0; i < 101; ++i) {
    holders["shareholders"].push_back(Json::array({wire::key(i), 1}));
  }
  // 21 fields end just before ix_name, so the four bytes added next are read as its length:
  // 0x7fffffff in little-endian order. The expected error is the string one and not the truncation
  // one, so the length is judged before the missing bytes are noticed.
  wire::Bytes huge_string = wire::event("TradeEvent", trade_values(), 21);
  huge_string.insert(huge_string.end(), {0xff, 0xff, 0xff, 0x7f});  // a 2 GB string length
  const std::vector<Case> cases = {
      {"bool byte 2", bad_bool, "invalid boolean"},
      {"string of 129 bytes", wire::event("TradeEvent", long_name), "invalid event string"},
      {"string of 2 GB", huge_string, "invalid event string"},
      {"string not UTF-8", wire::event("TradeEvent", utf8), "invalid event string"},
      {"101 shareholders", wire::event("TradeEvent", holders), "invalid shareholders"},
  };
  for (const Case& c : cases) {
    try {
      helius::decode_event(c.bytes, "TradeEvent");
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.name;
    }
    EXPECT_TRUE(decode(with_events({{std::string(PUMP), c.bytes}})).empty()) << c.name;
  }
  EXPECT_TRUE(helius::decode_event(wire::event("TradeEvent", max_name), "TradeEvent").has_value());
  // Another discriminator is not this layout.
  EXPECT_FALSE(helius::decode_event(wire::event("BuyEvent", buy_values()), "TradeEvent").has_value());
}

// Covers values at the edge of their type, where a detour through a double or a narrower integer
// would change them.
TEST(HeliusEventDecoding, FieldValuesReadExactly) {
  Json values = buy_values();
  // The value is -2^127, which fits no 64-bit type, so it is carried as text in both directions.
  values["virtual_quote_reserves"] = "-170141183460469231731687303715884105728";  // i128 minimum
  values["can_boost"] = true;
  values["ix_name"] = "buy_exact";
  // A negative timestamp shows that the field is read as signed. decode_event applies no age test,
  // so the value comes back as it was written.
  Json trade = trade_values(-5);
  trade["shareholders"] = Json::array({Json::array({wire::key(7), 65535})});
  const auto buy = helius::decode_event(wire::event("BuyEvent", values), "BuyEvent");
  ASSERT_TRUE(buy.has_value());
  EXPECT_EQ((*buy)["virtual_quote_reserves"], "-170141183460469231731687303715884105728");
  EXPECT_EQ((*buy)["can_boost"], true);
  EXPECT_EQ((*buy)["pool"], POOL);
  EXPECT_EQ((*buy)["quote_amount_in"], 350'000'000);
  const auto decoded = helius::decode_event(wire::event("TradeEvent", trade), "TradeEvent");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ((*decoded)["timestamp"], -5);
  EXPECT_EQ((*decoded)["shareholders"], Json::array({Json::array({wire::key(7), 65535})}));
  // In base58 each leading zero byte is written as "1", and the value 1 is written as "2", hence
  // "112".
  EXPECT_EQ(helius::b58(std::vector<std::uint8_t>{0, 0, 1}), "112");
}

// Takes the first trade without a check, so it relies on the default trade being decodable at
// NOW_MS. A fresh record is returned each time, and tests may change it freely.
Json priced_record() {
  return decode(with_events({{std::string(PUMP), wire::event("TradeEvent", trade_values())}}))[0].to_json();
}

// The evidence repeats the raw amounts and the derived prices, so the USD price can be recomputed
// from it alone.
TEST(HeliusPriceEvidence, EvidenceOfAnUnchangedRecord) {
  const Json record = priced_record();
  const Json evidence = helius::usd_price_evidence(record, 150.0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : evidence.items()) {
    keys.push_back(key);
  }
  // ElementsAre compares the order as well. This works only because the Json type keeps keys in
  // the order of insertion.
  EXPECT_THAT(keys, ::testing::ElementsAre("raw_token_amount", "raw_quote_amount", "token_decimals", "quote_decimals",
                                           "quote_mint", "venue_program", "venue_event", "price_basis", "source",
                                           "observed_at", "event_id", "signature", "slot", "mint", "pool", "side",
                                           "amount_source", "timestamp_source", "amount", "sol", "price_sol",
                                           "sol_usd", "price_usd"));
  EXPECT_EQ(evidence["source"], "helius_trade_usd_estimate");
  EXPECT_EQ(evidence["observed_at"], record["ts"]);
  // 2 SOL for 5000 tokens is 0.0004 SOL each, and at 150 USD per SOL that is 0.06 USD.
  EXPECT_DOUBLE_EQ(evidence["price_usd"].get<double>(), 2.0 / 5000.0 * 150.0);

  // These three fields are optional: a missing slot becomes null and the two sources become
  // "unknown". Missing amounts or prices are refused instead, as the next test shows.
  Json bare = record;
  bare.erase("slot");
  bare.erase("amount_source");
  bare.erase("timestamp_source");
  const Json plain = helius::usd_price_evidence(bare, 150.0);
  EXPECT_TRUE(plain["slot"].is_null());
  EXPECT_EQ(plain["amount_source"], "unknown");
  EXPECT_EQ(plain["timestamp_source"], "unknown");
}

// usd_price_evidence recomputes the scaled values from the raw ones and refuses a record whose
// numbers do not agree.
TEST(HeliusPriceEvidence, RefusedRecords) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // Json rather than double, so that text can be passed as a rate.
    Json sol_usd;
    const char* error;
  };
  // A relative deviation of 1e-8 is already refused. In the last case the rate is the smallest
  // positive double; it passes as a rate, but multiplied by 0.0004 it rounds to 0, and that is
  // refused as a converted price.
  const std::vector<Case> cases = {
      {"sol off by one part in a million", [](Json& r) { r["sol"] = r["sol"].get<double>() * (1 + 1e-6); }, 150.0,
       "trade amount and price evidence disagree"},
      {"amount off", [](Json& r) { r["amount"] = r["amount"].get<double>() * (1 + 1e-8); }, 150.0,
       "trade amount and price evidence disagree"},
      {"price_sol missing", [](Json& r) { r.erase("price_sol"); }, 150.0, "trade amount and price evidence disagree"},
      {"SOL/USD 0", [](Json&) {}, 0.0, "invalid SOL/USD conversion"},
      {"SOL/USD text", [](Json&) {}, "150", "invalid SOL/USD conversion"},
      {"SOL/USD infinite", [](Json&) {}, std::numeric_limits<double>::infinity(), "invalid SOL/USD conversion"},
      {"another quote mint", [](Json& r) { r["quote_mint"] = OTHER_MINT; }, 150.0, "unsupported trade quote units"},
      {"quote decimals 6", [](Json& r) { r["quote_decimals"] = 6; }, 150.0, "unsupported trade quote units"},
      {"another program", [](Json& r) { r["venue_program"] = OTHER_MINT; }, 150.0, "unsupported trade quote units"},
      {"decimals 19", [](Json& r) { r["token_decimals"] = 19; }, 150.0, "invalid token decimals"},
      {"raw amount as a float", [](Json& r) { r["raw_token_amount"] = 5e9; }, 150.0, "missing exact integer amount"},
      {"raw amount zero", [](Json& r) { r["raw_quote_amount"] = "0"; }, 150.0, "nonpositive trade amount"},
      {"converted price underflows", [](Json&) {}, std::numeric_limits<double>::denorm_min(), "invalid converted USD price"},
  };
  for (const Case& c : cases) {
    Json record = priced_record();
    c.change(record);
    try {
      helius::usd_price_evidence(record, c.sol_usd);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.name;
    }
  }
  // Within the tolerance the record stands.
  Json close = priced_record();
  // 1e-12 is far above the rounding step of a double, so the value really changes and the
  // tolerance is what lets it through.
  close["sol"] = close["sol"].get<double>() * (1 + 1e-12);
  EXPECT_NO_THROW(helius::usd_price_evidence(close, 150.0));
}

// Random and truncated notifications: the decoder may refuse them, never crash or hang.
TEST(HeliusNotificationFuzz, RandomAndTruncatedInputDropsOnlyItself) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20261216);
  const wire::Bytes trade = wire::event("TradeEvent", trade_values());
  const wire::Bytes buy = wire::event("BuyEvent", buy_values());
  std::size_t decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    // Even rounds use the trade and odd rounds the buy. Combined with the switch on round % 4,
    // truncation and random tails hit trades, while flips and length prefixes hit buys.
    wire::Bytes bytes = (round % 2 == 0) ? trade : buy;
    switch (round % 4) {
      case 0:  // truncated anywhere
        // The + 1 makes the full length reachable, in which case the event stays whole.
        bytes.resize(random() % (bytes.size() + 1));
        break;
      case 1:  // random bytes flipped
        for (int k = 0; k < 4; ++k) {
          // The first 8 bytes are spared, because a changed discriminator would end decoding
          // before the fields are reached.
          bytes[8 + random() % (bytes.size() - 8)] = static_cast<std::uint8_t>(random());
        }
        break;
      case 2:  // random tail after the discriminator
        bytes.resize(8);
        for (std::size_t k = random() % 600; k > 0; --k) {
          bytes.push_back(static_cast<std::uint8_t>(random()));
        }
        break;
      default:  // random length prefixes in the middle
        for (int k = 0; k < 3; ++k) {
          // Three bytes are written from here, so the highest start, five bytes before the end,
          // stays inside the buffer.
          const std::size_t at = 8 + random() % (bytes.size() - 12);
          bytes[at] = bytes[at + 1] = bytes[at + 2] = 0xff;
        }
        break;
    }
    wire::Notification n = with_events({{std::string(round % 2 == 0 ? PUMP : AMM), bytes}});
    Json message = n.to_json();
    if (round % 5 == 0) {  // a mangled envelope too
      std::string text = message.dump();
      text.resize(random() % text.size());
      try {
        message = Json::parse(text);
      } catch (const std::exception&) {
        continue;
      }
    }
    // A ValueError is an accepted refusal. Other exceptions are not caught and fail the test.
    try {
      decoded += helius::decode_parsed_notification(message, NOW_MS).size();
    } catch (const ValueError&) {
    }
  }
  // Some mutations leave the event whole (a truncation at full length, a flip in an unused field).
  EXPECT_GT(decoded, 0u);

  // 10 MB of base58 is not decoded at all.
  wire::Notification huge = with_events({});
  // "z" is a valid base58 digit, so the length is the reason for the refusal and not the alphabet.
  huge.instructions.push_back({std::string(PUMP), std::string(10 * 1024 * 1024, 'z'), Json(), Json(), 0, Json()});
  EXPECT_TRUE(decode(huge).empty());
  // Trailing bytes behind the last field are allowed; the bound on the text decides.
  for (const auto& [total_bytes, kept] : std::vector<std::pair<std::size_t, bool>>{{14000, true}, {15000, false}}) {
    wire::Bytes padded = trade;
    padded.resize(total_bytes, 0x42);
    const std::string data = wire::event_instruction_data(padded);
    // Checks the test's own premise: base58 needs about 1.37 characters per byte, and the two
    // sizes have to fall on either side of the limit.
    ASSERT_EQ(data.size() <= helius::MAX_RAW_DATA_CHARS, kept) << data.size();
    wire::Notification n = with_events({});
    n.transfers = with_events({}).transfers;
    n.instructions.push_back({std::string(PUMP), data, Json(), Json(), 0, Json()});
    EXPECT_EQ(decode(n).size(), kept ? 1u : 0u) << data.size();
  }
}

}  // namespace
}  // namespace helius_events_test
}  // namespace tavrin
