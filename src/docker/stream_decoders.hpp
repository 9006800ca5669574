// Decoders of the Docker daemon's streamed answers: container logs in 8-byte
// frames (or raw for containers with a terminal) and back-to-back JSON
// objects (events, pull progress).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_error.hpp"
#include "docker/docker_types.hpp"

namespace mrvn::docker::detail {

/// Splits a log answer into frames. A multiplexed log is a sequence of
/// frames: one byte stream type (0 stdin, 1 stdout, 2 stderr, 3 an error
/// of the daemon), three zero bytes, the payload length as a big-endian
/// 32-bit number, then the payload. A raw log (a container with a terminal)
/// is undivided output. API versions before 1.42 do not say which one an
/// answer is; in Detect mode the first four bytes decide (a stream type of
/// 0 to 3 followed by three zero bytes means frames).
class LogFrameDecoder {
 public:
  enum class Mode : std::uint8_t { Detect, Multiplexed, Raw };

  explicit LogFrameDecoder(Mode mode = Mode::Detect) : mode_(mode) {}

  void feed(std::string_view bytes);

  /// The next complete frame; an error for a daemon error frame (type 3)
  /// or an unknown stream type; nullopt when more bytes are needed.
  [[nodiscard]] DockerResult<std::optional<LogFrame>> next();

  /// Called at the end of the answer: what is left as a final frame (raw
  /// or undecided bytes), nothing, or an error when a frame was cut off.
  [[nodiscard]] DockerResult<std::optional<LogFrame>> finish();

  Mode mode() const { return mode_; }

 private:
  void decide();

  Mode mode_;
  std::string pending_;
  std::size_t offset_ = 0;
};

/// Cuts a byte stream into top-level JSON values (objects or arrays),
/// whatever white space lies between them and however the bytes are split.
/// Texts outside brackets are returned up to the next white space so that
/// they fail when parsed.
class JsonStreamSplitter {
 public:
  void feed(std::string_view bytes);

  /// The text of the next complete value, or nullopt when more bytes are
  /// needed.
  [[nodiscard]] std::optional<std::string> next();

  /// Whether bytes other than white space wait for the rest of a value.
  bool has_partial() const;

 private:
  std::string pending_;
  std::size_t start_ = 0;  // where the value being scanned begins
  std::size_t scan_ = 0;   // how far it has been scanned
  std::size_t depth_ = 0;
  bool in_value_ = false;
  bool bare_ = false;  // a value outside brackets
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace mrvn::docker::detail
