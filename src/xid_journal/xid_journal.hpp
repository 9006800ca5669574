// The Xid journal: per physical GPU, the Xid critical-error events NVML
// reported while the worker listened, the spans it listened (coverage) and
// the spans where events were lost. The worker holds one journal,
// persisted to "xid-journal.json" beside the node manifest and kept across
// worker restarts within one boot of the host. Times are Unix milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::xid_journal {

inline constexpr std::size_t kMaxJournalGpus = 64;
inline constexpr std::size_t kMaxEventsPerGpu = 256;
inline constexpr std::size_t kMaxCoveragePerGpu = 32;
inline constexpr std::size_t kMaxLossesPerGpu = 32;

/// Why events are missing: pushed out of the event queue, received without
/// a readable GPU UUID, or older losses merged.
enum class XidLossReason : std::uint8_t { Evicted, Unattributed, Compacted };

/// "evicted", "unattributed", "compacted".
std::string_view xid_loss_reason_text(XidLossReason reason);

struct XidJournalEvent {
  /// The Xid number (999 when NVML does not know it).
  std::uint64_t code = 0;
  /// When the listener received it.
  std::int64_t at = 0;

  friend bool operator==(const XidJournalEvent&, const XidJournalEvent&) = default;
};

/// The listener was registered for the GPU from `from` until at least `to`.
struct XidCoverageSegment {
  std::int64_t from = 0;
  std::int64_t to = 0;

  friend bool operator==(const XidCoverageSegment&, const XidCoverageSegment&) = default;
};

/// `count` events within [from, to] are not (or no longer) in the events.
struct XidLoss {
  std::int64_t from = 0;
  std::int64_t to = 0;
  /// Saturating.
  std::uint64_t count = 0;
  XidLossReason reason = XidLossReason::Evicted;

  friend bool operator==(const XidLoss&, const XidLoss&) = default;
};

/// One physical GPU's journal; each list oldest first.
struct GpuJournal {
  std::deque<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;

  friend bool operator==(const GpuJournal&, const GpuJournal&) = default;
};

struct XidJournalState {
  /// The host's boot id when the journal was started or loaded; a journal
  /// without one is never written.
  std::optional<std::string> bootId;
  /// By GPU UUID, at most 64.
  std::map<std::string, GpuJournal> gpus;
  /// GPUs the listener holds an NVML event registration for (not persisted).
  std::set<std::string> live;

  friend bool operator==(const XidJournalState&, const XidJournalState&) = default;
};

// ---- Operations on one journal --------------------------------------------

/// While more than 256 events are held: drops the oldest and records it as
/// an "evicted" loss at its time.
void evict_excess_xid_events(GpuJournal& journal);
/// Keeps the newest 32 coverage segments.
void trim_xid_coverage(GpuJournal& journal);
/// While more than 32 losses are held: merges the oldest into the next one
/// (span of both, summed count, reason "compacted").
void compact_xid_losses(GpuJournal& journal);
/// An "evicted" loss widens a newest "evicted" loss by one; anything else
/// appends a loss of count 1 and compacts.
void record_xid_loss(GpuJournal& journal, std::int64_t from, std::int64_t to, XidLossReason reason);
/// Moves the newest coverage segment on to `now` (none: nothing to move).
void extend_xid_coverage(GpuJournal& journal, std::int64_t now);
/// Moves the newest coverage segment of every live GPU on to `now`.
void extend_live_coverage(XidJournalState& state, std::int64_t now);
/// The journal of `uuid`, inserted empty when new; null when 64 GPUs are
/// already held.
GpuJournal* gpu_journal_entry(XidJournalState& state, const std::string& uuid);

// ---- The journal ----------------------------------------------------------

class XidJournal;

/// The journal's mutex, held, with its poisoned flag; a poisoned journal
/// counts as unavailable.
class [[nodiscard]] XidJournalGuard {
 public:
  XidJournalGuard(XidJournalGuard&&) noexcept = default;
  XidJournalGuard& operator=(XidJournalGuard&&) = delete;

  bool poisoned() const { return poisoned_; }
  XidJournalState& state() const { return *guard_; }

 private:
  friend class XidJournal;
  XidJournalGuard(rt::PoisonableMutex<XidJournalState>::Guard guard, bool poisoned)
      : guard_(std::move(guard)), poisoned_(poisoned) {}

  rt::PoisonableMutex<XidJournalState>::Guard guard_;
  bool poisoned_;
};

/// The host's boot id: /proc/sys/kernel/random/boot_id trimmed (invalid
/// UTF-8 replaced); none when unreadable or empty.
std::optional<std::string> read_boot_id();
/// The same from another file (tests).
std::optional<std::string> read_boot_id(const std::filesystem::path& source);

/// "xid-journal.json" in the directory of the manifest path (the current
/// directory for a bare file name), or in /etc/gpu-morvane when the path is
/// empty or the root.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

/// The compact file form {"version":1,"bootId":…,"gpus":{uuid: {"events",
/// "coverage","losses"}}}; the live set is left out. None when a text is
/// not UTF-8.
std::optional<std::string> serialize_xid_journal(const XidJournalState& state);

/// A state from the file form: none when it is not valid JSON, "version" is
/// not 1, a member is missing, unknown or given twice, or a loss reason is
/// not one of the three words.
std::optional<XidJournalState> parse_xid_journal(std::string_view text);

// ---- Queries --------------------------------------------------------------

struct GpuJournalReport {
  std::string uuid;
  bool live = false;
  /// The events at or after the query's `since`.
  std::vector<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;

  friend bool operator==(const GpuJournalReport&, const GpuJournalReport&) = default;
};

struct XidJournalReport {
  std::optional<std::string> bootId;
  std::int64_t sampledAt = 0;
  std::int64_t eventsSince = 0;
  std::vector<GpuJournalReport> gpus;

  friend bool operator==(const XidJournalReport&, const XidJournalReport&) = default;
};

/// {"bootId", "sampledAt", "eventsSince", "gpus": [{"uuid", "live",
/// "events": [{"code","at"}], "coverage": [{"from","to"}], "losses":
/// [{"from","to","count","reason"}]}]}, members in this order.
json::Value xid_journal_report_json(const XidJournalReport& report);

/// The worker's journal: empty (no boot id) until loaded. One per process,
/// shared by the listener thread and the modules that answer queries.
class XidJournal {
 public:
  XidJournalGuard lock();

  /// Replaces the state with the journal of `path` when it belongs to
  /// `current_boot_id` (its first 64 GPUs, each brought within the limits);
  /// otherwise with an empty journal of that boot id. An unreadable boot id
  /// gives an empty journal that is never written. A poisoned journal is
  /// left alone. Writes nothing.
  void load(const std::filesystem::path& path, const std::optional<std::string>& current_boot_id);

  /// Writes the state to `path` durably (mode 0600, replaced atomically,
  /// directory flushed); nothing without a boot id or when it is poisoned.
  /// With `last_written`, bytes equal to it are not written again and it
  /// receives what was written. Failures are logged as warnings "could not
  /// persist the Xid journal" and return false.
  bool persist(const std::filesystem::path& path, std::optional<std::string>* last_written = nullptr);

  /// The journal of each requested GPU (repeats once, at most 64 distinct
  /// UUIDs, in request order; an unknown UUID with empty lists), events at
  /// or after `since`; sampledAt is now. A poisoned journal answers as an
  /// empty one with a freshly read boot id.
  XidJournalReport query(std::span<const std::string> uuids, std::int64_t since);
  /// The same with `now` as sampledAt.
  XidJournalReport query(std::span<const std::string> uuids, std::int64_t since, std::int64_t now);

  /// The boot id a query reports.
  std::optional<std::string> boot_id();

  /// The codes of `uuid`'s events with from <= at <= to, oldest first.
  std::vector<std::uint64_t> codes(const std::string& uuid, std::int64_t from, std::int64_t to);

  /// Poisons the journal as a failed holder would (tests only).
  void poison_for_test();

 private:
  rt::PoisonableMutex<XidJournalState> state_;
};

using XidJournalPtr = std::shared_ptr<XidJournal>;

// ---- Start-up -------------------------------------------------------------

/// Loads the journal of the current boot from beside the manifest into
/// `journal` and starts the "xid-journal" listener thread on it; the thread
/// stops and is joined when the returned handle is destroyed (which is not
/// joinable when the thread could not be started). Never fails the start-up.
[[nodiscard]] std::jthread start_xid_journal(XidJournalPtr journal, const std::filesystem::path& manifest_path);

}  // namespace mrvn::xid_journal
