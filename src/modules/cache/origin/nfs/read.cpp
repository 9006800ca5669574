/*
 * Reads NFS file ranges and copies one byte range of a file into a local file using several
 * parallel readers. read_nfs_file_striped splits the range into stripes of kStripeBytes and spawns
 * readers. Each reader opens its own session, claims stripe indexes from a shared atomic counter
 * and sends the bytes through a channel. The writer puts stripes back in index order, writes them,
 * and about every 400 ms measures the rate and asks judge_stripe_window whether to add or retire a
 * reader. A shared permit pool bounds how many stripes are read but not yet written, and written
 * buffers are handed back for later reads.
 */
#include "modules/cache/origin/nfs/read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/unstranded.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kStripeTarget = "gpu_morvane_worker::modules::cache::origin::nfs::stripe";
// A stripe reaches the destination in writes of this size (see
// files::write_all_in_pieces).
constexpr std::size_t kDestinationWritePiece = 32768;

/// Counting semaphore for the stripes held in memory.
class StripePermits {
 public:
  explicit StripePermits(std::int64_t permits) : count_(permits) {}
  asio::awaitable<void> acquire() {
    for (;;) {
      std::int64_t c = count_.load();
      // compare_exchange_weak reloads c when it fails, so this retries with the fresh count and
      // leaves only by taking a permit or seeing the count reach zero.
      while (c > 0) {
        if (count_.compare_exchange_weak(c, c - 1)) co_return;
      }
      // After a wakeup the count is read again, because another waiter may already have taken the
      // released permit.
      co_await wake_.notified();
    }
  }
  void release() {
    count_.fetch_add(1);
    wake_.notify_one();
  }

 private:
  std::atomic<std::int64_t> count_;
  rt::Notify wake_;
};

/// One permit, given back when the stripe holding it is dropped.
class Permit {
 public:
  explicit Permit(std::shared_ptr<StripePermits> owner) : owner_(std::move(owner)) {}
  Permit(Permit&& o) noexcept = default;
  Permit& operator=(Permit&& o) noexcept = default;
  // A moved-from Permit has a null owner_, so each permit is given back exactly once.
  ~Permit() {
    if (owner_) owner_->release();
  }

 private:
  std::shared_ptr<StripePermits> owner_;
};

struct Stripe {
  std::uint64_t index = 0;
  std::string bytes;
  // Held through a shared_ptr, so the permit goes back only when the stripe carrying it is
  // destroyed, after the writer has written it.
  std::shared_ptr<Permit> permit;
};
using StripeMessage = std::variant<Stripe, std::string>;

/// Stripe buffers given back by the writer, so that readers reuse memory
/// already mapped instead of faulting in a fresh megabyte per stripe.
class StripeBuffers {
 public:
  std::string take() {
    std::lock_guard lock(mutex_);
    // Returns an empty string when nothing has been handed back yet.
    if (free_.empty()) return {};
    std::string out = std::move(free_.back());
    free_.pop_back();
    return out;
  }
  void give(std::string buffer) {
    // Clearing keeps the capacity for reuse. Once kStripePermits buffers are stored, further
    // buffers are freed instead.
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kStripePermits) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

struct StripeReaderContext {
  FileHandle file;
  StripeBuffers buffers;
  // Shared by all readers, so fetch_add hands each stripe index to exactly one reader.
  std::atomic<std::uint64_t> next_stripe{0};
  // A reader whose index is at or above this value stops before claiming another stripe. The
  // writer lowers it to retire the newest reader.
  std::atomic<std::uint64_t> target_readers{1};
  std::shared_ptr<StripePermits> permits = std::make_shared<StripePermits>(kStripePermits);
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t stripe_count = 0;
};

// Bytes per second to megabytes per second with two decimals: 123456789 becomes 123.46.
double round_mbps(double rate) { return std::round(rate / 1e6 * 100.0) / 100.0; }

asio::awaitable<void> run_nfs_stripe_reader(NfsOriginConfig config, rt::ClockPtr clock,
                                            std::shared_ptr<StripeReaderContext> context, std::uint64_t index,
                                            rt::Sender<StripeMessage> sender) {
  // A reader that cannot open a session reports the error and ends; the writer then fails on that
  // message.
  auto session = co_await open_nfs_origin(config, clock);
  if (!session) {
    (void)sender.try_send(StripeMessage(session.error()));
    co_return;
  }
  for (;;) {
    // Readers are numbered from 0, so lowering the target to n stops exactly the reader numbered
    // n.
    if (index >= context->target_readers.load()) break;
    co_await context->permits->acquire();
    auto permit = std::make_shared<Permit>(context->permits);
    // The permit is taken before a stripe is claimed. If every stripe is already claimed, breaking
    // out destroys `permit`, which gives it back.
    const std::uint64_t k = context->next_stripe.fetch_add(1);
    if (k >= context->stripe_count) break;
    const std::uint64_t offset = context->start + k * kStripeBytes;
    // Only the last stripe is shorter: for a range of 2.5 stripes, stripe 2 reads half a stripe.
    const std::uint64_t length = std::min(kStripeBytes, context->end - offset);
    std::string buffer = context->buffers.take();
    auto bytes = co_await read_nfs_range(*session, context->file, offset, length, std::move(buffer));
    if (!bytes) {
      (void)sender.try_send(StripeMessage(bytes.error()));
      break;
    }
    Stripe stripe{k, std::move(*bytes), std::move(permit)};
    // Room is guaranteed: 32 permits plus one error per reader.
    if (sender.try_send(StripeMessage(std::move(stripe))) == rt::TrySendResult::Closed) break;
  }
  // The session is closed whether the reader finished, was retired, or failed a read.
  co_await close_nfs_origin(std::move(*session));
}

}  // namespace

// Works in two phases. A Grow sets `judging`, and the next window keeps the newcomer only if its
// rate beats the best by more than 12%; otherwise it retires the newcomer and freezes the ramp for
// good. With best 100 MB/s, a rate of 115 keeps the reader and sets best to 115, while 110 retires
// it. Outside judging, growth happens only when the rate is below 90% of a nonzero pacer limit,
// the ramp is not frozen, readers are below the maximum and at least 33 stripes remain.
StripeDecision judge_stripe_window(StripeWindow& w) {
  const bool capped = w.pacer_limit != 0 && w.rate >= 0.9 * static_cast<double>(w.pacer_limit);
  const bool can_grow = w.readers < kMaxStripeReaders && w.stripes_left >= 33;
  if (w.judging) {
    w.judging = false;
    if (w.rate > 1.12 * w.best_rate) {
      w.best_rate = w.rate;
      return StripeDecision::Keep;
    }
    w.frozen = true;
    return StripeDecision::Retire;
  }
  w.best_rate = std::max(w.best_rate, w.rate);
  if (!capped && !w.frozen && can_grow) {
    w.judging = true;
    return StripeDecision::Grow;
  }
  return StripeDecision::Keep;
}

// Issues READs of at most session.read_size until the range is filled. An empty reply, or an EOF
// before `stop`, fails with kShortOriginFile. A zero length returns an empty string without any
// call.
Async<std::string> read_nfs_range(NfsOriginSession& session, FileHandle file, std::uint64_t offset,
                                  std::uint64_t length, std::string buffer) {
  std::string out;
  std::uint64_t position = offset;
  const std::uint64_t stop = offset + length;
  while (position < stop) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(session.read_size, stop - position));
    // Only the first READ fills the caller's buffer. Later replies are appended to it, so they get
    // fresh strings.
    std::string into = out.empty() ? std::move(buffer) : std::string();
    auto reply = co_await call_nfs_read(session, file, position, count, std::move(into));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->data.empty()) co_return std::unexpected(std::string(kShortOriginFile));
    position += reply->data.size();
    if (out.empty()) {
      // A range answered by one READ (a stripe, usually) is not copied again.
      out = std::move(reply->data);
      if (position < stop) out.reserve(length);
    } else {
      out += reply->data;
    }
    if (reply->eof && position < stop) co_return std::unexpected(std::string(kShortOriginFile));
  }
  co_return out;
}

Async<void> read_nfs_file_striped(NfsOriginConfig config, rt::ClockPtr clock, FileHandle file, std::uint64_t start,
                                  std::uint64_t end, std::filesystem::path destination,
                                  bandwidth::TransferPacerPtr pacer, ReadProgress progress) {
  auto context = std::make_shared<StripeReaderContext>();
  context->file = file;
  context->start = start;
  // An end before start becomes an empty range. The count rounds up, so a range of 2.5 stripes
  // gives 3.
  context->end = std::max(start, end);
  context->stripe_count = (context->end - start + kStripeBytes - 1) / kStripeBytes;
  auto [tx, rx] = rt::make_channel<StripeMessage>(kStripeChannelCapacity);
  // The readers run beside the writer on the runtime's threads, not in
  // turns with it on its strand.
  auto here = co_await asio::this_coro::executor;
  auto ex = rt::unstranded(here);
  std::vector<rt::TaskHandle<void>> readers;
  // With no stripes no reader is spawned, but the destination is still opened, and truncated when
  // start is 0.
  if (context->stripe_count > 0) {
    readers.push_back(
        rt::spawn(ex, run_nfs_stripe_reader(config, clock, context, 0, tx), "nfs origin stripe reader"));
  }

  // Start 0 truncates; a later start appends to the partial file. O_NOFOLLOW refuses a symbolic
  // link as the final path component.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (start == 0 ? O_TRUNC : O_APPEND);
  UniqueFd out(::open(destination.c_str(), flags, 0666));
  if (!out) co_return std::unexpected("open partial file: " + IoError::from_errno(errno).to_string());
  const std::string shown = destination.string();

  std::map<std::uint64_t, Stripe> pending;
  std::uint64_t next_write = 0;
  std::uint64_t reader_count = 1;
  StripeWindow window;
  rt::TimePoint window_start = rt::now(clock);
  std::uint64_t window_bytes = 0;
  while (next_write < context->stripe_count) {
    // Each receive waits at most kStripeStallLimit. A timeout or a closed channel both end the
    // copy as a stall.
    auto received = co_await rt::with_timeout(clock, kStripeStallLimit, rx.recv());
    if (!received || !*received) co_return std::unexpected(std::string("nfs origin: striped readers stalled"));
    if (auto* error = std::get_if<std::string>(&**received)) co_return std::unexpected(*error);
    Stripe& stripe = std::get<Stripe>(**received);
    const std::uint64_t index = stripe.index;
    // Stripes that arrive early wait in `pending` while still holding their permits, which bounds
    // how far readers can run ahead of the write position.
    pending.emplace(index, std::move(stripe));
    // Writes every consecutive stripe now available, starting at next_write. Stripe 3 arriving
    // before 2 waits until 2 arrives, then both are written.
    for (auto it = pending.find(next_write); it != pending.end(); it = pending.find(next_write)) {
      Stripe ready = std::move(it->second);
      pending.erase(it);
      if (pacer) co_await bandwidth::throttle_transfer_bandwidth(*pacer, ready.bytes.size());
      if (auto written = files::write_all_in_pieces(out.get(), ready.bytes, kDestinationWritePiece); !written) {
        co_return std::unexpected("write partial file: " + written.error().to_string());
      }
      // Progress is reported once per stripe: one stripe and its byte count.
      if (progress) progress(1, ready.bytes.size());
      window_bytes += ready.bytes.size();
      ++next_write;
      context->buffers.give(std::move(ready.bytes));
    }
    const auto elapsed = rt::now(clock) - window_start;
    // A window is judged only after at least 400 ms, and never once the last stripe is written.
    if (elapsed < std::chrono::milliseconds(400) || next_write >= context->stripe_count) continue;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    window.rate = static_cast<double>(window_bytes) / seconds;
    window.readers = reader_count;
    window.stripes_left = context->stripe_count - next_write;
    window.pacer_limit = pacer ? pacer->limit() : 0;
    // Computed again here only for the log line; judge_stripe_window decides on its own copy of
    // the same rules.
    const bool capped = window.pacer_limit != 0 && window.rate >= 0.9 * static_cast<double>(window.pacer_limit);
    const bool can_grow = reader_count < kMaxStripeReaders && window.stripes_left >= 33;
    log::debug(kStripeTarget, "nfs origin stripe: window measured",
               {{"file", shown}, {"readers", reader_count}, {"rate_mbps", round_mbps(window.rate)},
                {"capped_by_limiter", capped}, {"can_grow", can_grow}});
    // Read before judging, because the judge may raise best_rate.
    const double best_before = window.best_rate;
    switch (judge_stripe_window(window)) {
      case StripeDecision::Retire:
        log::info(kStripeTarget, "nfs origin stripe: newcomer bought no gain — retired, ramp frozen",
                  {{"file", shown}, {"readers_before", reader_count}, {"readers_after", reader_count - 1},
                   {"rate_with_newcomer_mbps", round_mbps(window.rate)},
                   {"best_rate_before_mbps", round_mbps(best_before)}});
        --reader_count;
        // Lowering the target retires the newest reader (index reader_count after the decrement)
        // before its next claim; its task handle stays in `readers`.
        context->target_readers.store(reader_count);
        break;
      case StripeDecision::Grow:
        log::info(kStripeTarget, "nfs origin stripe: growing the fan-out — judging the newcomer on the next window",
                  {{"file", shown}, {"readers_before", reader_count}, {"readers_after", reader_count + 1},
                   {"rate_mbps", round_mbps(window.rate)}});
        // The new reader gets index reader_count, which is below the target raised just after, so
        // it starts claiming stripes.
        readers.push_back(
            rt::spawn(ex, run_nfs_stripe_reader(config, clock, context, reader_count, tx), "nfs origin stripe reader"));
        ++reader_count;
        context->target_readers.store(reader_count);
        break;
      case StripeDecision::Keep: break;
    }
    // Every window, judged or not, restarts the clock and the byte count.
    window_start = rt::now(clock);
    window_bytes = 0;
  }
  // Readers still running are aborted with their handles. A write-back
  // error reported only at close is a failure, not a complete file.
  if (::close(out.release()) != 0) {
    co_return std::unexpected("flush partial file: " + IoError::from_errno(errno).to_string());
  }
  // Reached only after every stripe has been written and the file closed without error.
  co_return std::expected<void, std::string>();
}

}  // namespace mrvn::cache::origin::nfs
