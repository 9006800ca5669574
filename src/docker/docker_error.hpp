// Errors of the Docker Engine API client.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mrvn::docker {

/// Why a Docker request failed. `to_string()` is the client's error text
/// that callers put after their operation name ("inspect_container: {}").
class DockerError {
 public:
  enum class Kind : std::uint8_t {
    Config,           // the endpoint cannot be used (bad DOCKER_HOST)
    Connect,          // the daemon's socket could not be reached
    Transport,        // the connection broke while talking to the daemon
    Timeout,          // the call's time limit passed
    Api,              // the daemon answered with an error status
    InvalidResponse,  // the daemon's answer could not be understood
    InvalidArgument,  // refused before anything was sent (a name unfit for a path)
  };

  static DockerError config(std::string message) { return DockerError(Kind::Config, 0, std::move(message)); }
  static DockerError connect(std::string message) { return DockerError(Kind::Connect, 0, std::move(message)); }
  static DockerError transport(std::string message) { return DockerError(Kind::Transport, 0, std::move(message)); }
  static DockerError timeout(std::string message) { return DockerError(Kind::Timeout, 0, std::move(message)); }
  /// `message` is the daemon's own text (the `message` of its JSON body).
  static DockerError api(std::uint16_t status, std::string message) {
    return DockerError(Kind::Api, status, std::move(message));
  }
  static DockerError invalid_response(std::string message) {
    return DockerError(Kind::InvalidResponse, 0, std::move(message));
  }
  static DockerError invalid_argument(std::string message) {
    return DockerError(Kind::InvalidArgument, 0, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  /// The HTTP status of an Api error, 0 otherwise.
  std::uint16_t status() const noexcept { return status_; }
  /// The daemon's message for Api errors, the description otherwise.
  const std::string& message() const noexcept { return message_; }

  /// Whether the daemon answered 404 (no such object).
  bool is_not_found() const noexcept { return kind_ == Kind::Api && status_ == 404; }

  /// Api errors: "Docker responded with status code {status}: {message}";
  /// every other kind: the message.
  std::string to_string() const;

  friend bool operator==(const DockerError&, const DockerError&) = default;

 private:
  DockerError(Kind kind, std::uint16_t status, std::string message)
      : kind_(kind), status_(status), message_(std::move(message)) {}

  Kind kind_;
  std::uint16_t status_;
  std::string message_;
};

template <class T>
using DockerResult = std::expected<T, DockerError>;

}  // namespace mrvn::docker
