// HandoverError: errors of the handover record, the handover state and the
// systemd notifications.
#pragma once

#include <cstdint>
#include <string>

#include "lib/io_error.hpp"

namespace mrvn::handover {

class HandoverError {
 public:
  enum class Kind : std::uint8_t { Systemd, SystemdIo, State, RecordIo, RecordEncoding, Timeout };

  static HandoverError systemd(std::string text) { return {Kind::Systemd, std::move(text), {}}; }
  static HandoverError systemd_io(std::string context, IoError cause) {
    return {Kind::SystemdIo, std::move(context), std::move(cause)};
  }
  static HandoverError state(std::string text) { return {Kind::State, std::move(text), {}}; }
  /// "{context}: {cause}".
  static HandoverError record_io(std::string context, IoError cause) {
    return {Kind::RecordIo, std::move(context), std::move(cause)};
  }

  Kind kind() const { return kind_; }
  std::string to_string() const {
    switch (kind_) {
      case Kind::SystemdIo:
      case Kind::RecordIo:
      case Kind::RecordEncoding: return text_ + ": " + cause_.to_string();
      default: return text_;
    }
  }

 private:
  HandoverError(Kind kind, std::string text, IoError cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  IoError cause_;
};

}  // namespace mrvn::handover
