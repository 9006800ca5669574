/*
 * Runs the thread that fills the shared Xid journal from NVML events. run_xid_journal_listener
 * repeats a cycle: attach, then poll_once until a wait fails or stop is requested, then detach and
 * a sleep that a stop request cuts short. start_xid_journal_listener runs that loop on a named
 * jthread. Each step changes the journal only under its lock, skips the change when the journal is
 * poisoned, and releases the lock before persisting. The listener's NVML library, init flag, event
 * set, persist checkpoint and last persisted bytes live in an XidListener local to the loop.
 */
#include "xid_journal/xid_listener.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/log.hpp"
#include "module/worker_events.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::xid_journal {

namespace {

// Log target shared by every message of the listener.
constexpr std::string_view kTarget = "gpu_morvane_worker::xid_journal";

using gpu::NvmlLibrary;

// The UUID of a device; none when it cannot be read, is empty or is not
// UTF-8.
std::optional<std::string> device_uuid(const NvmlLibrary& lib, nvmlDevice_t device) {
  // A null handle, such as the device of an event NVML could not attribute, gives no UUID before
  // any NVML call is made.
  if (device == nullptr) return std::nullopt;
  std::optional<std::string> uuid =
      gpu::read_nvml_text(lib.fn().device_get_uuid, NVML_DEVICE_UUID_V2_BUFFER_SIZE, device);
  // An empty UUID counts as unreadable, so it never becomes a journal key.
  if (uuid && uuid->empty()) return std::nullopt;
  return uuid;
}

// Records one Xid event received at `now` for `uuid` (none: unreadable).
void record_xid_event(XidJournalState& state, const std::optional<std::string>& uuid, std::uint64_t code,
                      std::int64_t now) {
  // Without a UUID the event cannot be placed, so each live GPU that has a journal gets one
  // unattributed loss spanning [now, now] and its coverage moved on; live UUIDs without an entry
  // are skipped.
  if (!uuid) {
    for (const std::string& live : state.live) {
      const auto it = state.gpus.find(live);
      if (it == state.gpus.end()) continue;
      record_xid_loss(it->second, now, now, XidLossReason::Unattributed);
      extend_xid_coverage(it->second, now);
    }
    return;
  }
  // An unknown UUID gets a fresh journal here; when no entry can be given, the event is dropped
  // without a loss.
  GpuJournal* journal = gpu_journal_entry(state, *uuid);
  if (journal == nullptr) return;
  journal->events.push_back(XidJournalEvent{code, now});
  // Pushing first and evicting after keeps the event list within its cap, turning the oldest
  // events into evicted losses.
  evict_excess_xid_events(*journal);
  // Coverage only moves for a GPU the listener is registered on, so an event for a GPU that is not
  // live adds no coverage.
  if (state.live.contains(*uuid)) extend_xid_coverage(*journal, now);
}

}  // namespace

XidListener::XidListener(XidListenerOptions options) : options_(std::move(options)) {
  // Tests pass their own clock; otherwise the wall clock in Unix milliseconds is used.
  if (!options_.now_ms) options_.now_ms = module::unix_time_millis;
}

XidListener::~XidListener() { detach(); }

// The persist result is ignored, and passing last_persisted_ lets an unchanged journal skip the
// write.
void XidListener::persist() { (void)options_.journal->persist(options_.journal_path, &last_persisted_); }

bool XidListener::attach() {
  auto opened = NvmlLibrary::open(options_.library);
  if (!opened) {
    log::debug(kTarget, "NVML unavailable, Xid events not followed", {{"error", opened.error()}});
    return false;
  }
  // The library is kept from here on, so detach can use it even when a later step fails.
  lib_ = std::move(*opened);
  const gpu::NvmlFunctions& f = lib_->fn();
  if (auto r = NvmlLibrary::call(f.init_v2); !r) {
    log::debug(kTarget, "NVML init failed, Xid events not followed", {{"error", r.error()}});
    return false;
  }
  // Set as soon as init succeeds, so detach calls shutdown exactly when init was done.
  initialised_ = true;
  nvmlEventSet_t set = nullptr;
  if (auto r = NvmlLibrary::call(f.event_set_create, &set); !r) {
    log::warn(kTarget, "cannot create an NVML event set for Xid events", {{"error", r.error()}});
    return false;
  }
  // Stored before the count is read, so a failure below still leaves the set for detach to free.
  set_ = set;
  unsigned int count = 0;
  if (auto r = NvmlLibrary::call(f.device_get_count_v2, &count); !r) {
    log::warn(kTarget, "cannot count GPUs for Xid events", {{"error", r.error()}});
    return false;
  }

  std::vector<std::string> registered;
  for (unsigned int index = 0; index < count; ++index) {
    nvmlDevice_t device = nullptr;
    // A device whose handle cannot be read is skipped, not treated as a failure.
    if (!NvmlLibrary::call(f.device_get_handle_by_index_v2, index, &device)) continue;
    std::optional<std::string> uuid = device_uuid(*lib_, device);
    unsigned long long supported = 0;
    if (!uuid || !NvmlLibrary::call(f.device_get_supported_event_types, device, &supported) ||
        (supported & nvmlEventTypeXidCriticalError) == 0) {
      continue;
    }
    // One failed registration abandons the whole attach, even when earlier GPUs were registered;
    // the caller then detaches, which frees the set with those registrations.
    if (auto r = NvmlLibrary::call(f.device_register_events, device, nvmlEventTypeXidCriticalError, set_); !r) {
      log::warn(kTarget, "cannot register a GPU for Xid events", {{"gpu_uuid", *uuid}, {"error", r.error()}});
      return false;
    }
    registered.push_back(std::move(*uuid));
  }

  // With no registered GPU the journal is neither changed nor persisted; the inner block releases
  // the guard before persist() is called.
  if (!registered.empty()) {
    {
      XidJournalGuard journal = options_.journal->lock();
      if (!journal.poisoned()) {
        const std::int64_t now = options_.now_ms();
        XidJournalState& state = journal.state();
        for (const std::string& uuid : registered) {
          GpuJournal* entry = gpu_journal_entry(state, uuid);
          if (entry == nullptr) continue;
          // A new zero-length segment [now, now] starts each attachment; later polls stretch it,
          // and the trim keeps only the newest segments.
          entry->coverage.push_back(XidCoverageSegment{now, now});
          trim_xid_coverage(*entry);
          state.live.insert(uuid);
        }
      }
    }
    persist();
  }
  // Starts the persist interval even when no GPU was registered, so the first timeout does not
  // persist at once.
  checkpoint_ = options_.now_ms();
  log::info(kTarget, "following Xid events", {{"gpus", registered.size()}});
  return true;
}

XidListener::Poll XidListener::poll_once() {
  // No event set means attach did not get that far, so there is nothing to wait on.
  if (set_ == nullptr) return Poll::Failed;
  nvmlEventData_t data{};
  const auto waited = NvmlLibrary::call(lib_->fn().event_set_wait_v2, set_, &data, options_.wait_timeout_ms);
  // A timeout is an ordinary quiet interval; any other error ends listening.
  if (!waited && waited.error().return_code() != NVML_ERROR_TIMEOUT) {
    log::warn(kTarget, "waiting for NVML events failed", {{"error", waited.error()}});
    return Poll::Failed;
  }
  const std::int64_t now = options_.now_ms();
  // Here the wait timed out; every live GPU's coverage still moves on to now.
  if (!waited) {
    {
      XidJournalGuard journal = options_.journal->lock();
      if (!journal.poisoned()) extend_live_coverage(journal.state(), now);
    }
    // Quiet intervals persist at most once per interval: with checkpoint_ 1000 and the default
    // 30000, a timeout at 30999 does not persist and one at 31000 does.
    if (now - checkpoint_ >= options_.persist_interval_ms) {
      persist();
      checkpoint_ = now;
    }
    return Poll::Timeout;
  }

  const std::optional<std::string> uuid = device_uuid(*lib_, data.device);
  {
    XidJournalGuard journal = options_.journal->lock();
    // A poisoned journal drops the event and skips persisting, but listening goes on.
    if (journal.poisoned()) return Poll::Event;
    // Only Xid events are recorded; any other event type just moves the live coverage on.
    if ((data.eventType & nvmlEventTypeXidCriticalError) != 0) {
      record_xid_event(journal.state(), uuid, data.eventData, now);
    } else {
      extend_live_coverage(journal.state(), now);
    }
  }
  // Each event is persisted at once, and the interval for quiet persists restarts from it.
  persist();
  checkpoint_ = now;
  return Poll::Event;
}

void XidListener::detach() {
  // NVML is cleaned up only as far as attach got: the set if created, shutdown if init succeeded.
  if (lib_) {
    const gpu::NvmlFunctions& f = lib_->fn();
    if (set_ != nullptr) (void)NvmlLibrary::call(f.event_set_free, set_);
    if (initialised_) (void)NvmlLibrary::call(f.shutdown);
  }
  // Reset so that a repeated detach makes no NVML call, and a later attach starts fresh.
  set_ = nullptr;
  initialised_ = false;
  lib_.reset();
  {
    XidJournalGuard journal = options_.journal->lock();
    if (journal.poisoned()) return;
    // Coverage is closed at the moment of leaving; emptying the live set means later unattributed
    // events touch no GPU until the next attach.
    extend_live_coverage(journal.state(), options_.now_ms());
    journal.state().live.clear();
  }
  persist();
}

void run_xid_journal_listener(XidListenerOptions options, std::stop_token stop) {
  // Read before options is moved into the listener.
  const std::chrono::milliseconds retry = options.retry_delay;
  XidListener listener(std::move(options));
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (listener.attach()) {
      // The empty body just polls until stop is requested or a wait fails.
      while (!stop.stop_requested() && listener.poll_once() != XidListener::Poll::Failed) {
      }
    }
    // Leaves NVML's event set (not a task); the listener owns the state.
    listener.detach();
    std::unique_lock lock(mutex);
    // The predicate is never true, so the wait ends only on the retry delay or a stop request.
    wake.wait_for(lock, stop, retry, [] { return false; });
  }
}

// The options get the default library, timeouts and retry delay; only the journal and path are set
// here.
std::jthread start_xid_journal_listener(XidJournalPtr journal, const std::filesystem::path& path) {
  XidListenerOptions options;
  options.journal = std::move(journal);
  options.journal_path = path;
  try {
    // The stop token the jthread passes is handed to the loop, so destroying the returned handle
    // requests stop and then joins.
    return std::jthread([options = std::move(options)](std::stop_token stop) mutable {
      ::pthread_setname_np(::pthread_self(), "xid-journal");
      run_xid_journal_listener(std::move(options), std::move(stop));
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "could not start the Xid journal listener", {{"error", std::string_view(e.what())}});
    return {};
  }
}

}  // namespace mrvn::xid_journal
