// The shared origin as a stage uses it, one implementation per kind of
// origin (a mounted path, an NFS export): whether it holds a repository,
// the whole-repository copy from it, and the reader of single planned files.
// A new kind of origin is one more implementation and one line in
// `shared_origin_backends`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/manifest/manifest.hpp"
#include "modules/staging/model/stage_environment.hpp"
#include "modules/staging/model/stage_source.hpp"
#include "modules/staging/peer/origin_copy.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging {

class OriginBackend {
 public:
  virtual ~OriginBackend() = default;
  /// Whether the origin holds a resolved snapshot of `repo_id`; an origin
  /// that cannot answer is logged and holds nothing.
  [[nodiscard]] virtual boost::asio::awaitable<bool> holds(std::string repo_id) = 0;
  /// The bytes the make-room step counts for the repository `holds` found.
  [[nodiscard]] virtual boost::asio::awaitable<std::uint64_t> incoming_bytes() = 0;
  /// The copy of the whole repository `holds` found into `stage` (label
  /// "copy").
  virtual std::unique_ptr<arrival::RepoSource> whole_repo_source(StageContext stage) = 0;
  /// The reader the per-file plan's origin alternative uses; none when the
  /// fetch reads the origin's files itself.
  virtual NfsPlannedFileReader planned_file_reader() const = 0;
};

/// Mounted paths and NFS exports (an export's call limits and retry pauses
/// on `clock`).
OriginBackendFactory shared_origin_backends(rt::ClockPtr clock);

}  // namespace mrvn::staging
