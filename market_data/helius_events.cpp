/*
 * Turns one parsed transaction notification into trade records and checks such a record again when
 * its price is converted to USD. Token transfers are read first, because they supply the decimals
 * and account owners' mints that the trade bytes lack. Venue instructions then go through two
 * passes: raw event bytes are matched to a layout, decoded and priced, and swap summaries fill in
 * for pools that no event covered. Both passes build their amounts through `amount_evidence`, so
 * exact integers are kept beside the derived doubles. Broken events and most bad summaries drop
 * only themselves, while contradictory transfers raise for the whole notification.
 */
#include "market_data/helius_events.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

#include "platform/errors.h"

namespace tavrin::helius {

namespace helius_events_detail {

using FT = FieldType;

// The order is the byte order: `read_event` walks this list without any field tags, so inserting,
// removing or retyping an entry shifts everything after it. A field the program adds at the end
// belongs at the end here.
constexpr FieldSpec TRADE_EVENT_FIELDS[] = {
    {"mint", FT::Pubkey},
    {"sol_amount", FT::U64},
    {"token_amount", FT::U64},
    {"is_buy", FT::Bool},
    {"user", FT::Pubkey},
    {"timestamp", FT::I64},
    {"virtual_sol_reserves", FT::U64},
    {"virtual_token_reserves", FT::U64},
    {"real_sol_reserves", FT::U64},
    {"real_token_reserves", FT::U64},
    {"fee_recipient", FT::Pubkey},
    {"fee_basis_points", FT::U64},
    {"fee", FT::U64},
    {"creator", FT::Pubkey},
    {"creator_fee_basis_points", FT::U64},
    {"creator_fee", FT::U64},
    {"track_volume", FT::Bool},
    {"total_unclaimed_tokens", FT::U64},
    {"total_claimed_tokens", FT::U64},
    {"current_sol_volume", FT::U64},
    {"last_update_timestamp", FT::I64},
    {"ix_name", FT::String},
    {"mayhem_mode", FT::Bool},
    {"cashback_fee_basis_points", FT::U64},
    {"cashback", FT::U64},
    {"buyback_fee_basis_points", FT::U64},
    {"buyback_fee", FT::U64},
    {"shareholders", FT::Shareholders},
    {"quote_mint", FT::Pubkey},
    {"quote_amount", FT::U64},
    {"virtual_quote_reserves", FT::U64},
    {"real_quote_reserves", FT::U64},
    {"holder_rewards_bps", FT::U64},
    {"holder_rewards", FT::U64},
    {"creator_fee_unclaimed", FT::U64},
};

// Follows the same positional rule as the trade list. `virtual_quote_reserves` is a signed 128-bit
// value here but a U64 in `TRADE_EVENT_FIELDS`, so the two entries cannot be copied from one
// another.
constexpr FieldSpec BUY_EVENT_FIELDS[] = {
    {"timestamp", FT::I64},
    {"base_amount_out", FT::U64},
    {"max_quote_amount_in", FT::U64},
    {"user_base_token_reserves", FT::U64},
    {"user_quote_token_reserves", FT::U64},
    {"pool_base_token_reserves", FT::U64},
    {"pool_quote_token_reserves", FT::U64},
    {"quote_amount_in", FT::U64},
    {"lp_fee_basis_points", FT::U64},
    {"lp_fee", FT::U64},
    {"protocol_fee_basis_points", FT::U64},
    {"protocol_fee", FT::U64},
    {"quote_amount_in_with_lp_fee", FT::U64},
    {"user_quote_amount_in", FT::U64},
    {"pool", FT::Pubkey},
    {"user", FT::Pubkey},
    {"user_base_token_account", FT::Pubkey},
    {"user_quote_token_account", FT::Pubkey},
    {"protocol_fee_recipient", FT::Pubkey},
    {"protocol_fee_recipient_token_account", FT::Pubkey},
    {"coin_creator", FT::Pubkey},
    {"coin_creator_fee_basis_points", FT::U64},
    {"coin_creator_fee", FT::U64},
    {"track_volume", FT::Bool},
    {"total_unclaimed_tokens", FT::U64},
    {"total_claimed_tokens", FT::U64},
    {"current_sol_volume", FT::U64},
    {"last_update_timestamp", FT::I64},
    {"min_base_amount_out", FT::U64},
    {"ix_name", FT::String},
    {"cashback_fee_basis_points", FT::U64},
    {"cashback", FT::U64},
    {"buyback_fee_basis_points", FT::U64},
    {"buyback_fee", FT::U64},
    {"virtual_quote_reserves", FT::I128},
    {"can_boost", FT::Bool},
    {"base_supply", FT::U64},
    {"holder_rewards_bps", FT::U64},
    {"holder_rewards", FT::U64},
    {"creator_fee_unclaimed", FT::U64},
};

// Close to the buy list but not interchangeable with it: the volume counters,
// `min_base_amount_out` and `ix_name` are absent, so the fields after `coin_creator_fee` sit at
// other offsets.
constexpr FieldSpec SELL_EVENT_FIELDS[] = {
    {"timestamp", FT::I64},
    {"base_amount_in", FT::U64},
    {"min_quote_amount_out", FT::U64},
    {"user_base_token_reserves", FT::U64},
    {"user_quote_token_reserves", FT::U64},
    {"pool_base_token_reserves", FT::U64},
    {"pool_quote_token_reserves", FT::U64},
    {"quote_amount_out", FT::U64},
    {"lp_fee_basis_points", FT::U64},
    {"lp_fee", FT::U64},
    {"protocol_fee_basis_points", FT::U64},
    {"protocol_fee", FT::U64},
    {"quote_amount_out_without_lp_fee", FT::U64},
    {"user_quote_amount_out", FT::U64},
    {"pool", FT::Pubkey},
    {"user", FT::Pubkey},
    {"user_base_token_account", FT::Pubkey},
    {"user_quote_token_account", FT::Pubkey},
    {"protocol_fee_recipient", FT::Pubkey},
    {"protocol_fee_recipient_token_account", FT::Pubkey},
    {"coin_creator", FT::Pubkey},
    {"coin_creator_fee_basis_points", FT::U64},
    {"coin_creator_fee", FT::U64},
    {"cashback_fee_basis_points", FT::U64},
    {"cashback", FT::U64},
    {"buyback_fee_basis_points", FT::U64},
    {"buyback_fee", FT::U64},
    {"virtual_quote_reserves", FT::I128},
    {"can_boost", FT::Bool},
    {"base_supply", FT::U64},
    {"holder_rewards_bps", FT::U64},
    {"holder_rewards", FT::U64},
    {"creator_fee_unclaimed", FT::U64},
};

// The eight bytes of each row are compared with the start of the event data. The names matter too:
// `trade_from_event` and the program check in `decode_notification` branch on them. Decoded events
// keep a pointer to their row, which works because the table has static storage.
const EventLayout LAYOUT_TABLE[] = {
    {"TradeEvent", {189, 219, 127, 211, 78, 230, 97, 238}, TRADE_EVENT_FIELDS},
    {"BuyEvent", {103, 244, 82, 31, 44, 245, 119, 119}, BUY_EVENT_FIELDS},
    {"SellEvent", {62, 47, 55, 10, 165, 3, 220, 42}, SELL_EVENT_FIELDS},
};

// A forward cursor over borrowed bytes, which must outlive the reader. Each read goes through
// `need` first, so `pos_` never passes the end and a short buffer raises ValueError.
class BorshReader {
 public:
  explicit BorshReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    need(n);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  template <typename T>
  T little_endian() {
    // Folding from the last byte down makes the first byte the lowest. For two bytes 01 02 the
    // value goes 0x02, then 0x0201, which is 513. The 128-bit accumulator holds the widest field
    // read here.
    auto bytes = take(sizeof(T));
    UInt128 value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
      value = (value << 8) | bytes[i];
    }
    return static_cast<T>(value);  // two's complement for the signed types
  }

 private:
  void need(std::size_t n) const {
    // Comparing with the bytes left, rather than adding `n` to `pos_`, cannot wrap around for a
    // large `n`; the subtraction is sound because `pos_` is at most the size.
    if (n > data_.size() - pos_) {
      throw ValueError("truncated event");
    }
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Checks the text strictly before it is stored as a string that may later go into JSON. Each lead
// byte sets the sequence length and the smallest code point that length may carry; an empty span
// is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the span is refused before its continuation bytes are read.
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    // Surrogates and values above 0x10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

std::string i128_text(Int128 value) {
  if (value == 0) {
    return "0";
  }
  const bool negative = value < 0;
  // Negating after the cast to unsigned keeps the most negative value defined, since its magnitude
  // does not fit the signed type.
  UInt128 magnitude = negative ? -static_cast<UInt128>(value) : static_cast<UInt128>(value);
  std::string out;
  while (magnitude > 0) {
    // Digits come out lowest first, so the text is built backwards and reversed at the return:
    // -120 is collected as "021-" and returned as "-120".
    out.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) {
    out.push_back('-');
  }
  return {out.rbegin(), out.rend()};
}

// Gives null both for a missing key and for a value that is not an object, so callers can look
// into untrusted shapes without testing them first. The pointer refers into `object` and lives no
// longer than it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Stops at the first key that is missing or sits under a non-object. A present JSON null at the
// end is returned as a value, not as a null pointer.
const Json* path(const Json& root, std::initializer_list<std::string_view> keys) {
  const Json* at = &root;
  for (const std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) {
      return nullptr;
    }
  }
  return at;
}

// The view points into the JSON string, so the document must stay alive and unchanged while it is
// used. An empty string is returned as present; callers that need content test for it.
std::optional<std::string_view> text_at(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return std::string_view(value->get_ref<const std::string&>());
}

// An integer member (booleans and reals excluded), when it fits in 64 signed bits.
std::optional<int64_t> integer_of(const Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  // The unsigned case has to come first: the JSON library also reports unsigned numbers as
  // integers, and reading one above the signed maximum as int64 would turn it negative.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) {
    return value->get<int64_t>();
  }
  return std::nullopt;
}

// A quote side counts as SOL under either of these two addresses. Code that compares with `SOL`
// alone is stricter than this.
bool sol_quote(std::string_view mint) { return mint == SOL || mint == SYSTEM_PROGRAM; }

// Null, "", [] and {} count as empty. Numbers and booleans do not, so a summary of 0 is not
// skipped as empty but raises at the object check.
bool empty_member(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

// `decimals` must already be within 0 to 18, the range `decimals_ok` admits and the table covers;
// the index is not checked here. Each of these powers is exactly representable as a double.
double pow10(int decimals) {
  static const auto table = [] {
    std::array<double, 19> t{};
    double v = 1.0;
    for (double& entry : t) {
      entry = v;
      v *= 10.0;
    }
    return t;
  }();
  return table[static_cast<std::size_t>(decimals)];
}

// Fills amount, sol and price_sol from the evidence; false when any is not finite and above 0.
bool fill_amounts(HeliusTrade& trade) {
  // With 6 decimals, 2500000 raw units become 2.5 tokens; 500000000 raw quote units become 0.5
  // SOL, which gives a price of 0.2 SOL per token. The fixed divisor relies on callers having
  // established that the quote is SOL.
  trade.amount = static_cast<double>(trade.evidence.raw_token_amount) / pow10(trade.evidence.token_decimals);
  trade.sol = static_cast<double>(trade.evidence.raw_quote_amount) / 1000000000.0;
  if (!std::isfinite(trade.amount) || !(trade.amount > 0) || !std::isfinite(trade.sol) || !(trade.sol > 0)) {
    return false;
  }
  trade.price_sol = trade.sol / trade.amount;
  // The quotient is tested on its own, because two usable operands do not by themselves guarantee
  // a finite, nonzero result.
  return std::isfinite(trade.price_sol) && trade.price_sol > 0;
}

// The upper bound is tied to the table in `pow10`; raising one without the other would index past
// its end. `out` is written only on success.
bool decimals_ok(const Json* value, int& out) {
  const auto d = integer_of(value);
  if (!d || *d < 0 || *d > 18) {
    return false;
  }
  out = static_cast<int>(*d);
  return true;
}

// One event instruction's record, or nothing when the event is not usable.
std::optional<HeliusTrade> trade_from_event(const DecodedEvent& event, std::string_view program,
                                            const NotificationView& view, int64_t now_ms) {
  const auto timestamp = event.i64("timestamp");
  // The event time is in seconds, and this bound keeps the conversion to milliseconds from
  // overflowing. A missing timestamp drops the event, as no other clock is substituted on this
  // path.
  if (!timestamp || *timestamp > std::numeric_limits<int64_t>::max() / 1000 ||
      *timestamp < std::numeric_limits<int64_t>::min() / 1000) {
    return std::nullopt;
  }
  HeliusTrade trade;
  trade.ts = *timestamp * 1000;
  // An event later than `now_ms` is dropped too, so the two clocks get no tolerance. An age of
  // exactly `EVENT_MAX_AGE_MS` still passes.
  if (trade.ts > now_ms || now_ms - trade.ts > EVENT_MAX_AGE_MS) {
    return std::nullopt;
  }
  const std::string_view name = event.layout->name;
  std::uint64_t raw_token = 0;
  std::uint64_t raw_quote = 0;
  int decimals = 0;
  if (name == "TradeEvent") {
    const solana::Pubkey* mint = event.key("mint");
    const auto token_amount = event.u64("token_amount");
    const auto sol_amount = event.u64("sol_amount");
    const auto is_buy = event.flag("is_buy");
    if (mint == nullptr || !token_amount || !sol_amount || !is_buy) {
      return std::nullopt;
    }
    trade.mint = solana::base58_encode(*mint);
    // The event carries no decimals, so they come from the same transaction's token transfers.
    // Without a transfer of this mint the raw amount has no scale and the event is dropped.
    const auto known = view.decimals.find(trade.mint);
    if (known == view.decimals.end()) {
      return std::nullopt;
    }
    decimals = known->second;
    // Older, shorter events end before `quote_mint`; its absence is accepted, while a present
    // value must be SOL because the amounts are scaled and priced as SOL.
    if (const solana::Pubkey* quote_mint = event.key("quote_mint")) {
      if (!sol_quote(solana::base58_encode(*quote_mint))) {
        return std::nullopt;
      }
    }
    const auto quote_amount = event.u64("quote_amount");
    // A missing or zero `quote_amount` falls back to `sol_amount`: with 0 and 700 the quote is
    // 700, with 650 and 700 it is 650.
    raw_quote = quote_amount && *quote_amount != 0 ? *quote_amount : *sol_amount;
    raw_token = *token_amount;
    trade.side = *is_buy ? "buy" : "sell";
    // The pool is named after the mint. The summary pass builds the same text, which is what lets
    // its duplicate check recognise this trade.
    trade.pool = "pump:" + trade.mint;
  } else {
    // Only the buy and sell layouts remain here. The amounts are named from the pool's side: on a
    // buy the base token goes out and the quote comes in, on a sell the reverse.
    const bool buy = name == "BuyEvent";
    const solana::Pubkey* base_account = event.key("user_base_token_account");
    const solana::Pubkey* quote_account = event.key("user_quote_token_account");
    const solana::Pubkey* pool = event.key("pool");
    const auto token_amount = event.u64(buy ? "base_amount_out" : "base_amount_in");
    const auto quote_amount = event.u64(buy ? "quote_amount_in" : "quote_amount_out");
    if (base_account == nullptr || quote_account == nullptr || pool == nullptr || !token_amount || !quote_amount) {
      return std::nullopt;
    }
    // These events name the user's token accounts but no mints, so mint and decimals are resolved
    // through the accounts seen in the transfers. If either account took part in no readable
    // transfer, the event is dropped.
    const auto base = view.accounts.find(solana::base58_encode(*base_account));
    const auto quote = view.accounts.find(solana::base58_encode(*quote_account));
    // The end checks must stay ahead of the `quote->second` reads. The quote account has to hold
    // `SOL` itself with 9 decimals, matching the fixed divisor in `fill_amounts`.
    if (base == view.accounts.end() || quote == view.accounts.end() || quote->second.first != SOL ||
        quote->second.second != 9) {
      return std::nullopt;
    }
    trade.mint = base->second.first;
    decimals = base->second.second;
    trade.side = buy ? "buy" : "sell";
    trade.pool = solana::base58_encode(*pool);
    raw_token = *token_amount;
    raw_quote = *quote_amount;
  }
  // A zero on either side gives no price. `amount_evidence` would raise for it; returning here
  // drops the event without an exception.
  if (raw_token == 0 || raw_quote == 0) {
    return std::nullopt;
  }
  // Going through the shared check also enforces the decimals range before `fill_amounts` indexes
  // the power table. A refusal raises ValueError, which `decode_notification` catches.
  trade.evidence = amount_evidence(Json(raw_token), Json(raw_quote), Json(decimals), program, name);
  if (!fill_amounts(trade)) {
    return std::nullopt;
  }
  // The user is optional: an event without one is still a usable trade and leaves `trade.user` as
  // constructed.
  if (const solana::Pubkey* user = event.key("user")) {
    trade.user = solana::base58_encode(*user);
  }
  trade.signature = view.signature;
  trade.slot = view.slot;
  trade.timestamp_source = "onchain_event";
  trade.amount_source = "venue_event";
  return trade;
}

// The marker in a top-level summary's id where an inner index would stand.
constexpr std::string_view TOP_LEVEL_MARKER = "top";

}  // namespace helius_events_detail

using namespace helius_events_detail;

std::span<const EventLayout> LAYOUTS() { return LAYOUT_TABLE; }

const EventLayout* layout_named(std::string_view name) {
  for (const EventLayout& layout : LAYOUT_TABLE) {
    if (layout.name == name) {
      return &layout;
    }
  }
  return nullptr;
}

// Values and layout fields are paired by index. An event that ended early has fewer values than
// fields, so its later names give null just like unknown names.
const FieldValue* DecodedEvent::find(std::string_view name) const {
  if (layout == nullptr) {
    return nullptr;
  }
  for (std::size_t i = 0; i < values.size() && i < layout->fields.size(); ++i) {
    if (layout->fields[i].name == name) {
      return &values[i];
    }
  }
  return nullptr;
}

// Absent and differently typed fields look the same to the caller. Asking for
// `virtual_quote_reserves` of a buy event gives nothing, for instance, because it is held as an
// Int128. `i64` and `flag` behave alike.
std::optional<std::uint64_t> DecodedEvent::u64(std::string_view name) const {
  const FieldValue* v = find(name);
  if (v != nullptr) {
    if (const auto* x = std::get_if<std::uint64_t>(v)) {
      return *x;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> DecodedEvent::i64(std::string_view name) const {
  const FieldValue* v = find(name);
  if (v != nullptr) {
    if (const auto* x = std::get_if<std::int64_t>(v)) {
      return *x;
    }
  }
  return std::nullopt;
}

std::optional<bool> DecodedEvent::flag(std::string_view name) const {
  const FieldValue* v = find(name);
  if (v != nullptr) {
    if (const auto* x = std::get_if<bool>(v)) {
      return *x;
    }
  }
  return std::nullopt;
}

// Points into this event's values, so the result must not outlive the event or a change to
// `values`.
const solana::Pubkey* DecodedEvent::key(std::string_view name) const {
  const FieldValue* v = find(name);
  return v == nullptr ? nullptr : std::get_if<solana::Pubkey>(v);
}

// `raw` starts at the discriminator, with the event tag already removed. A discriminator mismatch
// gives nothing, whereas matching bytes with a malformed body raise ValueError. The result refers
// to `layout`, which therefore has to outlive it.
std::optional<DecodedEvent> read_event(std::span<const std::uint8_t> raw, const EventLayout& layout) {
  if (raw.size() < 8 || !std::equal(layout.discriminator.begin(), layout.discriminator.end(), raw.begin())) {
    return std::nullopt;
  }
  DecodedEvent event;
  event.layout = &layout;
  event.values.reserve(layout.fields.size());
  BorshReader reader(raw.subspan(8));
  for (const FieldSpec& field : layout.fields) {
    // Ending is accepted only between fields; data that stops inside one raises in the reader.
    // Bytes left over after the last known field are ignored, so fields appended by a newer
    // program do no harm.
    if (reader.at_end()) {
      break;  // an older program version: the later fields are absent
    }
    switch (field.type) {
      case FieldType::Pubkey: {
        solana::Pubkey key{};
        const auto bytes = reader.take(32);
        std::copy(bytes.begin(), bytes.end(), key.begin());
        event.values.emplace_back(key);
        break;
      }
      case FieldType::U64:
        event.values.emplace_back(reader.little_endian<std::uint64_t>());
        break;
      case FieldType::I64:
        event.values.emplace_back(reader.little_endian<std::int64_t>());
        break;
      case FieldType::U16:
        event.values.emplace_back(reader.little_endian<std::uint16_t>());
        break;
      case FieldType::I128:
        event.values.emplace_back(reader.little_endian<Int128>());
        break;
      case FieldType::Bool: {
        const std::uint8_t byte = reader.take(1)[0];
        // Only 0 and 1 are accepted. Any other byte suggests the fields are out of step with the
        // layout, and reading on would give plausible but wrong numbers.
        if (byte > 1) {
          throw ValueError("invalid boolean");
        }
        event.values.emplace_back(byte == 1);
        break;
      }
      case FieldType::String: {
        const auto length = reader.little_endian<std::uint32_t>();
        // The length comes from the event itself, so it is capped before the bytes are taken and
        // copied.
        if (length > MAX_EVENT_STRING) {
          throw ValueError("invalid event string");
        }
        const auto bytes = reader.take(length);
        if (!valid_utf8(bytes)) {
          throw ValueError("invalid event string");
        }
        event.values.emplace_back(std::string(bytes.begin(), bytes.end()));
        break;
      }
      case FieldType::Shareholders: {
        const auto count = reader.little_endian<std::uint32_t>();
        // The count is checked before the vector is sized; otherwise four bytes of input could ask
        // for billions of entries. Each entry then takes 34 bytes, 32 for the address and 2 for
        // the share.
        if (count > MAX_SHAREHOLDERS) {
          throw ValueError("invalid shareholders");
        }
        std::vector<Shareholder> holders(count);
        for (Shareholder& holder : holders) {
          const auto bytes = reader.take(32);
          std::copy(bytes.begin(), bytes.end(), holder.address.begin());
          holder.share = reader.little_endian<std::uint16_t>();
        }
        event.values.emplace_back(std::move(holders));
        break;
      }
      default:
        throw ValueError("unsupported event field");
    }
  }
  return event;
}

// Shows an event as a JSON object holding only the fields that were present. An unknown `name`
// raises, a different discriminator gives nothing, and a malformed body raises from `read_event`.
std::optional<Json> decode_event(std::span<const std::uint8_t> raw, std::string_view name) {
  const EventLayout* layout = layout_named(name);
  if (layout == nullptr) {
    throw ValueError("unsupported event field");
  }
  const auto event = read_event(raw, *layout);
  if (!event) {
    return std::nullopt;
  }
  Json out = Json::object();
  // The loop runs over the values, not the layout's fields, because a short event has fewer of
  // them.
  for (std::size_t i = 0; i < event->values.size(); ++i) {
    const std::string key(layout->fields[i].name);
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, solana::Pubkey>) {
            out[key] = solana::base58_encode(value);
          } else if constexpr (std::is_same_v<T, Int128>) {
            // JSON integers here stop at 64 bits, so 128-bit values go out as decimal text.
            out[key] = i128_text(value);
          } else if constexpr (std::is_same_v<T, std::vector<Shareholder>>) {
            Json list = Json::array();
            for (const Shareholder& holder : value) {
              // Each holder becomes a two-element list, address first and share second.
              list.push_back(Json::array({solana::base58_encode(holder.address), holder.share}));
            }
            out[key] = std::move(list);
          } else {
            out[key] = value;
          }
        },
        event->values[i]);
  }
  return out;
}

std::string b58(std::span<const std::uint8_t> raw) { return solana::base58_encode(raw); }

// Accepts a nonnegative JSON integer or a string made only of digits. Reals are refused even when
// whole, since a double may already have lost digits; "+5", " 5", "1.0" and "" are refused too.
std::uint64_t _raw_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) {
      throw ValueError("amount outside supported u64 range");
    }
    return static_cast<std::uint64_t>(v);
  }
  if (!value.is_string()) {
    throw ValueError("missing exact integer amount");
  }
  const std::string& text = value.get_ref<const std::string&>();
  // The largest u64, 18446744073709551615, has 20 digits. The length cap also keeps the 128-bit
  // sum from overflowing, so the range test after the loop sees the true value. Leading zeros are
  // allowed within the 20 characters.
  if (text.empty() || text.size() > 20) {
    throw ValueError("missing exact integer amount");
  }
  UInt128 total = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw ValueError("missing exact integer amount");
    }
    total = total * 10 + static_cast<unsigned>(c - '0');
  }
  if (total > std::numeric_limits<std::uint64_t>::max()) {
    throw ValueError("amount outside supported u64 range");
  }
  return static_cast<std::uint64_t>(total);
}

// The raw amounts are written as text so that a reader that holds JSON numbers as doubles cannot
// round them. `_raw_integer` reads this form back exactly.
Json AmountEvidence::to_json() const {
  return Json{{"raw_token_amount", std::to_string(raw_token_amount)},
              {"raw_quote_amount", std::to_string(raw_quote_amount)},
              {"token_decimals", token_decimals},
              {"quote_decimals", quote_decimals},
              {"quote_mint", quote_mint},
              {"venue_program", venue_program},
              {"venue_event", venue_event},
              {"price_basis", price_basis}};
}

// The single gate for amounts: both must be integers from 1 to the u64 maximum and the decimals
// within 0 to 18, or it raises ValueError. It does not set the quote mint, quote decimals or price
// basis, so these keep their defaults; callers must have checked the quote themselves.
AmountEvidence amount_evidence(const Json& token_raw, const Json& quote_raw, const Json& decimals,
                               std::string_view program, std::string_view kind) {
  int places = 0;
  if (!decimals_ok(&decimals, places)) {
    throw ValueError("invalid token decimals");
  }
  AmountEvidence evidence;
  evidence.raw_token_amount = _raw_integer(token_raw);
  evidence.raw_quote_amount = _raw_integer(quote_raw);
  if (evidence.raw_token_amount == 0 || evidence.raw_quote_amount == 0) {
    throw ValueError("nonpositive trade amount");
  }
  evidence.token_decimals = places;
  evidence.venue_program = std::string(program);
  evidence.venue_event = std::string(kind);
  return evidence;
}

// The evidence is written flat beside the trade's own fields, the shape from which
// `usd_price_evidence` rebuilds and checks it.
Json HeliusTrade::to_json() const {
  return Json{{"mint", mint},
              {"pool", pool},
              {"side", side},
              {"amount", amount},
              {"sol", sol},
              {"price_sol", price_sol},
              {"ts", ts},
              {"user", user},
              {"event_id", event_id},
              {"signature", signature},
              {"slot", slot},
              {"raw_token_amount", std::to_string(evidence.raw_token_amount)},
              {"raw_quote_amount", std::to_string(evidence.raw_quote_amount)},
              {"token_decimals", evidence.token_decimals},
              {"quote_decimals", evidence.quote_decimals},
              {"quote_mint", evidence.quote_mint},
              {"venue_program", evidence.venue_program},
              {"venue_event", evidence.venue_event},
              {"price_basis", evidence.price_basis},
              {"timestamp_source", timestamp_source},
              {"amount_source", amount_source}};
}

// Trades come out in instruction order. An instruction that is not a recognised event, or whose
// event cannot be used, is passed over without affecting the others.
std::vector<HeliusTrade> decode_notification(const NotificationView& view, int64_t now_ms) {
  std::vector<HeliusTrade> trades;
  // (program, digest) -> records so far, for the occurrence part of the id.
  std::map<std::pair<std::string_view, std::string>, int> occurrences;
  for (const VenueInstruction& instruction : view.instructions) {
    // Oversized data is skipped before decoding, which bounds the work one instruction can cause.
    if (instruction.data.size() > MAX_RAW_DATA_CHARS) {
      continue;
    }
    const auto bytes = solana::base58_decode(instruction.data);
    // Sixteen bytes are the 8-byte tag plus the 8-byte discriminator; the size test must come
    // before both comparisons, which read that far.
    if (!bytes || bytes->size() < 16 || !std::equal(EVENT_TAG.begin(), EVENT_TAG.end(), bytes->begin())) {
      continue;
    }
    const std::span<const std::uint8_t> raw = std::span<const std::uint8_t>(*bytes).subspan(8);
    const EventLayout* layout = nullptr;
    for (const EventLayout& candidate : LAYOUT_TABLE) {
      if (std::equal(candidate.discriminator.begin(), candidate.discriminator.end(), raw.begin())) {
        layout = &candidate;
      }
    }
    if (layout == nullptr) {
      continue;
    }
    // A layout counts only when it comes from its own program: `TradeEvent` from `PUMP`, the buy
    // and sell events from `AMM`. The same bytes under the other program are ignored.
    const bool allowed = instruction.program == PUMP ? layout->name == "TradeEvent"
                                                     : instruction.program == AMM && layout->name != "TradeEvent";
    if (!allowed) {
      continue;
    }
    std::optional<HeliusTrade> trade;
    try {
      const auto event = read_event(raw, *layout);
      if (event) {
        trade = trade_from_event(*event, instruction.program, view, now_ms);
      }
    } catch (const ValueError&) {
      continue;
    }
    if (!trade) {
      continue;
    }
    // The digest covers the discriminator and body but not the tag, so the id depends on the
    // event's content rather than its place in the transaction.
    std::string digest = hex_lower(solana::sha256(raw));
    int& seen = occurrences[{instruction.program, digest}];
    // Two identical events in one transaction share a digest and end in ":0" and ":1". The counter
    // moves only for usable trades, so repeated decoding gives the same ids only when the same
    // events pass the checks.
    trade->event_id = view.signature + ":" + digest + ":" + std::to_string(seen);
    ++seen;
    trades.push_back(std::move(*trade));
  }
  return trades;
}

// A message of another kind, a failed transaction or one lacking its signature, slot or
// instruction list gives an empty result. Malformed or contradictory transfers raise ValueError
// instead, so callers must expect both outcomes.
std::vector<HeliusTrade> decode_parsed_notification(const Json& message, int64_t now_ms) {
  const auto method = text_at(message, "method");
  if (!method || *method != "parsedTransactionNotification") {
    return {};
  }
  const Json* result = path(message, {"params", "result"});
  const Json* value = result != nullptr ? member(*result, "value") : nullptr;
  const Json* transaction = value != nullptr ? member(*value, "transaction") : nullptr;
  if (transaction == nullptr || !transaction->is_object()) {
    return {};
  }
  const auto status = text_at(*transaction, "status");
  const Json* error = member(*transaction, "error");
  const auto signature = text_at(*transaction, "signature");
  // The status must say "ok" and the error must be absent or null; a transaction that failed moved
  // no tokens. The signature is required because each trade id starts with it.
  if (!status || *status != "ok" || (error != nullptr && !error->is_null()) || !signature || signature->empty()) {
    return {};
  }
  const Json* slot_member = member(*transaction, "slot");
  // The context slot is used only when the transaction has no `slot` member at all. One that is
  // present but null or not an integer is not replaced, and the message is dropped below.
  if (slot_member == nullptr) {
    slot_member = path(*result, {"context", "slot"});
  }
  const auto slot = integer_of(slot_member);
  const Json* instructions = member(*value, "instructions");
  if (!slot || *slot <= 0 || instructions == nullptr || !instructions->is_array()) {
    return {};
  }

  NotificationView view;
  view.signature = std::string(*signature);
  view.slot = *slot;
  if (const Json* transfers = member(*transaction, "tokenTransfers"); transfers != nullptr && !transfers->is_null()) {
    if (!transfers->is_array()) {
      throw ValueError("invalid token transfers");
    }
    for (const Json& transfer : *transfers) {
      if (!transfer.is_object()) {
        throw ValueError("invalid token transfers");
      }
      const auto mint = text_at(transfer, "mint");
      int decimals = 0;
      // A transfer without a mint or usable decimals teaches nothing and is skipped, unlike a list
      // entry that is not an object, which raises.
      if (!mint || !decimals_ok(member(transfer, "decimals"), decimals)) {
        continue;
      }
      const auto [known, added] = view.decimals.try_emplace(std::string(*mint), decimals);
      // One mint seen with both 6 and 9 decimals would make its amounts differ a thousandfold, so
      // the whole notification is refused rather than trusting whichever came first.
      if (!added && known->second != decimals) {
        throw ValueError("conflicting transfer decimals");
      }
      // Both ends of a transfer hold the same mint, so each account named is recorded for the buy
      // and sell events to look up.
      for (const std::string_view side : {"fromTokenAccount", "toTokenAccount"}) {
        const auto account = text_at(transfer, side);
        if (!account || account->empty()) {
          continue;
        }
        const std::pair<std::string, int> entry{std::string(*mint), decimals};
        const auto [at, fresh] = view.accounts.try_emplace(std::string(*account), entry);
        // Repeating an account with the same mint and decimals is normal; a different pair would
        // make the event's mint ambiguous and raises.
        if (!fresh && at->second != entry) {
          throw ValueError("conflicting transfer account");
        }
      }
    }
  }

  std::vector<const Json*> venue;  // venue instruction objects, in list order
  for (const Json& instruction : *instructions) {
    const auto program = text_at(instruction, "programId");
    if (!program || (*program != PUMP && *program != AMM)) {
      continue;
    }
    // Kept even when `rawData` is missing, because the instruction may still carry a summary for
    // the second pass.
    venue.push_back(&instruction);
    if (const auto data = text_at(instruction, "rawData")) {
      view.instructions.push_back({*program == PUMP ? PUMP : AMM, *data});
    }
  }
  std::vector<HeliusTrade> trades = decode_notification(view, now_ms);
  // A pool that already gave an event trade for a mint takes no summary trade for it, so one swap
  // is not counted twice. The set is not extended by the summary pass: several summaries for one
  // uncovered pool can all be kept.
  std::set<std::pair<std::string, std::string>> covered;
  for (const HeliusTrade& trade : trades) {
    covered.emplace(trade.mint, trade.pool);
  }

  // Summaries carry no time of their own here. A positive block time is used when there is one,
  // otherwise the receipt time, and `summary_source` records which.
  int64_t summary_ts = now_ms;
  std::string summary_source = "receipt";
  if (const auto block_time = integer_of(member(*transaction, "blockTime")); block_time && *block_time > 0) {
    // A block time that cannot be converted to milliseconds ends the summary pass, but the event
    // trades already found are still returned.
    if (*block_time > std::numeric_limits<int64_t>::max() / 1000) {
      return trades;
    }
    summary_ts = *block_time * 1000;
    summary_source = "block_time";
    // The same age window as for events. It applies to all summaries at once since they share one
    // time; event trades passed their own check and are kept.
    if (now_ms - summary_ts > EVENT_MAX_AGE_MS || summary_ts > now_ms) {
      return trades;
    }
  }
  const std::optional<std::string_view> fee_payer = text_at(*transaction, "feePayer");

  std::set<std::pair<int64_t, int64_t>> positions;  // (instruction, inner; -1 for top level)
  for (const Json* instruction : venue) {
    const Json* summary = member(*instruction, "summary");
    if (summary == nullptr || empty_member(*summary)) {
      continue;
    }
    // This raise lies outside the try block below, so a nonempty summary that is not an object
    // fails the whole notification, including the event trades found earlier.
    if (!summary->is_object()) {
      throw ValueError("invalid swap summary");
    }
    const auto type = text_at(*summary, "type");
    const Json* parsed = member(*summary, "parsedData");
    if (!type || *type != "swap" || parsed == nullptr || !parsed->is_object()) {
      continue;
    }
    std::map<std::string, std::string, std::less<>> roles;
    if (const Json* decoded = member(*instruction, "decoded"); decoded != nullptr && !decoded->is_null()) {
      if (!decoded->is_object()) {
        throw ValueError("invalid decoded instruction");
      }
      if (const Json* accounts = member(*decoded, "accounts"); accounts != nullptr && accounts->is_array()) {
        for (const Json& account : *accounts) {
          const auto name = text_at(account, "name");
          const auto key = text_at(account, "pubkey");
          if (name && key) {
            // `emplace` keeps the first key when a role name is repeated.
            roles.emplace(std::string(*name), std::string(*key));
          }
        }
      }
    }
    // The view points into `roles`, which is rebuilt for each instruction, so anything kept in the
    // trade has to be copied.
    const auto role = [&](std::string_view name) -> std::optional<std::string_view> {
      const auto it = roles.find(name);
      return it == roles.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    };
    try {
      const auto input = text_at(*parsed, "input_mint");
      const auto output = text_at(*parsed, "output_mint");
      if (!input || !output) {
        continue;
      }
      HeliusTrade trade;
      // Exactly one side must be SOL. Spending SOL is a buy of the output mint and receiving it a
      // sell of the input mint; token-to-token swaps have no SOL price and are skipped.
      if (*input == SOL && *output != SOL) {
        trade.side = "buy";
        trade.mint = std::string(*output);
      } else if (*output == SOL && *input != SOL) {
        trade.side = "sell";
        trade.mint = std::string(*input);
      } else {
        continue;
      }
      const auto known = view.decimals.find(trade.mint);
      if (known == view.decimals.end()) {
        continue;
      }
      // The summary's mint must agree with the account the instruction actually names, looked up
      // as `mint` and otherwise as `base_mint`. Without such an account the summary is not used.
      const auto mint_role = role("mint") ? role("mint") : role("base_mint");
      if (!mint_role || *mint_role != trade.mint) {
        continue;
      }
      // As with events, a missing quote role is accepted and a named one must be SOL.
      if (const auto quote_mint = role("quote_mint"); quote_mint && !sol_quote(*quote_mint)) {
        continue;
      }
      const auto program = text_at(*instruction, "programId");
      const bool pump = *program == PUMP;
      if (pump) {
        trade.pool = "pump:" + trade.mint;
      } else if (const auto pool = role("pool")) {
        trade.pool = std::string(*pool);
      }
      // This works only because the pool text is formed as in `trade_from_event`. An `AMM`
      // instruction without a `pool` role leaves the pool empty and is skipped.
      if (trade.pool.empty() || covered.count({trade.mint, trade.pool}) > 0) {
        continue;
      }
      const Json* in_member = member(*parsed, "in_amount");
      const Json* out_member = member(*parsed, "actual_out_amount");
      if (in_member == nullptr || out_member == nullptr) {
        continue;
      }
      const std::uint64_t in_amount = _raw_integer(*in_member);
      const std::uint64_t out_amount = _raw_integer(*out_member);
      const bool buy = trade.side == "buy";
      // Amounts are given by direction, so they swap places with the side. A sell of 2000000 raw
      // units at 6 decimals for 100000000 raw quote units becomes 2 tokens, 0.1 SOL and a price of
      // 0.05.
      trade.evidence = amount_evidence(Json(buy ? out_amount : in_amount), Json(buy ? in_amount : out_amount),
                                       Json(known->second), pump ? PUMP : AMM, "swap_summary");
      if (!fill_amounts(trade)) {
        continue;
      }
      // The index is part of the trade id, so a summary without a valid one cannot be identified
      // and is dropped.
      const auto index = integer_of(member(*instruction, "instructionIndex"));
      if (!index || *index < 0) {
        continue;
      }
      // -1 cannot clash with a real inner index, as negative ones are refused below. An absent or
      // null member means top level.
      int64_t inner = -1;
      if (const Json* inner_member = member(*instruction, "innerInstructionIndex");
          inner_member != nullptr && !inner_member->is_null()) {
        const auto inner_index = integer_of(inner_member);
        if (!inner_index || *inner_index < 0) {
          continue;
        }
        inner = *inner_index;
      }
      // The position is claimed only after the other checks have passed, so a rejected summary
      // does not block a later usable one at the same place.
      if (!positions.emplace(*index, inner).second) {
        continue;
      }
      trade.ts = summary_ts;
      // The fee payer stands in when the instruction names no user; with neither, `trade.user`
      // stays as constructed.
      if (const auto user = role("user")) {
        trade.user = std::string(*user);
      } else if (fee_payer) {
        trade.user = std::string(*fee_payer);
      }
      // Instruction 3 gives "<signature>:swap:3:top" at top level and "<signature>:swap:3:1" for
      // inner index 1. The "swap" part keeps these ids apart from event ids, which have a hex
      // digest there.
      trade.event_id = view.signature + ":swap:" + std::to_string(*index) + ":" +
                       (inner < 0 ? std::string(TOP_LEVEL_MARKER) : std::to_string(inner));
      trade.signature = view.signature;
      trade.slot = view.slot;
      trade.timestamp_source = summary_source;
      trade.amount_source = "venue_summary";
      trades.push_back(std::move(trade));
    } catch (const ValueError&) {
      continue;  // one bad summary drops only itself
    }
  }
  return trades;
}

// Accepts only a JSON number as the rate; text such as "150" raises. The finite and positive
// checks are left to the double overload.
Json usd_price_evidence(const Json& event, const Json& sol_usd) {
  if (!sol_usd.is_number() || sol_usd.is_boolean()) {
    throw ValueError("invalid SOL/USD conversion");
  }
  return usd_price_evidence(event, sol_usd.get<double>());
}

// Treats the raw integers as the authority: amounts and price are recomputed from them, and the
// event's own figures only have to agree. Any doubt about units, amounts or rate raises
// ValueError, so a returned object carries a usable price.
Json usd_price_evidence(const Json& event, double sol_usd) {
  if (!std::isfinite(sol_usd) || !(sol_usd > 0)) {
    throw ValueError("invalid SOL/USD conversion");
  }
  // A shared null lets `field` return a reference for missing members too. A missing amount then
  // fails in `amount_evidence`, while a missing descriptive member is written out as null.
  static const Json NONE;
  const auto field = [&](std::string_view key) -> const Json& {
    const Json* value = member(event, key);
    return value != nullptr ? *value : NONE;
  };
  const auto text = [&](std::string_view key) -> std::string {
    const Json& value = field(key);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  const AmountEvidence evidence = amount_evidence(field("raw_token_amount"), field("raw_quote_amount"),
                                                  field("token_decimals"), text("venue_program"), text("venue_event"));
  const Json& quote_decimals = field("quote_decimals");
  // The fixed SOL divisor below holds only for a SOL quote with 9 decimals. The venue must also be
  // one of the two programs this decoder reads.
  if (text("quote_mint") != SOL || !integer_of(&quote_decimals) || *integer_of(&quote_decimals) != 9 ||
      (evidence.venue_program != PUMP && evidence.venue_program != AMM)) {
    throw ValueError("unsupported trade quote units");
  }
  const double amount = static_cast<double>(evidence.raw_token_amount) / pow10(evidence.token_decimals);
  const double sol = static_cast<double>(evidence.raw_quote_amount) / 1000000000.0;
  const double price_sol = sol / amount;
  const auto agrees = [&](std::string_view key, double expected) {
    const Json& value = field(key);
    if (!value.is_number() || value.is_boolean()) {
      return false;
    }
    const double given = value.get<double>();
    // The tolerance is relative, so it suits tiny token prices as well as large amounts: near 2.5
    // it allows a difference of about 2.5e-9. Numbers sent as text do not agree.
    return std::isfinite(given) && std::fabs(given - expected) <= 1e-9 * std::max(std::fabs(given), std::fabs(expected));
  };
  if (!agrees("amount", amount) || !agrees("sol", sol) || !agrees("price_sol", price_sol)) {
    throw ValueError("trade amount and price evidence disagree");
  }
  // At 0.2 SOL per token and 150 USD per SOL the price is 30 USD. The product is checked again
  // because it can still overflow or fall to zero.
  const double price = price_sol * sol_usd;
  if (!std::isfinite(price) || !(price > 0)) {
    throw ValueError("invalid converted USD price");
  }
  const auto text_or_unknown = [&](std::string_view key) {
    const std::string value = text(key);
    return value.empty() ? std::string("unknown") : value;
  };
  Json out = evidence.to_json();
  out["source"] = PRICE_SOURCE;
  out["observed_at"] = field("ts");
  out["event_id"] = field("event_id");
  out["signature"] = field("signature");
  const Json& slot = field("slot");
  // A slot that is not an integer within 64 signed bits becomes null instead of failing the
  // conversion.
  out["slot"] = integer_of(&slot) ? slot : Json(nullptr);
  out["mint"] = field("mint");
  out["pool"] = field("pool");
  out["side"] = field("side");
  out["amount_source"] = text_or_unknown("amount_source");
  out["timestamp_source"] = text_or_unknown("timestamp_source");
  // The recomputed doubles are written, not the event's own, so they match the raw amounts in the
  // same object exactly as derived here.
  out["amount"] = amount;
  out["sol"] = sol;
  out["price_sol"] = price_sol;
  out["sol_usd"] = sol_usd;
  out["price_usd"] = price;
  return out;
}

}  // namespace tavrin::helius
