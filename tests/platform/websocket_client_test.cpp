/*
 * Checks the websocket client against a fake server on loopback, from parsing an address to
 * verifying a TLS peer. A typical test starts a FakeDataSocket, connects to its url, makes the
 * fake send, close, drop or fall silent, and watches the result through receive, which returns
 * Text, Timeout or Closed or throws ConnectionError. Where the server's side has to catch up
 * first, tests poll it with wait_until. The address tests need no server at all.
 */
#include "platform/websocket_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kit/fake_data_socket.h"
#include "kit/fake_service.h"
#include "platform/errors.h"
#include "platform/http_client.h"

namespace tavrin {
namespace websocket_client_test {
namespace {

using namespace std::chrono_literals;
using kit::FakeDataSocket;

// Bounds each connect at three seconds so that a hanging one fails the test soon. Tests that need
// other limits change their own copy.
WebSocketOptions quick() {
  WebSocketOptions options;
  options.connect_timeout = 3000ms;
  return options;
}

// ---- addresses ---------------------------------------------------------------------------------

TEST(WebSocketAddress, OnlyEncryptedOrLoopbackAddressesAreAccepted) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    std::string port;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"wss://stream.example/api/data?api-key=k", true, true, "stream.example", "443", "/api/data?api-key=k"},
      {"WSS://stream.example:8443", true, true, "stream.example", "8443", "/"},
      {"ws://127.0.0.1:9000/api/data", true, false, "127.0.0.1", "9000", "/api/data"},
      {"ws://127.5.0.1/x", true, false, "127.5.0.1", "80", "/x"},
      {"ws://localhost:1/x#frag", true, false, "localhost", "1", "/x"},
      {"ws://[::1]:7000?x=1", true, false, "::1", "7000", "/?x=1"},
      {"ws://stream.example/api/data", false, false, "", "", ""},
      {"ws://10.0.0.1/api/data", false, false, "", "", ""},
      {"https://stream.example/api/data", false, false, "", "", ""},
      {"wss://user:pw@stream.example/", false, false, "", "", ""},
      {"wss://:443/", false, false, "", "", ""},
      {"wss://stream.example:99999/", false, false, "", "", ""},
      {"wss://stream.example:12ab/", false, false, "", "", ""},
      {"wss://stream.example/a b", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.ok) {
      EXPECT_THROW(parse_websocket_address(c.url), ValueError);
      continue;
    }
    const WebSocketAddress address = parse_websocket_address(c.url);
    EXPECT_EQ(address.tls, c.tls);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.target, c.target);
  }
}

TEST(WebSocketAddress, RefusalTextsHideTheKey) {
  try {
    // The address is refused for being plain ws to a remote host, so the message concerns a url
    // that contains the key.
    parse_websocket_address("ws://stream.example/api/data?api-key=SECRETKEY123");
    FAIL() << "a plain remote address must be refused";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()).find("SECRETKEY123"), std::string::npos) << error.what();
  }
}

// ---- a plain loopback connection ------------------------------------------------------------------

TEST(WebSocketClient, SendsAndReceivesTextAndSurvivesReceiveTimeouts) {
  FakeDataSocket fake;
  fake.on_message([](const std::string& text) { return std::vector<std::string>{"echo:" + text}; });
  BeastWebSocketClient client;
  auto connection = client.connect(fake.url("/api/data?api-key=abc&x="), quick());
  ASSERT_TRUE(connection->is_open());
  ASSERT_EQ(fake.upgrades().size(), 1u);
  EXPECT_EQ(fake.upgrades()[0].path, "/api/data");
  // The query must arrive unchanged, including the parameter x with nothing after its equals sign.
  EXPECT_EQ(fake.upgrades()[0].query, "api-key=abc&x=");
  EXPECT_EQ(fake.upgrades()[0].header("user-agent"), "Tavrin/2.0");

  // Nothing pending: a time-out, and the connection stays usable afterwards.
  EXPECT_EQ(connection->receive(50ms).kind, WebSocketMessage::Kind::Timeout);
  EXPECT_EQ(connection->receive(50ms).kind, WebSocketMessage::Kind::Timeout);
  connection->send_text(R"({"method":"subscribeNewToken"})");
  WebSocketMessage got = connection->receive(2000ms);
  ASSERT_EQ(got.kind, WebSocketMessage::Kind::Text);
  EXPECT_EQ(got.text, R"(echo:{"method":"subscribeNewToken"})");

  // Pushed messages arrive in order, also more than the inbox holds while nobody reads: the
  // reader waits for room and goes on.
  for (int i = 0; i < 1500; ++i) {
    fake.send("m" + std::to_string(i));
  }
  // Gives the inbox time to fill while nobody reads; without the pause the loop below could keep
  // pace and the wait for room would go untested.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 1500; ++i) {
    got = connection->receive(2000ms);
    ASSERT_EQ(got.kind, WebSocketMessage::Kind::Text);
    EXPECT_EQ(got.text, "m" + std::to_string(i));
  }
  EXPECT_EQ(fake.received().front(), R"({"method":"subscribeNewToken"})");
}

TEST(WebSocketClient, APeerCloseIsCleanADropIsAFailure) {
  FakeDataSocket fake;
  BeastWebSocketClient client;
  {
    auto connection = client.connect(fake.url(), quick());
    fake.send("last words");
    fake.close_all();
    // What came before the close is still delivered, then the close itself.
    EXPECT_EQ(connection->receive(2000ms).text, "last words");
    EXPECT_EQ(connection->receive(2000ms).kind, WebSocketMessage::Kind::Closed);
    EXPECT_FALSE(connection->is_open());
    // Sending after the peer has closed raises an error and does not drop the text silently.
    EXPECT_THROW(connection->send_text("after close"), ConnectionError);
  }
  {
    auto connection = client.connect(fake.url(), quick());
    // Waits until the fake counts the connection as open, so that drop_all has something to drop.
    ASSERT_TRUE(FakeDataSocket::wait_until([&] { return fake.open_connections() == 1; }));
    fake.drop_all();
    EXPECT_THROW(
        {
          for (int i = 0; i < 40; ++i) {
            connection->receive(100ms);
          }
        },
        ConnectionError);
  }
}

TEST(WebSocketClient, CloseFromAnotherThreadEndsAWaitingReceive) {
  FakeDataSocket fake;
  BeastWebSocketClient client;
  auto connection = client.connect(fake.url(), quick());
  // The delay lets the main thread get into receive before the close arrives.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    connection->close();
  });
  const auto started = std::chrono::steady_clock::now();
  // Closing from our own side makes the waiting receive throw, whereas a close by the peer is
  // returned as a Closed message.
  EXPECT_THROW(connection->receive(5000ms), ConnectionError);
  // The limit is well under the 5 seconds receive was given, so passing it shows that the close
  // woke the call and not its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  // A std::thread destroyed while still joinable ends the program, so the checks above use EXPECT,
  // which carries on to this join after a failure.
  closer.join();
  connection->close();  // again: harmless
  EXPECT_FALSE(connection->is_open());
  // The peer saw a proper close.
  EXPECT_TRUE(FakeDataSocket::wait_until([&] { return fake.open_connections() == 0; }));
}

TEST(WebSocketClient, MessagesOverTheLimitAndBinaryMessagesEndTheConnection) {
  struct Case {
    const char* name;
    std::size_t bytes;  // 0: a binary frame
    bool ok;
  };
  // The limit is inclusive: 4096 bytes are delivered and 4097 end the connection. The binary frame
  // is only two bytes long, so its kind and not its size is what gets it refused.
  for (const Case& c : {Case{"at the limit", 4096, true}, Case{"over the limit", 4097, false},
                        Case{"binary", 0, false}}) {
    SCOPED_TRACE(c.name);
    FakeDataSocket fake;
    BeastWebSocketClient client;
    WebSocketOptions options = quick();
    options.max_message_bytes = 4096;
    auto connection = client.connect(fake.url(), options);
    ASSERT_TRUE(FakeDataSocket::wait_until([&] { return fake.open_connections() == 1; }));
    if (c.bytes == 0) {
      fake.send_binary("\x01\x02");
    } else {
      fake.send_large(c.bytes);
    }
    if (c.ok) {
      const WebSocketMessage got = connection->receive(2000ms);
      ASSERT_EQ(got.kind, WebSocketMessage::Kind::Text);
      EXPECT_EQ(got.text.size(), c.bytes);
    } else {
      EXPECT_THROW(connection->receive(2000ms), ConnectionError);
    }
  }
}

TEST(WebSocketClient, AnswersPingsPingsAnIdlePeerAndNoticesADeadOne) {
  FakeDataSocket fake;
  BeastWebSocketClient client;
  WebSocketOptions options = quick();
  // Short enough for several idle periods to fit into the waits below.
  options.idle_ping = 150ms;
  auto connection = client.connect(fake.url(), options);
  ASSERT_TRUE(FakeDataSocket::wait_until([&] { return fake.open_connections() == 1; }));
  fake.ping();
  // The client answers while its owner only waits in receive.
  EXPECT_EQ(connection->receive(300ms).kind, WebSocketMessage::Kind::Timeout);
  EXPECT_TRUE(FakeDataSocket::wait_until([&] { return fake.pongs() >= 1; }, 2000ms));
  // Idle: the client pings and the fake's pongs come back.
  EXPECT_TRUE(FakeDataSocket::wait_until([&] { return connection->pongs_received() >= 1; }, 2000ms));
  // A peer that stops answering is a lost connection.
  fake.set_silent(true);
  const auto started = std::chrono::steady_clock::now();
  bool lost = false;
  // A silent peer first shows as ordinary time-outs, so receive is repeated until it throws. Three
  // seconds leave room for many idle periods of 150 ms.
  while (!lost && std::chrono::steady_clock::now() - started < 3000ms) {
    try {
      connection->receive(100ms);
    } catch (const ConnectionError&) {
      lost = true;
    }
  }
  EXPECT_TRUE(lost);
}

TEST(WebSocketClient, RefusedUpgradesClosedPortsAndSilentListenersFailOfTheirKind) {
  BeastWebSocketClient client;
  // Nothing listens on this port, so the TCP connection itself fails, before any upgrade is sent.
  EXPECT_THROW(client.connect("ws://127.0.0.1:" + std::to_string(kit::closed_port()) + "/api/data", quick()),
               ConnectionError);

  FakeDataSocket fake;
  fake.set_refuse(true);
  EXPECT_THROW(client.connect(fake.url(), quick()), ConnectionError);

  // A listener that accepts nothing: the upgrade never completes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one; getsockname reads it back for the url below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  WebSocketOptions options = quick();
  options.connect_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.connect("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", options),
               TimeoutError);
  // Five times the configured 300 ms: loose enough for a slow machine, but well below the three
  // seconds from quick().
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ::close(listener);
}

TEST(WebSocketClient, ErrorTextsNeverCarryTheKey) {
  BeastWebSocketClient client;
  WebSocketOptions options = quick();
  // The url carries two secrets: the value of api-key, and a second one under the name t that is
  // announced only through this option. Neither may appear in the error text.
  options.secrets = {"OTHERSECRET"};
  try {
    client.connect("ws://127.0.0.1:" + std::to_string(kit::closed_port()) + "/api/data?api-key=SECRETKEY123&t=OTHERSECRET",
                   options);
    FAIL() << "nothing listens there";
  } catch (const ConnectionError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.find("SECRETKEY123"), std::string::npos) << text;
    EXPECT_EQ(text.find("OTHERSECRET"), std::string::npos) << text;
  }
}

// ---- TLS ------------------------------------------------------------------------------------------

TEST(WebSocketClientTls, VerifiesThePeerAgainstTheConfiguredBundleAndItsName) {
  // Holds the certificate files and therefore has to live as long as the clients and fakes that
  // use them.
  kit::TempDir dir;
  const kit::TlsFiles files = kit::make_self_signed_cert(dir.path());

  // Trusted through TAVRIN_CA_BUNDLE: the connection works.
  FakeDataSocket fake(files);
  EnvStore env;
  env.set("TAVRIN_CA_BUNDLE", files.cert_path);
  auto trusting = make_websocket_client(env);
  auto connection = trusting->connect(fake.url(), quick());
  fake.send("over tls");
  EXPECT_EQ(connection->receive(2000ms).text, "over tls");
  connection->send_text("hello");
  // The return of send_text does not mean that the fake has already recorded the message, so the
  // test waits before it looks at front().
  EXPECT_TRUE(FakeDataSocket::wait_until([&] { return !fake.received().empty(); }));
  EXPECT_EQ(fake.received().front(), "hello");
  // Lets go of the first connection before the same fake is used for the refusals below.
  connection.reset();

  // The system store does not know the test certificate.
  EnvStore plain;
  auto system_store = make_websocket_client(plain);
  try {
    system_store->connect(fake.url(), quick());
    FAIL() << "an unknown certificate must be refused";
  } catch (const ConnectionError& error) {
    // The text shows that the refusal came from the handshake; a failure to reach the port would
    // also be a ConnectionError.
    EXPECT_NE(std::string(error.what()).find("TLS handshake"), std::string::npos) << error.what();
  }

  // A trusted certificate for another name is refused too.
  FakeDataSocket elsewhere(files, "127.0.0.2");
  EXPECT_THROW(trusting->connect(elsewhere.url(), quick()), ConnectionError);
  // The fake counts no connection, so the client gave up before a websocket was set up.
  EXPECT_EQ(elsewhere.connections(), 0u);

  // A bundle that cannot be read is a failure, never a fallback to no verification.
  EnvStore broken;
  broken.set("TAVRIN_CA_BUNDLE", (dir.path() / "missing.pem").string());
  // Creating the client and connecting are both inside the check, so the unreadable bundle may be
  // reported at either step.
  EXPECT_THROW(make_websocket_client(broken)->connect(fake.url(), quick()), ConnectionError);
}

}  // namespace
}  // namespace websocket_client_test
}  // namespace tavrin
