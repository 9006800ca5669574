/*
 * Stages an engine image by trying four sources in order and returning the first that works: the
 * image already in the daemon, the image id recorded by an earlier LAN pull, a pull from a peer's
 * LAN registry, and a pull from the image's own registry. Blocking file work (the use marker, the
 * alias, the certificates) runs through rt::offload via plain functions. One shared ImageActivity
 * is created only once a pull is needed, and it carries announcements and rate-limited progress
 * through both pull paths. A LAN pull's failure is logged and collected before the upstream
 * attempt, and both errors end up in the final message.
 */
#include "modules/staging/image/stage_engine_image.hpp"

#include <utility>
#include <vector>

#include "docker/docker_reference.hpp"
#include "identity/identity_store.hpp"
#include "lib/log.hpp"
#include "modules/registry/image_pull.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/staging/image/lan_registry.hpp"
#include "modules/staging/image_use.hpp"
#include "modules/arrival/activity.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::staging";

/// The "image" activity of one staging: detail lines of its steps, and pull
/// progress at most once a second when it belongs to an operation.
class ImageActivity {
 public:
  // last_ starts at construction, so any progress item arriving within the first second is
  // dropped.
  ImageActivity(module::ModuleContextPtr ctx, std::string image, std::optional<std::string> operation_id)
      : ctx_(std::move(ctx)),
        image_(std::move(image)),
        operation_id_(std::move(operation_id)),
        last_(rt::now(ctx_->clock)) {}

  void announce(std::string_view detail) {
    // Announcing also resets the progress clock, so no progress line follows a step line within a
    // second.
    last_ = rt::now(ctx_->clock);
    arrival::emit_stage_phase_activity(*ctx_, "pulling_image", detail, "", image_, operation_id_);
  }

  void progress(const docker::PullProgress& item) {
    // Without an operation id no progress is reported at all; only announce lines are emitted.
    if (!operation_id_) return;
    const auto now = rt::now(ctx_->clock);
    // Example: items arriving 0.3 s, 0.9 s and 1.2 s after the last emission produce a single
    // line, at 1.2 s, which becomes the new reference point.
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    arrival::emit_stage_phase_activity(*ctx_, "pulling_image", format_pull_progress(item), "", image_, operation_id_);
  }

 private:
  module::ModuleContextPtr ctx_;
  std::string image_;
  std::optional<std::string> operation_id_;
  rt::TimePoint last_;
};

using ActivityPtr = std::shared_ptr<ImageActivity>;

registry::PullItemFn progress_of(const ActivityPtr& activity) {
  // The callback holds its own shared pointer, so the activity stays alive for as long as the pull
  // may call it.
  return [activity](const docker::PullProgress& item) { activity->progress(item); };
}

/// Docker's certificates of the registry: the controller CA, this worker's
/// client certificate and its key (private).
std::expected<void, std::string> write_registry_certs(std::string address) {
  // The identity is loaded again on each LAN pull, so the files written below match the identity
  // on disk at that moment.
  auto identity = identity::load_worker_identity(identity::resolve_identity_dir());
  if (!identity) return std::unexpected("load worker identity: " + identity.error().to_string());
  const auto dir = docker_certs_root() / address;
  if (auto w = write_docker_certs_file(dir / "ca.crt", identity->ca_pem, false); !w) return w;
  if (auto w = write_docker_certs_file(dir / "client.cert", identity->cert_pem, false); !w) return w;
  // The key is written last and as a private file; if an earlier write fails, the function returns
  // before reaching it.
  return write_docker_certs_file(dir / "client.key", identity->key_pem, true);
}

// Plain functions for the blocking pool.
void mark_use(std::filesystem::path runtime_dir, std::string image) { record_image_use(runtime_dir, image); }
std::optional<ImageAlias> find_alias(std::filesystem::path runtime_dir, std::string image) {
  return read_image_alias(runtime_dir, image);
}
std::expected<void, std::string> keep_alias(std::filesystem::path runtime_dir, ImageAlias alias) {
  return write_image_alias(runtime_dir, alias);
}

asio::awaitable<std::expected<std::string, std::string>> pull_from_lan(module::ModuleContextPtr ctx,
                                                                      EngineImageServices services,
                                                                      docker::DockerClient client, std::string image,
                                                                      LanRegistrySource source,
                                                                      ActivityPtr activity) {
  using Result = std::expected<std::string, std::string>;
  activity->announce("pulling from LAN image registry");
  // The host becomes a path component under the certificates root, so a slash, backslash or NUL
  // byte is refused before any file is written.
  if (source.host.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    co_return Result(std::unexpected(std::string("invalid registry host")));
  }
  const std::string address = lan_registry_address(source.host, source.port);
  // The certificates must be in place before the pull, because the daemon uses that directory when
  // it connects to the registry.
  auto written = co_await rt::offload(write_registry_certs, address);
  if (!written) co_return Result(std::unexpected(written.error()));
  auto lan_ref = lan_registry_reference(address, image);
  if (!lan_ref) co_return Result(std::unexpected(lan_ref.error()));
  const std::string lan_reference = *lan_ref;

  // A local copy, so a renewal below replaces only this attempt's grant.
  std::string grant = source.grant;
  // Named locals: GCC 12 mishandles owning temporaries in a co_await.
  std::optional<docker::RegistryAuth> auth = lan_registry_credentials(grant);
  registry::PullItemFn on_item = progress_of(activity);
  auto pulled = co_await registry::pull_docker_image(client, lan_reference, auth, on_item);
  // Only an authorisation failure triggers a renewal; any other pull error goes straight to the
  // failure return.
  if (!pulled && is_authorization_failure(pulled.error())) {
    // The refresh entry names the serving node, the kind "registry" and the refused grant; its two
    // middle fields are left empty.
    auto entry = std::make_shared<GrantRefreshEntry>(source.servingNodeId, "registry", std::nullopt, std::nullopt,
                                                     grant);
    auto renewed = co_await refresh_transfer_grant(entry, grant, ctx, services.grant_refresh);
    if (!renewed) co_return Result(std::unexpected(renewed.error().to_string()));
    grant = *renewed;
    auth = lan_registry_credentials(grant);
    // Renewed once: a second refusal ends the attempt.
    pulled = co_await registry::pull_docker_image(client, lan_reference, auth, on_item);
  }
  if (!pulled) co_return Result(std::unexpected(pulled.error()));

  // The image is inspected by its LAN reference to read its immutable id, before that reference is
  // removed below.
  auto inspected = co_await client.inspect_image(lan_reference);
  if (!inspected) co_return Result(std::unexpected("inspect pulled LAN image: " + inspected.error().to_string()));
  if (inspected->id.empty()) co_return Result(std::unexpected(std::string("pulled LAN image has no immutable id")));
  const std::string image_id = inspected->id;

  CanonicalTag named = canonical_tag(image);
  // Tagging the image under the repository and tag from canonical_tag gives it a name derived from
  // the asked reference, so the removal below drops only the LAN name.
  auto tagged = co_await client.tag_image(lan_reference, named.repo, named.tag);
  if (!tagged) co_return Result(std::unexpected("tag canonical image: " + tagged.error().to_string()));
  // The image keeps its canonical name; the LAN name was only for the pull.
  docker::RemoveImageOptions default_removal;
  (void)co_await client.remove_image(lan_reference, default_removal);

  ImageAlias alias;
  alias.canonical = image;
  alias.image_id = image_id;
  auto kept = co_await rt::offload(keep_alias, ctx->runtime_dir, alias);
  // A failed alias write only loses the shortcut for a later staging; this pull still returns the
  // image id.
  if (!kept) {
    log::warn(kTarget, "could not persist LAN image alias", {{"image", image}, {"error", kept.error()}});
  }
  docker::DockerConnection connection = client;
  co_await registry::emit_images_event(*ctx, std::move(connection));
  co_return Result(image_id);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> stage_engine_image(module::ModuleContextPtr ctx,
                                                                           EngineImageServices services,
                                                                           std::string image,
                                                                           std::optional<LanRegistrySource> source,
                                                                           std::optional<std::string> operation_id) {
  using Result = std::expected<std::string, std::string>;
  // The reference names Engine API paths and the use marker: refused
  // before either, whatever Docker would make of it.
  if (auto checked = docker::check_image_reference(image); !checked) {
    co_return Result(std::unexpected(checked.error().to_string()));
  }
  // A process-wide connection is reused when one is given; otherwise a new one is made from the
  // environment for this call only.
  docker::DockerConnection connection = services.docker ? *services.docker : docker::connect_docker();
  if (!connection) co_return Result(std::unexpected(connection.error()));
  docker::DockerClient client = *connection;
  // The marker is written before any lookup, so even an image that is already present is recorded
  // as used now.
  co_await rt::offload(mark_use, ctx->runtime_dir, image);

  auto present = co_await client.inspect_image(image);
  // An image present under the asked reference is returned as given, and the alias is not
  // consulted.
  if (present) co_return Result(image);
  auto alias = co_await rt::offload(find_alias, ctx->runtime_dir, image);
  // An alias counts only while its recorded id is still in the daemon; otherwise staging goes on
  // to a pull.
  if (alias) {
    const std::string image_id = alias->image_id;
    auto aliased = co_await client.inspect_image(image_id);
    if (aliased) co_return Result(image_id);
  }

  // Created only here, so staging an image that is already present emits no activity.
  auto activity = std::make_shared<ImageActivity>(ctx, image, std::move(operation_id));
  std::vector<std::string> errors;
  if (source) {
    LanRegistrySource lan = *source;
    auto pulled = co_await pull_from_lan(ctx, services, client, image, std::move(lan), activity);
    if (pulled) co_return pulled;
    // A LAN failure never ends staging: it is logged, kept for the final message, and the upstream
    // pull follows.
    log::warn(kTarget, "LAN image pull failed; falling back upstream", {{"image", image}, {"error", pulled.error()}});
    errors.push_back("LAN registry: " + pulled.error());
  }

  activity->announce("pulling from registry");
  // No credentials are sent to the upstream registry.
  std::optional<docker::RegistryAuth> anonymous;
  registry::PullItemFn on_item = progress_of(activity);
  auto pulled = co_await registry::pull_docker_image(client, image, anonymous, on_item);
  if (pulled) {
    // The asked reference is returned here, not an image id, since the pull was made by that
    // reference.
    co_await registry::emit_images_event(*ctx, std::move(connection));
    co_return Result(image);
  }
  errors.push_back("upstream registry: " + pulled.error());
  std::string joined;
  for (const auto& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  // Example: "All engine image sources failed for repo:v1: LAN registry: invalid registry host;
  // upstream registry: {pull error}".
  co_return Result(std::unexpected("All engine image sources failed for " + image + ": " + joined));
}

asio::awaitable<std::expected<void, module::ModuleError>> stage_engine_for_operation(module::ModuleContextPtr ctx,
                                                                                    EngineImageServices services,
                                                                                    StageEngine engine,
                                                                                    std::string operation_id) {
  // The id is always present here, so steps and progress are reported as that operation's
  // activity.
  std::optional<std::string> id = std::move(operation_id);
  auto staged = co_await stage_engine_image(std::move(ctx), std::move(services), std::move(engine.dockerImage),
                                            std::move(engine.source), std::move(id));
  // The staging error text is kept unchanged and wrapped as a failure of kind failed.
  if (!staged) co_return std::unexpected(module::ModuleError::failed(std::move(staged.error())));
  co_return std::expected<void, module::ModuleError>{};
}

}  // namespace mrvn::staging
