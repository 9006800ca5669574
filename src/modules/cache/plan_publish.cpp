#include "modules/cache/plan_publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "json/value.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/weights/manifest.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

std::atomic<PublishStageHookForTest> g_stage_hook{nullptr};

void stage_reached(std::string_view stage) {
  if (auto hook = g_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

std::string os_text(int err) { return IoError::from_errno(err).to_string(); }
std::string ec_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

std::expected<void, std::string> fsync_path(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) {
    const int err = errno;
    return std::unexpected(os_text(err));
  }
  if (auto ok = files::fsync_fd(fd.get()); !ok) return std::unexpected(ok.error().to_string());
  return {};
}

std::string invalid_revision_text() { return "invalid snapshot revision: expected 40 or 64 hexadecimal digits"; }

}  // namespace

void set_publish_stage_hook_ForTest(PublishStageHookForTest hook) { g_stage_hook.store(hook); }

fs::path make_ownership_marker_path(const fs::path& repo_dir) {
  return append_path_suffix(repo_dir, kOwnershipMarkerSuffix);
}

std::uint64_t get_unix_time_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string build_ownership_marker_json(std::string_view repo_id, const std::optional<std::string>& revision,
                                        std::string_view node_id, std::string_view source) {
  json::Value v = json::Value::object();
  v["repo"] = text::to_valid_utf8(repo_id);
  v["revision"] = revision ? json::Value(text::to_valid_utf8(*revision)) : json::Value(nullptr);
  v["node_id"] = text::to_valid_utf8(node_id);
  v["staged_at"] = get_unix_time_secs();
  v["source"] = text::to_valid_utf8(source);
  v["by"] = kMarkerWriter;
  auto out = json::write_compact(v);
  return out ? std::move(*out) : std::string();
}

bool has_ownership_marker(const fs::path& repo_dir) {
  struct stat st {};
  return ::stat(make_ownership_marker_path(repo_dir).c_str(), &st) == 0;
}

void remove_ownership_marker(const fs::path& repo_dir) { ::unlink(make_ownership_marker_path(repo_dir).c_str()); }

std::expected<void, std::string> write_ownership_marker(const fs::path& repo_dir, std::string_view repo_id,
                                                        const std::optional<std::string>& revision,
                                                        std::string_view node_id, std::string_view source) {
  const std::string text = build_ownership_marker_json(repo_id, revision, node_id, source);
  if (auto ok = write_fixed_name_file(make_ownership_marker_path(repo_dir), text); !ok) {
    return std::unexpected(ok.error().to_string());
  }
  return {};
}

bool is_usable_repo_id(std::string_view repo_id) { return repo_id.find('\0') == std::string_view::npos; }

std::expected<void, std::string> publish_planned_files(const std::vector<PlannedFile>& files,
                                                       const fs::path& staging_dir, const fs::path& repo_dir,
                                                       std::string_view revision) {
  if (!is_snapshot_revision(revision)) return std::unexpected(invalid_revision_text());
  struct stat repo_st {};
  if (::stat(repo_dir.c_str(), &repo_st) == 0 && !has_ownership_marker(repo_dir)) {
    return std::unexpected("refusing to write into a model cache not owned by GPU Morvane");
  }
  const fs::path snapshot = repo_dir / "snapshots" / std::string(revision);
  std::vector<bool> already(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (auto ok = weights::validate_canonical_relative_path(file.relative_path, "published model file path"); !ok) {
      return std::unexpected(ok.error());
    }
    const fs::path dest = snapshot / file.relative_path;
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        return std::unexpected("publish conflict: destination file " + file.relative_path + " is not a regular file");
      }
      if (static_cast<std::uint64_t>(st.st_size) != file.size) {
        return std::unexpected("publish conflict: destination file " + file.relative_path + " is " +
                               std::to_string(st.st_size) + " bytes, expected " + std::to_string(file.size));
      }
      already[i] = true;
      continue;
    }
    if (const int err = errno; err != ENOENT) {
      return std::unexpected("inspect destination file " + file.relative_path +
                             " before publication: " + os_text(err));
    }
    const fs::path source = staging_dir / file.relative_path;
    if (::lstat(source.c_str(), &st) != 0) {
      const int err = errno;
      return std::unexpected("inspect publish source " + file.relative_path + " before publication: " + os_text(err));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
      return std::unexpected("publish source " + file.relative_path + " is not an exact regular file");
    }
  }
  std::error_code ec;
  fs::create_directories(snapshot, ec);
  if (ec) return std::unexpected("create destination snapshot: " + ec_text(ec));
  std::vector<PlannedMove> moves;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (already[i]) continue;
    const fs::path dest = snapshot / files[i].relative_path;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected("create snapshot subdirectory: " + ec_text(ec));
    moves.push_back({files[i].relative_path, staging_dir / files[i].relative_path, dest});
  }
  if (auto ok = commit_planned_publication(repo_dir, revision, moves); !ok) return ok;
  fs::remove_all(staging_dir, ec);
  return {};
}

std::expected<void, std::string> commit_planned_publication(const fs::path& repo_dir, std::string_view revision,
                                                            const std::vector<PlannedMove>& moves) {
  if (!is_snapshot_revision(revision)) return std::unexpected(invalid_revision_text());
  for (const auto& move : moves) {
    if (auto ok = fsync_path(move.staged, O_NOFOLLOW); !ok) {
      return std::unexpected("flush staged file " + move.relative_path + ": " + ok.error());
    }
  }
  stage_reached("files_flushed");
  fs::path repo = repo_dir.lexically_normal();
  if (!repo.has_filename() && repo.has_relative_path()) repo = repo.parent_path();
  std::set<fs::path> dirs;
  for (const auto& move : moves) {
    if (::rename(move.staged.c_str(), move.destination.c_str()) != 0) {
      const int err = errno;
      return std::unexpected("publish staged file " + move.relative_path + ": " + os_text(err));
    }
    stage_reached("file_renamed");
    for (fs::path dir = move.destination.lexically_normal().parent_path();; dir = dir.parent_path()) {
      dirs.insert(dir);
      if (dir == repo || !dir.has_relative_path() || dir == dir.parent_path()) break;
    }
  }
  const fs::path refs = repo_dir / "refs";
  std::error_code ec;
  fs::create_directories(refs, ec);
  if (ec) return std::unexpected("create refs directory: " + ec_text(ec));
  dirs.insert(repo);
  dirs.insert(repo.parent_path());
  for (const auto& dir : dirs) {
    if (auto ok = fsync_path(dir, O_DIRECTORY); !ok) {
      return std::unexpected("flush directory " + dir.string() + ": " + ok.error());
    }
  }
  stage_reached("dirs_flushed");
  const fs::path next = refs / kNextMainRefName;
  {
    auto fd = create_fixed_name_file(next);
    if (!fd) return std::unexpected("write next refs/main: " + fd.error().to_string());
    if (auto ok = files::write_all(fd->get(), revision); !ok) {
      return std::unexpected("write next refs/main: " + ok.error().to_string());
    }
    if (auto ok = files::fsync_fd(fd->get()); !ok) {
      return std::unexpected("flush next refs/main: " + ok.error().to_string());
    }
  }
  stage_reached("next_main_written");
  if (::rename(next.c_str(), (refs / "main").c_str()) != 0) {
    const int err = errno;
    return std::unexpected("publish refs/main: " + os_text(err));
  }
  stage_reached("main_renamed");
  if (auto ok = fsync_path(refs, O_DIRECTORY); !ok) return std::unexpected("flush refs directory: " + ok.error());
  return {};
}

ImportPublishOutcome publish_staged_import(const fs::path& staging_dir, const fs::path& repo_dir,
                                           std::string_view repo_id, std::string_view revision,
                                           std::string_view node_id, const std::atomic<bool>* import_cancelled,
                                           bool consult_cancellation) {
  using Kind = ImportPublishOutcome::Kind;
  if (consult_cancellation && import_cancelled != nullptr && import_cancelled->load(std::memory_order_acquire)) {
    return {Kind::Cancelled, {}};
  }
  if (!is_snapshot_revision(revision)) return {Kind::Failed, invalid_revision_text()};
  if (!is_usable_repo_id(repo_id)) return {Kind::Failed, "invalid repository id: it contains a NUL character"};
  std::error_code ec;
  struct stat st {};
  if (::stat(repo_dir.c_str(), &st) == 0) {
    if (has_resolved_snapshot(repo_dir)) {
      const auto existing = read_main_ref_revision(repo_dir);
      if (existing && *existing == revision) {
        fs::remove_all(staging_dir, ec);
        return {Kind::Published, {}};
      }
      return {Kind::Conflict, "publish conflict: destination already holds revision " + existing.value_or("unknown")};
    }
    fs::remove_all(repo_dir, ec);
    if (ec) return {Kind::Failed, "remove incomplete import destination: " + ec_text(ec)};
  }
  if (auto ok = write_ownership_marker(repo_dir, repo_id, std::string(revision), node_id, "import"); !ok) {
    return {Kind::Failed, "write import ownership marker: " + ok.error()};
  }
  if (::rename(staging_dir.c_str(), repo_dir.c_str()) != 0) {
    const int err = errno;
    remove_ownership_marker(repo_dir);
    return {Kind::Failed, "publish imported repository: " + os_text(err)};
  }
  return {Kind::Published, {}};
}

}  // namespace mrvn::cache
