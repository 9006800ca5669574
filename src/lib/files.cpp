#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::files {
namespace {

constexpr mode_t kPrivateMode = 0600;

std::atomic<WriteStageHookForTest> g_write_stage_hook{nullptr};

void stage_reached(std::string_view stage) {
  if (auto hook = g_write_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::filesystem::path staging_dir(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

IoResult<void> fchmod_private(int fd) {
  while (::fchmod(fd, kPrivateMode) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace

void set_write_stage_hook_ForTest(WriteStageHookForTest hook) {
  g_write_stage_hook.store(hook, std::memory_order_release);
}

WorkerResult<std::string> generate_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(WorkerError::cert_key_generation("could not generate installation UUID"));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = text::hex_lower(b);
  for (const std::size_t dash : {8, 13, 18, 23}) out.insert(dash, 1, '-');
  return out;
}

IoResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) {
      return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

IoResult<void> sync_parent_dir(const std::filesystem::path& path) {
  const auto dir = staging_dir(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fsync_fd(fd.get());
}

WorkerResult<void> set_private_file_mode(const std::filesystem::path& path) {
  while (::chmod(path.c_str(), kPrivateMode) != 0) {
    if (errno != EINTR) return std::unexpected(WorkerError::io(IoError::last_os_error()));
  }
  return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path, FollowLinks follow) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow == FollowLinks::No ? O_NOFOLLOW : 0)));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

WorkerResult<void> write_private_file_atomically(const std::filesystem::path& target,
                                                 std::string_view text) {
  const auto dir = staging_dir(target);
  auto name = target.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "secret";
  auto uuid = generate_uuid_v4();
  if (!uuid) return std::unexpected(uuid.error());
  const auto tmp = dir / ("." + name + "." + *uuid + ".tmp");

  // Create-new with 0600 and no link following: the secret is never
  // readable by others, not even before the mode is fixed.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
  if (!fd) return std::unexpected(WorkerError::io(IoError::last_os_error()));
  stage_reached("created");

  auto fail = [&](IoError e) -> WorkerResult<void> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(WorkerError::io(std::move(e)));
  };

  // The umask may have removed owner bits; set the exact mode on the descriptor.
  if (auto r = fchmod_private(fd.get()); !r) return fail(r.error());
  if (auto r = write_all(fd.get(), text); !r) return fail(r.error());
  stage_reached("written");
  if (auto r = fsync_fd(fd.get()); !r) return fail(r.error());
  stage_reached("synced");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(IoError::last_os_error());
  stage_reached("renamed");

  // The replacement has happened; a failed directory flush only weakens durability.
  (void)sync_parent_dir(target);
  stage_reached("dir_synced");
  return {};
}

IoResult<std::string> read_small_regular_file_at(int dir_fd, const char* name, std::size_t max_bytes) {
  int raw = -1;
  do {
    raw = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
  const auto too_large = [max_bytes] {
    return IoError::custom(IoKind::InvalidData, "file larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large());
  // The size may change while the file is read: read one byte past the
  // limit so that a file grown beyond it is still refused.
  std::string out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) return std::unexpected(too_large());
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

IoResult<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_small_regular_file_at(AT_FDCWD, path.c_str(), max_bytes);
}

WorkerResult<void> write_private_file_atomically(const std::filesystem::path& target,
                                                 std::span<const std::byte> bytes) {
  return write_private_file_atomically(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace mrvn::files
