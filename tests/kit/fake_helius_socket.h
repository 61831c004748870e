// A loopback fake of the Helius Parsed Streams socket, and builders of its messages in their
// wire format.
//
// `FakeHeliusSocket` is a `FakeDataSocket` that speaks JSON-RPC 2.0: it acknowledges
// "parsedTransactionSubscribe" with a fresh subscription id (or with a refusal the test queued:
// "too many subscriptions", a method error ...), "parsedTransactionUnsubscribe" with true, and
// lets the test push notifications to a subscription.
//
// `helius_wire` builds the venue events byte by byte (Borsh, little-endian) from the programs'
// published field lists, written here once more on their own so that a test never checks the
// decoder against its own tables, and wraps them into event instructions and notifications.
//
// Thread-safe: as FakeDataSocket; the queued replies are guarded by the fake's own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/fake_data_socket.h"
#include "platform/json.h"

namespace tavrin::kit {

namespace helius_wire {

using Bytes = std::vector<std::uint8_t>;

// A distinct, valid 32-byte key per index, as base58 text.
std::string key(int index);

// The bytes of one venue event ("TradeEvent", "BuyEvent", "SellEvent"): the discriminator,
// then the first `field_count` fields (all when absent) in layout order. `values` names the
// fields to set: keys as base58 text, integers as JSON numbers (an i128 as a decimal text),
// booleans, strings, shareholders as [[key, share], ...]; unnamed fields are zero, false, empty.
Bytes event(const std::string& name, const Json& values, std::optional<std::size_t> field_count = std::nullopt);
// The number of fields of a layout.
std::size_t field_count(const std::string& name);
// The byte offset (from the discriminator) where the field of that name begins, for events
// whose earlier fields are all fixed-size or at their defaults.
std::size_t field_offset(const std::string& name, const std::string& field);

// An event instruction's base58 data: the event-instruction tag, then the event bytes.
std::string event_instruction_data(const Bytes& event_bytes);

// A token transfer as the notification lists it.
struct Transfer {
  std::string mint;
  Json decimals = 6;
  std::string from;
  std::string to;
};

// One entry of the notification's instruction list.
struct Instruction {
  std::string program;
  std::optional<std::string> raw_data;
  Json summary;  // null: none
  Json decoded;  // null: none
  Json instruction_index = 0;
  Json inner_index;  // null: top level
};

// A swap summary of a venue instruction.
Json swap_summary(const std::string& input_mint, const std::string& output_mint, const Json& in_amount,
                  const Json& out_amount);
// The `decoded` member with named accounts.
Json decoded_accounts(const std::vector<std::pair<std::string, std::string>>& roles);

struct Notification {
  int64_t subscription = 1;
  std::string signature = "sig1";
  Json slot = 1000;          // the transaction's slot; null leaves the member out
  Json context_slot = 1000;  // null leaves the member out
  Json block_time;           // null member when null
  std::string status = "ok";
  Json error;  // null
  std::optional<std::string> fee_payer;
  std::vector<Transfer> transfers;
  std::vector<Instruction> instructions;

  Json to_json() const;
};

// An event time in seconds for a wall time in ms (events carry whole seconds).
inline int64_t seconds(int64_t ms) { return ms / 1000; }

}  // namespace helius_wire

class FakeHeliusSocket {
 public:
  FakeHeliusSocket();
  ~FakeHeliusSocket();
  FakeHeliusSocket(const FakeHeliusSocket&) = delete;
  FakeHeliusSocket& operator=(const FakeHeliusSocket&) = delete;

  // "ws://127.0.0.1:<port>/".
  std::string url() const { return socket_.url("/"); }

  // The next subscribe is answered with this error object instead of an id.
  void refuse_next_subscribe(const Json& error);
  // While set, subscribes are not answered at all.
  void set_silent_subscribes(bool silent);
  // The next unsubscribe is answered with this reply member ("result" false, an "error" ...).
  void answer_next_unsubscribe(const Json& reply_member_and_value);

  // The subscribe requests received so far (parsed), and the subscription ids handed out, by mint
  // order of the requests.
  std::vector<Json> subscribes() const;
  std::vector<Json> unsubscribes() const;
  // The subscription id given to the n-th acknowledged subscribe (0-based).
  std::optional<int64_t> subscription_id(std::size_t n) const;

  void push(const Json& notification) { socket_.send_json(notification); }
  void push_text(const std::string& text) { socket_.send(text); }

  FakeDataSocket& socket() { return socket_; }

 private:
  std::vector<std::string> reply_to(const std::string& text);

  mutable std::mutex mutex_;
  std::deque<Json> refusals_;
  std::deque<Json> unsubscribe_answers_;
  bool silent_ = false;
  int64_t next_subscription_ = 100;
  std::vector<int64_t> handed_out_;
  FakeDataSocket socket_;
};

}  // namespace tavrin::kit
