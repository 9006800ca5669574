#include "modules/staging/chunked/chunked_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/fan_out.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;
using Kind = ChunkedDownloadError::Kind;
using Outcome = RangeRequestOutcome::Kind;

namespace {

constexpr rt::Duration kSidecarPeriod = std::chrono::seconds(2);
// Parts running at once (fewer when the budget has fewer connections
// free), each on a connection of the budget.
// Started in file order, they complete roughly in file order too: the part
// hasher's frontier follows the download instead of waiting for its end,
// and the writes stay close together in the file.
constexpr std::uint64_t kMostPartsInFlight = 8;
constexpr std::string_view kLogTarget = "gpu_morvane_worker::modules::staging::chunked";

std::string os_error() { return IoError::last_os_error().to_string(); }

// The length of a regular file at `path` (links not followed); none when
// absent, unreadable or not a regular file.
std::optional<std::uint64_t> regular_length(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t length_or_zero(fs::path path) { return regular_length(path).value_or(0); }

bool has_sidecar(fs::path destination) {
  struct stat st {};
  return ::lstat(download_sidecar_path(destination).c_str(), &st) == 0 ||
         ::lstat(download_sidecar_tmp_path(destination).c_str(), &st) == 0;
}

// Writes all of `bytes` at `offset`; the error text on failure.
std::optional<std::string> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t w = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error();
    if (w == 0) return std::string("write returned zero bytes");
    bytes.remove_prefix(static_cast<std::size_t>(w));
    offset += static_cast<std::uint64_t>(w);
  }
  return std::nullopt;
}

// Body bytes written straight from the transfer's thread into the file,
// one run of bytes from the offset `first` on.
class FileBodySink : public http::BodySink {
 public:
  FileBodySink(UniqueFd fd, std::uint64_t first) : fd_(std::move(fd)), first_(first) {}

  /// Bytes written so far.
  std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
  /// Starts writing back the sink's bytes [from, to) without waiting for
  /// it (blocking only while the device's queue is full).
  void start_writeback(std::uint64_t from, std::uint64_t to) const {
    if (to > from && fd_.get() >= 0) {
      (void)::sync_file_range(fd_.get(), static_cast<off_t>(first_ + from), static_cast<off_t>(to - from),
                              SYNC_FILE_RANGE_WRITE);
    }
  }
  /// Why the sink stopped taking bytes (none: it did not). Read once the
  /// stream is dropped.
  const std::optional<std::string>& error() const { return error_; }
  /// Closes the file once the stream is dropped; the error text on failure.
  std::optional<std::string> close() {
    if (fd_.get() >= 0 && ::close(fd_.release()) != 0) return os_error();
    return std::nullopt;
  }

 protected:
  bool write_at(std::string_view bytes, std::uint64_t offset) {
    if (auto failed = write_all_at(fd_.get(), bytes, offset)) {
      error_ = std::move(failed);
      return false;
    }
    written_.fetch_add(bytes.size(), std::memory_order_acq_rel);
    return true;
  }

  std::optional<std::string> error_;

 private:
  UniqueFd fd_;
  std::uint64_t first_;
  std::atomic<std::uint64_t> written_{0};
};

void start_sink_writeback(std::shared_ptr<const FileBodySink> sink, std::uint64_t from, std::uint64_t to) {
  sink->start_writeback(from, to);
}

// One part's bytes at their offsets; its counter moves after each write
// (and the bytes are hashed at once when they continue the hashed prefix).
// Bytes beyond the part's range are never written: they stop the transfer.
class PartBodySink final : public FileBodySink {
 public:
  PartBodySink(UniqueFd fd, PartRange range, std::atomic<std::uint64_t>& counter,
               std::shared_ptr<PartHasherState> hasher)
      : FileBodySink(std::move(fd), range.start + counter.load(std::memory_order_acquire)),
        range_(range),
        counter_(counter),
        hasher_(std::move(hasher)) {}

  bool take(std::string_view bytes) override {
    const std::uint64_t done = counter_.load(std::memory_order_acquire);
    const std::uint64_t remaining = range_.length() - std::min(done, range_.length());
    if (remaining == 0) return false;
    const std::string_view mine =
        bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), remaining)));
    if (!write_at(mine, range_.start + done)) return false;
    record_part_bytes(*hasher_, counter_, range_.start + done, mine);
    return mine.size() == bytes.size();
  }

 private:
  PartRange range_;
  std::atomic<std::uint64_t>& counter_;
  std::shared_ptr<PartHasherState> hasher_;
};

// The one stream's bytes appended after the `have` bytes already there,
// hashed as they arrive when the file starts empty. A body longer than
// `size` stops the transfer before its excess is written.
class StreamBodySink final : public FileBodySink {
 public:
  StreamBodySink(UniqueFd fd, std::uint64_t have, std::uint64_t size, bool hash)
      : FileBodySink(std::move(fd), have), have_(have), size_(size) {
    if (hash) digest_.emplace(Digest::Kind::Sha256);
  }

  bool take(std::string_view bytes) override {
    const std::uint64_t at = have_ + written();
    if (bytes.size() > size_ - std::min(at, size_)) {
      too_long_ = true;
      return false;
    }
    if (!write_at(bytes, at)) return false;
    if (digest_) digest_->update(bytes);
    return true;
  }

  bool too_long() const { return too_long_; }
  std::optional<Digest>& digest() { return digest_; }

 private:
  std::uint64_t have_;
  std::uint64_t size_;
  bool too_long_ = false;
  std::optional<Digest> digest_;
};

// The destination opened for a transfer's writes, on the blocking pool;
// the error text otherwise.
std::expected<UniqueFd, std::string> open_destination(fs::path path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return std::unexpected(os_error());
  return fd;
}

std::optional<std::string> close_sink(std::shared_ptr<FileBodySink> sink) { return sink->close(); }

// Credit a paced transfer receives per pacer slot.
constexpr std::uint64_t kCreditStep = 4u << 20;
// Written bytes are handed to the disk in runs of at least this many, while
// the download goes on: the disk writes while the network delivers, and the
// flush after the download finds little left to write.
constexpr std::uint64_t kWritebackStep = 8u << 20;

// How a body ended: the stream's error text when it broke; stalled when
// the source's stall limit ran out while it was read.
struct Pumped {
  std::optional<std::string> error;
  bool stalled = false;
};

// The stream's next news, or none when the watch wants to look at the
// received bytes first.
boost::asio::awaitable<std::optional<http::HttpResult<http::DeliveryState>>> next_delivery_watched(
    http::HttpStream& stream, const ProgressWatch& watch, const rt::ClockPtr& clock) {
  if (!watch.limited()) co_return co_await stream.next_delivery();
  auto next = stream.next_delivery();
  auto raced = co_await rt::with_timeout(clock, watch.next_look(), std::move(next));
  if (!raced) co_return std::nullopt;
  co_return std::move(*raced);
}

// Lets the stream's body flow into `sink` until it ends, paced by the
// request's pacer, and reports the written bytes as they go (to the sink
// and to `watch`), until it ends, breaks or the source stalls.
boost::asio::awaitable<Pumped> pump_body(http::HttpStream& stream, const std::shared_ptr<FileBodySink>& sink,
                                         const ChunkedDownloadRequest& req, ProgressWatch& watch) {
  const bool paced = req.pacer != nullptr;
  stream.deliver_to(sink, paced);
  std::uint64_t granted = 0;
  std::uint64_t reported = 0;
  std::uint64_t written_back = 0;
  bool wants_credit = paced;
  for (;;) {
    if (wants_credit) {
      const std::uint64_t owed = stream.delivered() + kCreditStep - granted;
      // The pacer's wait is the download's own, not the source's.
      watch.hold();
      co_await bandwidth::throttle_transfer_bandwidth(*req.pacer, owed);
      watch.release();
      stream.grant(owed);
      granted += owed;
    }
    std::optional<http::HttpResult<http::DeliveryState>> state = co_await next_delivery_watched(stream, watch, req.clock);
    const std::uint64_t written = sink->written();
    if (written > reported) {
      req.sink->record_transferred_bytes(written - reported);
      watch.add(written - reported);
      reported = written;
    }
    const bool ended = state && (!*state || **state == http::DeliveryState::Ended);
    if (written - written_back >= kWritebackStep || (ended && written > written_back)) {
      // A disk that is slow to take the bytes is not the source's doing.
      watch.hold();
      co_await rt::offload(&start_sink_writeback, std::shared_ptr<const FileBodySink>(sink), written_back, written);
      watch.release();
      written_back = written;
    }
    Pumped out;
    if (!state) {
      out.stalled = watch.stalled();
      if (out.stalled) co_return out;
      wants_credit = false;
      continue;
    }
    if (!*state) {
      out.error = state->error().message;
      co_return out;
    }
    if (**state == http::DeliveryState::Ended) co_return out;
    wants_credit = **state == http::DeliveryState::NeedsCredit;
  }
}

// A range request given up (Stalled) when the source's stall limit runs
// out before its head arrived.
boost::asio::awaitable<RangeRequestOutcome> watched_range_request(const ChunkedDownloadRequest& req,
                                                                  const ProgressWatch& watch, std::uint64_t first,
                                                                  std::optional<std::uint64_t> last) {
  if (!watch.limited()) co_return co_await build_range_request(req, first, last);
  auto request = build_range_request(req, first, last);
  auto answered = co_await rt::with_timeout(req.clock, watch.left(), std::move(request));
  if (answered) co_return std::move(*answered);
  RangeRequestOutcome stalled;
  stalled.kind = Outcome::Stalled;
  co_return stalled;
}

// A wait on the download's own account: it does not count against the
// source's stall limit.
boost::asio::awaitable<void> sleep_held(ProgressWatch& watch, const rt::ClockPtr& clock, rt::Duration d) {
  watch.hold();
  co_await rt::sleep_for(clock, d);
  watch.release();
}

// Creates the destination afresh at its full length.
std::optional<std::string> create_preallocated(fs::path destination, std::uint64_t size) {
  UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return "create destination file: " + os_error();
  if (size > 0 && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(size)) != 0 &&
      ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return "preallocate destination file: " + os_error();
  }
  if (::close(fd.release()) != 0) return "preallocate destination file: " + os_error();
  return std::nullopt;
}

void write_sidecar_job(fs::path destination, std::uint64_t size, std::shared_ptr<const std::vector<PartRange>> ranges,
                       std::shared_ptr<const PartCounters> counters) {
  write_download_sidecar_blocking(destination, size, *ranges, *counters);
}

boost::asio::awaitable<void> write_sidecar(const ChunkedDownloadRequest& request,
                                           const std::shared_ptr<const std::vector<PartRange>>& ranges,
                                           const std::shared_ptr<const PartCounters>& counters) {
  co_await rt::offload(&write_sidecar_job, request.destination, request.size, ranges, counters);
}

// Gives the download's connections back when it ends in any way.
class ConnectionGrants {
 public:
  ConnectionGrants() = default;
  ConnectionGrants(const ConnectionGrants&) = delete;
  ConnectionGrants& operator=(const ConnectionGrants&) = delete;
  ~ConnectionGrants() { release(); }
  /// Gives the connections back now.
  void release() {
    if (budget_ && count_ > 0) budget_->release(count_);
    count_ = 0;
  }
  void add(ConnectionBudgetPtr budget, std::uint64_t n) {
    budget_ = std::move(budget);
    count_ += n;
  }

 private:
  ConnectionBudgetPtr budget_;
  std::uint64_t count_ = 0;
};

// How a download runs: its part count, and how many parts run at once
// (one connection each).
struct DownloadConnections {
  std::uint64_t parts = 1;
  std::uint64_t running = 1;
};

// The plan, with a connection taken from the budget into `grants` for
// each part that runs at once (not for each part).
boost::asio::awaitable<DownloadConnections> acquire_download_connections(const ChunkedDownloadRequest& request,
                                                                         ConnectionGrants& grants) {
  const ConnectionBudgetPtr& budget = request.connection_budget;
  if (!budget) co_return DownloadConnections{};
  co_await budget->take_one();
  grants.add(budget, 1);
  const std::uint64_t connections = budget->free() + 1;
  const std::uint64_t parts = plan_download_part_count(request.size, connections);
  const std::uint64_t running = std::min({parts, connections, kMostPartsInFlight});
  if (running >= 2 && budget->try_take(running - 1)) {
    grants.add(budget, running - 1);
    co_return DownloadConnections{parts, running};
  }
  co_return DownloadConnections{};
}

// The failures of finished parts, by part index (none: the part is in).
using PartErrors = std::vector<std::optional<ChunkedDownloadError>>;

boost::asio::awaitable<std::optional<ChunkedDownloadError>> download_part(
    std::size_t index, PartRange range, std::shared_ptr<PartCounters> counters,
    std::shared_ptr<PartHasherState> hasher, std::shared_ptr<const ChunkedDownloadRequest> request) {
  const ChunkedDownloadRequest& req = *request;
  std::atomic<std::uint64_t>& counter = (*counters)[index];
  const std::uint64_t length = range.length();
  RetryWindow window(req.clock);
  ProgressWatch watch(req.clock, req.stall_limit);
  for (;;) {
    const std::uint64_t done = counter.load(std::memory_order_acquire);
    if (done >= length) co_return std::nullopt;
    // Also after a failure that came at the stall limit: the source's time
    // without useful progress spans its attempts.
    if (watch.stalled()) co_return ChunkedDownloadError::stalled(watch.stalled_text());
    const std::uint64_t progress_before = watch.progress_count();
    RangeRequestOutcome outcome = co_await watched_range_request(req, watch, range.start + done, range.end - 1);
    switch (outcome.kind) {
      case Outcome::Unauthorized:
        co_return ChunkedDownloadError::of(Kind::GrantRejected);
      case Outcome::RangeIgnored:
        co_return ChunkedDownloadError::of(Kind::RangeIgnored);
      case Outcome::HttpStatus:
        co_return ChunkedDownloadError::failed("source returned HTTP " + std::to_string(outcome.status));
      case Outcome::Stalled:
        co_return ChunkedDownloadError::stalled(watch.stalled_text());
      case Outcome::Transport:
        if (!allow_retry(window, false)) co_return ChunkedDownloadError::failed("request failed: " + outcome.error);
        co_await sleep_held(watch, req.clock, backoff_delay(window));
        continue;
      case Outcome::Throttled:
        if (!allow_retry(window, false)) {
          co_return ChunkedDownloadError::failed("source remained throttled after retries");
        }
        co_await sleep_held(watch, req.clock, outcome.wait);
        continue;
      case Outcome::Response:
        break;
    }
    auto fd = co_await rt::offload(&open_destination, req.destination, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) co_return ChunkedDownloadError::failed("open destination part: " + fd.error());
    auto sink = std::make_shared<PartBodySink>(std::move(*fd), range, counter, hasher);
    Pumped pumped = co_await pump_body(*outcome.stream, sink, req, watch);
    outcome.stream.reset();
    if (sink->error()) co_return ChunkedDownloadError::failed("write destination part: " + *sink->error());
    if (auto failed = co_await rt::offload(&close_sink, std::shared_ptr<FileBodySink>(sink))) {
      co_return ChunkedDownloadError::failed("flush destination part: " + *failed);
    }
    if (counter.load(std::memory_order_acquire) >= length) co_return std::nullopt;
    if (pumped.stalled) co_return ChunkedDownloadError::stalled(watch.stalled_text());
    // A few KiB are no progress: they do not start the window afresh.
    const bool progress = watch.progress_count() != progress_before;
    if (allow_retry(window, progress)) {
      if (!progress) co_await sleep_held(watch, req.clock, backoff_delay(window));
      continue;
    }
    if (pumped.error) co_return ChunkedDownloadError::failed("response stream failed: " + *pumped.error);
    co_return ChunkedDownloadError::failed("source ended before the end of its byte range");
  }
}

// Once a part gave its source up as stalled, the parts not started yet are
// not started: the download ends as soon as the running ones have.
boost::asio::awaitable<void> run_part(std::size_t index, std::shared_ptr<const std::vector<PartRange>> ranges,
                                      std::shared_ptr<PartCounters> counters, std::shared_ptr<PartHasherState> hasher,
                                      std::shared_ptr<const ChunkedDownloadRequest> request,
                                      std::shared_ptr<PartErrors> errors, std::shared_ptr<std::atomic<bool>> stalled) {
  if (stalled->load(std::memory_order_acquire)) co_return;
  std::optional<ChunkedDownloadError> error =
      co_await download_part(index, (*ranges)[index], counters, std::move(hasher), std::move(request));
  if (error && error->kind == Kind::Stalled) stalled->store(true, std::memory_order_release);
  (*errors)[index] = std::move(error);
}

/// The parts' fan-out: at most `running` at once, the sidecar written every
/// period meanwhile.
rt::FanOut part_fan_out(std::shared_ptr<const ChunkedDownloadRequest> request,
                        std::shared_ptr<const std::vector<PartRange>> ranges, std::shared_ptr<PartCounters> counters,
                        std::shared_ptr<PartHasherState> hasher, std::shared_ptr<PartErrors> errors,
                        std::uint64_t running) {
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  rt::FanOut plan;
  plan.count = ranges->size();
  plan.limit = running;
  plan.name = "download part";
  plan.job = [request, ranges, counters, hasher, errors, stalled](std::size_t i) {
    return run_part(i, ranges, counters, hasher, request, errors, stalled);
  };
  // Of the very type write_sidecar takes by reference: no temporary.
  std::shared_ptr<const PartCounters> counted = counters;
  plan.tick = [request, ranges, counted] { return write_sidecar(*request, ranges, counted); };
  plan.tick_period = kSidecarPeriod;
  plan.clock = request->clock;
  return plan;
}

// The hasher as a task; its handle stops it when dropped.
struct HasherTask {
  std::shared_ptr<PartHasherState> state;
  rt::TaskHandle<HasherResult> task;

  void stop() {
    state->finished.store(true, std::memory_order_release);
    state->stop.store(true, std::memory_order_release);
    task.abort();
  }
  ~HasherTask() {
    if (state) {
      state->finished.store(true, std::memory_order_release);
      state->stop.store(true, std::memory_order_release);
    }
  }
};

}  // namespace

std::string ChunkedDownloadError::to_string() const {
  switch (kind) {
    case Kind::GrantRejected:
      return "peer transfer grant rejected";
    case Kind::RangeIgnored:
      return "source ignored the requested byte range";
    case Kind::Cancelled:
      return std::string(kTransferCancelledText);
    case Kind::Failed:
    case Kind::Stalled:
      break;
  }
  return message;
}

std::string format_chunked_download_error(const ChunkedDownloadError& error) { return error.to_string(); }

std::uint64_t plan_download_part_count(std::uint64_t size, std::uint64_t connections,
                                       const DownloadPlanConstants& c) {
  if (connections < 2 || size < c.chunking_threshold) return 1;
  const std::uint64_t most = std::max<std::uint64_t>(size / c.least_part_size, 1);
  const std::uint64_t least = std::min(most, connections);
  std::uint64_t wanted = size / c.target_part_size + (size % c.target_part_size != 0 ? 1 : 0);
  if (wanted < least) wanted = least;
  return std::clamp<std::uint64_t>(std::min(wanted, most), 1, c.most_parts);
}

std::vector<PartRange> cut_download_parts(std::uint64_t size, std::uint64_t parts) {
  std::vector<PartRange> out;
  if (parts == 0) return out;
  out.reserve(parts);
  const std::uint64_t base = size / parts;
  const std::uint64_t extra = size % parts;
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < parts; ++i) {
    const std::uint64_t length = base + (i < extra ? 1 : 0);
    out.push_back(PartRange{start, start + length});
    start += length;
  }
  return out;
}

rt::Duration retry_after_wait(std::optional<std::string_view> header) {
  constexpr rt::Duration kDefault = std::chrono::milliseconds(100);
  constexpr std::uint64_t kMostSeconds = 5;
  if (!header || header->empty()) return kDefault;
  for (const char c : *header) {
    if (c < 0x21 || c > 0x7e) return kDefault;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), seconds);
  if (ec != std::errc() || end != header->data() + header->size()) return kDefault;
  return std::chrono::seconds(std::min(seconds, kMostSeconds));
}

boost::asio::awaitable<RangeRequestOutcome> build_range_request(const ChunkedDownloadRequest& request,
                                                                std::uint64_t first,
                                                                std::optional<std::uint64_t> last) {
  http::HttpRequest get;
  get.url = request.url;
  if (request.authorization) get.headers.emplace_back("Authorization", *request.authorization);
  bool ranged = false;
  if (last) {
    get.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(*last));
    ranged = true;
  } else if (first > 0) {
    get.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-");
    ranged = true;
  }
  RangeRequestOutcome out;
  http::HttpResult<std::unique_ptr<http::HttpStream>> answer = co_await request.client->open_stream(std::move(get));
  if (!answer) {
    out.kind = Outcome::Transport;
    out.error = answer.error().message;
    co_return out;
  }
  const unsigned status = (*answer)->status();
  if (status == 401) {
    out.kind = Outcome::Unauthorized;
  } else if (status == 416) {
    out.kind = Outcome::RangeIgnored;
  } else if (status == 429) {
    out.kind = Outcome::Throttled;
    out.wait = retry_after_wait((*answer)->header("retry-after"));
  } else if (status < 200 || status > 299) {
    out.kind = Outcome::HttpStatus;
    out.status = status;
  } else if (status == 206 || !ranged) {
    out.kind = Outcome::Response;
    out.stream = std::move(*answer);
  } else {
    out.kind = Outcome::RangeIgnored;
  }
  co_return out;
}

bool allow_retry(RetryWindow& window, bool progress) {
  if (progress) {
    window.reset();
    return true;
  }
  ++window.count;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(rt::now(window.clock) - window.started);
  return window.count <= kMostRetriesWithoutProgress && elapsed < kRetryWindow;
}

rt::Duration backoff_delay(const RetryWindow& window) {
  const rt::Duration base = std::chrono::milliseconds(100) * (1u << std::min<std::uint32_t>(window.count, 3));
  return jitter_delay(base);
}

ProgressWatch::ProgressWatch(rt::ClockPtr clock, rt::Duration limit)
    : clock_(std::move(clock)), limit_(std::max(limit, rt::Duration::zero())), since_(rt::now(clock_)) {}

void ProgressWatch::add(std::uint64_t bytes) {
  bytes_ += bytes;
  if (bytes_ < kUsefulProgressBytes) return;
  bytes_ = 0;
  ++progress_count_;
  since_ = rt::now(clock_);
  if (held_) held_ = since_;
}

rt::Duration ProgressWatch::left() const {
  if (!limited()) return limit_;
  const rt::Duration spent = held_.value_or(rt::now(clock_)) - since_;
  return spent >= limit_ ? rt::Duration::zero() : limit_ - spent;
}

rt::Duration ProgressWatch::next_look() const {
  const rt::Duration tenth = std::max<rt::Duration>(limit_ / 10, std::chrono::milliseconds(1));
  return std::min(left(), tenth);
}

void ProgressWatch::hold() {
  if (!held_) held_ = rt::now(clock_);
}

void ProgressWatch::release() {
  if (!held_) return;
  since_ += rt::now(clock_) - *held_;
  held_.reset();
}

std::string ProgressWatch::stalled_text() const {
  return "source stalled: less than " + std::to_string(kUsefulProgressBytes >> 10) + " KiB received in " +
         text::format_duration(limit_);
}

rt::Duration jitter_delay(rt::Duration base) {
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  static std::atomic<std::uint64_t> counter{kGolden};
  std::uint64_t z = counter.fetch_add(kGolden, std::memory_order_relaxed);
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
    z ^= std::rotl(static_cast<std::uint64_t>(ts.tv_sec), 32) ^ static_cast<std::uint64_t>(ts.tv_nsec);
  }
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(base).count();
  const std::uint64_t ms = ms_signed < 0 ? 0 : static_cast<std::uint64_t>(ms_signed);
  const std::uint64_t delay = (ms - ms / 4) + z % ((ms >> 1) | 1);
  return std::chrono::milliseconds(delay);
}

boost::asio::awaitable<ChunkedDownloadResult> download_one_stream(std::shared_ptr<const ChunkedDownloadRequest> request) {
  const ChunkedDownloadRequest& req = *request;
  {
    // A file with any sidecar beside it is a chunked download's: its
    // length (preallocated) says nothing about its content.
    const bool sidecar = co_await rt::offload(&has_sidecar, req.destination);
    const std::uint64_t length = co_await rt::offload(&length_or_zero, req.destination);
    if (sidecar || length > req.size) {
      if (auto failed = co_await reset_partial_download(req.destination)) {
        co_return std::unexpected(ChunkedDownloadError::failed(*failed));
      }
      req.sink->record_resumed_bytes(0);
    }
  }
  RetryWindow window(req.clock);
  ProgressWatch watch(req.clock, req.stall_limit);
  for (;;) {
    const std::uint64_t have = co_await rt::offload(&length_or_zero, req.destination);
    if (have == req.size) co_return std::optional<std::string>();
    // Also after a failure that came at the stall limit: the source's time
    // without useful progress spans its attempts.
    if (watch.stalled()) co_return std::unexpected(ChunkedDownloadError::stalled(watch.stalled_text()));
    const std::uint64_t progress_before = watch.progress_count();
    RangeRequestOutcome outcome = co_await watched_range_request(req, watch, have, std::nullopt);
    switch (outcome.kind) {
      case Outcome::Unauthorized:
        co_return std::unexpected(ChunkedDownloadError::of(Kind::GrantRejected));
      case Outcome::RangeIgnored:
        if (auto failed = co_await reset_partial_download(req.destination)) {
          co_return std::unexpected(ChunkedDownloadError::failed(*failed));
        }
        req.sink->record_resumed_bytes(0);
        if (!allow_retry(window, false)) {
          co_return std::unexpected(ChunkedDownloadError::failed("source keeps restarting the file"));
        }
        continue;
      case Outcome::HttpStatus:
        co_return std::unexpected(
            ChunkedDownloadError::failed("source returned HTTP " + std::to_string(outcome.status)));
      case Outcome::Stalled:
        co_return std::unexpected(ChunkedDownloadError::stalled(watch.stalled_text()));
      case Outcome::Transport:
        if (!allow_retry(window, false)) {
          co_return std::unexpected(ChunkedDownloadError::failed("request failed: " + outcome.error));
        }
        co_await sleep_held(watch, req.clock, backoff_delay(window));
        continue;
      case Outcome::Throttled:
        if (!allow_retry(window, false)) {
          co_return std::unexpected(ChunkedDownloadError::failed("source remained throttled after retries"));
        }
        co_await sleep_held(watch, req.clock, outcome.wait);
        continue;
      case Outcome::Response:
        break;
    }
    // Not O_APPEND: the sink writes at explicit offsets.
    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (have > 0 ? 0 : O_TRUNC);
    auto fd = co_await rt::offload(&open_destination, req.destination, mode);
    if (!fd) co_return std::unexpected(ChunkedDownloadError::failed("open partial file: " + fd.error()));
    auto sink = std::make_shared<StreamBodySink>(std::move(*fd), have, req.size, have == 0);
    Pumped pumped = co_await pump_body(*outcome.stream, sink, req, watch);
    outcome.stream.reset();
    if (sink->too_long()) {
      (void)co_await rt::offload(&close_sink, std::shared_ptr<FileBodySink>(sink));
      if (auto failed = co_await reset_partial_download(req.destination)) {
        co_return std::unexpected(ChunkedDownloadError::failed(*failed));
      }
      req.sink->record_resumed_bytes(0);
      co_return std::unexpected(ChunkedDownloadError::failed("source sent more bytes than planned"));
    }
    if (sink->error()) {
      co_return std::unexpected(ChunkedDownloadError::failed("write partial file: " + *sink->error()));
    }
    if (auto failed = co_await rt::offload(&close_sink, std::shared_ptr<FileBodySink>(sink))) {
      co_return std::unexpected(ChunkedDownloadError::failed("flush partial file: " + *failed));
    }
    std::optional<Digest>& digest = sink->digest();
    const std::uint64_t now_have = co_await rt::offload(&length_or_zero, req.destination);
    if (now_have == req.size) {
      if (digest) co_return std::optional<std::string>(digest->finish_hex());
      co_return std::optional<std::string>();
    }
    // What arrived stays in the partial file for the plan's next source.
    if (pumped.stalled) co_return std::unexpected(ChunkedDownloadError::stalled(watch.stalled_text()));
    // A few KiB are no progress: they do not start the window afresh.
    const bool progress = watch.progress_count() != progress_before;
    if (allow_retry(window, progress)) {
      if (!progress) co_await sleep_held(watch, req.clock, backoff_delay(window));
      continue;
    }
    if (pumped.error) {
      co_return std::unexpected(ChunkedDownloadError::failed("response stream failed: " + *pumped.error));
    }
    co_return std::unexpected(ChunkedDownloadError::failed("source ended before the planned file size"));
  }
}

boost::asio::awaitable<ChunkedDownloadResult> download_file_chunked(
    std::shared_ptr<const ChunkedDownloadRequest> request) {
  const ChunkedDownloadRequest& req = *request;
  ConnectionGrants grants;
  const DownloadConnections connections = co_await acquire_download_connections(req, grants);
  const std::uint64_t part_count = connections.parts;
  if (part_count <= 1) co_return co_await download_one_stream(request);

  auto ranges = std::make_shared<const std::vector<PartRange>>(cut_download_parts(req.size, part_count));
  auto counters = std::make_shared<PartCounters>(ranges->size());

  // Resume from the sidecar when it describes exactly this plan and the
  // destination still has its full length; otherwise start afresh.
  const std::optional<std::uint64_t> length = co_await rt::offload(&regular_length, req.destination);
  std::optional<SidecarState> sidecar = co_await read_download_sidecar(req.destination, req.size);
  bool usable = sidecar && length == req.size && sidecar->parts.size() == ranges->size();
  for (std::size_t i = 0; usable && i < ranges->size(); ++i) {
    usable = sidecar->parts[i].start == (*ranges)[i].start && sidecar->parts[i].end == (*ranges)[i].end;
  }
  if (usable) {
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      std::uint64_t done = sidecar->parts[i].done;
      if (done < (*ranges)[i].length()) done = done > kDownloadPlan.resume_rewind ? done - kDownloadPlan.resume_rewind : 0;
      (*counters)[i].store(done, std::memory_order_release);
      kept += done;
    }
    req.sink->record_resumed_bytes(kept);
  } else {
    if (auto failed = co_await reset_partial_download(req.destination)) {
      co_return std::unexpected(ChunkedDownloadError::failed(*failed));
    }
    if (auto failed = co_await rt::offload(&create_preallocated, req.destination, req.size)) {
      co_return std::unexpected(ChunkedDownloadError::failed(*failed));
    }
    req.sink->record_resumed_bytes(0);
  }
  co_await write_sidecar(req, ranges, counters);

  const auto executor = co_await boost::asio::this_coro::executor;
  HasherTask hasher;
  hasher.state = std::make_shared<PartHasherState>(req.clock);
  hasher.task = rt::spawn(executor,
                          run_part_hasher(req.destination, ranges, counters, req.size, req.sink, hasher.state),
                          "download part hasher");

  auto errors = std::make_shared<PartErrors>(ranges->size());
  // The first part to fail, in the order the parts end; the others still
  // run to their end.
  std::optional<std::size_t> first_failed;
  bool range_ignored = false;
  rt::FanOut parts = part_fan_out(request, ranges, counters, hasher.state, errors, connections.running);
  parts.done = [&failures = *errors, &hasher, &first_failed, &range_ignored](std::size_t i) {
    hasher.state->wake.notify_one();  // the hash frontier may have jumped
    if (!failures[i]) return true;
    if (failures[i]->kind == Kind::RangeIgnored) {
      range_ignored = true;
      return false;  // aborts the other parts
    }
    if (!first_failed) first_failed = i;
    return true;
  };
  (void)co_await rt::fan_out(std::move(parts));
  if (range_ignored) {
    hasher.stop();
    co_await write_sidecar(req, ranges, counters);
    log::warn(kLogTarget, "source does not honour byte ranges — falling back to one stream", {{"url", req.url}});
    if (auto failed = co_await reset_partial_download(req.destination)) {
      co_return std::unexpected(ChunkedDownloadError::failed(*failed));
    }
    req.sink->record_resumed_bytes(0);
    co_return co_await download_one_stream(request);
  }
  std::optional<ChunkedDownloadError> first_error;
  if (first_failed) first_error = std::move((*errors)[*first_failed]);
  // No part runs any more: another download may use the connections while
  // this one settles its sidecar and the hasher reads what it has not
  // hashed yet.
  grants.release();
  std::uint64_t total = 0;
  for (const auto& c : *counters) total += c.load(std::memory_order_acquire);
  if (first_error || total != req.size) {
    co_await write_sidecar(req, ranges, counters);
    hasher.stop();
    if (first_error) co_return std::unexpected(std::move(*first_error));
    co_return std::unexpected(ChunkedDownloadError::failed("parts ended before the planned file size"));
  }
  // Every part is in: the sidecar has nothing left to resume.
  co_await rt::offload(&remove_download_sidecar_blocking, req.destination);
  if (hasher.state->hashed.load(std::memory_order_acquire) < req.size) req.sink->begin_verifying();
  hasher.state->finish();
  auto digest = co_await std::move(hasher.task).join();
  if (!digest) co_return std::optional<std::string>();
  if (digest->end == HasherEnd::Cancelled) co_return std::unexpected(ChunkedDownloadError::of(Kind::Cancelled));
  if (digest->end == HasherEnd::Digest) co_return std::optional<std::string>(digest->digest);
  co_return std::optional<std::string>();
}

}  // namespace mrvn::staging
