#include "dashboard_server/web_server.h"

#include <httplib.h>

#include <algorithm>
#include <utility>

#include "platform/json.h"

namespace tavrin {

namespace {

constexpr std::string_view TOO_MANY_STREAMS =
    "Too many live streams are open. Close another dashboard window and try again.";

class ChunkSink final : public web::StreamSink {
 public:
  ChunkSink(httplib::DataSink& sink, const std::atomic<bool>& stopping) : sink_(sink), stopping_(stopping) {}
  bool write(std::string_view chunk) override {
    return !stopping_.load() && sink_.is_writable() && sink_.write(chunk.data(), chunk.size());
  }
  bool stopping() const override { return stopping_.load(); }

 private:
  httplib::DataSink& sink_;
  const std::atomic<bool>& stopping_;
};

web::Request to_request(const httplib::Request& in, const std::string& host, int port) {
  web::Request out;
  out.method = in.method;
  out.path = in.path;
  out.query.insert(in.params.begin(), in.params.end());
  for (const auto& [name, value] : in.headers) {
    out.headers.emplace(name, value);
  }
  auto cookie = in.headers.find("Cookie");
  if (cookie != in.headers.end()) {
    out.cookies = web::parse_cookies(cookie->second);
  }
  out.body = in.body;
  out.remote_addr = in.remote_addr;
  out.remote_port = in.remote_port;
  out.local_host = host;
  out.local_port = port;
  return out;
}

}  // namespace

class WebServer::Impl {
 public:
  httplib::Server server;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};
};

namespace {

// One place under the stream cap, given back when the reply that holds it is gone (the
// stream ended, or the library dropped the reply before it started).
class StreamSlot {
 public:
  explicit StreamSlot(std::atomic<int>& count) : count_(count) {}
  ~StreamSlot() { count_.fetch_sub(1); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

WebServer::WebServer(const web::Router& router, std::string host, int port, int workers, int max_streams)
    : router_(router),
      host_(std::move(host)),
      port_(port),
      max_streams_(max_streams > 0 ? max_streams
                                   : std::max(1, (workers > 0 ? workers : DEFAULT_WORKERS) - RESERVED_WORKERS)),
      impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  const size_t threads = static_cast<size_t>(workers > 0 ? workers : DEFAULT_WORKERS);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_timeout(1);
  auto answer = [this](const httplib::Request& in, httplib::Response& res) {
    web::Request request = to_request(in, host_, port_);
    web::Reply reply = router_.dispatch(request);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
      res.set_header(name, value);
    }
    if (reply.stream) {
      if (impl_->streams.fetch_add(1) >= max_streams_) {
        impl_->streams.fetch_sub(1);
        res.status = 503;
        res.set_header("Retry-After", "5");
        res.set_content(Json{{"error", std::string(TOO_MANY_STREAMS)}}.dump(), "application/json");
        return;
      }
      auto slot = std::make_shared<StreamSlot>(impl_->streams);
      auto stream = std::move(reply.stream);
      const std::atomic<bool>& stopping = impl_->stopping;
      res.set_chunked_content_provider(
          reply.content_type.empty() ? "text/event-stream" : reply.content_type,
          [stream = std::move(stream), slot, &stopping](size_t, httplib::DataSink& sink) {
            ChunkSink chunks(sink, stopping);
            try {
              stream(chunks);
            } catch (const std::exception&) {
              // A failed stream ends its reply; the client reconnects.
            }
            sink.done();
            return true;
          });
    } else if (reply.shared_body) {
      // A shared body is read in place as the library sends it; sent this way (with a known
      // length) the library neither copies nor packs it, so a body the route packed already
      // (its Content-Encoding set) goes out once.
      std::shared_ptr<const std::string> body = std::move(reply.shared_body);
      const std::size_t size = body->size();
      res.set_content_provider(size, reply.content_type.empty() ? "text/plain" : reply.content_type,
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= body->size()) {
                                   return true;
                                 }
                                 return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                               });
    } else {
      // The library's `set_content` copies the body; the state reply alone is megabytes, so
      // it is moved in and the content type set as `set_content` sets it.
      res.body = std::move(reply.body);
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", reply.content_type.empty() ? "text/plain" : reply.content_type);
    }
  };
  // The library reads a request body only after its pre-routing handler, so calls that
  // carry one go through its method handlers instead; everything else is answered before
  // the library's own routing and static mounts.
  server.set_pre_routing_handler([answer](const httplib::Request& in, httplib::Response& res) {
    if (in.method == "POST" || in.method == "PUT" || in.method == "PATCH" || in.method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer(in, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post(R"(.*)", answer);
  server.Put(R"(.*)", answer);
  server.Patch(R"(.*)", answer);
  server.Delete(R"(.*)", answer);
  // The library's error handler runs for every status of 400 and above and would replace
  // the body our router already wrote; it only fills in bodies that are still empty.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.is_chunked_content_provider_ || res.content_length_ > 0) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        web::Reply page = web::plain_error(res.status);
        res.set_content(page.body, page.content_type);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

WebServer::~WebServer() { stop(); }

bool WebServer::bind() {
  if (port_ == 0) {
    const int bound = impl_->server.bind_to_any_port(host_);
    if (bound <= 0) {
      return false;
    }
    port_ = bound;
    return true;
  }
  return impl_->server.bind_to_port(host_, port_);
}

bool WebServer::serve() { return impl_->server.listen_after_bind(); }

void WebServer::start() {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    serve();
    ended->store(true);
  });
  while (!impl_->server.is_running() && !ended->load() && !impl_->stopping.load()) {
    std::this_thread::yield();
  }
}

int WebServer::open_streams() const { return impl_->streams.load(); }

void WebServer::stop() {
  impl_->stopping.store(true);
  impl_->server.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace tavrin
