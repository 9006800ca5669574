/*
 * Implements both streaming decoders, each of which keeps the received bytes in one buffer with a
 * read position. Callers alternate feed() with next() until next() returns nullopt. When the
 * answer ends, they call finish() for logs or check has_partial() for JSON. Consumed bytes are
 * dropped lazily, at the next feed, so appending stays cheap.
 */
#include "docker/stream_decoders.hpp"

namespace mrvn::docker::detail {

namespace {

constexpr std::size_t kFrameHeader = 8;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Before appending, consumed bytes are dropped: all of them once every byte has been read,
// otherwise only when more than 64 KiB were read and they make up over half the buffer. For
// example, an offset of 70000 in a 100000-byte buffer is erased, while an offset of 70000 in a
// 200000-byte buffer is kept.
void LogFrameDecoder::feed(std::string_view bytes) {
  if (offset_ > 0 && offset_ == pending_.size()) {
    pending_.clear();
    offset_ = 0;
  } else if (offset_ > 64 * 1024 && offset_ * 2 > pending_.size()) {
    pending_.erase(0, offset_);
    offset_ = 0;
  }
  pending_.append(bytes);
  // Detection runs again on every feed while undecided, because the first four bytes may arrive in
  // separate chunks.
  if (mode_ == Mode::Detect) decide();
}

// A first byte above 3, or a nonzero byte among positions 1 to 3, proves raw output at once.
// Frames are assumed only once four bytes are in, so a lone byte 0x01 leaves the mode at Detect.
void LogFrameDecoder::decide() {
  const std::string_view head = std::string_view(pending_).substr(offset_);
  if (head.empty()) return;
  const auto type = static_cast<unsigned char>(head[0]);
  if (type > 3) {
    mode_ = Mode::Raw;
    return;
  }
  for (std::size_t i = 1; i < head.size() && i < 4; ++i) {
    if (head[i] != '\0') {
      mode_ = Mode::Raw;
      return;
    }
  }
  if (head.size() >= 4) mode_ = Mode::Multiplexed;
}

DockerResult<std::optional<LogFrame>> LogFrameDecoder::next() {
  const std::string_view rest = std::string_view(pending_).substr(offset_);
  switch (mode_) {
    case Mode::Detect:
      // Nothing is released while the mode is unknown; finish() hands out undecided bytes as
      // Console.
      return std::nullopt;
    case Mode::Raw: {
      if (rest.empty()) return std::nullopt;
      // Raw mode returns everything buffered as one Console frame, however it was chunked.
      LogFrame frame{LogStreamKind::Console, std::string(rest)};
      offset_ = pending_.size();
      return frame;
    }
    case Mode::Multiplexed:
      break;
  }
  if (rest.size() < kFrameHeader) return std::nullopt;
  const auto type = static_cast<unsigned char>(rest[0]);
  // Bytes 4 to 7 are the big-endian length: 00 00 01 02 gives 258.
  const std::size_t length = (std::size_t{static_cast<unsigned char>(rest[4])} << 24) |
                             (std::size_t{static_cast<unsigned char>(rest[5])} << 16) |
                             (std::size_t{static_cast<unsigned char>(rest[6])} << 8) |
                             std::size_t{static_cast<unsigned char>(rest[7])};
  // The type is checked before waiting for the payload, so a bad header fails even when its
  // payload never arrives.
  if (type > 3) {
    return std::unexpected(DockerError::invalid_response("unknown log stream type " + std::to_string(type)));
  }
  if (rest.size() < kFrameHeader + length) return std::nullopt;
  std::string payload(rest.substr(kFrameHeader, length));
  offset_ += kFrameHeader + length;
  // The offset has already moved past this frame, so a daemon error frame is consumed and its
  // payload becomes the error text.
  if (type == 3) return std::unexpected(DockerError::transport(std::move(payload)));
  return LogFrame{static_cast<LogStreamKind>(type), std::move(payload)};
}

DockerResult<std::optional<LogFrame>> LogFrameDecoder::finish() {
  const std::string_view rest = std::string_view(pending_).substr(offset_);
  if (rest.empty()) return std::nullopt;
  // Leftover bytes in framed mode can only be part of a frame.
  if (mode_ == Mode::Multiplexed) {
    return std::unexpected(DockerError::invalid_response("log stream ended in the middle of a frame"));
  }
  // A log shorter than a frame header that never proved to be framed.
  LogFrame frame{LogStreamKind::Console, std::string(rest)};
  offset_ = pending_.size();
  return frame;
}

// Compaction also shifts scan_, which indexes the same buffer. start_ stays at the beginning of
// the value being scanned, so a partial value survives.
void JsonStreamSplitter::feed(std::string_view bytes) {
  if (start_ > 64 * 1024 && start_ * 2 > pending_.size()) {
    pending_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  pending_.append(bytes);
}

// Scanning resumes at scan_ with its state kept in members, so a value split across feeds is never
// rescanned.
std::optional<std::string> JsonStreamSplitter::next() {
  while (scan_ < pending_.size()) {
    const char c = pending_[scan_];
    if (!in_value_) {
      // White space between values moves start_ past it, so it never becomes part of a value.
      if (is_json_space(c)) {
        ++scan_;
        start_ = scan_;
        continue;
      }
      in_value_ = true;
      start_ = scan_;
      // A value not opening with { or [ runs to the next white space. Given "null 1", this returns
      // "null", then waits for white space after "1".
      bare_ = c != '{' && c != '[';
      depth_ = 0;
      in_string_ = false;
      escaped_ = false;
    }
    if (bare_) {
      if (is_json_space(c)) {
        std::string value = pending_.substr(start_, scan_ - start_);
        in_value_ = false;
        start_ = scan_;
        return value;
      }
      ++scan_;
      continue;
    }
    // The character is counted before it is classified, so a closing bracket is included in the
    // returned text.
    ++scan_;
    // Brackets inside strings are ignored, and a backslash skips the next character so \" does not
    // end the string.
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      std::string value = pending_.substr(start_, scan_ - start_);
      in_value_ = false;
      start_ = scan_;
      return value;
    }
  }
  return std::nullopt;
}

bool JsonStreamSplitter::has_partial() const { return in_value_; }

}  // namespace mrvn::docker::detail
