#include "modules/weights/marker_key.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "lib/state_dir.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::weights {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::modules::weights";
constexpr mode_t kKeyMode = 0600;
// Another process may replace a key it did not trust while this one reads
// it: a few rounds settle on the key that stays.
constexpr int kKeyRounds = 4;

std::string errno_text(int err) { return IoError::from_errno(err).to_string(); }

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is found at the key's name.
struct Found {
  enum class Kind { Key, Missing, Untrusted, Failed } kind;
  MarkerKey key{};
  std::string why;
};

Found failed(std::string why) { return {Found::Kind::Failed, {}, std::move(why)}; }
Found untrusted(std::string why) { return {Found::Kind::Untrusted, {}, std::move(why)}; }

// Why the file with the status `st` cannot be the key; empty when it can.
std::string distrust_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & 07777) != kKeyMode) return "mode " + octal_mode(st.st_mode);
  if (st.st_size != static_cast<off_t>(kMarkerKeyBytes)) return std::to_string(st.st_size) + " bytes";
  return {};
}

Found read_key(int dir_fd, const char* name) {
  struct stat st {};
  // Looked at before it is opened: opening a device or a FIFO is not
  // harmless.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Found{Found::Kind::Missing, {}, {}} : failed(errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return failed("a directory stands at its name");
  if (auto why = distrust_of(st); !why.empty()) return untrusted(std::move(why));
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {Found::Kind::Missing, {}, {}};
    if (errno == ELOOP) return untrusted("a symbolic link");
    return failed(errno_text(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return failed(errno_text(errno));
  if (auto why = distrust_of(st); !why.empty()) return untrusted(std::move(why));
  Found found{Found::Kind::Key, {}, {}};
  std::size_t got = 0;
  while (got < found.key.size()) {
    const ssize_t n = ::pread(fd.get(), found.key.data() + got, found.key.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno_text(errno));
    if (n == 0) return untrusted("shorter than " + std::to_string(kMarkerKeyBytes) + " bytes");
    got += static_cast<std::size_t>(n);
  }
  return found;
}

// A new key linked in at `name`; Missing when another process made one
// first (its key is then read).
Found create_key(int dir_fd, const std::string& name) {
  auto temp = files::create_unique_temporary(dir_fd, name, kKeyMode);
  if (!temp) return failed(temp.error().to_string());
  struct Remove {
    int dir;
    const std::string& name;
    ~Remove() { ::unlinkat(dir, name.c_str(), 0); }
  } remove_temp{dir_fd, temp->name};
  Found made{Found::Kind::Key, {}, {}};
  if (::fchmod(temp->fd.get(), kKeyMode) != 0) return failed(errno_text(errno));
  if (RAND_bytes(made.key.data(), static_cast<int>(made.key.size())) != 1) return failed("the random source failed");
  const std::string_view bytes(reinterpret_cast<const char*>(made.key.data()), made.key.size());
  if (auto ok = files::write_all(temp->fd.get(), bytes); !ok) return failed(ok.error().to_string());
  if (auto ok = files::fsync_fd(temp->fd.get()); !ok) return failed(ok.error().to_string());
  // A link never replaces what stands at its name: of two processes making
  // the key at once, the first one's stays.
  if (::linkat(dir_fd, temp->name.c_str(), dir_fd, name.c_str(), 0) != 0) {
    return errno == EEXIST ? Found{Found::Kind::Missing, {}, {}} : failed(errno_text(errno));
  }
  // Once linked the key is in use; an unflushed directory only risks a new
  // key after a power loss, and markers tagged with this one hashed again.
  (void)files::fsync_fd(dir_fd);
  return made;
}

struct KeyState {
  std::mutex mutex;
  std::optional<fs::path> path;
  bool tried = false;
  std::shared_ptr<const MarkerKey> key;
};

// Process-wide on purpose: every marker of the process is tagged with one
// key, read once.
KeyState g_key_state;

}  // namespace

fs::path worker_marker_key_path() { return fs::path(kWorkerStateDir) / kWeightsMarkerKeyName; }

std::expected<MarkerKey, std::string> load_or_create_marker_key(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  const auto fail = [&path](const std::string& why) {
    return std::unexpected("the key " + path.string() + " cannot be used: " + why);
  };
  if (::mkdir(dir.c_str(), 0755) == 0) {
    (void)files::sync_parent_dir(dir);
  } else if (errno != EEXIST) {
    return fail("cannot make its directory: " + errno_text(errno));
  }
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return fail("cannot open its directory: " + errno_text(errno));
  // Temporaries of a creator that died hold key bytes.
  files::remove_stale_temporaries(path);
  for (int round = 0; round < kKeyRounds; ++round) {
    Found found = read_key(dir_fd.get(), name.c_str());
    if (found.kind == Found::Kind::Key) return found.key;
    if (found.kind == Found::Kind::Failed) return fail(found.why);
    if (found.kind == Found::Kind::Untrusted) {
      // Someone else may know it: markers tagged with it vouch no more.
      if (::unlinkat(dir_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(found.why + ", and it cannot be removed: " + errno_text(errno));
      }
      log::warn(kLogTarget, "removed an untrusted verification marker key; a new one is made",
                {{"path", path.string()}, {"reason", found.why}});
    }
    Found made = create_key(dir_fd.get(), name);
    if (made.kind == Found::Kind::Key) return made.key;
    if (made.kind == Found::Kind::Failed) return fail("cannot make it: " + made.why);
  }
  return fail("it keeps being replaced");
}

void use_marker_key_at(std::optional<fs::path> path) {
  const std::lock_guard lock(g_key_state.mutex);
  g_key_state.path = std::move(path);
  g_key_state.tried = false;
  g_key_state.key.reset();
}

std::shared_ptr<const MarkerKey> marker_key() {
  const std::lock_guard lock(g_key_state.mutex);
  if (!g_key_state.path || g_key_state.tried) return g_key_state.key;
  g_key_state.tried = true;
  auto key = load_or_create_marker_key(*g_key_state.path);
  if (key) {
    g_key_state.key = std::make_shared<const MarkerKey>(*key);
  } else {
    log::warn(kLogTarget, "verification markers cannot vouch for weights: every check hashes the files",
              {{"error", key.error()}});
  }
  return g_key_state.key;
}

}  // namespace mrvn::weights
