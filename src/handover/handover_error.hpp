// HandoverError: the error of every handover operation (record, store,
// waits and systemd notifications).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "handover/handover_state.hpp"
#include "lib/io_error.hpp"

namespace mrvn::handover {

/// What a handover wait was waiting for when it gave up.
struct HandoverTimeout {
  std::string operation;
  std::string generation;
  std::chrono::milliseconds timeout{0};
  HandoverState last_state = HandoverState::Prepared;
  std::string remediation;
};

class HandoverError {
 public:
  enum class Kind : std::uint8_t { State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding, Systemd, SystemdIo };

  static HandoverError state(std::string text) { return {Kind::State, std::move(text), {}}; }
  static HandoverError operator_aborted() { return {Kind::OperatorAborted, {}, {}}; }
  static HandoverError timeout(HandoverTimeout detail) {
    HandoverError e{Kind::Timeout, {}, {}};
    e.timeout_ = std::move(detail);
    return e;
  }
  static HandoverError storage(std::string text) { return {Kind::Storage, std::move(text), {}}; }
  /// "{context}: {cause}".
  static HandoverError record_io(std::string context, IoError cause) {
    return {Kind::RecordIo, std::move(context), std::move(cause)};
  }
  /// "{context}: {json error}".
  static HandoverError record_encoding(std::string context, std::string json_error) {
    HandoverError e{Kind::RecordEncoding, std::move(context), {}};
    e.detail_ = std::move(json_error);
    return e;
  }
  static HandoverError systemd(std::string text) { return {Kind::Systemd, std::move(text), {}}; }
  static HandoverError systemd_io(std::string context, IoError cause) {
    return {Kind::SystemdIo, std::move(context), std::move(cause)};
  }

  Kind kind() const { return kind_; }
  /// The I/O error of RecordIo and SystemdIo.
  const IoError& io_cause() const { return cause_; }
  /// The detail of Timeout.
  const std::optional<HandoverTimeout>& timeout_detail() const { return timeout_; }
  std::string to_string() const;

 private:
  HandoverError(Kind kind, std::string text, IoError cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  IoError cause_;
  std::string detail_;
  std::optional<HandoverTimeout> timeout_;
};

/// A duration as handover errors print it: seconds with an "s" suffix
/// ("300s", "0.25s").
std::string format_handover_duration(std::chrono::milliseconds d);

}  // namespace mrvn::handover
