// The content proof of a folder of raw weights imported as a private
// model: the walk that decides which files belong to it, their SHA-256
// hashing into a weights manifest and its content root, the shape read
// from its config.json, and the ".mrvn-private.json" and "refs/main" files
// written into the staging place. Everything here but the hashing of a
// whole folder blocks: it runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/files.hpp"
#include "json/value.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/operation/import_operation.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "modules/model_import/stop_check.hpp"
#include "modules/arrival/activity.hpp"

namespace mrvn::model_import {

/// config.json is read only up to this size.
inline constexpr std::uint64_t kPrivateConfigMaxBytes = 4194304;

/// One file of a raw-weights folder.
struct PrivateSourceFile {
  /// Below the folder, "/"-separated; a canonical relative path.
  std::string relative_path;
  /// The file itself, or the canonical target of a link.
  std::filesystem::path source_path;
  /// 64 lowercase hexadecimal digits; empty until hashed.
  std::string sha256;
  std::uint64_t size = 0;
  /// Identity of the file (of the target for a link) when walked.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool via_link = false;
  /// Modification time (as a verification marker records it) and change
  /// time (ns) of the file as it was hashed: a file linked or moved later
  /// must still have them.
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  /// The file as a listed file, for opening it as the very file walked.
  SnapshotFile listed() const;
  friend bool operator==(const PrivateSourceFile&, const PrivateSourceFile&) = default;
};

struct PrivateContentProof {
  cache::PrivateModelMetadata metadata;
  std::filesystem::path source_folder;
  /// That folder as it was walked, when known: a move takes only it.
  std::optional<files::FileId> folder_id;
  /// Hashed, in byte order of relative_path.
  std::vector<PrivateSourceFile> files;
  /// Some link's target text begins with "/" or could not be read.
  bool has_absolute_link = false;
};

/// The first of `keys` giving an integer 1..2^31-1 in `nested`, else in
/// `top`: a non-negative integer number or a decimal text (surrounding
/// white space and a leading "+" allowed).
std::optional<std::uint64_t> lookup_config_value(const json::Value* nested, const json::Value& top,
                                                 const std::vector<std::string_view>& keys);

/// The shape from the text of a config.json; all null when it is larger
/// than 4 MiB, malformed or not an object.
cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text);
/// The shape from `folder`/config.json; all null when it is missing, not a
/// regular file, larger than 4 MiB, malformed or not an object.
cache::PrivateModelArchitecture read_private_architecture(const std::filesystem::path& folder);

/// How many files a content proof hashes at once.
std::size_t private_hash_parallelism(std::size_t files);

/// Walks and hashes the canonical folder `folder` into the proof of the
/// private model "mrvn/" + `slug`, on the blocking pool: several files at
/// once, with the result of hashing them one after the other (the
/// manifest in path order, the error of the first failing file in that
/// order). `stop` is called from several threads; it is consulted before
/// each entry and file and around each 1 MiB chunk, so every file stops
/// within one chunk of it.
[[nodiscard]] boost::asio::awaitable<ImportResult<PrivateContentProof>> hash_private_model(
    std::filesystem::path folder, std::optional<std::string> slug, ImportStopCheck stop,
    arrival::ActivityHandle activity);
/// The same for the operation's request slug and cancellation.
[[nodiscard]] boost::asio::awaitable<ImportResult<PrivateContentProof>> hash_private_model(
    std::filesystem::path folder, ImportOperationPtr operation, arrival::ActivityHandle activity);

/// Writes ".mrvn-private.json" (through ".mrvn-private.json.tmp" and a
/// rename) and "refs/main" into the staging place, making its "refs" and
/// "snapshots" directories real.
[[nodiscard]] ImportResult<void> write_private_model_metadata(const std::filesystem::path& staging,
                                                              const cache::PrivateModelMetadata& metadata);

/// `staging`/snapshots/`revision`.
std::filesystem::path private_snapshot_dir(const std::filesystem::path& staging, std::string_view revision);

}  // namespace mrvn::model_import
