/*
 * Checks whether this process holds the node lock file, produces random hex secrets and maps
 * handover errors to command errors. The lock check requires the file to name this process's pid
 * and then probes the lock from a fresh descriptor: a probe that would block shows that the lock
 * is held, and the pid match ties that holder to this process.
 */
#include "handover/node_handover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/env.hpp"
#include "lib/error_reports.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "node_lock/node_lock.hpp"

namespace mrvn::handover {

bool holds_kernel_singleton_lock() { return holds_kernel_singleton_lock_at(node_lock::get_node_lock_path()); }

bool holds_kernel_singleton_lock_at(const std::filesystem::path& path) {
  int raw = -1;
  do {
    // Retried on EINTR; O_NOFOLLOW refuses a symlink and O_NONBLOCK keeps the open from blocking
    // on a special file before S_ISREG rules it out.
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // Read again by path, at most 64 bytes; the trimmed content must be this process's pid in
  // decimal.
  auto content = files::read_small_regular_file(path, 64);
  if (!content) return false;
  const auto pid = env::parse_decimal_u64(text::trim_unicode(*content));
  if (!pid || *pid != static_cast<std::uint64_t>(::getpid())) return false;
  // A successful probe means nobody held the lock, so it is released at once and the answer is
  // false; any error other than EWOULDBLOCK is false too.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

std::expected<std::string, HandoverError> generate_handover_secret(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // Loops because getrandom may return fewer bytes than asked; the hex text has twice as many
    // characters, so 32 bytes give 64.
    const ssize_t n = ::getrandom(buffer.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HandoverError::state("generate handover secret: " + IoError::last_os_error().to_string()));
    }
    got += static_cast<std::size_t>(n);
  }
  return text::hex_lower(buffer);
}

module::ModuleError handover_error_to_command_error(const HandoverError& error) {
  switch (error.kind()) {
    case HandoverError::Kind::Storage:
    case HandoverError::Kind::RecordIo:
    case HandoverError::Kind::RecordEncoding:
      return module::ModuleError::coded(error.to_string(), static_cast<std::uint8_t>(error_reports::Tag::StorageDisk));
    default: return module::ModuleError::failed(error.to_string());
  }
}

}  // namespace mrvn::handover
