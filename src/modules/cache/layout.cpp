/*
 * Reads and names the hub cache layout without writing to it. It maps repository ids to and from
 * "models--" directory names, recognises the worker's staging names, resolves refs to snapshot
 * revisions, measures tree sizes and derives GGUF group names. Directory walks go through
 * descriptors and `openat`/`fstatat` relative to the open directory, with `for_each_entry` as the
 * shared loop. `measure_level` never follows a link and stops at seven levels. `BeneathMeasure`
 * follows links only through `files::open_beneath` from the root, keeping a device/inode set so
 * that no directory is walked twice. Every failure adds 0 or skips the entry.
 */
#include "modules/cache/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepoDirPrefix = "models--";
// Levels run from 0 (the tree's own entries) to 6: a subdirectory is entered only while level + 1
// < 7, matching `counts_in_tree_bytes`.
constexpr int kMeasureMaxLevel = 7;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Totals stick at UINT64_MAX instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Calls `visit(dir_fd, name, type)` for every entry but "." and ".." of
// the directory open as `dir`, `type` being the listing's `d_type`
// (DT_UNKNOWN when the file system gives none); entries are reached
// relative to the directory's descriptor, so a deep tree costs no path
// lookups.
template <class Visit>
void for_each_entry(UniqueFd dir, Visit visit) {
  // On failure `dir` still owns the descriptor and closes it on return. On success the stream owns
  // it, so `dir` lets go of it and `closedir` closes it.
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) return;
  (void)dir.release();
  const int dir_fd = ::dirfd(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // `d_name` is passed as the pointer from the stream, valid only until the next `readdir`, so
    // `visit` must not keep it.
    visit(dir_fd, entry->d_name, entry->d_type);
  }
  ::closedir(stream);
}

// `flags` adds to a read-only directory open; with O_NOFOLLOW the open fails on a link, which
// keeps walks from leaving through one.
UniqueFd open_dir_at(int dir_fd, const char* name, int flags) {
  return UniqueFd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
}

std::uint64_t measure_level(UniqueFd dir, int level) {
  std::uint64_t total = 0;
  for_each_entry(std::move(dir), [&total, level](int dir_fd, const char* name, unsigned char type) {
    // A link adds nothing and a directory is entered without a look at
    // either: only files (and entries the listing does not type) are
    // looked at.
    if (type == DT_LNK) return;
    if (type == DT_DIR) {
      // A directory at level 6 is not entered, so its subtree adds nothing.
      if (level + 1 >= kMeasureMaxLevel) return;
      if (UniqueFd sub = open_dir_at(dir_fd, name, O_NOFOLLOW)) {
        total = saturating_add(total, measure_level(std::move(sub), level + 1));
        return;
      }
      // Replaced since it was listed: what it is now decides.
    }
    // Reached for DT_UNKNOWN entries, regular files and directories whose open failed; `lstat`
    // semantics mean a link found here is neither regular nor a directory and adds nothing.
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode)) {
      total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode) && level + 1 < kMeasureMaxLevel) {
      if (UniqueFd sub = open_dir_at(dir_fd, name, O_NOFOLLOW)) {
        total = saturating_add(total, measure_level(std::move(sub), level + 1));
      }
    }
  });
  return total;
}

using VisitedDirs = std::set<std::pair<dev_t, ino_t>>;

// Measures the tree open as `root`, following a link only where its whole
// resolution stays beneath the root: a link out of it (absolute, through
// "..", or through another link) adds nothing. A directory is walked once;
// `counted_files`, when given, holds the files already counted, so that a
// file reached again (hard link, or a second link to it) adds nothing.
class BeneathMeasure {
 public:
  // The root itself is marked visited, so a link leading back to the root adds nothing instead of
  // walking it again.
  BeneathMeasure(int root_fd, VisitedDirs* counted_files) : root_fd_(root_fd), counted_files_(counted_files) {
    struct stat st {};
    if (::fstat(root_fd, &st) == 0) visited_.emplace(st.st_dev, st.st_ino);
  }

  // `dir` is the directory at `relative` (from the root; empty for the root).
  std::uint64_t walk(UniqueFd dir, const std::string& relative) {
    std::uint64_t total = 0;
    for_each_entry(std::move(dir), [this, &total, &relative](int dir_fd, const char* name, unsigned char type) {
      struct stat st {};
      // Entries typed DT_LNK skip the `lstat` and go straight to `follow`; an untyped entry that
      // `lstat` shows to be a link also falls through to `follow`.
      if (type != DT_LNK) {
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode)) {
          // A directory already reached, whether walked directly or through a link, adds nothing
          // the second time.
          if (!visited_.emplace(st.st_dev, st.st_ino).second) return;
          if (UniqueFd sub = open_dir_at(dir_fd, name, O_NOFOLLOW)) {
            total = saturating_add(total, walk(std::move(sub), child_path(relative, name)));
          }
          return;
        }
        if (!S_ISLNK(st.st_mode)) {
          // Whatever is neither a directory nor a link counts its `st_size` here, not only regular
          // files.
          total = saturating_add(total, file_bytes(st));
          return;
        }
      }
      // The link is resolved by its path from the root, which is why `walk` carries `relative`
      // along.
      total = saturating_add(total, follow(child_path(relative, name)));
    });
    return total;
  }

 private:
  static std::string child_path(const std::string& relative, const char* name) {
    return relative.empty() ? std::string(name) : relative + '/' + name;
  }

  std::uint64_t file_bytes(const struct stat& st) {
    // With a shared set, a hard link or a second link to a file already counted adds 0.
    if (counted_files_ != nullptr && !counted_files_->emplace(st.st_dev, st.st_ino).second) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

  // What the link at `relative` resolves to beneath the root; nothing when
  // it leads out, dangles or loops.
  std::uint64_t follow(const std::string& relative) {
    // O_PATH opens only the resolved object, for `fstat` and as a base for a later open, without
    // reading it.
    auto target = files::open_beneath(root_fd_, relative, O_PATH, files::FollowLinks::Yes);
    if (!target) return 0;
    struct stat st {};
    if (::fstat(target->get(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return file_bytes(st);
    if (!visited_.emplace(st.st_dev, st.st_ino).second) return 0;
    // Opening "." from the O_PATH descriptor gives a readable directory descriptor; its entries
    // keep the link's path, so links inside resolve from the root through it again.
    UniqueFd dir = open_dir_at(target->get(), ".", 0);
    return dir ? walk(std::move(dir), relative) : 0;
  }

  int root_fd_;
  VisitedDirs visited_;
  VisitedDirs* counted_files_;
};

std::uint64_t measure_beneath(UniqueFd root, VisitedDirs* counted_files) {
  if (!root) return 0;
  BeneathMeasure measure(root.get(), counted_files);
  // The walk takes ownership of a duplicate and closes it through `closedir`, while `root` stays
  // open as the base every `follow` resolves from.
  UniqueFd walked(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!walked) return 0;
  return measure.walk(std::move(walked), "");
}

}  // namespace

fs::path join_hub_dir(const fs::path& root) { return root / "hub"; }

// "org/model" gives "models--org--model"; a single-part id "gpt2" gives "models--gpt2".
std::string format_repo_dir_name(std::string_view repo_id) {
  std::string out(kRepoDirPrefix);
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

fs::path join_hub_repo_dir(const fs::path& root, std::string_view repo_id) {
  return join_hub_dir(root) / format_repo_dir_name(repo_id);
}

// Every "--" becomes "/", scanned left to right: "models--org--model" gives "org/model".
std::optional<std::string> parse_repo_dir_name(std::string_view name) {
  if (!name.starts_with(kRepoDirPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kRepoDirPrefix.size());
  if (rest.empty()) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < rest.size();) {
    if (rest.substr(i, 2) == "--") {
      id += '/';
      i += 2;
    } else {
      id += rest[i++];
    }
  }
  return id;
}

// For "models--a--b" this accepts "models--a--b.staging-tmp", "models--a--b.staging-tmp-old", and
// "models--a--b.staging-tmp-" followed by 40 or 64 hex digits.
bool is_staging_dir_name_of(std::string_view name, std::string_view repo_dir_name) {
  if (!name.starts_with(repo_dir_name)) return false;
  const std::string_view rest = name.substr(repo_dir_name.size());
  if (rest == kStagingSuffix || rest == kReplacedSuffix) return true;
  return rest.starts_with(kCopyStagingInfix) && is_snapshot_revision(rest.substr(kCopyStagingInfix.size()));
}

bool is_repo_staging_dir_name(std::string_view name) {
  if (!name.starts_with(kRepoDirPrefix)) return false;
  std::string_view base = name;
  // The suffixes are tried before the infix, and `rfind` takes the last infix;
  // `is_staging_dir_name_of` then checks the remainder, such as the revision after the infix.
  if (name.ends_with(kStagingSuffix)) {
    base.remove_suffix(kStagingSuffix.size());
  } else if (name.ends_with(kReplacedSuffix)) {
    base.remove_suffix(kReplacedSuffix.size());
  } else if (const auto at = name.rfind(kCopyStagingInfix); at != std::string_view::npos) {
    base = name.substr(0, at);
  } else {
    return false;
  }
  // Requiring more than "models--" before the suffix rejects names such as "models--.staging-tmp".
  return base.size() > kRepoDirPrefix.size() && is_staging_dir_name_of(name, base);
}

// Accepts ".models--a--b.mrvn-import-" followed by a revision, and the same name with ".identity"
// appended.
bool is_import_staging_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  if (name.ends_with(kImportStagingIdentitySuffix)) name.remove_suffix(kImportStagingIdentitySuffix.size());
  const auto at = name.rfind(kImportStagingInfix);
  return at != std::string_view::npos && parse_repo_dir_name(name.substr(0, at)).has_value() &&
         is_snapshot_revision(name.substr(at + kImportStagingInfix.size()));
}

bool is_worker_staging_name(std::string_view name) {
  return name == kHubStagingDirName || name.starts_with(kRemovedDirPrefix) || is_repo_staging_dir_name(name) ||
         is_import_staging_name(name);
}

fs::path append_path_suffix(const fs::path& path, std::string_view suffix) {
  // Trailing slashes are dropped, except a lone "/", so "dir/" with ".x" gives "dir.x" and not
  // "dir/.x".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  text += suffix;
  return fs::path(std::move(text));
}

bool is_snapshot_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && std::ranges::all_of(text, is_hex_digit);
}

// At most one "/" passes: in "a/b/c" the second part "b/c" holds a "/" and fails `safe`.
bool is_safe_repo_id(std::string_view repo_id) {
  const auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  const auto safe_part = [&safe](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && std::ranges::all_of(part, safe);
  };
  const auto slash = repo_id.find('/');
  if (slash == std::string_view::npos) return safe_part(repo_id);
  return safe_part(repo_id.substr(0, slash)) && safe_part(repo_id.substr(slash + 1));
}

bool is_complete_safe_repo_id(std::string_view repo_id) {
  return repo_id.find('/') != std::string_view::npos && is_safe_repo_id(repo_id);
}

std::optional<std::string> read_main_ref_revision(const fs::path& repo_dir) {
  const UniqueFd repo = open_dir_at(AT_FDCWD, repo_dir.c_str(), O_NONBLOCK);
  if (!repo) return std::nullopt;
  return read_main_ref_revision_at(repo.get());
}

std::optional<std::string> read_main_ref_revision_at(int repo_fd) {
  auto refs = files::open_beneath(repo_fd, "refs", O_RDONLY | O_DIRECTORY | O_NONBLOCK, files::FollowLinks::No);
  if (!refs) return std::nullopt;
  auto listed = files::list_directory_names(refs->get());
  if (!listed) return std::nullopt;
  std::vector<std::string> names;
  for (auto& name : *listed) {
    // The next "main" of a publication is no ref until it is renamed.
    if (name == kNextMainRefName) continue;
    if (text::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  const auto main = std::ranges::find(names, std::string("main"));
  // "main" wins when present; otherwise the first name as `list_directory_names` gives them.
  const std::string& chosen = main != names.end() ? *main : names.front();
  // The read is capped at `kRefFileMaxBytes`, so an oversized refs file yields none.
  auto content = files::read_small_regular_file_at(refs->get(), chosen.c_str(), kRefFileMaxBytes);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(*content);
  // Only the trimmed text must be a revision: "abc…\n" with 40 hex digits passes.
  if (!is_snapshot_revision(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool has_resolved_snapshot(const fs::path& repo_dir) {
  struct stat st {};
  // `stat` follows links, so a repository directory that is a link to a directory still counts.
  if (::stat(repo_dir.c_str(), &st) != 0) return false;
  auto revision = read_main_ref_revision(repo_dir);
  if (!revision) return false;
  std::error_code ec;
  return fs::is_directory(repo_dir / "snapshots" / *revision, ec);
}

bool has_resolved_snapshot_at(int repo_fd) {
  auto revision = read_main_ref_revision_at(repo_fd);
  if (!revision) return false;
  // With FollowLinks::No a snapshot entry that is a link fails the open, unlike
  // `has_resolved_snapshot`.
  return files::open_beneath(repo_fd, "snapshots/" + *revision, O_PATH | O_DIRECTORY, files::FollowLinks::No)
      .has_value();
}

std::uint64_t measure_tree_bytes(const fs::path& dir) {
  // Opening with O_NOFOLLOW makes a root that is a link fail to open; the walk then finds no
  // stream and returns 0.
  return measure_level(open_dir_at(AT_FDCWD, dir.c_str(), O_NOFOLLOW), 0);
}

// Opening "." gives a fresh descriptor that lists from the start whatever `dir`'s offset; the walk
// consumes it, and the caller's `dir` stays open.
std::uint64_t measure_tree_bytes_at(int dir) { return measure_level(open_dir_at(dir, ".", 0), 0); }

bool counts_in_tree_bytes(std::string_view relative_path) {
  // A file at level n (the tree's own files at 0) lies below n directories.
  return std::ranges::count(relative_path, '/') < kMeasureMaxLevel;
}

std::uint64_t measure_tree_bytes_following_links(const fs::path& dir) {
  return measure_beneath(open_dir_at(AT_FDCWD, dir.c_str(), O_NOFOLLOW), nullptr);
}

std::uint64_t measure_hub_bytes(const fs::path& hub_dir) {
  std::uint64_t total = 0;
  // The hub itself is opened with links followed, but each entry is examined with `lstat`, so a
  // link inside the hub adds nothing.
  for_each_entry(open_dir_at(AT_FDCWD, hub_dir.c_str(), 0), [&total](int dir_fd, const char* name, unsigned char) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      total = saturating_add(total, measure_beneath(open_dir_at(dir_fd, name, O_NOFOLLOW), nullptr));
    } else if (S_ISREG(st.st_mode)) {
      total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
  });
  return total;
}

std::uint64_t measure_tree_unique_bytes(const fs::path& dir) {
  // One set for the whole walk makes each device/inode count once across all its names.
  VisitedDirs counted_files;
  return measure_beneath(open_dir_at(AT_FDCWD, dir.c_str(), O_NOFOLLOW), &counted_files);
}

std::vector<std::string> list_hub_repo_dir_names(const fs::path& hub_dir) {
  std::vector<std::string> out;
  for (auto& name : list_entry_names_lossy(hub_dir)) {
    if (name.starts_with(kRepoDirPrefix)) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::pair<std::string, fs::path>> list_snapshot_dirs(const fs::path& snapshots_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(snapshots_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Names that are not valid UTF-8 are skipped, unlike the lossy listing below.
    std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    std::error_code dir_ec;
    // `fs::is_directory` follows links, so a link to a directory is listed.
    if (!fs::is_directory(it->path(), dir_ec)) continue;
    out.emplace_back(std::move(name), it->path());
  }
  return out;
}

std::vector<std::string> list_entry_names_lossy(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(text::to_valid_utf8(it->path().filename().native()));
  }
  return out;
}

// "Model-Q4_K_M-00001-of-00003.gguf" has the lowercased stem "model-q4_k_m-00001-of-00003", whose
// last 15 characters form a shard tail, so the result is "model-q4_k_m". A name that is not a
// shard comes back unchanged, in its original case.
std::string derive_gguf_group_name(std::string_view file_name) {
  const std::string lower = text::unicode_lower(file_name);
  constexpr std::string_view kExtension = ".gguf";
  if (!lower.ends_with(kExtension)) return std::string(file_name);
  const std::string_view stem = std::string_view(lower).substr(0, lower.size() - kExtension.size());
  constexpr std::size_t kShardLen = 15;  // "-00001-of-00003"
  if (stem.size() < kShardLen) return std::string(file_name);
  const std::string_view tail = stem.substr(stem.size() - kShardLen);
  const bool shard = tail[0] == '-' && std::all_of(tail.begin() + 1, tail.begin() + 6, is_ascii_digit) &&
                     tail.substr(6, 4) == "-of-" && std::all_of(tail.begin() + 10, tail.end(), is_ascii_digit);
  if (!shard) return std::string(file_name);
  return std::string(stem.substr(0, stem.size() - kShardLen));
}

const std::regex& gguf_quant_pattern() {
  // A token must start the name or follow "-", "_" or ".", and must end it or precede one of them.
  // Examples are "q4_k_m", "iq2_xs", "bf16", "f32" and "mxfp4", matched in any case. The pattern
  // is compiled once, on first use.
  static const std::regex pattern(R"((?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

std::string file_name_lossy(const fs::path& path) {
  // Trailing slashes are dropped so that "a/b/" yields "b" rather than an empty file name.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text::to_valid_utf8(fs::path(text).filename().native());
}

}  // namespace mrvn::cache
