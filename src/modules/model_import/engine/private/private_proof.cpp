/*
 * Builds the content proof of a raw-weights folder. A walk lists every regular file and every
 * symlinked regular file under the canonical folder, sorted by relative path. The files are then
 * hashed in parallel on the blocking pool, with the stop check consulted around each chunk. The
 * hashes become a version 1 manifest with its root, beside the shape read from config.json and the
 * "mrvn/" handle. A ProofRun held by shared pointer carries the state that the hashing threads
 * share. The file also writes a staging place's metadata and its refs/main revision.
 */
#include "modules/model_import/engine/private/private_proof.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/weights_format.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/offload_indexed.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;

namespace {

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }
std::string errno_text(int err) { return IoError::from_errno(err).to_string(); }

// The largest signed 32-bit integer; config values from 1 up to it are kept.
constexpr std::uint64_t kConfigValueMax = 2147483647;
constexpr std::string_view kHashingDetail = "hashing private model files";

// Returns the errno on failure; `follow` picks stat, which follows links, over lstat.
std::expected<struct stat, int> status_of(const fs::path& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(errno);
  return st;
}

// Device and inode catch a replaced file, while size and both timestamps, down to nanoseconds,
// catch a file rewritten in place.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Retries only on EINTR; a short count is returned as it is, and 0 means end of file.
std::expected<std::size_t, int> read_some(int fd, char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Hashes one listed file into its sha256, recording the times it was
// hashed with; `stop` is consulted before the file and before and after
// each 1 MiB read.
ImportResult<void> hash_file(PrivateSourceFile& file, const ImportStopCheck& stop,
                             const arrival::ActivityHandle& activity, std::uint64_t total) {
  // This first report carries no bytes; it consults `stop` before the file is touched.
  if (auto go = report_import_progress(stop, activity, kHashingDetail, 0, total); !go) return go;
  const std::string shown = file.source_path.string();
  // The path is followed, so a symlinked entry is judged by its target's type and size against the
  // listed size.
  auto before = status_of(file.source_path, true);
  if (!before) return std::unexpected(fail("inspect " + shown + " before hashing: " + errno_text(before.error())));
  if (!S_ISREG(before->st_mode) || static_cast<std::uint64_t>(before->st_size) != file.size) {
    return std::unexpected(fail(shown + " changed size before hashing; probe the folder again"));
  }
  // Opens through the listed entry (path, device, inode, link flag); its error is already text.
  auto fd = open_listed_file(file.listed());
  if (!fd) {
    // A file replaced or resized since it was looked at above is a change,
    // not an unreadable file.
    auto now = status_of(file.source_path, true);
    // If the state cannot be read again, or differs from the one before, the failed open is
    // reported as a change.
    if (!now || !same_file_state(*before, *now)) {
      return std::unexpected(fail(shown + " changed while it was being hashed; probe the folder again"));
    }
    return std::unexpected(fail("open " + shown + " for hashing: " + fd.error()));
  }
  // A single buffer is reused for every read of this file.
  std::string buffer(kImportCopyChunk, '\0');
  staging::Digest digest(staging::Digest::Kind::Sha256);
  for (;;) {
    // Before a read the report adds no bytes and acts as a stop check; after it, the bytes just
    // hashed are added.
    if (auto go = report_import_progress(stop, activity, kHashingDetail, 0, total); !go) return go;
    auto got = read_some(fd->get(), buffer.data(), buffer.size());
    if (!got) return std::unexpected(fail("read " + shown + " for hashing: " + errno_text(got.error())));
    if (*got == 0) break;
    digest.update(std::string_view(buffer.data(), *got));
    if (auto go = report_import_progress(stop, activity, kHashingDetail, *got, total); !go) return go;
  }
  // Comparing the state after the last read with the one taken before the open rejects a file
  // written during hashing, even if its size stayed the same.
  auto after = status_of(file.source_path, true);
  if (!after) return std::unexpected(fail("inspect " + shown + " after hashing: " + errno_text(after.error())));
  if (!same_file_state(*before, *after)) {
    return std::unexpected(fail(shown + " changed while it was being hashed; probe the folder again"));
  }
  // The ctime is seconds times 1e9 plus nanoseconds: 2 s and 5 ns give 2000000005.
  file.mtime_ns = weights::fingerprint_of(*after).mtime_ns;
  file.ctime_ns = static_cast<std::int64_t>(after->st_ctim.tv_sec) * 1000000000 + after->st_ctim.tv_nsec;
  file.sha256 = digest.finish_hex();
  return {};
}

// Accepts a positive integer no greater than kConfigValueMax, given as a JSON unsigned, a signed
// integer or a decimal string. Zero, negatives, fractions, booleans and other types give nullopt.
std::optional<std::uint64_t> config_integer(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= kConfigValueMax) return n;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= static_cast<std::int64_t>(kConfigValueMax)) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // The blank set is the six characters of C isspace in the C locale.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // One leading '+' is allowed, so " +4096 " reads as 4096, while "-1", "1e3" and "" fail the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  // from_chars also refuses digit strings beyond the uint64 range, which the digit check alone
  // lets through.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kConfigValueMax) return std::nullopt;
  return n;
}

// Keys are tried in order, and the first one holding a valid integer wins. A key whose value is
// invalid is skipped, so {"n_head":"x","num_heads":8} gives 8.
std::optional<std::uint64_t> lookup_in(const json::Value& object, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto n = config_integer(*it)) return n;
  }
  return std::nullopt;
}

// Appends the files under `directory` (at `depth` below `folder`, the
// canonical folder) and sets `has_absolute_link`; consults `stop` before
// each entry.
ImportResult<void> walk_private_source(const fs::path& folder, const fs::path& directory, unsigned depth,
                                       const ImportStopCheck& stop, std::vector<PrivateSourceFile>& files,
                                       bool& has_absolute_link) {
  // Depth is 0 at the folder itself; going past kMaxWalkDepth fails the whole listing.
  if (depth > kMaxWalkDepth) {
    return std::unexpected(fail("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth)));
  }
  // The order of names does not matter here: list_private_model sorts the files afterwards.
  auto names = list_directory_names(directory);
  if (!names) return std::unexpected(fail("read private model folder: " + errno_text(names.error())));
  for (const std::string& name : *names) {
    if (auto go = consult_stop_check(stop); !go) return go;
    const fs::path entry = directory / name;
    // An empty result, or one starting with "..", means the entry is not below `folder`.
    const fs::path relative = entry.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
      return std::unexpected(fail("private model path escaped its source"));
    }
    std::string rel;
    // Components are joined with '/' to form the manifest's relative path.
    for (const fs::path& component : relative) {
      if (!rel.empty()) rel += '/';
      rel += component.native();
    }
    if (!text::is_valid_utf8(rel)) return std::unexpected(fail("private model path is not valid UTF-8"));
    if (auto valid = cache::validate_canonical_relative_path(rel, "private model file path"); !valid) {
      return std::unexpected(fail(valid.error()));
    }
    // A reserved prefix on any component, at any depth, rejects the whole folder rather than
    // skipping the entry.
    for (const fs::path& component : relative) {
      if (component.native().starts_with(".mrvn.")) {
        return std::unexpected(fail("private model source contains reserved GPU Morvane entry " + rel));
      }
    }
    // lstat, so a symlink is seen as a link and not as its target.
    auto own = status_of(entry, false);
    if (!own) return std::unexpected(fail("inspect private model entry: " + errno_text(own.error())));
    if (S_ISDIR(own->st_mode)) {
      if (auto walked = walk_private_source(folder, entry, depth + 1, stop, files, has_absolute_link); !walked) {
        return walked;
      }
    } else if (S_ISREG(own->st_mode)) {
      // A regular file is recorded with its own path, size, device and inode, and via_link false.
      files.push_back(PrivateSourceFile{rel, entry, {}, static_cast<std::uint64_t>(own->st_size),
                                        static_cast<std::uint64_t>(own->st_dev),
                                        static_cast<std::uint64_t>(own->st_ino), false});
    } else if (S_ISLNK(own->st_mode)) {
      // An absolute or unreadable link text sets has_absolute_link, but the link is still accepted
      // when it resolves inside the folder.
      std::error_code ec;
      const fs::path target_text = fs::read_symlink(entry, ec);
      if (ec || target_text.native().starts_with('/')) has_absolute_link = true;
      // canonical resolves the whole chain of links, so a dangling link fails the import.
      const fs::path target = fs::canonical(entry, ec);
      if (ec) {
        return std::unexpected(fail("resolve private model symlink: " + IoError::from_errno(ec.value()).to_string()));
      }
      // A target outside the folder fails the import, and a link to a directory is refused below,
      // so linked directories are never walked.
      if (!paths::at_or_under(target, folder)) {
        return std::unexpected(fail("private model symlink " + rel + " escapes its source"));
      }
      auto followed = status_of(target, true);
      if (!followed) {
        return std::unexpected(fail("inspect private model symlink target: " + errno_text(followed.error())));
      }
      if (!S_ISREG(followed->st_mode)) {
        return std::unexpected(fail("private model symlink " + rel + " does not target a regular file"));
      }
      // The entry keeps the link's relative name but takes the target's path, size and identity.
      // Two links to one file give two entries.
      files.push_back(PrivateSourceFile{rel, target, {}, static_cast<std::uint64_t>(followed->st_size),
                                        static_cast<std::uint64_t>(followed->st_dev),
                                        static_cast<std::uint64_t>(followed->st_ino), true});
    } else {
      // FIFOs, sockets and devices end the listing here.
      return std::unexpected(fail("unsupported private model entry " + rel));
    }
  }
  return {};
}

// Walks the canonical folder `folder` into an unhashed proof: its files
// in byte order of relative path, their total in the manifest's total_size.
ImportResult<PrivateContentProof> list_private_model(const fs::path& folder, const ImportStopCheck& stop,
                                                     const arrival::ActivityHandle& activity) {
  arrival::report_activity_detail(activity, kHashingDetail);
  PrivateContentProof proof;
  proof.source_folder = folder;
  // When the folder cannot be opened as a checked place, folder_id keeps its default and the walk
  // still runs.
  if (auto place = files::open_checked_place(folder)) proof.folder_id = files::file_id_of(place->entry);
  if (auto walked = walk_private_source(folder, folder, 0, stop, proof.files, proof.has_absolute_link); !walked) {
    return std::unexpected(walked.error());
  }
  // Compares std::string bytes, giving the path byte order that the manifest uses.
  std::stable_sort(proof.files.begin(), proof.files.end(),
                   [](const PrivateSourceFile& a, const PrivateSourceFile& b) {
                     return a.relative_path < b.relative_path;
                   });
  // Checked after the walk, so a folder holding only empty subdirectories also fails.
  if (proof.files.empty()) return std::unexpected(fail("raw model folder contains no files to import"));
  std::uint64_t total = 0;
  for (const PrivateSourceFile& file : proof.files) {
    // Written as a subtraction so the sum cannot overflow: a file larger than the room left below
    // kManifestMaxTotalSize fails before it is added.
    if (file.size > cache::kManifestMaxTotalSize - total) {
      return std::unexpected(fail("private model size exceeds the protocol limit"));
    }
    total += file.size;
  }
  proof.metadata.manifest.total_size = total;
  return proof;
}

// The proof under construction, shared by the hashing threads (which may
// outlive an abandoned wait).
struct ProofRun {
  // `total` is copied from `proof` after `proof` is initialised (members are initialised in
  // declaration order); progress is reported against it.
  ProofRun(PrivateContentProof listed, ImportStopCheck check, arrival::ActivityHandle handle)
      : proof(std::move(listed)),
        stop(std::move(check)),
        activity(std::move(handle)),
        total(proof.metadata.manifest.total_size) {}
  PrivateContentProof proof;
  ImportStopCheck stop;
  arrival::ActivityHandle activity;
  std::uint64_t total;
};

// Each index hashes only its own entry of run->proof.files, so the parallel jobs never write the
// same element.
ImportResult<void> hash_listed_file(const std::shared_ptr<ProofRun>& run, std::size_t index,
                                    const rt::IndexedStop& halt) {
  // A lower file that failed decides the result: this one stops at its
  // next chunk.
  const ImportStopCheck& stop = run->stop;
  // The halt for this index is checked first and reads as a cancellation; after it comes the
  // import's own stop check. Both are captured by reference and live as long as this call.
  const ImportStopCheck check = [&stop, &halt, index]() -> std::optional<ImportStop> {
    if (halt.stop_requested(index)) return ImportStop::cancelled();
    return stop();
  };
  // Every file reports against the whole model's total, so progress adds up across files.
  return hash_file(run->proof.files[index], check, run->activity, run->total);
}

// The proof of the hashed files: their manifest with its content root, the
// shape from config.json and the handle "mrvn/" + `slug`.
ImportResult<PrivateContentProof> finish_proof(std::shared_ptr<ProofRun> run, std::optional<std::string> slug) {
  // Works in place on the shared run's proof; taking `run` by value keeps it alive for this call.
  PrivateContentProof& proof = run->proof;
  cache::WeightsManifest& manifest = proof.metadata.manifest;
  manifest.version = 1;
  // Cleared first, so the manifest lists exactly the proof's files, in their sorted order.
  manifest.files.clear();
  manifest.files.reserve(proof.files.size());
  for (const PrivateSourceFile& file : proof.files) {
    manifest.files.push_back(cache::ManifestFile{file.relative_path, file.sha256, file.size});
  }
  // The root is computed over the files in that sorted order.
  manifest.root_sha256 = cache::compute_manifest_root_sha256(manifest.files);
  // The shape comes from the source folder's config.json; a missing or unreadable config leaves
  // the fields empty rather than failing.
  proof.metadata.architecture = read_private_architecture(proof.source_folder);
  // A missing slug fails only here, after all the hashing.
  if (!slug) return std::unexpected(fail("private import lost its slug"));
  proof.metadata.version = 1;
  proof.metadata.handle = "mrvn/" + *slug;
  // Moves the proof out of the shared run, which must not be read afterwards.
  return std::move(proof);
}

}  // namespace

// The listed form carries no hash and no times, only what identifies the file to open.
SnapshotFile PrivateSourceFile::listed() const {
  SnapshotFile file;
  file.relative_path = relative_path;
  file.source_path = source_path;
  file.size_bytes = size;
  file.device = device;
  file.inode = inode;
  file.via_link = via_link;
  return file;
}

// The nested object is searched first, and the top level only when nothing valid is found there.
// With nested {"hidden_size":0} and top {"hidden_size":4096}, the result is 4096.
std::optional<std::uint64_t> lookup_config_value(const json::Value* nested, const json::Value& top,
                                                 const std::vector<std::string_view>& keys) {
  if (nested != nullptr && nested->is_object()) {
    if (auto n = lookup_in(*nested, keys)) return n;
  }
  if (top.is_object()) return lookup_in(top, keys);
  return std::nullopt;
}

cache::PrivateModelArchitecture read_private_architecture(const fs::path& folder) {
  cache::PrivateModelArchitecture shape;
  const fs::path config = folder / "config.json";
  // A link is followed to where it leads; a FIFO or device planted there is
  // never waited on.
  std::error_code ec;
  // canonical fails for a missing config or a dangling link, and then every field stays empty.
  const fs::path target = fs::canonical(config, ec);
  if (ec) return shape;
  // Any read failure, including a file over kPrivateConfigMaxBytes or one that is not regular,
  // gives the empty shape.
  auto bytes = files::read_small_regular_file(target, kPrivateConfigMaxBytes);
  if (!bytes) return shape;
  return private_architecture_from_config(*bytes);
}

cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text) {
  cache::PrivateModelArchitecture shape;
  // The size bound is repeated for callers that pass text directly.
  if (text.size() > kPrivateConfigMaxBytes) return shape;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return shape;
  const json::Value& top = *parsed;
  const json::Value* nested = nullptr;
  // The first of these keys whose value is an object becomes the nested config; any later ones are
  // ignored.
  for (std::string_view key : {"text_config", "llm_config", "language_config"}) {
    const auto it = top.find(key);
    if (it != top.end() && it->is_object()) {
      nested = &*it;
      break;
    }
  }
  shape.num_attention_heads = lookup_config_value(nested, top, {"num_attention_heads", "n_head", "num_heads"});
  shape.num_key_value_heads = lookup_config_value(nested, top, {"num_key_value_heads", "num_kv_heads", "n_head_kv"});
  // Without a key-value count, it defaults to the attention heads: only num_attention_heads 32
  // gives 32 for both.
  if (!shape.num_key_value_heads) shape.num_key_value_heads = shape.num_attention_heads;
  shape.max_position_embeddings = lookup_config_value(
      nested, top, {"max_position_embeddings", "n_positions", "max_sequence_length", "seq_length", "n_ctx"});
  shape.hidden_size = lookup_config_value(nested, top, {"hidden_size", "n_embd", "d_model"});
  shape.num_hidden_layers = lookup_config_value(nested, top, {"num_hidden_layers", "n_layer", "num_layers"});
  return shape;
}


std::size_t private_hash_parallelism(std::size_t files) { return weights::verify_parallelism(files); }

boost::asio::awaitable<ImportResult<PrivateContentProof>> hash_private_model(fs::path folder,
                                                                            std::optional<std::string> slug,
                                                                            ImportStopCheck stop,
                                                                            arrival::ActivityHandle activity) {
  // The listing runs on the blocking pool, and its failure returns before any file is hashed.
  ImportResult<PrivateContentProof> listed = co_await rt::offload(list_private_model, folder, stop, activity);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto run = std::make_shared<ProofRun>(std::move(*listed), std::move(stop), std::move(activity));
  const std::size_t count = run->proof.files.size();
  // Each job holds `run` by shared pointer, so the proof outlives any job still running after the
  // wait is abandoned.
  rt::IndexedJob<ImportError> job = [run](std::size_t index, const rt::IndexedStop& halt) {
    return hash_listed_file(run, index, halt);
  };
  // The thread count comes from private_hash_parallelism for this many files; through each job's
  // halt, a failing lower-index file stops the others at their next chunk.
  auto hashed = co_await rt::offload_indexed(rt::blocking_pool(), count, private_hash_parallelism(count), std::move(job));
  if (!hashed) co_return std::unexpected(std::move(hashed.error()));
  co_return co_await rt::offload(finish_proof, run, std::move(slug));
}

boost::asio::awaitable<ImportResult<PrivateContentProof>> hash_private_model(fs::path folder,
                                                                            ImportOperationPtr operation,
                                                                            arrival::ActivityHandle activity) {
  // `operation` must be non-null; the slug is read from its request before hashing starts.
  std::optional<std::string> slug = operation->request().slug;
  ImportStopCheck stop = check_import_not_cancelled(operation);
  co_return co_await hash_private_model(std::move(folder), std::move(slug), std::move(stop), std::move(activity));
}

// The three directories are made first. The metadata is then written to a temporary name and
// renamed into place, and only afterwards is refs/main written.
ImportResult<void> write_private_model_metadata(const fs::path& staging, const cache::PrivateModelMetadata& metadata) {
  for (const fs::path& dir : {staging, staging / "refs", staging / "snapshots"}) {
    if (auto made = ensure_real_import_directory(dir); !made) return made;
  }
  auto text = json::write_pretty(cache::serialize_private_model_metadata_value(metadata));
  if (!text) return std::unexpected(fail("serialize private model metadata: " + text.error().to_string()));

  const auto write_text = [](const fs::path& path, std::string_view bytes) -> std::expected<void, std::string> {
    int raw = -1;
    do {
      // O_NOFOLLOW refuses a link planted at the path, and O_TRUNC overwrites what an earlier
      // attempt left; the open is retried on EINTR.
      raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (raw < 0 && errno == EINTR);
    // errno is saved before the descriptor wrapper is built, so the reported error is the open's.
    const int err = errno;
    UniqueFd fd(raw);
    if (!fd) return std::unexpected(errno_text(err));
    if (auto written = files::write_all(fd.get(), bytes); !written) return std::unexpected(written.error().to_string());
    return {};
  };
  const fs::path temporary = staging / cache::kPrivateMetadataTemporaryName;
  if (auto written = write_text(temporary, *text); !written) {
    return std::unexpected(fail("write private model metadata: " + written.error()));
  }
  report_move_step("metadata written", temporary);
  // The rename replaces any existing metadata file in one step; on failure, the temporary stays
  // behind.
  if (::rename(temporary.c_str(), (staging / cache::kPrivateMetadataName).c_str()) != 0) {
    return std::unexpected(fail("publish private model metadata: " + errno_text(errno)));
  }
  // refs/main holds the root's hex digits with no trailing newline.
  if (auto written = write_text(staging / "refs" / "main", metadata.manifest.root_sha256); !written) {
    return std::unexpected(fail("write private model revision: " + written.error()));
  }
  return {};
}

// The revision is joined as given, without any check.
fs::path private_snapshot_dir(const fs::path& staging, std::string_view revision) {
  return staging / "snapshots" / std::string(revision);
}

}  // namespace mrvn::model_import
