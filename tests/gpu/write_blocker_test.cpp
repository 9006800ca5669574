/*
 * Checks how /proc status texts are read, and in which order nvml_write_blocker reports the first
 * reason NVML writes are blocked: not root, then no CAP_SYS_ADMIN, then NVML unavailable, then no
 * GPU, with no reason when every check passes. The parsers get literal status texts. The blocker
 * gets either a backend opened over a written scenario or an unavailable backend.
 */
#include "gpu/write_blocker.hpp"

#include <gtest/gtest.h>

#include "gpu/nvml_gpu_backend.hpp"
#include "gpu/nvml_scenario.hpp"

namespace mrvn::gpu {
namespace {

// Effective uid 0 and a CapEff with bit 21 set, so with this status only the backend decides the
// outcome.
constexpr std::string_view kRootAdmin = "Name:\tw\nUid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";

TEST(ProcStatus, FieldLookupTakesTheFirstLineWithTheKey) {
  const std::string status = "Name:\tx\nUid:\t1000\t0\t0\t0\nUid:\t5\nCapEff:\t000001ffffffffff\n";
  // The value starts after the tab that follows the key, and the second Uid line is never reached.
  EXPECT_EQ(proc_status_field(status, "Uid:"), "1000\t0\t0\t0");
  EXPECT_EQ(proc_status_field(status, "CapEff:"), "000001ffffffffff");
  EXPECT_FALSE(proc_status_field(status, "Gid:"));
}

TEST(ProcStatus, RootIsTheEffectiveUserId) {
  struct Case {
    const char* name;
    const char* status;
    bool root;
  };
  const Case cases[] = {
      {"all zero", "Uid:\t0\t0\t0\t0\n", true},
      {"setuid root: real 1000, effective 0", "Uid:\t1000\t0\t0\t0\n", true},
      {"real root, effective 1000", "Uid:\t0\t1000\t0\t0\n", false},
      {"one field only", "Uid:\t0\n", false},
      {"no Uid line", "Name:\tw\n", false},
      {"later Uid line ignored", "Uid:\t5\t5\t5\t5\nUid:\t0\t0\t0\t0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second Uid field decides and the first does not; a status with only one field, or whose
    // first Uid line is not root, is not root.
    EXPECT_EQ(status_uid_is_root(c.status), c.root);
  }
}

TEST(ProcStatus, SysAdminIsBit21OfCapEff) {
  struct Case {
    const char* name;
    const char* status;
    bool admin;
  };
  const Case cases[] = {
      {"full set", "CapEff:\t000001ffffffffff\n", true},
      {"bit 21 alone", "CapEff:\t0000000000200000\n", true},
      {"without bit 21", "CapEff:\t00000000001fffff\n", false},
      {"empty set", "CapEff:\t0000000000000000\n", false},
      {"missing line", "Uid:\t0\t0\t0\t0\n", false},
      {"not hexadecimal", "CapEff:\tzz\n", false},
      {"trailing junk", "CapEff:\t200000 x\n", false},
      {"sign", "CapEff:\t-1\n", false},
      {"too wide", "CapEff:\t1ffffffffffffffffff\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bit 21 is 0x200000, so 00000000001fffff, which sets only bits 0 to 20, fails; the whole
    // value must be hexadecimal digits that fit in 64 bits, with no sign and nothing after them.
    EXPECT_EQ(status_has_sys_admin(c.status), c.admin);
  }
}

class WriteBlockerTest : public gpu::testing::NvmlScenarioTest {};

TEST_F(WriteBlockerTest, ReasonsInOrder) {
  const auto two_gpus = open(gpus(2));
  const auto backend_of = [&](std::string_view which) -> std::shared_ptr<const gpu::GpuBackend> {
    if (which == "two") return two_gpus;
    if (which == "none") return gpu::new_unavailable_gpu_backend("NVML init failed: no library");
    return nullptr;
  };
  struct Case {
    const char* name;
    std::optional<std::string> status;
    const char* backend;
    std::optional<std::string> reason;
  };
  // An unreadable status (nullopt) counts as not root, and each case reports only its first
  // failing check, even where a later check would fail too.
  const std::vector<Case> cases = {
      {"unreadable status", std::nullopt, "two", "the worker is not running as root"},
      {"not root comes first", "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0\n", "none",
       "the worker is not running as root"},
      {"root without CAP_SYS_ADMIN", "Uid:\t0\t0\t0\t0\nCapEff:\t00000000001fffff\n", "none",
       "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)"},
      {"NVML missing", std::string(kRootAdmin), "none", "NVML is unavailable: NVML init failed: no library"},
      {"writes possible", std::string(kRootAdmin), "two", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nvml_write_blocker(*backend_of(c.backend), c.status), c.reason);
  }
  // A scenario with zero GPUs opens, yet it leaves no GPU to write to.
  EXPECT_EQ(nvml_write_blocker(*open(gpus(0)), std::string(kRootAdmin)), "no NVML-capable GPU on this node");
}

TEST(WriteBlocker, ThisProcessStatus) {
  const auto backend = gpu::new_unavailable_gpu_backend("NVML init failed: no library");
  const auto status = read_proc_self_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(read_proc_status_uid(), ::geteuid() == 0);
  // Without a status argument the blocker reads this process's own status, so both calls must
  // agree.
  EXPECT_EQ(nvml_write_blocker(*backend), nvml_write_blocker(*backend, status));
}

}  // namespace
}  // namespace mrvn::gpu
