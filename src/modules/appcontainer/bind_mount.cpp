/*
 * Checks a host directory and a container path before they become a Docker bind mount. The texts
 * are checked first: no ":" or "," in either path, no NUL, and a container path that is absolute
 * with no ".." component. The source is then canonicalised by `resolve_bind_mount_source`, or
 * projected by `would_be_directory` when it may not exist yet, and the resulting path is judged by
 * the host's fixed node path policy. `check_bind_mount` and `precheck_bind_mount` combine these
 * steps. Any refusal is turned into text, or into a module error, by the last two functions.
 */
#include "modules/appcontainer/bind_mount.hpp"

#include <system_error>
#include <vector>

#include "lib/text.hpp"
#include "module/failure_kind.hpp"
#include "modules/host/host_paths.hpp"

namespace mrvn::appcontainer {

namespace fs = std::filesystem;

namespace {

// Docker splits "hostPath:containerPath[:opts]" at ":" (`-v`, Binds) and
// "--mount" fields at ",": a path holding either is bound as another one.
std::optional<std::string> separator_problem(std::string_view path) {
  if (path.find(':') != std::string_view::npos) return std::string("a bind-mount path cannot hold \":\"");
  if (path.find(',') != std::string_view::npos) return std::string("a bind-mount path cannot hold \",\"");
  return std::nullopt;
}

// Builds a Malformed refusal. `target` is filled only when the container path is the part at
// fault, which is what lets the description add " at {target}".
BindMountRefusal malformed(std::string_view source, std::optional<std::string_view> target, std::string reason) {
  BindMountRefusal refusal;
  refusal.kind = BindMountRefusal::Kind::Malformed;
  refusal.source = std::string(source);
  if (target) refusal.target = std::string(*target);
  refusal.reason = std::move(reason);
  return refusal;
}

// The checks run in this order: absolute, NUL, separators, then ".." as a whole component. For
// example, "/data/../etc" is refused at "..", while "/data/a..b" passes because "a..b" is not a
// ".." component.
std::optional<std::string> target_problem(std::string_view target) {
  if (!target.starts_with('/')) return std::string("the container path must be absolute");
  if (target.find('\0') != std::string_view::npos) return std::string("a bind-mount path cannot hold a NUL character");
  if (auto problem = separator_problem(target)) return problem;
  for (const auto& part : fs::path(std::string(target))) {
    if (part == "..") return std::string("the container path must not hold \"..\"");
  }
  return std::nullopt;
}

// The path that would be bound, judged: not split by Docker, and allowed by
// the fixed node policy.
std::optional<BindMountRefusal> judge(std::string_view source, const fs::path& path) {
  // The canonical path can differ from the text that was checked. A link named "/srv/app" that
  // points to "/srv/a:b" passes the text check, so the separator rule is applied again to the path
  // that would actually be bound.
  if (auto problem = separator_problem(path.native())) {
    return malformed(source, std::nullopt, "it resolves to " + host::path_text(path) + ", and " + *problem);
  }
  auto verdict = host::check_fixed_node_path_policy(path);
  // Only a Selectable verdict lets the path through. Any other verdict becomes a Refused refusal
  // that carries the policy's reason unchanged.
  if (verdict.verdict == host::Verdict::Selectable) return std::nullopt;
  BindMountRefusal refused;
  refused.kind = BindMountRefusal::Kind::Refused;
  refused.reason = std::move(verdict.reason);
  return refused;
}

}  // namespace

// Checks the texts only and never touches the file system. The trimmed source is checked before
// the target, so when both are bad only the source's problem is reported.
std::optional<BindMountRefusal> check_bind_mount_texts(std::string_view source, std::string_view target) {
  const std::string_view trimmed = text::trim_unicode(source);
  // A default-constructed refusal has kind Empty.
  if (trimmed.empty()) return BindMountRefusal{};
  if (auto problem = separator_problem(trimmed)) return malformed(trimmed, std::nullopt, std::move(*problem));
  if (auto problem = target_problem(target)) return malformed(trimmed, target, std::move(*problem));
  return std::nullopt;
}

std::expected<fs::path, BindMountRefusal> resolve_bind_mount_source(std::string_view source) {
  const std::string_view trimmed = text::trim_unicode(source);
  if (trimmed.empty()) return std::unexpected(BindMountRefusal{});
  BindMountRefusal refusal;
  refusal.kind = BindMountRefusal::Kind::Unresolvable;
  refusal.source = std::string(trimmed);
  // The system calls would see only the part before a NUL: another path.
  if (trimmed.find('\0') != std::string_view::npos) {
    refusal.error = IoError::custom(IoKind::InvalidInput, "path contains a NUL character");
    return std::unexpected(std::move(refusal));
  }
  if (auto problem = separator_problem(trimmed)) {
    return std::unexpected(malformed(trimmed, std::nullopt, std::move(*problem)));
  }
  std::error_code ec;
  // `fs::canonical` needs the path to exist. A relative text is resolved against the current
  // directory. A missing path fails here (for example with ENOENT) and becomes an Unresolvable
  // refusal.
  fs::path canonical = fs::canonical(fs::path(refusal.source), ec);
  if (ec) {
    refusal.error = IoError::from_errno(ec.value());
    return std::unexpected(std::move(refusal));
  }
  // What is bound is the canonical path: judged as it is.
  if (auto refused = judge(trimmed, canonical)) return std::unexpected(std::move(*refused));
  return canonical;
}

std::expected<BindMount, BindMountRefusal> check_bind_mount(std::string_view source, std::string_view target,
                                                            bool read_only) {
  auto resolved = resolve_bind_mount_source(source);
  // The source is resolved and judged before the target is looked at, so a refused source hides
  // any problem with the target.
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto problem = target_problem(target)) {
    // The message uses the trimmed source text, not the canonical path.
    return std::unexpected(malformed(text::trim_unicode(source), target, std::move(*problem)));
  }
  return BindMount{std::move(*resolved), std::string(target), read_only};
}

std::expected<fs::path, BindMountRefusal> precheck_bind_mount(std::string_view source, std::string_view target) {
  const std::string_view trimmed = text::trim_unicode(source);
  if (trimmed.empty()) return std::unexpected(BindMountRefusal{});
  // Reuses `resolve_bind_mount_source` so that these cases get the same refusal: Unresolvable for
  // a NUL, Malformed for a separator. That function returns at these checks before it calls
  // `fs::canonical`, and it always returns an error here, so calling `.error()` is valid.
  if (trimmed.find('\0') != std::string_view::npos || separator_problem(trimmed)) {
    auto refused = resolve_bind_mount_source(source);
    return std::unexpected(std::move(refused.error()));
  }
  fs::path would_be = would_be_directory(fs::path(std::string(trimmed)));
  if (auto refused = judge(trimmed, would_be)) return std::unexpected(std::move(*refused));
  // Unlike `check_bind_mount`, the target is checked only after the policy has judged the would-be
  // directory.
  if (auto problem = target_problem(target)) return std::unexpected(malformed(trimmed, target, std::move(*problem)));
  return would_be;
}

fs::path would_be_directory(const fs::path& path) {
  std::error_code ec;
  // A relative path is made absolute against the current directory.
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  std::vector<fs::path> parts(absolute.begin(), absolute.end());
  // Tries the longest prefix first. For "/srv/new/x/..", where only "/srv" exists, every longer
  // prefix fails to canonicalise. "/srv" then resolves, the parts "new", "x" and ".." are
  // appended, and normalising gives "/srv/new".
  for (std::size_t keep = parts.size(); keep > 0; --keep) {
    fs::path prefix;
    for (std::size_t i = 0; i < keep; ++i) prefix /= parts[i];
    const fs::path canonical = fs::canonical(prefix, ec);
    if (ec) continue;
    // The rest does not exist, so holds no link: ".." in it is textual.
    fs::path out = canonical;
    for (std::size_t i = keep; i < parts.size(); ++i) out /= parts[i];
    return out.lexically_normal();
  }
  // Reached only when not even the shortest prefix canonicalises; the absolute path is then just
  // normalised lexically.
  return absolute.lexically_normal();
}

std::string bind_mount_spec(const BindMount& bind) {
  // For example, a read-only mount of "/srv/data" at "/data" gives "/srv/data:/data:ro".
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
  // Reached only when `kind` holds a value outside the enumerators.
  return refusal.reason;
}

module::ModuleError bind_mount_refusal_error(const BindMountRefusal& refusal) {
  std::string text = describe_bind_mount_refusal(refusal);
  // A missing source stays a plain failure. Every other I/O error from canonicalising, such as a
  // permission error, is tagged with the Storage failure kind.
  if (refusal.kind == BindMountRefusal::Kind::Unresolvable && refusal.error.kind() != IoKind::NotFound) {
    return module::failure_with_kind(std::move(text), module::FailureKind::Storage);
  }
  return module::ModuleError::failed(std::move(text));
}

}  // namespace mrvn::appcontainer
