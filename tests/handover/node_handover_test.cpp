/*
 * Tests node handover helpers: whether this process holds the kernel singleton lock on a node lock
 * file, generating random lowercase-hex secrets, and converting HandoverError values into command
 * errors. Storage, record I/O and record encoding failures must come out tagged StorageDisk.
 */
#include "handover/node_handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>

#include "lib/error_reports.hpp"
#include "node_lock/node_lock.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

TEST(NodeHandover, SingletonLockHeldOnlyByThisProcess) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "node.lock";
  EXPECT_FALSE(holds_kernel_singleton_lock_at(path));

  // Naming this process but not locked: free, and left free.
  testing::write_text(path.string(), std::to_string(::getpid()) + "\n");
  // The file names this pid but nobody holds the flock, so the answer is false. The probe below
  // then takes the lock, showing the check left the file unlocked.
  EXPECT_FALSE(holds_kernel_singleton_lock_at(path));
  {
    UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  }

  auto lock = node_lock::acquire_node_lock(path);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_TRUE(holds_kernel_singleton_lock_at(path));

  // Locked here, but naming another process.
  testing::write_text(path.string(), std::to_string(::getpid() + 1) + "\n");
  EXPECT_FALSE(holds_kernel_singleton_lock_at(path));
  testing::write_text(path.string(), " " + std::to_string(::getpid()) + " \n");
  EXPECT_TRUE(holds_kernel_singleton_lock_at(path));
  if (::geteuid() == 0) {
    // Owned by another user, the file is refused even though it is locked here and names this pid;
    // chown needs root.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(holds_kernel_singleton_lock_at(path));
  }
}

TEST(NodeHandover, SecretsAreFreshLowercaseHex) {
  std::set<std::string> seen;
  // 32 appears twice so two calls of the same size are checked to differ. Each output is two hex
  // digits per byte.
  for (const std::size_t n : {16u, 32u, 32u}) {
    auto secret = generate_handover_secret(n);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 2 * n);
    EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
    EXPECT_TRUE(seen.insert(*secret).second);
  }
  // Zero bytes gives an empty string rather than an error.
  EXPECT_EQ(generate_handover_secret(0), "");
}

TEST(NodeHandover, CommandErrorsTagStorageFailures) {
  struct Case {
    HandoverError error;
    bool tagged;
  };
  const std::vector<Case> cases = {
      {HandoverError::storage("private"), true},
      {HandoverError::record_io("read handover record", IoError::custom(IoKind::Other, "boom")), true},
      {HandoverError::record_encoding("parse handover record", "bad"), true},
      {HandoverError::state("handover state complete cannot transition to draining"), false},
      {HandoverError::operator_aborted(), false},
      {HandoverError::systemd("no socket"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    const module::ModuleError e = handover_error_to_command_error(c.error);
    // The message text is kept unchanged. Only the kind, and for storage-type failures the
    // StorageDisk code, differ.
    EXPECT_EQ(e.to_string(), c.error.to_string());
    if (c.tagged) {
      EXPECT_EQ(e.kind(), module::ModuleError::Kind::Coded);
      EXPECT_EQ(e.code(), static_cast<std::uint8_t>(error_reports::Tag::StorageDisk));
    } else {
      EXPECT_EQ(e.kind(), module::ModuleError::Kind::Failed);
    }
  }
}

}  // namespace
}  // namespace mrvn::handover
