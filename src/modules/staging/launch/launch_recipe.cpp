/*
 * Runs `cmd:launch_recipe` in a fixed order. It decodes and checks the payload, checks the cache,
 * reads the args map, stages the model and picks a runtime. Then it stages the image (Docker) or
 * requires a digest (process) and resolves a local GGUF file if a mapping needs one. A bounded
 * loop then probes a free port, maps the arguments, checks the bind mount and asks the runtime to
 * launch. A port conflict moves the next probe past the port that failed. On success the engine's
 * route and metrics target are registered, its served model name is queried, and the reply is
 * returned. Steps in `LaunchSteps` may replace the default stage reporting, runtime selection and
 * GGUF resolution.
 */
#include "modules/staging/launch/launch_recipe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "args_map/arg_mapping.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "engine_metrics/engine_sample.hpp"
#include "failure_classifier/failure_classifier.hpp"
#include "http/http_client.hpp"
#include "json/parse.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "module/failure_kind.hpp"
#include "module/worker_events.hpp"
#include "lib/unique_fd.hpp"
#include "modules/staging/engine/select_engine_runtime.hpp"
#include "modules/staging/launch/local_gguf.hpp"
#include "modules/staging/runtime/process_engine_runtime.hpp"

namespace mrvn::staging::launch {

namespace {

using module::ModuleError;
using module::ModuleResult;

// Bounds the /v1/models query; when it runs out, the reply carries a null servedModelName.
constexpr auto kModelsQueryTimeout = std::chrono::seconds(5);
constexpr std::string_view kLogTarget = "gpu_morvane_worker::launch";

// `worker:activity` {nodeId, activity: null} without an operation id.
void report_activity_cleared(const module::ModuleContext& ctx) {
  module::emit_operation_activity(ctx.outbound, ctx.node_id, std::nullopt, std::nullopt);
}

bool port_binds(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(fd.get(), 128) == 0;
}

// A clock set before the epoch gives 0; the value only makes workload names differ between
// attempts.
std::int64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

// Every failure (no client, a transport error, a non-2xx status, a body without a string
// `data[0].id`) gives null JSON, so the launch still succeeds.
boost::asio::awaitable<json::Value> query_served_model_name(std::string host, std::uint16_t port) {
  http::HttpClientOptions options;
  options.timeout = kModelsQueryTimeout;
  auto client = http::HttpClient::create(options);
  if (!client) co_return json::Value();
  http::HttpRequest request;
  request.url = "http://" + host + ":" + std::to_string(port) + "/v1/models";
  request.max_body = 4 * 1024 * 1024;
  auto answer = co_await client->get(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return json::Value();
  auto name = served_model_name_from(answer->body);
  co_return name ? json::Value(*name) : json::Value();
}

// The route is keyed by host port and skipped when there is no table or its lock is poisoned.
void register_engine(const LaunchServices& services, const LaunchRecipePayload& p,
                     const staging::runtime::LaunchedEngine& engine, std::uint16_t port) {
  if (services.routes) {
    auto guard = services.routes->lock();
    if (!guard.poisoned()) guard.routes().insert_or_assign(port, gateway::EngineRoute{engine.workload_id, engine.engine_host});
  }
  const auto profile = engine_metrics::classify_engine_metrics_profile(p.engine.name.value_or(""), p.engine.dockerImage);
  if (profile) {
    std::vector<std::uint32_t> gpus;
    // GPU ids above the 32-bit range are left out of the metrics entry: 5000000000 is dropped, 3
    // is kept.
    for (auto g : p.gpuIds) {
      if (g <= std::numeric_limits<std::uint32_t>::max()) gpus.push_back(static_cast<std::uint32_t>(g));
    }
    auto registry = services.engine_metrics->lock();
    registry->insert_or_assign(engine.workload_id, engine_metrics::EngineMetricsEntry{engine.workload_id, engine.engine_host,
                                                                                        std::move(gpus), port, profile});
  } else {
    // No metrics profile: any entry left under this workload id is removed, so no old target stays
    // registered.
    services.engine_metrics->remove(engine.workload_id);
  }
}

}  // namespace

std::optional<std::uint16_t> choose_host_port(std::uint16_t start) {
  // Start 8001 gives limit 9001, so 8001 to 9000 are probed; start 65000 gives limit 65535. The
  // 32-bit counter cannot wrap around at 65535.
  const std::uint32_t limit = start < 64536 ? static_cast<std::uint32_t>(start) + 1000 : 65535;
  for (std::uint32_t port = start; port < limit; ++port) {
    if (port_binds(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

std::string image_repository(std::string_view image) {
  // A digest is cut first; then a colon counts as a tag only after the last slash.
  // "ns/vllm:0.5@sha256:abc" gives "ns/vllm", and "host:5000/vllm" is kept whole.
  if (const auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) image = image.substr(0, colon);
  return std::string(image);
}

bool engine_action_applies(const EnginePolicyAction& action, std::string_view runtime_name,
                           std::string_view engine_name, std::string_view docker_image) {
  // Any runtime name other than "process" counts as Docker, and an action that lists no runtimes
  // never applies.
  const auto wanted = runtime_name == "process" ? EngineRuntimeName::Process : EngineRuntimeName::Docker;
  bool runtime_ok = false;
  for (auto r : action.cuda_device_order.runtimes) runtime_ok = runtime_ok || r == wanted;
  if (!runtime_ok) return false;
  const std::string repo = image_repository(docker_image);
  std::vector<std::string_view> parts;
  // Splits the repository at each slash. The last piece runs to the end because `substr` with npos
  // takes the rest.
  for (std::size_t start = 0;;) {
    const auto slash = repo.find('/', start);
    parts.push_back(std::string_view(repo).substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A family matches when it is "*", or equals the engine name, the whole repository or any one of
  // its segments, ignoring ASCII case. Image "ns/vllm-openai:v1" matches family "VLLM-OpenAI".
  for (const auto& family : action.cuda_device_order.engine_families) {
    if (family == "*") return true;
    if (text::equals_ignore_ascii_case(family, engine_name) || text::equals_ignore_ascii_case(family, repo)) return true;
    for (auto part : parts) {
      if (text::equals_ignore_ascii_case(family, part)) return true;
    }
  }
  return false;
}

std::optional<std::string> ollama_gpu_overhead(const LaunchRecipePayload& payload) {
  // The test is written as `!(x > 0)` so that NaN also counts as no reservation.
  if (!payload.vram || !(payload.vram->reserved_per_gpu_gb > 0)) return std::nullopt;
  // Looks for "ollama" in the engine name and the image together, lowercased.
  const std::string who = text::ascii_lower(payload.engine.name.value_or("") + " " + payload.engine.dockerImage);
  if (who.find("ollama") == std::string::npos) return std::nullopt;
  // GiB to bytes, rounded: 1.5 gives 1610612736.
  const double bytes = std::round(payload.vram->reserved_per_gpu_gb * 1073741824.0);
  std::uint64_t value = 0;
  // Clamps before the conversion: a negative or NaN value gives 0, and 2^64 or more saturates at
  // the 64-bit maximum.
  if (!(bytes >= 0)) {
    value = 0;
  } else if (bytes >= 18446744073709551616.0) {
    value = std::numeric_limits<std::uint64_t>::max();
  } else {
    value = static_cast<std::uint64_t>(bytes);
  }
  return "OLLAMA_GPU_OVERHEAD=" + std::to_string(value);
}

std::vector<std::string> build_launch_env(const LaunchRecipePayload& payload, std::string_view runtime_name,
                                          const std::string& engine_root,
                                          const std::vector<std::pair<std::string, std::string>>& mapped_env) {
  // The offline switches keep the engine on the staged cache under HF_HOME.
  std::vector<std::string> env = {"HF_HOME=" + engine_root, "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
  for (const auto& [name, value] : mapped_env) env.push_back(name + "=" + value);
  for (const auto& action : payload.engineActions) {
    if (!engine_action_applies(action, runtime_name, payload.engine.name.value_or(""), payload.engine.dockerImage)) {
      continue;
    }
    // Each action that applies first removes any earlier CUDA_DEVICE_ORDER entry, including one
    // from the env mappings, so at most one entry remains.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("CUDA_DEVICE_ORDER="); });
    env.push_back("CUDA_DEVICE_ORDER=PCI_BUS_ID");
  }
  if (auto overhead = ollama_gpu_overhead(payload)) env.push_back(std::move(*overhead));
  return env;
}

std::optional<std::string> served_model_name_from(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto data = value->find("data");
  if (data == value->end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto& first = (*data)[0];
  if (!first.is_object()) return std::nullopt;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

boost::asio::awaitable<ModuleResult> run_launch_recipe(json::Value payload_value, module::ModuleContextPtr ctx,
                                                       const LaunchServices& services) {
  const LaunchSteps& steps = services.steps;
  // Decoding checks only the JSON's shape. Its failure and a bad failure pattern both answer as a
  // bad payload.
  auto decoded = decode_launch_recipe_payload(payload_value);
  if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  const LaunchRecipePayload& p = *decoded;
  if (auto invalid = failure_classifier::validate_failure_patterns(p.engine.failurePatterns)) {
    co_return std::unexpected(ModuleError::bad_payload(*invalid));
  }
  // From the cache check on, every end of the command first clears the
  // stage activity (before its answer leaves).
  struct ClearActivity {
    // The destructor runs on every `co_return` from here on, success or failure, so the activity
    // is cleared before the answer is sent.
    const LaunchSteps& steps;
    const module::ModuleContext& ctx;
    ~ClearActivity() {
      if (steps.report_cleared) {
        steps.report_cleared(ctx);
      } else {
        report_activity_cleared(ctx);
      }
    }
  } clear_activity{steps, *ctx};
  if (steps.check_models_cache) {
    // An unusable cache fails with the Storage kind, before anything is staged.
    if (auto unusable = steps.check_models_cache(*ctx)) co_return std::unexpected(module::failure_with_kind(*unusable, module::FailureKind::Storage));
  }

  std::optional<args_map::ArgMappings> mappings;
  // An args map that does not read is logged and then treated as absent, which gives the
  // missing-args-map failure below.
  if (p.engine.argsMap) {
    auto read = args_map::read_engine_args_map(*p.engine.argsMap);
    if (read) {
      mappings = std::move(*read);
    } else {
      log::warn(kLogTarget, "engine args map does not read",
                {{"engine", p.engine.name.value_or("")}, {"error", read.error()}});
    }
  }
  if (!mappings) co_return std::unexpected(ModuleError::failed(missing_args_map_message(p.engine)));
  // "/health" is used when the health check is absent or does not read; only its path is used
  // here.
  std::string health_path = "/health";
  if (auto health = parse_engine_health_check(p.engine.healthCheck)) health_path = health->path;

  // Both required steps are checked before staging, so no model is staged for a launch that cannot
  // proceed.
  if (!steps.stage_model) co_return std::unexpected(module::failure_with_kind("model staging is not available", module::FailureKind::Transfer));
  // No engine is given a host directory the bind-mount policy did not see.
  if (!steps.check_bind_mount) co_return std::unexpected(ModuleError::failed("the bind-mount policy is not available"));
  auto roots = co_await steps.stage_model(p.model, p.hfToken, p.sourcePlan, ctx);
  if (!roots) co_return std::unexpected(module::failure_with_kind(roots.error(), module::FailureKind::Transfer));

  // `steps.select_runtime`, when set, replaces the default choice over `services.engines`.
  auto runtime = steps.select_runtime ? steps.select_runtime() : staging::engine::select_engine_runtime(services.engines);
  if (!runtime) co_return std::unexpected(module::failure_with_kind(runtime.error(), module::FailureKind::EngineRuntime));
  const std::string runtime_name((*runtime)->name());

  std::string image = p.engine.dockerImage;
  // Docker launches the local reference returned by image staging. Other runtimes keep the image
  // as given, but it must pass `require_engine_image_digest`.
  if (runtime_name == "docker") {
    if (!steps.stage_engine_image) co_return std::unexpected(module::failure_with_kind("engine image staging is not available", module::FailureKind::EngineImage));
    auto staged = co_await steps.stage_engine_image(p.engine.dockerImage, p.engine.source, ctx);
    if (!staged) co_return std::unexpected(module::failure_with_kind(staged.error(), module::FailureKind::EngineImage));
    image = *staged;
  } else if (auto ok = staging::runtime::require_engine_image_digest(p.engine.dockerImage); !ok) {
    co_return std::unexpected(module::failure_with_kind(ok.error().to_string(), module::FailureKind::EngineRuntime));
  }
  if (steps.report_phase) {
    steps.report_phase(*ctx, "launching", p);
  } else {
    // "launching" is no staging phase: its activity is null.
    report_activity_cleared(*ctx);
  }

  std::optional<std::string> local_file;
  bool wants_local_file = false;
  // The GGUF file is resolved once, before the port loop, and only when some mapping takes its
  // value from `ModelLocalFile`.
  for (const auto& [key, m] : *mappings) wants_local_file = wants_local_file || m.source == args_map::ArgSource::ModelLocalFile;
  if (wants_local_file) {
    auto resolved = steps.resolve_local_gguf_file ? steps.resolve_local_gguf_file(p.model, *roots, runtime_name)
                                                  : resolve_local_gguf_file(p.model, *roots, runtime_name);
    if (!resolved) co_return std::unexpected(ModuleError::failed(resolved.error()));
    local_file = *resolved;
  }

  std::uint16_t start = services.first_port;
  // Each attempt rebuilds the arguments, the mount and the request because the request is moved
  // into `launch`. Example: a conflict on 8001 makes the next probe start at 8002.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const auto port = choose_host_port(start);
    if (!port) co_return std::unexpected(module::failure_with_kind("no free host port available", module::FailureKind::EngineRuntime));
    args_map::ArgMapInputs inputs;
    inputs.recipe_params = &p.recipeParams;
    inputs.hf_repo = p.model.hfRepo;
    inputs.local_file = local_file;
    inputs.host_port = *port;
    inputs.gpu_count = p.gpuIds.size();
    inputs.fixed_args = p.fixedArgs;
    if (p.vram) inputs.vram = args_map::VramShare{p.vram->physical_per_gpu_gb, p.vram->reserved_per_gpu_gb};
    auto mapped = args_map::map_engine_args(*mappings, inputs);

    std::string host_root = roots->host_root;
    std::string engine_root = roots->engine_root;
    // The bind-mount policy returns the mount that is used; its refusal carries its own failure
    // kind.
    auto checking = steps.check_bind_mount(std::move(host_root), std::move(engine_root));
    auto mount = co_await std::move(checking);
    if (!mount) co_return std::unexpected(module::failure_with_kind(mount.error().message, mount.error().kind_code));
    staging::runtime::EngineLaunchRequest request(ctx->clock);
    // The millisecond suffix keeps workload names from different launches apart.
    request.workload_name = p.name + "-" + std::to_string(unix_millis());
    request.engine = p.engine.name.value_or("");
    request.requested_image = p.engine.dockerImage;
    request.image = image;
    request.gpu_ids = p.gpuIds;
    request.env = build_launch_env(p, runtime_name, roots->engine_root, mapped.env);
    request.args = std::move(mapped.args);
    if (p.engine.processCommand) request.command = args_map::split_words(*p.engine.processCommand);
    request.model_mount = std::move(*mount);
    request.health_path = health_path;
    request.host_port = *port;
    auto launched = co_await (*runtime)->launch(std::move(request), module::share_module_context(*ctx));
    if (!launched) {
      const auto& error = launched.error();
      // A conflict on the last attempt or on port 65535 ends the launch. Other failures keep their
      // own message, and the Failed kind also keeps its kind code.
      if (error.kind == staging::runtime::EngineLaunchError::Kind::PortConflict) {
        if (attempt + 1 < kPortAttempts && *port < 65535) {
          start = static_cast<std::uint16_t>(*port + 1);
          continue;
        }
        co_return std::unexpected(module::failure_with_kind("host port conflict", module::FailureKind::EngineRuntime));
      }
      if (error.kind == staging::runtime::EngineLaunchError::Kind::Failed) {
        co_return std::unexpected(module::failure_with_kind(error.message, error.kind_code));
      }
      co_return std::unexpected(ModuleError::failed(error.message));
    }
    // The route and metrics target are registered before the name query, so a failed query does
    // not leave the engine unregistered.
    register_engine(services, p, *launched, *port);
    json::Value served = co_await query_served_model_name(launched->engine_host, *port);
    json::Value reply = json::Value::object();
    reply["workloadId"] = launched->workload_id;
    // `dockerContainerId` repeats the workload id for every runtime.
    reply["dockerContainerId"] = launched->workload_id;
    reply["apiPort"] = *port;
    reply["servedModelName"] = std::move(served);
    reply["engineHost"] = launched->engine_host;
    co_return reply;
  }
  // The same answer as a conflict on the last attempt.
  co_return std::unexpected(module::failure_with_kind("host port conflict", module::FailureKind::EngineRuntime));
}

}  // namespace mrvn::staging::launch
