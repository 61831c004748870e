/*
 * Builds venue events as raw bytes, wraps them into notification JSON, and answers a client's
 * subscribe and unsubscribe calls. `event` walks a layout table field by field,
 * `event_instruction_data` puts the tag in front and encodes the result as base58, and
 * `Notification::to_json` places that text in an instruction's `rawData`. On the socket side
 * `reply_to` takes each incoming text and answers from queues the test filled beforehand, all
 * under one mutex. The lists of subscribes and unsubscribes come from the socket's own record
 * instead.
 */
#include "kit/fake_helius_socket.h"

#include <sstream>
#include <stdexcept>

#include "platform/solana.h"

namespace tavrin::kit {

namespace helius_wire {

namespace {

// `__extension__` keeps pedantic builds from warning about the non-standard 128-bit types.
__extension__ using I128 = __int128;
__extension__ using U128 = unsigned __int128;

// "name:type" per field; P key, Q u64, I i64, H u16, X i128, B bool, S string, V shareholders.
struct WireLayout {
  const char* name;
  std::uint8_t discriminator[8];
  // The order is the wire order. The bytes carry no names, so moving or resizing one field shifts
  // each later one.
  const char* fields;
};

// Adjacent literals are joined into one string, so each continued line must end in a space or two
// fields would merge into one item.
const WireLayout WIRE_LAYOUTS[] = {
    {"TradeEvent",
     {0xbd, 0xdb, 0x7f, 0xd3, 0x4e, 0xe6, 0x61, 0xee},
     "mint:P sol_amount:Q token_amount:Q is_buy:B user:P timestamp:I virtual_sol_reserves:Q "
     "virtual_token_reserves:Q real_sol_reserves:Q real_token_reserves:Q fee_recipient:P fee_basis_points:Q "
     "fee:Q creator:P creator_fee_basis_points:Q creator_fee:Q track_volume:B total_unclaimed_tokens:Q "
     "total_claimed_tokens:Q current_sol_volume:Q last_update_timestamp:I ix_name:S mayhem_mode:B "
     "cashback_fee_basis_points:Q cashback:Q buyback_fee_basis_points:Q buyback_fee:Q shareholders:V "
     "quote_mint:P quote_amount:Q virtual_quote_reserves:Q real_quote_reserves:Q holder_rewards_bps:Q "
     "holder_rewards:Q creator_fee_unclaimed:Q"},
    {"BuyEvent",
     {0x67, 0xf4, 0x52, 0x1f, 0x2c, 0xf5, 0x77, 0x77},
     "timestamp:I base_amount_out:Q max_quote_amount_in:Q user_base_token_reserves:Q user_quote_token_reserves:Q "
     "pool_base_token_reserves:Q pool_quote_token_reserves:Q quote_amount_in:Q lp_fee_basis_points:Q lp_fee:Q "
     "protocol_fee_basis_points:Q protocol_fee:Q quote_amount_in_with_lp_fee:Q user_quote_amount_in:Q pool:P "
     "user:P user_base_token_account:P user_quote_token_account:P protocol_fee_recipient:P "
     "protocol_fee_recipient_token_account:P coin_creator:P coin_creator_fee_basis_points:Q coin_creator_fee:Q "
     "track_volume:B total_unclaimed_tokens:Q total_claimed_tokens:Q current_sol_volume:Q "
     "last_update_timestamp:I min_base_amount_out:Q ix_name:S cashback_fee_basis_points:Q cashback:Q "
     "buyback_fee_basis_points:Q buyback_fee:Q virtual_quote_reserves:X can_boost:B base_supply:Q "
     "holder_rewards_bps:Q holder_rewards:Q creator_fee_unclaimed:Q"},
    {"SellEvent",
     {0x3e, 0x2f, 0x37, 0x0a, 0xa5, 0x03, 0xdc, 0x2a},
     "timestamp:I base_amount_in:Q min_quote_amount_out:Q user_base_token_reserves:Q user_quote_token_reserves:Q "
     "pool_base_token_reserves:Q pool_quote_token_reserves:Q quote_amount_out:Q lp_fee_basis_points:Q lp_fee:Q "
     "protocol_fee_basis_points:Q protocol_fee:Q quote_amount_out_without_lp_fee:Q user_quote_amount_out:Q "
     "pool:P user:P user_base_token_account:P user_quote_token_account:P protocol_fee_recipient:P "
     "protocol_fee_recipient_token_account:P coin_creator:P coin_creator_fee_basis_points:Q coin_creator_fee:Q "
     "cashback_fee_basis_points:Q cashback:Q buyback_fee_basis_points:Q buyback_fee:Q virtual_quote_reserves:X "
     "can_boost:B base_supply:Q holder_rewards_bps:Q holder_rewards:Q creator_fee_unclaimed:Q"},
};

// `layout_out`, when given, receives a pointer into the static table, which stays valid for the
// whole run. An unknown event name throws.
std::vector<std::pair<std::string, char>> fields_of(const std::string& name, const WireLayout** layout_out = nullptr) {
  for (const WireLayout& layout : WIRE_LAYOUTS) {
    if (name == layout.name) {
      std::vector<std::pair<std::string, char>> out;
      std::istringstream in(layout.fields);
      std::string item;
      while (in >> item) {
        // Cuts the colon and the type letter: "mint:P" becomes "mint" and 'P'. A type is therefore
        // exactly one character.
        out.emplace_back(item.substr(0, item.size() - 2), item.back());
      }
      if (layout_out != nullptr) {
        *layout_out = &layout;
      }
      return out;
    }
  }
  throw std::invalid_argument("no such event layout: " + name);
}

// Low byte first: 0x0102 at width 4 gives 02 01 00 00. Bits above the width are dropped.
void put_le(Bytes& out, U128 value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void put_key(Bytes& out, const Json& value) {
  // An unset key still takes its 32 bytes, all zero, so the fields after it keep their offsets.
  if (value.is_null()) {
    out.insert(out.end(), 32, 0);
    return;
  }
  const auto key = solana::pubkey_from_base58(value.get<std::string>());
  if (!key) {
    throw std::invalid_argument("not a key: " + value.dump());
  }
  out.insert(out.end(), key->begin(), key->end());
}

// These widths must agree with what `event` writes for an unset field, or `field_offset` would
// point at the wrong byte.
std::size_t fixed_width(char type) {
  switch (type) {
    case 'P':
      return 32;
    case 'Q':
    case 'I':
      return 8;
    case 'H':
      return 2;
    case 'X':
      return 16;
    case 'B':
      return 1;
    default:
      return 4;  // the length prefix of a string or vector at its default (empty)
  }
}

}  // namespace

// The index fills two bytes, so keys are distinct for 0 to 65535 and 65536 gives the key of 0
// again. Index 258 sets them to 1 and 2.
std::string key(int index) {
  solana::Pubkey bytes{};
  bytes[0] = 0x5a;
  bytes[1] = static_cast<std::uint8_t>(index >> 8);
  bytes[2] = static_cast<std::uint8_t>(index);
  bytes[31] = 0x11;
  return solana::base58_encode(bytes);
}

std::size_t field_count(const std::string& name) { return fields_of(name).size(); }

std::size_t field_offset(const std::string& name, const std::string& field) {
  // Starts past the 8-byte discriminator. For `token_amount` of a TradeEvent the result is 8 + 32
  // (mint) + 8 (sol_amount) = 48.
  std::size_t offset = 8;
  for (const auto& [field_name, type] : fields_of(name)) {
    if (field_name == field) {
      return offset;
    }
    offset += fixed_width(type);
  }
  throw std::invalid_argument("no such field: " + field);
}

// A `count` of 0 leaves just the discriminator, and one above the layout's size writes the full
// event. Names in `values` that the layout lacks are ignored, so a misspelt field silently stays
// at its default.
Bytes event(const std::string& name, const Json& values, std::optional<std::size_t> count) {
  const WireLayout* layout = nullptr;
  const auto fields = fields_of(name, &layout);
  Bytes out(layout->discriminator, layout->discriminator + 8);
  const std::size_t n = count.value_or(fields.size());
  for (std::size_t i = 0; i < n && i < fields.size(); ++i) {
    const auto& [field, type] = fields[i];
    const Json value = values.contains(field) ? values.at(field) : Json();
    switch (type) {
      case 'P':
        put_key(out, value);
        break;
      case 'Q':
        put_le(out, value.is_null() ? 0 : value.get<std::uint64_t>(), 8);
        break;
      case 'I':
        // Widened through the signed type first, so the sign is extended: -1 comes out as eight ff
        // bytes.
        put_le(out, static_cast<U128>(static_cast<I128>(value.is_null() ? 0 : value.get<int64_t>())),
               8);
        break;
      case 'H':
        put_le(out, value.is_null() ? 0 : value.get<std::uint16_t>(), 2);
        break;
      case 'X': {
        // Two's complement of the magnitude, computed unsigned so the minimum fits.
        U128 v = 0;
        // The text must be decimal digits after an optional minus. "-5" accumulates 5, then `~v +
        // 1` gives 2^128 - 5, written as fb followed by fifteen ff bytes.
        if (value.is_string()) {
          const std::string text = value.get<std::string>();
          const bool negative = !text.empty() && text[0] == '-';
          for (std::size_t k = negative ? 1 : 0; k < text.size(); ++k) {
            v = v * 10 + static_cast<U128>(text[k] - '0');
          }
          v = negative ? ~v + 1 : v;
        } else if (!value.is_null()) {
          // A JSON number is read as 64 bits here, so wider values have to be passed as text.
          v = static_cast<U128>(static_cast<I128>(value.get<int64_t>()));
        }
        put_le(out, v, 16);
        break;
      }
      case 'B':
        // A number goes out as its low byte, so a test can also send a flag byte other than 0 or
        // 1.
        out.push_back(value.is_null() ? 0 : (value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int>()));
        break;
      case 'S': {
        const std::string text = value.is_null() ? std::string() : value.get<std::string>();
        // A 4-byte length, then the characters without a terminator: "buy" is 03 00 00 00 62 75
        // 79.
        put_le(out, text.size(), 4);
        out.insert(out.end(), text.begin(), text.end());
        break;
      }
      case 'V': {
        const Json list = value.is_null() ? Json::array() : value;
        // A 4-byte count, then 34 bytes per entry (32-byte key, 2-byte share), so two shareholders
        // take 4 + 68 = 72 bytes.
        put_le(out, list.size(), 4);
        for (const Json& pair : list) {
          put_key(out, pair.at(0));
          put_le(out, pair.at(1).get<std::uint16_t>(), 2);
        }
        break;
      }
      // Reached only when a layout uses a type letter that has no case above. A new letter also
      // needs its width in `fixed_width`.
      default:
        throw std::invalid_argument("unknown wire type");
    }
  }
  return out;
}

std::string event_instruction_data(const Bytes& event_bytes) {
  // After this 8-byte tag comes the event's own discriminator, so in the decoded data a field sits
  // at `field_offset` + 8.
  Bytes data = {0xe4, 0x45, 0xa5, 0x2e, 0x51, 0xcb, 0x9a, 0x1d};
  data.insert(data.end(), event_bytes.begin(), event_bytes.end());
  return solana::base58_encode(data);
}

// The amounts are `Json`, so a test can send them as numbers, as text or as null.
Json swap_summary(const std::string& input_mint, const std::string& output_mint, const Json& in_amount,
                  const Json& out_amount) {
  return Json{{"type", "swap"},
              {"parsedData",
               {{"input_mint", input_mint},
                {"output_mint", output_mint},
                {"in_amount", in_amount},
                {"actual_out_amount", out_amount}}}};
}

Json decoded_accounts(const std::vector<std::pair<std::string, std::string>>& roles) {
  Json accounts = Json::array();
  for (const auto& [name, pubkey] : roles) {
    accounts.push_back(Json{{"name", name}, {"pubkey", pubkey}});
  }
  return Json{{"accounts", accounts}};
}

// Some empty members are left out and others sent as null: a null `slot` or an unset `fee_payer`
// disappears, while `error` and `blockTime` stay in the object as null. Both lists are present
// even when empty.
Json Notification::to_json() const {
  Json transaction = Json::object();
  transaction["status"] = status;
  transaction["error"] = error;
  transaction["signature"] = signature;
  if (!slot.is_null()) {
    transaction["slot"] = slot;
  }
  transaction["blockTime"] = block_time;
  if (fee_payer) {
    transaction["feePayer"] = *fee_payer;
  }
  Json transfer_list = Json::array();
  for (const Transfer& transfer : transfers) {
    transfer_list.push_back(Json{{"mint", transfer.mint},
                                 {"decimals", transfer.decimals},
                                 {"fromTokenAccount", transfer.from},
                                 {"toTokenAccount", transfer.to}});
  }
  transaction["tokenTransfers"] = transfer_list;
  Json instruction_list = Json::array();
  for (const Instruction& instruction : instructions) {
    Json entry{{"programId", instruction.program}};
    // Raw data, summary and decoded accounts are independent, so an instruction can carry one of
    // them, several or none.
    if (instruction.raw_data) {
      entry["rawData"] = *instruction.raw_data;
    }
    if (!instruction.summary.is_null()) {
      entry["summary"] = instruction.summary;
    }
    if (!instruction.decoded.is_null()) {
      entry["decoded"] = instruction.decoded;
    }
    entry["instructionIndex"] = instruction.instruction_index;
    entry["innerInstructionIndex"] = instruction.inner_index;
    instruction_list.push_back(std::move(entry));
  }
  // The context has its own slot, so a test can make it differ from the transaction's slot or drop
  // either one. The `context` object itself stays, if need be empty.
  Json context = Json::object();
  if (!context_slot.is_null()) {
    context["slot"] = context_slot;
  }
  return Json{{"jsonrpc", "2.0"},
              {"method", "parsedTransactionNotification"},
              {"params",
               {{"subscription", subscription},
                {"result",
                 {{"context", context},
                  {"value", {{"transaction", transaction}, {"instructions", instruction_list}}}}}}}};
}

}  // namespace helius_wire

FakeHeliusSocket::FakeHeliusSocket() {
  socket_.on_message([this](const std::string& text) { return reply_to(text); });
}

// The message handler reaches the mutex and the queues through `this`, so the socket is stopped
// while they still exist.
FakeHeliusSocket::~FakeHeliusSocket() { socket_.stop(); }

// Returns the texts to send back, where an empty list means no answer. Text that does not parse
// and methods other than the two below get none.
std::vector<std::string> FakeHeliusSocket::reply_to(const std::string& text) {
  Json request;
  try {
    request = Json::parse(text);
  } catch (const std::exception&) {
    return {};
  }
  const std::string method = request.value("method", "");
  // Echoed as the client sent it, so it can match the reply to its request; null when the request
  // had no id.
  const Json id = request.contains("id") ? request.at("id") : Json();
  std::lock_guard guard(mutex_);
  if (method == "parsedTransactionSubscribe") {
    // Checked before the refusals, so a silent subscribe uses up neither a queued refusal nor an
    // id. The refusal waits for the first subscribe after silence ends.
    if (silent_) {
      return {};
    }
    Json reply{{"jsonrpc", "2.0"}, {"id", id}};
    // Refusals are used once each, oldest first, and take no subscription id.
    if (!refusals_.empty()) {
      reply["error"] = refusals_.front();
      refusals_.pop_front();
    } else {
      // Recorded before the reply goes out. Ids run 100, 101, 102 in the order of acknowledgement.
      handed_out_.push_back(next_subscription_);
      reply["result"] = next_subscription_++;
    }
    return {reply.dump()};
  }
  if (method == "parsedTransactionUnsubscribe") {
    Json reply{{"jsonrpc", "2.0"}, {"id", id}};
    if (!unsubscribe_answers_.empty()) {
      // Copies each member of the queued object over the reply, so {"result": false} answers
      // false, and a queued `id` would replace the echoed one.
      for (const auto& [name, value] : unsubscribe_answers_.front().items()) {
        reply[name] = value;
      }
      unsubscribe_answers_.pop_front();
    } else {
      reply["result"] = true;
    }
    return {reply.dump()};
  }
  return {};
}

void FakeHeliusSocket::refuse_next_subscribe(const Json& error) {
  std::lock_guard guard(mutex_);
  refusals_.push_back(error);
}

void FakeHeliusSocket::set_silent_subscribes(bool silent) {
  std::lock_guard guard(mutex_);
  silent_ = silent;
}

void FakeHeliusSocket::answer_next_unsubscribe(const Json& reply) {
  std::lock_guard guard(mutex_);
  unsubscribe_answers_.push_back(reply);
}

// Includes subscribes that were refused or left unanswered, so positions here can differ from
// those of `subscription_id`. With the first refused and the second accepted, this lists two,
// `subscription_id(0)` is 100 and `subscription_id(1)` is empty.
std::vector<Json> FakeHeliusSocket::subscribes() const {
  std::vector<Json> out;
  for (Json& message : socket_.received_json()) {
    if (message.value("method", "") == "parsedTransactionSubscribe") {
      out.push_back(std::move(message));
    }
  }
  return out;
}

std::vector<Json> FakeHeliusSocket::unsubscribes() const {
  std::vector<Json> out;
  for (Json& message : socket_.received_json()) {
    if (message.value("method", "") == "parsedTransactionUnsubscribe") {
      out.push_back(std::move(message));
    }
  }
  return out;
}

// Empty until the n-th acknowledgement has been made, so a test can poll it.
std::optional<int64_t> FakeHeliusSocket::subscription_id(std::size_t n) const {
  std::lock_guard guard(mutex_);
  if (n >= handed_out_.size()) {
    return std::nullopt;
  }
  return handed_out_[n];
}

}  // namespace tavrin::kit
