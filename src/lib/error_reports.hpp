// The process-wide store of deduplicated error reports that the monitor
// drains into worker:error_report events. Recording never blocks: a busy
// store counts the occurrence as dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mrvn::error_reports {

enum class Tag : std::uint8_t {
  Unhandled,
  GpuUnknownModel,
  GpuNvml,
  HardwareRgb,
  HardwareHost,
  Docker,
  EngineLaunch,
  BenchArtifact,
  ModelTransfer,
  StorageOrigin,
  StorageDisk,
  WorkerLink,
  Proxy,
  Db,
  CentralLink,
};

std::string_view tag_text(Tag tag);

struct ErrorReport {
  Tag tag = Tag::Unhandled;
  std::string name;
  std::string message;
  std::vector<std::string> frames;
  std::optional<nlohmann::json> context;
  std::uint32_t occurrences = 1;
};

inline constexpr std::size_t kMaxReports = 64;
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxMessageBytes = 4000;
inline constexpr std::size_t kMaxFrames = 8;
inline constexpr std::size_t kMaxFrameBytes = 400;

/// Records one occurrence; true when stored or merged into an equal
/// (tag, name, message) report, false when dropped because the store was
/// busy. Safe from any thread, never blocks, never throws.
bool record_error_report(Tag tag, std::string_view name, std::string_view message,
                         std::vector<std::string> frames,
                         std::optional<nlohmann::json> context = std::nullopt) noexcept;

/// Moves every stored report out (oldest first) together with the dropped
/// count, which is reset; nullopt when the store is busy. An empty store
/// gives no reports and leaves the dropped count where it is.
struct Drained {
  std::vector<ErrorReport> reports;
  std::uint32_t dropped = 0;
};
std::optional<Drained> try_drain();

/// The most occurrences one sent report carries, and the largest dropped
/// count sent at once.
inline constexpr std::uint32_t kMaxSentOccurrences = 1'000'000;

/// Offers one report with the dropped count it carries; false when it could
/// not be queued.
using ReportOffer = std::function<bool(const ErrorReport& report, std::uint32_t dropped)>;

/// One batch of reports for the controller: drains the store (nothing when
/// it is busy or empty), caps each report's occurrences at
/// `kMaxSentOccurrences` (the excess counts as dropped), and offers the
/// reports oldest first; the first carries the dropped count (at most
/// `kMaxSentOccurrences`, the rest stays counted), later ones 0. At the
/// first refused offer, that report and the later ones go back into the
/// store and an unsent dropped count back into the counter. Returns how many
/// were offered successfully.
std::size_t send_error_reports(const ReportOffer& offer);

/// Puts unsent reports back (merging equal ones) and adds `dropped` back to
/// the counter.
void put_back(std::vector<ErrorReport> reports, std::uint32_t dropped);

/// Empties the store and the counter (tests).
void reset_for_test();

}  // namespace mrvn::error_reports
