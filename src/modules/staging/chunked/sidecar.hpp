// The resume sidecar of a chunked download (".{name}.mrvn-parts" beside
// the partial file: {size, parts [{start, end, done}]}) and the part
// hasher that computes the file's SHA-256 while its parts arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/staging/chunked/digest.hpp"
#include "modules/staging/chunked/progress_sink.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"

namespace mrvn::staging {

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t done = 0;
  friend bool operator==(const PartState&, const PartState&) = default;
};

struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
  friend bool operator==(const SidecarState&, const SidecarState&) = default;
};

/// One part of a planned file: [start, end).
struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end > start ? end - start : 0; }
};

/// The done counters of the parts: only ever increased, each by its own
/// part, with atomic adds.
using PartCounters = std::vector<std::atomic<std::uint64_t>>;

std::filesystem::path download_sidecar_path(const std::filesystem::path& destination);
std::filesystem::path download_sidecar_tmp_path(const std::filesystem::path& destination);

/// The sidecar text of a usable state for `size`, or none (broken JSON,
/// trailing bytes, a duplicated or missing key, a value that is not a
/// 64-bit unsigned integer, another size, no parts, a part done beyond its
/// length). Objects or positional arrays.
std::optional<SidecarState> decode_download_sidecar(std::string_view text, std::uint64_t size);
/// Compact JSON, keys in order.
std::string encode_download_sidecar(const SidecarState& state);

/// Never fails: any problem gives none.
std::optional<SidecarState> read_download_sidecar_blocking(const std::filesystem::path& destination,
                                                           std::uint64_t size);
[[nodiscard]] boost::asio::awaitable<std::optional<SidecarState>> read_download_sidecar(
    std::filesystem::path destination, std::uint64_t size);
/// Temporary file then rename, no flush; errors are swallowed.
void write_download_sidecar_blocking(const std::filesystem::path& destination, std::uint64_t size,
                                     const std::vector<PartRange>& ranges, const PartCounters& counters);
/// Removes the sidecar and its temporary file, ignoring errors.
void remove_download_sidecar_blocking(const std::filesystem::path& destination);
/// Sidecar, temporary file and destination; the error is "reset partial
/// file: {}".
std::optional<std::string> reset_partial_download_blocking(const std::filesystem::path& destination);
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> reset_partial_download(
    std::filesystem::path destination);
/// Bytes already present: the sidecar's done sum, else the destination's
/// length capped at `size`.
[[nodiscard]] boost::asio::awaitable<std::uint64_t> measure_resumable_download_progress(
    std::filesystem::path destination, std::uint64_t size);

/// The end of the longest completely written prefix of the file.
std::uint64_t hash_frontier(const std::vector<PartRange>& ranges, const PartCounters& counters);

/// Shared between a download and its hasher task.
struct PartHasherState {
  explicit PartHasherState(rt::ClockPtr c) : clock(std::move(c)) {}

  std::atomic<bool> finished{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> hashed{0};
  /// Held while `hashed` moves and while the part that holds the hash
  /// frontier moves its counter, so that bytes hashed as they arrive are
  /// never read back (and bytes read back never hashed twice).
  std::mutex mutex;
  /// Fed in file order; by the hasher (reading the file back) or by the
  /// writer of the part at the frontier (as its bytes arrive).
  Digest digest{Digest::Kind::Sha256};
  /// Wakes the hasher before its next poll: a part completed (the frontier
  /// may have jumped) or the download finished.
  rt::Notify wake;
  /// The clock of the hasher's polls.
  rt::ClockPtr clock;

  /// No more bytes will be written: the hasher reads back what it has not
  /// hashed yet and ends, without waiting for its next poll.
  void finish() {
    finished.store(true, std::memory_order_release);
    wake.notify_one();
  }
};

/// Records `bytes`, just written at `at` by the part that `counter` counts:
/// advances the counter and, when they continue the hashed prefix, hashes
/// them at once. Thread-safe.
void record_part_bytes(PartHasherState& state, std::atomic<std::uint64_t>& counter, std::uint64_t at,
                       std::string_view bytes);

enum class HasherEnd : std::uint8_t { Digest, NoDigest, Cancelled };
struct HasherResult {
  HasherEnd end = HasherEnd::NoDigest;
  std::string digest;  // lowercase hex with Digest
};

/// The hasher task: hashes the written prefix as it grows (8 MiB reads on
/// the blocking pool, polling every 150 ms or when woken) until the whole
/// file is hashed, or the download finished without completing it, or it
/// is stopped. Once it is within 1 MiB of the part writing at the frontier
/// it catches up under the state's lock, and record_part_bytes hashes that
/// part's next bytes as they arrive.
[[nodiscard]] boost::asio::awaitable<HasherResult> run_part_hasher(std::filesystem::path destination,
                                                                   std::shared_ptr<const std::vector<PartRange>> ranges,
                                                                   std::shared_ptr<const PartCounters> counters,
                                                                   std::uint64_t size, TransferProgressSinkPtr sink,
                                                                   std::shared_ptr<PartHasherState> state);

}  // namespace mrvn::staging
