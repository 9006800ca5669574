// The fill of a repository's files into a cache: the bytes copied by the
// kernel, several files in flight, and one flush of the filled tree in
// place of one per file. Everything here blocks: it runs on the blocking
// pool. It knows descriptors, paths and indices only; what a file is and
// when it may be copied is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/io_error.hpp"

namespace mrvn::arrival::fill {

/// Files a fill copies at once: enough to keep a disk and the kernel's page
/// copies busy beside each other, few enough for a shared machine.
inline constexpr std::size_t kFilesInFlight = 4;

/// Moves bytes from one descriptor's file position to another's inside the
/// kernel: `copy_file_range`, or `sendfile` where the two file systems
/// refuse it (a copy between two of them). No byte passes through a buffer
/// of this process.
class KernelCopy {
 public:
  /// Up to `length` bytes from `in`'s position to `out`'s (both advance);
  /// 0 at the end of `in`.
  [[nodiscard]] IoResult<std::size_t> piece(int in, int out, std::size_t length);

 private:
  bool copy_file_range_ = true;
};

/// Everything written on the file system holding `dir` reaches stable
/// storage (`syncfs`): one flush for all of a fill's files, where their
/// order towards each other does not matter.
[[nodiscard]] IoResult<void> sync_tree(const std::filesystem::path& dir);
/// Called with `dir` as sync_tree starts (tests record what is flushed and
/// when); nullptr removes it.
using SyncTreeTestHook = void (*)(const std::filesystem::path& dir);
void set_sync_tree_hook_for_test(SyncTreeTestHook hook);

namespace detail {

/// Hands indices [0, count) out to the threads of one run and keeps the
/// lowest failure.
class InFlight {
 public:
  InFlight(std::size_t count, std::size_t in_flight);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  /// Runs `work` on the calling thread and on up to `in_flight - 1`
  /// helpers of the blocking pool; returns once every helper that started
  /// has ended. A helper that starts later does nothing.
  void run(std::function<void()> work);

  /// The next index to work on, or none once every index is taken or an
  /// index below it failed.
  std::optional<std::size_t> next();
  /// Records the failure of `index`; returns whether it is the lowest so far.
  bool failed(std::size_t index);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace detail

/// Runs `job(i)` for every i in [0, count), at most `in_flight` at once:
/// the calling thread and helpers from the blocking pool each take the next
/// index in order. The calling thread works too, so the run ends even when
/// the pool has no thread to spare. Once job(i) fails no index above i
/// starts, and the result is the failure of the lowest failing index, as a
/// sequential run would give; an exception counts as a failure and is
/// rethrown. `job` must be safe to call from several threads at once.
template <class E>
[[nodiscard]] std::expected<void, E> for_each_in_flight(std::size_t count, std::size_t in_flight,
                                                        const std::function<std::expected<void, E>(std::size_t)>& job) {
  if (count == 0) return {};
  detail::InFlight run(count, in_flight);
  std::mutex mutex;
  std::optional<std::pair<std::size_t, std::expected<void, E>>> failure;
  std::exception_ptr thrown;
  run.run([&] {
    while (auto index = run.next()) {
      try {
        auto done = job(*index);
        if (done) continue;
        std::lock_guard lock(mutex);
        if (run.failed(*index)) {
          failure.emplace(*index, std::move(done));
          thrown = nullptr;
        }
      } catch (...) {
        std::lock_guard lock(mutex);
        if (run.failed(*index)) {
          failure.reset();
          thrown = std::current_exception();
        }
      }
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  if (failure) return std::move(failure->second);
  return {};
}

}  // namespace mrvn::arrival::fill
