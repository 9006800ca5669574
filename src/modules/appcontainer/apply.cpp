/*
 * Replaces the app container named in the manifest with a new one, driving the `docker`
 * command-line tool, and puts the old container back when the new one fails. `apply_app_container`
 * checks the manifest, its binds (`prepare_app_binds`) and its secrets before touching any
 * container. It then pulls the image when needed, renames the current container to "{name}-old",
 * and creates and starts the new one with secret values passed through the child's environment.
 * Next it polls `docker inspect` and an HTTP /health probe until the container is healthy, fails
 * or the timeout ends. On failure the new container is kept as "{name}-failed" and the old one is
 * renamed back; `apply_app_container_exclusive` runs the same steps under the app container's lock
 * file.
 */
#include "modules/appcontainer/apply.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "bind_policy/bind_mount.hpp"
#include "json/parse.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/run_program.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/host/host_paths.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "runtime/sleep_blocking.hpp"

namespace mrvn::appcontainer {
namespace {

namespace fs = std::filesystem;

// Looked for by `fatal_line` in the container's log tail, so a controller's fatal line can head
// the health-check error.
constexpr std::string_view kFatalMarker = "[controller] FATAL:";

// An owned copy of `s` as `text::trim_unicode` trims it, so results can outlive the text they came
// from.
std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

// True for the empty string too.
bool is_blank(std::string_view s) { return text::trim_unicode(s).empty(); }

// A run whose outcome does not matter.
void run_ignored(const std::vector<std::string>& args) { (void)run_docker_cli(args); }

// Empty when `object` is not an object, lacks `key`, or holds something other than a string there.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Points into `object`, so it is valid only while `object` lives; null under the same conditions
// as `text_member`.
const json::Value* object_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The whole text must be decimal digits within 0..65535: "8080" gives 8080, while "", "80x", "-1"
// and "70000" give none. A value past `unsigned` fails in `from_chars` itself.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" as a socket address: IPv4 "a.b.c.d:p" or IPv6 "[v6]:p".
std::expected<sockaddr_storage, std::string> parse_socket_address(const std::string& text) {
  // Zero-initialised, so the fields the code never sets (IPv6 flow info and scope, IPv4 padding)
  // are zero.
  sockaddr_storage address{};
  const std::string invalid = "invalid socket address syntax";
  std::string host;
  std::string port_text;
  // Bracketed form: "[::1]:8080" gives host "::1" (from after '[' up to "]:") and port "8080".
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::unexpected(invalid);
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(invalid);
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::unexpected(invalid);
  // The family follows the syntax: bracketed text must parse as IPv6, anything else as IPv4.
  if (text.starts_with('[')) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::unexpected(invalid);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::unexpected(invalid);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
  }
  return address;
}

// Outcome of one probe; `text` becomes the success note or the `last_probe` reported on timeout.
struct ProbeOutcome {
  bool healthy = false;
  // healthy: the success note; otherwise the probe result.
  std::string text;
};

std::string os_error(int err) { return IoError::from_errno(err).to_string(); }

// One HTTP/1.0 GET of /health: 1 s to connect, 3 s for each write and read.
ProbeOutcome probe_health(const std::string& host, std::uint16_t port) {
  // Host and port pass through `parse_socket_address` as text, so the host must be an IPv4
  // address, or an IPv6 address in brackets.
  const std::string address_text = host + ":" + std::to_string(port);
  auto address = parse_socket_address(address_text);
  if (!address) return {false, "bad address " + address_text + ": " + address.error()};
  // `connect` needs the size of the concrete address type, not of the whole `sockaddr_storage`.
  const socklen_t length =
      address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // Non-blocking, so the connect below can be bounded by `poll` instead of the kernel's own
  // connect timeout.
  UniqueFd fd(::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {false, "connect " + address_text + ": " + os_error(errno)};
  // `EINPROGRESS` means the connection is pending; anything else fails at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
    if (errno != EINPROGRESS) return {false, "connect " + address_text + ": " + os_error(errno)};
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    do {
      // 1000 ms for the socket to become writable; an interrupted `poll` starts a fresh 1 s wait.
      ready = ::poll(&waiting, 1, 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return {false, "connect " + address_text + ": " + os_error(errno)};
    if (ready == 0) return {false, "connect " + address_text + ": connection timed out"};
    int error = 0;
    socklen_t size = sizeof error;
    // Writable alone does not mean connected: `SO_ERROR` holds the result of the pending connect,
    // and 0 means it succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return {false, "connect " + address_text + ": " + os_error(error)};
  }
  // Back to blocking, so the 3 s `SO_RCVTIMEO`/`SO_SNDTIMEO` limits govern `send` and `recv`.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const timeval limit{3, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  // HTTP/1.0 with "Connection: close": one request, and the status line is all that is read back.
  const std::string request = "GET /health HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // `MSG_NOSIGNAL` makes a peer that already closed give an `EPIPE` error instead of a SIGPIPE
    // to the worker.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {false, "write: " + os_error(errno)};
    }
    sent += static_cast<std::size_t>(n);
  }
  // A single `recv` of at most 256 bytes, so the status line has to arrive in the first chunk. A
  // peer that closes at once gives 0 bytes, and that fails as an unparsable status line.
  char buffer[256];
  ssize_t received;
  do {
    received = ::recv(fd.get(), buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return {false, "read: " + os_error(errno)};
  const std::string answer = text::to_valid_utf8(std::string_view(buffer, static_cast<std::size_t>(received)));
  // Without a newline, the whole answer is taken as the first line.
  const std::string first_line = answer.substr(0, answer.find('\n'));
  std::istringstream words(first_line);
  std::string version;
  std::string code_text;
  // "HTTP/1.1 200 OK" gives version "HTTP/1.1" and code_text "200". With fewer than two words,
  // `code_text` stays empty.
  words >> version >> code_text;
  unsigned code = 0;
  const auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  if (code_text.empty() || ec != std::errc() || end != code_text.data() + code_text.size()) {
    return {false, "could not parse HTTP status line"};
  }
  const std::string where = host + ":" + std::to_string(port) + "/health";
  // Only exactly 200 counts as healthy; 204 or 301 are reported as failures.
  if (code == 200) return {true, "HTTP 200 on " + where};
  return {false, "HTTP " + std::to_string(code) + " on " + where};
}

// The first log line holding the controller's fatal marker, with a line
// break before it; empty when there is none.
std::string fatal_line(const std::string& log_tail) {
  // Scans line by line and returns at the first match; the leading "\n" lets the caller append the
  // result directly to its error text.
  std::istringstream lines(log_tail);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(kFatalMarker) != std::string::npos) return "\n" + trimmed(line);
  }
  return {};
}

// JSON null when there is no container; a missing health or image becomes a null member.
json::Value container_value(const AppContainerInspection& inspection) {
  if (!inspection.exists) return nullptr;
  json::Value container = json::Value::object();
  container["exists"] = true;
  container["running"] = inspection.running;
  container["status"] = inspection.status;
  container["health"] = inspection.health ? json::Value(*inspection.health) : json::Value(nullptr);
  container["image"] = inspection.image ? json::Value(*inspection.image) : json::Value(nullptr);
  return container;
}

std::string refusal_text(const bind_policy::BindMountRefusal& refusal) {
  return bind_policy::describe_bind_mount_refusal(refusal);
}

// Every bind of the manifest judged before anything is created: the data
// root where it would be, each cache disk where it is, the runtime
// directory by its text. Then the data root is created along the judged
// path and judged again; what is bound is what was judged.
std::expected<AppBinds, std::string> prepare_app_binds(const manifest::Manifest& manifest,
                                                      const fs::path& runtime_dir, const bind_policy::BindPolicy& policy) {
  // The data root is judged before it exists, as the path it would have; the returned value is
  // what `create_directories_beneath_root` creates below.
  auto data_root = bind_policy::precheck_bind_mount(manifest.dataRoot, manifest.dataRoot, policy);
  if (!data_root) return std::unexpected(refusal_text(data_root.error()));
  AppBinds disks;
  for (const auto& disk : manifest.cacheDisks) {
    // A blank or absent `containerPath` binds the disk at its host path.
    const std::string& target =
        disk.containerPath && !is_blank(*disk.containerPath) ? *disk.containerPath : disk.hostPath;
    // The texts are judged first, then existence, then the real path against the policy with the
    // disk's read-only flag.
    if (auto refused = bind_policy::check_bind_mount_texts(disk.hostPath, target)) {
      return std::unexpected(refusal_text(*refused));
    }
    std::error_code ec;
    // An error from `exists` counts as missing too, so an unreadable mount point is refused with
    // the same message.
    if (!fs::exists(disk.hostPath, ec)) {
      return std::unexpected("cache disk path does not exist: " + disk.hostPath + " (is the disk mounted?)");
    }
    auto bind = bind_policy::check_bind_mount(disk.hostPath, target, policy, disk.readOnly);
    if (!bind) return std::unexpected(refusal_text(bind.error()));
    disks.push_back(std::move(*bind));
  }
  const std::string runtime = runtime_dir.string();
  // The runtime directory is judged only as text, host and container path alike, and is bound at
  // the same path in `build_create_args`.
  if (auto refused = bind_policy::check_bind_mount_texts(runtime, runtime)) {
    return std::unexpected(refusal_text(*refused));
  }

  // Creation happens only after every bind has passed, so a refused cache disk leaves no new data
  // root behind.
  if (auto made = host::create_directories_beneath_root(*data_root); !made) {
    return std::unexpected("cannot create dataRoot " + manifest.dataRoot + ": " + made.error().to_string());
  }
  // Judged again after creation; this result, not the precheck, is what gets bound.
  auto data = bind_policy::check_bind_mount(manifest.dataRoot, manifest.dataRoot, policy);
  if (!data) return std::unexpected(refusal_text(data.error()));
  // Data root first, then the disks in manifest order, as `AppBinds` documents.
  AppBinds binds;
  binds.push_back(std::move(*data));
  for (auto& disk : disks) binds.push_back(std::move(disk));
  return binds;
}

}  // namespace

std::expected<DockerOutput, std::string> run_docker_cli(const std::vector<std::string>& args,
                                                        const std::vector<std::string>& extra_env) {
  // Outputs are made valid UTF-8 so that they can go into error texts and JSON.
  auto ran = run_program("docker", args, extra_env);
  if (!ran) return std::unexpected("failed to exec docker: " + ran.error().to_string());
  return DockerOutput{text::to_valid_utf8(ran->out), text::to_valid_utf8(ran->err), ran->succeeded()};
}

std::expected<void, std::string> pull_app_image(const std::string& image) {
  auto pulled = run_docker_cli({"pull", image});
  if (!pulled) return std::unexpected(pulled.error());
  if (!pulled->success) return std::unexpected("docker pull failed: " + trimmed(pulled->stderr_text));
  return {};
}

// Any non-empty JSON array counts as an existing container, even if every field below is missing;
// only the first element is read.
AppContainerInspection parse_app_container_inspection(std::string_view stdout_text) {
  AppContainerInspection inspection;
  auto parsed = json::parse(stdout_text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return inspection;
  inspection.exists = true;
  const json::Value& first = parsed->front();
  if (const auto* state = object_member(first, "State")) {
    if (const auto it = state->find("Running"); it != state->end() && it->is_boolean()) {
      inspection.running = it->get<bool>();
    }
    inspection.status = text_member(*state, "Status").value_or("");
    if (const auto* health = object_member(*state, "Health")) inspection.health = text_member(*health, "Status");
  }
  if (const auto* settings = object_member(first, "NetworkSettings")) {
    if (const auto* networks = object_member(*settings, "Networks")) {
      // Takes the first network with a non-empty `IPAddress`, in the order `items()` yields them.
      for (const auto& [name, network] : networks->items()) {
        (void)name;
        auto address = text_member(network, "IPAddress");
        if (address && !address->empty()) {
          inspection.ip_address = std::move(address);
          break;
        }
      }
    }
    // Falls back to the top-level `IPAddress` only when no network gave one.
    if (!inspection.ip_address) {
      auto address = text_member(*settings, "IPAddress");
      if (address && !address->empty()) inspection.ip_address = std::move(address);
    }
  }
  if (const auto* config = object_member(first, "Config")) inspection.image = text_member(*config, "Image");
  return inspection;
}

AppContainerInspection inspect_app_container(const std::string& name) {
  const auto ran = run_docker_cli({"inspect", name});
  // A failed run or a non-zero exit gives the default inspection, so "the tool failed" reads the
  // same as "no such container".
  if (!ran || !ran->success) return {};
  return parse_app_container_inspection(ran->stdout_text);
}

std::string app_container_log_tail(const std::string& name) {
  const auto ran = run_docker_cli({"logs", "--tail", "40", name});
  if (!ran) return {};
  // Standard output and standard error are joined with no separator between them.
  return trimmed(ran->stdout_text + ran->stderr_text);
}

std::string keep_failed_app_container(const std::string& name, const std::string& failed_name) {
  // The stop result is ignored; if the rename fails, the container is removed so that its name is
  // free for `restore_old_app_container`.
  run_ignored({"stop", name});
  const auto renamed = run_docker_cli({"rename", name, failed_name});
  if (!renamed || !renamed->success) {
    run_ignored({"rm", "-f", name});
    return {};
  }
  return "\nthe failed container is kept, stopped, as " + failed_name + " — full log: docker logs " + failed_name +
         " (replaced by the next apply, removed by mrvn uninstall --purge)";
}

// Rename comes before start because the start names the container by its restored name;
// `was_running` is only true when `existed` is.
void restore_old_app_container(const std::string& name, const std::string& old_name, bool existed, bool was_running) {
  if (existed) run_ignored({"rename", old_name, name});
  if (was_running) run_ignored({"start", name});
}

std::expected<std::vector<AppSecret>, std::string> read_app_secrets(const manifest::Manifest& manifest) {
  std::vector<AppSecret> secrets;
  for (const auto& [name, file] : manifest.secretsRef) {  // a std::map: ascending names
    std::error_code ec;
    // Only the claim-code file may be absent, and only when `exists` reports no error; any other
    // missing file fails in `read_file`.
    if (name == "MRVN_CLAIM_CODE" && !fs::exists(file, ec) && !ec) continue;
    auto content = files::read_file(file);
    if (!content) return std::unexpected("cannot read secret files: " + content.error().to_string());
    const std::string& value = *content;
    // Values that are not valid UTF-8 are refused rather than repaired, unlike the tool's outputs.
    if (!text::is_valid_utf8(value)) {
      return std::unexpected("cannot read secret files: stream did not contain valid UTF-8");
    }
    // Trimmed, so a trailing newline in the file does not become part of the value.
    secrets.push_back(AppSecret{name, trimmed(value)});
  }
  return secrets;
}

std::vector<std::string> build_create_args(const manifest::Manifest& manifest, const fs::path& runtime_dir,
                                           const AppBinds& binds, const std::vector<AppSecret>& secrets) {
  std::vector<std::string> args = {"create", "--name", manifest.containerName};
  // An empty policy or "no" adds no flag and leaves Docker's default.
  if (!manifest.restartPolicy.empty() && manifest.restartPolicy != "no") {
    args.insert(args.end(), {"--restart", manifest.restartPolicy});
  }
  args.insert(args.end(), {"--network", manifest.networkMode});
  // A GPU list {0, 2} gives "--gpus device=0,2"; an empty list gives no flag. A text other than
  // "none" (for example "all") is passed as written.
  if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&manifest.gpus.value)) {
    if (!list->empty()) {
      std::string devices = "device=";
      for (std::size_t i = 0; i < list->size(); ++i) devices += (i ? "," : "") + std::to_string((*list)[i]);
      args.insert(args.end(), {"--gpus", devices});
    }
  } else if (const auto& text = std::get<std::string>(manifest.gpus.value); text != "none") {
    args.insert(args.end(), {"--gpus", text});
  }
  const std::string runtime = runtime_dir.string();
  // The Docker socket and the runtime directory are always bound, both at the same path inside as
  // outside.
  args.insert(args.end(), {"-v", "/var/run/docker.sock:/var/run/docker.sock"});
  args.insert(args.end(), {"-v", runtime + ":" + runtime});
  for (const auto& bind : binds) args.insert(args.end(), {"-v", bind_policy::bind_mount_spec(bind)});
  for (const auto& [key, value] : manifest.env) args.insert(args.end(), {"-e", key + "=" + value});
  // "-e NAME" without a value makes the tool copy the value from its own environment, which
  // `apply_app_container` fills through `extra_env`.
  for (const auto& secret : secrets) args.insert(args.end(), {"-e", secret.name});
  // With host networking there is nothing to publish. Otherwise each entry becomes "-p
  // {port}:{key}"; key "8080" with port 9000 gives "9000:8080".
  if (manifest.networkMode != "host") {
    for (const auto& [key, port] : manifest.ports) args.insert(args.end(), {"-p", std::to_string(port) + ":" + key});
  }
  args.push_back(manifest.image);
  return args;
}

std::uint16_t app_health_port(const manifest::Manifest& manifest) {
  // In worker mode only `MRVN_WORKER_HEALTH_PORT` is consulted; otherwise `MRVN_PORT` wins over
  // `PORT`. An unparsable value falls through to the next name or to the default.
  const bool worker = manifest.mode == "worker";
  const std::vector<std::string_view> candidates =
      worker ? std::vector<std::string_view>{"MRVN_WORKER_HEALTH_PORT"} : std::vector<std::string_view>{"MRVN_PORT", "PORT"};
  for (const auto name : candidates) {
    const auto it = manifest.env.find(std::string(name));
    if (it == manifest.env.end()) continue;
    if (const auto port = parse_port(it->second)) return *port;
  }
  return worker ? 8001 : 8080;
}

std::expected<json::Value, std::string> apply_app_container(const manifest::Manifest& manifest,
                                                            const fs::path& runtime_dir,
                                                            const ApplyOptions& options) {
  // Every check before the rename is free of side effects on containers, except that a pull may
  // fetch the image.
  if (auto valid = manifest::validate_manifest(manifest); !valid) return std::unexpected(valid.error());
  if (is_blank(manifest.image)) return std::unexpected(std::string("manifest has no app container image"));
  const std::string& name = manifest.containerName;
  // Fixed names derived from the container's name: "app" uses "app-old" and "app-failed".
  const std::string old_name = name + "-old";
  const std::string failed_name = name + "-failed";

  // Without a policy in the options, the host's default policy judges the binds.
  const bind_policy::BindPolicy policy = options.policy ? *options.policy : bind_policy::host_bind_policy();
  auto binds = prepare_app_binds(manifest, runtime_dir, policy);
  if (!binds) return std::unexpected(binds.error());
  // Secrets are read before any container is touched: a file that cannot
  // be read leaves the running container as it is.
  auto secrets = read_app_secrets(manifest);
  if (!secrets) return std::unexpected(secrets.error());

  // Pulls when asked to, or when `image inspect` fails or cannot run, which is taken to mean the
  // image is absent.
  bool pull = options.pull;
  if (!pull) {
    const auto present = run_docker_cli({"image", "inspect", manifest.image});
    pull = !present || !present->success;
  }
  if (pull) {
    if (auto pulled = pull_app_image(manifest.image); !pulled) return std::unexpected(pulled.error());
  }

  // Leftovers of an earlier apply are removed first, so that both names are free for this run.
  run_ignored({"rm", "-f", old_name});
  run_ignored({"rm", "-f", failed_name});
  const AppContainerInspection current = inspect_app_container(name);
  const bool had_old = current.exists;
  const bool old_running = current.running;
  if (had_old) {
    // Renaming frees the name for the new container; if this fails, nothing has been created yet.
    auto renamed = run_docker_cli({"rename", name, old_name});
    if (!renamed) return std::unexpected(renamed.error());
    if (!renamed->success) return std::unexpected("docker rename failed: " + trimmed(renamed->stderr_text));
  }

  std::vector<std::string> secret_env;
  secret_env.reserve(secrets->size());
  for (const auto& secret : *secrets) secret_env.push_back(secret.name + "=" + secret.value);
  // Secret values travel only in the child's environment, as "NAME=value".
  auto created = run_docker_cli(build_create_args(manifest, runtime_dir, *binds, *secrets), secret_env);
  if (!created) return std::unexpected(created.error());
  if (!created->success) {
    // Nothing new was created, so putting the old container back is the only cleanup needed.
    restore_old_app_container(name, old_name, had_old, old_running);
    return std::unexpected("docker create failed: " + trimmed(created->stderr_text));
  }

  // The old container is stopped before the start only when it could clash with the new one,
  // through host networking or published ports; otherwise it keeps running through the health
  // wait.
  if (had_old && (manifest.networkMode == "host" || !manifest.ports.empty())) run_ignored({"stop", old_name});

  auto started = run_docker_cli({"start", name});
  if (!started) return std::unexpected(started.error());
  if (!started->success) {
    // The log tail is read while the container still has its name, before
    // `keep_failed_app_container` renames it.
    const std::string tail = app_container_log_tail(name);
    const std::string note = keep_failed_app_container(name, failed_name);
    restore_old_app_container(name, old_name, had_old, old_running);
    return std::unexpected("docker start failed: " + trimmed(started->stderr_text) + note + "\n" + tail);
  }

  const std::uint16_t port = app_health_port(manifest);
  const rt::TimePoint began = rt::now(options.clock);
  std::string last_probe;
  bool last_running = false;
  bool ever_restarting = false;
  std::optional<std::string> success_note;
  std::string failure;
  // The timeout is checked at the top of each round, so at least one inspection runs before the
  // wait can end.
  for (;;) {
    if (rt::now(options.clock) - began >= options.health_timeout) {
      // At timeout, a container that was running at the last inspection and never showed
      // "restarting" is accepted as up.
      if (last_running && !ever_restarting) {
        success_note = "running but health probe inconclusive (" + last_probe + "); accepted as up";
      } else {
        // The seconds are truncated: a 1500 ms timeout reads "1s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.health_timeout).count();
        failure = "timed out after " + std::to_string(seconds) + "s (" + last_probe + ")";
      }
      break;
    }
    const AppContainerInspection inspection = inspect_app_container(name);
    last_running = inspection.running;
    // "exited" or "dead" ends the wait at once; a restart policy shows up as "restarting" instead,
    // which can only end in a timeout failure.
    if (inspection.status == "exited" || inspection.status == "dead") {
      failure = "container exited (status: " + inspection.status + ")";
      break;
    }
    if (inspection.status == "restarting") ever_restarting = true;
    // Docker's own healthcheck decides before the HTTP probe whenever it reports healthy or
    // unhealthy.
    if (inspection.health == "healthy") {
      success_note = "docker healthcheck: healthy";
      break;
    }
    if (inspection.health == "unhealthy") {
      failure = "docker healthcheck reports unhealthy";
      break;
    }
    // With host networking the probe goes to the loopback address; otherwise it goes to the
    // container's address. With no address there is no probe this round, and `last_probe` keeps
    // its earlier text.
    std::optional<std::string> host;
    if (manifest.networkMode == "host") {
      host = "127.0.0.1";
    } else {
      host = inspection.ip_address;
    }
    if (host) {
      auto probed = probe_health(*host, port);
      if (probed.healthy) {
        success_note = std::move(probed.text);
        break;
      }
      last_probe = std::move(probed.text);
    }
    rt::sleep_blocking(options.clock, options.probe_interval);
  }

  // Each failing exit of the loop sets `failure`, so the error always names its cause before the
  // log tail.
  if (!success_note) {
    const std::string tail = app_container_log_tail(name);
    const std::string note = keep_failed_app_container(name, failed_name);
    restore_old_app_container(name, old_name, had_old, old_running);
    return std::unexpected("new container failed health check: " + failure + fatal_line(tail) + note +
                           "\n--- last lines of the container ---\n" + tail);
  }
  // The old container is removed only once the new one has passed.
  if (had_old) run_ignored({"rm", "-f", old_name});
  json::Value report = json::Value::object();
  report["ok"] = true;
  report["note"] = *success_note;
  // Inspected again, so the report shows the container's state after the wait.
  report["container"] = container_value(inspect_app_container(name));
  return report;
}

std::expected<json::Value, std::string> apply_app_container_exclusive(const manifest::Manifest& manifest,
                                                                      const fs::path& manifest_path,
                                                                      const fs::path& runtime_dir,
                                                                      const ApplyOptions& options) {
  // `lock` stays in scope for the whole apply below.
  const auto lock = manifest::lock_app_container_file(manifest_path);
  if (!lock) {
    return std::unexpected("cannot lock the app container at " + manifest::app_container_lock_path(manifest_path).string() +
                           ": " + lock.error().to_string());
  }
  return apply_app_container(manifest, runtime_dir, options);
}

}  // namespace mrvn::appcontainer
