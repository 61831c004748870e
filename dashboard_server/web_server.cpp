#include "dashboard_server/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "dashboard_server/process_heap.h"
#include "platform/listen_socket.h"
#include "platform/json.h"

namespace tavrin {

// The transport's parts; named rather than anonymous because the server object holds them.
namespace web_transport {

constexpr std::string_view TOO_MANY_STREAMS =
    "Too many live streams are open. Close another dashboard window and try again.";

// How often a connection whose head is still incomplete is looked at again.
constexpr double HEAD_RECHECK = 0.05;
// The longest single wait of a socket read or write (the library's own default).
constexpr double SOCKET_WAIT = 5.0;
// A refused connection's unread input is thrown away for this long, up to this much.
constexpr double DRAIN_TIME = 2.0;
constexpr size_t DRAIN_BYTES = 4 * 1024 * 1024;
constexpr size_t DRAIN_BYTES_PER_LOOK = 1024 * 1024;

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int wait_ms(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(std::min(seconds, 3600.0) * 1000.0) + 1; }

std::string peer_address(int fd, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  port = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  return text;
}

// A JSON refusal written straight to a socket that no request thread serves.
void send_refusal(int fd, int status, std::string_view reason, std::string_view text) {
  const std::string body = Json{{"error", std::string(text)}}.dump();
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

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

// Open connections per client address.
class ClientCounts {
 public:
  explicit ClientCounts(int cap) : cap_(cap) {}
  bool admit(const std::string& address) {
    std::lock_guard guard(lock_);
    int& count = counts_[address];
    if (count >= cap_) {
      if (count == 0) {
        counts_.erase(address);
      }
      return false;
    }
    ++count;
    ++total_;
    return true;
  }
  void release(const std::string& address) {
    std::lock_guard guard(lock_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second <= 0) {
      counts_.erase(it);
    }
    --total_;
  }
  int total() const {
    std::lock_guard guard(lock_);
    return total_;
  }

 private:
  const int cap_;
  mutable std::mutex lock_;
  std::map<std::string, int> counts_;  // guarded by lock_
  int total_ = 0;                      // guarded by lock_
};

// One client connection: its socket, the bytes read ahead of the library, and the limits of
// the call being read. Used by one thread at a time (the gate, then one worker, ...).
class Connection {
 public:
  Connection(int fd, std::string address, int port, ClientCounts& counts)
      : fd_(fd), address_(std::move(address)), port_(port), counts_(counts) {}
  ~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    counts_.release(address_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const noexcept { return fd_; }
  const std::string& address() const noexcept { return address_; }
  int port() const noexcept { return port_; }

  // A new call: its head must be read by `deadline`.
  void begin_call(double deadline) {
    deadline_ = deadline;
    close_after_ = false;
    ++calls_;
  }
  // The head has been read: the body, if any, must follow within `body_timeout`.
  void head_read(double body_timeout) { deadline_ = monotonic_now() + body_timeout; }
  void close_after() noexcept { close_after_ = true; }
  bool closing() const noexcept { return close_after_; }
  int calls() const noexcept { return calls_; }
  bool has_buffered() const noexcept { return begin_ < buffer_.size(); }

  // Reads what is buffered, else waits for the socket (at most until the call's deadline).
  ssize_t read(char* out, size_t size) {
    if (begin_ >= buffer_.size()) {
      begin_ = 0;
      buffer_.resize(4096);
      const double left = std::min(SOCKET_WAIT, deadline_ - monotonic_now());
      if (left <= 0 || !wait(POLLIN, left)) {
        buffer_.clear();
        return -1;
      }
      ssize_t n = 0;
      do {
        n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        buffer_.clear();
        return n;
      }
      buffer_.resize(static_cast<size_t>(n));
    }
    const size_t count = std::min(size, buffer_.size() - begin_);
    std::memcpy(out, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) {
    if (!wait(POLLOUT, SOCKET_WAIT)) {
      return -1;
    }
    ssize_t n = 0;
    do {
      n = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  bool wait(short events, double seconds) const {
    pollfd item{fd_, events, 0};
    int rc = 0;
    do {
      rc = ::poll(&item, 1, wait_ms(seconds));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (item.revents & (events | POLLHUP | POLLERR)) != 0;
  }

 private:
  const int fd_;
  const std::string address_;
  const int port_;
  ClientCounts& counts_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  double deadline_ = 0.0;
  bool close_after_ = false;
  int calls_ = 0;
};

// The connection a worker thread is serving now (hooks of the library reach it here).
thread_local Connection* serving = nullptr;

class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& connection) : connection_(connection) {}
  bool is_readable() const override { return connection_.has_buffered() || connection_.wait(POLLIN, SOCKET_WAIT); }
  bool is_writable() const override { return connection_.wait(POLLOUT, SOCKET_WAIT); }
  ssize_t read(char* ptr, size_t size) override { return connection_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return connection_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.address();
    port = connection_.port();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (::getsockname(connection_.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      ip = text;
      port = ntohs(in->sin_port);
    }
  }
  socket_t socket() const override { return connection_.fd(); }

 private:
  Connection& connection_;
};

// Holds connections until their next request head has arrived whole, without a worker.
class HeadGate {
 public:
  using Ready = std::function<void(std::unique_ptr<Connection>)>;

  HeadGate(const WebServerLimits& limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~HeadGate() {
    stop();
    if (wake_[0] >= 0) {
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
  }

  // A fresh connection (`idle` false) or one that finished a call and may send another.
  void add(std::unique_ptr<Connection> connection, bool idle) {
    const double now = monotonic_now();
    Waiting entry{std::move(connection), now + (idle ? limits_.idle_timeout : limits_.head_timeout), 0.0, idle};
    {
      std::lock_guard guard(lock_);
      if (stopped_) {
        return;  // the connection closes here
      }
      incoming_.push_back(std::move(entry));
    }
    wake();
  }

  // A connection that was answered without reading all its input: closing it now would
  // reset it and could destroy the answer on its way, so the gate half-closes it, throws away
  // what still arrives for a moment, then closes it.
  void drain(std::unique_ptr<Connection> connection) {
    ::shutdown(connection->fd(), SHUT_WR);
    Waiting entry{std::move(connection), monotonic_now() + DRAIN_TIME, 0.0, false, true};
    {
      std::lock_guard guard(lock_);
      if (stopped_) {
        return;
      }
      incoming_.push_back(std::move(entry));
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard guard(lock_);
      if (stopped_) {
        return;
      }
      stopped_ = true;
    }
    wake();
    if (thread_.joinable()) {
      thread_.join();
    }
    std::vector<Waiting> left;
    {
      std::lock_guard guard(lock_);
      left.swap(incoming_);
    }
    // `left` closes its connections here, with no lock held.
  }

  int waiting() const {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  struct Waiting {
    std::unique_ptr<Connection> connection;
    double deadline;
    double next_check;  // 0: look as soon as it is readable
    bool idle;          // no byte of the next call yet
    bool draining = false;  // answered and half-closed: what still arrives is thrown away
    size_t drained = 0;
  };

  void wake() {
    if (wake_[1] >= 0) {
      const char byte = 1;
      (void)!::write(wake_[1], &byte, 1);
    }
  }

  // True when the peeked bytes hold a whole head; closes (and drops) the entry otherwise
  // when it can never become one.
  enum class Look { Whole, Partial, Closed };
  // Reads and drops what has arrived; Closed once the client is done or sent too much.
  Look discard(Waiting& entry) {
    std::vector<char>& scratch = peek_;
    scratch.resize(64 * 1024);
    for (size_t total = 0; total < DRAIN_BYTES_PER_LOOK;) {
      const ssize_t n = ::recv(entry.connection->fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Look::Partial;
      }
      if (n <= 0) {
        return Look::Closed;
      }
      total += static_cast<size_t>(n);
      entry.drained += static_cast<size_t>(n);
      if (entry.drained > DRAIN_BYTES) {
        return Look::Closed;
      }
    }
    return Look::Partial;
  }

  Look look(Waiting& entry, double now, bool hung_up) {
    if (entry.draining) {
      return discard(entry);
    }
    std::vector<char>& peek = peek_;
    peek.resize(limits_.max_head + 4);
    ssize_t n = 0;
    do {
      n = ::recv(entry.connection->fd(), peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return Look::Closed;
    }
    if (n < 0) {
      entry.next_check = 0.0;
      return Look::Partial;
    }
    const std::string_view seen(peek.data(), static_cast<size_t>(n));
    if (seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos) {
      return Look::Whole;
    }
    if (seen.size() > limits_.max_head) {
      send_refusal(entry.connection->fd(), 431, "Request Header Fields Too Large", HEAD_TOO_LARGE);
      return Look::Closed;
    }
    if (hung_up) {
      return Look::Closed;  // the rest of the head can never come
    }
    if (entry.idle) {
      entry.idle = false;
      entry.deadline = now + limits_.head_timeout;
    }
    entry.next_check = now + HEAD_RECHECK;
    return Look::Partial;
  }

  void run() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    std::vector<size_t> index;
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (stopped_) {
          count_ = 0;
          return;  // `waiting` closes its connections as it goes
        }
        for (auto& entry : incoming_) {
          waiting.push_back(std::move(entry));
        }
        incoming_.clear();
        count_ = static_cast<int>(waiting.size());
      }
      double now = monotonic_now();
      double next = now + 1.0;
      polled.assign(1, pollfd{wake_[0], POLLIN, 0});
      index.clear();
      for (size_t i = 0; i < waiting.size(); ++i) {
        next = std::min(next, waiting[i].deadline);
        if (waiting[i].next_check <= now) {
          polled.push_back(pollfd{waiting[i].connection->fd(), POLLIN | POLLRDHUP, 0});
          index.push_back(i);
        } else {
          next = std::min(next, waiting[i].next_check);
        }
      }
      int rc = ::poll(polled.data(), polled.size(), wait_ms(next - now));
      if (rc < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (polled[0].revents != 0) {
        char drain[256];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      now = monotonic_now();
      std::vector<bool> gone(waiting.size(), false);
      for (size_t k = 1; k < polled.size(); ++k) {
        if (polled[k].revents == 0) {
          continue;
        }
        Waiting& entry = waiting[index[k - 1]];
        const Look seen = look(entry, now, (polled[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
        if (seen == Look::Whole) {
          ready_(std::move(entry.connection));
          gone[index[k - 1]] = true;
        } else if (seen == Look::Closed) {
          gone[index[k - 1]] = true;
        }
      }
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (!gone[i] && waiting[i].deadline <= now) {
          if (!waiting[i].idle && !waiting[i].draining) {
            send_refusal(waiting[i].connection->fd(), 408, "Request Timeout", HEAD_TIMEOUT);
          }
          gone[i] = true;
        }
      }
      size_t kept = 0;
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (!gone[i]) {
          if (kept != i) {
            waiting[kept] = std::move(waiting[i]);
          }
          ++kept;
        }
      }
      waiting.resize(kept);
    }
  }

  const WebServerLimits limits_;
  Ready ready_;
  std::vector<char> peek_;  // the gate thread's
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Waiting> incoming_;  // guarded by lock_
  bool stopped_ = false;           // guarded by lock_
  int count_ = 0;                  // guarded by lock_
};

bool is_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What the call's headers say of its body.
struct Framing {
  bool valid = true;
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
};

Framing framing_of(const httplib::Request& in) {
  Framing out;
  auto lengths = in.headers.equal_range("Content-Length");
  for (auto it = lengths.first; it != lengths.second; ++it) {
    const std::string& text = it->second;
    uint64_t value = 0;
    bool digits = !text.empty() && text.size() <= 19;
    for (char c : text) {
      digits = digits && c >= '0' && c <= '9';
    }
    if (digits) {
      value = std::stoull(text);
    }
    if (!digits || (out.has_length && value != out.length)) {
      out.valid = false;
      return out;
    }
    out.has_length = true;
    out.length = value;
  }
  const auto codings = in.headers.count("Transfer-Encoding");
  if (codings > 0) {
    std::string coding = in.get_header_value("Transfer-Encoding");
    std::transform(coding.begin(), coding.end(), coding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (codings > 1 || coding != "chunked" || out.has_length) {
      out.valid = false;
      return out;
    }
    out.chunked = true;
  }
  return out;
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(Json{{"error", std::string(text)}}.dump(), "application/json");
  res.set_header("Connection", "close");
  if (serving != nullptr) {
    serving->close_after();
  }
}

// The library's server with our own connection handling: heads are awaited in the gate,
// calls are served by `serve`, which runs the library's request processing on our stream.
class GatedServer final : public httplib::Server {
 public:
  GatedServer(const WebServerLimits& limits, size_t workers)
      : limits_(limits),
        counts_(limits.max_connections_per_client),
        gate_(limits, [this](std::unique_ptr<Connection> connection) { dispatch(std::move(connection)); }) {
    new_task_queue = [this, workers] { return new Pool(*this, workers); };
  }

  void stop_gate() { gate_.stop(); }
  int open_connections() const { return counts_.total(); }

 private:
  // Runs on a worker for every accepted socket: it only hands the socket to the gate.
  bool process_and_close_socket(socket_t sock) override {
    int port = 0;
    std::string address = peer_address(sock, port);
    if (!counts_.admit(address)) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
    // A reply goes out as its head and its body in two writes: without this the second waits
    // for the client's delayed acknowledgement of the first.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    gate_.add(std::make_unique<Connection>(sock, std::move(address), port, counts_), false);
    return true;
  }

  // The library's worker pool, which also serves the calls the gate hands over. Once the
  // library shuts it down, the gate's hand-overs are closed instead.
  class Pool final : public httplib::TaskQueue {
   public:
    Pool(GatedServer& owner, size_t workers) : owner_(owner), threads_(workers) {
      std::lock_guard guard(owner_.pool_lock_);
      owner_.pool_ = this;
    }
    void enqueue(std::function<void()> job) override { threads_.enqueue(std::move(job)); }
    void shutdown() override {
      {
        std::lock_guard guard(owner_.pool_lock_);
        owner_.pool_ = nullptr;
      }
      threads_.shutdown();
    }

   private:
    GatedServer& owner_;
    httplib::ThreadPool threads_;
  };

  void dispatch(std::unique_ptr<Connection> connection) {
    std::lock_guard guard(pool_lock_);
    if (pool_ == nullptr) {
      return;  // the connection closes here
    }
    // The job owns the connection; the pool runs every job it was given, also at shutdown.
    Connection* raw = connection.release();
    // A worker's job ends with the call it served (the connection goes back to the gate or
    // closes); the worker then waits, maybe for long, and its cache is let go meanwhile.
    pool_->enqueue([this, raw] {
      serve(std::unique_ptr<Connection>(raw));
      release_thread_cache();
    });
  }

  void serve(std::unique_ptr<Connection> connection);

  const WebServerLimits limits_;
  ClientCounts counts_;
  std::mutex pool_lock_;
  Pool* pool_ = nullptr;  // guarded by pool_lock_
  HeadGate gate_;
};

void GatedServer::serve(std::unique_ptr<Connection> connection) {
  ConnectionStream stream(*connection);
  for (;;) {
    connection->begin_call(monotonic_now() + limits_.head_timeout);
    const bool last = connection->calls() >= static_cast<int>(keep_alive_max_count_) || !is_running();
    bool closed = false;
    bool answered = false;
    serving = connection.get();
    try {
      answered = process_request(stream, last, closed, nullptr);
    } catch (...) {
      answered = false;
    }
    serving = nullptr;
    if (connection->closing() && is_running()) {
      gate_.drain(std::move(connection));
      return;
    }
    if (!answered || closed || last || !is_running()) {
      return;
    }
    if (!connection->has_buffered()) {
      gate_.add(std::move(connection), true);
      return;
    }
  }
}

}  // namespace web_transport

namespace {

using namespace web_transport;

web::Request to_request(const httplib::Request& in, std::string body, const std::string& host, int port) {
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
  out.body = std::move(body);
  out.remote_addr = in.remote_addr;
  out.remote_port = in.remote_port;
  out.local_host = host;
  out.local_port = port;
  return out;
}

}  // namespace

using namespace web_transport;

class WebServer::Impl {
 public:
  Impl(const WebServerLimits& limits, size_t workers) : limits(limits), server(limits, workers) {}
  const WebServerLimits limits;
  GatedServer server;
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};
};

WebServer::WebServer(const web::Router& router, std::string host, int port, int workers, int max_streams,
                     WebServerLimits limits)
    : router_(router),
      host_(std::move(host)),
      port_(port),
      max_streams_(max_streams > 0 ? max_streams
                                   : std::max(1, (workers > 0 ? workers : DEFAULT_WORKERS) - RESERVED_WORKERS)),
      impl_(std::make_unique<Impl>(limits, static_cast<size_t>(workers > 0 ? workers : DEFAULT_WORKERS))) {
  auto& server = impl_->server;
  server.set_socket_options(unshared_listener_options);
  server.set_keep_alive_max_count(100);
  server.set_payload_max_length(limits.max_body);

  // Writes a router reply into the library's response.
  auto deliver = [this](web::Reply reply, httplib::Response& res) {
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

  // Everything that can be decided from the head alone, before a body is read: the framing,
  // the header guards and the body's declared size. True when the call was refused.
  auto refused_before_body = [this, deliver](const httplib::Request& in, httplib::Response& res) {
    if (serving != nullptr) {
      serving->head_read(impl_->limits.body_timeout);
    }
    const Framing framing = framing_of(in);
    if (!framing.valid) {
      refuse(res, 400, BAD_FRAMING);
      return true;
    }
    const bool carries_body = framing.chunked || framing.length > 0;
    web::Request request = to_request(in, std::string(), host_, port_);
    if (std::optional<web::Reply> refusal = router_.screen(request)) {
      deliver(std::move(*refusal), res);
      if (carries_body && serving != nullptr) {
        serving->close_after();
      }
      return true;
    }
    if (framing.length > impl_->limits.max_body) {
      refuse(res, 413, BODY_TOO_LARGE);
      return true;
    }
    if (carries_body && !is_body_method(in.method) && serving != nullptr) {
      // The library never reads a body of these methods: it must not be read as a call.
      serving->close_after();
    }
    if (carries_body && is_body_method(in.method) && in.is_multipart_form_data()) {
      refuse(res, 415, BODY_UNSUPPORTED);
      return true;
    }
    return false;
  };

  auto answer = [this, deliver](const httplib::Request& in, std::string body, httplib::Response& res) {
    web::Request request = to_request(in, std::move(body), host_, port_);
    deliver(router_.dispatch(request), res);
  };

  // A client that waits for "100 Continue" before sending its body learns of a refusal first.
  server.set_expect_100_continue_handler([refused_before_body](const httplib::Request& in, httplib::Response& res) {
    return refused_before_body(in, res) ? res.status : 100;
  });
  server.set_pre_routing_handler(
      [refused_before_body, answer](const httplib::Request& in, httplib::Response& res) {
        if (refused_before_body(in, res)) {
          return httplib::Server::HandlerResponse::Handled;
        }
        if (is_body_method(in.method)) {
          return httplib::Server::HandlerResponse::Unhandled;  // read below, under the cap
        }
        answer(in, std::string(), res);
        return httplib::Server::HandlerResponse::Handled;
      });
  // Calls that may carry a body read it here, never past the cap.
  auto with_body = [this, answer](const httplib::Request& in, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    const Framing framing = framing_of(in);
    std::string body;
    if (framing.chunked || framing.length > 0) {
      const size_t cap = impl_->limits.max_body;
      bool too_large = false;
      const bool whole = reader([&](const char* data, size_t length) {
        if (body.size() + length > cap) {
          too_large = true;
          return false;
        }
        body.append(data, length);
        return true;
      });
      if (too_large || !whole) {
        res.headers.clear();
        refuse(res, too_large ? 413 : 400, too_large ? BODY_TOO_LARGE : BODY_INCOMPLETE);
        return;
      }
    }
    answer(in, std::move(body), res);
  };
  server.Post(R"(.*)", with_body);
  server.Put(R"(.*)", with_body);
  server.Patch(R"(.*)", with_body);
  server.Delete(R"(.*)", with_body);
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
int WebServer::open_connections() const { return impl_->server.open_connections(); }

void WebServer::stop() {
  impl_->stopping.store(true);
  // The gate first: nothing is handed to the pool once the library starts to drain it.
  impl_->server.stop_gate();
  impl_->server.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace tavrin
