/*
 * Runs a small WebSocket server on its own threads and builds sample messages for it to send. An
 * acceptor thread gives each accepted socket a thread that goes through the TLS handshake, when
 * certificates were given, then the HTTP upgrade, then a frame loop. Test threads never touch a
 * client socket: pushes append encoded frames to a connection's buffer and drops set a flag, and
 * the connection's thread acts on both at its next pass. One mutex guards that shared state
 * together with the recorded upgrades, messages and counters, which the public getters return as
 * copies. Stopping is final, and the waits for incoming data are short so that threads notice it.
 */
#include "kit/fake_data_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/solana.h"

namespace tavrin::kit {

namespace {

// Fixed by the WebSocket protocol (RFC 6455): a client compares the accept header with its own
// hash over this text, so a changed character makes it reject the upgrade.
constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Decodes query style text, so "a%20b" and "a+b" both give "a b". A percent sign without two hex
// digits after it is kept as it stands, so std::stoi gets valid hex and does not throw.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Base64 of the SHA-1 over the key and the GUID. The 20 digest bytes become 28 characters plus a
// terminating zero, which fits the 64-byte buffer.
std::string accept_key(const std::string& key) {
  const std::string joined = key + std::string(ACCEPT_GUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char encoded[64] = {};
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// An unmasked server frame.
std::string frame(uint8_t opcode, std::string_view payload) {
  // The first byte is the final-frame bit plus the opcode, so each message goes out as one frame.
  // The length then takes one of three forms, big-endian where it spans bytes: a payload of 5
  // gives the byte 5, 300 gives 126, 0x01, 0x2C, and 70000 gives 127 and eight bytes. The mask bit
  // stays clear, as the protocol demands of a server.
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF);
    }
  }
  out.append(payload);
  return out;
}

}  // namespace

// Matches the name exactly and returns the first hit. An absent parameter and one with an empty
// value both give an empty string; count_param tells them apart.
std::string SocketUpgrade::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

std::size_t SocketUpgrade::count_param(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [key, value] : params) {
    count += lower(key) == lower(name) ? 1 : 0;
  }
  return count;
}

std::string SocketUpgrade::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Only the argument is lowered here, because upgrade() stores the header names in lower case
    // already.
    if (key == lower(name)) {
      return value;
    }
  }
  return {};
}

// Holds the sockets, threads and records behind the public class. Fields declared below the mutex,
// up to the script, are guarded by it; the flags above it are atomic so that loops can poll them
// without locking.
struct FakeDataSocket::Impl {
  // State of one client socket. The serving thread alone uses fd and ssl once it runs, so an SSL
  // object is never used by two threads at once. The flags and the outgoing buffer are shared and
  // need the mutex.
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string outgoing;  // encoded frames waiting to be written; under `mutex`
    // Set once the upgrade is accepted and cleared when the connection ends; pushes go only to
    // connections that have it set.
    bool upgraded = false;
    bool drop = false;
    // Set when close_all() queues a close frame. Later pushes then skip the connection, and the
    // client's close frame is taken as the answer and not answered again.
    bool close_sent = false;
    // Set as the thread's last step under the mutex, which tells the acceptor that joining it will
    // not block for long.
    bool done = false;
    std::thread thread;
  };

  SSL_CTX* tls = nullptr;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> silent{false};
  std::atomic<bool> refuse{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  // A list, because each serving thread keeps a reference to its element: adding, erasing others
  // or splicing leaves that element where it is.
  std::list<Connection> live;
  std::vector<SocketUpgrade> upgrades;
  std::vector<std::string> received;
  std::size_t accepted = 0;
  int64_t pongs = 0;
  Script script;

  std::string host = "127.0.0.1";

  Impl(const TlsFiles* files, const std::string& bind_host) : host(bind_host) {
    if (files != nullptr) {
      tls = SSL_CTX_new(TLS_server_method());
      if (tls == nullptr || SSL_CTX_use_certificate_chain_file(tls, files->cert_path.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls, files->key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("fake data socket: TLS files could not be loaded");
      }
    }
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
      throw std::runtime_error("fake data socket: bad bind address");
    }
    // Port 0 lets the system pick a free port, which getsockname reads back below, so several
    // fakes can run side by side.
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 16) != 0) {
      throw std::runtime_error("fake data socket: cannot listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Started last, since the thread uses the listener and the other members at once.
    acceptor = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    stop();
    if (tls != nullptr) {
      SSL_CTX_free(tls);
    }
  }

  void stop() {
    // Makes a second call return at once, so the destructor can run after an explicit stop().
    if (stopping.exchange(true)) {
      return;
    }
    // The acceptor ends first: after this no connection can be added, and nothing polls the
    // listener when it is closed.
    if (acceptor.joinable()) {
      acceptor.join();
    }
    ::close(listener);
    std::list<Connection> ended;
    {
      std::lock_guard guard(mutex);
      // Moves the connections out under the lock and joins them after releasing it. A serving
      // thread takes the same mutex to finish, so joining with the lock held would deadlock.
      ended.splice(ended.end(), live);
    }
    for (Connection& connection : ended) {
      if (connection.thread.joinable()) {
        connection.thread.join();
      }
    }
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd waiting{listener, POLLIN, 0};
      // The 20 ms limit bounds how long stop() waits for this thread.
      if (::poll(&waiting, 1, 20) <= 0) {
        continue;
      }
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      // Blocking reads give up after 100 ms, which lets the reading loops look at the stop and
      // drop flags.
      timeval wait{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      std::lock_guard guard(mutex);
      // Threads of ended connections are joined as new ones come.
      for (auto it = live.begin(); it != live.end();) {
        // Joining with the mutex held is possible here because a thread sets done while holding
        // that mutex and needs it no more afterwards.
        if (it->done && it->thread.joinable()) {
          it->thread.join();
          it = live.erase(it);
        } else {
          ++it;
        }
      }
      Connection& connection = live.emplace_back();
      connection.fd = fd;
      // The lock is still held, so the new thread cannot get through a guarded step before its
      // handle is stored in the element.
      connection.thread = std::thread([this, &connection] { serve(connection); });
    }
  }

  // ---- byte transport ---------------------------------------------------------------------

  // Bytes read (> 0), 0 for "nothing yet, try again", -1 for a closed or failed socket.
  static int read_some(Connection& connection, char* into, int size) {
    if (connection.ssl != nullptr) {
      const int got = SSL_read(connection.ssl, into, size);
      if (got > 0) {
        return got;
      }
      const int error = SSL_get_error(connection.ssl, got);
      // The 100 ms receive timeout can surface as either of these results; both mean that no data
      // came yet, not that the connection failed.
      if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        return 0;
      }
      return -1;
    }
    const ssize_t got = ::recv(connection.fd, into, static_cast<std::size_t>(size), 0);
    if (got > 0) {
      return static_cast<int>(got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return 0;
    }
    return -1;
  }

  bool write_all(Connection& connection, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      int wrote = 0;
      if (connection.ssl != nullptr) {
        wrote = SSL_write(connection.ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // could end the test process.
        wrote = static_cast<int>(::send(connection.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
      }
      if (wrote <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  // Fills the buffer completely or fails. The stop and drop flags are looked at only when a read
  // brought nothing, so a client that stalls in the middle of a frame cannot hold the thread
  // forever.
  bool read_exact(Connection& connection, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const int step = read_some(connection, into + got, static_cast<int>(size - got));
      if (step < 0) {
        return false;
      }
      if (step == 0 && (stopping.load() || dropping(connection))) {
        return false;
      }
      got += static_cast<std::size_t>(step);
    }
    return true;
  }

  bool dropping(Connection& connection) {
    std::lock_guard guard(mutex);
    return connection.drop;
  }

  bool readable(Connection& connection) {
    // Bytes that OpenSSL has already decrypted no longer show up in poll on the socket, so a
    // second frame from the same TLS record would sit unseen without this check.
    if (connection.ssl != nullptr && SSL_pending(connection.ssl) > 0) {
      return true;
    }
    pollfd waiting{connection.fd, POLLIN, 0};
    return ::poll(&waiting, 1, 5) > 0;
  }

  // ---- one connection -----------------------------------------------------------------------

  void serve(Connection& connection) {
    if (upgrade(connection)) {
      run(connection);
    }
    // Cleanup runs on each path out of upgrade() and run(). No TLS or WebSocket goodbye is sent
    // here, so a dropped client sees the socket just end.
    if (connection.ssl != nullptr) {
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
    }
    ::shutdown(connection.fd, SHUT_RDWR);
    ::close(connection.fd);
    std::lock_guard guard(mutex);
    connection.upgraded = false;
    connection.done = true;
  }

  // Returns true only when the 101 answer was written in full. Failed or refused attempts leave no
  // entry in the upgrade record.
  bool upgrade(Connection& connection) {
    if (tls != nullptr) {
      connection.ssl = SSL_new(tls);
      SSL_set_fd(connection.ssl, connection.fd);
      int accepted_tls = 0;
      // With reads timing out after 100 ms, 50 attempts give a silent client about five seconds.
      for (int attempt = 0; attempt < 50 && !stopping.load(); ++attempt) {
        accepted_tls = SSL_accept(connection.ssl);
        if (accepted_tls == 1) {
          break;
        }
        const int error = SSL_get_error(connection.ssl, accepted_tls);
        if (error != SSL_ERROR_WANT_READ && !(error == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
          ERR_clear_error();
          return false;
        }
      }
      if (accepted_tls != 1) {
        return false;
      }
    }
    std::string request;
    char chunk[1024];
    // Reads until the blank line that ends the headers. It gives up once over 16384 bytes have
    // gathered or after 51 passes, where a pass may wait 100 ms.
    for (int waited = 0; request.find("\r\n\r\n") == std::string::npos; ++waited) {
      if (request.size() > 16384 || waited > 50 || stopping.load()) {
        return false;
      }
      const int got = read_some(connection, chunk, sizeof(chunk));
      if (got < 0) {
        return false;
      }
      request.append(chunk, static_cast<std::size_t>(got));
    }
    SocketUpgrade seen;
    const std::size_t line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    // For "GET /api/data?a=1 HTTP/1.1" this is "/api/data?a=1", which splits into the path
    // "/api/data" and the raw query "a=1".
    const std::string target = line.substr(first + 1, second - first - 1);
    const std::size_t question = target.find('?');
    seen.path = percent_decode(target.substr(0, question));
    if (question != std::string::npos) {
      seen.query = target.substr(question + 1);
      std::size_t at = 0;
      while (at <= seen.query.size()) {
        // With no further "&" the pair runs to the end of the query. For "a=1&b" the pairs are
        // "a=1" and "b", the latter with an empty value; then at becomes 6, past the size of 5,
        // and the loop ends. Empty pairs, as in "a=1&&b=2", are skipped.
        const std::size_t amp = std::min(seen.query.find('&', at), seen.query.size());
        const std::string pair = seen.query.substr(at, amp - at);
        if (!pair.empty()) {
          const std::size_t equals = pair.find('=');
          seen.params.emplace_back(percent_decode(pair.substr(0, equals)),
                                   equals == std::string::npos ? std::string() : percent_decode(pair.substr(equals + 1)));
        }
        at = amp + 1;
      }
    }
    std::size_t at = line_end + 2;
    while (at < request.size()) {
      const std::size_t end = request.find("\r\n", at);
      // An empty line marks the end of the headers.
      if (end == std::string::npos || end == at) {
        break;
      }
      const std::string header = request.substr(at, end - at);
      const std::size_t colon = header.find(':');
      if (colon != std::string::npos) {
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        seen.headers.emplace_back(lower(header.substr(0, colon)), value);
      }
      at = end + 2;
    }
    const std::string key = seen.header("sec-websocket-key");
    // A request without the key header gets the same 403 as a refused one, since no accept value
    // can be computed for it.
    if (refuse.load() || key.empty()) {
      write_all(connection, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              accept_key(key) + "\r\n\r\n";
    // Recorded before the answer goes out, so a client that sees the upgrade done finds it
    // in the record.
    {
      std::lock_guard guard(mutex);
      upgrades.push_back(std::move(seen));
      ++accepted;
      // From here pushes may be queued, yet they cannot overtake the 101 answer: this same thread
      // writes the answer first and sends the buffer only in run().
      connection.upgraded = true;
    }
    return write_all(connection, reply);
  }

  // Each pass sends queued frames, then handles at most one incoming frame. Returning ends the
  // connection.
  void run(Connection& connection) {
    std::string message;  // a text message being assembled from fragments
    while (!stopping.load()) {
      std::string pending;
      bool drop = false;
      {
        std::lock_guard guard(mutex);
        // Takes the whole buffer under the lock and writes it outside, so a slow client does not
        // block the other connections or the test.
        pending.swap(connection.outgoing);
        drop = connection.drop;
      }
      // Checked before writing, so frames still queued when a drop is seen are discarded.
      if (drop) {
        return;
      }
      if (!pending.empty() && !write_all(connection, pending)) {
        return;
      }
      // Silence stops the reading, and with it pongs and scripted replies, but frames pushed by
      // the test were already written above. The sleep replaces the wait inside readable(),
      // without which this loop would spin.
      if (silent.load() || !readable(connection)) {
        if (silent.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        continue;
      }
      unsigned char head[2];
      if (!read_exact(connection, reinterpret_cast<char*>(head), 2)) {
        return;
      }
      const uint8_t opcode = head[0] & 0x0F;
      const bool final_frame = (head[0] & 0x80) != 0;
      uint64_t length = head[1] & 0x7F;
      // The values 126 and 127 announce a 2-byte or 8-byte big-endian length. The bytes 0x01, 0x2C
      // give (1 << 8) | 44 = 300.
      if (length == 126 || length == 127) {
        unsigned char extended[8];
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (!read_exact(connection, reinterpret_cast<char*>(extended), bytes)) {
          return;
        }
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
          length = (length << 8) | extended[i];
        }
      }
      // Caps a payload at 16 MiB before memory is allocated for it; a larger announced length ends
      // the connection.
      if (length > (16u << 20)) {
        return;
      }
      // Stays zero for an unmasked frame, and XOR with zero leaves the payload as it came.
      unsigned char mask[4] = {0, 0, 0, 0};
      if ((head[1] & 0x80) != 0 && !read_exact(connection, reinterpret_cast<char*>(mask), 4)) {
        return;
      }
      std::string payload(length, '\0');
      if (length > 0 && !read_exact(connection, payload.data(), length)) {
        return;
      }
      for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      }
      if (opcode == 0x8) {  // close: answer it unless we began it, then end
        bool began = false;
        {
          std::lock_guard guard(mutex);
          began = connection.close_sent;
        }
        if (!began) {
          // Echoes the two-byte status code without the reason text; an empty close gets an empty
          // close back.
          write_all(connection, frame(0x8, payload.substr(0, 2)));
        }
        return;
      }
      if (opcode == 0x9) {
        write_all(connection, frame(0xA, payload));
        // Control frames may arrive between the fragments of a message, so the partly assembled
        // text is left alone.
        continue;
      }
      if (opcode == 0xA) {
        std::lock_guard guard(mutex);
        ++pongs;
        continue;
      }
      if (opcode == 0x1 || opcode == 0x0) {
        message += payload;
        if (!final_frame) {
          continue;
        }
        std::string text;
        // Empties the buffer for the next message.
        text.swap(message);
        Script reply_to;
        {
          std::lock_guard guard(mutex);
          // Recorded before the script runs, so a client that has seen a reply can count on its
          // message being in received().
          received.push_back(text);
          // The script is copied and called without the lock, so a handler may itself call methods
          // of the fake, such as send(), which take this mutex.
          reply_to = script;
        }
        if (reply_to) {
          for (const std::string& reply : reply_to(text)) {
            if (!write_all(connection, frame(0x1, reply))) {
              return;
            }
          }
        }
      }
    }
  }

  // Adds the frame to open connections only; one that upgrades later does not get it. Returning
  // means queued, not delivered.
  void queue(const std::string& encoded, bool closing = false) {
    std::lock_guard guard(mutex);
    for (Connection& connection : live) {
      if (connection.upgraded && !connection.done && !connection.close_sent) {
        connection.outgoing += encoded;
        connection.close_sent = closing;
      }
    }
  }
};

FakeDataSocket::FakeDataSocket() : impl_(std::make_unique<Impl>(nullptr, "127.0.0.1")) {}
FakeDataSocket::FakeDataSocket(const TlsFiles& tls, const std::string& bind_host)
    : impl_(std::make_unique<Impl>(&tls, bind_host)) {}
FakeDataSocket::~FakeDataSocket() = default;

int FakeDataSocket::port() const { return impl_->port; }

std::string FakeDataSocket::url(std::string_view path) const {
  if (impl_->tls != nullptr) {
    // The certificate check compares the host name in the URL, so any other bind address is kept
    // visible in it.
    const std::string host = impl_->host == "127.0.0.1" ? std::string("localhost") : impl_->host;
    return "wss://" + host + ":" + std::to_string(impl_->port) + std::string(path);
  }
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Takes effect from the next complete message; a reply already being produced uses its own copy of
// the old script.
void FakeDataSocket::on_message(Script script) {
  std::lock_guard guard(impl_->mutex);
  impl_->script = std::move(script);
}

void FakeDataSocket::send(const std::string& text) { impl_->queue(frame(0x1, text)); }
void FakeDataSocket::send_large(std::size_t bytes) { impl_->queue(frame(0x1, std::string(bytes, 'x'))); }
void FakeDataSocket::send_binary(const std::string& payload) { impl_->queue(frame(0x2, payload)); }
void FakeDataSocket::ping() { impl_->queue(frame(0x9, "are-you-there")); }
// The payload is the status code 1000, normal closure, in network order: 0x03E8. The explicit
// length keeps it at exactly two bytes.
void FakeDataSocket::close_all() { impl_->queue(frame(0x8, std::string("\x03\xe8", 2)), true); }

void FakeDataSocket::drop_all() {
  std::lock_guard guard(impl_->mutex);
  for (auto& connection : impl_->live) {
    // Only marks the connections present now; each serving thread closes its own socket when it
    // sees the flag, so open_connections() falls a little later.
    connection.drop = true;
  }
}

void FakeDataSocket::set_silent(bool silent) { impl_->silent.store(silent); }
void FakeDataSocket::set_refuse(bool refuse) { impl_->refuse.store(refuse); }

std::size_t FakeDataSocket::connections() const {
  std::lock_guard guard(impl_->mutex);
  // Counts accepted upgrades and does not fall when connections end, unlike open_connections().
  return impl_->accepted;
}

std::size_t FakeDataSocket::open_connections() const {
  std::lock_guard guard(impl_->mutex);
  std::size_t open = 0;
  for (const auto& connection : impl_->live) {
    open += connection.upgraded && !connection.done ? 1 : 0;
  }
  return open;
}

std::vector<SocketUpgrade> FakeDataSocket::upgrades() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->upgrades;
}

std::vector<std::string> FakeDataSocket::received() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->received;
}

std::vector<Json> FakeDataSocket::received_json() const {
  std::vector<Json> out;
  for (const std::string& text : received()) {
    // With exceptions off, text that is not JSON yields a discarded value, which fails the object
    // test like arrays and plain values do.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_object()) {
      out.push_back(std::move(parsed));
    }
  }
  return out;
}

// Clears the messages only; upgrades, the connection count and pongs stay.
void FakeDataSocket::clear_received() {
  std::lock_guard guard(impl_->mutex);
  impl_->received.clear();
}

int64_t FakeDataSocket::pongs() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->pongs;
}

bool FakeDataSocket::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) {
      // One last check after the deadline, for a condition that came true during the final sleep.
      // A zero timeout therefore still evaluates it.
      return ready();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeDataSocket::stop() { impl_->stop(); }

// ---- the launchpad stream's messages ----------------------------------------------------------

namespace pump {

namespace {

// The result depends on mint and kind alone, so two buys of one mint carry the same signature. A
// 44-character mint with "create" makes 51 characters, and 37 fill up the rest.
std::string signature_for(const std::string& mint, const std::string& kind) {
  // Shaped like a transaction signature; only its presence matters.
  std::string out = "5" + kind + mint;
  while (out.size() < 88) {
    out += 'x';
  }
  return out.substr(0, 88);
}

}  // namespace

std::string mint(int index) {
  solana::Pubkey key{};
  key[0] = 0x50;  // an arbitrary leading byte, so the text has its full length
  // Writes the index big-endian into the last four bytes: 258 is 0x0102, so key[30] is 1 and
  // key[31] is 2. Different indexes thus give different keys.
  for (int i = 0; i < 4; ++i) {
    key[31 - i] = static_cast<std::uint8_t>((static_cast<unsigned>(index) >> (8 * i)) & 0xFF);
  }
  return solana::to_base58(key);
}

Json new_token(const std::string& mint, const std::string& symbol, const std::string& name,
               std::optional<Reserves> reserves, double market_cap_sol, const std::string& uri) {
  Json out = {{"signature", signature_for(mint, "create")},
              {"mint", mint},
              {"traderPublicKey", "Creator1111111111111111111111111111111111111"},
              {"txType", "create"},
              {"initialBuy", 35000000.5},
              {"solAmount", 1.0},
              {"bondingCurveKey", "Curve11111111111111111111111111111111111111"}};
  // Passing no reserves leaves both keys out entirely, which lets a test send a message without
  // curve data.
  if (reserves) {
    out["vTokensInBondingCurve"] = reserves->tokens;
    out["vSolInBondingCurve"] = reserves->sol;
  }
  out["marketCapSol"] = market_cap_sol;
  out["name"] = name;
  out["symbol"] = symbol;
  out["uri"] = uri;
  out["pool"] = "pump";
  return out;
}

Json migration(const std::string& mint) {
  return Json{{"signature", signature_for(mint, "migrate")}, {"mint", mint}, {"txType", "migrate"}, {"pool", "pump-amm"}};
}

// The side goes into txType exactly as given, upper or lower case. The token amounts are fixed and
// do not follow from sol or the reserves.
Json trade(const std::string& mint, const std::string& side, double sol, std::optional<Reserves> reserves,
           const std::string& trader, double market_cap_sol) {
  Json out = {{"signature", signature_for(mint, side)},
              {"mint", mint},
              {"traderPublicKey", trader},
              {"txType", side},
              {"tokenAmount", 1234567.89},
              {"solAmount", sol},
              {"newTokenBalance", 1234567.89},
              {"bondingCurveKey", "Curve11111111111111111111111111111111111111"}};
  if (reserves) {
    out["vTokensInBondingCurve"] = reserves->tokens;
    out["vSolInBondingCurve"] = reserves->sol;
  }
  out["marketCapSol"] = market_cap_sol;
  out["pool"] = "pump";
  return out;
}

Json wrapped(Json inner) { return Json{{"data", std::move(inner)}}; }
Json reply(const std::string& message) { return Json{{"message", message}}; }
Json errors(const std::string& text) { return Json{{"errors", text}}; }
Json error(const std::string& text) { return Json{{"error", text}}; }

}  // namespace pump

}  // namespace tavrin::kit
