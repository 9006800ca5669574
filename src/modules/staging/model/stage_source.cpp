#include "modules/staging/model/stage_source.hpp"

#include <utility>

#include "module/failure_kind.hpp"
#include "modules/arrival/verify_weights.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;

asio::awaitable<arrival::ArrivalResult<void>> StageSource::verify(arrival::RepoTransfer& t) {
  const std::string& repo_id = stage_.model.hfRepo;
  std::shared_ptr<const weights::ProvenDigests> proven = t.proven;
  auto verified = co_await arrival::verify_model_weights(t.ctx, t.operation_id, t.repo.dir(), t.operation, repo_id,
                                                         stage_.model.manifest, true, std::move(proven));
  if (verified) co_return arrival::ArrivalResult<void>{};
  co_await t.repo.remove_verification_marker();
  // Only what this transfer created or what the worker owns is removed: a
  // directory that held other revisions or belongs to someone else stays.
  bool removable = !t.repo_existed;
  if (!removable) removable = co_await t.repo.owned();
  if (removable) (void)co_await t.repo.remove_owned();
  co_return std::unexpected(module::failure_with_kind(
      "Model \"" + repo_id + "\" failed manifest verification after staging: " +
          weights::format_weights_error(verified.error()),
      arrival::weights_failure_kind(verified.error())));
}

}  // namespace mrvn::staging
