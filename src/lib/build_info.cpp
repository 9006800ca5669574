/*
 * Assembles the worker's build identity from constants linked in at build time plus a SHA-256 of
 * the running executable, and keeps the controller's release base in a process-wide slot. The hash
 * lives in one static cell guarded by a mutex. artifact_sha256 lets one caller hash at a time; the
 * others wait on the condition variable and then reuse a cached success. hash_executable_ahead and
 * get_build_info both take this path, and the test hook changes the hashed file only while no hash
 * is running.
 */
#include "lib/build_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

// Defined in the source generated at build time.
namespace mrvn::build_values {
extern const char kBuildId[];
extern const char kBuiltAt[];
extern const char kCommit[];
extern const bool kDirty;
extern const bool kRelease;
extern const char kProtocolRevision[];
}  // namespace mrvn::build_values

namespace mrvn {
namespace {

constexpr std::size_t kReadBlock = 65536;

// hashing is true from the moment a caller claims the work under the lock until it is cleared
// after hashing; hash holds only a success; path_for_test, when set, replaces /proc/self/exe.
struct ArtifactHashCell {
  std::mutex mutex;
  // One hash at a time: a caller that comes while another one hashes waits
  // for its outcome.
  std::condition_variable hashed;
  bool hashing = false;
  std::optional<std::string> hash;
  std::optional<std::filesystem::path> path_for_test;
};

ArtifactHashCell& artifact_cell() {
  static ArtifactHashCell cell;
  return cell;
}

// Reads 64 KiB blocks into a heap buffer, retrying reads cut short by a signal, until read returns
// 0. unique_ptr frees the digest context on every return. The length from EVP_DigestFinal_ex sets
// how many bytes become lowercase hex: 32 for SHA-256, which is 64 characters.
IoResult<std::string> sha256_file_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError::custom(IoKind::Other, "cannot initialise SHA-256"));
  }
  auto buf = std::make_unique<unsigned char[]>(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kReadBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected(IoError::custom(IoKind::Other, "SHA-256 update failed"));
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
    return std::unexpected(IoError::custom(IoKind::Other, "SHA-256 final failed"));
  }
  return text::hex_lower(std::span(md.data(), len));
}

IoResult<std::string> artifact_sha256() {
  auto& cell = artifact_cell();
  std::filesystem::path path = "/proc/self/exe";
  {
    std::unique_lock lock(cell.mutex);
    // Waiting until no hash is running lets a caller that arrives mid-hash take the finished
    // result instead of hashing a second time.
    cell.hashed.wait(lock, [&cell] { return !cell.hashing; });
    if (cell.hash) return *cell.hash;
    // The path is read under the lock, so the hash uses the path that was in force when the work
    // was claimed.
    if (cell.path_for_test) path = *cell.path_for_test;
    cell.hashing = true;
  }
  // Hash outside the lock. A failure is not kept: the next caller (or one
  // that waited) tries again.
  std::optional<IoResult<std::string>> hash;
  try {
    hash.emplace(sha256_file_hex(path));
  } catch (...) {
    std::lock_guard lock(cell.mutex);
    cell.hashing = false;
    cell.hashed.notify_all();
    throw;
  }
  std::lock_guard lock(cell.mutex);
  cell.hashing = false;
  cell.hashed.notify_all();
  // A failure is returned without being stored, so hash stays empty and the next caller tries
  // again.
  if (!*hash) return std::move(*hash);
  cell.hash = std::move(**hash);
  return *cell.hash;
}

}  // namespace

std::string BuildProfile::to_string() const { return kind_ == Release ? "release" : "debug"; }

std::string_view build_id() { return build_values::kBuildId; }

// Only the hash can fail, and its failure becomes an Io worker error; every other field comes from
// the linked-in constants.
WorkerResult<BuildInfo> get_build_info() {
  auto hash = artifact_sha256();
  if (!hash) return std::unexpected(WorkerError::io(std::move(hash.error())));
  return BuildInfo{
      .buildId = build_values::kBuildId,
      .buildProfile = build_values::kRelease ? BuildProfile::Release : BuildProfile::Debug,
      .builtAt = build_values::kBuiltAt,
      .commit = build_values::kCommit,
      .dirty = build_values::kDirty,
      .artifactSha256 = std::move(*hash),
      .protocolRevision = build_values::kProtocolRevision,
  };
}

// Keys are inserted in BuildInfo member order, and ordered_json keeps that order when dumped.
nlohmann::ordered_json serialize_build_info(const BuildInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["buildId"] = info.buildId;
  j["buildProfile"] = info.buildProfile.to_string();
  j["builtAt"] = info.builtAt;
  j["commit"] = info.commit;
  j["dirty"] = info.dirty;
  j["artifactSha256"] = info.artifactSha256;
  j["protocolRevision"] = info.protocolRevision;
  return j;
}

std::string write_build_info_json(const BuildInfo& info) { return serialize_build_info(info).dump(); }

// The result is dropped because only the cached hash matters here; exceptions are swallowed since
// this runs on a thread of its own.
void hash_executable_ahead() {
  try {
    (void)artifact_sha256();
  } catch (...) {
    // The next get_build_info hashes again and reports what fails.
  }
}

void set_executable_path_for_test(std::optional<std::filesystem::path> path) {
  auto& cell = artifact_cell();
  std::unique_lock lock(cell.mutex);
  // Waiting for a running hash keeps its result from being stored for the old path after the
  // reset.
  cell.hashed.wait(lock, [&cell] { return !cell.hashing; });
  cell.hash.reset();
  cell.path_for_test = std::move(path);
}

std::optional<std::string> ReleaseBaseSlot::get() const {
  std::shared_lock lock(mutex_);
  // A poisoned slot reads as empty whatever value it holds.
  if (poisoned_) return std::nullopt;
  return value_;
}

void ReleaseBaseSlot::set(std::optional<std::string> value) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return;
  // An empty text is stored as none, so get never returns an empty string.
  if (value && value->empty()) value.reset();
  value_ = std::move(value);
}

void ReleaseBaseSlot::poison_for_test() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

ReleaseBaseSlot& get_controller_release_base() {
  static ReleaseBaseSlot slot;
  return slot;
}

}  // namespace mrvn
