/*
 * Keeps the resume state of a chunked download in a small JSON file beside the partial file, and
 * computes the file's SHA-256 while its parts are still being written. Sidecar writes go to a
 * ".tmp" neighbour and are then renamed over the sidecar; reads are capped at 1 MiB and accepted
 * only if they match the expected size. The hasher coroutine polls hash_frontier, reads the
 * written prefix back in 8 MiB chunks on the blocking pool, and once within 1 MiB of the frontier
 * hashes the rest under the state's mutex. From then on record_part_bytes feeds arriving bytes
 * straight into the digest, so each byte is hashed once and in file order.
 */
#include "modules/staging/chunked/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "json/decode.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;

namespace {

// A sidecar of 4096 parts takes well under this.
constexpr std::size_t kMostSidecarBytes = 1u << 20;
// Both the size of each pread chunk and the size of the buffer that is shared across one hasher
// run.
constexpr std::size_t kHashBuffer = 8u << 20;

std::string sidecar_name(const fs::path& destination) {
  // A destination with no filename, such as "/data/out/", gets the name "file". "/data/model.bin"
  // gives ".model.bin.mrvn-parts".
  std::string name = destination.has_filename() ? destination.filename().string() : std::string("file");
  // Invalid UTF-8 is not expected in names we create; keep them as given.
  return "." + name + ".mrvn-parts";
}

}  // namespace

json::Result<PartState> decode_json(const json::Node& node, json::Tag<PartState>) {
  PartState p;
  json::ObjectReader r("struct PartState");
  // All three keys must be present; the object form and the positional array form are both
  // accepted.
  r.required("start", p.start).required("end", p.end).required("done", p.done).accept_array_form();
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<SidecarState> decode_json(const json::Node& node, json::Tag<SidecarState>) {
  SidecarState s;
  json::ObjectReader r("struct SidecarState");
  r.required("size", s.size).required("parts", s.parts).accept_array_form();
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return s;
}

fs::path download_sidecar_path(const fs::path& destination) {
  // With no filename the destination is taken as the directory itself, so "/data/out/" gives
  // "/data/out/.file.mrvn-parts".
  fs::path dir = destination.has_filename() ? destination.parent_path() : destination;
  return dir / sidecar_name(destination);
}

fs::path download_sidecar_tmp_path(const fs::path& destination) {
  fs::path p = download_sidecar_path(destination);
  // The temporary file sits in the sidecar's own directory, so the rename in
  // write_download_sidecar_blocking stays within one directory.
  p += ".tmp";
  return p;
}

std::optional<SidecarState> decode_download_sidecar(std::string_view text, std::uint64_t size) {
  auto state = json::decode_text<SidecarState>(text);
  // A state saved for another total size, or one with no parts, cannot be resumed and counts as no
  // sidecar.
  if (!state || state->size != size || state->parts.empty()) return std::nullopt;
  for (const PartState& p : state->parts) {
    // An inverted or empty range has length 0, so any nonzero done rejects it. For example, start
    // 100, end 50, done 1 gives none.
    const std::uint64_t length = p.end > p.start ? p.end - p.start : 0;
    if (p.done > length) return std::nullopt;
  }
  return std::move(*state);
}

std::string encode_download_sidecar(const SidecarState& state) {
  // Built by hand with the key order start, end, done, the same keys that decode_json requires.
  std::string out = "{\"size\":" + std::to_string(state.size) + ",\"parts\":[";
  for (std::size_t i = 0; i < state.parts.size(); ++i) {
    const PartState& p = state.parts[i];
    if (i > 0) out += ',';
    out += "{\"start\":" + std::to_string(p.start) + ",\"end\":" + std::to_string(p.end) +
           ",\"done\":" + std::to_string(p.done) + "}";
  }
  return out + "]}";
}

std::optional<SidecarState> read_download_sidecar_blocking(const fs::path& destination, std::uint64_t size) {
  // O_NOFOLLOW makes the open fail when a symlink sits at the sidecar path, and that gives none.
  UniqueFd fd(::open(download_sidecar_path(destination).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // A directory or a device at the sidecar path is refused before any read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Reading stops once the text grows past 1 MiB, so an oversized file never gets as far as the
    // JSON decoder.
    if (text.size() > kMostSidecarBytes) return std::nullopt;
  }
  return decode_download_sidecar(text, size);
}

boost::asio::awaitable<std::optional<SidecarState>> read_download_sidecar(fs::path destination, std::uint64_t size) {
  co_return co_await rt::offload(&read_download_sidecar_blocking, std::move(destination), size);
}

void write_download_sidecar_blocking(const fs::path& destination, std::uint64_t size,
                                     const std::vector<PartRange>& ranges, const PartCounters& counters) {
  SidecarState state;
  state.size = size;
  // Only indices present in both vectors are saved; any extra ranges or counters are dropped.
  const std::size_t n = std::min(ranges.size(), counters.size());
  state.parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each counter is read separately while writers may still be adding to it, so the saved done
    // values may be lower than the file's contents but are never higher.
    state.parts.push_back(PartState{ranges[i].start, ranges[i].end, counters[i].load(std::memory_order_acquire)});
  }
  const std::string text = encode_download_sidecar(state);
  const fs::path tmp = download_sidecar_tmp_path(destination);
  // O_TRUNC discards any temporary file left behind by an earlier failed write.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  bool ok = fd.get() >= 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t w = ::write(fd.get(), text.data() + written, text.size() - written);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, so the loop cannot spin forever.
    if (w <= 0) ok = false;
    else written += static_cast<std::size_t>(w);
  }
  // release() hands the descriptor to close, so UniqueFd does not close it a second time. An error
  // from close also counts as a failed write.
  if (fd.get() >= 0 && ::close(fd.release()) != 0) ok = false;
  // The rename replaces the old sidecar in a single step. On any failure only the temporary file
  // is removed, and the previous sidecar stays in place.
  if (ok && ::rename(tmp.c_str(), download_sidecar_path(destination).c_str()) == 0) return;
  ::unlink(tmp.c_str());
}

void remove_download_sidecar_blocking(const fs::path& destination) {
  ::unlink(download_sidecar_path(destination).c_str());
  ::unlink(download_sidecar_tmp_path(destination).c_str());
}

std::optional<std::string> reset_partial_download_blocking(const fs::path& destination) {
  remove_download_sidecar_blocking(destination);
  // A destination that is already missing counts as reset. Only other unlink errors produce the
  // message.
  if (::unlink(destination.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return "reset partial file: " + IoError::last_os_error().to_string();
}

boost::asio::awaitable<std::optional<std::string>> reset_partial_download(fs::path destination) {
  co_return co_await rt::offload(&reset_partial_download_blocking, std::move(destination));
}

namespace {

// A valid sidecar is trusted over the file's length, because parts are written out of order and
// the file can be long while still holding gaps.
std::uint64_t measure_blocking(fs::path destination, std::uint64_t size) {
  if (auto state = read_download_sidecar_blocking(destination, size)) {
    std::uint64_t sum = 0;
    for (const PartState& p : state->parts) sum += p.done;
    return sum;
  }
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // lstat means a symlink counts as 0. Otherwise a 150-byte file with size 100 reports 100.
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), size);
}

// The hasher takes the frontier over under the lock once it is this close.
constexpr std::uint64_t kHandOverGap = 1u << 20;

// Hashes [offset, offset + length) of the file into the state's digest and
// moves `hashed` to its end. `hand_over`: under the state's lock, up to the
// frontier as it stands then, so that the part writing there goes on
// hashing its bytes as they arrive. True when every byte was hashed.
bool hash_file_range_blocking(fs::path destination, std::uint64_t offset, std::uint64_t length, bool hand_over,
                              std::shared_ptr<const std::vector<PartRange>> ranges,
                              std::shared_ptr<const PartCounters> counters, std::shared_ptr<PartHasherState> state,
                              TransferProgressSinkPtr sink, std::shared_ptr<std::string> buffer_holder) {
  UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  // The lock is taken only for a hand-over. Every record_part_bytes call needs this lock, so
  // holding it freezes every counter and every pending digest update.
  std::unique_lock lock(state->mutex, std::defer_lock);
  if (hand_over) {
    lock.lock();
    // The frontier is measured again under the lock, because parts may have advanced since the
    // caller measured it. The range may therefore grow past the gap that was passed in.
    length = hash_frontier(*ranges, *counters) - offset;
  }
  if (buffer_holder->size() < kHashBuffer) buffer_holder->resize(kHashBuffer);
  std::string& buffer = *buffer_holder;
  std::uint64_t position = offset;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    // Checked before each chunk. Returning false leaves `hashed` unchanged, and the caller then
    // ends the run without a digest.
    if (state->stop.load(std::memory_order_acquire) || sink->is_cancelled()) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kHashBuffer));
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd.get(), buffer.data() + got, n - got, static_cast<off_t>(position + got));
      if (r < 0 && errno == EINTR) continue;
      // A read that returns 0 means the file is shorter than the counters claim, and that aborts
      // the hash.
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    // Without the lock nobody else feeds the digest: the hashed prefix
    // ends behind the frontier, where no part writes.
    state->digest.update(std::string_view(buffer.data(), n));
    sink->mark_verifying();
    position += n;
    remaining -= n;
  }
  // `hashed` is published under the lock, so a record_part_bytes call sees either the old value or
  // the new one. A writer at exactly `position` then continues the digest from there.
  if (!lock.owns_lock()) lock.lock();
  state->hashed.store(position, std::memory_order_release);
  return true;
}

}  // namespace

// Example: with hashed at 5000, 4096 bytes written at 5000 are hashed at once and move hashed to
// 9096, while bytes written at 12000 only move their counter and are read back later.
void record_part_bytes(PartHasherState& state, std::atomic<std::uint64_t>& counter, std::uint64_t at,
                       std::string_view bytes) {
  std::lock_guard lock(state.mutex);
  if (!state.stop.load(std::memory_order_acquire) && state.hashed.load(std::memory_order_acquire) == at) {
    state.digest.update(bytes);
    state.hashed.store(at + bytes.size(), std::memory_order_release);
  }
  // The counter is advanced while the lock is still held, so the frontier and `hashed` never look
  // inconsistent to the hasher.
  counter.fetch_add(bytes.size(), std::memory_order_acq_rel);
}

boost::asio::awaitable<std::uint64_t> measure_resumable_download_progress(fs::path destination, std::uint64_t size) {
  co_return co_await rt::offload(&measure_blocking, std::move(destination), size);
}

// Parts are walked in order and the walk stops at the first one that is not complete. For example,
// ranges [0,10), [10,20), [20,30) with done 10, 4, 7 give 14, and the third part's bytes are not
// counted. With no parts the result is 0.
std::uint64_t hash_frontier(const std::vector<PartRange>& ranges, const PartCounters& counters) {
  std::uint64_t frontier = 0;
  const std::size_t n = std::min(ranges.size(), counters.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The counter is capped at the part's length, so an over-counted part cannot push the frontier
    // into the next part.
    const std::uint64_t done = std::min(counters[i].load(std::memory_order_acquire), ranges[i].length());
    frontier = ranges[i].start + done;
    if (done < ranges[i].length()) break;
  }
  return frontier;
}

boost::asio::awaitable<HasherResult> run_part_hasher(fs::path destination,
                                                     std::shared_ptr<const std::vector<PartRange>> ranges,
                                                     std::shared_ptr<const PartCounters> counters, std::uint64_t size,
                                                     TransferProgressSinkPtr sink,
                                                     std::shared_ptr<PartHasherState> state) {
  auto buffer = std::make_shared<std::string>();  // one 8 MiB buffer for the whole run
  HasherResult result;
  for (;;) {
    std::uint64_t frontier = 0;
    std::uint64_t hashed = 0;
    {
      // The frontier and `hashed` are read as one consistent pair under the lock.
      std::lock_guard lock(state->mutex);
      frontier = hash_frontier(*ranges, *counters);
      hashed = state->hashed.load(std::memory_order_acquire);
    }
    if (frontier > hashed) {
      // Admission is requested before each read-back round; a refusal ends the run as Cancelled.
      TransferAdmission admission = sink->begin_transfer();
      if (admission.kind == TransferAdmission::Kind::Refused) {
        result.end = HasherEnd::Cancelled;
        co_return result;
      }
      // Example: with the frontier at 50 MiB and hashed at 49.5 MiB the gap is 0.5 MiB, which is
      // at most 1 MiB, so the hasher takes the hand-over.
      const bool hand_over = frontier - hashed <= kHandOverGap;
      const bool whole = co_await rt::offload(&hash_file_range_blocking, destination, hashed, frontier - hashed,
                                              hand_over, ranges, counters, state, sink, buffer);
      if (!whole) {
        // A failure from a stop, a missing file or a short read ends with NoDigest; only
        // cancellation by the sink reports Cancelled.
        result.end = sink->is_cancelled() ? HasherEnd::Cancelled : HasherEnd::NoDigest;
        co_return result;
      }
      // The frontier is measured again at once, with no wait, because it may have moved during the
      // read.
      continue;
    }
    // Reached only when nothing is left to read back, so the digest is complete exactly when
    // hashed equals size.
    if (hashed == size) {
      {
        std::lock_guard lock(state->mutex);
        result.digest = state->digest.finish_hex();
      }
      result.end = HasherEnd::Digest;
      co_return result;
    }
    // Checked only after the read-back branch, so bytes written before finish() are still hashed.
    // If the prefix is still short of size, the result stays NoDigest.
    if (state->finished.load(std::memory_order_acquire)) co_return result;
    (void)co_await rt::with_timeout(state->clock, std::chrono::milliseconds(150), state->wake.notified());
  }
}

}  // namespace mrvn::staging
