// One execution of the benchmark program: its job file, and the reading of
// what it writes (JSON lines on standard output, a tail of standard error).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "lib/unique_fd.hpp"
#include "modules/bench/wire/payloads.hpp"

namespace mrvn::bench {

/// What the pipeline measured before the runs, when known.
struct BenchJobParams {
  std::optional<std::uint32_t> lockedClockMhz;
  std::optional<std::uint32_t> cpuPhysicalCores;
  std::optional<std::uint32_t> pcieMinGen;
  std::optional<std::uint32_t> pcieMinWidth;
  std::optional<double> pcieBandwidthGbps;
};

/// Everything a job file says about one run.
struct JobFileContent {
  std::string engine_host;
  std::uint16_t api_port = 0;
  const RunBenchmarkPayload* payload = nullptr;
  const BenchRun* run = nullptr;
  std::vector<std::int64_t> gpu_ids;
  BenchJobParams params;
  std::optional<std::filesystem::path> corpus_dir;
};

/// The job file's object, members in their fixed order.
json::Value job_file_json(const JobFileContent& content);

/// "bench-job-{resultId}-{unix ms}.json" in `runtime_dir`.
std::filesystem::path job_file_path(const std::filesystem::path& runtime_dir, std::int64_t result_id);

/// Writes the job file (at `job_file_path`) as compact JSON into a new
/// file, never an existing one nor through a link, mode 0600. The error is
/// the cause's text; on failure nothing of ours is left behind.
std::expected<void, std::string> write_job_file(const std::filesystem::path& path, const JobFileContent& content);

/// One line of the program's standard output, as the worker reads it.
struct PhaseUpdate {
  std::string phase;
  std::optional<std::uint32_t> concurrency;
  friend bool operator==(const PhaseUpdate&, const PhaseUpdate&) = default;
};
struct ResultEvent {
  json::Value record;
  friend bool operator==(const ResultEvent&, const ResultEvent&) = default;
};
using BenchOutputEvent = std::variant<std::monostate, PhaseUpdate, ResultEvent>;

/// "phase" (a text `phase`), "point" (a text `phase`, `concurrency` when
/// it is an unsigned 32-bit integer) and "result" (the whole object); any
/// other line (not JSON, not an object, no text `event`) is nothing.
BenchOutputEvent parse_bench_output_line(std::string_view line);

/// The longest output line kept; a longer one is dropped as it arrives,
/// never held whole.
inline constexpr std::size_t kMaxOutputLineBytes = 8 * 1024 * 1024;

/// Splits a byte stream into lines: a line ends at "\n", which is removed,
/// then one "\r" before it. Bytes that are not UTF-8 are replaced, so a
/// stray byte never ends the reading. A line longer than `max_line` bytes
/// is skipped up to its end.
class OutputLines {
 public:
  explicit OutputLines(std::size_t max_line = kMaxOutputLineBytes) : max_line_(max_line) {}
  /// Hands each complete line of `bytes` to `line`.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line);
  /// At the end of the stream: the last line when it had no "\n".
  void finish(const std::function<void(std::string_view)>& line);

 private:
  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;
};

/// The tail of one output stream: each line and "\n" appended; once the
/// text passes 16384 bytes only its last 8192 are kept, starting at a
/// character boundary. Lines are cut as `OutputLines` cuts them, except
/// that a very long line keeps its end instead of being dropped.
class OutputTail {
 public:
  static constexpr std::size_t kHigh = 16384;
  static constexpr std::size_t kKeep = 8192;

  void feed(std::string_view bytes);
  /// The collected text, after the last unterminated line.
  std::string finish();

 private:
  void append_line(std::string_view line);
  std::string text_;
  std::string pending_;
  /// `pending_` lost its start: the line was longer than the tail keeps.
  bool cut_line_ = false;
};

/// Reads `fd` to its end (or its first read error) into an `OutputTail`.
/// Blocking: run it on the blocking pool.
std::string collect_output_tail(UniqueFd fd);

}  // namespace mrvn::bench
