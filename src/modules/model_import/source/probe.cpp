/*
 * Probes a folder on the node to decide whether it can be imported, who owns it and which import
 * modes it allows. The public entry validates the path, resolves the source and the primary cache
 * to canonical paths, refuses a source that is or contains the primary cache or lies inside its
 * hub, and classifies ownership. It then takes one of three shapes: a single "models--" repository
 * directory, a hub cache (the folder or its "hub" child holding such directories), or raw weights.
 * Hub shapes go through scan_hub and probe_hub, which work on repositories in parallel but merge
 * results in index order; raw weights go through probe_raw, which builds one unit. The stop check
 * is polled between steps, and its text ends the probe.
 */
#include "modules/model_import/source/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <variant>

#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/host/host_paths.hpp"
#include "modules/model_import/plan/unit_id.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "runtime/offload_indexed.hpp"

namespace mrvn::model_import {
namespace fs = std::filesystem;

namespace {

// Name prefix of hub repository directories; both hub detection and scan_hub key on it.
constexpr std::string_view kRepoDirPrefix = "models--";
constexpr std::string_view kNoCompleteRepositories = "Hugging Face cache contains no complete repositories";

// Wraps a probe message as a Failed ModuleError.
std::unexpected<module::ModuleError> failed(std::string text) {
  return std::unexpected(module::ModuleError::failed(std::move(text)));
}

// realpath resolves every link, "." and ".." and allocates the result, which is copied and freed;
// on failure the errno value is returned, e.g. ENOENT for a missing component.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// stat follows links, so a link to a directory answers true; any stat failure answers false.
bool is_directory_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An available mode carries no reason; an unavailable one carries its reason text.
ModeAvailability available() { return ModeAvailability{true, std::nullopt}; }
ModeAvailability unavailable(std::string_view reason) { return ModeAvailability{false, std::string(reason)}; }

/// Repositories of a hub looked at once.
constexpr std::size_t kRepositoryThreads = 4;

/// Runs `visit(i)` for every i in [0, count) on the calling thread and up
/// to kRepositoryThreads - 1 threads of the blocking pool, each taking the
/// next index in order. Once `visit(i)` answers false (a failure that ends
/// a sequential run), no index above i starts; those below run on. An
/// exception from `visit` is `visit`'s to catch.
void visit_in_order(std::size_t count, const std::function<bool(std::size_t)>& visit) {
  // The job ignores the stop handle: visit reports failure only through its return value and keeps
  // details in the caller's per-index slot, which is why the combined result of run_indexed is
  // dropped.
  rt::IndexedJob<std::monostate> job = [&visit](std::size_t i,
                                                const rt::IndexedStop&) -> std::expected<void, std::monostate> {
    if (visit(i)) return {};
    return std::unexpected(std::monostate{});
  };
  (void)rt::run_indexed(rt::blocking_pool(), count, kRepositoryThreads, std::move(job));
}

/// The repository directories of a hub root, complete ones only, sorted by
/// repository id.
std::expected<std::vector<HubRepositoryDir>, std::string> scan_hub(const fs::path& hub_root,
                                                                   const ImportStopCheck& stop) {
  // Only names are listed here; each candidate is inspected with lstat below.
  auto names = list_directory_names(hub_root);
  if (!names) return std::unexpected("cannot read " + display_path(hub_root) + ": " + system_error_text(names.error()));
  std::vector<fs::path> collected;
  for (const auto& name : *names) {
    if (auto s = stop()) return std::unexpected(std::move(*s));
    // One non-UTF-8 name anywhere in the hub root fails the scan, even a name without the
    // repository prefix.
    if (!text::is_valid_utf8(name)) return std::unexpected(std::string("source contains a non-UTF-8 path"));
    // Entries without the prefix are ignored.
    if (!name.starts_with(kRepoDirPrefix)) continue;
    const fs::path path = hub_root / name;
    struct stat st {};
    // lstat reports a link as a link rather than as its target.
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected("cannot inspect " + display_path(path) + ": " + system_error_text(errno));
    }
    // A symlinked repository directory fails the whole scan instead of being skipped.
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected("repository directory " + display_path(path) + " cannot be a symlink");
    }
    collected.push_back(path);
  }
  // Sorting fixes the index order that visit_in_order and the merge loop follow, so the same hub
  // gives the same first error on every run.
  std::ranges::sort(collected);
  // The limit is checked before completeness, so it counts every prefixed entry: 513 "models--"
  // directories fail even if only ten are complete.
  if (collected.size() > kMaxHubRepositories) {
    return std::unexpected("source contains more than " + std::to_string(kMaxHubRepositories) +
                           " Hugging Face repositories");
  }
  // Each repository directory read on its own; taken in order.
  struct Read {
    // Three states: none (no resolved snapshot, skipped), an error (read failure or stop text) or
    // the repository read.
    std::optional<std::expected<HubRepositoryDir, std::string>> repo;  // none: incomplete, skipped
    std::exception_ptr thrown;
  };
  // One slot per index, so worker threads never write the same object.
  std::vector<Read> reads(collected.size());
  visit_in_order(collected.size(), [&](std::size_t i) {
    Read& read = reads[i];
    try {
      if (auto s = stop()) {
        read.repo = std::unexpected(std::move(*s));
      } else if (cache::has_resolved_snapshot(collected[i])) {
        read.repo = read_hub_repository_dir(collected[i]);
      }
    } catch (...) {
      read.thrown = std::current_exception();
      return false;
    }
    // A skipped repository and a successful read both count as success; only an error stops later
    // indices.
    return !read.repo || read.repo->has_value();
  });
  std::vector<HubRepositoryDir> out;
  // Merging in index order makes the lowest failing index win, as a sequential run would; slots
  // above it never started, but the loop returns at the failure before reaching them.
  for (auto& read : reads) {
    if (read.thrown) std::rethrow_exception(read.thrown);
    if (!read.repo) continue;
    if (!*read.repo) return std::unexpected(std::move(read.repo->error()));
    out.push_back(std::move(**read.repo));
  }
  // Every listed repository was incomplete.
  if (out.empty()) return std::unexpected(std::string(kNoCompleteRepositories));
  // The id is parsed from the directory name, so id order can differ from path order; the stable
  // sort keeps path order among equal ids.
  std::ranges::stable_sort(out, {}, &HubRepositoryDir::repo_id);
  return out;
}

// Consumes `repos`: each is walked within the selected folder, audited, and its bytes, repository
// and units are merged into the response, after which the folder-wide link and move modes are
// derived.
std::expected<void, module::ModuleError> probe_hub(ModelFolderProbe& probe, std::vector<HubRepositoryDir> repos,
                                                   bool referenced, const ImportStopCheck& stop) {
  auto& response = probe.response;
  // Counts every repository passed in, whether or not it is later audited.
  response.repoCount = repos.size();
  // Each repository walked and audited on its own; the results are taken
  // in order, each failure where a sequential run would meet it.
  struct Audit {
    // Set only when the stop check or the walk fails; then audit stays empty.
    std::string failure;  // of the stop check or the walk
    std::uint64_t size_bytes = 0;
    std::optional<std::expected<AuditedRepository, std::string>> audit;
    std::exception_ptr thrown;
  };
  std::vector<Audit> audits(repos.size());
  // Workers read only canonical_path and primary_device through this const view; response and
  // audits are written only by the merge loop on this thread.
  const ModelFolderProbe& folder = probe;
  visit_in_order(repos.size(), [&](std::size_t i) {
    Audit& out = audits[i];
    try {
      if (auto s = stop()) {
        out.failure = std::move(*s);
        return false;
      }
      HubRepositoryDir& repo = repos[i];
      // The boundary is the selected folder, not the repository, so links may point anywhere
      // inside the selected folder.
      auto walked = walk_repository_tree(repo.path, folder.canonical_path, folder.primary_device, stop);
      if (!walked) {
        out.failure = std::move(walked.error());
        return false;
      }
      // walk_repository_tree does not count link targets, so a file reached both directly and
      // through a link adds its bytes once.
      out.size_bytes = walked->summary.total_bytes;
      HubAuditInput input;
      // Moving out of repos[i] is possible because each index is visited exactly once and this
      // call owns the vector.
      input.repo_id = std::move(repo.repo_id);
      input.revision = std::move(repo.revision);
      input.repository_dir = std::move(repo.path);
      input.source_folder = folder.canonical_path;
      input.primary_device = folder.primary_device;
      input.referenced = referenced;
      attach_repository_walk(input, *walked);
      out.audit = audit_hub_repository(input, stop);
      // An audit error counts as a failure that stops later indices.
      return out.audit->has_value();
    } catch (...) {
      out.thrown = std::current_exception();
      return false;
    }
  });
  // Results merge in repository order; the first exception or failure met ends the probe.
  for (auto& repository : audits) {
    if (repository.thrown) std::rethrow_exception(repository.thrown);
    // No audit means the stop check or the walk failed, and `failure` holds its text.
    if (!repository.audit) return failed(std::move(repository.failure));
    // Sizes accumulate across repositories before the audit result is checked, so an overflow
    // message wins over an audit error of the same repository; e.g. two 3 GiB repositories make 6
    // GiB, and a total of 2^53 or more fails.
    auto total = add_source_size(response.totalBytes, repository.size_bytes);
    if (!total) return failed(std::move(total.error()));
    response.totalBytes = *total;
    auto& audit = *repository.audit;
    if (!audit) return failed(std::move(audit.error()));
    response.repositories.push_back(audit->repository);
    response.units.insert(response.units.end(), audit->units.begin(), audit->units.end());
    probe.audits.push_back(std::move(*audit));
    // Checked after each repository's units are appended, so the probe fails as soon as the
    // running count passes the limit, without merging later repositories.
    if (response.units.size() > kMaxImportUnits) {
      return failed("source contains more than " + std::to_string(kMaxImportUnits) + " importable units");
    }
  }
  // Link requires every unit to allow linking and move requires every repository to be movable;
  // copy is always offered.
  const bool link = std::ranges::all_of(response.units, [](const auto& u) { return u.modes.link.available; });
  const bool move = std::ranges::all_of(response.repositories, [](const auto& r) { return r.modes.move.available; });
  response.modes.link = link ? available() : unavailable("at least one selected source file is on another filesystem");
  response.modes.move = move ? available() : unavailable("at least one repository cannot be moved safely");
  response.modes.copy = available();
  return {};
}

// `referenced`: the folder is, or lies in, a read-only cache or the local
// shared origin, or holds one of them.
std::expected<void, module::ModuleError> probe_raw(ModelFolderProbe& probe, bool referenced,
                                                   const ImportStopCheck& stop) {
  auto& response = probe.response;
  // Root and boundary are both the selected folder, and link targets count toward the size because
  // a raw folder has no separate blob store.
  auto summary = summarize_source_tree(probe.canonical_path, probe.canonical_path, probe.primary_device, true, stop);
  if (!summary) return failed(std::move(summary.error()));
  // file_count counts regular files and links to them.
  if (summary->file_count == 0) return failed("raw model folder contains no regular files");
  // The slug comes from the last component of the canonical path text.
  const std::string slug = suggest_private_slug(response.canonicalPath);
  response.suggestedSlug = slug;
  ProbeModes modes;
  modes.link = summary->all_on_primary_filesystem
                   ? available()
                   : unavailable("source files and primary cache are on different filesystems");
  struct stat st {};
  // A failed stat counts as a different device, which disables move.
  const bool same_device = ::stat(probe.canonical_path.c_str(), &st) == 0 && st.st_dev == probe.primary_device;
  // Order matters: referenced wins over the device and absolute-link checks, so a referenced
  // folder always gets the read-only reason.
  if (referenced) {
    modes.move = unavailable("referenced cache sources are read-only");
  } else if (!same_device || summary->has_absolute_symlink) {
    modes.move = unavailable("source cannot be renamed safely (different filesystem or absolute symlink)");
  } else {
    modes.move = available();
  }
  modes.copy = available();
  ProbeImportUnit unit;
  unit.kind = ImportUnitKind::RawWeights;
  // The id depends only on the canonical path, so two probes of the same folder give the same unit
  // id.
  unit.id = hash_import_unit_id("raw_weights", response.canonicalPath, "", "");
  unit.label = slug;
  unit.size_bytes = summary->total_bytes;
  unit.modes = modes;
  response.units.push_back(std::move(unit));
  // A raw folder has one unit, whose modes are also the folder's modes.
  response.modes = modes;
  response.repoCount = 1;
  response.totalBytes = summary->total_bytes;
  return {};
}

}  // namespace

namespace {

// The read-only cache roots and the local shared origin.
std::vector<std::string> referenced_roots(const cache::ResolvedCacheDisks& disks) {
  // The read-only roots are copied; only a shared origin given as a local path adds its host path,
  // other origin kinds add nothing.
  std::vector<std::string> roots = disks.read_only_roots;
  if (disks.shared_origin) {
    if (const auto* local = std::get_if<manifest::SharedOrigin::Path>(&disks.shared_origin->value)) {
      roots.push_back(local->hostPath);
    }
  }
  return roots;
}

}  // namespace

// True when a referenced root equals or lies under `source`; roots that cannot be resolved are
// ignored.
bool source_holds_referenced_root(const cache::ResolvedCacheDisks& disks, const fs::path& source) {
  for (const auto& root : referenced_roots(disks)) {
    auto canonical = canonical_path(root);
    if (canonical && paths::at_or_under(*canonical, source)) return true;
  }
  return false;
}

// Checks run in order, referenced roots first, then the primary cache, then the node path policy;
// the first match decides.
SourceScope classify_source_scope(const cache::ResolvedCacheDisks& disks, const fs::path& source,
                                  const fs::path& primary_cache_folder) {
  const std::vector<std::string> roots = referenced_roots(disks);
  for (const auto& root : roots) {
    auto canonical = canonical_path(root);
    // Here `source` equals or lies under the resolved root; unresolvable roots are skipped.
    if (canonical && paths::at_or_under(source, *canonical)) return {SourceOwnership::Referenced, true};
  }
  // `primary_cache_folder` is compared as given; the probe passes its canonical form.
  if (paths::at_or_under(source, primary_cache_folder)) return {SourceOwnership::Managed, true};
  // Only external folders depend on the policy: Selectable is the only verdict that allows them.
  const bool allowed = host::check_fixed_node_path_policy(source).verdict == host::Verdict::Selectable;
  return {SourceOwnership::External, allowed};
}

std::expected<bool, std::string> folder_holds_hub_repositories(const fs::path& dir, const ImportStopCheck& stop) {
  struct stat st {};
  // lstat so that a link at `dir` is seen as a link; a missing entry is not an error.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected("cannot inspect " + display_path(dir) + ": " + system_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory is refused; a dangling link or a link to a file answers false.
    if (is_directory_following(dir)) {
      return std::unexpected("symlinked directory " + display_path(dir) + " is not allowed in an import source");
    }
    return false;
  }
  // A regular file or other non-directory answers false.
  if (!S_ISDIR(st.st_mode)) return false;
  auto names = list_directory_names(dir);
  if (!names) return std::unexpected("cannot read " + display_path(dir) + ": " + system_error_text(names.error()));
  for (const auto& name : *names) {
    if (auto s = stop()) return std::unexpected(std::move(*s));
    if (!text::is_valid_utf8(name)) return std::unexpected(std::string("source contains a non-UTF-8 path"));
    // The first prefixed name answers true; names listed after it are not checked for UTF-8.
    if (name.starts_with(kRepoDirPrefix)) return true;
  }
  return false;
}

// The directory name must be UTF-8 and parse as a repository directory name, and its main ref must
// give a revision; the path is kept as given.
std::expected<HubRepositoryDir, std::string> read_hub_repository_dir(const fs::path& dir) {
  const std::string name = dir.filename().native();
  if (!text::is_valid_utf8(name)) return std::unexpected(std::string("repository path is not valid UTF-8"));
  auto repo_id = cache::parse_repo_dir_name(name);
  if (!repo_id) return std::unexpected(std::string("invalid Hugging Face repository directory"));
  auto revision = cache::read_main_ref_revision(dir);
  if (!revision) return std::unexpected("repository " + *repo_id + " has no valid revision");
  return HubRepositoryDir{std::move(*repo_id), std::move(*revision), dir};
}

// Worked example: "/data/__Foo--Bar..bin/" loses the trailing "/", keeps "__Foo--Bar..bin", lowers
// to "__foo--bar..bin", collapses runs to "__foo-bar.bin" and strips the leading "_" to give
// "foo-bar.bin".
std::string suggest_private_slug(std::string_view path) {
  std::string_view name = text::trim_unicode(path);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const std::string lower = text::unicode_lower(name);
  std::string slug;
  for (std::size_t i = 0; i < lower.size();) {
    const auto c = text::decode_utf8(lower, i);
    // An invalid byte becomes U+FFFD and advances one byte, so it turns into a "-".
    const char32_t cp = c ? c->code_point : U'\uFFFD';
    i += c ? c->length : 1;
    // Only ASCII letters, digits and "_" are kept; any other character, such as "é" or a space,
    // becomes one "-" per run.
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'_') {
      slug += static_cast<char>(cp);
    } else if (cp == U'.') {
      if (slug.empty() || slug.back() != '.') slug += '.';
    } else if (slug.empty() || slug.back() != '-') {
      slug += '-';
    }
  }
  // Leading separators go only when `front` is set; trailing ones always go.
  const auto strip = [](std::string_view s, bool front) {
    const auto edge = [](char ch) { return ch == '-' || ch == '.' || ch == '_'; };
    while (front && !s.empty() && edge(s.front())) s.remove_prefix(1);
    while (!s.empty() && edge(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view out = strip(slug, true);
  // Truncating to kMaxSlugChars and stripping the back again removes a "-" or "." the cut may
  // leave at the end, e.g. 63 letters followed by "-x" end as the 63 letters.
  out = strip(out.substr(0, std::min(out.size(), kMaxSlugChars)), false);
  // E.g. the path "/" or "/--/" leaves nothing and becomes "model".
  return out.empty() ? std::string("model") : std::string(out);
}

std::expected<ModelFolderProbe, module::ModuleError> probe_model_folder_source(
    const manifest::Manifest* manifest, std::string_view path, const ImportStopCheck& stop,
    const std::optional<std::string>& local_models_path) {
  // The path is checked before the cache configuration is looked at.
  if (auto ok = validate_import_path(path); !ok) return std::unexpected(std::move(ok.error()));
  // Cache disks are resolved without creating the default directory; the delegate validates the
  // path again because it is also a public entry.
  return probe_model_folder_with_disks(resolve_import_cache_disks(manifest, local_models_path), path, stop);
}

std::expected<ModelFolderProbe, module::ModuleError> probe_model_folder_with_disks(
    const cache::ResolvedCacheDisks& disks, std::string_view path, const ImportStopCheck& stop) {
  // Checked here too for callers that resolve the disks themselves.
  if (auto ok = validate_import_path(path); !ok) return std::unexpected(std::move(ok.error()));
  if (auto s = stop()) return failed(std::move(*s));

  ModelFolderProbe probe;
  // Every later check uses the canonical path, so links in the requested path are followed before
  // the scope is judged.
  auto source = canonical_path(fs::path(path));
  if (!source) return failed("cannot resolve source folder: " + system_error_text(source.error()));
  if (!is_directory_following(*source)) return failed("source path is not a directory");
  // The canonical path goes into the response as text, so it must be UTF-8.
  if (!text::is_valid_utf8(source->native())) return failed("source path is not valid UTF-8");
  probe.canonical_path = *source;
  probe.response.canonicalPath = source->native();

  const fs::path primary_path(disks.primary_disk.host_path);
  auto primary = canonical_path(primary_path);
  if (!primary) {
    return failed("cannot resolve primary cache folder " + display_path(primary_path) + ": " +
                  system_error_text(primary.error()));
  }
  if (!is_directory_following(*primary)) return failed("primary cache path is not a directory");
  probe.primary_cache_folder = *primary;

  // Refuses a source that equals or contains the primary cache.
  if (paths::at_or_under(*primary, *source)) return failed("source folder cannot be the primary cache or contain it");
  // The hub may be a link to elsewhere: compare with where it leads.
  const fs::path primary_hub = canonical_path(*primary / "hub").value_or(*primary / "hub");
  if (paths::at_or_under(*source, primary_hub)) {
    return failed("source folder is already inside the managed primary hub");
  }
  const SourceScope scope = classify_source_scope(disks, *source, *primary);
  if (!scope.allowed) return failed("source folder is outside the fixed browse scope and cache roots");
  probe.response.sourceOwnership = scope.ownership;
  const bool referenced = scope.ownership == SourceOwnership::Referenced;

  struct stat primary_st {};
  // Walks compare each file's device with this one to decide the link mode and "all on primary
  // filesystem".
  if (::stat(primary->c_str(), &primary_st) != 0) return failed("cannot inspect primary cache: " + system_error_text(errno));
  probe.primary_device = primary_st.st_dev;

  // A folder named "models--..." is taken as one repository whatever it holds; an incomplete one
  // fails rather than being probed as raw weights.
  if (source->filename().native().starts_with(kRepoDirPrefix)) {
    probe.response.kind = ModelFolderKind::HubRepository;
    if (!cache::has_resolved_snapshot(*source)) return failed("selected Hugging Face repository is incomplete");
    auto repo = read_hub_repository_dir(*source);
    if (!repo) return failed(std::move(repo.error()));
    std::vector<HubRepositoryDir> repos;
    repos.push_back(std::move(*repo));
    if (auto ok = probe_hub(probe, std::move(repos), referenced, stop); !ok) return std::unexpected(std::move(ok.error()));
    return probe;
  }

  std::optional<fs::path> hub_root;
  // The "hub" child is checked first, so a folder with both "hub/models--x" and its own
  // "models--y" is scanned at "hub" only.
  auto nested = folder_holds_hub_repositories(*source / "hub", stop);
  if (!nested) return failed(std::move(nested.error()));
  if (*nested) {
    hub_root = *source / "hub";
  } else {
    auto itself = folder_holds_hub_repositories(*source, stop);
    if (!itself) return failed(std::move(itself.error()));
    if (*itself) hub_root = *source;
  }
  if (hub_root) {
    probe.response.kind = ModelFolderKind::HubCache;
    auto repos = scan_hub(*hub_root, stop);
    if (!repos) return failed(std::move(repos.error()));
    if (auto ok = probe_hub(probe, std::move(*repos), referenced, stop); !ok) return std::unexpected(std::move(ok.error()));
    return probe;
  }

  probe.response.kind = ModelFolderKind::RawWeights;
  // Moving the folder would take a read-only cache inside it along.
  const bool holds_referenced = source_holds_referenced_root(disks, *source);
  if (auto ok = probe_raw(probe, referenced || holds_referenced, stop); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return probe;
}

}  // namespace mrvn::model_import
