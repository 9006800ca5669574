// Facts about host paths that every judgement of a place shares: the normal
// form of a path, whether one path is at or under another, whether two are
// the same place, the identities met on the way to a path from "/", and
// where a directory that is not made yet would be. The texts are compared
// component by component; the identities are read by one walk from "/"
// that never follows a link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_id.hpp"

namespace mrvn::paths {

/// `path` absolute (a relative one taken from the working directory) and
/// lexically normal, without a trailing separator: "/var/lib/docker/.." and
/// "/var/lib/./" are "/var/lib". An empty path stays empty.
std::filesystem::path normal_form(const std::filesystem::path& path);

/// Whether `inner` is `outer` or lies under it, component by component
/// (/data/ab is not under /data/a). Repeated and trailing separators and
/// "." components count for nothing; ".." is compared as written, so pass
/// normal forms or canonical paths. An absolute path is never under a
/// relative one nor the other way round; an empty path is no place.
bool at_or_under(const std::filesystem::path& inner, const std::filesystem::path& outer);
/// The same on path texts.
bool at_or_under_text(std::string_view inner, std::string_view outer);

/// Whether `a` and `b` are one place by their texts: each at or under the
/// other.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

/// One level of a walk from "/": what the directory (or, last, the path
/// itself) is and who may change it.
struct Step {
  files::FileId identity;
  uid_t owner = 0;
  mode_t mode = 0;
};

/// What one walk from "/" to an absolute path found: "/" and each component
/// after it, each opened from the one before without following a link, up
/// to the first that cannot be opened. The path itself, when it exists, is
/// the last step (a link there is taken as the link).
struct IdentityChain {
  /// "/" first.
  std::vector<Step> steps;
  /// The names below "/" of the steps after the first.
  std::vector<std::string> names;
  /// 0 when the path itself was reached, else why the walk stopped.
  int stop_error = 0;

  bool complete() const { return stop_error == 0; }
  /// The path's own step when it was reached.
  const Step* self() const { return complete() ? &steps.back() : nullptr; }
  /// The identities of the steps above the path (every step when the walk
  /// stopped short of it), "/" first.
  std::vector<files::FileId> above() const;
  /// Whether any step has `identity`.
  bool holds(const files::FileId& identity) const;
};

/// The walk of `path` (absolute, without ".."). Errors: EINVAL for a
/// relative path or one holding "..", else the errno of opening "/" or of
/// reading a step that was opened.
[[nodiscard]] std::expected<IdentityChain, int> identity_chain(const std::filesystem::path& path);

/// The nearest existing ancestor of `path`: the path itself or the nearest
/// parent that exists (links followed), as written (a relative path stays
/// relative). None when nothing on the way exists.
std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path);

/// Why a would-be path could not be worked out: the ancestor that could not
/// be resolved and the errno.
struct ResolveError {
  std::filesystem::path ancestor;
  int error = 0;
};

/// Where a directory made at `path` would be, whether or not it exists
/// yet: the nearest existing ancestor of `path` (made absolute)
/// canonicalised, the missing rest appended as written, lexically normal
/// ("/link/new/../x" is "/target/x"). An ancestor that cannot be resolved
/// is the error; there is no fallback to the text.
[[nodiscard]] std::expected<std::filesystem::path, ResolveError> would_be_path(const std::filesystem::path& path);

/// "cannot resolve {ancestor}: {error}" (the ancestor's text made valid
/// UTF-8).
std::string describe_resolve_error(const ResolveError& error);

}  // namespace mrvn::paths
