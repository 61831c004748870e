/*
 * Drives the curl-based HTTP client against real loopback servers and checks both what goes over
 * the wire and what comes back. Most tests script a reply on a fake service, send a request
 * through the client, then compare the parsed reply, the raised error or the request the fake
 * recorded. Where a reply must break the rules of HTTP, a small raw socket server sends exact
 * bytes instead. The last tests cover the helpers that pick a service address and strip secrets
 * from text.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/canned_replies.h"
#include "kit/fake_service.h"
#include "platform/redact.h"

namespace tavrin {
namespace http_client_test {
namespace {

using kit::FakeReply;
using kit::FakeService;
using std::chrono::milliseconds;

// Gives each call its own options with bounded waits, so a hung connection fails within seconds.
// Tests change the returned value to add headers, limits or shorter timeouts without affecting one
// another.
RequestOptions quick() {
  RequestOptions options;
  options.user_agent = "TavrinTest/1.0";
  options.connect_timeout = milliseconds(2000);
  options.timeout = milliseconds(5000);
  return options;
}

// Runs `call`, expects an exception of type E and returns its text.
template <typename E, typename F>
std::string error_text(F&& call) {
  // An exception that is not an E passes through and fails the test by itself. When nothing is
  // raised, the failure is recorded but the test goes on with an empty text.
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected exception was not raised";
  return "";
}

TEST(HttpClient, GetJsonSendsCallerHeadersAndParsesReply) {
  FakeService fake;
  // Paths are matched as patterns, so this one reply serves any token address under the prefix.
  fake.reply("GET", "/latest/dex/tokens/.*", FakeReply::json({{"pairs", Json::array({{{"priceUsd", "0.5"}}})}}));
  CurlHttpClient client;
  RequestOptions options = quick();
  options.headers = {{"X-Trace", "abc"}};

  const Json reply = client.get_json(fake.base_url() + "/latest/dex/tokens/Mint1?limit=3&q=a%20b", options);

  EXPECT_EQ(reply["pairs"][0]["priceUsd"], "0.5");
  const auto asked = fake.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].path, "/latest/dex/tokens/Mint1");
  // The query is split from the path and decoded by the fake: q=a%20b is read back as "a b".
  EXPECT_EQ(asked[0].param("limit"), "3");
  EXPECT_EQ(asked[0].param("q"), "a b");
  EXPECT_EQ(asked[0].header("User-Agent"), "TavrinTest/1.0");
  EXPECT_EQ(asked[0].header("X-Trace"), "abc");
  // The test never sets Accept, so get_json must add it alongside the caller's own headers.
  EXPECT_EQ(asked[0].header("Accept"), "application/json");
}

TEST(HttpClient, PostJsonSendsBodyAsJson) {
  FakeService fake;
  // The handler echoes the id and the first parameter, so a matching reply shows that the body
  // arrived as valid JSON with its structure intact.
  fake.on("POST", "/rpc", [](const kit::RecordedRequest& r) {
    const Json call = r.json();
    return FakeReply::json({{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", call["params"][0]}});
  });
  CurlHttpClient client;

  const Json reply = client.post_json(fake.base_url() + "/rpc",
                                      {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "echo"}, {"params", {"hello"}}}, quick());

  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["result"], "hello");
  const auto asked = fake.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
  EXPECT_EQ(asked[0].json()["method"], "echo");
}

// perform hands back a 429 as an ordinary response, while get_json and post_json turn such a
// status into an HttpError. Callers that need Retry-After or the raw body of a refusal can
// therefore use perform.
TEST(HttpClient, PerformReturnsAnyStatusWithBodyAndHeaders) {
  FakeService fake;
  FakeReply limited = FakeReply::text("slow down", 429);
  limited.headers = {{"Retry-After", "7"}};
  fake.reply("GET", "/limited", limited);
  CurlHttpClient client;

  const HttpResponse response = client.perform({"GET", fake.base_url() + "/limited", "", quick()});

  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.body, "slow down");
  // Header lookup ignores case, and a missing header gives an empty optional rather than an empty
  // string.
  EXPECT_EQ(response.header("retry-after"), "7");
  EXPECT_EQ(response.header("RETRY-AFTER"), "7");
  EXPECT_FALSE(response.header("x-missing").has_value());
}

TEST(HttpClient, BodyLimitReadsUpToTheLimitAndSaysWhetherMoreCame) {
  FakeService fake;
  fake.reply("GET", "/exact", FakeReply::text(std::string(64, 'a')));
  fake.reply("GET", "/over", FakeReply::text(std::string(200000, 'b'), 503));
  CurlHttpClient client;
  RequestOptions options = quick();
  // The limit equals the size of the first body. 64 bytes of 64 is a complete read, so truncated
  // must stay false; only a further byte may set it.
  options.max_body_bytes = 64;

  const HttpResponse exact = client.perform({"GET", fake.base_url() + "/exact", "", options});
  EXPECT_EQ(exact.body.size(), 64u);
  EXPECT_FALSE(exact.truncated);

  // A large body is cut at the limit, and its status still comes through.
  const HttpResponse over = client.perform({"GET", fake.base_url() + "/over", "", options});
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, std::string(64, 'b'));
  EXPECT_TRUE(over.truncated);
}

// Answers one request on a loopback port with `reply` byte for byte and closes: replies whose
// headers no ordinary server would send.
class RawReplyServer {
 public:
  // Binds and listens before the thread starts, so the port is known and a client that connects
  // early waits in the backlog until accept runs.
  explicit RawReplyServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which asks the kernel for a free one; getsockname then writes
    // the chosen port back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // The thread is never started on this path, so the destructor has nothing to join and just
      // closes the socket.
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] { answer(reply); });
  }
  ~RawReplyServer() {
    // The thread still uses fd_ for poll and accept, so it has to finish before the descriptor is
    // closed.
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fd_);
  }
  // The object owns a descriptor and its thread captures `this`, so a copy would close the socket
  // twice and a move would leave the thread with a stale pointer.
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/reply"; }

 private:
  void answer(const std::string& reply) {
    pollfd waiting{fd_, POLLIN, 0};
    // Bounds the wait at five seconds, so a test whose client never connects does not hang in the
    // destructor's join.
    if (::poll(&waiting, 1, 5000) <= 0) {
      return;
    }
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) {
      return;
    }
    std::string asked;
    // Reads until the blank line that ends the request headers, which may arrive in several
    // pieces. A GET has no body, so that is the whole request. Closing with unread input could
    // reset the connection and lose the reply before the client reads it.
    while (asked.find("\r\n\r\n") == std::string::npos) {
      pollfd item{client, POLLIN, 0};
      char buffer[4096];
      if (::poll(&item, 1, 5000) <= 0) {
        break;
      }
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      asked.append(buffer, static_cast<std::size_t>(n));
    }
    // send may accept part of the data, so the loop continues from the first unsent byte.
    for (std::size_t sent = 0; sent < reply.size();) {
      // A client that stops at its body limit may close first. MSG_NOSIGNAL turns the resulting
      // SIGPIPE, which would end the test process, into an error return that leaves the loop.
      const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Room for a body is taken from the reply's Content-Length, which may lie: whatever it says,
// the body read, the cut at the request's limit and the failure of a short reply stay those
// of the bytes that came.
TEST(HttpClient, ALyingContentLengthChangesNeitherTheBodyNorTheFailure) {
  const std::string body = "hello, announced world";
  // Wraps the text as one chunk: its size in hex, the data, then the zero-size chunk that ends the
  // body. The 22-byte text is sent with size line "16".
  const auto chunked = [](const std::string& text) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", text.size());
    return std::string(size) + "\r\n" + text + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string headers;
    std::string sent;
    std::optional<std::size_t> limit;
    std::optional<std::string> body;  // none: the request fails
    bool truncated = false;
  };
  const std::string one_tebibyte = "1099511627776";
  // The body is 22 bytes long. Without chunking, a length of 5 ends the body at "hello" with
  // truncated false, since the request's limit did not cut it. A length of 4096 promises bytes
  // that never come, so the request fails. A limit of 8 gives "hello, a" and truncated true, but a
  // limit of 64 is never reached by 22 bytes, so the false tebibyte still fails.
  const std::vector<Case> cases = {
      {"told right", "Content-Length: 22\r\n", body, std::nullopt, body},
      {"told too little", "Content-Length: 5\r\n", body, std::nullopt, "hello"},
      {"told nothing", "", body, std::nullopt, body},
      {"told nothing, limited", "", body, 8, "hello, a", true},
      {"told right, limited", "Content-Length: 22\r\n", body, 8, "hello, a", true},
      {"told too much", "Content-Length: 4096\r\n", body, std::nullopt, std::nullopt},
      {"told far too much", "Content-Length: " + one_tebibyte + "\r\n", body, std::nullopt, std::nullopt},
      {"told far too much, limited", "Content-Length: " + one_tebibyte + "\r\n", body, 64, std::nullopt},
      // A chunked reply's length header counts for nothing, so its body arrives whatever it says.
      {"chunked, told far too much", "Transfer-Encoding: chunked\r\nContent-Length: " + one_tebibyte + "\r\n",
       chunked(body), std::nullopt, body},
      {"chunked, told far too much, limited",
       "Transfer-Encoding: chunked\r\nContent-Length: " + one_tebibyte + "\r\n", chunked(body), 1000, body},
      {"chunked, told too little", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunked(body),
       std::nullopt, body},
      {"chunked, told past any size", "Transfer-Encoding: chunked\r\nContent-Length: 99999999999999999999999\r\n",
       chunked(body), std::nullopt, body},
      {"chunked, told nonsense", "Transfer-Encoding: chunked\r\nContent-Length: 12abc\r\n", chunked(body),
       std::nullopt, body},
  };
  CurlHttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server answers a single request, so each case builds its own. Its destructor joins the
    // thread at the end of the iteration, also when the case leaves through continue. Connection:
    // close lets a reply with no length end where the connection does.
    RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n" + c.headers +
                          "\r\n" + c.sent);
    RequestOptions options = quick();
    options.max_body_bytes = c.limit;
    if (!c.body) {
      EXPECT_THROW(client.perform({"GET", server.url(), "", options}), ConnectionError);
      continue;
    }
    try {
      const HttpResponse response = client.perform({"GET", server.url(), "", options});
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, *c.body);
      EXPECT_EQ(response.truncated, c.truncated);
    } catch (const TavrinError& error) {
      // Reported here rather than left to escape, so one failing case does not stop the remaining
      // ones.
      ADD_FAILURE() << error.what();
    }
  }
}

TEST(HttpClient, AnEmptyUserAgentSendsNoUserAgentHeader) {
  FakeService fake;
  fake.reply("POST", "/v1/messages", FakeReply::json(Json::object()));
  CurlHttpClient client;
  RequestOptions options = quick();
  // An empty name must drop the header altogether, not send it with an empty value.
  options.user_agent.clear();
  client.perform({"POST", fake.base_url() + "/v1/messages", "{}", options});
  ASSERT_EQ(fake.requests().size(), 1u);
  const auto headers = fake.requests()[0].headers;
  // The comparison is with a lower-case name, so it relies on the fake recording header names in
  // lower case.
  EXPECT_TRUE(std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "user-agent"; }));
}

TEST(HttpClient, ErrorStatusesRaiseHttpErrorWithStatusAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"bad mint"})"}, {404, "not here"}, {429, "rate limited"}, {500, ""}, {503, "<html>down</html>"}};
  FakeService fake;
  CurlHttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The star matches both verbs used below. Scripting the same path again on each pass must
    // replace the earlier reply, otherwise the second case would still see status 400.
    fake.reply("*", "/status", FakeReply::text(c.body, c.status));
    for (const bool post : {false, true}) {
      try {
        if (post) {
          client.post_json(fake.base_url() + "/status", Json::object(), quick());
        } else {
          client.get_json(fake.base_url() + "/status", quick());
        }
        // Reached only when the call returned normally, because an HttpError jumps straight to the
        // handler.
        ADD_FAILURE() << "no HttpError";
      } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), c.status);
        // The error keeps the body for callers, including the empty one of the 500 case, so an
        // empty body must not hide the status.
        EXPECT_EQ(error.body(), c.body);
        EXPECT_EQ(error.kind(), ErrorKind::Http);
        EXPECT_NE(std::string(error.what()).find("HTTP " + std::to_string(c.status)), std::string::npos) << error.what();
        // rfind with position 0 tests for a prefix. The reported kind is spelled HTTPError, unlike
        // the C++ class name.
        EXPECT_EQ(describe(error).rfind("HTTPError: ", 0), 0u);
      }
    }
  }
}

TEST(HttpClient, NonJsonReplyRaisesJsonDecodeErrorWithoutQuotingTheBody) {
  FakeService fake;
  fake.reply("GET", "/html", FakeReply::text("<html>private-detail</html>", 200, "text/html"));
  fake.reply("GET", "/empty", FakeReply::text("", 200));
  CurlHttpClient client;
  // An empty body with status 200 is also not JSON. The text must name the path so a log shows
  // which request failed, but must not quote what the service sent.
  for (const char* path : {"/html", "/empty"}) {
    SCOPED_TRACE(path);
    const std::string text =
        error_text<JsonDecodeError>([&] { client.get_json(fake.base_url() + path, quick()); });
    EXPECT_EQ(text.find("private-detail"), std::string::npos) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
  }
}

// Builds a value `levels` units deep around the number 1. Two levels of "[" and "]" give [[1]]. A
// unit may open several brackets, in which case the real depth is a multiple of `levels`.
std::string nested(const std::string& open, const std::string& close, int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += open;
  }
  text += "1";
  for (int i = 0; i < levels; ++i) {
    text += close;
  }
  return text;
}

// Replies nest at most 512 levels: deeper ones are refused as not-JSON before the parser builds
// a value whose recursive copies and walks would overflow the stack.
TEST(HttpClient, RepliesNestedTooDeepRaiseJsonDecodeError) {
  struct Case {
    const char* label;
    std::string body;
    bool accepted;
  };
  // Arrays and objects count towards one shared depth: 257 units of an object holding an array
  // make 514 levels, past 512, though neither kind alone passes it. In the last case the hundred
  // thousand brackets sit inside a string, so the depth is 1. Its escaped quote must not end the
  // string, or the brace after it would be counted.
  const Case cases[] = {
      {"512 arrays", nested("[", "]", 512), true},
      {"513 arrays", nested("[", "]", 513), false},
      {"512 objects", nested(R"({"a":)", "}", 512), true},
      {"objects and arrays mixed past the limit", nested(R"({"a":[)", "]}", 257), false},
      {"a hundred thousand arrays", nested("[", "]", 100000), false},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\\\"{\"]", true},
  };
  FakeService fake;
  CurlHttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake.reply("GET", "/search", FakeReply::text(c.body, 200, "application/json"));
    if (c.accepted) {
      Json reply;
      // The parsed value is assigned inside the check so that it can be inspected afterwards; an
      // unexpected exception is reported and leaves it null.
      EXPECT_NO_THROW(reply = client.get_json(fake.base_url() + "/search", quick()));
      EXPECT_FALSE(reply.is_null());
    } else {
      const std::string text =
          error_text<JsonDecodeError>([&] { client.get_json(fake.base_url() + "/search", quick()); });
      EXPECT_NE(text.find("/search"), std::string::npos) << text;
      EXPECT_NE(text.find("nested deeper than 512"), std::string::npos) << text;
    }
  }
}

// A provider's reply is read within the member limit: an object of 80,000 keys is refused
// as not-JSON instead of stalling the loop that asked, and the text names the reason.
TEST(HttpClient, RepliesWithTooManyMembersRaiseJsonDecodeError) {
  // Builds an object of `width` small objects under "data". A width of 2 gives
  // {"data":{"m0":{"p":1},"m1":{"p":1}}}, which is shallow, so the depth limit plays no part in
  // the refusal.
  auto wide = [](int width) {
    std::string text = "{\"data\":{";
    for (int i = 0; i < width; ++i) {
      text += (i > 0 ? "," : "") + std::string("\"m") + std::to_string(i) + "\":{\"p\":1}";
    }
    return text + "}}";
  };
  FakeService fake;
  CurlHttpClient client;
  // A megabyte or two through the fake: instrumented builds need more than a quick call's time.
  RequestOptions patient = quick();
  patient.timeout = milliseconds(60000);
  fake.reply("GET", "/prices", FakeReply::text(wide(80000), 200, "application/json"));
  const std::string text = error_text<JsonDecodeError>([&] { client.get_json(fake.base_url() + "/prices", patient); });
  EXPECT_NE(text.find("/prices"), std::string::npos) << text;
  EXPECT_NE(text.find("Too many members"), std::string::npos) << text;
  // The same client then reads a reply of 500 members from the same path, which shows that the
  // limit spares moderate replies and that a refusal does not spoil later calls.
  fake.reply("GET", "/prices", FakeReply::text(wide(500), 200, "application/json"));
  const Json reply = client.get_json(fake.base_url() + "/prices", patient);
  EXPECT_EQ(reply["data"].size(), 500u);
  EXPECT_EQ(reply["data"].begin().key(), "m0");
}

TEST(HttpClient, SlowReplyTimesOut) {
  FakeService fake;
  fake.reply("GET", "/slow", FakeReply::json({{"ok", true}}).after(milliseconds(3000)));
  CurlHttpClient client;
  RequestOptions options = quick();
  // The 300 ms limit is far below the fake's 3000 ms delay. Returning in under 2500 ms shows that
  // the client gave up by itself instead of waiting for the reply.
  options.timeout = milliseconds(300);

  const auto started = std::chrono::steady_clock::now();
  const std::string text = error_text<TimeoutError>([&] { client.get_json(fake.base_url() + "/slow", options); });
  const auto waited = std::chrono::steady_clock::now() - started;

  EXPECT_LT(waited, milliseconds(2500));
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

TEST(HttpClient, ClosedPortAndForeignSchemesRaiseConnectionError) {
  CurlHttpClient client;
  // libcurl can be built to handle file and ftp addresses too, so the client has to refuse those
  // schemes itself. They raise the same error type as a port where nobody listens.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(kit::closed_port()) + "/x",
      "file:///etc/passwd",
      "ftp://127.0.0.1/x",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_THROW(client.get_json(url, quick()), ConnectionError);
  }
}

TEST(HttpClient, ErrorTextsNeverCarrySecrets) {
  FakeService fake;
  // A service that echoes what it was given, as some error replies do.
  fake.on("*", "/echo", [](const kit::RecordedRequest& r) {
    // Puts the query, both headers and the body into the error reply, so the secrets come back by
    // a route the client does not control.
    return FakeReply::text("denied for " + r.query + " key " + r.header("x-api-key") + " auth " +
                               r.header("authorization") + " body " + r.body,
                           401);
  });
  fake.reply("GET", "/slow", FakeReply::json({}).after(milliseconds(3000)));
  CurlHttpClient client;
  RequestOptions options = quick();
  // These two values are not in the `secrets` list, so the client must take them from the headers
  // it was given. The api-key value likewise has to be found in the address.
  options.headers = {{"x-api-key", "HEADERSECRET123"}, {"Authorization", "Bearer BEARERSECRET456"}};
  options.secrets = {"LISTEDSECRET789"};
  const std::string query = "?api-key=QUERYSECRET000&limit=5";

  std::vector<std::string> texts;
  // Four failures are collected: a refused GET, a refused POST that carries the listed secret in
  // its body, a timeout and a failed connection. The last two have no reply to echo, so their
  // texts can reveal a secret only through the request itself.
  texts.push_back(error_text<HttpError>([&] { client.get_json(fake.base_url() + "/echo" + query, options); }));
  texts.push_back(error_text<HttpError>(
      [&] { client.post_json(fake.base_url() + "/echo" + query, {{"k", "LISTEDSECRET789"}}, options); }));
  RequestOptions short_wait = options;
  short_wait.timeout = milliseconds(200);
  texts.push_back(error_text<TimeoutError>([&] { client.get_json(fake.base_url() + "/slow" + query, short_wait); }));
  texts.push_back(error_text<ConnectionError>([&] {
    client.get_json("http://127.0.0.1:" + std::to_string(kit::closed_port()) + "/x" + query, options);
  }));

  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    for (const char* secret : {"QUERYSECRET000", "HEADERSECRET123", "BEARERSECRET456", "LISTEDSECRET789"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The address in each text has an api-key value, so at least one replacement must be visible.
    EXPECT_NE(text.find("[redacted]"), std::string::npos);
    EXPECT_NE(text.find("limit=5"), std::string::npos);  // the rest of the address stays readable
  }
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefused) {
  FakeService fake;
  fake.reply("GET", "/x", FakeReply::json({}));
  CurlHttpClient client;
  RequestOptions options = quick();
  // Sent as it stands, this value would end its own line and add a second header to the request.
  options.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  EXPECT_THROW(client.get_json(fake.base_url() + "/x", options), ValueError);
  // The refusal must come before anything is sent, so the fake has counted no request.
  EXPECT_EQ(fake.count("/x"), 0u);
}

TEST(HttpClient, HttpsVerifiesThePeerAgainstTheConfiguredBundle) {
  kit::TempDir dir;
  const kit::TlsFiles tls = kit::make_self_signed_cert(dir.path());
  FakeService fake(tls);
  fake.reply("GET", "/secure", FakeReply::json({{"secure", true}}));
  // The checks below depend on TLS being in use, so the test stops here if the fake serves plain
  // HTTP.
  ASSERT_EQ(fake.base_url().rfind("https://127.0.0.1:", 0), 0u);

  // The system store does not know the test's certificate.
  CurlHttpClient system_store;
  EXPECT_THROW(system_store.get_json(fake.base_url() + "/secure", quick()), ConnectionError);

  // A bundle that does not hold it is no better.
  kit::TempDir other_dir;
  const kit::TlsFiles other = kit::make_self_signed_cert(other_dir.path());
  CurlHttpClient wrong_bundle(CurlHttpClientConfig{other.cert_path});
  EXPECT_THROW(wrong_bundle.get_json(fake.base_url() + "/secure", quick()), ConnectionError);

  // A self-signed certificate is its own issuer, so a bundle holding just that file is enough to
  // verify the peer.
  CurlHttpClient trusted(CurlHttpClientConfig{tls.cert_path});
  EXPECT_EQ(trusted.get_json(fake.base_url() + "/secure", quick())["secure"], true);

  // The same bundle path can come from the environment, which make_http_client reads when it
  // builds the client.
  EnvStore env(EnvStore::Map{{"TAVRIN_CA_BUNDLE", tls.cert_path}});
  EXPECT_EQ(make_http_client(env)->get_json(fake.base_url() + "/secure", quick())["secure"], true);
  // The certificate names 127.0.0.1 and localhost; the host name is checked too.
  const std::string by_name = "https://localhost:" + std::to_string(fake.port()) + "/secure";
  EXPECT_EQ(trusted.get_json(by_name, quick())["secure"], true);
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
  FakeService fake;
  // The reply repeats the number from the path: substr(3) drops "/n/", so "/n/205" answers 205. A
  // reply delivered to the wrong thread would therefore carry the wrong number.
  fake.on("GET", "/n/([0-9]+)", [](const kit::RecordedRequest& r) {
    return FakeReply::json({{"n", std::stoi(r.path.substr(3))}});
  });
  CurlHttpClient client(CurlHttpClientConfig{std::nullopt, 2});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // With i below 15, the numbers of different threads never meet: thread 2 asks for 200 to
        // 214.
        const int n = t * 100 + i;
        try {
          if (client.get_json(fake.base_url() + "/n/" + std::to_string(n), quick())["n"] != n) {
            ++wrong;
          }
        } catch (const std::exception&) {
          // An exception that escaped a thread would end the whole process, so it is counted as a
          // wrong answer instead.
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Six threads of 15 calls make 90 requests. A higher count would mean that a call had been
  // repeated.
  EXPECT_EQ(fake.count("/n/.*"), 90u);
}

TEST(HttpClient, JsonRpcRoundTripsThroughTheFakeRpcService) {
  FakeService fake;
  // The table maps method names to handlers. A handler returns the result or throws RpcFailure,
  // which becomes the error object of the reply.
  fake.on("POST", "/", kit::rpc_handler({
                           {"getBalance", [](const Json& params) {
                              return kit::rpc_context_value(params.at(0) == "Wallet1" ? 1500000000 : 0);
                            }},
                           {"sendTransaction", [](const Json&) -> Json {
                              throw kit::RpcFailure{-32002, "Transaction simulation failed"};
                            }},
                       }));
  CurlHttpClient client;
  const auto call = [&](const std::string& method, int id) {
    return client.post_json(fake.base_url() + "/",
                            {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", {"Wallet1"}}}, quick());
  };

  const Json balance = call("getBalance", 1);
  EXPECT_EQ(balance["id"], 1);
  EXPECT_EQ(balance["result"]["value"], 1500000000);
  // post_json raises on HTTP error statuses, so getting a value here shows that RPC failures
  // travel inside a successful HTTP reply. Callers must look at "error" themselves.
  EXPECT_EQ(call("sendTransaction", 2)["error"]["code"], -32002);
  const Json unknown = call("getNothing", 3);
  // The JSON-RPC code for an unknown method. The id is still returned, so a caller can match the
  // failure to its request.
  EXPECT_EQ(unknown["error"]["code"], -32601);
  EXPECT_EQ(unknown["id"], 3);
}

TEST(HttpClient, ScriptedSequenceAnswersInTurnThenRepeatsTheLast) {
  FakeService fake;
  // Four calls meet three replies: 503, 1, 2, then 2 again. A path with no script answers 404.
  fake.reply_sequence("GET", "/seq", {FakeReply::text("busy", 503), FakeReply::json({{"n", 1}}), FakeReply::json({{"n", 2}})});
  CurlHttpClient client;
  EXPECT_THROW(client.get_json(fake.base_url() + "/seq", quick()), HttpError);
  EXPECT_EQ(client.get_json(fake.base_url() + "/seq", quick())["n"], 1);
  EXPECT_EQ(client.get_json(fake.base_url() + "/seq", quick())["n"], 2);
  EXPECT_EQ(client.get_json(fake.base_url() + "/seq", quick())["n"], 2);
  EXPECT_EQ(client.perform({"GET", fake.base_url() + "/unscripted", "", quick()}).status, 404);
}

TEST(Endpoint, ReadsTheSettingElseTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.example.invalid"},
      {"", "https://api.example.invalid"},
      {"   ", "https://api.example.invalid"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" http://127.0.0.1:8080/ ", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/api//", "http://127.0.0.1:8080/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvStore env;
    // The variable is left out entirely for the first case, because setting it to an empty text is
    // a separate case.
    if (c.value) {
      env.set("TAVRIN_DEXSCREENER_URL", *c.value);
    }
    EXPECT_EQ(endpoint(env, "TAVRIN_DEXSCREENER_URL", "https://api.example.invalid/"), c.expected);
  }
}

TEST(Redact, ReplacesSecretsAndSecretQueryValues) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  // Listed secrets are trimmed, and blank ones are skipped because an empty text would match
  // everywhere. Encoded forms are covered too: "x y" also hides x+y and x%20y. Longer secrets must
  // be replaced first, or LONG would turn LONGSECRET into "[redacted]SECRET". Query values are
  // hidden by the whole parameter name, ignoring case, so monkey and keys stay. A value ends at an
  // ampersand, semicolon, hash or space.
  const std::vector<Case> cases = {
      {"key abc123 failed", {"abc123"}, "key [redacted] failed"},
      {"key abc123 failed", {"  abc123\n"}, "key [redacted] failed"},
      {"nothing to hide", {"", "   "}, "nothing to hide"},
      {"sent a+b/c= and a%2Bb%2Fc%3D", {"a+b/c="}, "sent [redacted] and [redacted]"},
      {"form x+y and x%20y", {"x y"}, "form [redacted] and [redacted]"},
      {"long LONGSECRET, short LONG", {"LONG", "LONGSECRET"}, "long [redacted], short [redacted]"},
      {"https://h/?api-key=K1&x=1", {}, "https://h/?api-key=[redacted]&x=1"},
      {"https://h/p?x=1&API_KEY=K2", {}, "https://h/p?x=1&API_KEY=[redacted]"},
      {"https://h/p?apikey=K3 next", {}, "https://h/p?apikey=[redacted] next"},
      {"https://h/p?token=T1&access_token=T2#f", {}, "https://h/p?token=[redacted]&access_token=[redacted]#f"},
      {"u=https://h/p?key=K4;other", {}, "u=https://h/p?key=[redacted];other"},
      {"https://h/p?secret=S&private_key=P", {}, "https://h/p?secret=[redacted]&private_key=[redacted]"},
      {"https://h/p?monkey=1&keys=2&mint=abc", {}, "https://h/p?monkey=1&keys=2&mint=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact(c.text, c.secrets), c.expected);
  }
}

TEST(Redact, FindsTheSecretValuesOfAUrl) {
  // A value that decoding changes is returned in both forms, as written and decoded, since either
  // may turn up in a text. "t1" is the same in both, so it is listed once. The mint value is left
  // out because its name marks no secret.
  EXPECT_EQ(secret_query_values("https://h/p?api-key=a%2Fb&mint=M&token=t1"),
            (std::vector<std::string>{"a%2Fb", "a/b", "t1"}));
  EXPECT_TRUE(secret_query_values("https://h/p?mint=M&limit=3").empty());
}

}  // namespace
}  // namespace http_client_test
}  // namespace tavrin
