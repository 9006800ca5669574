/*
 * Launches an app container: run_launch checks the payload, reads dataRoot from the node manifest,
 * judges the bind texts, and gathers the bind policy through the Docker connection. Next,
 * prepare_app_data_dir runs on the blocking pool to make the private data directory. Only once
 * that directory exists is the connection's error checked. The resolved directory is passed to
 * build_app_container_body. When a network is named, ensure_network inspects it or creates it from
 * build_app_network_body. Then the container is created and started, and a failed start
 * force-removes it again. The reply carries only the container id.
 */
#include "modules/apps/app_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "bind_policy/bind_mount.hpp"
#include "lib/files.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "module/failure_kind.hpp"
#include "modules/host/host_paths.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/weights/manifest.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::apps {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

module::ModuleError failed(std::string text) { return module::ModuleError::failed(std::move(text)); }

// A bind-mount refusal as the command's error: its text, and the storage
// failure kind when the storage is at fault.
module::ModuleError refusal_error(const bind_policy::BindMountRefusal& refusal) {
  // A refusal blamed on storage carries FailureKind::Storage; every other refusal is a plain
  // failure with the same text.
  std::string text = bind_policy::describe_bind_mount_refusal(refusal);
  if (refusal.storage_fault()) return module::failure_with_kind(std::move(text), module::FailureKind::Storage);
  return failed(std::move(text));
}

std::string outside_text(const fs::path& resolved, const fs::path& apps_root) {
  return "refusing to bind " + host::path_text(resolved) + ": it resolves outside " + host::path_text(apps_root);
}

}  // namespace

// The errno from open_from_root becomes an IoError. The descriptor is moved out, so the caller
// owns it and closes it.
IoResult<UniqueFd> open_dir_without_links(const fs::path& path) {
  auto dir = files::open_from_root(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(IoError::from_errno(dir.error()));
  return std::move(*dir);
}

namespace {

json::Value string_array(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

module::ModuleError bad(std::string text) { return module::ModuleError::bad_payload(std::move(text)); }

// Makes sure `network` exists: inspected, created when missing, inspected
// again when the create fails (another launch may have made it).
asio::awaitable<std::expected<void, module::ModuleError>> ensure_network(docker::DockerClient client,
                                                                         std::string network) {
  // An existing network is used as it is; its settings are never compared with
  // build_app_network_body.
  auto present = co_await client.inspect_network(network);
  if (present) co_return std::expected<void, module::ModuleError>();
  json::Value body = build_app_network_body(network);
  auto created = co_await client.create_network_from(std::move(body));
  if (created) co_return std::expected<void, module::ModuleError>();
  // A failed create followed by a successful inspect counts as success. Only when both fail is the
  // error reported, and it is the create's error, not the inspect's.
  auto again = co_await client.inspect_network(network);
  if (again) co_return std::expected<void, module::ModuleError>();
  co_return std::unexpected(failed("cannot create the network " + network + ": " + created.error().to_string()));
}

}  // namespace

json::Value build_app_container_body(const AppLaunchPayload& launch, const std::string& data_dir) {
  json::Value body = json::Value::object();
  body["Image"] = launch.image;
  json::Value env = json::Value::array();
  for (const auto& [key, value] : launch.env) env.push_back(key + "=" + value);  // std::map: sorted by key bytes
  body["Env"] = std::move(env);
  if (launch.command) body["Cmd"] = string_array(*launch.command);
  json::Value exposed = json::Value::object();
  json::Value bindings = json::Value::object();
  if (launch.containerPort) {
    const std::string key = std::to_string(*launch.containerPort) + "/tcp";
    exposed[key] = json::Value::object();
    if (launch.hostPort) {
      json::Value binding = json::Value::object();
      binding["HostIp"] = "0.0.0.0";
      binding["HostPort"] = std::to_string(*launch.hostPort);
      json::Value list = json::Value::array();
      list.push_back(std::move(binding));
      bindings[key] = std::move(list);
    }
  }
  body["ExposedPorts"] = std::move(exposed);

  json::Value host = json::Value::object();
  // The body always holds exactly one bind, data_dir:containerDataPath. run_launch refuses a ':'
  // in the source beforehand, because Docker would split the text there.
  host["Binds"] = string_array({data_dir + ":" + launch.containerDataPath});
  host["PortBindings"] = std::move(bindings);
  json::Value restart = json::Value::object();
  restart["Name"] = launch.restartPolicy;
  host["RestartPolicy"] = std::move(restart);
  if (launch.network) host["NetworkMode"] = *launch.network;
  if (!launch.extraHosts.empty()) host["ExtraHosts"] = string_array(launch.extraHosts);
  // json-file rotation caps each container's logs at three files of 10m each.
  json::Value log_options = json::Value::object();
  log_options["max-size"] = "10m";
  log_options["max-file"] = "3";
  json::Value log = json::Value::object();
  log["Type"] = "json-file";
  log["Config"] = std::move(log_options);
  host["LogConfig"] = std::move(log);
  body["HostConfig"] = std::move(host);

  // NetworkingConfig names the same network as NetworkMode. It carries an alias only when
  // networkAlias is given, and without a network neither key is written.
  if (launch.network) {
    json::Value endpoint = json::Value::object();
    if (launch.networkAlias) endpoint["Aliases"] = string_array({*launch.networkAlias});
    json::Value endpoints = json::Value::object();
    endpoints[*launch.network] = std::move(endpoint);
    json::Value networking = json::Value::object();
    networking["EndpointsConfig"] = std::move(endpoints);
    body["NetworkingConfig"] = std::move(networking);
  }
  return body;
}

// Every field except Name is fixed, so all app networks are created with the same settings. An
// empty Driver leaves the choice of driver to the daemon.
json::Value build_app_network_body(const std::string& network) {
  json::Value body = json::Value::object();
  body["Name"] = network;
  body["CheckDuplicate"] = false;
  body["Driver"] = "";
  body["Internal"] = false;
  body["Attachable"] = false;
  body["Ingress"] = false;
  body["IPAM"] = json::Value::object();
  body["EnableIPv6"] = false;
  body["Options"] = json::Value::object();
  body["Labels"] = json::Value::object();
  return body;
}

std::expected<fs::path, module::ModuleError> prepare_app_data_dir(fs::path data_root, std::string subdir,
                                                                 bind_policy::BindPolicy policy) {
  std::error_code ec;
  // A relative dataRoot is made absolute against the process's working directory. If that fails,
  // it is reported as a create failure.
  const fs::path root = fs::absolute(data_root, ec);
  if (ec) return std::unexpected(failed("cannot create " + host::path_text(data_root / subdir) + ": " + ec.message()));
  // The directory must end up at or under root/apps. This is checked on resolved paths, never on
  // the subdir text.
  const fs::path apps_root = root / "apps";
  const fs::path dir = root / subdir;
  const std::string dir_text = host::path_text(dir);

  // Judge the path the directory would have before creating anything: its
  // nearest existing ancestor resolved, the rest appended.
  auto would_be = paths::would_be_path(dir);
  if (!would_be) {
    return std::unexpected(
        failed("refusing to bind-mount " + dir_text + ": " + paths::describe_resolve_error(would_be.error())));
  }
  if (auto judged = bind_policy::precheck_bind_mount_source(dir_text, policy); !judged) {
    return std::unexpected(refusal_error(judged.error()));
  }
  // The apps root is resolved the same way, so both sides of the comparison are resolved paths. If
  // it cannot be resolved, the directory counts as outside.
  auto apps_root_now = paths::would_be_path(apps_root);
  if (!apps_root_now || !paths::at_or_under(*would_be, *apps_root_now)) {
    return std::unexpected(failed(outside_text(*would_be, apps_root)));
  }

  // Created along the judged path; a link put on the way meanwhile fails it.
  if (auto made = host::create_directories_beneath_root(*would_be); !made) {
    return std::unexpected(failed("cannot create " + dir_text + ": " + made.error().to_string()));
  }

  // The path is resolved again after creation. It must still lie under the apps root and must
  // equal the judged path, so a link swapped in between the two checks is refused.
  auto resolved = bind_policy::resolve_bind_mount_source(dir_text, policy);
  if (!resolved) return std::unexpected(refusal_error(resolved.error()));
  if (!paths::at_or_under(*resolved, *apps_root_now)) {
    return std::unexpected(failed(outside_text(*resolved, apps_root)));
  }
  // The policy trims the text it resolves: "apps/x " must not stand for
  // apps/x. What is bound is the directory made above, or nothing.
  if (*resolved != *would_be) {
    return std::unexpected(failed("refusing to bind " + dir_text + ": it resolves to " + host::path_text(*resolved)));
  }

  // The mode is set through a descriptor opened without following links, so 0700 lands on the
  // directory that was actually opened. 0700 gives only its owner access.
  auto opened = open_dir_without_links(*resolved);
  if (!opened) return std::unexpected(failed("cannot secure " + dir_text + ": " + opened.error().to_string()));
  if (::fchmod(opened->get(), 0700) != 0) {
    return std::unexpected(failed("cannot secure " + dir_text + ": " + IoError::last_os_error().to_string()));
  }
  return *resolved;
}

// The daemon's text is compared in lower case, so "Address Already In Use" also matches.
bool is_port_taken_error(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return lower.find("address already in use") != std::string::npos ||
         lower.find("port is already allocated") != std::string::npos;
}

asio::awaitable<module::ModuleResult> run_launch(AppLaunchPayload launch,
                                                 std::optional<std::chrono::milliseconds> docker_timeout,
                                                 module::ModuleContextPtr ctx) {
  // Payload checks come first and answer bad_payload. Nothing is read or created until they pass.
  if (auto ok = check_app_resource_name(launch.name); !ok) co_return std::unexpected(bad(std::move(ok.error())));
  if (auto ok = check_app_data_subdir(launch.dataSubdir); !ok) co_return std::unexpected(bad(std::move(ok.error())));
  if (text::trim_unicode(launch.containerDataPath).empty()) {
    co_return std::unexpected(bad("containerDataPath is required"));
  }
  if (!is_supported_restart_policy(launch.restartPolicy)) {
    co_return std::unexpected(bad("unsupported restartPolicy " + quoted_literal(launch.restartPolicy)));
  }

  // A manifest that cannot be loaded fails the command instead of being a bad payload.
  auto manifest = manifest::load_manifest(ctx->manifest_path);
  if (!manifest) co_return std::unexpected(failed(std::move(manifest.error())));
  const std::string data_root(text::trim_unicode(manifest->dataRoot));
  if (data_root.empty()) {
    co_return std::unexpected(failed("the node manifest declares no dataRoot — cannot place the app's data"));
  }
  // Docker splits a bind at ":": "apps/q:/srv" with the container path
  // "ro" would mount apps/q. Such a directory cannot be bound.
  if (data_root.find(':') != std::string::npos || launch.dataSubdir.find(':') != std::string::npos) {
    co_return std::unexpected(failed("refusing to bind " + host::path_text(fs::path(data_root) / launch.dataSubdir) +
                                     ": a bind-mount source cannot hold \":\""));
  }
  // The container side of the bind is judged before anything is made.
  const std::string dir_text = host::path_text(fs::path(data_root) / launch.dataSubdir);
  // A returned refusal means the bind is refused. Both texts are judged before any directory
  // exists.
  if (auto refused = bind_policy::check_bind_mount_texts(dir_text, launch.containerDataPath)) {
    co_return std::unexpected(bad(bind_policy::describe_bind_mount_refusal(*refused)));
  }
  // gather_bind_policy is handed the connection whether or not it succeeded; its error is looked
  // at only after the directory is prepared.
  AppsDocker docker = connect_apps_docker(docker_timeout);
  auto gathering = bind_policy::gather_bind_policy(docker, ctx->clock);
  bind_policy::BindPolicy policy = co_await std::move(gathering);
  fs::path root = data_root;
  std::string subdir = launch.dataSubdir;
  // The blocking filesystem work runs on the pool. root, subdir and the policy are moved into it.
  auto prepared = co_await rt::offload(prepare_app_data_dir, std::move(root), std::move(subdir), std::move(policy));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  json::Value body = build_app_container_body(launch, prepared->native());

  // By the time a missing daemon is reported as unavailable, the data directory has already been
  // made, and nothing here removes it.
  if (!docker) co_return std::unexpected(module::ModuleError::unavailable(std::move(docker.error())));
  docker::DockerClient client = *docker;

  if (launch.network) {
    // The network name is checked only here, after the directory exists. A bad name still answers
    // bad_payload.
    if (auto ok = check_app_resource_name(*launch.network); !ok) {
      co_return std::unexpected(bad(std::move(ok.error())));
    }
    std::string network = *launch.network;
    auto ensured = co_await ensure_network(client, std::move(network));
    if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  }

  std::string name = launch.name;
  auto created = co_await client.create_container(std::move(name), std::move(body));
  if (!created) co_return std::unexpected(failed("create_container: " + created.error().to_string()));
  const std::string id = created->id;

  std::string start_id = id;
  auto started = co_await client.start_container(std::move(start_id));
  // force removes the created container even though it never ran, and volumes=false keeps its
  // anonymous volumes. The removal's own result is discarded, so the reported error is always the
  // start error.
  if (!started) {
    docker::RemoveContainerOptions removal;
    removal.force = true;
    removal.volumes = false;
    std::string remove_id = id;
    (void)co_await client.remove_container(std::move(remove_id), removal);
    const std::string error = started.error().to_string();
    // A port clash names the host port. Without a hostPort the message says port 0.
    if (is_port_taken_error(error)) {
      co_return std::unexpected(failed("host port " + std::to_string(launch.hostPort.value_or(0)) +
                                       " is already in use"));
    }
    co_return std::unexpected(failed("start_container: " + error));
  }
  json::Value reply = json::Value::object();
  reply["containerId"] = id;
  co_return reply;
}

}  // namespace mrvn::apps
