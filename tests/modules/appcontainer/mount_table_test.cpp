#include "modules/appcontainer/mount_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mrvn::appcontainer {
namespace {

TEST(Mountinfo, LinesAreReadWithTheirEscapesAndMalformedOnesLeftOut) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 259:3 /srv/my\\040data /mnt/a\\011b\\134c\\012d rw - ext4 /dev/nvme0n1p3 rw\n"
      "24 22 8:1\n"                                  // too few fields
      "25 22 8-1 / /x rw - ext4 /dev/sda1 rw\n"      // no major:minor
      "26 22 8:x / /x rw - ext4 /dev/sda1 rw\n"      // not a number
      "27 22 8:1 relative /x rw - ext4 a rw\n"       // root not absolute
      "28 22 8:1 / /x\\09 rw - ext4 a rw\n"          // not an octal escape
      "29 22 8:1 / /x\\0 rw - ext4 a rw\n"           // cut escape
      "30 22 8:1 / /x\\000 rw - ext4 a rw\n"         // a NUL
      "\n"
      "31 22 0:30 /containerd /srv/ctr rw - tmpfs tmpfs rw";
  const std::vector<MountEntry> expected{
      {8, 1, "/", "/"},
      {259, 3, "/srv/my data", "/mnt/a\tb\\c\nd"},
      {0, 30, "/containerd", "/srv/ctr"},
  };
  EXPECT_EQ(parse_mountinfo(text), expected);
}

// Docker's data on a disk of its own, the state directory and /run bound
// elsewhere, Docker's volumes bound under /srv/x, the whole root file
// system at /mnt/rootfs, and harmless mounts beside them.
constexpr std::string_view kTable =
    "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "2 1 8:2 / /var/lib/docker rw - ext4 /dev/sdb1 rw\n"
    "3 1 8:1 /var/lib/gpu-morvane /srv/alias\\040state rw - ext4 /dev/sda1 rw\n"
    "4 1 8:2 /volumes /srv/x/y rw - ext4 /dev/sdb1 rw\n"
    "5 1 8:2 / /srv/alias-docker rw - ext4 /dev/sdb1 rw\n"
    "6 1 0:30 / /run rw - tmpfs tmpfs rw\n"
    "7 1 0:30 /containerd /srv/ctr rw - tmpfs tmpfs rw\n"
    "8 1 8:1 /srv/data /mnt/data rw - ext4 /dev/sda1 rw\n"
    "9 1 8:1 / /mnt/rootfs rw - ext4 /dev/sda1 rw\n"
    "10 1 0:40 / /srv/x/tmp rw - tmpfs tmpfs rw\n"
    "11 1 0:41 / /srv/stack rw - tmpfs tmpfs rw\n"
    "12 11 8:2 /overlay2 /srv/stack rw - ext4 /dev/sdb1 rw\n";

TEST(MountRelation, BindsOfProtectedTreesAreFoundWhereverTheyAreMounted) {
  const auto mounts = parse_mountinfo(kTable);
  using enum MountRelation;
  struct Case {
    std::string source;
    std::string tree;
    std::optional<MountRelation> relation;
  };
  const Case cases[] = {
      // A bind of the tree, a directory in it, a bind of a directory of it.
      {"/srv/alias-docker", "/var/lib/docker", AtOrUnder},
      {"/srv/alias-docker/overlay2", "/var/lib/docker", AtOrUnder},
      {"/srv/x/y", "/var/lib/docker", AtOrUnder},
      {"/srv/x/y/vol1", "/var/lib/docker", AtOrUnder},
      {"/srv/stack", "/var/lib/docker", AtOrUnder},  // the latest mount of a point
      {"/srv/ctr", "/run", AtOrUnder},
      {"/srv/ctr", "/run/containerd", AtOrUnder},
      {"/mnt/rootfs/etc/ssh", "/etc", AtOrUnder},
      // A mount under the source shows the tree, or the source holds it.
      {"/srv/x", "/var/lib/docker", Contains},
      {"/srv", "/var/lib/docker", Contains},
      {"/srv", "/run/containerd", Contains},
      {"/srv/alias state", "/var/lib/gpu-morvane/weights.key", Contains},
      {"/mnt/rootfs", "/etc", Contains},
      {"/mnt/rootfs", "/var/lib/gpu-morvane/weights.key", Contains},
      // Harmless.
      {"/srv/alias state/hf-cache", "/var/lib/gpu-morvane/weights.key", std::nullopt},
      {"/srv/x/tmp", "/var/lib/docker", std::nullopt},
      {"/srv/x/yz", "/var/lib/docker", std::nullopt},
      {"/srv/data", "/var/lib/docker", std::nullopt},
      {"/mnt/data", "/var/lib/docker", std::nullopt},
      {"/mnt/data", "/etc", std::nullopt},
      {"/srv/ctr", "/run/docker.sock", std::nullopt},
      {"/srv/alias-docker", "/etc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.tree);
    EXPECT_EQ(mount_relation(mounts, c.source, c.tree), c.relation);
  }
  EXPECT_EQ(place_in_mounts(mounts, "/srv/x/y/vol1"), (FsPlace{8, 2, "/volumes/vol1"}));
  EXPECT_EQ(place_in_mounts(mounts, "/srv/alias state"), (FsPlace{8, 1, "/var/lib/gpu-morvane"}));
  EXPECT_EQ(place_in_mounts({}, "/srv"), std::nullopt);
  EXPECT_EQ(mount_relation({}, "/srv", "/var/lib/docker"), std::nullopt);
}

}  // namespace
}  // namespace mrvn::appcontainer
