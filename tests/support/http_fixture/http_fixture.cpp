#include "support/http_fixture/http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace mrvn::testing {

namespace {

// Loops because `send` may take only part of the bytes; a zero or failed send ends with false, and
// MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Any status not listed still gets a reason phrase, the word "Status", so the status line stays
// well formed.
std::string reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Keeps the connection open, sending nothing and reading what comes, until
// the client closes it or the server stops.
}  // namespace

// One accepted connection, plain or TLS.
class HttpFixture::Connection {
 public:
  // The TLS handshake runs here, on the connection's own thread; a failed one only marks the
  // connection broken and `serve` then skips it. `ERR_clear_error` empties this thread's OpenSSL
  // error queue so leftovers cannot show up in later calls.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1) broken_ = true;
    ERR_clear_error();
  }
  // Frees only the SSL object; `serve` closes the descriptor after this object is gone.
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool broken() const { return broken_; }

  /// Bytes read, 0 at the end, negative on failure.
  ssize_t receive(char* out, std::size_t size) {
    if (ssl_ == nullptr) return ::recv(fd_, out, size, 0);
    // `SSL_read` takes an int length, so the request is clamped to INT_MAX.
    const int n = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    ERR_clear_error();
    return n;
  }

  /// Keeps the connection open, reading and dropping what comes, until the
  /// peer closes it or `stopping` is set.
  void hold_open(const std::atomic<bool>& stopping) {
    // Polls in 50 ms steps so `stopping` is checked at least that often; a readable socket whose
    // read gives 0 (peer closed) or a failure ends the hold.
    char sink[4096];
    while (!stopping) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && receive(sink, sizeof sink) <= 0) return;
    }
  }

  bool send_all(std::string_view bytes) {
    if (ssl_ == nullptr) return mrvn::testing::send_all(fd_, bytes);
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      ERR_clear_error();
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
};

HttpFixture::HttpFixture(Handler handler, std::string address)
    : address_(std::move(address)), handler_(std::move(handler)) {
  start();
}

HttpFixture::HttpFixture(Handler handler, const FixtureTls& tls, std::string address)
    : address_(std::move(address)), handler_(std::move(handler)) {
  // The first certificate in `cert_chain_pem` becomes the leaf and any further ones are added as
  // chain certificates. Every failure throws before the server starts, and the smart pointers free
  // what was made.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(BIO_new_mem_buf(tls.cert_chain_pem.data(),
                                                                  static_cast<int>(tls.cert_chain_pem.size())),
                                                  BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())), BIO_free);
  if (!ctx || !chain || !key_bio) throw std::runtime_error("http fixture cannot set up TLS");
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!leaf || !key || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    throw std::runtime_error("http fixture cannot load its certificate");
  }
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    // `SSL_CTX_add0_chain_cert` takes ownership only on success, so the certificate is freed here
    // just on failure.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      throw std::runtime_error("http fixture cannot load its chain");
    }
  }
  // Reading past the last PEM block leaves an error on the queue; it is cleared so it does not
  // surface in a later OpenSSL call.
  ERR_clear_error();
  // Set before `start`, so connection threads already see the TLS context.
  tls_ = std::move(ctx);
  start();
}

void HttpFixture::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("http fixture cannot listen");
  }
  socklen_t len = sizeof sa;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // The acceptor starts last, once `port_` holds the bound port.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpFixture::~HttpFixture() {
  // Shutting down the listener wakes the acceptor blocked in `accept4` with a failure, and the
  // loop then sees `stopping_`.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  // The acceptor is already joined, so no thread can be added now. Threads are swapped out under
  // the lock but joined without it, since each `serve` takes `mutex_` as it ends; shutting down
  // the open sockets makes blocked reads return.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string HttpFixture::url(const std::string& path) const {
  return (tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_) + path;
}

std::vector<FixtureRequest> HttpFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Each request copies the handler when its head is parsed, so a new handler applies from the next
// request on any connection.
void HttpFixture::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpFixture::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is retried unless the server is stopping.
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Connection indices count up from 0 in accept order and match `connections()`.
    const std::size_t index = connections_++;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void HttpFixture::serve(int fd, std::size_t index) {
  {
    // A client that goes away mid-write fails the write instead of ending
    // the test with SIGPIPE (TLS writes cannot pass MSG_NOSIGNAL).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // `connection` is scoped so its SSL object is freed before the descriptor closes.
    Connection connection(fd, static_cast<SSL_CTX*>(tls_.get()));
    if (!connection.broken()) serve_connection(connection, index);
  }
  // The descriptor is removed and closed under the lock, so the destructor never shuts down a
  // descriptor number that was already closed and reused.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

void HttpFixture::serve_connection(Connection& connection, std::size_t index) {
  const int fd = connection.fd();
  std::string buffer;
  char chunk[65536];
  for (;;) {
    std::size_t end;
    // Bytes after the blank line stay in `buffer` and begin the next request head on this
    // keep-alive connection; a read giving 0 or failing ends the connection.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = connection.receive(chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    FixtureRequest request;
    request.connection = index;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the method is "GET" and the target
    // substr(4, 2) is "/a".
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Walks each line after the request line; lines without a colon are skipped, names are
    // lowercased, leading spaces are stripped from values, and a repeated header keeps its last
    // value.
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers[name] = value;
      }
      line_end = next;
    }
    // The request is recorded before the handler runs, so silent or stalled replies still appear
    // in `requests()`; the handler runs outside the lock, so it may call `requests` or
    // `set_handler` without deadlock.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    const FixtureReply reply = handler(request);
    if (reply.silent) {
      connection.hold_open(stopping_);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    std::string_view body(reply.body);
    // `cut_at` clamps the body sent; a 10-byte body with `cut_at` 4 sends 4 bytes.
    if (reply.cut_at) body = body.substr(0, std::min(*reply.cut_at, body.size()));
    // Chunked replies carry no Content-Length. Chunk sizes are hex, so a full 65536-byte chunk is
    // announced as "10000"; the closing zero chunk is left out when the reply is cut or stalls.
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!connection.send_all(out)) return;
      constexpr std::size_t kChunk = 64u << 10;
      for (std::size_t at = 0; at < body.size(); at += kChunk) {
        const std::string_view piece = body.substr(at, kChunk);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        if (!connection.send_all(size_line) || !connection.send_all(piece) || !connection.send_all("\r\n")) return;
      }
      if (!reply.cut_at && !reply.stall && !connection.send_all("0\r\n\r\n")) return;
    } else {
      // Head and body in one send, as servers gather them.
      out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n\r\n";
      out += body;
      if (!connection.send_all(out)) return;
    }
    if (reply.stall) {
      connection.hold_open(stopping_);
      return;
    }
    // Shutting down both directions ends the client's read; `serve` then closes the descriptor.
    // With neither flag the loop waits for the next request.
    if (reply.cut_at) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

FixtureReply HttpFixture::serve_range(const std::string& content, const FixtureRequest& request) {
  FixtureReply reply;
  const auto range = request.header("range");
  if (!range || !range->starts_with("bytes=")) {
    reply.body = content;
    return reply;
  }
  // For content "abcdefghij", "bytes=2-5" gives first 2 and last 5, so the body is "cdef" with
  // Content-Range "bytes 2-5/10"; "bytes=8-100" clamps last to 9; "bytes=2-" leaves last at 9.
  const std::string spec = range->substr(6);
  const std::size_t dash = spec.find('-');
  const std::uint64_t first = std::stoull(spec.substr(0, dash));
  std::uint64_t last = content.empty() ? 0 : content.size() - 1;
  if (dash + 1 < spec.size()) last = std::min<std::uint64_t>(last, std::stoull(spec.substr(dash + 1)));
  // A start at or past the end gives 416, so empty content answers every range with 416.
  if (first >= content.size() || first > last) return FixtureReply::status_only(416);
  reply.status = 206;
  reply.body = content.substr(first, last - first + 1);
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(content.size()));
  return reply;
}

}  // namespace mrvn::testing
