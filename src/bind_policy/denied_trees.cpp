/*
 * Builds the fixed lists of host trees that a bind-mount source must keep away from, and judges a
 * path against the fixed node policy. `check_fixed_node_path_policy` splits the path into names,
 * tests them for exact equality with each traversable entry, then as a prefix against each denied
 * system tree, and otherwise selects the path. `host_denied_trees` gathers the system, login and
 * job trees, containerd's roots, the worker's own files and directories and Docker's root into one
 * list, each labelled with what it is for the refusal text.
 */
#include "bind_policy/denied_trees.hpp"

#include <algorithm>
#include <array>

#include "handover/handover_env.hpp"
#include "handover/rollback/update_marker.hpp"
#include "identity/identity_store.hpp"
#include "lib/bench_dirs.hpp"
#include "lib/files.hpp"
#include "lib/state_dir.hpp"
#include "lib/text.hpp"

namespace mrvn::bind_policy {

namespace fs = std::filesystem;

namespace {

// Matched only exactly: "/var" is traversable, but "/var/log" goes on to the denied check and,
// matching none, is selectable.
constexpr std::array<std::string_view, 4> kTraversable{"/", "/root", "/home", "/var"};
// Compared by whole path names, not by text, so "/usr" covers "/usr/lib" but not "/usrdata".
constexpr std::array<std::string_view, 17> kDenied{
    "/bin", "/boot", "/dev",  "/etc", "/lib",           "/lib32",          "/lib64",
    "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr", "/var/lib/containerd",
    "/var/lib/docker", "/var/lib/kubelet", "/var/run"};

// Writing into these runs code as root: at the next login, or when the
// scheduler reads its tables.
constexpr std::array<std::string_view, 10> kLoginAndJobTrees{
    "/root/.ssh",         "/root/.profile",  "/root/.bashrc",      "/root/.bash_profile", "/root/.bash_login",
    "/root/.bash_logout", "/var/spool/cron", "/var/spool/anacron", "/var/spool/at",       "/var/spool/incron"};

constexpr std::string_view kSystemDirectory = "the system directory";
constexpr std::string_view kContainerdRoot = "containerd's data root";
constexpr std::string_view kDockerRoot = "Docker's data root";
constexpr std::string_view kBenchDirectory = "the worker's benchmark directory";

constexpr std::string_view kTraversableReason = "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kSelectableReason = "Allowed by the fixed node policy.";

// Name-by-name prefix test; an empty prefix matches every path.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// An empty path is skipped, so the list never holds an empty tree.
void add(DeniedTrees& trees, const fs::path& path, std::string_view what) {
  if (!path.empty()) trees.push_back(DeniedTree{path, std::string(what)});
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Denied: return "denied";
    case Verdict::Traversable: return "traversable";
    case Verdict::Selectable: return "selectable";
  }
  // Reached only for a value outside the enum; it falls back to the strictest name.
  return "denied";
}

HostPathVerdict check_fixed_node_path_policy(const fs::path& path) {
  const auto names = files::path_names(path.native());
  for (const auto entry : kTraversable) {
    if (names == files::path_names(entry)) return {Verdict::Traversable, std::string(kTraversableReason)};
  }
  for (const auto entry : kDenied) {
    if (starts_with(names, files::path_names(entry))) {
      // The path goes through `path_text`, so the refusal stays valid UTF-8 even for names that
      // are not.
      return {Verdict::Denied,
              "\"" + path_text(path) + "\" is at or under " + std::string(kSystemDirectory) + " " + std::string(entry)};
    }
  }
  return {Verdict::Selectable, std::string(kSelectableReason)};
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

DeniedTrees host_denied_trees(const containerd::ContainerdDataRoots& containerd,
                              const std::optional<fs::path>& docker_root) {
  DeniedTrees trees;
  for (const auto tree : kDenied) add(trees, fs::path(tree), kSystemDirectory);
  for (const auto tree : kLoginAndJobTrees) add(trees, fs::path(tree), kSystemDirectory);
  // Every root containerd's verdict lists is denied; an unknown verdict adds none here.
  for (const auto& root : containerd.roots) add(trees, root, kContainerdRoot);
  add(trees, handover::update_marker_path(handover::kUpdateStateDir), "the worker's update marker");
  add(trees, fs::path(kWorkerStateDir) / kWeightsMarkerKeyName, "the worker's weights-marker key");
  add(trees, identity::resolve_identity_dir(), "the worker's identity directory");
  const fs::path runtime_dir = handover::resolve_runtime_dir();
  add(trees, runtime_dir, "the worker's runtime directory");
  add(trees, bench::bench_program_dir(), kBenchDirectory);
  // The default execution directory is the state directory, which holds
  // the default cache disk: the update marker keeps a bind of it out.
  for (const auto& dir : bench::bench_exec_dirs(runtime_dir)) {
    if (dir != fs::path(bench::kDefaultExecDir)) add(trees, dir, kBenchDirectory);
  }
  for (const auto& dir : bench::corpus_roots(runtime_dir)) add(trees, dir, kBenchDirectory);
  // Docker's root is added last, and only when it is known.
  if (docker_root) add(trees, *docker_root, kDockerRoot);
  return trees;
}

}  // namespace mrvn::bind_policy
