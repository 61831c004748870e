// A loopback fake of a WebSocket data stream (the launchpad's trade socket, and any other
// stream that speaks text frames).
//
// It listens on 127.0.0.1 (ws://, or wss:// with a certificate the test made), accepts the
// WebSocket upgrade, records every upgrade request (path and query) and every text message a
// client sends, answers pings, and lets the test push text messages, pings, oversized or binary
// frames, a clean close or an abrupt drop to the open connections. `on_message` scripts
// replies to what a client sends. The server side is written here from the protocol itself,
// so the client under test never talks to a copy of its own code.
//
// `pump` holds builders of the launchpad stream's messages in their wire format.
//
// Thread-safe: every method may be called from any thread; each connection is served by its
// own thread, and scripted handlers run there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/fake_service.h"
#include "platform/json.h"

namespace tavrin::kit {

// One upgrade request as the fake saw it.
struct SocketUpgrade {
  std::string path;   // without the query
  std::string query;  // raw text after "?", empty when none
  Headers params;     // decoded query parameters in order
  Headers headers;    // names in lower case

  std::string param(std::string_view name) const;
  // How many query parameters have this name, ignoring letter case.
  std::size_t count_param(std::string_view name) const;
  std::string header(std::string_view name) const;
};

class FakeDataSocket {
 public:
  // Replies to one received text message, sent back on the same connection in order.
  using Script = std::function<std::vector<std::string>(const std::string& text)>;

  FakeDataSocket();                              // ws://
  // wss://; `bind_host` is the loopback address to listen on (another one than the
  // certificate names shows a host name check).
  explicit FakeDataSocket(const TlsFiles& tls, const std::string& bind_host = "127.0.0.1");
  ~FakeDataSocket();
  FakeDataSocket(const FakeDataSocket&) = delete;
  FakeDataSocket& operator=(const FakeDataSocket&) = delete;

  int port() const;
  // "ws://127.0.0.1:<port><path>" (or wss://, and then "localhost" so that the name matches
  // the certificate, unless the fake listens on another address).
  std::string url(std::string_view path = "/api/data") const;

  void on_message(Script script);

  // Pushes a text message to every open connection.
  void send(const std::string& text);
  void send_json(const Json& message) { send(message.dump()); }
  // A text frame of `bytes` bytes, a binary frame, a ping, to every open connection.
  void send_large(std::size_t bytes);
  void send_binary(const std::string& payload);
  void ping();
  // A clean close (close frame, then the socket once the client answers) of every open
  // connection; an abrupt drop (no close frame).
  void close_all();
  void drop_all();
  // While silent the fake reads nothing and answers nothing (a dead peer).
  void set_silent(bool silent);
  // Refuses upgrades (answers 403) while set.
  void set_refuse(bool refuse);

  // Accepted upgrades so far, the ones still open, and what each upgrade asked.
  std::size_t connections() const;
  std::size_t open_connections() const;
  std::vector<SocketUpgrade> upgrades() const;
  // Text messages received from clients, oldest first, over all connections.
  std::vector<std::string> received() const;
  // The received messages that parse as JSON objects.
  std::vector<Json> received_json() const;
  void clear_received();
  // Pongs received (answers to `ping`).
  int64_t pongs() const;

  // Waits up to `timeout` for `ready`, checking every few milliseconds; its last value.
  static bool wait_until(const std::function<bool()>& ready,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The launchpad stream's messages in its wire format.
namespace pump {

// A mint address as the stream sends it: the base58 text of 32 bytes, distinct per index.
std::string mint(int index);

struct Reserves {
  double tokens = 1'000'000'000.0;  // whole tokens in the curve
  double sol = 30.0;                // SOL in the curve
};

// A token creation, as the stream announces it.
Json new_token(const std::string& mint, const std::string& symbol, const std::string& name,
               std::optional<Reserves> reserves = Reserves{}, double market_cap_sol = 30.0,
               const std::string& uri = "https://ipfs.example/meta.json");
// A migration from the bonding curve to the pool.
Json migration(const std::string& mint);
// A buy or sell ("buy"/"sell", any case as given) of `sol` SOL by `trader`.
Json trade(const std::string& mint, const std::string& side, double sol,
           std::optional<Reserves> reserves = Reserves{}, const std::string& trader = "Trader111111111111111111111111111111111111",
           double market_cap_sol = 31.0);
// The same message inside the {"data": ...} wrapper some deliveries use.
Json wrapped(Json inner);
// Provider replies: a plain message, and error messages in both of their forms.
Json reply(const std::string& message);
Json errors(const std::string& text);
Json error(const std::string& text);

}  // namespace pump

}  // namespace tavrin::kit
