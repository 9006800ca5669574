// IoError: an operating-system style I/O error (a kind and a message).
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace mrvn {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  Other,
};

class IoError {
 public:
  IoError() = default;

  /// An error reported by the system: displays as its description and
  /// " (os error N)".
  static IoError from_errno(int err);
  /// The current errno.
  static IoError last_os_error();
  /// An error the worker makes itself; displays as `message`.
  static IoError custom(IoKind kind, std::string message);
  /// `context` + ": " + the display of `cause`, keeping the cause's kind.
  static IoError with_context(std::string_view context, const IoError& cause);

  IoKind kind() const { return kind_; }
  /// The system error number, 0 for worker-made errors.
  int raw_os_error() const { return errno_; }
  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoKind kind_ = IoKind::Other;
  int errno_ = 0;
  std::string message_;
};

/// Maps a system error number to its kind.
IoKind io_kind_from_errno(int err);

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace mrvn
