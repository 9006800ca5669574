/*
 * Serves the host module's two commands, listing a host directory and creating one, both under the
 * fixed node path policy. handle() rejects any other command type and runs run_command on the
 * blocking pool, which picks browse or mkdir and reads the payload's "path". host_browse validates
 * and resolves the path, checks the policy, and lists the subdirectories sorted by name, each with
 * its own verdict. host_mkdir creates directories along the resolved path, then checks the
 * canonical result against the policy again. Browse failures come back as an error reply, while
 * mkdir failures become module errors.
 */
#include "modules/host/host_module.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "lib/io_error.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/host/host_paths.hpp"
#include "config/engine_runtime_kind.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;
using module::ModuleResult;

constexpr std::string_view kMkdir = "cmd:host_mkdir";
constexpr std::string_view kBrowse = "cmd:host_browse";
constexpr std::array<std::string_view, 2> kCommands{kMkdir, kBrowse};

std::string os_error(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

// The scope is included even on error, so every browse reply carries it.
json::Value browse_error(std::string error) {
  json::Value o = json::Value::object();
  o["error"] = std::move(error);
  o["scope"] = fixed_browse_scope_value();
  return o;
}

// The root has no parent and gives null; "/a" gives "/".
json::Value parent_of(const fs::path& path) {
  if (path == path.root_path()) return nullptr;
  return path_text(path.parent_path());
}

json::Value browse_reply(const fs::path& path, bool exists, json::Value dirs, const HostPathVerdict& verdict) {
  json::Value o = json::Value::object();
  o["path"] = path_text(path);
  o["exists"] = exists;
  o["parent"] = parent_of(path);
  o["dirs"] = std::move(dirs);
  o["scope"] = fixed_browse_scope_value();
  o["verdict"] = verdict_name(verdict.verdict);
  o["reason"] = verdict.reason;
  return o;
}

// Only tests whether the directory can be opened; the descriptor closes when fd goes out of scope.
bool can_list(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid();
}

// The listed subdirectories of `dir`, judged by their canonical paths.
std::expected<json::Value, std::string> list_subdirectories(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // If fdopendir fails, fd still owns the descriptor and closes it.
  DIR* stream = fd ? ::fdopendir(fd.get()) : nullptr;
  if (stream == nullptr) return std::unexpected("cannot read directory: " + IoError::last_os_error().to_string());
  fd.release();  // owned by the stream now

  struct Entry {
    std::string name;
    json::Value value;
  };
  std::vector<Entry> entries;
  while (const dirent* d = ::readdir(stream)) {
    // The name is made valid UTF-8 for the JSON reply, while the path is built from the raw
    // d_name.
    std::string name = text::to_valid_utf8(d->d_name);
    // Hidden entries, "." and ".." among them, are skipped, except ".cache".
    if (name.starts_with('.') && name != ".cache") continue;
    std::error_code ec;
    // Links are followed and each entry is judged by where it leads; broken links are skipped.
    const fs::path canonical = fs::canonical(dir / d->d_name, ec);
    if (ec) continue;
    struct stat st{};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto verdict = check_fixed_node_path_policy(canonical);
    // Denied entries are hidden; every other verdict is listed with its reason.
    if (verdict.verdict == Verdict::Denied) continue;
    json::Value o = json::Value::object();
    o["name"] = name;
    o["path"] = path_text(canonical);
    o["verdict"] = verdict_name(verdict.verdict);
    o["reason"] = verdict.reason;
    // Unreadable directories are still listed, flagged with an error.
    if (!can_list(canonical)) o["error"] = "permission denied";
    entries.push_back({std::move(name), std::move(o)});
  }
  ::closedir(stream);

  // Sorted by the converted name, so readdir order does not show.
  std::ranges::sort(entries, {}, &Entry::name);
  json::Value dirs = json::Value::array();
  for (auto& e : entries) dirs.push_back(std::move(e.value));
  return dirs;
}

// `path` of a payload: its text, or empty when missing or not text.
std::string path_member(const json::Value& payload) {
  if (!payload.is_object()) return {};
  const auto it = payload.find("path");
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Any type other than browse is treated as mkdir; handle() has already rejected unknown types.
ModuleResult run_command(std::string command_type, json::Value payload) {
  if (command_type == kBrowse) return host_browse(path_member(payload));
  auto created = host_mkdir(path_member(payload));
  if (!created) return std::unexpected(ModuleError::failed(std::move(created.error())));
  return std::move(*created);
}

class HostModule final : public module::WorkerModule {
 public:
  std::string_view name() const override { return "host"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr) override {
    if (command_type != kMkdir && command_type != kBrowse) {
      co_return std::unexpected(ModuleError::failed("host owns no command " + command_type));
    }
    // The filesystem calls block, so they run on the blocking pool rather than the coroutine's
    // executor.
    auto op = rt::offload(&run_command, std::move(command_type), std::move(payload));
    co_return co_await std::move(op);
  }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
      return {"host", false, "host filesystem controls unavailable in process runtime"};
    }
    return {"host", true, "fixed browse scope /; system paths excluded"};
  }
};

}  // namespace

json::Value host_browse(std::string_view requested) {
  // A blank or whitespace-only path browses "/"; otherwise the untrimmed text is validated.
  const std::string_view text = text::trim_unicode(requested).empty() ? std::string_view("/") : requested;
  auto path = validate_host_path(text);
  if (!path) return browse_error(std::move(path.error()));
  auto resolved = paths::would_be_path(*path);
  if (!resolved) return browse_error(paths::describe_resolve_error(resolved.error()));
  const auto verdict = check_fixed_node_path_policy(*resolved);
  if (verdict.verdict == Verdict::Denied) return browse_error(verdict.reason);

  // For a path that exists, `resolved` is its canonical form.
  std::error_code ec;
  // A path that does not exist yet, or cannot be checked, is still answered with its verdict,
  // exists false and no subdirectories.
  if (!fs::exists(*path, ec)) return browse_reply(*resolved, false, json::Value::array(), verdict);
  auto dirs = list_subdirectories(*resolved);
  if (!dirs) return browse_error(std::move(dirs.error()));
  return browse_reply(*resolved, true, std::move(*dirs), verdict);
}

std::expected<json::Value, std::string> host_mkdir(std::string_view requested) {
  auto path = validate_host_path(requested);
  if (!path) return std::unexpected(std::move(path.error()));
  auto resolved = paths::would_be_path(*path);
  if (!resolved) return std::unexpected(paths::describe_resolve_error(resolved.error()));
  // Creation needs Selectable, which is stricter than browsing, where only Denied is refused.
  if (auto verdict = check_fixed_node_path_policy(*resolved); verdict.verdict != Verdict::Selectable) {
    return std::unexpected(std::move(verdict.reason));
  }
  // Created where the policy looked: along the resolved path, no link
  // followed, so a link swapped in meanwhile cannot lead into a denied tree.
  if (auto created = create_directories_beneath_root(*resolved); !created) {
    return std::unexpected("cannot create " + path_text(*path) + ": " + created.error().to_string());
  }
  std::error_code ec;
  // The created path is canonicalised and judged again, so the final location must also be
  // Selectable.
  const fs::path canonical = fs::canonical(*path, ec);
  if (ec) return std::unexpected("created but cannot verify " + path_text(*path) + ": " + os_error(ec));
  if (auto verdict = check_fixed_node_path_policy(canonical); verdict.verdict != Verdict::Selectable) {
    return std::unexpected(std::move(verdict.reason));
  }
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["path"] = path_text(canonical);
  reply["exists"] = true;
  return reply;
}

module::WorkerModulePtr new_host_module() { return std::make_shared<HostModule>(); }

}  // namespace mrvn::host
