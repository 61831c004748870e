// The loopback server over a real socket: what a route sees of a call (its body above all)
// must be what the client sent, for every method.
#include "dashboard_server/web_server.h"

#include <gtest/gtest.h>

#include <string>

#include "dashboard_server/http_types.h"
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
    server = std::make_unique<WebServer>(router, "127.0.0.1", 0, 4);
    ASSERT_TRUE(server->bind());
    server->start();
  }
  void TearDown() override { server.reset(); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }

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

}  // namespace
}  // namespace web_server_test
}  // namespace tavrin
