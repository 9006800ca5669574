// Disk reservations: bytes a transfer is about to write, counted per
// filesystem in the worker's registry, granted only while the free space
// covers every reservation, the new bytes and a 100 MiB floor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "module/failure_kind.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::cache {

inline constexpr std::uint64_t kDiskReserveFloor = 104857600;  // 100 MiB

class DiskReservationError {
 public:
  enum class Kind {
    FilesystemUnresolved,
    FreeSpaceUnreadable,
    RegistryUnavailable,
    ReserveExhausted,
    InsufficientSpace,
  };
  DiskReservationError(Kind kind, std::string path = {}, std::uint64_t needed = 0)
      : kind_(kind), path_(std::move(path)), needed_(needed) {}
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::uint64_t needed() const { return needed_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string path_;
  std::uint64_t needed_;
};

/// The failure kind of the error; none for FilesystemUnresolved.
std::optional<module::FailureKind> classify_reservation_error(const DiskReservationError& error);

class DiskReservation;

/// The bytes reserved on each filesystem (by device number). One per worker
/// process, held by the cache tables; a poisoned registry grants nothing.
class DiskReservations {
 public:
  /// Bytes reserved on `device`; 0 when poisoned.
  std::uint64_t reserved_on(std::uint64_t device);

 private:
  friend class DiskReservation;
  friend std::expected<DiskReservation, DiskReservationError> reserve_disk_space(
      const std::shared_ptr<DiskReservations>& registry, const std::filesystem::path& path, std::uint64_t bytes);
  // Takes `bytes` off the device's count; the entry goes when it reaches 0.
  void subtract(std::uint64_t device, std::uint64_t bytes);

  rt::PoisonableMutex<std::unordered_map<std::uint64_t, std::uint64_t>> reserved_;
};

using DiskReservationsPtr = std::shared_ptr<DiskReservations>;

/// One granted reservation; gives its bytes back to its registry when
/// destroyed.
class DiskReservation {
 public:
  DiskReservation(DiskReservationsPtr registry, std::filesystem::path root, std::uint64_t device, std::uint64_t bytes)
      : registry_(std::move(registry)), root_(std::move(root)), device_(device), bytes_(bytes) {}
  DiskReservation(DiskReservation&& other) noexcept
      : registry_(other.registry_),
        root_(std::move(other.root_)),
        device_(other.device_),
        bytes_(other.bytes_.exchange(0)) {}
  DiskReservation& operator=(DiskReservation&&) = delete;
  DiskReservation(const DiskReservation&) = delete;
  ~DiskReservation() { release(); }

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t device() const { return device_; }
  /// The registry that counts the bytes.
  DiskReservations& registry() const { return *registry_; }
  /// Bytes still reserved.
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }

  /// For copies that consume their reservation as they write: moves up to
  /// `written` bytes out of the reservation (they now occupy the disk
  /// itself) and takes them off the registry. Returns the bytes consumed.
  std::uint64_t consume(std::uint64_t written);
  /// Returns the remaining bytes to the registry, exactly once.
  void release();

 private:
  DiskReservationsPtr registry_;
  std::filesystem::path root_;
  std::uint64_t device_;
  std::atomic<std::uint64_t> bytes_;
};

std::optional<std::pair<std::filesystem::path, std::uint64_t>> resolve_filesystem_device(
    const std::filesystem::path& path);
std::optional<std::uint64_t> query_available_disk_bytes(const std::filesystem::path& path);
/// Reserves `bytes` on the filesystem of `path` in `registry`.
[[nodiscard]] std::expected<DiskReservation, DiskReservationError> reserve_disk_space(
    const DiskReservationsPtr& registry, const std::filesystem::path& path, std::uint64_t bytes);
/// The free space of `path` less the floor and what `registry` holds on its
/// filesystem.
std::optional<std::uint64_t> query_usable_disk_bytes(DiskReservations& registry, const std::filesystem::path& path);
bool check_disk_reserve_exhausted(const std::filesystem::path& path);
/// The re-check of a copy that holds `reservation` while it writes.
[[nodiscard]] std::expected<void, DiskReservationError> check_reservation_floor(const DiskReservation& reservation);

}  // namespace mrvn::cache
