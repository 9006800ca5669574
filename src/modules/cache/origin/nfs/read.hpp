// Reading files of the NFS origin: a byte range into memory over one
// session, or a large range straight into a local file, striped in 1 MiB
// pieces over up to six readers with their own sessions and written in
// order by one writer that paces, reports progress and adapts the fan-out.
//
//   auto session = co_await open_nfs_origin(config, clock);
//   auto file = co_await resolve_nfs_snapshot_path(*session, {repo}, repo, {"snapshots", rev, "model.bin"}, 0);
//   co_await close_nfs_origin(std::move(*session));
//   co_await read_nfs_file_striped(config, clock, file->handle, 0, size, dest, pacer, progress);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/origin/nfs/calls.hpp"

namespace mrvn::cache::origin::nfs {

inline constexpr std::uint64_t kStripeBytes = 1048576;
inline constexpr std::size_t kStripePermits = 32;
inline constexpr std::size_t kStripeChannelCapacity = 38;
inline constexpr std::uint64_t kMaxStripeReaders = 6;
inline constexpr rt::Duration kStripeStallLimit = std::chrono::seconds(60);
inline constexpr std::string_view kShortOriginFile = "origin file ended before the planned size";

/// Progress: (1, bytes written).
using ReadProgress = std::function<void(int kind, std::uint64_t bytes)>;

/// Exactly `length` bytes from `offset`, in READs of at most `read_size`;
/// `buffer`: memory for them, reused when large enough.
Async<std::string> read_nfs_range(NfsOriginSession& session, FileHandle file, std::uint64_t offset,
                                  std::uint64_t length, std::string buffer = {});

/// Reads [start, end) of `file` into `destination` (truncated when start is
/// 0, appended to otherwise), each reader over a session of its own. The
/// call limits, the stall limit and the measuring windows run on `clock`.
Async<void> read_nfs_file_striped(NfsOriginConfig config, rt::ClockPtr clock, FileHandle file, std::uint64_t start,
                                  std::uint64_t end, std::filesystem::path destination,
                                  bandwidth::TransferPacerPtr pacer, ReadProgress progress);

/// The fan-out decision of one measuring window (pure, for tests).
struct StripeWindow {
  double rate = 0;  // bytes per second
  std::uint64_t readers = 1;
  std::uint64_t stripes_left = 0;
  std::uint64_t pacer_limit = 0;  // 0: none
  bool judging = false;
  bool frozen = false;
  double best_rate = 0;
};
enum class StripeDecision { Keep, Grow, Retire };
StripeDecision judge_stripe_window(StripeWindow& window);

}  // namespace mrvn::cache::origin::nfs
