// The loopback server against callers that do not play fair: oversized and ambiguous bodies,
// bodies the guard should never wait for, heads that arrive a byte at a time, and one client
// opening connection after connection. Raw sockets, because an ordinary client would never
// send most of these.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_server/http_types.h"
#include "dashboard_server/web_server.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace tavrin {
namespace web_server_limits_test {
namespace {

// One raw client connection.
class RawClient {
 public:
  // A failed connect is kept as a flag instead of thrown, so that a test can assert on it.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a write to a connection the server has already closed from killing the test
  // process with SIGPIPE. It returns false in that case, and also when just part of the bytes were
  // taken.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the server closes or `seconds` pass without a byte.
  std::string read_all(double seconds = 3.0) {
    std::string out;
    for (;;) {
      pollfd item{fd_, POLLIN, 0};
      // The wait starts afresh for each piece, so `seconds` limits the silence between bytes, not
      // the whole read. 3.0 becomes 3000 ms.
      if (::poll(&item, 1, static_cast<int>(seconds * 1000)) <= 0) {
        timed_out_ = true;
        return out;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // 0 is an orderly close and a negative value an error such as a reset. Both count as closed,
      // and what arrived earlier is still returned.
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // Reads one reply whose body is `Content-Length` long (keep-alive connections).
  std::string read_reply(double seconds = 3.0) {
    // A keep-alive connection stays open after the reply, so read_all would sit out its full wait.
    // Here the declared length tells when the reply is complete.
    std::string out;
    for (;;) {
      const size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = out.find("Content-Length: ");
        // The header has to lie inside the head; the same words in a body do not count.
        if (at != std::string::npos && at < end) {
          // 16 is the length of "Content-Length: ", and stoul stops at the line end. With the head
          // ending at 100 and a length of 12, the reply is complete at 100 + 4 + 12 = 116 bytes.
          const size_t length = std::stoul(out.substr(at + 16));
          if (out.size() >= end + 4 + length) {
            return out;
          }
        }
      }
      pollfd item{fd_, POLLIN, 0};
      if (::poll(&item, 1, static_cast<int>(seconds * 1000)) <= 0) {
        // Returns what has arrived so far, without setting timed_out_.
        return out;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool timed_out_ = false;
};

// "HTTP/1.1 " takes 9 characters, so the code sits at 9 to 11 and a usable reply has at least 12.
// 0 means no HTTP reply came at all, which the connection limit test relies on.
int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) {
    return 0;
  }
  return std::stoi(reply.substr(9, 3));
}

// Parsing does not throw: a malformed body yields a discarded value and a reply without a complete
// head yields null, so the test fails on its own comparison.
Json body_of(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? Json() : Json::parse(reply.substr(end + 4), nullptr, false);
}

class ServerLimits : public ::testing::Test {
 protected:
  void start(WebServerLimits limits, int workers = 8) {
    // Decides from a header alone, which is what allows a refusal before the body has arrived.
    router.guard([](web::Request& request) -> std::optional<web::Reply> {
      if (request.header("X-Test-Session") == "refuse") {
        return web::Reply::json(Json{{"error", "refused by the guard"}}, 403);
      }
      return std::nullopt;
    });
    router.post("/echo", [this](const web::Request& request) {
      // Counts the calls that got as far as the route. Atomic, because the handlers run on the
      // server's threads while the test reads it.
      ++routed;
      return web::Reply::json(Json{{"body", request.body}});
    });
    router.get("/state", [](const web::Request&) { return web::Reply::json(Json{{"ok", true}}); });
    // Port 0 lets the system pick a free port, so the tests read the real one from port() after
    // bind().
    server = std::make_unique<WebServer>(router, "127.0.0.1", 0, workers, 0, limits);
    ASSERT_TRUE(server->bind());
    server->start();
  }
  // The server goes first, while the router and counter its handlers use still exist.
  void TearDown() override { server.reset(); }

  // `extra` holds complete header lines, each with its own line end. The last "\r\n" is the blank
  // line that ends the head, so a body can be appended directly.
  std::string head(const std::string& method, const std::string& extra) const {
    return method + " /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n" + extra + "\r\n";
  }

  web::Router router;
  std::atomic<int> routed{0};
  std::unique_ptr<WebServer> server;
};

TEST_F(ServerLimits, BodyOverTheCapIsRefusedWith413BeforeItIsSent) {
  WebServerLimits limits;
  limits.max_body = 4096;
  start(limits);
  RawClient client(server->port());
  ASSERT_TRUE(client.connected());
  // The head alone: a server that waited for the body would answer nothing.
  ASSERT_TRUE(client.send(head("POST", "Content-Type: application/json\r\nContent-Length: 1000000000\r\n")));
  const std::string reply = client.read_all(3.0);
  EXPECT_EQ(status_of(reply), 413) << reply;
  EXPECT_EQ(body_of(reply)["error"], std::string(BODY_TOO_LARGE));
  EXPECT_TRUE(client.closed()) << "the unread body must never be read as the next call";
  EXPECT_EQ(routed.load(), 0);
}

TEST_F(ServerLimits, ChunkedBodyIsCutOffAtTheCap) {
  WebServerLimits limits;
  limits.max_body = 4096;
  start(limits);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(head("POST", "Transfer-Encoding: chunked\r\n")));
  // Chunk sizes are hexadecimal: 400 is 1024 bytes. Eight chunks make 8192, and the fifth, at
  // 5120, already passes the cap of 4096. No closing 0 chunk is sent, so the 413 has to come from
  // the cap.
  const std::string chunk = std::string("400\r\n") + std::string(1024, 'x') + "\r\n";
  for (int i = 0; i < 8; ++i) {
    // The result is ignored because the server may close the connection before all eight are sent.
    client.send(chunk);
  }
  const std::string reply = client.read_all(3.0);
  EXPECT_EQ(status_of(reply), 413) << reply;
  EXPECT_EQ(routed.load(), 0);

  // Under the cap the same coding reaches the route whole.
  RawClient small(server->port());
  ASSERT_TRUE(small.send(head("POST", "Transfer-Encoding: chunked\r\nConnection: close\r\n") + "5\r\nhello\r\n0\r\n\r\n"));
  const std::string answered = small.read_all(3.0);
  EXPECT_EQ(status_of(answered), 200) << answered;
  EXPECT_EQ(body_of(answered)["body"], "hello");
}

TEST_F(ServerLimits, HeaderGuardsAnswerBeforeTheBodyArrives) {
  start({});
  RawClient client(server->port());
  // A declared body under the cap that never comes: the guard's refusal must not wait for it.
  ASSERT_TRUE(client.send(head("POST", "X-Test-Session: refuse\r\nContent-Length: 500000\r\n")));
  const std::string reply = client.read_all(2.0);
  EXPECT_EQ(status_of(reply), 403) << reply;
  EXPECT_EQ(body_of(reply)["error"], "refused by the guard");
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(routed.load(), 0);
}

TEST_F(ServerLimits, AmbiguousFramingIsRefusedWith400) {
  start({});
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  // The body sent is "{}", 2 bytes. A repeated length is accepted when both values agree, since
  // the end of the body is then not in doubt.
  const std::vector<Case> cases = {
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 5\r\n", 400},
      {"length and chunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", 400},
      {"a length that is not a number", "Content-Length: 2x\r\n", 400},
      {"a negative length", "Content-Length: -1\r\n", 400},
      {"another transfer coding", "Transfer-Encoding: gzip\r\n", 400},
      {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", 200},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    RawClient client(server->port());
    // Asking for a close lets read_all end with the accepted reply instead of waiting for its
    // timeout.
    ASSERT_TRUE(client.send(head("POST", item.headers + "Connection: close\r\n") + "{}"));
    const std::string reply = client.read_all(3.0);
    EXPECT_EQ(status_of(reply), item.status) << reply;
    if (item.status == 400) {
      EXPECT_EQ(body_of(reply)["error"], std::string(BAD_FRAMING));
    }
  }
  // Just the last case reached the route; the five refused ones did not.
  EXPECT_EQ(routed.load(), 1);
}

TEST_F(ServerLimits, PostWithoutALengthHasAnEmptyBodyAndAJsonAnswer) {
  start({});
  RawClient client(server->port());
  // With neither a length nor a transfer coding, a request has no body, so the server must answer
  // at once rather than wait for one.
  ASSERT_TRUE(client.send(head("POST", "Connection: close\r\n")));
  const std::string reply = client.read_all(3.0);
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(body_of(reply)["body"], "");
  EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos);
}

TEST_F(ServerLimits, KeepAliveConnectionsServeOneCallAfterAnother) {
  start({});
  RawClient client(server->port());
  for (int i = 0; i < 3; ++i) {
    // The length matches "{}" exactly; a byte left over would be taken as the start of the next
    // call.
    ASSERT_TRUE(client.send(head("POST", "Content-Length: 2\r\n") + "{}"));
    const std::string reply = client.read_reply(3.0);
    EXPECT_EQ(status_of(reply), 200) << i << reply;
    EXPECT_FALSE(client.closed());
  }
  EXPECT_EQ(routed.load(), 3);
}

TEST_F(ServerLimits, HeadThatDoesNotArriveInTimeIsAnswered408AndClosed) {
  WebServerLimits limits;
  limits.head_timeout = 0.3;
  start(limits);
  RawClient client(server->port());
  // The blank line that ends the head is missing, so the request stays unfinished. The limit of
  // 0.3 s is well inside the 3 s the client waits.
  ASSERT_TRUE(client.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const std::string reply = client.read_all(3.0);
  EXPECT_EQ(status_of(reply), 408) << reply;
  EXPECT_TRUE(client.closed());
}

TEST_F(ServerLimits, OneClientKeepsAtMostItsShareOfConnections) {
  WebServerLimits limits;
  limits.max_connections_per_client = 4;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    // An unfinished head keeps the connection open while it waits for the rest, so these four use
    // up the client's share.
    ASSERT_TRUE(held.back()->send("GET /state HTTP/1.1\r\n"));
  }
  // The server accepts connections on its own time, so this waits up to 50 times 10 ms for the
  // count to reach 4. Without it the extra client could arrive before the share is full.
  for (int i = 0; i < 50 && server->open_connections() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server->open_connections(), 4);
  RawClient extra(server->port());
  extra.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string refused = extra.read_all(2.0);
  EXPECT_TRUE(extra.closed());
  // No status line at all: the extra connection is closed without an HTTP reply.
  EXPECT_EQ(status_of(refused), 0);
  // Once the held ones go, the client is served again.
  held.clear();
  // Closing the sockets is noticed by the server a little later, so the next client waits up to a
  // second for the count to drop to 0.
  for (int i = 0; i < 100 && server->open_connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawClient later(server->port());
  later.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(later.read_all(2.0)), 200);
}

// Sixty clients that each send their head a byte at a time never leave the dashboard without
// a worker: with eight workers, a server that read heads on its workers would not answer.
TEST_F(ServerLimits, SlowClientsDoNotStopTheDashboardsCalls) {
  WebServerLimits limits;
  // Long enough that no slow client is timed out during the test; otherwise the timeout could free
  // the workers and hide the problem.
  limits.head_timeout = 30.0;
  start(limits, 8);
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
  }
  // The text is 38 bytes at 100 ms each, so the dripping can last almost 4 seconds. It lacks the
  // final blank line, so none of these requests is ever complete.
  std::thread dripping([&] {
    const std::string text = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (size_t at = 0; !done.load() && at < text.size(); ++at) {
      for (auto& client : slow) {
        client->send(text.substr(at, 1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Gives the slow clients time to send their first few bytes before the ordinary calls begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CurlHttpClient http;
  RequestOptions options;
  options.timeout = std::chrono::milliseconds(3000);
  for (int i = 0; i < 5; ++i) {
    const Json reply = http.get_json("http://127.0.0.1:" + std::to_string(server->port()) + "/state", options);
    EXPECT_EQ(reply["ok"], true);
  }
  // Ends the dripping at its next check. The join has to come before the clients and the flag go
  // away, since the thread uses them by reference.
  done.store(true);
  dripping.join();
}

}  // namespace
}  // namespace web_server_limits_test
}  // namespace tavrin
