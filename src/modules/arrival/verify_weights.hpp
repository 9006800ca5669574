// The verification of an arrived model's weights against the controller's
// weights manifest: the step a stage gives its sources, and the check of a
// model already in the cache or about to be seeded.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "module/failure_kind.hpp"
#include "module/worker_module.hpp"
#include "modules/arrival/transfer_operation.hpp"
#include "modules/cache/weights_format.hpp"
#include "modules/weights/marker.hpp"
#include "modules/weights/weights_error.hpp"

namespace mrvn::arrival {

/// The failure kind a weights failure carries: Storage for input/output,
/// Transfer for a snapshot or content mismatch, TaskFailed for a failed
/// task, else none.
std::optional<module::FailureKind> weights_failure_kind(const weights::WeightsError& error);

/// Verifies the snapshot of `repo_dir` against `manifest`, the controller
/// manifest of `repo_id` (`full`: hash every file but those `proven`
/// unchanged since this stage checked their digest; else an unchanged
/// verification marker is accepted). A public model without a manifest
/// passes; a private one ("mrvn/...") is refused. With an `operation` the
/// hashing runs under one of its transfer tickets and stops once it is
/// cancelled.
[[nodiscard]] boost::asio::awaitable<weights::WeightsResult<void>> verify_model_weights(
    module::ModuleContextPtr ctx, std::optional<std::string> operation_id, std::filesystem::path repo_dir,
    TransferOperationPtr operation, std::string repo_id, std::optional<cache::WeightsManifest> manifest, bool full,
    std::shared_ptr<const weights::ProvenDigests> proven = nullptr);

}  // namespace mrvn::arrival
