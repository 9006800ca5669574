#include "modules/appcontainer/bind_mount.hpp"

#include <system_error>

#include "lib/text.hpp"
#include "module/failure_kind.hpp"
#include "modules/host/host_paths.hpp"

namespace mrvn::appcontainer {

namespace fs = std::filesystem;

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
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(refusal.source), ec);
  if (ec) {
    refusal.error = IoError::from_errno(ec.value());
    return std::unexpected(std::move(refusal));
  }
  auto verdict = host::check_fixed_node_path_policy(canonical);
  if (verdict.verdict != host::Verdict::Selectable) {
    BindMountRefusal refused;
    refused.kind = BindMountRefusal::Kind::Refused;
    refused.reason = std::move(verdict.reason);
    return std::unexpected(std::move(refused));
  }
  return canonical;
}

std::string describe_bind_mount_refusal(const BindMountRefusal& refusal) {
  switch (refusal.kind) {
    case BindMountRefusal::Kind::Empty: return "refusing an empty bind-mount source";
    case BindMountRefusal::Kind::Unresolvable:
      return "refusing to bind-mount " + refusal.source + ": cannot resolve path (" + refusal.error.to_string() + ")";
    case BindMountRefusal::Kind::Refused: return refusal.reason;
  }
  return refusal.reason;
}

module::ModuleError bind_mount_refusal_error(const BindMountRefusal& refusal) {
  std::string text = describe_bind_mount_refusal(refusal);
  if (refusal.kind == BindMountRefusal::Kind::Unresolvable && refusal.error.kind() != IoKind::NotFound) {
    return module::failure_with_kind(std::move(text), module::FailureKind::Storage);
  }
  return module::ModuleError::failed(std::move(text));
}

}  // namespace mrvn::appcontainer
