// A raw loopback HTTP/1.1 client for streamed replies (server-sent events): it sends one GET,
// reads the status line and headers, then decodes the chunked body as it arrives, so a test
// can wait for the next event and can drop the connection mid-stream like a closed browser tab.
// Header-only; not thread-safe (one test thread reads it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::kit {

// One event of a stream: its named lines ("id", "event", "data", "retry"; comments as ":").
struct SseEvent {
  std::string id;
  std::string event;
  std::string data;
  std::string retry;
  std::string comment;
};

class SseClient {
 public:
  // `headers`: extra request header lines, each ending in "\r\n" (a session cookie).
  SseClient(int port, const std::string& path, const std::string& headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close();
      return;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: text/event-stream\r\n" + headers + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close();
    }
  }
  ~SseClient() { close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Drops the connection, as a closed page does.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Reads until `done(body)` holds or `seconds` pass; true when it held.
  bool read_until(const std::function<bool(const std::string&)>& done, double seconds = 5.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(headers_done_ && done(body_))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) {
        return headers_done_ && done(body_);
      }
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buffer[16384];
      const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        close();
        continue;
      }
      raw_.append(buffer, static_cast<std::size_t>(got));
      decode();
    }
    return true;
  }
  // Reads until the body holds at least `count` complete events.
  bool read_events(std::size_t count, double seconds = 5.0) {
    return read_until([count](const std::string& body) { return parse(body).size() >= count; }, seconds);
  }

  int status() const { return status_; }
  // A header's value (the name as the server wrote it, case-insensitive), or "".
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return {};
  }
  const std::string& body() const { return body_; }
  std::vector<SseEvent> events() const { return parse(body_); }

  // The complete events of a stream body (each ends with a blank line).
  static std::vector<SseEvent> parse(const std::string& body) {
    std::vector<SseEvent> events;
    std::size_t start = 0;
    for (std::size_t end = body.find("\n\n"); end != std::string::npos; end = body.find("\n\n", start)) {
      SseEvent event;
      std::string_view block(body.data() + start, end - start);
      while (!block.empty()) {
        const std::size_t line_end = block.find('\n');
        const std::string_view line = block.substr(0, line_end);
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
          value.remove_prefix(1);
        }
        if (name.empty()) {
          event.comment = std::string(value);
        } else if (name == "id") {
          event.id = std::string(value);
        } else if (name == "event") {
          event.event = std::string(value);
        } else if (name == "data") {
          event.data = std::string(value);
        } else if (name == "retry") {
          event.retry = std::string(value);
        }
        block = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + 1);
      }
      events.push_back(std::move(event));
      start = end + 2;
    }
    return events;
  }

 private:
  void decode() {
    if (!headers_done_) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) {
        return;
      }
      const std::string head = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      const std::string status_line = head.substr(0, line_end);
      const std::size_t space = status_line.find(' ');
      status_ = space == std::string::npos ? 0 : std::atoi(status_line.c_str() + space + 1);
      while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          headers_.emplace_back(line.substr(0, colon), value);
        }
        line_end = next;
      }
      chunked_ = header("Transfer-Encoding").find("chunked") != std::string::npos;
      headers_done_ = true;
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      const std::size_t line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) {
        return;
      }
      const std::size_t size = std::strtoul(raw_.substr(0, line_end).c_str(), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) {
        return;
      }
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_;
  bool headers_done_ = false;
  bool chunked_ = false;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

}  // namespace tavrin::kit
