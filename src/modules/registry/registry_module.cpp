/*
 * Worker module that owns the registry switch and engine-image staging. Disabling only clears the
 * shared switch. Enabling first requires a Docker connection and a passing containerd image-store
 * check; only then does it set the switch and emit the node's image list. Staging pulls an image
 * anonymously through Docker and then emits the list the same way. The capability is always
 * available, and its detail reports the switch.
 */
#include "modules/registry/registry_module.hpp"

#include <span>
#include <utility>

#include "containerd/containerd_socket.hpp"
#include "module/worker_events.hpp"
#include "modules/registry/image_pull.hpp"
#include "modules/registry/image_reference.hpp"
#include "modules/registry/image_store_probe.hpp"
#include "modules/registry/images_event.hpp"

namespace mrvn::registry {

namespace asio = boost::asio;

boost::asio::awaitable<void> emit_images_event(const module::ModuleContext& ctx, docker::DockerConnection docker) {
  // No Docker connection means no event and no error.
  if (!docker) co_return;
  docker::DockerClient client = std::move(*docker);
  std::string node_id = ctx.node_id;
  auto listing = collect_images_event_payload(std::move(client), std::move(node_id));
  auto payload = co_await std::move(listing);
  // A failed listing is dropped silently; only a payload is emitted.
  if (payload) module::emit_worker_event(ctx.outbound, kImagesEventType, *payload);
}

namespace {

json::Value config_reply(bool enabled, std::string detail) {
  json::Value reply = json::Value::object();
  reply["enabled"] = enabled;
  // ready mirrors enabled, since an enabled switch has already passed the store check.
  reply["ready"] = enabled;
  reply["detail"] = std::move(detail);
  return reply;
}

class RegistryModule final : public module::WorkerModule {
 public:
  explicit RegistryModule(RegistryServices services) : services_(std::move(services)) {}

  std::string_view name() const override { return "registry"; }
  std::span<const std::string_view> commands() const override { return kRegistryCommands; }

  asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                               module::ModuleContextPtr ctx) override {
    // Any command outside these two answers unavailable, naming the command.
    if (command_type == "cmd:registry_config") co_return co_await registry_config(std::move(payload), std::move(ctx));
    if (command_type == "cmd:stage_engine_image") {
      co_return co_await stage_engine_image(std::move(payload), std::move(ctx));
    }
    co_return std::unexpected(module::ModuleError::unavailable("registry owns no command " + command_type));
  }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    (void)ctx;
    const bool on = services_.enabled->load(std::memory_order_acquire);
    return {.name = "registry", .available = true,
            .detail = std::string(on ? kRegistryEnabledDetail : kRegistryDisabledDetail)};
  }

 private:
  docker::DockerConnection docker() const {
    // The shared connection is copied when configured; otherwise each call connects anew from the
    // environment.
    if (services_.docker) return *services_.docker;
    return docker::connect_docker();
  }

  asio::awaitable<module::ModuleResult> registry_config(json::Value payload, module::ModuleContextPtr ctx) {
    const auto field = payload.is_object() ? payload.find("enabled") : payload.end();
    if (!payload.is_object() || field == payload.end() || !field->is_boolean()) {
      co_return std::unexpected(module::ModuleError::bad_payload("enabled is required"));
    }
    // Disabling needs no Docker or containerd and always succeeds.
    if (!field->get<bool>()) {
      services_.enabled->store(false, std::memory_order_release);
      co_return config_reply(false, std::string(kRegistryDisabledDetail));
    }
    docker::DockerConnection connection = docker();
    // Without Docker the store cannot be checked, which is reported as the
    // no-containerd-image-store failure.
    if (!connection) co_return std::unexpected(module::ModuleError::failed(std::string(kNoContainerdImageStore)));
    docker::DockerClient client = *connection;
    std::vector<std::string> sockets =
        services_.containerd_sockets ? *services_.containerd_sockets : containerd::find_containerd_socket();
    auto check = check_containerd_image_store(std::move(client), std::move(sockets), {.clock = ctx->clock});
    auto checked = co_await std::move(check);
    // A failed check leaves the switch as it was, so a switch that is already on stays on.
    if (!checked) co_return std::unexpected(module::ModuleError::failed(checked.error()));
    // The switch is set before the images event is emitted, and the reply's detail is the check's
    // own text.
    services_.enabled->store(true, std::memory_order_release);
    co_await emit_images_event(*ctx, std::move(connection));
    co_return config_reply(true, std::move(*checked));
  }

  asio::awaitable<module::ModuleResult> stage_engine_image(json::Value payload, module::ModuleContextPtr ctx) {
    const auto field = payload.is_object() ? payload.find("image") : payload.end();
    if (!payload.is_object() || field == payload.end() || !field->is_string() ||
        field->get_ref<const std::string&>().find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      co_return std::unexpected(module::ModuleError::bad_payload("image is required"));
    }
    const std::string image = field->get<std::string>();
    docker::DockerConnection connection = docker();
    if (!connection) co_return std::unexpected(module::ModuleError::unavailable("docker: " + connection.error()));
    docker::DockerClient client = *connection;
    // Left empty, so the pull uses no registry credentials.
    std::optional<docker::RegistryAuth> anonymous;
    auto pulled = co_await pull_docker_image(std::move(client), image, anonymous);
    if (!pulled) co_return std::unexpected(module::ModuleError::failed(std::move(pulled.error())));
    // The event follows a successful pull only.
    co_await emit_images_event(*ctx, std::move(connection));
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    co_return reply;
  }

  RegistryServices services_;
};

}  // namespace

module::WorkerModulePtr new_registry_module(RegistryServices services) {
  return std::make_shared<RegistryModule>(std::move(services));
}

}  // namespace mrvn::registry
