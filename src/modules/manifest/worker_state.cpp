/*
 * Loads, saves and updates the worker's JSON state file, which holds a version, an optional models
 * path and a list of LED effect objects. Loading reads the file without following a symbolic link
 * and decodes it with unknown keys refused. Only version 1 is accepted, and a missing file yields
 * the default state. Saving renders the state, refusing any "locate" effect, writes it to a
 * private temporary in the same directory and renames that over the target. update_worker_state
 * ties these together under the worker state lock: load, strip stored locates, apply the caller's
 * change, then save.
 */
#include "modules/manifest/worker_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "json/decode.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::manifest {

json::Result<WorkerLocalState> decode_json(const json::Node& node, json::Tag<WorkerLocalState>);

namespace {

// Owner read and write only. It is set on each new temporary and compared by
// check_private_file_mode, so a state file with any other permission bits is rewritten by the next
// update.
constexpr mode_t kPrivateMode = 0600;
// Used by resolve_worker_state_path when the manifest path gives no directory to sit beside, that
// is, when it is empty or the root.
constexpr std::string_view kFallbackStatePath = "/etc/gpu-morvane/worker-state.json";
// The LED module's target and texts: a dropped locate is reported as the
// LED replay reports every invalid entry.
constexpr std::string_view kLedTarget = "gpu_morvane_worker::modules::led";

// Reads a whole file; the state file has a fixed name, so a symbolic link
// in its place is not followed.
IoResult<std::string> read_without_following(const std::filesystem::path& path) {
  // With O_NOFOLLOW, open fails when the final component is a symbolic link. load_worker_state
  // turns only ENOENT into a default state, so such a link surfaces as an error.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried. Any other failure discards what was read so
      // far.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // A zero-byte read marks end of file, and the collected text is returned as it is for the
    // decoder to judge.
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Only an object whose "effect" member is the string "locate" counts. A non-object entry, or one
// with a missing or different effect, does not.
bool is_locate(const json::Value& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("effect");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == "locate";
}

// The document is built by hand so that optional parts stay out. For example, a default state with
// no path and no effects renders as just the "version" key.
IoResult<std::string> render_state(const WorkerLocalState& state) {
  json::Value doc = json::Value::object();
  doc["version"] = state.version;
  if (state.localModelsPath) doc["localModelsPath"] = *state.localModelsPath;
  if (!state.ledEffects.empty()) {
    json::Value list = json::Value::array();
    for (const auto& entry : state.ledEffects) {
      // A single locate anywhere fails the whole render, so nothing is written.
      // update_worker_state strips stored locates first, so there only a caller's change can reach
      // this.
      if (is_locate(entry)) {
        return std::unexpected(IoError::custom(IoKind::InvalidData, "Locate is transient and cannot be persisted"));
      }
      list.push_back(entry);
    }
    doc["ledEffects"] = std::move(list);
  }
  auto text = json::write_pretty(doc);
  // A writer failure becomes an invalid-data error carrying the writer's message.
  if (!text) return std::unexpected(IoError::custom(IoKind::InvalidData, text.error().message()));
  *text += '\n';
  return std::move(*text);
}

IoResult<void> write_new_file(int fd, std::string_view text) {
  // The mode is set on the open descriptor before any byte is written. The fsync makes the content
  // durable before the rename exposes it under the target name.
  if (::fchmod(fd, kPrivateMode) != 0) return std::unexpected(IoError::last_os_error());
  if (auto w = files::write_all(fd, text); !w) return w;
  return files::fsync_fd(fd);
}

}  // namespace

// The Tag parameter selects this overload for WorkerLocalState.
json::Result<WorkerLocalState> decode_json(const json::Node& node, json::Tag<WorkerLocalState>) {
  WorkerLocalState s;
  json::ObjectReader r("struct WorkerLocalState");
  // Unknown keys are refused, so a file carrying extra fields fails to load rather than losing
  // them on the next save. Only "version" must be present.
  r.refuse_unknown()
      .required("version", s.version)
      .optional("localModelsPath", s.localModelsPath)
      .optional("ledEffects", s.ledEffects);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return s;
}

// LED effects are compared pairwise in order with json::equal. The same effects in another order
// therefore count as a change and cause a save.
bool operator==(const WorkerLocalState& a, const WorkerLocalState& b) {
  if (a.version != b.version || a.localModelsPath != b.localModelsPath) return false;
  if (a.ledEffects.size() != b.ledEffects.size()) return false;
  for (std::size_t i = 0; i < a.ledEffects.size(); ++i) {
    if (!json::equal(a.ledEffects[i], b.ledEffects[i])) return false;
  }
  return true;
}

// Example: /srv/node/manifest.json gives /srv/node/worker-state.json. A bare "manifest.json" has
// an empty parent and gives a relative "worker-state.json". An empty path or "/" gives the
// fallback.
std::filesystem::path resolve_worker_state_path(const std::filesystem::path& manifest_path) {
  if (manifest_path.empty() || manifest_path == manifest_path.root_path()) {
    return std::filesystem::path(kFallbackStatePath);
  }
  return manifest_path.parent_path() / "worker-state.json";
}

IoResult<WorkerLocalState> load_worker_state(const std::filesystem::path& path) {
  auto bytes = read_without_following(path);
  if (!bytes) {
    // A missing file is not an error; the caller gets version 1 with no path and no effects.
    if (bytes.error().raw_os_error() == ENOENT) return WorkerLocalState{};
    return std::unexpected(std::move(bytes.error()));
  }
  auto state = json::decode_text<WorkerLocalState>(*bytes);
  if (!state) return std::unexpected(IoError::custom(IoKind::InvalidData, state.error().message()));
  // Decoding accepts any version number; the supported-version check happens only here.
  if (state->version != 1) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "unsupported worker state version " + std::to_string(state->version)));
  }
  return std::move(*state);
}

IoResult<WorkerLocalState> load_worker_state_locked(ManifestLocks& locks, const std::filesystem::path& path) {
  // The guard holds the in-process lock for the whole read. A poisoned lock is reported instead of
  // reading.
  auto guard = locks.worker_state.lock();
  if (!guard) return std::unexpected(IoError::custom(IoKind::Other, "worker state lock poisoned"));
  return load_worker_state(path);
}

IoResult<void> save_worker_state(const std::filesystem::path& path, const WorkerLocalState& state) {
  // An empty path, or one with no final file name, is refused before anything is rendered or
  // created.
  if (path.empty() || !path.has_filename()) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "worker state path has no parent"));
  }
  auto text = render_state(state);
  if (!text) return std::unexpected(std::move(text.error()));
  // A bare file name has an empty parent. In that case no directories are created and the
  // temporary goes into the current directory.
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }

  UniqueFd dir_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(IoError::last_os_error());
  // The temporary sits in the target's own directory, so renameat stays on one filesystem and
  // replaces the target in a single step.
  auto tmp = files::create_unique_temporary(dir_fd.get(), path.filename().string(), kPrivateMode);
  if (!tmp) {
    // I/O failures keep their original error. Any other failure is flattened into an Other error
    // with its text.
    if (tmp.error().kind() == WorkerError::Kind::Io) return std::unexpected(tmp.error().io_error());
    return std::unexpected(IoError::custom(IoKind::Other, tmp.error().to_string()));
  }
  // The temporary stays locked until it is renamed or removed.
  IoResult<void> done = write_new_file(tmp->fd.get(), *text);
  // The descriptor is closed before the rename, whether or not the write succeeded.
  tmp->fd.reset();
  // The rename is tried only after a complete write and fsync. With AT_FDCWD, a relative target
  // path is resolved against the current directory.
  if (done && ::renameat(dir_fd.get(), tmp->name.c_str(), AT_FDCWD, path.c_str()) != 0) {
    done = std::unexpected(IoError::last_os_error());
  }
  if (!done) {
    ::unlinkat(dir_fd.get(), tmp->name.c_str(), 0);
    return done;
  }
  (void)files::fsync_fd(dir_fd.get());
  return {};
}

void remove_stale_worker_state_temporaries(const std::filesystem::path& path) {
  (void)files::remove_stale_temporaries(path);
}

// stat follows links, so a symbolic link is judged by its target. Only the permission bits are
// compared: 0600 passes, while 0644, 0700 or a missing file give false.
bool check_private_file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0777) == kPrivateMode;
}

IoResult<void> update_worker_state(ManifestLocks& locks, const std::filesystem::path& path,
                                   const std::function<IoResult<void>(WorkerLocalState&)>& change) {
  auto guard = locks.worker_state.lock();
  if (!guard) return std::unexpected(IoError::custom(IoKind::Other, "worker state lock poisoned"));
  auto loaded = load_worker_state(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Working on a copy keeps the loaded state for the comparison that decides whether to save.
  WorkerLocalState changed = *loaded;
  // A locate is transient: one found stored would make every save fail, so
  // it is left out of what is written back. Its place in the file as read
  // is logged once, when the file without it has been written, since the
  // entries after it move up.
  std::vector<std::size_t> dropped;
  // Indices are recorded before erasing, so they number the entries as read. For example, effects
  // [a, locate, b, locate] record 1 and 3.
  for (std::size_t i = 0; i < changed.ledEffects.size(); ++i) {
    if (is_locate(changed.ledEffects[i])) dropped.push_back(i);
  }
  std::erase_if(changed.ledEffects, is_locate);
  // A failing change returns its error before any save; the guard releases the lock on return.
  if (auto ok = change(changed); !ok) return ok;
  // A stored locate makes changed differ from loaded, so such a file is always rewritten without
  // it. An unchanged state whose file mode is not 0600 is also rewritten, which resets the mode
  // through the new temporary.
  if (changed == *loaded && check_private_file_mode(path)) return {};
  auto saved = save_worker_state(path, changed);
  if (saved) {
    // One warning is logged per dropped index, and only after a successful save. A failed save
    // logs nothing, so the next update finds and reports the same entries.
    for (const std::size_t i : dropped) {
      log::warn(kLedTarget, "ignoring invalid durable LED state entry",
                {{"error", "LED state entry " + std::to_string(i) + ": Locate is transient and cannot be restored"}});
    }
  }
  return saved;
}

IoResult<void> save_local_models_path(ManifestLocks& locks, const std::filesystem::path& manifest_path,
                                      std::string_view models_path) {
  // Trimming comes before the emptiness check, so whitespace-only input is refused. The trimmed
  // text is what gets stored.
  const auto trimmed = text::trim_unicode(models_path);
  if (trimmed.empty()) return std::unexpected(IoError::custom(IoKind::InvalidInput, "local models path is empty"));
  // Storing the same path again leaves the state equal, so the write is skipped when the file
  // already has mode 0600.
  return update_worker_state(locks, resolve_worker_state_path(manifest_path), [trimmed](WorkerLocalState& state) {
    state.localModelsPath = std::string(trimmed);
    return IoResult<void>{};
  });
}

}  // namespace mrvn::manifest
