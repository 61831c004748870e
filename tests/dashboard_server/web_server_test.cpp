// The loopback server over a real socket: what a route sees of a call (its body above all)
// must be what the client sent, for every method.
#include "dashboard_server/web_server.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dashboard_server/http_types.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace tavrin {
namespace web_server_test {
namespace {

class WebServerSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      router.add(method, "/echo", [](const web::Request& request) {
        return web::Reply::json(Json{{"method", request.method}, {"body", request.body}, {"path", request.path}});
      });
    }
    // Routes are all added before the server starts: its threads read the router unguarded.
    shared_text = "{\"rows\":[";
    for (int i = 0; i < 20000; ++i) {
      shared_text += (i > 0 ? "," : "") + std::to_string(i);
    }
    shared_text += "]}";
    shared = std::make_shared<const std::string>(shared_text);
    packed = std::make_shared<const std::string>(web::gzip(shared_text));
    router.get("/shared", [this](const web::Request& request) {
      web::Reply reply;
      reply.content_type = "application/json";
      if (web::accepts_gzip(request)) {
        reply.shared_body = packed;
        reply.set_header("Content-Encoding", "gzip");
      } else {
        reply.shared_body = shared;
      }
      return reply;
    });
    server = std::make_unique<WebServer>(router, "127.0.0.1", 0, 4);
    ASSERT_TRUE(server->bind());
    server->start();
  }
  void TearDown() override { server.reset(); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }

  // The body of "/shared", as text and packed.
  std::string shared_text;
  std::shared_ptr<const std::string> shared;
  std::shared_ptr<const std::string> packed;
  web::Router router;
  std::unique_ptr<WebServer> server;
  CurlHttpClient http;
};

TEST_F(WebServerSocket, RoutesReceiveTheBodyOfEveryMethodThatCarriesOne) {
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    HttpRequest request;
    request.method = method;
    request.url = url("/echo");
    request.body = R"({"acknowledge":true})";
    request.options.headers.emplace_back("Content-Type", "application/json");
    const HttpResponse response = http.perform(request);
    ASSERT_EQ(response.status, 200) << method;
    const Json reply = Json::parse(response.body);
    EXPECT_EQ(reply["method"], method);
    EXPECT_EQ(reply["body"], R"({"acknowledge":true})") << method;
  }
}

TEST_F(WebServerSocket, CallsWithoutABodyStillReachTheRouter) {
  const Json reply = http.get_json(url("/echo"));
  EXPECT_EQ(reply["method"], "GET");
  EXPECT_EQ(reply["body"], "");
  HttpRequest missing;
  missing.method = "POST";
  missing.url = url("/nowhere");
  missing.body = "{}";
  EXPECT_EQ(http.perform(missing).status, 404);
}

// A shared body goes out as it is: unpacked when the route left it so, and packed exactly
// once when the route packed it (the library must not pack it a second time).
TEST_F(WebServerSocket, SharedBodiesAreSentOnceAsTheRouteLeftThem) {
  const std::string& text = shared_text;
  struct Case {
    const char* accept;
    bool packed;
  };
  // The client unpacks what it receives, so its body is the text either way; the length on
  // the wire and the encoding headers tell what was sent.
  for (const Case& item : {Case{"identity", false}, Case{"gzip", true}, Case{"gzip, deflate, br", true},
                           Case{"br", false}}) {
    SCOPED_TRACE(item.accept);
    HttpRequest request;
    request.url = url("/shared");
    request.options.headers.emplace_back("Accept-Encoding", item.accept);
    const HttpResponse response = http.perform(request);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.body, text);
    int encodings = 0;
    for (const auto& [name, value] : response.headers) {
      encodings += name == "content-encoding" ? 1 : 0;
    }
    EXPECT_EQ(encodings, item.packed ? 1 : 0);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(item.packed ? packed->size() : text.size()));
  }
}

// A second listener on a port that is serving must fail to bind: if both could listen, the
// kernel would hand it a share of the dashboard's connections.
TEST_F(WebServerSocket, APortThatIsServingCannotBeBoundByASecondServer) {
  WebServer second(router, "127.0.0.1", server->port(), 2);
  EXPECT_FALSE(second.bind());
  EXPECT_EQ(http.get_json(url("/echo"))["method"], "GET");
}

TEST(AcceptEncoding, GzipOnlyWhenOfferedWithAQualityAboveZero) {
  struct Case {
    const char* header;
    bool gzip;
  };
  for (const Case& item : {Case{"", false}, Case{"gzip", true}, Case{"deflate, GZIP;q=0.5", true}, Case{"br", false},
                           Case{"gzip;q=0", false}, Case{"gzip; q=0.0, br", false}, Case{"*", true},
                           Case{"x-gzip", true}, Case{"gzipped", false}}) {
    web::Request request;
    if (*item.header != '\0') {
      request.headers.emplace("Accept-Encoding", item.header);
    }
    EXPECT_EQ(web::accepts_gzip(request), item.gzip) << item.header;
  }
}

TEST(Gzip, PacksAndUnpacksAndRefusesWhatIsNotGzip) {
  // Bytes that hardly pack: the packed text is many times the compressor's output buffer.
  std::string noise(200000, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  for (const std::string& text : {std::string(), std::string("{}"), std::string(300000, 'x'), noise}) {
    EXPECT_EQ(web::gunzip(web::gzip(text)), text);
  }
  const std::string packed = web::gzip(std::string(1000, 'y'));
  EXPECT_THROW(web::gunzip("not gzip"), RuntimeError);
  EXPECT_THROW(web::gunzip(packed.substr(0, packed.size() / 2)), RuntimeError);
}

}  // namespace
}  // namespace web_server_test
}  // namespace tavrin
