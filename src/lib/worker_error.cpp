/*
 * Builds WorkerError values through named factories, each of which sets the kind and only the
 * fields that kind uses. A macro stamps out the factories whose only payload is text. to_string
 * maps each kind to the message shown to operators, taking the carried text, HTTP status or I/O
 * error as that kind needs.
 */
#include "lib/worker_error.hpp"

namespace mrvn {

// Defines a factory for a kind whose only payload is text; the default kind Io is overwritten, and
// the status and I/O error keep their defaults.
#define MRVN_TEXT_CTOR(fn, K)                       \
  WorkerError WorkerError::fn(std::string text) {   \
    WorkerError e;                                  \
    e.kind_ = Kind::K;                              \
    e.text_ = std::move(text);                      \
    return e;                                       \
  }

MRVN_TEXT_CTOR(json, Json)
MRVN_TEXT_CTOR(tls, Tls)
MRVN_TEXT_CTOR(pin_verification, PinVerification)
MRVN_TEXT_CTOR(token_malformed, TokenMalformed)
MRVN_TEXT_CTOR(tokenless_refused, TokenlessRefused)
MRVN_TEXT_CTOR(cert_key_generation, CertKeyGeneration)
MRVN_TEXT_CTOR(identity_store, IdentityStore)
MRVN_TEXT_CTOR(websocket, WebSocket)
MRVN_TEXT_CTOR(config, Config)
MRVN_TEXT_CTOR(node_lock_held, NodeLockHeld)
#undef MRVN_TEXT_CTOR

WorkerError WorkerError::io(IoError error) {
  WorkerError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(error);
  return e;
}

// The status is kept apart from the body so that to_string can print it as a number ahead of the
// body text.
WorkerError WorkerError::enroll_http(std::uint16_t status, std::string body) {
  WorkerError e;
  e.kind_ = Kind::EnrollHttp;
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}

// Carries no text: its message is fixed and built by to_string.
WorkerError WorkerError::not_enrolled() {
  WorkerError e;
  e.kind_ = Kind::NotEnrolled;
  return e;
}

// The lock path goes into text_ and the cause into io_, so both appear in the message.
WorkerError WorkerError::node_lock_unavailable(std::string lock_path, IoError cause) {
  WorkerError e;
  e.kind_ = Kind::NodeLockUnavailable;
  e.text_ = std::move(lock_path);
  e.io_ = std::move(cause);
  return e;
}

std::string WorkerError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io: " + io_.to_string();
    case Kind::Json: return "json: " + text_;
    case Kind::Tls: return "tls: " + text_;
    case Kind::PinVerification: return "pin verification failed: " + text_;
    case Kind::TokenMalformed: return "enrollment token malformed: " + text_;
    case Kind::EnrollHttp: return "enroll HTTP " + std::to_string(status_) + ": " + text_;
    case Kind::TokenlessRefused:
      return "tokenless enrollment refused; an explicit enrollment token is required: " + text_;
    case Kind::CertKeyGeneration: return "certificate/key generation: " + text_;
    case Kind::IdentityStore: return "identity store: " + text_;
    case Kind::NotEnrolled:
      // The command hint is built from kEnrollmentTokenPrefix, so it follows that constant.
      return "not enrolled: run `gpu-morvane-worker enroll --controller <wss-url> --token <" +
             std::string(kEnrollmentTokenPrefix) + "...>` first";
    case Kind::WebSocket: return "websocket: " + text_;
    case Kind::Config: return "config: " + text_;
    case Kind::NodeLockHeld:
      return "another gpu-morvane-worker process is already running (node lock: " + text_ + ")";
    case Kind::NodeLockUnavailable:
      return "cannot acquire the gpu-morvane-worker node lock at " + text_ + ": " + io_.to_string();
  }
  // Reached only when kind_ holds a value outside the listed enumerators.
  return {};
}

}  // namespace mrvn
