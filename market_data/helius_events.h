// `helius_events`: one Helius Parsed Streams transaction notification turned into verified
// trades of SOL-quoted tokens on the launchpad's bonding curve and its PumpSwap pools, and the
// re-check of such a trade before the market service prices a token from it.
//
// Trades come only from what the two venue programs report themselves: their raw Anchor events
// (emitted as self-invoked event instructions; preferred, they carry the chain's time) or, for a
// swap without such an event, the swap summary the stream attaches to a venue instruction.
// Wallet balances never make a trade; the token transfers only teach each mint's decimals and
// which mint a token account holds. Every trade keeps its exact raw amounts (decimal digits,
// never a float) beside their units.
//
// Every length and count read from a notification is bounded before it is used: program data
// over 20000 base58 characters is not decoded, event strings hold at most 128 bytes, shareholder
// vectors at most 100 entries. A hostile notification costs bounded time and drops only itself.
//
// Pure: no input or output, no clock (the caller passes now), no shared state, no locks.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/solana.h"

namespace tavrin::helius {

// The launchpad's bonding-curve program, the PumpSwap program, the wrapped-SOL mint (the only
// accepted quote) and the system program (accepted as a quote mint meaning native SOL).
inline constexpr std::string_view PUMP = "6EF8rrecthR5Dkzon8Nwu78hRvfCKubJ14M5uBEwF6P";
inline constexpr std::string_view AMM = "pAMMBay6oceH9fJKBRHGP5D4bD4sWpmSwMn52FMfXEA";
inline constexpr std::string_view SOL = "So11111111111111111111111111111111111111112";
inline constexpr std::string_view SYSTEM_PROGRAM = "11111111111111111111111111111111";
inline constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Anchor's event-instruction tag, in front of the event bytes.
inline constexpr std::array<std::uint8_t, 8> EVENT_TAG = {0xe4, 0x45, 0xa5, 0x2e, 0x51, 0xcb, 0x9a, 0x1d};

// Bounds of outside input.
inline constexpr std::size_t MAX_RAW_DATA_CHARS = 20000;
inline constexpr std::size_t MAX_EVENT_STRING = 128;
inline constexpr std::size_t MAX_SHAREHOLDERS = 100;
// An event is used only when 0 <= now - its time <= this.
inline constexpr int64_t EVENT_MAX_AGE_MS = 30000;

inline constexpr std::string_view PRICE_SOURCE = "helius_trade_usd_estimate";

enum class FieldType { Pubkey, U64, I64, U16, I128, Bool, String, Shareholders };

struct FieldSpec {
  std::string_view name;
  FieldType type;
};

struct EventLayout {
  std::string_view name;  // "TradeEvent", "BuyEvent", "SellEvent"
  std::array<std::uint8_t, 8> discriminator;
  std::span<const FieldSpec> fields;
};

// The three venue events: TradeEvent of the bonding curve, BuyEvent and SellEvent of PumpSwap.
std::span<const EventLayout> LAYOUTS();
// The layout of that name; null when there is none.
const EventLayout* layout_named(std::string_view name);

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

struct Shareholder {
  solana::Pubkey address{};
  std::uint16_t share = 0;
};

// One decoded field value. i128 values keep their exact 128 bits.
using FieldValue = std::variant<solana::Pubkey, std::uint64_t, std::int64_t, std::uint16_t, Int128, bool,
                                std::string, std::vector<Shareholder>>;

// The fields of one event in layout order; an event from an older program version ends early
// and the fields behind that point are absent.
struct DecodedEvent {
  const EventLayout* layout = nullptr;
  std::vector<FieldValue> values;  // values[i] belongs to layout->fields[i]

  const FieldValue* find(std::string_view name) const;
  std::optional<std::uint64_t> u64(std::string_view name) const;
  std::optional<std::int64_t> i64(std::string_view name) const;
  std::optional<bool> flag(std::string_view name) const;
  const solana::Pubkey* key(std::string_view name) const;
};

// Reads `raw` (discriminator first) as the layout; nothing when the first 8 bytes are not its
// discriminator. Raises ValueError "truncated event", "invalid boolean", "invalid event string"
// (too long or not UTF-8), "invalid shareholders" or "unsupported event field".
std::optional<DecodedEvent> read_event(std::span<const std::uint8_t> raw, const EventLayout& layout);

// The same as a mapping of field name to value: keys as base58 text, integers as JSON numbers
// (i128 as decimal text), shareholders as [address, share] pairs. Nothing when the
// discriminator is not the named layout's; raises as `read_event`, and ValueError for an
// unknown layout name.
std::optional<Json> decode_event(std::span<const std::uint8_t> raw, std::string_view name);

// Base58 text of a byte string.
std::string b58(std::span<const std::uint8_t> raw);

// An exact amount in 0..2^64-1 from a JSON integer or a text of 1 to 20 ASCII digits (leading
// zeros allowed). Raises ValueError "missing exact integer amount" (floats, signs, exponents,
// other texts) or "amount outside supported u64 range".
std::uint64_t _raw_integer(const Json& value);

// The eight exact-amount fields of a trade and its evidence.
struct AmountEvidence {
  std::uint64_t raw_token_amount = 0;
  std::uint64_t raw_quote_amount = 0;
  int token_decimals = 0;
  int quote_decimals = 9;
  std::string quote_mint{SOL};
  std::string venue_program;
  std::string venue_event;
  std::string price_basis = "swap_average";

  // Fields in order; the raw amounts as decimal digits.
  Json to_json() const;
};

// Raises ValueError "invalid token decimals" (not an integer in 0..18), the errors of
// `_raw_integer`, or "nonpositive trade amount".
AmountEvidence amount_evidence(const Json& token_raw, const Json& quote_raw, const Json& decimals,
                               std::string_view program, std::string_view kind);

// One decoded trade of a token against SOL.
struct HeliusTrade {
  std::string mint;
  std::string pool;  // "pump:<mint>" on the bonding curve, else the PumpSwap pool
  std::string side;  // "buy" or "sell" of the token
  double amount = 0.0;
  double sol = 0.0;
  double price_sol = 0.0;
  int64_t ts = 0;    // event time, ms
  std::string user;  // empty when no trader is named
  std::string event_id;
  std::string signature;
  int64_t slot = 0;
  AmountEvidence evidence;
  std::string timestamp_source;  // "onchain_event", "block_time" or "receipt"
  std::string amount_source;     // "venue_event" or "venue_summary"

  // The record as the market service reads it, fields in order.
  Json to_json() const;
};

// What `decode_parsed_notification` hands to `decode_notification`.
struct VenueInstruction {
  std::string_view program;  // PUMP or AMM
  std::string_view data;     // base58
};
struct NotificationView {
  std::string signature;
  int64_t slot = 0;
  std::map<std::string, std::pair<std::string, int>, std::less<>> accounts;  // token account -> (mint, decimals)
  std::map<std::string, int, std::less<>> decimals;                          // mint -> decimals
  std::vector<VenueInstruction> instructions;
};

// The trades of the raw event instructions, in order.
std::vector<HeliusTrade> decode_notification(const NotificationView& view, int64_t now_ms);

// The trades of one parsed notification: event records first, then swap summaries. Raises
// ValueError only when the token transfers contradict themselves ("conflicting transfer
// decimals", "conflicting transfer account"), `tokenTransfers` is not a list of objects, or a
// venue instruction's non-empty `summary` (or the `decoded` member of a summary being read) is
// not an object; every other fault drops single trades silently.
std::vector<HeliusTrade> decode_parsed_notification(const Json& message, int64_t now_ms);

// The price evidence of a trade record at a SOL/USD price, fields in order. Raises ValueError
// "invalid SOL/USD conversion", "unsupported trade quote units", "trade amount and price
// evidence disagree", "invalid converted USD price", or an error of `amount_evidence`.
Json usd_price_evidence(const Json& event, const Json& sol_usd);
Json usd_price_evidence(const Json& event, double sol_usd);

}  // namespace tavrin::helius
