#include "config/worker_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::config {
namespace {

// Bytes a node id file may hold: it may stand in /tmp, where any user can
// make it first.
constexpr std::size_t kNodeIdFileCap = 4096;

// Reads the node id file as a small regular file, without following a
// symbolic link at its name or waiting on a FIFO.
std::optional<std::string> read_node_id_file(const std::string& path) {
  auto content = files::read_small_regular_file(path, kNodeIdFileCap, files::FollowLinks::No);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  const auto trimmed = text::trim_unicode(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Replaces the node id file through a temporary file and a rename, so that
// a symbolic link planted at the name (e.g. in /tmp) is replaced, never
// followed. Failures are ignored by the caller.
void write_node_id_file(const std::string& path, const std::string& id) {
  const std::filesystem::path target(path);
  const auto parent = target.parent_path();
  // What an earlier write that died left behind.
  (void)files::remove_stale_temporaries(target);
  UniqueFd dir_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  auto tmp = files::create_unique_temporary(dir_fd.get(), target.filename().string(), 0666);
  if (!tmp) return;
  if (!files::write_all(tmp->fd.get(), id) || !files::fsync_fd(tmp->fd.get())) {
    ::unlinkat(dir_fd.get(), tmp->name.c_str(), 0);
    return;
  }
  tmp->fd.reset();
  if (::renameat(dir_fd.get(), tmp->name.c_str(), AT_FDCWD, target.c_str()) != 0) {
    ::unlinkat(dir_fd.get(), tmp->name.c_str(), 0);
    return;
  }
  (void)files::fsync_fd(dir_fd.get());
}

}  // namespace

std::vector<std::string> parse_controller_urls(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const auto piece = text::trim_unicode(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::map<std::string, std::string> parse_node_labels(std::string_view text) {
  std::map<std::string, std::string> labels;
  // The JSON reader skips a leading byte-order mark; the text is then not
  // plain JSON and is malformed like any other.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return {};
    labels[key] = value.get<std::string>();
  }
  return labels;
}

std::string node_id_file_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return "/tmp/.gpu-morvane-node-id";
  return std::string(home) + "/.gpu-morvane-node-id";
}

WorkerResult<std::string> resolve_node_id() {
  if (auto id = env::read_env_nonempty("NODE_ID")) return *id;
  const std::string path = node_id_file_path();
  if (auto id = read_node_id_file(path)) return *id;
  auto id = files::generate_uuid_v4();
  if (!id) return std::unexpected(id.error());
  write_node_id_file(path, *id);
  return *id;
}

WorkerResult<WorkerConfig> read_worker_config() {
  WorkerConfig c;
  if (auto v = env::read_env_nonempty("MRVN_CONTROLLER_URLS")) c.controller_urls = parse_controller_urls(*v);
  if (auto v = env::read_env_nonempty("NODE_LABELS")) c.labels = parse_node_labels(*v);
  if (auto v = env::read_env_nonempty("DISCOVERY_ENABLED")) {
    c.discovery_enabled = *v != "false";
  } else {
    c.discovery_enabled = c.controller_urls.empty();
  }
  if (auto v = env::read_env_nonempty("MRVN_CLUSTER")) c.cluster = *v;
  c.discovery_port = env::read_env_u16("MRVN_DISCOVERY_PORT", kDefaultDiscoveryPort);
  c.display_name = env::read_env_nonempty("NODE_DISPLAY_NAME");
  c.health_port = env::read_env_u16("MRVN_WORKER_HEALTH_PORT", kDefaultHealthPort);
  if (auto v = env::read_env_nonempty("MRVN_HEALTH_BIND")) c.health_bind = *v;
  c.self_enroll_file = env::read_env_nonempty("MRVN_SELF_ENROLL_FILE");
  auto node_id = resolve_node_id();
  if (!node_id) return std::unexpected(node_id.error());
  c.node_id = std::move(*node_id);
  return c;
}

}  // namespace mrvn::config
