/*
 * Answers questions about paths by text and by filesystem calls. The text checks split paths with
 * Components and compare them one component at a time, so repeated separators and "." carry no
 * weight. identity_chain copies an fstat of each descriptor that files::DirectoryChain opened from
 * "/". would_be_path counts how many leading components of the absolute path exist, canonicalises
 * only that prefix, and appends the missing rest as text.
 */
#include "lib/paths.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"

namespace mrvn::paths {

namespace fs = std::filesystem;

namespace {

// The components of a path text, skipping empty ones and ".".
class Components {
 public:
  explicit Components(std::string_view text) : text_(text) {}

  // Each pass takes the text from at_ up to the next '/' or the end, then moves at_ one past that
  // point, so after the last component at_ exceeds the size and the loop stops. For example,
  // "/a//b/" yields "a" and then "b", skipping the empty parts.
  bool next(std::string_view& part) {
    while (at_ <= text_.size()) {
      const std::size_t end = std::min(text_.find('/', at_), text_.size());
      part = text_.substr(at_, end - at_);
      at_ = end + 1;
      if (!part.empty() && part != ".") return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// `path` made absolute from the working directory, or the errno.
std::expected<fs::path, int> absolute_of(const fs::path& path) {
  // An empty path is reported as ENOENT instead of being resolved against the working directory.
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.value());
  return out;
}

// How many of `names`, from "/", lead to something that exists.
std::size_t existing_prefix(const std::vector<std::string>& names) {
  std::size_t kept = names.size();
  fs::path at = "/";
  for (std::size_t i = 0; i < kept; ++i) at /= names[i];
  struct stat st {};
  // The loop starts from the full path and drops one trailing component per failed stat. When kept
  // reaches 0 only "/" is left, and it is never checked.
  while (kept > 0 && ::stat(at.c_str(), &st) != 0) {
    --kept;
    at = at.parent_path();
  }
  return kept;
}

fs::path joined(fs::path base, const std::vector<std::string>& names, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) base /= names[i];
  return base;
}

}  // namespace

fs::path normal_form(const fs::path& path) {
  if (path.empty()) return {};
  const auto absolute = absolute_of(path);
  fs::path out = (absolute ? *absolute : path).lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename, so "/var/lib/" stays
  // "/var/lib/". Taking the parent removes it, while "/" has no relative path and is kept as is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool at_or_under_text(std::string_view inner, std::string_view outer) {
  if (inner.empty() || outer.empty()) return false;
  if (inner.starts_with('/') != outer.starts_with('/')) return false;
  Components inner_parts(inner);
  Components outer_parts(outer);
  std::string_view inner_part;
  std::string_view outer_part;
  // Every outer component must equal the next inner one, and inner may have components left over,
  // which is the "under" case. For example, with inner "/data/ab" and outer "/data/a", "data"
  // matches but "ab" differs from "a", so the result is false.
  while (outer_parts.next(outer_part)) {
    if (!inner_parts.next(inner_part) || inner_part != outer_part) return false;
  }
  return true;
}

bool at_or_under(const fs::path& inner, const fs::path& outer) {
  return at_or_under_text(inner.native(), outer.native());
}

bool same_place(const fs::path& a, const fs::path& b) { return at_or_under(a, b) && at_or_under(b, a); }

std::vector<files::FileId> IdentityChain::above() const {
  std::vector<files::FileId> out;
  // A complete walk ends with the path's own step, which is left out here. A walk that stopped
  // short holds only ancestors, so all of its steps are kept.
  const std::size_t count = complete() && !steps.empty() ? steps.size() - 1 : steps.size();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(steps[i].identity);
  return out;
}

bool IdentityChain::holds(const files::FileId& identity) const {
  return std::ranges::any_of(steps, [&](const Step& step) { return step.identity == identity; });
}

std::expected<IdentityChain, int> identity_chain(const fs::path& path) {
  auto walk = files::DirectoryChain::open_prefix(path, O_PATH);
  if (!walk) return std::unexpected(walk.error());
  IdentityChain chain;
  chain.steps.reserve(walk->depth());
  for (std::size_t level = 0; level < walk->depth(); ++level) {
    struct stat st {};
    if (::fstat(walk->fd_at(level), &st) != 0) return std::unexpected(errno);
    chain.steps.push_back(Step{files::file_id_of(st), st.st_uid, st.st_mode});
  }
  chain.names = walk->names();
  chain.stop_error = walk->stop_error();
  return chain;
}

std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
  fs::path current = path;
  while (true) {
    struct stat st {};
    if (!current.empty() && ::stat(current.c_str(), &st) == 0) return current;
    // A root that fails stat has no parent left to try.
    if (!current.has_relative_path() && current.has_root_path()) return std::nullopt;
    fs::path parent = current.parent_path();
    // The parent of a one-component relative path is empty, which ends the climb.
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::expected<fs::path, ResolveError> would_be_path(const fs::path& path) {
  const auto absolute = absolute_of(path);
  if (!absolute) return std::unexpected(ResolveError{path, absolute.error()});
  const std::vector<std::string> names = files::path_names(absolute->native());
  const std::size_t kept = existing_prefix(names);
  // When kept is 0 this is just "/", which canonical still resolves.
  const fs::path ancestor = joined("/", names, 0, kept);
  std::error_code ec;
  const fs::path canonical = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected(ResolveError{ancestor, ec.value()});
  // The rest does not exist, so holds no link: ".." in it is textual.
  return joined(canonical, names, kept, names.size()).lexically_normal();
}

std::string describe_resolve_error(const ResolveError& error) {
  return "cannot resolve " + text::to_valid_utf8(error.ancestor.native()) + ": " +
         IoError::from_errno(error.error).to_string();
}

}  // namespace mrvn::paths
