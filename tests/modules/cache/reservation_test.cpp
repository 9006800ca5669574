/*
 * Tests disk reservations, which hold back the bytes a transfer will write so that transfers
 * together leave a 100 MiB floor free. A shared DiskReservations registry sums the live
 * reservations per device. reserve_disk_space grants a request only if free space, minus those
 * sums and the floor, covers it. A reservation gives its bytes back on release, when it is
 * dropped, or as written bytes are consumed. The root-only tests mount a tmpfs of known size in a
 * child process so every number is exact; the last test checks error texts and failure kinds
 * without a mount.
 */
#include "modules/cache/reservation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/subprocess.hpp"
#include "child_process.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using test::mount_private_tmpfs;
using test::run_in_child;

constexpr std::uint64_t kMiB = 1048576;

// Writes exactly the requested number of bytes in 1 MiB chunks; the min trims a short last chunk.
void fill_file(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string chunk(kMiB, 'x');
  for (std::uint64_t done = 0; done < bytes; done += kMiB)
    out.write(chunk.data(), std::min<std::uint64_t>(kMiB, bytes - done));
}

TEST(ReservationTest, GrantsExactlyDownToTheFloorOnATmpfs) {
  const auto registry = std::make_shared<DiskReservations>();
  testing::TempDir dir;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mnt = dir.path() / "mnt";
  // A failed CHILD_CHECK ends the child with a non-zero exit code, which the parent checks after
  // the child exits.
  const auto status = run_in_child([&] {
    CHILD_CHECK(mount_private_tmpfs(mnt, "200m"));
    // The path does not exist yet; free space comes from its nearest existing ancestor, the mount,
    // which has 200 MiB on an empty tmpfs.
    const auto available = query_available_disk_bytes(mnt / "hub" / "not" / "yet");
    CHILD_CHECK(available && *available == 200 * kMiB);
    {
      // Exactly the floor left: granted; one byte more: refused, naming
      // the nearest existing ancestor, not the requested path.
      auto full = reserve_disk_space(registry, mnt / "hub" / "x", *available - kDiskReserveFloor);
      // 200 MiB free minus the 100 MiB floor leaves 100 MiB, and all of it is granted.
      CHILD_CHECK(full.has_value());
      CHILD_CHECK(full->root() == mnt);
      CHILD_CHECK(registry->reserved_on(full->device()) == 100 * kMiB);
      // With its own 100 MiB counted, this registry sees 200 - 100 - 100 = 0 usable bytes.
      CHILD_CHECK(query_usable_disk_bytes(*registry, mnt) == std::optional<std::uint64_t>(0));
      // Another registry counts only its own reservations.
      DiskReservations other;
      CHILD_CHECK(query_usable_disk_bytes(other, mnt) == std::optional(*available - kDiskReserveFloor));
      auto more = reserve_disk_space(registry, mnt / "hub" / "x", 1);
      CHILD_CHECK(!more && more.error().kind() == DiskReservationError::Kind::InsufficientSpace);
      CHILD_CHECK(more.error().to_string() ==
                  "not enough usable disk space on " + mnt.string() +
                      ": the transfer needs 1 bytes and GPU Morvane must leave 100 MiB free");
    }
    // full was dropped at the end of the scope above, yet 100 MiB + 1 is still one byte over the
    // floor.
    auto one_more = reserve_disk_space(registry, mnt, *available - kDiskReserveFloor + 1);
    CHILD_CHECK(!one_more);
    auto huge = reserve_disk_space(registry, mnt, UINT64_MAX);
    // The largest possible request is refused, and the error keeps the requested count unchanged.
    CHILD_CHECK(!huge && huge.error().needed() == UINT64_MAX);

    // Two reservations add up; releasing one keeps the other's bytes.
    auto a = reserve_disk_space(registry, mnt, 30 * kMiB);
    auto b = reserve_disk_space(registry, mnt, 20 * kMiB);
    CHILD_CHECK(a && b);
    CHILD_CHECK(registry->reserved_on(a->device()) == 50 * kMiB);
    a->release();
    a->release();  // a second release takes nothing
    // Only b's 20 MiB remain counted.
    CHILD_CHECK(registry->reserved_on(b->device()) == 20 * kMiB);

    // A 150 MiB file leaves 50 MiB: usable is clamped at 0, a zero-byte
    // reservation fails, the floor is exhausted.
    fill_file(mnt / "fill", 150 * kMiB);
    // 200 - 150 = 50 MiB free; minus b's 20 MiB and the 100 MiB floor this would be negative, so
    // it reads 0.
    CHILD_CHECK(query_usable_disk_bytes(*registry, mnt) == std::optional<std::uint64_t>(0));
    CHILD_CHECK(check_disk_reserve_exhausted(mnt));
    auto zero = reserve_disk_space(registry, mnt, 0);
    // Once usable space is 0, even a zero-byte request is refused.
    CHILD_CHECK(!zero && zero.error().needed() == 0);
    // An existing reservation also fails the floor check now, with kind ReserveExhausted.
    CHILD_CHECK(!check_reservation_floor(*b));
    CHILD_CHECK(check_reservation_floor(*b).error().kind() == DiskReservationError::Kind::ReserveExhausted);
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0);
}

TEST(ReservationTest, ConsumedBytesAreNeverSubtractedTwice) {
  const auto registry = std::make_shared<DiskReservations>();
  testing::TempDir dir;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mnt = dir.path() / "mnt";
  const auto status = run_in_child([&] {
    CHILD_CHECK(mount_private_tmpfs(mnt, "300m"));
    auto other = reserve_disk_space(registry, mnt, 10 * kMiB);
    CHILD_CHECK(other.has_value());
    // The registry is keyed by device id, so the totals below can still be read after copy is
    // dropped.
    const std::uint64_t device = other->device();
    {
      auto copy = reserve_disk_space(registry, mnt, 100 * kMiB);
      CHILD_CHECK(copy.has_value());
      // The copy writes 60 MiB; the written bytes move from the registry
      // to the disk itself.
      fill_file(mnt / "copied", 60 * kMiB);
      // 10 + 100 = 110 MiB were held; consuming 60 MiB takes them off the registry, leaving 10 +
      // 40.
      CHILD_CHECK(copy->consume(60 * kMiB) == 60 * kMiB);
      CHILD_CHECK(copy->bytes() == 40 * kMiB);
      CHILD_CHECK(registry->reserved_on(device) == 50 * kMiB);
      // The check passes: 300 - 60 = 240 MiB free, minus 50 MiB reserved and the 100 MiB floor,
      // leaves 90 MiB.
      CHILD_CHECK(check_reservation_floor(*copy).has_value());
      // Consuming more than is left takes only the rest.
      CHILD_CHECK(copy->consume(50 * kMiB) == 40 * kMiB);
      CHILD_CHECK(registry->reserved_on(device) == 10 * kMiB);
    }
    // The drop of the fully consumed reservation took nothing more.
    CHILD_CHECK(registry->reserved_on(device) == 10 * kMiB);
    other->release();
    CHILD_CHECK(registry->reserved_on(device) == 0);
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0);
}

TEST(ReservationTest, UnresolvableAndErrorTexts) {
  const auto registry = std::make_shared<DiskReservations>();
  // A relative path with no existing ancestor gives no filesystem to measure.
  auto none = reserve_disk_space(registry, "relative/only/path-that-does-not-exist", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "cannot resolve filesystem for relative/only/path-that-does-not-exist");
  // This error has no failure kind.
  EXPECT_EQ(classify_reservation_error(none.error()), std::nullopt);
  EXPECT_FALSE(check_disk_reserve_exhausted("relative/only/path-that-does-not-exist"));
  // A path with an embedded NUL, kept by the explicit length of 8, yields no free-space figure.
  EXPECT_EQ(query_available_disk_bytes(std::string("/tmp/a\0b", 8)), std::nullopt);
  struct Case {
    DiskReservationError error;
    std::string text;
    std::optional<module::FailureKind> code;
  };
  using K = DiskReservationError::Kind;
  using module::FailureKind;
  // Unreadable free space and an exhausted reserve classify as storage failures; a missing
  // registry classifies as a transfer failure.
  const Case cases[] = {
      {{K::FreeSpaceUnreadable, "/x"}, "cannot read free space for /x", FailureKind::Storage},
      {{K::RegistryUnavailable}, "disk reservation registry is unavailable", FailureKind::Transfer},
      {{K::ReserveExhausted, "/x"}, "disk reserve exhausted on /x: GPU Morvane must leave 100 MiB free",
       FailureKind::Storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(classify_reservation_error(c.error), c.code);
  }
}

}  // namespace
}  // namespace mrvn::cache
