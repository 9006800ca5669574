/*
 * Carries out app commands on the node: pulling an image, removing a Docker network and purging an
 * app's data directory. A purge first keeps the canonical subdirectory inside the "apps" tree of
 * the manifest's dataRoot. It then deletes it through directory descriptors, opening each level
 * without following links and stopping at any other file system mounted inside. Docker calls use
 * the caller's timeout, and file-system work runs on the blocking pool through `rt::offload`.
 */
#include "modules/apps/app_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/apps/app_launch.hpp"
#include "modules/apps/apps_docker.hpp"
#include "modules/host/host_paths.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/registry/image_pull.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/staging/image_use.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::apps {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

module::ModuleError failed(std::string text) { return module::ModuleError::failed(std::move(text)); }

void mark_use(fs::path runtime_dir, std::string image) { staging::record_image_use(runtime_dir, image); }

// Empties the directory open as `dir` (on device `device`) and its
// subdirectories, unlinking links and files without following them.
IoResult<void> empty_directory(int dir, dev_t device) {
  // Works on a duplicate of the descriptor because `closedir` closes the descriptor that
  // `fdopendir` took, and `dir` must stay open for the `fstatat` and `unlinkat` calls below and
  // for the caller.
  const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(IoError::last_os_error());
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const IoError error = IoError::last_os_error();
    ::close(listing_fd);
    return std::unexpected(error);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, ::closedir);
  // All names are collected before anything is unlinked, so the directory is not changed while it
  // is being read.
  std::vector<std::string> names;
  // `readdir` returns null both at the end and on error; clearing errno first is what tells the
  // two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected(IoError::last_os_error());
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished between listing and stat is skipped.
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
      // Another file system mounted here stays as it is.
      if (st.st_dev != device) return std::unexpected(IoError::from_errno(EXDEV));
      // O_NOFOLLOW makes the open fail if the entry has been replaced by a link since the
      // `fstatat`.
      UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return std::unexpected(IoError::last_os_error());
      // The first failure anywhere in the tree stops the whole removal, leaving whatever has not
      // been deleted yet.
      if (auto emptied = empty_directory(child.get(), device); !emptied) return emptied;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(IoError::last_os_error());
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return {};
}

// Removes the directory `name` of the directory open as `parent`.
IoResult<void> remove_tree_at(int parent, const std::string& name) {
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  struct stat above {};
  if (::fstat(dir.get(), &st) != 0 || ::fstat(parent, &above) != 0) return std::unexpected(IoError::last_os_error());
  // A file system mounted on the directory itself is left alone too.
  if (st.st_dev != above.st_dev) return std::unexpected(IoError::from_errno(EXDEV));
  if (auto emptied = empty_directory(dir.get(), st.st_dev); !emptied) return emptied;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

std::expected<bool, module::ModuleError> purge_app_data(fs::path data_root, std::string subdir) {
  std::error_code ec;
  const fs::path root = fs::absolute(data_root, ec);
  // A root that cannot be made absolute, or a subdirectory that does not resolve (for example
  // because it does not exist), gives false: nothing is purged and no error is reported.
  if (ec) return false;
  const fs::path apps_root = root / "apps";
  const fs::path resolved = fs::canonical(root / subdir, ec);
  if (ec) return false;
  const fs::path roots[] = {apps_root};
  // The path is canonical, so a subdirectory that is a link, or that climbs out through "..", is
  // judged by where it really leads.
  if (!path_within_roots(resolved, roots)) {
    return std::unexpected(failed("refusing to purge " + host::path_text(resolved) + ": it resolves outside " +
                                  host::path_text(apps_root)));
  }
  const fs::path apps_resolved = fs::canonical(apps_root, ec);
  // The check is skipped when the apps root itself cannot be canonicalised.
  if (!ec && resolved == apps_resolved) return std::unexpected(failed("refusing to purge the whole apps data root"));

  const auto cannot = [&resolved](const IoError& error) {
    return std::unexpected(failed("cannot purge " + host::path_text(resolved) + ": " + error.to_string()));
  };
  auto parent = open_dir_without_links(resolved.parent_path());
  if (!parent) return cannot(parent.error());
  // Removes the last component through the parent's descriptor, so only that name inside the
  // opened parent is deleted.
  if (auto removed = remove_tree_at(parent->get(), resolved.filename().native()); !removed) {
    return cannot(removed.error());
  }
  return true;
}

asio::awaitable<module::ModuleResult> run_pull(PullPayload pull, std::optional<std::chrono::milliseconds> docker_timeout,
                                               module::ModuleContextPtr ctx) {
  const std::string image(text::trim_unicode(pull.image));
  if (image.empty()) co_return std::unexpected(module::ModuleError::bad_payload("image is required"));
  AppsDocker docker = connect_apps_docker(docker_timeout);
  if (!docker) co_return std::unexpected(module::ModuleError::unavailable(std::move(docker.error())));
  docker::DockerClient client = *docker;
  // The pull is made with no registry credentials.
  std::optional<docker::RegistryAuth> anonymous;
  std::string reference = image;
  auto pulled = co_await registry::pull_docker_image(std::move(client), std::move(reference), anonymous);
  if (!pulled) co_return std::unexpected(failed(std::move(pulled.error())));
  // Records the image's use in the runtime directory only after the pull has succeeded.
  co_await rt::offload(mark_use, ctx->runtime_dir, image);
  docker::DockerConnection connection = *docker;
  // Announces the node's image list to the context once the pull has been recorded.
  co_await registry::emit_images_event(*ctx, std::move(connection));
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  co_return reply;
}

asio::awaitable<module::ModuleResult> run_network_remove(NetworkPayload payload,
                                                         std::optional<std::chrono::milliseconds> docker_timeout) {
  if (auto ok = check_app_resource_name(payload.network); !ok) {
    co_return std::unexpected(module::ModuleError::bad_payload(std::move(ok.error())));
  }
  AppsDocker docker = connect_apps_docker(docker_timeout);
  if (!docker) co_return std::unexpected(module::ModuleError::unavailable(std::move(docker.error())));
  docker::DockerClient client = *docker;
  std::string network = payload.network;
  auto removed = co_await client.remove_network(std::move(network));
  json::Value reply = json::Value::object();
  // A failed removal is reported as `removed: false`, not as a command error.
  reply["removed"] = removed.has_value();
  co_return reply;
}

asio::awaitable<module::ModuleResult> run_purge(PurgePayload payload, module::ModuleContextPtr ctx) {
  if (auto ok = check_app_data_subdir(payload.dataSubdir); !ok) {
    co_return std::unexpected(module::ModuleError::bad_payload(std::move(ok.error())));
  }
  auto manifest = manifest::load_manifest(ctx->manifest_path);
  if (!manifest) co_return std::unexpected(failed(std::move(manifest.error())));
  // The dataRoot is trimmed, so a declared root of only white space counts as empty.
  const std::string data_root(text::trim_unicode(manifest->dataRoot));
  if (data_root.empty()) {
    co_return std::unexpected(failed("the node manifest declares no dataRoot — nothing to purge"));
  }
  fs::path root = data_root;
  std::string subdir = payload.dataSubdir;
  auto purged = co_await rt::offload(purge_app_data, std::move(root), std::move(subdir));
  if (!purged) co_return std::unexpected(std::move(purged.error()));
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  // False when the subdirectory did not resolve, so there was nothing to remove.
  reply["removed"] = *purged;
  co_return reply;
}

}  // namespace mrvn::apps
