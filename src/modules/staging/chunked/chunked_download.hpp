// Downloads of one planned file from an HTTP source into its partial file:
// parallel ranged parts with a resume sidecar and a SHA-256 computed while
// the parts complete, or one stream (small files, a single connection, a
// source that ignores ranges). Retries transport failures, throttling and
// early ends of a body with back-off; HTTP 401 is a rejected grant; a
// source that makes no useful progress within the stall limit is given up
// at once, so that the plan's next source takes over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/staging/chunked/progress_sink.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/operation.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging {

struct ChunkedDownloadRequest {
  /// Its retry windows, waits, stall limit and hasher polls run on `c`.
  explicit ChunkedDownloadRequest(rt::ClockPtr c) : clock(std::move(c)) {}

  /// The Authorization value of every request, verbatim; none: no header.
  std::optional<std::string> authorization;
  std::shared_ptr<const http::HttpClient> client;
  std::string url;
  std::filesystem::path destination;
  std::uint64_t size = 0;
  bandwidth::TransferPacerPtr pacer;
  ConnectionBudgetPtr connection_budget;
  TransferProgressSinkPtr sink;
  /// The clock of the retry windows, the waits, the stall limit and the
  /// hasher's polls.
  rt::ClockPtr clock;
  /// The longest time the source may go without useful progress (see
  /// ProgressWatch) before the download gives it up; zero: no limit.
  rt::Duration stall_limit{};
};

struct ChunkedDownloadError {
  /// Stalled: the source made no useful progress within the stall limit
  /// (never retried).
  enum class Kind : std::uint8_t { GrantRejected, RangeIgnored, Cancelled, Failed, Stalled };
  Kind kind = Kind::Failed;
  std::string message;  // Failed and Stalled only

  static ChunkedDownloadError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static ChunkedDownloadError stalled(std::string message) { return {Kind::Stalled, std::move(message)}; }
  static ChunkedDownloadError of(Kind kind) { return {kind, {}}; }
  std::string to_string() const;
};

std::string format_chunked_download_error(const ChunkedDownloadError& error);

/// The SHA-256 (lowercase hex) when one was computed while downloading.
using ChunkedDownloadResult = std::expected<std::optional<std::string>, ChunkedDownloadError>;

struct DownloadPlanConstants {
  std::uint64_t chunking_threshold = 64ull << 20;
  std::uint64_t least_part_size = 16ull << 20;
  std::uint64_t target_part_size = 64ull << 20;
  std::uint64_t resume_rewind = 8ull << 20;
  std::uint64_t most_parts = 4096;
};

inline constexpr DownloadPlanConstants kDownloadPlan{};

std::uint64_t plan_download_part_count(std::uint64_t size, std::uint64_t connections,
                                       const DownloadPlanConstants& constants = kDownloadPlan);
/// `parts` ranges tiling [0, size); the first size % parts are one longer.
std::vector<PartRange> cut_download_parts(std::uint64_t size, std::uint64_t parts);

// ---- Range requests and retries ----

struct RangeRequestOutcome {
  /// Stalled: no head came before the source's stall limit ran out (the
  /// downloads' watched requests only).
  enum class Kind : std::uint8_t { Response, Unauthorized, RangeIgnored, Throttled, HttpStatus, Transport, Stalled };
  Kind kind = Kind::Transport;
  std::unique_ptr<http::HttpStream> stream;  // Response
  rt::Duration wait{};                       // Throttled
  unsigned status = 0;                       // HttpStatus
  std::string error;                         // Transport
};

/// The wait of a 429: Retry-After in whole seconds capped at 5 s, or
/// 100 ms when absent or not a decimal number of seconds.
rt::Duration retry_after_wait(std::optional<std::string_view> header);

/// A GET of the request's URL from `first` to `last` (inclusive) or to the
/// end, sorted into the cases the downloads act on.
[[nodiscard]] boost::asio::awaitable<RangeRequestOutcome> build_range_request(const ChunkedDownloadRequest& request,
                                                                              std::uint64_t first,
                                                                              std::optional<std::uint64_t> last);

struct RetryWindow {
  explicit RetryWindow(rt::ClockPtr clock) : clock(std::move(clock)), started(rt::now(this->clock)) {}

  rt::ClockPtr clock;
  std::uint32_t count = 0;
  rt::TimePoint started;
  void reset() {
    count = 0;
    started = rt::now(clock);
  }
};

inline constexpr std::uint32_t kMostRetriesWithoutProgress = 5;
inline constexpr rt::Duration kRetryWindow = std::chrono::seconds(300);

/// With progress the window starts afresh; without, one more failure.
bool allow_retry(RetryWindow& window, bool progress);
/// 100 ms doubled per failure up to 800 ms, jittered over 75-125 %.
rt::Duration backoff_delay(const RetryWindow& window);
rt::Duration jitter_delay(rt::Duration base);

/// What counts as useful progress: this many bytes received since the last
/// useful progress. At the daemon's 60 s stall limit that is a floor of
/// about 1 KiB/s, far below a link that is merely slow or shared by every
/// transfer of a stage, and far above a source that sends a few KiB now and
/// then.
inline constexpr std::uint64_t kUsefulProgressBytes = 64u << 10;

/// The time a source (one part, or the one stream) goes without useful
/// progress, across its attempts: the source is stalled once the stall
/// limit passes without it. The download's own waits (pacing, back-off,
/// Retry-After) do not count. A few KiB do not reset the clock, nor the
/// retry window: only useful progress does. Not thread-safe (one part task).
class ProgressWatch {
 public:
  /// `limit` zero: never stalled (useful progress is still counted).
  ProgressWatch(rt::ClockPtr clock, rt::Duration limit);

  /// Counts received bytes.
  void add(std::uint64_t bytes);
  /// How often useful progress was made; an attempt made progress when
  /// this grew during it.
  std::uint64_t progress_count() const { return progress_count_; }
  /// Whether a stall limit applies.
  bool limited() const { return limit_ > rt::Duration::zero(); }
  /// The time left before the source counts as stalled (the limit's when
  /// there is none; zero once stalled).
  rt::Duration left() const;
  bool stalled() const { return limited() && left() <= rt::Duration::zero(); }
  /// How long a reader may wait before it looks at the received bytes
  /// again: a tenth of the limit at most, so that useful progress is
  /// noted within a tenth of the limit of when it was made.
  rt::Duration next_look() const;
  /// From hold() to release() the download waits on its own account.
  void hold();
  void release();
  /// "source stalled: less than 64 KiB received in {limit}".
  std::string stalled_text() const;

 private:
  rt::ClockPtr clock_;
  rt::Duration limit_;
  rt::TimePoint since_;  // of the last useful progress (moved on by held time)
  std::uint64_t bytes_ = 0;
  std::uint64_t progress_count_ = 0;
  std::optional<rt::TimePoint> held_;
};

// ---- Downloads ----

[[nodiscard]] boost::asio::awaitable<ChunkedDownloadResult> download_one_stream(
    std::shared_ptr<const ChunkedDownloadRequest> request);

/// Dropping the awaiting frame stops every part at once; the sidecar keeps
/// its last state (at most about 2 s old) and the connections go back to
/// the budget.
[[nodiscard]] boost::asio::awaitable<ChunkedDownloadResult> download_file_chunked(
    std::shared_ptr<const ChunkedDownloadRequest> request);

}  // namespace mrvn::staging
