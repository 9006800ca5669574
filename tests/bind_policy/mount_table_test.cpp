#include "bind_policy/mount_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace mrvn::bind_policy {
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
      "31 22 0:30 /containerd /srv/ctr rw - tmpfs tmpfs rw\n"
      // An overlay: "\\:" is overlayfs's escape of ":" in a layer, "::" its
      // data-only layers; a layer passed unescaped is kept as written too.
      "32 22 0:60 / /m rw shared:5 master:1 - overlay overlay "
      "rw,lowerdir=/a\\134:b:/c::/d,upperdir=/u\\040v,workdir=w,uuid=on\n"
      "33 22 0:61 / /n rw - tmpfs lowerdir=/x rw,upperdir=/y";
  const std::vector<MountEntry> expected{
      {8, 1, "/", "/", {}, 22, 1},
      {259, 3, "/srv/my data", "/mnt/a\tb\\c\nd", {}, 23, 22},
      {0, 30, "/containerd", "/srv/ctr", {}, 31, 22},
      {0, 60, "/", "/m", {"/a:b", "/c", "/d", "/a\\", "/b", "/u v", "/w"}, 32, 22},
      {0, 61, "/", "/n", {}, 33, 22},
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
    "12 11 8:2 /overlay2 /srv/stack rw - ext4 /dev/sdb1 rw\n"
    // Overlays of the state directory (and a bind of one of its
    // directories), of Docker's layers, with an upper directory in Docker's
    // data, of /etc through the root file system's second mount, one under
    // /srv/host, and a harmless one.
    "13 1 0:50 / /srv/ovl-state rw - overlay overlay rw,lowerdir=/var/lib/gpu-morvane,upperdir=/srv/up,workdir=/srv/wk\n"
    "14 1 0:50 /hf /srv/bound rw - overlay overlay rw,lowerdir=/var/lib/gpu-morvane,upperdir=/srv/up,workdir=/srv/wk\n"
    "15 1 0:51 / /srv/ovl-docker rw - overlay overlay "
    "ro,lowerdir=/srv/l\\134:1:/var/lib/docker/overlay2/l/ABC::/srv/data\\0401\n"
    "16 1 0:52 / /srv/ovl-up rw - overlay overlay "
    "rw,lowerdir=/srv/data,upperdir=/var/lib/docker/x/diff,workdir=/var/lib/docker/x/work\n"
    "17 1 0:53 / /srv/ovl-alias rw - overlay overlay ro,lowerdir=/mnt/rootfs/etc\n"
    "18 1 0:54 / /srv/host/ovl rw - overlay overlay ro,lowerdir=/srv/data:/etc/ssh\n"
    "19 1 0:55 / /srv/ovl-plain rw - overlay overlay rw,lowerdir=/srv/data,upperdir=/srv/u\\054p,workdir=/srv/w\n"
    // A harmless mount at /srv/h/cache hidden by a later bind of Docker's
    // disk over /srv/h; a bind of Docker's disk at /srv/g/docker hidden by
    // a later tmpfs over /srv/g.
    "20 1 0:43 / /srv/h/cache rw - tmpfs tmpfs rw\n"
    "21 1 8:2 / /srv/h rw - ext4 /dev/sdb1 rw\n"
    "22 1 8:2 / /srv/g/docker rw - ext4 /dev/sdb1 rw\n"
    "23 1 0:44 / /srv/g rw - tmpfs tmpfs rw\n";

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
      // An overlay's places are its own: on it, on a bind of it, above it.
      {"/srv/ovl-state", "/var/lib/gpu-morvane/weights.key", Contains},
      {"/srv/ovl-state/hf-cache", "/var/lib/gpu-morvane/weights.key", Contains},
      {"/srv/ovl-state", "/var/lib/gpu-morvane", AtOrUnder},
      {"/srv/bound", "/var/lib/gpu-morvane/weights.key", Contains},
      {"/srv/ovl-docker/x", "/var/lib/docker", AtOrUnder},
      {"/srv/ovl-docker", "/srv/l:1", AtOrUnder},
      {"/srv/ovl-docker", "/srv/data 1/k", Contains},
      {"/srv/ovl-up", "/var/lib/docker", AtOrUnder},
      {"/srv/ovl-up/a", "/var/lib/docker/x", AtOrUnder},
      {"/srv/ovl-alias", "/etc", AtOrUnder},
      {"/srv/host", "/etc/ssh", Contains},
      {"/srv/ovl-plain", "/srv/u,p", AtOrUnder},
      // What a later mount over an ancestor shows, not the hidden mount.
      {"/srv/h/cache", "/var/lib/docker", AtOrUnder},
      {"/srv/g/docker", "/var/lib/docker", std::nullopt},
      // Harmless.
      {"/srv/ovl-plain", "/var/lib/docker", std::nullopt},
      {"/srv/ovl-plain/x", "/etc", std::nullopt},
      {"/srv/ovl-docker", "/srv/l", std::nullopt},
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
  EXPECT_EQ(place_in_mounts(mounts, "/srv/h/cache/x"), (FsPlace{8, 2, "/cache/x"}));
  EXPECT_EQ(place_in_mounts(mounts, "/srv/g/docker"), (FsPlace{0, 44, "/docker"}));
  EXPECT_EQ(place_in_mounts({}, "/srv"), std::nullopt);
}

// The mount that shows a path is found on the mount it is mounted on: a
// mount moved under the root before the root is listed, a stack of mounts
// at one point, a mount over an ancestor of a longer mount point.
TEST(MountPlace, TheMountThatShowsAPathIsFoundAsTheKernelWalksIt) {
  const auto mounts = parse_mountinfo(
      "23 27 0:6 / /dev rw - devtmpfs udev rw\n"
      "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "26 23 0:24 / /dev/pts rw - devpts devpts rw\n"
      "28 27 8:2 / /srv/a/b rw - ext4 /dev/sdb1 rw\n"
      "29 26 0:25 / /dev/pts rw - devpts devpts rw\n"
      "30 27 0:26 /x /srv rw - tmpfs tmpfs rw\n"
      "31 30 0:27 / /srv/c rw - tmpfs tmpfs rw\n"
      "32 27 0:28 / /srv/c rw - tmpfs tmpfs rw\n");
  const std::pair<std::string, FsPlace> cases[] = {
      {"/dev/null", {0, 6, "/null"}},
      {"/dev/pts/0", {0, 25, "/0"}},
      {"/etc", {8, 1, "/etc"}},
      {"/srv/a/b/c", {0, 26, "/x/a/b/c"}},  // 28 is hidden by 30
      {"/srv/c/d", {0, 27, "/d"}},          // 32 is beneath 30, hidden
  };
  for (const auto& [path, place] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(place_in_mounts(mounts, path), place);
  }
  EXPECT_EQ(mount_relation({}, "/srv", "/var/lib/docker"), std::nullopt);
}

}  // namespace
}  // namespace mrvn::bind_policy
