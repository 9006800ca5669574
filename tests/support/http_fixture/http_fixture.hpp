// A small HTTP/1.1 server on loopback for download tests: keep-alive,
// byte ranges, chunked bodies, and the misbehaviours of real sources (ignored ranges,
// bodies cut short, throttling, stalls, silence, redirects); plain or over TLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mrvn::testing {

struct FixtureRequest {
  std::string method;
  std::string target;
  /// Names in lower case.
  std::map<std::string, std::string> headers;
  /// Which connection (0, 1, ...) carried it.
  std::size_t connection = 0;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct FixtureReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Content-Length announced (the body's size when none).
  std::optional<std::uint64_t> content_length;
  /// Send only this many body bytes, then close the connection.
  std::optional<std::size_t> cut_at;
  /// After the head (and the body up to cut_at), hold the connection open
  /// without sending anything until the server stops.
  bool stall = false;
  /// Send nothing at all, not even the head, and hold the connection open
  /// until the server stops.
  bool silent = false;
  /// Send the body with "Transfer-Encoding: chunked" (64 KiB chunks) and no
  /// Content-Length; cut or stalled bodies lack the last chunk.
  bool chunked = false;

  static FixtureReply status_only(unsigned status) {
    FixtureReply r;
    r.status = status;
    return r;
  }
};

/// The certificate chain and key an HTTPS fixture presents (PEM).
struct FixtureTls {
  std::string cert_chain_pem;
  std::string key_pem;
};

class HttpFixture {
 public:
  using Handler = std::function<FixtureReply(const FixtureRequest&)>;

  /// Listens on `address`:0 (127.0.0.1 unless given).
  explicit HttpFixture(Handler handler, std::string address = "127.0.0.1");
  /// The same over TLS (HTTPS) with `tls`.
  HttpFixture(Handler handler, const FixtureTls& tls, std::string address = "127.0.0.1");
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://{address}:{port}{path}" ("https://" over TLS).
  std::string url(const std::string& path) const;
  std::vector<FixtureRequest> requests() const;
  std::size_t connections() const { return connections_.load(); }

  void set_handler(Handler handler);

  /// Serves `content` honouring a "bytes=a-b" or "bytes=a-" Range (206)
  /// or the whole of it (200).
  static FixtureReply serve_range(const std::string& content, const FixtureRequest& request);

 private:
  class Connection;

  void start();
  void accept_loop();
  void serve(int fd, std::size_t index);
  void serve_connection(Connection& connection, std::size_t index);

  std::string address_;
  /// An SSL_CTX when serving over TLS.
  std::shared_ptr<void> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  Handler handler_;                      // guarded by mutex_
  std::vector<FixtureRequest> requests_;  // guarded by mutex_
  std::vector<int> open_fds_;            // guarded by mutex_
  std::vector<std::thread> threads_;     // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace mrvn::testing
