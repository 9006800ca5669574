/*
 * Keeps a record for the current boot of Xid events per GPU UUID, together with the time ranges
 * observed (coverage) and summaries of dropped events (losses), behind a lock whose guard reports
 * poisoning. start_xid_journal removes leftover temporaries, loads the stored JSON file only when
 * its boot id matches the current one, and then returns the thread from
 * start_xid_journal_listener. persist writes the state beside the manifest; query, boot_id and
 * codes read it. Per-GPU limits are kept by evicting old events into losses, dropping old coverage
 * and folding the oldest losses together. A poisoned lock makes load and persist do nothing and
 * makes queries see an empty journal.
 */
#include "xid_journal/xid_journal.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "json/decode.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "module/worker_events.hpp"
#include "xid_journal/xid_listener.hpp"

namespace mrvn::xid_journal {

// Readers of the file form, found by the JSON layer through their tags.
json::Result<XidJournalEvent> decode_json(const json::Node& node, json::Tag<XidJournalEvent>);
json::Result<XidCoverageSegment> decode_json(const json::Node& node, json::Tag<XidCoverageSegment>);
json::Result<XidLoss> decode_json(const json::Node& node, json::Tag<XidLoss>);

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::xid_journal";
constexpr std::string_view kBootIdSource = "/proc/sys/kernel/random/boot_id";
constexpr std::string_view kFallbackDirectory = "/etc/gpu-morvane";
constexpr std::string_view kFileName = "xid-journal.json";
constexpr std::uint64_t kFileVersion = 1;

// Counts stop at the uint64 maximum instead of wrapping; for example, max-1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

json::Result<GpuJournal> read_gpu_journal(const json::Node& node) {
  // Events are decoded into a vector first and then assigned into j.events, the container that
  // eviction trims with pop_front.
  std::vector<XidJournalEvent> events;
  GpuJournal j;
  json::ObjectReader r("struct GpuJournal");
  r.refuse_unknown().required("events", events).required("coverage", j.coverage).required("losses", j.losses);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  j.events.assign(events.begin(), events.end());
  return j;
}

// "gpus": an object by UUID; a UUID given twice makes it unreadable.
struct StoredGpus {
  std::map<std::string, GpuJournal> by_uuid;
};

json::Result<StoredGpus> decode_json(const json::Node& node, json::Tag<StoredGpus>) {
  if (!node.value().is_object()) return std::unexpected(node.invalid_type("a map"));
  StoredGpus gpus;
  for (const auto& [uuid, value] : node.value().get_ref<const json::Object&>()) {
    // A UUID that appears twice in the file fails the whole read, with the error placed at that
    // key.
    if (node.duplicated(uuid)) return std::unexpected(node.error_at_key(uuid, "duplicate field `" + uuid + "`"));
    auto stored = read_gpu_journal(node.member(uuid, value));
    if (!stored) return std::unexpected(stored.error());
    gpus.by_uuid[uuid] = std::move(*stored);
  }
  return gpus;
}

struct PersistedJournal {
  std::uint64_t version = 0;
  std::string bootId;
  StoredGpus gpus;
};

json::Result<PersistedJournal> read_persisted(const json::Node& node) {
  PersistedJournal p;
  json::ObjectReader r("struct PersistedJournal");
  r.refuse_unknown().required("version", p.version).required("bootId", p.bootId).required("gpus", p.gpus);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return p;
}

json::Value event_json(const XidJournalEvent& e) {
  json::Value v = json::Value::object();
  v["code"] = e.code;
  v["at"] = e.at;
  return v;
}

json::Value segment_json(const XidCoverageSegment& s) {
  json::Value v = json::Value::object();
  v["from"] = s.from;
  v["to"] = s.to;
  return v;
}

json::Value loss_json(const XidLoss& l) {
  json::Value v = json::Value::object();
  v["from"] = l.from;
  v["to"] = l.to;
  v["count"] = l.count;
  v["reason"] = xid_loss_reason_text(l.reason);
  return v;
}

template <class List, class Writer>
json::Value array_json(const List& list, Writer write) {
  json::Value out = json::Value::array();
  for (const auto& item : list) out.push_back(write(item));
  return out;
}

// Only the first kMaxJournalGpus distinct UUIDs are reported, in request order, and repeated UUIDs
// are skipped. A UUID with no stored journal still appears, with its live flag and empty lists.
// Events are filtered to at >= since, but coverage and losses are copied whole.
XidJournalReport report_of(const XidJournalState& state, std::span<const std::string> uuids, std::int64_t since,
                           std::int64_t now) {
  XidJournalReport report;
  report.bootId = state.bootId;
  report.sampledAt = now;
  report.eventsSince = since;
  std::set<std::string_view> seen;
  for (const std::string& uuid : uuids) {
    if (seen.size() == kMaxJournalGpus) break;
    if (!seen.insert(uuid).second) continue;
    GpuJournalReport gpu;
    gpu.uuid = uuid;
    gpu.live = state.live.contains(uuid);
    if (const auto it = state.gpus.find(uuid); it != state.gpus.end()) {
      for (const XidJournalEvent& e : it->second.events) {
        if (e.at >= since) gpu.events.push_back(e);
      }
      gpu.coverage = it->second.coverage;
      gpu.losses = it->second.losses;
    }
    report.gpus.push_back(std::move(gpu));
  }
  return report;
}

}  // namespace

json::Result<XidJournalEvent> decode_json(const json::Node& node, json::Tag<XidJournalEvent>) {
  XidJournalEvent e;
  json::ObjectReader r("struct XidJournalEvent");
  r.refuse_unknown().required("code", e.code).required("at", e.at);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return e;
}

json::Result<XidCoverageSegment> decode_json(const json::Node& node, json::Tag<XidCoverageSegment>) {
  XidCoverageSegment s;
  json::ObjectReader r("struct XidCoverageSegment");
  r.refuse_unknown().required("from", s.from).required("to", s.to);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return s;
}

json::Result<XidLoss> decode_json(const json::Node& node, json::Tag<XidLoss>) {
  XidLoss l;
  json::Value reason;
  json::ObjectReader r("struct XidLoss");
  r.refuse_unknown().required("from", l.from).required("to", l.to).required("count", l.count).required("reason",
                                                                                                        reason);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  // The index of the choice is cast to XidLossReason, so this list must stay in the enum's order;
  // any other reason string fails the read.
  auto choice = json::read_choice(json::Node(reason), {"evicted", "unattributed", "compacted"});
  if (!choice) return std::unexpected(choice.error());
  l.reason = static_cast<XidLossReason>(*choice);
  return l;
}

std::string_view xid_loss_reason_text(XidLossReason reason) {
  switch (reason) {
    case XidLossReason::Evicted:
      return "evicted";
    case XidLossReason::Unattributed:
      return "unattributed";
    case XidLossReason::Compacted:
      return "compacted";
  }
  return "compacted";
}

// Each evicted event becomes a loss covering one instant, [at, at]. Because record_xid_loss merges
// into a newest Evicted loss, evicting events at 100 and then 150 gives a single loss {100, 150,
// count 2}.
void evict_excess_xid_events(GpuJournal& journal) {
  while (journal.events.size() > kMaxEventsPerGpu) {
    const XidJournalEvent oldest = journal.events.front();
    journal.events.pop_front();
    record_xid_loss(journal, oldest.at, oldest.at, XidLossReason::Evicted);
  }
}

// Keeps the newest kMaxCoveragePerGpu segments, which are at the back; dropped coverage is not
// recorded as a loss.
void trim_xid_coverage(GpuJournal& journal) {
  if (journal.coverage.size() <= kMaxCoveragePerGpu) return;
  journal.coverage.erase(journal.coverage.begin(),
                         journal.coverage.end() - static_cast<std::ptrdiff_t>(kMaxCoveragePerGpu));
}

// Folds the oldest loss into the next one until the limit holds. For example, {10, 20, 3, evicted}
// followed by {30, 40, 1, unattributed} becomes {10, 40, 4, compacted}.
void compact_xid_losses(GpuJournal& journal) {
  while (journal.losses.size() > kMaxLossesPerGpu) {
    const XidLoss oldest = journal.losses.front();
    journal.losses.erase(journal.losses.begin());
    XidLoss& next = journal.losses.front();
    next.from = std::min(next.from, oldest.from);
    next.to = std::max(next.to, oldest.to);
    next.count = saturating_add(next.count, oldest.count);
    next.reason = XidLossReason::Compacted;
  }
}

// Only an Evicted loss that follows another Evicted loss is merged. A merge leaves the number of
// entries unchanged, so compaction runs only after an append.
void record_xid_loss(GpuJournal& journal, std::int64_t from, std::int64_t to, XidLossReason reason) {
  if (reason == XidLossReason::Evicted && !journal.losses.empty() &&
      journal.losses.back().reason == XidLossReason::Evicted) {
    XidLoss& newest = journal.losses.back();
    newest.from = std::min(newest.from, from);
    newest.to = std::max(newest.to, to);
    newest.count = saturating_add(newest.count, 1);
    return;
  }
  journal.losses.push_back(XidLoss{from, to, 1, reason});
  compact_xid_losses(journal);
}

void extend_xid_coverage(GpuJournal& journal, std::int64_t now) {
  // Only the newest segment's end moves, and it never moves backward; a journal with no segment
  // gains none here.
  if (!journal.coverage.empty()) journal.coverage.back().to = std::max(journal.coverage.back().to, now);
}

void extend_live_coverage(XidJournalState& state, std::int64_t now) {
  for (const std::string& uuid : state.live) {
    if (const auto it = state.gpus.find(uuid); it != state.gpus.end()) extend_xid_coverage(it->second, now);
  }
}

// An existing UUID is always found. A new UUID gets nullptr once kMaxJournalGpus entries exist, so
// callers must handle a null result.
GpuJournal* gpu_journal_entry(XidJournalState& state, const std::string& uuid) {
  if (const auto it = state.gpus.find(uuid); it != state.gpus.end()) return &it->second;
  if (state.gpus.size() >= kMaxJournalGpus) return nullptr;
  return &state.gpus[uuid];
}

XidJournalGuard XidJournal::lock() {
  // The guard is returned even when the state is poisoned; load, persist and query check
  // poisoned() and then leave the state alone.
  auto guard = state_.lock_ignoring_poison();
  return XidJournalGuard(std::move(guard), state_.is_poisoned());
}

std::optional<std::string> read_boot_id() { return read_boot_id(std::filesystem::path(kBootIdSource)); }

std::optional<std::string> read_boot_id(const std::filesystem::path& source) {
  auto content = files::read_file(source);
  if (!content) return std::nullopt;
  // Surrounding whitespace, such as a trailing newline, is trimmed; an empty result counts as no
  // boot id.
  const std::string_view trimmed = text::trim_unicode(*content);
  if (trimmed.empty()) return std::nullopt;
  return text::to_valid_utf8(trimmed);
}

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
  // Where the worker state and the manifest lock go: a bare file name keeps
  // its files in the current directory.
  if (manifest_path.empty() || manifest_path == manifest_path.root_path()) {
    return std::filesystem::path(kFallbackDirectory) / kFileName;
  }
  return manifest_path.parent_path() / kFileName;
}

std::optional<std::string> serialize_xid_journal(const XidJournalState& state) {
  json::Value gpus = json::Value::object();
  for (const auto& [uuid, j] : state.gpus) {
    json::Value entry = json::Value::object();
    entry["events"] = array_json(j.events, event_json);
    entry["coverage"] = array_json(j.coverage, segment_json);
    entry["losses"] = array_json(j.losses, loss_json);
    gpus[uuid] = std::move(entry);
  }
  json::Value file = json::Value::object();
  file["version"] = kFileVersion;
  // A state without a boot id is stored with an empty string, but persist never reaches this point
  // in that case.
  file["bootId"] = state.bootId.value_or("");
  file["gpus"] = std::move(gpus);
  auto text = json::write_compact(file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<XidJournalState> parse_xid_journal(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::nullopt;
  auto persisted = read_persisted(json::Node(*doc));
  // A file with another version, an unknown field or a missing field is treated as absent, not
  // repaired.
  if (!persisted || persisted->version != kFileVersion) return std::nullopt;
  XidJournalState state;
  state.bootId = std::move(persisted->bootId);
  state.gpus = std::move(persisted->gpus.by_uuid);
  return state;
}

void XidJournal::load(const std::filesystem::path& path, const std::optional<std::string>& current_boot_id) {
  XidJournalState loaded;
  loaded.bootId = current_boot_id;
  // Without a current boot id, the journal starts empty and without a boot id, so persist will
  // write nothing.
  if (current_boot_id) {
    // A fixed-name file: a symbolic link in its place is not followed.
    auto content = files::read_file(path, files::FollowLinks::No);
    std::optional<XidJournalState> stored;
    if (content) stored = parse_xid_journal(*content);
    // A journal from another boot is discarded. Stored journals are cut back to the limits again
    // because the file may hold more than this code keeps, and GPUs beyond kMaxJournalGpus are
    // dropped in iteration order.
    if (stored && stored->bootId == current_boot_id) {
      for (auto& [uuid, journal] : stored->gpus) {
        if (loaded.gpus.size() == kMaxJournalGpus) break;
        evict_excess_xid_events(journal);
        trim_xid_coverage(journal);
        compact_xid_losses(journal);
        loaded.gpus.emplace(uuid, std::move(journal));
      }
    }
  }
  // The file is read and parsed before locking, so the lock is held only to replace the state; a
  // poisoned journal keeps its old state.
  XidJournalGuard journal = lock();
  if (journal.poisoned()) return;
  journal.state() = std::move(loaded);
}

bool XidJournal::persist(const std::filesystem::path& path, std::optional<std::string>* last_written) {
  std::optional<std::string> bytes;
  {
    // Serializing under the lock and writing after releasing it keeps disk work out of the locked
    // region.
    XidJournalGuard journal = lock();
    // Having nothing to save counts as success: either the journal is poisoned or it has no boot
    // id.
    if (journal.poisoned() || !journal.state().bootId) return true;
    bytes = serialize_xid_journal(journal.state());
  }
  // Every failure logs one warning with the path and returns false; true means the journal was
  // written or there was nothing to write.
  auto fail = [&path](std::string error) {
    log::warn(kTarget, "could not persist the Xid journal", {{"error", error}, {"path", path.string()}});
    return false;
  };
  if (!bytes) return fail("the journal holds text that is not UTF-8");
  // last_written holds the bytes of the last successful write, so an unchanged journal is not
  // rewritten. It is updated only after a write succeeds, so a failed write is tried again next
  // time.
  if (last_written != nullptr && *last_written == bytes) return true;
  if (const std::filesystem::path dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  if (auto written = files::write_private_file_atomically(path, *bytes); !written) {
    return fail(written.error().to_string());
  }
  if (last_written != nullptr) *last_written = std::move(bytes);
  return true;
}

XidJournalReport XidJournal::query(std::span<const std::string> uuids, std::int64_t since) {
  return query(uuids, since, module::unix_time_millis());
}

XidJournalReport XidJournal::query(std::span<const std::string> uuids, std::int64_t since, std::int64_t now) {
  {
    XidJournalGuard journal = lock();
    // If the lock is poisoned, the report is built from an empty state with a freshly read boot
    // id, so each requested GPU shows as not live and with no events.
    if (!journal.poisoned()) return report_of(journal.state(), uuids, since, now);
  }
  XidJournalState empty;
  empty.bootId = read_boot_id();
  return report_of(empty, uuids, since, now);
}

// Asking about no GPUs returns only the boot id, taken from the state or, when poisoned, read
// again.
std::optional<std::string> XidJournal::boot_id() { return query({}, 0).bootId; }

std::vector<std::uint64_t> XidJournal::codes(const std::string& uuid, std::int64_t from, std::int64_t to) {
  const std::string uuids[] = {uuid};
  // Querying from `from` drops earlier events, and the loop keeps at <= to, so both ends are
  // inclusive: with 100 and 200, events at 100 and 200 are kept and one at 201 is not.
  const XidJournalReport report = query(uuids, from);
  std::vector<std::uint64_t> codes;
  for (const GpuJournalReport& gpu : report.gpus) {
    for (const XidJournalEvent& e : gpu.events) {
      if (e.at >= from && e.at <= to) codes.push_back(e.code);
    }
  }
  return codes;
}

json::Value xid_journal_report_json(const XidJournalReport& report) {
  json::Value out = json::Value::object();
  // A missing boot id appears here as null, unlike the file, which stores an empty string.
  out["bootId"] = report.bootId ? json::Value(*report.bootId) : json::Value(nullptr);
  out["sampledAt"] = report.sampledAt;
  out["eventsSince"] = report.eventsSince;
  json::Value gpus = json::Value::array();
  for (const GpuJournalReport& gpu : report.gpus) {
    json::Value entry = json::Value::object();
    entry["uuid"] = gpu.uuid;
    entry["live"] = gpu.live;
    entry["events"] = array_json(gpu.events, event_json);
    entry["coverage"] = array_json(gpu.coverage, segment_json);
    entry["losses"] = array_json(gpu.losses, loss_json);
    gpus.push_back(std::move(entry));
  }
  out["gpus"] = std::move(gpus);
  return out;
}

std::jthread start_xid_journal(XidJournalPtr journal, const std::filesystem::path& manifest_path) {
  const std::filesystem::path path = xid_journal_path(manifest_path);
  // What writes of an earlier run that died left beside the journal.
  if (const auto removed = files::remove_stale_temporaries(path); removed > 0) {
    log::info(kTarget, "removed stale temporary journal files", {{"path", path.string()}, {"count", removed}});
  }
  // Loading happens before the listener starts; load replaces the whole state, so it would discard
  // anything recorded before it ran.
  journal->load(path, read_boot_id());
  return start_xid_journal_listener(std::move(journal), path);
}

// Throws while a guard from lock() is still alive and catches the exception at once, so the guard
// is destroyed by stack unwinding rather than by leaving its scope normally.
void XidJournal::poison_for_test() {
  try {
    XidJournalGuard journal = lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace mrvn::xid_journal
