// What every source of a stage shares: the model it stages, the stage's
// operation and environment, and the stage's check of the arrived
// repository against the model's controller manifest.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "modules/arrival/repo_transfer.hpp"
#include "modules/staging/model/stage_environment.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/payloads.hpp"

namespace mrvn::staging {

/// The stage a source fills.
struct StageContext {
  ModelRef model;
  /// Its pacer, connections and extra sources; none for a launch.
  StageOperationPtr operation;
  std::shared_ptr<const StageModelEnvironment> environment;
};

class StageSource : public arrival::RepoSource {
 public:
  explicit StageSource(StageContext stage) : stage_(std::move(stage)) {}

  /// Hashes the filled repository against the controller manifest (files
  /// the fill proved are not read again). A failure removes the marker and,
  /// when the transfer created the directory or the worker owns it, the
  /// repository.
  [[nodiscard]] boost::asio::awaitable<arrival::ArrivalResult<void>> verify(arrival::RepoTransfer& transfer) override;

 protected:
  StageContext stage_;
};

}  // namespace mrvn::staging
