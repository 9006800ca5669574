/*
 * Counts bytes that transfers have promised to write, per filesystem device, so concurrent writers
 * cannot all claim the same free space. reserve_disk_space checks live free space against the held
 * bytes plus kDiskReserveFloor and records the grant. The returned DiskReservation gives bytes
 * back through consume as data lands, and through release or its destructor.
 */
#include "modules/cache/reservation.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "lib/paths.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

// An overflowing sum sticks at UINT64_MAX, so an oversized request compares as too large instead
// of wrapping to a small value.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::string display(const fs::path& path) { return path.string(); }

}  // namespace

void DiskReservations::subtract(std::uint64_t device, std::uint64_t bytes) {
  auto guard = reserved_.lock();
  if (!guard) return;
  // operator[] inserts zero for an unknown device, which then fails the test and is erased, so an
  // absent device stays absent. A count not above bytes is removed rather than underflowing.
  auto& count = (**guard)[device];
  if (count > bytes) {
    count -= bytes;
  } else {
    (*guard)->erase(device);
  }
}

std::uint64_t DiskReservations::reserved_on(std::uint64_t device) {
  auto guard = reserved_.lock();
  if (!guard) return 0;
  const auto it = (*guard)->find(device);
  return it == (*guard)->end() ? 0 : it->second;
}

std::string DiskReservationError::to_string() const {
  switch (kind_) {
    case Kind::FilesystemUnresolved:
      return "cannot resolve filesystem for " + path_;
    case Kind::FreeSpaceUnreadable:
      return "cannot read free space for " + path_;
    case Kind::RegistryUnavailable:
      return "disk reservation registry is unavailable";
    case Kind::ReserveExhausted:
      return "disk reserve exhausted on " + path_ + ": GPU Morvane must leave 100 MiB free";
    case Kind::InsufficientSpace:
      return "not enough usable disk space on " + path_ + ": the transfer needs " + std::to_string(needed_) +
             " bytes and GPU Morvane must leave 100 MiB free";
  }
  return {};
}

// RegistryUnavailable is a Transfer failure. Unreadable space, an exhausted reserve and
// insufficient space are Storage failures.
std::optional<module::FailureKind> classify_reservation_error(const DiskReservationError& error) {
  switch (error.kind()) {
    case DiskReservationError::Kind::FilesystemUnresolved:
      return std::nullopt;
    case DiskReservationError::Kind::RegistryUnavailable:
      return module::FailureKind::Transfer;
    default:
      return module::FailureKind::Storage;
  }
}

std::uint64_t DiskReservation::consume(std::uint64_t written) {
  std::uint64_t current = bytes_.load(std::memory_order_acquire);
  std::uint64_t taken = 0;
  // A failed compare_exchange_weak reloads current, so taken is recomputed. With 300 left and 800
  // written, it takes 300. When nothing is left or nothing was written, the loop ends without a
  // store.
  do {
    taken = std::min(current, written);
  } while (taken != 0 && !bytes_.compare_exchange_weak(current, current - taken, std::memory_order_acq_rel));
  if (taken != 0) registry_->subtract(device_, taken);
  return taken;
}

void DiskReservation::release() {
  // Exchanging to zero makes a second release, or the destructor that follows it, subtract
  // nothing.
  const std::uint64_t held = bytes_.exchange(0, std::memory_order_acq_rel);
  if (held != 0) registry_->subtract(device_, held);
}

std::optional<std::pair<fs::path, std::uint64_t>> resolve_filesystem_device(const fs::path& path) {
  // A destination that is not created yet is keyed by the st_dev of its nearest existing ancestor.
  auto ancestor = paths::nearest_existing_ancestor(path);
  if (!ancestor) return std::nullopt;
  struct stat st {};
  if (::stat(ancestor->c_str(), &st) != 0) return std::nullopt;
  return std::pair{std::move(*ancestor), static_cast<std::uint64_t>(st.st_dev)};
}

std::optional<std::uint64_t> query_available_disk_bytes(const fs::path& path) {
  // c_str would cut the path at an embedded NUL and query a different path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  auto ancestor = paths::nearest_existing_ancestor(path);
  if (!ancestor) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(ancestor->c_str(), &vfs) != 0) return std::nullopt;
  // The fragment size is the unit unless it is zero, then the block size. For example, 1000
  // available blocks of 4096 give 4096000 bytes.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), unit, &product)) return UINT64_MAX;
  return product;
}

std::expected<DiskReservation, DiskReservationError> reserve_disk_space(const DiskReservationsPtr& registry,
                                                                       const fs::path& path, std::uint64_t bytes) {
  using Kind = DiskReservationError::Kind;
  auto resolved = resolve_filesystem_device(path);
  if (!resolved) return std::unexpected(DiskReservationError(Kind::FilesystemUnresolved, display(path)));
  auto& [ancestor, device] = *resolved;
  const auto available = query_available_disk_bytes(ancestor);
  if (!available) return std::unexpected(DiskReservationError(Kind::FreeSpaceUnreadable, display(ancestor)));
  {
    // Reading the held count and recording the grant under one lock keeps two callers from being
    // granted the same margin.
    auto guard = registry->reserved_.lock();
    if (!guard) return std::unexpected(DiskReservationError(Kind::RegistryUnavailable));
    auto& map = **guard;
    const auto it = map.find(device);
    const std::uint64_t held = it == map.end() ? 0 : it->second;
    // Example: with 1073741824 free, 524288000 held, the 104857600 floor and 419430400 requested,
    // the need is 1048576000, which fits.
    const std::uint64_t needed = sat_add(sat_add(held, kDiskReserveFloor), bytes);
    if (*available >= needed) {
      map[device] = sat_add(held, bytes);
      return DiskReservation(registry, std::move(ancestor), device, bytes);
    }
  }
  return std::unexpected(DiskReservationError(Kind::InsufficientSpace, display(ancestor), bytes));
}

std::optional<std::uint64_t> query_usable_disk_bytes(DiskReservations& registry, const fs::path& path) {
  auto resolved = resolve_filesystem_device(path);
  if (!resolved) return std::nullopt;
  auto available = query_available_disk_bytes(path);
  if (!available) return std::nullopt;
  // Each subtraction clamps at zero. 300 MiB free, the 100 MiB floor and 150 MiB reserved leave 50
  // MiB.
  std::uint64_t usable = *available > kDiskReserveFloor ? *available - kDiskReserveFloor : 0;
  const std::uint64_t reserved = registry.reserved_on(resolved->second);
  return usable > reserved ? usable - reserved : 0;
}

bool check_disk_reserve_exhausted(const fs::path& path) {
  auto available = query_available_disk_bytes(path);
  // A free-space figure that cannot be read counts as not exhausted.
  return available && *available < kDiskReserveFloor;
}

std::expected<void, DiskReservationError> check_reservation_floor(const DiskReservation& reservation) {
  using Kind = DiskReservationError::Kind;
  auto available = query_available_disk_bytes(reservation.root());
  if (!available) return std::unexpected(DiskReservationError(Kind::FreeSpaceUnreadable, display(reservation.root())));
  // The registry count includes this reservation's unconsumed bytes, so free space must still hold
  // every outstanding reservation on the device plus the floor.
  if (*available < sat_add(reservation.registry().reserved_on(reservation.device()), kDiskReserveFloor)) {
    return std::unexpected(DiskReservationError(Kind::ReserveExhausted, display(reservation.root())));
  }
  return {};
}

}  // namespace mrvn::cache
