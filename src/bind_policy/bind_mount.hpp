// The check of a host directory that is about to become the source of a
// bind mount, so that no manifest, recipe or request mounts a system tree,
// Docker's or containerd's data or the worker's own files into a container.
// Each binding operation makes one `BindPolicy` (the denied trees of
// `host_denied_trees` with their identities, the mount table, containerd's
// verdict) and judges every source it binds against it. The source is
// resolved to its canonical path and judged, in that form and as its
// normalised text, by the fixed node path policy and against the denied
// trees (refused when it equals, lies under or contains one); then by what
// it is: its identity and its ancestors' against each denied tree's, and
// the mount table, so that a bind mount or an overlay of a denied tree
// elsewhere is refused too; then every ancestor of the canonical path must
// be one that only root can change, since Docker is handed the path, not an
// open directory. The app container, the companion apps, the engines
// (benchmarks' among them) and the host manifest's check bind through
// `check_bind_mount` or its precheck, and bind what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bind_policy/denied_trees.hpp"
#include "bind_policy/mount_table.hpp"
#include "containerd/containerd_root.hpp"
#include "docker/docker_connect.hpp"
#include "lib/io_error.hpp"
#include "lib/paths.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::bind_policy {

/// What one binding operation judges each of its sources against: the
/// denied trees (each as written, where it resolves, and when it exists its
/// identity and its ancestors'), the mount table as the operation found it
/// (none when it cannot be read: every source is then refused) and
/// containerd's verdict (its roots, among the trees; why they are unknown,
/// if they are: every source is then refused with that). Made once per
/// operation; judging a source reads only the source's own way.
class BindPolicy {
 public:
  /// Resolves and identifies `trees` (containerd's roots among them) and
  /// reads the mount table. Blocking.
  static BindPolicy make(DeniedTrees trees, containerd::ContainerdDataRoots containerd = {});

  const containerd::ContainerdDataRoots& containerd() const { return containerd_; }
  /// Why no source can be judged (empty when sources can be).
  const std::string& unknown() const { return containerd_.unknown; }

  /// A tree as the judgement compares it.
  struct Tree {
    DeniedTree tree;
    /// Its normal form as written, then where it resolves when that differs.
    std::vector<std::filesystem::path> forms;
    /// Where it would be (`would_be_directory`), for the mount table.
    std::filesystem::path would_be;
    /// When it exists: its identity and its ancestors', "/" first.
    std::optional<files::FileId> self;
    std::vector<files::FileId> ancestors;
  };
  const std::vector<Tree>& compared() const { return compared_; }
  const std::optional<std::vector<MountEntry>>& mounts() const { return mounts_; }

  /// The trees as given to `make`, in their order.
  DeniedTrees trees() const;

  /// The policy of the tree at `index` of `compared()` alone, with this
  /// policy's mount table and containerd's verdict: nothing is read again.
  /// For judging places against one another from one reading.
  BindPolicy only(std::size_t index) const;

 private:
  BindPolicy() = default;

  containerd::ContainerdDataRoots containerd_;
  std::vector<Tree> compared_;
  std::optional<std::vector<MountEntry>> mounts_;
};

/// The host's policy (`host_denied_trees`) with containerd's verdict as
/// given (its roots denied, its unknown refusing every source) and
/// Docker's data root when known. Blocking.
BindPolicy host_bind_policy(const containerd::ContainerdDataRoots& containerd,
                            const std::optional<std::filesystem::path>& docker_root = std::nullopt);

/// `host_bind_policy` with containerd's roots from its configuration alone
/// (`kContainerdConfig`; no containerd is asked, no Docker daemon either).
BindPolicy host_bind_policy();

/// An operation's policy: containerd's roots learnt through `containerd`
/// (its configuration and the running containerd), and the data root that
/// the Docker daemon behind `docker` reports (GET /info, "DockerRootDir"; a
/// containerd that Docker runs keeps its root in it). A Docker daemon that
/// cannot be asked, or names no root, adds nothing: no bind is made
/// without it anyway. `clock` bounds the wait for containerd.
[[nodiscard]] boost::asio::awaitable<BindPolicy> gather_bind_policy(docker::DockerConnection docker,
                                                                    rt::ClockPtr clock,
                                                                    containerd::ContainerdRootQuery containerd = {});

/// Where an operation gets its policy.
using BindPolicySource = std::function<boost::asio::awaitable<BindPolicy>()>;

/// `gather_bind_policy` of `docker`, once per call.
BindPolicySource docker_bind_policy(docker::DockerConnection docker, rt::ClockPtr clock);

/// Why a bind mount is refused.
struct BindMountRefusal {
  enum class Kind : std::uint8_t {
    /// Blank after trimming white space.
    Empty,
    /// Cannot be canonicalised, or its ancestors cannot be opened (`source`:
    /// the trimmed text; `error`).
    Unresolvable,
    /// Refused by the fixed node policy, a denied tree or an ancestor that
    /// someone other than root may change (`reason`: the policy's text).
    Refused,
    /// A path Docker would not take as written (`source`, `target` when the
    /// container path is at fault, `reason`): "hostPath:containerPath[:opts]"
    /// is split at ":" and "--mount" fields at ",".
    Malformed,
  };
  Kind kind = Kind::Empty;
  std::string source;
  IoError error;
  std::string reason;
  std::optional<std::string> target;

  /// Whether the refusal is a fault of the storage rather than of the
  /// request: an unresolvable source whose error is not "not found".
  bool storage_fault() const;
};

/// Who may own the source itself. A source that the container is given to
/// read as the worker's own (the model cache's hub and the mounts under
/// it) must be root's and written by no one else, as its ancestors are.
enum class SourceOwner : std::uint8_t {
  Anyone,
  /// "\"{path}\" is owned by uid {uid}, not root", "\"{path}\" may be
  /// written by group or others".
  Root,
};

/// A bind mount the policy allowed: the canonical host directory that was
/// judged, and the container path.
struct BindMount {
  std::filesystem::path source;
  std::string target;
  bool read_only = false;
  friend bool operator==(const BindMount&, const BindMount&) = default;
};

/// The canonical path of `source` (trimmed, made absolute, every link and
/// "."/".." resolved) when `policy` allows it; otherwise why not. The
/// canonical path is judged first, then the normalised text
/// ("/var/lib/docker/.." is "/var/lib"), each:
/// - by the fixed node policy (its verdict's text);
/// - against each denied tree, taken as written and as it resolves: at or
///   under it, "\"{path}\" is at or under {what} {tree}", or containing it,
///   "\"{path}\" contains {what} {tree}".
/// A policy whose containerd roots are unknown refuses every source:
/// "\"{path}\" cannot be judged: {why}". Then the canonical path by what it is, with
/// the same texts (the tree as written): the source or a directory on its
/// way (opened without following links) that has an existing tree's device
/// and inode is at or under it; a source that has the identity of a tree's
/// ancestor contains it; and by the mount table, a source whose place on
/// its file system is at or under a tree's, or holds it, and a source
/// beneath which a mount shows a tree, a directory under one or one holding
/// one ("contains"). A mount table that cannot be read refuses: "\"{path}\"
/// cannot be judged: the mount table cannot be read".
/// Then the canonical path's ancestors:
/// - one below "/" that is not owned by root, or that group or others may
///   write and that is not sticky: "\"{path}\" lies under {ancestor}, which
///   is owned by uid {uid}, not root", "..., which group or others may
///   write and which is not sticky".
/// The source itself may belong to anyone (replacing it takes write access
/// to its parent, and what is in it is what the container is given), except
/// in a directory that group or others may write, where its owner could
/// rename it: "\"{path}\" is owned by uid {uid}, not root, and lies in
/// {parent}, which group or others may write".
/// A source holding a NUL character is unresolvable; one holding ":" or
/// ",", or resolving to such a path, is malformed.
/// With `SourceOwner::Root`, the source itself is judged as its ancestors
/// are, owner and write bits both.
std::expected<std::filesystem::path, BindMountRefusal> resolve_bind_mount_source(
    std::string_view source, const BindPolicy& policy, SourceOwner owner = SourceOwner::Anyone);

/// The one check before anything is bind-mounted: `target` absolute,
/// without ".." and without ":" or ","; `source` by
/// `resolve_bind_mount_source`. Bind `BindMount::source`, never the text.
/// The app container, the companion apps and the engines (benchmarks'
/// among them) bind through it, each operation with its one policy.
std::expected<BindMount, BindMountRefusal> check_bind_mount(std::string_view source, std::string_view target,
                                                            const BindPolicy& policy, bool read_only = false,
                                                            SourceOwner owner = SourceOwner::Anyone);

/// The same judgement of a source that may not exist yet, before it is
/// created: the directory the source would be (`would_be_directory`) in
/// place of the canonical path, its existing ancestors judged. Touches
/// nothing; gives the would-be directory.
std::expected<std::filesystem::path, BindMountRefusal> precheck_bind_mount_source(std::string_view source,
                                                                                  const BindPolicy& policy);

/// `precheck_bind_mount_source` with the texts' rules of `check_bind_mount`.
std::expected<std::filesystem::path, BindMountRefusal> precheck_bind_mount(std::string_view source,
                                                                           std::string_view target,
                                                                           const BindPolicy& policy);

/// A tree of a policy that a path reaches, and how.
struct TreeReach {
  DeniedTree tree;
  MountRelation relation = MountRelation::AtOrUnder;
  friend bool operator==(const TreeReach&, const TreeReach&) = default;
};

/// The first tree of `policy` that the directory `source` names reaches,
/// by the relations `resolve_bind_mount_source` refuses: `source` and where
/// it would be (`would_be_directory`; Docker makes a missing source) as
/// text against each tree as written and as it resolves, then where it
/// would be by identity and through the mount table. None when it reaches
/// none; "\"{source}\" cannot be judged: the mount table cannot be read"
/// when the policy has no mount table. For judging a place against places
/// other than the denied trees (a policy made of them). Blocking.
std::expected<std::optional<TreeReach>, std::string> find_tree_reach(std::string_view source,
                                                                     const BindPolicy& policy);

/// Only the texts' rules of `check_bind_mount` (for fixed paths outside the
/// node policy, such as the runtime directory).
std::optional<BindMountRefusal> check_bind_mount_texts(std::string_view source, std::string_view target);

/// Where a directory created at `path` would be (`paths::would_be_path`),
/// a missing one written with a trailing separator keeping it; when that
/// cannot be worked out, the normal form of `path` (the walk from "/" then
/// refuses it).
std::filesystem::path would_be_directory(const std::filesystem::path& path);

/// "{source}:{target}" with ":ro" when read-only, for `docker -v`.
std::string bind_mount_spec(const BindMount& bind);

/// "refusing an empty bind-mount source", "refusing to bind-mount {source}:
/// cannot resolve path ({error})", the policy's reason unchanged, or
/// "refusing to bind-mount {source}[ at {target}]: {reason}". A caller's
/// error carries this text, and the storage failure kind when
/// `storage_fault()`.
std::string describe_bind_mount_refusal(const BindMountRefusal& refusal);

}  // namespace mrvn::bind_policy
