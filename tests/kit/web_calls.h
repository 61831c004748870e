// In-process calls on a web router, as the loopback server would hand them over: our own
// Host and port, a local peer, optional cookie, headers and JSON body.
// Plain functions; thread-safe as the router is.
#pragma once

#include <string>
#include <utility>

#include "dashboard_server/http_types.h"

namespace tavrin::kit {

inline constexpr int WEB_PORT = 51874;

inline web::Request web_request(std::string method, std::string path, std::string body = {}) {
  web::Request request;
  request.method = std::move(method);
  const size_t query = path.find('?');
  if (query != std::string::npos) {
    std::string rest = path.substr(query + 1);
    path.resize(query);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string pair = rest.substr(0, amp);
      const size_t eq = pair.find('=');
      request.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    }
  }
  request.path = std::move(path);
  request.body = std::move(body);
  request.remote_addr = "127.0.0.1";
  request.remote_port = 50000;
  request.local_host = "127.0.0.1";
  request.local_port = WEB_PORT;
  request.headers.emplace("Host", "127.0.0.1:" + std::to_string(WEB_PORT));
  return request;
}

inline web::Request with_header(web::Request request, const std::string& name, const std::string& value) {
  request.headers.erase(name);
  request.headers.emplace(name, value);
  return request;
}

inline web::Request with_cookie(web::Request request, const std::string& name, const std::string& value) {
  request.cookies[name] = value;
  return request;
}

inline web::Reply call(const web::Router& router, web::Request request) { return router.dispatch(request); }

}  // namespace tavrin::kit
