// Reconciliation of the worker's own app container with the node manifest,
// through the `docker` command-line tool: the running container of the
// manifest's name is replaced by a new one, which must come up healthy, or
// the old one is put back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind_policy/bind_mount.hpp"
#include "json/value.hpp"
#include "lib/required.hpp"
#include "modules/manifest/manifest.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::appcontainer {

/// One run of the tool; both outputs with invalid UTF-8 replaced.
struct DockerOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

/// What `docker inspect` tells of a container; all empty when it tells
/// nothing (no container, the tool failed, or its output is not a non-empty
/// JSON array).
struct AppContainerInspection {
  bool exists = false;
  bool running = false;
  std::string status;
  std::optional<std::string> health;
  std::optional<std::string> ip_address;
  std::optional<std::string> image;
};

/// How long the apply waits for the new container's health, and what its
/// binds are judged against.
struct ApplyOptions {
  /// After this, a running container that never restarted is accepted.
  std::chrono::milliseconds health_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds probe_interval = std::chrono::seconds(1);
  /// The clock of the wait and its pauses.
  Required<rt::Clock> clock;
  /// The operation's bind-mount policy (none: `host_bind_policy`; the
  /// module and the command line gather it with Docker's data root).
  std::optional<bind_policy::BindPolicy> policy;
  /// Pull the image also when it is present (the update), once the
  /// manifest and its binds are judged.
  bool pull = false;
};

/// Runs "docker" (found through PATH) with `args`; `extra_env` entries
/// ("NAME=value") are added to the worker's environment for this child
/// only. "failed to exec docker: {}" when it cannot be started.
std::expected<DockerOutput, std::string> run_docker_cli(const std::vector<std::string>& args,
                                                        const std::vector<std::string>& extra_env = {});

/// "docker pull {image}"; "docker pull failed: {stderr}" on a non-zero exit.
std::expected<void, std::string> pull_app_image(const std::string& image);

/// The inspection read from the tool's output of a successful inspect.
AppContainerInspection parse_app_container_inspection(std::string_view stdout_text);
AppContainerInspection inspect_app_container(const std::string& name);

/// The last 40 lines of the container's log (standard output, then
/// standard error), trimmed; empty when the tool cannot be started.
std::string app_container_log_tail(const std::string& name);

/// Stops the container and renames it to `failed_name`; the note telling
/// where it is kept, or (rename failed: the container is removed) empty.
std::string keep_failed_app_container(const std::string& name, const std::string& failed_name);

/// Gives the old container its name back and starts it when it ran.
void restore_old_app_container(const std::string& name, const std::string& old_name, bool existed, bool was_running);

/// One secret of `secretsRef` read from its file, trimmed.
struct AppSecret {
  std::string name;
  std::string value;
};

/// The secrets in ascending name order. A missing "MRVN_CLAIM_CODE" file
/// is skipped; any other failure is "cannot read secret files: {}".
std::expected<std::vector<AppSecret>, std::string> read_app_secrets(const manifest::Manifest& manifest);

/// The directories the app container binds besides the Docker socket and
/// the runtime directory, as the bind-mount policy returned them: the data
/// root, then each cache disk (at its containerPath, else at its hostPath
/// as written; read-only disks ":ro").
using AppBinds = std::vector<bind_policy::BindMount>;

/// The create command's arguments; `binds` are bound as they are. Secrets
/// appear by name only ("-e", name): their values reach the tool through
/// its environment, never its command line.
std::vector<std::string> build_create_args(const manifest::Manifest& manifest, const std::filesystem::path& runtime_dir,
                                           const AppBinds& binds, const std::vector<AppSecret>& secrets);

/// The port the container's "/health" is probed on: the manifest's
/// MRVN_WORKER_HEALTH_PORT (mode "worker", default 8001), else MRVN_PORT,
/// then PORT (default 8080); values that are not port numbers are passed
/// over.
std::uint16_t app_health_port(const manifest::Manifest& manifest);

/// Runs the reconciliation to completion (blocking, up to about the health
/// timeout plus the tool's own time): the report {ok, note, container} or an
/// error text.
std::expected<json::Value, std::string> apply_app_container(const manifest::Manifest& manifest,
                                                            const std::filesystem::path& runtime_dir,
                                                            const ApplyOptions& options);

/// `apply_app_container` holding the app container's lock file beside the
/// manifest at `manifest_path` (waiting for it as long as another process,
/// or another reconcile here, holds it), so that two reconciles never run
/// at once. "cannot lock the app container at {lock file}: {}" when it
/// cannot be taken. In-process callers hold `ManifestLocks::app_container`
/// around it first.
std::expected<json::Value, std::string> apply_app_container_exclusive(const manifest::Manifest& manifest,
                                                                      const std::filesystem::path& manifest_path,
                                                                      const std::filesystem::path& runtime_dir,
                                                                      const ApplyOptions& options);

}  // namespace mrvn::appcontainer
