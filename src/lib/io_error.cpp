/*
 * Maps errno numbers to coarse kinds and builds IoError values in two ways: from a system number,
 * which displays through strerror_r, or from the worker's own message.
 */
#include "lib/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace mrvn {

IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    // Numbers not listed here become Other; raw_os_error still keeps the exact number.
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  IoError e;
  e.kind_ = io_kind_from_errno(err);
  e.errno_ = err;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::with_context(std::string_view context, const IoError& cause) {
  IoError e;
  e.kind_ = cause.kind_;
  // The cause is flattened to text, so the result carries no errno and displays as its message.
  e.message_ = std::string(context) + ": " + cause.to_string();
  return e;
}

std::string IoError::to_string() const {
  if (errno_ != 0) {
    char buf[256];
    // GNU strerror_r returns the text, not necessarily in buf.
    const char* text = strerror_r(errno_, buf, sizeof buf);
    // On glibc, ENOENT gives "No such file or directory (os error 2)".
    return std::string(text) + " (os error " + std::to_string(errno_) + ")";
  }
  return message_;
}

}  // namespace mrvn
