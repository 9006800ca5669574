/*
 * Keeps up to kMaxReports error reports in a process-wide deque behind a mutex that the recording
 * and draining paths only try to take, plus an atomic dropped counter. That counter collects every
 * occurrence that was not stored: a busy store, an eviction, a thrown exception or a cap.
 * record_error_report truncates a report and stores or merges it. send_error_reports drains
 * through try_drain, hands each report to the caller's offer callback, and returns the unsent ones
 * through put_back. Counts saturate at the uint32 maximum instead of wrapping.
 */
#include "lib/error_reports.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <deque>
#include <limits>
#include <mutex>

#include "lib/text.hpp"

namespace mrvn::error_reports {
namespace {

struct Store {
  std::mutex mutex;
  std::deque<ErrorReport> reports;
};

Store& store() {
  static Store* s = new Store;  // never destroyed: reports may come during exit
  return *s;
}

// Occurrences lost to a busy store, an eviction, a thrown exception or the send cap; try_drain and
// reset_for_test reset it.
std::atomic<std::uint32_t> g_dropped{0};

// The sum is formed in 64 bits and then clamped: 4294967290 + 10 gives 4294967295, not 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// A compare-exchange loop applies the saturating sum atomically, which a plain fetch_add on the
// 32-bit counter cannot do.
void add_dropped(std::uint64_t n) {
  std::uint32_t cur = g_dropped.load(std::memory_order_relaxed);
  while (!g_dropped.compare_exchange_weak(cur, saturating_add(cur, n), std::memory_order_relaxed)) {
  }
}

// Inserts under the store's lock: merge into an equal report or append,
// evicting the oldest when full.
void insert_locked(std::deque<ErrorReport>& reports, ErrorReport report) {
  // The scan is bounded by kMaxReports. Equality ignores frames and context, so a merged report
  // keeps the frames and context of the stored one.
  for (auto& r : reports) {
    if (r.tag == report.tag && r.name == report.name && r.message == report.message) {
      r.occurrences = saturating_add(r.occurrences, report.occurrences);
      return;
    }
  }
  // Each evicted report adds all of its occurrences to the dropped count, so evicted occurrences
  // are still counted.
  while (reports.size() >= kMaxReports) {
    add_dropped(reports.front().occurrences);
    reports.pop_front();
  }
  reports.push_back(std::move(report));
}

}  // namespace

std::string_view tag_text(Tag tag) {
  switch (tag) {
    case Tag::Unhandled: return "unhandled";
    case Tag::GpuUnknownModel: return "gpu.unknown_model";
    case Tag::GpuNvml: return "gpu.nvml";
    case Tag::HardwareRgb: return "hardware.rgb";
    case Tag::HardwareHost: return "hardware.host";
    case Tag::Docker: return "docker";
    case Tag::EngineLaunch: return "engine.launch";
    case Tag::BenchArtifact: return "bench.artifact";
    case Tag::ModelTransfer: return "model.transfer";
    case Tag::StorageOrigin: return "storage.origin";
    case Tag::StorageDisk: return "storage.disk";
    case Tag::WorkerLink: return "worker.link";
    case Tag::Proxy: return "proxy";
    case Tag::Db: return "db";
    case Tag::CentralLink: return "central.link";
  }
  return "unhandled";
}

bool record_error_report(Tag tag, std::string_view name, std::string_view message,
                         std::vector<std::string> frames,
                         std::optional<nlohmann::json> context) noexcept {
  // Any exception from allocation or truncation is caught here so the noexcept promise holds; the
  // occurrence is then counted as dropped.
  try {
    // The report is built before the store is tried, so that the store is
    // held only for the merge.
    ErrorReport report;
    report.tag = tag;
    report.name = std::string(text::truncate_utf8(name, kMaxNameBytes));
    report.message = std::string(text::truncate_utf8(message, kMaxMessageBytes));
    if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
    for (auto& f : frames) f = std::string(text::truncate_utf8(f, kMaxFrameBytes));
    report.frames = std::move(frames);
    report.context = std::move(context);
    Store& s = store();
    // try_to_lock keeps recording from waiting when another thread holds the store.
    std::unique_lock lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      add_dropped(1);
      return false;
    }
    insert_locked(s.reports, std::move(report));
    return true;
  } catch (...) {
    add_dropped(1);
    return false;
  }
}

std::optional<Drained> try_drain() {
  Store& s = store();
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  Drained d;
  if (s.reports.empty()) return d;
  // Moved out oldest first, the order in which insert_locked appends.
  d.reports.assign(std::make_move_iterator(s.reports.begin()), std::make_move_iterator(s.reports.end()));
  s.reports.clear();
  // The dropped count is taken only when there are reports, so that it can travel with the first
  // one sent.
  d.dropped = g_dropped.exchange(0, std::memory_order_relaxed);
  return d;
}

void put_back(std::vector<ErrorReport> reports, std::uint32_t dropped) {
  // Added before the lock attempt, so the count is kept even when the store is busy.
  add_dropped(dropped);
  Store& s = store();
  std::unique_lock lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    std::uint64_t lost = 0;
    // When the store is busy, each unsent report becomes its occurrence count on the dropped
    // counter.
    for (const auto& r : reports) lost += r.occurrences;
    add_dropped(lost);
    return;
  }
  for (auto& r : reports) insert_locked(s.reports, std::move(r));
}

std::size_t send_error_reports(const ReportOffer& offer) {
  std::optional<Drained> drained = try_drain();
  if (!drained || drained->reports.empty()) return 0;
  std::uint32_t dropped = drained->dropped;
  for (auto& r : drained->reports) {
    // Example: a report with 1500000 occurrences is sent as 1000000, and the other 500000 are
    // added to the dropped count.
    if (r.occurrences > kMaxSentOccurrences) {
      dropped = saturating_add(dropped, r.occurrences - kMaxSentOccurrences);
      r.occurrences = kMaxSentOccurrences;
    }
  }
  // Only up to kMaxSentOccurrences travels with the first report; the rest goes straight back to
  // the counter. Example: 1200000 dropped sends 1000000 and restores 200000.
  std::uint32_t to_send = std::min(dropped, kMaxSentOccurrences);
  add_dropped(dropped - to_send);
  std::size_t sent = 0;
  for (; sent < drained->reports.size(); ++sent) {
    if (!offer(drained->reports[sent], to_send)) break;
    // Once an offer succeeds, the dropped count has been delivered; later reports carry 0.
    to_send = 0;
  }
  if (sent < drained->reports.size()) {
    std::vector<ErrorReport> unsent(std::make_move_iterator(drained->reports.begin() + static_cast<std::ptrdiff_t>(sent)),
                                    std::make_move_iterator(drained->reports.end()));
    // If the very first offer was refused, to_send still holds the whole sent dropped count, and
    // it goes back to the counter here.
    put_back(std::move(unsent), to_send);
  }
  return sent;
}

void reset_for_test() {
  Store& s = store();
  // Unlike the recording and draining paths, this waits for the lock.
  std::lock_guard lock(s.mutex);
  s.reports.clear();
  g_dropped.store(0);
}

}  // namespace mrvn::error_reports
