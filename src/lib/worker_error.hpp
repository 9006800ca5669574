// WorkerError: the error of start-up, identity, enrollment, TLS and the
// controller link. Its display form is what operators and logs see.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/io_error.hpp"

namespace mrvn {

/// The fixed prefix every enrollment token starts with (10 characters).
inline constexpr std::string_view kEnrollmentTokenPrefix = "mrvn_enr1_";

class WorkerError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Json,
    Tls,
    PinVerification,
    TokenMalformed,
    EnrollHttp,
    TokenlessRefused,
    CertKeyGeneration,
    IdentityStore,
    NotEnrolled,
    WebSocket,
    Config,
    NodeLockHeld,
    NodeLockUnavailable,
  };

  static WorkerError io(IoError error);
  static WorkerError json(std::string message);
  static WorkerError tls(std::string text);
  static WorkerError pin_verification(std::string text);
  static WorkerError token_malformed(std::string text);
  static WorkerError enroll_http(std::uint16_t status, std::string body);
  static WorkerError tokenless_refused(std::string reason);
  static WorkerError cert_key_generation(std::string text);
  static WorkerError identity_store(std::string text);
  static WorkerError not_enrolled();
  static WorkerError websocket(std::string text);
  static WorkerError config(std::string text);
  static WorkerError node_lock_held(std::string lock_path);
  static WorkerError node_lock_unavailable(std::string lock_path, IoError cause);

  /// Passing an I/O error on without words of its own.
  WorkerError(IoError error) : WorkerError(io(std::move(error))) {}  // NOLINT

  Kind kind() const { return kind_; }
  /// The carried text: the message of most kinds, the body of EnrollHttp,
  /// the reason of TokenlessRefused, the lock path of the node-lock kinds.
  const std::string& text() const { return text_; }
  std::uint16_t http_status() const { return status_; }
  /// The I/O error of Io and NodeLockUnavailable.
  const IoError& io_error() const { return io_; }

  /// The display form.
  std::string to_string() const;

 private:
  WorkerError() = default;
  Kind kind_ = Kind::Io;
  std::string text_;
  std::uint16_t status_ = 0;
  IoError io_;
};

template <class T>
using WorkerResult = std::expected<T, WorkerError>;

}  // namespace mrvn
