#include "bind_policy/bind_mount.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::bind_policy {

namespace fs = std::filesystem;

namespace {

using Tree = BindPolicy::Tree;

// Docker's answer bounds the operation that waits for it.
constexpr std::chrono::seconds kDockerRootTimeout{10};

// Docker splits "hostPath:containerPath[:opts]" at ":" (`-v`, Binds) and
// "--mount" fields at ",": a path holding either is bound as another one.
std::optional<std::string> separator_problem(std::string_view path) {
  if (path.find(':') != std::string_view::npos) return std::string("a bind-mount path cannot hold \":\"");
  if (path.find(',') != std::string_view::npos) return std::string("a bind-mount path cannot hold \",\"");
  return std::nullopt;
}

BindMountRefusal malformed(std::string_view source, std::optional<std::string_view> target, std::string reason) {
  BindMountRefusal refusal;
  refusal.kind = BindMountRefusal::Kind::Malformed;
  refusal.source = std::string(source);
  if (target) refusal.target = std::string(*target);
  refusal.reason = std::move(reason);
  return refusal;
}

BindMountRefusal refused(std::string reason) {
  BindMountRefusal refusal;
  refusal.kind = BindMountRefusal::Kind::Refused;
  refusal.reason = std::move(reason);
  return refusal;
}

BindMountRefusal unresolvable(std::string_view source, IoError error) {
  BindMountRefusal refusal;
  refusal.kind = BindMountRefusal::Kind::Unresolvable;
  refusal.source = std::string(source);
  refusal.error = std::move(error);
  return refusal;
}

std::optional<std::string> target_problem(std::string_view target) {
  if (!target.starts_with('/')) return std::string("the container path must be absolute");
  if (target.find('\0') != std::string_view::npos) return std::string("a bind-mount path cannot hold a NUL character");
  if (auto problem = separator_problem(target)) return problem;
  for (const auto& part : fs::path(std::string(target))) {
    if (part == "..") return std::string("the container path must not hold \"..\"");
  }
  return std::nullopt;
}

// `first`, then `second` when it is another path.
std::vector<fs::path> both_forms(fs::path first, fs::path second) {
  std::vector<fs::path> forms{std::move(first)};
  if (!paths::same_place(forms.front(), second)) forms.push_back(std::move(second));
  return forms;
}

// Where `path` reaches a tree: the tree, how, and the form of the tree
// that it was found by.
struct Reach {
  const Tree* tree = nullptr;
  MountRelation relation = MountRelation::AtOrUnder;
  fs::path form;
};

std::string reach_text(const fs::path& path, const Reach& reach) {
  return "\"" + path_text(path) + "\"" + (reach.relation == MountRelation::AtOrUnder ? " is at or under " : " contains ") +
         reach.tree->tree.what + " " + path_text(reach.form);
}

// `path` as text against `tree` as written and as it resolves.
std::optional<Reach> text_reach(const fs::path& path, const Tree& tree) {
  for (const fs::path& form : tree.forms) {
    if (paths::at_or_under(path, form)) return Reach{&tree, MountRelation::AtOrUnder, form};
    if (paths::at_or_under(form, path)) return Reach{&tree, MountRelation::Contains, form};
  }
  return std::nullopt;
}

std::optional<BindMountRefusal> against_tree(const fs::path& path, const Tree& tree) {
  if (auto reach = text_reach(path, tree)) return refused(reach_text(path, *reach));
  return std::nullopt;
}

// Whether users other than the owner may add, remove or rename entries
// (with the sticky bit, only entries of their own).
bool others_may_write(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// The walk from "/" to `path` (absolute, without links) that judges it:
// each step opened from the one before without following links, up to the
// first that cannot be opened (the source itself is last when it exists).
using Walk = std::expected<paths::IdentityChain, int>;

// The first step of `walk` (to `path`) that someone other than root could
// replace: an ancestor below "/" owned by another user, or writable by
// group or others without the sticky bit; or `path` itself when another
// user owns it inside a directory that others may write (the sticky bit
// lets an owner rename their entry). With `may_be_missing`, the walk may
// end at the first component that does not exist yet.
std::optional<BindMountRefusal> unsafe_ancestor(std::string_view source, const fs::path& path, const Walk& walk,
                                                bool may_be_missing, SourceOwner owner) {
  if (!walk) return unresolvable(source, IoError::from_errno(walk.error()));
  const bool complete = walk->complete();
  const std::size_t depth = walk->steps.size();
  const std::string named = "\"" + path_text(path) + "\"";
  fs::path walked = "/";
  bool writable_parent = false;
  for (std::size_t level = 1; level < depth; ++level) {
    const bool ancestor = !complete || level + 1 < depth;
    const paths::Step& step = walk->steps[level];
    if (!ancestor) {
      if (owner == SourceOwner::Root && step.owner != 0) {
        return refused(named + " is owned by uid " + std::to_string(step.owner) + ", not root");
      }
      if (owner == SourceOwner::Root && others_may_write(step.mode)) {
        return refused(named + " may be written by group or others");
      }
      if (writable_parent && step.owner != 0) {
        return refused(named + " is owned by uid " + std::to_string(step.owner) + ", not root, and lies in " +
                       path_text(walked) + ", which group or others may write");
      }
      break;
    }
    walked /= walk->names[level - 1];
    const std::string lies_under = named + " lies under " + path_text(walked);
    if (step.owner != 0) {
      return refused(lies_under + ", which is owned by uid " + std::to_string(step.owner) + ", not root");
    }
    writable_parent = others_may_write(step.mode);
    if (writable_parent && (step.mode & S_ISVTX) == 0) {
      return refused(lies_under + ", which group or others may write and which is not sticky");
    }
  }
  if (!complete && !(walk->stop_error == ENOENT && may_be_missing)) {
    return unresolvable(source, IoError::from_errno(walk->stop_error));
  }
  return std::nullopt;
}

constexpr std::string_view kNoMountTable = "the mount table cannot be read";

// `resolved` (canonical, or the would-be directory) by what it is: the
// directory itself or an ancestor on its way is a tree, a tree lies in it,
// or the mount table shows it, or a mount under it, as a tree, a directory
// under one or one holding one. An unreadable mount table gives why.
std::expected<std::optional<Reach>, std::string> identity_reach(const fs::path& resolved, const Walk& walk,
                                                               const BindPolicy& policy) {
  const paths::Step* self = walk ? walk->self() : nullptr;
  for (const auto& tree : policy.compared()) {
    if (!tree.self) continue;
    if (walk && walk->holds(*tree.self)) return Reach{&tree, MountRelation::AtOrUnder, tree.forms.front()};
    if (self != nullptr && std::ranges::find(tree.ancestors, self->identity) != tree.ancestors.end()) {
      return Reach{&tree, MountRelation::Contains, tree.forms.front()};
    }
  }
  if (!policy.mounts()) return std::unexpected(std::string(kNoMountTable));
  // A tree not made yet (the weights-marker key) is judged where it would
  // be: a bind of its directory would show it once it is made.
  for (const auto& tree : policy.compared()) {
    if (auto relation = mount_relation(*policy.mounts(), resolved, tree.would_be)) {
      return Reach{&tree, *relation, tree.forms.front()};
    }
  }
  return std::nullopt;
}

std::optional<BindMountRefusal> against_identities(const fs::path& resolved, const Walk& walk,
                                                   const BindPolicy& policy) {
  auto reach = identity_reach(resolved, walk, policy);
  if (!reach) return refused("\"" + path_text(resolved) + "\" cannot be judged: " + reach.error());
  if (*reach) return refused(reach_text(resolved, **reach));
  return std::nullopt;
}

// The path that would be bound (`resolved`), judged with the source's
// normalised text: not split by Docker, allowed by the fixed node policy,
// clear of every denied tree, and reached only through directories that
// root alone can change. A policy whose containerd roots are unknown
// leaves no source safe.
std::optional<BindMountRefusal> judge(std::string_view source, const fs::path& resolved, const BindPolicy& policy,
                                      bool may_be_missing, SourceOwner owner = SourceOwner::Anyone) {
  if (auto problem = separator_problem(resolved.native())) {
    return malformed(source, std::nullopt, "it resolves to " + path_text(resolved) + ", and " + *problem);
  }
  for (const fs::path& form :
       both_forms(paths::normal_form(resolved), paths::normal_form(fs::path(std::string(source))))) {
    auto verdict = check_fixed_node_path_policy(form);
    if (verdict.verdict != Verdict::Selectable) return refused(std::move(verdict.reason));
    for (const auto& tree : policy.compared()) {
      if (auto refusal = against_tree(form, tree)) return refusal;
    }
  }
  if (!policy.unknown().empty()) return refused("\"" + path_text(resolved) + "\" cannot be judged: " + policy.unknown());
  // One walk judges both what the path is and who may change its way.
  const Walk walk = paths::identity_chain(resolved);
  if (auto refusal = against_identities(resolved, walk, policy)) return refusal;
  return unsafe_ancestor(source, resolved, walk, may_be_missing, owner);
}

// A source text the system calls would read as another path.
std::optional<BindMountRefusal> source_text_problem(std::string_view trimmed) {
  if (trimmed.empty()) return BindMountRefusal{};
  // The system calls would see only the part before a NUL: another path.
  if (trimmed.find('\0') != std::string_view::npos) {
    return unresolvable(trimmed, IoError::custom(IoKind::InvalidInput, "path contains a NUL character"));
  }
  if (auto problem = separator_problem(trimmed)) return malformed(trimmed, std::nullopt, std::move(*problem));
  return std::nullopt;
}

boost::asio::awaitable<std::optional<fs::path>> ask_docker_root(docker::DockerConnection docker) {
  if (!docker) co_return std::nullopt;
  const std::chrono::milliseconds limit =
      std::min(docker->request_timeout(), std::chrono::milliseconds(kDockerRootTimeout));
  const docker::DockerClient client = docker->with_request_timeout(limit);
  auto info = co_await client.info();
  if (!info || info->docker_root_dir.empty()) co_return std::nullopt;
  co_return fs::path(info->docker_root_dir);
}

BindPolicy host_bind_policy_of(containerd::ContainerdDataRoots roots, std::optional<fs::path> docker_root) {
  return host_bind_policy(roots, docker_root);
}

}  // namespace

BindPolicy BindPolicy::make(DeniedTrees trees, containerd::ContainerdDataRoots containerd) {
  BindPolicy out;
  out.containerd_ = std::move(containerd);
  out.compared_.reserve(trees.size());
  for (auto& tree : trees) {
    if (tree.path.empty()) continue;
    Tree entry;
    const fs::path written = paths::normal_form(tree.path);
    entry.would_be = would_be_directory(written);
    entry.forms = both_forms(written, entry.would_be);
    // A missing tree (a dangling link among them) has nothing to alias.
    const Walk walk = paths::identity_chain(entry.would_be);
    if (walk && walk->complete() && !S_ISLNK(walk->self()->mode)) {
      entry.self = walk->self()->identity;
      entry.ancestors = walk->above();
    }
    entry.tree = std::move(tree);
    out.compared_.push_back(std::move(entry));
  }
  if (auto table = read_own_mountinfo()) out.mounts_ = parse_mountinfo(*table);
  return out;
}

BindPolicy BindPolicy::only(std::size_t index) const {
  BindPolicy out;
  out.containerd_ = containerd_;
  out.compared_.push_back(compared_.at(index));
  out.mounts_ = mounts_;
  return out;
}

DeniedTrees BindPolicy::trees() const {
  DeniedTrees out;
  out.reserve(compared_.size());
  for (const auto& tree : compared_) out.push_back(tree.tree);
  return out;
}

BindPolicy host_bind_policy(const containerd::ContainerdDataRoots& containerd, const std::optional<fs::path>& docker_root) {
  return BindPolicy::make(host_denied_trees(containerd, docker_root), containerd);
}

BindPolicy host_bind_policy() {
  const fs::path config(containerd::kContainerdConfig);
  const auto read = containerd::read_containerd_config_root(config);
  const std::expected<std::vector<fs::path>, std::string> not_asked = std::unexpected(std::string("not asked"));
  return host_bind_policy(containerd::decide_containerd_roots(config, read, not_asked));
}

boost::asio::awaitable<BindPolicy> gather_bind_policy(docker::DockerConnection docker, rt::ClockPtr clock,
                                                      containerd::ContainerdRootQuery containerd) {
  containerd.limits.clock = std::move(clock);
  auto learning = containerd::learn_containerd_roots(std::move(containerd));
  containerd::ContainerdDataRoots roots = co_await std::move(learning);
  auto asking = ask_docker_root(std::move(docker));
  std::optional<fs::path> docker_root = co_await std::move(asking);
  co_return co_await rt::offload(&host_bind_policy_of, std::move(roots), std::move(docker_root));
}

BindPolicySource docker_bind_policy(docker::DockerConnection docker, rt::ClockPtr clock) {
  return [docker = std::move(docker), clock = std::move(clock)] { return gather_bind_policy(docker, clock); };
}

std::optional<BindMountRefusal> check_bind_mount_texts(std::string_view source, std::string_view target) {
  const std::string_view trimmed = text::trim_unicode(source);
  if (trimmed.empty()) return BindMountRefusal{};
  if (auto problem = separator_problem(trimmed)) return malformed(trimmed, std::nullopt, std::move(*problem));
  if (auto problem = target_problem(target)) return malformed(trimmed, target, std::move(*problem));
  return std::nullopt;
}

std::expected<fs::path, BindMountRefusal> resolve_bind_mount_source(std::string_view source, const BindPolicy& policy,
                                                                   SourceOwner owner) {
  const std::string_view trimmed = text::trim_unicode(source);
  if (auto problem = source_text_problem(trimmed)) return std::unexpected(std::move(*problem));
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return std::unexpected(unresolvable(trimmed, IoError::from_errno(ec.value())));
  // What is bound is the canonical path: judged as it is.
  if (auto refusal = judge(trimmed, canonical, policy, false, owner)) return std::unexpected(std::move(*refusal));
  return canonical;
}

std::expected<BindMount, BindMountRefusal> check_bind_mount(std::string_view source, std::string_view target,
                                                            const BindPolicy& policy, bool read_only,
                                                            SourceOwner owner) {
  auto resolved = resolve_bind_mount_source(source, policy, owner);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto problem = target_problem(target)) {
    return std::unexpected(malformed(text::trim_unicode(source), target, std::move(*problem)));
  }
  return BindMount{std::move(*resolved), std::string(target), read_only};
}

std::expected<fs::path, BindMountRefusal> precheck_bind_mount_source(std::string_view source,
                                                                    const BindPolicy& policy) {
  const std::string_view trimmed = text::trim_unicode(source);
  if (auto problem = source_text_problem(trimmed)) return std::unexpected(std::move(*problem));
  fs::path would_be = would_be_directory(fs::path(std::string(trimmed)));
  if (auto refusal = judge(trimmed, would_be, policy, true)) return std::unexpected(std::move(*refusal));
  return would_be;
}

std::expected<std::optional<TreeReach>, std::string> find_tree_reach(std::string_view source,
                                                                     const BindPolicy& policy) {
  const fs::path written = paths::normal_form(fs::path(std::string(source)));
  const fs::path would_be = paths::normal_form(would_be_directory(written));
  for (const fs::path& form : both_forms(would_be, written)) {
    for (const auto& tree : policy.compared()) {
      if (auto reach = text_reach(form, tree)) return TreeReach{reach->tree->tree, reach->relation};
    }
  }
  auto reach = identity_reach(would_be, paths::identity_chain(would_be), policy);
  if (!reach) return std::unexpected("\"" + path_text(written) + "\" cannot be judged: " + reach.error());
  if (!*reach) return std::nullopt;
  return TreeReach{(*reach)->tree->tree, (*reach)->relation};
}

std::expected<fs::path, BindMountRefusal> precheck_bind_mount(std::string_view source, std::string_view target,
                                                              const BindPolicy& policy) {
  auto would_be = precheck_bind_mount_source(source, policy);
  if (!would_be) return would_be;
  if (auto problem = target_problem(target)) {
    return std::unexpected(malformed(text::trim_unicode(source), target, std::move(*problem)));
  }
  return would_be;
}

fs::path would_be_directory(const fs::path& path) {
  auto where = paths::would_be_path(path);
  if (!where) return paths::normal_form(path);
  // A missing directory written with a trailing separator keeps it.
  struct stat st {};
  if (!path.has_filename() && ::stat(path.c_str(), &st) != 0) *where /= "";
  return std::move(*where);
}

std::string bind_mount_spec(const BindMount& bind) {
  return bind.source.native() + ":" + bind.target + (bind.read_only ? ":ro" : "");
}

std::string describe_bind_mount_refusal(const BindMountRefusal& refusal) {
  switch (refusal.kind) {
    case BindMountRefusal::Kind::Empty: return "refusing an empty bind-mount source";
    case BindMountRefusal::Kind::Unresolvable:
      return "refusing to bind-mount " + refusal.source + ": cannot resolve path (" + refusal.error.to_string() + ")";
    case BindMountRefusal::Kind::Refused: return refusal.reason;
    case BindMountRefusal::Kind::Malformed:
      return "refusing to bind-mount " + refusal.source + (refusal.target ? " at " + *refusal.target : "") + ": " +
             refusal.reason;
  }
  return refusal.reason;
}

bool BindMountRefusal::storage_fault() const {
  return kind == Kind::Unresolvable && error.kind() != IoKind::NotFound;
}

}  // namespace mrvn::bind_policy
