// A stand-in controller for tests: an HTTPS server on 127.0.0.1 (its own
// thread) with a CA of its own, answering the enrollment endpoints with
// scripted answers.
//
//   testing::TestController controller;
//   controller.push_answer("/enroll", {.status = 403, .body = "token revoked"});
//   run_worker({"enroll", "--controller", controller.url(), "--token-stdin"}, controller.token());
//
// WebSocket side: GET /ws/worker with an upgrade request becomes a
// WebSocket when the client presented a certificate issued by `ca()` (401
// without one). It records every frame it receives and can be scripted:
//
//   ASSERT_TRUE(controller.wait_for_ws_frames(1, 5s));
//   controller.ws_send_text(R"({"type":"controller:hello",...})");
//   controller.ws_close(4401, "revoked");
//
// Default answers: POST /enroll checks the token and issues a client
// certificate for the request's CSR (200 EnrollResponse); POST
// /enroll/discovery issues at once (201); POST /enroll/requests/{id}/claim
// issues for the CSR of the pending request `id` (200); POST /renew issues
// a new certificate (200 {certificate, not_after}); anything else is 404.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_controller/test_pki.hpp"

namespace mrvn::testing {

/// One answer, written byte for byte as described.
struct HttpAnswer {
  enum class Framing { ContentLength, Chunked, CloseDelimited };

  unsigned status = 200;
  /// The reason phrase; empty: the standard one.
  std::string reason;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::ContentLength;
  /// Waited before anything of the answer is sent.
  std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  /// Whether the client presented a certificate.
  bool client_certificate = false;
  /// The headers as sent: names as written, in wire order.
  std::vector<std::pair<std::string, std::string>> header_list;
};

/// A frame the WebSocket side received.
struct WsReceivedFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  /// The payload; the reason of a close frame.
  std::string data;
  /// The code of a close frame (0: none).
  std::uint16_t close_code = 0;
};

class TestController {
 public:
  using Responder = std::function<HttpAnswer(const RecordedRequest&)>;

  struct Options {
    /// Serve a chain leaf -> intermediate -> CA (otherwise leaf -> CA).
    bool with_intermediate = false;
    /// Ask for a client certificate and refuse the handshake without one
    /// issued by `ca()`.
    bool require_client_certificate = false;
    /// SO_RCVBUF of accepted connections (0: the system's autotuning), to
    /// make a controller that stops reading stall its peer's writes soon.
    int receive_buffer_bytes = 0;
    /// Keep the payload of every received WebSocket frame (benchmarks that
    /// stream much data keep only the kinds).
    bool keep_frame_data = true;
  };

  TestController();
  explicit TestController(Options options);
  /// Stops the server and joins its thread.
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  std::uint16_t port() const { return port_; }
  /// "wss://127.0.0.1:{port}".
  std::string url() const;
  /// The CA that the token pins, that the chain carries and that issues
  /// client certificates (the latest one after `rotate_ca`).
  const TestCert& ca() const;
  std::string pin() const { return ca().pin(); }
  /// The enrollment token this controller accepts.
  std::string token() const;

  /// Answers the next request for `path` with `answer` (one-shot, in order,
  /// before the responder).
  void push_answer(const std::string& path, HttpAnswer answer);
  /// Replaces the responder of `path` (an exact path, or a prefix ending in
  /// "/" for a family such as "/enroll/requests/").
  void set_responder(const std::string& path, Responder responder);
  /// Serves TLS with `chain` (end-entity first, with its key) from the next
  /// connection on.
  void present_chain(const std::vector<TestCert>& chain);
  /// Replaces the CA with a new one, as a controller whose worker CA was
  /// replaced: from the next connection on the chain is the new CA's, only
  /// client certificates it issued are accepted, tokens pin it and
  /// enrollment and renewal issue under it. Earlier `ca()` references stay
  /// valid.
  void rotate_ca();

  /// The success answer for `request` (its JSON "csr" signed by the CA),
  /// with `status`, naming the worker `worker_id`; 400 when the request has
  /// no valid CSR.
  HttpAnswer issue_for(const RecordedRequest& request, unsigned status = 200,
                       const std::string& worker_id = "w-test") const;
  /// A 202 pending answer to a discovery request; the CSR is kept for the
  /// claim of `request_id`.
  HttpAnswer pending_for(const RecordedRequest& request, const std::string& request_id,
                         const std::string& claim_secret = "secret-1");

  /// Requests seen so far, in order (WebSocket upgrades included).
  std::vector<RecordedRequest> requests() const;

  /// WebSocket connections accepted so far.
  std::size_t ws_connection_count() const;
  /// Frames received on WebSocket connection `index` (0: the first), in
  /// order; pings and pongs included.
  std::vector<WsReceivedFrame> ws_frames(std::size_t index = 0) const;
  /// The text frames of connection `index`, parsed as JSON (a discarded
  /// value for one that does not parse).
  std::vector<nlohmann::json> ws_texts(std::size_t index = 0) const;
  /// How many frames connection `index` has received so far.
  std::size_t ws_frame_count(std::size_t index = 0) const;
  /// Waits until connection `index` has received at least `count` frames.
  bool wait_for_ws_frames(std::size_t count, std::chrono::milliseconds timeout, std::size_t index = 0) const;
  /// Waits until `count` WebSocket connections have been accepted.
  bool wait_for_ws_connections(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Sends a text frame on the latest connection.
  void ws_send_text(std::string text);
  /// Sends a text frame on connection `index` (0: the first), as a
  /// controller does that serves several workers.
  void ws_send_text_to(std::size_t index, std::string text);
  /// Drops the latest connection's TCP connection at once, without a close
  /// frame or a TLS close_notify (a controller that went away).
  void ws_drop();
  /// Sends an empty ping on the latest connection (its pong is received
  /// as a frame).
  void ws_send_ping();
  /// Stops reading on the latest connection (a read in progress still
  /// completes); pings are then no longer answered either.
  void ws_stop_reading();
  /// Sends a close frame with `code` and `reason` on the latest connection.
  void ws_close(std::uint16_t code, std::string reason);
  /// Sends a close frame with `code` and `reason` on the latest connection
  /// and closes its TCP connection as soon as the peer's close frame
  /// arrives, without a TLS close_notify (as some servers do).
  void ws_close_without_tls_shutdown(std::uint16_t code, std::string reason);
  /// Sends `text` as one text frame, however long (`ws_send_text` splits
  /// long messages into frames).
  void ws_send_single_frame(std::string text);

 private:
  struct Server;
  HttpAnswer answer(const RecordedRequest& request);
  HttpAnswer default_answer(const RecordedRequest& request);

  Options options_;
  /// Every CA so far, the current one last (under the server's lock).
  std::deque<TestCert> cas_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

/// A transfer grant as the controller issues it: base64url(`payload`
/// compact) "." base64url(HMAC-SHA256 of that text under `key`), both
/// without padding.
std::string sign_transfer_grant(const std::string& key, const nlohmann::json& payload);

/// The body of an EnrollResponse (compact JSON, keys in wire order).
std::string enroll_response_json(const std::string& certificate, const std::string& ca, const std::string& pin,
                                 const std::string& worker_id = "w-test");

}  // namespace mrvn::testing
