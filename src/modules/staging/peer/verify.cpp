/*
 * Checks a received file against its plan. verify_received_file compares the on-disk length first.
 * It then accepts a SHA-256 computed during the transfer, or else takes an admission from the
 * operation and hashes the file on the blocking pool. The admission guard is passed into
 * verify_file_digest_blocking, which keeps it alive until hashing ends.
 */
#include "modules/staging/peer/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "modules/staging/peer/progress.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;
using Kind = StagingError::Kind;

namespace {

constexpr std::size_t kHashBuffer = 1u << 20;
// Files of at least 16 MiB force the verifying snapshot.
constexpr std::uint64_t kForcedVerifyingSnapshot = 16ull << 20;

// A missing file reads as length 0, which fails the size check unless the plan says 0.
std::uint64_t file_length(fs::path path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

StagingResult verify_file_digest_blocking(fs::path path, ExpectedDigest expected, arrival::TransferActivityPtr activity,
                                          std::string rel_path, arrival::TransferOperationPtr operation,
                                          std::shared_ptr<StageOperation::TransferGuard> registration) {
  (void)registration;  // held until the hashing ends
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(StagingError::of(Kind::LocalIo, "open for hashing: " + IoError::last_os_error().to_string()));
  // Any algorithm other than SHA-256 is hashed as a git blob SHA-1. Its "blob <size>" header uses
  // the planned size.
  const bool sha256 = expected.algorithm == ModelFileIntegrity::Algorithm::Sha256;
  Digest digest(sha256 ? Digest::Kind::Sha256 : Digest::Kind::Sha1);
  if (!sha256) {
    const std::string header = "blob " + std::to_string(expected.size);
    digest.update(std::string_view(header.data(), header.size() + 1));  // with its zero byte
  }
  std::string buffer(kHashBuffer, '\0');
  for (;;) {
    // Checked before every read, so cancellation stops hashing within one 1 MiB chunk.
    if (operation && operation->is_cancelled()) return std::unexpected(StagingError::of(Kind::Cancelled));
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // An interrupted read is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(StagingError::of(Kind::LocalIo, "hash read: " + IoError::last_os_error().to_string()));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (activity) arrival::mark_file_verifying(*activity, rel_path);
  }
  // Hex digests are compared ignoring case.
  if (!text::equals_ignore_ascii_case(digest.finish_hex(), expected.digest)) {
    return std::unexpected(StagingError::of(Kind::IntegrityMismatch, sha256 ? "sha256 mismatch" : "git blob sha1 mismatch"));
  }
  return {};
}

boost::asio::awaitable<StagingResult> verify_received_file(fs::path destination, ModelSourcePlanFile file,
                                                           std::optional<std::string> transfer_digest,
                                                           arrival::TransferActivityPtr activity) {
  // The verifying state is shown only when no transfer digest came in.
  if (!transfer_digest && activity) {
    begin_file_verifying(*activity, file.relPath, file.sizeBytes >= kForcedVerifyingSnapshot);
  }
  const std::uint64_t length = co_await rt::offload(&file_length, destination);
  if (length != file.sizeBytes) {
    co_return std::unexpected(StagingError::of(Kind::IntegrityMismatch, "file size differs from the plan"));
  }
  const bool sha256 = file.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256;
  // A transfer digest is used only for SHA-256. With SHA-1 it is ignored and the file is hashed.
  if (sha256 && transfer_digest) {
    if (text::equals_ignore_ascii_case(*transfer_digest, file.integrity.digest)) co_return StagingResult{};
    co_return std::unexpected(StagingError::of(Kind::IntegrityMismatch, "sha256 mismatch"));
  }
  arrival::TransferOperationPtr operation = activity ? activity->operation : nullptr;
  std::shared_ptr<StageOperation::TransferGuard> registration;
  if (operation) {
    auto admitted = begin_operation_transfer(operation);
    // A refused admission fails without hashing.
    if (!admitted) co_return std::unexpected(StagingError::of(Kind::TransferRefused, admitted.error()));
    registration = std::make_shared<StageOperation::TransferGuard>(std::move(*admitted));
  }
  ExpectedDigest expected;
  expected.algorithm = file.integrity.algorithm;
  expected.digest = file.integrity.digest;
  expected.size = file.sizeBytes;
  try {
    co_return co_await rt::offload(&verify_file_digest_blocking, destination, expected, activity, file.relPath,
                                   operation, registration);
  } catch (const boost::system::system_error&) {
    throw;  // our own cancellation
  } catch (const std::exception& e) {
    co_return std::unexpected(StagingError::of(Kind::HashTaskFailed, e.what()));
  }
}

}  // namespace mrvn::staging
