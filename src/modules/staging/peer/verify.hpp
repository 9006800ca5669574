// The check of a received planned file against its plan: size, then the
// SHA-256 the download computed or a hashing pass on the blocking pool
// (SHA-256 or git blob SHA-1), honouring the operation's cancellation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/arrival/activity.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/source_plan.hpp"

namespace mrvn::staging {

using StagingResult = std::expected<void, StagingError>;

struct ExpectedDigest {
  ModelFileIntegrity::Algorithm algorithm = ModelFileIntegrity::Algorithm::Sha256;
  std::string digest;
  /// git-blob-sha1: the size in the blob header.
  std::uint64_t size = 0;
};

/// Hashes `path` in 1 MiB reads; checks the cancel flag of `operation`
/// before each read. Holds `registration` until it returns.
StagingResult verify_file_digest_blocking(std::filesystem::path path, ExpectedDigest expected,
                                          arrival::TransferActivityPtr activity, std::string rel_path,
                                          arrival::TransferOperationPtr operation,
                                          std::shared_ptr<StageOperation::TransferGuard> registration);

[[nodiscard]] boost::asio::awaitable<StagingResult> verify_received_file(std::filesystem::path destination,
                                                                         ModelSourcePlanFile file,
                                                                         std::optional<std::string> transfer_digest,
                                                                         arrival::TransferActivityPtr activity);

}  // namespace mrvn::staging
