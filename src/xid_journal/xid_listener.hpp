// The listener that fills the Xid journal from NVML events, on its own
// thread with its own NVML instance (independent of the GPU backend's).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "gpu/nvml_library.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::xid_journal {

struct XidListenerOptions {
  /// The journal the listener fills.
  XidJournalPtr journal;
  /// The NVML library to load.
  std::string library = "libnvidia-ml.so.1";
  /// Where the journal is persisted.
  std::filesystem::path journal_path;
  /// Unix milliseconds now (the wall clock unless a test replaces it).
  std::function<std::int64_t()> now_ms;
  /// How long one wait for an event lasts.
  unsigned int wait_timeout_ms = 1000;
  /// Without events the journal is persisted at most this often.
  std::int64_t persist_interval_ms = 30000;
  /// The pause before NVML is tried again after it failed or was lost.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(30);
};

/// One NVML attachment of the listener. Every call changes the options'
/// journal under its lock and persists it to the options' path.
class XidListener {
 public:
  enum class Poll : std::uint8_t { Event, Timeout, Failed };

  explicit XidListener(XidListenerOptions options);
  /// `detach()`.
  ~XidListener();
  XidListener(const XidListener&) = delete;
  XidListener& operator=(const XidListener&) = delete;

  /// Loads and initialises NVML, creates an event set and registers every
  /// GPU that supports Xid events for them alone; the registered GPUs
  /// become live with a new coverage segment and the journal is persisted.
  /// A GPU whose handle, UUID or event types cannot be read is skipped.
  /// False when NVML cannot be loaded or initialised, the set cannot be
  /// made, the count cannot be read or a registration fails (then call
  /// `detach`).
  bool attach();

  /// Waits once for an event. An Xid event is recorded for its GPU (an
  /// unreadable UUID counts as one unattributed loss on every live GPU) and
  /// the journal persisted; any event moves the live coverage on. A timeout
  /// moves the live coverage on and persists once the persist interval has
  /// passed. Failed: the wait failed and listening must end.
  Poll poll_once();

  /// Frees the event set, shuts NVML down and closes it, then moves the
  /// live coverage on, empties the live set and persists. Idempotent only
  /// in its NVML part: the journal part runs every time.
  void detach();

 private:
  void persist();

  XidListenerOptions options_;
  std::unique_ptr<gpu::NvmlLibrary> lib_;
  bool initialised_ = false;
  nvmlEventSet_t set_ = nullptr;
  std::int64_t checkpoint_ = 0;
  std::optional<std::string> last_persisted_;
};

/// The listener's life: attach, wait for events until a wait fails, detach,
/// sleep the retry delay, again; until `stop` is requested (then it
/// detaches and returns; sleeps end at once). NVML being absent is logged
/// at debug level only.
void run_xid_journal_listener(XidListenerOptions options, std::stop_token stop);

/// Starts the "xid-journal" thread running the listener on `journal`,
/// persisted at `path`; the thread stops and is joined when the returned
/// handle is destroyed. Logs "could not start the Xid journal listener"
/// and gives a handle that is not joinable when the thread cannot be
/// started.
[[nodiscard]] std::jthread start_xid_journal_listener(XidJournalPtr journal, const std::filesystem::path& path);

}  // namespace mrvn::xid_journal
